/*
 * Sits between a SIP stack and the line and registration modules. SipMan_Init configures the stack
 * and registers SipManRecvMsgFromSip as its only callback; that callback sends each reported
 * message code through Static_Dispatch to a handler, which passes it on to User_S2P* or REG_*
 * functions. The SipMan_Send* functions fill a stack channel's fields (numbers, host, data type,
 * SDP or body) and then call LIBSIP_Send, so every setter has to run before the send that reads
 * it. Shared state is the current and successful switch addresses, the open-channel count in
 * g_sStatisticInfo, the auth tables and the OPTIONS channel list. Handlers free channels through
 * Static_Free, which leaves alone any channel a registration record or the OPTIONS supervision
 * still holds.
 */
#include "sipman.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "code.h"
#include "composer.h"
#include "multi_log.h"
#include "option_register.h"
#include "parse_sipinfo.h"
#include "register.h"
#include "struct_sys.h"
#include "text.h"
#include "user.h"
#include "user_s2p.h"

// Before start-up and before the first registration both addresses name the usual SIP port
// of the board itself.
IPV4_ADDRESS g_sCurSwitchAddr = {"127.0.0.1", 5060};
// The address INVITE and PUBLISH requests go to. SipMan_Init sets it first from server 0, and
// SipMan_SetSuccessSwitchAddr changes it after that.
IPV4_ADDRESS g_sSuccSwitchAddr = {"127.0.0.1", 5060};
// Indexed by AUTH_MSG_TYPE_E and filled by Static_FillAuthTables: the digest method number handed
// to the stack for a challenged request of that type.
int g_iAuthTypeToMd5[kAuthTableSize] = {};
// Indexed the same way: the message code Static_RecvAuthor passes to LIBSIP_Send to send the
// challenged request again.
int g_iAuthTypeToMsg[kAuthTableSize] = {};
// m_iChnCur goes up when a channel is counted (incoming INVITE, outgoing INVITE, new REGISTER,
// PUBLISH) and down when a handler ends it; m_iChnTotal is the stack's channel capacity set in
// SipMan_Init.
SYS_STATISTIC_INFO_T g_sStatisticInfo = {};
// Indexed by SYS_LINE_STATUS_E in SipMan_SendPublish, which accepts only 0 to 5; index 5 is the
// empty text.
const char g_sPhoneStatusToSwitch[6][32] = {"st_idle", "st_take_up", "st_ring", "st_talking", "st_disconnect", ""};

namespace {

// Sent as the User-Agent of every REGISTER built by SipMan_SendRegister.
constexpr char kUserAgent[] = "QVD_R1.0.4";
// Printed in the place of the password wherever credentials are logged.
constexpr const char* kMaskedPassword = "******";

// Message codes handed to and reported by the stack.
enum : int {
    C_REGISTER = 100, C_REG_OK = 101, C_INVITE = 200, C_RING = 202, C_ANSWER = 203, C_ACK = 204, C_REFER = 205,
    C_INFO = 206, C_BYE = 208, C_CANCEL = 209, C_487 = 210, C_REINVITE = 211, C_REINVITE_OK = 212, C_NOTIFY = 213,
    C_CHALLENGE = 214, C_RING182 = 216, C_UPDATE = 217, C_UPDATE_OK = 218, C_OPTIONS = 219, C_BYE_OK = 224,
    C_DISACK = 225, C_FAILURE = 226, C_OPTIONS_OK = 227, C_INFO_OK = 229, C_NOTIFY_OK = 230, C_PUBLISH = 231,
    C_PUBLISH_OK = 232, C_TIMEOUT = 300,
};

// Channels the manager created for OPTIONS probes: they belong to the supervision for good.
int s_iOptionChn[kMaxSwitchAddr] = {-1, -1, -1, -1};

// The c >= 0 test matters because empty slots hold -1: without it, a call with chn -1 would match
// an empty slot.
bool Static_IsOptionChn(int chn)
{
    for (int c : s_iOptionChn)
        if (c >= 0 && c == chn) return true;
    return false;
}

// Adds a channel once: a duplicate is ignored. When all kMaxSwitchAddr slots are taken the channel
// is not recorded, so Static_Free will not keep it.
void Static_NoteOptionChn(int chn)
{
    if (Static_IsOptionChn(chn)) return;
    for (int& c : s_iOptionChn) {
        if (c < 0) {
            c = chn;
            return;
        }
    }
}

// A channel a registration record or the OPTIONS supervision still holds is theirs: freeing
// it here would let the stack hand the same handle to a new call while the module goes on
// sending on it.
bool Static_HeldByModule(int chn) { return User_GetByRegChn(chn) != nullptr || Static_IsOptionChn(chn); }

// Frees a stack channel unless it is negative or a module still holds it. It never touches the
// channel count; callers that counted the channel call Static_CountDown themselves.
void Static_Free(int chn)
{
    if (chn < 0) return;
    if (Static_HeldByModule(chn)) {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipMan_ResetChn] sipchn[%d] kept by its module", chn);
        return;
    }
    LIBSIP_ResetChn(chn);
}

// The count only stays right when each counted channel is counted down exactly once. OPTIONS
// channels are never counted, and the default dispatch case frees without counting down.
void Static_CountUp() { ++g_sStatisticInfo.m_sSipChn.m_iChnCur; }
void Static_CountDown() { --g_sStatisticInfo.m_sSipChn.m_iChnCur; }

// Each row gives a type its digest method number and the message code to send again. Types left
// out of the list keep 0 in both tables. The codes 200, 208, 209 and 100 equal C_INVITE, C_BYE,
// C_CANCEL and C_REGISTER.
void Static_FillAuthTables()
{
    struct Row {
        AUTH_MSG_TYPE_E type;
        int method, code;
    };
    static constexpr Row rows[] = {
        {E_INVITE, 1, 200}, {E_UPDATE, 0, 0},  {E_REFER, 5, 0},   {E_BYE, 2, 208},      {E_CANCEL, 3, 209},
        {E_INFO, 0, 0},     {E_SUBCRIBE, 8, 221}, {E_MESSAGE, 7, 0}, {E_NOTIFY, 0, 0}, {E_OPTIONS, 5, 0},
        {E_REGISTER, 0, 100}, {E_PRACK, 6, 0},
    };
    // Clearing both tables first means a second SipMan_Init starts from zeros and not from earlier
    // entries.
    std::memset(g_iAuthTypeToMd5, 0, sizeof g_iAuthTypeToMd5);
    std::memset(g_iAuthTypeToMsg, 0, sizeof g_iAuthTypeToMsg);
    for (const Row& r : rows) {
        // Every type in the rows has to be below kAuthTableSize, because it is used directly as an
        // index.
        g_iAuthTypeToMd5[r.type] = r.method;
        g_iAuthTypeToMsg[r.type] = r.code;
    }
}

// An SDP counts as usable only when its audio part is flagged in use. A missing SDP and an SDP
// without audio both give null, so receivers only need to check for null.
SIP_SDP* Static_UsableSdp(int chn)
{
    SIP_SDP* sdp = LIBSIP_GetSdp(chn);
    return sdp != nullptr && sdp->a_use != 0 ? sdp : nullptr;
}

// Builds the call info for an incoming INVITE and gives it to the line layer. A null caller or
// callee number becomes the empty text. The SDP is copied by value only when its audio is in use;
// otherwise the zeroed SDP from the value-initialised info is passed on.
void Static_RecvInvite(int chn, const IPV4_ADDRESS& peer)
{
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvInvite]-- SipChn[%d]", chn);
    SYS_S2P_CALLINFO_T info{};
    copy_text(info.m_chCaller, LIBSIP_GetFromTel(chn) ? LIBSIP_GetFromTel(chn) : "");
    copy_text(info.m_chCallee, LIBSIP_GetToTel(chn) ? LIBSIP_GetToTel(chn) : "");
    SIP_SDP* sdp = LIBSIP_GetSdp(chn);
    if (sdp == nullptr)
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_WARNNING, -1, "[RecvInvite]-- SipChn[%d] SDP[NULL]", chn);
    else if (sdp->a_use == 0)
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_WARNNING, -1, "[RecvInvite]-- SipChn[%d] a_use=0", chn);
    else
        info.m_sSdpInfo = *sdp;
    info.m_iRingType = LIBSIP_GetAlertRingLevel(chn);
    info.m_iSipChn = chn;
    // Counted here. The BYE, CANCEL, 487, DISACK, failure and timeout paths undo this count when
    // the call ends.
    Static_CountUp();
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, -1, "[RecvInvite]-- SipChn[%d] ip[%s][%d] Caller[%s] Callee[%s], RingType[%d]",
              chn, peer.ip, peer.port, info.m_chCaller, info.m_chCallee, info.m_iRingType);
    User_S2POnNewCall(&info);
}

// Handles the answer to a REGISTER. A nonzero lifetime reports success and an expires of 0 reports
// unregistration. For example, with expires 3600 on a channel a record still holds, the handler
// reports E_REG_SUCC and then calls REG_OnGranted(chn, 3600).
void Static_RecvRegister(int chn)
{
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvRegister]-- SipChn[%d]", chn);
    int expires = LIBSIP_GetExpires(chn);
    const char* date = LIBSIP_GetSipDate(chn);
    // An empty Date header is handled like a missing one, so REG_OnReport gets null in both cases.
    if (date != nullptr && date[0] == '\0') date = nullptr;
    // Read before the report, because REG_OnReport can make the record give up its channel; the
    // lookup at the next step then sees the state after the report.
    const bool held = User_GetByRegChn(chn) != nullptr;
    REG_OnReport(chn, expires != 0 ? E_REG_SUCC : E_REG_UNREGISTER, date);
    if (User_GetByRegChn(chn) != nullptr) {
        if (expires != 0) REG_OnGranted(chn, expires);
        return;
    }
    // The record let go of its channel in the report (a removal, whatever lifetime the server
    // named in its answer) and released it, count and all: counting it here again would make
    // the count drift with every removal.
    if (held) return;
    // This channel was never held by a record. It is freed and counted down only when the answer
    // ended the registration; with a nonzero lifetime it is left open.
    if (expires == 0) {
        Static_Free(chn);
        Static_CountDown();
    }
}

// The bodies a line reads in a far end's INFO: its floor texts and a phone's keys. An INFO with
// any other body is refused naming these, so the phone can send its keys another way instead of
// the line dropping them unseen.
constexpr char kInfoBodies[] = "text/plain, application/dtmf-relay, application/dtmf";

// Compares without regard to case, and only works if want is lowercase. Lengths must match
// exactly, so a type with parameters such as ";charset=..." does not match. For example,
// "Application/DTMF" matches "application/dtmf", but "application/dtmf-relay" does not, because
// the lengths are 22 and 16.
bool Static_IsType(std::string_view got, std::string_view want)
{
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(got[i])) != want[i]) return false;
    return true;
}

// A phone's key by INFO, answered 200 whether or not its body names one key.
void Static_RecvKeyInfo(int chn, bool relay)
{
    // strlen needs LIBSIP_GetInfo to return a non-null text here. A decoder result of 0 means one
    // key was found and is passed on; any other result is only logged.
    const char* text = LIBSIP_GetInfo(chn);
    const int length = static_cast<int>(std::strlen(text));
    char key = 0;
    if ((relay ? Dec_Sipinfo_DtmfRelay(text, length, &key) : Dec_Sipinfo_Dtmf(text, length, &key)) == 0)
        User_S2POnGetKeySipInfo(chn, key);
    else
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1, "[SipManRecvSipInfo]-- SipChn[%d] 按键INFO[%s]无法识别", chn, text);
    // Data type 0 makes the 200 go out without a body.
    LIBSIP_SetDataType(chn, 0);
    LIBSIP_Send(C_INFO_OK, chn);
}

// Handles an incoming INFO in this order: key bodies, text bodies, call-info bodies, channels that
// User_CheckNotifySipChn reports as 0, other bodies (answered 415), and empty bodies (answered
// 200).
void Static_RecvInfo(int chn)
{
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvSipInfo]-- SipChn[%d]", chn);
    if (chn < 0) {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1, "[SipManRecvSipInfo] SipChn [%d] Error\n", chn);
        return;
    }
    // Kind 4 is the same data type that SipMan_SendSipInfo sets for text INFO.
    const int kind = LIBSIP_GetDataType(chn);
    const std::string_view type = LIBSIP_GetContentType(chn);
    const bool relay = Static_IsType(type, "application/dtmf-relay");
    // The relay type is tested first. The plain "application/dtmf" check cannot match a relay
    // body, because the lengths differ.
    if (kind == 4 && (relay || Static_IsType(type, "application/dtmf"))) {
        Static_RecvKeyInfo(chn, relay);
        return;
    }
    // A text body without a type is taken as the text it looks like.
    if (kind == 4 && (type.empty() || Static_IsType(type, "text/plain"))) {
        User_S2POnGetTextSipInfoDtmf(chn, LIBSIP_GetInfo(chn));
        LIBSIP_SetDataType(chn, 0);
        LIBSIP_Send(C_INFO_OK, chn);
        return;
    }
    // In the call-info path the line layer answers the INFO itself, so nothing is sent here.
    SIP_CALL_INFO* ci = LIBSIP_GetCallInfo(chn);
    if (ci != nullptr) {
        User_S2POnGetTextSipInfo(ci, chn);
        return;
    }
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1, "LIBSIP_GetCallInfo return NULL c_iSipChn :[%d]!!!", chn);
    // On this path no answer is sent: the channel's XML is freed, and the channel too unless a
    // module holds it.
    if (User_CheckNotifySipChn(chn) == 0) {
        LIBSIP_FreeXml(chn);
        Static_Free(chn);
        return;
    }
    // Any data type other than 0 that got this far is a body not read above. It is refused with
    // 415, and the Accept header lists kInfoBodies.
    if (kind != 0) {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_WARNNING, -1, "[SipManRecvSipInfo]-- SipChn[%d] 不支持的INFO消息体[%s]", chn,
                  LIBSIP_GetContentType(chn));
        LIBSIP_SetAccept(chn, kInfoBodies);
        SipMan_SendError(chn, SIP_RESPONSE_MSG_415_UNSUPPORTED_MEDIA_TYPE, -1);
        return;
    }
    // An INFO without a body on a call (a keep-alive, or a floor message a switch stripped) is
    // answered like any other, or the far end would repeat it and count the call as gone.
    LIBSIP_SetDataType(chn, 0);
    LIBSIP_Send(C_INFO_OK, chn);
}

// Handles an incoming NOTIFY. A "refer" event, matched without regard to case, goes to the refer
// handler; any other event, or none, goes to the general one. Both cases are answered 200 before
// the channel check.
void Static_RecvNotify(int chn)
{
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvNotify]-- SipChn[%d]", chn);
    const char* event = LIBSIP_GetEvent(chn);
    if (event != nullptr && strcasecmp(event, "refer") == 0)
        User_S2POnNotifyRefer(chn, LIBSIP_GetXml(chn));
    else
        User_S2POnNotify(chn, LIBSIP_GetXml(chn));
    LIBSIP_Send(C_NOTIFY_OK, chn);
    if (User_CheckNotifySipChn(chn) == 0) {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_WARNNING, -1, "[SipManRecvNotify]-- reset chn %d", chn);
        // Static_Free still keeps a channel held by a registration record or the OPTIONS
        // supervision.
        Static_Free(chn);
    }
}

// The stack is given the credentials of the line that owns the channel, for a challenge to its
// request of the type: the line, or null when none owns it.
USER_INFO_T* Static_GiveAuthor(int chn, AUTH_MSG_TYPE_E type)
{
    // A type outside the tables gives null, the same as having no owner, so neither table is ever
    // indexed with it.
    if (type < 0 || type >= kAuthTableSize) return nullptr;
    // A challenged REGISTER is matched to its line through the registration channel; any other
    // request is matched through the call's channel.
    USER_INFO_T* user = type == E_REGISTER ? User_GetByRegChn(chn) : User_GetBySipChn(chn);
    if (user == nullptr) return nullptr;
    AUTH_ELEMENT_T auth{};
    auth.m_iAuthMethod = g_iAuthTypeToMd5[type];
    // Name and password are copied into a zeroed element, so the stack gets terminated texts even
    // when a field is empty.
    copy_text(auth.m_chUserName, user->m_sRegInfo.m_chRegName);
    copy_text(auth.m_chPasswd, user->m_sRegInfo.m_chRegPwd);
    LIBSIP_SetAuthor(chn, &auth);
    return user;
}

// A digest challenge: the credentials of the line that owns the challenged request.
int Static_RecvAuthor(int chn)
{
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvAuthor]-- SipChn[%d]", chn);
    // Returns -1 without sending when no line owns the channel. Otherwise it returns the result of
    // resending the request under the table's code.
    AUTH_MSG_TYPE_E type = LIBSIP_GetAuthType(chn);
    USER_INFO_T* user = Static_GiveAuthor(chn, type);
    if (user == nullptr) return -1;
    // Value 1 is the data type Static_SetSdp sets before attaching an SDP. A REGISTER keeps the
    // data type it was sent with.
    if (type != E_REGISTER) LIBSIP_SetDataType(chn, 1);
    LIBSIP_SetChnType(chn, 0);
    // The password never goes to a log or the console.
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, user->m_iUserChn,
              "[RecvAuthor]-- c_iSipChn[%d], eAuthType[%d], MsgType[%d], UserName[%s], UserPwd[%s]", chn, type,
              g_iAuthTypeToMsg[type], user->m_sRegInfo.m_chRegName, kMaskedPassword);
    return LIBSIP_Send(g_iAuthTypeToMsg[type], chn);
}

// Handles a final failure answer. The line layer sees it first; when that returns 0 the
// registration is told. A 423 goes to REG_OnIntervalTooBrief with the server's Min-Expires, and a
// failure is reported only if that call returns nonzero. For example, a 423 with Min-Expires 600
// whose retry REG_OnIntervalTooBrief accepts (returns 0) reports no failure. The channel is freed
// and counted down in every case.
void Static_RecvError(int chn)
{
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvError]-- SipChn[%d]", chn);
    sip_code_method reason = LIBSIP_GetErrorCause(chn);
    sip_code_method method = LIBSIP_GetCseqMethod(chn);
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, -1, "[SipManRecvError]-- SipChn[%d] ErrorCause[%d] CseqMethod[%d]", chn, reason,
              method);
    if (User_S2POnCallFailed(chn, reason, method) == 0) {
        // A 423 names the least lifetime the server takes: the registration asks again with it.
        if (reason != SIP_RESPONSE_MSG_423_INTERVAL_TOO_BRIEF || REG_OnIntervalTooBrief(chn, LIBSIP_GetMinExpires(chn)) != 0)
            REG_OnReport(chn, E_REG_FAIL, nullptr);
    }
    Static_Free(chn);
    Static_CountDown();
}

void Static_RecvInfoOk(int chn)
{
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvInfo200OK]-- SipChn[%d]", chn);
    // Data type 4 on the channel means the answered INFO was a text that SipMan_SendSipInfo sent.
    if (LIBSIP_GetDataType(chn) == 4) {
        User_S2POnGetTextSipInfoOkDtmf(LIBSIP_GetInfo(chn), chn);
        return;
    }
    SIP_CALL_INFO* ci = LIBSIP_GetCallInfo(chn);
    if (ci != nullptr)
        User_S2POnGetTextSipInfoOk(ci, chn);
    else
        User_S2POnGetTextSipInfoOkNoCallInfo(chn);
}

// The SDP is passed on even when null. The ACK goes out unless the line layer returns -1, and it
// has no body because of data type 0.
void Static_RecvReInviteOk(int chn)
{
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvReInviteOK]-- SipChn[%d]", chn);
    SIP_SDP* sdp = LIBSIP_GetSdp(chn);
    if (sdp == nullptr)
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1, "[RecvReInviteOK]-- SipChn[%d] pSipSdp[NULL]", chn);
    else
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, -1, "[RecvReInviteOK]-- SipChn[%d] SDP[%s:%d] CodeType[%d]", chn,
                  sdp->a_addr.ip, sdp->a_addr.port, sdp->a_coders[0]);
    if (User_S2POnReInviteOK(chn, sdp) != -1) {
        LIBSIP_SetDataType(chn, 0);
        LIBSIP_Send(C_ACK, chn);
    }
}

void Static_RecvReInvite(int chn)
{
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvReInvite]-- SipChn[%d]", chn);
    SIP_SDP* sdp = LIBSIP_GetSdp(chn);
    // fax_use 2 marks a fax re-offer; SipMan_SendReInvite treats the same value as fax when it
    // answers with its own re-offer.
    if (sdp != nullptr && std::strstr(sdp->a_content, "X-fax") != nullptr) sdp->fax_use = 2;
    User_S2POnReInvite(chn, sdp);
}

// Message codes that end a call or transaction free the channel and count it down. Codes the line
// layer may decline (CANCEL) free it only when accepted. Unknown codes free it without changing
// the count.
void Static_Dispatch(int type, int chn, int data_type)
{
    switch (type) {
    case C_REG_OK: Static_RecvRegister(chn); return;
    // Never reached from SipManRecvMsgFromSip, which sends INVITE to Static_RecvInvite with the
    // peer address.
    case C_INVITE: return;  // handled by the caller, which has the peer address
    case C_RING:
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvRing]-- SipChn[%d]", chn);
        // Only a provisional answer that carries an SDP itself is early media: the stack keeps
        // the last SDP it received, so a 180 after a 183 would otherwise look like one.
        User_S2POnRing(chn, data_type == 1 ? Static_UsableSdp(chn) : nullptr);
        return;
    case C_ANSWER:
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvAnswer]-- SipChn[%d]", chn);
        User_S2POnAnswer(chn, Static_UsableSdp(chn));
        return;
    case C_ACK:
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvAck]-- SipChn[%d]", chn);
        User_S2POnAck(chn, Static_UsableSdp(chn));
        return;
    case C_INFO: Static_RecvInfo(chn); return;
    case C_BYE:
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvBye]-- SipChn[%d]", chn);
        // A BYE no line owns has been answered 481: its channel is freed all the same, or a
        // stray dialog would hold a stack channel for good.
        User_S2POnHangUp(chn);
        // Counted down right after the free; the count drops even when Static_Free keeps a held
        // channel.
        Static_Free(chn);
        Static_CountDown();
        return;
    case C_CANCEL:
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvCancel]-- SipChn[%d]", chn);
        // The stack has answered the CANCEL and ended the call: the channel is done with.
        if (User_S2POnCancel(chn) != -1) {
            Static_Free(chn);
            Static_CountDown();
        }
        return;
    case C_487:
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecv487]-- SipChn[%d]", chn);
        // A 487 is reported as a call failure with the request method from the CSeq, then ended
        // like any other failure.
        User_S2POnCallFailed(chn, SIP_RESPONSE_MSG_487_REQUEST_TERMINATED, LIBSIP_GetCseqMethod(chn));
        Static_Free(chn);
        Static_CountDown();
        return;
    case C_REINVITE: Static_RecvReInvite(chn); return;
    case C_REINVITE_OK: Static_RecvReInviteOk(chn); return;
    case C_NOTIFY: Static_RecvNotify(chn); return;
    case C_CHALLENGE: Static_RecvAuthor(chn); return;
    case C_UPDATE:
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvUpdate]-- SipChn[%d]", chn);
        User_S2POnUpdate(chn);
        return;
    case C_OPTIONS:
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, -1, "sipchn[%d] recv option ", chn);
        // OPTIONS is always answered 200, whatever the channel state.
        LIBSIP_Send(C_OPTIONS_OK, chn);
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, -1, "sipchn[%d] send PROCESS_CC_OPTIONS_OK ", chn);
        if (User_CheckNotifySipChn(chn) == 0) Static_Free(chn);
        return;
    // Only logged: freeing is left to SipMan_SendBye.
    case C_BYE_OK: MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, -1, "[RecvBye200OK]-- SipChn[%d]", chn); return;
    case C_DISACK:
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvDisAck]-- SipChn[%d]", chn);
        User_S2POnDisAck(chn);
        // Only an INVITE the gateway refused (or the stack refused for it) ends this way: it
        // was counted when it came and has left the count at no other step.
        Static_Free(chn);
        Static_CountDown();
        return;
    case C_FAILURE: Static_RecvError(chn); return;
    // The channel stays with the supervision, which Static_NoteOptionChn has recorded, and is not
    // freed here.
    case C_OPTIONS_OK: OPT_Recv200OK(chn); return;
    case C_INFO_OK: Static_RecvInfoOk(chn); return;
    case C_PUBLISH_OK:
        // Ends the channel that SipMan_SendPublish created and counted.
        Static_Free(chn);
        Static_CountDown();
        return;
    case C_TIMEOUT:
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[SipManRecvTimeOut]-- SipChn[%d]", chn);
        // The timed-out request's method goes to the line layer before the channel is freed.
        User_S2POnTimeOut(chn, LIBSIP_GetCseqMethod(chn));
        Static_Free(chn);
        Static_CountDown();
        return;
    default:
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_WARNNING, -1, "-- Recv No-Have-To-Deal Sip Mesg, Default Deal  iSipChn:%d ", chn);
        // Freed but not counted down, since it is not known whether this channel was ever counted.
        Static_Free(chn);
        return;
    }
}

// A sender's refusal of a channel below 0, logged as "<name>-- <arg> < 0".
bool Static_Refused(int chn, int line, const char* name, const char* arg)
{
    if (chn >= 0) return false;
    // line is the user channel the log entry is filed under; -1 files it under none.
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, line, "%s-- %s < 0", name, arg);
    return true;
}

// A message without body, logged under the sender's name; the send's result.
int Static_SendBare(int chn, int code, int line, const char* name)
{
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "%s-- SipChn[%d]", name, chn);
    // Data type 0 keeps a body or SDP set for an earlier message on the same channel out of this
    // one.
    LIBSIP_SetDataType(chn, 0);
    return LIBSIP_Send(code, chn);
}

int Static_SetSdp(int chn, SIP_SDP* sdp)
{
    // The data type is set before the SDP, in the same order SipMan_SendInvite uses. A null SDP is
    // passed on to the stack as it is.
    LIBSIP_SetDataType(chn, 1);
    return LIBSIP_SetSdp(chn, sdp);
}

}  // namespace

namespace {
struct SwitchHost {
    // Each softswitch slot starts in the address state with no error text; SipMan_ResolveSwitches
    // keeps the state and error up to date.
    SWITCH_HOST_STATE_E state = E_SWITCH_HOST_ADDRESS;
    char why[128] = "";
};
SwitchHost s_sSwitchHost[kMaxSwitchAddr];
}  // namespace

// Resolves each configured softswitch host name and writes the result into the server address in
// g_sSysCfgInfo. LIBSIP_Resolve gives 1 for resolved, 0 for pending and any other value for
// failure. A new address or a changed error is logged once, not on every pass.
void SipMan_ResolveSwitches()
{
    SYS_SIP_SERVER_T& sw = g_sSysCfgInfo.m_sSysServer;
    for (int i = 0; i < kMaxSwitchAddr; ++i) {
        SwitchHost& h = s_sSwitchHost[i];
        const char* host = sw.m_chServerHost[i];
        // A softswitch given no host keeps what the working configuration holds.
        if (host[0] == '\0') {
            h.state = E_SWITCH_HOST_ADDRESS;
            continue;
        }
        IPV4_ADDRESS& addr = sw.m_sServerAddr[i];
        // Resolution works on a copy, so the configured address changes only through the explicit
        // copies and clears below.
        IPV4_ADDRESS got = addr;
        char why[sizeof h.why];
        const int r = LIBSIP_Resolve(host, &got, why, sizeof why);
        if (r == 1) {
            // The address is copied, and logged, only when it changed or when the host is coming
            // back from a pending or failed state. A host given as the same literal IP is not
            // logged.
            if (h.state != E_SWITCH_HOST_ADDRESS || std::strcmp(addr.ip, got.ip) != 0) {
                if (std::strcmp(host, got.ip) != 0)
                    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, -1, "[SwitchHost]-- IP_SWITCH_%d %s is %s", i, host, got.ip);
                copy_text(addr.ip, got.ip);
            }
            h.state = E_SWITCH_HOST_ADDRESS;
        } else if (r == 0) {
            // A name asked again after a failure has no address meanwhile; one whose address is
            // refreshed keeps it (the resolver serves it on).
            if (h.state != E_SWITCH_HOST_ADDRESS) addr.ip[0] = '\0';
            // A pending result after a failure keeps the unresolved state. A later failure with
            // the same error text then logs nothing.
            if (h.state != E_SWITCH_HOST_UNRESOLVED) h.state = E_SWITCH_HOST_PENDING;
        } else {
            // Logged on the first failure and whenever the error text changes. The cleared address
            // makes requests to this switch fail.
            if (h.state != E_SWITCH_HOST_UNRESOLVED || std::strcmp(h.why, why) != 0)
                MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1,
                          "[SwitchHost]-- IP_SWITCH_%d %s does not resolve: %s; requests to it fail", i, host, why);
            copy_text(h.why, why);
            addr.ip[0] = '\0';
            h.state = E_SWITCH_HOST_UNRESOLVED;
        }
    }
}

SWITCH_HOST_STATE_E SipMan_SwitchHostState(int n, const char** why)
{
    // An out-of-range slot reports the address state and leaves *why unchanged.
    if (n < 0 || n >= kMaxSwitchAddr) return E_SWITCH_HOST_ADDRESS;
    if (why != nullptr) *why = s_sSwitchHost[n].why;
    return s_sSwitchHost[n].state;
}

// Must run before any send. The stack gets 4 channels per line plus 4: for example, 8 lines gives
// 36, which is also stored as m_iChnTotal. The callbacks are installed only after
// LIBSIP_ConfigInfo succeeds, so a failure returns -1 with none of them registered.
int SipMan_Init()
{
    EncodeInit();
    const int lines = g_iUse_Chn_Max;
    LIBSIP_CFG_INFO_T cfg{};
    copy_text(cfg.m_chStackHost, g_sSysCfgInfo.m_sDevEnv.m_chLocalIP);
    cfg.m_iStackPort = g_sSysCfgInfo.m_sSysServer.m_iLocalSipPort;
    copy_text(cfg.m_chDefaultHost, g_sSysCfgInfo.m_sSysServer.m_sServerAddr[0].ip);
    cfg.m_iDefaultPort = g_sSysCfgInfo.m_sSysServer.m_sServerAddr[0].port;
    cfg.m_iSipMaxArray = 4 * lines + 4;
    g_sStatisticInfo.m_sSipChn.m_iChnTotal = cfg.m_iSipMaxArray;
    cfg.m_iLogLevel = 4;
    cfg.m_iEnableResetChnPromptly = 1;
    cfg.m_iDisableSessionTimer = 1;
    cfg.m_iSessionExpires = 3600;
    cfg.m_iMinSe = 90;
    cfg.m_eSourceAddrType = E_SRCADDR_SOCKET;
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, -1, "LocalSip[%s:%d], RemoteSip[%s:%d], SipMaxArray[%d] ", cfg.m_chStackHost,
              cfg.m_iStackPort, cfg.m_chDefaultHost, cfg.m_iDefaultPort, cfg.m_iSipMaxArray);

    LIBSIP_REPORT_MSG_T report{};
    // These flags choose which received requests the stack reports up through the callback.
    report.m_iInvite = report.m_iUpdate = report.m_iRefer = report.m_iBye = report.m_iCancel = report.m_iInfo =
        report.m_iNotify = 1;
    if (LIBSIP_ConfigInfo(&cfg) < 0) {
        // Saved right away, because the log call that follows may change errno.
        const int why = errno;   // the socket's, when the port could not be had
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1, "LIBSIP_ConfigInfo Failed");
        std::fprintf(stderr, "the gateway's SIP port %s:%d (TB_INI LOCAL_SIP_PORT) cannot be used: %s\n",
                     cfg.m_chStackHost, cfg.m_iStackPort,
                     cfg.m_iStackPort > 0 && cfg.m_iStackPort <= 65535 ? std::strerror(why) : "not a port");
        return -1;
    }
    LIBSIP_SetMessageUp(&report);
    LIBSIPUpInit(SipManRecvMsgFromSip);
    LIBSIP_SetLogFunc([](const char* text) { MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1, "[SipStack]-- %s", text); });
    LIBSIP_SetCallerCheck(User_TakesCallsFrom);
    LIBSIP_SetCalleeCheck(User_TakesCallsTo);
    Static_FillAuthTables();
    // The OPTIONS list and the open-channel count are reset so that a repeat init starts from
    // nothing.
    for (int& c : s_iOptionChn) c = -1;
    g_sStatisticInfo.m_sSipChn.m_iChnCur = 0;
    // The success address starts as server 0, so INVITE and PUBLISH have a destination before any
    // registration succeeds.
    SipMan_SetSuccessSwitchAddr(&g_sSysCfgInfo.m_sSysServer.m_sServerAddr[0]);
    return 0;
}

// Entry point for every message the stack reports. A channel with no user host is answered 503 and
// freed without being counted down. The host is copied before dispatch, so handlers work on a
// stable copy.
void SipManRecvMsgFromSip(int iType, int iSipChn, int iDataType)
{
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_SYSTEM, -1, "[RecvMsgFromSip]-- Type[%d], SipChn[%d], iDataType[%d]", iType, iSipChn,
              iDataType);
    const IPV4_ADDRESS* host = LIBSIP_GetUserHost(iSipChn);
    if (host == nullptr) {
        LIBSIP_SetDisReason(iSipChn, SIP_RESPONSE_MSG_503);
        LIBSIP_Send(C_FAILURE, iSipChn);
        Static_Free(iSipChn);
        return;
    }
    const IPV4_ADDRESS peer = *host;
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, -1, "[RecvMsgFromSip]-- Type[%d], SipChn[%d], ip[%s],port[%d]", iType, iSipChn,
              peer.ip, peer.port);
    if (iType == C_INVITE)
        Static_RecvInvite(iSipChn, peer);
    else
        Static_Dispatch(iType, iSipChn, iDataType);
}

// Resets the channel unconditionally, without Static_Free's hold check and without changing the
// count.
int SipMan_ResetChn(int iSipChn)
{
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_WARNNING, -1, "[SipMan_ResetChn] reset sipchn[%d]", iSipChn);
    LIBSIP_ResetChn(iSipChn);
    return 0;
}

// For a channel the caller counted: reset plus one count down. A negative channel gives -1 with
// nothing done.
int SipMan_ReleaseChn(int iSipChn)
{
    if (iSipChn < 0) return -1;
    SipMan_ResetChn(iSipChn);
    Static_CountDown();
    return 0;
}

int SipMan_SendError(int iSipChn, sip_code_method reason, int line)
{
    if (Static_Refused(iSipChn, line, "[SIPMAN_SendError]", "iSipChn")) return -1;
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SIPMAN_SendError]-- SipChn[%d] Reason[%d]", iSipChn, reason);
    // The reason is stored on the channel first, because the C_FAILURE send reads it from there.
    LIBSIP_SetDisReason(iSipChn, reason);
    return LIBSIP_Send(C_FAILURE, iSipChn);
}

// A null text is sent as an empty INFO. Data type 4 is what Static_RecvInfoOk checks when the 200
// comes back.
int SipMan_SendSipInfo(int iSipChn, const char* text, int line)
{
    if (iSipChn < 0) return -1;
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SipMan_SendSipInfo]-- SipChn[%d] Info[%s]", iSipChn, text ? text : "");
    LIBSIP_SetDataType(iSipChn, 4);
    LIBSIP_SetInfo(iSipChn, text ? text : "");
    return LIBSIP_Send(C_INFO, iSipChn);
}

int SipMan_SendRing(int iSipChn, int line)
{
    return Static_SendBare(iSipChn, C_RING, line, "[SipMan_SendRing]");
}

int SipMan_SendAnswer(int iSipChn, SIP_SDP* sdp, int line)
{
    // A null SDP skips the flags and is passed to the stack as it is; there is no check on the
    // channel.
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SipMan_SendAnswer]-- SipChn[%d]", iSipChn);
    // The direction is the line's mirror of the offer (a send-only offer is answered
    // receive-only), so it is passed on as given.
    if (sdp != nullptr) {
        sdp->a_use = 1;
        sdp->a_conten_nouse = 1;
    }
    Static_SetSdp(iSipChn, sdp);
    return LIBSIP_Send(C_ANSWER, iSipChn);
}

int SipMan_SendAck(int iSipChn, int line)
{
    if (Static_Refused(iSipChn, line, "[SIPMAN_SendAck]", "SipChn")) return -1;
    return Static_SendBare(iSipChn, C_ACK, line, "[SIPMAN_SendAck]");
}

// Returns 0 whatever the send returns. The channel is freed and counted down only when
// User_S2POnBye200OK does not return -1.
int SipMan_SendBye(int iSipChn, int line)
{
    if (Static_Refused(iSipChn, line, "[SendBye]", "iSipChn")) return -1;
    // The channel is let go of right after the BYE: the stack keeps the line's credentials with
    // the BYE, to send it again if the far end challenges it (the line is idle by then).
    Static_GiveAuthor(iSipChn, E_BYE);
    Static_SendBare(iSipChn, C_BYE, line, "[SendBye]");
    if (User_S2POnBye200OK(iSipChn) != -1) {
        Static_Free(iSipChn);
        Static_CountDown();
    }
    return 0;
}

// Sends a BYE only: no credentials are given to the stack and the channel is neither freed nor
// counted down. The result is the send's.
int SipMan_SendByeOnly(int iSipChn, int line)
{
    if (Static_Refused(iSipChn, line, "[SendBye]", "iSipChn")) return -1;
    return Static_SendBare(iSipChn, C_BYE, line, "[SendBye]");
}

int SipMan_SendBye200OK(int iSipChn, int line)
{
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SipMan_SendBye200OK]-- SipChn[%d]", iSipChn);
    // No check on the channel; a negative value goes straight to the stack.
    return LIBSIP_Send(C_BYE_OK, iSipChn);
}

// Returns 0 once the channel is accepted. The channel stays open here.
int SipMan_SendCancel(int iSipChn, int line)
{
    if (Static_Refused(iSipChn, line, "[SIPMAN_SendCancel]", "iSipChn")) return -1;
    Static_SendBare(iSipChn, C_CANCEL, line, "[SIPMAN_SendCancel]");
    return 0;
}

int SipMan_SendReInviteOK(int iSipChn, SIP_SDP* sdp, int line)
{
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SipMan_SendReInviteOK]-- SipChn[%d]", iSipChn);
    // The caller's SDP is changed in place before the stack copies it.
    if (sdp != nullptr) {
        sdp->a_use = 1;
        sdp->a_conten_nouse = 1;
    }
    Static_SetSdp(iSipChn, sdp);
    LIBSIP_Send(C_REINVITE_OK, iSipChn);
    return 0;
}

// Builds the outgoing re-offer from the caller's SDP, which is left untouched. SENDONLY gives a
// fresh SDP with only the codecs, the local IP, port 10000 and send-only. fax_use 1 turns audio
// and video off. Any other case becomes sendrecv; with fax_use 2 it also puts the line's codec
// first and adds the fax attributes.
int SipMan_SendReInvite(int iSipChn, SIP_SDP* sdp, sdp_media media, int line)
{
    if (sdp == nullptr) return -1;
    SIP_SDP out = *sdp;
    if (media == SENDONLY) {
        // A fresh offer of the given codecs from the board's own address.
        out = SIP_SDP{};
        std::memcpy(out.a_coders, sdp->a_coders, sizeof out.a_coders);
        copy_text(out.a_addr.ip, g_sSysCfgInfo.m_sDevEnv.m_chLocalIP);
        out.a_addr.port = 10000;
        out.a_media = SENDONLY;
    } else if (sdp->fax_use == 1) {
        out.a_use = 0;
        out.v_use = 0;
    } else {
        out.a_media = SENDRECV;
        if (sdp->fax_use == 2) {
            // A negative codec from User_GetUseCoder keeps the offered first codec.
            int coder = User_GetUseCoder(iSipChn);
            if (coder >= 0) out.a_coders[0] = coder;
            copy_text(out.a_content, "a=X-fax\r\na=ecan:fb on -\r\na=SilcenceSupp:off - - - -\r\n");
        }
    }
    // For example, a SENDONLY re-offer keeps a_use 0 from the zeroed SDP, and a fax_use 1 copy
    // keeps the 0 set above; every other re-offer is marked audio in use.
    if (media != SENDONLY && sdp->fax_use != 1) out.a_use = 1;
    out.a_conten_nouse = 1;
    Static_SetSdp(iSipChn, &out);
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SendReInvite]-- SipChn[%d] SdpMedia[%d] SDP[%s:%d] CodeType[%d]", iSipChn,
              out.a_media, out.a_addr.ip, out.a_addr.port, out.a_coders[0]);
    LIBSIP_Send(C_REINVITE, iSipChn);
    return 0;
}

// line is the user channel. Returns the new channel, which is also written to *out and counted
// before any setup, or -1 with nothing created. The INVITE goes to g_sSuccSwitchAddr. If setting
// that host fails the error is only logged and the INVITE is still sent.
int SipMan_SendInvite(int* out, const char* caller, const char* callee, SIP_SDP* sdp, int ptime, int line)
{
    USER_INFO_T* user = User_GetByUserChn(line);
    if (user == nullptr || out == nullptr || caller == nullptr || callee == nullptr || sdp == nullptr) {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, line, "[SendInvite]--  入参错误");
        return -1;
    }
    int chn = LIBSIP_CreatChn(-1);
    if (chn < 0) {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, line, "[SendInvite]--  LIBSIP_CreatChn通道申请失败, Return");
        return -1;
    }
    Static_CountUp();
    *out = chn;
    LIBSIP_SetFromTel(chn, caller);
    LIBSIP_SetToTel(chn, callee);
    LIBSIP_SetDataType(chn, 1);
    // A half-duplex line adds the call-info text; full duplex sends none.
    if (user->m_eCallMode == E_MODE_HALF) {
        SIP_CALL_INFO ci{};
        ci.use = 1;
        copy_text(ci.content, "callmode=half-duplex");
        LIBSIP_SetCallInfo(chn, &ci);
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SendInvite]--  半双工呼叫");
    } else {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SendInvite]--  全双工呼叫");
    }
    // The caller's SDP is changed in place: audio in use, sendrecv and the given ptime.
    sdp->a_use = 1;
    sdp->a_conten_nouse = 1;
    sdp->a_media = SENDRECV;
    sdp->a_ptime = ptime;
    LIBSIP_SetSdp(chn, sdp);
    LIBSIP_SetRPORT(chn, g_sSysCfgInfo.m_iRPORT);
    if (LIBSIP_SetUserHost(chn, &g_sSuccSwitchAddr) < 0)
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, line, "Register SoftSwitch Address ERROR");
    LIBSIP_Send(C_INVITE, chn);
    return chn;
}

// Reuses iRegChn, or creates and counts a new channel when it is negative. A non-null server
// becomes g_sCurSwitchAddr before the send. An empty or null number gives -1 before any channel is
// created.
int SipMan_SendRegister(int iRegChn, int expires, const char* tel, const IPV4_ADDRESS* server, int line)
{
    const IPV4_ADDRESS* shown = server ? server : &g_sCurSwitchAddr;
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_DEBUG, line,
              "[SendRegister]-- iRegChn[%d], iRegExpires[%d], pchRegTel[%s], pRegAddr[%s:%d], rport[%d]", iRegChn, expires,
              tel ? tel : "", shown->ip, shown->port, g_sSysCfgInfo.m_iRPORT);
    if (tel == nullptr || tel[0] == '\0') return -1;
    LIBSIP_SetSbcAddr(shown);
    int chn = iRegChn;
    if (chn < 0) {
        chn = LIBSIP_CreatChn(-1);
        if (chn < 0) {
            MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, line, "[SendRegister]--  LIBSIP_CreatChn通道申请失败, Return");
            return -1;
        }
        Static_CountUp();
    }
    LIBSIP_SetRPORT(chn, g_sSysCfgInfo.m_iRPORT);
    LIBSIP_SetChnType(chn, 0);
    LIBSIP_SetFromTel(chn, tel);
    LIBSIP_SetToTel(chn, tel);
    LIBSIP_SetExpires(chn, expires);
    SIP_USER_AGENT ua{};
    ua.use = 1;
    copy_text(ua.content, kUserAgent);
    LIBSIP_SetUserAgent(chn, &ua);
    // Later registrations that pass a null server go to this address.
    if (server != nullptr) g_sCurSwitchAddr = *server;
    LIBSIP_SetUserHost(chn, &g_sCurSwitchAddr);
    LIBSIP_SetDataType(chn, 0);
    LIBSIP_Send(C_REGISTER, chn);
    LIBSIP_SetSbcAddr(&g_sCurSwitchAddr);
    return chn;
}

// An expires of 0 on the existing channel ends the registration, and the answer comes back through
// Static_RecvRegister. A negative channel returns 0 without sending, since there is nothing to
// end.
int SipMan_SendUnRegister(int iRegChn, const char* tel, const IPV4_ADDRESS* server, int line)
{
    const IPV4_ADDRESS* shown = server ? server : &g_sCurSwitchAddr;
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SendUnRegister]iRegChn[%d], pchRegTel[%s], pRegAddr[%s:%d]", iRegChn,
              tel ? tel : "", shown->ip, shown->port);
    if (tel == nullptr || tel[0] == '\0') return -1;
    if (iRegChn < 0) return 0;
    LIBSIP_SetRPORT(iRegChn, g_sSysCfgInfo.m_iRPORT);
    if (server != nullptr) g_sCurSwitchAddr = *server;
    LIBSIP_SetUserHost(iRegChn, &g_sCurSwitchAddr);
    LIBSIP_SetExpires(iRegChn, 0);
    LIBSIP_SetDataType(iRegChn, 0);
    LIBSIP_Send(C_REGISTER, iRegChn);
    return iRegChn;
}

// The channel, new or given, is recorded so that Static_Free keeps it. It is never counted, so no
// handler counts it down.
int SipMan_SendOption(int iSipChn, const IPV4_ADDRESS* server)
{
    int chn = iSipChn;
    if (chn < 0) {
        chn = LIBSIP_CreatChn(-1);
        if (chn < 0) {
            MULTI_LOG(E_LOG_FILE_CFG, LOG_LVL_ERROR, -1, "[SipMan_SendOption]-- SipChn Create Failed...");
            return -1;
        }
    }
    // Recorded before the send, so an answer dispatched during the send already finds the channel
    // protected.
    Static_NoteOptionChn(chn);
    if (server != nullptr) LIBSIP_SetUserHost(chn, server);
    LIBSIP_SetFromTel(chn, "Hello");
    LIBSIP_SetToTel(chn, "Hello");
    LIBSIP_SetDataType(chn, 0);
    LIBSIP_Send(C_OPTIONS, chn);
    return chn;
}

// Reads the ptime from the stack's current SDP for the channel; -1 only when no SDP exists.
int SipMan_GetRtpFrameSize(int iSipChn)
{
    SIP_SDP* sdp = LIBSIP_GetSdp(iSipChn);
    if (sdp == nullptr) {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1, "[SipMan_GetRtpFrameSize]-- Can not get sdp infomation");
        return -1;
    }
    return sdp->a_ptime;
}

// Returns -1 for null, or when a valid-looking address (IP text of 7 or more characters, port 0 or
// more) equals the current one. Any other address is copied and gives 0. For example, an empty IP
// with port 0 is always copied, even when it matches.
int SipMan_SetSuccessSwitchAddr(const IPV4_ADDRESS* addr)
{
    if (addr == nullptr) return -1;
    if (std::strlen(addr->ip) >= 7 && addr->port >= 0 && std::strcmp(addr->ip, g_sSuccSwitchAddr.ip) == 0 &&
        addr->port == g_sSuccSwitchAddr.port)
        return -1;
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, -1, "设置注册成功的软交换地址 OldAddress[%s:%d], NewAddress[%s:%d]",
              g_sSuccSwitchAddr.ip, g_sSuccSwitchAddr.port, addr->ip, addr->port);
    copy_text(g_sSuccSwitchAddr.ip, addr->ip);
    g_sSuccSwitchAddr.port = addr->port;
    return 0;
}

int SipMan_SendFaxReInviteOK(int iSipChn, const FAX_INFO* fax, int line)
{
    // The answer's SDP carries only the fax section; audio stays off because the SDP is zeroed.
    if (Static_Refused(iSipChn, line, "[SipMan_SendFaxReInviteOK]", "iSipChn") || fax == nullptr) return -1;
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SipMan_SendFaxReInviteOK]-- SipChn[%d] Fax[%s:%d]", iSipChn, fax->fax_addr.ip,
              fax->fax_addr.port);
    SIP_SDP sdp{};
    sdp.fax_use = 1;
    sdp.fax = *fax;
    sdp.a_conten_nouse = 1;
    Static_SetSdp(iSipChn, &sdp);
    return LIBSIP_Send(C_REINVITE_OK, iSipChn);
}

// Creates and counts a channel, then sends the line state as an XML PUBLISH to g_sSuccSwitchAddr.
// The request id runs 1 to 9999999 and then wraps: 9999999 % 9999999 + 1 = 1. The channel is ended
// when C_PUBLISH_OK arrives.
int SipMan_SendPublish(const char* tel, SYS_LINE_STATUS_E status, int line)
{
    if (tel == nullptr || tel[0] == '\0' || status < 0 || status >= 6) return -1;
    const int chn = LIBSIP_CreatChn(-1);
    if (chn < 0) {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, line, "[SipMan_SendPublish]--  LIBSIP_CreatChn通道申请失败, Return");
        return -1;
    }
    Static_CountUp();
    static int s_iPublishId = 0;
    s_iPublishId = s_iPublishId % 9999999 + 1;
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SipMan_SendPublish]-- SipChn[%d] Tel[%s] State[%s]", chn, tel,
              g_sPhoneStatusToSwitch[status]);
    std::array<char, 256> xml{};
    Composer m(xml.data(), xml.size());
    m.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<request id=\"").number(s_iPublishId).raw("\">\r\n");
    m.raw("<user_state><state>").raw(g_sPhoneStatusToSwitch[status]).raw("</state></user_state>\r\n</request>\r\n");
    // The XML did not fit the 256-byte buffer. The new channel, which no module holds, is reset
    // directly and its count undone.
    if (!m.ok()) {
        LIBSIP_ResetChn(chn);
        Static_CountDown();
        return -1;
    }
    LIBSIP_SetFromTel(chn, tel);
    LIBSIP_SetToTel(chn, tel);
    LIBSIP_SetUserHost(chn, &g_sSuccSwitchAddr);
    // Data type 2 makes the stack send the XML set next as the body.
    LIBSIP_SetDataType(chn, 2);
    LIBSIP_SetXmlInfo(chn, xml.data());
    LIBSIP_Send(C_PUBLISH, chn);
    return chn;
}

// Uses the same C_RING code as SipMan_SendRing; the attached SDP is what makes this a 183 with
// early media.
int SipMan_SendRing183(int iSipChn, SIP_SDP* sdp, int line)
{
    if (Static_Refused(iSipChn, line, "[SipMan_SendRing183]", "iSipChn") || sdp == nullptr) return -1;
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SipMan_SendRing183]-- SipChn[%d]", iSipChn);
    sdp->a_use = 1;
    sdp->a_conten_nouse = 1;
    Static_SetSdp(iSipChn, sdp);
    return LIBSIP_Send(C_RING, iSipChn);
}

// No check on the channel, so a negative value is passed to the stack.
int SipMan_SendRing182(int iSipChn, int line) { return Static_SendBare(iSipChn, C_RING182, line, "[SipMan_SendRing182]"); }

int SipMan_SendRefer(int iSipChn, const REFER_INFO* refer, int line)
{
    // The refer details are stored on the channel before the send, which reads them.
    if (Static_Refused(iSipChn, line, "[SipMan_SendRefer]", "iSipChn") || refer == nullptr) return -1;
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SipMan_SendRefer]-- SipChn[%d] ReferTel[%s]", iSipChn, refer->m_chReferTel);
    LIBSIP_SetDataType(iSipChn, 0);
    LIBSIP_SetReferInfo(iSipChn, refer);
    return LIBSIP_Send(C_REFER, iSipChn);
}

int SipMan_SendUpdate(int iSipChn, const char* from, int line)
{
    if (Static_Refused(iSipChn, line, "[SipMan_SendUpdate]", "iSipChn") || from == nullptr) return -1;
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SipMan_SendUpdate]-- SipChn[%d] From[%s]", iSipChn, from);
    // The From number on the channel is overwritten, so later messages on it carry the new number
    // too.
    LIBSIP_SetFromTel(iSipChn, from);
    LIBSIP_SetDataType(iSipChn, 0);
    return LIBSIP_Send(C_UPDATE, iSipChn);
}

// Answers with an SDP built from the given address and one codec, with audio in use.
int SipMan_SendUpdateOK(int iSipChn, const IPV4_ADDRESS* addr, int coder, int line)
{
    if (Static_Refused(iSipChn, line, "[SipMan_SendUpdateOK]", "iSipChn") || addr == nullptr) return -1;
    MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, line, "[SipMan_SendUpdateOK]-- SipChn[%d] SDP[%s:%d] CodeType[%d]", iSipChn, addr->ip,
              addr->port, coder);
    SIP_SDP sdp{};
    sdp.a_use = 1;
    sdp.a_conten_nouse = 1;
    sdp.a_coders[0] = coder;
    sdp.a_addr = *addr;
    Static_SetSdp(iSipChn, &sdp);
    return LIBSIP_Send(C_UPDATE_OK, iSipChn);
}

// No check on the channel, so a negative value is passed to the stack.
int SipMan_SendNotifyOK(int iSipChn, int line) { return Static_SendBare(iSipChn, C_NOTIFY_OK, line, "[SipMan_SendNotifyOK]"); }

// Only null is refused; the ip text and port are copied as given.
int SipMan_SetCurrentSwitchAddr(const IPV4_ADDRESS* addr)
{
    if (addr == nullptr) return -1;
    copy_text(g_sCurSwitchAddr.ip, addr->ip);
    g_sCurSwitchAddr.port = addr->port;
    return 0;
}

const char* SipMan_GetCurSwitchIP() { return g_sCurSwitchAddr.ip; }

int SipMan_GetCurSwitchPort() { return g_sCurSwitchAddr.port; }

// Gives 1 only when both the IP text and the port equal the current switch; null gives 0.
int SipMan_JudgeCurrentSwitch(const IPV4_ADDRESS* addr)
{
    return addr != nullptr && std::strcmp(addr->ip, g_sCurSwitchAddr.ip) == 0 && addr->port == g_sCurSwitchAddr.port ? 1 : 0;
}
