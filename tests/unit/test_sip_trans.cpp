// The answers kept for the copies of a request: which datagram is a copy, for how long, and what
// a full table gives up.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "settings.h"
#include "sip_client.h"
#include "sip_reg.h"
#include "sip_trans.h"
#include "sip_transport.h"
#include "switch_settings.h"
#include "udp_peer.h"

namespace {

class SipTransTable : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sip_debug = 0;
        ASSERT_GE(Sip_Server_Create(0), 0);
    }

    void SetUp() override
    {
        reset_switch_settings();
        Sip_Trans_Init();
        Sip_Init_All_Reg();
    }

    // The peer becomes a registered party, as a REGISTER it sent from its port would make it.
    void register_peer()
    {
        SipReg& r = sipreg[kRegFirstUser];
        r.use = 1;
        copy_text(r.tel, "801");
        copy_text(r.ip, "127.0.0.1");
        r.port = peer.port;
    }

    int keep(const std::string& text, int port, std::string_view answer = "SIP/2.0 200 OK\r\n\r\n")
    {
        return Sip_Trans_Keep(decoded(text, port), answer, nullptr, 0, nullptr);
    }

    bool kept(const std::string& text, int port) { return Sip_Trans_Find(decoded(text, port)) >= 0; }

    // A request as the receive step decodes it, sent from the peer (or from another port).
    SIP_MSG_T decoded(const std::string& text, int port)
    {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        from.sin_port = htons(static_cast<uint16_t>(port));
        SIP_MSG_T msg{};
        Sip_Recv_Decode(text.c_str(), text.size(), from, sizeof from, msg);
        return msg;
    }

    std::string request(const std::string& method, int cseq, const std::string& extra = "")
    {
        return method + " sip:802@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port) +
               ";branch=z9hG4bKb1\r\nFrom: <sip:801@127.0.0.1>;tag=f\r\nTo: <sip:802@127.0.0.1>;tag=t\r\n"
               "Call-ID: c1\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" + extra + "\r\n";
    }

    UdpPeer peer;
};

TEST_F(SipTransTable, OnlyACopyOfTheRequestGetsItsAnswer)
{
    const std::string bye = request("BYE", 5);
    struct Case { const char* what; std::string datagram; int port_offset; bool copy; };
    const Case cases[] = {
        {"the same BYE again", bye, 0, true},
        {"from another port", bye, 1, false},
        {"with another CSeq number", request("BYE", 6), 0, false},
        {"another method", request("INFO", 5), 0, false},
        // A peer that used its branch again for another request is served anew.
        {"the same branch, another text", request("BYE", 5, "Reason: Q.850;cause=16\r\n"), 0, false},
    };
    EXPECT_EQ(Sip_Trans_Keep(decoded(bye, peer.port), "SIP/2.0 200 OK\r\n\r\n", "127.0.0.1", peer.port, ""), 1);
    for (const Case& c : cases)
        EXPECT_EQ(Sip_Trans_Find(decoded(c.datagram, peer.port + c.port_offset)) >= 0, c.copy) << c.what;
}

TEST_F(SipTransTable, WhatIsKept)
{
    const char* ok = "SIP/2.0 200 OK\r\n\r\n";
    struct Case { const char* what; std::string datagram; const char* answer; int kept; };
    const Case cases[] = {
        {"BYE", request("BYE", 1), ok, 1},
        {"CANCEL", request("CANCEL", 1), ok, 1},
        {"REGISTER", request("REGISTER", 1), ok, 1},
        {"OPTIONS", request("OPTIONS", 1), ok, 1},
        {"a method the switch does not take", request("UPDATE", 1), ok, 1},
        // A copy of an INVITE whose failure was lost must meet that failure, not a new call; its
        // provisional answers and its 2xx are its leg's business.
        {"INVITE refused", request("INVITE", 1), "SIP/2.0 486 Busy Here\r\n\r\n", 1},
        {"INVITE redirected", request("INVITE", 2), "SIP/2.0 302 Moved\r\n\r\n", 1},
        {"INVITE answered", request("INVITE", 3), ok, 0},
        {"INVITE ringing", request("INVITE", 4), "SIP/2.0 180 Ringing\r\n\r\n", 0},
        // An ACK is never answered.
        {"ACK", request("ACK", 1), ok, 0},
        {"a response", "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060\r\nCall-ID: c1\r\nCSeq: 1 BYE\r\n\r\n", ok,
         0},
    };
    for (const Case& c : cases) {
        const SIP_MSG_T msg = decoded(c.datagram, peer.port);
        EXPECT_EQ(Sip_Trans_Keep(msg, c.answer, nullptr, 0, nullptr), c.kept) << c.what;
        EXPECT_EQ(Sip_Trans_Find(msg) >= 0, c.kept == 1) << c.what;
    }
    // The first answer stays: a second one for the same request is not kept.
    const SIP_MSG_T bye = decoded(request("BYE", 1), peer.port);
    EXPECT_EQ(Sip_Trans_Keep(bye, "SIP/2.0 481 X\r\n\r\n", nullptr, 0, nullptr), 0);
    EXPECT_EQ(siptrans[Sip_Trans_Find(bye)].answer.view(), "SIP/2.0 200 OK\r\n\r\n");
    // An answer is kept whole, however long.
    const SIP_MSG_T info = decoded(request("INFO", 9), peer.port);
    const std::string long_answer = "SIP/2.0 200 OK\r\n" + std::string(20000, 'x') + "\r\n\r\n";
    EXPECT_EQ(Sip_Trans_Keep(info, long_answer, nullptr, 0, nullptr), 1);
    ASSERT_GE(Sip_Trans_Find(info), 0);
    EXPECT_EQ(siptrans[Sip_Trans_Find(info)].answer.view(), long_answer);
}

TEST_F(SipTransTable, AnAnswerIsKeptFor64T1)
{
    const SIP_MSG_T bye = decoded(request("BYE", 1), peer.port);
    Sip_Trans_Keep(bye, "SIP/2.0 200 OK\r\n\r\n", nullptr, 0, nullptr);
    for (int second = 0; second < kTransKeepSeconds; ++second) Sip_Trans_Tick();
    EXPECT_GE(Sip_Trans_Find(bye), 0);
    Sip_Trans_Tick();
    EXPECT_EQ(Sip_Trans_Find(bye), -1);
    // Its entry is free again, and a copy now is a new request.
    EXPECT_EQ(Sip_Trans_Keep(bye, "SIP/2.0 481 X\r\n\r\n", nullptr, 0, nullptr), 1);
}

TEST_F(SipTransTable, AFullPartGivesUpItsOldestAnswer)
{
    // Each answer to a source of its own, so that no source is past its share.
    struct Case { const char* who; int size; const char* method; };
    for (const Case& c : {Case{"strangers", kStrangerTrans, "OPTIONS"}, Case{"REGISTERs that passed", kKnownTrans, "REGISTER"}}) {
        Sip_Trans_Init();
        for (int n = 1; n <= c.size; ++n) ASSERT_EQ(keep(request(c.method, 1), peer.port + n), 1) << c.who;
        Sip_Trans_Tick();
        EXPECT_EQ(keep(request(c.method, 1), peer.port + c.size + 1), 1) << c.who;
        EXPECT_FALSE(kept(request(c.method, 1), peer.port + 1)) << c.who;
        for (int n : {2, c.size, c.size + 1}) EXPECT_TRUE(kept(request(c.method, 1), peer.port + n)) << c.who << n;
    }
}

TEST_F(SipTransTable, OneSourceMakesRoomOnlyWithItsOwnAnswers)
{
    register_peer();
    const int scanner = peer.port + 1;
    const char* ok = "SIP/2.0 200 OK\r\n\r\n";
    // A registered party's BYE and its INVITE refused (sent again until its ACK); then a scanner
    // whose REGISTERs all pass (a known party too), and the party itself sending on and on.
    ASSERT_EQ(keep(request("BYE", 1), peer.port, ok), 1);
    ASSERT_EQ(keep(request("INVITE", 2), peer.port, "SIP/2.0 486 Busy Here\r\n\r\n"), 1);
    for (int cseq = 1; cseq <= 2 * kKnownTrans; ++cseq) ASSERT_EQ(keep(request("REGISTER", cseq), scanner, ok), 1);
    EXPECT_TRUE(kept(request("BYE", 1), peer.port));
    EXPECT_TRUE(kept(request("INVITE", 2), peer.port));
    EXPECT_TRUE(kept(request("REGISTER", 2 * kKnownTrans), scanner));
    EXPECT_FALSE(kept(request("REGISTER", 2 * kKnownTrans - kTransShare), scanner));
    int scanners = 0;
    for (const SipTrans& t : siptrans) scanners += t.use == 1 && t.src_port == scanner;
    EXPECT_EQ(scanners, kTransShare);
    // Past its share, the party gives up its oldest answer no longer sent again: the BYE's, not
    // the failure still waiting for its ACK.
    for (int cseq = 1; cseq < kTransShare; ++cseq) ASSERT_EQ(keep(request("OPTIONS", cseq), peer.port, ok), 1);
    EXPECT_FALSE(kept(request("BYE", 1), peer.port));
    EXPECT_TRUE(kept(request("INVITE", 2), peer.port));
    EXPECT_TRUE(kept(request("OPTIONS", 1), peer.port));
}

TEST_F(SipTransTable, AFailureToAnInviteGoesAgainUntilItsAck)
{
    register_peer();
    const long long start = 100000;
    Sip_Client_Set_Now(start);
    const std::string invite = request("INVITE", 4);
    const SIP_MSG_T msg = decoded(invite, peer.port);
    ASSERT_EQ(Sip_Trans_Keep(msg, "SIP/2.0 486 Busy Here\r\n\r\n", nullptr, 0, nullptr), 1);
    // Unacknowledged: from T1, doubling up to T2, for 64 x T1.
    std::vector<long long> sent_at;
    for (long long ms = 0; ms <= kSipTransactionMs + 1000; ms += 50) {
        Sip_Trans_Step(start + ms);
        for (const std::string& m : peer.take()) {
            EXPECT_EQ(m, "SIP/2.0 486 Busy Here\r\n\r\n");
            sent_at.push_back(ms);
        }
    }
    EXPECT_EQ(sent_at, (std::vector<long long>{500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}));
    EXPECT_EQ(Sip_Trans_Next_Due(), LLONG_MAX);

    // Acknowledged in its transaction (its Call-ID, CSeq number and branch, from its source), it
    // goes no more, and a copy of the INVITE is absorbed. An ACK of a 2xx (a branch of its own)
    // or from elsewhere acknowledges nothing.
    Sip_Trans_Init();
    Sip_Client_Set_Now(start);
    ASSERT_EQ(Sip_Trans_Keep(msg, "SIP/2.0 486 Busy Here\r\n\r\n", nullptr, 0, nullptr), 1);
    std::string ack = request("ACK", 4);
    std::string other_branch = ack;
    other_branch.replace(other_branch.find("z9hG4bKb1"), 9, "z9hG4bKb2");
    EXPECT_EQ(Sip_Trans_Acked(decoded(other_branch, peer.port)), 0);
    EXPECT_EQ(Sip_Trans_Acked(decoded(ack, peer.port + 1)), 0);
    EXPECT_EQ(Sip_Trans_Acked(decoded(request("ACK", 5), peer.port)), 0);
    Sip_Trans_Step(start + 500);
    EXPECT_EQ(peer.take().size(), 1u);
    EXPECT_EQ(Sip_Trans_Acked(decoded(ack, peer.port)), 1);
    EXPECT_EQ(Sip_Trans_Next_Due(), LLONG_MAX) << "nothing left to wake the loop for";
    for (long long ms = 500; ms <= kSipTransactionMs; ms += 500) Sip_Trans_Step(start + ms);
    EXPECT_EQ(Sip_Trans_Answer_Again(msg), 2);
    EXPECT_TRUE(peer.take().empty());

    // A stranger's failure goes only when its INVITE comes again: on its own it would go to
    // whatever source a forger wrote.
    Sip_Trans_Init();
    Sip_Init_All_Reg();
    Sip_Client_Set_Now(start);
    ASSERT_EQ(Sip_Trans_Keep(msg, "SIP/2.0 403 Forbidden\r\n\r\n", nullptr, 0, nullptr), 1);
    for (long long ms = 0; ms <= 4000; ms += 500) Sip_Trans_Step(start + ms);
    EXPECT_TRUE(peer.take().empty());
    EXPECT_EQ(Sip_Trans_Answer_Again(msg), 1);
    EXPECT_EQ(peer.take(1000), std::vector<std::string>{"SIP/2.0 403 Forbidden\r\n\r\n"});
}

TEST_F(SipTransTable, StrangersNeverPushOutTheAnswersOfKnownParties)
{
    register_peer();
    const int stranger = peer.port + 1;
    // (what, request, its source, its answer, whether a flood of strangers leaves it)
    struct Case { const char* what; std::string request; int port; const char* answer; bool stays; };
    const Case cases[] = {
        {"a registered party's BYE", request("BYE", 1), peer.port, "SIP/2.0 200 OK\r\n\r\n", true},
        {"a REGISTER that passed", request("REGISTER", 1), peer.port + 2, "SIP/2.0 200 OK\r\n\r\n", true},
        {"a REGISTER challenged", request("REGISTER", 2), peer.port + 3, "SIP/2.0 401 Unauthorized\r\n\r\n", false},
        {"a stranger's BYE", request("BYE", 2), stranger, "SIP/2.0 481 X\r\n\r\n", false},
    };
    for (const Case& c : cases) ASSERT_EQ(keep(c.request, c.port, c.answer), 1) << c.what;
    // Strangers from many sources, each within its share.
    for (int cseq = 1; cseq <= 2 * kMaxSipTrans; ++cseq)
        ASSERT_EQ(keep(request("OPTIONS", cseq), stranger + 10 + cseq % kStrangerTrans), 1);
    for (const Case& c : cases) EXPECT_EQ(kept(c.request, c.port), c.stays) << c.what;
}

TEST_F(SipTransTable, TheInvitesTransactionIsKnownByItsBranchInEveryFormOfTheVia)
{
    // The INVITE's Via as a phone writes it; its CANCEL or ACK may write the same value in any
    // form the grammar allows (blanks around ";" and "=", the parameter name in any case).
    const std::string vias = "SIP/2.0/UDP 10.0.0.7:5062;branch=z9hG4bKb1;rport, SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKlow";
    const std::string host = "SIP/2.0/UDP 10.0.0.7:5062";
    struct Case { const char* what; std::string via; bool same; };
    const Case cases[] = {
        {"as written", host + ";branch=z9hG4bKb1;rport", true},
        {"blanks around the separators", host + " ; branch = z9hG4bKb1 ; rport", true},
        {"a blank after the equal sign only", host + ";branch= z9hG4bKb1", true},
        {"the name in capitals", host + ";BRANCH=z9hG4bKb1", true},
        {"other parameters first", host + ";rport;received=10.0.0.7;Branch =z9hG4bKb1", true},
        {"another branch", host + ";branch=z9hG4bKb2", false},
        {"a longer branch", host + ";branch=z9hG4bKb1x", false},
        {"a parameter that ends in branch", host + ";xbranch=z9hG4bKb1", false},
        {"the branch of a lower Via", host + ";branch=z9hG4bKlow", false},
    };
    for (const Case& c : cases) {
        const std::string cancel = "CANCEL sip:802@127.0.0.1 SIP/2.0\r\nv: " + c.via +
                                   "\r\nf: <sip:801@127.0.0.1>;tag=f\r\nt: <sip:802@127.0.0.1>\r\ni: c1\r\n"
                                   "CSeq: 4 CANCEL\r\n\r\n";
        EXPECT_EQ(Sip_Trans_Of_Invite(decoded(cancel, peer.port), "c1", vias), c.same) << c.what;
    }
}

TEST_F(SipTransTable, TheKeptAnswerGoesWhereTheFirstWent)
{
    const SIP_MSG_T bye = decoded(request("BYE", 3), peer.port);
    EXPECT_EQ(Sip_Trans_Answer_Again(bye), 0);
    EXPECT_EQ(Sip_Trans_Keep(bye, "SIP/2.0 200 OK\r\n\r\n", "127.0.0.1", peer.port, "127.0.0.1"), 1);
    EXPECT_EQ(Sip_Trans_Answer_Again(bye), 1);
    EXPECT_EQ(peer.take(1000), std::vector<std::string>{"SIP/2.0 200 OK\r\n\r\n"});
    // One answered back to the source, whatever its copy's Via says.
    const SIP_MSG_T info = decoded(request("INFO", 4), peer.port);
    EXPECT_EQ(Sip_Trans_Keep(info, "SIP/2.0 200 OK\r\n\r\n", nullptr, 0, nullptr), 1);
    EXPECT_EQ(Sip_Trans_Answer_Again(info), 1);
    EXPECT_EQ(peer.take(1000), std::vector<std::string>{"SIP/2.0 200 OK\r\n\r\n"});
}


// What identifies a request's sender is its source written out: every octet, whatever its number
// of digits, as the C library writes it.
TEST(SipSource, AddressesAreWrittenAsInetNtopWritesThem)
{
    const char* const addresses[] = {"0.0.0.0",       "255.255.255.255", "127.0.0.1",   "10.9.99.100",
                                     "192.168.1.200", "1.22.133.4",      "100.10.0.199", "8.80.208.250"};
    for (const char* address : addresses) {
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, address, &a), 1) << address;
        char text[16];
        std::memset(text, 'z', sizeof text);
        Sip_Ipv4_Text(a, text);
        EXPECT_STREQ(text, address);
    }
    // And a decoded request's source, as the kept answers compare it.
    SIP_MSG_T msg{};
    msg.src_addr.sin_family = AF_INET;
    inet_pton(AF_INET, "172.16.254.3", &msg.src_addr.sin_addr);
    msg.src_addr.sin_port = htons(5062);
    msg.src_addr_len = sizeof msg.src_addr;
    Text<16> ip;
    int port = 0;
    Sip_Msg_Source(msg, ip, port);
    EXPECT_EQ(ip.view(), "172.16.254.3");
    EXPECT_EQ(port, 5062);
}

}  // namespace
