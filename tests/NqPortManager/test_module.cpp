// The module through its entry points, late bound as a script sees it; its registrar and registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nqportmanager/NqPortManager.h>
#include <nqportmanager/client.h>

#include "NqPortManager/Registrar.h"
#include "NqPortManager/Registry.h"
#include "automation/Invoke.h"

namespace {

using namespace std::literals;
using Results = std::vector<HRESULT>;

// The shared library under test, loaded afresh for each Module test from the build tree.
const std::string kModule = std::string(NQPM_BINARY_DIR) + "/lib/libNqPortManager.so";

// Only vt and lVal are set and the rest of the union is left as it is, so Str and Object overwrite
// the pointer member they need. Left at its default, VT_ERROR with DISP_E_PARAMNOTFOUND is how the
// cases below pass an omitted argument.
VARIANT Of(VARTYPE vt, LONG value = DISP_E_PARAMNOTFOUND) {  // VT_ERROR: "missing"
    VARIANT v;
    v.vt = vt;
    v.lVal = value;
    return v;
}
const auto I4 = [](LONG value) { return Of(VT_I4, value); };
// The BSTR is allocated with the view's exact length, so embedded NULs such as u"4\0002"sv reach
// the callee. The string is owned by whichever VARIANT holds it and is freed when Invoke clears
// its arguments.
const auto Str = [](std::u16string_view text) {
    VARIANT v = Of(VT_BSTR);
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return v;
};

// Holds everything one IDispatch::Invoke reports. Text returns UTF-8 only for a string result and
// "" for any other type, including the I4 that Invoke pre-fills when a call writes no result.
struct Outcome {
    HRESULT hr;
    VARIANT value;
    UINT argErr;
    EXCEPINFO info;
    std::string Text() const { return value.vt == VT_BSTR ? Utf8FromBstr(value.bstrVal) : ""; }
};

// Keeps the IDispatch* of every event, as a script's event handler would.
struct EventSink final : _IAdvancedPortManagerEvents {
    // Only IUnknown and the event dispinterface are answered; for any other IID the out pointer is
    // nulled.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown || riid == DIID__IAdvancedPortManagerEvents ? this : nullptr;
        return *ppv != nullptr ? S_OK : E_NOINTERFACE;
    }
    // The sink lives on the test's stack, so its counts are constants and no Release ever frees
    // it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // Each event object is held by a ComPtr, so the test can read the event's properties after the
    // call that fired it has returned.
    HRESULT Event(PM_EVENT type, IDispatch* event) override {
        events.push_back({type, ComPtr<IDispatch>(event)});
        return S_OK;
    }
    // Events in the order they were fired; the test reads entry 0 for the update and entry 1 for
    // the diagnostic.
    std::vector<std::pair<PM_EVENT, ComPtr<IDispatch>>> events;
};

// Loads the library for each test and resolves its class-object entry point by symbol, so classes
// are reached without any registration.
class Module : public ::testing::Test {
  protected:
    void SetUp() override {
        // If loading fails, SetUp stops here and getClassObject_ stays nullptr.
        ASSERT_EQ(nqportmanager::Module::Load(kModule, module_), S_OK);
        getClassObject_ =
            reinterpret_cast<decltype(getClassObject_)>(module_.Symbol("DllGetClassObject"));
    }
    // Unload succeeds only when nothing of the module is still referenced, so every test must drop
    // all its pointers before it ends.
    void TearDown() override {
        // Unloading also closes the module's message queue of this thread.
        EXPECT_TRUE(module_.Unload()) << "a test left an object of the module alive";
    }
    // A failure is recorded but an empty pointer is still returned, so callers ASSERT on the
    // result before using it.
    ComPtr<IClassFactory> Factory(REFCLSID clsid = CLSID_AdvancedPortManager) {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(getClassObject_(clsid, IID_IClassFactory, factory.GetVoidAddressOf()), S_OK);
        return factory;
    }
    // The lock count after each reference is dropped in turn.
    template <typename... Pointers>
    Results Released(Pointers&... pointers) {
        Results left;
        ((pointers.Reset(), left.push_back(module_.CanUnloadNow())), ...);
        return left;
    }
    nqportmanager::Module module_;
    // Points into module_ and is valid only while the library stays loaded.
    HRESULT (*getClassObject_)(REFCLSID, REFIID, void**) = nullptr;
};

// Late-bound calls; what they return is freed before the module is unloaded.
class Automation : public Module {
  protected:
    // Results and exception strings may hold BSTRs or interfaces from the module, so they are
    // freed first; Module::TearDown then checks that the unload succeeds. The info fields start
    // zeroed, so freeing them when nothing was written is a no-op.
    void TearDown() override {
        for (Outcome& o : outcomes_) {
            VariantClear(&o.value);
            SysFreeString(o.info.bstrSource);
            SysFreeString(o.info.bstrDescription);
        }
        Module::TearDown();
    }
    // Creation goes through the loaded module and asks for IDispatch directly, as a script would.
    ComPtr<IDispatch> Create(REFCLSID clsid) {
        ComPtr<IDispatch> object;
        EXPECT_EQ(module_.CreateInstance(clsid, nullptr, IID_IDispatch, object.GetVoidAddressOf()),
                  S_OK);
        return object;
    }
    // The BStr copies keep the names alive while their raw pointers are passed. The ids are
    // returned even when the call fails, so a test can see DISPID_UNKNOWN in the slot of an
    // unknown name.
    std::pair<HRESULT, std::vector<DISPID>> Ids(IDispatch* object, std::vector<std::string> names,
                                                LCID lcid = 0) {
        std::vector<BStr> texts(names.begin(), names.end());
        std::vector<LPOLESTR> pointers;
        for (BStr& t : texts) {
            pointers.push_back(t.Get());
        }
        std::vector<DISPID> ids(names.size());
        const HRESULT hr = object->GetIDsOfNames(GUID_NULL, pointers.data(),
                                                 static_cast<UINT>(names.size()), lcid, ids.data());
        return {hr, ids};
    }
    // rgvarg as DISPPARAMS holds it: the named arguments, then the positional ones reversed.
    Outcome& Invoke(IDispatch* object, DISPID id, WORD flags, std::vector<VARIANT> rgvarg,
                    std::vector<DISPID> named = {}) {
        // DISPPARAMS points into the two parameter vectors, which stay alive until this function
        // returns.
        DISPPARAMS params{rgvarg.data(), named.data(), static_cast<UINT>(rgvarg.size()),
                          static_cast<UINT>(named.size())};
        // Pre-filled with E_FAIL, an I4 of 1 and argErr 99, so a test can tell which fields Invoke
        // left untouched. The returned reference points into outcomes_, so read it before the next
        // call appends another outcome.
        Outcome& o = outcomes_.emplace_back(Outcome{E_FAIL, I4(1), 99, {}});
        o.hr = object->Invoke(id, GUID_NULL, 0, flags, &params, &o.value, &o.info, &o.argErr);
        // Clearing frees every BSTR and releases every interface passed in, whatever the callee
        // left in the arguments.
        for (VARIANT& v : rgvarg) {
            VariantClear(&v);
        }
        return o;
    }
    // args in the member's order; a put names its value DISPID_PROPERTYPUT.
    Outcome& Call(IDispatch* object, const char* name, WORD flags, std::vector<VARIANT> args = {}) {
        // EXPECT does not stop the test, so on failure ids[0] holds whatever GetIDsOfNames wrote.
        const auto [hr, ids] = Ids(object, {name});
        EXPECT_EQ(hr, S_OK) << name;
        return Invoke(
            object, ids[0], flags, {args.rbegin(), args.rend()},
            std::vector<DISPID>(flags == DISPATCH_PROPERTYPUT ? 1 : 0, DISPID_PROPERTYPUT));
    }
    // The property's lVal is returned even if the type check fails, so only the EXPECT shows a
    // wrong type.
    LONG Long(IDispatch* object, const char* name) {
        const Outcome& o = Call(object, name, DISPATCH_PROPERTYGET);
        EXPECT_EQ(std::make_pair(o.hr, o.value.vt), std::make_pair(S_OK, VARTYPE{VT_I4})) << name;
        return o.value.lVal;
    }
    // Every call's outcome in call order; outcomes_[0] and outcomes_[14] below count the calls
    // made by the case loop.
    std::vector<Outcome> outcomes_;
};

// Aggregates the port manager, counts the references its interfaces take, ends the aggregate.
struct Outer final : IUnknown {
    // IUnknown is answered by the outer object itself; every other interface is forwarded to the
    // inner object. The comma expression stores this, adds a reference and yields S_OK.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return riid == IID_IUnknown ? (*ppv = this, AddRef(), S_OK)
                                    : inner->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return ++refs; }
    // When the count reaches zero, the inner object is dropped, which ends the aggregate. Outer
    // itself is a stack object and is never deleted.
    ULONG Release() override { return --refs == 0 ? (inner.Reset(), 0u) : refs.load(); }
    // The inner object's own IUnknown, the only interface a factory hands out when an outer object
    // is given.
    ComPtr<IUnknown> inner;
    // Starts at 1 for the test's own reference, which the final outer.Release() gives up.
    std::atomic<ULONG> refs{1};
};

TEST_F(Module, ClassTableFactoriesTheLockCountAndAggregation) {
    // none points at itself, so the test can see whether a refused call wrote nullptr into it.
    void* none = &none;
    // Neither event class nor GUID_NULL has a class object, and each refusal must null the out
    // pointer.
    for (const CLSID& clsid :
         {CLSID_PortManagerUpdateEvent, CLSID_NetworkDiagnosticEvent, GUID_NULL}) {
        EXPECT_EQ(getClassObject_(clsid, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(none, nullptr);
    }
    // A null out pointer gives E_POINTER and an interface other than IClassFactory gives
    // E_NOINTERFACE; neither refusal keeps the module loaded.
    EXPECT_EQ(Results({getClassObject_(CLSID_AdvancedPortManager, IID_IClassFactory, nullptr),
                       getClassObject_(CLSID_AdvancedPortManager, IID_IDispatch, &none),
                       module_.CanUnloadNow()}),
              Results({E_POINTER, E_NOINTERFACE, S_OK}));
    // A held factory, a live object and each interface of it lock the module.
    ComPtr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    EXPECT_EQ(module_.CanUnloadNow(), S_FALSE);
    ComPtr<IAdvancedPortManager> pm;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAdvancedPortManager, pm.GetVoidAddressOf()),
              S_OK);
    // A null out pointer is refused while pm is alive.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IAdvancedPortManager, nullptr), E_POINTER);
    // Querying through pm gives a third reference that locks the module on its own.
    ComPtr<IConnectionPointContainer> container = pm.As<IConnectionPointContainer>();
    ASSERT_TRUE(container);
    EXPECT_EQ(Released(factory, pm, container), Results({S_FALSE, S_FALSE, S_OK}));
    // The proxy is created alone; it cannot be aggregated.
    ComPtr<IClassFactory> proxyFactory = Factory(CLSID_LocalSipProxy);
    ComPtr<ILocalSipProxy> proxy;
    ASSERT_EQ(proxyFactory->CreateInstance(nullptr, IID_ILocalSipProxy, proxy.GetVoidAddressOf()),
              S_OK);
    // Passing any outer object is refused for the proxy, even when IID_IUnknown is asked for.
    EXPECT_EQ(proxyFactory->CreateInstance(proxy.Get(), IID_IUnknown, &none),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(Released(proxyFactory, proxy), Results({S_FALSE, S_OK}));
    factory = Factory();
    // The lock outlives the factory, so dropping the factory still leaves CanUnloadNow at S_FALSE.
    ASSERT_EQ(factory->LockServer(1), S_OK);
    EXPECT_EQ(Released(factory), Results({S_FALSE})) << "a server lock";
    // A fresh factory both undoes the lock and serves the aggregation below.
    factory = Factory();
    factory->LockServer(0);  // the last check sees it undone
    // An aggregated port manager delegates to its outer object and ends with it.
    Outer outer;
    none = &none;
    // With an outer object, only IID_IUnknown may be asked for; anything else is refused and the
    // out pointer is nulled.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IAdvancedPortManager, &none),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, outer.inner.GetVoidAddressOf()), S_OK);
    // Dropping the factory here means only the aggregate keeps the module locked from now on.
    factory.Reset();
    // The query is forwarded to the inner object, whose interface adds its reference to the outer
    // object, so refs becomes 2.
    ASSERT_EQ(outer.QueryInterface(IID_IAdvancedPortManager, pm.GetVoidAddressOf()), S_OK);
    EXPECT_EQ(outer.refs.load(), 2u) << "the inner's interface counts on the outer";
    PM_STATE state{};
    EXPECT_EQ(pm->get_State(&state), S_OK);
    // The interface's identity is the outer object, so IUnknown queries made through it are
    // delegated.
    EXPECT_EQ(pm.As<IUnknown>().Get(), static_cast<IUnknown*>(&outer));
    pm.Reset();
    EXPECT_EQ(outer.refs.load(), 1u);
    // The inner object held in outer.inner still locks the module.
    EXPECT_EQ(module_.CanUnloadNow(), S_FALSE);
    // The count drops to 0, Release resets inner, and the module can now unload.
    outer.Release();
    EXPECT_EQ(module_.CanUnloadNow(), S_OK);
}

// One derived virtual member more: its slot is the interface's vtable size.
template <typename Interface>
struct Probe : Interface {
    // Declared after all of Interface's members, so its slot offset equals the interface's vtable
    // size in bytes.
    virtual void Next() {}
};
// Computed from the member pointer by automation::VtableOffset and compared with cbSizeVft from
// the type library.
template <typename Interface>
const SHORT kSlots = automation::VtableOffset<&Probe<Interface>::Next>();

TEST_F(Automation, EveryMemberHasItsDispidAndItsVtableSlot) {
    // In vtable order a property's get and put share their id; every other member counts up.
    const struct {
        const IID* iid;
        SHORT slots;  // from the C++ declaration
        // The DISPID of the first member in vtable order.
        DISPID first;
        // The number of FUNCDESCs, counting a property's get and put as two.
        UINT members;
    } listings[] = {
        {&IID_IAdvancedPortManager, kSlots<IAdvancedPortManager>, 2, 22},
        {&IID_IPortManagerUpdateEvent, kSlots<IPortManagerUpdateEvent>, 1, 2},
        {&IID_INetworkDiagnosticEvent, kSlots<INetworkDiagnosticEvent>, 1, 6},
        {&IID_ILocalSipProxy, kSlots<ILocalSipProxy>, 1, 5},
    };
    ComPtr<ITypeLib> library;  // it holds the module too, and goes before the module is unloaded
    ASSERT_EQ(module_.LoadTypeLibrary(library.GetAddressOf()), S_OK);
    for (const auto& l : listings) {
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(library->GetTypeInfoOfGuid(*l.iid, info.GetAddressOf()), S_OK);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        // The function count, the vtable size and the dual flag must all agree with the C++
        // declaration.
        EXPECT_EQ(std::make_tuple(attr->cFuncs, attr->cbSizeVft, attr->wTypeFlags & TYPEFLAG_FDUAL),
                  std::make_tuple(l.members, l.slots, int{TYPEFLAG_FDUAL}));
        info->ReleaseTypeAttr(attr);
        // Starts one below first, so the increment for the first member brings it to first.
        DISPID dispid = l.first - 1;
        std::string previous;
        FUNCDESC* func = nullptr;
        for (UINT i = 0; i < l.members; ++i) {
            ASSERT_EQ(info->GetFuncDesc(i, &func), S_OK);
            BStr described;
            info->GetDocumentation(func->memid, described.Out(), nullptr, nullptr, nullptr);
            const std::string name = described.Utf8();
            // Adjacent functions with the same name are a property's get and put and share an id;
            // each new name adds one. For example, A get, A put, B gives 1, 1, 2 for a listing
            // starting at 1.
            dispid += name == previous ? 0 : 1;
            previous = name;
            // IUnknown's 3 methods and IDispatch's 4 come first, so member i sits at (7 + i)
            // pointer sizes; with 8-byte pointers member 0 is at 56.
            EXPECT_EQ(std::make_pair(func->memid, func->oVft),
                      std::make_pair(dispid, static_cast<SHORT>((7 + i) * sizeof(void*))))
                << name;
            info->ReleaseFuncDesc(func);
        }
        // Asking for the index one past the last member must be refused.
        EXPECT_EQ(info->GetFuncDesc(l.members, &func), TYPE_E_ELEMENTNOTFOUND);
    }
    // The library's contents as a whole are nqpm typeinfo's test; what it refuses:
    ComPtr<ITypeInfo> unknown;
    ITypeLib* other = nullptr;
    // An unknown GUID is not in the library, and neither version 2.0 nor the other lcid is
    // registered; other must stay null.
    EXPECT_EQ(Results({library->GetTypeInfoOfGuid(GUID_NULL, unknown.GetAddressOf()),
                       LoadRegTypeLib(LIBID_NqPortManagerLib, 2, 0, 0, &other),
                       LoadRegTypeLib(LIBID_NqPortManagerLib, 1, 0, 0xFFFFFFFF, &other)}),
              Results({TYPE_E_ELEMENTNOTFOUND, TYPE_E_LIBNOTREGISTERED, TYPE_E_LIBNOTREGISTERED}));
    EXPECT_EQ(other, nullptr);
}

TEST_F(Automation, InvokeChangesArgumentsOrRefusesThemThenDrivesThePortManagerAndBothEvents) {
    ComPtr<IDispatch> pm = Create(CLSID_AdvancedPortManager);
    ComPtr<IDispatch> proxy = Create(CLSID_LocalSipProxy);
    ASSERT_TRUE(pm && proxy);
    IDispatch* const p = pm.Get();
    IDispatch* const x = proxy.Get();
    // The wrapped object gets its own reference, which Invoke's VariantClear later releases.
    const auto Object = [](IUnknown* object) {
        VARIANT v = Of(VT_UNKNOWN);
        v.punkVal = object;
        object->AddRef();
        return v;
    };
    const WORD kCall = DISPATCH_METHOD;
    const WORD kPut = DISPATCH_PROPERTYPUT;
    const HRESULT kMismatch = DISP_E_TYPEMISMATCH;
    const char* const kError = "ErrorCanBeDiagnosed";
    struct Case {
        IDispatch* object;
        const char* member;
        WORD flags;
        std::vector<VARIANT> args;
        HRESULT hr;
        UINT argErr;  // 99: untouched
    };
    // The first three arguments convert to the member's integer argument: spaces are trimmed,
    // VT_EMPTY is accepted and VT_BOOL is accepted. Stray characters or an embedded NUL give a
    // mismatch, a value beyond LONG gives an overflow, and a VT_ERROR missing marker is refused as
    // not optional. A wrong argument count leaves argErr untouched. Refresh before initialisation
    // raises an exception, and an unsupported flags value or a put without a value gives
    // E_INVALIDARG.
    std::vector<Case> cases = {
        {p, kError, kCall, {Str(u" 42 ")}, S_OK, 99},
        {p, kError, kCall, {Of(VT_EMPTY)}, S_OK, 99},
        {p, kError, kCall, {Of(VT_BOOL)}, S_OK, 99},
        {p, kError, kCall, {Str(u"4x2")}, kMismatch, 0},
        {p, kError, kCall, {Str(u"4\0002"sv)}, kMismatch, 0},
        {p, kError, kCall, {Str(u"99999999999")}, DISP_E_OVERFLOW, 0},
        {p, kError, kCall, {Of(VT_NULL)}, kMismatch, 0},
        {p, kError, kCall, {Of(VT_ERROR)}, DISP_E_PARAMNOTOPTIONAL, 0},
        {p, kError, kCall, {}, DISP_E_BADPARAMCOUNT, 99},
        {p, kError, kCall, {I4(1), I4(2)}, DISP_E_BADPARAMCOUNT, 99},
        {p, "DiagnoseNetwork", kCall, {I4(1), I4(1), I4(1), Str(u"x"), I4(1), I4(1)}, kMismatch, 2},
        {p, "State", kPut, {I4(1)}, DISP_E_MEMBERNOTFOUND, 99},
        {p, "State", kCall, {}, DISP_E_MEMBERNOTFOUND, 99},
        {p, "Shutdown", DISPATCH_PROPERTYGET, {}, DISP_E_MEMBERNOTFOUND, 99},
        {p, "Refresh", kCall, {}, DISP_E_EXCEPTION, 99},  // before InitializeEx2
        {p, "State", 0x10, {}, E_INVALIDARG, 99},
        {x, "Start", kCall, {Of(VT_EMPTY), I4(1), I4(2), I4(0)}, kMismatch, 3},
        {x, "Start", kCall, {Object(p), I4(1), Str(u"max"), I4(0)}, kMismatch, 1},
        {x, "InternalAddress", kPut, {Str(u"127.0.0.1\0x"sv)}, S_OK, 99},
        {x, "InternalAddress", kPut, {}, E_INVALIDARG, 99},
    };
    // What an earlier call left as error info is no exception of a member that leaves none.
    ComPtr<ICreateErrorInfo> create;
    ComPtr<IErrorInfo> stale;
    // The error object is made and installed on this thread through the module's own exports
    // before any call. The Refresh exception checked below must not pick up its "stale"
    // description.
    ASSERT_EQ(reinterpret_cast<decltype(&CreateErrorInfo)>(module_.Symbol("CreateErrorInfo"))(
                  create.GetAddressOf()),
              S_OK);
    create->SetDescription(BStr("stale").Get());
    create->QueryInterface(IID_IErrorInfo, stale.GetVoidAddressOf());
    reinterpret_cast<decltype(&SetErrorInfo)>(module_.Symbol("SetErrorInfo"))(0, stale.Get());
    // &c - cases.data() is the case index shown in a failure message.
    for (Case& c : cases) {
        const Outcome& o = Call(c.object, c.member, c.flags, std::move(c.args));
        EXPECT_EQ(std::make_pair(o.hr, o.argErr), std::make_pair(c.hr, c.argErr))
            << c.member << " #" << &c - cases.data();
    }
    // The first case, " 42 ", returns a VT_BOOL result.
    EXPECT_EQ(outcomes_[0].value.vt, VT_BOOL);
    // Index 14 is the Refresh case; its exception carries E_FAIL and no description.
    EXPECT_EQ(std::make_pair(outcomes_[14].info.scode, outcomes_[14].info.bstrDescription),
              std::make_pair(E_FAIL, BSTR{}));
    // Refusals before any member is reached; a result nobody asked for is freed.
    DISPPARAMS none{nullptr, nullptr, 0, 0}, inconsistent{nullptr, nullptr, 1, 0};
    // No result pointer is given, so the member's result must be freed inside Invoke.
    const auto get = [p](DISPID id, REFIID iid, LCID lcid, DISPPARAMS* params) {
        return p->Invoke(id, iid, lcid, DISPATCH_PROPERTYGET, params, nullptr, nullptr, nullptr);
    };
    // In order: null params, an argument count with no array, a non-null riid, an unknown lcid, an
    // unknown id, and finally a valid get whose value has nowhere to go.
    EXPECT_EQ(Results({get(7, GUID_NULL, 0, nullptr), get(7, GUID_NULL, 0, &inconsistent),
                       get(7, IID_IUnknown, 0, &none), get(7, GUID_NULL, 0xFFFFFFFF, &none),
                       get(999, GUID_NULL, 0, &none), get(7, GUID_NULL, 0, &none)}),
              Results({E_POINTER, E_INVALIDARG, DISP_E_UNKNOWNINTERFACE, DISP_E_UNKNOWNLCID,
                       DISP_E_MEMBERNOTFOUND, S_OK}));
    using Found = std::pair<HRESULT, std::vector<DISPID>>;
    // Names match whatever their case; one unknown name fails the call while the others still
    // receive their ids.
    EXPECT_EQ(Ids(x, {"START", "minport", "nope"}),
              Found(DISP_E_UNKNOWNNAME, {3, 1, DISPID_UNKNOWN}));
    EXPECT_EQ(Ids(x, {"START"}, 0xFFFFFFFF).first, DISP_E_UNKNOWNLCID);
    DISPID id = 0;
    UINT count = 0;
    ComPtr<ITypeInfo> info;
    // In order: a null name array, a count of one type info, index 1 out of range, and a null out
    // pointer.
    EXPECT_EQ(Results({x->GetIDsOfNames(GUID_NULL, nullptr, 1, 0, &id), x->GetTypeInfoCount(&count),
                       x->GetTypeInfo(1, 0, info.GetAddressOf()), x->GetTypeInfo(0, 0, nullptr)}),
              Results({E_POINTER, S_OK, DISP_E_BADINDEX, E_POINTER}));
    EXPECT_EQ(count, 1u);
    EventSink sink;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    ASSERT_EQ(pm.As<IConnectionPointContainer>()->FindConnectionPoint(
                  DIID__IAdvancedPortManagerEvents, point.GetAddressOf()),
              S_OK);
    // From here on, events fired by pm reach the sink on this thread.
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    // Both discovery switches and the refresh policy by name, in an order of their own.
    const auto [hr, ids] =
        Ids(p, {"initializeex2", "vbForceStunDisabled", "VBFORCEUPNPDISABLED", "lRefreshInterval",
                "vbRefreshSIP", "vbRefreshAudio", "vbRefreshVideo"});
    ASSERT_EQ(hr, S_OK);
    // The parameter names come back in the order they were asked, not the declared order.
    EXPECT_EQ(std::vector<DISPID>(ids.begin(), ids.begin() + 3), (std::vector<DISPID>{15, 6, 5}));
    // The six named values come first, matched to ids[1..]: stun disabled TRUE, UPnP disabled "-1"
    // (which converts to true), interval 30000, SIP 1, audio 1, video 0. The five positional
    // arguments follow in reverse order.
    const Outcome& init =
        Invoke(p, ids[0], DISPATCH_METHOD,
               {Of(VT_BOOL, VARIANT_TRUE), Str(u"-1"), I4(30000), I4(1), I4(1), I4(0),
                Str(u"127.0.0.1"), Str(u"127.0.0.1"), I4(16), Str(u"5004"), Str(u"127.0.0.1")},
               {ids.begin() + 1, ids.end()});
    // The method has no result, so the value is VT_EMPTY.
    EXPECT_EQ(std::make_pair(init.hr, init.value.vt), std::make_pair(S_OK, VARTYPE{VT_EMPTY}));
    // The update completes inside the call, and its one event has already arrived without pumping
    // messages.
    EXPECT_EQ(Long(p, "State"), PMS_COMPLETED);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, PME_UPDATED);
    // The event's PortManager property must give back the same object identity as pm.
    const Outcome& owner = Call(sink.events[0].second.Get(), "PortManager", DISPATCH_PROPERTYGET);
    ASSERT_EQ(owner.value.vt, VT_DISPATCH);
    EXPECT_EQ(ComPtr<IDispatch>(owner.value.pdispVal).As<IUnknown>(), pm.As<IUnknown>());
    // A well-known address that is a name ends the run at its first test, without traffic.
    EXPECT_EQ(Call(p, "DiagnoseNetwork", DISPATCH_METHOD,
                   {Str(u"localhost"), Str(u"127.0.0.1"), Str(u"127.0.0.1"), Str(u"7000"), I4(100),
                    I4(9)})
                  .hr,
              S_OK);
    // Pumps this thread's queue until the predicate sees a second event or the limit runs out; the
    // sink is passed through the void*.
    module_.RunMessageLoopUntil(
        [](void* s) { return static_cast<EventSink*>(s)->events.size() > 1 ? 1 : 0; }, &sink,
        10000);
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[1].first, PME_DIAGNOSTIC_COMPLETED);
    IDispatch* diagnostic = sink.events[1].second.Get();
    // The last argument, 9, comes back as the event's cookie.
    EXPECT_EQ((std::vector<LONG>{Long(diagnostic, "errorCode"), Long(diagnostic, "TestType"),
                                 Long(diagnostic, "cookie")}),
              (std::vector<LONG>{PMDR_TIMEOUT, PMNTT_TEST_LOCATE_INTERFACE, 9}));
    EXPECT_FALSE(Call(diagnostic, "ErrorText", DISPATCH_PROPERTYGET).Text().empty());
    // Shutdown comes before Unadvise while the sink is still connected.
    EXPECT_EQ(Call(p, "Shutdown", DISPATCH_METHOD).hr, S_OK);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    // Reads back the address that was put earlier with a NUL and trailing text.
    EXPECT_EQ(Call(x, "InternalAddress", DISPATCH_PROPERTYGET).Text(), "127.0.0.1");
}

TEST(AutomationVariant, ChangeTypeConvertsTheTypesUsedHereAndRefusesTheRest) {
    const VARIANT flag = Of(VT_BOOL, VARIANT_TRUE);
    LONG five = 5;
    // A by-reference I4 pointing at a local, which the conversion must read through.
    VARIANT ref = Of(VT_I4 | VT_BYREF);
    ref.byref = &five;
    const struct {
        VARIANT from;
        USHORT flags;
        VARTYPE to;
        HRESULT hr;
        std::string text;  // the result as text
    } cases[] = {
        {I4(-7), 0, VT_BSTR, S_OK, "-7"},
        {flag, 0, VT_BSTR, S_OK, "-1"},
        {flag, VARIANT_ALPHABOOL, VT_BSTR, S_OK, "True"},
        {Of(VT_EMPTY), 0, VT_BSTR, S_OK, ""},
        {ref, 0, VT_BSTR, S_OK, "5"},
        {I4(70000), 0, VT_I2, DISP_E_OVERFLOW, ""},
        {I4(-1), 0, VT_UI4, DISP_E_OVERFLOW, ""},
        {I4(2), 0, VT_BOOL, S_OK, "-1"},
        {Of(VT_ERROR), 0, VT_I4, DISP_E_TYPEMISMATCH, ""},
        {I4(1), 0, VT_UNKNOWN, DISP_E_TYPEMISMATCH, ""},
        {I4(1), 0, VT_I4 | VT_BYREF, DISP_E_BADVARTYPE, ""},
    };
    // out starts VT_EMPTY and must stay so when a conversion fails.
    for (const auto& c : cases) {
        VARIANT out = Of(VT_EMPTY);
        const HRESULT hr = VariantChangeType(&out, &c.from, c.flags, c.to);
        // A bool is shown as its number, so VARIANT_TRUE prints -1; I4(2) converted to bool also
        // gives -1.
        const std::string text = out.vt == VT_BSTR    ? Utf8FromBstr(out.bstrVal)
                                 : out.vt == VT_BOOL  ? std::to_string(out.boolVal)
                                 : out.vt == VT_EMPTY ? ""
                                                      : std::to_string(out.lVal);
        EXPECT_EQ(std::make_tuple(hr, out.vt, text),
                  std::make_tuple(c.hr, SUCCEEDED(c.hr) ? c.to : VARTYPE{VT_EMPTY}, c.text));
        VariantClear(&out);
    }
    // Source and destination are the same VARIANT; the string's spaces are trimmed and its BSTR is
    // replaced by the integer.
    VARIANT v = Str(u" 12 ");  // in place
    EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    EXPECT_EQ(std::make_pair(v.vt, v.lVal), std::make_pair(VARTYPE{VT_I4}, LONG{12}));
    EXPECT_EQ(VariantChangeType(nullptr, &ref, 0, VT_I4), E_INVALIDARG);
}

using registry::RegistryKey;
using registry::RegistryValue;
using Type = registry::RegistryValue::Type;

// An AppID script and a class script like the module's: every kind of entry, in any case and
// spacing the grammar allows.
const char kScript[] = R"(hkcr
{
    noremove AppID
    {
        '%APPID%' = s 'it''s 100%%'
        'NqPortManager.DLL' { VAL AppID=s '%APPID%'}
    }
    NoRemove CLSID
    {
        ForceRemove {C1A55000-0000-4000-8000-000000000001} = s 'AdvancedPortManager Class'
        {
            'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            Flags = d '0x1F'
            Blob = b '00ff10'
        }
    }
    Delete Obsolete
}
)";
// The MODULE value holds a quote and a space, so substituted text must reach values unchanged.
const std::map<std::string, std::string> kReplacements = {
    {"MODULE", "/opt/it's here/libNqPortManager.so"},
    {"APPID", "{A9910000-0000-4000-8000-00000000000A}"}};

// A refused script is reported through EXPECT, and the possibly partial script is still returned.
registry::Script Parsed(const std::string& text) {
    registry::Script script;
    std::string error;
    EXPECT_TRUE(registry::ParseScript(text, kReplacements, script, error)) << error;
    return script;
}

// "" names a key's default value. A missing key or value gives a marker string instead of text.
// When key is null, the value-initialised iterator is never compared.
std::string Text(const RegistryKey& root, const std::string& path, const std::string& value = "") {
    const RegistryKey* key = root.FindPath(path);
    const auto it = key != nullptr ? key->values.find(value) : decltype(key->values.end()){};
    return key == nullptr ? "<no key>" : it == key->values.end() ? "<no value>" : it->second.text;
}

TEST(RegistrarScript, RegisterWritesEveryEntryAndUnregisterLeavesOnlyWhatIsShared) {
    RegistryKey root;
    // An old subkey under the class, which ForceRemove must drop.
    root.Open("CLSID").Open("{C1A55000-0000-4000-8000-000000000001}").Open("Stale");
    // Lookups ignore case (see the check below), so this lands under the same key as CLSID.
    root.Open("clsid").Open("{0THER}");  // another component's class, under the same key
    // A key with a child, removed whole by the script's Delete.
    root.Open("Obsolete").Open("Child");
    const registry::Script script = Parsed(kScript);
    registry::RunScript(script, root, true);
    const std::string clsid = "CLSID\\{c1a55000-0000-4000-8000-000000000001}";  // any case
    // A doubled quote becomes one quote and %% becomes %.
    EXPECT_EQ(Text(root, "AppID\\{A9910000-0000-4000-8000-00000000000A}"), "it's 100%");
    // The value name is looked up in another case.
    EXPECT_EQ(Text(root, "AppID\\NqPortManager.DLL", "appid"), kReplacements.at("APPID"));
    EXPECT_EQ(Text(root, clsid + "\\InprocServer32"), kReplacements.at("MODULE"));
    EXPECT_EQ(Text(root, clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(Text(root, clsid + "\\Programmable"), "<no value>");
    EXPECT_EQ(Text(root, clsid + "\\Stale"), "<no key>") << "ForceRemove keeps no old subkey";
    const RegistryKey& cls = *root.FindPath(clsid);
    // d '0x1F' is read as hex into the DWORD field, leaving text and bytes empty.
    EXPECT_EQ(cls.subkeys.at("Flags").values.at(""), (RegistryValue{Type::kDword, "", 0x1F, {}}));
    // b takes hex digit pairs, one byte each.
    EXPECT_EQ(cls.subkeys.at("Blob").values.at("").bytes, (std::vector<uint8_t>{0, 0xFF, 0x10}));
    EXPECT_EQ(root.Find("Obsolete"), nullptr);
    // The map keeps the key's first spelling even though the script writes CLSID.
    EXPECT_EQ(root.subkeys.find("clsid")->first, "CLSID") << "the first spelling stays";
    // Unregistering removes the ForceRemove class and AppID's entries but keeps the NoRemove keys
    // and the other component's class.
    registry::RunScript(script, root, false);
    ASSERT_EQ(root.subkeys.size(), 2u);
    EXPECT_TRUE(root.FindPath("AppID")->subkeys.empty());
    EXPECT_EQ(root.FindPath("CLSID")->subkeys.size(), 1u);
    EXPECT_NE(root.FindPath("CLSID\\{0THER}"), nullptr);
}

TEST(RegistrarScript, MalformedScriptsAreRefusedWithTheirLine) {
    std::string nested = "HKCR {";
    // One block more than kMaxScriptDepth.
    for (int i = 0; i <= registry::kMaxScriptDepth; ++i) {
        nested += " A {";
    }
    const std::pair<std::string, std::string> kBad[] = {
        {"HKCR\n{\n  A\n  {\n", "line 5: '}' missing"},
        {"HKCR\n{\n}\n}", "line 4: a root key (HKCR) expected"},
        {"HKLM\n{\n}", "line 1: only HKCR is served, not 'HKLM'"},
        {"HKCR { 'A = s 'x' }", "unterminated quote"},
        {"HKCR { A = q 'x' }", "line 1: unknown value type 'q'"},
        {"HKCR { A = s }", "a value expected after the type"},
        {"HKCR { A = d '12x' }", "'12x' is not a DWORD"},
        {"HKCR { A = d '4294967296' }", "is not a DWORD"},
        {"HKCR { A = b 'abc' }", "binary value of odd length"},
        {"HKCR { A = b 'zz' }", "'zz' is not hex"},
        {"HKCR { val A = s 'x' }", "a named value directly under the root"},
        {"HKCR { A { val = s 'x' } }", "a name expected"},
        {"HKCR { A = s '%NOPE%' }", "unknown replacement %NOPE%"},
        {"HKCR { A = s '50%' }", "'%' without its closing '%'"},
        {"HKCR { '' }", "an empty name"},
        {"HKCR { A\\B }", "line 1: a backslash in the key name 'A\\B'"},
        {nested, "blocks nested too deep"},
    };
    for (const auto& [text, expected] : kBad) {
        SCOPED_TRACE(text.substr(0, 40));
        registry::Script script;
        // A key is already present, so the test can check that a failed parse leaves the script as
        // it was.
        script.keys.emplace_back();
        std::string error;
        EXPECT_FALSE(registry::ParseScript(text, kReplacements, script, error));
        EXPECT_NE(error.find(expected), std::string::npos) << error;
        EXPECT_EQ(script.keys.size(), 1u) << "a refused script changes nothing";
    }
}

// The directory is named by process and test, so parallel runs do not share a file; it is removed
// before and after each test.
class RegistryFile : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::remove_all(dir_); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    const std::filesystem::path dir_ =
        ::testing::TempDir() + "nqpm-registry-" + std::to_string(::getpid()) + "-" +
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The "sub" directory does not exist after SetUp, so the first edit has to create it.
    const std::string path_ = (dir_ / "sub" / "registry.json").string();
};

TEST_F(RegistryFile, RoundTripsEveryValueTypeAndRefusesWhatItCannotRead) {
    RegistryKey root;
    registry::RunScript(Parsed(kScript), root, true);
    // A non-ASCII key name, a control character in a value name, and a NUL inside string data must
    // all survive the round trip.
    root.Open("Ünïcode").values["\x01 name"] = {Type::kString, std::string("a\0b", 3), 0, {}};
    std::string error;
    // The editor replaces the whole tree and returns true so the edit is written.
    ASSERT_TRUE(registry::EditRegistryFile(
        path_, [&](RegistryKey& r, std::string&) { return r = root, true; }, error))
        << error;
    RegistryKey back;
    ASSERT_TRUE(registry::ReadRegistryFile(path_, back, error)) << error;
    EXPECT_EQ(back, root);
    // Produces kMaxKeyDepth + 1 components; each JSON "\\" decodes to one backslash separator.
    std::string deep = "A";
    for (size_t i = 0; i < registry::kMaxKeyDepth; ++i) {
        deep += "\\\\A";
    }
    const std::string key = R"({"format":"nqportmanager-registry","version":1,"keys":[{"path":")";
    // In order: not JSON, another format, version 2, a non-string format, two backslashes in a row
    // in a path, a negative DWORD, non-hex bytes, an unknown value kind, and a path one level too
    // deep.
    const std::string kBadFiles[] = {
        "not json",
        R"({"format":"other","version":1,"keys":[]})",
        R"({"format":"nqportmanager-registry","version":2,"keys":[]})",
        R"({"format":7,"version":1,"keys":[]})",
        key + R"(A\\\\B","values":{}}]})",
        key + R"(A","values":{"v":{"d":-1}}}]})",
        key + R"(A","values":{"v":{"b":"0g"}}}]})",
        key + R"(A","values":{"v":{"x":"1"}}}]})",
        key + deep + R"(","values":{}}]})",
    };
    for (const std::string& bad : kBadFiles) {
        SCOPED_TRACE(bad);
        // Parsing goes into a copy, which must still equal root after every refusal.
        RegistryKey untouched = root;
        EXPECT_FALSE(registry::ParseRegistry(bad, untouched, error));
        EXPECT_EQ(untouched, root);
    }
}

TEST_F(RegistryFile, ConcurrentEditsAreAllKept) {
    // Each writer adds 25 uniquely named keys, one edit at a time, and every edit must succeed.
    const auto write = [this](int w) {
        for (int i = 0; i < 25; ++i) {
            std::string error, name = std::to_string(w) + "-" + std::to_string(i);
            EXPECT_TRUE(registry::EditRegistryFile(
                path_, [&](RegistryKey& root, std::string&) { return root.Open(name), true; },
                error))
                << error;
        }
    };
    // The two writers run at once, and all 50 keys must be in the file afterwards.
    std::thread other(write, 1);
    write(0);
    other.join();
    RegistryKey root;
    std::string error;
    ASSERT_TRUE(registry::ReadRegistryFile(path_, root, error)) << error;
    EXPECT_EQ(root.subkeys.size(), 50u);
}

}  // namespace
