// libNqPortManager.so as a client loads it: its exports, class table, factories, lock count,
// aggregation and registration, through dlopen and the entry points alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <nqportmanager/NqPortManager.h>
#include <nqportmanager/client.h>

#include "tests/support/os/command.h"

namespace {

using Results = std::vector<HRESULT>;
const std::string kModule = std::string(NQPM_BINARY_DIR) + "/lib/libNqPortManager.so";

// The module, loaded afresh for each test and its entry points looked up by name.
class Module : public ::testing::Test {
  protected:
    void SetUp() override {
        handle_ = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        const auto entry = [this](const char* name, auto& to) {
            to = reinterpret_cast<std::remove_reference_t<decltype(to)>>(dlsym(handle_, name));
        };
        entry("DllGetClassObject", getClassObject_);
        entry("DllCanUnloadNow", canUnloadNow_);
        entry("DllRegisterServer", register_);
        entry("DllUnregisterServer", unregister_);
        ASSERT_TRUE(getClassObject_ && canUnloadNow_ && register_ && unregister_);
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(canUnloadNow_(), S_OK) << "a test left an object of the module alive";
            EXPECT_EQ(dlclose(handle_), 0);
        }
    }
    ComPtr<IClassFactory> Factory() {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(getClassObject_(CLSID_AdvancedPortManager, IID_IClassFactory,
                                  factory.GetVoidAddressOf()),
                  S_OK);
        return factory;
    }
    void* handle_ = nullptr;
    HRESULT (*getClassObject_)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT (*canUnloadNow_)() = nullptr;
    HRESULT (*register_)() = nullptr;
    HRESULT (*unregister_)() = nullptr;
};

TEST_F(Module, ExportsExactlyItsEntryPoints) {
    std::string out;
    ASSERT_EQ(platform::testing::RunCommand({"nm", "-D", "--defined-only", kModule}, &out), 0);
    std::istringstream lines(out);
    std::set<std::string> names;
    for (std::string address, kind, name; lines >> address >> kind >> name; names.insert(name)) {
    }
    // The entry points and the small C API a client needs beside them, nothing else.
    std::istringstream list(
        "DllGetClassObject DllCanUnloadNow DllRegisterServer DllUnregisterServer SysAllocString "
        "SysAllocStringLen SysAllocStringByteLen SysReAllocString SysReAllocStringLen "
        "SysFreeString SysStringLen SysStringByteLen VariantInit VariantClear VariantCopy "
        "VariantChangeType LoadRegTypeLib SafeArrayCreate SafeArrayCreateVector SafeArrayDestroy "
        "SafeArrayGetDim SafeArrayGetElemsize SafeArrayGetLBound SafeArrayGetUBound "
        "SafeArrayGetElement SafeArrayPutElement SafeArrayGetVartype SafeArrayLock "
        "SafeArrayUnlock SafeArrayAccessData SafeArrayUnaccessData SafeArrayCopy CreateErrorInfo "
        "SetErrorInfo GetErrorInfo NqMessageQueueDescriptor NqPumpPendingMessages "
        "NqRunMessageLoopUntil NqRunMessageLoop NqQuitMessageLoop NqSetDebugOutputSink");
    const std::set<std::string> expected(std::istream_iterator<std::string>(list), {});
    EXPECT_EQ(names, expected);
}

TEST_F(Module, ClassTableFactoriesAndTheLockCount) {
    void* none = &none;
    for (const CLSID& clsid :
         {CLSID_PortManagerUpdateEvent, CLSID_NetworkDiagnosticEvent, GUID_NULL}) {
        EXPECT_EQ(getClassObject_(clsid, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(none, nullptr);
    }
    EXPECT_EQ(Results({getClassObject_(CLSID_AdvancedPortManager, IID_IClassFactory, nullptr),
                       getClassObject_(CLSID_AdvancedPortManager, IID_IDispatch, &none),
                       canUnloadNow_()}),
              Results({E_POINTER, E_NOINTERFACE, S_OK}));
    ComPtr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    EXPECT_EQ(canUnloadNow_(), S_FALSE) << "a held factory";
    ComPtr<IAdvancedPortManager> pm;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAdvancedPortManager, pm.GetVoidAddressOf()),
              S_OK);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IAdvancedPortManager, nullptr), E_POINTER);
    factory.Reset();
    EXPECT_EQ(canUnloadNow_(), S_FALSE) << "a live port manager";
    ComPtr<IConnectionPointContainer> container = pm.As<IConnectionPointContainer>();
    ASSERT_TRUE(container);
    pm.Reset();
    EXPECT_EQ(canUnloadNow_(), S_FALSE) << "an interface of it";
    container.Reset();
    EXPECT_EQ(canUnloadNow_(), S_OK);
    // The proxy is created alone; it cannot be aggregated.
    ComPtr<IClassFactory> proxyFactory;
    ASSERT_EQ(
        getClassObject_(CLSID_LocalSipProxy, IID_IClassFactory, proxyFactory.GetVoidAddressOf()),
        S_OK);
    ComPtr<ILocalSipProxy> proxy;
    ASSERT_EQ(proxyFactory->CreateInstance(nullptr, IID_ILocalSipProxy, proxy.GetVoidAddressOf()),
              S_OK);
    IUnknown* aggregate = nullptr;
    EXPECT_EQ(proxyFactory->CreateInstance(proxy.Get(), IID_IUnknown,
                                           reinterpret_cast<void**>(&aggregate)),
              CLASS_E_NOAGGREGATION);
    auto status = proxy.As<ILocalSipProxyStatus>();
    ASSERT_TRUE(status);
    uint64_t counts[3] = {9, 9, 9};  // nothing relayed before Start
    EXPECT_EQ(Results({status->GetRelayCounts(&counts[0], &counts[1], &counts[2]),
                       status->GetRelayCounts(nullptr, &counts[1], &counts[2])}),
              Results({S_OK, E_POINTER}));
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 0u);
    proxyFactory.Reset();
    EXPECT_EQ(canUnloadNow_(), S_FALSE) << "a live proxy";
    proxy.Reset();
    EXPECT_EQ(canUnloadNow_(), S_FALSE) << "its status interface";
    status.Reset();
    EXPECT_EQ(canUnloadNow_(), S_OK);
    factory = Factory();
    ASSERT_EQ(factory->LockServer(1), S_OK);
    factory.Reset();
    EXPECT_EQ(canUnloadNow_(), S_FALSE) << "a server lock";
    Factory()->LockServer(0);
    EXPECT_EQ(canUnloadNow_(), S_OK);
}

// A controlling object that aggregates the port manager: it keeps the inner unknown, hands out
// the port manager's interfaces through it and counts the references they take.
struct Outer final : IUnknown {
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return riid == IID_IUnknown ? (*ppv = this, AddRef(), S_OK)
                                    : inner->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
        const ULONG left = --refs;
        if (left == 0) {
            inner.Reset();  // the aggregate ends with its outer object
        }
        return left;
    }
    ComPtr<IUnknown> inner;
    std::atomic<ULONG> refs{1};
};

TEST_F(Module, AggregatedPortManagerDelegatesToItsOuterAndEndsWithIt) {
    Outer outer;
    ComPtr<IClassFactory> factory = Factory();
    void* none = &none;
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IAdvancedPortManager, &none),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, outer.inner.GetVoidAddressOf()), S_OK);
    factory.Reset();
    IAdvancedPortManager* pm = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IAdvancedPortManager, reinterpret_cast<void**>(&pm)), S_OK);
    EXPECT_EQ(outer.refs.load(), 2u) << "the inner's interface counts on the outer";
    IUnknown* identity = nullptr;
    PM_STATE state{};
    EXPECT_EQ(Results({pm->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)),
                       pm->get_State(&state)}),
              Results({S_OK, S_OK}));
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    pm->Release();
    EXPECT_EQ(outer.refs.load(), 1u);
    EXPECT_EQ(canUnloadNow_(), S_FALSE);
    outer.Release();
    EXPECT_EQ(canUnloadNow_(), S_OK);
}

// What registration writes is nqpm registry's test; a client's load by ProgID the package's.
TEST_F(Module, UnregisteredClassLoadsOnlyFromItsPathAndABrokenRegistryIsKept) {
    const std::string file = ::testing::TempDir() + "nqpm-module-" + std::to_string(getpid());
    ASSERT_EQ(setenv("NQPM_REGISTRY", file.c_str(), 1), 0);
    nqportmanager::Module module;
    EXPECT_EQ(
        Results({register_(), register_(), unregister_(),
                 nqportmanager::Module::LoadForClass(CLSID_AdvancedPortManager, "", module),
                 nqportmanager::Module::LoadForClass(CLSID_AdvancedPortManager, kModule, module)}),
        Results({S_OK, S_OK, S_OK, REGDB_E_CLASSNOTREG, S_OK}));
    EXPECT_TRUE(module.Unload());
    { std::ofstream(file) << "{\"format\":"; }
    EXPECT_EQ(register_(), E_FAIL);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"format\":");
    unsetenv("NQPM_REGISTRY");
    std::remove(file.c_str());
}

}  // namespace
