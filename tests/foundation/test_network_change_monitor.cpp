// The network change monitor with a double, the netlink parse, real changes in a namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/NetUtils.h"
#include "foundation/NetworkChangeMonitor.h"
#include "platform/netchange.h"
#include "tests/support/FakeNetworkInfo.h"
#include "tests/support/os/netns.h"

namespace {

using foundation::CNetworkChangeMonitor;

// The monitor's list, each address after a blank.
std::string List(const CNetworkChangeMonitor& monitor) {
    std::string text;
    for (uint32_t address : monitor.GetLocalIPs()) {
        text += " " + foundation::FormatHostAddress(address);
    }
    return text;
}

// The adapters as scripted, their addresses listed in the reverse order so that table order shows.
struct ReversedTable : testsupport::FakeNetworkInfo {
    bool AddressTable(std::vector<platform::AddressRow>& out) override {
        FakeNetworkInfo::AddressTable(out);
        std::reverse(out.begin(), out.end());
        return tableOk;
    }
    bool tableOk = true;
};

TEST(NetworkChangeMonitor, ListsTheFirstAddressOfEachInterfaceWithAGatewayInTableOrder) {
    ReversedTable info;
    // Each excluded address but the secondary one heads an adapter with a gateway.
    info.adapters = {{1, "lo5", {"127.0.0.5"}, "127.0.0.254"},
                     {2, "eth1", {"10.0.0.5", "10.0.0.6"}, "10.0.0.1"},
                     {3, "eth2", {"192.168.1.7"}, ""},
                     {4, "eth3", {"172.16.0.9"}, "172.16.0.1"},
                     {5, "lo", {"127.0.0.1"}, "127.0.0.254"},
                     {6, "any", {"0.0.0.0"}, "10.0.0.1"},
                     {7, "bcast", {"255.255.255.255"}, "10.0.0.1"}};
    CNetworkChangeMonitor monitor(info);
    EXPECT_TRUE(monitor.GetLocalIPs().empty());
    monitor.RefreshLocalIPs();
    EXPECT_EQ(List(monitor), " 172.16.0.9 10.0.0.5 127.0.0.5");
    // A failed query of either kind empties the list.
    for (bool* ok : {&info.tableOk, &info.ok}) {
        info.tableOk = info.ok = true;
        monitor.RefreshLocalIPs();
        ASSERT_NE(List(monitor), "");
        *ok = false;
        monitor.RefreshLocalIPs();
        EXPECT_TRUE(monitor.GetLocalIPs().empty());
    }
}

#ifndef _WIN32
// linux/rtnetlink.h values: tests include no system header.
constexpr uint16_t kNewLink = 16, kNewAddr = 20, kDelAddr = 21, kNewRoute = 24, kDelRoute = 25;
constexpr uint32_t kHeaderSize = 16;

// Netlink messages, padded to four bytes unless told otherwise; declared overrides the length.
struct Datagram {
    Datagram& Msg(uint16_t type, uint32_t payload, int64_t declared = -1, bool pad = true) {
        const uint32_t length =
            declared >= 0 ? static_cast<uint32_t>(declared) : kHeaderSize + payload;
        const size_t at = bytes.size();
        bytes.resize(at + kHeaderSize);
        std::memcpy(&bytes[at], &length, 4);
        std::memcpy(&bytes[at + 4], &type, 2);
        bytes.insert(bytes.end(), payload, 0xAB);
        bytes.resize(pad ? (bytes.size() + 3) / 4 * 4 : bytes.size());
        return *this;
    }
    std::vector<uint8_t> bytes;
};

TEST(NetworkChangeParse, NamesTheKindsOfEveryWholeMessageAndStopsAtABrokenOne) {
    const struct {
        const char* name;
        Datagram datagram;
        bool addresses, routes;
        size_t cut = 0;  // bytes taken off the end
    } cases[] = {
        {"link only", Datagram().Msg(kNewLink, 40), false, false},
        {"address, link, route", Datagram().Msg(kDelAddr, 8).Msg(kNewLink, 4).Msg(kDelRoute, 12),
         true, true},
        {"odd length is padded to the next message", Datagram().Msg(kNewLink, 3).Msg(kNewRoute, 5),
         false, true},
        {"last message without its padding", Datagram().Msg(kNewAddr, 3, -1, false), true, false},
        {"shorter than a header", Datagram().Msg(kNewAddr, 0), false, false, 1},
        {"length below the header", Datagram().Msg(kNewAddr, 8, kHeaderSize - 1), false, false},
        {"length beyond the datagram", Datagram().Msg(kNewAddr, 8, kHeaderSize + 9), false, false},
        {"a whole message, then a cut one",
         Datagram().Msg(kNewAddr, 8).Msg(kNewRoute, 8, kHeaderSize + 100), true, false},
        {"a whole message, then a stub", Datagram().Msg(kNewRoute, 8).Msg(kNewAddr, 0), false, true,
         10},
    };
    for (const auto& c : cases) {
        // Misaligned on purpose.
        std::vector<uint8_t> shifted(1);
        shifted.insert(shifted.end(), c.datagram.bytes.begin(), c.datagram.bytes.end() - c.cut);
        const auto changes = platform::ParseNetworkChanges(shifted.data() + 1, shifted.size() - 1);
        EXPECT_EQ(std::make_pair(changes.addresses, changes.routes),
                  std::make_pair(c.addresses, c.routes))
            << c.name;
    }
    const auto none = platform::ParseNetworkChanges(nullptr, 64);
    EXPECT_FALSE(none.addresses || none.routes);
}
#endif

// A veth pair in a namespace the test entered; sinks log "<sink><kind> <list>" per callback.
class LabNetworkChangeMonitor : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!platform::testing::IsRoot()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        ns_.emplace("nqmon");
        ASSERT_TRUE(ns_->IsValid() && ns_->Ip("link add v0 type veth peer name v1") &&
                    ns_->Ip("link set v0 up") && ns_->Ip("link set v1 up") && ns_->Enter());
        monitor_.emplace(platform::SystemNetworkInfo());
    }
    struct Sink : foundation::INetworkChangeSink {
        Sink(LabNetworkChangeMonitor* lab, std::string name) : lab(lab), name(std::move(name)) {}
        void OnLocalIPsChanged() override { lab->Record(name + "A"); }
        void OnRouteChanged() override { lab->Record(name + "R"); }
        LabNetworkChangeMonitor* lab;
        std::string name;
    };
    void Record(const std::string& entry) {
        const std::string line = entry + List(*monitor_);
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(line);
        logged_.notify_all();
    }
    bool WaitForLog(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return logged_.wait_for(lock, std::chrono::milliseconds(5000),
                                [&] { return log_.size() >= count; });
    }
    // Read unlocked only after Stop joined; destroyed in reverse, the monitor first.
    std::optional<platform::testing::ScopedNetns> ns_;
    std::mutex mutex_;
    std::condition_variable logged_;
    std::vector<std::string> log_;
    Sink a_{this, "a"}, b_{this, "b"}, never_{this, "never"};
    std::optional<CNetworkChangeMonitor> monitor_;
};

TEST_F(LabNetworkChangeMonitor, OnePassPerNotificationOverEverySinkAndStopInThePauseEndsIt) {
    // On-link, so it may exist before any address; makes the addresses of v0 count.
    ASSERT_TRUE(ns_->Ip("route add default via 10.99.0.1 dev v0 onlink"));
    auto& monitor = *monitor_;
    monitor.Subscribe(&a_);
    monitor.Subscribe(&b_);
    monitor.Subscribe(&a_);  // moves to the end: b is called first
    monitor.Subscribe(nullptr);
    monitor.Unsubscribe(&never_);
    monitor.Stop();  // idle: nothing to end
    const int descriptors = platform::CountOpenDescriptors();
    ASSERT_TRUE(monitor.Start());
    EXPECT_TRUE(monitor.GetLocalIPs().empty());
    std::vector<std::string> expected;
    // The command, then the passes ("<kind> <list>") it brings, each over b, then a.
    const auto step = [&](const std::string& command, const std::vector<std::string>& passes) {
        for (const std::string& kindAndList : passes) {
            expected.insert(expected.end(), {"b" + kindAndList, "a" + kindAndList});
        }
        return ns_->Ip(command) && WaitForLog(expected.size());
    };
    // A new address also adds routes: the address pass comes first, then one route pass.
    ASSERT_TRUE(step("addr add 10.99.0.10/24 dev v0", {"A 10.99.0.10", "R 10.99.0.10"}));
    std::vector<platform::AdapterInfo> adapters;  // each with its gateway and index
    ASSERT_TRUE(platform::SystemNetworkInfo().Adapters(adapters));
    std::string seen;
    for (const auto& a : adapters) {
        seen += " " + a.name + "[" + a.gateway + (a.index != 0 ? "]" : " no index]");
    }
    EXPECT_EQ(seen, " lo[] v0[10.99.0.1]");
    ASSERT_TRUE(step("route add 203.0.113.0/24 via 10.99.0.1", {"R 10.99.0.10"}));  // same list
    ASSERT_TRUE(step("route del default", {"R"}));
    ASSERT_TRUE(step("addr del 10.99.0.10/24 dev v0", {"A", "R"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(CNetworkChangeMonitor::kSettleMs + 500));
    monitor.Stop();
    EXPECT_EQ(log_, expected);
    // Stopped inside a settle pause: no pass then, none left over for the next Start.
    ASSERT_TRUE(ns_->Ip("route add default via 10.99.0.1 dev v0 onlink"));
    ASSERT_TRUE(monitor.Start());
    ASSERT_TRUE(ns_->Ip("addr add 10.99.0.10/24 dev v0"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well inside the pause
    const auto stopping = std::chrono::steady_clock::now();
    monitor.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(300));
    EXPECT_EQ(log_, expected) << "a pass ran after Stop";
    ASSERT_TRUE(monitor.Start());
    EXPECT_EQ(List(monitor), " 10.99.0.10");
    ASSERT_TRUE(monitor.Start());  // started already
    ASSERT_TRUE(step("route add 198.51.100.0/24 via 10.99.0.1", {"R 10.99.0.10"}));
    monitor.Stop();
    EXPECT_EQ(log_, expected);
    EXPECT_EQ(platform::CountOpenDescriptors(), descriptors);
}

}  // namespace
