/*
 * Runs the echo server test sequence against a scripted local echo server, with a fresh server for
 * each fault. Each case checks the code and test type the run stopped at, the code recorded for
 * the SIP register request, the endpoints named in the additional info, and the session id carried
 * in every datagram. A failed login stops the run at the echo test itself and leaves the register
 * request at 1, not run. A second test points the run at a port where nothing listens.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "diagnostics/EchoProtocol.h"
#include "diagnostics/EchoServerTests.h"
#include "platform/net.h"
#include "tests/support/EchoServer.h"

namespace {

using diagnostics::DiagnosticResult;
using testsupport::EchoServer;
using Fault = EchoServer::Fault;

constexpr uint32_t kLoopback = 0x7F000001;

// The loopback constant is in host order and is converted to network order before the run gets it.
DiagnosticResult RunAgainst(uint16_t port) {
    DiagnosticResult result;
    diagnostics::RunEchoServerTests(platform::HostToNet32(kLoopback), "localhost", port, 400,
                                    result);
    return result;
}

// The fields in order are the fault, the datagram it is confined to, a header left out of the
// login reply, the reply status and a session id; the defaults give a clean server.
EchoServer::Options With(Fault fault, int datagram = -1, const char* missing = "", int status = 200,
                         std::string id = {}) {
    return EchoServer::Options{fault, datagram, missing, status, std::move(id)};
}
EchoServer::Options Without(const char* header) {
    return With(Fault::kNone, -1, header);
}

TEST(EchoServerTests, CleanRunAndEachFaultEndWithTheirCodeAndTestType) {
    constexpr int32_t kInvite = PMNTT_TEST_ECHO_SIP_INVITE_RESPONSE;
    constexpr int32_t kMedia = PMNTT_TEST_ECHO_MEDIA_LARGE_PACKET;
    // With datagram -1 the register exchange records the same code as the run, so the fault hits
    // every exchange; a number confines the fault to one datagram, and "failed register" shows
    // that a failed register exchange still lets the run reach media.
    const struct {
        const char* name;
        EchoServer::Options options;
        int32_t code;
        int32_t type;
        int32_t registerCode;  // what the first SIP exchange recorded
    } cases[] = {
        {"clean", {}, 0, kMedia, 0},
        {"long session id", With(Fault::kNone, -1, "", 200, " " + std::string(1500, 's')), 0,
         kMedia, 0},
        {"no report", With(Fault::kNoReport), 33, kInvite, 33},
        {"no echo", With(Fault::kNoEcho), 32, kInvite, 32},
        {"neither", With(Fault::kNoReportNoEcho), 31, kInvite, 31},
        {"altered inbound", With(Fault::kAlterInbound), 37, kInvite, 37},
        {"altered back", With(Fault::kAlterReturn), 36, kInvite, 36},
        {"echo cut", With(Fault::kCutEcho), 35, kInvite, 35},
        {"report in two", With(Fault::kReportInTwo), 0, kMedia, 0},
        {"report in three", With(Fault::kReportInThree, 3), 38, kInvite, 0},
        {"lying length", With(Fault::kLyingLength), 38, kInvite, 38},
        {"malformed report", With(Fault::kMalformedReport), 34, kInvite, 34},
        {"flooded report", With(Fault::kFloodedReport), 38, kInvite, 38},
        {"failed register", With(Fault::kNoReport, 0), 0, kMedia, 33},
        {"media echo cut", With(Fault::kCutEcho, 5), 35, kMedia, 0},
        {"no Status", Without("Status"), 17, PMNTT_TEST_ECHO, 1},
        {"status 404", With(Fault::kNone, -1, "", 404), 18, PMNTT_TEST_ECHO, 1},
        {"no Session-Id", Without("Session-Id"), 19, PMNTT_TEST_ECHO, 1},
        {"no SIP-Port", Without("SIP-Port"), 20, PMNTT_TEST_ECHO, 1},
        {"no Audio-RTP-Port", Without("Audio-RTP-Port"), 21, PMNTT_TEST_ECHO, 1},
        {"no Audio-RTCP-Port", Without("Audio-RTCP-Port"), 22, PMNTT_TEST_ECHO, 1},
        {"no Video-RTP-Port", Without("Video-RTP-Port"), 23, PMNTT_TEST_ECHO, 1},
        {"no Video-RTCP-Port", Without("Video-RTCP-Port"), 24, PMNTT_TEST_ECHO, 1},
        {"slow login", With(Fault::kNoLoginReply), 39, PMNTT_TEST_ECHO, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so datagrams and state from one case can't reach the next.
        EchoServer server(c.options);
        ASSERT_TRUE(server.Start());
        const DiagnosticResult result = RunAgainst(server.Port());
        EXPECT_EQ(result.m_errorCode, c.code);
        EXPECT_EQ(result.m_testType, c.type);
        EXPECT_EQ(result.m_tests.at(PMNTT_TEST_ECHO_SIP_REGISTER_REQUEST).m_errorCode,
                  c.registerCode);
        // Stopping at the echo test itself means the login failed.
        if (c.type == PMNTT_TEST_ECHO) {
            // The header checks name nothing; the wait for the reply names the server.
            EXPECT_EQ(result.m_additionalInfo,
                      c.code == 39 ? "(127.0.0.1:" + std::to_string(server.Port()) + ")" : "");
        } else {
            // Past login, the info names the local endpoint and the server's; %n is written only
            // when the whole pattern matched, so an end equal to the size means nothing follows
            // the closing parenthesis.
            const std::string& info = result.m_additionalInfo;
            unsigned local = 0, remote = 0;
            int end = 0;
            std::sscanf(info.c_str(), "(127.0.0.1:%u,127.0.0.1:%u)%n", &local, &remote, &end);
            EXPECT_TRUE(end > 0 && static_cast<size_t>(end) == info.size()) << info;
            // Once the login has passed, no record is kept under the echo test itself.
            EXPECT_EQ(result.m_tests.count(PMNTT_TEST_ECHO), 0u);
        }
        // Media runs only after a good last SIP exchange; the session id is in every datagram,
        // cut in the media ones.
        EXPECT_EQ(result.m_tests.at(kMedia).m_errorCode != 1, c.type == kMedia);
        // Without a session id option the server hands out " nq-session-01", leading blank
        // included, which the parser keeps.
        const std::string id =
            "Call-ID: " + (c.options.sessionId.empty() ? " nq-session-01" : c.options.sessionId);
        // Datagrams are checked only in runs that passed.
        for (const std::string& d : c.code == 0 ? server.Datagrams() : std::vector<std::string>{}) {
            // A datagram either holds the whole Call-ID line or, with the 1500-character id, is
            // nothing but its first 1398 bytes.
            EXPECT_TRUE(d.find(id + "\r\n") != std::string::npos || d == id.substr(0, 1398));
        }
        // The run must leave the server idle before the server is destroyed at the end of the
        // case.
        ASSERT_TRUE(server.WaitIdle(2000));
    }
}

TEST(EchoServerTests, ControlConnectionFailuresNameTheServer) {
    uint16_t closedPort = 0;  // bound and closed again: nobody listens
    {
        // Binding to port 0 takes a free port; the socket closes at the end of the block, which
        // leaves a port nobody listens on.
        platform::Socket s = platform::OpenTcpSocket();
        ASSERT_TRUE(platform::BindSocket(s.Get(), kLoopback, 0));
        ASSERT_TRUE(platform::GetSocketName(s.Get(), nullptr, &closedPort));
    }
    const DiagnosticResult result = RunAgainst(closedPort);
    // Code 14 is "Cannot connect to Echo Server.", and the info names the address and port that
    // refused.
    EXPECT_EQ(result.m_errorCode, 14);
    EXPECT_EQ(result.m_testType, PMNTT_TEST_ECHO);
    EXPECT_EQ(result.m_additionalInfo, "(127.0.0.1:" + std::to_string(closedPort) + ")");
}

}  // namespace
