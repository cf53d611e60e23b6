// `nqpm profile` behind a real NAT: the five mappings are handed out and the SIP server's host
// receives the keep-alives from the NAT's public address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/net.h"
#include "tests/support/NatLab.h"
#include "tests/support/os/enter_netns.h"

namespace {

TEST(LabProfile, MappingsAreHandedOutAndTheSipServerReceivesKeepAlives) {
    if (!testsupport::NatLab::CanRun()) {
        GTEST_SKIP() << "needs root, nftables and stund";
    }
    testsupport::NatLab lab(testsupport::NatLab::UniqueName(21), "full-cone-nat");
    ASSERT_TRUE(lab.Up());
    // The socket is created inside the server's namespace and keeps that namespace after the entry
    // object leaves the scope.
    platform::Socket listener;
    {
        platform::testing::NamedNetnsEntry server(lab.Info("SERVER_NS"));
        ASSERT_TRUE(server.Entered());
        listener = platform::OpenUdpSocket();
        // The address and port match --sip-proxy, so the SIP mapping's keep-alives arrive here.
        ASSERT_TRUE(platform::BindSocket(listener.Get(), 0xCB007101, 5060));  // 203.0.113.1
    }
    const std::string client = lab.Info("CLIENT_ADDR");
    std::string out;
    // The ports are drawn from 20000 to 20100, two per protocol, and the JSON goes to out.
    EXPECT_EQ(lab.RunInClient(
                  {std::string(NQPM_BINARY_DIR) + "/bin/nqpm", "profile", "--stun",
                   lab.Info("STUN1"), "--no-upnp", "--sip-proxy", "203.0.113.1:5060",
                   "--media-proxy", "203.0.113.2", "--address", client + ":5062", "--min-port",
                   "20000", "--max-port", "20100", "--ports-per-protocol", "2", "--json"},
                  &out),
              0)
        << out;
    std::string expected = "{";
    for (const auto& [name, port] : {std::pair{"sip", "5062"},
                                     {"audio_rtp", "20004"},
                                     {"audio_rtcp", "20001"},
                                     {"video_rtp", "20008"},
                                     {"video_rtcp", "20005"}}) {
        // Each private address is the client with the port; the public one is the NAT's address
        // with the same port number.
        expected += std::string("\"") + name + "\":{\"private\":\"" + client + ":" + port +
                    "\",\"public\":\"198.51.100.254:" + port + "\"},";
    }
    // 0x00000000 is S_OK. Comparing the whole output also fixes the key order and the trailing
    // newline.
    EXPECT_EQ(out, expected + "\"hresult\":\"0x00000000\"}\n");

    // The first keep-alive of the SIP mapping crossed the NAT from the mapped port.
    ASSERT_EQ(platform::WaitSocketReadable(listener.Get(), 2000), 1);
    unsigned char buf[64];
    uint32_t from = 0;
    uint16_t fromPort = 0;
    const int n = platform::ReceiveFrom(listener.Get(), buf, sizeof buf, &from, &fromPort);
    // n is negative if the receive fails, and std::max then leaves the vector empty, so the
    // comparison still fails cleanly.
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + std::max(n, 0)),
              (std::vector<unsigned char>{0, 1, 2, 3}));
    EXPECT_EQ(from, 0xC63364FEu);  // 198.51.100.254
    // The source port is the SIP mapping's 5062, kept unchanged across the NAT.
    EXPECT_EQ(fromPort, 5062);
}

}  // namespace
