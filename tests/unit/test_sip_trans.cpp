// The answers kept for the copies of a request: which datagram is a copy, for how long, and what
// a full table gives up.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "settings.h"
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
    // An answer that does not fit an entry is not kept cut.
    const SIP_MSG_T info = decoded(request("INFO", 9), peer.port);
    EXPECT_EQ(Sip_Trans_Keep(info, std::string(kSipMsgMax, 'x'), nullptr, 0, nullptr), -1);
    EXPECT_EQ(Sip_Trans_Find(info), -1);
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
    struct Case { const char* who; int size; bool registered; };
    for (const Case& c : {Case{"a stranger", kStrangerTrans, false}, Case{"a registered party", kKnownTrans, true}}) {
        Sip_Trans_Init();
        Sip_Init_All_Reg();
        if (c.registered) register_peer();
        for (int cseq = 1; cseq <= c.size; ++cseq) ASSERT_EQ(keep(request("OPTIONS", cseq), peer.port), 1) << c.who;
        Sip_Trans_Tick();
        EXPECT_EQ(keep(request("OPTIONS", c.size + 1), peer.port), 1) << c.who;
        EXPECT_FALSE(kept(request("OPTIONS", 1), peer.port)) << c.who;
        for (int cseq : {2, c.size, c.size + 1}) EXPECT_TRUE(kept(request("OPTIONS", cseq), peer.port)) << c.who << cseq;
    }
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
    for (int cseq = 1; cseq <= 2 * kMaxSipTrans; ++cseq) ASSERT_EQ(keep(request("OPTIONS", cseq), stranger), 1);
    for (const Case& c : cases) EXPECT_EQ(kept(c.request, c.port), c.stays) << c.what;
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
