// Diagnostic runs against the routes and adapters of a namespace of the test's own, and against
// a name server of its own.
#include <gtest/gtest.h>

#include <chrono>

#include "diagnostics/DiagnosticRun.h"
#include "foundation/NetUtils.h"
#include "portmanager/AdvancedPortManager.h"
#include "tests/support/DnsLab.h"
#include "tests/support/FakeNetworkInfo.h"
#include "tests/support/Stund.h"
#include "tests/support/os/netns.h"

namespace {

using diagnostics::DiagnosticResult;
using testsupport::DnsLab;

DiagnosticResult RunSequence(const std::string& stun, const std::string& echo, uint16_t echoPort,
                             const diagnostics::DiagnosticServices& services = {},
                             const std::string& wellKnown = "192.0.2.1") {
    diagnostics::DiagnosticRequest request;
    request.m_wellKnownNetworkAddress = wellKnown;
    request.m_stunServer = stun;
    request.m_echoServer = echo;
    request.m_echoServerPort = echoPort;
    request.m_timeout = 1000;
    DiagnosticResult result;
    diagnostics::RunTestSequence(request, result, services);
    return result;
}

// Checks in one call all three things a stopped run reports: its error code, the test it stopped
// in and the additional info.
void ExpectStop(const DiagnosticResult& r, int32_t code, int32_t type, const std::string& info) {
    EXPECT_EQ(r.m_errorCode, code);
    EXPECT_EQ(r.m_testType, type);
    EXPECT_EQ(r.m_additionalInfo, info);
}

// A clean run from the system's answers is nqpm diagnose's lab test.
TEST(LabDiagnose, NoRouteAndNoGatewayFromTheSystemsAnswers) {
    // Creating a namespace and links needs root, so without root the test is skipped rather than
    // failed.
    if (!platform::testing::IsRoot()) {
        GTEST_SKIP() << "needs root";
    }
    platform::testing::ScopedNetns ns("nqdiag");
    ASSERT_TRUE(ns.IsValid());
    for (const char* step : {"link add nqd0 type veth peer name nqd1", "link set nqd1 up",
                             "addr add 10.77.0.2/24 dev nqd0", "link set nqd0 up"}) {
        ASSERT_TRUE(ns.Ip(step)) << step;
    }
    // From here on, the process's network calls see only the namespace.
    ASSERT_TRUE(ns.Enter());
    ExpectStop(RunSequence("127.0.0.1", "127.0.0.1", 7000), 4, PMNTT_TEST_LOCATE_INTERFACE,
               "192.0.2.1");
    // A route on the link, but no gateway.
    ExpectStop(RunSequence("127.0.0.1", "127.0.0.1", 7000, {}, "10.77.0.1"), 3,
               PMNTT_TEST_LOCATE_INTERFACE, "");
}

// A route and a gateway to the well-known address, so that the run gets to the name look-ups.
struct GatewayNetwork {
    // The constructor body runs after every member is built, so the service pointers refer to this
    // object's own members; the services must not be used once the object is gone.
    GatewayNetwork() {
        net.AddInterface("127.0.0.1", "127.0.0.254");
        services.networkInfo = &net;
        services.routeLookup = &routes;
    }
    struct : platform::RouteLookup {
        // Answers index 1 and success for any destination and ignores the address.
        int BestInterface(uint32_t, uint32_t* index) override {
            *index = 1;
            return 0;
        }
    } routes;
    testsupport::FakeNetworkInfo net;
    diagnostics::DiagnosticServices services;
};

TEST(LabDiagnoseDns, UnknownNamesWithWorkingDns) {
    NQPM_RUN_INSIDE_DNS_LAB(
        "LabDiagnoseDns.UnknownNamesWithWorkingDns",
        std::vector<std::string>{std::string(diagnostics::kPublicHostName) + ",127.0.0.53"})
    GatewayNetwork network;
    const std::string unknown = DnsLab::kUnknownName;
    const DiagnosticResult r = RunSequence(unknown, "127.0.0.1", 7000, network.services);
    // Code 7 means the STUN name failed alone; the info lists that name and a.root-servers.net.
    ExpectStop(r, 7, PMNTT_TEST_DNS, "(" + unknown + ", a.root-servers.net)");
    // The STUN test never ran, because the run stopped at DNS.
    EXPECT_EQ(r.m_tests.at(PMNTT_TEST_STUN).m_errorCode, PMDR_TEST_NOT_RUN);
    // A STUN name that resolves passes the DNS test; here nobody answers on it.
    ExpectStop(RunSequence(DnsLab::kKnownName, "127.0.0.1", 7000, network.services), 10,
               PMNTT_TEST_STUN, "127.0.0.1:3478");
    // A real STUN server lets the run pass the STUN test, so an unknown echo name stops it at 42,
    // with the bare name as the info.
    testsupport::Stund stund;
    std::string why;
    ASSERT_TRUE(stund.Start(&why)) << why;
    ExpectStop(RunSequence(foundation::FormatHostAddress(stund.PrimaryAddress()), unknown, 7000,
                           network.services),
               42, PMNTT_TEST_ECHO, unknown);
}

TEST(LabDiagnoseDns, NoNameResolves) {
    // With an empty list no name resolves, so both look-ups fail and the run stops at 8.
    NQPM_RUN_INSIDE_DNS_LAB("LabDiagnoseDns.NoNameResolves", std::vector<std::string>{})
    GatewayNetwork network;
    ExpectStop(RunSequence(DnsLab::kUnknownName, "127.0.0.1", 7000, network.services), 8,
               PMNTT_TEST_DNS, std::string("(") + DnsLab::kUnknownName + ", a.root-servers.net)");
}

TEST(LabDiagnoseDns, ShutdownEndsARunWaitingForASilentNameServer) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer builds resolve without interruption (the resolver's own "
                    "threads are invisible to it)";
#endif
    NQPM_RUN_INSIDE_DNS_LAB("LabDiagnoseDns.ShutdownEndsARunWaitingForASilentNameServer",
                            std::vector<std::string>{}, false)
    platform::Socket silent = platform::OpenUdpSocket();
    ASSERT_TRUE(platform::BindSocket(silent.Get(), 0x7F000001, 53));
    GatewayNetwork network;
    portmanager::PortManagerServices services;
    services.networkInfo = &network.net;
    services.routeLookup = &network.routes;
    // The port manager is created through its factory with the test's network services.
    IAdvancedPortManager* pm = nullptr;
    ASSERT_EQ(portmanager::CAdvancedPortManager::CreateInstance(
                  IID_IAdvancedPortManager, reinterpret_cast<void**>(&pm), services),
              S_OK);
    BStr wellKnown("192.0.2.1"), stun(DnsLab::kKnownName), echo("127.0.0.1");
    // DiagnoseNetwork returns before the run ends, which lets the test go on while the run waits.
    ASSERT_EQ(pm->DiagnoseNetwork(wellKnown.Get(), stun.Get(), echo.Get(), 7000, 1000, 1), S_OK);
    ASSERT_EQ(platform::WaitSocketReadable(silent.Get(), 5000), 1);  // the run asks and waits
    // Shutdown must end the wait in under a second, although the silent name server would
    // otherwise keep the run waiting.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pm->Shutdown(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // Drops the reference the factory handed out.
    pm->Release();
}

}  // namespace
