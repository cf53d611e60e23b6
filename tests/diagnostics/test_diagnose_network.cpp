/*
 * Exercises the port manager's network diagnostic end to end: the argument checks of
 * DiagnoseNetwork, runs that stop before the echo test, two runs at once, and release or Shutdown
 * while a run waits. It also drives the echo-server step directly against an EchoServer with
 * injected faults. The fixture builds a manager over a fake interface list and a fake route
 * lookup, connects sinks through the connection point, starts a run and pumps the message loop
 * until the completion event arrives. Each sink records every PME_DIAGNOSTIC_COMPLETED as a Seen,
 * including the full DiagnosticResult, which the tests check test by test. The DNS cases run
 * inside a lab namespace with its own name server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <set>
#include <tuple>

#include "diagnostics/DiagnosticRun.h"
#include "diagnostics/EchoServerTests.h"
#include "platform/message.h"
#include "portmanager/AdvancedPortManager.h"
#include "portmanager/NetworkDiagnosticEvent.h"
#include "tests/support/DnsLab.h"
#include "tests/support/EchoServer.h"
#include "tests/support/FakeNetworkInfo.h"
#include "tests/support/PortManagerDoubles.h"
#include "tests/support/Stund.h"

namespace {

using diagnostics::DiagnosticResult;
using testsupport::DnsLab;
using testsupport::EchoServer;
using testsupport::ToUtf8;
using Fault = EchoServer::Fault;
using Stop = std::tuple<int32_t, int32_t, std::string>;  // code, test type, information

// Always reports interface 1 and returns whatever error the test set. Each call counts, keeps its
// destination and signals looked, so a test can see that a run reached its route look-up and to
// which address.
struct FakeRouteLookup : platform::RouteLookup {
    int BestInterface(uint32_t destinationNet, uint32_t* index) override {
        ++asked;
        lastDestination = destinationNet;
        *index = 1;
        looked.Set();
        return error;
    }
    platform::Event looked;  // a look-up was made
    std::atomic<int> error{0};
    std::atomic<int> asked{0};
    std::atomic<uint32_t> lastDestination{0};
};

struct Seen {  // of one PME_DIAGNOSTIC_COMPLETED
    PM_DIAGNOSTIC_RESULT code{};
    PM_DIAGNOSTIC_TEST_TYPE type{};
    std::string errorText, typeText, info;
    LONG cookie = 0;
    DiagnosticResult result;
    // Gives the code, test type and information as one tuple, so a single EXPECT_EQ shows all
    // three on failure.
    Stop AsStop() const { return {code, type, info}; }
};

// A bare COM sink. The counts only go up and down and Release never deletes, because the fixture's
// deque owns each sink.
struct DiagnosticSink final : _IAdvancedPortManagerEvents {
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        const bool ours = riid == IID_IUnknown || riid == DIID__IAdvancedPortManagerEvents;
        *ppv = ours ? static_cast<_IAdvancedPortManagerEvents*>(this) : nullptr;
        return ours ? (AddRef(), S_OK) : E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    // Ignores any other event type and any object without INetworkDiagnosticEvent. For each
    // completion it appends one Seen, reading every getter and checking that each one refuses a
    // null out pointer with E_POINTER.
    HRESULT Event(PM_EVENT type, IDispatch* event) override {
        ComPtr<INetworkDiagnosticEvent> e;
        if (type != PME_DIAGNOSTIC_COMPLETED ||
            FAILED(event->QueryInterface(IID_INetworkDiagnosticEvent, e.GetVoidAddressOf()))) {
            return S_OK;
        }
        Seen& s = seen.emplace_back();
        BSTR text = nullptr;
        EXPECT_EQ(e->get_errorCode(&s.code), S_OK);
        EXPECT_EQ(e->get_TestType(&s.type), S_OK);
        EXPECT_EQ(e->get_cookie(&s.cookie), S_OK);
        // Pairs of member-function pointers and targets let the three text getters share one read
        // and check; the same BSTR variable is reused by each.
        for (auto [get, into] : {std::pair{&INetworkDiagnosticEvent::get_ErrorText, &s.errorText},
                                 {&INetworkDiagnosticEvent::get_TestTypeText, &s.typeText},
                                 {&INetworkDiagnosticEvent::get_AdditionalInfo, &s.info}}) {
            EXPECT_EQ((e.Get()->*get)(&text), S_OK);
            *into = ToUtf8(text);
            EXPECT_EQ((e.Get()->*get)(nullptr), E_POINTER);
        }
        EXPECT_EQ(e->get_cookie(nullptr), E_POINTER);
        // The downcast reaches the concrete event's Result, which the interface does not expose,
        // so it relies on the event being a NetworkDiagnosticEvent.
        s.result = static_cast<portmanager::NetworkDiagnosticEvent*>(e.Get())->Result();
        return S_OK;
    }

    std::vector<Seen> seen;
    std::atomic<ULONG> refs{0};
};

// A loopback address nobody answers on: 127.255/16 is left out by the other fixtures.
const std::string kSilent =
    "127.255." + std::to_string(platform::testing::CurrentProcessId() % 256) + ".77";

class DiagnoseNetwork : public ::testing::Test {
  protected:
    // The second address is the adapter's gateway; the early-stop table below uses the same value
    // and sets it per case through adapters[0].gateway.
    DiagnoseNetwork() {
        net.AddInterface("127.0.0.1", "127.0.0.254");
        portmanager::PortManagerServices services;
        services.networkInfo = &net;
        services.routeLookup = &routes;
        EXPECT_EQ(portmanager::CAdvancedPortManager::CreateInstance(
                      IID_IAdvancedPortManager, pm.GetVoidAddressOf(), services),
                  S_OK);
    }
    // The deque keeps earlier sinks at their addresses when a new one is added, so returned
    // references stay valid. The Advise cookie is dropped because no sink is ever unadvised.
    DiagnosticSink& Connect() {
        DiagnosticSink& sink = sinks.emplace_back();
        ComPtr<IConnectionPointContainer> container;
        pm->QueryInterface(IID_IConnectionPointContainer, container.GetVoidAddressOf());
        ComPtr<IConnectionPoint> point;
        container->FindConnectionPoint(DIID__IAdvancedPortManagerEvents, point.GetAddressOf());
        DWORD cookie = 0;
        EXPECT_EQ(point->Advise(&sink, &cookie), S_OK);
        return sink;
    }
    HRESULT Diagnose(const char* wellKnown, const std::string& stun, INT port, LONG timeout,
                     LONG cookie, const std::string& echo = "127.0.0.1") {
        BStr a(wellKnown), b(stun.c_str()), c(echo.c_str());
        return pm->DiagnoseNetwork(a.Get(), b.Get(), c.Get(), port, timeout, cookie);
    }
    // Completion events arrive through the message loop, so it is pumped for up to 15 seconds
    // until the sink has count events.
    static bool PumpUntil(DiagnosticSink& sink, size_t count) {
        return platform::RunMessageLoopUntil([&] { return sink.seen.size() >= count; }, 15000);
    }
    // Reuses the first sink, or connects one, and clears what it saw. It starts a run with port
    // 7000, a 1000 ms timeout and cookie 9, then returns the first completion, or an empty Seen if
    // none came.
    Seen Run(const std::string& stun, const std::string& echo = "127.0.0.1",
             const char* wellKnown = "192.0.2.1") {
        DiagnosticSink& sink = sinks.empty() ? Connect() : sinks.front();
        sink.seen.clear();
        EXPECT_EQ(Diagnose(wellKnown, stun, 7000, 1000, 9, echo), S_OK);
        EXPECT_TRUE(PumpUntil(sink, 1));
        return sink.seen.empty() ? Seen{} : sink.seen.front();
    }

    testsupport::FakeNetworkInfo net;
    FakeRouteLookup routes;
    std::deque<DiagnosticSink> sinks;
    // Declared last, so it is destroyed first, before the sinks, routes and net that the manager
    // refers to.
    ComPtr<IAdvancedPortManager> pm;  // released before the sinks go
};

TEST_F(DiagnoseNetwork, ArgumentChecksThenEarlyStopsNameTheirTestCodeAndInformation) {
    DiagnosticSink& sink = Connect();
    BStr text("127.0.0.1");
    EXPECT_EQ(pm->DiagnoseNetwork(nullptr, text.Get(), text.Get(), 7000, 100, 1), E_POINTER);
    EXPECT_EQ(pm->DiagnoseNetwork(text.Get(), nullptr, text.Get(), 7000, 100, 1), E_POINTER);
    // Port 0 and timeout -1 are out of range too, yet E_POINTER comes back, so the null check is
    // made before the range checks.
    EXPECT_EQ(pm->DiagnoseNetwork(text.Get(), text.Get(), nullptr, 0, -1, 1), E_POINTER);
    // Ports 0, 65535 and negative values, and a negative timeout, are refused.
    for (const auto& [port, timeout] :
         {std::pair{0, 100}, {65535, 100}, {-7000, 100}, {7000, -1}}) {
        EXPECT_EQ(Diagnose("127.0.0.1", "127.0.0.1", port, timeout, 1), E_INVALIDARG) << port;
    }
    routes.error = 65;  // no route: the runs at the passing edges end at once
    // Port 1, port 65534 and a zero timeout are accepted.
    EXPECT_EQ(Diagnose("127.0.0.1", "127.0.0.1", 1, 0, 2), S_OK);
    EXPECT_EQ(Diagnose("127.0.0.1", "127.0.0.1", 65534, 0, 3), S_OK);
    ASSERT_TRUE(PumpUntil(sink, 2));
    // Two look-ups for the two accepted runs, so none of the refused calls got as far as a run.
    EXPECT_EQ(routes.asked.load(), 2);  // the refused calls started no run
    const struct {
        const char* wellKnown;
        const char* gateway;
        int routeError;
        std::string stun;
        int32_t code;
        int32_t type;
        std::string info;
    } cases[] = {
        {"192.0.2.1", "127.0.0.254", 101, "127.0.0.1", 4, 0, "192.0.2.1"},
        {"localhost", "127.0.0.254", 0, "127.0.0.1", 4, 0, "localhost"},  // no name here
        {"192.0.2.1", "", 0, "127.0.0.1", 3, 0, ""},
        {"192.0.2.1", "127.0.0.254", 0, kSilent, 10, 3, kSilent + ":3478"},
    };
    // Each case sets the gateway and route error, runs once and checks the stop, the texts, the
    // cookie and every per-test record.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        net.adapters[0].gateway = c.gateway;
        routes.error = c.routeError;
        // The descriptor count is taken before the run, so a run that leaks a socket or file shows
        // up at the end of the case.
        const int descriptors = platform::CountOpenDescriptors();
        const Seen s = Run(c.stun, "127.0.0.1", c.wellKnown);
        EXPECT_EQ(s.AsStop(), Stop(c.code, c.type, c.info));
        EXPECT_EQ(std::tuple(s.errorText, s.typeText, s.cookie),
                  std::tuple(diagnostics::ErrorText(c.code), diagnostics::TestTypeText(c.type), 9));
        EXPECT_EQ(s.result.m_tests.size(), 11u);  // no echo record before the echo test
        for (const auto& [type, record] : s.result.m_tests) {
            // Tests with a lower type than the stopping one ran and hold 0, except the gateway
            // ping. The stopping test holds the case's code and information. The later tests and
            // the gateway ping hold 1.
            const bool ran = type < c.type && type != PMNTT_TEST_PING_GATEWAY;
            EXPECT_EQ(record.m_errorCode, type == c.type ? c.code : ran ? 0 : 1) << type;
            EXPECT_EQ(std::pair(record.m_testType, record.m_additionalInfo),
                      std::pair(type, type == c.type ? c.info : std::string()))
                << type;
        }
        EXPECT_EQ(platform::CountOpenDescriptors(), descriptors) << "a finished run's";
    }
    // The last case asked for the route to its well-known address.
    EXPECT_EQ(routes.lastDestination.load(), platform::InetAddrNet("192.0.2.1"));
}

// Two runs with cookies 11 and 22 share one echo server and reach both sinks. A run that waits for
// a login that never comes must then end promptly when the manager is released.
TEST_F(DiagnoseNetwork, TwoRunsAtOnceReachEverySinkAndReleaseEndsARunInItsLogin) {
    if (!testsupport::Stund::IsInstalled()) {
        GTEST_SKIP() << "stund is not installed";
    }
    testsupport::Stund stund;
    std::string why;
    ASSERT_TRUE(stund.Start(&why)) << why;
    const std::string stunAddress = foundation::FormatHostAddress(stund.PrimaryAddress());
    EchoServer echo, mute({Fault::kNoLoginReply});
    ASSERT_TRUE(echo.Start() && mute.Start());
    DiagnosticSink& first = Connect();
    DiagnosticSink& second = Connect();
    ASSERT_EQ(Diagnose("192.0.2.1", stunAddress, echo.Port(), 2000, 11), S_OK);
    ASSERT_EQ(Diagnose("192.0.2.1", stunAddress, echo.Port(), 2000, 22), S_OK);
    // Once the second sink has both events, the first must already hold them too.
    ASSERT_TRUE(PumpUntil(second, 2));
    ASSERT_EQ(first.seen.size(), 2u);
    for (const Seen& s : first.seen) {
        EXPECT_EQ(s.code, 0) << s.errorText << " " << s.typeText << " " << s.info;
        EXPECT_EQ(s.typeText, "Echo Test/Large Packet");
        for (const auto& [type, record] : s.result.m_tests) {
            // The gateway ping never runs; the socket steps record only their failures.
            const bool ran = type != PMNTT_TEST_PING_GATEWAY && type != PMNTT_TEST_ECHO_SIP &&
                             type != PMNTT_TEST_ECHO_MEDIA;
            EXPECT_EQ(record.m_errorCode, ran ? 0 : 1) << type;
        }
    }
    ASSERT_EQ(second.seen.size(), 2u);
    EXPECT_EQ(std::set({first.seen[0].cookie, first.seen[1].cookie}), std::set<LONG>({11, 22}));
    // Both sinks got the completions in the same order.
    EXPECT_EQ(second.seen[0].cookie, first.seen[0].cookie);
    EXPECT_EQ(echo.Datagrams().size(), 16u);  // each run logged in and used its own session
    ASSERT_EQ(Diagnose("192.0.2.1", stunAddress, mute.Port(), 15000, 1), S_OK);
    ASSERT_TRUE(mute.WaitConnected(10000));
    // A second run ends at once; its outcome, posted but never handled, goes with the manager.
    routes.error = 65;
    routes.looked.Reset();
    ASSERT_EQ(Diagnose("198.51.100.1", stunAddress, mute.Port(), 15000, 2), S_OK);
    ASSERT_EQ(routes.looked.Wait(5000), platform::WaitResult::Signaled);  // it ends on its route
    const auto start = std::chrono::steady_clock::now();
    // The mute run could wait 15 seconds, so releasing the manager must end it within a second and
    // close its connection, leaving the server idle.
    pm.Reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    ASSERT_TRUE(mute.WaitIdle(2000));
}

constexpr uint32_t kLoopback = 0x7F000001;

TEST(EchoServerTests, CleanRunAndEachFaultEndWithTheirCodeAndTestType) {
    platform::Socket closed = platform::OpenTcpSocket();  // bound but not listening: refuses
    uint16_t closedPort = 0;
    // Binding to port 0 gets a free port, read back, that refuses connections because nothing
    // listens on it.
    ASSERT_TRUE(platform::BindSocket(closed.Get(), kLoopback, 0) &&
                platform::GetSocketName(closed.Get(), nullptr, &closedPort));
    constexpr int32_t kInvite = PMNTT_TEST_ECHO_SIP_INVITE_RESPONSE;
    constexpr int32_t kMedia = PMNTT_TEST_ECHO_MEDIA_LARGE_PACKET;
    const struct {
        const char* name;
        EchoServer::Options options;
        int32_t code;
        int32_t type;
        // Some faults stop a later SIP exchange while the register exchange still recorded 0;
        // "failed register" is the reverse, recording 33 there and still ending clean.
        int32_t registerCode;  // what the first SIP exchange recorded
    } cases[] = {
        {"clean", {}, 0, kMedia, 0},
        {"long session id", {.sessionId = " " + std::string(1500, 's')}, 0, kMedia, 0},
        {"no report", {Fault::kNoReport}, 33, kInvite, 33},
        {"no echo", {Fault::kNoEcho}, 32, kInvite, 32},
        {"neither", {Fault::kNoReportNoEcho}, 31, kInvite, 31},
        {"altered inbound", {Fault::kAlterInbound}, 37, kInvite, 37},
        {"altered back", {Fault::kAlterReturn}, 36, kInvite, 36},
        {"echo cut", {Fault::kCutEcho}, 35, kInvite, 35},
        {"report in two", {Fault::kReportInTwo}, 0, kMedia, 0},
        {"report in three", {Fault::kReportInThree, 3}, 38, kInvite, 0},
        {"lying length", {Fault::kLyingLength}, 38, kInvite, 38},
        {"malformed report", {Fault::kMalformedReport}, 34, kInvite, 34},
        {"flooded report", {Fault::kFloodedReport}, 38, kInvite, 38},
        {"failed register", {Fault::kNoReport, 0}, 0, kMedia, 33},
        {"media echo cut", {Fault::kCutEcho, 5}, 35, kMedia, 0},
        {"no SIP-Port", {.missingHeader = "SIP-Port"}, 20, PMNTT_TEST_ECHO, 1},
        {"no Audio-RTP-Port", {.missingHeader = "Audio-RTP-Port"}, 21, PMNTT_TEST_ECHO, 1},
        {"no Audio-RTCP-Port", {.missingHeader = "Audio-RTCP-Port"}, 22, PMNTT_TEST_ECHO, 1},
        {"no Video-RTP-Port", {.missingHeader = "Video-RTP-Port"}, 23, PMNTT_TEST_ECHO, 1},
        {"no Video-RTCP-Port", {.missingHeader = "Video-RTCP-Port"}, 24, PMNTT_TEST_ECHO, 1},
        {"slow login", {Fault::kNoLoginReply}, 39, PMNTT_TEST_ECHO, 1},
        {"nobody listens", {}, 14, PMNTT_TEST_ECHO, 1},
    };
    // Each case gets a fresh server and a 400 ms timeout. The one-tuple check ties the stop, the
    // register record, whether media ran and whether an echo record exists.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EchoServer server(c.options);
        ASSERT_TRUE(server.Start());
        // Code 14 is the case that points the run at the refusing port instead of the server.
        const uint16_t port = c.code == 14 ? closedPort : server.Port();
        DiagnosticResult result;
        diagnostics::RunEchoServerTests(platform::HostToNet32(kLoopback), "localhost", port, 400,
                                        result);
        // Media runs only after a good last SIP exchange; an echo record only for a failed login.
        EXPECT_EQ(std::tuple(result.m_errorCode, result.m_testType,
                             result.m_tests.at(PMNTT_TEST_ECHO_SIP_REGISTER_REQUEST).m_errorCode,
                             result.m_tests.at(kMedia).m_errorCode != 1,
                             result.m_tests.count(PMNTT_TEST_ECHO) == 1),
                  std::tuple(c.code, c.type, c.registerCode, c.type == kMedia,
                             c.type == PMNTT_TEST_ECHO));
        // Named: the server (connect, login wait), nothing (headers), both ends (SIP, media);
        // and the session id is in every datagram, cut in the media ones.
        const std::string& info = result.m_additionalInfo;
        unsigned a = 0, b = 0;  // the ends' ports, read back to rebuild the whole text
        // If info does not start with this pattern, a and b stay 0 and the rebuilt text will not
        // match.
        std::sscanf(info.c_str(), "(127.0.0.1:%u,127.0.0.1:%u", &a, &b);
        const std::string ends =
            "(127.0.0.1:" + std::to_string(a) + ",127.0.0.1:" + std::to_string(b) + ")";
        const std::string named = "(127.0.0.1:" + std::to_string(port) + ")";
        // A stop after the headers names both ends. A connect or login-wait stop (codes 14 and 39)
        // names the server, and a missing header names nothing.
        EXPECT_EQ(info, c.type != PMNTT_TEST_ECHO      ? ends
                        : c.code == 39 || c.code == 14 ? named
                                                       : "");
        // The option's session id carries its own leading space, as the default one does.
        const std::string id =
            "Call-ID: " + (c.options.sessionId.empty() ? " nq-session-01" : c.options.sessionId);
        // Only clean runs are checked datagram by datagram.
        for (const std::string& d : c.code == 0 ? server.Datagrams() : std::vector<std::string>{}) {
            // A datagram either carries the whole Call-ID line or is exactly its first 1398
            // characters. With the 1500-character id the line is 1510 characters, so media
            // datagrams hold a cut copy.
            EXPECT_TRUE(d.find(id + "\r\n") != std::string::npos || d == id.substr(0, 1398));
        }
        // Each server must go idle before the next case binds a new one.
        ASSERT_TRUE(server.WaitIdle(2000));
    }
}

// Runs inside a namespace with a name server of its own (a clean run from the system's answers
// is nqpm diagnose's lab test).
using LabDiagnoseDns = DiagnoseNetwork;

TEST_F(LabDiagnoseDns, UnknownNamesAndTheSystemsRoutes) {
    // The body runs inside the DNS lab namespace.
    NQPM_RUN_INSIDE_DNS_LAB("LabDiagnoseDns.UnknownNamesAndTheSystemsRoutes")
    const std::string unknown = DnsLab::kUnknownName;
    // An unknown STUN name stops at the DNS test with code 7, naming the name and the probe host,
    // and the STUN test never runs.
    const Seen s = Run(unknown);
    EXPECT_EQ(s.AsStop(), Stop(7, PMNTT_TEST_DNS, "(" + unknown + ", a.root-servers.net)"));
    EXPECT_EQ(s.result.m_tests.at(PMNTT_TEST_STUN).m_errorCode, PMDR_TEST_NOT_RUN);
    // A STUN name that resolves passes the DNS test; here nobody answers on it.
    EXPECT_EQ(Run(DnsLab::kKnownName).AsStop(), Stop(10, PMNTT_TEST_STUN, "127.0.0.1:3478"));
    testsupport::Stund stund;
    std::string why;
    ASSERT_TRUE(stund.Start(&why)) << why;
    // With a real STUN server the run gets past STUN, and an unknown echo host stops the echo test
    // with code 42.
    EXPECT_EQ(Run(foundation::FormatHostAddress(stund.PrimaryAddress()), unknown).AsStop(),
              Stop(42, PMNTT_TEST_ECHO, unknown));
    // The namespace's own routes: none to the Internet, and the loopback link has no gateway.
    pm.Reset();
    // The manager is gone, so the old sinks can go too. The new manager has no injected services
    // and so uses the namespace's own interfaces and routes.
    sinks.clear();
    ASSERT_EQ(portmanager::CAdvancedPortManager::CreateInstance(IID_IAdvancedPortManager,
                                                                pm.GetVoidAddressOf()),
              S_OK);
    // With no route to the Internet, the run stops when locating the interface, naming the
    // well-known address.
    EXPECT_EQ(Run("127.0.0.1").AsStop(), Stop(4, PMNTT_TEST_LOCATE_INTERFACE, "192.0.2.1"));
    // With a loopback well-known address the route is found, but the link has no gateway, so the
    // run stops with code 3 and no information.
    EXPECT_EQ(Run("127.0.0.1", "127.0.0.1", "127.0.0.1").AsStop(),
              Stop(3, PMNTT_TEST_LOCATE_INTERFACE, ""));
}

// Without a name server a look-up fails at once; one that never answers is left by Shutdown.
TEST_F(LabDiagnoseDns, NoNameServerThenASilentOne) {
    // The lab is entered without a name server, so the first look-up fails at once with code 8.
    NQPM_RUN_INSIDE_DNS_LAB("LabDiagnoseDns.NoNameServerThenASilentOne", false)
    const std::string unknown = DnsLab::kUnknownName;
    EXPECT_EQ(Run(unknown).AsStop(),
              Stop(8, PMNTT_TEST_DNS, "(" + unknown + ", a.root-servers.net)"));
#if defined(__SANITIZE_THREAD__)
    return;  // TSan builds resolve uninterrupted (the resolver's threads are invisible to it)
#endif
    platform::Socket silent = platform::OpenUdpSocket();
    ASSERT_TRUE(platform::BindSocket(silent.Get(), 0x7F000001, 53));
    ASSERT_EQ(Diagnose("192.0.2.1", DnsLab::kKnownName, 7000, 1000, 1), S_OK);
    // The query reaching the socket shows the run is now waiting in the look-up.
    ASSERT_EQ(platform::WaitSocketReadable(silent.Get(), 5000), 1);  // the run asks and waits
    const auto start = std::chrono::steady_clock::now();
    // Shutdown must leave the waiting look-up and return within a second.
    EXPECT_EQ(pm->Shutdown(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

}  // namespace
