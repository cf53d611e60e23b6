// The echo protocol's texts and the result's texts and records, as a client reads them.
#include <gtest/gtest.h>

#include <climits>
#include <tuple>

#include "diagnostics/DiagnosticResult.h"
#include "diagnostics/EchoProtocol.h"

namespace {

using namespace diagnostics;

// Runs codes -1 through 43 so that each table is read past both ends; a code with no text comes
// back as its decimal number, as -1 and 2 show.
TEST(DiagnosticTexts, EveryRowOfBothTablesTheDecimalFallBackAndTheEndpointForm) {
    std::string errors, types;
    for (int32_t code = -1; code <= 43; ++code) {
        errors += ErrorText(code) + "|";
        // Test types are read only up to 13; the type table has already run out after 11.
        types += code <= 13 ? TestTypeText(code) + "|" : "";
    }
    // Codes 35 and 36 share one text, and so do 37 and 38, so a reader can't tell those codes
    // apart by their text alone.
    EXPECT_EQ(
        errors,
        "-1|Success|Test has not been run.|2|The network interface with the best route to the "
        "internet does not have a gateway configured.|This computer does not have a route to "
        "the Internet.|The ping test timed out.|6|Could not resolve the UDP Port 3478 Server "
        "Name.|Could not resolve multiple server names.|9|Could not contact the UDP Port 3478 "
        "Server.|11|12|13|Cannot connect to Echo Server.|Error sending Echo Server login "
        "request.|Error receiving Echo Server login reply.|17|18|19|20|21|22|23|24|25|26|UDP "
        "Send Failed.|UDP Recv Failed.|TCP Send Failed.|TCP Recv Failed.|No UDP or TCP reply "
        "received from Echo Server.|No UDP reply received for Echo Server.|No TCP reply "
        "received for Echo Server.|TCP echo reply received from was malformed.|UDP Data was "
        "changed on return from the Echo Server.|UDP Data was changed on return from the Echo "
        "Server.|UDP Data was changed en route to the Echo Server.|UDP Data was changed en "
        "route to the Echo Server.|Login to Echo Server timed out.|40|41|Unable to resolve "
        "Echo Server name.|43|");
    EXPECT_EQ(types,
              "-1|Interface Location Test|Gateway Ping Test|DNS Test|UDP Port 3478 Test|Echo Test|"
              "Echo Test/SIP|Echo Test/SIP Invite Request|Echo Test/SIP Invite Response|Echo "
              "Test/SIP Register Request|Echo Test/SIP Register Response|Echo Test/Media|Echo "
              "Test/Large Packet|12|13|");
    // With no endpoint the text is empty, without parentheses.
    EXPECT_EQ(EndpointText(), "");
    // The address is in host order and is printed as a dotted quad followed by the port:
    // 0xC0A80001 gives 192.168.0.1.
    EXPECT_EQ(EndpointText(InfoEndpoint{0xC0A80001, 7000}), "(192.168.0.1:7000)");
    // Two endpoints share one pair of parentheses and are separated by a comma with no blank.
    EXPECT_EQ(EndpointText(InfoEndpoint{0x7F000001, 40001}, InfoEndpoint{0x0A000002, 5060}),
              "(127.0.0.1:40001,10.0.0.2:5060)");
}

TEST(EchoProtocol, LoginReplyValuesAreUntrimmedTextsAndAtolNumbersAndTheMediaPayload) {
    EchoLogin login;
    // A zero return is success; values keep their leading blanks, so "Session-Id: s1" stores "
    // s1".
    EXPECT_EQ(ParseLoginReply("Status: 200\r\nSession-Id: s1\r\nSIP-Port: 70000x\r\n"
                              "Audio-RTP-Port:\t 5004\r\nAudio-RTCP-Port: 5005\r\n"
                              "Video-RTP-Port: 5006\r\nVideo-RTCP-Port: 5007",
                              login),
              0);
    // Ports come from atol: "70000x" parses as 70000 and the field holds 70000 cast to 16 bits,
    // 4464, while "\t 5004" gives 5004 because atol skips the whitespace.
    EXPECT_EQ(
        std::tuple(login.m_sessionId, login.m_sipPort, login.m_audioRtpPort, login.m_videoRtcpPort),
        std::tuple(" s1", static_cast<uint16_t>(70000), 5004, 5007));
    // Names are case-sensitive; a status needs its value.
    EXPECT_EQ(ParseLoginReply("status: 200\r\n", login), 17);
    // The value ends at the line break, so "20" fails as a status other than 200 and the stray "0"
    // on the next line doesn't join it.
    EXPECT_EQ(ParseLoginReply("Status: 20\r\n0", login), 18);
    // "Session-ID" differs in case from the name the parser wants, so the session id counts as
    // missing.
    EXPECT_EQ(ParseLoginReply("Status: 200\r\nSession-ID: x\r\n", login), 19);
    EXPECT_EQ(WithSessionId("no id here", "x"), "no id here");
    const std::string payload = MakeMediaPayload("0123456789");
    ASSERT_EQ(payload.size(), kMediaPayloadSize);
    // The filler after the Call-ID line follows the rule the next check spells out, the index with
    // its low bit set: position 22 gives 23, which is 0x17.
    EXPECT_EQ(payload.substr(0, 25), "Call-ID: 0123456789\r\n\x15\x17\x17\x19");
    EXPECT_EQ(static_cast<uint8_t>(payload[1397]), 0x75);  // 1397 | 1 = 0x575
    // Every filler byte is odd, so none is zero and the payload carries no NUL.
    EXPECT_EQ(payload.find('\0'), std::string::npos);
}

// A report needs an exact-case Content-Length line before the first blank line, and its payload
// starts right after that blank line.
TEST(EchoProtocol, ReportNeedsLengthLineAndBlankLine) {
    const struct {
        std::string_view text;
        long length;  // -1: not a report
        // The offset counts from the start of the text: "Content-Length: 5" is 17 bytes and two
        // line breaks make 21; an overflowing length saturates at LONG_MAX.
        size_t offset;
    } cases[] = {
        {"Content-Length: 5\r\n\r\nhello", 5, 21},
        {"X: y\r\nContent-Length:  12\r\nA: b\r\n\r\n", 12, 35},
        {"Content-Length: 5\r\n", -1, 0},
        {"Content-Length: 5", -1, 0},
        {"Content-length: 5\r\n\r\n", -1, 0},
        {"\r\n\r\nContent-Length: 5\r\n", -1, 0},
        {"Content-Length: 99999999999999999999999\r\n\r\n", LONG_MAX, 43},
    };
    for (const auto& c : cases) {
        const auto report = ParseEchoReport(c.text);
        // A missing report maps to -1 and offset 0, so one table covers both outcomes.
        EXPECT_EQ(report ? report->m_length : -1, c.length) << c.text;
        EXPECT_EQ(report ? report->m_payloadOffset : 0, c.offset) << c.text;
    }
}

}  // namespace
