// The stack's requests, as a far end on loopback sees them: what they look like, digest answers,
// retransmission, time-outs and the reports of their answers.
#include <gtest/gtest.h>

#include <regex>

#include "sip_peer.h"
#include "sip_text.h"
#include "stack_held.h"

namespace {

struct ClientTest : StackTest {

    // A registration channel as the gateway's REGISTER sender sets it up.
    int reg_chn(int expires, int rport = 1)
    {
        int chn = LIBSIP_CreatChn(-1);
        EXPECT_GE(chn, 0);
        IPV4_ADDRESS sbc = peer.addr();
        LIBSIP_SetSbcAddr(&sbc);
        LIBSIP_SetRPORT(chn, rport);
        LIBSIP_SetChnType(chn, 0);
        LIBSIP_SetFromTel(chn, "100");
        LIBSIP_SetToTel(chn, "100");
        LIBSIP_SetExpires(chn, expires);
        SIP_USER_AGENT ua{};
        ua.use = 1;
        std::strcpy(ua.content, "QVD_R1.0.4");
        LIBSIP_SetUserAgent(chn, &ua);
        return chn;
    }

    int call_chn() { return call_chn_to(peer.addr()); }

    void answer_credentials(int chn, const char* user, const char* pwd)
    {
        AUTH_ELEMENT_T a{};
        a.m_iAuthMethod = 0;
        std::strcpy(a.m_chUserName, user);
        std::strcpy(a.m_chPasswd, pwd);
        LIBSIP_SetAuthor(chn, &a);
        LIBSIP_SetChnType(chn, 0);
    }

    // An established outgoing call: INVITE, 200 with SDP, ACK by the gateway.
    std::string establish(int chn)
    {
        g_on_report = [](const Report& r) { if (r.type == 203) LIBSIP_Send(204, r.chn); };
        EXPECT_EQ(LIBSIP_Send(200, chn), 0);
        std::string inv = peer.next_starting("INVITE");
        peer.send(answer_to(inv, "200 OK", "Contact: <sip:300@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n", "peer1", kPeerSdp), port);
        EXPECT_FALSE(peer.next_starting("ACK").empty());
        g_on_report = nullptr;
        return inv;
    }
};

TEST_F(ClientTest, RegisterIsWrittenForPlainDecoders)
{
    int chn = reg_chn(60);
    ASSERT_EQ(LIBSIP_Send(100, chn), 0);
    std::string m = peer.next_starting("REGISTER");
    ASSERT_FALSE(m.empty());
    std::string p = std::to_string(port), pp = std::to_string(peer.port());
    EXPECT_EQ(start_line(m), "REGISTER sip:127.0.0.1:" + pp + " SIP/2.0");
    // every line ends CR LF: no bare LF anywhere
    for (size_t i = 0; i < m.size(); ++i) {
        ASSERT_TRUE(m[i] != '\n' || (i > 0 && m[i - 1] == '\r')) << "bare LF at " << i;
    }
    EXPECT_EQ(m.substr(m.size() - 4), "\r\n\r\n");
    EXPECT_TRUE(std::regex_search(m, std::regex("\r\nVia: SIP/2\\.0/UDP 127\\.0\\.0\\.1:" + p + ";rport;branch=z9hG4bK[0-9a-f]+\r\n")));
    EXPECT_TRUE(std::regex_search(m, std::regex("\r\nFrom: <sip:100@127\\.0\\.0\\.1:" + pp + ">;tag=[0-9a-f]+\r\n")));
    EXPECT_NE(m.find("\r\nTo: <sip:100@127.0.0.1:" + pp + ">\r\n"), std::string::npos);
    EXPECT_NE(m.find("\r\nCSeq: 1 REGISTER\r\n"), std::string::npos);
    EXPECT_NE(m.find("\r\nContact: <sip:100@127.0.0.1:" + p + ">\r\n"), std::string::npos);
    EXPECT_NE(m.find("\r\nExpires: 60\r\n"), std::string::npos);
    EXPECT_NE(m.find("\r\nUser-Agent: QVD_R1.0.4\r\n"), std::string::npos);
    EXPECT_NE(m.find("\r\nCall-ID: "), std::string::npos);
    EXPECT_NE(m.find("\r\nContent-Length: 0\r\n"), std::string::npos);

    // without RPORT the Via carries no rport parameter
    int other = reg_chn(60, 0);
    ASSERT_EQ(LIBSIP_Send(100, other), 0);
    // The first REGISTER, unanswered, is repeated meanwhile (on a slow emulated board, before
    // the second goes out): its copies are passed over.
    std::string m2 = peer.next_starting("REGISTER");
    while (!m2.empty() && header(m2, "Call-ID") == header(m, "Call-ID")) m2 = peer.next_starting("REGISTER");
    ASSERT_FALSE(m2.empty());
    EXPECT_EQ(header(m2, "Via").find("rport"), std::string::npos) << m2;
}

TEST_F(ClientTest, ChallengeIsReportedAndAnsweredOnceWithCredentials)
{
    int chn = reg_chn(60);
    g_on_report = [&](const Report& r) {
        if (r.type != 214) return;
        answer_credentials(r.chn, "100", "secret");
        LIBSIP_Send(100, r.chn);
    };
    ASSERT_EQ(LIBSIP_Send(100, chn), 0);
    std::string first = peer.next_starting("REGISTER");
    peer.send(answer_to(first, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"qvd\",nonce=\"abc123\",stale=FALSE,algorithm=MD5\r\n"), port);
    std::string second = peer.next_starting("REGISTER");
    ASSERT_FALSE(second.empty());
    ASSERT_EQ(count_reports(214), 1);
    EXPECT_EQ(g_reports[0].auth_type, E_REGISTER);
    EXPECT_TRUE(g_reports[0].has_host);

    EXPECT_EQ(header(second, "Call-ID"), header(first, "Call-ID"));
    EXPECT_EQ(param(header(second, "From"), "tag"), param(header(first, "From"), "tag"));
    EXPECT_EQ(header(second, "CSeq"), "2 REGISTER");
    EXPECT_NE(param(header(second, "Via"), "branch"), param(header(first, "Via"), "branch"));
    std::string uri = "sip:127.0.0.1:" + std::to_string(peer.port());
    // quoted values, algorithm=MD5 last, and no cnonce a plain reader would take for the nonce
    EXPECT_TRUE(std::regex_match(header(second, "Authorization"),
        std::regex("Digest username=\"100\", realm=\"qvd\", nonce=\"abc123\", uri=\"" + uri + "\", response=\"[0-9a-f]{32}\", algorithm=MD5")))
        << header(second, "Authorization");

    // a second challenge for the answered request is a failure, not another REGISTER
    peer.send(answer_to(second, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"qvd\",nonce=\"zzz\",algorithm=MD5\r\n"), port);
    EXPECT_TRUE(peer.next_starting("REGISTER", 300).empty());
    ASSERT_EQ(count_reports(226), 1);
    EXPECT_EQ(g_reports.back().error_cause, 401);
    EXPECT_EQ(g_reports.back().cseq_method, SIP_REQUEST_MSG_REGISTER);
}

TEST_F(ClientTest, ProxyChallengeWithQopIsAnsweredWithCnonceAndCount)
{
    int chn = call_chn();
    g_on_report = [&](const Report& r) {
        if (r.type != 214) return;
        EXPECT_EQ(r.auth_type, E_INVITE);
        answer_credentials(r.chn, "201", "pw");
        LIBSIP_SetDataType(r.chn, 1);
        LIBSIP_Send(200, r.chn);
    };
    ASSERT_EQ(LIBSIP_Send(200, chn), 0);
    std::string first = peer.next_starting("INVITE");
    peer.send(answer_to(first, "407 Proxy Authentication Required",
                        "Proxy-Authenticate: Digest realm=\"sw\", nonce=\"n1\", opaque=\"op\", qop=\"auth,auth-int\", algorithm=MD5\r\n"), port);
    EXPECT_FALSE(peer.next_starting("ACK").empty());   // the 407 is acknowledged by the stack
    std::string second = peer.next_starting("INVITE");
    ASSERT_FALSE(second.empty());
    std::string a = header(second, "Proxy-Authorization");
    std::smatch got;
    ASSERT_TRUE(std::regex_match(a, got, std::regex("Digest username=\"201\", realm=\"sw\", nonce=\"n1\", uri=\"([^\"]+)\", "
        "response=\"([0-9a-f]{32})\", opaque=\"op\", cnonce=\"([0-9a-f]+)\", nc=00000001, qop=auth, algorithm=MD5"))) << a;
    EXPECT_EQ(got[1].str(), start_line(second).substr(7, start_line(second).size() - 15));
    EXPECT_EQ(header(second, "CSeq"), "2 INVITE");
    EXPECT_NE(second.find("\r\n\r\nv=0\r\n"), std::string::npos) << "the resent INVITE still offers its SDP";
}

TEST_F(ClientTest, TheFirstUsableOfSeveralChallengesIsAnswered)
{
    // (the challenge lines, the nonce answered, the header of the answer): RFC 8760 2.4, the
    // topmost challenge of a scheme and algorithm the client supports; a 407 may carry the
    // WWW-Authenticate of a branch behind the proxy as well (RFC 3261 16.7).
    struct Case { const char* status; const char* lines; const char* nonce; const char* header; };
    const Case cases[] = {
        {"401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"s\", algorithm=SHA-256\r\n"
                             "WWW-Authenticate: Digest realm=\"r\", nonce=\"m\", algorithm=MD5\r\n", "m", "Authorization"},
        {"401 Unauthorized", "WWW-Authenticate: Newauth realm=\"r\", token=\"t\"\r\n"
                             "WWW-Authenticate: Digest realm=\"r\", nonce=\"d\"\r\n", "d", "Authorization"},
        {"401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\"\r\n"
                             "WWW-Authenticate: Digest realm=\"r\", nonce=\"second\"\r\n", "second", "Authorization"},
        {"407 Proxy Authentication Required", "Proxy-Authenticate: Digest realm=\"r\", nonce=\"p\", algorithm=SHA-256\r\n"
                                              "WWW-Authenticate: Digest realm=\"r\", nonce=\"w\"\r\n", "w", "Authorization"},
        {"407 Proxy Authentication Required", "WWW-Authenticate: Digest realm=\"r\", nonce=\"w\"\r\n"
                                              "Proxy-Authenticate: Digest realm=\"r\", nonce=\"p\"\r\n", "p", "Proxy-Authorization"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        int chn = reg_chn(60);
        g_reports.clear();
        g_on_report = [&](const Report& r) {
            if (r.type != 214) return;
            answer_credentials(r.chn, "100", "secret");
            LIBSIP_Send(100, r.chn);
        };
        ASSERT_EQ(LIBSIP_Send(100, chn), 0);
        std::string first = peer.next_starting("REGISTER");
        peer.send(answer_to(first, c.status, c.lines), port);
        std::string second = peer.next_starting("REGISTER");
        while (!second.empty() && header(second, "CSeq") == header(first, "CSeq")) second = peer.next_starting("REGISTER");
        ASSERT_FALSE(second.empty());
        EXPECT_NE(header(second, c.header).find(std::string("nonce=\"") + c.nonce + "\""), std::string::npos) << second;
        EXPECT_EQ(count_reports(226), 0);
        peer.send(answer_to(second, "200 OK"), port);
        pump_for(50);
        g_on_report = nullptr;
        LIBSIP_ResetChn(chn);
        peer.first(10, 100);
    }
}

TEST_F(ClientTest, AStaleNonceIsAnsweredAgainAtOnceButOnlyOnce)
{
    int chn = reg_chn(60);
    g_on_report = [&](const Report& r) {
        if (r.type != 214) return;
        answer_credentials(r.chn, "100", "secret");
        LIBSIP_Send(100, r.chn);
    };
    ASSERT_EQ(LIBSIP_Send(100, chn), 0);
    std::string first = peer.next_starting("REGISTER");
    peer.send(answer_to(first, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"qvd\", nonce=\"old\"\r\n"), port);
    std::string second = peer.next_starting("REGISTER");
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(header(second, "CSeq"), "2 REGISTER");
    peer.send(answer_to(second, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"qvd\", nonce=\"new\", stale=TRUE\r\n"), port);
    std::string third = peer.next_starting("REGISTER");
    ASSERT_FALSE(third.empty()) << "a stale nonce ended the registration";
    EXPECT_EQ(header(third, "CSeq"), "3 REGISTER");
    EXPECT_EQ(header(third, "Call-ID"), header(first, "Call-ID"));
    EXPECT_NE(header(third, "Authorization").find("nonce=\"new\""), std::string::npos) << third;
    // the same credentials, without asking the gateway again
    EXPECT_EQ(count_reports(214), 1);
    EXPECT_EQ(count_reports(226), 0);
    // a second stale one in a row is a refusal
    peer.send(answer_to(third, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"qvd\", nonce=\"newer\", stale=true\r\n"), port);
    EXPECT_TRUE(peer.next_starting("REGISTER", 300).empty());
    ASSERT_EQ(count_reports(226), 1);
    EXPECT_EQ(g_reports.back().error_cause, 401);
}

TEST_F(ClientTest, GrantedLifetimeComesFromContactThenExpiresThenRequest)
{
    struct Case { const char* extra; int want; };
    const Case cases[] = {
        {"Contact: <sip:100@127.0.0.1:PORT>;expires=30\r\nExpires: 60\r\n", 30},
        {"Contact: <sip:999@10.1.1.1:5060>;expires=15, <sip:100@127.0.0.1:PORT>;expires=25\r\n", 25},
        {"Expires: 45\r\n", 45},
        {"", 120},
    };
    for (const auto& c : cases) {
        g_reports.clear();
        int chn = reg_chn(120);
        ASSERT_EQ(LIBSIP_Send(100, chn), 0);
        std::string req = peer.next_starting("REGISTER");
        std::string extra = c.extra;
        size_t p = extra.find("PORT");
        if (p != std::string::npos) extra.replace(p, 4, std::to_string(port));
        peer.send(answer_to(req, "200 OK", extra + "Date: Thu, 10 Dec 2026 08:00:00 GMT\r\n"), port);
        ASSERT_TRUE(pump_until([] { return count_reports(101) == 1; }, 1000)) << c.extra;
        EXPECT_EQ(g_reports.back().expires, c.want) << c.extra;
        EXPECT_EQ(g_reports.back().date, "Thu, 10 Dec 2026 08:00:00 GMT");
        LIBSIP_ResetChn(chn);
    }
}

TEST_F(ClientTest, RemovalAndRefreshKeepTheRegistrationCallId)
{
    int chn = reg_chn(60);
    ASSERT_EQ(LIBSIP_Send(100, chn), 0);
    std::string first = peer.next_starting("REGISTER");
    peer.send(answer_to(first, "200 OK", "Expires: 60\r\n"), port);
    ASSERT_TRUE(pump_until([] { return count_reports(101) == 1; }, 1000));
    ASSERT_EQ(LIBSIP_Send(100, chn), 0);   // refresh
    std::string refresh = peer.next_starting("REGISTER");
    EXPECT_EQ(header(refresh, "Call-ID"), header(first, "Call-ID"));
    EXPECT_EQ(header(refresh, "CSeq"), "2 REGISTER");
    peer.send(answer_to(refresh, "200 OK", "Expires: 60\r\n"), port);
    ASSERT_TRUE(pump_until([] { return count_reports(101) == 2; }, 1000));
    LIBSIP_SetExpires(chn, 0);   // removal
    ASSERT_EQ(LIBSIP_Send(100, chn), 0);
    std::string removal = peer.next_starting("REGISTER");
    EXPECT_EQ(header(removal, "Expires"), "0");
    EXPECT_EQ(header(removal, "Call-ID"), header(first, "Call-ID"));
    peer.send(answer_to(removal, "200 OK"), port);
    ASSERT_TRUE(pump_until([] { return count_reports(101) == 3; }, 1000));
    EXPECT_EQ(g_reports.back().expires, 0);
}

TEST_F(ClientTest, UnansweredRequestsAreRepeatedAndAnInviteTimesOut)
{
    int chn = call_chn();
    ASSERT_EQ(LIBSIP_Send(200, chn), 0);
    // T1 is 20 ms: the INVITE goes at 0, 20, 60, 140, 300, 620 and 1260 ms, then times out at 64 T1
    std::vector<std::string> got = peer.first(5, 3000);
    ASSERT_EQ(got.size(), 5u);
    for (const auto& m : got) EXPECT_EQ(m, got[0]) << "a repeat is the same text, branch included";
    ASSERT_TRUE(pump_until([] { return count_reports(300) == 1; }, 5000));
    EXPECT_EQ(g_reports.back().cseq_method, SIP_REQUEST_MSG_INVITE);
    EXPECT_TRUE(g_reports.back().has_host);
    pump_for(200);
    EXPECT_EQ(count_reports(300), 1);
}

// A host given by a name ("localhost", which every hosts file has) is looked up off the poll and
// the REGISTER goes there once its address comes; its answer is taken as any other. A host no
// field could keep whole, or no host name at all, is refused.
TEST_F(ClientTest, ARegisterToAHostNameGoesToItsAddress)
{
    int chn = reg_chn(60);
    IPV4_ADDRESS to{};
    std::strcpy(to.ip, "localhost");
    to.port = peer.port();
    ASSERT_EQ(LIBSIP_SetUserHost(chn, &to), 0);
    ASSERT_EQ(LIBSIP_Send(100, chn), 0);
    const std::string m = peer.next_starting("REGISTER");
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(start_line(m), "REGISTER sip:localhost:" + std::to_string(peer.port()) + " SIP/2.0");
    peer.send(answer_to(m, "200 OK", "Expires: 60\r\n"), port);
    ASSERT_TRUE(pump_until([] { return count_reports(101) == 1; }, 2000));
    for (const char* bad : {"", "-x", "a..b", "[::1]", "a b", "h\r\nVia: x"}) {
        IPV4_ADDRESS b{};
        std::strcpy(b.ip, bad);
        b.port = 5060;
        EXPECT_EQ(LIBSIP_SetUserHost(chn, &b), -2) << bad;
    }
}

TEST_F(ClientTest, RegisterTimeOutIsNotReportedSoTheHandleStaysUsable)
{
    int chn = reg_chn(60);
    ASSERT_EQ(LIBSIP_Send(100, chn), 0);
    pump_for(64 * 20 + 400);
    EXPECT_TRUE(g_reports.empty());
    ASSERT_EQ(LIBSIP_Send(100, chn), 0);
    EXPECT_FALSE(peer.next_starting("REGISTER").empty());
}

TEST_F(ClientTest, OutgoingCallRingsAnswersAndEnds)
{
    int chn = call_chn();
    SIP_CALL_INFO ci{};
    ci.use = 1;
    std::strcpy(ci.content, "callmode=half-duplex");
    LIBSIP_SetCallInfo(chn, &ci);
    g_on_report = [](const Report& r) { if (r.type == 203) LIBSIP_Send(204, r.chn); };
    ASSERT_EQ(LIBSIP_Send(200, chn), 0);
    std::string inv = peer.next_starting("INVITE");
    std::string pp = std::to_string(peer.port());
    EXPECT_EQ(start_line(inv), "INVITE sip:300@127.0.0.1:" + pp + " SIP/2.0");
    EXPECT_EQ(header(inv, "Call-Info"), "callmode=half-duplex");
    EXPECT_EQ(header(inv, "Content-Type"), "application/sdp");
    EXPECT_NE(inv.find("m=audio 10000 RTP/AVP 8 0\r\n"), std::string::npos) << inv;
    EXPECT_NE(inv.find("a=ptime:20\r\na=sendrecv\r\n"), std::string::npos) << inv;

    std::string ringing = answer_to(inv, "180 Ringing");
    peer.send(ringing, port);
    peer.send(ringing, port);   // a repeated 180 is reported once
    peer.send(answer_to(inv, "200 OK", "Contact: <sip:300@127.0.0.1:" + pp + ">\r\n", "peer1", kPeerSdp), port);
    std::string ack = peer.next_starting("ACK");
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(count_reports(202), 1);
    ASSERT_EQ(count_reports(203), 1);
    EXPECT_TRUE(g_reports.back().has_sdp);
    EXPECT_EQ(g_reports.back().sdp.a_addr.port, 40000);
    EXPECT_EQ(start_line(ack), "ACK sip:300@127.0.0.1:" + pp + " SIP/2.0");
    EXPECT_EQ(header(ack, "CSeq"), "1 ACK");
    EXPECT_EQ(param(header(ack, "To"), "tag"), "peer1");
    EXPECT_EQ(header(ack, "Call-Info"), "") << "the call-info went with the INVITE only";

    // the 200 again: the same ACK again, no second report
    peer.send(answer_to(inv, "200 OK", "Contact: <sip:300@127.0.0.1:" + pp + ">\r\n", "peer1", kPeerSdp), port);
    EXPECT_EQ(peer.next_copy_of(ack), ack);
    EXPECT_EQ(count_reports(203), 1);

    ASSERT_EQ(LIBSIP_Send(208, chn), 0);
    std::string bye = peer.next_starting("BYE");
    EXPECT_EQ(header(bye, "CSeq"), "2 BYE");
    EXPECT_EQ(header(bye, "Call-ID"), header(inv, "Call-ID"));
    peer.send(answer_to(bye, "200 OK"), port);
    ASSERT_TRUE(pump_until([] { return count_reports(224) == 1; }, 1000));
}

TEST_F(ClientTest, SeveralInfosAreSentInTurnAndEachAnswerReported)
{
    int chn = call_chn();
    establish(chn);
    const char* texts[] = {"*", "@1-201-request", "#"};
    for (const char* t : texts) {
        LIBSIP_SetDataType(chn, 4);
        LIBSIP_SetInfo(chn, t);
        ASSERT_EQ(LIBSIP_Send(206, chn), 0);
    }
    // each goes once the one before is answered, with a call-info on the first answer
    for (int i = 0; i < 3; ++i) {
        std::string info = peer.next_starting("INFO");
        EXPECT_EQ(header(info, "Content-Type"), "text/plain");
        EXPECT_EQ(info.substr(info.find("\r\n\r\n") + 4), texts[i]);
        peer.send(answer_to(info, "200 OK", i == 0 ? "Call-Info: ptttype=request;ptttel=201;reqid=1002;result=accept\r\n" : ""), port);
        peer.drain();
    }
    ASSERT_TRUE(pump_until([] { return count_reports(229) == 3; }, 1000));
    EXPECT_EQ(g_reports[g_reports.size() - 3].call_info, "ptttype=request;ptttel=201;reqid=1002;result=accept");

    // the per-message setters were cleared: a plain INFO now carries no body
    ASSERT_EQ(LIBSIP_Send(206, chn), 0);
    std::string plain = peer.next_starting("INFO");
    EXPECT_EQ(header(plain, "Content-Length"), "0");
    EXPECT_EQ(header(plain, "Content-Type"), "");
}

TEST_F(ClientTest, ResetChannelLetsItsByeFinishDetached)
{
    EXPECT_EQ(LIBSIP_ResetChn(-1), -1);
    int chn = call_chn();
    establish(chn);
    ASSERT_EQ(LIBSIP_Send(208, chn), 0);
    EXPECT_EQ(LIBSIP_ResetChn(chn), 0);
    EXPECT_EQ(LIBSIP_ResetChn(chn), 0);   // a second free changes nothing
    // with a 20 ms T1 osip repeats a BYE at 20 ms and then after its own 500 ms floor
    std::vector<std::string> got = peer.first(3, 3000);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& m : got) EXPECT_EQ(start_line(m).substr(0, 4), "BYE ") << "the BYE goes on being repeated";
    size_t before = g_reports.size();
    peer.send(answer_to(got[0], "200 OK"), port);
    pump_for(100);
    EXPECT_EQ(g_reports.size(), before) << "a freed handle gets no reports";
}

TEST_F(ClientTest, AChallengedByeOfAFreedChannelGoesAgainWithItsCredentials)
{
    int chn = call_chn();
    establish(chn);
    answer_credentials(chn, "201", "pw");
    ASSERT_EQ(LIBSIP_Send(208, chn), 0);
    std::string bye = peer.next_starting("BYE");
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(LIBSIP_ResetChn(chn), 0);
    size_t before = g_reports.size();
    peer.send(answer_to(bye, "407 Proxy Authentication Required", "Proxy-Authenticate: Digest realm=\"sw\", nonce=\"b1\"\r\n"), port);
    std::string again = peer.next_starting("BYE");
    while (!again.empty() && header(again, "CSeq") == header(bye, "CSeq")) again = peer.next_starting("BYE");
    ASSERT_FALSE(again.empty()) << "the challenged BYE never went again";
    const int cs = std::stoi(header(bye, "CSeq"));
    EXPECT_EQ(header(again, "CSeq"), std::to_string(cs + 1) + " BYE");
    EXPECT_EQ(start_line(again), start_line(bye));
    for (const char* h : {"From", "To", "Call-ID"}) EXPECT_EQ(header(again, h), header(bye, h)) << h;
    EXPECT_NE(param(header(again, "Via"), "branch"), param(header(bye, "Via"), "branch"));
    EXPECT_TRUE(std::regex_match(header(again, "Proxy-Authorization"),
        std::regex("Digest username=\"201\", realm=\"sw\", nonce=\"b1\", uri=\"[^\"]+\", response=\"[0-9a-f]{32}\", algorithm=MD5")))
        << again;
    // a stale nonce: once more with the new one; another challenge after that: no more
    peer.send(answer_to(again, "407 Proxy Authentication Required",
                        "Proxy-Authenticate: Digest realm=\"sw\", nonce=\"b2\", stale=true\r\n"), port);
    std::string third = peer.next_starting("BYE");
    while (!third.empty() && header(third, "CSeq") == header(again, "CSeq")) third = peer.next_starting("BYE");
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(header(third, "CSeq"), std::to_string(cs + 2) + " BYE");
    EXPECT_NE(header(third, "Proxy-Authorization").find("nonce=\"b2\""), std::string::npos) << third;
    peer.send(answer_to(third, "407 Proxy Authentication Required",
                        "Proxy-Authenticate: Digest realm=\"sw\", nonce=\"b3\", stale=true\r\n"), port);
    bool more = false;
    for (const auto& m : peer.first(10, 500))
        if (start_line(m).substr(0, 4) == "BYE " && std::stoi(header(m, "CSeq")) > cs + 2) more = true;
    EXPECT_FALSE(more) << "a third challenge was answered";
    EXPECT_EQ(g_reports.size(), before) << "a freed handle gets no reports";
}

TEST_F(ClientTest, StrayAnswerToAnInviteIsAcknowledgedAndEnded)
{
    std::string pp = std::to_string(peer.port());
    std::string ok = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bKgone\r\n"
        "From: <sip:201@127.0.0.1>;tag=old1\r\nTo: <sip:300@127.0.0.1>;tag=far9\r\nCall-ID: stale-call@127.0.0.1\r\n"
        "CSeq: 7 INVITE\r\nContact: <sip:300@127.0.0.1:" + pp + ">\r\nContent-Length: 0\r\n\r\n";
    peer.send(ok, port);
    std::string ack = peer.next_starting("ACK");
    std::string bye = peer.next_starting("BYE");
    ASSERT_FALSE(ack.empty());
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(start_line(ack), "ACK sip:300@127.0.0.1:" + pp + " SIP/2.0");
    EXPECT_EQ(header(ack, "CSeq"), "7 ACK");
    EXPECT_EQ(header(bye, "CSeq"), "8 BYE");
    EXPECT_EQ(header(bye, "Call-ID"), "stale-call@127.0.0.1");
    EXPECT_EQ(param(header(bye, "To"), "tag"), "far9");
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(ClientTest, CancelledCallEndsWith487)
{
    int chn = call_chn();
    ASSERT_EQ(LIBSIP_Send(200, chn), 0);
    std::string inv = peer.next_starting("INVITE");
    peer.send(answer_to(inv, "180 Ringing"), port);
    ASSERT_TRUE(pump_until([] { return count_reports(202) == 1; }, 1000));
    ASSERT_EQ(LIBSIP_Send(209, chn), 0);
    std::string cancel = peer.next_starting("CANCEL");
    EXPECT_EQ(param(header(cancel, "Via"), "branch"), param(header(inv, "Via"), "branch"));
    EXPECT_EQ(header(cancel, "CSeq"), "1 CANCEL");
    EXPECT_EQ(start_line(cancel).substr(7), start_line(inv).substr(7));
    peer.send(answer_to(cancel, "200 OK"), port);
    peer.send(answer_to(inv, "487 Request Terminated"), port);
    EXPECT_FALSE(peer.next_starting("ACK").empty());
    ASSERT_TRUE(pump_until([] { return count_reports(210) == 1; }, 1000));
}

// A CANCEL may not go before any provisional answer: asked for earlier, it waits for one (the
// INVITE alone is repeated meanwhile), and goes when a 100 comes.
TEST_F(ClientTest, CancelAskedBeforeAnyProvisionalAnswerWaitsForOne)
{
    int chn = call_chn();
    ASSERT_EQ(LIBSIP_Send(200, chn), 0);
    std::string inv = peer.next_starting("INVITE");
    ASSERT_FALSE(inv.empty());
    ASSERT_EQ(LIBSIP_Send(209, chn), 0);
    for (const std::string& m : peer.first(10, 300)) EXPECT_EQ(start_line(m).substr(0, 7), "INVITE ") << m;
    peer.send(answer_to(inv, "100 Trying", "", ""), port);
    std::string cancel = peer.next_starting("CANCEL");
    ASSERT_FALSE(cancel.empty());
    EXPECT_EQ(param(header(cancel, "Via"), "branch"), param(header(inv, "Via"), "branch"));
    peer.send(answer_to(cancel, "200 OK"), port);
    peer.send(answer_to(inv, "487 Request Terminated"), port);
    EXPECT_FALSE(peer.next_starting("ACK").empty());
    ASSERT_TRUE(pump_until([] { return count_reports(210) == 1; }, 1000));
    EXPECT_TRUE(peer.next_starting("CANCEL", 200).empty()) << "one CANCEL";
}

// A far end that takes the CANCEL (or not even that) but never ends the INVITE would hold the call
// for good, a proceeding INVITE having no timer of its own: the stack ends it as cancelled 64 T1
// after the CANCEL went, on its own clock, and not a moment sooner.
TEST_F(ClientTest, CancelledInviteTheFarEndNeverEndsIsGivenUpAt64T1)
{
    constexpr int kT1 = 20;   // start_stack's
    struct Case {
        const char* what;
        bool cancel_answered;
    } cases[] = {
        {"the CANCEL answered, the INVITE never", true},
        {"neither answered", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_reports.clear();
        int chn = call_chn();
        ASSERT_EQ(LIBSIP_Send(200, chn), 0);
        std::string inv = peer.next_starting("INVITE");
        ASSERT_FALSE(inv.empty());
        peer.send(answer_to(inv, "180 Ringing"), port);
        ASSERT_TRUE(pump_until([] { return count_reports(202) == 1; }, 1000));
        long long ended_at = 0;
        g_on_report = [&ended_at](const Report& r) {
            if (r.type == 210 && ended_at == 0) ended_at = Sip_Now_Ms();
        };
        const long long cancelled_at = Sip_Now_Ms();
        ASSERT_EQ(LIBSIP_Send(209, chn), 0);
        std::string cancel = peer.next_starting("CANCEL");
        ASSERT_FALSE(cancel.empty());
        if (c.cancel_answered) peer.send(answer_to(cancel, "200 OK"), port);
        ASSERT_TRUE(pump_until([] { return count_reports(210) == 1; }, 64 * kT1 + 5000));
        g_on_report = nullptr;
        EXPECT_GE(ended_at - cancelled_at, 64 * kT1) << "given up before 64 T1";
        const Report& r = g_reports.back();
        EXPECT_EQ(r.chn, chn);
        EXPECT_EQ(r.error_cause, 487);
        EXPECT_EQ(r.cseq_method, SIP_REQUEST_MSG_INVITE);
        // Reported once, and as cancelled only: no time-out, failure or answer besides.
        pump_for(4 * kT1);
        EXPECT_EQ(count_reports(210), 1);
        for (int other : {203, 226, 300}) EXPECT_EQ(count_reports(other), 0) << other;
        LIBSIP_ResetChn(chn);
        peer.drain();
    }
}

// The gateway gives up its call while the far end has said no more than "100 Trying", or nothing:
// a 100 is a provisional answer, so the CANCEL goes at once, whether the gateway asks for it before
// it frees the handle or frees the handle alone; without one no CANCEL may go. A far end silent
// after that holds nothing: the INVITE ends 64 T1 after its CANCEL, or at its own time-out, and
// the freed handle gets no reports.
TEST_F(ClientTest, AGivenUpInviteIsCancelledAfterA100AndLeavesNothingHeld)
{
    constexpr int kT1 = 20;   // start_stack's
    struct Case {
        const char* what;
        const char* provisional;   // nullptr: the far end answers nothing at all
        bool asks_cancel;
    } cases[] = {
        {"100, the CANCEL asked, the handle freed", "100 Trying", true},
        {"100, the handle freed alone", "100 Trying", false},
        {"nothing, the CANCEL asked, the handle freed", nullptr, true},
    };
    // The call up to its giving-up: its INVITE.
    auto give_up = [this](const Case& c) {
        const int chn = call_chn();
        EXPECT_EQ(LIBSIP_Send(200, chn), 0);
        const std::string inv = peer.next_starting("INVITE");
        if (c.provisional != nullptr) {
            peer.send(answer_to(inv, c.provisional, "", ""), port);
            // taken before the gateway gives up (a 100 after it gets its CANCEL all the same)
            EXPECT_TRUE(pump_until([chn] { return Trans_Live(Chn_At(chn).ict) && Trans_At(Chn_At(chn).ict).got_1xx; }, 1000));
        }
        if (c.asks_cancel) LIBSIP_Send(209, chn);
        LIBSIP_ResetChn(chn);
        return inv;
    };
    const StackHeld before = stack_held();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string inv = give_up(c);
        std::vector<std::string> cancels;
        const bool ended = pump_until([&] {
            for (std::string m = peer.next(0); !m.empty(); m = peer.next(0))
                if (m.rfind("CANCEL", 0) == 0) cancels.push_back(m);
            return stack_held() == before;
        }, 64 * kT1 + 5000);
        EXPECT_TRUE(ended) << stack_held() << " held, " << before << " before";
        if (c.provisional != nullptr) {
            ASSERT_FALSE(cancels.empty());
            EXPECT_EQ(param(header(cancels[0], "Via"), "branch"), param(header(inv, "Via"), "branch"));
        } else {
            EXPECT_TRUE(cancels.empty()) << "a CANCEL before any provisional answer";
        }
        // Late answers find nothing: no CANCEL for a 180, no ACK for a 487.
        peer.send(answer_to(inv, "180 Ringing"), port);
        peer.send(answer_to(inv, "487 Request Terminated"), port);
        EXPECT_TRUE(peer.next_starting("CANCEL", 10 * kT1).empty());
        EXPECT_EQ(stack_held(), before);
        EXPECT_TRUE(g_reports.empty()) << g_reports.size() << " reports on freed handles";
        peer.drain();
    }

    // Three hundred in a row, the gateway's two ways taking turns. Each holds its INVITE and its
    // CANCEL for 64 T1, so a call waits while the calls in flight hold half the transactions.
    for (int n = 0; n < 300; ++n) {
        ASSERT_TRUE(pump_until([] { return stack_held().trans < kSipMaxTrans / 2; }, 64 * kT1 + 5000)) << n << stack_held();
        const std::string cid = header(give_up(cases[n % 2]), "Call-ID");
        std::string cancel = peer.next_starting("CANCEL");
        while (!cancel.empty() && header(cancel, "Call-ID") != cid) cancel = peer.next_starting("CANCEL");   // an earlier call's resend
        ASSERT_FALSE(cancel.empty()) << n;
    }
    EXPECT_TRUE(pump_until([&] {
        peer.drain();
        return stack_held() == before;
    }, 64 * kT1 + 5000)) << stack_held() << " held, " << before << " before";
    EXPECT_TRUE(g_reports.empty());
}

// The far end's request in the dialog of one of ours (ours): From and To swapped, from the far end.
std::string crossing(const std::string& ours, const std::string& method, int cseq, const std::string& branch,
                     int stack_port, int peer_port, const std::string& body = "")
{
    const std::string p = std::to_string(peer_port);
    std::string m = method + " sip:201@127.0.0.1:" + std::to_string(stack_port) + " SIP/2.0\r\n";
    m += "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=" + branch + "\r\n";
    m += "Max-Forwards: 70\r\nFrom: " + header(ours, "To") + "\r\nTo: " + header(ours, "From") + "\r\n";
    m += "Call-ID: " + header(ours, "Call-ID") + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    m += "Contact: <sip:300@127.0.0.1:" + p + ">\r\n";
    if (!body.empty()) m += "Content-Type: application/sdp\r\n";
    return m + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Re-INVITEs that cross in a dialog: the far end's, arriving while ours waits for its answer, is
// refused with 491 and reaches no report; ours, refused with 491, goes again after a random wait
// (the side that made the Call-ID waits 2.1 to 4 s, the other up to 2 s) with a new CSeq and
// branch and the channel's offer, and its 200 is reported and acknowledged like any other.
TEST_F(ClientTest, CrossingReInvitesGet491AndOursGoesAgainAfterItsWait)
{
    struct Case {
        const char* what;
        bool ours;        // the call is the gateway's: the stack made its Call-ID
        int min_wait_ms;
    } cases[] = {
        {"the gateway's call", true, 2100},
        {"the far end's call", false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_reports.clear();
        const std::string cid = "glare-" + std::to_string(++n) + "@127.0.0.1";
        int chn = -1;
        if (c.ours) {
            chn = call_chn();
            establish(chn);
        } else {
            g_on_report = answer_call;
            peer.send(peer_request("INVITE", port, peer.port(), cid, 1, "z9hG4bKg" + std::to_string(n), "", "", kPeerSdp), port);
            const std::string ok = peer.next_starting("SIP/2.0 200");
            ASSERT_FALSE(ok.empty());
            chn = g_reports.at(0).chn;
            peer.send(peer_request("ACK", port, peer.port(), cid, 1, "z9hG4bKga" + std::to_string(n), param(header(ok, "To"), "tag")), port);
            ASSERT_TRUE(pump_until([] { return count_reports(204) == 1; }, 1000));
        }
        g_on_report = [](const Report& r) { if (r.type == 212) LIBSIP_Send(204, r.chn); };
        SIP_SDP sdp = gateway_sdp(10004, G711_A, 0);
        LIBSIP_SetDataType(chn, 1);
        LIBSIP_SetSdp(chn, &sdp);
        ASSERT_EQ(LIBSIP_Send(211, chn), 0);
        const std::string ours = peer.next_starting("INVITE");
        ASSERT_FALSE(ours.empty());

        // Theirs crosses it.
        const std::string theirs = crossing(ours, "INVITE", 10, "z9hG4bKtheirs" + std::to_string(n), port, peer.port(), kPeerSdp);
        peer.send(theirs, port);
        const std::string refused = peer.next_starting("SIP/2.0 ");
        EXPECT_EQ(start_line(refused), "SIP/2.0 491 Request Pending");
        EXPECT_EQ(header(refused, "CSeq"), "10 INVITE");
        peer.send(crossing(ours, "ACK", 10, "z9hG4bKtheirs" + std::to_string(n), port, peer.port()), port);
        pump_for(50);
        EXPECT_EQ(count_reports(211), 0) << "a refused re-INVITE is not the gateway's to answer";

        // Ours is refused the same way, and goes again after its wait.
        peer.send(answer_to(ours, "491 Request Pending"), port);
        const long long refused_at = now_ms();
        const std::string ack = peer.next_starting("ACK");
        EXPECT_EQ(param(header(ack, "Via"), "branch"), param(header(ours, "Via"), "branch")) << "the 491's own ACK";
        const std::string again = peer.next_starting("INVITE", 4000 + 2000);
        ASSERT_FALSE(again.empty());
        EXPECT_GE(now_ms() - refused_at, c.min_wait_ms);
        EXPECT_EQ(header(again, "Call-ID"), header(ours, "Call-ID"));
        EXPECT_EQ(header(again, "CSeq"), std::to_string(std::stoi(header(ours, "CSeq")) + 1) + " INVITE");
        EXPECT_NE(param(header(again, "Via"), "branch"), param(header(ours, "Via"), "branch"));
        EXPECT_NE(again.find("m=audio 10004 RTP/AVP 8"), std::string::npos) << again;
        EXPECT_EQ(count_reports(226), 0) << "the 491 is not reported as a failure";

        peer.send(answer_to(again, "200 OK", "", "", kPeerSdp), port);
        ASSERT_TRUE(pump_until([] { return count_reports(212) == 1; }, 1000));
        const std::string acked = peer.next_starting("ACK");
        EXPECT_EQ(header(acked, "CSeq"), std::to_string(std::stoi(header(again, "CSeq"))) + " ACK");
        EXPECT_TRUE(peer.next_starting("INVITE", 300).empty()) << "once";
        g_on_report = nullptr;
        LIBSIP_ResetChn(chn);
        peer.drain();
    }
}

// A re-INVITE from the far end that arrives while its call is still ringing (its INVITE not yet
// answered): 500 with a Retry-After, nothing of it taken, and the call is still answered.
// Without it the call's own transaction would lose its answer.
TEST_F(ClientTest, AReInviteOverlappingTheUnansweredCallGets500)
{
    const std::string cid = "overlap@127.0.0.1";
    g_on_report = [](const Report& r) { if (r.type == 200) LIBSIP_Send(202, r.chn); };
    peer.send(peer_request("INVITE", port, peer.port(), cid, 1, "z9hG4bKo1", "", "", kPeerSdp), port);
    const std::string ringing = peer.next_starting("SIP/2.0 180");
    ASSERT_FALSE(ringing.empty());
    const int chn = g_reports.at(0).chn;
    const std::string tag = param(header(ringing, "To"), "tag");
    g_on_report = nullptr;
    const size_t reports = g_reports.size();

    peer.send(peer_request("INVITE", port, peer.port(), cid, 2, "z9hG4bKo2", tag, "", kPeerSdp), port);
    const std::string refused = peer.next_starting("SIP/2.0 ");
    EXPECT_EQ(start_line(refused), "SIP/2.0 500 Server Internal Error");
    EXPECT_EQ(header(refused, "CSeq"), "2 INVITE");
    const std::string retry = header(refused, "Retry-After");
    ASSERT_FALSE(retry.empty()) << refused;
    EXPECT_LE(std::stoi(retry), 10);
    peer.send(peer_request("ACK", port, peer.port(), cid, 2, "z9hG4bKo2", tag), port);
    pump_for(50);
    EXPECT_EQ(g_reports.size(), reports) << "the refused INVITE reaches no report";

    SIP_SDP sdp = gateway_sdp(10006, G711_A, 0);
    LIBSIP_SetDataType(chn, 1);
    LIBSIP_SetSdp(chn, &sdp);
    ASSERT_EQ(LIBSIP_Send(203, chn), 0);
    const std::string ok = peer.next_starting("SIP/2.0 200");
    EXPECT_EQ(header(ok, "CSeq"), "1 INVITE") << "the call is still answered";
    EXPECT_NE(ok.find("m=audio 10006 "), std::string::npos) << ok;
}

TEST_F(ClientTest, OptionsProbeReportsAnyAnswerAsAlive)
{
    const char* answers[] = {"200 OK", "404 Not Found", "407 Proxy Authentication Required"};
    for (const char* a : answers) {
        g_reports.clear();
        int chn = LIBSIP_CreatChn(-1);
        IPV4_ADDRESS to = peer.addr();
        LIBSIP_SetUserHost(chn, &to);
        LIBSIP_SetFromTel(chn, "Hello");
        LIBSIP_SetToTel(chn, "Hello");
        ASSERT_EQ(LIBSIP_Send(219, chn), 0);
        std::string opt = peer.next_starting("OPTIONS");
        EXPECT_EQ(start_line(opt), "OPTIONS sip:Hello@127.0.0.1:" + std::to_string(peer.port()) + " SIP/2.0");
        peer.send(answer_to(opt, a, "Proxy-Authenticate: Digest realm=\"x\", nonce=\"y\"\r\n"), port);
        ASSERT_TRUE(pump_until([] { return count_reports(227) == 1; }, 1000)) << a;
        EXPECT_EQ(g_reports.size(), 1u) << a;
        LIBSIP_ResetChn(chn);
    }
}

}  // namespace
