/*
 * Checks two STUN helpers. FormatSTUNResults is checked against one entry per result value, a
 * count beyond the entries, a negative count and an out-of-range value. Its entries are
 * concatenated with no separator. GetListToken should return the index-th non-empty
 * comma-separated token, cut to the caller's buffer. Its probes cover empty tokens, blanks,
 * negative indexes, tiny capacities and null arguments.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "stun/STUNResults.h"

namespace {

using namespace stun;

// One entry of each value, each with its own addresses, so that entries cannot be mixed up.
TEST(FormatSTUNResults, EveryResultValueInOrderAndTheCountBounded) {
    STUNResultList list;
    // A default-constructed list formats to the empty string.
    EXPECT_EQ(FormatSTUNResults(list), "");
    const std::string each[kMaxSTUNResults] = {
        "private IP: 10.0.0.0, STUN_RESULT_UNKNOWN.",
        "private IP: 10.0.0.1, STUN_RESULT_OPEN: , public IP: 1.2.3.1",
        "private IP: 10.0.0.2, STUN_RESULT_FULL_CONE_FIREWALL: , public IP: 1.2.3.2",
        "private IP: 10.0.0.3, STUN_RESULT_FULL_CONE_NAT: , public IP: 1.2.3.3",
        "private IP: 10.0.0.4, STUN_RESULT_RESTRICTED_CONE_NAT: , public IP: 1.2.3.4",
        "private IP: 10.0.0.5, STUN_RESULT_PORT_RESTRICTED_CONE_NAT: , public IP: 1.2.3.5",
        "private IP: 10.0.0.6, STUN_RESULT_SYMMETRIC_FIREWALL: , public IP: 1.2.3.6",
        "private IP: 10.0.0.7, STUN_RESULT_SYMMETRIC_NAT: ",
        "private IP: 10.0.0.8, STUN_RESULT_BLOCKED: ",
        "private IP: 10.0.0.9, invalid STUN result!!!: ",
    };
    std::string all;
    // Entry i gets private 10.0.0.i, result i and public 1.2.3.i; for example, i = 3 yields the
    // FULL_CONE_NAT line with 1.2.3.3. SYMMETRIC_NAT, BLOCKED and the invalid value print no
    // public address.
    for (uint8_t i = 0; i < kMaxSTUNResults; ++i) {
        list.entries[i] = {0x0A000000u + i, i, 0x01020300u + i};
        all += each[i];
    }
    list.count = 1000;  // beyond the entries that exist: never read past them
    EXPECT_EQ(FormatSTUNResults(list), all);
    // A negative count formats to nothing.
    list.count = -3;
    EXPECT_EQ(FormatSTUNResults(list), "");
    list.count = 1;
    // A value beyond the known ones prints the same invalid text as 9.
    list.entries[0].stunResult = 255;
    EXPECT_EQ(FormatSTUNResults(list), "private IP: 10.0.0.0, invalid STUN result!!!: ");
}

// The buffer is prefilled with 'x', so a missing terminator would show up as trailing x's. The
// capacity can be smaller than the real buffer.
std::string Token(const char* list, int index, size_t capacity = 256) {
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_TRUE(GetListToken(list, index, buffer, capacity));
    return buffer;
}

TEST(GetListToken, SplitsLikeStrtokOnCommasAndCutsToTheBuffer) {
    EXPECT_EQ(Token(",,stun.example.net", 0), "stun.example.net");
    // Only one non-empty token exists, so index 1 still succeeds but yields an empty string.
    EXPECT_EQ(Token(",,stun.example.net", 1), "");
    EXPECT_EQ(Token("a, b", 0), "a");
    EXPECT_EQ(Token("a, b", 1), " b");  // blanks are kept
    EXPECT_EQ(Token("a,,b,", 1), "b");
    EXPECT_EQ(Token("", 0), "");
    EXPECT_EQ(Token("a,b", -1), "");
    // Cut to the buffer; missing arguments refused.
    EXPECT_EQ(Token("abcdef,g", 0, 4), "abc");
    // Capacity 1 leaves room only for the terminator.
    EXPECT_EQ(Token("abcdef,g", 1, 1), "");
    char buffer[4];
    EXPECT_FALSE(GetListToken(nullptr, 0, buffer, sizeof buffer));
    EXPECT_FALSE(GetListToken("a", 0, nullptr, 4));
    EXPECT_FALSE(GetListToken("a", 0, buffer, 0));
}

}  // namespace
