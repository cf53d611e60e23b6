/*
 * Exercises the port manager object through its COM interfaces: initialization checks, discovery
 * results, refresh and shutdown, diagnostics, event delivery and connection points. A fixture
 * builds one port manager over a fake network and a fake STUN service. Tests drive it through
 * calls such as InitializeEx2, Refresh and Shutdown, then compare what a client reads, flattened
 * into one string by Seen. Events are checked through recording sinks, pumping the message loop
 * where delivery is asynchronous. The sinks are kept in storage that outlives the port manager.
 */
#include <gtest/gtest.h>

#include <deque>
#include <tuple>

#include "platform/message.h"
#include "tests/portmanager/port_mapping_test_support.h"
#include "tests/support/FakeNetworkInfo.h"
#include "tests/support/PortManagerDoubles.h"

namespace {

using namespace portmanager::testing;
using testsupport::PortManagerWithFakeStun;
using testsupport::RecordingSink;

// What the client reads: state|topology|private|public|SIP server|suffix|UPnP|port manager.
std::string Seen(IAdvancedPortManager* pm) {
    // Each value starts at a marker so a getter that writes nothing shows up: upnp stays 7 and
    // prints "?", and an unwritten recommendation prints "-".
    PM_STATE state{};
    PM_TOPOLOGY topology{};
    VARIANT_BOOL upnp = 7;
    ComPtr<IUnknown> recommended;
    // S_OK is zero, so the OR of the four results equals S_OK only when every getter succeeded.
    EXPECT_EQ(pm->get_State(&state) | pm->get_Topology(&topology) |
                  pm->get_RecommendedUpnpEnabled(&upnp) |
                  pm->get_RecommendedPortManager(recommended.GetAddressOf()),
              S_OK);
    std::string s = std::to_string(state) + "|" + std::to_string(topology);
    // Member-function pointers let the four string getters share one read-and-append step, in the
    // order private, public, SIP server, suffix.
    for (auto getter :
         {&IAdvancedPortManager::get_PrivateIpAddress, &IAdvancedPortManager::get_PublicIpAddress,
          &IAdvancedPortManager::get_RecommendedSipServer,
          &IAdvancedPortManager::get_ClientNameSuffix}) {
        BSTR text = nullptr;
        EXPECT_EQ((pm->*getter)(&text), S_OK);
        s += "|" + testsupport::ToUtf8(text);
    }
    s += upnp == VARIANT_TRUE ? "|upnp" : upnp == VARIANT_FALSE ? "|-" : "|?";
    // "pm" means the recommended port manager is this same object; any other non-null object
    // prints "?".
    return s + (!recommended ? "|-" : recommended.Get() == pm ? "|pm" : "|?");  // the object
}

// Returns false if fewer than count events arrived within 5000 ms of pumping.
bool Pump(RecordingSink& sink, size_t count) {
    return platform::RunMessageLoopUntil([&] { return sink.received.size() >= count; }, 5000);
}

// A port manager with a fake STUN service and a fake network listing 192.0.2.10.
class PortManager : public ::testing::Test {
  protected:
    // Members are built before the constructor body runs, so h already exists when this interface
    // is added.
    PortManager() { net.AddInterface("192.0.2.10", "192.0.2.1"); }

    portmanager::PortManagerServices Services() { return testsupport::ServicesWith(net); }

    testsupport::FakeNetworkInfo net;
    // A deque keeps references from emplace_back valid as more sinks are added. Declared before h,
    // it is destroyed after h, so the sinks outlive the object that releases them.
    std::deque<RecordingSink> sinks;  // outlive the port manager, which releases them
    PortManagerWithFakeStun h{Services()};
};

TEST_F(PortManager, DefaultsThenInitializeChecksInOrderAndChangeNothingOnFailure) {
    BStr stale(OLESTR("x"));
    BSTR server = stale.Get();
    // The stale pointer must be overwritten with null, not left in place, before any
    // initialization.
    ASSERT_EQ(h.pm->get_StunServer(&server), S_OK);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(h.pm->get_State(nullptr), E_POINTER);
    EXPECT_EQ(h.pm->get_StunServer(nullptr), E_POINTER);
    EXPECT_EQ(h.pm->get_RecommendedPortManager(nullptr), E_POINTER);
    EXPECT_EQ(h.pm->Refresh(), E_FAIL);  // nothing to discover with yet
    EXPECT_EQ(Seen(h.pm.Get()), "0|0|||||-|-");
    const BStr stun("stun.example.net"), sip("sip"), media("media");
    struct Row {
        bool server, sipProxy, mediaProxy;
        LONG start, count, refresh;
        HRESULT expected;
    };
    // Applied in order to one object: the ports first, then the state, only then the proxies.
    const Row rows[] = {
        {false, true, true, 1, 5000, 30000, E_POINTER},  // the null server wins
        {true, true, true, 1023, 16, 30000, E_INVALIDARG},
        {true, true, true, 65535, 0, 30000, E_INVALIDARG},
        {true, true, true, 64511, 1024, 30000, E_INVALIDARG},
        {true, true, true, 2000, 1025, 30000, E_INVALIDARG},
        {true, false, true, 5004, 16, 30000, E_POINTER},
        {true, true, false, 5004, 16, 30000, E_POINTER},
        {true, true, true, 5004, 16, 29999, E_INVALIDARG},
        {true, true, true, 64510, 1024, 30000, S_OK},  // sum 65534
        {true, true, true, 1023, 16, 30000, E_INVALIDARG},
        {true, true, true, 5004, 16, 30000, E_FAIL},
        {true, false, true, 5004, 16, 30000, E_FAIL},
    };
    bool done = false;
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.start << "+" << r.count << " " << r.refresh);
        LONG start = 0, count = 0;
        h.pm->get_StartingPort(&start);
        h.pm->get_NumberOfPorts(&count);
        // Failed calls must leave the ports unchanged. They stay at the defaults 5004/16 until the
        // S_OK row, and at 64510/1024 after it. done is updated after the check, so the successful
        // row itself still sees the defaults.
        EXPECT_EQ(std::tuple(start, count), done ? std::tuple(64510, 1024) : std::tuple(5004, 16));
        // After the success, valid ports give E_FAIL even with a null SIP proxy, which shows the
        // state check runs before the proxy check. Bad ports still give E_INVALIDARG, because the
        // ports are checked first.
        done |= r.expected == S_OK;
        EXPECT_EQ(
            h.pm->InitializeEx2(r.server ? stun.Get() : nullptr, r.start, r.count,
                                r.sipProxy ? sip.Get() : nullptr,
                                r.mediaProxy ? media.Get() : nullptr, VARIANT_TRUE, VARIANT_TRUE,
                                r.refresh, VARIANT_TRUE, VARIANT_TRUE, VARIANT_TRUE),
            r.expected);
    }
    h.pm->get_StunServer(&server);
    EXPECT_EQ(testsupport::ToUtf8(server), "stun.example.net");
    // A second Shutdown must also return S_OK, or the OR would be non-zero.
    EXPECT_EQ(h.pm->Shutdown() | h.pm->Shutdown(), S_OK);  // again: no harm
    // With nothing to discover, the host address serves as both private and public, and the media
    // proxy becomes the recommended SIP server.
    EXPECT_EQ(Seen(h.pm.Get()), "2|0|192.0.2.10|192.0.2.10|media||-|pm");
    // A count of zero or below and an empty server are accepted; InitializeEx as well.
    for (LONG n : {0, -5}) {
        // Each count gets a fresh object, since a second initialization of one object returns
        // E_FAIL.
        PortManagerWithFakeStun other(Services());
        EXPECT_EQ(other.pm->InitializeEx(BStr("").Get(), 1024, n, sip.Get(), media.Get(),
                                         VARIANT_TRUE, VARIANT_TRUE),
                  S_OK);
    }
}

TEST_F(PortManager, DiscoveryEndsInWhatTheClientReads) {
    struct Row {
        const char* what;
        bool stun;
        std::vector<stun::STUNResultEntry> list;
        int refreshes;
        const char* seen;
        std::vector<std::string> errors;  // logged by the STUN pass's end
    };
    // clang-format off
    const Row rows[] = {
        {"nothing to discover: done inside Initialize, with the host's address", false, {}, 0,
         "2|0|192.0.2.10|192.0.2.10|media.example.net||-|pm", {}},
        {"STUN: the least restrictive result", true,
         {{A, stun::STUN_RESULT_SYMMETRIC_NAT, stun::kNoPublicAddress},
          {B, stun::STUN_RESULT_FULL_CONE_NAT, Q}},
         1, "2|3|192.0.2.11|203.0.113.9|sip.example.net|STUN|-|pm", {}},
        {"STUN value outside the results, logged", true, {{B, 9, P}}, 1,
         "2|0|192.0.2.11|192.0.2.11|media.example.net||-|pm", {"pResult->stunResult = 0x9"}},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture log;
        RecordingSink sink;
        PortManagerWithFakeStun p(Services());
        p.nextList.count = static_cast<int32_t>(r.list.size());
        std::copy(r.list.begin(), r.list.end(), p.nextList.entries);
        p.Connect(sink);
        ASSERT_EQ(p.Initialize(false, r.stun), S_OK);
        // Without STUN the completion event fires inside Initialize. With STUN it only arrives
        // once the loop is pumped.
        EXPECT_EQ(sink.received.size(), r.stun ? 0u : 1u);
        ASSERT_TRUE(Pump(sink, 1));
        // Draining the queue after the first event makes sure no second event is still pending.
        platform::PumpPendingMessages();
        ASSERT_EQ(sink.received.size(), 1u);
        const RecordingSink::Received& e = sink.received[0];  // from the object sinks connect to
        EXPECT_EQ(std::tuple(e.type, e.state, e.portManager),
                  std::tuple(PME_UPDATED, PMS_COMPLETED, p.pm.Get()));
        EXPECT_EQ(p.stun->refreshes, r.refreshes);
        EXPECT_EQ(Seen(p.pm.Get()), r.seen);
        EXPECT_EQ(Errors(log, "CAdvancedPortManager::OnStunRefresh"), r.errors);
    }
}

TEST_F(PortManager, RefreshClearsTheRecommendationIgnoresUnreadyResultsAndAfterShutdownFallsBack) {
    h.nextList.count = 1;
    h.nextList.entries[0] = {A, stun::STUN_RESULT_FULL_CONE_NAT, P};
    RecordingSink& sink = sinks.emplace_back();
    h.Connect(sink);
    ASSERT_EQ(h.Initialize(false, true), S_OK);
    ASSERT_TRUE(Pump(sink, 1));
    // The STUN pass still completes, so the object must not fire an event or publish a
    // recommendation.
    h.stun->ready = false;  // the pass ends, but its result is not ready
    ASSERT_EQ(h.pm->Refresh(), S_OK);
    platform::RunMessageLoopUntil([] { return false; }, 100);
    EXPECT_EQ(sink.received.size(), 1u);
    // State 1 with no SIP server and no recommendation shows Refresh cleared them. The public
    // address is still the one from the earlier full cone result.
    EXPECT_EQ(Seen(h.pm.Get()), "1|0|192.0.2.10|198.51.100.7|||-|-");
    h.pm->Shutdown();
    // After Shutdown, Refresh completes synchronously with the host-address fallback. The second
    // event is counted without pumping.
    ASSERT_EQ(h.pm->Refresh(), S_OK);
    EXPECT_EQ(sink.received.size(), 2u);
    EXPECT_EQ(Seen(h.pm.Get()), "2|0|192.0.2.10|192.0.2.10|media.example.net||-|pm");
}

TEST_F(PortManager, ErrorCanBeDiagnosedUdpPacketsInInterfacesAndErrorInfo) {
    const std::pair<uint32_t, VARIANT_BOOL> cases[] = {
        {0x80EE000C, VARIANT_TRUE},  {0x80EF01F5, VARIANT_TRUE},  {0x80EF02BB, VARIANT_TRUE},
        {0x80EF01F4, VARIANT_FALSE}, {0x80EF02BC, VARIANT_FALSE}, {0x80EE000B, VARIANT_FALSE},
        {0, VARIANT_FALSE},          {0xFFFFFFFF, VARIANT_FALSE}};
    for (const auto& [code, expected] : cases) {
        // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so every case, including 0 and all bits
        // set, proves the result was written.
        VARIANT_BOOL result = 7;
        EXPECT_EQ(h.pm->ErrorCanBeDiagnosed(static_cast<LONG>(code), &result), S_OK);
        EXPECT_EQ(result, expected) << std::hex << code;
    }
    EXPECT_EQ(h.pm->ErrorCanBeDiagnosed(0, nullptr), E_POINTER);

    LONG count = 0;
    ASSERT_EQ(h.pm->get_UDPPacketsIn(&count), S_OK);
    EXPECT_EQ(count, 42);
    net.udpError = 2;
    count = 9;
    // The fake's error code 2 comes back as the matching Win32 HRESULT, and the out value stays 9.
    EXPECT_EQ(static_cast<uint32_t>(h.pm->get_UDPPacketsIn(&count)), 0x80070002u);
    EXPECT_EQ(count, 9);
    EXPECT_EQ(h.pm->get_UDPPacketsIn(nullptr), E_POINTER);
    ComPtr<IPortMappingProvider> first, second;
    ASSERT_EQ(h.pm->QueryInterface(IID_IPortMappingProvider, first.GetVoidAddressOf()), S_OK);
    ASSERT_EQ(h.pm->QueryInterface(IID_IPortMappingProvider2, second.GetVoidAddressOf()), S_OK);
    EXPECT_EQ(first.Get(), second.Get());  // one implementation under two ids
    ComPtr<ISupportErrorInfo> info;
    ASSERT_EQ(h.pm.As(&info), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IAdvancedPortManager), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_INqDiagnostics), S_FALSE);
    void* none = &info;
    EXPECT_EQ(h.pm->QueryInterface(IID_IConnectionPoint, &none), E_NOINTERFACE);
    // On E_NOINTERFACE, QueryInterface must null the out pointer rather than leave the old value.
    EXPECT_EQ(none, nullptr);
}

TEST_F(PortManager, EventsReachEverySinkInOrderSkippingAMuteOneAndFollowARefreshRouteOrShutdown) {
    std::vector<RecordingSink*> order;
    RecordingSink& first = sinks.emplace_back();
    RecordingSink& mute = sinks.emplace_back();
    RecordingSink& second = sinks.emplace_back();
    second.onEvent = [&](PM_EVENT) { order.push_back(&second); };
    first.onEvent = [&](PM_EVENT) {
        order.push_back(&first);
        // Only the first event triggers a Refresh, so the nested event does not recurse further.
        if (first.received.size() == 1) {
            EXPECT_EQ(h.pm->Refresh(), S_OK);
        }
    };
    // One answered query lets Advise succeed. Later per-event queries fail, so this sink gets no
    // events, yet it still takes cookie 2.
    mute.answerEventQueries = 1;  // enough to connect, not to receive
    EXPECT_EQ(h.Connect(first), 1u);
    h.Connect(mute);
    EXPECT_EQ(h.Connect(second), 3u);
    ASSERT_EQ(h.Initialize(false, false), S_OK);
    // The nested event reaches both before the first one reaches the second sink.
    EXPECT_EQ(order, (std::vector<RecordingSink*>{&first, &first, &second, &second}));
    EXPECT_TRUE(mute.received.empty());
    // A route change fires one event without a discovery; InitiateShutdown fires once.
    const std::string seen = Seen(h.pm.Get());
    // The cast reaches a method outside the COM interfaces in order to simulate a route change.
    static_cast<portmanager::CAdvancedPortManager*>(h.pm.Get())->OnRouteChanged();
    ASSERT_TRUE(Pump(second, 3));
    EXPECT_EQ(std::pair(second.received[2].type, second.received[2].state),
              std::pair(PME_NETWORK_CHANGE, PMS_COMPLETED));
    EXPECT_EQ(Seen(h.pm.Get()), seen);
    ASSERT_EQ(h.pm->InitiateShutdown(), S_OK);
    ASSERT_TRUE(Pump(second, 4));
    EXPECT_EQ(second.received[3].type, PME_SHUTDOWN);
    // The 1300 ms wait confirms that shutdown produces no event after PME_SHUTDOWN.
    platform::RunMessageLoopUntil([] { return false; }, 1300);
    EXPECT_EQ(second.received.size(), 4u);
}

TEST_F(PortManager, AdviseUnadviseAndEnumerators) {
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(h.pm.As(&container), S_OK);
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, point.GetAddressOf()),
              CONNECT_E_NOCONNECTION);
    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(points.GetAddressOf()), S_OK);
    IConnectionPoint* found[2] = {};
    ULONG fetched = 9;
    // Asking for two points while only one exists returns S_FALSE, with fetched set to 1.
    EXPECT_EQ(points->Next(2, found, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    point = ComPtr<IConnectionPoint>::Attach(found[0]);
    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID__IAdvancedPortManagerEvents);
    // Asking for more than one element without a fetched count is refused with E_POINTER.
    EXPECT_EQ(points->Next(2, found, nullptr), E_POINTER);
    points.Reset();

    RecordingSink& refuser = sinks.emplace_back();
    refuser.answerEventQueries = 0;
    DWORD cookie = 99;
    // A refused sink must not keep a reference; refs stays 0.
    EXPECT_EQ(point->Advise(&refuser, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(refuser.refs.load(), 0u);
    RecordingSink& first = sinks.emplace_back();
    RecordingSink& second = sinks.emplace_back();
    h.Connect(first);
    h.Connect(second);
    EXPECT_EQ(point->Unadvise(0) | point->Unadvise(3), CONNECT_E_NOCONNECTION);
    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(connections.GetAddressOf()), S_OK);
    EXPECT_EQ(point->Unadvise(1), S_OK);
    EXPECT_EQ(point->Unadvise(1), CONNECT_E_NOCONNECTION);
    // Unadvise dropped the connection, but the enumerator made before it still holds first.
    EXPECT_EQ(first.refs.load(), 1u);  // the snapshot keeps its own reference
    EXPECT_EQ(connections->Skip(1), S_OK);
    ComPtr<IEnumConnections> clone;
    ASSERT_EQ(connections->Clone(clone.GetAddressOf()), S_OK);
    CONNECTDATA data{};
    // The clone starts where connections stood after Skip(1), so it yields cookie 2, the second
    // sink.
    ASSERT_EQ(clone->Next(1, &data, nullptr), S_OK);
    EXPECT_EQ(std::tuple(data.dwCookie, data.pUnk),
              std::tuple(2u, static_cast<IUnknown*>(&second)));
    // Next hands out an added reference, which the caller must release.
    data.pUnk->Release();
    EXPECT_EQ(clone->Next(1, &data, nullptr), S_FALSE);
    EXPECT_EQ(connections->Skip(2), S_FALSE);
    connections.Reset();
    clone.Reset();
    EXPECT_EQ(first.refs.load(), 0u);
    // Cookie 1 was freed by Unadvise(1) and is the lowest free one, so it is reused.
    EXPECT_EQ(h.Connect(first), 1u);  // the freed cookie again
    point.Reset();
    container.Reset();
    h.pm.Reset();  // releases the connected sinks
    EXPECT_EQ(first.refs.load() + second.refs.load(), 0u);
}

}  // namespace
