// Mapping records, their placeholder socket and the keep-alive, observed on loopback.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/net.h"
#include "portmanager/PortMapping.h"
#include "portmanager/PortMappingPool.h"
#include "tests/portmanager/port_mapping_test_support.h"

namespace portmanager {
namespace {

#ifdef _WIN32
constexpr int kAccessDenied = 10013;  // WSAEACCES
#else
constexpr int kAccessDenied = EACCES;
#endif

using testing::IsHeld;
using testing::kLoopback;
using testing::LogCapture;
using testing::LoopbackSocket;

TEST(PortMappingText, RecordsReadAsTheLogShowsThemWithoutTheSocket) {
    MappedServiceEndpoint local({"10.1.2.3", 40000}, {"host.example", -1});
    local.m_socket = 7;
    EXPECT_EQ(PortMapping(local, {"sip.example.org", 65536}).ToString(),
              "m_local=(m_private = (m_address= 10.1.2.3, m_port=40000), m_public=(m_address= "
              "host.example, m_port=-1)), m_remote=(m_address= sip.example.org, m_port=65536)");
}

TEST(MappedServiceEndpoint, OpenFailsWithoutLeavingASocket) {
    const auto base = testing::FindFreeWindow(3);
    ASSERT_TRUE(base.has_value());
    // No SO_REUSEADDR on the placeholder: a holder that allows reuse keeps it out too.
    const LoopbackSocket plainHolder(static_cast<uint16_t>(*base));
    const LoopbackSocket reuseHolder(static_cast<uint16_t>(*base + 1), true);
    ASSERT_TRUE(plainHolder.IsBound() && reuseHolder.IsBound());
    const int32_t freePort = *base + 2;
    const std::pair<std::string, int32_t> cases[] = {
        {kLoopback, *base},      {kLoopback, *base + 1},
        {"localhost", freePort},                                 // not looked up
        {kLoopback, -1},         {kLoopback, freePort + 65536},  // must not wrap onto a free port
    };
    const int before = platform::CountOpenDescriptors();
    for (const auto& [address, port] : cases) {
        SCOPED_TRACE(address + ":" + std::to_string(port));
        MappedServiceEndpoint mapping({address, port}, {"198.51.100.7", 9});
        EXPECT_FALSE(mapping.Open(false));
        EXPECT_EQ(mapping.m_socket, platform::kInvalidSocket);
        EXPECT_EQ(mapping.m_private.m_port, port);
        EXPECT_EQ(mapping.m_public.m_port, 9);
        EXPECT_EQ(platform::CountOpenDescriptors(), before);
    }
    EXPECT_FALSE(IsHeld(freePort));
}

class RefreshTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_listener.IsBound());
        const auto base = testing::FindFreeWindow(3);
        ASSERT_TRUE(base.has_value());
        m_port = *base;
    }
    PortMapping MappingFrom(int32_t port, std::string address = kLoopback) const {
        return PortMapping(
            MappedServiceEndpoint({std::move(address), port}, {"198.51.100.7", port}),
            {kLoopback, m_listener.Port()});
    }
    int32_t NextSender() {
        const auto datagram = m_listener.Receive();
        return datagram ? datagram->fromPort : -1;
    }

    LogCapture m_log;
    LoopbackSocket m_listener;
    int32_t m_port = 0;
};

TEST_F(RefreshTest, RefreshPortMappingsTracesAndRefreshesEveryElementInOrder) {
    std::vector<PortMapping> list = {MappingFrom(m_port), MappingFrom(0), MappingFrom(m_port + 1),
                                     MappingFrom(m_port + 2)};
    list[3].m_remote = {"255.255.255.255", 9};            // refused without SO_BROADCAST
    const int before = platform::CountOpenDescriptors();  // every keep-alive socket is closed
    RefreshPortMappings({});
    RefreshPortMappings(list);
    EXPECT_EQ(NextSender(), m_port);
    EXPECT_EQ(NextSender(), m_port + 1);
    EXPECT_EQ(platform::CountOpenDescriptors(), before);
    std::vector<std::string> lines;
    for (const auto& line : m_log.Lines()) {
        lines.push_back(line.level + " " + line.function + ": " + line.message);
    }
    const std::string refresh = "PortMapping::Refresh: ";
    const std::string entered = "TRACE CAdvancedPortManager::RefreshPortMappings: Entered...";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         entered, entered, "DEBUG " + refresh + "Succeeded - " + list[0].ToString(),
                         "DEBUG " + refresh + "Succeeded - " + list[2].ToString(),
                         "ERROR " + refresh + "Failed(" + std::to_string(kAccessDenied) + ") - " +
                             list[3].ToString()}));
}

TEST_F(RefreshTest, SkipsSilentlyWhatCannotBeSent) {
    const int32_t listener = m_listener.Port();
    // Last: a client holding the port without SO_REUSEADDR, which Linux shares with no one.
    const std::pair<std::string, int32_t> cases[] = {
        {kLoopback, 0}, {kLoopback, 65536}, {"localhost", listener}, {kLoopback, listener}};
    std::optional<LoopbackSocket> client;
    for (const auto& [address, remotePort] : cases) {
        SCOPED_TRACE(address + " -> " + std::to_string(remotePort));
        if (remotePort == listener && address == kLoopback) {
            ASSERT_TRUE(client.emplace(static_cast<uint16_t>(m_port)).IsBound());
        }
        m_log.Clear();
        PortMapping mapping = MappingFrom(m_port, address);
        mapping.m_remote.m_port = remotePort;
        mapping.Refresh();
        EXPECT_TRUE(m_log.Lines().empty());
        // One that must arrive: nothing came before it, without waiting for silence.
        MappingFrom(m_port + 2).Refresh();
        EXPECT_EQ(NextSender(), m_port + 2);
    }
}

}  // namespace
}  // namespace portmanager
