// Requests from anyone for a dialog or INVITE the stack does not have: each is answered at once
// without taking a transaction or a handle, so a stream of them leaves the table to the lines'
// registrations and calls; copies of such a request get the same answer, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <sys/time.h>

#include "sip_peer.h"
#include "sip_stack.h"

namespace {

int live_transactions()
{
    int n = 0;
    for (const auto& t : g_sSipTrans) n += t.use;
    return n;
}

struct Stranger {
    std::string method, to_tag, want;
};
// One of each kind a stranger can send without knowing a dialog.
const Stranger kStrangers[] = {
    {"BYE", "", "SIP/2.0 481 Call/Transaction Does Not Exist"},
    {"BYE", "nope", "SIP/2.0 481 Call/Transaction Does Not Exist"},
    {"INFO", "nope", "SIP/2.0 481 Call/Transaction Does Not Exist"},
    {"CANCEL", "", "SIP/2.0 481 Call/Transaction Does Not Exist"},
    {"NOTIFY", "nope", "SIP/2.0 481 Call/Transaction Does Not Exist"},
    {"UPDATE", "nope", "SIP/2.0 481 Call/Transaction Does Not Exist"},
    {"INVITE", "nope", "SIP/2.0 481 Call/Transaction Does Not Exist"},   // a re-INVITE of no call
    {"OPTIONS", "", "SIP/2.0 200 OK"},
    {"MESSAGE", "", "SIP/2.0 405 Method Not Allowed"},
    {"FROBNICATE", "", "SIP/2.0 501 Not Implemented"},
};

std::string stranger_request(const Stranger& s, int n, int stack_port, int peer_port)
{
    return peer_request(s.method, stack_port, peer_port, "stranger-" + std::to_string(n) + "@10.9.9.9", n + 1,
                        "z9hG4bKstr" + std::to_string(n), s.to_tag);
}

using StrangerTest = StackTest;

TEST_F(StrangerTest, MoreStrangersThanTransactionsLeaveTheTableToTheLines)
{
    const int total = kSipMaxTrans + 64;
    for (int i = 0; i < total; ++i) {
        const Stranger& s = kStrangers[i % std::size(kStrangers)];
        std::string req = stranger_request(s, i, port, peer.port());
        peer.send(req, port);
        // (an INVITE's refusal goes again until its ACK: its copies are skipped)
        std::string got = peer.next_answer_to(req);
        ASSERT_EQ(start_line(got), s.want) << s.method << " " << i;
        EXPECT_EQ(header(got, "Call-ID"), header(req, "Call-ID"));
        EXPECT_EQ(header(got, "CSeq"), header(req, "CSeq"));
        EXPECT_NE(param(header(got, "To"), "tag"), "") << s.method;
        EXPECT_EQ(live_transactions(), 0) << s.method << " " << i;
    }
    EXPECT_TRUE(g_reports.empty());

    // a registration and a new call still find room
    int reg = LIBSIP_CreatChn(-1);
    ASSERT_GE(reg, 0);
    LIBSIP_SetFromTel(reg, "201");
    LIBSIP_SetToTel(reg, "201");
    IPV4_ADDRESS to = peer.addr();
    LIBSIP_SetUserHost(reg, &to);
    ASSERT_EQ(LIBSIP_Send(100, reg), 0);
    EXPECT_FALSE(peer.next_starting("REGISTER").empty());
    g_on_report = [](const Report& r) {
        if (r.type != 200) return;
        LIBSIP_SetDisReason(r.chn, SIP_RESPONSE_MSG_480_TEMPORARILY_UNAVAILABLE);
        LIBSIP_Send(226, r.chn);
    };
    peer.send(peer_request("INVITE", port, peer.port(), "call@127.0.0.1", 1, "z9hG4bKcall", "", "", kPeerSdp), port);
    EXPECT_EQ(start_line(peer.next_starting("SIP/2.0 4")), "SIP/2.0 480 Temporarily Unavailable");
    EXPECT_EQ(count_reports(200), 1);
}

TEST_F(StrangerTest, CopiesGetTheSameAnswerAndOthersTheirOwn)
{
    std::vector<std::string> reqs, firsts;
    for (int i = 0; i < static_cast<int>(std::size(kStrangers)); ++i) {
        reqs.push_back(stranger_request(kStrangers[i], i, port, peer.port()));
        peer.send(reqs.back(), port);
        firsts.push_back(peer.next_answer_to(reqs.back()));
        ASSERT_EQ(start_line(firsts.back()), kStrangers[i].want);
    }
    for (size_t i = 0; i < reqs.size(); ++i) {
        peer.send(reqs[i], port);
        EXPECT_EQ(peer.next_copy_of(firsts[i]), firsts[i]) << kStrangers[i].method << ": a copy while its answer is kept";
    }
    // more strangers than answers are kept: the first ones' copies are composed again, alike
    for (int i = 0; i < 2 * kSipMaxAnswered; ++i) {
        const std::string req = stranger_request(kStrangers[0], 100 + i, port, peer.port());
        peer.send(req, port);
        ASSERT_FALSE(peer.next_answer_to(req).empty());
    }
    for (size_t i = 0; i < reqs.size(); ++i) {
        peer.send(reqs[i], port);
        EXPECT_EQ(peer.next_copy_of(firsts[i]), firsts[i]) << kStrangers[i].method << ": a copy after its answer went";
    }
    // another request of the same dialog-less kind gets a tag of its own
    std::string other = stranger_request(kStrangers[0], 999, port, peer.port());
    peer.send(other, port);
    EXPECT_NE(param(header(peer.next_answer_to(other), "To"), "tag"), param(header(firsts[0], "To"), "tag"));
    EXPECT_EQ(live_transactions(), 0);
}

TEST_F(StrangerTest, RequestsOfOurOwnDialogsStillReachTheGateway)
{
    // an incoming call answered by the gateway, then the far end's INFO and BYE in that dialog
    g_on_report = answer_call;
    peer.send(peer_request("INVITE", port, peer.port(), "own@127.0.0.1", 1, "z9hG4bKown", "", "", kPeerSdp), port);
    std::string ok = peer.next_starting("SIP/2.0 200");
    ASSERT_FALSE(ok.empty());
    std::string tag = param(header(ok, "To"), "tag");
    peer.send(peer_request("ACK", port, peer.port(), "own@127.0.0.1", 1, "z9hG4bKownack", tag), port);
    ASSERT_TRUE(pump_until([] { return count_reports(204) == 1; }, 1000));
    g_on_report = nullptr;
    // the same Call-ID with a wrong tag is a stranger's
    // (the answers are told from copies of the 200 the stack sent again before the ACK reached it)
    const std::string stranger = peer_request("BYE", port, peer.port(), "own@127.0.0.1", 2, "z9hG4bKbye0", "wrong");
    peer.send(stranger, port);
    EXPECT_EQ(start_line(peer.next_answer_to(stranger)), "SIP/2.0 481 Call/Transaction Does Not Exist");
    EXPECT_EQ(count_reports(208), 0);
    const std::string bye = peer_request("BYE", port, peer.port(), "own@127.0.0.1", 3, "z9hG4bKbye1", tag);
    peer.send(bye, port);
    EXPECT_EQ(start_line(peer.next_answer_to(bye)), "SIP/2.0 200 OK");
    EXPECT_EQ(count_reports(208), 1);
}

// INVITEs of new calls the stack refuses on its own, without a transaction: from an address the
// gateway takes no calls from, and to a number no line has.
struct Refusal {
    const char* what;
    int (*caller)(const IPV4_ADDRESS*);
    int (*callee)(const char*);
    const char* want;
};
const Refusal kRefusals[] = {
    {"a caller the gateway takes no calls from", [](const IPV4_ADDRESS*) { return 0; }, nullptr, "SIP/2.0 403 Forbidden"},
    {"a number no line has", nullptr, [](const char* tel) { return static_cast<int>(std::strcmp(tel, "201") == 0); },
     "SIP/2.0 480 Temporarily Unavailable"},
};

struct RefusalTest : StackTest {
    void refuse(const Refusal& r)
    {
        LIBSIP_SetCallerCheck(r.caller);
        LIBSIP_SetCalleeCheck(r.callee);
    }
    void TearDown() override
    {
        LIBSIP_SetCallerCheck(nullptr);
        LIBSIP_SetCalleeCheck(nullptr);
        StackTest::TearDown();
    }
};

// An INVITE to a number no line has, asking for rport, that came through two proxies before the
// peer's own hop.
std::string proxied_invite(int stack_port, int peer_port, const std::string& call_id, const std::string& branch)
{
    std::string m = peer_request("INVITE", stack_port, peer_port, call_id, 1, branch, "", "", kPeerSdp);
    m.replace(m.find(";branch="), 8, ";rport;branch=");
    m.replace(m.find("sip:201@"), 8, "sip:209@");
    m.replace(m.find("<sip:201@"), 9, "<sip:209@");
    const size_t after_via = m.find("\r\n", m.find("\r\nVia: ") + 2) + 2;
    m.insert(after_via, "Via: SIP/2.0/UDP 10.1.1.1:5070;branch=z9hG4bKp1;received=10.9.9.9\r\n"
                        "Via: SIP/2.0/UDP 10.2.2.2;branch=z9hG4bKp2\r\n");
    return m;
}

std::vector<std::string> vias(const std::string& m)
{
    std::vector<std::string> out;
    for (size_t pos = 0; (pos = m.find("\r\nVia: ", pos)) != std::string::npos; pos += 7)
        out.push_back(m.substr(pos + 7, m.find("\r\n", pos + 7) - pos - 7));
    return out;
}

// The wall clock in microseconds, the kernel's time of SO_TIMESTAMP.
long long wall_us()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The kernel notes when each datagram reaches fd.
void stamp_arrivals(int fd)
{
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
}

// The datagrams equal to some text that reached the peer while the stack was polled.
struct Arrivals {
    std::vector<long long> at;     // when each reached the socket (stamped; the kernel's time in microseconds)
    std::vector<long long> polled; // for each, when the poll that sent it began (the same clock): the stack
                                   // read its clock after that, however long it was held back before sending
    long long unpolled_ms = 0;     // the longest from the start of one poll to the end of the next
};

// When each datagram equal to msg reached fd (the stack runs in this process, so what holds the
// test back holds the stack's sends back alike), polling the stack, until none came for quiet_ms
// or n came. The first poll counts as unpolled from since_ms (the INVITE's send, say) when given.
Arrivals arrivals_of(int fd, const std::string& msg, int quiet_ms, size_t n = 1000, long long since_ms = -1)
{
    Arrivals a;
    std::vector<long long> polls;   // when each poll began, stamped like the arrivals
    long long quiet_from = now_ms(), last_poll = since_ms >= 0 ? since_ms : quiet_from;
    while (a.at.size() < n) {
        // the window is judged before a poll: a test held back past its end still has the stack
        // send what fell due meanwhile, and takes it
        const long long poll = now_ms();
        const bool over = poll - quiet_from >= quiet_ms;
        polls.push_back(wall_us());
        LIBSIP_Thread();
        a.unpolled_ms = std::max(a.unpolled_ms, now_ms() - last_poll);
        last_poll = poll;
        const size_t had = a.at.size();
        while (a.at.size() < n) {
            char buf[8192], ctl[CMSG_SPACE(sizeof(timeval))];
            iovec iov{buf, sizeof buf};
            msghdr h{};
            h.msg_iov = &iov;
            h.msg_iovlen = 1;
            h.msg_control = ctl;
            h.msg_controllen = sizeof ctl;
            const ssize_t got = recvmsg(fd, &h, MSG_DONTWAIT);
            if (got <= 0) break;
            if (std::string(buf, static_cast<size_t>(got)) != msg) continue;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMP) continue;
                timeval tv{};
                std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
                const long long at = static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
                a.at.push_back(at);
                // the kernel stamps a datagram as it is sent: the last poll begun before it sent it
                const auto sent_in = std::upper_bound(polls.begin(), polls.end(), at);
                a.polled.push_back(sent_in == polls.begin() ? at : *(sent_in - 1));
            }
        }
        if (a.at.size() > had)
            quiet_from = now_ms();
        else if (over)
            break;
        else
            sleep_ms(1);
    }
    return a;
}

TEST_F(RefusalTest, ARefusedInviteGoesAgainAsItsTransactionWouldUntilItsAck)
{
    const int t1 = 20, t2 = 8 * t1;   // start_stack's T1, and T2 as the stack sets it
    // The six copies take 31 T1 of the 64 T1 a refusal is kept: a stack polled at least every 5 T1
    // is late with each by less than that and sends all six. One held back longer may see 64 T1
    // pass before a copy is due and rightly send no more; that try is made again, with a new call.
    const int held_back_ms = 5 * t1, tries = 20;
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.what);
        refuse(r);
        for (int attempt = 1;; ++attempt) {
            const std::string call_id =
                std::string("refused-") + (r.caller ? "caller-" : "callee-") + std::to_string(attempt) + "@127.0.0.1";
            const std::string invite = proxied_invite(port, peer.port(), call_id, "z9hG4bKref1");
            stamp_arrivals(peer.fd());
            const long long sent_ms = now_ms(), sent_us = wall_us();
            peer.send(invite, port);
            const std::string answer = peer.next_answer_to(invite);
            ASSERT_EQ(start_line(answer), r.want);
            // every Via in order, the peer's own told the port it sent from (RFC 3581)
            std::vector<std::string> want_vias = vias(invite);
            want_vias[0].replace(want_vias[0].find(";rport"), 6, ";rport=" + std::to_string(peer.port()));
            EXPECT_EQ(vias(answer), want_vias);
            EXPECT_EQ(header(answer, "From"), header(invite, "From"));
            const std::string tag = param(header(answer, "To") + ";", "tag");
            EXPECT_NE(tag, "");
            EXPECT_EQ(header(answer, "Call-ID"), call_id);
            EXPECT_EQ(header(answer, "CSeq"), "1 INVITE");
            EXPECT_EQ(live_transactions(), 0);
            EXPECT_TRUE(g_reports.empty());

            // It goes again T1 after, then after twice the wait each time up to T2. A loaded machine
            // may send a copy late, never early: each copy comes no sooner than the sum of the waits
            // before it after the INVITE. (Two copies may come closer than their wait: a stack held
            // back between reading its clock and sending is late with one copy, on time with the next.)
            const Arrivals copies = arrivals_of(peer.fd(), answer, 20 * t2, 6, sent_ms);
            if (copies.at.size() < 6 && copies.unpolled_ms >= held_back_ms && attempt < tries) continue;
            const std::vector<long long>& at = copies.at;
            ASSERT_EQ(at.size(), 6u) << "unpolled for " << copies.unpolled_ms << " ms at the most, try " << attempt;
            long long due_us = sent_us;
            for (size_t i = 0; i < at.size(); ++i) {
                due_us += 1000LL * std::min(t1 << i, t2);
                // the stack's clock counts whole milliseconds
                EXPECT_GE(at[i], due_us - 1000 * static_cast<long long>(i + 1)) << "copy " << i + 1;
            }

            // Its ACK ends the sends: once a request sent after the ACK is answered, no copy follows.
            peer.send(peer_request("ACK", port, peer.port(), call_id, 1, "z9hG4bKref1", tag), port);
            const std::string probe = peer_request("OPTIONS", port, peer.port(), "probe-" + call_id, 1, "z9hG4bKprobe");
            peer.send(probe, port);
            ASSERT_EQ(start_line(peer.next_answer_to(probe)), "SIP/2.0 200 OK");
            EXPECT_EQ(arrivals_of(peer.fd(), answer, 3 * t2).at.size(), 0u);
            EXPECT_TRUE(g_reports.empty());
            EXPECT_EQ(live_transactions(), 0);
            break;
        }
    }
}

TEST_F(RefusalTest, ARefusalNeverAcknowledgedEndsBefore64T1)
{
    const int t1 = 20;
    refuse(kRefusals[1]);
    const std::string invite = proxied_invite(port, peer.port(), "unacked@127.0.0.1", "z9hG4bKunacked");
    stamp_arrivals(peer.fd());
    peer.send(invite, port);
    const std::string answer = peer.next_answer_to(invite);
    ASSERT_EQ(start_line(answer), kRefusals[1].want);
    // every copy until they end, none decided 64 T1 or more after the refusal (which went before the
    // first copy, T1 before it at the least). The last is judged by the start of the poll that sent
    // it: a stack held back between reading its clock and sending sends a copy due in time late.
    const Arrivals copies = arrivals_of(peer.fd(), answer, 64 * t1);
    ASSERT_FALSE(copies.at.empty());
    EXPECT_LT(copies.polled.back() - copies.at.front(), 1000LL * 63 * t1);
}

TEST_F(RefusalTest, ACopyOfARefusedInviteGetsTheRefusalAndAfterItsAckNothing)
{
    port = start_stack(peer.port(), 12, 10000);   // no copy goes on its own while the test looks
    ASSERT_GT(port, 0);
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.what);
        refuse(r);
        const std::string call_id = std::string("copied-") + (r.caller ? "caller" : "callee") + "@127.0.0.1";
        const std::string invite = proxied_invite(port, peer.port(), call_id, "z9hG4bKcopied");
        peer.send(invite, port);
        const std::string answer = peer.next_answer_to(invite);
        ASSERT_EQ(start_line(answer), r.want);
        peer.send(invite, port);
        EXPECT_EQ(peer.next_copy_of(answer, 4000), answer);
        const std::string tag = param(header(answer, "To") + ";", "tag");
        peer.send(peer_request("ACK", port, peer.port(), call_id, 1, "z9hG4bKcopied", tag), port);
        // after the ACK a copy of the INVITE is taken in silence: the probe sent after it is answered first
        peer.send(invite, port);
        const std::string probe = peer_request("OPTIONS", port, peer.port(), "probe-" + call_id, 1, "z9hG4bKprobe2");
        peer.send(probe, port);
        const std::string next = peer.next(4000);
        EXPECT_EQ(header(next, "Call-ID"), header(probe, "Call-ID")) << next;
        EXPECT_TRUE(g_reports.empty());
        EXPECT_EQ(live_transactions(), 0);
    }
}

// The next datagram to fd that is a final answer naming call_id, polling the stack; empty after
// ms. (Read past the peer's bookkeeping: hundreds of refusals and their copies would make it slow.)
std::string final_answer_to(int fd, const std::string& call_id, int ms)
{
    const long long end = now_ms() + ms;
    for (;;) {
        const bool over = now_ms() >= end;   // judged before a poll, as a held-back test needs
        LIBSIP_Thread();
        char buf[8192];
        ssize_t got = 0;
        while ((got = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            const std::string m(buf, static_cast<size_t>(got));
            if (m.rfind("SIP/2.0 1", 0) != 0 && header(m, "Call-ID") == call_id) return m;
        }
        if (over) return {};
        sleep_ms(1);
    }
}

TEST_F(RefusalTest, MoreRefusalsThanTransactionsEachGoAgain)
{
    const int t1 = 250, t2 = 8 * t1;   // the first refusal still goes again after the others went
    const int room = 1 << 20;
    setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.what);
        port = start_stack(peer.port(), 12, t1);   // each case starts with nothing kept
        ASSERT_GT(port, 0);
        refuse(r);
        std::string first;
        for (int i = 0; i < kSipMaxTrans + 64; ++i) {
            const std::string call_id = "many-" + std::to_string(i) + (r.caller ? "a" : "b");
            peer.send(proxied_invite(port, peer.port(), call_id, "z9hG4bKmany" + std::to_string(i)), port);
            const std::string answer = final_answer_to(peer.fd(), call_id, 4000);
            ASSERT_EQ(start_line(answer), r.want) << i;
            if (i == 0) first = answer;
        }
        EXPECT_EQ(live_transactions(), 0);
        EXPECT_TRUE(g_reports.empty());
        // the first refusal still goes again on its own, T2 apart at most
        EXPECT_EQ(peer.next_copy_of(first, 2 * t2), first);
        peer.drain();
    }
}

}  // namespace
