// Registration per line through the SIP manager and the real stack, against a registrar on
// loopback: the one-second steps are driven by the test, so the timers are counted exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nettle/md5.h>

#include "gate_test_board.h"
#include "register.h"
#include "sip_peer.h"
#include "sipman_start.h"
#include "sipman.h"
#include "struct_sys.h"
#include "text.h"
#include "user.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The lines' clock in the tests: it moves only when the test says, a second a step.
std::int64_t g_reg_clock_us = 0;
std::int64_t RegClock() { return g_reg_clock_us; }

class Reg : public GateTest {
protected:
    void SetUp() override
    {
        GateTest::SetUp();
        g_reg_clock_us = 1'000'000'000;
        User_SetClock(RegClock);
        stack_port = StartSipManager(peer, 2, 1);
        ASSERT_GT(stack_port, 0);
        REGISTER_Init();
        AddLine(0, "8001", "secret1", 60);
    }

    void AddLine(int line, const char* tel, const char* pwd, int expires)
    {
        USER_INFO_T& u = g_sUserInfo[line];
        u.m_iUserChn = line;
        copy_text(u.m_chUserTel, tel);
        copy_text(u.m_sRegInfo.m_chRegTel, tel);
        copy_text(u.m_sRegInfo.m_chRegName, tel);
        copy_text(u.m_sRegInfo.m_chRegPwd, pwd);
        u.m_sRegInfo.m_iRegExpires = expires;
        User_InitChnData(line);
        Reg_UserInit(line);
    }

    void TearDown() override { User_SetClock(nullptr); }

    USER_REG_INFO_T& R(int line = 0) { return g_sUserInfo[line].m_sRegInfo; }

    // One second of the main loop: the registration step, then the stack's reports.
    void Second()
    {
        g_reg_clock_us += 1'000'000;
        REG_Process();
        pump_for(2);
    }

    // Seconds until the registrar sees a new REGISTER (none within max: empty); the stack's
    // retransmissions of the one whose CSeq is resent are skipped.
    std::string NextRegister(int max, int* seconds = nullptr, const std::string& resent = "")
    {
        for (int s = 1; s <= max; ++s) {
            Second();
            for (std::string m = peer.next_starting("REGISTER", 20); !m.empty(); m = peer.next_starting("REGISTER", 2)) {
                if (!resent.empty() && header(m, "CSeq") == resent) continue;
                if (seconds) *seconds = s;
                return m;
            }
        }
        return {};
    }

    // Answers req and lets the stack report it.
    void Answer(const std::string& req, const std::string& status, const std::string& extra = "")
    {
        peer.send(answer_to(req, status, extra), stack_port);
        pump_for(30);
        peer.drain();
    }

    // Steps with every REGISTER unanswered until the line waits the 30 s of a silent server,
    // from the step of the time-out that set that wait: the last REGISTER that went out.
    std::string UnansweredUntilTheWait()
    {
        std::string last;
        for (int s = 0; s < 200; ++s) {
            Second();
            for (std::string m = peer.next_starting("REGISTER", 20); !m.empty(); m = peer.next_starting("REGISTER", 2))
                if (last.empty() || header(m, "CSeq") != header(last, "CSeq")) last = m;
            if (R().m_eRegResult == E_REG_TIMEOUT && R().m_eRegStatus == E_REG_STATUS_WAIT_NEXT_EXPIRE
                && R().m_iCntRegExpire < R().m_iThreadRegExpire)
                return last;
        }
        return {};
    }

    std::string Registered(int expires_granted = 0)
    {
        std::string req = NextRegister(2);
        Answer(req, "200 OK", expires_granted ? "Expires: " + std::to_string(expires_granted) + "\r\n" : "");
        return req;
    }

    Peer peer;
    int stack_port = 0;
};

// The registrar may have taken an unanswered first REGISTER and lost only its answer: while the
// binding it asked for (60 s) may hold, counted from when it went out, it goes again as a new
// REGISTER on its channel. The last of those times out at its tenth second, and nothing new goes
// out for 30 s after; the line is not registered meanwhile.
TEST_F(Reg, UnansweredRegisterTimesOutAtTheTenthSecondThenRetriesOnItsChannel)
{
    std::string first = NextRegister(1);
    ASSERT_FALSE(first.empty());
    const int chn = R().m_iRegChn;
    ASSERT_GE(chn, 0);
    EXPECT_EQ(R().m_eRegStatus, E_REG_STATUS_WAIT_RSP_FIRST);
    std::string last = first;
    for (int gap : {2, 4, 8}) {
        int seconds = 0;
        std::string next = NextRegister(20, &seconds, header(last, "CSeq"));
        ASSERT_FALSE(next.empty()) << gap;
        EXPECT_EQ(seconds, gap);
        EXPECT_EQ(R().m_eRegStatus, E_REG_STATUS_WAIT_RSP_FIRST) << gap;
        EXPECT_EQ(R().m_eRegResult, E_REG_UNREGISTER) << gap;
        EXPECT_EQ(header(next, "Call-ID"), header(first, "Call-ID"));
        last = next;
    }
    // Seconds after the last send: the waiting phase after each step.
    struct Phase {
        int second;
        REG_STATUS_E status;
        REG_RESULT_E result;
    } phases[] = {
        {2, E_REG_STATUS_WAIT_RSP_SECOND, E_REG_UNREGISTER}, {5, E_REG_STATUS_WAIT_RSP_THIRD, E_REG_UNREGISTER},
        {9, E_REG_STATUS_WAIT_RSP_THIRD, E_REG_UNREGISTER},  {10, E_REG_STATUS_WAIT_NEXT_EXPIRE, E_REG_TIMEOUT},
    };
    int at = 0;
    for (const Phase& p : phases) {
        while (at < p.second) {
            Second();
            ++at;
        }
        EXPECT_EQ(R().m_eRegStatus, p.status) << p.second;
        EXPECT_EQ(R().m_eRegResult, p.result) << p.second;
    }
    // Nothing new goes out until 30 s after the time-out; then on the same channel.
    int seconds = 0;
    std::string again = NextRegister(40, &seconds, header(last, "CSeq"));
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(seconds, 30);
    EXPECT_NE(header(again, "CSeq"), header(last, "CSeq"));
    EXPECT_EQ(header(again, "Call-ID"), header(first, "Call-ID"));
    EXPECT_EQ(R().m_iRegChn, chn);
}

TEST_F(Reg, GrantedLifetimeDrivesTheRefresh)
{
    // The lifetime asked is 60 s; the refresh comes at 0.8 of what the server grants, but at
    // least 8 s before it runs out (a lossy link's retransmissions fit), and at half of a
    // lifetime too short for that.
    struct Case {
        std::string grant;
        int refresh_after;
    } cases[] = {
        {"Expires: 10\r\n", 5},
        {"Expires: 20\r\n", 12},
        {"Expires: 38\r\n", 30},
        {"Expires: 100\r\n", 80},
        {"", 48},  // nothing said: what was asked
    };
    for (const Case& c : cases) {
        Reg_UserInit(0);
        std::string req = NextRegister(2);
        ASSERT_FALSE(req.empty());
        EXPECT_EQ(header(req, "Expires"), "60");
        Answer(req, "200 OK", c.grant);
        EXPECT_EQ(R().m_eRegResult, E_REG_SUCC) << c.grant;
        EXPECT_EQ(R().m_eRegStatus, E_REG_STATUS_WAIT_NEXT_EXPIRE);
        int seconds = 0;
        std::string refresh = NextRegister(100, &seconds);
        ASSERT_FALSE(refresh.empty()) << c.grant;
        EXPECT_EQ(seconds, c.refresh_after) << c.grant;
        EXPECT_EQ(header(refresh, "Call-ID"), header(req, "Call-ID"));
        Answer(refresh, "200 OK");
    }
}

// A REGISTER that goes unanswered goes again as a new REGISTER on its channel while the binding
// may hold: after 2 s, then twice the last wait, each wait at most half of what the binding has
// left, so a lossy link that swallows a run of copies does not let the binding run out. A
// refresh's binding is counted from the REGISTER that an answer granted; a first REGISTER's
// from when it went out, as the registrar may have taken it and lost only its answer (the line
// is not registered meanwhile). Once the binding has run out, the last REGISTER times out; a
// registered line's next one leaves at once, the others wait the 30 s of a silent server, and
// each REGISTER with no binding left may be granted again.
TEST_F(Reg, AnUnansweredRegisterGoesAgainWhileTheBindingMayHold)
{
    struct Case {
        bool registered;         // a refresh: the line was registered by the REGISTER before
        int asked;
        int lifetime;            // granted
        std::vector<int> gaps;   // seconds between the REGISTERs after the unanswered one
        std::size_t timed_out;   // the first of those sent after the time-out
    } cases[] = {
        {true, 60, 10, {2, 1, 1, 11, 2, 4, 8, 40}, 3},         // refreshed at 5: 5 s left
        {true, 60, 20, {2, 3, 1, 1, 11, 2, 4, 8, 40}, 4},      // refreshed at 12: 8 s left
        {true, 60, 100, {2, 4, 7, 3, 2, 1, 11, 2, 4, 8, 40}, 6},  // refreshed at 80: 20 s left
        {false, 10, 10, {2, 4, 2, 1, 40, 2}, 4},
        {false, 20, 20, {2, 4, 7, 3, 2, 1, 40}, 6},
    };
    for (const Case& c : cases) {
        const std::string grant = "Expires: " + std::to_string(c.lifetime) + "\r\n";
        g_sUserInfo[0].m_sRegInfo.m_iRegExpires = c.asked;
        Reg_UserInit(0);
        std::string first;
        if (c.registered) {
            first = Registered(c.lifetime);
            ASSERT_EQ(R().m_eRegResult, E_REG_SUCC);
        }
        std::string last = NextRegister(c.lifetime, nullptr);
        ASSERT_FALSE(last.empty()) << c.lifetime;
        if (first.empty()) first = last;
        const int chn = R().m_iRegChn;
        std::vector<int> gaps;
        for (std::size_t i = 0; i < c.gaps.size(); ++i) {
            int seconds = 0;
            std::string next = NextRegister(45, &seconds, header(last, "CSeq"));
            ASSERT_FALSE(next.empty()) << c.lifetime << " after " << i;
            gaps.push_back(seconds);
            // Registered as before while the binding holds, never by a REGISTER unanswered.
            const REG_RESULT_E before = c.registered ? E_REG_SUCC : E_REG_UNREGISTER;
            EXPECT_EQ(R().m_eRegResult, i < c.timed_out ? before : E_REG_TIMEOUT) << c.lifetime << " " << i;
            EXPECT_EQ(R().m_iRegChn, chn);
            EXPECT_EQ(header(next, "Call-ID"), header(first, "Call-ID"));
            last = next;
        }
        EXPECT_EQ(gaps, c.gaps) << c.registered << " " << c.lifetime;
        Answer(last, "200 OK", grant);
        EXPECT_EQ(R().m_eRegResult, E_REG_SUCC);
    }
}

// The stack resends a REGISTER after the line stopped waiting for its answer, and a lossy link
// may carry the registrar's answer to one of those copies: the line is registered, for the
// lifetime the registrar counts from a copy it took, so the refresh is due as long after the
// REGISTER went out as after any other, not after the 30 s wait of a silent server.
TEST_F(Reg, AnAnswerAfterTheTimeOutRefreshesOnTheUsualClock)
{
    struct Case {
        int lifetime;
        int late;            // seconds after the time-out that the answer came
        int refresh_after;   // seconds from the answer to the refresh
    } cases[] = {
        {30, 1, 11},   // due 22 s after the REGISTER went out, 12 s before the answer
        {20, 5, 1},    // due 12 s after it: already, so at the next step
    };
    for (const Case& c : cases) {
        const std::string grant = "Expires: " + std::to_string(c.lifetime) + "\r\n";
        Reg_UserInit(0);
        Registered(c.lifetime);
        ASSERT_EQ(R().m_eRegResult, E_REG_SUCC);
        int seconds = 0;
        // Unanswered until the binding ran out and two time-outs in a row were taken for a
        // silent server.
        std::string again = UnansweredUntilTheWait();
        ASSERT_FALSE(again.empty());
        ASSERT_EQ(R().m_eRegResult, E_REG_TIMEOUT);
        for (int s = 0; s < c.late; ++s) Second();
        Answer(again, "200 OK", grant);
        ASSERT_EQ(R().m_eRegResult, E_REG_SUCC) << c.lifetime;
        std::string next = NextRegister(40, &seconds, header(again, "CSeq"));
        ASSERT_FALSE(next.empty()) << c.lifetime;
        EXPECT_EQ(seconds, c.refresh_after) << c.lifetime;
        Answer(next, "200 OK", grant);
    }
}

// The loop steps once a second of its own count and gives up the time of a long stall (a
// board held up by load or a flood): the registrar's lifetime runs on meanwhile, so the refresh
// counts that time too, and one that fell due in the stall leaves at the first step after it.
TEST_F(Reg, TheRefreshCountsTheTimeTheLoopGaveUp)
{
    struct Case {
        int steps_before;     // seconds stepped after the answer, then the stall
        int stall_ms;         // time that passed without a step
        int steps_after;      // steps after the stall until the refresh (due 12 s after the answer)
    } cases[] = {
        {3, 15000, 1},   // fell due in the stall
        {3, 5000, 4},    // five seconds nearer
        {3, 500, 9},     // below a second: nothing lost
        {0, 0, 12},      // no stall
    };
    for (const Case& c : cases) {
        Reg_UserInit(0);
        Registered(20);
        ASSERT_EQ(R().m_eRegResult, E_REG_SUCC);
        for (int s = 0; s < c.steps_before; ++s) Second();
        g_reg_clock_us += c.stall_ms * 1000LL;
        int seconds = 0;
        std::string refresh = NextRegister(20, &seconds);
        ASSERT_FALSE(refresh.empty()) << c.stall_ms;
        EXPECT_EQ(seconds, c.steps_after) << c.stall_ms;
        Answer(refresh, "200 OK", "Expires: 20\r\n");
    }
}

TEST_F(Reg, RefusalsEndTheChannelAndRetryThirtySecondsLater)
{
    struct Case {
        std::string status;
        REG_RESULT_E result;
    } cases[] = {
        {"403 Forbidden", E_REG_FAIL},
        {"488 Not Acceptable Here", E_REG_FAIL},
        {"423 Interval Too Brief", E_REG_FAIL},  // no Min-Expires: nothing better to ask
    };
    for (const Case& c : cases) {
        Reg_UserInit(0);
        std::string req = NextRegister(2);
        ASSERT_FALSE(req.empty());
        Answer(req, c.status);
        EXPECT_EQ(R().m_eRegResult, c.result) << c.status;
        EXPECT_EQ(R().m_iRegChn, -1) << c.status;
        int seconds = 0;
        std::string again = NextRegister(40, &seconds);
        ASSERT_FALSE(again.empty()) << c.status;
        // The answer came within a second: the retry leaves at the 31st step after it.
        EXPECT_EQ(seconds, 31) << c.status;
        EXPECT_NE(header(again, "Call-ID"), header(req, "Call-ID"));
        Answer(again, "200 OK");
        EXPECT_EQ(R().m_eRegResult, E_REG_SUCC);
    }
    EXPECT_THAT(Flow(), HasSubstr("注册禁止"));
}

TEST_F(Reg, IntervalTooBriefIsAnsweredWithMinExpires)
{
    std::string req = NextRegister(2);
    Answer(req, "423 Interval Too Brief", "Min-Expires: 120\r\n");
    int seconds = 0;
    std::string again = NextRegister(3, &seconds);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(seconds, 1);
    EXPECT_EQ(header(again, "Expires"), "120");
    Answer(again, "200 OK", "Expires: 120\r\n");
    EXPECT_EQ(R().m_eRegResult, E_REG_SUCC);
    EXPECT_EQ(R().m_iThreadRegExpire, 96);
    // A server naming no more than was asked is refused like any failure.
    std::string refresh = NextRegister(100);
    EXPECT_EQ(header(refresh, "Expires"), "120");
    Answer(refresh, "423 Interval Too Brief", "Min-Expires: 120\r\n");
    EXPECT_EQ(R().m_eRegResult, E_REG_FAIL);
    EXPECT_TRUE(NextRegister(29).empty());
}

TEST_F(Reg, ExpiresZeroAnswerUnregistersTheLine)
{
    std::string req = NextRegister(2);
    Answer(req, "200 OK", "Expires: 0\r\n");
    EXPECT_EQ(R().m_eRegResult, E_REG_UNREGISTER);
    EXPECT_EQ(R().m_eRegStatus, E_REG_STATUS_INIT);
    EXPECT_EQ(R().m_iRegChn, -1);
    EXPECT_TRUE(NextRegister(60).empty());
}

// The SIP manager's count of channels in use follows the registration's channel: up once when
// it is taken, down once when the registration ends, however the server answers the removal.
TEST_F(Reg, EveryEndOfARegistrationLowersTheChannelCountOnce)
{
    struct Case {
        const char* what;
        const char* removal_answer;  // "" none: the removal times out
    } cases[] = {
        {"removal answered with a lifetime of the server's own", "Expires: 60\r\n"},
        {"removal answered with Expires 0", "Expires: 0\r\n"},
        {"removal unanswered", ""},
    };
    auto in_use = [] { return g_sStatisticInfo.m_sSipChn.m_iChnCur; };
    for (const Case& c : cases) {
        Reg_UserInit(0);
        Registered(60);
        ASSERT_EQ(R().m_eRegResult, E_REG_SUCC) << c.what;
        const int chn = R().m_iRegChn;
        EXPECT_EQ(in_use(), 1) << c.what;
        // A refresh on the live channel moves nothing.
        std::string refresh = NextRegister(60);
        ASSERT_FALSE(refresh.empty()) << c.what;
        Answer(refresh, "200 OK", "Expires: 60\r\n");
        EXPECT_EQ(in_use(), 1) << c.what;
        EXPECT_EQ(R().m_iRegChn, chn) << c.what;

        REG_UserUnRegByChn(0, 0);
        std::string removal = peer.next_starting("REGISTER", 5000);
        ASSERT_FALSE(removal.empty()) << c.what;
        EXPECT_EQ(header(removal, "Expires"), "0") << c.what;
        if (*c.removal_answer)
            Answer(removal, "200 OK", c.removal_answer);
        else
            for (int s = 0; s < 4 && R().m_eRegStatus != E_REG_STATUS_INIT; ++s) Second();
        EXPECT_EQ(R().m_eRegStatus, E_REG_STATUS_INIT) << c.what;
        EXPECT_EQ(R().m_eRegResult, E_REG_UNREGISTER) << c.what;
        EXPECT_EQ(R().m_iRegChn, -1) << c.what;
        EXPECT_EQ(LIBSIP_SetExpires(chn, 60), -1) << c.what;  // freed in the stack
        EXPECT_EQ(in_use(), 0) << c.what;
    }
}

std::string md5_hex(const std::string& text)
{
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
    std::uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(&ctx, sizeof digest, digest);
    std::string out;
    for (std::uint8_t b : digest) {
        static const char kHex[] = "0123456789abcdef";
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// A quoted parameter of a digest header line ("" when it has none).
std::string digest_param(const std::string& line, const std::string& name)
{
    const std::string key = name + "=\"";
    for (std::size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
        if (at > 0 && line[at - 1] != ' ' && line[at - 1] != ',') continue;
        const std::size_t end = line.find('"', at + key.size());
        return end == std::string::npos ? "" : line.substr(at + key.size(), end - at - key.size());
    }
    return "";
}

std::string request_uri(const std::string& request)
{
    const std::size_t from = request.find(' ') + 1, to = request.find(' ', from);
    return request.substr(from, to - from);
}

TEST_F(Reg, ChallengeIsAnsweredWithTheLineCredentialsAndThePasswordIsNeverLogged)
{
    std::string req = NextRegister(2);
    Answer(req, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"gw\", nonce=\"abc123\", algorithm=MD5\r\n");
    std::string again = peer.next_starting("REGISTER", 5000);
    ASSERT_FALSE(again.empty());
    std::string auth = header(again, "Authorization");
    EXPECT_THAT(auth, HasSubstr("username=\"8001\""));
    EXPECT_THAT(auth, HasSubstr("nonce=\"abc123\""));
    // The response is the digest of the line's own password (secret1) for this challenge.
    const std::string uri = digest_param(auth, "uri");
    EXPECT_EQ(uri, request_uri(again));
    const std::string ha1 = md5_hex("8001:gw:secret1");
    EXPECT_EQ(digest_param(auth, "response"), md5_hex(ha1 + ":abc123:" + md5_hex("REGISTER:" + uri))) << auth;
    Answer(again, "200 OK");
    EXPECT_EQ(R().m_eRegResult, E_REG_SUCC);
    std::string flow = Flow();
    EXPECT_THAT(flow, HasSubstr("UserName[8001]"));
    EXPECT_THAT(flow, Not(HasSubstr("secret1")));
}

TEST_F(Reg, ChangeDuringACallWaitsUntilTheLineIsIdle)
{
    Registered();
    USER_INFO_T& u = g_sUserInfo[0];
    ASSERT_EQ(R().m_eRegResult, E_REG_SUCC);
    // The configuration found a new password while the line talks.
    u.m_eUserStatus = E_USER_ON_TALKING;
    u.m_iModFlag = 1;
    copy_text(u.m_chNewRegTel, "8001");
    copy_text(u.m_chNewRegName, "8001");
    copy_text(u.m_chNewRegPwd, "secret2");
    u.m_iNewRegExpires = 60;
    EXPECT_TRUE(NextRegister(20).empty());
    // The call ends: the registration is removed, then made again with the new values.
    UserRelease(&u);
    std::string removal = peer.next_starting("REGISTER", 5000);
    ASSERT_FALSE(removal.empty());
    EXPECT_EQ(header(removal, "Expires"), "0");
    Answer(removal, "200 OK", "Expires: 0\r\n");
    EXPECT_EQ(u.m_iModFlag, 0);
    std::string req = NextRegister(2);
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(header(req, "Expires"), "60");
    Answer(req, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"gw\", nonce=\"n2\"\r\n");
    ASSERT_FALSE(peer.next_starting("REGISTER", 5000).empty());
    EXPECT_STREQ(R().m_chRegPwd, "secret2");
}

TEST_F(Reg, ModuleChannelsOutliveStrayReports)
{
    Registered();
    const int reg = R().m_iRegChn;
    int opt = SipMan_SendOption(-1, &g_sSysCfgInfo.m_sSysServer.m_sServerAddr[0]);
    ASSERT_GE(opt, 0);
    std::string probe = peer.next_starting("OPTIONS", 500);
    ASSERT_FALSE(probe.empty());
    Answer(probe, "200 OK");
    // A time-out or an unknown report on a channel its module holds leaves it to the module.
    for (int code : {300, 999}) {
        SipManRecvMsgFromSip(code, reg, 0);
        SipManRecvMsgFromSip(code, opt, 0);
        EXPECT_EQ(LIBSIP_SetExpires(reg, 60), 0) << code;
        EXPECT_EQ(LIBSIP_SetExpires(opt, 60), 0) << code;
    }
    // The next probe and refresh still go out on them, and no new call takes their handles.
    int call = LIBSIP_CreatChn(-1);
    EXPECT_NE(call, reg);
    EXPECT_NE(call, opt);
    EXPECT_EQ(SipMan_SendOption(opt, &g_sSysCfgInfo.m_sSysServer.m_sServerAddr[0]), opt);
    EXPECT_FALSE(peer.next_starting("OPTIONS", 500).empty());
}

TEST_F(Reg, DeletionOfARegisteredLineFreesTheSlotAfterTheRemoval)
{
    Registered();
    USER_INFO_T& u = g_sUserInfo[0];
    u.m_iDelFlag = 1;
    UserCheckRegStatus(&u);
    std::string removal = peer.next_starting("REGISTER", 5000);
    ASSERT_FALSE(removal.empty());
    EXPECT_EQ(header(removal, "Expires"), "0");
    // No answer: the removal is given up after three or four seconds and the slot freed.
    for (int s = 0; s < 4 && u.m_iUserChn != -1; ++s) Second();
    EXPECT_EQ(u.m_iUserChn, -1);
    EXPECT_THAT(Flow(), HasSubstr("发起注销超时"));
}

}  // namespace

namespace {

// A change waiting for the line's registration to end applies however that registration ends:
// a removal answered with a lifetime of the server's own, or a registration that had failed.
TEST_F(Reg, AWaitingChangeAppliesWhenTheRemovalIsAnsweredOrNothingIsRegistered)
{
    struct Case {
        const char* what;
        const char* first_answer;    // to the first REGISTER
        const char* removal_answer;  // "" no removal expected
    } cases[] = {
        {"removal answered with a lifetime", "200 OK", "200 OK"},
        {"registration failed", "403 Forbidden", ""},
    };
    for (const Case& c : cases) {
        Reg_UserInit(0);
        USER_INFO_T& u = g_sUserInfo[0];
        copy_text(u.m_sRegInfo.m_chRegTel, "8001");
        std::string req = NextRegister(2);
        ASSERT_FALSE(req.empty()) << c.what;
        Answer(req, c.first_answer);
        u.m_eUserStatus = E_USER_ON_TALKING;
        u.m_iModFlag = 1;
        copy_text(u.m_chNewRegTel, "8009");
        copy_text(u.m_chNewRegName, "8009");
        copy_text(u.m_chNewRegPwd, "secret9");
        u.m_iNewRegExpires = 60;
        UserRelease(&u);  // the call ends
        if (*c.removal_answer) {
            std::string removal = peer.next_starting("REGISTER", 5000);
            ASSERT_FALSE(removal.empty()) << c.what;
            EXPECT_EQ(header(removal, "Expires"), "0");
            Answer(removal, c.removal_answer, "Expires: 60\r\n");
        }
        EXPECT_EQ(u.m_iModFlag, 0) << c.what;
        EXPECT_STREQ(R().m_chRegTel, "8009") << c.what;
        std::string again = NextRegister(2);
        ASSERT_FALSE(again.empty()) << c.what;
        EXPECT_THAT(header(again, "From"), HasSubstr("8009")) << c.what;
        Answer(again, "200 OK");
    }
}

}  // namespace
