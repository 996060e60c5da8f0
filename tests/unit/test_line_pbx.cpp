// A line's call as a site's PBX drives it (line_calls_fixture.h): holds and resumes, a re-INVITE
// without an offer, requests that cross or come late, a 2xx whose ACK never comes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "line_calls_fixture.h"
#include "sip_stack.h"

namespace {

using ::testing::HasSubstr;
using namespace linetest;

// The o= line's session id and version.
std::pair<std::string, long long> Origin(const std::string& msg)
{
    const std::string body = Body(msg);
    const std::size_t at = body.find("o=");
    if (at == std::string::npos) return {"", -1};
    std::istringstream words(body.substr(at, body.find("\r\n", at) - at));
    std::string user, id;
    long long version = -1;
    words >> user >> id >> version;
    return {id, version};
}

class LinePbx : public LineCalls {
protected:
    // The far end's request in the call cid answered by the line: its final answer.
    std::string InDialog(const std::string& method, const std::string& cid, int cseq, const std::string& tag,
                         const std::string& body = "")
    {
        const std::string req = Request(method, "8001", cid, cseq, tag, "", body);
        peer.send(req, stack_port);
        return AwaitAnswer(req);
    }
    void AckIn(const std::string& cid, int cseq, const std::string& tag, const std::string& body = "")
    {
        peer.send(Request("ACK", "8001", cid, cseq, tag, "", body), stack_port);
        Step(30);
    }
    // Packets of the far end's voice to the line; how many the line's DSP took.
    long long FarEndSpeaks(int packets)
    {
        const long long rx = sim_chan(kDspOffset).at("rx");
        for (int k = 0; k < packets; ++k) {
            unsigned char pkt[12 + 160] = {0x80, 0x08};
            pkt[3] = static_cast<unsigned char>(k);
            pkt[11] = 7;
            for (std::size_t i = 12; i < sizeof pkt; ++i) pkt[i] = 0xaa;
            rtp_send_to_channel(rtp.fd, 0, pkt, sizeof pkt);
            Step(20);
        }
        return sim_chan(kDspOffset).at("rx") - rx;
    }
};

// A held call stands past T_NO_RTP, and the line sends nothing while its answer says it does not
// send (inactive, recvonly) or the far end names no address ("0.0.0.0"); a sendrecv resume brings
// voice both ways back, and with it the watch for lost media.
TEST_F(LinePbx, AHeldCallStandsSilentAndTalksBothWaysAfterTheResume)
{
    g_sSysCfgInfo.m_eSysDealLOM = E_LOM_DEAL_RELEASE;
    g_sSysCfgInfo.m_sTimeCfg.m_iTLostOfMedia = 2;
    const std::string ok = TalkingCall("h1");
    const std::string tag = param(header(ok, "To"), "tag");
    struct Case {
        const char* what;
        std::string offer;
        const char* answered;
    } cases[] = {
        {"held inactive", Sdp(rtp.port, "8", "a=inactive\r\n"), "a=inactive"},
        {"held sendonly", Sdp(rtp.port, "8", "a=sendonly\r\n"), "a=recvonly"},
        {"held with 0.0.0.0", Sdp(rtp.port, "8", "", "0.0.0.0"), "a=sendrecv"},
    };
    int cseq = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string held = InDialog("INVITE", "h1", cseq, tag, c.offer);
        ASSERT_EQ(start_line(held), "SIP/2.0 200 OK");
        EXPECT_THAT(Body(held), HasSubstr(std::string(c.answered) + "\r\n"));
        AckIn("h1", cseq++, tag);
        Step(100);
        rtp.take(0);
        // past T_NO_RTP: no BYE, still talking, and no packet of the line's
        EXPECT_TRUE(Await("BYE", 2500).empty());
        EXPECT_EQ(U().m_eUserStatus, E_USER_ON_TALKING);
        EXPECT_EQ(rtp.take(0).size(), 0u);

        const std::string resumed = InDialog("INVITE", "h1", cseq, tag, Sdp(rtp.port, "8"));
        ASSERT_EQ(start_line(resumed), "SIP/2.0 200 OK");
        EXPECT_THAT(Body(resumed), HasSubstr("a=sendrecv\r\n"));
        AckIn("h1", cseq++, tag);
        rtp.take(0);
        EXPECT_GE(FarEndSpeaks(10), 5) << "the far end's voice reaches the line";
        EXPECT_GE(rtp.take(0).size(), 5u) << "the line's voice reaches the far end";
    }
    // Resumed, silence from the far end is lost media again.
    EXPECT_FALSE(Await("BYE", 2500).empty());
}

// A re-INVITE without an offer gets the line's offer in the 200; the ACK's answer moves the
// media. An ACK without an answer leaves nothing to talk with: the call ends with a BYE.
TEST_F(LinePbx, AReInviteWithoutAnOfferTakesTheAnswerInTheAck)
{
    UdpPeer moved;
    const std::string ok = TalkingCall("o1");
    const std::string tag = param(header(ok, "To"), "tag");
    const std::string offer = InDialog("INVITE", "o1", 2, tag);
    ASSERT_EQ(start_line(offer), "SIP/2.0 200 OK");
    EXPECT_THAT(Body(offer), HasSubstr("RTP/AVP 8 0"));
    EXPECT_THAT(Body(offer), HasSubstr("a=sendrecv\r\n"));
    AckIn("o1", 2, tag, Sdp(moved.port, "0"));
    EXPECT_EQ(RTP_GetAddressRemote(0)->port, moved.port);
    EXPECT_EQ(U().m_eUseCoder, G711_U);
    rtp.take(0);
    moved.take(0);
    Step(300);
    EXPECT_EQ(rtp.take(0).size(), 0u) << "nothing goes to the old port";
    const std::vector<std::string> got = moved.take(0);
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(static_cast<unsigned char>(got[0][1]) & 0x7F, 0) << "PCMU, as answered";

    const std::string again = InDialog("INVITE", "o1", 3, tag);
    ASSERT_EQ(start_line(again), "SIP/2.0 200 OK");
    AckIn("o1", 3, tag);
    EXPECT_FALSE(Await("BYE").empty());
    EXPECT_GE(Until(0, E_USER_ON_IDLE, 3000), 0);
    EXPECT_EQ(SipChannelsInUse(), 0);
}

// Requests whose CSeq is not above the dialog's last one get 500 and change nothing; a copy of
// the last re-INVITE gets the very same 200; the o= session id stays, only the version moves.
TEST_F(LinePbx, RequestsOutOfOrderGet500AndACopiedReInviteTheSame200)
{
    UdpPeer b;
    const std::string ok = TalkingCall("q1");
    const std::string tag = param(header(ok, "To"), "tag");
    const std::string moved = InDialog("INVITE", "q1", 4, tag, Sdp(b.port, "8"));
    ASSERT_EQ(start_line(moved), "SIP/2.0 200 OK");
    AckIn("q1", 4, tag);
    ASSERT_EQ(RTP_GetAddressRemote(0)->port, b.port);
    struct Case {
        const char* what;
        const char* method;
        int cseq;
        std::string body;
    } late[] = {
        {"a late re-INVITE", "INVITE", 3, Sdp(rtp.port, "0")},
        {"another re-INVITE with the last CSeq", "INVITE", 4, Sdp(rtp.port, "0")},
        {"an INFO below the INVITE", "INFO", 1, ""},
        {"a BYE below the re-INVITE", "BYE", 2, ""},
    };
    for (const Case& c : late) {
        SCOPED_TRACE(c.what);
        std::string request = Request(c.method, "8001", "q1", c.cseq, tag, "", c.body);
        request.insert(request.find(";branch=") + 8, "other");   // not a copy of an earlier request
        peer.send(request, stack_port);
        const std::string got = AwaitAnswer(request);
        EXPECT_EQ(start_line(got), "SIP/2.0 500 Server Internal Error");
        Step(100);
        EXPECT_EQ(U().m_eUserStatus, E_USER_ON_TALKING);
        EXPECT_EQ(RTP_GetAddressRemote(0)->port, b.port);
        EXPECT_EQ(U().m_eUseCoder, G711_A);
    }
    b.take(0);
    rtp.take(0);
    Step(200);
    EXPECT_EQ(rtp.take(0).size(), 0u);
    EXPECT_GE(b.take(0).size(), 5u);

    const std::string reinvite = Request("INVITE", "8001", "q1", 5, tag, "", Sdp(rtp.port, "8"));
    peer.send(reinvite, stack_port);
    const std::string first = AwaitAnswer(reinvite);
    ASSERT_EQ(start_line(first), "SIP/2.0 200 OK");
    peer.send(reinvite, stack_port);
    EXPECT_EQ(AwaitCopy(first), first);
    AckIn("q1", 5, tag);
    ASSERT_EQ(start_line(InDialog("INFO", "q1", 6, tag)), "SIP/2.0 200 OK");
    peer.send(reinvite, stack_port);
    EXPECT_EQ(AwaitCopy(first), first) << "after the ACK and a later INFO as well";

    const auto o1 = Origin(ok), o2 = Origin(moved), o3 = Origin(first);
    EXPECT_FALSE(o1.first.empty());
    EXPECT_EQ(o2.first, o1.first);
    EXPECT_EQ(o3.first, o1.first);
    EXPECT_EQ(o2.second, o1.second + 1);
    EXPECT_EQ(o3.second, o2.second + 1);
}

// The far end never acknowledges the line's 2xx to its re-INVITE: the stack ends the call with
// one BYE, and the line sends no second one.
TEST_F(LinePbx, AnUnacknowledgedReInvite200EndsTheCallWithOneBye)
{
    const std::string ok = TalkingCall("b1");
    const std::string tag = param(header(ok, "To"), "tag");
    const int t1 = g_sSipCfg.t1, t2 = g_sSipCfg.t2;
    g_sSipCfg.t1 = 20;   // 64 T1 on the stack's own clock, short
    g_sSipCfg.t2 = 160;
    ASSERT_EQ(start_line(InDialog("INVITE", "b1", 2, tag, Sdp(rtp.port, "8"))), "SIP/2.0 200 OK");
    std::vector<std::string> byes;
    for (const long long until = now_ms() + 64 * 20 + 2000; now_ms() < until;) {
        Step(10);
        for (std::string m = peer.next(0); !m.empty(); m = peer.next(0))
            if (m.rfind("BYE", 0) == 0) byes.push_back(m);
    }
    g_sSipCfg.t1 = t1;
    g_sSipCfg.t2 = t2;
    ASSERT_GE(byes.size(), 1u);
    for (const std::string& bye : byes) EXPECT_EQ(header(bye, "CSeq"), header(byes[0], "CSeq")) << "one BYE (and its resends)";
    EXPECT_GE(Until(0, E_USER_ON_IDLE, 3000), 0);
    EXPECT_EQ(SipChannelsInUse(), 0);
}

}  // namespace
