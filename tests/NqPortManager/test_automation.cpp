// Late binding as a scripting client sees it: the module's type library, and IDispatch of its
// objects and events driven by member names only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <nqportmanager/NqPortManager.h>
#include <nqportmanager/client.h>

#include "automation/Invoke.h"

namespace {

using namespace std::literals;
using Results = std::vector<HRESULT>;

// The built shared module, loaded by every fixture test.
const std::string kModule = std::string(NQPM_BINARY_DIR) + "/lib/libNqPortManager.so";

// A VT_ERROR holding DISP_E_PARAMNOTFOUND is how automation marks an omitted optional argument;
// any other type just gets value in lVal, which is how VT_BOOL callers pass VARIANT_TRUE or
// VARIANT_FALSE.
VARIANT Of(VARTYPE vt, LONG value = DISP_E_PARAMNOTFOUND) {  // VT_ERROR: "missing"
    VARIANT v;
    v.vt = vt;
    v.lVal = value;
    return v;
}
const auto I4 = [](LONG value) { return Of(VT_I4, value); };
// The BSTR keeps the view's exact length, so embedded nulls such as those in u"4\0002"sv reach the
// member.
const auto Str = [](std::u16string_view text) {
    VARIANT v = Of(VT_BSTR);
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return v;
};

// The result of one Invoke, kept by the fixture so that TearDown can free its value and exception
// texts.
struct Outcome {
    HRESULT hr;
    VARIANT value;
    UINT argErr;
    EXCEPINFO info;
    // Empty unless the result is a BSTR.
    std::string Text() const { return value.vt == VT_BSTR ? Utf8FromBstr(value.bstrVal) : ""; }
};

// Keeps the IDispatch* of every event, as a script's event handler would.
struct EventSink final : _IAdvancedPortManagerEvents {
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown || riid == DIID__IAdvancedPortManagerEvents ? this : nullptr;
        return *ppv != nullptr ? S_OK : E_NOINTERFACE;
    }
    // Fixed counts: the sink lives on the test's stack and is never deleted through Release.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // A ComPtr holds each event object, so its properties can still be read after the call
    // returns.
    HRESULT Event(PM_EVENT type, IDispatch* event) override {
        events.push_back({type, ComPtr<IDispatch>(event)});
        return S_OK;
    }
    std::vector<std::pair<PM_EVENT, ComPtr<IDispatch>>> events;
};

class Automation : public ::testing::Test {
  protected:
    // Loads the module and its type library; a failed assertion here skips the test body.
    void SetUp() override {
        ASSERT_EQ(nqportmanager::Module::Load(kModule, module_), S_OK);
        ASSERT_EQ(module_.LoadTypeLibrary(library_.GetAddressOf()), S_OK);
    }
    // Results and the library are released before the unload, so only objects that a test leaked
    // can keep the module alive.
    void TearDown() override {
        for (Outcome& o : outcomes_) {
            VariantClear(&o.value);
            SysFreeString(o.info.bstrSource);
            SysFreeString(o.info.bstrDescription);
        }
        library_.Reset();
        // Unloading also closes the module's message queue of this thread.
        EXPECT_TRUE(module_.Unload()) << "a test left an object of the module alive";
    }
    // Asks for IDispatch directly; a failure is recorded and an empty pointer returned.
    ComPtr<IDispatch> Create(REFCLSID clsid) {
        ComPtr<IDispatch> object;
        EXPECT_EQ(module_.CreateInstance(clsid, nullptr, IID_IDispatch, object.GetVoidAddressOf()),
                  S_OK);
        return object;
    }
    // Resolves one name through the object's own GetIDsOfNames, matching names the way a script
    // client passes them.
    DISPID IdOf(IDispatch* object, const char* name) {
        BStr text(name);
        LPOLESTR names[] = {text.Get()};
        DISPID id = 0;
        EXPECT_EQ(object->GetIDsOfNames(GUID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK)
            << name;
        return id;
    }
    // args in the member's order; they are consumed. A put names its value DISPID_PROPERTYPUT.
    Outcome& Call(IDispatch* object, const char* name, WORD flags, std::vector<VARIANT> args = {},
                  DISPID id = DISPID_UNKNOWN) {
        // DISPPARAMS holds positional arguments last-first, so reversing lets callers write them
        // in declaration order: {a, b, c} reach Invoke as rgvarg {c, b, a}.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPID put = DISPID_PROPERTYPUT;
        DISPPARAMS params{reversed.data(), &put, static_cast<UINT>(reversed.size()),
                          flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
        // argErr starts at 99 so a test can tell whether Invoke set it; the Outcome stays in
        // outcomes_ for TearDown to free.
        Outcome& o = outcomes_.emplace_back(Outcome{E_FAIL, {}, 99, {}});
        // A null name uses the given id instead of looking one up.
        o.hr = object->Invoke(name != nullptr ? IdOf(object, name) : id, GUID_NULL, 0, flags,
                              &params, &o.value, &o.info, &o.argErr);
        // Clearing after the call frees the BSTRs and interface references that the test created.
        for (VARIANT& v : reversed) {
            VariantClear(&v);
        }
        return o;
    }
    // Reads a property expected to be VT_I4; a mismatch is reported, but lVal is returned all the
    // same.
    LONG Long(IDispatch* object, const char* name) {
        const Outcome& o = Call(object, name, DISPATCH_PROPERTYGET);
        EXPECT_EQ(o.hr, S_OK) << name;
        EXPECT_EQ(o.value.vt, VT_I4) << name;
        return o.value.lVal;
    }
    nqportmanager::Module module_;
    ComPtr<ITypeLib> library_;
    std::vector<Outcome> outcomes_;
};

// One derived virtual member more: its slot is the interface's vtable size.
template <typename Interface>
struct Probe : Interface {
    // Its byte offset is compared below with the vtable size that the type library declares.
    virtual void Next() {}
};

TEST_F(Automation, EveryMemberHasItsDispidAndItsVtableSlot) {
    // In vtable order a property's get and put share their id; every other member counts up.
    const struct {
        const IID* iid;
        SHORT slots;  // from the C++ declaration
        DISPID first;
        // The FUNCDESC count, in which a property's get and put count twice.
        UINT members;
    } listings[] = {
        {&IID_IAdvancedPortManager, automation::VtableOffset<&Probe<IAdvancedPortManager>::Next>(),
         2, 22},
        {&IID_IPortManagerUpdateEvent,
         automation::VtableOffset<&Probe<IPortManagerUpdateEvent>::Next>(), 1, 2},
        {&IID_INetworkDiagnosticEvent,
         automation::VtableOffset<&Probe<INetworkDiagnosticEvent>::Next>(), 1, 6},
        {&IID_ILocalSipProxy, automation::VtableOffset<&Probe<ILocalSipProxy>::Next>(), 1, 5},
    };
    for (const auto& l : listings) {
        ComPtr<ITypeInfo> info;
        // Each interface must be described in the type library and flagged dual.
        ASSERT_EQ(library_->GetTypeInfoOfGuid(*l.iid, info.GetAddressOf()), S_OK);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        // Compared as one tuple, so a mismatch prints all three values.
        EXPECT_EQ(std::make_tuple(attr->cFuncs, attr->cbSizeVft, attr->wTypeFlags & TYPEFLAG_FDUAL),
                  std::make_tuple(l.members, l.slots, int{TYPEFLAG_FDUAL}));
        info->ReleaseTypeAttr(attr);
        // Starts one below first; previous is empty, so the first name always raises dispid to
        // first.
        DISPID dispid = l.first - 1;
        std::string previous;
        for (UINT i = 0; i < l.members; ++i) {
            FUNCDESC* func = nullptr;
            ASSERT_EQ(info->GetFuncDesc(i, &func), S_OK);
            BStr described;
            info->GetDocumentation(func->memid, described.Out(), nullptr, nullptr, nullptr);
            const std::string name = described.Utf8();
            // A name equal to the previous one is the other accessor of a property and keeps its
            // id: get X and then put X share one id.
            dispid += name == previous ? 0 : 1;
            previous = name;
            // Slots start after the three IUnknown and four IDispatch methods, so member 0 sits at
            // 7 * sizeof(void*), which is 56 bytes on a 64-bit build.
            EXPECT_EQ(std::make_pair(func->memid, func->oVft),
                      std::make_pair(dispid, static_cast<SHORT>((7 + i) * sizeof(void*))))
                << name;
            info->ReleaseFuncDesc(func);
            // Asking in lower case checks that ITypeInfo::GetIDsOfNames ignores case.
            std::string lower = name;
            std::transform(name.begin(), name.end(), lower.begin(), ::tolower);
            BStr asked(lower);
            LPOLESTR asking[] = {asked.Get()};
            DISPID found = 0;
            EXPECT_EQ(std::make_pair(info->GetIDsOfNames(asking, 1, &found), found),
                      std::make_pair(S_OK, dispid))
                << lower;
        }
    }
}

TEST_F(Automation, InvokeDrivesThePortManagerTheProxyAndBothEventsByName) {
    ComPtr<IDispatch> pm = Create(CLSID_AdvancedPortManager);
    ASSERT_TRUE(pm);
    // The sink outlives its connection, since Unadvise is called before it goes out of scope.
    EventSink sink;
    ComPtr<IConnectionPointContainer> container = pm.As<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    ASSERT_EQ(
        container->FindConnectionPoint(DIID__IAdvancedPortManagerEvents, point.GetAddressOf()),
        S_OK);
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    // Both discovery switches and the refresh policy by name, in an order of their own.
    const char* const kNames[] = {"initializeex2",    "vbForceStunDisabled", "VBFORCEUPNPDISABLED",
                                  "lRefreshInterval", "vbRefreshSIP",        "vbRefreshAudio",
                                  "vbRefreshVideo"};
    std::vector<BStr> texts(std::begin(kNames), std::end(kNames));
    LPOLESTR names[7];
    std::transform(texts.begin(), texts.end(), names, [](BStr& t) { return t.Get(); });
    DISPID ids[7] = {};
    // Seven names in one call: the first is the method and the other six name its arguments, each
    // getting one entry of ids.
    ASSERT_EQ(pm->GetIDsOfNames(GUID_NULL, names, 7, 0, ids), S_OK);
    // Checks the method's own id and the ids of the first two named arguments.
    EXPECT_EQ(std::vector<DISPID>(ids, ids + 3), (std::vector<DISPID>{15, 6, 5}));
    VARIANT yes = Of(VT_BOOL, VARIANT_TRUE);
    // rgvarg: the named ones in the order of their ids, then the positional ones reversed.
    std::vector<VARIANT> rgvarg = {yes,    Str(u"-1"),   I4(30000),         I4(1),
                                   I4(1),  I4(0),        Str(u"127.0.0.1"), Str(u"127.0.0.1"),
                                   I4(16), Str(u"5004"), Str(u"127.0.0.1")};
    // Eleven arguments: the first six are named by ids[1] to ids[6] and the other five are
    // positional.
    DISPPARAMS params{rgvarg.data(), ids + 1, 11, 6};
    // Prefilled with a VT_I4, so the check below shows the method's empty result replaces it.
    VARIANT result = I4(1);
    EXPECT_EQ(pm->Invoke(ids[0], GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.vt, VT_EMPTY);
    // Invoke leaves the arguments with the caller, so the test frees their BSTRs.
    for (VARIANT& v : rgvarg) {
        VariantClear(&v);
    }
    // Already completed right after the call, before any message loop has run.
    EXPECT_EQ(Long(pm.Get(), "State"), PMS_COMPLETED);
    EXPECT_GE(Long(pm.Get(), "Topology"), PMT_UNKNOWN);
    EXPECT_EQ(Call(pm.Get(), "RecommendedSipServer", DISPATCH_PROPERTYGET).value.vt, VT_BSTR);
    // Initialization fired exactly one event into the sink.
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, PME_UPDATED);
    // The event's PortManager property must be the same object as pm, compared by IUnknown
    // identity.
    const Outcome& owner = Call(sink.events[0].second.Get(), "PortManager", DISPATCH_PROPERTYGET);
    ASSERT_EQ(owner.value.vt, VT_DISPATCH);
    EXPECT_EQ(ComPtr<IDispatch>(owner.value.pdispVal).As<IUnknown>(), pm.As<IUnknown>());
    // A well-known address that is a name ends the run at its first test, without traffic.
    EXPECT_EQ(Call(pm.Get(), "DiagnoseNetwork", DISPATCH_METHOD,
                   {Str(u"localhost"), Str(u"127.0.0.1"), Str(u"127.0.0.1"), Str(u"7000"), I4(100),
                    I4(9)})
                  .hr,
              S_OK);
    // Pumps the module's message queue until a second event arrives or the limit of 10000 runs
    // out; the callback returns 1 to stop.
    module_.RunMessageLoopUntil(
        [](void* s) { return static_cast<EventSink*>(s)->events.size() > 1 ? 1 : 0; }, &sink,
        10000);
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[1].first, PME_DIAGNOSTIC_COMPLETED);
    IDispatch* diagnostic = sink.events[1].second.Get();
    // The diagnostic reports a timeout of the locate-interface test and echoes cookie 9, the last
    // argument passed.
    EXPECT_EQ(Long(diagnostic, "errorCode"), PMDR_TIMEOUT);
    EXPECT_EQ(Long(diagnostic, "TestType"), PMNTT_TEST_LOCATE_INTERFACE);
    EXPECT_EQ(Long(diagnostic, "cookie"), 9);
    for (const char* text : {"TestTypeText", "AdditionalInfo", "ErrorText"}) {
        EXPECT_EQ(Call(diagnostic, text, DISPATCH_PROPERTYGET).value.vt, VT_BSTR) << text;
    }
    // The last outcome is the ErrorText read, the final pass of the loop.
    EXPECT_FALSE(outcomes_.back().Text().empty());
    EXPECT_EQ(Call(pm.Get(), "Shutdown", DISPATCH_METHOD).hr, S_OK);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    // A put of InternalAddress must read back as the same text.
    ComPtr<IDispatch> proxy = Create(CLSID_LocalSipProxy);
    EXPECT_EQ(Call(proxy.Get(), "InternalAddress", DISPATCH_PROPERTYPUT, {Str(u"127.0.0.1")}).hr,
              S_OK);
    EXPECT_EQ(Call(proxy.Get(), "InternalAddress", DISPATCH_PROPERTYGET).Text(), "127.0.0.1");
}

TEST_F(Automation, ArgumentsAreChangedToTheirTypeOrRefusedWithTheirIndex) {
    ComPtr<IDispatch> pm = Create(CLSID_AdvancedPortManager);
    ComPtr<IDispatch> proxy = Create(CLSID_LocalSipProxy);
    IDispatch* const p = pm.Get();
    IDispatch* const x = proxy.Get();
    // Wraps an object as VT_UNKNOWN with its own reference, which VariantClear in Call drops
    // again.
    const auto Object = [](IUnknown* object) {
        VARIANT v = Of(VT_UNKNOWN);
        v.punkVal = object;
        object->AddRef();
        return v;
    };
    const WORD kCall = DISPATCH_METHOD;
    const WORD kPut = DISPATCH_PROPERTYPUT;
    const char* const kError = "ErrorCanBeDiagnosed";
    struct Case {
        IDispatch* object;
        const char* member;
        WORD flags;
        std::vector<VARIANT> args;
        HRESULT hr;
        UINT argErr;  // 99: untouched
    };
    // Arguments are listed in declaration order, and argErr indexes the reversed rgvarg: "port",
    // fourth of DiagnoseNetwork's six arguments, is index 6 - 1 - 3 = 2, and "max", third of
    // Start's four, is index 1. Spaces around a number are accepted, while an embedded null,
    // trailing letters or an out-of-range value are refused.
    std::vector<Case> cases = {
        {p, kError, kCall, {Str(u" 42 ")}, S_OK, 99},
        {p, kError, kCall, {Of(VT_EMPTY)}, S_OK, 99},
        {p, kError, kCall, {Of(VT_BOOL)}, S_OK, 99},
        {p, kError, kCall, {Str(u"4x2")}, DISP_E_TYPEMISMATCH, 0},
        {p, kError, kCall, {Str(u"4\0002"sv)}, DISP_E_TYPEMISMATCH, 0},
        {p, kError, kCall, {Str(u"99999999999")}, DISP_E_OVERFLOW, 0},
        {p, kError, kCall, {Of(VT_NULL)}, DISP_E_TYPEMISMATCH, 0},
        {p, kError, kCall, {Of(VT_ERROR)}, DISP_E_PARAMNOTOPTIONAL, 0},
        {p, kError, kCall, {}, DISP_E_BADPARAMCOUNT, 99},
        {p, kError, kCall, {I4(1), I4(2)}, DISP_E_BADPARAMCOUNT, 99},
        {p,
         "DiagnoseNetwork",
         kCall,
         {Str(u"a"), Str(u"b"), Str(u"c"), Str(u"port"), I4(1), I4(1)},
         DISP_E_TYPEMISMATCH,
         2},
        {p, "State", kPut, {I4(1)}, DISP_E_MEMBERNOTFOUND, 99},
        {p, "State", kCall, {}, DISP_E_MEMBERNOTFOUND, 99},
        {p, "Shutdown", DISPATCH_PROPERTYGET, {}, DISP_E_MEMBERNOTFOUND, 99},
        {p, "Refresh", kCall, {}, DISP_E_EXCEPTION, 99},  // before InitializeEx2
        {p, "State", 0x10, {}, E_INVALIDARG, 99},
        {x, "Start", kCall, {Of(VT_EMPTY), I4(1), I4(2), I4(0)}, DISP_E_TYPEMISMATCH, 3},
        {x, "Start", kCall, {Object(x), I4(1), I4(2), I4(0)}, DISP_E_TYPEMISMATCH, 3},
        {x, "Start", kCall, {Object(p), I4(1), Str(u"max"), I4(0)}, DISP_E_TYPEMISMATCH, 1},
        {x, "InternalAddress", kPut, {Str(u"127.0.0.1\0x"sv)}, S_OK, 99},
        {x, "InternalAddress", kPut, {}, E_INVALIDARG, 99},
    };
    // what is built before args is moved into Call.
    for (Case& c : cases) {
        const std::string what =
            c.member + " with "s + std::to_string(c.args.size()) + " arguments";
        const Outcome& o = Call(c.object, c.member, c.flags, std::move(c.args));
        EXPECT_EQ(std::make_pair(o.hr, o.argErr), std::make_pair(c.hr, c.argErr)) << what;
    }
    // The " 42 " case, whose result is a VT_BOOL.
    EXPECT_EQ(outcomes_[0].value.vt, VT_BOOL);
    // Refresh before initialization, whose DISP_E_EXCEPTION carries E_FAIL in scode.
    EXPECT_EQ(outcomes_[14].info.scode, E_FAIL);
    // Refusals before any member is reached; a result nobody asked for is freed.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // A count of 1 with a null rgvarg is inconsistent.
    DISPPARAMS inconsistent{nullptr, nullptr, 1, 0};
    const struct {
        DISPID id;
        const IID* iid;
        LCID lcid;
        DISPPARAMS* params;
        HRESULT hr;
    } refusals[] = {
        {7, &GUID_NULL, 0, nullptr, E_POINTER},
        {7, &GUID_NULL, 0, &inconsistent, E_INVALIDARG},
        {7, &IID_IUnknown, 0, &none, DISP_E_UNKNOWNINTERFACE},
        {7, &GUID_NULL, 0xFFFFFFFF, &none, DISP_E_UNKNOWNLCID},
        {999, &GUID_NULL, 0, &none, DISP_E_MEMBERNOTFOUND},
        {7, &GUID_NULL, 0, &none, S_OK},
    };
    // Each row is a property get with null result, EXCEPINFO and argument-error pointers; 999 is
    // an id that no member has and 0xFFFFFFFF a refused locale.
    for (const auto& r : refusals) {
        EXPECT_EQ(p->Invoke(r.id, *r.iid, r.lcid, DISPATCH_PROPERTYGET, r.params, nullptr, nullptr,
                            nullptr),
                  r.hr)
            << r.id << " " << r.lcid;
    }
    BStr start("START"), minPort("minport"), unknown("nope");
    LPOLESTR names[] = {start.Get(), minPort.Get(), unknown.Get()};
    DISPID ids[3] = {};
    // Matching ignores case: START gives the Start method's id 3, and minport, named as one of its
    // arguments, gives 1.
    EXPECT_EQ(x->GetIDsOfNames(GUID_NULL, names, 2, 0, ids), S_OK);
    EXPECT_EQ(std::make_pair(ids[0], ids[1]), std::make_pair(DISPID{3}, DISPID{1}));
    // An unknown name fails the whole call, and its own slot is set to DISPID_UNKNOWN.
    EXPECT_EQ(x->GetIDsOfNames(GUID_NULL, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[2], DISPID_UNKNOWN);
    // With the unknown name first, the method's slot ids[0] is DISPID_UNKNOWN as well.
    EXPECT_EQ(x->GetIDsOfNames(GUID_NULL, names + 2, 1, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    EXPECT_EQ(x->GetIDsOfNames(GUID_NULL, nullptr, 1, 0, ids), E_POINTER);
    EXPECT_EQ(x->GetIDsOfNames(GUID_NULL, names, 1, 0xFFFFFFFF, ids), DISP_E_UNKNOWNLCID);
    UINT count = 0;
    ComPtr<ITypeInfo> info;
    // The proxy has one type info, so index 1 is out of range.
    EXPECT_EQ(std::make_pair(x->GetTypeInfoCount(&count), count), std::make_pair(S_OK, 1u));
    EXPECT_EQ(x->GetTypeInfo(1, 0, info.GetAddressOf()), DISP_E_BADINDEX);
    EXPECT_EQ(x->GetTypeInfo(0, 0, nullptr), E_POINTER);
}

// A member that leaves error info: its texts reach the EXCEPINFO, and stale info does not.
struct IFailing : IUnknown {
    virtual HRESULT Fail(LONG code, VARIANT_BOOL describe) = 0;
};
// Refuses every interface and keeps fixed counts, since the object lives on the stack.
struct Failing final : IFailing {
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // Returns code as the HRESULT; when describe is set, the thread's error info is replaced by
    // one described as "no such port".
    HRESULT Fail(LONG code, VARIANT_BOOL describe) override {
        ComPtr<ICreateErrorInfo> create;
        static char16_t kText[] = u"no such port";
        if (describe != VARIANT_FALSE && SUCCEEDED(CreateErrorInfo(create.GetAddressOf()))) {
            ComPtr<IErrorInfo> info;
            create->SetDescription(kText);
            create->QueryInterface(IID_IErrorInfo, info.GetVoidAddressOf());
            SetErrorInfo(0, info.Get());
        }
        return code;
    }
};

TEST(AutomationInvoke, FailingMemberGivesDispExceptionWithItsErrorInfo) {
    // The descriptors give the parameter types: code as VT_I4, describe as VT_BOOL.
    static constexpr automation::ParamDesc kParams[] = {{"code", {VT_I4}}, {"describe", {VT_BOOL}}};
    // Fail is member id 1 and is invoked as a function.
    static constexpr automation::MemberDesc kMembers[] = {
        automation::MakeMember<&IFailing::Fail>("Fail", 1, INVOKE_FUNC, kParams)};
    static constexpr automation::TypeDesc kType{TKIND_INTERFACE, "IFailing", &GUID_NULL, 0, nullptr,
                                                kMembers,        {},         {},         3};
    static constexpr automation::LibraryDesc kLibrary{"Test", &GUID_NULL, 1,          0,
                                                      0,      nullptr,    {&kType, 1}};
    Failing object;
    // With describe false only stale info exists, and the empty description expected shows that it
    // is not passed on.
    for (const bool describe : {true, false}) {
        // Positional arguments come last-first: args[1] is code and args[0] is describe.
        VARIANT args[2] = {Of(VT_BOOL, describe ? VARIANT_TRUE : VARIANT_FALSE),
                           I4(E_ACCESSDENIED)};
        DISPPARAMS params{args, nullptr, 2, 0};
        EXCEPINFO info{};
        object.Fail(S_OK, VARIANT_TRUE);  // stale info of an earlier call
        EXPECT_EQ(automation::InvokeMember(kLibrary, kType, static_cast<IFailing*>(&object), 1,
                                           DISPATCH_METHOD, &params, nullptr, &info, nullptr),
                  DISP_E_EXCEPTION);
        // scode carries the failing HRESULT that Fail returned.
        EXPECT_EQ(info.scode, E_ACCESSDENIED);
        EXPECT_EQ(Utf8FromBstr(info.bstrDescription), describe ? "no such port" : "");
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrSource);
    }
}

TEST(AutomationVariant, ChangeTypeConvertsTheTypesUsedHereAndRefusesTheRest) {
    const VARIANT flag = Of(VT_BOOL, VARIANT_TRUE);
    LONG five = 5;
    // A VT_I4 by reference to five, converted through the pointer.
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
    // Each conversion starts from a VT_EMPTY output, and a failed one must leave it VT_EMPTY; text
    // reads the result by its type, so true shows as -1.
    for (const auto& c : cases) {
        VARIANT out = Of(VT_EMPTY);
        const HRESULT hr = VariantChangeType(&out, &c.from, c.flags, c.to);
        const std::string text = out.vt == VT_BSTR    ? Utf8FromBstr(out.bstrVal)
                                 : out.vt == VT_BOOL  ? std::to_string(out.boolVal)
                                 : out.vt == VT_EMPTY ? ""
                                                      : std::to_string(out.lVal);
        EXPECT_EQ(std::make_tuple(hr, out.vt, text),
                  std::make_tuple(c.hr, SUCCEEDED(c.hr) ? c.to : VARTYPE{VT_EMPTY}, c.text));
        VariantClear(&out);
    }
    // Source and destination may be one variant: " 12 " becomes the VT_I4 12 in place, with its
    // spaces ignored.
    VARIANT v = Str(u" 12 ");  // in place
    EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    EXPECT_EQ(std::make_pair(v.vt, v.lVal), std::make_pair(VARTYPE{VT_I4}, LONG{12}));
    // A null destination is refused.
    EXPECT_EQ(VariantChangeType(nullptr, &ref, 0, VT_I4), E_INVALIDARG);
}

TEST_F(Automation, TypeInfoWalkGivesTheEnumerationsAndTheLibrary) {
    std::vector<std::string> enums;  // name, count and last member; the values count 0, 1, 2...
    for (UINT t = 0; t < library_->GetTypeInfoCount(); ++t) {
        TYPEKIND kind;
        ComPtr<ITypeInfo> info;
        TYPEATTR* attr = nullptr;
        // Types other than enumerations, and any whose info cannot be read, are skipped.
        if (library_->GetTypeInfoType(t, &kind) != S_OK || kind != TKIND_ENUM ||
            library_->GetTypeInfo(t, info.GetAddressOf()) != S_OK ||
            info->GetTypeAttr(&attr) != S_OK) {
            continue;
        }
        BStr name, member;
        info->GetDocumentation(MEMBERID_NIL, name.Out(), nullptr, nullptr, nullptr);
        // member is left holding the name of the last constant, and each constant's value must
        // equal its index.
        for (UINT i = 0, got = 0; i < attr->cVars; ++i) {
            VARDESC* var = nullptr;
            ASSERT_EQ(info->GetVarDesc(i, &var), S_OK);
            EXPECT_EQ(std::make_pair(var->varkind, var->lpvarValue->lVal),
                      std::make_pair(VAR_CONST, static_cast<LONG>(i)));
            EXPECT_EQ(info->GetNames(var->memid, member.Out(), 1, &got), S_OK);
            info->ReleaseVarDesc(var);
        }
        enums.push_back(name.Utf8() + " " + std::to_string(attr->cVars) + " " + member.Utf8());
        info->ReleaseTypeAttr(attr);
    }
    EXPECT_EQ(enums,
              (std::vector<std::string>{
                  "PM_STATE 3 PMS_COMPLETED", "PM_TOPOLOGY 10 PMT_UPNP_ENABLED_NAT_OR_FIREWALL",
                  "PM_EVENT 4 PME_DIAGNOSTIC_COMPLETED",
                  "PM_DIAGNOSTIC_RESULT 44 PMDR_ECHO_SERVER_LAST_ERROR",
                  "PM_DIAGNOSTIC_TEST_TYPE 12 PMNTT_TEST_ECHO_MEDIA_LARGE_PACKET"}));
    // The library's own attributes; its names and a parameter's enumeration type are nqpm
    // typeinfo's test.
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(library_->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(std::make_tuple(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid),
              std::make_tuple(LIBID_NqPortManagerLib, 1, 0, LOCALE_NEUTRAL));
    library_->ReleaseTLibAttr(attr);
    ComPtr<ITypeInfo> pm, coclass;
    ASSERT_EQ(library_->GetTypeInfoOfGuid(IID_IAdvancedPortManager, pm.GetAddressOf()), S_OK);
    FUNCDESC* func = nullptr;
    INT flags = 0;
    // IAdvancedPortManager has 22 functions, numbered 0 to 21, so index 22 is absent.
    EXPECT_EQ(pm->GetFuncDesc(22, &func), TYPE_E_ELEMENTNOTFOUND);
    ASSERT_EQ(library_->GetTypeInfoOfGuid(CLSID_AdvancedPortManager, coclass.GetAddressOf()), S_OK);
    // The coclass's implemented type 2 is its default source interface.
    EXPECT_EQ(std::make_pair(coclass->GetImplTypeFlags(2, &flags), flags),
              std::make_pair(S_OK, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE));
    ITypeLib* other = nullptr;
    // GUID_NULL finds no type, and neither version 2.0 nor locale 0xFFFFFFFF is registered.
    EXPECT_EQ(Results({library_->GetTypeInfoOfGuid(GUID_NULL, coclass.GetAddressOf()),
                       LoadRegTypeLib(LIBID_NqPortManagerLib, 2, 0, 0, &other),
                       LoadRegTypeLib(LIBID_NqPortManagerLib, 1, 0, 0xFFFFFFFF, &other)}),
              Results({TYPE_E_ELEMENTNOTFOUND, TYPE_E_LIBNOTREGISTERED, TYPE_E_LIBNOTREGISTERED}));
    // other stays null after both failed loads.
    EXPECT_EQ(other, nullptr);
}

}  // namespace
