/*
 * Tests the message-window layer on the test's own thread. RecordingWindow records every message
 * it is given, and its optional hook lets a test act in the middle of dispatch. The fixture
 * creates one such window before each test. The tests check four things: messages posted from
 * other threads wait for the owner's pump, timers tick and can be re-armed or killed, a window's
 * pending messages go when it is destroyed, and handlers may run nested loops and quit the outer
 * one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/kernel.h"
#include "platform/message.h"
#include "tests/support/os/process.h"

namespace {

using platform::LPARAM;
using platform::LRESULT;
using platform::UINT;
using platform::WPARAM;
using Received = std::tuple<UINT, WPARAM, LPARAM>;

class RecordingWindow : public platform::MessageWindow {
  public:
    // Each message is recorded before the hook runs, so a hook already sees its own message
    // counted. The message is always marked handled and answered with 0.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
        received.emplace_back(message, wParam, lParam);
        if (onMessage) {
            onMessage(message, wParam);
        }
        handled = true;
        return 0;
    }
    size_t Count(UINT message) const {
        // Counts records with this message id, whatever their wParam and lParam.
        return std::count_if(received.begin(), received.end(),
                             [message](const Received& r) { return std::get<0>(r) == message; });
    }
    std::vector<Received> received;
    std::function<void(UINT, WPARAM)> onMessage;
};

constexpr UINT kMsg = platform::WM_USER + 123;

// Each test: a window of the test's thread.
class MessageLoop : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(w.CreateMessageWindow()); }
    RecordingWindow w;
};

TEST_F(MessageLoop, PostedMessagesWaitForTheOwnerThenArriveInOrderAndDieWithTheirWindow) {
    RecordingWindow foreign;  // the posting thread's: this thread's pump must leave it alone
    std::vector<Received> sent;
    std::thread([&] {
        ASSERT_TRUE(foreign.CreateMessageWindow());
        // This window belongs to the posting thread, which ends at join; the check at 176 shows
        // this thread's pump never delivers it.
        ASSERT_TRUE(platform::PostMessage(foreign.Handle(), kMsg, 0, 0));
        for (WPARAM i = 0; i < 20; ++i) {
            sent.emplace_back(kMsg, i, static_cast<LPARAM>(i) * 2);
            ASSERT_TRUE(platform::PostMessage(w.Handle(), kMsg, i, static_cast<LPARAM>(i) * 2));
        }
    }).join();
    // Posting from another thread only queues; nothing is dispatched until this thread pumps.
    EXPECT_TRUE(w.received.empty());
#ifndef _WIN32  // the queue's descriptor is readable exactly while work waits; Windows has none
    EXPECT_EQ(platform::WaitReadable(platform::MessageQueueDescriptor(), 0),
              platform::WaitResult::Signaled);
#endif
    // The return value is the number of messages dispatched: the 20 sent to w. A second pump finds
    // the queue empty.
    EXPECT_EQ(platform::PumpPendingMessages(), 20);
    EXPECT_EQ(platform::PumpPendingMessages(), 0);
#ifndef _WIN32
    EXPECT_EQ(platform::WaitReadable(platform::MessageQueueDescriptor(), 0),
              platform::WaitResult::Timeout);
#endif
    // Order and payloads match the posting order, with lParam twice wParam: i = 7 gives (kMsg, 7,
    // 14).
    EXPECT_EQ(w.received, sent);
    EXPECT_TRUE(foreign.received.empty());
    const auto handle = w.Handle();
    ASSERT_TRUE(platform::PostMessage(handle, kMsg, 1, 0));
    // Destroying the window drops the message already queued for it, so the pump at 181 dispatches
    // nothing, and posts to the stale handle fail.
    w.DestroyMessageWindow();
    EXPECT_FALSE(platform::PostMessage(handle, kMsg, 2, 0));
    EXPECT_EQ(platform::PumpPendingMessages(), 0);
    EXPECT_FALSE(platform::PostMessage(nullptr, kMsg, 3, 0));
}

TEST_F(MessageLoop, TimersTickWithTheirPeriodReArmingReplacesAndKillKeepsAQueuedTick) {
    // Timer id 0 and a null window are both refused with 0.
    EXPECT_EQ(platform::SetTimer(w.Handle(), 0, 10), 0u);
    EXPECT_EQ(platform::SetTimer(nullptr, 3, 10), 0u);
    const uint64_t start = platform::GetTickCount64();
    platform::SetTimer(w.Handle(), 1234, 60000);
    // Re-arming id 1234 replaces its one-minute period with 50 ms and returns the id.
    ASSERT_EQ(platform::SetTimer(w.Handle(), 1234, 50), 1234u);
    // Only a readable queue descriptor wakes the loop for a due timer.
    ASSERT_TRUE(
        platform::RunMessageLoopUntil([&] { return w.Count(platform::WM_TIMER) >= 3; }, 2000));
    // Three ticks of 50 ms cannot come sooner than 150 ms after arming.
    EXPECT_GE(platform::GetTickCount64() - start, 145u);
    // Nothing else was posted to w, so the first record is a tick of timer 1234 with lParam 0.
    EXPECT_EQ(w.received[0], Received(platform::WM_TIMER, 1234, 0));
    EXPECT_TRUE(platform::KillTimer(w.Handle(), 1234));
    // The first kill removed the timer, so a second kill of the same id fails.
    EXPECT_FALSE(platform::KillTimer(w.Handle(), 1234));
    w.received.clear();
    if (platform::testing::UnderWine()) {
        GTEST_SKIP() << "Wine drops a due WM_TIMER when its timer is killed";
    }
    // A message handled first kills the timer; the tick queued behind it still arrives, once.
    platform::SetTimer(w.Handle(), 5, 20);
    ASSERT_TRUE(platform::PostMessage(w.Handle(), kMsg, 0, 0));
    // 60 ms spans three 20 ms periods, yet the expected record holds a single tick: due ticks are
    // not queued once per period.
    platform::Sleep(60);
    w.onMessage = [&](UINT m, WPARAM) {
        if (m == kMsg) {
            platform::KillTimer(w.Handle(), 5);
        }
    };
    // The predicate never holds, so the loop runs its full 100 ms and reports false.
    EXPECT_FALSE(platform::RunMessageLoopUntil([] { return false; }, 100));
    EXPECT_EQ(w.received, (std::vector<Received>{{kMsg, 0, 0}, {platform::WM_TIMER, 5, 0}}));
}

TEST_F(MessageLoop, HandlerMayPumpNestedAndQuitEndsTheLoop) {
    w.onMessage = [&](UINT m, WPARAM wp) {
        if (m == kMsg && wp == 1) {
            platform::PostMessage(w.Handle(), kMsg, 2, 0);
            // A nested loop sees the message posted from inside the handler.
            EXPECT_TRUE(platform::RunMessageLoopUntil([&] { return w.Count(kMsg) == 2; }, 1000));
            // The nested loop has already returned, so the quit ends the outer RunMessageLoop at
            // 226 once this handler returns.
            platform::QuitMessageLoop();
        }
    };
    platform::PostMessage(w.Handle(), kMsg, 1, 0);
    platform::RunMessageLoop();
    // Exactly two: the posts with wParam 1 and 2, and neither is dispatched twice.
    EXPECT_EQ(w.Count(kMsg), 2u);
}

}  // namespace
