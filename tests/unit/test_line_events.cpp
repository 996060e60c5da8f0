// What a line takes from a far end's INVITE and where its voice goes, the SIP manager's count of
// stack channels after calls the line refuses, and the line operations nothing calls yet
// (line_calls_fixture.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "line_calls_fixture.h"
#include "sip_stack.h"
#include "user_dial.h"

namespace {

using ::testing::HasSubstr;
using namespace linetest;

// The SDP of the fixture with its connection line replaced (the whole line, "" drops it).
std::string SdpWithC(int port, const std::string& c_line)
{
    std::string s = Sdp(port, "8");
    const std::size_t at = s.find("c=IN IP4 127.0.0.1\r\n");
    return s.replace(at, std::string("c=IN IP4 127.0.0.1\r\n").size(), c_line);
}

long RealSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

class LineEvents : public LineCalls {
protected:
    // After a refused INVITE: nothing of the call is left on the line or in the count.
    void ExpectNothingHeld(const std::string& what)
    {
        EXPECT_EQ(U().m_eUserStatus, E_USER_ON_IDLE) << what;
        EXPECT_EQ(U().m_iChnSip, -1) << what;
        EXPECT_EQ(U().m_eRTPOpenFlag, E_FLAG_OFF) << what;
        EXPECT_EQ(sim_chan(kDspOffset).at("rtp"), 0) << what;
        EXPECT_EQ(U().m_ePTTFlag, E_FLAG_OFF) << what;
        EXPECT_EQ(SipChannelsInUse(), 0) << what;
        ExpectHoldsNothing(0, {}, what);
    }
};

// An offer without a usable audio stream is refused 488 rather than answered and then hung up;
// an address that is no single peer's is refused like any unusable address (480). The far end's
// ACK of the refusal ends the INVITE's channel, count and all.
TEST_F(LineEvents, OffersTheLineCannotTakeAreRefused)
{
    const std::string no_m = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    struct Case {
        const char* what;
        std::string body;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"audio port 0", Sdp(0, "8"), "SIP/2.0 488"},
        {"audio port -1", Sdp(-1, "8"), "SIP/2.0 488"},
        {"no m= line", no_m, "SIP/2.0 488"},
        {"empty c=", SdpWithC(rtp.port, "c=\r\n"), "SIP/2.0 488"},
        {"only a video stream", Sdp(0, "8") + "m=video 7002 RTP/AVP 34\r\n", "SIP/2.0 488"},
        {"multicast c=", Sdp(rtp.port, "8", "", "224.0.1.10"), "SIP/2.0 480"},
        {"broadcast c=", Sdp(rtp.port, "8", "", "255.255.255.255"), "SIP/2.0 480"},
        {"reserved c=", Sdp(rtp.port, "8", "", "240.0.0.1"), "SIP/2.0 480"},
        {"this network c=", Sdp(rtp.port, "8", "", "0.1.2.3"), "SIP/2.0 480"},
    };
    int n = 0;
    for (const Case& c : cases) {
        Step(1100);  // past the call guard of the row before
        seen.clear();
        const std::string cid = "off" + std::to_string(n++);
        const std::string got = Invite("8001", cid, c.body);
        EXPECT_EQ(got.substr(0, 11), c.want) << c.what << "\n" << got;
        if (got.rfind("SIP/2.0 200", 0) == 0) {
            Ack(got, cid);
            Await("BYE", 200);
            continue;
        }
        AckRefusal(got, cid);
        ExpectNothingHeld(c.what);
        for (const std::string& m : seen) EXPECT_NE(m.rfind("BYE", 0), 0u) << c.what;
    }
    // The line takes the next call as ever.
    Step(1100);
    TalkingCall("off-next");
    EXPECT_EQ(sim_chan(kDspOffset).at("rtp"), 1);
}

// "0.0.0.0" holds the stream: the call is taken but the line's voice goes nowhere until the far
// end names an address, and stops again when it holds once more.
TEST_F(LineEvents, AHeldStreamGetsNoVoice)
{
    const std::string hold = SdpWithC(rtp.port, "c=IN IP4 0.0.0.0\r\n");
    const std::string ok = Invite("8001", "h1", hold);
    ASSERT_EQ(start_line(ok), "SIP/2.0 200 OK");
    Ack(ok, "h1");
    ASSERT_EQ(U().m_eUserStatus, E_USER_ON_TALKING);
    ASSERT_EQ(sim_text("chan " + std::to_string(kDspOffset) + " source tone"), "ok");
    const std::string tag = param(header(ok, "To"), "tag");
    struct Phase {
        const char* what;
        std::string offer;  // a re-INVITE first, "" none
        bool voice;
    } phases[] = {
        {"held by the INVITE", "", false},
        {"resumed", Sdp(rtp.port, "8"), true},
        {"held again", hold, false},
    };
    int cseq = 2;
    for (const Phase& p : phases) {
        if (!p.offer.empty()) {
            const std::string reinvite = Request("INVITE", "8001", "h1", cseq, tag, "", p.offer);
            peer.send(reinvite, stack_port);
            const std::string got = AwaitAnswer(reinvite);
            EXPECT_EQ(start_line(got), "SIP/2.0 200 OK") << p.what;
            peer.send(Request("ACK", "8001", "h1", cseq++, tag), stack_port);
        }
        Step(100);
        rtp.take();  // what left before the change
        Step(300);
        EXPECT_EQ(rtp.take().empty(), !p.voice) << p.what;
        EXPECT_EQ(U().m_eUserStatus, E_USER_ON_TALKING) << p.what;
        if (!p.voice) {
            EXPECT_STREQ(RTP_GetAddressRemote(0)->ip, "") << p.what;
        }
    }
}

// Every INVITE the line refuses leaves the count once its channel is done with: when the far
// end acknowledges the refusal, or when the stack gives up waiting for that (64 T1; a short T1
// brings that within a second and a half).
TEST_F(LineEvents, RefusedInvitesLeaveTheChannelCount)
{
    struct Restore {
        SipStackCfg saved = g_sSipCfg;
        ~Restore() { g_sSipCfg = saved; }
    } restore;
    g_sSipCfg.t1 = 20;
    g_sSipCfg.t2 = 160;
    g_sSipCfg.t4 = 200;
    struct Case {
        const char* what;
        std::string to;
        std::function<void(LineEvents&)> before;
        const char* want;
        bool ack;
    };
    const std::vector<Case> cases = {
        {"unknown number", "9999", nullptr, "SIP/2.0 480", true},
        {"unregistered line", "8001", [](LineEvents& t) { t.U().m_sRegInfo.m_eRegResult = E_REG_FAIL; }, "SIP/2.0 480", true},
        // Entered as the line enters it, its timer from zero: a stale count would have it play
        // its busy tone at once, which is the made-up state's and not the refused call's.
        {"line busy", "8001", [](LineEvents& t) { UserSetStatus(&t.U(), E_USER_PLAY_TONE_DIAL_PTT_OFF); }, "SIP/2.0 486", true},
        {"within the call guard", "8001", [](LineEvents& t) { t.U().m_tInviteTime = User_NowMs(); }, "SIP/2.0 480", true},
        {"refusal never acknowledged", "9999", nullptr, "SIP/2.0 480", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        U().m_sRegInfo.m_eRegResult = E_REG_SUCC;
        U().m_eUserStatus = E_USER_ON_IDLE;
        Step(1100);
        if (c.before) c.before(*this);
        const std::string cid = "cnt" + std::to_string(n++);
        const std::string got = Invite(c.to, cid, Sdp(rtp.port, "8"));
        EXPECT_EQ(got.substr(0, 11), c.want) << c.what;
        U().m_eUserStatus = E_USER_ON_IDLE;
        if (c.ack) {
            AckRefusal(got, cid);
        } else {
            // The stack's timers run on the real clock.
            for (const long end = RealSeconds() + 10; SipChannelsInUse() != 0 && RealSeconds() < end;) {
                Step(10);
                usleep(5000);
            }
        }
        EXPECT_EQ(SipChannelsInUse(), 0) << c.what;
        ExpectHoldsNothing(0, {}, c.what);
    }
}

// The operations kept for the board's design, and a key by INFO that is no floor code, change
// nothing on a talking line and send nothing.
TEST_F(LineEvents, OperationsNothingCallsChangeNothing)
{
    TalkingCall("z1");
    seen.clear();
    const int chn = U().m_iChnSip;
    SIP_SDP sdp = U().m_sSdpLocal;
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"a key by INFO that is no floor code", [&] { return User_S2POnGetKeySipInfo(chn, '1'); }},
        {"INVITE's SDP", [&] { return UserSetSdpInvate(&U(), &sdp); }},
        {"SLIC message", [] { return User_OnMsgFromSlic(0, 1); }},
        {"COR from the board", [] { return User_OnCorFromArm(0, 1); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_TRUE(Await("", 100).empty()) << c.what;
        EXPECT_EQ(U().m_eUserStatus, E_USER_ON_TALKING) << c.what;
        EXPECT_EQ(U().m_iChnSip, chn) << c.what;
        EXPECT_EQ(U().m_ePTTFlag, E_FLAG_OFF) << c.what;
        EXPECT_EQ(sim_chan(kDspOffset).at("rtp"), 1) << c.what;
    }
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(std::memcmp(&sdp, &U().m_sSdpLocal, sizeof sdp), 0);
}

TEST_F(LineEvents, StoppingDigitCollectionEmptiesTheBuffer)
{
    copy_text(U().m_sDtmfRecv.m_chDtmfBuf, "8001");
    U().m_sDtmfRecv.m_iCurLen = 4;
    UserDtmfRecvStop(&U());
    EXPECT_STREQ(U().m_sDtmfRecv.m_chDtmfBuf, "");
    EXPECT_EQ(U().m_sDtmfRecv.m_iCurLen, 0);
    UserDtmfRecvStop(nullptr);
}

}  // namespace
