// The answers and in-dialog requests of the switch, byte for byte, as a peer receives them,
// on legs of the real legs table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <string>
#include <vector>

#include "settings.h"
#include "switch_settings.h"
#include "sip_client.h"
#include "sip_legs.h"
#include "sip_reg.h"
#include "sip_resolve.h"
#include "sip_transport.h"
#include "sip_response.h"
#include "sip_trans.h"
#include "sip_transport.h"

namespace {

// The test's own UDP socket, bound once per suite to loopback on a port the kernel picks. Every
// leg, route and Via in these tests points at it, so each message the switch sends is read back
// from here. It stays -1 until SetUpTestSuite runs.
int g_peer = -1;

// What the leg's retransmission slot holds.
struct Armed {
    // True while the leg's timertries is above zero; the slot counts as armed only then.
    bool armed;
    // The leg's timertype as stored. The tests below expect 6 after a CANCEL, 7 after a BYE and 16
    // after a NOTIFY.
    int kind;
    long long first_wait, give_up;   // ms from arming to the first copy again, to giving up
    // text is the message the slot would send again. ip is its target as stored: it can be a host
    // name, as in the host-name test near the end.
    std::string text, ip;
    int port;
};
// Takes a snapshot of a leg's retransmission fields. Absolute due times are turned into offsets
// from Sip_Client_Now(), and the text and address are copied into std::string. A later send
// therefore cannot change a snapshot taken earlier; CancelAndAck relies on this when it compares
// slot text before and after an ACK.
Armed slot(int leg)
{
    const SipLeg& l = sip_chn[leg];
    const long long now = Sip_Client_Now();
    return {l.timertries > 0, l.timertype, l.timerdue - now, l.timerend - now, l.timertext.s, l.timerip.s, l.timerport};
}

// Reads back the port the kernel gave g_peer at bind time and converts it from network order.
// Legs, registrations, Vias and source addresses all use this value so that replies land on
// g_peer.
int peer_port()
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(g_peer, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// What the peer got, or "" when nothing came within a short wait.
std::string received()
{
    // 64 KiB holds any UDP datagram whole, so a message is never cut before it is compared.
    static char buf[65536];
    // The receive timeout of 200 ms is set on every call. A message that never comes makes recv
    // fail, and the test sees "" instead of blocking. An empty datagram would also read as "".
    timeval tv{0, 200000};
    setsockopt(g_peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recv(g_peer, buf, sizeof buf, 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// Discards whatever is still queued for the peer, using non-blocking reads until recv fails.
// Without it, a message left over from an earlier test would be taken as this test's answer.
void drain()
{
    char buf[4096];
    while (recv(g_peer, buf, sizeof buf, MSG_DONTWAIT) >= 0) {}
}

class SipResponse : public ::testing::Test {
protected:
    // Runs once for the whole suite. The switch's server socket and the peer socket stay open
    // across every test, while SetUp rebuilds the legs for each test.
    static void SetUpTestSuite()
    {
        sip_debug = 0;
        // ASSERT in a static setup stops the suite's setup at the first failure; the tests then
        // run without a server socket.
        ASSERT_GE(Sip_Server_Create(0), 0);
        g_peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 in the address lets the kernel choose a free port, which peer_port reads back.
        ASSERT_EQ(bind(g_peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }

    // Each test starts from fresh settings, an empty legs table, an empty transaction table and an
    // empty peer queue. It then gets two hand-built legs of one relayed call.
    void SetUp() override
    {
        reset_switch_settings();
        copy_text(sip_server_local_host, "10.0.0.1");
        copy_text(sip_server_local_port, "5060");
        // Clears every leg and then every kept transaction, so no armed slot or kept failure
        // answer carries over from an earlier test.
        Sip_Init_All_Chn();
        Sip_Trans_Init();
        drain();
        // Leg 0: opened by a received INVITE from 801 to 802.
        SipLeg& in = sip_chn[0];
        // use 1 marks the leg taken, and dir 0 marks the side a received INVITE opened. On such a
        // leg, the BYE and NOTIFY tests expect From and To swapped.
        in.use = 1;
        in.dir = 0;
        in.cseq = 1;
        copy_text(in.calling, "801");
        copy_text(in.called, "802");
        copy_text(in.sig_ip, "127.0.0.1");
        // The signalling address of leg 0 is the peer, so provisional and final answers on it
        // reach g_peer.
        in.sig_port = peer_port();
        copy_text(in.callid, "c-in@10.0.0.2");
        copy_text(in.via_line, "Via: SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bKin");
        copy_text(in.from_line, "From: <sip:801@10.0.0.1>;tag=f1");
        copy_text(in.to_line, "To: <sip:802@10.0.0.1>;tag=t1");
        copy_text(in.callid_line, "Call-ID: c-in@10.0.0.2");
        copy_text(in.cseq_line, "CSeq: 1 INVITE");
        // Leg 1: placed by the switch toward 802.
        sip_chn[1] = in;
        SipLeg& out = sip_chn[1];
        out.dir = 1;
        out.cseq = 7;
        copy_text(out.callid, "c-out");
        copy_text(out.via_line, "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKout");
        copy_text(out.from_line, "From: 801 <sip:801@10.0.0.1:5060>;tag=99");
        copy_text(out.to_line, "To: 802 <sip:802@10.0.0.1:5062>;tag=t2");
        copy_text(out.callid_line, "Call-ID: c-out");
        copy_text(out.cseq_line, "CSeq: 7 INVITE");
        Sip_Chn_Index_Rebuild();
    }

    // A decoded request as the receive step hands it over, with the peer as its source.
    SIP_MSG_T request(const std::string& text)
    {
        // The source is loopback at the peer's port. An answer the switch sends back to the
        // datagram's source, rather than to the Via, still reaches g_peer.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        from.sin_port = htons(static_cast<uint16_t>(peer_port()));
        SIP_MSG_T msg{};
        Sip_Recv_Decode(text.c_str(), text.size(), from, sizeof from, msg);
        return msg;
    }

    // The tag the switch gives the To line of its answers to msg.
    static std::string answer_tag(const SIP_MSG_T& msg)
    {
        // Recomputes the To tag from the request's Via, From, Call-ID and CSeq lines. Expected
        // answers can then hold the exact tag without reading it from the output. The buffer of
        // kSipRandomText bytes holds the tag and its NUL.
        char tag[kSipRandomText];
        Sip_Answer_Tag(msg.via_line.view(), msg.from_line.view(), msg.callid_line.view(), msg.cseq_line.view(), tag);
        return tag;
    }

    // A Via naming the peer itself, so answers routed by Via come back to g_peer; the branch ends
    // in "r".
    std::string via_to_peer() { return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer_port()) + ";branch=z9hG4bKr"; }
};

// The blank line after Content-Length ends every bodiless message the switch sends in these tests.
const std::string kTail = "Content-Length: 0\r\n\r\n";
// Leg 0's stored lines in the order its answers repeat them: Via, From, To, Call-ID, CSeq.
const std::string kLegLines =
    "Via: SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bKin\r\nFrom: <sip:801@10.0.0.1>;tag=f1\r\n"
    "To: <sip:802@10.0.0.1>;tag=t1\r\nCall-ID: c-in@10.0.0.2\r\nCSeq: 1 INVITE\r\n";

}  // namespace

// Known codes give 1 and their phrase, copied exactly as expected here. Code 0 has a phrase of its
// own.
TEST_F(SipResponse, ReasonPhrases)
{
    struct Case { int code; const char* phrase; };
    const Case cases[] = {
        {0, "SIP Error"}, {183, "Session Progress"}, {400, "bad request"}, {423, "Interval TooBrief"},
        {481, "Call/Transaction Does Not Exsit"}, {486, "BusyHere"}, {488, "Not Acceptable Here"},
        {604, "Does not exist anywhere"}, {606, "Not Acceptable"},
    };
    for (const Case& c : cases) {
        Text<200> phrase;
        EXPECT_EQ(Sip_Get_Reason(c.code, phrase), 1);
        EXPECT_STREQ(phrase.s, c.phrase) << c.code;
    }
    Text<200> kept;
    copy_text(kept, "before");
    // For 499, which is not in the table, the return value is left unchecked; the test only
    // requires the buffer to keep its earlier text.
    Sip_Get_Reason(499, kept);
    EXPECT_STREQ(kept.s, "before");
}

// Every answer goes to the leg's signalling address and repeats the leg's stored lines. Only
// answers of 300 and above are kept as transactions.
TEST_F(SipResponse, ResponsesOnALeg)
{
    struct Case {
        const char* what;
        // Captureless lambdas convert to this plain function pointer, so calls with a fixed code
        // sit beside Send_Try and Send_Ringing.
        int (*send)(int);
        std::string status;
        bool kept;   // a failure: kept and sent again until its ACK
    };
    const Case cases[] = {
        {"100", Send_Try, "SIP/2.0 100 Trying\r\n", false},
        {"180", Send_Ringing, "SIP/2.0 180 Ringing\r\n", false},
        {"200", [](int l) { return Send_Chn_Response(l, 200); }, "SIP/2.0 200 OK\r\n", false},
        {"code 0 is 603", [](int l) { return Send_Chn_Response(l, 0); }, "SIP/2.0 603 Decline\r\n", true},
        {"486", [](int l) { return Send_Chn_Response(l, 486); }, "SIP/2.0 486 BusyHere\r\n", true},
        {"unknown code: empty phrase", [](int l) { return Send_Chn_Response(l, 499); }, "SIP/2.0 499 \r\n", true},
    };
    // The caller's INVITE, from where 801 registered, still waits for its final answer.
    sip_chn[0].st = sip_calling_wait_ring;
    // These fields set up a leg whose INVITE still awaits its final answer, as the comment above
    // says. The expected text shows the answers still go to sig_ip and sig_port, which both point
    // at the peer here.
    sip_chn[0].invite_digest = 1;
    copy_text(sip_chn[0].far_ip, "127.0.0.1");
    sip_chn[0].far_port = peer_port();
    Sip_Init_All_Reg();
    // The first user slot of the registration table holds 801 at the peer's address.
    SipReg& reg = sipreg[kRegFirstUser];
    reg.use = 1;
    copy_text(reg.tel, "801");
    copy_text(reg.ip, "127.0.0.1");
    reg.port = peer_port();
    for (const Case& c : cases) {
        // The transaction table is cleared for each case. The loop at 290 can then find at most
        // this case's kept answer, taking the last one in use.
        Sip_Trans_Init();
        EXPECT_EQ(c.send(0), 1) << c.what;
        std::string want = c.status + kLegLines + kTail;
        EXPECT_EQ(received(), want) << c.what;
        // Nothing waits on the leg, which goes with its failure: the kept answers send that
        // again from T1 until its ACK, for 64 x T1.
        EXPECT_FALSE(slot(0).armed) << c.what;
        const SipTrans* kept = nullptr;
        for (const SipTrans& t : siptrans)
            if (t.use == 1) kept = &t;
        // For 100, 180 and 200 no transaction may be in use; for 603, 486 and 499 exactly this
        // answer must be.
        ASSERT_EQ(kept != nullptr, c.kept) << c.what;
        if (!c.kept) continue;
        // The kept text is byte for byte what the peer got, so a copy sent again is identical.
        EXPECT_EQ(kept->answer.view(), want);
        EXPECT_EQ(kept->resend_due - Sip_Client_Now(), kSipT1Ms);
        EXPECT_EQ(kept->resend_end - Sip_Client_Now(), kSipTransactionMs);
        EXPECT_EQ(kept->to_ip.view(), "127.0.0.1");
        EXPECT_EQ(kept->to_port, peer_port());
    }
    // Clears 801's registration so later tests do not see it.
    Sip_Init_All_Reg();
}

// A provisional answer is refused with -1 when sig_port is 0 or sig_ip is empty. A final answer is
// still built, but its send fails, so nothing is armed and nothing arrives.
TEST_F(SipResponse, ProvisionalsNeedASignallingAddressFinalsAreTriedAnyway)
{
    sip_chn[0].sig_port = 0;
    EXPECT_EQ(Send_Try(0), -1);
    copy_text(sip_chn[0].sig_ip, "");
    sip_chn[0].sig_port = peer_port();
    EXPECT_EQ(Send_Ringing(0), -1);
    // The 488 is still tried, and its send fails for want of an address.
    EXPECT_EQ(Send_Chn_Response(0, 488), -1);
    EXPECT_FALSE(slot(0).armed);
    EXPECT_EQ(received(), "");
    // No leg, no message.
    EXPECT_EQ(Send_Try(3), -1);
    EXPECT_EQ(Send_Chn_Response(-1, 488), -1);
}

TEST_F(SipResponse, AResponseToARequestEchoesItsLines)
{
    // The peer's Via and port are fixed once here because each case text below embeds them.
    const std::string via = via_to_peer();
    const std::string port = std::to_string(peer_port());
    struct Case { const char* what; std::string request; int code; std::string want; };
    // The request lines are echoed in order, and only the lines the request has are echoed. An
    // answer to a request whose To has no tag gets "{tag}", which is filled in at 372. The two Via
    // cases that name another address or carry rport show that the answer still reaches g_peer: it
    // goes to the datagram's source address, and to its source port when rport is present. The
    // 260-character branch shows that a long Via is returned uncut, with received appended after
    // it.
    const Case cases[] = {
        {"OPTIONS from sipsak",
         "OPTIONS sip:x@10.0.0.1 SIP/2.0\r\n" + via + "\r\nFrom: sip:sipsak@127.0.0.1;tag=1\r\nTo: sip:x@10.0.0.1\r\n"
         "Call-ID: 42@h\r\nCSeq: 1 OPTIONS\r\nContact: sip:sipsak@127.0.0.1\r\nContent-Length: 0\r\n"
         "Max-Forwards: 70\r\nUser-Agent: sipsak 0.9.8.1\r\nAccept: text/plain\r\nExpires: 30\r\n\r\n",
         200,
         "SIP/2.0 200 OK\r\n" + via + "\r\nFrom: sip:sipsak@127.0.0.1;tag=1\r\nTo: sip:x@10.0.0.1;tag={tag}\r\n"
         "Call-ID: 42@h\r\nCSeq: 1 OPTIONS\r\n" + kTail},
        // The Via comes back with where the request came from: the peer, on 127.0.0.1, at the
        // port its Via names.
        {"a Via naming another address gets received",
         "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 10.77.0.5:" + port + ";branch=z9hG4bKn\r\nCall-ID: 12\r\n\r\n",
         200,
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.77.0.5:" + port + ";branch=z9hG4bKn;received=127.0.0.1\r\n"
         "Call-ID: 12\r\n" + kTail},
        {"rport gets the port it came from",
         "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;rport;branch=z9hG4bKn\r\nCall-ID: 13\r\n\r\n",
         200,
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;rport=" + std::to_string(peer_port()) +
             ";branch=z9hG4bKn;received=127.0.0.1\r\nCall-ID: 13\r\n" + kTail},
        {"a Via with a long branch is marked whole",
         "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 10.77.0.5:" + port + ";branch=" + std::string(260, 'b') +
             "\r\nCall-ID: 14\r\n\r\n",
         200,
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.77.0.5:" + port + ";branch=" + std::string(260, 'b') +
             ";received=127.0.0.1\r\nCall-ID: 14\r\n" + kTail},
        // A To line that has a tag (a request inside a dialog) keeps it, and gets no other.
        {"a To tag of the dialog's", "INFO sip:x SIP/2.0\r\n" + via + "\r\nTo: <sip:x@h>;tag=9\r\nCall-ID: 6\r\n"
         "CSeq: 2 INFO\r\n\r\n", 200,
         "SIP/2.0 200 OK\r\n" + via + "\r\nTo: <sip:x@h>;tag=9\r\nCall-ID: 6\r\nCSeq: 2 INFO\r\n" + kTail},
        {"lines the request lacks are left out",
         "BYE sip:x SIP/2.0\r\n" + via + "\r\nCall-ID: 7\r\nCSeq: 2 BYE\r\n\r\n", 200,
         "SIP/2.0 200 OK\r\n" + via + "\r\nCall-ID: 7\r\nCSeq: 2 BYE\r\n" + kTail},
        {"488 to a REFER", "REFER sip:x SIP/2.0\r\n" + via + "\r\nCall-ID: 8\r\nCSeq: 3 REFER\r\n\r\n", 488,
         "SIP/2.0 488 Not Acceptable Here\r\n" + via + "\r\nCall-ID: 8\r\nCSeq: 3 REFER\r\n" + kTail},
        {"code 0 is 603", "INFO sip:x SIP/2.0\r\n" + via + "\r\nCall-ID: 9\r\n\r\n", 0,
         "SIP/2.0 603 Decline\r\n" + via + "\r\nCall-ID: 9\r\n" + kTail},
        // Without a usable reply address the answer goes back where the datagram came from.
        {"no Via", "SUBSCRIBE sip:x SIP/2.0\r\nCall-ID: 10\r\n\r\n", 200,
         "SIP/2.0 200 OK\r\nCall-ID: 10\r\n" + kTail},
        {"a Via port that is no port", "NOTIFY sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:0\r\nCall-ID: 11\r\n\r\n",
         200, "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:0\r\nCall-ID: 11\r\n" + kTail},
    };
    for (const Case& c : cases) {
        SIP_MSG_T msg = request(c.request);
        // Every case returns 1, including a request with no Via or with Via port 0, where the
        // answer can only have reached g_peer through the datagram's source.
        EXPECT_EQ(Send_Msg_Response(msg, c.code), 1) << c.what;
        std::string want = c.want;
        // Only the first case has the "{tag}" mark. Its 5 characters are replaced with the tag
        // recomputed from that same decoded message.
        const std::size_t at = want.find("{tag}");
        if (at != std::string::npos) want.replace(at, 5, answer_tag(msg));
        EXPECT_EQ(received(), want) << c.what;
    }
}

TEST_F(SipResponse, TheAnswerTagIsTheSameForACopyAndAnotherForAnotherRequest)
{
    const std::string options = "OPTIONS sip:x SIP/2.0\r\n" + via_to_peer() +
                                "\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:x@h>\r\nCall-ID: t1\r\nCSeq: 1 OPTIONS\r\n\r\n";
    const std::string tag = answer_tag(request(options));
    // The tag fills the buffer exactly: kSipRandomText - 1 characters plus the NUL.
    EXPECT_EQ(tag.size(), kSipRandomText - 1);
    // A second decode of the same text gives the same tag. A retransmitted request is therefore
    // answered with the To tag it got before.
    EXPECT_EQ(answer_tag(request(options)), tag);
    struct Case { const char* what; std::string from, to; };
    const Case cases[] = {
        {"another CSeq", "CSeq: 1 OPTIONS", "CSeq: 2 OPTIONS"},
        {"another Call-ID", "Call-ID: t1", "Call-ID: t2"},
        {"another From tag", "tag=1", "tag=2"},
        {"another branch", "branch=z9hG4bKr", "branch=z9hG4bKs"},
    };
    for (const Case& c : cases) {
        std::string other = options;
        // Only the first occurrence is replaced. "tag=1" is found first in the From line, because
        // To has no tag, and "branch=z9hG4bKr" is found in the Via. Each case therefore changes
        // exactly one of the four inputs of the tag.
        other.replace(other.find(c.from), c.from.size(), c.to);
        EXPECT_NE(answer_tag(request(other)), tag) << c.what;
    }
}

TEST_F(SipResponse, DigestChallenge)
{
    const std::string via = via_to_peer();
    const std::string reg = "REGISTER sip:10.0.0.1 SIP/2.0\r\n" + via +
                            "\r\nFrom: <sip:801@10.0.0.1>;tag=a\r\nTo: <sip:801@10.0.0.1>\r\nCall-ID: r1\r\n"
                            "CSeq: 5 REGISTER\r\n\r\n";
    // The challenge repeats the lines in the order From, To, Via, CSeq, Call-ID, which is not the
    // order of plain answers. To gets ";tag=…" at 420 because the REGISTER's To has none.
    const std::string lines = "From: <sip:801@10.0.0.1>;tag=a\r\nTo: <sip:801@10.0.0.1>{tag}\r\n" + via +
                              "\r\nCSeq: 5 REGISTER\r\nCall-ID: r1\r\n";
    struct Case { int type; std::string head; std::string challenge; };
    const Case cases[] = {
        {0, "SIP/2.0 401 Unauthorized\r\n", "WWW-Authenticate: Digest realm=\"10.0.0.1\",nonce=\"(\\d+)\",stale=FALSE,algorithm=MD5"},
        {1, "SIP/2.0 407 Proxy Authentication Required\r\n",
         "Proxy-Authenticate: Digest realm=\"10.0.0.1\",nonce=\"(\\d+)\",algorithm=MD5"},
    };
    for (const Case& c : cases) {
        // 0 selects a 401 with WWW-Authenticate and 1 selects a 407 with Proxy-Authenticate; 2,
        // tried at 427, gives no challenge at all.
        sip_authen_type = c.type;
        SIP_MSG_T msg = request(reg);
        Text<200> nonce;
        EXPECT_EQ(Send_Auth_Challenge(msg, nonce), 1);
        std::string got = received();
        std::smatch m;
        std::string head = c.head + lines;
        head.replace(head.find("{tag}"), 5, ";tag=" + answer_tag(msg));
        // The literal part is made safe for a regex by prefixing each metacharacter with a
        // backslash; "$&" re-inserts the matched character. The challenge pattern is then
        // appended, and its (\d+) captures the nonce. The switch's text has "Content-Length:0"
        // with no space.
        std::regex want(std::regex_replace(head, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        c.challenge + "\r\nContent-Length:0\r\n\r\n");
        ASSERT_TRUE(std::regex_match(got, m, want)) << got;
        // The nonce written to the caller's buffer equals the digits sent, so a later response can
        // be checked against it.
        EXPECT_EQ(m[1].str(), nonce.s) << "the registration keeps exactly the nonce that was sent";
        EXPECT_GE(m[1].str().size(), 2u);
    }
    sip_authen_type = 2;
    Text<200> untouched;
    // With type 2 the call returns -1 and leaves the nonce buffer empty.
    EXPECT_EQ(Send_Auth_Challenge(request(reg), untouched), -1);
    EXPECT_TRUE(untouched.empty());
}

TEST_F(SipResponse, CancelAndAckReuseTheInviteCSeq)
{
    // The CANCEL copies leg 1's Via with the INVITE's branch, its From, To and Call-ID, and CSeq 7
    // with the method CANCEL. Its URI's host and port match the local ones set in SetUp, not the
    // To line's 5062.
    EXPECT_EQ(Send_Cancel(1), 1);
    EXPECT_EQ(received(),
              "CANCEL sip:802@10.0.0.1:5060 SIP/2.0\r\nMax-Forwards: 70\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKout\r\n"
              "From: 801 <sip:801@10.0.0.1:5060>;tag=99\r\nTo: 802 <sip:802@10.0.0.1:5062>;tag=t2\r\n"
              "Call-ID: c-out\r\nCSeq: 7 CANCEL\r\n" + kTail);
    // The CANCEL is armed with kind 6. Its text is kept so the ACK below can be checked against
    // it.
    const Armed cancel = slot(1);
    ASSERT_TRUE(cancel.armed);
    EXPECT_EQ(cancel.kind, 6);

    // The ACK of a 2xx: the INVITE's number, a branch of its own, the same for a copy of the 2xx.
    EXPECT_EQ(Send_Ack(1), 1);
    const std::string ack = received();
    EXPECT_TRUE(std::regex_match(ack, std::regex(
        "ACK sip:802@10\\.0\\.0\\.1:5060 SIP/2\\.0\r\nMax-Forwards: 70\r\n"
        "Via: SIP/2\\.0/UDP 10\\.0\\.0\\.1:5060;branch=z9hG4bK\\d+\r\n"
        "From: 801 <sip:801@10\\.0\\.0\\.1:5060>;tag=99\r\nTo: 802 <sip:802@10\\.0\\.0\\.1:5062>;tag=t2\r\n"
        "Call-ID: c-out\r\nCSeq: 7 ACK\r\nContent-Length: 0\r\n\r\n"))) << ack;
    // The ACK of a 2xx must not reuse the INVITE's branch "out"; its branch is digits only.
    EXPECT_EQ(ack.find("branch=z9hG4bKout"), std::string::npos) << ack;
    EXPECT_EQ(Send_Ack(1), 1);
    EXPECT_EQ(received(), ack);
    // Neither ACK moved the leg's CSeq off 7.
    EXPECT_EQ(sip_chn[1].cseq, 7);
    EXPECT_EQ(slot(1).text, cancel.text) << "an ACK is never repeated";
}

TEST_F(SipResponse, ByeAndNotifyAdvanceTheCSeqAndCarryANewVia)
{
    // The new Via's branch is z9hG4bK followed by at least 15 digits.
    const std::string via = R"(Via: SIP/2\.0/UDP 10\.0\.0\.1:5060;branch=z9hG4bK\d+\d{14}\r\n)";
    struct Case {
        const char* what;
        int leg;
        int (*send)(int);
        std::string want;   // a pattern
        int kind;
        int cseq_after;
    };
    const Case cases[] = {
        // On a leg a received INVITE opened the switch is the called side: From and To swap.
        {"BYE to the caller", 0, Send_Bye,
         "BYE sip:801@10\\.0\\.0\\.1:5060 SIP/2\\.0\r\nMax-Forwards: 70\r\n" + via +
             "From: <sip:802@10\\.0\\.0\\.1>;tag=t1\r\nTo: <sip:801@10\\.0\\.0\\.1>;tag=f1\r\nCall-ID: c-in@10\\.0\\.0\\.2\r\n"
             "CSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n",
         7, 2},
        {"BYE to the called", 1, Send_Bye,
         "BYE sip:802@10\\.0\\.0\\.1:5060 SIP/2\\.0\r\nMax-Forwards: 70\r\n" + via +
             "From: 801 <sip:801@10\\.0\\.0\\.1:5060>;tag=99\r\nTo: 802 <sip:802@10\\.0\\.0\\.1:5062>;tag=t2\r\n"
             "Call-ID: c-out\r\nCSeq: 8 BYE\r\nContent-Length: 0\r\n\r\n",
         7, 8},
        {"NOTIFY after a failed REFER", 0, [](int l) { return Send_Refer_Notify(SIP_MSG_T{}, l, 2); },
         "NOTIFY sip:801@10\\.0\\.0\\.1:5060 SIP/2\\.0\r\nMax-Forwards: 70\r\n" + via +
             "From: <sip:802@10\\.0\\.0\\.1>;tag=t1\r\nTo: <sip:801@10\\.0\\.0\\.1>;tag=f1\r\nCall-ID: c-in@10\\.0\\.0\\.2\r\n"
             "CSeq: 2 NOTIFY\r\nContact: 802 <sip:802@10\\.0\\.0\\.1:5060>\r\n"
             "Event: refer\r\nSubscription-State: terminated;reason=noresource\r\n"
             "Content-Type: message/sipfrag;version=2\\.0\r\nContent-Length: 33\r\n\r\n"
             "SIP/2\\.0 488 Not Acceptable Here\r\n",
         16, 2},
        {"NOTIFY while the REFER is active", 1, [](int l) { return Send_Refer_Notify(SIP_MSG_T{}, l, 1); },
         "NOTIFY sip:802@10\\.0\\.0\\.1:5060 SIP/2\\.0\r\nMax-Forwards: 70\r\n" + via +
             "From: 801 <sip:801@10\\.0\\.0\\.1:5060>;tag=99\r\nTo: 802 <sip:802@10\\.0\\.0\\.1:5062>;tag=t2\r\n"
             "Call-ID: c-out\r\nCSeq: 8 NOTIFY\r\nContact: 801 <sip:801@10\\.0\\.0\\.1:5060>\r\n"
             "Event: refer\r\nSubscription-State: active;expires=3600\r\n"
             "Content-Type: message/sipfrag;version=2\\.0\r\nContent-Length: 33\r\n\r\n"
             "SIP/2\\.0 488 Not Acceptable Here\r\n",
         16, 8},
    };
    for (const Case& c : cases) {
        // Each case sends on fresh legs. Without this, the first BYE on leg 0 would leave CSeq 2
        // and an armed slot behind, and the NOTIFY case on leg 0 would expect 3.
        SetUp();
        EXPECT_EQ(c.send(c.leg), 1) << c.what;
        std::string got = received();
        EXPECT_TRUE(std::regex_match(got, std::regex(c.want))) << c.what << "\n" << got;
        // Worked example: leg 0 starts at CSeq 1, so its BYE or NOTIFY carries 2 and leaves 2; leg
        // 1 goes from 7 to 8.
        EXPECT_EQ(sip_chn[c.leg].cseq, c.cseq_after) << c.what;
        // BYE arms kind 7 and NOTIFY kind 16. In both cases the slot holds exactly the datagram
        // sent, so every copy matches it.
        ASSERT_TRUE(slot(c.leg).armed) << c.what;
        EXPECT_EQ(slot(c.leg).kind, c.kind) << c.what;
        EXPECT_EQ(slot(c.leg).text, got) << c.what;
    }
    // The sipfrag is counted right: 33 bytes.
    EXPECT_EQ(std::string("SIP/2.0 488 Not Acceptable Here\r\n").size(), 33u);
}

TEST_F(SipResponse, ByeWithoutASignallingAddressArmsNothing)
{
    // With no signalling port, BYE and NOTIFY both return -1 before any slot is armed or datagram
    // sent.
    sip_chn[0].sig_port = 0;
    EXPECT_EQ(Send_Bye(0), -1);
    EXPECT_EQ(Send_Refer_Notify(SIP_MSG_T{}, 0, 2), -1);
    EXPECT_FALSE(slot(0).armed);
    EXPECT_EQ(received(), "");
}

TEST_F(SipResponse, AckForAFailureWithoutALeg)
{
    const std::string resp = "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
                             "From: <sip:801@10.0.0.1>;tag=1\r\nTo: <sip:802@10.0.0.3:5062>;tag=2\r\n"
                             "Call-ID: gone\r\nCSeq: 12 INVITE\r\n\r\n";
    // No leg has Call-ID "gone", yet the ACK is built from the response alone. It keeps the Via
    // branch, From, To and Call-ID, takes the number 12 from the CSeq, and goes back to the
    // datagram's source, which here is the peer.
    EXPECT_EQ(Send_Ack_Response(request(resp)), 1);
    EXPECT_EQ(received(),
              "ACK sip:802@10.0.0.1:5060 SIP/2.0\r\nMax-Forwards: 70\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
              "From: <sip:801@10.0.0.1>;tag=1\r\nTo: <sip:802@10.0.0.3:5062>;tag=2\r\nCall-ID: gone\r\n"
              "CSeq: 12 ACK\r\n" + kTail);
    // A To without a sip: URI, or a CSeq without a method, is refused with -1, and nothing is
    // sent.
    EXPECT_EQ(Send_Ack_Response(request("SIP/2.0 486 Busy\r\nTo: <tel:1>\r\nCSeq: 1 INVITE\r\n\r\n")), -1);
    EXPECT_EQ(Send_Ack_Response(request("SIP/2.0 486 Busy\r\nTo: <sip:1@h>\r\nCSeq: 1\r\n\r\n")), -1);
    EXPECT_EQ(received(), "");
}

TEST_F(SipResponse, MessageRelayAndItsBound)
{
    const std::string message = "MESSAGE sip:802@10.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5062\r\n"
                                "From: <sip:801@10.0.0.1>;tag=1\r\nTo: <sip:802@10.0.0.1:5060>\r\nCall-ID: m1\r\n"
                                "CSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
    // The relay drops the sender's Via, adds Max-Forwards and a Via of its own, and goes to the
    // given address. The body arrives followed by an extra CRLF.
    EXPECT_EQ(Send_Message_Relay(request(message), "127.0.0.1", peer_port()), 1);
    std::string got = received();
    EXPECT_TRUE(std::regex_match(
        got, std::regex("MESSAGE sip:802@10\\.0\\.0\\.1:5060 SIP/2\\.0\r\nMax-Forwards: 70\r\n"
                        "Via: SIP/2\\.0/UDP 10\\.0\\.0\\.1:5060;branch=z9hG4bK\\d+\\d{14}\r\n"
                        "From: <sip:801@10\\.0\\.0\\.1>;tag=1\r\nTo: <sip:802@10\\.0\\.0\\.1:5060>\r\nCall-ID: m1\r\n"
                        "CSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello\r\n")))
        << got;

    // A relay of several kilobytes goes whole; one that no datagram holds is refused whole,
    // nothing sent.
    const std::string l = std::string(180, 'x'), a = std::string(400, 'a');
    for (const std::size_t body : {std::size_t{5000}, kSipDatagramMax}) {
        const std::string big = "MESSAGE sip:" + l + " SIP/2.0\r\nFrom: " + a + "\r\nTo: " + a + "\r\nCall-ID: " + a +
                                "\r\nCSeq: " + l + "\r\nContent-Type: text/plain;p=" + l.substr(10) +
                                "\r\nContent-Length: " + l + "\r\n\r\n" + std::string(body, 'b');
        SIP_MSG_T msg = request(big);
        // The decoded message must hold the whole body, so a refusal at 561 comes from the relay's
        // bound and not from decoding.
        ASSERT_EQ(msg.text_body.size(), body);
        // A body equal to kSipDatagramMax leaves no room for headers, so only a smaller one is
        // expected to go.
        const bool fits = body < kSipDatagramMax;
        EXPECT_EQ(Send_Message_Relay(msg, "127.0.0.1", peer_port()), fits ? 1 : -1);
        const std::string got = received();
        if (fits) EXPECT_NE(got.find("\r\n\r\n" + std::string(body, 'b') + "\r\n"), std::string::npos) << got.size();
        else EXPECT_EQ(got, "");
    }
}

// The number field is 25 bytes. "801" is padded with 22 NULs, 24 digits get a single NUL, 25
// digits fill it with no NUL, and 40 digits are cut to their first 25.
TEST_F(SipResponse, MovedNotice)
{
    struct Case { std::string tel; std::string number_bytes; };
    const Case cases[] = {
        {"801", "801" + std::string(22, '\0')},
        {std::string(24, '7'), std::string(24, '7') + std::string(1, '\0')},
        {std::string(25, '8'), std::string(25, '8')},                    // no room for a NUL
        {std::string(40, '9'), std::string(25, '9')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Send_Reg_Moved_Notice(c.tel.c_str(), "127.0.0.1", peer_port()), 1);
        // The length argument keeps the string's embedded NUL byte, which a C-string constructor
        // would stop at.
        EXPECT_EQ(received(), std::string("D\x01\x04\x00\x19", 5) + c.number_bytes) << c.tel;
    }
}

TEST_F(SipResponse, SenderRefusesWhatIsNoAddress)
{
    struct Case { const char* ip; int port; };
    // Empty and null addresses, port 0, a port above 65535 and a negative port are each refused
    // with -1, and nothing is sent.
    const Case cases[] = {{"", 5060}, {"127.0.0.1", 0}, {"127.0.0.1", 70000},
                          {"127.0.0.1", -1}, {nullptr, 5060}};
    for (const Case& c : cases) EXPECT_EQ(Send_Udp_Data("x", 1, c.ip, c.port), -1) << (c.ip ? c.ip : "null");
    EXPECT_EQ(Send_Udp_Data("ok", 2, "127.0.0.1", peer_port()), 1);
    EXPECT_EQ(received(), "ok");
}

// The route of a leg named by a host name: its BYE waits for the name's address while the loop
// goes on, then goes there whole; a name that does not resolve frees the leg, with nothing sent.
TEST_F(SipResponse, ARequestToAHostNameWaitsForItsAddressAndFailsWhenItHasNone)
{
    // This wait only polls the resolver's descriptor until it turns readable, without collecting.
    // Sip_Send_Held is called next, and the held message is expected to go out after it.
    auto answer_came = [] {
        pollfd p{Sip_Resolve_Fd(), POLLIN, 0};
        return poll(&p, 1, 20000) == 1;
    };
    SipLeg& l = sip_chn[0];
    // The route names a host rather than an address, so the BYE must wait for a lookup before it
    // can go.
    copy_text(l.route_set, "Route: <sip:localhost;lr>");
    copy_text(l.route_ip, "localhost");
    l.route_port = peer_port();
    // The BYE counts as sent (1) and is armed with the name as its target, while nothing has
    // reached the peer yet.
    ASSERT_EQ(Send_Bye(0), 1);
    EXPECT_EQ(slot(0).ip, "localhost");
    EXPECT_EQ(received(), "");   // held until the loop has the address
    ASSERT_TRUE(answer_came());
    Sip_Send_Held();
    EXPECT_EQ(received(), slot(0).text);
    // Its copies go straight there now.
    Sip_Retrans_Step(sip_chn[0].timerdue);
    EXPECT_EQ(received(), slot(0).text);

    // This is the same unresolvable name that the resolver tests use.
    const std::string no_name = std::string(70, 'a') + ".example";   // no label of DNS is this long
    copy_text(sip_chn[1].route_set, "Route: <sip:" + no_name + ";lr>");
    copy_text(sip_chn[1].route_ip, no_name);
    sip_chn[1].route_port = peer_port();
    ASSERT_EQ(Send_Bye(1), 1);
    ASSERT_TRUE(answer_came());
    Sip_Send_Held();
    // A failed lookup frees leg 1 only; leg 0 stays taken.
    EXPECT_EQ(sip_chn[1].use, 0);   // nothing more reaches its party
    EXPECT_EQ(sip_chn[0].use, 1);
    EXPECT_EQ(received(), "");
}

TEST_F(SipResponse, LegsAreFoundByTheirCallId)
{
    // A null Call-ID gives -2, which tells it apart from -1 for a Call-ID that is not found.
    EXPECT_EQ(Sip_Find_Chn_By_Callid(nullptr), -2);
    EXPECT_EQ(Sip_Find_Chn_By_Callid("c-out"), 1);
    EXPECT_EQ(Sip_Find_Chn_By_Callid("C-OUT"), -1);   // case-sensitive
    EXPECT_EQ(Sip_Find_Chn_By_Callid("c-ou"), -1);    // whole text
    sip_chn[1].use = 0;
    EXPECT_EQ(Sip_Find_Chn_By_Callid("c-out"), -1);   // a free leg is no match
}

// A forking proxy's second answer ends its dialog on a leg of its own with the same Call-ID:
// each message goes to the leg of the party whose tag it carries, anything else to the call's.
TEST_F(SipResponse, LegsOfOneCallIdAreToldApartByThePartysTag)
{
    // Leg 2 is a copy of leg 1 differing only in its To tag and the other_branch mark. Both legs
    // now share Call-ID "c-out".
    sip_chn[2] = sip_chn[1];
    copy_text(sip_chn[2].to_line, "To: 802 <sip:802@10.0.0.1:5062>;tag=other");
    sip_chn[2].other_branch = 1;
    Sip_Chn_Index_Rebuild();
    const std::string tail = "Call-ID: c-out\r\nCSeq: 7 INVITE\r\n" + kTail;
    auto answer = [&](const std::string& to_tag) {
        return request("SIP/2.0 200 OK\r\n" + via_to_peer() + "\r\nFrom: <sip:801@10.0.0.1>;tag=99\r\n"
                       "To: <sip:802@10.0.0.1>" + to_tag + "\r\n" + tail);
    };
    auto bye = [&](const std::string& from_tag) {
        return request("BYE sip:801@10.0.0.1 SIP/2.0\r\n" + via_to_peer() + "\r\nFrom: <sip:802@10.0.0.1>" + from_tag +
                       "\r\nTo: <sip:801@10.0.0.1>;tag=99\r\nCall-ID: c-out\r\nCSeq: 8 BYE\r\n" + kTail);
    };
    struct Case { const char* what; SIP_MSG_T msg; int leg; };
    const Case cases[] = {
        {"the answering party's answer", answer(";tag=t2"), 1},
        {"the other branch's answer", answer(";tag=other"), 2},
        {"an answer without a tag", answer(""), 1},
        {"an answer of a tag nobody has", answer(";tag=third"), 1},
        {"the other branch's request", bye(";tag=other"), 2},
        {"a request of another tag", bye(";tag=p"), 1},
    };
    // Answers are matched by their To tag and the far side's requests by their From tag. A missing
    // or unknown tag falls back to leg 1.
    for (const Case& c : cases) EXPECT_EQ(Sip_Chn_Find_Dialog("c-out", c.msg), c.leg) << c.what;
    EXPECT_EQ(Sip_Find_Chn_By_Callid("c-out"), 1) << "the call's own leg";
    sip_chn[1].use = 0;
    // Leg 2 still holds "c-out", yet the plain lookup now expects -1. A leg marked other_branch is
    // reached only through its own tag.
    EXPECT_EQ(Sip_Chn_Find_Dialog("c-out", answer(";tag=other")), 2);
    EXPECT_EQ(Sip_Chn_Find_Dialog("c-out", answer(";tag=t2")), -1) << "the call is over";
    EXPECT_EQ(Sip_Find_Chn_By_Callid("c-out"), -1);
}

// The index must give what a walk of the table from leg 0 gives, whatever happened to the legs.
int walk_for_callid(std::string_view callid)
{
    // The first leg in use, counting up from 0, whose Call-ID matches exactly; -1 when there is
    // none.
    for (int leg = 0; leg < kMaxSipLegs; ++leg)
        if (sip_chn[leg].use == 1 && sip_chn[leg].callid.view() == callid) return leg;
    return -1;
}

TEST_F(SipResponse, TheCallIdIndexAgreesWithAWalkOfTheLegs)
{
    Sip_Init_All_Chn();
    // Overwrites the leg with a default SipLeg, takes it, and tells the index. Any earlier Call-ID
    // of that leg is dropped with it.
    auto take = [](int leg, const char* callid) {
        sip_chn[leg] = SipLeg{};
        sip_chn[leg].use = 1;
        copy_text(sip_chn[leg].callid, callid);
        Sip_Chn_Index_Callid(leg);
    };
    // The same Call-ID on two legs (a call the switch relays back to itself): the lower leg,
    // and the other one once the lower is freed.
    take(7, "dup");
    take(3, "dup");
    EXPECT_EQ(Sip_Find_Chn_By_Callid("dup"), 3);
    // Freeing leg 3 makes the lookup fall to leg 7, the other holder of "dup".
    Sip_Chn_Reset(3);
    EXPECT_EQ(Sip_Find_Chn_By_Callid("dup"), 7);
    // A Call-ID written again: found by the new one only, also when the index was not told.
    copy_text(sip_chn[7].callid, "renamed");
    // The Call-ID was changed without telling the index, and the old text is still not found
    // there.
    EXPECT_EQ(Sip_Find_Chn_By_Callid("dup"), -1);
    Sip_Chn_Index_Callid(7);
    EXPECT_EQ(Sip_Find_Chn_By_Callid("renamed"), 7);
    // A leg in use with an empty Call-ID (a placed leg before its INVITE is written).
    take(9, "");
    // An empty Call-ID is still a key, and it finds the leg in use that holds it.
    EXPECT_EQ(Sip_Find_Chn_By_Callid(""), 9);

    // Many legs taken, renamed and freed in any order, with few Call-IDs so that they repeat
    // and share chains.
    Sip_Init_All_Chn();
    // A fixed seed makes the 20000 steps the same on every run, so a failing step number can be
    // replayed. Unsigned arithmetic wraps modulo 2^32, and the upper bits after the shift are used
    // for each draw.
    unsigned seed = 12345;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int step = 0; step < 20000; ++step) {
        const int leg = static_cast<int>(next(kMaxSipLegs));
        const std::string callid = "c" + std::to_string(next(300));
        // About one step in three frees a leg and the rest take it, often one already taken. With
        // only 300 Call-IDs across kMaxSipLegs legs, names repeat and chains are shared.
        if (next(3) == 0) Sip_Chn_Reset(leg);
        else take(leg, callid.c_str());
        const std::string probe = "c" + std::to_string(next(300));
        ASSERT_EQ(Sip_Find_Chn_By_Callid(probe.c_str()), walk_for_callid(probe)) << "step " << step;
    }
    // A final sweep over all 300 names catches an entry left stale by a step whose own probe
    // missed it.
    for (int i = 0; i < 300; ++i) {
        const std::string probe = "c" + std::to_string(i);
        EXPECT_EQ(Sip_Find_Chn_By_Callid(probe.c_str()), walk_for_callid(probe)) << probe;
    }
}

TEST_F(SipResponse, ReferInsideADialogIsAcceptedThenReportedFailedWhileNoTransferExists)
{
    SIP_MSG_T msg = request("REFER sip:802@10.0.0.1 SIP/2.0\r\n" + via_to_peer() +
                            "\r\nCall-ID: c-in@10.0.0.2\r\nCSeq: 3 REFER\r\nRefer-To: <sip:805@10.0.0.1>\r\n\r\n");
    // The REFER is matched to leg 0 by its Call-ID. It is answered with 202 first, and then a
    // NOTIFY is sent to 801 on that leg and armed with kind 16.
    EXPECT_EQ(OnRecvSip(msg), 0);
    EXPECT_EQ(received().substr(0, 22), "SIP/2.0 202 Accepted\r\n");
    EXPECT_EQ(received().substr(0, 67), "NOTIFY sip:801@10.0.0.1:5060 SIP/2.0\r\nMax-Forwards: 70\r\nVia: SIP/2.");
    EXPECT_EQ(slot(0).kind, 16);
}

TEST_F(SipResponse, TinyDatagramsAreSkippedWithinThePassBudget)
{
    sockaddr_in sw{};
    socklen_t n = sizeof sw;
    // Reads the switch's own port, then sends over loopback whatever address the socket is bound
    // to.
    getsockname(g_sip_fd, reinterpret_cast<sockaddr*>(&sw), &n);
    sw.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send_text = [&sw](const std::string& text) {
        sendto(g_peer, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sw), sizeof sw);
    };
    const std::string options = "OPTIONS sip:x@10.0.0.1 SIP/2.0\r\n" + via_to_peer() +
                                "\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:x@10.0.0.1>\r\nCall-ID: k1\r\n"
                                "CSeq: 1 OPTIONS\r\n\r\n";
    // Keepalives ahead of a request: the same pass reads past them and answers it.
    for (const char* tiny : {"\r\n\r\n", "\r\n", "x", ""}) send_text(tiny);
    send_text(options);
    // The pause gives the queued datagrams time to arrive before the single receive pass reads
    // them.
    usleep(20000);
    Sip_Recv_Proc();
    EXPECT_EQ(received().substr(0, 15), "SIP/2.0 200 OK\r");
    // A flood of them still costs one datagram each of the pass's 100.
    for (int i = 0; i < kSipRecvPerPass; ++i) send_text("\r\n");
    send_text(options);
    usleep(20000);
    Sip_Recv_Proc();
    EXPECT_EQ(received(), "");
    Sip_Recv_Proc();
    EXPECT_EQ(received().substr(0, 15), "SIP/2.0 200 OK\r");
}
