// The classification against a fake server for the answers no real server gives, and the choice
// of the first answering server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "stun/STUNClassify.h"
#include "tests/support/DnsLab.h"
#include "tests/support/FakeStunServer.h"
#include "tests/support/LogCapture.h"

namespace {

using testsupport::FakeStunServer;
using testsupport::LogCapture;
using testsupport::OwnLoopback;

constexpr uint32_t kLocal = 0x7F000001;

// The answers no real server gives; each ends the classification after test 1.
TEST(STUNGetResult, MissingChangedAddressPortTranslationAndSilence) {
    // One case per abnormal server: the fake's mode, its optional mapped port, the expected
    // result, and how many requests the fake should see; a silent server sees six before the
    // result is BLOCKED.
    const struct {
        FakeStunServer::Mode mode;
        std::optional<uint16_t> mappedPort;
        uint8_t result;
        int requests;
    } cases[] = {
        {FakeStunServer::Mode::kNoChangedAddress, {}, stun::STUN_RESULT_UNKNOWN, 1},
        {FakeStunServer::Mode::kAnswer, 9, stun::STUN_RESULT_SYMMETRIC_NAT, 1},
        {FakeStunServer::Mode::kSilent, {}, stun::STUN_RESULT_BLOCKED, 6},
    };
    for (const auto& c : cases) {
        // The result is widened to int so the trace prints a number rather than a uint8_t
        // character.
        SCOPED_TRACE(int{c.result});
        FakeStunServer server;
        server.SetMode(c.mode);
        server.SetMappedPort(c.mappedPort);
        LogCapture log;
        // The entry starts with result 0xEE and public address 0, so the check below shows that
        // both were overwritten.
        stun::STUNResultEntry entry{kLocal, 0xEE, 0};
        stun::STUN_GetResult(server.Address(), server.Port(), entry);
        EXPECT_EQ(std::make_tuple(entry.stunResult, entry.publicAddress, server.RequestCount()),
                  std::make_tuple(c.result, stun::kNoPublicAddress, c.requests));
        // Only the missing-CHANGED-ADDRESS case logs the error, once, under STUN_GetResult.
        if (c.result == stun::STUN_RESULT_UNKNOWN) {
            const auto lines = log.LinesOf("STUN_GetResult");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level + " " + lines[0].message,
                      "ERROR response on test 1 doesn't have the mandatory attributes");
        }
    }
}

// Nothing to try fails; address 0 and a silent server count as failed and are passed over.
TEST(STUNTestServers, PassesOverZeroAndSilentServersAndFailsWithoutAny) {
    FakeStunServer silent(OwnLoopback(9), stun::kSTUNPort);
    FakeStunServer answering(OwnLoopback(10), stun::kSTUNPort);
    // The skip applies only when a bind failed under Wine; elsewhere the assertion below reports
    // the failure.
    if (!(silent.IsRunning() && answering.IsRunning()) && platform::testing::UnderWine()) {
        GTEST_SKIP() << "Wine binds a loopback address other than 127.0.0.1 as the wildcard one, "
                        "so two servers on port 3478 collide";
    }
    ASSERT_TRUE(silent.IsRunning() && answering.IsRunning());
    silent.SetMode(FakeStunServer::Mode::kSilent);
    const std::string list = "0.0.0.0," + stun::FormatHostOrderAddress(silent.Address()) + "," +
                             stun::FormatHostOrderAddress(answering.Address());
    LogCapture log;
    EXPECT_EQ(stun::STUN_TestServers(kLocal, nullptr), -1);
    EXPECT_EQ(stun::STUN_TestServers(kLocal, ""), -1);
    EXPECT_EQ(stun::STUN_TestServers(kLocal, ",,,"), -1);
    EXPECT_EQ(stun::STUN_TestServers(kLocal, list.c_str()), 2);
    // The silent server receives all six attempts, and the answering one a single request.
    EXPECT_EQ(std::make_tuple(silent.RequestCount(), answering.RequestCount()),
              std::make_tuple(6, 1));
    std::string messages;
    for (const auto& line : log.LinesOf("STUN_TestServers")) {
        messages += line.level + " " + line.message + "; ";
    }
    EXPECT_EQ(messages,
              "ERROR Failed Assertion - szCSServers != NULL; TRACE Entered...; TRACE Entered...; "
              "TRACE Entered...; ERROR STUN_RunTest() failed; ERROR STUN_RunTest() failed; INFO "
              "STUN_RunTest() succeeded; ");
}

TEST(LabDnsTestServers, UnresolvableNamesAreSkippedAndOnlyThoseGiveMinusOne) {
    NQPM_RUN_INSIDE_DNS_LAB("LabDnsTestServers.*")
    const std::string unknown = testsupport::DnsLab::kUnknownName;
    // A list of nothing but unresolvable names is the case that yields -1.
    EXPECT_EQ(stun::STUN_TestServers(kLocal, (unknown + "," + unknown).c_str()), -1);
    // stun.lab.test is 127.0.0.1: a server there on 3478 is chosen after the unknown name.
    FakeStunServer answering(kLocal, stun::kSTUNPort);
    ASSERT_TRUE(answering.IsRunning());
    const std::string list = unknown + "," + testsupport::DnsLab::kKnownName;
    // Index 1 is the known name, the second token.
    EXPECT_EQ(stun::STUN_TestServers(kLocal, list.c_str()), 1);
    EXPECT_EQ(answering.RequestCount(), 1);
}

}  // namespace
