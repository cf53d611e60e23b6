/*
 * Exercises the socket and adapter helpers. It covers CreateUdpSocket drawing ports from a
 * RotatingPort sequence or binding an exact port, and ReceiveDatagram's timeout, sender report and
 * refusal of oversized datagrams. It also covers the UdpSocket wrapper's round trip and closed
 * state, gateway and address queries over a scripted adapter list, and GetIPByName inside a DNS
 * lab. Addresses and ports are written in host order here, and the UDP-in counter is read before
 * and after traffic.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "foundation/NetUtils.h"
#include "foundation/UdpSocket.h"
#include "platform/kernel.h"
#include "tests/support/DnsLab.h"
#include "tests/support/FakeNetworkInfo.h"
#include "tests/support/LogCapture.h"

namespace {

using foundation::CreateUdpSocket;
using foundation::GetIPByName;
using foundation::kAddressNone;
using foundation::ReceiveDatagram;
using foundation::SendDatagram;

// Host order, passed as is to CreateUdpSocket and compared with GetIPByName's result after
// NetToHost32.
constexpr uint32_t kLoopback = 0x7F000001;

// Reports 0 if the socket name can't be read.
uint16_t PortOf(const platform::Socket& s) {
    uint16_t port = 0;
    platform::GetSocketName(s.Get(), nullptr, &port);
    return port;
}

TEST(CreateUdpSocket, RotatingPortsContinueSkipTakenOnesAndWrapFrom60000To10000) {
    foundation::RotatingPort ports(40000);
    uint16_t first = 0;
    // The sequence starts at 40000 and takes the first free port from there, so first may be above
    // 40000.
    platform::Socket a(CreateUdpSocket(kLoopback, &first, ports));
    // A taken rotating candidate is skipped.
    foundation::RotatingPort again(first);
    uint16_t second = 0;
    platform::Socket b(CreateUdpSocket(kLoopback, &second, again));
    ASSERT_TRUE(a.IsValid() && b.IsValid());
    EXPECT_GE(first, 40000);
    EXPECT_GT(second, first);
    EXPECT_EQ(std::make_pair(PortOf(a), PortOf(b)), std::make_pair(first, second));
    // After a bind the sequence continues just past the port taken.
    EXPECT_EQ(again.Next(), second + 1);
    // An absent port still advances the sequence without reporting it.
    platform::Socket c(CreateUdpSocket(kLoopback, nullptr, again));
    EXPECT_GT(PortOf(c), second);
    // A taken exact port fails at once and leaves the sequence alone.
    uint16_t taken = first;
    EXPECT_FALSE(CreateUdpSocket(kLoopback, &taken, ports).IsValid());
    EXPECT_EQ(taken, first);
    // The sequence is still where a's bind left it: the failed exact request took nothing from it.
    EXPECT_EQ(ports.Next(), first + 1);
    foundation::RotatingPort wrapping(60000);
    platform::Socket probe(platform::OpenUdpSocket());
    // The probe binds 60000 to check that it is free, then closes so that the wrapping sequence
    // can take it.
    if (!platform::BindSocket(probe.Get(), kLoopback, 60000)) {
        GTEST_SKIP() << "port 60000 is in use on this machine";
    }
    probe.Close();
    uint16_t port = 0;
    platform::Socket s(CreateUdpSocket(kLoopback, &port, wrapping));
    EXPECT_EQ(port, 60000);
    // After 60000 the sequence wraps to 10000.
    EXPECT_EQ(wrapping.Next(), 10000);
}

TEST(ReceiveDatagram, TimesOutReportsTheSenderRefusesAnOversizedDatagramAndIsCounted) {
    uint32_t counted = 0;
    // Zero is success; the starting count is kept for the comparison at the end.
    ASSERT_EQ(foundation::QueryUdpInDatagrams(&counted), 0);
    uint16_t rxPort = 0;
    platform::Socket rx(CreateUdpSocket(kLoopback, &rxPort));
    uint16_t txPort = 0;
    platform::Socket tx(CreateUdpSocket(kLoopback, &txPort));
    char buf[10] = {};
    uint32_t from = 0xDEADBEEF;
    uint16_t fromPort = 0xBEEF;
    // A zero timeout returns 0 at once when nothing is queued.
    EXPECT_EQ(ReceiveDatagram(rx.Get(), buf, sizeof buf, &from, &fromPort, 0), 0);
    const uint64_t start = platform::GetTickCount64();
    EXPECT_EQ(ReceiveDatagram(rx.Get(), buf, sizeof buf, &from, &fromPort, 300), 0);
    const uint64_t spent = platform::GetTickCount64() - start;
    // About 300 of waiting, with slack above it for a busy machine.
    EXPECT_TRUE(spent >= 290 && spent < 1300) << spent;
    // A timeout leaves the sender outputs untouched.
    EXPECT_EQ(std::make_pair(from, fromPort), std::make_pair(0xDEADBEEFu, uint16_t{0xBEEF}));
    const char payload[] = {0, 1, 2, 3};
    ASSERT_EQ(SendDatagram(tx.Get(), payload, sizeof payload, kLoopback, rxPort), 4);
    ASSERT_EQ(ReceiveDatagram(rx.Get(), buf, sizeof buf, &from, &fromPort, 1000), 4);
    EXPECT_EQ(std::make_pair(from, fromPort), std::make_pair(kLoopback, txPort));
    EXPECT_EQ(std::string(buf, 4), std::string(payload, 4));
    const std::string big(100, 'b');
    SendDatagram(tx.Get(), big.data(), big.size(), kLoopback, rxPort);
    fromPort = 0;
    // A 100-byte datagram sent into 10 bytes is refused with a socket error rather than cut, and
    // the sender port isn't written.
    EXPECT_EQ(ReceiveDatagram(rx.Get(), buf, sizeof buf, &from, &fromPort, 1000),
              platform::kSocketError);
    EXPECT_EQ(std::make_pair(platform::LastSocketError(), fromPort),
              std::make_pair(platform::kErrMessageSize, uint16_t{0}));
    const uint32_t before = counted;
    ASSERT_EQ(foundation::QueryUdpInDatagrams(&counted), 0);
    // The system counter grew with the datagrams received above.
    EXPECT_GT(counted, before);
}

TEST(UdpSocket, RoundTripKeepsZeroBytesAndReportsTheEndpoints) {
    foundation::UdpSocket rx;
    // Port 0 lets the system choose.
    ASSERT_TRUE(rx.Open("127.0.0.1", 0, 0, false));
    EXPECT_NE(rx.LocalPort(), 0);
    EXPECT_EQ(rx.LocalAddressText() + " " + rx.LocalEndpointText(),
              "127.0.0.1 127.0.0.1:" + std::to_string(rx.LocalPort()));
    foundation::UdpSocket tx;
    ASSERT_TRUE(tx.Open());
    // Built with an explicit length so that the NUL bytes stay in the payload.
    const std::string payload("a\0b\0", 4);
    // SendTo resolves "localhost" itself.
    ASSERT_TRUE(tx.SendTo(payload, "localhost", rx.LocalPort()));
    std::string from;
    uint16_t fromPort = 0;
    EXPECT_EQ(rx.Receive(from, fromPort), payload);
    EXPECT_EQ(std::make_pair(from, fromPort),
              std::make_pair(std::string("127.0.0.1"), tx.LocalPort()));
    foundation::UdpSocket exact;  // the exact port is the only one tried
    EXPECT_FALSE(exact.Open("127.0.0.1", rx.LocalPort()) || exact.IsValid());
    // Closed: receives and sends nothing at once, names no address.
    rx.Close();
    EXPECT_EQ(
        std::make_tuple(rx.LocalPort(), rx.IsValid(), rx.LocalAddress(), rx.LocalAddressText()),
        std::make_tuple(uint16_t{0}, false, kAddressNone, std::string()));
    EXPECT_EQ(rx.Receive(from, fromPort), "");
    EXPECT_FALSE(rx.SendTo("x", kLoopback, 9));
}

TEST(AdapterQueries, GatewaysAddressesAndTheUdpCounterFromTheAdapterList) {
    testsupport::FakeNetworkInfo fake;
    fake.adapters = {{1, "lo", {"127.0.0.1"}, ""},
                     {2, "eth0", {"10.0.0.2", "10.0.0.3"}, "10.0.0.1"},
                     {3, "eth1", {"10.0.0.3"}, "10.0.0.254"},
                     {4, "eth2", {"192.0.2.5"}, ""},
                     {5, "eth4", {"192.0.2.5"}, "192.0.2.1"}};
    // The first adapter with a gateway whose primary address matches exactly; a secondary not.
    EXPECT_EQ(foundation::GetGatewayForLocalAddress("10.0.0.2", fake), "10.0.0.1");
    EXPECT_EQ(foundation::GetGatewayForLocalAddress("10.0.0.3", fake), "10.0.0.254");
    EXPECT_EQ(foundation::GetGatewayForLocalAddress("192.0.2.5", fake), "192.0.2.1");
    EXPECT_EQ(foundation::GetGatewayForLocalAddress("10.0.0.02", fake), "");
    std::string address = "x", gateway;
    // Index 4 is eth2, which has no gateway: the call returns false and leaves the output as it
    // was.
    EXPECT_FALSE(foundation::GetInterfaceAddressAndGateway(4, address, gateway, fake));
    EXPECT_EQ(address, "x");
    ASSERT_TRUE(foundation::GetInterfaceAddressAndGateway(3, address, gateway, fake));
    EXPECT_EQ(address + " " + gateway, "10.0.0.3 10.0.0.254");
    uint32_t count = 0;
    EXPECT_EQ(foundation::QueryUdpInDatagrams(&count, fake), 0);
    // 42 comes from the fake's counter.
    EXPECT_EQ(count, 42u);
    fake.udpError = 0x12345;
    // The error becomes a failure HRESULT in the Win32 facility that keeps only the low 16 bits:
    // 0x12345 keeps 0x2345, giving 0x80072345.
    EXPECT_EQ(static_cast<uint32_t>(foundation::QueryUdpInDatagrams(&count, fake)), 0x80072345u);
}

// A dotted quad is taken as is; names go to a name server of the test's own.
TEST(LabDns, UnknownNameGivesEachVariantsNotFoundValueWithoutLogging) {
    NQPM_RUN_INSIDE_DNS_LAB("LabDns.UnknownNameGivesEachVariantsNotFoundValueWithoutLogging")
    testsupport::LogCapture log;
    // A dotted quad is converted without a look-up, and the result is in network order.
    EXPECT_EQ(platform::NetToHost32(GetIPByName("10.1.2.3", kAddressNone)), 0x0A010203u);
    EXPECT_EQ(platform::NetToHost32(GetIPByName(testsupport::DnsLab::kKnownName)), kLoopback);
    EXPECT_EQ(GetIPByName(testsupport::DnsLab::kUnknownName), 0u);
    // An unknown name gives 0 by default, or the fallback passed in.
    EXPECT_EQ(GetIPByName(testsupport::DnsLab::kUnknownName, kAddressNone), kAddressNone);
    // A name that isn't found is not logged.
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
