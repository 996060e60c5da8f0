// Messages as large as a real network carries them: every request the stack takes gets its whole
// answer (or a final refusal) and nothing of an unanswerable one stays in the tables; a datagram
// longer than the stack takes is dropped whole; a carrier's route set is copied whole.
#include <gtest/gtest.h>

#include "sip_peer.h"
#include "sip_stack.h"

namespace {

int live_transactions()
{
    int n = 0;
    for (const auto& t : g_sSipTrans) n += t.use;
    return n;
}

// The request text with its header line name replaced by "name: value".
std::string with_header(std::string req, const std::string& name, const std::string& value)
{
    const size_t at = req.find("\r\n" + name + ":");
    EXPECT_NE(at, std::string::npos) << name;
    const size_t end = req.find("\r\n", at + 2);
    return req.replace(at + 2, end - at - 2, name + ": " + value);
}

std::string pad(size_t n, char c = 'a') { return std::string(n, c); }

using SizeTest = StackTest;

struct Oversized {
    const char* what;
    std::string method, to_tag;
    std::string header, value;   // the header that makes the request (and its answer) long
    const char* want;
};

TEST_F(SizeTest, LongRequestsOfStrangersAreAnsweredWholeAndKeepNothing)
{
    const int stack_port = port, peer_port = peer.port();
    const std::string from = "<sip:300@127.0.0.1:" + std::to_string(peer_port) + ">;tag=far1";
    const std::string via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer_port) + ";branch=z9hG4bKlong";
    const Oversized rows[] = {
        {"an OPTIONS with a From parameter of 2100 bytes", "OPTIONS", "", "From", from + ";x=" + pad(2100), "SIP/2.0 200 OK"},
        {"a BYE of 2.3 KB for no dialog", "BYE", "nope", "From", from + ";x=" + pad(2300),
         "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"an OPTIONS whose Via is 2.3 KB", "OPTIONS", "", "Via", via + ";x=" + pad(2300), "SIP/2.0 200 OK"},
        {"an OPTIONS near the largest datagram", "OPTIONS", "", "From", from + ";x=" + pad(7600), "SIP/2.0 200 OK"},
        {"an INFO for no dialog near the largest datagram", "INFO", "nope", "From", from + ";x=" + pad(7600),
         "SIP/2.0 481 Call/Transaction Does Not Exist"},
    };
    // More of them than the table has transactions: none may hold one.
    for (int i = 0; i < kSipMaxTrans + 40; ++i) {
        const Oversized& r = rows[i % std::size(rows)];
        std::string req = peer_request(r.method, stack_port, peer_port, "big-" + std::to_string(i) + "@10.9.9.9", i + 1,
                                       "z9hG4bKbig" + std::to_string(i), r.to_tag);
        req = with_header(req, r.header, r.value);
        ASSERT_LE(req.size(), 8191u) << r.what;
        peer.send(req, port);
        const std::string got = peer.next(1000);
        ASSERT_EQ(start_line(got), r.want) << r.what << " #" << i;
        EXPECT_EQ(header(got, r.header), r.value) << r.what << ": copied whole";
        EXPECT_EQ(live_transactions(), 0) << r.what;
    }
    EXPECT_TRUE(g_reports.empty());
    // The lines' own traffic still finds the table free.
    g_on_report = answer_call;
    peer.send(peer_request("INVITE", port, peer.port(), "after@127.0.0.1", 1, "z9hG4bKafter", "", "", kPeerSdp), port);
    EXPECT_FALSE(peer.next_starting("SIP/2.0 200").empty());
    EXPECT_EQ(count_reports(200), 1);
}

TEST_F(SizeTest, ADatagramLongerThanTheStackTakesIsDroppedWhole)
{
    // Read cut at the receive buffer it would parse as an OPTIONS of its own; it is not answered
    // and leaves nothing, and the next datagram is read from its own start.
    std::string req = peer_request("OPTIONS", port, peer.port(), "huge@10.9.9.9", 1, "z9hG4bKhuge");
    req = with_header(req, "Call-ID", "huge@10.9.9.9") + pad(65000 - req.size(), ' ');
    for (size_t len : {8192u, 20000u, 65000u}) {
        peer.send(req.substr(0, len), port);
        EXPECT_EQ(peer.next(300), "") << len;
        EXPECT_EQ(live_transactions(), 0);
    }
    peer.send(peer_request("OPTIONS", port, peer.port(), "small@10.9.9.9", 1, "z9hG4bKsmall"), port);
    const std::string got = peer.next(1000);
    EXPECT_EQ(start_line(got), "SIP/2.0 200 OK");
    EXPECT_EQ(header(got, "Call-ID"), "small@10.9.9.9");
}

TEST_F(SizeTest, TheAnswerToACallThroughACarriersPathCopiesEveryRoute)
{
    // Five Record-Routes of a carrier's path (an INVITE of 2.1 KB): the 200 with the gateway's
    // SDP carries all five in order, and the gateway's BYE goes through them.
    std::string extra;
    std::vector<std::string> routes;
    for (int i = 0; i < 5; ++i) {
        routes.push_back("<sip:127.0.0.1:" + std::to_string(peer.port()) + ";lr;ftag=far1;hop=" + std::to_string(i)
                         + ";did=" + pad(206, static_cast<char>('a' + i)) + ">");
        extra += "Record-Route: " + routes.back() + "\r\n";
    }
    for (int i = 0; i < 4; ++i)   // the proxies of the path
        extra += "Via: SIP/2.0/UDP 10.1.1." + std::to_string(i + 1) + ";branch=z9hG4bK" + pad(90, static_cast<char>('k' + i)) + "\r\n";
    const std::string invite = peer_request("INVITE", port, peer.port(), "carrier@127.0.0.1", 1, "z9hG4bKcarrier", "", extra, kPeerSdp);
    ASSERT_GT(invite.size(), 2048u);
    g_on_report = answer_call;
    peer.send(invite, port);
    const std::string ok = peer.next_starting("SIP/2.0 200");
    ASSERT_FALSE(ok.empty());
    ASSERT_GT(ok.size(), 2048u);
    std::vector<std::string> copied;
    for (size_t at = ok.find("\r\nRecord-Route: "); at != std::string::npos; at = ok.find("\r\nRecord-Route: ", at + 2))
        copied.push_back(ok.substr(at + 16, ok.find("\r\n", at + 2) - at - 16));
    EXPECT_EQ(copied, routes);
    EXPECT_NE(ok.find("\r\n\r\nv=0"), std::string::npos);
    const std::string tag = param(header(ok, "To"), "tag");
    peer.send(peer_request("ACK", port, peer.port(), "carrier@127.0.0.1", 1, "z9hG4bKcarrierack", tag), port);
    ASSERT_TRUE(pump_until([] { return count_reports(204) == 1; }, 1000));
    LIBSIP_Send(208, g_reports.back().chn);
    const std::string bye = peer.next_starting("BYE");
    ASSERT_FALSE(bye.empty());
    std::vector<std::string> via;
    for (size_t at = bye.find("\r\nRoute: "); at != std::string::npos; at = bye.find("\r\nRoute: ", at + 2))
        via.push_back(bye.substr(at + 9, bye.find("\r\n", at + 2) - at - 9));
    EXPECT_EQ(via, routes);
}

TEST_F(SizeTest, CSeqNumbersAreReadOverTheirWholeRange)
{
    const struct {
        const char* cseq;
        bool answered;
    } rows[] = {
        {"1", true}, {"999999999", true}, {"1000000000", true}, {"2147483647", true},
        {"2147483648", false}, {"99999999999999999999", false},
    };
    int n = 0;
    for (const auto& r : rows) {
        ++n;
        std::string req = peer_request("OPTIONS", port, peer.port(), "cseq-" + std::to_string(n) + "@10.9.9.9", 1,
                                       "z9hG4bKcseq" + std::to_string(n));
        req = with_header(req, "CSeq", std::string(r.cseq) + " OPTIONS");
        peer.send(req, port);
        const std::string got = peer.next(r.answered ? 1000 : 300);
        if (r.answered) {
            EXPECT_EQ(start_line(got), "SIP/2.0 200 OK") << r.cseq;
            EXPECT_EQ(header(got, "CSeq"), std::string(r.cseq) + " OPTIONS");
        } else {
            EXPECT_EQ(got, "") << r.cseq << " is beyond what a CSeq may be";
        }
    }
    EXPECT_EQ(live_transactions(), 0);
}

}  // namespace
