// Lines taking and placing calls, in one process (line_calls_fixture.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "line_calls_fixture.h"
#include "sip_stack.h"
#include "stack_held.h"
#include "user_dial.h"

namespace {

using ::testing::HasSubstr;
using namespace linetest;

// ---- answering

TEST_F(LineCalls, AnAcceptableCallIsAnsweredAtOnceTalksAndEndsThroughTheBusyTone)
{
    const std::string ok = Invite("8001", "c1", Sdp(rtp.port, "0 8 101", "a=rtpmap:101 telephone-event/8000\r\n"));
    ASSERT_EQ(provisional.size(), 1u);
    EXPECT_EQ(start_line(provisional[0]), "SIP/2.0 180 Ringing");
    ASSERT_EQ(start_line(ok), "SIP/2.0 200 OK");
    // The peer's order wins: PCMU first; telephone events on the line's payload type.
    const std::string sdp = Body(ok);
    const std::string local_port = std::to_string(RTP_GetAddressLocal(0)->port);
    EXPECT_THAT(sdp, HasSubstr("m=audio " + local_port + " RTP/AVP 0 101"));
    EXPECT_EQ(U().m_eUserStatus, E_USER_ON_SEND_RING);
    EXPECT_EQ(U().m_eUseCoder, G711_U);

    Ack(ok, "c1");
    EXPECT_EQ(U().m_eUserStatus, E_USER_ON_TALKING);
    EXPECT_EQ(Shm().m_eStatusLine, E_LINE_STATUS_TALKING);
    EXPECT_STREQ(Shm().m_chCallerID, "300");
    EXPECT_STREQ(Shm().m_chCodeType, "G711U");
    EXPECT_EQ(Shm().m_sRemoteAddr.port, rtp.port);
    EXPECT_EQ(Shm().m_sLocalAddr.port, RTP_GetAddressLocal(0)->port);
    const auto chan = sim_chan(kDspOffset);
    EXPECT_EQ(chan.at("rtp"), 1);
    EXPECT_EQ(chan.at("pt"), 0);
    EXPECT_EQ(SipChannelsInUse(), 1);

    // The far end hangs up: 200 at once, the busy tone (PTT keyed), then idle with all free.
    peer.send(Request("BYE", "8001", "c1", 2, param(header(ok, "To"), "tag")), stack_port);
    EXPECT_EQ(start_line(Await("SIP/2.0 200")), "SIP/2.0 200 OK");
    EXPECT_EQ(U().m_eUserStatus, E_USER_PLAY_TONE_BUSY);
    EXPECT_EQ(U().m_eToneType, E_PLAY_TONE_BUSY);
    EXPECT_EQ(U().m_ePTTFlag, E_FLAG_ON);
    EXPECT_EQ(U().m_iChnSip, -1);
    const int busy = Until(0, E_USER_ON_IDLE, 3000);
    EXPECT_GE(busy, 990);
    EXPECT_LE(busy, 1010);
    EXPECT_EQ(sim_chan(kDspOffset).at("rtp"), 0);
    EXPECT_EQ(Shm().m_iChnSip, -1);
    EXPECT_EQ(U().m_ePTTFlag, E_FLAG_OFF);
    EXPECT_EQ(SipChannelsInUse(), 0);
}

TEST_F(LineCalls, TheAnswerMirrorsTheOffersDirection)
{
    struct Case {
        const char* attr;
        const char* want;
    } cases[] = {
        {"", "a=sendrecv"},
        {"a=sendonly\r\n", "a=recvonly"},
        {"a=recvonly\r\n", "a=sendonly"},
        {"a=inactive\r\n", "a=inactive"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string cid = "dir" + std::to_string(n++);
        const std::string ok = Invite("8001", cid, Sdp(rtp.port, "8", c.attr));
        ASSERT_EQ(start_line(ok), "SIP/2.0 200 OK") << c.attr;
        // The direction lines of the answer as sent: the mirrored one alone (sendrecv may be
        // left unsaid, its default).
        const std::string body = Body(ok);
        std::vector<std::string> directions;
        for (const char* d : {"a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"})
            for (std::size_t at = body.find(std::string(d) + "\r\n"); at != std::string::npos;
                 at = body.find(std::string(d) + "\r\n", at + 1))
                if (at == 0 || body[at - 1] == '\n') directions.emplace_back(d);
        if (std::string(c.want) == "a=sendrecv" && directions.empty()) directions.emplace_back(c.want);
        EXPECT_EQ(directions, std::vector<std::string>{c.want}) << c.attr << body;
        peer.send(Request("ACK", "8001", cid, 1, param(header(ok, "To"), "tag")), stack_port);
        peer.send(Request("BYE", "8001", cid, 2, param(header(ok, "To"), "tag")), stack_port);
        Await("SIP/2.0 200");
        ASSERT_GE(Until(0, E_USER_ON_IDLE, 3000), 0);
        Step(1100);  // past the call guard
    }
}

// The m= lines of a description, in order.
std::vector<std::string> MediaLines(const std::string& sdp)
{
    std::vector<std::string> lines;
    for (std::size_t at = sdp.find("\r\nm="); at != std::string::npos; at = sdp.find("\r\nm=", at + 2))
        lines.push_back(sdp.substr(at + 2, sdp.find("\r\n", at + 2) - at - 2));
    return lines;
}

// The answer has the offer's m= lines in the offer's order, the ones the line does not take
// turned down with port 0; the voice goes to the stream taken; telephone events are answered at
// the offer's payload type (none when it has none) and the DSP sends and takes them there.
TEST_F(LineCalls, TheAnswerRepeatsTheOffersStreamsAndTakesItsEventPayload)
{
    const std::string far = std::to_string(rtp.port);
    const std::string te96 = "a=rtpmap:96 telephone-event/8000\r\n";
    struct Case {
        const char* what;
        std::string offer;
        std::vector<std::string> answer;   // "L" stands for the line's own port
        int events;                        // the call's telephone-event payload type, -1 none
    } cases[] = {
        {"audio and video", Sdp(rtp.port, "8 0 101", "a=rtpmap:101 telephone-event/8000\r\nm=video 9000 RTP/AVP 96\r\n"
                                                     "a=rtpmap:96 H264/90000\r\n"),
         {"m=audio L RTP/AVP 8 101", "m=video 0 RTP/AVP 96"}, 101},
        {"a turned-down stream first", Sdp(0, "0", "m=audio " + far + " RTP/AVP 8\r\n"), {"m=audio 0 RTP/AVP 0", "m=audio L RTP/AVP 8"}, -1},
        {"a secure stream first", Sdp(9002, "8", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\nm=audio " + far + " RTP/AVP 0 8\r\n", "127.0.0.1", "RTP/SAVP"),
         {"m=audio 0 RTP/SAVP 8", "m=audio L RTP/AVP 0"}, -1},
        {"events at 96", Sdp(rtp.port, "8 96", te96), {"m=audio L RTP/AVP 8 96"}, 96},
        {"events at 96 after video", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 9000 RTP/AVP 97\r\n"
                                     "a=rtpmap:97 H264/90000\r\nm=audio " + far + " RTP/AVP 0 96\r\n" + te96,
         {"m=video 0 RTP/AVP 97", "m=audio L RTP/AVP 0 96"}, 96},
        {"no events", Sdp(rtp.port, "8"), {"m=audio L RTP/AVP 8"}, -1},
    };
    int n = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cid = "st" + std::to_string(n++);
        const std::string ok = Invite("8001", cid, c.offer);
        ASSERT_EQ(start_line(ok), "SIP/2.0 200 OK");
        const std::string local = std::to_string(RTP_GetAddressLocal(0)->port);
        for (std::string& line : c.answer)
            if (std::size_t at = line.find(" L "); at != std::string::npos) line.replace(at + 1, 1, local);
        const std::string body = Body(ok);
        EXPECT_EQ(MediaLines(body), c.answer) << body;
        const bool has_events = body.find("telephone-event") != std::string::npos;
        EXPECT_EQ(has_events, c.events >= 0) << body;
        if (c.events >= 0) {
            EXPECT_THAT(body, HasSubstr("a=rtpmap:" + std::to_string(c.events) + " telephone-event/8000\r\n"));
        }
        Ack(ok, cid);
        ASSERT_EQ(U().m_eUserStatus, E_USER_ON_TALKING);
        EXPECT_EQ(RTP_GetAddressRemote(0)->port, rtp.port);
        // The DSP relays keys as events only at the agreed payload type; without one, in the voice.
        const auto chan = sim_chan(kDspOffset);
        if (c.events >= 0) {
            EXPECT_EQ(chan.at("rfc2833_pt"), c.events);
            EXPECT_EQ(chan.at("dtmf_mode"), 1);
        } else {
            EXPECT_EQ(chan.at("dtmf_mode"), 2);
        }
        if (c.events >= 0) {
            // The radio keys '*': its events go out at the agreed payload type.
            rtp.take();
            sim("event 1 dtmf 10");
            std::vector<int> events;
            for (int t = 0; t < 500 && events.size() < 3; t += 10) {
                Step(10);
                for (const std::string& p : rtp.take())
                    if (p.size() == 16) events.push_back(static_cast<unsigned char>(p[1]) & 0x7F);
            }
            EXPECT_EQ(events, std::vector<int>(3, c.events));
        }
        peer.send(Request("BYE", "8001", cid, 2, param(header(ok, "To"), "tag")), stack_port);
        Await("SIP/2.0 200");
        ASSERT_GE(Until(0, E_USER_ON_IDLE, 3000), 0);
        Step(1100);  // past the call guard
    }
}

TEST_F(LineCalls, RefusedCalls)
{
    Peer stranger;
    struct Case {
        const char* what;
        std::string to;
        std::string body;
        std::function<void(LineCalls&)> before;
        bool from_stranger;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"unknown number", "9999", Sdp(rtp.port, "8"), nullptr, false, "SIP/2.0 480"},
        {"unregistered line", "8001", Sdp(rtp.port, "8"),
         [](LineCalls& t) { t.U().m_sRegInfo.m_eRegResult = E_REG_FAIL; }, false, "SIP/2.0 480"},
        {"no common codec", "8001", Sdp(rtp.port, "18 4"), nullptr, false, "SIP/2.0 480"},
        {"bad media address", "8001", Sdp(rtp.port, "8", "", "999.1.1.1"), nullptr, false, "SIP/2.0 480"},
        {"line ringing out", "8001", Sdp(rtp.port, "8"),
         [](LineCalls& t) { t.U().m_eUserStatus = E_USER_PLAY_TONE_RING_BACK_PTT_ON; }, false, "SIP/2.0 486"},
        {"stranger", "8001", Sdp(rtp.port, "8"), nullptr, true, "SIP/2.0 403"},
    };
    int n = 0;
    for (const Case& c : cases) {
        U().m_sRegInfo.m_eRegResult = E_REG_SUCC;
        U().m_eUserStatus = E_USER_ON_IDLE;
        Step(1100);  // past the call guard of the case before
        if (c.before) c.before(*this);
        const std::string cid = "ref" + std::to_string(n++);
        const std::string got = Invite(c.to, cid, c.body, "", c.from_stranger ? &stranger : nullptr);
        EXPECT_EQ(got.substr(0, 11), c.want) << c.what << "\n" << got;
        EXPECT_NE(U().m_eUserStatus, E_USER_ON_TALKING) << c.what;
        EXPECT_NE(U().m_eUserStatus, E_USER_ON_SEND_RING) << c.what;
        EXPECT_EQ(sim_chan(kDspOffset).at("rtp"), 0) << c.what;
        // Once the refusal is acknowledged nothing of the refused call is left; a state the row
        // made up for the refusal is the row's, not the call's.
        AckRefusal(got, cid, c.to, c.from_stranger ? &stranger : nullptr);
        U().m_eUserStatus = E_USER_ON_IDLE;
        ExpectHoldsNothing(0, {}, c.what);
    }
}

TEST_F(LineCalls, ASecondInviteWithinOneSecondIsRefused)
{
    std::string ok = Invite("8001", "g1", Sdp(rtp.port, "8"));
    ASSERT_EQ(start_line(ok), "SIP/2.0 200 OK");
    peer.send(Request("ACK", "8001", "g1", 1, param(header(ok, "To"), "tag")), stack_port);
    peer.send(Request("BYE", "8001", "g1", 2, param(header(ok, "To"), "tag")), stack_port);
    Await("SIP/2.0 200");
    ASSERT_GE(Until(0, E_USER_ON_IDLE, 3000), 0);
    // The busy tone took 1 s after the media closed: the guard runs from the last INVITE or
    // media close, so 1 s on from the close a call is taken again.
    U().m_tInviteTime = User_NowMs();
    Step(500);
    EXPECT_EQ(start_line(Invite("8001", "g2", Sdp(rtp.port, "8"))), "SIP/2.0 480 Temporarily Unavailable");
    Step(600);
    EXPECT_EQ(start_line(Invite("8001", "g3", Sdp(rtp.port, "8"))), "SIP/2.0 200 OK");
}

TEST_F(LineCalls, AnAckWithoutAnyOfferEndsTheCallWithABye)
{
    // No offer in the INVITE: the 200 offers the line's first codec, and the ACK must answer.
    const std::string ok = Invite("8001", "n1", "");
    ASSERT_EQ(start_line(ok), "SIP/2.0 200 OK");
    EXPECT_THAT(Body(ok), HasSubstr("RTP/AVP 8"));
    peer.send(Request("ACK", "8001", "n1", 1, param(header(ok, "To"), "tag")), stack_port);
    const std::string bye = Await("BYE");
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(U().m_eUserStatus, E_USER_PLAY_TONE_BUSY);
    EXPECT_EQ(SipChannelsInUse(), 0);
}

TEST_F(LineCalls, AnUnacceptableReInviteGets488AndTheCallGoesOn)
{
    const std::string ok = TalkingCall("r1");
    const std::string tag = param(header(ok, "To"), "tag");
    struct Case {
        const char* what;
        std::string body;
        const char* want;
    } cases[] = {
        {"no common codec", Sdp(rtp.port, "18"), "SIP/2.0 488"},
        {"an SDP without audio", Sdp(rtp.port, "8").replace(Sdp(rtp.port, "8").find("m=audio"), 7, "m=video"), "SIP/2.0 488"},
        {"bad port", Sdp(0, "8"), "SIP/2.0 488"},
        {"new codec", Sdp(rtp.port + 2, "0"), "SIP/2.0 200"},
    };
    int cseq = 2;
    for (const Case& c : cases) {
        const std::string reinvite = Request("INVITE", "8001", "r1", cseq++, tag, "", c.body);
        peer.send(reinvite, stack_port);
        const std::string got = AwaitAnswer(reinvite);
        EXPECT_EQ(got.substr(0, 11), c.want) << c.what;
        if (got.rfind("SIP/2.0 200", 0) == 0) peer.send(Request("ACK", "8001", "r1", cseq - 1, tag), stack_port);
        Step(30);
        EXPECT_EQ(U().m_eUserStatus, E_USER_ON_TALKING) << c.what;
    }
    EXPECT_EQ(U().m_eUseCoder, G711_U);
    EXPECT_EQ(RTP_GetAddressRemote(0)->port, rtp.port + 2);
    EXPECT_EQ(sim_chan(kDspOffset).at("rtp"), 1);
}

TEST_F(LineCalls, AByeForADialogNoLineOwnsGets481AndFreesTheChannel)
{
    const std::string ok = TalkingCall("o1");
    const int chn = U().m_iChnSip;
    U().m_iChnSip = -1;  // the line let go of the call without the stack knowing
    const std::string bye = Request("BYE", "8001", "o1", 2, param(header(ok, "To"), "tag"));
    peer.send(bye, stack_port);
    EXPECT_EQ(start_line(AwaitAnswer(bye)), "SIP/2.0 481 Call/Transaction Does Not Exist");
    EXPECT_EQ(LIBSIP_GetUserHost(chn), nullptr);  // freed
}

// ---- placing calls

// A line that relays its keys as telephone events offers them at its configured payload type.
TEST_F(LineCalls, TheLinesOfferNamesTheEventsItSends)
{
    struct Case {
        SYS_DTMF_TYPE dtmf;
        int payload;
        const char* media;   // the offer's formats
    } cases[] = {
        {E_DTMF_TYPE_RFC2833, 101, "RTP/AVP 8 0 101\r\n"},
        {E_DTMF_TYPE_RFC2833, 97, "RTP/AVP 8 0 97\r\n"},
        {E_DTMF_TYPE_SIPINFO, 101, "RTP/AVP 8 0\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        U().m_eDtmfType = c.dtmf;
        U().m_iRfcPayLoad = c.payload;
        ASSERT_EQ(UserMakeCall(&U(), "9000"), 0);
        const std::string inv = Await("INVITE");
        EXPECT_THAT(Body(inv), HasSubstr(c.media));
        EXPECT_EQ(U().m_iEventPayload, c.payload);
        UserCallEnd(&U());
        Await("CANCEL");
        Step(1100);  // past the call guard
    }
}

// The far end takes the telephone events its answer lists, at the answer's payload type: a
// radio key goes out there, or in the voice when the answer lists none. The same holds for the
// answer in a 183 and in the 200 to the line's re-INVITE.
TEST_F(LineCalls, KeysGoOutAsTheAnswerToTheLinesOfferAgreed)
{
    constexpr int kRelay = 1, kInVoice = 2;  // the DSP's DTMF transfer modes
    const std::string events96 = "a=rtpmap:96 telephone-event/8000\r\n";
    const std::string events101 = "a=rtpmap:101 telephone-event/8000\r\n";
    enum Where { k200, k183, kReInvite };
    struct Case {
        const char* what;
        Where where;
        std::string answer;
        int event_pt;  // where the key's events go; -1 the key goes in the voice
    } cases[] = {
        {"200 without events", k200, Sdp(rtp.port, "8"), -1},
        {"200 with events at 96", k200, Sdp(rtp.port, "8 96", events96), 96},
        {"183 without events", k183, Sdp(rtp.port, "8"), -1},
        {"183 with events at 96", k183, Sdp(rtp.port, "8 96", events96), 96},
        {"re-INVITE's 200 without events", kReInvite, Sdp(rtp.port, "8"), -1},
        {"re-INVITE's 200 with events at 96", kReInvite, Sdp(rtp.port, "8 96", events96), 96},
    };
    g_sSysCfgInfo.m_eSysDealLOM = E_LOM_DEAL_RECONNECT;  // a silent far end gets the line's re-INVITE
    const std::string contact = "Contact: <sip:9000@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Step(1100);  // past the call guard
        ASSERT_EQ(UserMakeCall(&U(), "9000"), 0);
        const std::string inv = Await("INVITE");
        EXPECT_THAT(Body(inv), HasSubstr("RTP/AVP 8 0 101\r\n"));
        EXPECT_THAT(Body(inv), HasSubstr(events101));
        if (c.where == k183) {
            peer.send(answer_to(inv, "183 Session Progress", contact, "peer1", c.answer), stack_port);
            ASSERT_GE(Until(0, E_USER_ON_RING_183, 100), 0);
        } else {
            // Before the re-INVITE the call has the events the line offered.
            const std::string first = c.where == k200 ? c.answer : Sdp(rtp.port, "8 101", events101);
            peer.send(answer_to(inv, "200 OK", contact, "peer1", first), stack_port);
            EXPECT_FALSE(Await("ACK").empty());
            ASSERT_EQ(U().m_eUserStatus, E_USER_ON_TALKING);
        }
        if (c.where == kReInvite) {
            EXPECT_EQ(sim_chan(kDspOffset).at("rfc2833_pt"), 101);
            UserDspReportMsg(U().m_iChnDsp, E_ACSE_CONNECTION_BROKEN);
            const std::string again = Await("INVITE");
            ASSERT_FALSE(again.empty());
            peer.send(answer_to(again, "200 OK", contact, "peer1", c.answer), stack_port);
            EXPECT_FALSE(Await("ACK").empty());
        }
        const auto chan = sim_chan(kDspOffset);
        EXPECT_EQ(chan.at("dtmf_mode"), c.event_pt < 0 ? kInVoice : kRelay);
        if (c.event_pt >= 0) {
            EXPECT_EQ(chan.at("rfc2833_pt"), c.event_pt);
        }
        if (c.where != k183) {  // early media are heard by the radio, nothing is sent
            rtp.take(0);
            sim_text("event " + std::to_string(kDspOffset) + " dtmf 5");
            Step(100);
            std::vector<int> events;
            for (const std::string& p : rtp.take(0))
                if (p.size() == 16) events.push_back(static_cast<unsigned char>(p[1]) & 0x7F);
            EXPECT_EQ(events, c.event_pt < 0 ? std::vector<int>{} : std::vector<int>(3, c.event_pt));
        }
        UserCallEnd(&U());
        Step(30);
        seen.clear();
    }
}

TEST_F(LineCalls, RingBackBurstsKeyThePttUntilTheNoAnswerCancel)
{
    g_sSysCfgInfo.m_sTimeCfg.m_iTNoAnswer = 9;
    U().m_iPttMode = 1;
    ASSERT_EQ(UserMakeCall(&U(), "9000"), 0);
    const std::string inv = Await("INVITE");
    ASSERT_FALSE(inv.empty());
    EXPECT_THAT(header(inv, "Call-Info"), HasSubstr("callmode=half-duplex"));
    EXPECT_EQ(U().m_eUserStatus, E_USER_ON_MAKE_CALL);
    // 3 s before the far end rings: not counted by the no-answer timer.
    Step(3000);
    peer.send(answer_to(inv, "180 Ringing"), stack_port);
    ASSERT_EQ(Until(0, E_USER_PLAY_TONE_RING_BACK_PTT_ON, 100), 10);
    const long long rang = now - 10;
    EXPECT_EQ(g_sResChnInfo[kDspOffset].m_eToneType, E_PLAY_TONE_DAIL);  // the dial tone stands in
    // PTT phases: on 2 s, off 4 s, on 2 s, ... while the tone plays on (the step that took the
    // 180 counts as the first 10 ms).
    struct Phase {
        int at_ms;
        SYS_FLAG_E ptt;
    } phases[] = {{1980, E_FLAG_ON}, {2000, E_FLAG_OFF}, {5980, E_FLAG_OFF}, {6000, E_FLAG_ON}, {7980, E_FLAG_ON}, {8000, E_FLAG_OFF}};
    int t = 0;
    for (const Phase& p : phases) {
        Step(p.at_ms - t);
        t = p.at_ms;
        EXPECT_EQ(U().m_ePTTFlag, p.ptt) << p.at_ms;
        EXPECT_EQ(U().m_eIsPlayTone, E_FLAG_ON) << p.at_ms;
    }
    // T_NO_ANSWER 9 s after the 180: the 3 s before it do not count.
    const std::string cancel = Await("CANCEL", 1200);
    ASSERT_FALSE(cancel.empty());
    EXPECT_NEAR(now - rang, 9000, 20);
    EXPECT_EQ(U().m_eIsPlayTone, E_FLAG_OFF);
    peer.send(answer_to(cancel, "200 OK"), stack_port);
    peer.send(answer_to(inv, "487 Request Terminated"), stack_port);
    EXPECT_GE(Until(0, E_USER_PLAY_TONE_BUSY, 200), 0);
    EXPECT_GE(Until(0, E_USER_ON_IDLE, 1500), 0);
    EXPECT_EQ(SipChannelsInUse(), 0);
}

TEST_F(LineCalls, EarlyMediaPlaysSevenSecondsFirstThenBursts)
{
    ASSERT_EQ(UserMakeCall(&U(), "9000"), 0);
    const std::string inv = Await("INVITE");
    peer.send(answer_to(inv, "183 Session Progress", "", "peer1", Sdp(rtp.port, "8")), stack_port);
    ASSERT_GE(Until(0, E_USER_ON_RING_183, 100), 0);
    EXPECT_EQ(U().m_eRTPOpenFlag, E_FLAG_ON);
    EXPECT_EQ(U().m_ePTTFlag, E_FLAG_ON);
    EXPECT_EQ(sim_chan(kDspOffset).at("rtp"), 1);
    struct Phase {
        int at_ms;
        SYS_FLAG_E media;
    } phases[] = {{6980, E_FLAG_ON}, {7000, E_FLAG_OFF}, {10980, E_FLAG_OFF}, {11000, E_FLAG_ON}, {12980, E_FLAG_ON},
                  {13000, E_FLAG_OFF}};
    int t = 0;
    for (const Phase& p : phases) {
        Step(p.at_ms - t);
        t = p.at_ms;
        EXPECT_EQ(U().m_eRTPOpenFlag, p.media) << p.at_ms;
        EXPECT_EQ(U().m_ePTTFlag, p.media) << p.at_ms;
    }
    // The answer: talking with the media open and PTT free.
    peer.send(answer_to(inv, "200 OK", "Contact: <sip:9000@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n", "peer1",
                        Sdp(rtp.port, "8")),
              stack_port);
    EXPECT_FALSE(Await("ACK").empty());
    EXPECT_EQ(U().m_eUserStatus, E_USER_ON_TALKING);
    EXPECT_EQ(U().m_eRTPOpenFlag, E_FLAG_ON);
    EXPECT_EQ(U().m_ePTTFlag, E_FLAG_OFF);
}

TEST_F(LineCalls, UnusableSdpOfTheFarEndEndsAPlacedCallTheWayItsDialogAllows)
{
    struct Case {
        const char* answer;
        const char* want_first;   // what the line sends back
        const char* want_second;  // "" none
    } cases[] = {
        {"183 Session Progress", "CANCEL", ""},
        {"200 OK", "ACK", "BYE"},
    };
    for (const Case& c : cases) {
        Step(1100);
        ASSERT_EQ(UserMakeCall(&U(), "9000"), 0) << c.answer;
        const std::string inv = Await("INVITE");
        peer.send(answer_to(inv, c.answer, "Contact: <sip:9000@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n", "peer1",
                            Sdp(rtp.port, "18")),
                  stack_port);
        const std::string first = Await(c.want_first);
        EXPECT_FALSE(first.empty()) << c.answer;
        if (*c.want_second) {
            EXPECT_FALSE(Await(c.want_second).empty()) << c.answer;
        }
        // Never a response on a request the line sent.
        for (const std::string& m : seen) EXPECT_NE(m.rfind("SIP/2.0 480", 0), 0u) << c.answer;
        if (std::string(c.want_first) == "CANCEL") {
            peer.send(answer_to(inv, "487 Request Terminated"), stack_port);
            Step(50);
        }
        EXPECT_GE(Until(0, E_USER_ON_IDLE, 2000), 0) << c.answer;
        EXPECT_EQ(SipChannelsInUse(), 0) << c.answer;
        seen.clear();
    }
}

// Nothing has answered the line's INVITE in 5 s: the line gives up at once, sending no CANCEL (it
// may only follow a provisional answer). The stack keeps the INVITE: a late 180 gets its CANCEL,
// a late 200 an ACK and a BYE, so the far end is told either way, and the line holds nothing.
TEST_F(LineCalls, AnInviteWithoutAnyAnswerIsGivenUpAfterFiveSecondsWithoutACancel)
{
    struct Case {
        const char* what;
        const char* late;
        const char* told;
    } cases[] = {
        {"a late 180", "180 Ringing", "CANCEL"},
        {"a late 200", "200 OK", "BYE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Step(1100);  // past the call guard
        seen.clear();
        ASSERT_EQ(UserMakeCall(&U(), "9000"), 0);
        const std::string inv = Await("INVITE");
        ASSERT_FALSE(inv.empty());
        const long long invited = now;
        ASSERT_GE(Until(0, E_USER_ON_IDLE, 6000), 0);
        EXPECT_NEAR(now - invited, 5000, 20);
        ExpectHoldsNothing(0, {}, "given up");
        EXPECT_TRUE(Await("CANCEL", 2000).empty()) << "a CANCEL before any provisional answer";
        for (const std::string& m : seen) {
            EXPECT_NE(m.rfind("CANCEL", 0), 0u) << m;
        }
        const bool ok = c.late[0] == '2';
        peer.send(ok ? answer_to(inv, c.late, "Contact: <sip:9000@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n", "late",
                                 Sdp(rtp.port, "8"))
                     : answer_to(inv, c.late),
                  stack_port);
        if (ok) {
            EXPECT_FALSE(Await("ACK").empty());
        }
        const std::string told = Await(c.told);
        ASSERT_FALSE(told.empty());
        peer.send(answer_to(told, "200 OK"), stack_port);
        if (!ok) {
            peer.send(answer_to(inv, "487 Request Terminated"), stack_port);
            EXPECT_FALSE(Await("ACK").empty());
        }
        Step(100);
        EXPECT_TRUE(Await(c.told, 500).empty()) << "told once";
        ExpectHoldsNothing(0, {}, "after the late answer");
    }
}

// The far end says "100 Trying" and then nothing: a 100 is a provisional answer, so at 5 s the line
// gives up with a CANCEL at once, and holds nothing. Nothing answers the CANCEL either: the
// stack's INVITE ends 64 T1 after it, and the stack's tables are back where they were.
TEST_F(LineCalls, AnInviteAnsweredOnlyWith100IsCancelledAfterFiveSecondsAndEnds)
{
    const int t1 = g_sSipCfg.t1, t2 = g_sSipCfg.t2;
    g_sSipCfg.t1 = 20;   // 64 T1 on the stack's own clock, short
    g_sSipCfg.t2 = 160;
    const StackHeld before = stack_held();
    ASSERT_EQ(UserMakeCall(&U(), "9000"), 0);
    const std::string inv = Await("INVITE");
    ASSERT_FALSE(inv.empty());
    const long long invited = now;
    peer.send(answer_to(inv, "100 Trying", "", ""), stack_port);
    const std::string cancel = Await("CANCEL", 6000);
    ASSERT_FALSE(cancel.empty());
    EXPECT_NEAR(now - invited, 5000, 20);
    EXPECT_EQ(param(header(cancel, "Via"), "branch"), param(header(inv, "Via"), "branch"));
    ExpectHoldsNothing(0, {}, "given up");
    bool back = false;
    for (const long long until = now_ms() + 64 * 20 + 5000; !back && now_ms() < until; back = stack_held() == before) Step(10);
    g_sSipCfg.t1 = t1;
    g_sSipCfg.t2 = t2;
    EXPECT_TRUE(back) << stack_held() << " held, " << before << " before";
    EXPECT_EQ(U().m_eUserStatus, E_USER_ON_IDLE);
}

TEST_F(LineCalls, BusyFarEndIsCalledAgainAtMostRedial4xxTimes)
{
    U().m_s4xxRecall.m_iReCallMax = 2;
    User_InitChnData(0);  // the configuration's maximum survives the line's set-up
    ASSERT_EQ(U().m_s4xxRecall.m_iReCallMax, 2);
    ASSERT_EQ(UserMakeCall(&U(), "9000"), 0);
    int invites = 0;
    for (std::string inv = Await("INVITE", 6000); !inv.empty(); inv = Await("INVITE", 6000)) {
        ++invites;
        EXPECT_THAT(start_line(inv), HasSubstr("sip:9000@")) << invites;
        peer.send(answer_to(inv, "486 Busy Here"), stack_port);
        EXPECT_GE(Until(0, E_USER_PLAY_TONE_BUSY, 200), 0) << invites;
        if (invites > 4) break;
    }
    EXPECT_EQ(invites, 3);
    EXPECT_EQ(U().m_eUserStatus, E_USER_ON_IDLE);
    EXPECT_EQ(SipChannelsInUse(), 0);
}

TEST_F(LineCalls, InDialogFailuresEndTheCallWithABye)
{
    const std::string ok = TalkingCall("i1");
    // An INFO without a body is answered and changes nothing.
    const std::string plain_info = Request("INFO", "8001", "i1", 2, param(header(ok, "To"), "tag"));
    peer.send(plain_info, stack_port);
    EXPECT_EQ(start_line(AwaitAnswer(plain_info)), "SIP/2.0 200 OK");
    EXPECT_EQ(U().m_eUserStatus, E_USER_ON_TALKING);
    // The line's INFO gets 408: the far end is told with a BYE before the line lets go.
    SipMan_SendSipInfo(U().m_iChnSip, "*1", 0);
    const std::string info = Await("INFO");
    ASSERT_FALSE(info.empty());
    peer.send(answer_to(info, "408 Request Timeout"), stack_port);
    EXPECT_FALSE(Await("BYE").empty());
    EXPECT_EQ(U().m_eUserStatus, E_USER_PLAY_TONE_BUSY);
    EXPECT_EQ(SipChannelsInUse(), 0);
}

// A failure answer to the line's own request inside a talking call ends the call: with a BYE
// when the far end may still hold the dialog (408), without one when it said the dialog is gone.
TEST_F(LineCalls, InDialogFailureAnswersEndTheCall)
{
    struct Case {
        const char* what;
        const char* request;  // what the line sends
        const char* answer;
        bool bye;
    } cases[] = {
        {"re-INVITE 408", "INVITE", "408 Request Timeout", true},
        {"INFO 481", "INFO", "481 Call/Transaction Does Not Exist", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        Step(1100);
        const std::string cid = "f" + std::to_string(n++);
        TalkingCall(cid);
        ASSERT_EQ(SipChannelsInUse(), 1) << c.what;
        const int chn = U().m_iChnSip;
        seen.clear();
        if (std::string(c.request) == "INFO") {
            SipMan_SendSipInfo(U().m_iChnSip, "*1", 0);
        } else {
            SIP_SDP offer = U().m_sSdpLocal;
            SipMan_SendReInvite(U().m_iChnSip, &offer, SENDRECV, 0);
        }
        const std::string req = Await(c.request);
        ASSERT_FALSE(req.empty()) << c.what;
        peer.send(answer_to(req, c.answer), stack_port);
        if (c.bye) {
            EXPECT_FALSE(Await("BYE").empty()) << c.what;
        } else {
            EXPECT_TRUE(Await("BYE", 300).empty()) << c.what;
        }
        EXPECT_EQ(U().m_eUserStatus, E_USER_PLAY_TONE_BUSY) << c.what;
        EXPECT_EQ(U().m_iChnSip, -1) << c.what;
        EXPECT_EQ(sim_chan(kDspOffset).at("rtp"), 0) << c.what;
        EXPECT_EQ(SipChannelsInUse(), 0) << c.what;
        ASSERT_GE(Until(0, E_USER_ON_IDLE, 3000), 0) << c.what;
        ExpectHoldsNothing(0, {chn}, c.what);
    }
}

namespace {
long RealSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}
}  // namespace

// A request of the line's inside a talking call that the far end never answers times out in
// the stack and ends the call with a BYE, as a 408 does. A short T1 brings the time-out (64 T1)
// within a second and a half of real time; the stack's timers run on the real clock.
TEST_F(LineCalls, InDialogRequestsLeftUnansweredEndTheCallWithABye)
{
    struct Restore {
        SipStackCfg saved = g_sSipCfg;
        ~Restore() { g_sSipCfg = saved; }
    } restore;
    g_sSipCfg.t1 = 20;
    g_sSipCfg.t2 = 160;
    g_sSipCfg.t4 = 200;
    for (const char* request : {"INFO", "INVITE"}) {
        Step(1100);
        TalkingCall(std::string("t") + request);
        const int chn = U().m_iChnSip;
        seen.clear();
        ASSERT_EQ(SipChannelsInUse(), 1) << request;
        if (std::string(request) == "INFO") {
            SipMan_SendSipInfo(U().m_iChnSip, "*1", 0);
        } else {
            SIP_SDP offer = U().m_sSdpLocal;
            SipMan_SendReInvite(U().m_iChnSip, &offer, SENDRECV, 0);
        }
        ASSERT_FALSE(Await(request).empty()) << request;
        const std::string cid = std::string("t") + request;
        std::string bye;
        for (const long end = RealSeconds() + 20; header(bye, "Call-ID") != cid && RealSeconds() < end; usleep(5000))
            bye = Await("BYE", 100);
        ASSERT_EQ(header(bye, "Call-ID"), cid) << request;
        peer.send(answer_to(bye, "200 OK"), stack_port);
        EXPECT_EQ(U().m_eUserStatus, E_USER_PLAY_TONE_BUSY) << request;
        EXPECT_EQ(U().m_iChnSip, -1) << request;
        EXPECT_EQ(sim_chan(kDspOffset).at("rtp"), 0) << request;
        ASSERT_GE(Until(0, E_USER_ON_IDLE, 3000), 0) << request;
        EXPECT_EQ(SipChannelsInUse(), 0) << request;
        ExpectHoldsNothing(0, {chn}, request);
    }
}

// The 200 to the line's own re-INVITE moves the media only to an address it can use; the
// call goes on (ACK) whatever the answer carries.
TEST_F(LineCalls, TheAnswerToTheLinesReInviteMovesTheMediaOnlyToAUsableAddress)
{
    TalkingCall("m1");
    struct Case {
        const char* what;
        std::string body;
        int want_port;  // of the far end's media afterwards
    } cases[] = {
        {"no SDP", "", rtp.port},
        {"port 0", Sdp(0, "8"), rtp.port},
        {"bad address", Sdp(rtp.port + 4, "8", "", "999.1.1.1"), rtp.port},
        {"usable", Sdp(rtp.port + 2, "8"), rtp.port + 2},
    };
    int tag = 0;
    for (const Case& c : cases) {
        SIP_SDP offer = U().m_sSdpLocal;
        SipMan_SendReInvite(U().m_iChnSip, &offer, SENDRECV, 0);
        const std::string req = Await("INVITE");
        ASSERT_FALSE(req.empty()) << c.what;
        peer.send(answer_to(req, "200 OK", "Contact: <sip:300@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n",
                            "t" + std::to_string(tag++), c.body),
                  stack_port);
        EXPECT_FALSE(Await("ACK").empty()) << c.what;
        Step(30);
        EXPECT_EQ(U().m_eUserStatus, E_USER_ON_TALKING) << c.what;
        EXPECT_EQ(RTP_GetAddressRemote(0)->port, c.want_port) << c.what;
        EXPECT_EQ(sim_chan(kDspOffset).at("rtp"), 1) << c.what;
    }
    EXPECT_EQ(SipChannelsInUse(), 1);
}

// Without a DSP channel the media steps stop before addressing one.
TEST_F(LineCalls, MediaStepsWithoutADspChannelStopAndTouchNothing)
{
    TalkingCall("d1");
    const int res = U().m_iChnRes;
    const int remote = RTP_GetAddressRemote(0)->port;
    U().m_iChnRes = -1;
    U().m_eRTPOpenFlag = E_FLAG_OFF;
    struct Case {
        const char* what;
        std::function<int(USER_INFO_T*)> step;
    } cases[] = {
        {"open", UserOpenRtpChn},
        {"close", UserCloseRtpChn},
        {"take an SDP", [](USER_INFO_T* u) {
             SIP_SDP moved = u->m_sSdpRemote;
             moved.a_addr.port += 2;
             return UserInitCallRes(u, &moved);
         }},
    };
    const int taken = U().m_sSdpRemote.a_addr.port;
    for (const Case& c : cases) {
        EXPECT_EQ(c.step(&U()), -1) << c.what;
        EXPECT_EQ(U().m_eRTPOpenFlag, E_FLAG_OFF) << c.what;
        EXPECT_EQ(sim_chan(kDspOffset).at("rtp"), 1) << c.what;  // the DSP's channel is left as it was
        EXPECT_EQ(RTP_GetAddressRemote(0)->port, remote) << c.what;
        EXPECT_EQ(U().m_sSdpRemote.a_addr.port, taken) << c.what;
    }
    U().m_iChnRes = res;
    U().m_eRTPOpenFlag = E_FLAG_ON;
}

// ---- how calls end

// Every way a call ends leaves the line idle and holding nothing, the far end told, and the next
// call with voice both ways: keys at moments around the far end's ACK and answers, answers the
// line cannot take, a far end that never answers the CANCEL, a 200 crossing the line's CANCEL,
// the key that cancels a waiting re-call, a re-call with nobody to call.
class CallEndings : public LineCalls {
protected:
    void SetUp() override
    {
        LineCalls::SetUp();
        saved_t1 = g_sSipCfg.t1;
        struct Key {
            FUNCTION_KEY_INFO_T USER_CONFIG_FUNCK_T::*member;
            const char* digits;
            USER_FUNC_KEY_CALLBACK handler;
        } keys[] = {
            {&USER_CONFIG_FUNCK_T::m_sKHangOff, "*0", User_OnHangOffKey},
            {&USER_CONFIG_FUNCK_T::m_sKHangUp, "##", User_OnHangUpKey},
            {&USER_CONFIG_FUNCK_T::m_sKConDial, "*9", User_OnConDialKey},
            {&USER_CONFIG_FUNCK_T::m_sKHotLine, "*8", User_OnHotLineKey},
            {&USER_CONFIG_FUNCK_T::m_sKReDial, "*7", User_OnCancelReCallKey},
        };
        U().m_iKeyEnable = 1;
        for (const Key& k : keys) {
            FUNCTION_KEY_INFO_T& key = U().m_sKeyCfg.*k.member;
            copy_text(key.m_chFuncKey, k.digits);
            key.m_iKeyLen = 2;
            key.m_fpFunc = k.handler;
        }
        copy_text(U().m_chHotLine, "9555");
        g_sSysCfgInfo.m_eShappSubmit = E_SUBMIT_KEY;
    }
    void TearDown() override
    {
        g_sSipCfg.t1 = saved_t1;
        LineCalls::TearDown();
    }

public:
    using LineCalls::Await;
    using LineCalls::peer;
    using LineCalls::Request;
    using LineCalls::rtp;
    using LineCalls::seen;
    using LineCalls::stack_port;
    using LineCalls::Step;
    using LineCalls::Until;

    // One key heard on line 0 ('*' and '#' as the DSP codes them).
    void Key(char c)
    {
        const int code = c == '*' ? 10 : c == '#' ? 11 : c - '0';
        sim("event " + std::to_string(kDspOffset) + " dtmf " + std::to_string(code));
        Step(2);
    }
    void Keys(const std::string& keys)
    {
        for (char c : keys) {
            Key(c);
            Step(98);
        }
    }
    // The keys, the last of them `msg_after_key` ms before the far end's message goes to the line
    // (negative: that long after it); the others 100 ms apart before it.
    void KeysAround(const std::string& keys, int msg_after_key, const std::string& msg)
    {
        Keys(keys.substr(0, keys.size() - 1));
        if (msg_after_key < 0) {
            peer.send(msg, stack_port);
            Step(-msg_after_key);
            Key(keys.back());
        } else {
            Key(keys.back());
            Step(msg_after_key);
            peer.send(msg, stack_port);
        }
        Step(20);
    }

    // The next message of the call with this Call-ID that begins with prefix; a loaded machine
    // may still bring copies of earlier calls' requests.
    std::string AwaitOf(const std::string& prefix, const std::string& call_id, int max_ms = 3000)
    {
        for (int t = 0; t < max_ms; t += 10) {
            const std::string m = Await(prefix, 10);
            if (!m.empty() && header(m, "Call-ID") == call_id) return m;
        }
        return {};
    }
    // An INVITE to callee ("" a number without digits) of a call the far end has not seen
    // before; "" when none comes within max_ms.
    std::string NewInvite(int max_ms, const std::string& callee)
    {
        for (int t = 0; t < max_ms; t += 10) {
            const std::string m = Await("INVITE", 10);
            if (m.empty() || !calls.insert(header(m, "Call-ID")).second) continue;
            if (start_line(m).find("sip:" + callee + "@") != std::string::npos) return m;
        }
        return {};
    }
    // Line 0 calls 9000; the INVITE the far end got.
    std::string PlaceCall()
    {
        EXPECT_EQ(UserMakeCall(&U(), "9000"), 0);
        const std::string inv = NewInvite(2000, "9000");
        EXPECT_FALSE(inv.empty());
        chns.push_back(U().m_iChnSip);
        return inv;
    }
    std::string Provisional(const std::string& inv, const char* status, const std::string& sdp = "")
    {
        return answer_to(inv, status, "", "peer1", sdp);
    }
    // The line cancelled the INVITE: the far end answers the CANCEL and ends the INVITE. The
    // CANCEL.
    std::string FarEndCancelled(const std::string& inv)
    {
        const std::string cancel = AwaitOf("CANCEL", header(inv, "Call-ID"));
        if (cancel.empty()) return {};
        peer.send(answer_to(cancel, "200 OK"), stack_port);
        peer.send(answer_to(inv, "487 Request Terminated"), stack_port);
        Step(30);
        return cancel;
    }
    // The line hung up: the far end answers the BYE. The BYE.
    std::string FarEndByed(const std::string& call_id)
    {
        const std::string bye = AwaitOf("BYE", call_id);
        if (!bye.empty()) peer.send(answer_to(bye, "200 OK"), stack_port);
        Step(30);
        return bye;
    }
    // A call from the far end, answered by the line (its 200); the ACK that completes it.
    std::string Answered(const std::string& cid, std::string& ack, const std::string& from_user = "300")
    {
        std::string inv = Request("INVITE", "8001", cid, 1, "", "", Sdp(rtp.port, "8"));
        inv.replace(inv.find("From: <sip:300@"), 15, "From: <sip:" + (from_user.empty() ? "" : from_user + "@"));
        peer.send(inv, stack_port);
        std::string ok;
        for (int t = 0; t < 2000 && ok.empty(); t += 10) {
            const std::string m = Await("SIP/2.0", 10);
            if (m.rfind("SIP/2.0 200", 0) == 0 && header(m, "Call-ID") == cid) ok = m;
        }
        EXPECT_EQ(U().m_eUserStatus, E_USER_ON_SEND_RING);
        chns.push_back(U().m_iChnSip);
        ack = Request("ACK", "8001", cid, 1, param(header(ok, "To"), "tag"));
        return ok;
    }
    bool Ringing() const
    {
        const USER_STATUS_E s = g_sUserInfo[0].m_eUserStatus;
        return s == E_USER_ON_MAKE_CALL || s == E_USER_ON_RING_183 || s == E_USER_PLAY_TONE_RING_BACK_PTT_ON ||
               s == E_USER_PLAY_TONE_RING_BACK_PTT_OFF;
    }

    int saved_t1 = 0;
    std::vector<int> chns;
    std::set<std::string> calls;  // Call-IDs of the line's INVITEs so far  // the stack channels the row's calls had
};

TEST_F(CallEndings, EveryEndingLeavesTheLineHoldingNothing)
{
    using Drive = std::function<std::string(CallEndings&)>;  // the message that told the far end
    // Keys while the line's answer waits for its ACK; the call is ended by "##" in the end.
    auto answering = [](const std::string& keys, int ack_after_key) -> Drive {
        return [keys, ack_after_key](CallEndings& t) {
            std::string ack;
            std::string cid = "a" + keys + std::to_string(ack_after_key);
            for (char& ch : cid) ch = ch == '*' ? 's' : ch == '#' ? 'h' : ch;
            t.Answered(cid, ack);
            t.KeysAround(keys, ack_after_key, ack);
            if (keys != "##") {
                // The ACK is not lost to a key, and no key leaves the answered call (a key
                // begun is waited for no longer than the key interval).
                t.Step(2100);
                EXPECT_EQ(t.U().m_eUserStatus, E_USER_ON_TALKING);
                EXPECT_EQ(t.U().m_eRTPOpenFlag, E_FLAG_ON);
                EXPECT_EQ(t.U().m_eIsPlayTone, E_FLAG_OFF);
                t.Keys("##");
            }
            return t.FarEndByed(cid);
        };
    };
    // Keys around the far end's 180 to the line's call; the call is ended by "##" when still
    // ringing after them.
    auto ringing = [](const std::string& keys, int ringing_after_key, bool early_media = false) -> Drive {
        return [=](CallEndings& t) {
            const std::string inv = t.PlaceCall();
            t.KeysAround(keys, ringing_after_key,
                         early_media ? t.Provisional(inv, "183 Session Progress", Sdp(t.rtp.port, "8"))
                                     : t.Provisional(inv, "180 Ringing"));
            t.Step(2100);  // past the wait for the rest of a function key
            if (t.Ringing()) t.Keys("##");
            return t.FarEndCancelled(inv);
        };
    };
    struct Case {
        const char* what;
        Drive drive;
        const char* told;  // method of the far end's last word from the line
    } cases[] = {
        {"## 1 s before the ACK", answering("##", 1000), "BYE"},
        {"## 2 ms before the ACK", answering("##", 2), "BYE"},
        {"## with the ACK", answering("##", 0), "BYE"},
        {"## 2 ms after the ACK", answering("##", -2), "BYE"},
        {"## 1 s after the ACK", answering("##", -1000), "BYE"},
        {"* 2 ms before the ACK", answering("*", 2), "BYE"},
        {"*0 1 s before the ACK", answering("*0", 1000), "BYE"},
        {"*0 2 ms before the ACK", answering("*0", 2), "BYE"},
        {"*0 2 ms after the ACK", answering("*0", -2), "BYE"},
        {"*0 before the 180", ringing("*0", 100), "CANCEL"},
        {"*0 with the 180", ringing("*0", 0), "CANCEL"},
        {"*0 2 ms after the 180", ringing("*0", -2), "CANCEL"},
        {"*0 1 s after the 180", ringing("*0", -1000), "CANCEL"},
        {"1# 1 s after the 180", ringing("1#", -1000), "CANCEL"},
        {"*9 1 s after the 180", ringing("*9", -1000), "CANCEL"},
        {"*8 1 s after the 180", ringing("*8", -1000), "CANCEL"},
        {"*0 1 s into early media", ringing("*0", -1000, true), "CANCEL"},
        {"## 2 ms after the 183", ringing("##", -2, true), "CANCEL"},
        {"a second 183 the line cannot take",
         [](CallEndings& t) {
             const std::string inv = t.PlaceCall();
             t.peer.send(t.Provisional(inv, "183 Session Progress", Sdp(t.rtp.port, "8")), t.stack_port);
             EXPECT_GE(t.Until(0, E_USER_ON_RING_183, 100), 0);
             EXPECT_EQ(sim_chan(kDspOffset).at("rtp"), 1);
             t.peer.send(t.Provisional(inv, "183 Session Progress", Sdp(t.rtp.port, "18")), t.stack_port);
             return t.FarEndCancelled(inv);
         },
         "CANCEL"},
        {"a 183 the line cannot take during the ring-back tone",
         [](CallEndings& t) {
             const std::string inv = t.PlaceCall();
             t.peer.send(t.Provisional(inv, "180 Ringing"), t.stack_port);
             EXPECT_GE(t.Until(0, E_USER_PLAY_TONE_RING_BACK_PTT_ON, 100), 0);
             EXPECT_EQ(sim_chan(kDspOffset).at("tone"), 1);
             t.peer.send(t.Provisional(inv, "183 Session Progress", Sdp(t.rtp.port, "18")), t.stack_port);
             return t.FarEndCancelled(inv);
         },
         "CANCEL"},
        {"a 180 after early media is ring-back",
         [](CallEndings& t) {
             const std::string inv = t.PlaceCall();
             t.peer.send(t.Provisional(inv, "183 Session Progress", Sdp(t.rtp.port, "8")), t.stack_port);
             EXPECT_GE(t.Until(0, E_USER_ON_RING_183, 100), 0);
             t.Step(1000);
             t.peer.send(t.Provisional(inv, "180 Ringing"), t.stack_port);
             EXPECT_GE(t.Until(0, E_USER_PLAY_TONE_RING_BACK_PTT_ON, 100), 0);
             EXPECT_EQ(t.U().m_eRTPOpenFlag, E_FLAG_OFF);
             EXPECT_EQ(sim_chan(kDspOffset).at("rtp"), 0);
             EXPECT_EQ(sim_chan(kDspOffset).at("tone"), 1);
             // The ring-back bursts of 2 s, not the first 7 s of early media.
             t.Step(2000);
             EXPECT_EQ(t.U().m_ePTTFlag, E_FLAG_OFF);
             t.Keys("##");
             return t.FarEndCancelled(inv);
         },
         "CANCEL"},
        {"the line's no-answer CANCEL during early media",
         [](CallEndings& t) {
             // Past T_NO_ANSWER, and before the first 7 s burst of early media would have ended.
             g_sSysCfgInfo.m_sTimeCfg.m_iTNoAnswer = 3;
             const std::string inv = t.PlaceCall();
             t.peer.send(t.Provisional(inv, "183 Session Progress", Sdp(t.rtp.port, "8")), t.stack_port);
             const std::string cancel = t.AwaitOf("CANCEL", header(inv, "Call-ID"));
             EXPECT_FALSE(cancel.empty());
             // Waiting for the 487, the line keys nothing and opens no media.
             for (int ms = 0; ms < 6000; ms += 10) {
                 t.Step(10);
                 if (t.U().m_ePTTFlag == E_FLAG_ON || t.U().m_eRTPOpenFlag == E_FLAG_ON) {
                     ADD_FAILURE() << "keyed or media open " << ms << " ms after the CANCEL";
                     break;
                 }
             }
             t.peer.send(answer_to(cancel, "200 OK"), t.stack_port);
             t.peer.send(answer_to(inv, "487 Request Terminated"), t.stack_port);
             bool busy = false;
             for (int ms = 0; ms < 3000 && t.U().m_eUserStatus != E_USER_ON_IDLE; ms += 10) {
                 t.Step(10);
                 busy = busy || t.U().m_eUserStatus == E_USER_PLAY_TONE_BUSY;
             }
             EXPECT_TRUE(busy) << "the 487 ends the call with the busy tone";
             return cancel;
         },
         "CANCEL"},
        {"a CANCEL the far end never answers",
         [](CallEndings& t) {
             // A short T1: the INVITE is given up 64 T1 (1.28 s of real time) after the CANCEL.
             g_sSipCfg.t1 = 20;
             g_sSysCfgInfo.m_sTimeCfg.m_iTNoAnswer = 2;
             const std::string inv = t.PlaceCall();
             t.peer.send(t.Provisional(inv, "180 Ringing"), t.stack_port);
             const std::string cancel = t.AwaitOf("CANCEL", header(inv, "Call-ID"));
             EXPECT_FALSE(cancel.empty());
             const long long sent = now_ms();
             bool keyed = false, busy = false;
             while (t.U().m_eUserStatus != E_USER_ON_IDLE && now_ms() - sent < 20000) {
                 t.Step(10);
                 busy = busy || t.U().m_eUserStatus == E_USER_PLAY_TONE_BUSY;
                 keyed = keyed || (!busy && t.U().m_ePTTFlag == E_FLAG_ON);
             }
             EXPECT_TRUE(busy) << "the busy tone before idle";
             EXPECT_FALSE(keyed) << "PTT keyed while waiting for the INVITE's end";
             EXPECT_LT(now_ms() - sent, 64 * 20 + 3000);
             // Copies of the one CANCEL only: the line does not cancel again.
             for (const std::string& m : t.seen) {
                 if (m.rfind("CANCEL", 0) != 0 || header(m, "Call-ID") != header(inv, "Call-ID")) continue;
                 EXPECT_EQ(param(header(m, "Via"), "branch"), param(header(cancel, "Via"), "branch"));
             }
             return cancel;
         },
         "CANCEL"},
        {"the far end's 200 crossing the line's CANCEL",
         [](CallEndings& t) {
             const std::string inv = t.PlaceCall();
             t.peer.send(t.Provisional(inv, "180 Ringing"), t.stack_port);
             EXPECT_GE(t.Until(0, E_USER_PLAY_TONE_RING_BACK_PTT_ON, 100), 0);
             t.Keys("##");
             const std::string cid = header(inv, "Call-ID");
             const std::string cancel = t.AwaitOf("CANCEL", cid);
             EXPECT_FALSE(cancel.empty());
             // The far end had answered before the CANCEL reached it: its 200 to the INVITE
             // follows the CANCEL's, and the INVITE is never ended with a 487.
             t.peer.send(answer_to(cancel, "200 OK"), t.stack_port);
             t.peer.send(answer_to(inv, "200 OK", "Contact: <sip:9000@127.0.0.1:" + std::to_string(t.peer.port()) + ">\r\n",
                                   "peer1", Sdp(t.rtp.port, "8")),
                         t.stack_port);
             EXPECT_FALSE(t.AwaitOf("ACK", cid).empty()) << "the 200 is acknowledged";
             const std::string bye = t.AwaitOf("BYE", cid);
             EXPECT_FALSE(bye.empty()) << "the answered call is ended";
             EXPECT_NE(t.U().m_eUserStatus, E_USER_ON_TALKING);
             EXPECT_EQ(t.U().m_eRTPOpenFlag, E_FLAG_OFF);
             if (!bye.empty()) t.peer.send(answer_to(bye, "200 OK"), t.stack_port);
             t.Step(30);
             return bye;
         },
         "BYE"},
        {"the cancel-re-call key while a re-call waits",
         [](CallEndings& t) {
             t.U().m_s4xxRecall.m_iReCallMax = 2;
             const std::string inv = t.PlaceCall();
             t.peer.send(answer_to(inv, "486 Busy Here"), t.stack_port);
             const std::string ack = t.AwaitOf("ACK", header(inv, "Call-ID"));
             EXPECT_GE(t.Until(0, E_USER_ON_REDIAL, 2000), 0);
             t.Keys("*7");
             EXPECT_EQ(t.U().m_eUserStatus, E_USER_ON_IDLE);
             EXPECT_EQ(t.U().m_s4xxRecall.m_eReCallFlag, E_FLAG_OFF);
             EXPECT_EQ(t.NewInvite(2500, "9000"), "") << "the re-call was cancelled";
             t.U().m_s4xxRecall.m_iReCallMax = 0;
             return ack;  // the stack's ACK of the 486
         },
         "ACK"},
        {"a re-call to a caller without a number",
         [](CallEndings& t) {
             t.U().m_sByeRecall.m_iReCallMax = 2;
             std::string ack;
             const std::string ok = t.Answered("nouser", ack, "");
             t.peer.send(ack, t.stack_port);
             t.Step(30);
             EXPECT_EQ(t.U().m_eUserStatus, E_USER_ON_TALKING);
             t.peer.send(t.Request("BYE", "8001", "nouser", 2, param(header(ok, "To"), "tag")), t.stack_port);
             EXPECT_EQ(start_line(t.Await("SIP/2.0 200")), "SIP/2.0 200 OK");
             EXPECT_GE(t.Until(0, E_USER_ON_IDLE, 3000), 0);
             EXPECT_EQ(t.NewInvite(2000, ""), "") << "a call to nobody";
             t.U().m_sByeRecall.m_iReCallMax = 0;
             return t.Request("BYE", "8001", "nouser", 2);  // the far end ended it
         },
         "BYE"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_sSipCfg.t1 = saved_t1;
        g_sSysCfgInfo.m_sTimeCfg.m_iTNoAnswer = 30;
        Step(1100);
        chns.clear();
        seen.clear();
        const std::string told = c.drive(*this);
        EXPECT_EQ(told.substr(0, told.find(' ')), c.told);
        EXPECT_GE(Until(0, E_USER_ON_IDLE, 5000), 0);
        Step(20);
        ExpectHoldsNothing(0, chns, c.what);
        ExpectNextCallHasVoiceBothWays("next" + std::to_string(n++));
        ExpectHoldsNothing(0, {}, std::string(c.what) + ", then a call");
        if (HasFatalFailure()) return;
    }
}

// The hang-up key's cancel of the line's ringing call: the re-calls end with it, the CANCEL goes
// once, and tone, media and PTT stop at once, before the far end's 487 ends the call. A line
// without a call has nothing to cancel and sends nothing.
TEST_F(CallEndings, SendingTheCancelEndsTheReCallsAndCancelsOnce)
{
    const std::string logged = "[User_S2PSendCancel]--User[8001] Send Cancel To Switch, End All ReCall";
    EXPECT_EQ(User_S2PSendCancel(nullptr), -1);
    ASSERT_EQ(U().m_iChnSip, -1);
    const std::size_t before = count_of(Flow(), logged);
    EXPECT_EQ(User_S2PSendCancel(&U()), -1) << "a line without a call";
    EXPECT_TRUE(Await("", 300).empty()) << "nothing sent for a line without a call";
    EXPECT_EQ(count_of(Flow(), logged), before);

    Step(1100);
    const std::string inv = PlaceCall();
    const std::string cid = header(inv, "Call-ID");
    peer.send(Provisional(inv, "180 Ringing"), stack_port);
    ASSERT_GE(Until(0, E_USER_PLAY_TONE_RING_BACK_PTT_ON, 100), 0);
    ASSERT_EQ(U().m_ePTTFlag, E_FLAG_ON);
    ASSERT_EQ(U().m_eIsPlayTone, E_FLAG_ON);
    for (SYS_RECALL_T* r : {&U().m_s4xxRecall, &U().m_sByeRecall}) {
        r->m_eReCallFlag = E_FLAG_ON;
        copy_text(r->m_chPeerCall, "9000");
        r->m_iReCallTimes = 1;
    }
    const int chn = U().m_iChnSip;

    EXPECT_EQ(User_S2PSendCancel(&U()), 0);
    EXPECT_EQ(count_of(Flow(), logged), before + 1);
    for (const SYS_RECALL_T* r : {&U().m_s4xxRecall, &U().m_sByeRecall}) {
        EXPECT_EQ(r->m_eReCallFlag, E_FLAG_OFF);
        EXPECT_STREQ(r->m_chPeerCall, "");
        EXPECT_EQ(r->m_iReCallTimes, 0);
    }
    EXPECT_EQ(U().m_eIsPlayTone, E_FLAG_OFF);
    EXPECT_EQ(sim_chan(kDspOffset).at("tone"), 0);
    EXPECT_EQ(U().m_ePTTFlag, E_FLAG_OFF);
    EXPECT_EQ(sim_text("ptt"), "word=0");
    EXPECT_EQ(U().m_eRTPOpenFlag, E_FLAG_OFF);
    // Asked again while the first CANCEL waits for its answers: no second CANCEL.
    EXPECT_EQ(User_S2PSendCancel(&U()), -1);
    const std::string cancel = AwaitOf("CANCEL", cid);
    ASSERT_FALSE(cancel.empty());
    peer.send(answer_to(cancel, "200 OK"), stack_port);
    EXPECT_TRUE(AwaitOf("CANCEL", cid, 500).empty()) << "one CANCEL for the ringing call";
    for (const std::string& m : seen)
        if (m.rfind("CANCEL", 0) == 0 && header(m, "Call-ID") == cid) ADD_FAILURE() << "a second CANCEL:\n" << m;
    peer.send(answer_to(inv, "487 Request Terminated"), stack_port);
    EXPECT_GE(Until(0, E_USER_ON_IDLE, 3000), 0);
    Step(20);
    ExpectHoldsNothing(0, {chn}, "after the 487");
}

// The broadcast player's hang-up of line 0's call: the far end is told the way the dialog
// allows, no re-call follows (REDIAL_BYE on or not), and the line passes the busy tone to idle
// holding nothing.
TEST_F(CallEndings, TheBroadcastsHangUpEndsTheCallWithoutAReCall)
{
    EXPECT_EQ(User_BroadBye(nullptr), -1);
    EXPECT_EQ(User_BroadBye(&U()), -1) << "a line without a call";
    EXPECT_TRUE(Await("", 300).empty());
    struct Case {
        const char* what;
        std::function<std::string(CallEndings&)> call;  // sets up the call; the INVITE the far end got, or its ACK
        const char* told;
        const char* callee;  // of a re-call, were one made
    } cases[] = {
        {"answered",
         [](CallEndings& t) {
             std::string ack;
             t.Answered("bb1", ack);
             t.peer.send(ack, t.stack_port);
             t.Step(30);
             EXPECT_EQ(t.U().m_eUserStatus, E_USER_ON_TALKING);
             return ack;
         },
         "BYE", "300"},
        {"ringing",
         [](CallEndings& t) {
             const std::string inv = t.PlaceCall();
             t.peer.send(t.Provisional(inv, "180 Ringing"), t.stack_port);
             EXPECT_GE(t.Until(0, E_USER_PLAY_TONE_RING_BACK_PTT_ON, 100), 0);
             return inv;
         },
         "CANCEL", "9000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        U().m_s4xxRecall.m_iReCallMax = 2;
        U().m_sByeRecall.m_iReCallMax = 2;
        Step(1100);
        chns.clear();
        const std::string started = c.call(*this);
        const std::string cid = header(started, "Call-ID");
        // The call may be a re-call's own, with its record still armed.
        for (SYS_RECALL_T* r : {&U().m_s4xxRecall, &U().m_sByeRecall}) {
            r->m_eReCallFlag = E_FLAG_ON;
            copy_text(r->m_chPeerCall, c.callee);
            r->m_iReCallTimes = 1;
        }
        EXPECT_EQ(User_BroadBye(&U()), 0);
        EXPECT_EQ(U().m_eUserStatus, E_USER_PLAY_TONE_BUSY);
        EXPECT_EQ(U().m_eToneType, E_PLAY_TONE_BUSY);
        EXPECT_EQ(U().m_iChnSip, -1);
        const std::string told = AwaitOf(c.told, cid);
        ASSERT_FALSE(told.empty()) << c.told;
        peer.send(answer_to(told, "200 OK"), stack_port);
        if (std::string(c.told) == "CANCEL") peer.send(answer_to(started, "487 Request Terminated"), stack_port);
        for (const std::string& m : seen) {
            if (m.rfind("BYE", 0) == 0 || m.rfind("CANCEL", 0) == 0) {
                EXPECT_NE(header(m, "Call-ID"), cid) << "told twice:\n" << m;
            }
        }
        EXPECT_GE(Until(0, E_USER_ON_IDLE, 3000), 0);
        EXPECT_EQ(NewInvite(2500, c.callee), "") << "no re-call after the broadcast's hang-up";
        EXPECT_EQ(U().m_eUserStatus, E_USER_ON_IDLE);
        ExpectHoldsNothing(0, chns, c.what);
        U().m_s4xxRecall.m_iReCallMax = 0;
        U().m_sByeRecall.m_iReCallMax = 0;
    }
}

// ---- the automatic call

TEST_F(LineCalls, AutomaticCallJoinsLineZeroToLineOneOnTheBoardsOwnSoftswitch)
{
    Step(100);
    EXPECT_TRUE(Await("INVITE", 100).empty());  // the host is current: nothing
    OPT_SetCurRegAddr(E_REG_SW_BAK_1);
    const std::string inv = Await("INVITE");
    ASSERT_FALSE(inv.empty());
    EXPECT_THAT(start_line(inv), HasSubstr("sip:8002@"));
    EXPECT_EQ(g_iAutoEstablishEnable, 1);
    peer.send(answer_to(inv, "200 OK", "Contact: <sip:8002@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n", "peer1",
                        Sdp(rtp.port, "8")),
              stack_port);
    Step(50);
    ASSERT_EQ(U().m_eUserStatus, E_USER_ON_TALKING);
    const std::size_t restarts = count_of(shell_log(), "killall sipswitch;./switch/sipswitch &");
    seen.clear();
    // The host answers again: the call ends without a BYE and the board's softswitch restarts.
    OPT_SetCurRegAddr(E_REG_SW_HOST);
    Step(20);
    EXPECT_EQ(U().m_eUserStatus, E_USER_ON_IDLE);
    EXPECT_EQ(g_iAutoEstablishEnable, 0);
    EXPECT_EQ(count_of(shell_log(), "killall sipswitch;./switch/sipswitch &"), restarts + 1);
    EXPECT_TRUE(Await("BYE", 300).empty());
    EXPECT_EQ(SipChannelsInUse(), 0);
    Step(2000);
    EXPECT_EQ(count_of(shell_log(), "killall sipswitch;./switch/sipswitch &"), restarts + 1);
}

// ---- pure steps

TEST(LineSdp, CheckCodecChoiceAndDirection)
{
    USER_INFO_T u{};
    u.m_eCodePriority[0] = G711_A;
    u.m_eCodePriority[1] = G711_U;
    auto sdp = [](const char* ip, int port, std::initializer_list<int> coders, int fax_use = 0, int fax_port = 0) {
        SIP_SDP s{};
        s.a_use = 1;
        copy_text(s.a_addr.ip, ip);
        s.a_addr.port = port;
        int i = 0;
        for (int c : coders) s.a_coders[i++] = c;
        s.fax_use = fax_use;
        copy_text(s.fax.fax_addr.ip, "10.0.0.9");
        s.fax.fax_addr.port = fax_port;
        return s;
    };
    struct Case {
        const char* what;
        SIP_SDP s;
        int check, coder;
    } cases[] = {
        {"peer order wins", sdp("10.0.0.1", 4000, {G711_U, G711_A}), 0, G711_U},
        {"empties skipped", sdp("10.0.0.1", 4000, {0, G729, G711_A}), 0, G711_A},
        {"none in common", sdp("10.0.0.1", 4000, {G729, G723}), 0, -1},
        {"host name", sdp("gw.example", 4000, {G711_A}), -2, G711_A},
        {"port 0", sdp("10.0.0.1", 0, {G711_A}), -3, G711_A},
        {"port too big", sdp("10.0.0.1", 70000, {G711_A}), -3, G711_A},
        {"fax port 0", sdp("10.0.0.1", 4000, {G711_A}, 1, 0), -4, G711_A},
        {"fax usable", sdp("10.0.0.1", 4000, {G711_A}, 1, 4002), 0, G711_A},
        {"fax port too big", sdp("10.0.0.1", 4000, {G711_A}, 1, 70000), -4, G711_A},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UserCheckSdp(0, &c.s), c.check) << c.what;
        EXPECT_EQ(UserChooseCoder(&u, &c.s), c.coder) << c.what;
    }
    SIP_SDP none = sdp("10.0.0.1", 4000, {G711_A});
    none.a_use = 0;
    EXPECT_EQ(UserCheckSdp(0, &none), -1);
    const int mirror[][2] = {{SENDRECV, SENDRECV}, {SENDONLY, RECVONLY}, {RECVONLY, SENDONLY}, {INACTIVE, INACTIVE}, {7, INACTIVE}};
    for (const auto& m : mirror) EXPECT_EQ(UserMirrorMedia(m[0]), m[1]) << m[0];
}

TEST_F(LineCalls, HalfDuplexIsTheWordWithSomethingAfterIt)
{
    struct Case {
        const char* call_info;
        SIPINFO_MODE mode;
    } cases[] = {
        {"callmode=half-duplex", E_MODE_HALF},
        {"callmode=half-duple", E_MODE_FULL},
        {"callmode=hhalf-duplex", E_MODE_HALF},  // the broken match is looked at again
        {"callmode=full-duplex", E_MODE_FULL},
    };
    int n = 0;
    for (const Case& c : cases) {
        Step(1100);
        const std::string cid = "h" + std::to_string(n++);
        const std::string ok = Invite("8001", cid, Sdp(rtp.port, "8"), std::string("Call-Info: ") + c.call_info + "\r\n");
        ASSERT_EQ(start_line(ok), "SIP/2.0 200 OK") << c.call_info;
        EXPECT_EQ(U().m_eCallMode, c.mode) << c.call_info;
        peer.send(Request("ACK", "8001", cid, 1, param(header(ok, "To"), "tag")), stack_port);
        peer.send(Request("BYE", "8001", cid, 2, param(header(ok, "To"), "tag")), stack_port);
        Await("SIP/2.0 200");
        ASSERT_GE(Until(0, E_USER_ON_IDLE, 3000), 0);
    }
}

}  // namespace
