// The Win32 services behind platform/: IP Helper answers and notifications, and Winsock's
// behaviour after a port-unreachable. Where Wine is known to answer differently from Windows,
// the test detects it and skips with the reason; on Windows the same test must pass.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/kernel.h"
#include "platform/net.h"
#include "platform/netchange.h"
#include "platform/netinfo.h"
#include "tests/support/os/process.h"

namespace {

using platform::testing::UnderWine;

constexpr uint32_t kLoopback = 0x7F000001;

platform::Socket BoundUdp(uint16_t* port) {
    platform::Socket s = platform::OpenUdpSocket();
    EXPECT_TRUE(s.IsValid());
    EXPECT_TRUE(platform::BindSocket(s.Get(), kLoopback, 0));
    EXPECT_TRUE(platform::GetSocketName(s.Get(), nullptr, port));
    return s;
}

TEST(Win32NetworkChanges, WatcherIsArmedAndQuietWithoutAChange) {
    platform::NetworkChangeWatcher watcher;
    ASSERT_TRUE(watcher.IsOpen());
    EXPECT_EQ(platform::WaitReadable(watcher.Descriptor(), 100), platform::WaitResult::Timeout);
    const platform::NetworkChanges changes = watcher.Read();
    EXPECT_FALSE(changes.addresses || changes.routes || changes.failed);
}

TEST(Win32NetworkInfo, BestInterfaceOfLoopbackIsTheLoopbackInterface) {
    std::vector<platform::AddressRow> rows;
    ASSERT_TRUE(platform::SystemNetworkInfo().AddressTable(rows));
    uint32_t loopbackIndex = 0;
    for (const auto& row : rows) {
        if (row.hostAddress == kLoopback) {
            loopbackIndex = row.interfaceIndex;
        }
    }
    ASSERT_NE(loopbackIndex, 0u) << "no 127.0.0.1 in the address table";
    uint32_t index = 0;
    ASSERT_EQ(platform::SystemRouteLookup().BestInterface(platform::HostToNet32(kLoopback), &index),
              0);
    if (index != loopbackIndex && UnderWine()) {
        GTEST_SKIP() << "Wine's GetBestInterface answers the default interface (" << index
                     << ") for 127.0.0.1, not the loopback one (" << loopbackIndex << ")";
    }
    EXPECT_EQ(index, loopbackIndex);
}

TEST(Win32NetworkInfo, UdpCounterCountsADatagramReceived) {
    uint16_t port = 0;
    platform::Socket receiver = BoundUdp(&port);
    uint32_t before = 0;
    ASSERT_EQ(platform::SystemNetworkInfo().UdpInDatagrams(before), 0);
    platform::Socket sender = platform::OpenUdpSocket();
    ASSERT_EQ(platform::SendTo(sender.Get(), "x", 1, kLoopback, port), 1);
    ASSERT_EQ(platform::WaitSocketReadable(receiver.Get(), 2000), 1);
    char byte = 0;
    ASSERT_EQ(platform::ReceiveFrom(receiver.Get(), &byte, 1, nullptr, nullptr), 1);
    uint32_t after = 0;
    ASSERT_EQ(platform::SystemNetworkInfo().UdpInDatagrams(after), 0);
    EXPECT_GE(after - before, 1u);
}

// An unreachable port answered to an earlier datagram must not make the socket readable: the
// layer turns Windows' WSAECONNRESET reports off, as Linux never reports them unconnected.
TEST(Win32Sockets, PortUnreachableLeavesTheSocketQuiet) {
    uint16_t closedPort = 0;
    { platform::Socket probe = BoundUdp(&closedPort); }
    uint16_t port = 0;
    platform::Socket s = BoundUdp(&port);
    ASSERT_EQ(platform::SendTo(s.Get(), "x", 1, kLoopback, closedPort), 1);
    const int ready = platform::WaitSocketReadable(s.Get(), 300);
    if (ready == 1 && UnderWine()) {
        char byte = 0;
        const int n = platform::ReceiveFrom(s.Get(), &byte, 1, nullptr, nullptr);
        if (n == platform::kSocketError && platform::LastSocketError() == WSAEWOULDBLOCK) {
            GTEST_SKIP() << "Wine reports the port-unreachable as a readable socket whose "
                            "receive fails with WSAEWOULDBLOCK";
        }
    }
    EXPECT_EQ(ready, 0);
}

TEST(Win32Sockets, WaitForADatagramEndsWhenTheOwnerStops) {
    uint16_t port = 0;
    platform::Socket s = BoundUdp(&port);
    int result = 1;
    int error = 0;
    platform::Thread waiter;
    ASSERT_TRUE(waiter.Start([&] {
        result = platform::WaitSocketReadable(s.Get(), -1);
        error = platform::LastSocketError();
    }));
    platform::Sleep(100);
    waiter.Stop();
    EXPECT_EQ(result, platform::kSocketError);
    EXPECT_EQ(error, platform::kErrInterrupted);
}

// On an owned thread the look-up is the asynchronous one that its owner's stop can end.
TEST(Win32Sockets, NamesResolveOnCallersAndOwnedThreads) {
    uint32_t direct = 0;
    ASSERT_EQ(platform::ResolveHostNameNet("localhost", &direct), 0);
    EXPECT_EQ(platform::NetToHost32(direct), kLoopback);
    int result = -1;
    uint32_t owned = 0;
    platform::Thread resolver;
    ASSERT_TRUE(
        resolver.Start([&] { result = platform::ResolveHostNameNet("localhost", &owned); }));
    resolver.Join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(platform::NetToHost32(owned), kLoopback);
    // Asked to stop, the look-up is cancelled and reads as interrupted.
    ASSERT_TRUE(resolver.Start([&] {
        platform::Sleep(60000);
        result = platform::ResolveHostNameNet("localhost", &owned);
    }));
    resolver.Stop();
    EXPECT_EQ(result, platform::kErrInterrupted);
}

}  // namespace
