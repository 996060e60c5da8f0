// The line module in one process, as the line tests drive it: the module over the real SIP
// stack on loopback (a test party plays the softswitch), the RTP layer on loopback sockets and
// the DSP layer over the simulated board's DSP. The loop is stepped as the main loop steps it:
// every millisecond the DSP clock, RES490_Process and RTP_Process; every 10 ms the stack poll,
// User_Process and the board step. The line module's clock is the test's own.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board_env_fixture.h"
#include "dsp_res.h"
#include "option_register.h"
#include "rtp_loopback.h"
#include "rtp_res.h"
#include "sharememory.h"
#include "sip_peer.h"
#include "sim_dsp_chan.h"
#include "sipman.h"
#include "text.h"
#include "udp_peer.h"
#include "user.h"

namespace linetest {

inline std::int64_t g_clock_us = 0;
inline std::int64_t TestClock() { return g_clock_us; }

inline constexpr int kDspOffset = 1;  // line 0 on DSP channel 1

inline std::string Sdp(int port, const std::string& pts, const std::string& extra = "", const std::string& ip = "127.0.0.1",
                       const std::string& proto = "RTP/AVP")
{
    return "v=0\r\no=- 1 1 IN IP4 " + ip + "\r\ns=-\r\nc=IN IP4 " + ip + "\r\nt=0 0\r\nm=audio " + std::to_string(port) +
           " " + proto + " " + pts + "\r\n" + extra;
}

inline std::string Body(const std::string& msg) { return msg.substr(msg.find("\r\n\r\n") + 4); }

class LineCalls : public BoardEnvTest {
protected:
    void SetUp() override
    {
        BoardEnvTest::SetUp();
        Board(E_SYS_4W, 1, 2);
        sim("set dsp on");
        g_iChnChangeFactor = kDspOffset;
        shm = {};
        g_pCgiShm = &shm;
        g_clock_us = 1'000'000'000;
        User_SetClock(TestClock);
        SYS_CFG_INFO_T& cfg = g_sSysCfgInfo;
        copy_text(cfg.m_sDevEnv.m_chLocalIP, "127.0.0.1");
        stack_port = free_udp_port();
        cfg.m_sSysServer.m_iLocalSipPort = stack_port;
        cfg.m_sSysServer.m_sServerAddr[0] = peer.addr();
        cfg.m_sSysServer.m_sServerAddr[1] = IPV4_ADDRESS{"127.0.0.1", 5060};  // the board's own softswitch
        cfg.m_iRtpPortMin = rtp_free_ports(17000, 4);
        cfg.m_iRPORT = 0;
        cfg.m_eSysDealLOM = E_LOM_DEAL_NULL;
        cfg.m_eAwakeFlag = E_FLAG_OFF;
        cfg.m_sTimeCfg = SYS_TIME_T{};
        cfg.m_sTimeCfg.m_iTNoAnswer = 30;
        cfg.m_sTimeCfg.m_iTKeyInterval = 2;
        cfg.m_sTimeCfg.m_iTDialTonePTTOn = 1;
        cfg.m_sTimeCfg.m_iTDialTonePTTOff = 2;
        cfg.m_sTimeCfg.m_iTRingBackPTTOn = 2;
        cfg.m_sTimeCfg.m_iTRingBackPTTOff = 4;
        cfg.m_sTimeCfg.m_iTBusyTone = 1;
        const char* tels[] = {"8001", "8002"};
        for (int line = 0; line < 2; ++line) {
            USER_INFO_T& u = g_sUserInfo[line];
            copy_text(u.m_chUserTel, tels[line]);
            copy_text(u.m_sRegInfo.m_chRegTel, tels[line]);
            u.m_eCodePriority[0] = G711_A;
            u.m_eCodePriority[1] = G711_U;
            u.m_iRtpPtime = 20;
            u.m_eDtmfType = E_DTMF_TYPE_RFC2833;
            u.m_iRfcPayLoad = 101;
            u.m_iReCallInterval = 1;
            u.m_eCodecGainInput = u.m_eCodecGainOutput = static_cast<API_VOLUME_GAIN_E>(8);
            u.m_sCfgCorNetwork = {E_NW_COR_DETECT_TYPE_DISABLE, 0, E_VOX_SENSITIVITY_0, 600, 100, 60, 0};
            u.m_sRegInfo.m_iRegChn = -1;
        }
        ASSERT_EQ(User_Init(), 0);
        for (int line = 0; line < 2; ++line) g_sUserInfo[line].m_sRegInfo.m_eRegResult = E_REG_SUCC;
        OPT_SetCurRegAddr(E_REG_SW_HOST);
        g_iAutoEstablishEnable = 0;
        sim_outputs();
    }
    void TearDown() override
    {
        for (int line = 0; line < 2; ++line) {
            UserPlayToneStop(&g_sUserInfo[line]);
            UserCallEnd(&g_sUserInfo[line]);
            UserCloseResChannel(&g_sUserInfo[line]);
        }
        User_SetClock(nullptr);
        g_pCgiShm = nullptr;
        g_iChnChangeFactor = 0;
        BoardEnvTest::TearDown();
    }

public:
    USER_INFO_T& U(int line = 0) { return g_sUserInfo[line]; }

protected:
    const QVD_LINE_STATUS_INFO_T& Shm(int line = 0) { return shm.m_sLineStatus[line]; }

    // Loop milliseconds.
    void Step(int ms)
    {
        for (int i = 0; i < ms; ++i) {
            sim_text("advance 1");
            g_clock_us += 1000;
            ++now;
            RES490_Process();
            RTP_Process();
            if (now % 10 == 0) {
                LIBSIP_Thread();
                User_Process();
                ArmEnv_Process();
            }
        }
    }
    // Steps until the party receives a message whose start line begins with prefix (others are
    // kept in seen); empty after max_ms of loop time. The stack's timers run on the machine's
    // clock, not the loop's: on a loaded machine it sends an answer or a request again before
    // the party's reply reaches it, and such a copy is dropped, never taken for a new message.
    std::string Await(const std::string& prefix, int max_ms = 2000)
    {
        return AwaitWhere([&](const std::string& m) { return m.rfind(prefix, 0) == 0; }, max_ms);
    }
    // Steps until the party receives the final answer to its request req (the same Call-ID and
    // CSeq); answers to earlier requests are kept in seen.
    std::string AwaitAnswer(const std::string& req, int max_ms = 2000)
    {
        return AwaitWhere([&](const std::string& m) {
            return m.rfind("SIP/2.0 ", 0) == 0 && m.rfind("SIP/2.0 1", 0) != 0 &&
                   header(m, "Call-ID") == header(req, "Call-ID") && header(m, "CSeq") == header(req, "CSeq");
        }, max_ms);
    }
    // Steps until the party receives msg again: the stack's answer to a copy of a request.
    std::string AwaitCopy(const std::string& msg, int max_ms = 2000)
    {
        for (int t = 0; t < max_ms; t += 10) {
            Step(10);
            for (std::string m = peer.next(0); !m.empty(); m = peer.next(0))
                if (m == msg) return m;
        }
        return {};
    }
    std::string AwaitWhere(const std::function<bool(const std::string&)>& wanted, int max_ms)
    {
        for (int t = 0; t < max_ms; t += 10) {
            Step(10);
            for (std::string m = peer.next_new(0); !m.empty(); m = peer.next_new(0)) {
                if (wanted(m)) return m;
                seen.push_back(m);
            }
        }
        return {};
    }
    // Loop time until the line reaches the state; -1 when it does not within max_ms.
    int Until(int line, USER_STATUS_E status, int max_ms)
    {
        for (int t = 0; t <= max_ms; t += 10) {
            if (U(line).m_eUserStatus == status) return t;
            Step(10);
        }
        return -1;
    }

    // A request of the party to the gateway, in the party's dialog cid.
    std::string Request(const std::string& method, const std::string& to_tel, const std::string& cid, int cseq,
                        const std::string& to_tag = "", const std::string& extra = "", const std::string& body = "")
    {
        std::string m = peer_request(method, stack_port, peer.port(), cid, cseq, "z9hG4bK" + cid + std::to_string(cseq) + method,
                                     to_tag, extra, body);
        for (std::size_t at = m.find("sip:201@"); at != std::string::npos; at = m.find("sip:201@", at))
            m.replace(at + 4, 3, to_tel);
        return m;
    }
    // Sends an INVITE to the line's number; the gateway's final answer (after its 180).
    std::string Invite(const std::string& to_tel, const std::string& cid, const std::string& body,
                       const std::string& extra = "", Peer* from = nullptr)
    {
        last_invite = Request("INVITE", to_tel, cid, 1, "", extra, body);
        (from ? *from : peer).send(last_invite, stack_port);
        if (from) {
            for (int t = 0; t < 2000; t += 10) {
                Step(10);
                std::string m = from->next_new(0);
                if (!m.empty() && header(m, "Call-ID") == cid && m.find(" 100 ") == std::string::npos) return m;
            }
            return {};
        }
        for (int t = 0; t < 2000; t += 10) {
            std::string m = Await("SIP/2.0", 10);
            if (m.empty()) continue;
            if (header(m, "Call-ID") != cid) {  // an answer in an earlier call
                seen.push_back(m);
                continue;
            }
            if (m.find("SIP/2.0 1") != 0) return m;
            provisional.push_back(m);
        }
        return {};
    }
    // The ACK of a final failure answer to the last INVITE: the INVITE's own branch, from the
    // party that sent the INVITE.
    void AckRefusal(const std::string& answer, const std::string& cid, const std::string& to_tel = "8001", Peer* from = nullptr)
    {
        std::string ack = Request("ACK", to_tel, cid, 1, param(header(answer, "To"), "tag"));
        const std::string branch = "z9hG4bK" + cid + "1";
        ack.replace(ack.find(branch + "ACK"), branch.size() + 3, branch + "INVITE");
        (from ? *from : peer).send(ack, stack_port);
        Step(30);
    }
    void Ack(const std::string& ok, const std::string& cid, const std::string& body = "")
    {
        const std::string tag = param(header(ok, "To"), "tag");
        peer.send(Request("ACK", U(0).m_chUserTel, cid, 1, tag, "", body), stack_port);
        Step(30);
    }
    // A talking call on line 0 answered by the line (the offer: PCMA and PCMU unless given).
    std::string TalkingCall(const std::string& cid, const std::string& offer = "")
    {
        std::string ok = Invite("8001", cid, offer.empty() ? Sdp(rtp.port, "8 0") : offer);
        EXPECT_EQ(start_line(ok), "SIP/2.0 200 OK");
        Ack(ok, cid);
        EXPECT_EQ(U().m_eUserStatus, E_USER_ON_TALKING);
        return ok;
    }

    int SipChannelsInUse() { return g_sStatisticInfo.m_sSipChn.m_iChnCur; }

    // An idle line holds nothing of the calls it had: no stack channel (the stack's channel
    // table has none of them either), media closed at the RTP layer and the DSP, no tone, PTT
    // released on the board.
    void ExpectHoldsNothing(int line, const std::vector<int>& stack_chns, const std::string& what)
    {
        SCOPED_TRACE(what);
        const USER_INFO_T& u = U(line);
        EXPECT_EQ(u.m_eUserStatus, E_USER_ON_IDLE);
        EXPECT_EQ(u.m_iChnSip, -1);
        EXPECT_EQ(SipChannelsInUse(), 0);
        for (int chn : stack_chns) EXPECT_EQ(LIBSIP_GetUserHost(chn), nullptr) << "stack channel " << chn;
        EXPECT_EQ(u.m_eRTPOpenFlag, E_FLAG_OFF);
        EXPECT_NE(g_sRtpChnList[line].m_eFlagOpen, E_FLAG_ON);
        const auto chan = sim_chan(line + kDspOffset);
        EXPECT_EQ(chan.at("rtp"), 0);
        EXPECT_EQ(chan.at("tone"), 0);
        EXPECT_EQ(u.m_eIsPlayTone, E_FLAG_OFF);
        EXPECT_EQ(u.m_ePTTFlag, E_FLAG_OFF);
        EXPECT_EQ(sim_text("ptt"), "word=0");
    }

    // A call from the far end in PCMU after whatever came before: the line answers and talks
    // with voice both ways (the far end's packets reach the DSP, the DSP's voice reaches the far
    // end), then the far end hangs up. cid names the call.
    void ExpectNextCallHasVoiceBothWays(const std::string& cid)
    {
        SCOPED_TRACE(cid);
        Step(1100);  // past the call guard
        const std::string ok = Invite("8001", cid, Sdp(rtp.port, "0"));
        ASSERT_EQ(start_line(ok), "SIP/2.0 200 OK");
        const std::string tag = param(header(ok, "To"), "tag");
        peer.send(Request("ACK", "8001", cid, 1, tag), stack_port);
        Step(30);
        ASSERT_EQ(U().m_eUserStatus, E_USER_ON_TALKING);
        EXPECT_EQ(sim_chan(kDspOffset).at("rtp"), 1);
        EXPECT_EQ(sim_chan(kDspOffset).at("pt"), 0);
        rtp.take(0);
        const long long rx = sim_chan(kDspOffset).at("rx");
        for (int k = 0; k < 10; ++k) {
            unsigned char pkt[12 + 160] = {0x80, 0x00};
            pkt[2] = 0x10;
            pkt[3] = static_cast<unsigned char>(k);
            pkt[7] = static_cast<unsigned char>(k * 160 & 0xff);
            pkt[6] = static_cast<unsigned char>(k * 160 >> 8);
            pkt[11] = 7;
            for (std::size_t i = 12; i < sizeof pkt; ++i) pkt[i] = 0xff;
            EXPECT_TRUE(rtp_send_to_channel(rtp.fd, 0, pkt, sizeof pkt));
            Step(20);
        }
        EXPECT_GE(sim_chan(kDspOffset).at("rx") - rx, 5) << "the far end's voice reaches the line";
        EXPECT_EQ(sim_text("chan " + std::to_string(kDspOffset) + " source tone"), "ok");
        Step(200);
        EXPECT_GE(rtp.take(0).size(), 5u) << "the line's voice reaches the far end";
        sim_text("chan " + std::to_string(kDspOffset) + " source silence");
        peer.send(Request("BYE", "8001", cid, 2, tag), stack_port);
        EXPECT_EQ(start_line(Await("SIP/2.0 200")), "SIP/2.0 200 OK");
        EXPECT_GE(Until(0, E_USER_ON_IDLE, 3000), 0);
    }

    QVD_CGI_SHARE_MEMORY_T shm{};
    Peer peer;
    UdpPeer rtp;  // the far end's media
    int stack_port = 0;
    long long now = 0;
    std::string last_invite;
    std::vector<std::string> seen, provisional;
};

}  // namespace linetest
