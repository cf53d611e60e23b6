/*
 * Numbers each added interface from 1, names it "fake" plus that number, and flattens every
 * adapter's addresses into rows.
 */
#include "tests/support/FakeNetworkInfo.h"

#include "platform/net.h"

namespace testsupport {

void FakeNetworkInfo::AddInterface(const std::string& address, const std::string& gateway) {
    const auto index = static_cast<uint32_t>(adapters.size() + 1);
    adapters.push_back({index, "fake" + std::to_string(index), {address}, gateway});
}

bool FakeNetworkInfo::AddressTable(std::vector<platform::AddressRow>& out) {
    out.clear();
    for (const auto& a : adapters) {
        for (const auto& address : a.addresses) {
            // Dotted text is turned into a host-order address, paired with its adapter's index.
            out.push_back({platform::NetToHost32(platform::InetAddrNet(address)), a.index});
        }
    }
    // The table is filled even when ok is false.
    return ok;
}

}  // namespace testsupport
