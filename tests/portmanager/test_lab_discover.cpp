// `nqpm` on the lab's client host against the real stund behind each NAT, and miniupnpd.
#include <gtest/gtest.h>

#include "tests/support/Json.h"
#include "tests/support/NatLab.h"

namespace {

enum class Seen { kClient, kBox, kNothing };  // the client's host, from the server's side

struct Expectation {
    const char* behaviour;
    const char* result;  // the STUN verdict; the topology is its PMT_STUN_ counterpart
    // Printed by classify as "code", and used by discover as topology_code whenever no gateway is
    // present.
    int code;
    Seen seen;
    bool direct;  // the SIP proxy and the STUN suffix, else the media proxy
    bool upnp;    // a gateway in the lab
};

// Row indices are the test parameters. full-cone-nat appears twice: the last copy runs with a
// gateway, so its discovery reports topology 9 and no addresses.
const Expectation kBehaviours[] = {
    {"open", "OPEN", 1, Seen::kClient, true, false},
    {"full-cone-firewall", "FULL_CONE_FIREWALL", 2, Seen::kClient, true, false},
    {"symmetric-firewall", "SYMMETRIC_FIREWALL", 6, Seen::kClient, false, false},
    {"full-cone-nat", "FULL_CONE_NAT", 3, Seen::kBox, true, false},
    {"restricted-cone-nat", "RESTRICTED_CONE_NAT", 4, Seen::kBox, true, false},
    {"port-restricted-cone-nat", "PORT_RESTRICTED_CONE_NAT", 5, Seen::kBox, true, false},
    {"symmetric-nat", "SYMMETRIC_NAT", 7, Seen::kNothing, false, false},
    {"blocked", "BLOCKED", 8, Seen::kNothing, false, false},
    {"full-cone-nat", "FULL_CONE_NAT", 3, Seen::kBox, true, true},
};

constexpr const char* kSipProxy = "sip.example.net:5060";
constexpr const char* kMediaProxy = "media.example.net";

// A nonzero exit fails the test but the output is still returned, so the JSON check that follows
// also reports what was printed.
std::string NqpmOutput(const testsupport::NatLab& lab, std::vector<std::string> args) {
    std::string out;
    EXPECT_EQ(lab.Nqpm(std::move(args), &out), 0) << out;
    return out;
}

class LabBehaviour : public ::testing::TestWithParam<int> {};

TEST_P(LabBehaviour, ClassifyNamesItAndDiscoveryRecommendsForItOrForTheGateway) {
    if (!testsupport::NatLab::CanRun()) {
        GTEST_SKIP() << "needs root, nftables and stund";
    }
    const Expectation& e = kBehaviours[GetParam()];
    SCOPED_TRACE(std::string(e.behaviour) + (e.upnp ? " with a gateway" : ""));
    // UniqueName of the parameter gives each instance a lab of its own, and only the gateway row
    // is started with --upnp.
    testsupport::NatLab lab(
        testsupport::NatLab::UniqueName(GetParam()), e.behaviour,
        e.upnp ? std::vector<std::string>{"--upnp"} : std::vector<std::string>{});
    ASSERT_TRUE(lab.Up());
    const std::string client = lab.Info("CLIENT_ADDR");
    const std::string seen = e.seen == Seen::kBox ? lab.Info("PUBLIC_ADDR") : client;
    const nlohmann::json j = testsupport::ParseJson(
        NqpmOutput(lab, {"classify", "--stun", lab.Info("STUN1"), "--local", client}));
    // One local address gives exactly one result; public is JSON null when nothing was seen.
    EXPECT_EQ(j["results"],
              nlohmann::json::array({nlohmann::json{
                  {"local", client},
                  {"result", std::string("STUN_RESULT_") + e.result},
                  {"code", e.code},
                  {"public", e.seen == Seen::kNothing ? nlohmann::json() : nlohmann::json(seen)}}}))
        << j;
    // A first discovery that found a gateway has learnt no address.
    const nlohmann::json expected = {
        {"state", "PMS_COMPLETED"},
        {"topology",
         e.upnp ? "PMT_UPNP_ENABLED_NAT_OR_FIREWALL" : std::string("PMT_STUN_") + e.result},
        {"topology_code", e.upnp ? 9 : e.code},
        {"private", e.upnp ? "" : client},
        {"public", e.upnp ? "" : seen},
        {"recommended_sip_server", e.direct || e.upnp ? kSipProxy : kMediaProxy},
        {"recommended_upnp_enabled", e.upnp},
        {"client_name_suffix", e.direct && !e.upnp ? "STUN" : ""},
        {"recommended_port_manager", !e.upnp}};
    // Example for symmetric-nat (code 7, kNothing, not direct): topology PMT_STUN_SYMMETRIC_NAT,
    // private and public both the client address, the media proxy, no suffix, port manager
    // recommended.
    EXPECT_EQ(testsupport::ParseJson(
                  NqpmOutput(lab, {"discover", "--stun", lab.Info("STUN1"), "--sip-proxy",
                                   kSipProxy, "--media-proxy", kMediaProxy})),
              expected);
}

// One test instance runs for each of the nine rows.
INSTANTIATE_TEST_SUITE_P(Behaviours, LabBehaviour,
                         ::testing::Range(0, static_cast<int>(std::size(kBehaviours))));

}  // namespace
