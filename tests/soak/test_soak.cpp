// Thousands of cycles with real peers on loopback: no descriptors, threads or memory gained.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <ranges>
#include <string>
#include <utility>

#include <nqportmanager/NqPortManager.h>

#include "foundation/NetUtils.h"
#include "tests/sipproxy/proxy_test_support.h"
#include "tests/support/EchoServer.h"
#include "tests/support/LeakCheck.h"
#include "tests/support/Stund.h"

namespace {

using sipproxy::testing::LoopbackSocket;
using testsupport::ProcessResources;

const std::string kModule = std::string(NQPM_BINARY_DIR) + "/lib/libNqPortManager.so";

const auto ResidentKiB = [] {
    long size = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> size >> resident;
    return resident * 4;
};

// The proxy tests' port manager and proxy; stund and the echo server for the diagnostic runs.
class Soak : public sipproxy::testing::ProxyFixture {
  public:
    void SetUp() override {
        ProxyFixture::SetUp();
        ASSERT_EQ(h.pm->QueryInterface(IID_IPortMappingProvider, provider.GetVoidAddressOf()),
                  S_OK);
    }
    void ProfileCycle() {
        ASSERT_EQ(h.pm->OnBeforeDisableProfile(), S_OK);
        VARIANT v{};
        v.vt = VT_ARRAY | VT_BSTR;
        v.parray = MakeBstrArray({"127.0.0.1:" + std::to_string(sipMappingPort)});
        const HRESULT hr = h.pm->OnBeforeEnableProfileEx(v, sipMappingPort - 22, sipMappingPort - 2,
                                                         2, VARIANT_TRUE);
        VariantClear(&v);
        ASSERT_EQ(hr, S_OK);
        for (LONG type : {SIP, AudioRTP, AudioRTCP, VideoRTP, VideoRTCP}) {
            BStr none(""), priv, pub, remote("127.0.0.1");
            LONG privatePort = 0, publicPort = 0;
            ASSERT_EQ(provider->GetMapping(none.Get(), type, priv.Out(), &privatePort, pub.Out(),
                                           &publicPort),
                      S_OK);
            // One taken for a call's media is kept alive, then released.
            ASSERT_TRUE(
                type == SIP ||
                (provider->UpdateRemoteAddressEx(remote.Get(), server.Port(), priv.Get(),
                                                 privatePort, pub.Get(), publicPort) == S_OK &&
                 provider->ReleaseMapping(priv.Get(), privatePort, pub.Get(), publicPort) == S_OK))
                << type;
        }
    }
    void ProxyCycle() {
        ASSERT_EQ(StartProxy(), S_OK);
        LoopbackSocket client;
        ExpectRegisterRelayed(client, "z9hG4bKsoak");
        ASSERT_EQ(proxy->Stop(), S_OK);
    }
    void ModuleCycle() {
        if (module == nullptr) {
            module = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(module, nullptr) << dlerror();
            getClassObject =
                reinterpret_cast<decltype(getClassObject)>(dlsym(module, "DllGetClassObject"));
            ASSERT_NE(getClassObject, nullptr);
        }
        for (const CLSID& clsid : {CLSID_AdvancedPortManager, CLSID_LocalSipProxy}) {
            ComPtr<IClassFactory> factory;
            ComPtr<IUnknown> object;
            ASSERT_EQ(getClassObject(clsid, IID_IClassFactory, factory.GetVoidAddressOf()), S_OK);
            ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.GetVoidAddressOf()),
                      S_OK);
        }
    }
    void EndModule() {
        ASSERT_NE(module, nullptr);
        auto canUnloadNow = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllCanUnloadNow"));
        EXPECT_TRUE(canUnloadNow != nullptr && canUnloadNow() == S_OK);
        EXPECT_EQ(dlclose(std::exchange(module, nullptr)), 0);
        EXPECT_EQ(dlopen(kModule.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "libNqPortManager.so is still loaded after dlclose";
    }
    // A route and a gateway for the well-known address: every run goes through to the end.
    struct AnyRoute : platform::RouteLookup {
        int BestInterface(uint32_t, uint32_t* index) override {
            *index = 1;
            return 0;
        }
    };
    void DiagnosticCycle() {
        if (!diagnosing) {
            std::string why;
            if (!testsupport::Stund::IsInstalled()) {
                GTEST_SKIP() << "stund is not installed";
            }
            ASSERT_TRUE(stund.Start(&why)) << why;
            ASSERT_TRUE(echo.Start());
            diagNet.AddInterface("127.0.0.1", "127.0.0.254");
            portmanager::PortManagerServices services = testsupport::ServicesWith(diagNet);
            services.routeLookup = &routes;
            diagnosing.emplace(services);
            diagnosing->Connect(diagSink);
        }
        const size_t before = diagSink.received.size();
        BStr wellKnown("192.0.2.1"), echoHost("127.0.0.1"),
            stun(foundation::FormatHostAddress(stund.PrimaryAddress()));
        ASSERT_EQ(diagnosing->pm->DiagnoseNetwork(wellKnown.Get(), stun.Get(), echoHost.Get(),
                                                  echo.Port(), 2000, 1),
                  S_OK);
        ASSERT_TRUE(platform::RunMessageLoopUntil([&] { return diagSink.received.size() > before; },
                                                  20000));
        EXPECT_EQ(diagSink.received.back().type, PME_DIAGNOSTIC_COMPLETED);
        // Four SIP and four media samples per clean run, and its control connection closed.
        EXPECT_EQ(echo.Datagrams().size(), 8 * diagSink.received.size());
        ASSERT_TRUE(echo.WaitIdle(2000));
    }
    // A first tenth settles what is made once; a cycle with an end step (dlclose) gives it back.
    void Run(int count, void (Soak::*cycle)(), void (Soak::*finish)() = nullptr) {
        const ProcessResources before = ProcessResources::Now();
        const int warmUp = count / 10;
        for (int i = 0; i < warmUp && !HasFatalFailure() && !IsSkipped(); ++i) {
            (this->*cycle)();
        }
        const ProcessResources start = finish != nullptr ? before : ProcessResources::Now();
        [[maybe_unused]] const long startKiB = ResidentKiB();
        for (int i = warmUp; i < count && !HasFatalFailure(); ++i) {
            ASSERT_NO_FATAL_FAILURE((this->*cycle)()) << "cycle " << i;
        }
        if (finish != nullptr) {
            (this->*finish)();
        }
        // The last run's or relay's thread may still be on its way out, with its sockets.
        ProcessResources end = ProcessResources::Now();
        for (int i = 0; i < 150 && end.threads.size() > start.threads.size(); ++i) {
            platform::Sleep(20);
            end = ProcessResources::Now();
        }
        // The same numbers; a re-made pool's sockets are new ones under them.
        EXPECT_TRUE(std::ranges::equal(std::views::keys(end.descriptors),
                                       std::views::keys(start.descriptors)));
        // The resolver's helper thread comes and goes on its own: the start may have caught it.
        EXPECT_LE(end.threads.size(), start.threads.size());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The sanitizers keep freed memory in quarantine; their own leak check covers those builds.
        const long grownKiB = ResidentKiB() - startKiB;
        EXPECT_LT(grownKiB, 2048) << "resident memory grew by " << grownKiB << " KiB";
#endif
    }
    ComPtr<IPortMappingProvider> provider;
    void* module = nullptr;
    HRESULT (*getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    testsupport::Stund stund;
    testsupport::EchoServer echo;
    testsupport::FakeNetworkInfo diagNet;
    AnyRoute routes;
    testsupport::RecordingSink diagSink;  // outlives the port manager below
    std::optional<testsupport::PortManagerWithFakeStun> diagnosing;
};

TEST_F(Soak, ProfileEnableAndDisableWithMappings) {
    Run(1000, &Soak::ProfileCycle);
}
TEST_F(Soak, ProxyStartAndStopWithTraffic) {
    Run(1000, &Soak::ProxyCycle);
}
TEST_F(Soak, ModuleClassesThenDlclose) {
    Run(1000, &Soak::ModuleCycle, &Soak::EndModule);
}
TEST_F(Soak, DiagnosticRuns) {
    Run(100, &Soak::DiagnosticCycle);
}

}  // namespace
