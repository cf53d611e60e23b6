// The proxy's rewrites as tables of datagrams: internal address 10.0.0.5, client port 5062,
// public contact 203.0.113.7:40000, server 198.51.100.20:5060, internal endpoint 10.0.0.5:31000.
#include <gtest/gtest.h>

#include <climits>

#include "sipproxy/SipRewriter.h"
#include "sipproxy/SipText.h"

namespace {

using namespace sipproxy;

// Fills the six texts in the order SetTexts takes them: internal address, server host, server
// port, public contact, internal endpoint and public host.
void SetLabTexts(SipRewriter& r) {
    r.SetTexts(
        {"10.0.0.5", "198.51.100.20", 5060, "203.0.113.7:40000", "10.0.0.5:31000", "203.0.113.7"});
}

TEST(Rewrite, TableOfDatagramsBothWays) {
    const struct {
        // Chooses RewriteFromClient rather than RewriteFromServer.
        bool fromClient;
        bool registered;  // the client 10.0.0.5:5062 is known already
        std::string in, out;
    } cases[] = {
        {true, false,  // a Via without port stays
         "REGISTER sip:1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9\r\n"
         "Contact: <sip:10.0.0.5:5062>\r\n\r\n",
         "REGISTER sip:1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9\r\n"
         "Contact: <sip:10.0.0.5:5062>\r\n\r\n"},
        {true, true,
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.5:31000;branch=z9\r\n"
         "Contact: \"Bob\" <sip:bob@10.0.0.5:5062>;expires=60\r\nContent-Length: 0\r\n\r\n",
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 198.51.100.20:5060;branch=z9\r\n"
         "Contact: <sip:203.0.113.7:40000>\r\nContent-Length: 0\r\n\r\n"},
        {true, true,  // a digit at the ninth byte makes a response
         "BYE sip:5000@198.51.100.20 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5:31000;branch=z9\r\n\r\n",
         "BYE sip:5000@198.51.100.20 SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.20:5060;branch=z9\r\n"
         "\r\n"},
        {true, true,
         "OPTIONS sip:x SIP/2.0\r\nContact: <sip:203.0.113.7:5062>\r\n\r\n203.0.113.7:5062",
         "OPTIONS sip:x SIP/2.0\r\nContact: <sip:203.0.113.7:40000>\r\n\r\n203.0.113.7:5062"},
        {false, false, "NOTIFY sip:x SIP/2.0\r\nContact: <sip:203.0.113.7:40000>\r\n\r\n",
         "NOTIFY sip:x SIP/2.0\r\nContact: <sip::0>\r\n\r\n"},
        {false, true,
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.5:31000;received=198.51.100.20;x\r\n"
         "Record-Route: <sip:198.51.100.20;lr>\r\nVia: SIP/2.0/UDP 198.51.100.20\r\n"
         "Call-ID: 1-42@198.51.100.20\r\ni: 2@198.51.100.20;x\r\n\r\n",
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.5:31000;received=198.51.100.20;x\r\n"
         "Record-Route: <sip:10.0.0.5:31000;lr>\r\nVia: SIP/2.0/UDP 10.0.0.5:31000\r\n"
         "Call-ID: 1-42@198.51.100.20\r\ni: 2@198.51.100.20;x\r\n\r\n"},
        {false, true,
         "M sip:x SIP/2.0\r\n\r\n203.0.113.7:40000 198.51.100.20:5060 198.51.100.20;lr",
         "M sip:x SIP/2.0\r\n\r\n203.0.113.7:40000 198.51.100.20:5060 198.51.100.20;lr"},
        {true, false, "STOP\r\n", "STOP\r\n"},
        {false, false, "STOP\r\n", "STOP\r\n"},
        {true, false, "REGISTER sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5:5062",
         "REGISTER sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 203.0.113.7:40000"},
        {true, false,
         "INVITE sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5:5062;b\r\n"
         "Content-Length:  22\r\nl:22\r\n\r\nc=IN IP4 10.0.0.5:5062",
         "INVITE sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 203.0.113.7:40000;b\r\n"
         "Content-Length:  26\r\nl:26\r\n\r\nc=IN IP4 203.0.113.7:40000"},
        {true, false, "INVITE sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5:5062;b\r\nl: 999\r\n\r\nv",
         "INVITE sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 203.0.113.7:40000;b\r\nl: 999\r\n\r\nv"},
    };
    // Each case gets a fresh rewriter, so nothing learned in one case reaches the next. Registered
    // cases seed the client as a REGISTER would.
    for (const auto& c : cases) {
        SipRewriter r;
        SetLabTexts(r);
        if (c.registered) {
            r.SetClient(ClientEndpoint{"10.0.0.5", 5062});
        }
        EXPECT_EQ(c.fromClient ? r.RewriteFromClient(c.in) : r.RewriteFromServer(c.in), c.out);
    }
}

TEST(Rewrite, RegisterTeachesTheClientOthersDoNot) {
    // One rewriter handles all three messages. The INVITE leaves the client unknown, and each
    // REGISTER replaces it with the port from its Via: first 5062, then 5070.
    SipRewriter r;
    SetLabTexts(r);
    for (const auto& [method, port, learned] : {std::tuple{"INVITE", "5999", 0},
                                                {"REGISTER", "5062", 5062},
                                                {"REGISTER", "5070", 5070}}) {
        r.RewriteFromClient(std::string(method) + " sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5:" +
                            port + ";branch=z9\r\n\r\n");
        EXPECT_EQ(std::pair(r.Client().m_clientAddress, r.Client().m_clientPort),
                  std::pair(std::string(learned ? "10.0.0.5" : ""), learned));
    }
}

TEST(SipText, ReplacementsSplitHostPortAndIsRegister) {
    // Replaces non-overlapping matches from left to right: in aaa the first aa becomes b and the
    // lone a stays. A replacement that contains the pattern is not searched again, and an empty
    // pattern changes nothing.
    EXPECT_EQ(ReplaceAll("a-a", "a", "aa"), "aa-aa");
    EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(ReplaceBareHost("abc;abc;", "", "x"), "abc;abc;");
    // p ends with ; so that only a host followed by a parameter matches, and r inserts port 9
    // before that ;.
    const std::string p = "1.2.3.4;", r = "5.6.7.8:9;";
    EXPECT_EQ(ReplaceBareHost("<sip:1.2.3.4;lr>", p, r), "<sip:5.6.7.8:9;lr>");
    // Kept: at positions 0 and 1, as a value, at the end, before a port or ;dstport.
    for (const char* kept : {"1.2.3.4;x", " 1.2.3.4;x", "a=1.2.3.4;x", "ab 1.2.3.4;",
                             "ab 1.2.3.4;:", "ab 1.2.3.4;;dstport"}) {
        EXPECT_EQ(ReplaceBareHost(kept, p, r), kept);
    }
    // Only the Call-ID line keeps its host; a replacement holding its pattern is not searched.
    EXPECT_EQ(ReplaceBareHost(
                  "x\r\ni : a@1.2.3.4;b\r\nVia: 1.2.3.4;c 1.2.3.4;d\r\nno colon 1.2.3.4;e", p, r),
              "x\r\ni : a@1.2.3.4;b\r\nVia: 5.6.7.8:9;c 5.6.7.8:9;d\r\nno colon 5.6.7.8:9;e");
    EXPECT_EQ(ReplaceBareHost("ab 1.2.3.4;x 1.2.3.4;y", p, "x1.2.3.4;"),
              "ab x1.2.3.4;x x1.2.3.4;y");
    // With no port the result is 5060. A port that is not a number gives 0, and one too large for
    // an int saturates at INT32_MAX.
    EXPECT_EQ(SplitHostPort("198.51.100.20").port, 5060);
    EXPECT_EQ(SplitHostPort("198.51.100.20:5070").port, 5070);
    EXPECT_EQ(SplitHostPort("198.51.100.20:5070").host, "198.51.100.20");
    EXPECT_EQ(SplitHostPort("h:x").port, 0);
    EXPECT_EQ(SplitHostPort("h:99999999999999999999").port, INT32_MAX);
    // The match is case-sensitive: both the lower-case method and the shorter REGISTE fail.
    EXPECT_TRUE(IsRegister("REGISTER"));
    EXPECT_FALSE(IsRegister("REGISTE"));
    EXPECT_FALSE(IsRegister("register sip:x"));
}

}  // namespace
