/*
 * Checks DecideDiscovery against a table. Each row builds a STUN result list, optional addresses
 * learnt by an earlier discovery, and local IPs. The decision's output is flattened to
 * "topology|private|public|server|flags" and compared with the row's string. For example, the row
 * "equal results keep the first" has two restricted-cone entries and gives topology 4, private A,
 * public P, the SIP server and the S flag.
 */
#include <gtest/gtest.h>

#include "portmanager/DiscoveryDecision.h"
#include "stun/STUNResults.h"
#include "tests/portmanager/port_mapping_test_support.h"

namespace {

using Answer = portmanager::DiscoveryInput::Answer;
using namespace stun;
using namespace portmanager::testing;

struct Row {
    const char* what;
    Answer answer;
    std::vector<STUNResultEntry> entries;
    bool knownBefore;  // 192.0.2.99 and 203.0.113.50 learnt by an earlier discovery
    std::vector<uint32_t> localIps;
    // topology|private|public|SIP server|S (STUN addresses in use) U (UPnP); per NAT: LabBehaviour
    const char* expected;
    // Only the second row sets this; every other row leaves STUN enabled.
    bool stunDisabled = false;
};

TEST(DiscoveryDecision, EveryAnswerGivesItsTopologyAddressesAndRecommendations) {
    // clang-format off
    const Row rows[] = {
        {"gateway keeps the addresses", Answer::UpnpGateway, {}, true, {A},
         "9|192.0.2.99|203.0.113.50|sip|U"},
        {"no gateway, STUN disabled", Answer::NoUpnpGateway, {}, false, {A},
         "0|192.0.2.10|192.0.2.10|media|", true},
        {"nothing to discover with keeps a known private address", Answer::NoDiscovery, {}, true,
         {A}, "0|192.0.2.99|192.0.2.99|media|"},
        {"unclassified first entry stays chosen", Answer::StunResults,
         {{A, STUN_RESULT_UNKNOWN, 0}, {B, STUN_RESULT_OPEN, Q}}, false, {A},
         "0|192.0.2.10|192.0.2.10|media|"},
        {"equal results keep the first", Answer::StunResults,
         {{A, STUN_RESULT_RESTRICTED_CONE_NAT, P}, {B, STUN_RESULT_RESTRICTED_CONE_NAT, Q}}, false,
         {A}, "4|192.0.2.10|198.51.100.7|sip|S"},
        {"blocked falls back to the first local address", Answer::StunResults,
         {{B, STUN_RESULT_BLOCKED, kNoPublicAddress}}, false, {A, B}, "8|192.0.2.10|192.0.2.10|media|"},
        {"blocked without any local address", Answer::StunResults,
         {{B, STUN_RESULT_BLOCKED, kNoPublicAddress}}, false, {}, "8|||media|"},
        {"empty list", Answer::StunResults, {}, false, {A}, "0|192.0.2.10|192.0.2.10|media|"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        STUNResultList list;
        // count tells the decision how many entries are valid, and std::copy fills the fixed
        // entries array, so a row must fit within that array.
        list.count = static_cast<int32_t>(r.entries.size());
        std::copy(r.entries.begin(), r.entries.end(), list.entries);
        const auto known = [&](const char* ip) {
            // Without knownBefore both addresses are nullopt, as on a first discovery.
            return r.knownBefore ? std::optional<std::string>(ip) : std::nullopt;
        };
        const auto out =
            portmanager::DecideDiscovery({r.answer, &list, r.stunDisabled, "sip", "media",
                                          known("192.0.2.99"), known("203.0.113.50"), r.localIps});
        // Absent addresses print as empty text, so "8|||media|" means topology 8 with neither
        // address and no flags.
        const std::string seen = std::to_string(out.topology) + "|" + out.privateIp.value_or("") +
                                 "|" + out.publicIp.value_or("") + "|" + out.sipServer + "|" +
                                 (out.stunAddressesInUse ? "S" : "") + (out.upnpEnabled ? "U" : "");
        EXPECT_EQ(seen, r.expected);
    }
}

}  // namespace
