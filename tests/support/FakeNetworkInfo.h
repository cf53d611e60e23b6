// Interfaces, addresses and gateways as a test describes them, for the objects it is given to.
#pragma once

#include <string>
#include <vector>

#include "platform/netinfo.h"

namespace testsupport {

class FakeNetworkInfo : public platform::NetworkInfo {
  public:
    // One interface with this primary address and default gateway (empty: none).
    void AddInterface(const std::string& address, const std::string& gateway);

    bool Adapters(std::vector<platform::AdapterInfo>& out) override {
        out = adapters;
        return ok;
    }
    bool AddressTable(std::vector<platform::AddressRow>& out) override;
    int UdpInDatagrams(uint32_t& count) override {
        count = udpInDatagrams;
        return udpError;
    }

    std::vector<platform::AdapterInfo> adapters;
    bool ok = true;
    uint32_t udpInDatagrams = 42;
    int udpError = 0;
};

}  // namespace testsupport
