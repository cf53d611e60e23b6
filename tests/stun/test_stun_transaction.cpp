// The STUN transaction without sockets, then the socket driver's give-up and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/kernel.h"
#include "stun/STUNTransaction.h"
#include "tests/support/FakeStunServer.h"
#include "tests/support/StunBytes.h"

namespace {

using namespace stun;
using namespace testsupport;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Verdict = CSTUNTransaction::Verdict;

constexpr uint32_t kServer = 0x0A000001;
constexpr uint16_t kServerPort = 3478;

// A Binding Response (or whatever type) with the given id, MAPPED-ADDRESS carrying port.
Bytes Answer(const uint8_t* id, uint16_t port = 40000, uint16_t type = 0x0101, int delta = 0) {
    return StunResponse(type, id).Address(1, 0xC0A80001, port).Build(delta);
}

// The nine attempts of a RESPONSE-ADDRESS test are timed over sockets below.
TEST(STUNTransactionSchedule, RetransmitsTheSameBytesOnTheDoublingWaitThenGivesUp) {
    const CSTUNMessage request = MakeBindingRequest(false, false);
    CSTUNTransaction t(request, kSTUNRunTestAttempts);
    uint64_t now = 5000;
    auto send = t.Start(now);
    ASSERT_TRUE(send);
    const Bytes first(send->bytes.begin(), send->bytes.end());
    std::vector<int> seen;
    while (send) {
        EXPECT_EQ(Bytes(send->bytes.begin(), send->bytes.end()), first);
        EXPECT_EQ(t.Deadline(), send->deadlineMs);
        seen.push_back(static_cast<int>(send->deadlineMs - now));
        now = send->deadlineMs;
        send = t.OnTimeout(now);
    }
    EXPECT_EQ(seen, (std::vector<int>{100, 200, 400, 800, 1600, 1600}));
    EXPECT_FALSE(t.OnTimeout(now));
    // An answer after giving up is too late.
    const Bytes late = Answer(request.m_transactionId);
    EXPECT_EQ(t.OnDatagram(now, late.data(), late.size(), kServer, kServerPort), Verdict::kIgnored);
    EXPECT_FALSE(t.IsAccepted());
}

// Only a decodable datagram with the request's id is accepted, whatever its type, sender or
// attempt, and only once; anything else ends the attempt at once.
TEST(STUNTransactionMatching, AcceptsOnlyTheRequestsIdAndEndsTheAttemptOnAnythingElse) {
    const CSTUNMessage request = MakeBindingRequest(true, false);
    const uint8_t* id = request.m_transactionId;
    Bytes otherId(id, id + 16);
    otherId[15] ^= 1;
    CSTUNTransaction t(request, kSTUNRunTestAttempts);
    ASSERT_TRUE(t.Start(0));
    const auto feed = [&t](uint64_t now, const Bytes& d, uint32_t from, uint16_t port) {
        return t.OnDatagram(now, d.data(), d.size(), from, port);
    };
    uint64_t now = 40;
    for (const auto& [stray, wait] :
         {std::pair{Answer(otherId.data()), 200}, {Answer(id, 40000, 0x0101, 1), 400}}) {
        EXPECT_EQ(feed(now, stray, kServer, kServerPort), Verdict::kIgnored);
        EXPECT_EQ(std::make_pair(t.IsAccepted(), t.Deadline()), std::make_pair(false, now));
        const auto next = t.OnTimeout(now);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->deadlineMs, now + wait);
        now += 10;
    }
    // An error response to the first attempt arriving in the third; then a duplicate, even from
    // elsewhere and saying otherwise, changes nothing.
    const uint64_t deadline = t.Deadline();
    EXPECT_EQ(feed(now, Answer(id, 40000, 0x0111), 0x0A000002, 3479), Verdict::kAccepted);
    EXPECT_EQ(feed(now, Answer(id, 2222), kServer, kServerPort), Verdict::kIgnored);
    EXPECT_EQ(std::make_tuple(t.IsAccepted(), t.AnswerAddress(), t.AnswerPort(),
                              t.Response().m_mappedAddress.m_port, t.Deadline()),
              std::make_tuple(true, 0x0A000002u, uint16_t{3479}, uint16_t{40000}, deadline));
    EXPECT_EQ(std::memcmp(t.Response().m_transactionId, id, 16), 0);
    EXPECT_FALSE(t.OnTimeout(now)) << "an answered transaction sends nothing more";
    // A RESPONSE-ADDRESS answer must differ from the server in both address and port.
    EXPECT_FALSE(IsAnswerFromElsewhere(kServer, 3479, kServer, kServerPort));
    EXPECT_FALSE(IsAnswerFromElsewhere(0x0A000002, kServerPort, kServer, kServerPort));
    EXPECT_TRUE(IsAnswerFromElsewhere(0x0A000002, 3479, kServer, kServerPort));
}

// A binding or a RESPONSE-ADDRESS test from local to 127.0.0.1:port.
bool RunStun(bool responseAddress, uint16_t port, uint32_t local = kLoopback) {
    CSTUNMessage response;
    uint32_t from = 0;
    uint16_t fromPort = 0;
    return responseAddress ? STUN_RunResponseAddressTest(local, kLoopback, port, kLoopback)
                           : STUN_RunTest(local, nullptr, kLoopback, port, false, false, response,
                                          from, fromPort);
}

// No local address to bind (TEST-NET-1 is never this host's) fails at once; a stop request ends
// a transaction at once, with no further attempts (both tests drive theirs alike); a silent
// server, after the last attempt.
TEST(STUNTransactionSockets, NoSocketAStopRequestOrTheLastAttemptEndsTheTransaction) {
    EXPECT_FALSE(RunStun(false, 9, 0xC0000201));
    EXPECT_FALSE(RunStun(true, 9, 0xC0000201));
    FakeStunServer fake;
    ASSERT_TRUE(fake.IsRunning());
    fake.SetSilent(true);
    std::atomic<int> result{-1};
    {
        platform::Thread worker;
        ASSERT_TRUE(worker.Start([&] { result = RunStun(false, fake.Port()) ? 1 : 0; }));
        ASSERT_TRUE(fake.WaitForRequests(2, 1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const Clock::time_point stop = Clock::now();
        worker.Stop();
        EXPECT_LT(Clock::now() - stop, std::chrono::milliseconds(200));
    }
    EXPECT_EQ(result.load(), 0);
    // Attempts at 0, 100 and 300 ms before the stop at about 400 ms, and none after it.
    const int sent = fake.RequestCount();
    EXPECT_LE(sent, 3);
    EXPECT_FALSE(fake.WaitForRequests(sent + 1, 300));
    // Unstopped, the schedule in real time (the six of a binding test count in the classification).
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(RunStun(true, fake.Port()));
    EXPECT_NEAR(std::chrono::duration<double>(Clock::now() - start).count(), 10, 0.5);
    EXPECT_EQ(fake.RequestCount(), sent + 9);
}

}  // namespace
