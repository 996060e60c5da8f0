// sip_ua.cpp — the user agent: the channel table, what arrives (requests, answers, ACKs, stray
// answers) and its mapping to the report codes, the answers the stack gives on its own, and the
// repeats of a 2xx until its ACK.
#include "sip_ua.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include "sip_msg.h"
#include "sip_refusals.h"
#include "sip_sdp.h"
#include "sip_text.h"

namespace {

// Report codes: what the gateway's callback is told.
enum {
    R_REG_OK = 101, R_INVITE = 200, R_RING = 202, R_ANSWER = 203, R_ACK = 204, R_INFO = 206, R_BYE = 208,
    R_CANCEL = 209, R_487 = 210, R_REINVITE = 211, R_REINVITE_OK = 212, R_NOTIFY = 213, R_CHALLENGE = 214,
    R_UPDATE = 217, R_OPTIONS = 219, R_BYE_OK = 224, R_DISACK = 225, R_FAILURE = 226, R_OPTIONS_OK = 227,
    R_INFO_OK = 229, R_PUBLISH_OK = 232, R_TIMEOUT = 300,
};

// The datagram being handled: its text and sender, for the raw looks and the answers.
std::string_view g_sCurRaw;
SipAddr g_sCurSrc{};

// ---- channels

void forget_trans(SipChn& c, int ctx)
{
    for (int* f : {&c.ist, &c.bye_nist, &c.info_nist, &c.notify_nist, &c.update_nist, &c.options_nist, &c.ict, &c.dlg_busy})
        if (*f == ctx) *f = -1;
}

void drop_queued(SipChn& c)
{
    for (int i = 0; i < c.queued_n; ++i) Text_Free(c.queued[static_cast<size_t>(i)]);
    c.queued_n = 0;
}

// A BYE of the channel keeps the line's credentials (LIBSIP_SetAuthor), if it has them: the
// gateway lets go of the channel as soon as the BYE goes, and a challenge to it is answered then
// without the channel.
void keep_credentials(int ctx, const SipChn& c)
{
    if (ctx < 0 || !c.has_auth) return;
    SipTrans& t = Trans_At(ctx);
    if (t.method != SIP_REQUEST_MSG_BYE) return;
    t.auth = c.auth;
    t.has_auth = 1;
}

int dialog_send_now(int chn, int method, int text)
{
    SipChn& c = Chn_At(chn);
    int ctx = Trans_Request(chn, method, text, Sip_Dialog_Dest(c));
    if (ctx < 0) return -5;
    keep_credentials(ctx, c);
    if (method == SIP_REQUEST_MSG_INVITE) {
        Trans_At(ctx).reinvite = 1;
        c.ict = ctx;
    }
    if (method != SIP_REQUEST_MSG_BYE) c.dlg_busy = ctx;
    return 0;
}

// The remote target a message names in its Contact, when it has one.
void take_target(SipChn& c, const osip_message_t* sip)
{
    osip_contact_t* ct = nullptr;
    if (osip_message_get_contact(sip, 0, &ct) >= 0 && ct) Sip_Uri_Of(ct->url, c.remote_target);
}

// Server transactions still waiting for the gateway get the answer it can no longer give.
void answer_left_requests(SipChn& c)
{
    if (Trans_Live(c.ist) && !Trans_At(c.ist).final_seen) {
        Sip_Answer(c.ist, Trans_At(c.ist).reinvite ? 488 : 480, &c, 0);
        Trans_At(c.ist).refused = 1;
    }
    if (Trans_Live(c.bye_nist)) Sip_Answer(c.bye_nist, 200, &c, 0);
    for (int f : {c.info_nist, c.notify_nist, c.update_nist, c.options_nist})
        if (Trans_Live(f)) Sip_Answer(f, 481, &c, 0);
}

// ---- reports

void report(int chn, int code)
{
    if (chn < 0 || !Chn_At(chn).use || g_sSipCfg.up == nullptr) return;
    g_sSipCfg.up(code, chn, Chn_At(chn).data_type_in);
}

// What the channel received: numbers, body, the header values the getters give.
void read_message(SipChn& c, const osip_message_t* sip)
{
    c.peer = g_sCurSrc;
    Sip_User_Of(sip->from, c.got_from);
    Sip_User_Of(sip->to, c.got_to);
    c.cseq_method = Sip_Cseq_Method(sip);
    c.error_cause = MSG_IS_RESPONSE(sip) && sip->status_code >= 300 ? sip->status_code : 0;
    copy_text(c.date, Sip_Header_Value(sip, "date"));
    const int min_expires = Sip_Read_Number(Sip_Header_Value(sip, "min-expires"));
    c.min_expires = min_expires > 0 ? min_expires : 0;
    std::string_view ev = Sip_Header_Value(sip, "event");
    c.has_event = !ev.empty();
    copy_text(c.event, ev);
    std::string_view body;
    c.data_type_in = Sip_Body_Kind(sip, body);
    Sip_Body_Type(sip, c.content_type_in);
    c.info_in.clear();
    c.has_xml = 0;
    // The SDP is the message's own: one without a description (an offerless re-INVITE, an ACK
    // without an answer) must not pass for the last one received
    c.has_remote_sdp = 0;
    if (c.data_type_in == 1) {
        SIP_SDP sdp{};
        if (Sdp_Read(body, sdp) == 1) {
            c.remote_sdp = sdp;
            c.has_remote_sdp = 1;
        }
    } else if (c.data_type_in == 2) {
        c.xml = {};
        c.xml.m_iLen = static_cast<int>(copy_bounded(c.xml.m_chXml, sizeof c.xml.m_chXml, body));
        c.has_xml = 1;
    } else if (c.data_type_in == 4) {
        copy_text(c.info_in, body);
    }
    // Call-Info texts such as "ptttype=request;..." are no URI, so osip drops them; read them raw
    std::string_view ci = Sip_Raw_Header(g_sCurRaw, "Call-Info");
    c.has_call_info = !ci.empty();
    c.call_info_in = {};
    if (c.has_call_info) {
        c.call_info_in.use = 1;
        copy_bounded(c.call_info_in.content, sizeof c.call_info_in.content, ci);
    }
    // the alert level is the first number in Alert-Info ("<...Bellcore-dr2>" is 2)
    c.alert_level = 0;
    std::string_view al = Sip_Raw_Header(g_sCurRaw, "Alert-Info");
    size_t i = 0;
    while (i < al.size() && (al[i] < '0' || al[i] > '9')) ++i;
    for (int digits = 0; i < al.size() && digits < 6 && al[i] >= '0' && al[i] <= '9'; ++i, ++digits)
        c.alert_level = c.alert_level * 10 + (al[i] - '0');
}

// The lifetime a REGISTER answer grants: our Contact's expires parameter, else the Expires
// header, else what was asked.
int granted_expires(const SipChn& c, const osip_message_t* sip)
{
    int single = -1, ours = -1;
    const int n = osip_list_size(&sip->contacts);
    for (int i = 0; i < n; ++i) {
        osip_contact_t* ct = static_cast<osip_contact_t*>(osip_list_get(&sip->contacts, i));
        osip_generic_param_t* p = nullptr;
        if (ct == nullptr || osip_contact_param_get_byname(ct, const_cast<char*>("expires"), &p) != 0 || p == nullptr || p->gvalue == nullptr) continue;
        int v = Sip_Read_Number(p->gvalue);
        if (v < 0) continue;
        if (n == 1) single = v;
        const osip_uri_t* u = ct->url;
        int port = u && u->port ? std::atoi(u->port) : 5060;
        if (u && u->username && u->host && c.from_tel.view() == u->username && !std::strcmp(u->host, Sip_Stack_Host())
            && port == g_sSipCfg.cfg.m_iStackPort)
            ours = v;
    }
    if (ours >= 0) return ours;
    if (single >= 0) return single;
    int e = Sip_Read_Number(Sip_Header_Value(sip, "expires"));
    if (e >= 0) return e;
    return c.expires;
}

void bye_stray(const osip_message_t* resp);

// ---- client side: answers to what we sent

// The challenge of a 401 or 407 that the stack answers: the topmost one it can use (RFC 3261
// 22.4, RFC 8760 2.4), one of another scheme or algorithm, or without a nonce, being passed
// over. The headers of the answer's own kind (WWW-Authenticate in a 401, Proxy-Authenticate in a
// 407) are read first, in order, then those of the other kind, which a proxy that gathered the
// challenges of several branches may have added (RFC 3261 16.7). 1 read, else the refusal of the
// last one read (Digest_Read_Challenge), -1 when there is none. The values are read from the
// received text: osip's parser takes a token where RFC 2617 quotes (qop=auth, as some registrars
// and proxies send it) for the next quoted value, and loses the realm or nonce with it.
int read_challenge(const osip_message_t* sip, SipChallenge& out)
{
    const int own = sip->status_code == 407 ? 1 : 0;
    int r = -1;
    for (const int proxy : {own, 1 - own}) {
        for (int i = 0;; ++i) {
            const std::string_view value = Sip_Raw_Header(g_sCurRaw, proxy ? "Proxy-Authenticate" : "WWW-Authenticate", i);
            if (value.data() == nullptr) break;   // no more of them (an empty one is read, and passed over)
            r = Digest_Read_Challenge(value, proxy, out);
            if (r == 1) return 1;
        }
    }
    out = {};
    return r;
}

void on_challenge(int ctx, const osip_message_t* sip)
{
    SipTrans& t = Trans_At(ctx);
    const int chn = t.chn;
    SipChn& c = Chn_At(chn);
    SipChallenge ch;
    const int ok = read_challenge(sip, ch);
    read_message(c, sip);
    c.auth_type = Sip_Method_Row(t.method) ? Sip_Method_Row(t.method)->auth_type : E_AUTH_NONE;
    if (t.method == SIP_REQUEST_MSG_OPTIONS) {   // any answer shows the server alive
        report(chn, R_OPTIONS_OK);
        return;
    }
    // A challenge to a request that already answered one is a refusal, never a loop; unless it
    // says that only the nonce answered was stale (an expired nonce, as Kamailio and Asterisk
    // send): the request goes again at once with the new nonce and the same credentials (RFC
    // 2617 3.2.1), once; another stale one to that is a refusal.
    const bool stale = ok == 1 && t.had_credentials && ch.stale && !t.stale_retry && c.has_auth;
    const int method = t.method;
    if (ok != 1 || (t.had_credentials && !stale)) {
        if (method == SIP_REQUEST_MSG_INVITE) Chn_End(chn);
        report(chn, R_FAILURE);
        return;
    }
    Text_Free(c.chal_text);
    c.chal_text = Text_Store(g_sSipText[static_cast<size_t>(t.req_text)].s.get(), g_sSipText[static_cast<size_t>(t.req_text)].len);
    c.chal_method = method;
    c.chal = ch;
    c.chal_nc = 0;
    if (!stale) {
        report(chn, R_CHALLENGE);
        return;
    }
    if (Ua_Resend_Challenged(chn, 1) != 0) {
        if (method == SIP_REQUEST_MSG_INVITE) Chn_End(chn);
        report(chn, R_FAILURE);
    }
}

// A BYE whose channel the gateway has let go of (the line is idle as soon as its BYE goes),
// challenged by the far end: it goes again with the credentials it kept, CSeq + 1 (RFC 3261 22.2,
// 22.3), or the far end would keep the call. As for the line's own requests, a second challenge
// is a refusal, unless the first answer's nonce was only stale (once).
void bye_again_with_credentials(int ctx, const osip_message_t* sip)
{
    const SipTrans& t = Trans_At(ctx);
    if (!t.has_auth || t.req_text < 0 || t.tr == nullptr || t.tr->orig_request == nullptr) return;
    SipChallenge ch;
    if (read_challenge(sip, ch) != 1) return;
    const bool stale = t.had_credentials && ch.stale && !t.stale_retry;
    if (t.had_credentials && !stale) return;
    const int cs = Sip_Cseq_Number(t.tr->orig_request);
    if (cs < 0 || cs >= 2147483647) return;   // no CSeq is left for it
    const SipText& old = g_sSipText[static_cast<size_t>(t.req_text)];
    const int text = Sip_Compose_Authorized(std::string_view(old.s.get(), static_cast<size_t>(old.len)), SIP_REQUEST_MSG_BYE, cs + 1,
                                            ch, t.auth, 1);
    if (text < 0) return;
    const int again = Trans_Request(-1, SIP_REQUEST_MSG_BYE, text, t.dest);
    if (again < 0) return;
    SipTrans& n = Trans_At(again);
    n.had_credentials = 1;
    n.stale_retry = stale ? 1 : 0;
    n.auth = t.auth;
    n.has_auth = 1;
}

void client_final(int ctx, const osip_message_t* sip)
{
    SipTrans& t = Trans_At(ctx);
    const int status = sip->status_code;
    if (t.chn < 0) {
        // a detached INVITE answered with 2xx: the call nobody holds is ended at once
        if (t.method == SIP_REQUEST_MSG_INVITE && status < 300) bye_stray(sip);
        // a BYE the gateway no longer holds still answers its challenge
        if (t.method == SIP_REQUEST_MSG_BYE && (status == 401 || status == 407)) bye_again_with_credentials(ctx, sip);
        return;
    }
    SipChn& c = Chn_At(t.chn);
    t.final_seen = 1;
    t.final_status = status;
    if (status == 401 || status == 407) {
        on_challenge(ctx, sip);
        return;
    }
    read_message(c, sip);
    switch (t.method) {
    case SIP_REQUEST_MSG_REGISTER:
        if (status < 300) {
            c.expires_granted = granted_expires(c, sip);
            report(t.chn, R_REG_OK);
        } else {
            report(t.chn, R_FAILURE);
        }
        return;
    case SIP_REQUEST_MSG_OPTIONS:
        report(t.chn, R_OPTIONS_OK);   // any final answer shows the server alive
        return;
    case SIP_REQUEST_MSG_BYE:
        if (status < 300) report(t.chn, R_BYE_OK);
        else report(t.chn, R_FAILURE);
        return;
    case SIP_REQUEST_MSG_INFO:
        if (status < 300) report(t.chn, R_INFO_OK);
        else if (status == 481 || status == 408) report(t.chn, R_FAILURE);   // the dialog is gone
        return;
    case SIP_REQUEST_MSG_PUBLISH:
        if (status < 300) report(t.chn, R_PUBLISH_OK);
        else report(t.chn, R_FAILURE);
        return;
    case SIP_REQUEST_MSG_INVITE:
        break;
    default:
        return;   // CANCEL, NOTIFY, SUBSCRIBE, REFER, UPDATE answers need no report
    }
    // INVITE
    if (status >= 300) {
        if (t.reinvite) {
            if (status == 481 || status == 408) report(t.chn, R_FAILURE);   // a refused re-INVITE leaves the call as it was
            if (status == 491 && c.reinvite_again_n < kSipReinviteAgainMax) {
                // It crossed the far end's re-INVITE, which was refused alike: both try again after
                // a random wait, the side that made the Call-ID the longer one, so that they do
                // not cross again (2.1 to 4 s, else up to 2 s, in 10 ms steps).
                ++c.reinvite_again_n;
                const int wait_ms = c.kind == E_CHN_OUT ? 2100 + 10 * Sip_Random_Upto(190) : 10 * Sip_Random_Upto(200);
                c.reinvite_again_ms = Sip_Now_Ms() + wait_ms;
            }
            return;
        }
        Chn_End(t.chn);
        c.dlg = 0;
        report(t.chn, status == 487 ? R_487 : R_FAILURE);
        return;
    }
    if (!Sip_Dialog_Fits(sip)) {
        // A dialog that cannot be kept whole is not taken: no ACK and no request of it would
        // reach the far end as it is. Not acknowledged, the far end ends it on its own.
        if (!t.reinvite) {
            Chn_End(t.chn);
            c.dlg = 0;
        }
        c.error_cause = SIP_RESPONSE_MSG_513_MESSAGE_TOO_LARGE;
        report(t.chn, R_FAILURE);
        return;
    }
    SipTagText tag;
    Sip_Tag_Of(sip->to, tag);
    take_target(c, sip);
    if (!t.reinvite) {
        copy_text(c.remote_tag, tag.view());
        Sip_Read_Routes(c, sip, true);   // the calling side names the proxies from its own end
        c.dlg = 2;
    }
    if (c.cancelled && !t.reinvite) {
        // the answer crossed our CANCEL: the call is ended as the CANCEL asked
        Ua_Ack_2xx(t.chn, sip);
        c.data_type = 0;
        int cs = static_cast<int>(++c.local_cseq);
        char br[32];
        Sip_New_Branch(br, sizeof br);
        int text = Sip_Compose_Request(c, SIP_REQUEST_MSG_BYE, cs, br, nullptr);
        if (text >= 0) keep_credentials(Trans_Request(-1, SIP_REQUEST_MSG_BYE, text, Sip_Dialog_Dest(c)), c);
        c.bye_sent = 1;
        Chn_End(t.chn);
        report(t.chn, R_487);
        return;
    }
    c.ack_cseq = 0;
    report(t.chn, t.reinvite ? R_REINVITE_OK : R_ANSWER);
    // a 2xx is always acknowledged, also when the gateway did not ask for it
    if (c.use && c.ack_cseq != Sip_Cseq_Number(sip)) Ua_Ack_2xx(t.chn, sip);
}

void on_client_final(int ctx, const osip_message_t* sip)
{
    const int chn = Trans_At(ctx).chn;
    const bool turn = chn >= 0 && Chn_At(chn).dlg_busy == ctx;
    if (turn) Chn_At(chn).dlg_busy = -1;   // before the report: what the gateway sends then waits its turn
    client_final(ctx, sip);
    if (turn) Ua_Dialog_Next(chn);
}

void on_client_provisional(int ctx, const osip_message_t* sip)
{
    SipTrans& t = Trans_At(ctx);
    if (t.method != SIP_REQUEST_MSG_INVITE || t.reinvite) return;
    t.got_1xx = 1;
    // The CANCEL that waited for a provisional answer goes now. An INVITE nobody holds any
    // more (its call given up before any answer) is cancelled too: the far end is told.
    if ((t.cancel_wanted || t.chn < 0) && !t.cancel_sent) {
        t.cancel_wanted = 1;
        Ua_Cancel_Invite(ctx);
    }
    if (t.chn < 0 || sip->status_code <= 100 || t.cancel_wanted) return;
    SipChn& c = Chn_At(t.chn);
    // an early dialog whose identifiers could not be kept whole is not followed; its 2xx ends the call
    if (!Sip_Dialog_Fits(sip)) return;
    SipTagText tag;
    Sip_Tag_Of(sip->to, tag);
    // the same ringing repeated (a proxy resends it for every INVITE copy) is reported once
    std::string_view b;
    int kind = Sip_Body_Kind(sip, b);
    if (c.last_1xx == sip->status_code && tag.view() == c.last_1xx_tag.view() && kind == 0) return;
    c.last_1xx = sip->status_code;
    copy_text(c.last_1xx_tag, tag.view());
    if (c.dlg <= 1 && !tag.empty()) {   // an early dialog; its 2xx sets both again
        Sip_Read_Routes(c, sip, true);
        take_target(c, sip);
    }
    if (c.dlg == 0) c.dlg = 1;
    read_message(c, sip);
    report(t.chn, R_RING);
}

// ---- server side: requests that arrive

// Requests inside a dialog are taken only from the dialog's next hop: the softswitch or proxy the
// call went through (where its messages have come from, the first route of its route set), or its
// remote target where no proxy recorded a route. The dialog's identifiers travel in clear text, so
// anybody else who learnt them could otherwise end the call, or turn its media toward himself with
// a re-INVITE.
bool from_dialog_hop(const SipChn& c, const SipAddr& src)
{
    // a hop given by a host name is its address
    if (Sip_Addr_Is(c.peer, src) || Sip_Addr_Is(c.hop, src)) return true;
    SipAddr a{};
    if (c.route_n > 0) return Sip_Route_Addr(c.routes[0].view(), a, nullptr, nullptr) && Sip_Addr_Is(a, src);
    return !c.remote_target.empty() && Sip_Target_Addr(c, a) && Sip_Addr_Is(a, src);
}

int find_dialog_of(const osip_message_t* sip)
{
    SipCallIdText cid;
    SipTagText ltag, rtag;
    // identifiers too long to be kept belong to no dialog of ours
    if (!Sip_Call_Id_Of(sip, cid) || !Sip_Tag_Of(sip->to, ltag) || !Sip_Tag_Of(sip->from, rtag) || ltag.empty()) return -1;
    return Chn_Find_Dialog(cid.view(), ltag.view(), rtag.view());
}

// An INVITE copy that arrives after our 2xx ended its transaction: the 2xx goes again.
bool invite_copy(int ctx, const osip_message_t* sip)
{
    SipCallIdText cid;
    SipTagText rtag;
    if (!Sip_Call_Id_Of(sip, cid) || !Sip_Tag_Of(sip->from, rtag)) return false;
    const int cs = Sip_Cseq_Number(sip);
    for (int i = 0; i < Chn_Table_Size(); ++i) {
        SipChn& c = Chn_At(i);
        if (!c.use || c.kind != E_CHN_IN || c.call_id.view() != cid.view() || c.remote_tag.view() != rtag.view() || c.invite_cseq != cs) continue;
        if (c.ok_text >= 0) {
            int copy = Text_Store(g_sSipText[static_cast<size_t>(c.ok_text)].s.get(), g_sSipText[static_cast<size_t>(c.ok_text)].len);
            if (copy >= 0) Trans_Answer(ctx, copy, 200);
        } else {
            Sip_Answer_Plain(ctx, 482);   // a copy of a call already ended: not a new call
        }
        return true;
    }
    return false;
}

// A copy of the last re-INVITE taken (same branch and CSeq) that arrives after our 2xx ended its
// transaction: the same 2xx again, nothing taken anew.
bool reinvite_copy(const SipChn& c, int ctx, const osip_message_t* sip, int cs)
{
    SipTagText br;
    if (cs != c.reinvite_cseq || c.reinvite_branch.empty() || !Sip_Branch_Of(sip, br) || br.view() != c.reinvite_branch.view())
        return false;
    if (c.reinvite_ok_text < 0) {
        Sip_Answer_Plain(ctx, 500);   // its answer was no 2xx, or is not given yet
        return true;
    }
    const SipText& ok = g_sSipText[static_cast<size_t>(c.reinvite_ok_text)];
    const int copy = Text_Store(ok.s.get(), ok.len);
    // no room for the copy: the request is dropped, not left waiting for an answer
    if (copy < 0 || Trans_Answer(ctx, copy, 200) != 0) Trans_At(ctx).dead = 1;
    return true;
}

void on_new_invite(int ctx, const osip_message_t* sip)
{
    SipTrans& t = Trans_At(ctx);
    t.method = SIP_REQUEST_MSG_INVITE;
    SipTagText ltag;
    Sip_Tag_Of(sip->to, ltag);
    if (!ltag.empty()) {   // re-INVITE
        int chn = find_dialog_of(sip);
        if (chn < 0 || !from_dialog_hop(Chn_At(chn), t.src)) {
            Sip_Answer_Plain(ctx, chn < 0 ? 481 : 403);
            return;
        }
        SipChn& c = Chn_At(chn);
        const int cs = Sip_Cseq_Number(sip);
        if (reinvite_copy(c, ctx, sip, cs)) return;
        if (cs <= c.remote_cseq) {   // older than what the dialog has taken: it changes nothing
            Sip_Answer_Plain(ctx, 500);
            return;
        }
        if (Trans_Live(c.ist) && !Trans_At(c.ist).final_seen) {
            // It overlaps the far end's own INVITE, still unanswered here: that one keeps its
            // transaction and its answer; this one is refused, to be sent again after a while.
            c.remote_cseq = cs;
            Sip_Answer_Plain(ctx, 500, Sip_Random_Upto(10));
            return;
        }
        if (Trans_Live(c.ict) && Trans_At(c.ict).reinvite && !Trans_At(c.ict).final_seen) {
            // It crosses our own re-INVITE, still unanswered: no side may take an offer while its
            // own waits, so it is refused, and the far end tries again after its wait.
            c.remote_cseq = cs;
            Sip_Answer_Plain(ctx, 491);
            return;
        }
        t.chn = chn;
        t.reinvite = 1;
        c.remote_cseq = c.reinvite_cseq = cs;
        Sip_Branch_Of(sip, c.reinvite_branch);
        Text_Free(c.reinvite_ok_text);
        c.reinvite_ok_text = -1;
        c.ist = ctx;
        take_target(c, sip);
        read_message(c, sip);
        if (g_sSipCfg.report.m_iInvite) report(chn, R_REINVITE);
        if (c.use && Trans_Live(ctx) && !t.final_seen) Sip_Answer(ctx, 488, &c, 0);
        return;
    }
    if (invite_copy(ctx, sip)) return;
    if (!g_sSipCfg.report.m_iInvite) {
        Sip_Answer_Plain(ctx, 405);
        return;
    }
    int chn = Chn_Take(E_CHN_IN);
    if (chn < 0) {
        Sip_Answer_Plain(ctx, 486);
        return;
    }
    SipChn& c = Chn_At(chn);
    t.chn = chn;
    Sip_Call_Id_Of(sip, c.call_id);
    Sip_Tag_Of(sip->from, c.remote_tag);
    char tag[17];
    Sip_Random_Token(tag, sizeof tag, 10);
    copy_text(c.local_tag, tag);
    c.remote_cseq = c.invite_cseq = Sip_Cseq_Number(sip);
    Sip_Uri_Of(sip->from ? sip->from->url : nullptr, c.remote_uri);
    Sip_Uri_Of(sip->to ? sip->to->url : nullptr, c.local_uri);
    take_target(c, sip);
    Sip_Read_Routes(c, sip, false);   // the answering side names them as they came
    c.hop = t.src;
    c.dlg = 1;
    c.ist = ctx;
    read_message(c, sip);
    copy_text(c.from_tel, c.got_to.view());   // our side of this call is the called number
    copy_text(c.to_tel, c.got_from.view());
    report(chn, R_INVITE);
    // a call the gateway left without any answer is refused
    if (Trans_Live(ctx) && !t.final_seen && t.tr->last_response == nullptr) {
        Sip_Answer(ctx, 480, c.use ? &c : nullptr, 0);
        t.refused = 1;
        Chn_End(chn);
    }
}

// The server INVITE a CANCEL is for: the one with the same branch and Call-ID; -1 none.
int cancelled_invite(const osip_message_t* sip)
{
    SipTagText br;
    SipCallIdText cid;
    if (!Sip_Branch_Of(sip, br) || br.empty() || !Sip_Call_Id_Of(sip, cid)) return -1;
    int invite = -1;
    for (int i = 0; i < kSipMaxTrans; ++i) {
        SipTrans& t = Trans_At(i);
        if (!Trans_Live(i) || t.client || t.method != SIP_REQUEST_MSG_INVITE || t.tr->orig_request == nullptr) continue;
        SipTagText ib;
        SipCallIdText icid;
        Sip_Branch_Of(t.tr->orig_request, ib);
        Sip_Call_Id_Of(t.tr->orig_request, icid);
        if (ib.view() == br.view() && icid.view() == cid.view()) invite = i;
    }
    return invite;
}

void on_cancel(int ctx, const osip_message_t* sip)
{
    int invite = cancelled_invite(sip);
    if (invite < 0 || !Sip_Same_Addr(Trans_At(invite).src, Trans_At(ctx).src)) {
        Sip_Answer_Plain(ctx, invite < 0 ? 481 : 403);
        return;
    }
    SipTrans& inv = Trans_At(invite);
    SipChn* c = inv.chn >= 0 ? &Chn_At(inv.chn) : nullptr;
    Sip_Answer(ctx, 200, c, 0);
    if (inv.final_seen) return;   // too late: the call goes on
    Sip_Answer(invite, 487, c, 0);
    inv.refused = 1;
    if (c == nullptr) return;
    read_message(*c, sip);
    Chn_End(inv.chn);
    if (g_sSipCfg.report.m_iCancel) report(inv.chn, R_CANCEL);
}

void on_new_request(int ctx, const osip_message_t* sip)
{
    SipTrans& t = Trans_At(ctx);
    const int method = Sip_Method_Of(sip->sip_method);
    t.method = method;
    if (method == SIP_REQUEST_MSG_CANCEL) {
        on_cancel(ctx, sip);
        return;
    }
    const LIBSIP_REPORT_MSG_T& r = g_sSipCfg.report;
    if (method == SIP_REQUEST_MSG_OPTIONS && !r.m_iOptions) {   // the stack answers OPTIONS itself
        Sip_Answer_Plain(ctx, 200);
        return;
    }
    int taken = 0, code = 0;
    int SipChn::*slot = nullptr;
    switch (method) {
    case SIP_REQUEST_MSG_BYE: taken = r.m_iBye; code = R_BYE; slot = &SipChn::bye_nist; break;
    case SIP_REQUEST_MSG_INFO: taken = r.m_iInfo; code = R_INFO; slot = &SipChn::info_nist; break;
    case SIP_REQUEST_MSG_NOTIFY: taken = r.m_iNotify; code = R_NOTIFY; slot = &SipChn::notify_nist; break;
    case SIP_REQUEST_MSG_UPDATE: taken = r.m_iUpdate; code = R_UPDATE; slot = &SipChn::update_nist; break;
    case SIP_REQUEST_MSG_OPTIONS: taken = r.m_iOptions; code = R_OPTIONS; slot = &SipChn::options_nist; break;
    case 0: Sip_Answer_Plain(ctx, 501); return;
    default: Sip_Answer_Plain(ctx, 405); return;   // REGISTER, SUBSCRIBE, MESSAGE, PUBLISH, REFER, PRACK
    }
    int chn = find_dialog_of(sip);
    if (chn < 0 && method == SIP_REQUEST_MSG_OPTIONS) {
        chn = Chn_Take(E_CHN_NONE);   // an OPTIONS the gateway wants to see gets a handle of its own
        if (chn < 0) {
            Sip_Answer_Plain(ctx, 200);
            return;
        }
        Sip_Call_Id_Of(sip, Chn_At(chn).call_id);
    }
    if (chn < 0) {
        Sip_Answer_Plain(ctx, 481);
        return;
    }
    if (!from_dialog_hop(Chn_At(chn), t.src)) {
        Sip_Answer_Plain(ctx, 403);
        return;
    }
    SipChn& c = Chn_At(chn);
    const int cs = Sip_Cseq_Number(sip);
    if (cs <= c.remote_cseq) {   // out of order in its dialog: refused, nothing of it taken
        Sip_Answer_Plain(ctx, 500);
        return;
    }
    c.remote_cseq = cs;
    t.chn = chn;
    c.*slot = ctx;
    read_message(c, sip);
    if (method == SIP_REQUEST_MSG_BYE) {
        Chn_End(chn);
        Text_Free(c.ok_text);   // a BYE ends the wait for the ACK as well
        c.ok_text = -1;
    }
    if (taken) report(chn, code);
    if (!Trans_Live(ctx) || t.final_seen) return;
    std::string_view b;
    int status = method == SIP_REQUEST_MSG_UPDATE && Sip_Body_Kind(sip, b) == 1 ? 488 : 200;
    Sip_Answer(ctx, status, c.use ? &c : nullptr, 0);
    if (c.use && c.*slot == ctx) c.*slot = -1;
}

// ---- requests answered without a transaction

// The answer a new request gets without a transaction: one for a dialog or INVITE we do not have,
// or one the stack gives whatever the dialog; 0 when the request needs a transaction (a new call,
// or one the gateway hears of).
int stateless_status_of(const osip_message_t* sip, const SipAddr& src)
{
    const int method = Sip_Method_Of(sip->sip_method);
    auto in_dialog = [&] {
        const int chn = find_dialog_of(sip);
        if (chn < 0) return 481;
        return from_dialog_hop(Chn_At(chn), src) ? 0 : 403;
    };
    switch (method) {
    case SIP_REQUEST_MSG_INVITE: {
        SipTagText ltag;
        Sip_Tag_Of(sip->to, ltag);
        if (!ltag.empty()) return in_dialog();
        // a new call from an address the gateway takes none from: refused before it holds
        // anything, so a stream of them leaves the stack's tables to the lines' own traffic
        if (g_sSipCfg.caller_check != nullptr) {
            IPV4_ADDRESS from{};   // a datagram's source: a dotted address, which fits
            copy_text(from.ip, src.ip);
            from.port = src.port;
            if (!g_sSipCfg.caller_check(&from)) return 403;
        }
        // and one to a number no line has: a burst of them must not cost a call each
        if (g_sSipCfg.callee_check != nullptr) {
            Text<64> tel;
            Sip_User_Of(sip->to, tel);
            if (!g_sSipCfg.callee_check(tel.s)) return 480;
        }
        return Chn_Available() ? 0 : 503;   // every handle held by a live call or registration
    }
    case SIP_REQUEST_MSG_CANCEL: {
        const int invite = cancelled_invite(sip);   // a CANCEL goes the INVITE's way
        if (invite < 0) return 481;
        return Sip_Same_Addr(Trans_At(invite).src, src) ? 0 : 403;
    }
    case SIP_REQUEST_MSG_OPTIONS: return g_sSipCfg.report.m_iOptions ? 0 : 200;
    case SIP_REQUEST_MSG_BYE: case SIP_REQUEST_MSG_INFO: case SIP_REQUEST_MSG_NOTIFY: case SIP_REQUEST_MSG_UPDATE:
        return in_dialog();
    case 0: return 501;
    default: return 405;   // REGISTER, SUBSCRIBE, MESSAGE, PUBLISH, REFER, PRACK
    }
}

int stateless_status(const osip_message_t* sip, const SipAddr& src)
{
    const int status = stateless_status_of(sip, src);
    if (status != 0 && status != 200) return status;
    // a request that requires an extension is refused before anything of it is kept (a CANCEL
    // goes its INVITE's way, whatever it names)
    const int method = Sip_Method_Of(sip->sip_method);
    if (method != SIP_REQUEST_MSG_CANCEL && Sip_Requires_Extension(sip)) return 420;
    // a call (or a target refresh) whose identifiers could not be kept whole is refused: kept cut,
    // they would no longer name the dialog for the far end
    if (method == SIP_REQUEST_MSG_INVITE && !Sip_Dialog_Fits(sip)) return 513;
    // what needs a transaction (its answer may carry a body of the gateway's), or the stack's own
    // answer, is refused when that answer could not be sent in a datagram
    return Sip_Answer_Fits(sip, status == 0 ? kSipOwnMax : 0) ? status : 513;
}

SipRequestKey request_key(const osip_message_t* sip, const SipAddr& src)
{
    SipRequestKey k;
    k.src = src;
    k.method = Sip_Method_Of(sip->sip_method);
    k.cseq = Sip_Cseq_Number(sip);
    Sip_Call_Id_Of(sip, k.call_id);
    Sip_Branch_Of(sip, k.branch);
    return k;
}

// Where an answer without a transaction goes: the datagram's source, or as the top Via says
// (its received and rport values, which the receive path has filled in).
SipAddr answer_dest(const osip_message_t* sip, const SipAddr& src)
{
    if (g_sSipCfg.cfg.m_eSourceAddrType == E_SRCADDR_SOCKET) return src;
    osip_via_t* v = static_cast<osip_via_t*>(osip_list_get(&sip->vias, 0));
    if (v == nullptr || v->host == nullptr) return src;
    SipAddr d{};
    osip_generic_param_t* p = nullptr;
    static char received[] = "received", rport[] = "rport";   // osip's lookup takes writable names
    copy_bounded(d.ip, sizeof d.ip, osip_via_param_get_byname(v, received, &p) == 0 && p && p->gvalue ? p->gvalue : v->host);
    p = nullptr;
    int port = osip_via_param_get_byname(v, rport, &p) == 0 && p && p->gvalue ? Sip_Read_Number(p->gvalue) : -1;
    if (port <= 0 && v->port != nullptr) port = Sip_Read_Number(v->port);
    d.port = port > 0 && port <= 65535 ? port : 5060;
    return d;
}

// ---- ACK, stray answers

void on_ack(const osip_message_t* sip)
{
    int chn = find_dialog_of(sip);
    if (chn < 0 || !from_dialog_hop(Chn_At(chn), g_sCurSrc)) return;
    SipChn& c = Chn_At(chn);
    if (c.ok_text < 0 || c.ok_cseq != Sip_Cseq_Number(sip)) return;   // a copy of an ACK already seen
    Text_Free(c.ok_text);
    c.ok_text = -1;
    c.dlg = 2;
    read_message(c, sip);
    report(chn, R_ACK);
}

// ACK and BYE for a 2xx that belongs to no call we hold, built from the answer alone and sent
// the way its Record-Route and Contact say; the ACK is kept for the copies of that 2xx.
void bye_stray(const osip_message_t* resp)
{
    if (!Sip_Dialog_Fits(resp)) return;
    SipChn d{};
    Sip_Call_Id_Of(resp, d.call_id);
    Sip_Tag_Of(resp->from, d.local_tag);
    Sip_Tag_Of(resp->to, d.remote_tag);
    Sip_Uri_Of(resp->from ? resp->from->url : nullptr, d.local_uri);
    Sip_Uri_Of(resp->to ? resp->to->url : nullptr, d.remote_uri);
    Sip_User_Of(resp->from, d.from_tel);
    take_target(d, resp);
    Sip_Read_Routes(d, resp, true);
    d.hop = g_sCurSrc;
    d.dlg = 2;
    const int cs = Sip_Cseq_Number(resp);
    if (d.local_uri.empty() || d.remote_uri.empty() || cs >= 2147483647) return;   // no CSeq is left for the BYE
    const SipAddr to = Sip_Dialog_Dest(d);
    char br[32];
    Sip_New_Branch(br, sizeof br);
    const int ack = Sip_Compose_Request(d, SIP_REQUEST_MSG_ACK, cs, br, nullptr);
    if (ack < 0) return;
    Stack_Send_Raw(g_sSipText[static_cast<size_t>(ack)].s.get(), g_sSipText[static_cast<size_t>(ack)].len, to);
    Ack_Keep(d.call_id.view(), d.local_tag.view(), d.remote_tag.view(), cs, ack, to);
    Sip_New_Branch(br, sizeof br);
    const int bye = Sip_Compose_Request(d, SIP_REQUEST_MSG_BYE, cs + 1, br, nullptr);
    if (bye >= 0) Trans_Request(-1, SIP_REQUEST_MSG_BYE, bye, to);
}

// A 2xx to an INVITE that no transaction takes: a copy whose ACK was lost gets the same ACK
// again. A 2xx of a dialog we hold or held is never answered with anything else: a request with
// a CSeq below the ones the dialog has used would be refused by the far end.
void on_stray_response(const osip_message_t* sip)
{
    if (sip->status_code < 200 || sip->status_code >= 300 || Sip_Cseq_Method(sip) != SIP_REQUEST_MSG_INVITE) return;
    SipCallIdText cid;
    SipTagText ltag, rtag;
    // a 2xx whose identifiers do not fit is of no dialog of ours, and no ACK or BYE of it could be
    // composed whole
    if (!Sip_Dialog_Fits(sip)) return;
    Sip_Call_Id_Of(sip, cid);
    Sip_Tag_Of(sip->from, ltag);
    Sip_Tag_Of(sip->to, rtag);
    const int cs = Sip_Cseq_Number(sip);
    int chn = Chn_Find_Dialog(cid.view(), ltag.view(), rtag.view());
    if (chn >= 0) {
        const SipChn& c = Chn_At(chn);
        if (c.ack_text >= 0 && c.ack_cseq == cs) {
            const SipText& a = g_sSipText[static_cast<size_t>(c.ack_text)];
            Stack_Send_Raw(a.s.get(), a.len, Sip_Dialog_Dest(c));
        }
        return;
    }
    if (const SipAckKept* k = Ack_Kept(cid.view(), ltag.view(), rtag.view())) {
        if (k->cseq == cs) Stack_Send_Raw(g_sSipText[static_cast<size_t>(k->text)].s.get(), g_sSipText[static_cast<size_t>(k->text)].len, k->dest);
        return;
    }
    bye_stray(sip);
}

}  // namespace

// ACK for a 2xx to the channel's INVITE; kept to answer copies of the 2xx.
void Ua_Ack_2xx(int chn, const osip_message_t* resp)
{
    SipChn& c = Chn_At(chn);
    const int cs = Sip_Cseq_Number(resp);
    char br[32];
    Sip_New_Branch(br, sizeof br);
    int text = Sip_Compose_Request(c, SIP_REQUEST_MSG_ACK, cs, br, nullptr);
    if (text < 0) return;
    Text_Free(c.ack_text);
    c.ack_text = text;
    c.ack_cseq = cs;
    Stack_Send_Raw(g_sSipText[static_cast<size_t>(text)].s.get(), g_sSipText[static_cast<size_t>(text)].len, Sip_Dialog_Dest(c));
}

int Ua_Cancel_Invite(int ctx)
{
    SipTrans& t = Trans_At(ctx);
    if (t.req_text < 0 || t.cancel_sent) return -2;
    const SipText& inv = g_sSipText[static_cast<size_t>(t.req_text)];
    // CANCEL repeats the INVITE's Request-URI, Via (same branch), From, To, Call-ID and CSeq number
    std::string_view text(inv.s.get(), static_cast<size_t>(inv.len));
    SipMsgBuffer buf;
    Composer m(buf.data(), buf.size());
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string_view::npos) break;
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) break;
        if (first) {
            size_t sp = line.find(' ');
            if (sp == std::string_view::npos) return -4;
            m.raw("CANCEL").raw(line.substr(sp)).raw("\r\n");
            first = false;
        } else if (!strncasecmp(line.data(), "CSeq:", 5)) {
            std::string_view n = line.substr(5);
            while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
            m.fmt("CSeq: %d CANCEL\r\n", Sip_Read_Number(n.substr(0, n.find(' '))));
        } else if (!strncasecmp(line.data(), "Via:", 4) || !strncasecmp(line.data(), "From:", 5) || !strncasecmp(line.data(), "To:", 3)
                   || !strncasecmp(line.data(), "Call-ID:", 8) || !strncasecmp(line.data(), "Max-Forwards:", 13)
                   || !strncasecmp(line.data(), "Route:", 6)) {
            m.raw(line).raw("\r\n");
        }
    }
    m.raw("Content-Length: 0\r\n\r\n");
    if (!m.ok()) return -4;
    int slot = Text_Store(m.c_str(), static_cast<int>(m.size()));
    if (slot < 0) return -5;
    if (Trans_Request(t.chn, SIP_REQUEST_MSG_CANCEL, slot, t.dest) < 0) return -5;
    SipTrans& inv_t = Trans_At(ctx);   // the table entry stays where it is
    inv_t.cancel_sent = 1;
    if (inv_t.cancel_until_ms == 0) inv_t.cancel_until_ms = Sip_Now_Ms() + 64LL * g_sSipCfg.t1;
    return 0;
}

// ---- a challenged request of ours again with credentials

int Ua_Resend_Challenged(int chn, int stale_retry)
{
    SipChn& c = Chn_At(chn);
    if (c.chal_text < 0) return -5;
    const SipText& old = g_sSipText[static_cast<size_t>(c.chal_text)];
    const int method = c.chal_method;
    const int cs = static_cast<int>(++c.local_cseq);
    const int slot = Sip_Compose_Authorized(std::string_view(old.s.get(), static_cast<size_t>(old.len)), method, cs, c.chal, c.auth, ++c.chal_nc);
    if (slot < 0) return slot;
    Text_Free(c.chal_text);
    c.chal_text = -1;
    const bool in_dialog = c.dlg == 2;
    int ctx = Trans_Request(chn, method, slot, in_dialog ? Sip_Dialog_Dest(c) : c.dest);
    if (ctx < 0) return -5;
    Trans_At(ctx).had_credentials = 1;
    Trans_At(ctx).stale_retry = stale_retry ? 1 : 0;
    keep_credentials(ctx, c);
    if (in_dialog) c.dlg_busy = ctx;   // the challenged request keeps its turn
    if (method == SIP_REQUEST_MSG_INVITE) {
        Trans_At(ctx).reinvite = in_dialog ? 1 : 0;
        c.ict = ctx;
        if (c.dlg != 2) {   // the challenge's To tag made no dialog
            c.dlg = 0;
            c.remote_tag.clear();
            c.last_1xx = 0;
        }
    }
    return 0;
}

// ---- our in-dialog requests, one at a time

int Ua_Dialog_Send(int chn, int method, int text)
{
    SipChn& c = Chn_At(chn);
    if (method == SIP_REQUEST_MSG_BYE) {
        drop_queued(c);   // the call is over: what waited would only be refused
    } else if (c.dlg_busy >= 0 || c.queued_n > 0) {
        if (c.queued_n == kSipMaxQueued) {
            Text_Free(text);
            return -5;
        }
        c.queued[static_cast<size_t>(c.queued_n)] = text;
        c.queued_method[static_cast<size_t>(c.queued_n)] = method;
        ++c.queued_n;
        return 0;
    }
    return dialog_send_now(chn, method, text);
}

void Ua_Dialog_Next(int chn)
{
    SipChn& c = Chn_At(chn);
    while (c.use && c.dlg_busy < 0 && c.queued_n > 0) {
        const int text = c.queued[0], method = c.queued_method[0];
        for (int i = 1; i < c.queued_n; ++i) {
            c.queued[static_cast<size_t>(i - 1)] = c.queued[static_cast<size_t>(i)];
            c.queued_method[static_cast<size_t>(i - 1)] = c.queued_method[static_cast<size_t>(i)];
        }
        --c.queued_n;
        if (c.ended) {
            Text_Free(text);
            continue;
        }
        dialog_send_now(chn, method, text);
    }
}

// ---- 2xx repeats toward a caller whose ACK has not come

void Ua_Arm_Ok(SipChn& c, int ctx, int cseq)
{
    Text_Free(c.ok_text);
    c.ok_text = -1;
    if (!Trans_Live(ctx) || Trans_At(ctx).resp_text < 0) return;
    const SipText& s = g_sSipText[static_cast<size_t>(Trans_At(ctx).resp_text)];
    c.ok_text = Text_Store(s.s.get(), s.len);
    c.ok_cseq = cseq;
    c.ok_gap_ms = g_sSipCfg.t1;
    long long now = Sip_Now_Ms();
    c.ok_next_ms = now + c.ok_gap_ms;
    c.ok_until_ms = now + 64LL * g_sSipCfg.t1;
    if (!Sip_Has_Addr(c.peer)) c.peer = Trans_At(ctx).src;
}

void Ua_Run_Ok_Repeats()
{
    long long now = Sip_Now_Ms();
    for (int i = 0; i < Chn_Table_Size(); ++i) {
        SipChn& c = Chn_At(i);
        if (!c.use || c.ok_text < 0 || now < c.ok_next_ms) continue;
        if (now >= c.ok_until_ms) {
            // the ACK never came: the call is ended with a BYE and reported as timed out
            Text_Free(c.ok_text);
            c.ok_text = -1;
            c.dlg = 2;
            c.data_type = 0;
            char br[32];
            Sip_New_Branch(br, sizeof br);
            int text = Sip_Compose_Request(c, SIP_REQUEST_MSG_BYE, static_cast<int>(++c.local_cseq), br, nullptr);
            if (text >= 0) keep_credentials(Trans_Request(-1, SIP_REQUEST_MSG_BYE, text, Sip_Dialog_Dest(c)), c);
            c.bye_sent = 1;
            Chn_End(i);
            c.cseq_method = SIP_REQUEST_MSG_INVITE;
            c.error_cause = 408;
            c.data_type_in = 0;
            report(i, R_TIMEOUT);
            continue;
        }
        const SipText& s = g_sSipText[static_cast<size_t>(c.ok_text)];
        Stack_Send_Raw(s.s.get(), s.len, c.peer);
        c.ok_gap_ms = c.ok_gap_ms * 2 < g_sSipCfg.t2 ? c.ok_gap_ms * 2 : g_sSipCfg.t2;
        c.ok_next_ms = now + c.ok_gap_ms;
    }
}

void Ua_Run_Cancel_Give_Ups()
{
    const long long now = Sip_Now_Ms();
    for (int ctx = 0; ctx < kSipMaxTrans; ++ctx) {
        if (!Trans_Live(ctx)) continue;
        SipTrans& t = Trans_At(ctx);
        if (!t.client || t.method != SIP_REQUEST_MSG_INVITE || t.final_seen || t.cancel_until_ms == 0 || now < t.cancel_until_ms)
            continue;
        // A far end that answers neither the CANCEL's INVITE nor anything after it would keep
        // the transaction (and the call waiting on it) for good: a proceeding INVITE has no timer.
        const int chn = t.chn;
        t.dead = 1;
        if (chn < 0) continue;
        t.chn = -1;
        SipChn& c = Chn_At(chn);
        forget_trans(c, ctx);
        Chn_End(chn);
        c.dlg = 0;
        c.cseq_method = SIP_REQUEST_MSG_INVITE;
        c.error_cause = 487;
        c.data_type_in = 0;
        report(chn, R_487);
    }
}

bool Ua_Timers_Armed()
{
    for (int i = 0; i < Chn_Table_Size(); ++i)
        if (Chn_At(i).use && (Chn_At(i).ok_text >= 0 || Chn_At(i).reinvite_again_ms != 0)) return true;
    return false;
}

// ---- requests without a transaction

namespace {
bool answer_stateless(const osip_message* sip, const SipAddr& src, int status)
{
    const SipRequestKey key = request_key(sip, src);
    const SipAddr to = answer_dest(sip, src);
    SipMsgBuffer buf;
    const int len = Sip_Answer_Stateless(sip, status, buf.data(), static_cast<int>(buf.size()));
    if (len < 0) return true;   // an answer that cannot be composed: dropped, nothing kept
    Stack_Send_Raw(buf.data(), len, to);
    // An INVITE's refusal is sent again until its ACK, as its transaction would have
    if (key.method == SIP_REQUEST_MSG_INVITE)
        Refusal_Keep(g_sCurRaw, src, key.call_id.view(), key.branch.view(), key.cseq, to, buf.data(), len);
    else
        Answered_Keep(key, g_sCurRaw, to, buf.data(), len);
    return true;
}
}  // namespace

bool Ua_Answer_Without_Transaction(const osip_message* sip, const SipAddr& src)
{
    if (sip == nullptr || !MSG_IS_REQUEST(sip) || MSG_IS_ACK(sip)) return false;
    const SipRequestKey key = request_key(sip, src);
    if (key.method == SIP_REQUEST_MSG_INVITE && Refusal_Again(key.call_id.view(), key.branch.view(), key.cseq)) return true;
    if (const SipAnswered* a = Answered_Find(key)) {
        Stack_Send_Raw(a->s.get(), a->len, answer_dest(sip, src));
        return true;
    }
    const int status = stateless_status(sip, src);
    return status != 0 && answer_stateless(sip, src, status);
}

bool Ua_Answer_Busy(const osip_message* sip, const SipAddr& src)
{
    return sip != nullptr && MSG_IS_REQUEST(sip) && !MSG_IS_ACK(sip) && answer_stateless(sip, src, 503);
}

// ---- datagrams

namespace {
// An ACK of a refusal given without a transaction: its sends end.
bool refusal_acked(const osip_message* sip)
{
    SipCallIdText cid;
    SipTagText branch;
    return Sip_Call_Id_Of(sip, cid) && Sip_Branch_Of(sip, branch) && Refusal_Ack(cid.view(), branch.view(), Sip_Cseq_Number(sip));
}
}  // namespace

void Ua_On_Datagram(const char* buf, int len, const SipAddr& src)
{
    // Only SIP is handled: the switch's moved notice and any other datagram are dropped here.
    if (len < 16) return;
    // A copy of a request already refused (in a burst, sent again by a client that has not
    // seen the refusal yet) costs only the refusal again: no parse, no report, no log line.
    const std::string_view raw(buf, static_cast<size_t>(len));
    if (Refusal_Copy(raw, src) || Answered_Resend_Copy(raw, src) || Stack_Resend_Refusal(raw, src)) return;
    osip_event_t* evt = osip_parse(buf, static_cast<size_t>(len));
    if (evt == nullptr) return;
    osip_message_t* sip = evt->sip;
    bool whole = sip != nullptr && sip->call_id != nullptr && sip->from != nullptr && sip->to != nullptr && sip->cseq != nullptr
        && sip->cseq->method != nullptr && Sip_Cseq_Number(sip) >= 0 && osip_list_size(&sip->vias) > 0
        && (MSG_IS_REQUEST(sip) ? sip->sip_method != nullptr && sip->req_uri != nullptr : sip->status_code >= 100 && sip->status_code <= 699);
    if (!whole) {
        osip_event_free(evt);
        return;
    }
    g_sCurRaw = std::string_view(buf, static_cast<size_t>(len));
    g_sCurSrc = src;
    if (MSG_IS_REQUEST(sip)) osip_message_fix_last_via_header(sip, src.ip, src.port);
    // Only what this datagram brought is run here: the timers of every transaction are looked
    // at once a poll (LIBSIP_Thread), not once a datagram: in a burst of new calls, each leaving
    // its transaction for 64 T1, every datagram would cost a look at hundreds of them.
    int r = Stack_Incoming(evt, src, raw);
    if (r == 1) {
        Stack_Run_Events();
    } else if (r == 2) {
        osip_event_free(evt);
    } else {
        if (r == 0) {
            if (MSG_IS_ACK(sip)) {
                if (!refusal_acked(sip)) on_ack(sip);
            } else if (MSG_IS_RESPONSE(sip)) on_stray_response(sip);
            Stack_Run_Events();
        }
        osip_event_free(evt);
    }
    g_sCurRaw = {};
    Stack_Free_Dead();
}

// ---- the stack's side of osip's notes

void Ua_On_Transaction(int type, int ctx, osip_message* sip)
{
    if (ctx < 0 || ctx >= kSipMaxTrans || !Trans_At(ctx).use) return;
    switch (type) {
    case OSIP_IST_INVITE_RECEIVED: on_new_invite(ctx, sip); break;
    case OSIP_NIST_REGISTER_RECEIVED: case OSIP_NIST_BYE_RECEIVED: case OSIP_NIST_OPTIONS_RECEIVED:
    case OSIP_NIST_INFO_RECEIVED: case OSIP_NIST_CANCEL_RECEIVED: case OSIP_NIST_NOTIFY_RECEIVED:
    case OSIP_NIST_SUBSCRIBE_RECEIVED: case OSIP_NIST_UNKNOWN_REQUEST_RECEIVED:
        on_new_request(ctx, sip);
        break;
    case OSIP_IST_ACK_RECEIVED: {
        SipTrans& t = Trans_At(ctx);
        if (t.refused && !t.reinvite && !t.acked) {
            t.acked = 1;
            if (t.chn >= 0) {
                Chn_At(t.chn).data_type_in = 0;
                report(t.chn, R_DISACK);   // the refused call is over on both sides
            }
        }
        break;
    }
    case OSIP_ICT_STATUS_1XX_RECEIVED: on_client_provisional(ctx, sip); break;
    case OSIP_ICT_STATUS_2XX_RECEIVED: case OSIP_ICT_STATUS_3XX_RECEIVED: case OSIP_ICT_STATUS_4XX_RECEIVED:
    case OSIP_ICT_STATUS_5XX_RECEIVED: case OSIP_ICT_STATUS_6XX_RECEIVED:
    case OSIP_NICT_STATUS_2XX_RECEIVED: case OSIP_NICT_STATUS_3XX_RECEIVED: case OSIP_NICT_STATUS_4XX_RECEIVED:
    case OSIP_NICT_STATUS_5XX_RECEIVED: case OSIP_NICT_STATUS_6XX_RECEIVED:
        on_client_final(ctx, sip);
        break;
    default: break;
    }
}

void Ua_On_2xx_Again(int ctx, osip_message* sip)
{
    const SipTrans& t = Trans_At(ctx);
    if (t.chn < 0 || sip == nullptr) return;
    const SipChn& c = Chn_At(t.chn);
    if (c.ack_text >= 0 && c.ack_cseq == Sip_Cseq_Number(sip))
        Stack_Send_Raw(g_sSipText[static_cast<size_t>(c.ack_text)].s.get(), g_sSipText[static_cast<size_t>(c.ack_text)].len, Sip_Dialog_Dest(c));
}

void Ua_On_Kill(int ctx)
{
    SipTrans& t = Trans_At(ctx);
    if (t.chn < 0) return;
    SipChn& c = Chn_At(t.chn);
    if (t.client) {
        // A REGISTER or OPTIONS channel is used again by the gateway after its own time-out, so
        // the stack does not report theirs (the gateway would free a handle it goes on using).
        if (t.final_seen || t.method == SIP_REQUEST_MSG_CANCEL || t.method == SIP_REQUEST_MSG_REGISTER
            || t.method == SIP_REQUEST_MSG_OPTIONS)
            return;
        // no final answer: the request timed out (or could not be sent)
        const int chn = t.chn;
        const bool turn = c.dlg_busy == ctx;
        if (turn) c.dlg_busy = -1;
        if (t.method == SIP_REQUEST_MSG_INVITE && !t.reinvite) Chn_End(chn);
        c.cseq_method = t.method;
        c.error_cause = 408;
        c.data_type_in = 0;
        report(chn, R_TIMEOUT);
        if (turn) Ua_Dialog_Next(chn);
        return;
    }
    if (t.method == SIP_REQUEST_MSG_INVITE && t.refused && !t.reinvite && !t.acked) {
        t.acked = 1;   // the ACK of our refusal never came: the refusal is over all the same
        c.data_type_in = 0;
        report(t.chn, R_DISACK);
    }
}

void Ua_On_Free(int ctx)
{
    SipTrans& t = Trans_At(ctx);
    if (t.chn >= 0) forget_trans(Chn_At(t.chn), ctx);
}

// ---- channel table

bool Chn_Valid(int chn)
{
    return g_sSipCfg.ready && chn >= 0 && chn < Chn_Table_Size() && Chn_At(chn).use;
}

bool Chn_Available()
{
    for (int i = 0; i < Chn_Table_Size(); ++i)
        if (!Chn_At(i).use || Chn_At(i).ended) return true;
    return false;
}

int Chn_Take(int kind)
{
    int best = -1;
    for (int i = 0; i < Chn_Table_Size(); ++i)
        if (!Chn_At(i).use && (best < 0 || Chn_At(i).freed_ms < Chn_At(best).freed_ms)) best = i;
    if (best < 0) {
        // every handle is held: the oldest ended call the gateway forgot to free makes room
        for (int i = 0; i < Chn_Table_Size(); ++i)
            if (Chn_At(i).ended && (best < 0 || Chn_At(i).ended_ms < Chn_At(best).ended_ms)) best = i;
        if (best < 0) return -1;
        Chn_Free(best);
    }
    SipChn& c = Chn_At(best);
    c = {};
    c.use = 1;
    c.kind = kind;
    return best;
}

void Chn_Free(int chn)
{
    if (chn < 0 || chn >= kSipMaxChn || !Chn_At(chn).use) return;
    SipChn& c = Chn_At(chn);
    answer_left_requests(c);
    // Our INVITE still without its final answer is cancelled, so that no far end rings for a call
    // nobody holds and the INVITE ends within 64 T1 of it: at once after a provisional answer (a
    // 100 is one), else when one comes.
    if (Trans_Live(c.ict) && !Trans_At(c.ict).reinvite && !Trans_At(c.ict).final_seen && Trans_At(c.ict).got_1xx)
        Ua_Cancel_Invite(c.ict);
    Trans_Detach_Chn(chn);
    Text_Free(c.ok_text);
    Text_Free(c.reinvite_ok_text);
    // the far end may still repeat the 2xx our ACK answered, until its own time-out
    if (c.ack_text >= 0) Ack_Keep(c.call_id.view(), c.local_tag.view(), c.remote_tag.view(), c.ack_cseq, c.ack_text, Sip_Dialog_Dest(c));
    drop_queued(c);
    Text_Free(c.chal_text);
    c = {};
    c.freed_ms = Sip_Now_Ms();
}

void Chn_End(int chn)
{
    if (chn < 0 || !Chn_At(chn).use || Chn_At(chn).ended) return;
    Chn_At(chn).ended = 1;
    Chn_At(chn).ended_ms = Sip_Now_Ms();
}

int Chn_Reclaim(long long older_than_ms)
{
    long long now = Sip_Now_Ms();
    int n = 0;
    for (int i = 0; i < Chn_Table_Size(); ++i) {
        SipChn& c = Chn_At(i);
        if (!c.use || !c.ended || now - c.ended_ms < older_than_ms || c.ok_text >= 0) continue;
        Chn_Free(i);
        ++n;
    }
    return n;
}

int Chn_Find_Dialog(std::string_view call_id, std::string_view local_tag, std::string_view remote_tag)
{
    for (int i = 0; i < Chn_Table_Size(); ++i) {
        const SipChn& c = Chn_At(i);
        if (!c.use || c.call_id.view() != call_id || c.local_tag.view() != local_tag) continue;
        if (!c.remote_tag.empty() && c.remote_tag.view() != remote_tag) continue;
        return i;
    }
    return -1;
}
