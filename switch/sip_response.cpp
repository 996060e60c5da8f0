#include "sip_response.h"

#include <ctime>
#include <string_view>

#include "composer.h"
#include "settings.h"
#include "sip_client.h"
#include "sip_legs.h"
#include "sip_text.h"
#include "sip_trans.h"
#include "sip_transport.h"
#include "swlog.h"

namespace {

struct Reason {
    int code;
    std::string_view phrase;
};
// The phrases are the switch's own, spelling included: its peers have always seen these.
constexpr Reason kReasons[] = {
    {0, "SIP Error"},
    {100, "Trying"},
    {180, "Ringing"},
    {181, "Call Is Being Forwarded"},
    {182, "Queued"},
    {183, "Session Progress"},
    {200, "OK"},
    {202, "Accepted"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {305, "Use Proxy"},
    {380, "Alternative Service"},
    {400, "bad request"},
    {401, "Unauthorized"},
    {402, "PaymentRequired"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "MethodNotAllowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "RequestTimeout"},
    {410, "Gone"},
    {413, "Request Entity Too Large"},
    {414, "Request-URITooLong"},
    {415, "Unsupported Media Type"},
    {416, "Unsupported URI Scheme"},
    {420, "BadExtension"},
    {421, "ExtensionRequired"},
    {423, "Interval TooBrief"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exsit"},
    {482, "LoopDetected"},
    {483, "TooManyHops"},
    {484, "Address Incomplete"},
    {485, "Ambiguous"},
    {486, "BusyHere"},
    {487, "RequestTerminated"},
    {488, "Not Acceptable Here"},
    {491, "Request Pending"},
    {493, "Undecipherable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Server Time-out"},
    {505, "SIP Version not supported"},
    {513, "Message Too Large"},
    {600, "Busy Everywhere"},
    {603, "Decline"},
    {604, "Does not exist anywhere"},
    {606, "Not Acceptable"},
};

constexpr int kDecline = 603;   // what a code of 0 stands for

using MsgBuffer = std::array<char, kSipMsgMax>;

// Builders never run inside each other, so one buffer serves them all.
MsgBuffer g_msg;

// Drawn at the first answer tag, so the tags of two runs differ for the same request.
char g_tag_secret[kSipRandomText];

// A message that did not fit is never sent cut.
int refused(const char* builder)
{
    Write_Logf("error:%s: the message does not fit its %zu-byte buffer, not sent\n", builder, kSipMsgMax);
    return -1;
}

void status_line(Composer& m, int code, std::string_view own_phrase = {})
{
    Text<kSipLineMax> phrase;
    Sip_Get_Reason(code, phrase);
    m.raw("SIP/2.0 ").number(code).raw(" ").line(own_phrase.empty() ? phrase.view() : own_phrase);
}

void request_line(Composer& m, std::string_view method, std::string_view number)
{
    Sip_Request_Line(m, method, number, sip_server_local_host.view());
}

// A Via for a request the switch starts; it is not stored in the leg.
void new_via_line(Composer& m, std::string_view host)
{
    char stamp[kSipStampSize];
    Sip_Time_Stamp(stamp);
    Sip_Via_Line(m, host, stamp);
    m.raw("\r\n");
}

bool has_sig_address(const SipDialog& d) { return !d.sig_ip.empty() && d.sig_port > 0; }

// Answers go to the party's signalling address, the dialog's requests by its route set.
// answer: the answers on the leg; request: the requests in the dialog; invite: the CANCEL and
// the failure's ACK of the switch's INVITE, which go where it went.
enum class Dest { answer, request, invite };

const char* dest_ip(const SipDialog& d, Dest to)
{
    if (to == Dest::invite) return d.invite_in_dialog == 1 ? Sip_Request_Ip(d) : d.sig_ip.s;
    return to == Dest::request ? Sip_Request_Ip(d) : Sip_Answer_Ip(d);
}
int dest_port(const SipDialog& d, Dest to)
{
    if (to == Dest::invite) return d.invite_in_dialog == 1 ? Sip_Request_Port(d) : d.sig_port;
    return to == Dest::request ? Sip_Request_Port(d) : Sip_Answer_Port(d);
}

int send_to(const Composer& m, const char* builder, const SipDialog& d, Dest to = Dest::answer)
{
    if (!m.ok()) return refused(builder);
    return Send_Udp_Data(m.c_str(), m.size(), dest_ip(d, to), dest_port(d, to), d.local_ip.s);
}

// Arms the leg's retransmission slot with the message, then sends the first copy: a send
// that fails is tried again by the slot.
int arm_and_send(int leg, const Composer& m, int kind, const SipDialog& d, const char* builder,
                 Dest to = Dest::answer)
{
    if (!m.ok()) return refused(builder);
    Sip_Retrans_Set(leg, m.c_str(), kind, dest_ip(d, to), dest_port(d, to));
    return Send_Udp_Data(m.c_str(), m.size(), dest_ip(d, to), dest_port(d, to), d.local_ip.s);
}

SipDialog* dialog(int leg) { return Sip_Chn_Dialog(leg); }

// 100 and 180 differ only in their status line.
int provisional(int leg, int code, const char* builder)
{
    SipDialog* d = dialog(leg);
    if (d == nullptr) return -1;
    Composer m(g_msg);
    status_line(m, code);
    m.header(d->via_line.view()).header(d->from_line.view()).header(d->to_line.view())
        .header(d->callid_line.view());
    if (code != 100) m.header(d->record_route.view());   // a ringing makes the early dialog
    m.header(d->cseq_line.view()).raw("Content-Length: 0\r\n\r\n");
    if (!has_sig_address(*d)) return -1;
    return send_to(m, builder, *d);
}

// BYE and the NOTIFY after a REFER: a new Via and the next CSeq number of the leg.
Composer in_dialog_request(SipDialog& d, std::string_view method)
{
    Composer m(g_msg);
    Sip_Dialog_Request_Line(m, method, d);
    new_via_line(m, Sip_Local_Host(d));
    m.header(d.route_set.view());
    Sip_Dialog_From_To(m, d);
    m.header(d.callid_line.view());
    m.raw("CSeq: ").number(++d.cseq).raw(" ").line(method);
    return m;
}

}  // namespace

void Sip_Request_Line(Composer& m, std::string_view method, std::string_view number, std::string_view host,
                      int max_forwards)
{
    m.raw(method).raw(" sip:").raw(number).raw("@").raw(host).raw(":").raw(sip_server_local_port.view())
        .line(" SIP/2.0").raw("Max-Forwards: ").number(max_forwards).raw("\r\n");
}

void Sip_Dialog_Request_Line(Composer& m, std::string_view method, const SipDialog& d, int max_forwards)
{
    if (d.target.empty()) {
        Sip_Request_Line(m, method, Sip_Far_Number(d), Sip_Local_Host(d), max_forwards);
        return;
    }
    m.raw(method).raw(" ").raw(d.target.view()).line(" SIP/2.0").raw("Max-Forwards: ").number(max_forwards)
        .raw("\r\n");
}

namespace {

// With no route set the dialog's requests go to the party's remote target (RFC 3261 12.2.1.1):
// a party that called or registered through a proxy staying off the dialog's path is not at its
// signalling address, the proxy, which refuses a request of the dialog that names no route.
bool to_target(const SipDialog& d, SipHost& host, int& port)
{
    bool loose = false;
    return d.route_set.empty() && d.target_reaches == 1 && !d.target.empty() &&
           Decode_Route(d.target.view(), host, port, loose) == 1 && !host.empty() && port >= 1;
}

SipHost g_target_host;   // the host Sip_Request_Ip last gave for a remote target

}  // namespace

const char* Sip_Request_Ip(const SipDialog& d)
{
    int port = 0;
    if (to_target(d, g_target_host, port)) return g_target_host.s;
    return d.route_set.empty() ? d.sig_ip.s : d.route_ip.s;
}

int Sip_Request_Port(const SipDialog& d)
{
    SipHost host;
    int port = 0;
    if (to_target(d, host, port)) return port;
    return d.route_set.empty() ? d.sig_port : d.route_port;
}

const char* Sip_Answer_Ip(const SipDialog& d) { return d.answer_ip.empty() ? d.sig_ip.s : d.answer_ip.s; }

int Sip_Answer_Port(const SipDialog& d) { return d.answer_ip.empty() ? d.sig_port : d.answer_port; }

std::string_view Sip_Local_Host(const SipDialog& d)
{
    // In public-network mode the configured hosts are what each side of the network reaches.
    if (soft_inet_enable == 1 || d.local_ip.empty()) return sip_server_local_host.view();
    return d.local_ip.view();
}

std::string_view Sip_Own_Number(const SipDialog& d) { return d.dir == 1 ? d.calling.view() : d.called.view(); }

void Sip_Own_Contact(Composer& m, const SipDialog& d)
{
    const std::string_view own = Sip_Own_Number(d);
    m.raw("Contact: ").raw(own).raw(" <sip:").raw(own.empty() ? "0000" : own).raw("@").raw(Sip_Local_Host(d))
        .raw(":").raw(sip_server_local_port.view()).raw(">");
}

void Sip_Time_Stamp(char (&stamp)[kSipStampSize])
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    if (std::strftime(stamp, kSipStampSize, "%Y%m%d%H%M%S", &local) == 0) stamp[0] = '\0';
}

void Sip_Via_Line(Composer& m, std::string_view host, const char* stamp)
{
    char branch[kSipRandomText];
    Sip_Random_Text(branch);
    m.raw("Via: SIP/2.0/UDP ").raw(host).raw(":").raw(sip_server_local_port.view()).raw(";branch=z9hG4bK")
        .raw(branch).raw(stamp);
}

void Sip_Dialog_From_To(Composer& m, const SipDialog& d)
{
    if (d.dir == 1) {
        m.header(d.from_line.view()).header(d.to_line.view());
        return;
    }
    m.raw("From: ").line(Sip_Header_Value(d.to_line)).raw("To: ").line(Sip_Header_Value(d.from_line));
}

std::string_view Sip_Far_Number(const SipDialog& d) { return d.dir == 0 ? d.calling.view() : d.called.view(); }

void Sip_Answer_Tag(std::string_view via_line, std::string_view from_line, std::string_view callid_line,
                    std::string_view cseq_line, char (&tag)[kSipRandomText])
{
    if (g_tag_secret[0] == '\0') Sip_Random_Text(g_tag_secret);
    std::uint64_t h = kSipDigestStart;
    // Each piece closed by a CR, which no stored line holds, so no two sets of lines run together
    // alike.
    for (const std::string_view piece : {std::string_view(g_tag_secret), via_line, from_line, callid_line, cseq_line})
        h = Sip_Digest("\r", Sip_Digest(piece, h));
    Composer t(tag, sizeof tag);
    t.fmt("%020llu", static_cast<unsigned long long>(h));
}

int Sip_Get_Reason(int code, Text<kSipLineMax>& phrase)
{
    for (const Reason& r : kReasons) {
        if (r.code == code) {
            copy_text(phrase, r.phrase);
            break;
        }
    }
    return 1;
}

int Send_Try(int leg) { return provisional(leg, 100, "Send_Try"); }

int Send_Ringing(int leg) { return provisional(leg, 180, "Send_Ringing"); }

int Send_Chn_Response(int leg, int code, std::string_view extra)
{
    SipDialog* d = dialog(leg);
    if (d == nullptr) return -1;
    if (code == 0) code = kDecline;
    Composer m(g_msg);
    status_line(m, code);
    m.header(d->via_line.view()).header(d->from_line.view()).header(d->to_line.view())
        .header(d->callid_line.view()).header(extra).header(d->cseq_line.view()).raw("Content-Length: 0\r\n\r\n");
    // The leg goes with its failure: the kept answers send it again until its ACK, and give it
    // to a copy of the INVITE.
    if (code >= 300 && m.ok())
        Sip_Trans_Keep_Failure(leg, m.view(), dest_ip(*d, Dest::answer), dest_port(*d, Dest::answer), d->local_ip.s);
    return send_to(m, "Send_Chn_Response", *d);
}

namespace {

// The request's To line, with the switch's tag when it has none: every answer but a 100 carries
// one.
void answer_to_line(Composer& m, const SIP_MSG_T& msg, int code)
{
    if (msg.to_line.empty()) return;
    m.raw(msg.to_line.view());
    std::string_view uri, tag;
    if (code != 100 && Decode_FromTo(msg.to_line.view(), uri, tag) == 0 && tag.empty()) {
        char own[kSipRandomText];
        Sip_Answer_Tag(msg.via_line.view(), msg.from_line.view(), msg.callid_line.view(), msg.cseq_line.view(), own);
        m.raw(";tag=").raw(own);
    }
    m.raw("\r\n");
}

// Sends the answer to a decoded request to ip:port (none: back to its source) and keeps it for
// the request's copies.
int send_answer(const SIP_MSG_T& msg, const Composer& m, const char* ip, int port)
{
    Sip_Trans_Keep(msg, m.view(), ip, port, msg.local_ip.s);
    if (ip == nullptr) return Send_Udp_Data_Direct(m.c_str(), m.size(), msg);
    return Send_Udp_Data(m.c_str(), m.size(), ip, port, msg.local_ip.s);
}

// phrase, when given, is the status line's reason phrase; to_line, when given, is the whole To
// line of the answer in place of the request's own.
int msg_response(const SIP_MSG_T& msg, int code, std::string_view contact, std::string_view extra,
                 std::string_view phrase = {}, std::string_view to_line = {})
{
    if (code == 0) code = kDecline;
    Composer m(g_msg);
    status_line(m, code, phrase);
    // What an answer copies of its request; the requester's own headers (its Contact, its
    // User-Agent) are not the switch's to send back.
    m.header(msg.via_line.view()).header(msg.from_line.view());
    if (to_line.empty()) answer_to_line(m, msg, code);
    else m.header(to_line);
    m.header(msg.callid_line.view()).header(contact).header(extra).header(msg.cseq_line.view())
        .raw("Content-Length: 0\r\n\r\n");
    if (!m.ok()) return refused("Send_Msg_Response");
    if (!msg.reply_ip.empty() && msg.reply_port >= 1) return send_answer(msg, m, msg.reply_ip.s, msg.reply_port);
    return send_answer(msg, m, nullptr, 0);
}

}  // namespace

int Send_Msg_Response(const SIP_MSG_T& msg, int code, std::string_view extra)
{
    return msg_response(msg, code, {}, extra);
}

int Send_Msg_Refusal(const SIP_MSG_T& msg, int code, std::string_view phrase, std::string_view extra)
{
    return msg_response(msg, code, {}, extra, phrase);
}

int Send_Msg_Response_Contact(const SIP_MSG_T& msg, int code, std::string_view contact)
{
    return msg_response(msg, code, contact, {});
}

int Send_Cancel_Answer(const SIP_MSG_T& msg, int leg)
{
    if (leg < 0) {
        std::string_view to_line;
        if (Sip_Trans_Cancels(msg, to_line) != 1) return Send_Msg_Response(msg, 481);
        return msg_response(msg, 200, {}, {}, {}, to_line);
    }
    const SipDialog* d = dialog(leg);
    // Only the caller's INVITE has the switch's To tag to share.
    if (d == nullptr || d->dir != 0) return Send_Msg_Response(msg, 200);
    return msg_response(msg, 200, {}, {}, {}, d->to_line.view());
}

int Send_Auth_Challenge(const SIP_MSG_T& msg, Text<kSipLineMax>& nonce)
{
    if (sip_authen_type != 0 && sip_authen_type != 1) return -1;
    const bool www = sip_authen_type == 0;
    Composer m(g_msg);
    status_line(m, www ? 401 : 407);
    m.header(msg.from_line.view());
    answer_to_line(m, msg, www ? 401 : 407);
    m.header(msg.via_line.view()).header(msg.cseq_line.view()).header(msg.callid_line.view());

    Text<16> realm;
    copy_text(realm, sip_server_local_host.view());
    // A nonce already sent is sent again: the REGISTER is a retransmission, and the answer to
    // either copy of the challenge must pass.
    char fresh[32] = {};
    Composer n(fresh, sizeof fresh);
    if (nonce.empty()) n.number(Sip_Get_Random()).number(Sip_Get_Random());
    else n.raw(nonce.view());

    m.raw(www ? "WWW-Authenticate: Digest realm=\"" : "Proxy-Authenticate: Digest realm=\"")
        .raw(realm.view()).raw("\",nonce=\"").raw(n.view())
        .line(www ? "\",stale=FALSE,algorithm=MD5" : "\",algorithm=MD5");
    m.raw("Content-Length:0\r\n\r\n");
    if (!m.ok()) return refused("Send_Auth_Challenge");
    copy_text(nonce, n.view());
    return send_answer(msg, m, msg.reply_ip.s, msg.reply_port);
}

namespace {

// The request line of a request that belongs to the switch's INVITE on the leg: the INVITE's own
// request URI, which a peer matching as RFC 2543 did, or a stateful proxy, compares.
void invite_request_line(Composer& m, std::string_view method, const SipDialog& d)
{
    if (d.invite_via.empty()) {
        Sip_Dialog_Request_Line(m, method, d);
        return;
    }
    m.raw(method).raw(" ").raw(d.invite_uri.view()).line(" SIP/2.0").line(kMaxForwardsLine);
}

// The From of the switch's requests in the dialog: its own side.
void own_from(Composer& m, const SipDialog& d)
{
    if (d.dir == 1) m.header(d.from_line.view());
    else m.raw("From: ").line(Sip_Header_Value(d.to_line));
}

// A request of the switch's INVITE's own transaction (its CANCEL, the ACK of a failure), up to
// its Content-Length: the INVITE's request URI, Via, Route lines and CSeq number, not an
// answer's copies of them, which a peer may have written anew; to, the To line it carries. A
// proxy on the dialog's path takes the ACK of a refused re-INVITE by its route as it took the
// re-INVITE.
void invite_transaction_request(Composer& m, std::string_view method, const SipDialog& d, std::string_view to)
{
    const bool sent = !d.invite_via.empty();
    invite_request_line(m, method, d);
    m.header(sent ? d.invite_via.view() : d.via_line.view());
    if (sent && d.invite_in_dialog == 1) m.header(d.route_set.view());
    own_from(m, d);
    m.header(to).header(d.callid_line.view());
    m.raw("CSeq: ").number(sent ? d.invite_cseq : d.cseq).raw(" ").line(method);
}

}  // namespace

int Send_Cancel(int leg)
{
    SipDialog* d = dialog(leg);
    if (d == nullptr) return -1;
    Composer m(g_msg);
    // The INVITE's own Via, so the CANCEL carries its branch, and its To, without the tag the
    // ringing gave: the CANCEL belongs to the INVITE's transaction, not to the early dialog.
    invite_transaction_request(m, "CANCEL", *d, d->invite_via.empty() ? d->to_line.view() : d->invite_to.view());
    m.raw("Content-Length: 0\r\n\r\n");
    return arm_and_send(leg, m, SIP_CANCEL, *d, "Send_Cancel", Dest::invite);
}

int Send_Bye(int leg)
{
    SipDialog* d = dialog(leg);
    if (d == nullptr) return -1;
    Composer m = in_dialog_request(*d, "BYE");
    m.raw("Content-Length: 0\r\n\r\n");
    if (!has_sig_address(*d)) return -1;
    return arm_and_send(leg, m, SIP_BYE, *d, "Send_Bye", Dest::request);
}

int Send_Refer_Notify(const SIP_MSG_T&, int leg, int state)
{
    SipDialog* d = dialog(leg);
    if (d == nullptr) return -1;
    Composer m = in_dialog_request(*d, "NOTIFY");
    // A NOTIFY starts or refreshes the subscription's dialog on the phone's side: without a
    // Contact strict phones refuse it.
    Sip_Own_Contact(m, *d);
    m.raw("\r\n").line("Event: refer");
    if (state == 1) m.line("Subscription-State: active;expires=3600");
    if (state == 2 || state == 3) m.line("Subscription-State: terminated;reason=noresource");
    // A phone ends its call once the sipfrag says the transfer succeeded; the same failure
    // otherwise, for both other states: the peer only learns the transfer is over.
    const std::string_view frag = state == 3 ? "SIP/2.0 200 OK\r\n" : "SIP/2.0 488 Not Acceptable Here\r\n";
    m.line("Content-Type: message/sipfrag;version=2.0").raw("Content-Length: ").number(static_cast<int>(frag.size()))
        .raw("\r\n\r\n").raw(frag);
    if (!m.ok()) Sip_Chn_Unsendable(leg);   // a request of the dialog that cannot go ends it
    if (!has_sig_address(*d)) return -1;
    return arm_and_send(leg, m, SIP_NOTIFY, *d, "Send_Refer_Notify", Dest::request);
}

int Sip_Last_Invite_Number(const SipDialog& d) { return d.invite_via.empty() ? d.cseq : d.invite_cseq; }

int Send_Ack(int leg, std::string_view content, int acked)
{
    SipDialog* d = dialog(leg);
    if (d == nullptr) return -1;
    // The number of the INVITE answered: the last one sent, whatever request followed it; a late
    // copy of an older INVITE's 2xx names that INVITE (RFC 3261 13.2.2.4), and its ACK leaves
    // the Via kept for the last one's copies alone.
    const int last = Sip_Last_Invite_Number(*d);
    const int number = acked > 0 ? acked : last;
    Text<kSipLineMax> older_via;
    char stamp[kSipStampSize];
    if (number != last) {
        Sip_Time_Stamp(stamp);
        Composer via(older_via.s, sizeof older_via.s);
        Sip_Via_Line(via, Sip_Local_Host(*d), stamp);
    } else if (d->ack_via.empty() || d->ack_cseq != number) {
        Sip_Time_Stamp(stamp);
        Composer via(d->ack_via.s, sizeof d->ack_via.s);
        Sip_Via_Line(via, Sip_Local_Host(*d), stamp);
        d->ack_cseq = number;
    }
    Composer m(g_msg);
    Sip_Dialog_Request_Line(m, "ACK", *d);
    m.header(number != last ? older_via.view() : d->ack_via.view()).header(d->route_set.view());
    Sip_Dialog_From_To(m, *d);
    m.header(d->callid_line.view());
    m.raw("CSeq: ").number(number).line(" ACK");
    m.raw(content.empty() ? std::string_view("Content-Length: 0\r\n\r\n") : content);
    // Without its ACK the party's dialog is never confirmed: one that does not fit a datagram
    // ends the call.
    if (!m.ok()) Sip_Chn_Unsendable(leg);
    return send_to(m, "Send_Ack", *d, Dest::request);
}

int Send_Ack_Failure(int leg, const SIP_MSG_T& failure)
{
    SipDialog* d = dialog(leg);
    if (d == nullptr) return -1;
    Composer m(g_msg);
    invite_transaction_request(m, "ACK", *d, failure.to_line.view());
    m.raw("Content-Length: 0\r\n\r\n");
    if (m.ok())
        Sip_Client_Keep_Ack(d->callid.view(), Decode_CSeq_Number(failure), m.view(), dest_ip(*d, Dest::invite),
                            dest_port(*d, Dest::invite), d->local_ip.s);
    return send_to(m, "Send_Ack_Failure", *d, Dest::invite);
}

int Send_Ack_Response(const SIP_MSG_T& msg)
{
    std::string_view uri, tag;
    int number = 0, method = 0;
    if (Decode_FromTo(msg.to_line.view(), uri, tag) < 0 || uri.empty()) return -1;
    if (Decode_CSeq(msg.cseq_line.view(), number, method) < 0) return -1;
    Composer m(g_msg);
    // The user as the To URI writes it, whole.
    request_line(m, "ACK", Decode_Uri_User(uri));
    m.header(msg.via_line.view()).header(msg.from_line.view()).header(msg.to_line.view())
        .header(msg.callid_line.view());
    m.raw("CSeq: ").number(number).line(" ACK").raw("Content-Length: 0\r\n\r\n");
    if (!m.ok()) return refused("Send_Ack_Response");
    return Send_Udp_Data_Direct(m.c_str(), m.size(), msg);
}

int Send_Message_Relay(const SIP_MSG_T& msg, const char* ip, int port, int max_forwards, const char* from)
{
    const std::string_view host = from != nullptr && from[0] != '\0' && soft_inet_enable != 1
                                      ? std::string_view(from) : sip_server_local_host.view();
    Composer m(g_msg);
    m.raw("MESSAGE ").raw(msg.request_uri.view()).line(" SIP/2.0").raw("Max-Forwards: ").number(max_forwards)
        .raw("\r\n");
    new_via_line(m, host);   // the sender's Via is not forwarded
    m.header(msg.from_line.view()).header(msg.to_line.view()).header(msg.callid_line.view())
        .header(msg.cseq_line.view()).header(msg.content_type_line.view())
        .header(msg.content_length_line.view());
    m.raw("\r\n").line(msg.text_body.view());
    if (!m.ok()) return refused("Send_Message_Relay");
    return Send_Udp_Data(m.c_str(), m.size(), ip, port, from);
}

int Send_Reg_Moved_Notice(const char* tel, const char* ip, int port)
{
    // The query-ip record form: 'D', 1, notice type 4, the length 25 big-endian, the number
    // padded with NUL bytes (a number of 25 characters or more has none).
    constexpr std::size_t kNumber = 25;
    constexpr std::size_t kNotice = 5 + kNumber;
    // One byte more than is sent, so the sender's log of the text always finds its end.
    char notice[kNotice + 1] = {'D', 0x01, 0x04, 0x00, static_cast<char>(kNumber)};
    std::string_view number(tel ? tel : "");
    for (std::size_t i = 0; i < kNumber && i < number.size(); ++i) notice[5 + i] = number[i];
    return Send_Udp_Data(notice, kNotice, ip, port);
}
