// The classic STUN codec; responses built byte by byte, apart from one captured from stund.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/NetUtils.h"
#include "platform/net.h"
#include "stun/STUNMessage.h"
#include "stun/STUNTransaction.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StunBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using stun::CSTUNMessage;
using Response = testsupport::StunResponse;

constexpr uint32_t kLoopback = 0x7F000001;

// stund 0.97 from 127.23.45.1:3478 to 127.0.0.1:56362: MAPPED, SOURCE, CHANGED, 0x0020, SERVER.
const char kStundAnswerHex[] =
    "01010044e39d259e051394df1887c997ea5df880000100080001dc2a7f000001"
    "0004000800010d967f172d010005000800010d977f172d020020000800013fb79c9d259f"
    "80220010566f766964612e6f726720302e393700";

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

using Slot = std::tuple<int, int, int, uint32_t, int>;
Slot SlotOf(const stun::STUNAddressAttribute& a) {
    return {a.m_type, a.m_length, a.m_family, a.m_address, a.m_port};
}

// Exactly this size on the heap: a read past the end is an ASan error.
bool DecodeExact(CSTUNMessage& m, Bytes copy) {
    return m.Decode(copy.empty() ? nullptr : copy.data(), copy.size());
}

Bytes Encode(const CSTUNMessage& m) {
    uint8_t buffer[64];
    return Bytes(buffer, buffer + m.Encode(buffer, sizeof buffer));
}

TEST(STUNMessageEncode, WritesExactRequestBytes) {
    const struct {
        CSTUNMessage request;
        const char* lengthAndBody;  // in hex; the id goes in between
    } cases[] = {
        {stun::MakeBindingRequest(false, false), "0000"},  // no CHANGE-REQUEST at all
        {stun::MakeBindingRequest(true, false), "00080003000400000004"},
        {stun::MakeBindingRequest(false, true), "00080003000400000002"},
        {stun::MakeBindingRequest(true, true), "00080003000400000006"},
        // CHANGE-REQUEST first, then RESPONSE-ADDRESS.
        {stun::MakeResponseAddressRequest(0x7F000002, 45678),
         "00140003000400000006000200080001b26e7f000002"},
    };
    for (auto [m, lengthAndBody] : cases) {
        SCOPED_TRACE(lengthAndBody);
        std::memset(m.m_transactionId, 0xBB, sizeof m.m_transactionId);
        // Read-only slots are never written.
        m.m_mappedAddress = {stun::STUN_MAPPED_ADDRESS, 8, 0, 1, 1, 1};
        m.m_sourceAddress = {stun::STUN_SOURCE_ADDRESS, 8, 0, 1, 1, 1};
        m.m_changedAddress = {stun::STUN_CHANGED_ADDRESS, 8, 0, 1, 1, 1};
        m.m_reflectedFrom = {stun::STUN_REFLECTED_FROM, 8, 0, 1, 1, 1};
        const Bytes expected = FromHex("0001" + std::string(lengthAndBody).insert(4, 32, 'b'));
        EXPECT_EQ(Encode(m), expected);
        // One byte short of room: nothing is claimed written.
        Bytes small(expected.size() - 1);
        EXPECT_EQ(m.Encode(small.data(), small.size()), 0u);
    }
    // Presence means the slot type equals the attribute's own code.
    CSTUNMessage m = stun::MakeResponseAddressRequest(1, 1);
    std::swap(m.m_changeRequest.m_type, m.m_responseAddress.m_type);
    EXPECT_EQ(Encode(m).size(), 20u);
}

// Cut anywhere: with the header length made to match, accepted exactly at attribute boundaries.
TEST(STUNMessageDecode, TruncatedStundAnswers) {
    const Bytes whole = FromHex(kStundAnswerHex);
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        CSTUNMessage m;
        EXPECT_EQ(DecodeExact(m, part), cut == whole.size());
        if (cut >= 4) {
            part[3] = static_cast<uint8_t>(cut - 20);
        }
        EXPECT_EQ(DecodeExact(m, part),
                  cut == 32 || cut == 44 || cut == 56 || cut == 68 || cut == 88);
    }
}

TEST(STUNMessageDecode, KeepsTheRightValues) {
    CSTUNMessage m;
    // A header length one short, or an address attribute too short for its 8 bytes: refused.
    EXPECT_FALSE(DecodeExact(m, Response().Address(1, 1, 5).Build(-1)));
    EXPECT_FALSE(DecodeExact(m, Response().Attr(0xB, {}).Build()));
    // The later of two MAPPED-ADDRESS attributes wins, also in an error response.
    ASSERT_TRUE(DecodeExact(
        m, Response(0x0111).Address(1, 0x0A000001, 1).Address(1, 0x0A000002, 2).Build()));
    EXPECT_EQ(SlotOf(m.m_mappedAddress), Slot(1, 8, 1, 0x0A000002, 2));
    // An unknown attribute is stepped over by its declared length, odd or 0.
    ASSERT_TRUE(DecodeExact(m, Response()
                                   .Attr(0x8022, {'a', 'b', 'c'})
                                   .Address(4, 0xC0A80001, 3478)
                                   .Attr(0x8020, {})
                                   .Build()));
    EXPECT_EQ(SlotOf(m.m_sourceAddress), Slot(4, 8, 1, 0xC0A80001, 3478));
    // REFLECTED-FROM is read, RESPONSE-ADDRESS and CHANGE-REQUEST not; no earlier parse stays.
    ASSERT_TRUE(DecodeExact(m, Response()
                                   .Address(2, 0x01010101, 11)
                                   .Attr(3, {0, 0, 0, 6})
                                   .Address(0xB, 0x02020202, 22)
                                   .Build()));
    EXPECT_EQ(std::make_tuple(m.m_responseAddress.m_type, m.m_changeRequest.m_type,
                              m.m_sourceAddress.m_type),
              std::make_tuple(0, 0, 0));
    EXPECT_EQ(SlotOf(m.m_reflectedFrom), Slot(0xB, 8, 1, 0x02020202, 22));
    // An address attribute always takes 8 value bytes and 12 in all, whatever it declares.
    ASSERT_TRUE(DecodeExact(
        m, Response().Address(1, 0x03030303, 33, 0).Address(5, 0x04040404, 44).Build()));
    EXPECT_EQ(SlotOf(m.m_mappedAddress), Slot(1, 0, 1, 0x03030303, 33));
    EXPECT_EQ(SlotOf(m.m_changedAddress), Slot(5, 8, 1, 0x04040404, 44));
}

// Each address attribute is logged at info, an unknown one not. Presence compares each of the
// three slots with its own code, so REFLECTED-FROM stands in for none of them.
TEST(STUNMessageDecode, TheStundAnswerHasTheMandatoryAttributesAndEachIsLogged) {
    testsupport::LogCapture capture;
    CSTUNMessage m;
    ASSERT_TRUE(DecodeExact(m, FromHex(kStundAnswerHex)));
    EXPECT_EQ(std::make_tuple(m.m_messageType, m.m_messageLength), std::make_tuple(0x0101, 68));
    EXPECT_EQ(SlotOf(m.m_mappedAddress), Slot(1, 8, 1, 0x7F000001, 56362));
    EXPECT_EQ(SlotOf(m.m_changedAddress), Slot(5, 8, 1, 0x7F172D02, 3479));
    EXPECT_TRUE(m.HasMandatoryAttributes());
    for (stun::STUNAddressAttribute* slot :
         {&m.m_mappedAddress, &m.m_sourceAddress, &m.m_changedAddress}) {
        const uint16_t own = slot->m_type;
        slot->m_type = stun::STUN_REFLECTED_FROM;
        EXPECT_FALSE(m.HasMandatoryAttributes()) << own;
        slot->m_type = own;
    }
    ASSERT_TRUE(DecodeExact(m, Response().Address(0xB, 0x0A00000B, 65535).Build()));
    std::string logged;
    for (const testsupport::LogLine& line : capture.LinesOf("CSTUNMessage::RecvFrom")) {
        logged += line.level + " " + line.message + "; ";
    }
    EXPECT_EQ(
        logged,
        "INFO STUN_MAPPED_ADDRESS: 127.0.0.1:56362; INFO STUN_SOURCE_ADDRESS: 127.23.45.1:3478; "
        "INFO STUN_CHANGED_ADDRESS: 127.23.45.2:3479; INFO STUN_REFLECTED_FROM: 10.0.0.11:65535; ");
}

TEST(STUNMessageSocket, RecvFromTakesAtMost1024Bytes) {
    uint16_t clientPort = 0;
    uint16_t serverPort = 0;
    const platform::Socket client = foundation::CreateUdpSocket(kLoopback, &clientPort);
    const platform::Socket server = foundation::CreateUdpSocket(kLoopback, &serverPort);
    ASSERT_TRUE(client && server);
    for (const auto& [size, accepted] : {std::pair{1024, true}, {1025, false}}) {
        SCOPED_TRACE(size);
        const Bytes d = Response()
                            .Address(1, 0x01020304, 5)
                            .Attr(0x8022, Bytes(size - 20 - 12 - 4, 'p'))
                            .Build();
        ASSERT_EQ(platform::SendTo(server.Get(), d.data(), d.size(), kLoopback, clientPort), size);
        CSTUNMessage m;
        uint32_t from = 0;
        uint16_t fromPort = 0;
        EXPECT_EQ(m.RecvFrom(client.Get(), from, fromPort, 2000), accepted);
        if (accepted) {
            EXPECT_EQ(std::make_tuple(from, fromPort, m.m_mappedAddress.m_address),
                      std::make_tuple(kLoopback, serverPort, 0x01020304u));
        }
    }
    // Nothing queued: a time-out, the sender untouched, and everything cleared by the reset, with a
    // new id that rand() did not draw (the same seed before each draw would repeat it).
    CSTUNMessage m = stun::MakeResponseAddressRequest(1, 2);
    m.m_mappedAddress = m.m_sourceAddress = m.m_changedAddress = m.m_reflectedFrom =
        m.m_responseAddress;
    uint32_t from = 0xDEADBEEF;
    uint16_t fromPort = 7;
    std::srand(4242);
    EXPECT_FALSE(m.RecvFrom(client.Get(), from, fromPort, 50));
    std::srand(4242);
    const CSTUNMessage other;
    EXPECT_EQ(std::make_pair(from, fromPort), std::make_pair(0xDEADBEEFu, uint16_t{7}));
    EXPECT_NE(std::memcmp(m.m_transactionId, other.m_transactionId, 16), 0);
    EXPECT_EQ(std::make_tuple(m.m_messageType, m.m_messageLength, m.m_mappedAddress.m_type,
                              m.m_sourceAddress.m_type, m.m_changedAddress.m_type,
                              m.m_reflectedFrom.m_type),
              std::make_tuple(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(Encode(m).size(), 20u);
}

}  // namespace
