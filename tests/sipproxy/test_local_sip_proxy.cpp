// The local SIP proxy between loopback sockets and the port manager it starts with.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "platform/kernel.h"
#include "tests/sipproxy/proxy_test_support.h"
#include "tests/support/DnsLab.h"

namespace {

using sipproxy::testing::LoopbackSocket;
using sipproxy::testing::Text;
using Proxy = sipproxy::testing::ProxyFixture;

TEST_F(Proxy, SenderEndpointFollowsTheInternalSocketRelaysKeepsAliveDropsAndStartsAgain) {
    const size_t threads = testsupport::ProcessResources::Now().threads.size();
    EXPECT_EQ(proxy->Stop(), S_OK);  // before any Start
    EXPECT_EQ(SenderEndpoint(), ":0");
    EXPECT_EQ(proxy->put_InternalAddress(nullptr), E_POINTER);
    ASSERT_EQ(SetInternal(), S_OK);
    const std::string first = SenderEndpoint();
    ASSERT_EQ(first.rfind("127.0.0.1:", 0), 0u) << first;
    const int port = std::stoi(first.substr(10));
    EXPECT_TRUE(port >= 10000 && port <= 60000) << first;  // from the rotating sequence
    ASSERT_EQ(SetInternal(), S_OK);  // the old socket closed: the leak check sees it otherwise
    EXPECT_NE(SenderEndpoint(), first);
    BStr internal;
    EXPECT_EQ(proxy->get_InternalAddress(internal.Out()), S_OK);
    EXPECT_EQ(internal.Utf8(), "127.0.0.1");
    ASSERT_EQ(StartProxy(), S_OK);
    const std::string running = SenderEndpoint();
    EXPECT_EQ(SetInternal(), E_FAIL);
    EXPECT_EQ(SenderEndpoint(), running);
    EXPECT_EQ(proxy->Start(h.pm.Get(), 0, 0, VARIANT_FALSE), S_OK);  // running: nothing more
    EXPECT_EQ(testsupport::ProcessResources::Now().threads.size(), threads + 2);
    LoopbackSocket client;
    ExpectRegisterRelayed(client, "z9hG4bK1");
    EXPECT_NE(externalPort, InternalPort());
    // Dropped (counted below); a relay thread that ended on one would fail the REGISTER.
    SendTo(server, "STOP", externalPort);
    SendTo(server, "", externalPort);
    SendTo(server, std::string(5000, 'x'), externalPort);
    LoopbackSocket other;
    SendTo(other, "STOP", InternalPort());
    SendTo(client, "", InternalPort());
    ExpectRegisterRelayed(client, "z9hG4bK3");
    // Every thirty seconds the proxy keeps its own way to the server open.
    std::string keepAlive;
    const auto start = std::chrono::steady_clock::now();
    platform::RunMessageLoopUntil(
        [&] {
            const auto d = server.Receive(0);  // past the port manager's own keep-alives
            keepAlive = d && d->fromPort == externalPort ? Text(*d) : keepAlive;
            return !keepAlive.empty();
        },
        35000);
    EXPECT_EQ(keepAlive, "CONT");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(29));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(proxy->Stop(), S_OK);  // the threads count after they sent
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    const auto counts = static_cast<sipproxy::CLocalSipProxy*>(proxy.Get())->Counts();
    EXPECT_EQ(std::tuple(counts.toServer, counts.toClient, counts.dropped), std::tuple(2u, 2u, 5u));
    EXPECT_EQ(testsupport::ProcessResources::Now().threads.size(), threads);
    EXPECT_EQ(SenderEndpoint(), ":0");
    EXPECT_EQ(proxy->Stop(), S_OK);
    ASSERT_EQ(StartProxy(), S_OK);
    ExpectRegisterRelayed(client, "z9hG4bK4");
    proxy.Reset();  // while running: the final release stops it (the leak check counts threads)
}

struct LabProxyDns : sipproxy::testing::ProxyFixture {
    void SetUp() override {}
};

TEST_F(LabProxyDns, UnresolvableServerGivesEFailAndStartsNoThread) {
    NQPM_RUN_INSIDE_DNS_LAB("LabProxyDns.UnresolvableServerGivesEFailAndStartsNoThread")
    SetUpPortManager(std::string(testsupport::DnsLab::kUnknownName) + ":5070");
    const size_t threads = testsupport::ProcessResources::Now().threads.size();
    EXPECT_EQ(StartProxy(), E_FAIL);
    EXPECT_EQ(testsupport::ProcessResources::Now().threads.size(), threads);
}

}  // namespace
