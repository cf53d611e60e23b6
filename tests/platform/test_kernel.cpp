/*
 * Tests the platform kernel primitives: Event wake-ups, resets and timeouts, and Thread stopping.
 * One Thread object is restarted three times, and each run blocks in a different kind of wait:
 * sleep, event wait or socket wait. Each Stop must end that wait quickly with WaitResult::Stopped.
 * The started thread checks that it has its own stop source and that the thread-local slot set by
 * the test thread reads empty there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>

#include "platform/kernel.h"
#include "platform/net.h"

namespace {

using platform::WaitResult;

TEST(Event, AutoResetWakesOneWaitManualResetStaysSignalledAndWaitsTimeOut) {
    platform::Event e;
    ASSERT_TRUE(e.IsValid());
    e.Set();
    e.Set();  // setting twice still gives one wake
    // Both Sets leave one signalled state, and this zero-timeout wait consumes it, so the next
    // wait times out.
    EXPECT_EQ(e.Wait(0), WaitResult::Signaled);
    const uint64_t start = platform::GetTickCount64();
    EXPECT_EQ(e.Wait(120), WaitResult::Timeout);
    const uint64_t spent = platform::GetTickCount64() - start;
    // 115 ms tolerates the wait ending up to 5 ms early, and the 1000 ms ceiling catches a wait
    // that ignored its timeout.
    EXPECT_TRUE(spent >= 115 && spent < 1000) << spent;
    // Built signalled and manual-reset, as the first pair of waits shows: neither wait clears it,
    // until Reset does.
    platform::Event manual(true, true);
    const auto waits = [&] { return std::make_pair(manual.Wait(0), manual.Wait(0)); };
    EXPECT_EQ(waits(), std::make_pair(WaitResult::Signaled, WaitResult::Signaled));
    manual.Reset();
    EXPECT_EQ(waits(), std::make_pair(WaitResult::Timeout, WaitResult::Timeout));
}

// One object runs a thread per kind of wait in turn; each wait would last a minute.
TEST(Thread, StopEndsEveryKindOfWaitPromptlyAndStopSourceAndSlotAreTheThreadsOwn) {
    // The test's own thread was not started by platform::Thread, so it has neither a stop source
    // nor a stop request.
    EXPECT_FALSE(platform::CurrentStopSource() || platform::CurrentThreadStopRequested());
    platform::ThreadLocalSlot slot;
    int mine = 1;
    // The value is visible only to this thread: the started thread must read null, and this value
    // must survive all three runs.
    slot.Set(&mine);
    platform::Thread t;
    const std::function<int()> waits[] = {
        [] { return static_cast<int>(platform::Sleep(60000)); },
        [] { return static_cast<int>(platform::Event().Wait(60000)); },
        [] {
            const auto s = platform::OpenUdpSocket();
            // An idle loopback socket that nobody sends to, so its wait can end only by timeout or
            // by Stop.
            platform::BindSocket(s.Get(), 0x7F000001, 0);
            const int r = platform::WaitSocketReadable(s.Get(), 60000);
            // An interrupted socket wait shows up as a socket error with the interrupted code; it
            // is mapped to Stopped so that all three kinds compare alike.
            return r == platform::kSocketError &&
                           platform::LastSocketError() == platform::kErrInterrupted
                       ? static_cast<int>(WaitResult::Stopped)
                       : r;
        }};
    for (int kind = 0; kind < 3; ++kind) {
        std::atomic<int> result{-1};
        std::atomic<bool> own{false};
        ASSERT_TRUE(t.Start([&] {
            // own holds only if the thread starts with an empty slot, a stop source and no
            // request, and then sees the request once its wait returns.
            own = !slot.Get() && platform::CurrentStopSource() &&
                  !platform::CurrentThreadStopRequested();
            result = waits[kind]();
            own = own && platform::CurrentThreadStopRequested();
        }));
        EXPECT_FALSE(t.Start([] {}));  // one thread per object
        // Gives the thread time to enter its wait before Stop is called.
        platform::Sleep(50);
        const uint64_t start = platform::GetTickCount64();
        t.Stop();
        EXPECT_LT(platform::GetTickCount64() - start, 500u) << "kind " << kind;
        EXPECT_EQ(result.load(), static_cast<int>(WaitResult::Stopped)) << "kind " << kind;
        // After Stop the object is finished and no longer started, which lets the next iteration
        // Start it again.
        EXPECT_TRUE(own && t.HasFinished() && !t.IsStarted()) << "kind " << kind;
    }
    EXPECT_EQ(slot.Get(), &mine);
}

}  // namespace
