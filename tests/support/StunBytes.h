// STUN responses written byte by byte, independently of the codec under test.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

// A response with the given id (A0..AF if none); Build's delta skews the header's length.
class StunResponse {
  public:
    using Bytes = std::vector<uint8_t>;
    explicit StunResponse(uint16_t type = 0x0101, const uint8_t* id = nullptr) {
        bytes_.reserve(64);  // spares GCC 12 a false overflow warning on the inserts
        Put16(type);
        Put16(0);
        for (int i = 0; i < 16; ++i) {
            bytes_.push_back(id != nullptr ? id[i] : static_cast<uint8_t>(0xA0 + i));
        }
    }
    StunResponse& Attr(uint16_t type, const Bytes& value) {
        Put16(type);
        Put16(static_cast<uint16_t>(value.size()));
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    // An IPv4 address attribute (reserved 0, family 1); address in host order.
    StunResponse& Address(uint16_t type, uint32_t address, uint16_t port, uint16_t declared = 8) {
        for (const uint32_t v :
             {uint32_t{type}, uint32_t{declared}, 1u, uint32_t{port}, address >> 16, address}) {
            Put16(static_cast<uint16_t>(v));
        }
        return *this;
    }
    Bytes Build(int delta = 0) const {
        Bytes b = bytes_;
        const auto length = static_cast<uint16_t>(static_cast<int>(b.size()) - 20 + delta);
        b[2] = static_cast<uint8_t>(length >> 8);
        b[3] = static_cast<uint8_t>(length);
        return b;
    }

  private:
    void Put16(uint16_t v) {
        bytes_.push_back(static_cast<uint8_t>(v >> 8));
        bytes_.push_back(static_cast<uint8_t>(v));
    }
    Bytes bytes_;
};

}  // namespace testsupport
