// sip_response.h — the answers of the switch and the requests that live inside a call: the
// reason phrases, 100 and 180 and any final response on a leg or to a decoded request, the
// registrar's digest challenge, CANCEL, BYE, both kinds of ACK, the NOTIFY that ends a REFER,
// the MESSAGE relay and the moved notice to a registration's old address.
// Every message is composed in a buffer that holds the longest datagram UDP carries (Composer)
// and sent at its own length; one that would not fit a datagram is not sent: the builder logs
// it and returns -1.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "composer.h"
#include "sip_decode.h"
#include "sip_text.h"
#include "text.h"

inline constexpr std::size_t kSipMsgMax = kSipDatagramMax + 1;   // a message and its terminator

// The dialog of one SIP leg: what the in-dialog builders read and advance. Its lines are whole
// header lines, kept as received (a received INVITE) or as built (a sent one), and reused
// verbatim, each at its own length. The legs table keeps one per leg; Sip_Chn_Dialog()
// (sip_legs.h) hands it out.
struct SipDialog {
    int dir = 0;                     // 0 opened by a received INVITE, 1 placed by the switch
    int cseq = 0;                    // CSeq number of the last request built on the leg
    Text<50> called, calling;
    Text<16> sig_ip;                 // where every message of the leg goes
    int sig_port = 0;
    Text<16> local_ip;               // the board's address the party reaches the switch at
    // The party's Contact URI, where requests of the dialog go (their request URI); empty: the
    // party gave none, and the switch names it by number at its own address.
    SipLine target;
    // 1: the party's remote target leads to it, so with no route set the dialog's requests go
    // there; 0: it is reached only at its signalling address (behind a NAT, or naming another
    // interface than it sends from, its Contact leads nowhere).
    int target_reaches = 0;
    SipLine callid;                  // the Call-ID value: received messages find the leg by it
    // via_line: every Via of the party's request the leg answers (as received, top one marked),
    // or the switch's own Via of its last request.
    SipLine via_line;
    SipLine cseq_line;   // whole: a party's may hold hundreds of leading zeros or a long method
    SipLine from_line, to_line, callid_line, contact_line;
    // The Record-Route lines of the party's INVITE the leg answers, copied into the answers that
    // make or confirm the dialog, so the proxies that asked stay on its path.
    SipLine record_route;
    // The dialog's route set as the Route lines of its requests (CRLF between them), and the
    // first route, where those requests go; empty: they go to the party's signalling address.
    SipLine route_set;
    SipHost route_ip;
    int route_port = 0;
    // Where the answers to the party's last re-INVITE go: where it came from, which is not the
    // signalling address when a phone sends its requests in the dialog straight from its own
    // address, past the proxy it called or registered through. Empty: the signalling address.
    Text<16> answer_ip;
    int answer_port = 0;
    // The switch's last INVITE on the leg, as sent: its CANCEL and the ACK of a failure to it
    // repeat its request URI, Via, To and CSeq number, whatever the dialog took on since.
    // invite_via empty: none was sent (the dialog's own lines stand in).
    SipLine invite_uri, invite_to;
    Text<kSipLineMax> invite_via;
    int invite_cseq = 0;
    // 1: the last INVITE was sent in the dialog (a re-INVITE): it carried the route set and went
    // to the dialog's next hop, and so do the requests of its transaction.
    int invite_in_dialog = 0;
    // The branch of the INVITE before the last, digested (0 none): its 2xx may still come again
    // while the last one waits, and is acknowledged all the same.
    std::uint64_t earlier_invite = 0;
    // The Via of the ACK of the 2xx to the INVITE numbered ack_cseq: a transaction of its own,
    // with a branch of its own, and the same for every copy of that 2xx.
    Text<kSipLineMax> ack_via;
    int ack_cseq = 0;
};

// Retransmission kinds: the SIP_MSG_TYPE of what is repeated (the schedules: sip_client.h).

// Pieces shared by every builder of a request.
inline constexpr std::size_t kSipStampSize = 16;
// Every request the switch sends carries it: phones refuse a request without one (400).
inline constexpr std::string_view kMaxForwardsLine = "Max-Forwards: 70";
// The hops a request the switch starts may take; an INVITE that places a call for a caller takes
// one less than the caller's INVITE had left.
inline constexpr int kSipMaxForwards = 70;
// "METHOD sip:number@host:local-port SIP/2.0" and the Max-Forwards line, each with its CRLF.
void Sip_Request_Line(Composer& m, std::string_view method, std::string_view number, std::string_view host,
                      int max_forwards = kSipMaxForwards);
// The request line of a request inside the leg's dialog: to its remote target, or, for a party
// that gave no Contact, its number at the switch's host; with the Max-Forwards line.
void Sip_Dialog_Request_Line(Composer& m, std::string_view method, const SipDialog& d,
                             int max_forwards = kSipMaxForwards);
// Where the requests of the dialog go: its first route when it has a route set, else the
// party's signalling address.
const char* Sip_Request_Ip(const SipDialog& d);
int Sip_Request_Port(const SipDialog& d);
// Where the answers on the leg go: the source of the party's last re-INVITE, else the party's
// signalling address.
const char* Sip_Answer_Ip(const SipDialog& d);
int Sip_Answer_Port(const SipDialog& d);
// The host the switch shows the leg's party: the board's address at which the party reaches the
// switch; the configured local host in public-network mode, or before the party sent anything.
std::string_view Sip_Local_Host(const SipDialog& d);
// The switch's own number in the leg's dialog: the calling number toward a called party, the
// called number toward a caller.
std::string_view Sip_Own_Number(const SipDialog& d);
// "Contact: <sip:own-number@host:local-port>" (no CRLF): where the party's requests reach the
// switch.
void Sip_Own_Contact(Composer& m, const SipDialog& d);
// The local time as 14 digits, year to second: what the switch puts in its branches and Call-IDs.
void Sip_Time_Stamp(char (&stamp)[kSipStampSize]);
// "Via: SIP/2.0/UDP host:local-port;branch=z9hG4bK", a fresh random number and stamp; no CRLF.
void Sip_Via_Line(Composer& m, std::string_view host, const char* stamp);
// The value of a stored header line: after its first colon and the blanks; "" for an empty line.
template <typename Line>
std::string_view Sip_Header_Value(const Line& line)
{
    std::string_view value;
    return Decode_HeaderValue(line.view(), value) < 0 ? std::string_view() : value;
}
// From and To of a request the switch sends inside a dialog, each with its CRLF: as stored on a
// leg it placed; exchanged on a leg a received INVITE opened, since the switch is then the
// called side ("From: " with the stored To value, "To: " with the stored From value).
void Sip_Dialog_From_To(Composer& m, const SipDialog& d);
// The number of the party at the other end of the leg: the caller (dir 0) or the called (dir 1).
std::string_view Sip_Far_Number(const SipDialog& d);

// The tag of the To line of the switch's answers to a request that opens no dialog with it,
// from the request's Via, From, Call-ID and CSeq lines and a secret of this run: every copy of
// the request gets the same tag, another request another one.
void Sip_Answer_Tag(std::string_view via_line, std::string_view from_line, std::string_view callid_line,
                    std::string_view cseq_line, char (&tag)[kSipRandomText]);

// Writes the phrase of code into phrase; an unknown code leaves phrase as it was. Always 1.
int Sip_Get_Reason(int code, Text<kSipLineMax>& phrase);

// Results of the senders: 1 sent; -1 send error, nothing built, or a message that does not fit.

// 100 and 180 on a leg, to its signalling address; -1 without one (nothing sent).
int Send_Try(int leg);
int Send_Ringing(int leg);
// Any response on a leg (code 0: 603). From 300 up the leg's retransmission is armed first.
// extra, when given, is one more whole header line (without its CRLF), written before CSeq.
int Send_Chn_Response(int leg, int code, std::string_view extra = {});
// Any response to a decoded request, echoing its Via, From, To, Call-ID and CSeq (code 0: 603),
// with the switch's tag on a To line that has none (Sip_Answer_Tag); to its reply address, or
// back to the datagram's source when it has none. extra, when given, is one more whole header
// line (without its CRLF), written before the CSeq line. The answer to a request other than
// INVITE is kept for its copies (sip_trans.h).
int Send_Msg_Response(const SIP_MSG_T& msg, int code, std::string_view extra = {});
// As Send_Msg_Response with a reason phrase of its own: a refusal that names what it refuses.
int Send_Msg_Refusal(const SIP_MSG_T& msg, int code, std::string_view phrase, std::string_view extra = {});
// As Send_Msg_Response, with contact (whole Contact lines, CRLF between them and none after the
// last; empty for none): a registrar's answer lists the bindings it holds.
int Send_Msg_Response_Contact(const SIP_MSG_T& msg, int code, std::string_view contact);
// The 200 to a CANCEL of the INVITE a caller sent on leg, as Send_Msg_Response, with the To line
// of the leg's answers to that INVITE: the CANCEL, the 180 and the 487 carry one tag of the
// switch's (a party may match them by it). leg -1: the CANCEL matched no leg; it is answered 200
// with the failure's To line when it names an INVITE whose failure is kept (see
// Sip_Trans_Cancels), else 481.
int Send_Cancel_Answer(const SIP_MSG_T& msg, int leg);
// The 401 (sip_authen_type 0) or 407 (type 1) challenge to a REGISTER: an empty nonce gets a
// new one written into it, a nonce already there is sent again; then sends to the reply
// address. -1 for another type.
int Send_Auth_Challenge(const SIP_MSG_T& msg, Text<kSipLineMax>& nonce);
// CANCEL of the INVITE the switch sent on a leg (armed, then sent).
int Send_Cancel(int leg);
// BYE on an established leg; -1 without a signalling address (nothing armed).
int Send_Bye(int leg);
// ACK on a leg for a 2xx to the switch's last INVITE: a Via with a branch of its own, drawn for
// the first 2xx of that INVITE and kept for its copies. content: the content lines (from
// Content-Type to the end of the body) of an answer the ACK carries; none by default. number:
// the CSeq number of the INVITE the 2xx answers, when it is an older one than the last (a late
// copy): the ACK names that INVITE, with a branch of its own; 0 the last.
int Send_Ack(int leg, std::string_view content = {}, int number = 0);
// The CSeq number of the switch's last INVITE in the dialog.
int Sip_Last_Invite_Number(const SipDialog& d);
// ACK on a leg for a failure (300 and up) to the switch's INVITE: the INVITE's request URI, Via,
// From, Call-ID and CSeq number, and the failure's To. It is kept (sip_client.h) for the copies
// of the failure that come once the leg is gone.
int Send_Ack_Failure(int leg, const SIP_MSG_T& failure);
// ACK for a failure response to an INVITE that no leg has, back to the response's sender;
// -1 when its To URI or CSeq cannot be decoded.
int Send_Ack_Response(const SIP_MSG_T& msg);
// NOTIFY reporting a REFER's outcome on a leg, to the party's Contact and with the switch's own:
// state 1 active, 2 terminated, both with a failed sipfrag; 3 terminated with the sipfrag of a
// transfer done.
int Send_Refer_Notify(const SIP_MSG_T& msg, int leg, int state);
// Forwards a received MESSAGE to ip:port with the Max-Forwards value given; from, when given, is
// the board's address the receiver reaches the switch at (its Via, and the source).
int Send_Message_Relay(const SIP_MSG_T& msg, const char* ip, int port, int max_forwards = 70,
                       const char* from = nullptr);
// The 30-byte notice to the old address of a number that registered from a new one.
int Send_Reg_Moved_Notice(const char* tel, const char* ip, int port);
