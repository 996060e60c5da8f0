// Messages as large as a real network carries them: every request the stack takes gets its whole
// answer (or a final refusal) and nothing of an unanswerable one stays in the tables; a datagram
// longer than the stack takes is dropped whole; a carrier's route set is copied whole.
#include <gtest/gtest.h>

#include "sip_peer.h"
#include "sip_stack.h"

namespace {

// Sums the use field over the whole transaction table, client and server slots alike; the tests
// want 0 after each stateless answer, so any request that left a slot held shows up here.
int live_transactions()
{
    int n = 0;
    for (const auto& t : g_sSipTrans) n += t.use;
    return n;
}

// The request text with its header line name replaced by "name: value".
std::string with_header(std::string req, const std::string& name, const std::string& value)
{
    // The search includes the CRLF before the name and the colon after it, so the start line and a
    // longer header name sharing the prefix are never matched, and only the first such header is
    // replaced. For "\r\nCSeq: 1 OPTIONS\r\n", at points at that CR, end at the CRLF after the
    // value, and the span from at + 2 to end becomes "CSeq: 2147483648 OPTIONS".
    const size_t at = req.find("\r\n" + name + ":");
    EXPECT_NE(at, std::string::npos) << name;
    const size_t end = req.find("\r\n", at + 2);
    return req.replace(at + 2, end - at - 2, name + ": " + value);
}

// Counts only slots in use that are not client ones, so the gateway's own outgoing requests (a BYE
// still waiting for its answer) do not count.
int server_transactions()
{
    int n = 0;
    for (const auto& t : g_sSipTrans) n += t.use && !t.client;
    return n;
}

std::string pad(size_t n, char c = 'a') { return std::string(n, c); }

using SizeTest = StackTest;

// One oversized request: what labels failures, a to_tag of "nope" makes the request claim a dialog
// that does not exist, and want is the start line the stack must answer with.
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
    // The long parameter sits in From or Via, both of which the answer copies, so each answer is
    // as long as its request; the last two rows come near the 8191-byte bound checked below.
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
        // Rows repeat in turn (i % 5) for kSipMaxTrans + 40 requests, each with its own Call-ID,
        // branch and CSeq i + 1, so none is taken for a copy of an earlier one.
        const Oversized& r = rows[i % std::size(rows)];
        std::string req = peer_request(r.method, stack_port, peer_port, "big-" + std::to_string(i) + "@10.9.9.9", i + 1,
                                       "z9hG4bKbig" + std::to_string(i), r.to_tag);
        req = with_header(req, r.header, r.value);
        ASSERT_LE(req.size(), 8191u) << r.what;
        peer.send(req, port);
        const std::string got = peer.next(1000);
        // ASSERT stops the test at the first wrong answer, so the loop does not go on waiting 1000
        // ms for every following request.
        ASSERT_EQ(start_line(got), r.want) << r.what << " #" << i;
        EXPECT_EQ(header(got, r.header), r.value) << r.what << ": copied whole";
        // Checked after every request: a single request that kept a transaction would already show
        // here, long before the table filled.
        EXPECT_EQ(live_transactions(), 0) << r.what;
    }
    EXPECT_TRUE(g_reports.empty());
    // The lines' own traffic still finds the table free.
    g_on_report = answer_call;
    // An ordinary call afterwards must still get a transaction and its 200.
    peer.send(peer_request("INVITE", port, peer.port(), "after@127.0.0.1", 1, "z9hG4bKafter", "", "", kPeerSdp), port);
    EXPECT_FALSE(peer.next_starting("SIP/2.0 200").empty());
    EXPECT_EQ(count_reports(200), 1);
}

TEST_F(SizeTest, EveryDatagramUdpCarriesIsReadWholeAndAnswered)
{
    // Requests longer than any bound the stack once had (8191 bytes read, 16 KB composed), up to
    // near the largest datagram: each is read whole, answered with its From copied whole, and
    // leaves nothing; the next datagram is read from its own start.
    const std::string from = "<sip:300@127.0.0.1:" + std::to_string(peer.port()) + ">;tag=far1";
    // Each size is the least the request must reach; 65000 leaves room under the UDP bound checked
    // below.
    for (size_t len : {8192u, 20000u, 65000u}) {
        std::string req = peer_request("OPTIONS", port, peer.port(), "huge-" + std::to_string(len) + "@10.9.9.9", 1,
                                       "z9hG4bKhuge" + std::to_string(len));
        // The pad is the size still missing, so the new request comes to at least len: for a
        // 400-byte request and len 8192, pad(7792) plus the from text and ";x=" exceed 8192, as
        // ASSERT_GE checks.
        const std::string value = from + ";x=" + pad(len - req.size());
        req = with_header(req, "From", value);
        ASSERT_GE(req.size(), len);
        // 65507 is the largest UDP payload over IPv4 (65535 less the 8-byte UDP and 20-byte IP
        // headers).
        ASSERT_LE(req.size(), 65507u);
        peer.send(req, port);
        const std::string got = peer.next(1000);
        EXPECT_EQ(start_line(got), "SIP/2.0 200 OK") << len;
        EXPECT_EQ(header(got, "From"), value) << len;
        EXPECT_EQ(live_transactions(), 0);
    }
    // A short request right after the largest one must be answered with its own Call-ID, so no
    // bytes of the 65000-byte datagram stay ahead of it in what the stack reads.
    peer.send(peer_request("OPTIONS", port, peer.port(), "small@10.9.9.9", 1, "z9hG4bKsmall"), port);
    const std::string got = peer.next(1000);
    EXPECT_EQ(start_line(got), "SIP/2.0 200 OK");
    EXPECT_EQ(header(got, "Call-ID"), "small@10.9.9.9");
}

TEST_F(SizeTest, ACallWhoseOfferFillsADatagramIsAnswered)
{
    // An INVITE of some 60 KB, its offer of ICE candidates: read whole, reported, answered 200.
    std::string sdp = kPeerSdp;
    // Candidate lines are added until the SDP passes 58000 bytes; ports cycle through 40000 to
    // 59999 via i % 20000.
    for (int i = 0; sdp.size() < 58000; ++i)
        sdp += "a=candidate:" + std::to_string(i) + " 1 UDP 2130706431 10.1.2.3 " + std::to_string(40000 + i % 20000)
             + " typ host generation 0 network-id 1 network-cost 10\r\n";
    const std::string invite = peer_request("INVITE", port, peer.port(), "candidates@127.0.0.1", 1, "z9hG4bKcand", "", "", sdp);
    ASSERT_GT(invite.size(), 58000u);
    ASSERT_LE(invite.size(), 65507u);
    g_on_report = answer_call;
    peer.send(invite, port);
    const std::string ok = peer.next_starting("SIP/2.0 200");
    ASSERT_FALSE(ok.empty());
    // The 200 must carry an SDP body after the blank line, not just a start line and headers.
    EXPECT_NE(ok.find("\r\n\r\nv=0"), std::string::npos);
    EXPECT_EQ(count_reports(200), 1);
}

TEST_F(SizeTest, TheAnswerToACallThroughACarriersPathCopiesEveryRoute)
{
    // Five Record-Routes of a carrier's path (an INVITE of 2.1 KB): the 200 with the gateway's
    // SDP carries all five in order, and the gateway's BYE goes through them.
    std::string extra;
    std::vector<std::string> routes;
    // Each route's did is 206 copies of its own letter ('a' to 'e'), so a dropped, repeated or
    // reordered route fails the comparison below.
    for (int i = 0; i < 5; ++i) {
        routes.push_back("<sip:127.0.0.1:" + std::to_string(peer.port()) + ";lr;ftag=far1;hop=" + std::to_string(i)
                         + ";did=" + pad(206, static_cast<char>('a' + i)) + ">");
        extra += "Record-Route: " + routes.back() + "\r\n";
    }
    // Four proxy Vias, each with a 90-character branch, push the INVITE past 2048 bytes; the
    // answer copies them all, as ASSERT_GT on ok checks.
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
    // 16 is the length of "\r\nRecord-Route: "; each value runs to the next CRLF.
    for (size_t at = ok.find("\r\nRecord-Route: "); at != std::string::npos; at = ok.find("\r\nRecord-Route: ", at + 2))
        copied.push_back(ok.substr(at + 16, ok.find("\r\n", at + 2) - at - 16));
    // Vector equality checks count and order, as the answer must carry the routes in the order
    // received.
    EXPECT_EQ(copied, routes);
    EXPECT_NE(ok.find("\r\n\r\nv=0"), std::string::npos);
    const std::string tag = param(header(ok, "To"), "tag");
    peer.send(peer_request("ACK", port, peer.port(), "carrier@127.0.0.1", 1, "z9hG4bKcarrierack", tag), port);
    ASSERT_TRUE(pump_until([] { return count_reports(204) == 1; }, 1000));
    LIBSIP_Send(208, g_reports.back().chn);
    const std::string bye = peer.next_starting("BYE");
    ASSERT_FALSE(bye.empty());
    std::vector<std::string> via;
    // 9 is the length of "\r\nRoute: "; Record-Route lines do not match this key.
    for (size_t at = bye.find("\r\nRoute: "); at != std::string::npos; at = bye.find("\r\nRoute: ", at + 2))
        via.push_back(bye.substr(at + 9, bye.find("\r\n", at + 2) - at - 9));
    EXPECT_EQ(via, routes);
}

// 2147483647 is the largest value a signed 32-bit integer holds; one past it and a 20-digit number
// must get no answer at all, not even an error.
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
        // Silence is expected for the refused rows, so their wait is cut to 300 ms.
        const std::string got = peer.next(r.answered ? 1000 : 300);
        if (r.answered) {
            EXPECT_EQ(start_line(got), "SIP/2.0 200 OK") << r.cseq;
            EXPECT_EQ(header(got, "CSeq"), std::string(r.cseq) + " OPTIONS");
        } else {
            EXPECT_EQ(got, "") << r.cseq << " is beyond what a CSeq may be";
        }
    }
    // Neither the answered nor the silently dropped requests may leave a transaction.
    EXPECT_EQ(live_transactions(), 0);
}

}  // namespace

namespace {

struct LongIdentifier {
    const char* what;
    std::string header, value;    // replaces the INVITE's header of that name (Record-Route: added)
    bool kept;                    // the call works with it exact, else it is refused at once
};

// Returns every value of the named header in message order; the key includes ": ", so only a
// header written with a space after the colon matches.
std::vector<std::string> values_of(const std::string& msg, const std::string& name)
{
    std::vector<std::string> out;
    const std::string key = "\r\n" + name + ": ";
    for (size_t at = msg.find(key); at != std::string::npos; at = msg.find(key, at + 2))
        out.push_back(msg.substr(at + key.size(), msg.find("\r\n", at + 2) - at - key.size()));
    return out;
}

TEST_F(SizeTest, DialogIdentifiersAreKeptWholeOrTheCallIsRefused)
{
    const std::string p = std::to_string(peer.port());
    const std::string from = "<sip:300@127.0.0.1:" + p + ">;tag=";
    const std::string route = "<sip:127.0.0.1:" + p + ";lr;ftag=far1;x=";
    // Builds n Record-Route lines whose values are each exactly len characters: prefix one, then
    // pad(len - one.size() - 1), then '>'.
    auto routes = [&](int n, size_t len) {
        std::string r;
        for (int i = 0; i < n; ++i) {
            std::string one = route + std::to_string(i) + ";y=";
            r += "Record-Route: " + one + pad(len - one.size() - 1, 'r') + ">\r\n";
        }
        return r;
    };
    // Rows come in pairs or triples that bracket a size: what passes must be kept exactly, and
    // what is refused gets 513.
    const LongIdentifier rows[] = {
        {"a Call-ID of 140 characters", "Call-ID", pad(130, 'c') + "@127.0.0.1", true},
        {"a Call-ID of 500 characters", "Call-ID", pad(490, 'c') + "@127.0.0.1", true},
        {"a Call-ID of 600 characters", "Call-ID", pad(590, 'c') + "@127.0.0.1", false},
        {"a From tag of 80 characters", "From", from + pad(80, 't'), true},
        {"a From tag of 250 characters", "From", from + pad(250, 't'), true},
        {"a From tag of 300 characters", "From", from + pad(300, 't'), false},
        {"a GRUU Contact of 200 characters", "Contact",
         "<sip:300@127.0.0.1:" + p + ";gr=urn:uuid:" + pad(160, 'g') + ">", true},
        {"a Contact of 480 characters", "Contact", "<sip:300@127.0.0.1:" + p + ";gr=" + pad(450, 'g') + ">", true},
        {"a Contact of 600 characters", "Contact", "<sip:300@127.0.0.1:" + p + ";gr=" + pad(570, 'g') + ">", false},
        {"five routes of 300 characters", "Record-Route", routes(5, 300), true},
        {"eight routes of 500 characters", "Record-Route", routes(8, 500), true},
        {"a route of 600 characters", "Record-Route", routes(1, 600), false},
        {"nine routes", "Record-Route", routes(9, 100), false},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Reports are cleared per row so that count_reports(204) == 1 and g_reports.back() refer
        // to this row's call.
        g_reports.clear();
        g_on_report = answer_call;
        ++n;
        const std::string branch = "z9hG4bKid" + std::to_string(n);
        std::string inv = peer_request("INVITE", port, peer.port(), "id-" + std::to_string(n) + "@127.0.0.1", 1, branch, "",
                                       r.header == "Record-Route" ? r.value : "", kPeerSdp);
        if (r.header != "Record-Route") inv = with_header(inv, r.header, r.value);
        peer.send(inv, port);
        // A kept call waits for a 2xx, a refused one for a 5xx, so responses of another class are
        // skipped.
        const std::string final_answer = peer.next_starting(r.kept ? "SIP/2.0 2" : "SIP/2.0 5");
        if (!r.kept) {
            EXPECT_EQ(start_line(final_answer), "SIP/2.0 513 Message Too Large");
            EXPECT_EQ(header(final_answer, "Call-ID"), header(inv, "Call-ID"));
            EXPECT_EQ(count_reports(200), 0) << "the gateway never heard of it";
            EXPECT_EQ(server_transactions(), 0);
            continue;
        }
        ASSERT_FALSE(final_answer.empty());
        EXPECT_EQ(header(final_answer, "Call-ID"), header(inv, "Call-ID"));
        EXPECT_EQ(header(final_answer, "From"), header(inv, "From"));
        EXPECT_EQ(values_of(final_answer, "Record-Route"), values_of(inv, "Record-Route"));
        const std::string tag = param(header(final_answer, "To"), "tag");
        // The ACK's From is replaced with the INVITE's, so its tag (up to 250 characters) matches
        // the dialog the stack stored.
        peer.send(with_header(peer_request("ACK", port, peer.port(), header(inv, "Call-ID"), 1, branch + "ack", tag), "From",
                              header(inv, "From")),
                  port);
        ASSERT_TRUE(pump_until([] { return count_reports(204) == 1; }, 1000)) << "the ACK matched the call";
        // The gateway hangs up: its BYE names the dialog exactly as the far end does.
        LIBSIP_Send(208, g_reports.back().chn);
        const std::string bye = peer.next_starting("BYE");
        ASSERT_FALSE(bye.empty());
        EXPECT_EQ(header(bye, "Call-ID"), header(inv, "Call-ID"));
        // The gateway now sends the request, so the BYE's To tag must equal the far end's From tag
        // from the INVITE.
        EXPECT_EQ(param(header(bye, "To") + ";", "tag"), param(header(inv, "From") + ";", "tag"));
        EXPECT_EQ(values_of(bye, "Route"), values_of(inv, "Record-Route"));
        const std::string contact = header(inv, "Contact");
        if (values_of(inv, "Record-Route").empty()) {
            // Without a route set, the BYE goes to the far end's Contact URI, taken from between
            // the angle brackets by substr(1, size - 2).
            EXPECT_EQ(start_line(bye), "BYE " + contact.substr(1, contact.size() - 2) + " SIP/2.0");
        }
        // The BYE is answered and the channel freed before the next row, and 20 ms of polling lets
        // the stack take the 200.
        peer.send(answer_to(bye, "200 OK", "", ""), port);
        LIBSIP_ResetChn(g_reports.back().chn);
        pump_for(20);
    }
}

TEST_F(SizeTest, AnAnswerToOurCallIsTakenWholeOrAsAFailure)
{
    const std::string p = std::to_string(peer.port());
    const struct {
        const char* what;
        std::string tag, contact;
        bool kept;
    } rows[] = {
        {"a To tag of 200 and a GRUU Contact", pad(200, 't'), "<sip:300@127.0.0.1:" + p + ";gr=urn:uuid:" + pad(300, 'g') + ">", true},
        {"a To tag of 300", pad(300, 't'), "<sip:300@127.0.0.1:" + p + ">", false},
        {"a Contact of 600", "peer1", "<sip:300@127.0.0.1:" + p + ";gr=" + pad(570, 'g') + ">", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        g_reports.clear();
        // Our side places the call, so this test checks the identifiers the stack takes from a 200
        // it receives.
        const int chn = call_chn_to(peer.addr());
        ASSERT_EQ(LIBSIP_Send(200, chn), 0);
        const std::string inv = peer.next_starting("INVITE");
        ASSERT_FALSE(inv.empty());
        peer.send(answer_to(inv, "200 OK", "Contact: " + r.contact + "\r\n", r.tag, kPeerSdp), port);
        // Either the answer is reported (203), or the call ends with 226 when the To tag or
        // Contact is too long to keep.
        ASSERT_TRUE(pump_until([] { return count_reports(203) + count_reports(226) > 0; }, 1000));
        if (!r.kept) {
            EXPECT_EQ(count_reports(203), 0);
            EXPECT_EQ(g_reports.back().type, 226);
            EXPECT_EQ(g_reports.back().error_cause, 513);
            // No ACK or BYE may be built from identifiers that were cut short.
            EXPECT_EQ(peer.next_new(200), "") << "nothing is sent with the identifiers cut";
            LIBSIP_ResetChn(chn);
            continue;
        }
        const std::string ack = peer.next_starting("ACK");
        ASSERT_FALSE(ack.empty());
        // The ACK of a 2xx goes to the Contact of the answer, so a kept GRUU appears whole in its
        // Request-URI.
        EXPECT_EQ(start_line(ack), "ACK " + r.contact.substr(1, r.contact.size() - 2) + " SIP/2.0");
        EXPECT_EQ(param(header(ack, "To") + ";", "tag"), r.tag);
        ASSERT_EQ(LIBSIP_Send(208, chn), 0);
        const std::string bye = peer.next_starting("BYE");
        EXPECT_EQ(start_line(bye), "BYE " + r.contact.substr(1, r.contact.size() - 2) + " SIP/2.0");
        EXPECT_EQ(param(header(bye, "To") + ";", "tag"), r.tag);
        peer.send(answer_to(bye, "200 OK", "", ""), port);
        pump_for(20);
        LIBSIP_ResetChn(chn);
    }
}

TEST_F(SizeTest, ARequestWhoseAnswerCannotBeKeptHoldsNoPlace)
{
    // With every text slot taken, nothing the stack composes can be kept: the call is neither
    // answered nor left waiting in the table for an answer that never comes.
    std::vector<int> taken;
    // Marks every text slot that is free as taken and remembers which ones, so that only these are
    // released after the check and slots already in use stay untouched.
    for (int i = 0; i < kSipMaxTexts; ++i)
        if (!g_sSipText[static_cast<size_t>(i)].use) {
            g_sSipText[static_cast<size_t>(i)].use = 1;
            taken.push_back(i);
        }
    g_on_report = answer_call;
    peer.send(peer_request("INVITE", port, peer.port(), "full@127.0.0.1", 1, "z9hG4bKfull", "", "", kPeerSdp), port);
    // The INVITE is still reported to the gateway, and answer_call tries to answer it.
    ASSERT_TRUE(pump_until([] { return count_reports(200) == 1; }, 1000));
    pump_for(50);
    // The answer could not be composed, so no server transaction may remain waiting for it.
    EXPECT_EQ(server_transactions(), 0);
    for (int i : taken) g_sSipText[static_cast<size_t>(i)].use = 0;
    // the caller's next attempt is answered as usual
    peer.drain();
    peer.send(peer_request("INVITE", port, peer.port(), "full-again@127.0.0.1", 1, "z9hG4bKfull2", "", "", kPeerSdp), port);
    EXPECT_FALSE(peer.next_starting("SIP/2.0 200").empty());
}

}  // namespace
