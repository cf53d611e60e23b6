// A port manager on loopback behind a NAT with the public address 127.0.0.2, its SIP profile on
// and its SIP server a loopback socket; a local SIP proxy to start with it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "portmanager/PortMapping.h"
#include "sipproxy/LocalSipProxy.h"
#include "tests/portmanager/port_mapping_test_support.h"
#include "tests/support/FakeNetworkInfo.h"
#include "tests/support/LeakCheck.h"
#include "tests/support/PortManagerDoubles.h"

namespace sipproxy::testing {

using portmanager::testing::LoopbackSocket;

// Copies the datagram's bytes into a string so that whole SIP messages, with their CR LF line
// ends, can be compared in one EXPECT_EQ.
inline std::string Text(const LoopbackSocket::Datagram& d) {
    return std::string(d.bytes.begin(), d.bytes.end());
}

// Members are built in declaration order and destroyed in reverse. So net exists before h is made
// from ServicesWith(net), and sink and server are destroyed only after proxy and h.
class ProxyFixture : public ::testing::Test {
  protected:
    // Needs 24 free loopback ports from base. The profile's range is base to base+20 and the SIP
    // mapping is at base+22, so base 30000 gives 30000–30020 and 30022. An empty sipServer means
    // this fixture's own loopback server socket.
    void SetUpPortManager(std::string sipServer = {}) {
        net.AddInterface("127.0.0.1", "");
        const auto base = portmanager::testing::FindFreeWindow(24);
        ASSERT_TRUE(base.has_value()) << "no free window of loopback ports";
        if (sipServer.empty()) {
            sipServer = "127.0.0.1:" + std::to_string(server.Port());
        }
        // The fake STUN answer is one entry that maps the loopback host through a full cone NAT to
        // publicHost.
        h.nextList.count = 1;
        h.nextList.entries[0] = {portmanager::testing::kLoopbackHost,
                                 stun::STUN_RESULT_FULL_CONE_NAT, publicHost};
        h.Connect(sink);
        ASSERT_EQ(h.Initialize(false, true, sipServer.c_str(), "media.lab.test"), S_OK);
        // The profile is enabled only once the sink has recorded a first event; after 5 s this
        // fails instead of hanging.
        ASSERT_TRUE(platform::RunMessageLoopUntil([&] { return !sink.received.empty(); }, 5000));
        VARIANT v{};
        v.vt = VT_ARRAY | VT_BSTR;
        // A SAFEARRAY holding one BSTR that names the SIP address; VariantClear frees it after the
        // call returns.
        v.parray = MakeBstrArray({"127.0.0.1:" + std::to_string(*base + 22)});
        ASSERT_EQ(h.pm->OnBeforeEnableProfileEx(v, *base, *base + 20, 2, VARIANT_FALSE), S_OK);
        VariantClear(&v);
        // Kept so that ServerReceive can tell the port manager's keep-alives, which are sent from
        // this port, apart from relayed traffic.
        sipMappingPort = static_cast<uint16_t>(*base + 22);
        ASSERT_EQ(CLocalSipProxy::CreateInstance(IID_ILocalSipProxy, proxy.GetVoidAddressOf()),
                  S_OK);
    }
    void SetUp() override { SetUpPortManager(); }

    HRESULT SetInternal(const char* address = "127.0.0.1") {
        BStr a(address);
        return proxy->put_InternalAddress(a.Get());
    }
    HRESULT StartProxy() {
        const HRESULT hr = SetInternal();
        return FAILED(hr) ? hr : proxy->Start(h.pm.Get(), 0, 0, VARIANT_FALSE);
    }
    std::string SenderEndpoint() {
        BStr e;
        EXPECT_EQ(proxy->get_SenderEndpoint(e.Out()), S_OK);
        return e.Utf8();
    }
    uint16_t InternalPort() {
        const std::string e = SenderEndpoint();
        return static_cast<uint16_t>(std::stoi(e.substr(e.find(':') + 1)));
    }
    // The next datagram to the server, past the keep-alives from the port manager's SIP mapping.
    std::optional<LoopbackSocket::Datagram> ServerReceive() {
        auto d = server.Receive();
        // Stops on an empty result or on the first datagram that is not the keep-alive payload
        // from sipMappingPort.
        while (d && d->fromPort == sipMappingPort &&
               std::ranges::equal(d->bytes, portmanager::kKeepAlive)) {
            d = server.Receive();
        }
        return d;
    }

    static void SendTo(LoopbackSocket& from, const std::string& text, uint16_t port) {
        platform::SendTo(from.Handle(), text.data(), text.size(),
                         portmanager::testing::kLoopbackHost, port);
    }

    // A REGISTER through the proxy and its 200 OK back, whose route names the server and
    // becomes the proxy; learns the proxy's external port.
    void ExpectRegisterRelayed(LoopbackSocket& client, const std::string& branch) {
        // The same at fills both Via and Contact, so one lambda builds what the client sends and
        // what the proxy must turn it into.
        const auto message = [&](const std::string& first, const std::string& at) {
            return first + "\r\nVia: SIP/2.0/UDP " + at + ";branch=" + branch +
                   "\r\nContact: <sip:alice@" + at + ">\r\nContent-Length: 0\r\n\r\n";
        };
        const std::string self = "127.0.0.1:" + std::to_string(client.Port());
        SendTo(client, message("REGISTER sip:lab.test SIP/2.0", self), InternalPort());
        const auto request = ServerReceive();
        ASSERT_TRUE(request.has_value()) << "the REGISTER did not reach the server";
        // The relayed REGISTER's source port is the proxy's external socket, and later sends from
        // the server go there.
        externalPort = request->fromPort;
        // The proxy must have written publicHost with its external port into both Via and Contact.
        const std::string contact = "127.0.0.2:" + std::to_string(externalPort);
        EXPECT_EQ(Text(*request), message("REGISTER sip:lab.test SIP/2.0", contact));
        const std::string ok = "SIP/2.0 200 OK\r\nRecord-Route: <sip:";
        // The Record-Route naming the server must come back naming the proxy's sender endpoint,
        // with Via and Contact holding the client's own address again.
        SendTo(server, message(ok + "127.0.0.1:" + std::to_string(server.Port()) + ";lr>", contact),
               externalPort);
        const auto answer = client.Receive();
        ASSERT_TRUE(answer.has_value()) << "the 200 OK did not reach the client";
        EXPECT_EQ(Text(*answer), message(ok + SenderEndpoint() + ";lr>", self));
    }

    testsupport::FakeNetworkInfo net;
    testsupport::RecordingSink sink;
    LoopbackSocket server;
    testsupport::PortManagerWithFakeStun h{testsupport::ServicesWith(net)};
    uint32_t publicHost = 0x7F000002;
    uint16_t sipMappingPort = 0;
    uint16_t externalPort = 0;
    ComPtr<ILocalSipProxy> proxy;
};

}  // namespace sipproxy::testing
