// Profiles, mappings and their keep-alives, observed by real sockets on loopback.
#include <gtest/gtest.h>

#include <tuple>
#include <utility>

#include "platform/message.h"
#include "tests/portmanager/port_mapping_test_support.h"
#include "tests/support/FakeNetworkInfo.h"
#include "tests/support/PortManagerDoubles.h"

namespace {

using namespace portmanager::testing;
using testsupport::RecordingSink;

struct Mapping {
    HRESULT hr;
    std::string privateAddress;
    LONG privatePort;
    std::string publicAddress;
    LONG publicPort;
    bool operator==(const Mapping&) const = default;
};

// Discovery found a full cone NAT for 127.0.0.1 (public 198.51.100.7); the SIP server listens.
class Profiles : public ::testing::Test {
  protected:
    void SetUp() override {
        net.AddInterface("127.0.0.1", "");
        const auto base = FindFreeWindow(24);
        ASSERT_TRUE(base.has_value()) << "no free window of loopback ports";
        minPort = *base;
        maxPort = *base + 20;
        sipPort = *base + 22;  // outside the pools
        const std::string sipServer = "127.0.0.1:" + std::to_string(sipServerSocket.Port());
        h.nextList.count = 1;
        h.nextList.entries[0] = {kLoopbackHost, stun::STUN_RESULT_FULL_CONE_NAT, 0xC6336407};
        h.Connect(sink);
        ASSERT_EQ(h.Initialize(false, true, sipServer.c_str(), "media.example.net"), S_OK);
        ASSERT_TRUE(platform::RunMessageLoopUntil([&] { return !sink.received.empty(); }, 5000));
        ASSERT_EQ(h.pm.As(&provider), S_OK);
    }

    // The addresses in a SAFEARRAY, passed as `vt` with elements of `size` bytes.
    HRESULT Enable(std::vector<std::string> addresses, LONG perProtocol = 2,
                   VARTYPE vt = VT_ARRAY | VT_BSTR, ULONG size = sizeof(BSTR)) {
        VARIANT v{};
        v.parray = MakeBstrArray(addresses);
        v.vt = vt;
        std::swap(v.parray->cbElements, size);
        const HRESULT hr =
            h.pm->OnBeforeEnableProfileEx(v, minPort, maxPort, perProtocol, VARIANT_FALSE);
        v.vt = VT_ARRAY | VT_BSTR;  // as made, to be freed
        std::swap(v.parray->cbElements, size);
        VariantClear(&v);
        return hr;
    }
    HRESULT EnableSip() { return Enable({"127.0.0.1:" + std::to_string(sipPort)}); }

    Mapping Get(LONG type) {
        BStr priv, pub;
        LONG privatePort = -1, publicPort = -1;
        const HRESULT hr = provider->GetMapping(BStr("").Get(), type, priv.Out(), &privatePort,
                                                pub.Out(), &publicPort);
        return {hr, priv.Utf8(), privatePort, pub.Utf8(), publicPort};
    }
    HRESULT Release(const Mapping& m) {
        return provider->ReleaseMapping(BStr(m.privateAddress).Get(), m.privatePort,
                                        BStr(m.publicAddress).Get(), m.publicPort);
    }
    HRESULT Register(const Mapping& m, uint16_t remotePort) {
        return provider->UpdateRemoteAddressEx(BStr("127.0.0.1").Get(), remotePort,
                                               BStr(m.privateAddress).Get(), m.privatePort,
                                               BStr(m.publicAddress).Get(), m.publicPort);
    }
    // The next keep-alive at the listener, pumping the loop the timer ticks through.
    void ExpectKeepAlive(LoopbackSocket& listener, LONG fromPort) {
        std::optional<LoopbackSocket::Datagram> d;
        platform::RunMessageLoopUntil([&] { return d || (d = listener.Receive(0)); }, 2000);
        ASSERT_TRUE(d.has_value()) << "no keep-alive arrived";
        EXPECT_EQ(std::tuple(d->bytes, d->fromAddress, d->fromPort),
                  std::tuple(std::vector<uint8_t>{0, 1, 2, 3}, kLoopbackHost, fromPort));
    }

    testsupport::FakeNetworkInfo net;
    RecordingSink sink;  // outlives the port manager
    LoopbackSocket sipServerSocket;
    testsupport::PortManagerWithFakeStun h{testsupport::ServicesWith(net)};
    ComPtr<IPortMappingProvider> provider;
    LONG minPort = 0, maxPort = 0;
    uint16_t sipPort = 0;
};

TEST_F(Profiles, EnableChecksItsArgumentsThenOnlyPrivateAddressesBecomeSipMappingsThatStay) {
    EXPECT_EQ(Enable({"127.0.0.1"}, 2, VT_BSTR), E_INVALIDARG);
    EXPECT_EQ(Enable({}), E_FAIL);                             // no address at all
    EXPECT_EQ(Enable({"192.0.2.99:5060"}), E_FAIL);            // none equal to the private address
    const int descriptors = platform::CountOpenDescriptors();  // none bound, then
    EXPECT_EQ(std::pair(Enable({"127.0.0.1"}, -1), platform::CountOpenDescriptors()),
              std::pair(E_INVALIDARG, descriptors));
    EXPECT_EQ(Enable({"127.0.0.1"}, 2, VT_ARRAY | VT_BSTR, 0), E_FAIL);  // elements not BSTRs
    maxPort = minPort + 4;  // room for two even ports: the spare pool takes both
    EXPECT_EQ(EnableSip(), E_FAIL);
    maxPort = minPort + 20;  // the client may retry
    ASSERT_EQ(EnableSip(), S_OK);
    ExpectKeepAlive(sipServerSocket, sipPort);
    EXPECT_EQ(EnableSip(), E_FAIL);  // already enabled
    EXPECT_EQ(h.pm->OnBeforeDisableProfile(), S_OK);
    // Again: only private addresses become SIP mappings; the first sends a keep-alive, and stays.
    LogCapture log;
    ASSERT_EQ(Enable({"192.0.2.99:5062", "127.0.0.1:" + std::to_string(sipPort), "127.0.0.1"}),
              S_OK);
    const auto lines = log.LinesOf("CAdvancedPortManager::OnBeforeEnableProfileEx");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.message.rfind("Adding SIP", 0) == 0; }),
              2);
    ExpectKeepAlive(sipServerSocket, sipPort);
    const Mapping sip = Get(SIP);
    ASSERT_EQ(sip, (Mapping{S_OK, "127.0.0.1", sipPort, "198.51.100.7", sipPort}));
    log.Clear();
    EXPECT_EQ(Release(sip), S_OK);  // not released
    EXPECT_EQ(Get(SIP), sip);
    EXPECT_EQ(Errors(log, "CAdvancedPortManager::ReleaseMapping"),
              (std::vector<std::string>{"MappedServiceEndpoint is SIP"}));
}

TEST_F(Profiles, MediaMappingsComeFromTheirPoolsAndReleasedPortsComeBackFirst) {
    ASSERT_EQ(EnableSip(), S_OK);
    // Past the spare pool's two even ports, in ascending order.
    const Mapping first = Get(AudioRTP);
    const Mapping second = Get(AudioRTP);
    ASSERT_EQ(first, (Mapping{S_OK, "127.0.0.1", minPort + 4, "198.51.100.7", minPort + 4}));
    EXPECT_EQ(std::pair(second.privatePort, Get(AudioRTCP).privatePort),
              std::pair(minPort + 6, minPort + 1));
    // The port handed out is free for the client to bind.
    EXPECT_TRUE(LoopbackSocket(static_cast<uint16_t>(first.privatePort)).IsBound());
    // Not registered for keep-alives: back to its pool, but not found in the media list.
    EXPECT_EQ(Release(first), E_FAIL);
    EXPECT_EQ(Get(AudioRTP).privatePort, first.privatePort);
    EXPECT_EQ(Get(AudioRTP).hr, E_FAIL);  // both handed out: the pool is empty

    // An unknown type writes nothing; a null out pointer fails.
    EXPECT_EQ(Get(7), (Mapping{S_OK, "", -1, "", -1}));
    BSTR pub = nullptr;
    LONG port = 0;
    EXPECT_EQ(provider->GetMapping(nullptr, AudioRTP, nullptr, &port, &pub, &port), E_POINTER);
    // Releasing a mapping nobody handed out logs both misses.
    LogCapture log;
    EXPECT_EQ(Release({S_OK, "127.0.0.1", 1, "198.51.100.7", 1}), E_FAIL);
    EXPECT_EQ(Errors(log, "CAdvancedPortManager::ReleaseMapping"),
              (std::vector<std::string>{"MappedServiceEndpoint not found in mapping pool",
                                        "MappedServiceEndpoint not found in media pool"}));
    h.pm->Shutdown();
    EXPECT_EQ(Get(VideoRTP).hr, E_FAIL);
    EXPECT_FALSE(log.LinesOf("CAdvancedPortManager::GetMapping").empty());
}

TEST_F(Profiles, RegisteredMappingIsSentOnceWithoutAProfileAndWithOneRefreshedUntilReleased) {
    LoopbackSocket early;  // no keep-alive timer yet to arm
    ASSERT_EQ(Register({S_OK, "127.0.0.1", sipPort, "198.51.100.7", sipPort}, early.Port()), S_OK);
    ExpectKeepAlive(early, sipPort);
    platform::RunMessageLoopUntil([] { return false; }, 400);
    EXPECT_FALSE(early.Receive(0).has_value());
    ASSERT_EQ(EnableSip(), S_OK);
    ExpectKeepAlive(sipServerSocket, sipPort);
    const Mapping media = Get(AudioRTP);
    // Bound as a Linux client must for keep-alives to share the port.
    LoopbackSocket client(static_cast<uint16_t>(media.privatePort), true);
    ASSERT_TRUE(client.IsBound());
    LoopbackSocket remote;
    ASSERT_EQ(Register(media, remote.Port()), S_OK);
    ASSERT_EQ(Register(media, remote.Port()), S_OK);
    for (int i = 0; i < 4; ++i) {  // two at once, and a full tick 200 ms later
        ExpectKeepAlive(remote, media.privatePort);
    }
    ExpectKeepAlive(sipServerSocket, sipPort);
    EXPECT_EQ(Release(media), S_OK);
    EXPECT_EQ(Release(media), S_OK);  // the second registration was still there
    EXPECT_EQ(Release(media), E_FAIL);
    // Another registration triggers a tick: only it and SIP are refreshed now.
    const Mapping other = Get(AudioRTCP);
    LoopbackSocket otherRemote;
    ASSERT_EQ(Register(other, otherRemote.Port()), S_OK);
    ExpectKeepAlive(otherRemote, other.privatePort);
    ExpectKeepAlive(otherRemote, other.privatePort);
    ExpectKeepAlive(sipServerSocket, sipPort);
    EXPECT_FALSE(remote.Receive(300).has_value());
}

}  // namespace
