// The UPnP detector with a probe double, and the real probe in the lab without a gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <tuple>

#include "platform/message.h"
#include "portmanager/UpnpDetector.h"
#include "tests/portmanager/port_mapping_test_support.h"
#include "tests/support/NatLab.h"
#include "tests/support/PortManagerDoubles.h"
#include "tests/support/os/enter_netns.h"

namespace {

using portmanager::UpnpDetector;
using Clock = std::chrono::steady_clock;

constexpr platform::UINT kDetected = platform::WM_USER + 124;
constexpr int kWaitMs = 5000;

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The port manager's window: records each message, with what the detector says then.
class OwnerWindow : public platform::MessageWindow {
  public:
    platform::LRESULT WindowProc(platform::UINT message, platform::WPARAM wParam,
                                 platform::LPARAM lParam, bool& handled) override {
        const bool found = detector != nullptr && detector->IsUpnpFound();
        deliveries.push_back(std::to_string(message - kDetected) + std::to_string(wParam) +
                             std::to_string(lParam) + (found ? "F" : "-") +
                             (platform::GetCurrentThreadId() == owner ? "" : "?"));
        if (onDelivery) {
            onDelivery();
        }
        handled = true;
        return 0;
    }

    UpnpDetector* detector = nullptr;
    std::vector<std::string> deliveries;  // message offset, wParam, lParam, found, '?' off-thread
    std::function<void()> onDelivery;
    uint32_t owner = platform::GetCurrentThreadId();
};

// Joins the detection thread, then delivers what it could still have posted; the ms taken.
int64_t DestroyAndDrain(OwnerWindow& window, std::unique_ptr<UpnpDetector>& detector) {
    window.detector = nullptr;
    const auto start = Clock::now();
    detector.reset();
    const int64_t elapsed = MsSince(start);
    platform::PumpPendingMessages();
    return elapsed;
}

// The fixture is the detector's probe.
class UpnpDetectorTest : public ::testing::Test, public platform::UpnpGatewayProbe {
  protected:
    void SetUp() override {
        ASSERT_TRUE(window_.CreateMessageWindow());
        window_.detector = detector_.get();
    }
    bool GatewayPresent() override {
        ++calls;
        entered.Set();
        // Asked to stop, it answers as the real probe does; 3 s: a failure, not a hang.
        if (holdUntilReleased && release.Wait(3000) != platform::WaitResult::Signaled) {
            return false;
        }
        return answer.load();
    }

    std::atomic<bool> answer{false};
    std::atomic<int> calls{0};
    bool holdUntilReleased = false;  // set before Start
    platform::Event entered;
    platform::Event release{true};
    OwnerWindow window_;
    std::unique_ptr<UpnpDetector> detector_ = std::make_unique<UpnpDetector>(*this);
};

TEST_F(UpnpDetectorTest, OneMessagePerDetectionToTheOwnerThreadAndStartWhileRunningAddsNothing) {
    EXPECT_FALSE(detector_->IsUpnpFound());
    EXPECT_EQ(detector_->Start(nullptr, kDetected, 0), E_INVALIDARG);
    holdUntilReleased = true;
    ASSERT_EQ(detector_->Start(window_.Handle(), kDetected, 0), S_OK);
    ASSERT_EQ(entered.Wait(kWaitMs), platform::WaitResult::Signaled);
    EXPECT_EQ(detector_->Start(window_.Handle(), kDetected + 1, 9), S_OK);  // held: no second
    // Again from the handler, while the posting thread still returns; then from outside.
    window_.onDelivery = [&] {
        if (window_.deliveries.size() == 1) {
            answer = true;
            EXPECT_EQ(detector_->Start(window_.Handle(), kDetected, 1), S_OK);
        }
    };
    release.Set();
    ASSERT_TRUE(
        platform::RunMessageLoopUntil([&] { return window_.deliveries.size() >= 2; }, kWaitMs));
    answer = false;
    ASSERT_EQ(detector_->Start(window_.Handle(), kDetected, 2), S_OK);
    ASSERT_TRUE(
        platform::RunMessageLoopUntil([&] { return window_.deliveries.size() >= 3; }, kWaitMs));
    DestroyAndDrain(window_, detector_);
    EXPECT_EQ(std::tuple(calls.load(), window_.deliveries),
              std::tuple(3, std::vector<std::string>{"000-", "010F", "020-"}));
}

TEST_F(UpnpDetectorTest, DestructionStopsAWaitingProbeAtOnceAndPostsNothing) {
    holdUntilReleased = true;
    ASSERT_EQ(detector_->Start(window_.Handle(), kDetected, 0), S_OK);
    ASSERT_EQ(entered.Wait(kWaitMs), platform::WaitResult::Signaled);
    EXPECT_LT(DestroyAndDrain(window_, detector_), 1000);
    EXPECT_TRUE(window_.deliveries.empty());  // asked to stop, it answered: nothing posted
}

// A gateway is found through the whole discovery (LabBehaviour); the search without one lasts,
// and is what destroying the detector must cut short. Also on the client host: `nqpm profile`'s
// SIP keep-alive crosses the NAT, and the system's route changes reach a port manager's client.
TEST(LabFullConeNat, ProfileKeepAliveCrossesUpnpSearchEndsOrIsCutShortRouteChangesReachTheClient) {
    if (!testsupport::NatLab::CanRun()) {
        GTEST_SKIP() << "needs root, nftables and stund";
    }
    testsupport::NatLab lab(testsupport::NatLab::UniqueName(30), "full-cone-nat");
    ASSERT_TRUE(lab.Up());
    std::optional<portmanager::testing::LoopbackSocket> listener;
    {
        platform::testing::NamedNetnsEntry server(lab.Info("SERVER_NS"));
        ASSERT_TRUE(server.Entered());
        listener.emplace(5060, false, 0xCB007101);  // 203.0.113.1
    }
    ASSERT_TRUE(listener->IsBound());
    const std::string address = lab.Info("CLIENT_ADDR");
    const char* const names[] = {"sip", "audio_rtp", "audio_rtcp", "video_rtp", "video_rtcp"};
    const char* const ports[] = {"5062", "20004", "20001", "20008", "20005"};
    std::string expected = "{";
    for (size_t i = 0; i < std::size(names); ++i) {
        expected += std::string("\"") + names[i] + "\":{\"private\":\"" + address + ":" + ports[i] +
                    "\",\"public\":\"198.51.100.254:" + ports[i] + "\"},";
    }
    std::string out;
    EXPECT_EQ(lab.Nqpm({"profile", "--stun", lab.Info("STUN1"), "--no-upnp", "--sip-proxy",
                        "203.0.113.1:5060", "--media-proxy", "203.0.113.2", "--address",
                        address + ":5062", "--min-port", "20000", "--max-port", "20100",
                        "--ports-per-protocol", "2"},
                       &out),
              0);
    EXPECT_EQ(out, expected + "\"hresult\":\"0x00000000\"}\n");
    const auto d = listener->Receive();  // the first of the SIP mapping, from the mapped port
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(std::tuple(d->bytes, d->fromAddress, d->fromPort),
              std::tuple(std::vector<uint8_t>{0, 1, 2, 3}, 0xC63364FEu, 5062));  // .254
    // This thread, and the threads it starts, on the client host.
    platform::testing::NamedNetnsEntry client(lab.Info("CLIENT_NS"));
    ASSERT_TRUE(client.Entered());
    const auto start = Clock::now();
    EXPECT_FALSE(platform::SystemUpnpGatewayProbe().GatewayPresent());
    EXPECT_LT(MsSince(start), 2 * platform::kUpnpSearchMs);  // the search and a round trip or two
    OwnerWindow window;
    ASSERT_TRUE(window.CreateMessageWindow());
    auto detector = std::make_unique<UpnpDetector>();
    ASSERT_EQ(detector->Start(window.Handle(), kDetected, 0), S_OK);
    platform::Sleep(platform::kUpnpSearchMs / 5);  // into the search
    EXPECT_LT(DestroyAndDrain(window, detector), platform::kUpnpSearchMs + 500);
    EXPECT_TRUE(window.deliveries.empty());
    testsupport::RecordingSink sink;  // outlives the port manager
    testsupport::PortManagerWithFakeStun h;
    h.Connect(sink);
    ASSERT_EQ(h.Initialize(false, false), S_OK);
    ASSERT_EQ(lab.RunInClient({"ip", "route", "add", "10.60.0.0/24", "dev", "eth0"}), 0);
    ASSERT_TRUE(platform::RunMessageLoopUntil([&] { return sink.received.size() >= 2; }, kWaitMs));
    EXPECT_EQ(sink.received[1].type, PME_NETWORK_CHANGE);
}

}  // namespace
