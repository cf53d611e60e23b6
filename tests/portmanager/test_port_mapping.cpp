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
        const auto base = testing::FindFreeWindow(4);
        ASSERT_TRUE(base.has_value());
        m_port = *base;
    }
    PortMapping MappingFrom(int32_t port, std::string address = kLoopback,
                            int32_t remotePort = -1) const {
        return PortMapping(
            MappedServiceEndpoint({std::move(address), port}, {"198.51.100.7", port}),
            {kLoopback, remotePort < 0 ? m_listener.Port() : remotePort});
    }
    int32_t NextSender() {
        const auto datagram = m_listener.Receive();
        return datagram ? datagram->fromPort : -1;
    }

    LogCapture m_log;
    LoopbackSocket m_listener;
    int32_t m_port = 0;
};

TEST_F(RefreshTest, EveryElementIsRefreshedInOrderAndWhatCannotBeSentIsSkippedSilently) {
    // A client holding the port without SO_REUSEADDR, which Linux shares with no one.
    const LoopbackSocket client(static_cast<uint16_t>(m_port + 3));
    ASSERT_TRUE(client.IsBound());
    std::vector<PortMapping> list = {MappingFrom(m_port),
                                     MappingFrom(0),
                                     MappingFrom(m_port, kLoopback, 0),
                                     MappingFrom(m_port, kLoopback, 65536),
                                     MappingFrom(m_port, "localhost"),  // not looked up
                                     MappingFrom(m_port + 3),
                                     MappingFrom(m_port + 1),
                                     MappingFrom(m_port + 2)};
    list.back().m_remote = {"255.255.255.255", 9};        // refused without SO_BROADCAST
    const int before = platform::CountOpenDescriptors();  // every keep-alive socket is closed
    RefreshPortMappings({});
    RefreshPortMappings(list);
    EXPECT_EQ(NextSender(), m_port);
    EXPECT_EQ(NextSender(), m_port + 1);
    EXPECT_EQ(platform::CountOpenDescriptors(), before);
    const std::string refresh = "PortMapping::Refresh: ";
    const std::string entered = "TRACE CAdvancedPortManager::RefreshPortMappings: Entered...";
    EXPECT_EQ(testing::Texts(m_log),
              (std::vector<std::string>{
                  entered, entered, "DEBUG " + refresh + "Succeeded - " + list[0].ToString(),
                  "DEBUG " + refresh + "Succeeded - " + list[6].ToString(),
                  "ERROR " + refresh + "Failed(" + std::to_string(kAccessDenied) + ") - " +
                      list[7].ToString()}));
}

}  // namespace
}  // namespace portmanager
