// `nqpm` on the lab's client host against the real stund behind each NAT, and miniupnpd.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Json.h"
#include "tests/support/NatLab.h"

namespace {

enum class Seen { kClient, kBox, kNothing };  // the client's host, from the server's side

struct Expectation {
    const char* behaviour;
    const char* result;  // the STUN verdict; the topology is its PMT_STUN_ counterpart
    Seen seen;
    bool direct;  // the SIP proxy and the STUN suffix, else the media proxy
    bool upnp;    // a gateway in the lab
};

const Expectation kBehaviours[] = {
    {"open", "OPEN", Seen::kClient, true, false},
    {"full-cone-firewall", "FULL_CONE_FIREWALL", Seen::kClient, true, false},
    {"symmetric-firewall", "SYMMETRIC_FIREWALL", Seen::kClient, false, false},
    {"full-cone-nat", "FULL_CONE_NAT", Seen::kBox, true, false},
    {"restricted-cone-nat", "RESTRICTED_CONE_NAT", Seen::kBox, true, false},
    {"port-restricted-cone-nat", "PORT_RESTRICTED_CONE_NAT", Seen::kBox, true, false},
    {"symmetric-nat", "SYMMETRIC_NAT", Seen::kNothing, false, false},
    {"blocked", "BLOCKED", Seen::kNothing, false, false},
    {"full-cone-nat", "FULL_CONE_NAT", Seen::kBox, true, true},
    {"symmetric-nat", "SYMMETRIC_NAT", Seen::kNothing, false, true},
};

constexpr const char* kSipProxy = "sip.example.net:5060";
constexpr const char* kMediaProxy = "media.example.net";

nlohmann::json Nqpm(const testsupport::NatLab& lab, std::vector<std::string> args) {
    std::string out;
    args.insert(args.begin(), std::string(NQPM_BINARY_DIR) + "/bin/nqpm");
    args.push_back("--json");
    EXPECT_EQ(lab.RunInClient(args, &out), 0) << out;
    return testsupport::ParseJson(out);
}

class LabBehaviour : public ::testing::TestWithParam<int> {};

TEST_P(LabBehaviour, ClassifyNamesItAndDiscoveryRecommendsForItOrForTheGateway) {
    if (!testsupport::NatLab::CanRun()) {
        GTEST_SKIP() << "needs root, nftables and stund";
    }
    const Expectation& e = kBehaviours[GetParam()];
    testsupport::NatLab lab(
        testsupport::NatLab::UniqueName(GetParam()), e.behaviour,
        e.upnp ? std::vector<std::string>{"--upnp"} : std::vector<std::string>{});
    ASSERT_TRUE(lab.Up());
    const std::string client = lab.Info("CLIENT_ADDR");
    const std::string seen = e.seen == Seen::kBox ? lab.Info("PUBLIC_ADDR") : client;

    nlohmann::json j = Nqpm(lab, {"classify", "--stun", lab.Info("STUN1"), "--local", client});
    ASSERT_EQ(j["results"].size(), 1u) << j;
    EXPECT_EQ(j["results"][0]["local"], client) << j;
    EXPECT_EQ(j["results"][0]["result"], std::string("STUN_RESULT_") + e.result) << j;
    if (e.seen == Seen::kNothing) {
        EXPECT_TRUE(j["results"][0]["public"].is_null()) << j;
    } else {
        EXPECT_EQ(j["results"][0]["public"], seen) << j;
    }

    j = Nqpm(lab, {"discover", "--stun", lab.Info("STUN1"), "--sip-proxy", kSipProxy,
                   "--media-proxy", kMediaProxy});
    EXPECT_EQ(j["state"], "PMS_COMPLETED") << j;
    if (e.upnp) {  // a first discovery that found a gateway has learnt no address
        EXPECT_EQ(j["topology"], "PMT_UPNP_ENABLED_NAT_OR_FIREWALL") << j;
        EXPECT_EQ(j["topology_code"], 9) << j;
        EXPECT_EQ(j["private"], "") << j;
    } else {
        EXPECT_EQ(j["topology"], std::string("PMT_STUN_") + e.result) << j;
        EXPECT_EQ(j["private"], client) << j;
        EXPECT_EQ(j["public"], seen) << j;
    }
    EXPECT_EQ(j["recommended_sip_server"], e.direct || e.upnp ? kSipProxy : kMediaProxy) << j;
    EXPECT_EQ(j["client_name_suffix"], e.direct && !e.upnp ? "STUN" : "") << j;
    EXPECT_EQ(j["recommended_upnp_enabled"], e.upnp) << j;
    EXPECT_EQ(j["recommended_port_manager"], !e.upnp) << j;
}

INSTANTIATE_TEST_SUITE_P(Behaviours, LabBehaviour,
                         ::testing::Range(0, static_cast<int>(std::size(kBehaviours))),
                         [](const ::testing::TestParamInfo<int>& info) {
                             std::string name = kBehaviours[info.param].behaviour;
                             for (auto& c : name) {
                                 c = c == '-' ? '_' : c;
                             }
                             return name + (kBehaviours[info.param].upnp ? "_upnp" : "");
                         });

}  // namespace
