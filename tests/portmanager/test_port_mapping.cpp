// Mapping records, their placeholder socket and the keep-alive, observed on loopback.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <tuple>

#include "tests/portmanager/port_mapping_test_support.h"

namespace portmanager {
namespace {

#ifdef _WIN32
constexpr int kAccessDenied = 10013;  // WSAEACCES
#else
constexpr int kAccessDenied = EACCES;
#endif

using namespace testing;

// Held ports are refused as PortMappingPoolTest fills.
TEST(PortMapping, ReadsAsLoggedOpensNoNameOrWidePortAndRefreshSendsInOrderSkipsTheUnsendable) {
    MappedServiceEndpoint local({"10.1.2.3", 40000}, {"host.example", -1});
    local.m_socket = 7;  // not shown
    EXPECT_EQ(PortMapping(local, {"sip.example.org", 65536}).ToString(),
              "m_local=(m_private = (m_address= 10.1.2.3, m_port=40000), m_public=(m_address= "
              "host.example, m_port=-1)), m_remote=(m_address= sip.example.org, m_port=65536)");
    LogCapture log;
    LoopbackSocket listener;
    const auto base = FindFreeWindow(4);
    ASSERT_TRUE(listener.IsBound() && base.has_value());
    const int32_t port = *base;
    // A name is not looked up; a wide port must not wrap onto the free one.
    for (const auto& [address, at] : {std::pair{"localhost", port}, {kLoopback, port + 65536}}) {
        MappedServiceEndpoint e({address, at}, {"198.51.100.7", 9});
        e.m_socket = 7;
        EXPECT_FALSE(e.Open(false));
        EXPECT_EQ(std::tuple(e.m_socket, e.m_private.m_port, e.m_public.m_port),
                  std::tuple(platform::kInvalidSocket, at, 9));
    }
    const auto mapping = [&](int32_t from, std::string address = kLoopback, int32_t to = -1) {
        return PortMapping(
            MappedServiceEndpoint({std::move(address), from}, {"198.51.100.7", from}),
            {kLoopback, to < 0 ? listener.Port() : to});
    };
    // A client holding the port without SO_REUSEADDR, which Linux shares with no one.
    const LoopbackSocket client(static_cast<uint16_t>(port + 3));
    ASSERT_TRUE(client.IsBound());
    std::vector<PortMapping> list = {mapping(port),
                                     mapping(0),
                                     mapping(port, kLoopback, 0),
                                     mapping(port, kLoopback, 65536),
                                     mapping(port, "localhost"),  // not looked up
                                     mapping(port + 3),
                                     mapping(port + 1),
                                     mapping(port + 2)};
    list.back().m_remote = {"255.255.255.255", 9};        // refused without SO_BROADCAST
    const int before = platform::CountOpenDescriptors();  // every keep-alive socket is closed
    RefreshPortMappings({});
    RefreshPortMappings(list);
    for (const int32_t sender : {port, port + 1}) {
        const auto datagram = listener.Receive();
        EXPECT_EQ(datagram ? datagram->fromPort : -1, sender);
    }
    EXPECT_EQ(platform::CountOpenDescriptors(), before);
    const std::string refresh = "PortMapping::Refresh: ";
    const std::string entered = "TRACE CAdvancedPortManager::RefreshPortMappings: Entered...";
    EXPECT_EQ(Texts(log),
              (std::vector<std::string>{
                  entered, entered, "DEBUG " + refresh + "Succeeded - " + list[0].ToString(),
                  "DEBUG " + refresh + "Succeeded - " + list[6].ToString(),
                  "ERROR " + refresh + "Failed(" + std::to_string(kAccessDenied) + ") - " +
                      list[7].ToString()}));
}

}  // namespace
}  // namespace portmanager
