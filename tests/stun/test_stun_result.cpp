// The classification and the STUN result service over loopback: a double names the local
// addresses (127.0.0.5 and up), stund classifies them, and fakes give what no real server gives.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/NetUtils.h"
#include "platform/message.h"
#include "stun/STUNClassify.h"
#include "stun/STUNResult.h"
#include "tests/support/DnsLab.h"
#include "tests/support/FakeNetworkInfo.h"
#include "tests/support/FakeStunServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Stund.h"

namespace {

using namespace stun;
using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr platform::UINT kMessage = platform::WM_USER + 123;
constexpr platform::WPARAM kWParam = 42;
constexpr uint32_t kLocal = 0x7F000005;  // 127.0.0.5

// 127.X.Y.last with X.Y from the pid: fixed ports of parallel test processes do not meet.
uint32_t OwnLoopback(uint8_t last) {
    if (platform::testing::UnderWine()) {
        return kLoopback;  // Wine binds any other loopback address as the wildcard address
    }
    const int pid = platform::testing::CurrentProcessId();
    return 0x7F000000u | (static_cast<uint32_t>((pid >> 8) & 0x7F) + 128u) << 16 |
           static_cast<uint32_t>(pid & 0xFF) << 8 | last;
}

// Each address is the only one of an interface with a (made-up) default gateway.
struct LocalAddresses : FakeNetworkInfo {
    explicit LocalAddresses(const std::vector<uint32_t>& addresses) {
        for (uint32_t a : addresses) {
            AddInterface(foundation::FormatHostAddress(a), "127.0.0.254");
        }
    }
};

// The owner's window: records what the service posts; the test thread pumps it.
struct Window : platform::MessageWindow {
    using Posted = std::tuple<platform::UINT, platform::WPARAM, platform::LPARAM>;
    Window() { CreateMessageWindow(); }
    platform::LRESULT WindowProc(platform::UINT message, platform::WPARAM wParam,
                                 platform::LPARAM lParam, bool& handled) override {
        posted.emplace_back(message, wParam, lParam);
        handled = true;
        return 0;
    }
    bool WaitFor(size_t count, int timeoutMs = 20000) {
        return platform::RunMessageLoopUntil([&] { return posted.size() >= count; }, timeoutMs);
    }
    std::vector<Posted> posted;
};

using Entries = std::vector<std::tuple<uint32_t, uint8_t, uint32_t>>;
Entries EntriesOf(CSTUNResult& service) {
    STUNResultList list;
    EXPECT_TRUE(service.GetSTUNResult(&list));
    Entries entries;
    for (int i = 0; i < list.count; ++i) {
        const auto& e = list.entries[i];
        entries.emplace_back(e.localAddress, e.stunResult, e.publicAddress);
    }
    return entries;
}

// Without CHANGED-ADDRESS the classification stops after test 1. Port translation and silence
// are classified in the NAT lab of the port manager's tests.
TEST(STUNGetResult, AnAnswerWithoutTheMandatoryAttributesIsUnknownAndLogged) {
    FakeStunServer server;
    LogCapture log;
    STUNResultEntry entry{kLoopback, 0xEE, 0};
    STUN_GetResult(server.Address(), server.Port(), entry);
    EXPECT_EQ(std::make_tuple(entry.stunResult, entry.publicAddress, server.RequestCount()),
              std::make_tuple(STUN_RESULT_UNKNOWN, kNoPublicAddress, 1));
    const auto lines = log.LinesOf("STUN_GetResult");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level + " " + lines[0].message,
              "ERROR response on test 1 doesn't have the mandatory attributes");
}

// Nothing to try fails; address 0 and a silent server count as failed and are passed over.
TEST(STUNTestServers, PassesOverZeroAndSilentServersAndFailsWithoutAny) {
    if (platform::testing::UnderWine()) {
        GTEST_SKIP() << "Wine binds 127.0.0.9 and 127.0.0.10 as one wildcard address";
    }
    FakeStunServer silent(OwnLoopback(9), kSTUNPort);
    FakeStunServer answering(OwnLoopback(10), kSTUNPort);
    ASSERT_TRUE(silent.IsRunning() && answering.IsRunning());
    silent.SetSilent(true);
    const std::string list = "0.0.0.0," + FormatHostOrderAddress(silent.Address()) + "," +
                             FormatHostOrderAddress(answering.Address());
    LogCapture log;
    EXPECT_EQ(STUN_TestServers(kLoopback, nullptr), -1);
    EXPECT_EQ(STUN_TestServers(kLoopback, ""), -1);
    EXPECT_EQ(STUN_TestServers(kLoopback, ",,,"), -1);
    EXPECT_EQ(STUN_TestServers(kLoopback, list.c_str()), 2);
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
    const std::string unknown = DnsLab::kUnknownName;
    EXPECT_EQ(STUN_TestServers(kLoopback, (unknown + "," + unknown).c_str()), -1);
    // stun.lab.test is 127.0.0.1: a server there on 3478 is chosen after the unknown name.
    FakeStunServer answering(kLoopback, kSTUNPort);
    ASSERT_TRUE(answering.IsRunning());
    EXPECT_EQ(STUN_TestServers(kLoopback, (unknown + "," + DnsLab::kKnownName).c_str()), 1);
    EXPECT_EQ(answering.RequestCount(), 1);
}

class STUNResultWithStund : public StundTest {};

TEST_F(STUNResultWithStund, ReadyOnceARefreshCompletedAPassOfTheFirstTenAddressesAlsoAfterStop) {
    std::vector<uint32_t> addresses;
    Entries expected;  // loopback has no NAT in between: each host open with its own address
    // Wine binds 127.0.0.x as the wildcard address and sends from 127.0.0.1: a full cone.
    const bool wine = platform::testing::UnderWine();
    for (uint32_t a = kLocal; a < kLocal + 12; ++a) {
        addresses.push_back(a);
        expected.emplace_back(a, wine ? STUN_RESULT_FULL_CONE_NAT : STUN_RESULT_OPEN,
                              wine ? kLoopback : a);
    }
    expected.resize(10);  // only the first ten are classified
    LocalAddresses local(addresses);
    Window window;
    CSTUNResult service(foundation::FormatHostAddress(stund_.PrimaryAddress()).c_str(),
                        window.Handle(), kMessage, kWParam, local);
    EXPECT_FALSE(service.IsRunning());
    ASSERT_EQ(service.Start(), S_OK);
    EXPECT_TRUE(service.IsRunning());
    EXPECT_FALSE(window.WaitFor(1, 500)) << "starting alone ran a pass";
    EXPECT_FALSE(service.IsSTUNResultReady());
    ASSERT_EQ(service.Refresh(), S_OK);
    ASSERT_TRUE(window.WaitFor(1));
    EXPECT_EQ(window.posted[0], Window::Posted(kMessage, kWParam, 0));
    EXPECT_TRUE(service.IsSTUNResultReady());
    EXPECT_EQ(EntriesOf(service), expected);
    service.Stop();
    EXPECT_FALSE(service.IsRunning());
    EXPECT_TRUE(service.IsSTUNResultReady()) << "Stop keeps the last results";
    ASSERT_EQ(service.Refresh(), S_OK);
    EXPECT_TRUE(service.IsRunning());
    ASSERT_TRUE(window.WaitFor(2)) << "no pass after the restart";
    EXPECT_TRUE(service.IsSTUNResultReady());
}

#ifndef _WIN32
// No descriptor left for the refresh event: a bare system code would pass every SUCCEEDED check.
TEST(STUNResult, StartFailsWhenItsEventCannotBeCreated) {
    CSTUNResult service("127.0.0.1", nullptr, kMessage, kWParam);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const rlimit none{0, saved.rlim_max};  // not even a hole below the open descriptors is usable
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const HRESULT hr = service.Start();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(EMFILE)) << std::hex << hr;
}
#endif

TEST(STUNResult, APassWithoutAServerOrWithoutAddressesStillStoresAndPosts) {
    // "0.0.0.0" resolves to 0 and a missing list to nothing: both count as unresolved.
    const struct {
        const char* servers;
        std::vector<uint32_t> addresses;
    } cases[] = {
        {"0.0.0.0", {kLocal, kLocal + 1}}, {nullptr, {kLocal, kLocal + 1}}, {"127.0.0.1", {}}};
    for (const auto& c : cases) {
        LocalAddresses local(c.addresses);
        Window window;
        CSTUNResult service(c.servers, window.Handle(), kMessage, kWParam, local);
        ASSERT_EQ(service.Refresh(), S_OK);
        ASSERT_TRUE(window.WaitFor(1));
        Entries expected;
        for (uint32_t a : c.addresses) {
            expected.emplace_back(a, STUN_RESULT_UNKNOWN, kNoPublicAddress);
        }
        EXPECT_EQ(EntriesOf(service), expected);
    }
}

// A Refresh during a pass asks for one further pass, the one that gives the result. Stop ends a
// pass at once, wakes a reader waiting for it empty-handed, and lets go of the monitor and the
// pass's sockets itself, not only in the destructor.
TEST(STUNResult, RefreshesDuringAPassGiveOneFurtherPassAndStopEndsAPassAtOnce) {
    LocalAddresses local({kLocal});
    FakeStunServer fake(OwnLoopback(9), kSTUNPort);  // the only server asked
    ASSERT_TRUE(fake.IsRunning());
    fake.SetSilent(true);
    Window window;
    const int descriptors = platform::CountOpenDescriptors();
    CSTUNResult service(foundation::FormatHostAddress(fake.Address()).c_str(), window.Handle(),
                        kMessage, kWParam, local);
    STUNResultList untouched;
    untouched.count = 77;
    EXPECT_FALSE(service.GetSTUNResult(nullptr));
    EXPECT_FALSE(service.GetSTUNResult(&untouched)) << "no Refresh: nothing to wait for";
    EXPECT_TRUE(service.IsRunning());
    ASSERT_EQ(service.Refresh(), S_OK);
    ASSERT_TRUE(fake.WaitForRequests(1, 5000));  // the pass now waits for an answer
    ASSERT_EQ(service.Refresh(), S_OK);
    ASSERT_EQ(service.Refresh(), S_OK);
    ASSERT_TRUE(window.WaitFor(1, 20000));
    EXPECT_FALSE(service.IsSTUNResultReady()) << "the pass running at the Refresh gave the result";
    fake.SetSilent(false);
    ASSERT_TRUE(window.WaitFor(2));
    // An answered pass takes milliseconds here: a third one would have posted by now.
    EXPECT_FALSE(window.WaitFor(3, 1000));
    EXPECT_TRUE(service.IsSTUNResultReady());
    fake.SetSilent(true);
    const int requests = fake.RequestCount();
    ASSERT_EQ(service.Refresh(), S_OK);
    ASSERT_TRUE(fake.WaitForRequests(requests + 2, 5000));  // inside the retransmission schedule
    std::atomic<int> outcome{-1};  // while it waits; then the count it left, or -2 if it copied
    std::thread reader([&] {
        STUNResultList list = untouched;
        outcome = service.GetSTUNResult(&list) ? -2 : list.count;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(outcome.load(), -1) << "returned while the pass ran";
    const auto stopping = Clock::now();
    service.Stop();
    EXPECT_LT(Clock::now() - stopping, std::chrono::milliseconds(300));
    reader.join();
    EXPECT_EQ(outcome.load(), 77);
    EXPECT_LT(Clock::now() - stopping, std::chrono::milliseconds(CSTUNResult::kPollMs + 500));
    EXPECT_FALSE(service.IsRunning());
    EXPECT_EQ(platform::CountOpenDescriptors(), descriptors);
    EXPECT_FALSE(window.WaitFor(3, 300)) << "the stopped pass posted";
    EXPECT_FALSE(service.IsSTUNResultReady()) << "the stopped pass stored its results";
    EXPECT_FALSE(service.GetSTUNResult(&untouched)) << "a later reader waits for the stopped pass";
}

}  // namespace
