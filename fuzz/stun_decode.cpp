// A received STUN datagram through CSTUNMessage::Decode.
#include <algorithm>

#include "fuzz/FuzzSupport.h"
#include "stun/STUNMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    stun::CSTUNMessage message;
    if (!message.Decode(data, size)) {
        return 0;
    }
    FUZZ_CHECK(size > stun::kSTUNHeaderSize &&
               message.m_messageLength == size - stun::kSTUNHeaderSize);
    // Each attribute read stands in the body as on the wire: type, declared length, 8 value bytes.
    for (const stun::STUNAddressAttribute* a :
         {&message.m_mappedAddress, &message.m_sourceAddress, &message.m_changedAddress,
          &message.m_reflectedFrom}) {
        const uint32_t words[3] = {
            uint32_t{a->m_type} << 16 | a->m_length,
            uint32_t{a->m_reserved} << 24 | uint32_t{a->m_family} << 16 | a->m_port, a->m_address};
        uint8_t wire[12];
        for (size_t i = 0; i < sizeof wire; ++i) {
            wire[i] = static_cast<uint8_t>(words[i / 4] >> (24 - 8 * (i % 4)));
        }
        const uint8_t* body = data + stun::kSTUNHeaderSize;
        FUZZ_CHECK(a->m_type == 0 ||
                   std::search(body, data + size, wire, wire + sizeof wire) != data + size);
    }
    // Never read, so never filled.
    FUZZ_CHECK(message.m_responseAddress.m_type == 0 && message.m_changeRequest.m_type == 0);
    return 0;
}
