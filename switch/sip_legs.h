// sip_legs.h — one SIP party of a call per leg; a leg's index is its SIP channel number
// ("chnno"). The table sip_chn, the leg states and every transition, the handlers the receive
// dispatcher calls once it has found the leg by Call-ID, the operations by which call control
// drives a leg, the one retransmission slot per leg and the no-answer count of outgoing legs.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "kept_text.h"
#include "sip_decode.h"
#include "sip_response.h"  // SipDialog, kSipMsgMax
#include "text.h"

inline constexpr int kMaxSipLegs = 500;

// Leg states (st). 1 to 3 belong to legs a received INVITE opened, 5 and 6 to legs on which the
// switch sent the INVITE.
inline constexpr int sip_free = 0;
inline constexpr int sip_calling_wait_ring = 1;     // INVITE answered 100, call control routing
inline constexpr int sip_calling_wait_200 = 2;      // 180 or 183 sent to the caller
inline constexpr int sip_calling_wait_200ack = 3;   // 200 with SDP sent, ACK awaited
inline constexpr int sip_talk = 4;
inline constexpr int sip_called_wait_ring = 5;      // INVITE sent, first response awaited
inline constexpr int sip_called_wait_200 = 6;       // 18x received, 200 awaited
inline constexpr int sip_cancelled = 10;            // CANCEL received; freed right after

// The media sections of a session as a party knows it, kept whole however many: each "m=" line
// with the lines of its section after it, CRLF between them, which is the audio stream, and
// the session's direction.
struct SdpLines {
    KeptText lines;
    int count = 0;
    int audio = -1;
    int session_dir = SDP_SENDRECV;   // the session's direction, of each stream that gives none
    SdpShape shape() const { return {lines.view(), count, audio, session_dir}; }
};
// Keeps the m= lines of shape (a received description's or one the switch wrote) in kept.
void Sip_Keep_Streams(SdpLines& kept, const SdpShape& shape);

// One leg. A free leg is SipLeg{}: zeroed, regno and ctrl_chn -1. The dialog part (numbers,
// signalling address, Call-ID and the stored header lines) is what the builders reuse.
struct SipLeg : SipDialog {
    int use = 0;
    int regno = -1;        // registration of the leg's own party; -1 none
    int ctrl_chn = -1;     // call channel; -1 none
    int st = sip_free;
    int peer_sdp = 0;      // 1 once a provisional or 200 of this party carried SDP
    Text<16> rtp_ip;       // media of this leg's party, from its last SDP
    int rtp_port = 0;
    int rtp_codec = 0;
    int rtp_dir = 0;       // direction of its last SDP (SDP_SENDRECV, SDP_SENDONLY, ...)
    SdpEvent rtp_event;    // telephone events of its last SDP
    SdpLines rtp_streams;  // the m= lines of its last SDP, offer or answer, as it wrote them
    Text<16> offer_ip;     // media the switch offers this party, written by call control
    int offer_port = 0;
    int offer_codec = 0;
    int offer_dir = 0;     // direction the switch's re-INVITE offers: the other party's last
    SdpEvent offer_event;  // telephone events offered with them: the other party's
    int sdp_session = 0;   // o= session id of every description sent to the party
    int sdp_version = 0;   // o= version of the last one; 0 before the first
    std::uint64_t sdp_digest = 0;   // what the last one said after its o= line, digested
    int priority = 0;      // Priority of a received INVITE, 0 to 4
    long long timerdue = 0;   // transactions' clock (ms, sip_client.h) of the next copy
    long long timerend = 0;   // ... at which the slot is given up
    int timerwait = 0;     // ms from the next copy to the one after it
    int timertries = 0;    // 1 while the slot is armed
    int timertype = 0;     // SIP_MSG_TYPE of the armed message; 0 none
    int timercseq = 0;     // CSeq number of the armed request; 0 none read (any answer of its method)
    SipLine timertext;     // the armed message, at its own length
    SipHost timerip;       // where copies go: an address, or a name (sip_resolve.h)
    int timerport = 0;
    int pend = 0;          // 1 from the INVITE until the leg is answered, fails or is released
    int pend_time = 0;     // seconds an outgoing leg has waited unanswered
    Text<64> ua_line;      // User-Agent line of the switch's INVITE
    // The other party's streams (its rtp_streams), which the switch's descriptions to this party
    // carry stream by stream, each at its place: every stream but the audio, which the switch
    // writes of its own media. None when the other party described none (or is no SIP party).
    SdpLines passed;
    // The streams of the session: those of the party's last offer, or of the switch's last
    // description to it. The next description has a line for each, in their order, whether it
    // answers that offer (RFC 3264 6) or is an offer of the switch's own (RFC 3264 8): the
    // audio at the audio stream, at every other the other party's line of that place (its
    // formats that the party offered, in an answer), refused with port 0 where either party
    // refused it, the other party has none or another kind of stream there. None before the
    // first description of the dialog, which then has the other party's streams, in their order.
    SdpLines streams;
    int service_slot = -1;  // the resend slot holding a service datagram in place of timertext
    int remote_cseq = -1;  // CSeq number of the party's last INVITE taken on the leg; -1 none
    int remote_top = -1;   // highest CSeq number of the party's requests in the dialog; -1 none
    Text<16> far_ip;       // where a caller's requests come from: the source of its INVITE (a
    int far_port = 0;      // called party's come from its registered address, sig_ip)
    std::uint64_t invite_digest = 0;   // digest of the party's INVITE that opened the leg; 0 none
    // That INVITE's CSeq number and top Via branch (digested; 0 none): the same request in
    // another transaction is a merged copy of it.
    int opening_cseq = -1;
    std::uint64_t opening_branch = 0;
    int reinvite_wait = 0;   // seconds the switch's re-INVITE may still wait for its final answer; 0 none
    int reinvite_again = 0;  // ticks before a re-INVITE refused with 491 goes again; 0 none waits
    int reinvite_tries = 0;  // re-INVITEs sent again after a 491 since one was answered otherwise
    // 1 when the party's INVITE the leg answered last carried no offer: the switch's 200 offers,
    // and the ACK brings the answer.
    int ok_offer = 0;
    // The party's 2xx offered, answering the switch's INVITE without one: 1 while its ACK waits for
    // the answer, which the other party's ACK brings; 2 once the ACK carried it (copies of the 2xx
    // get it again); 0 the ACK carries nothing.
    int ack_held = 0;
    // 1: the call ended while the 200 to the party's INVITE waited for its ACK. That INVITE has
    // its final answer, and a BYE may not overtake the 200: the ACK, or the 200's last copy
    // unacknowledged, sends it.
    int bye_on_ack = 0;
    // 1: a message of the switch's to the party could not be sent, being larger than a datagram
    // (Sip_Chn_Unsendable); the call ends at the next loop pass.
    int unsent = 0;
    // The tags of the other phones a forking proxy reached with the switch's INVITE, whose 2xx
    // came after the dialog's, digested (0 none): each is a dialog of its own, which never acts
    // on this one.
    std::array<std::uint64_t, 4> other_branches{};
    // 1: the leg only ends such a dialog (it acknowledges the 2xx and sends the BYE), in no call.
    int other_branch = 0;
    // 1: the call was released before the party answered the switch's INVITE at all. A CANCEL
    // may not go before a provisional answer (the party may not know the INVITE yet): it goes
    // with the first one; a final answer needs none, and an INVITE never answered ends alone.
    int cancel_held = 0;
};

extern std::array<SipLeg, kMaxSipLegs> sip_chn;

// Start-up: every leg free.
void Sip_Init_All_Chn();

// The Call-ID index. Whoever takes or frees a leg or writes its Call-ID tells the index about
// that leg; a test that lays out the table by hand rebuilds it.
void Sip_Chn_Index_Callid(int leg);
void Sip_Chn_Index_Rebuild();
// The lowest leg in use whose Call-ID is callid exactly, of those in a call or ending one (not
// the other branches' of sip_legs.cpp); -1 none.
int Sip_Chn_Find_Callid(std::string_view callid);
// The leg a received message of Call-ID callid belongs to: the lowest whose party's tag is the
// one the message carries for the party (a request's From tag, an answer's To tag); else the
// lowest that Sip_Chn_Find_Callid finds. -1 none.
int Sip_Chn_Find_Dialog(std::string_view callid, const SIP_MSG_T& msg);

// Lowest free leg, or -1. The leg is not taken: the caller sets use.
int Find_Free_Sip_Chn();

// Frees a leg in use: its SIP user (if any) becomes free, the record is cleared, the slot
// emptied. 1; -1 out of range or not in use.
int Sip_Chn_Reset(int leg);

// Takes the lowest free leg for the switch's INVITE to registration regno on behalf of call
// channel ctrl_chn: the signalling address is the registration's, the calling and called
// numbers are the channel's. The leg; -1 none free; -2 regno out of range;
// -3 ctrl_chn out of range or free.
int Sip_Chn_Open_Called(int ctrl_chn, int regno);
// The media the switch offers the leg's party. 1; -1 out of range, -2 not in use.
int Sip_Chn_Set_Offer(int leg, const char* ip, int port, int codec);
// The telephone events offered with the media (payload -1: none). 1; -1 out of range, -2 not in
// use.
int Sip_Chn_Set_Offer_Event(int leg, const SdpEvent& event);
// The other party's streams the leg's next descriptions carry. 1; -1 out of range, -2 not in use.
int Sip_Chn_Set_Passed(int leg, const SdpLines& streams);
// The leg forgets call channel chn while it still names it: 1; 0 it names another channel
// (left alone); -1 out of range.
int Sip_Chn_Unlink(int leg, int chn);

// A request inside the leg's dialog may act on it: it comes from the leg's far end (the source
// of the caller's INVITE, the leg's signalling address, the dialog's first route, or, with no
// route set, the party's remote target) and the tags it carries are the dialog's. Anything else
// is a stranger that only knows the Call-ID.
bool Sip_Chn_From_Far_End(int leg, const SIP_MSG_T& msg);

// msg, an INVITE without a To tag, is the INVITE that opened the caller's leg once more in
// another transaction: its From tag, Call-ID and CSeq number under another top Via branch (a
// proxy forked it, or it looped back). It is answered 482 and changes nothing, wherever it came
// from: the callee is not called again, and the first INVITE's answers go on to its own
// transaction. 1 it was such a copy, answered; 0 it is none.
int OnRecv_Merged(const SIP_MSG_T& msg, int leg);

// msg, an answer the dispatcher found on the leg by its Call-ID and tags, answers a request the
// leg sent and still waits on: its top Via branch and CSeq method are those of the leg's last
// INVITE or its CANCEL, of the INVITE before it (a late copy of its 2xx), or of the request in
// the leg's slot; and it comes from a host the leg sends to (its signalling address, its next
// hop in the dialog, where its slot's copies go), from any port. False: anyone else's answer,
// or one to no transaction of the switch's, which must change nothing.
bool Sip_Chn_Own_Answer(int leg, const SIP_MSG_T& msg);

// msg, a request of the leg's far end in its dialog, comes in order: its CSeq number is no lower
// than any the party sent in the dialog before (a copy of the party's last INVITE is that INVITE
// again), and is taken as the dialog's latest. False: it is out of order, to be refused 500.
bool Sip_Chn_In_Order(int leg, const SIP_MSG_T& msg);

// The dialog of a leg in use; null for an index outside 0..499 or a free leg.
SipDialog* Sip_Chn_Dialog(int leg);

// The leg's slot holds a message still waiting that a re-INVITE may not take the slot from: the
// party's 200 until its ACK (no second INVITE may start before), an INFO or a NOTIFY until its
// answer (each must go again until answered). The re-INVITE waits for the slot, offering what
// stands once it goes.
inline bool Sip_Chn_Slot_Holds_Invite_Back(const SipLeg& l)
{
    return l.timertries > 0 && (l.timertype == SIP_RES_200 || l.timertype == SIP_INFO || l.timertype == SIP_NOTIFY);
}

// Arms the leg's one retransmission slot on the schedule of kind (sip_client.h); the caller
// sends the first copy itself. 1; -1 for a leg out of range or not in use; -2 the slot holds the
// leg's BYE or CANCEL and kind is not a BYE (that slot is what frees a released leg, so it is
// kept); -3 the slot holds another message still unanswered (a request, or a 200 awaiting its
// ACK) and kind is neither of its kind nor a BYE or CANCEL: this one goes out once.
int Sip_Retrans_Set(int leg, const char* text, int kind, const char* ip, int port);
// Arms the leg's slot with a datagram of several INVITEs toward the service or conference
// program (an INVITE's schedule), kept in one of the few slots big enough for it.
// 1; -1 leg out of range or not in use; -2 as Sip_Retrans_Set; -3 no such slot free; -4 the
// datagram is longer than one.
int Sip_Retrans_Set_Service(int leg, std::string_view datagram, const char* ip, int port);
// Empties the slot when it holds kind. 1; -1 out of range, not in use or another kind armed.
int Sip_Retrans_Clear(int leg, int kind);
// The slot's request was answered (msg, a response): a final answer of its method and CSeq
// number empties it; a provisional answer to a request other than INVITE spaces its copies T2
// apart. 1 emptied or spaced; 0 not the slot's request (a late answer to an earlier one).
int Sip_Retrans_Answered(int leg, const SIP_MSG_T& msg);
// A message to host:port, where leg requests or copies go, failed as a transport error (the
// name does not resolve): the call of each such leg ends on both legs, the other party told as
// for any release, and the leg is freed, since nothing more reaches its party. The legs
// freed (0 none).
int Sip_Chn_Unreachable(std::string_view host, int port);
// A message of the switch's to the leg's party could not be sent: it would be larger than a UDP
// datagram. Like a transport error (RFC 3261 8.1.3.1), it ends the call on both legs, each party
// that can still be reached told (a BYE, or the CANCEL of an INVITE unanswered); that happens at
// the next loop pass (Sip_Retrans_Step), so the call control that asked for the message is not
// left with a call that vanished under it. A caller whose INVITE a 200 could not answer has its
// 500 already. 1; -1 leg out of range or not in use.
int Sip_Chn_Unsendable(int leg);
// Sends what is due at now_ms (transactions' clock) from every armed slot and gives up those
// whose time is over; a slot holding a re-INVITE, an INFO or a NOTIFY that was never answered
// ends its call on both legs, with a BYE to each party. The loop calls it at every pass; it
// works only once something is due. 1.
int Sip_Retrans_Step(long long now_ms);
// When a slot next has something due (transactions' clock, ms); LLONG_MAX none.
long long Sip_Retrans_Next_Due();

// Operations of call control. Each returns 1; the negative results are the checks in order.
// Starts an outgoing leg call control has filled in: -1 out of range, -2 not in use, -3 its
// INVITE does not fit a message (nothing sent).
int Sip_Makecall(int leg);
// Ringing toward a caller (183 with SDP when the called party sent SDP, else 180, also for a 183
// that does not fit a datagram): -1 out of range, -2 not in use, -3 no call channel, -4 its call
// channel has no peer.
int Sip_SendRing(int leg);
// Answer toward a caller, 200 with SDP repeated until the ACK: -1 out of range, -2 not in use,
// -3 the 200 does not fit a datagram: the caller's INVITE is answered 500 instead and the call
// ends (Sip_Chn_Unsendable).
int Sip_SendAnc(int leg);
// Releases a leg by its state; cause 1 means the releasing party was busy (486, else 488):
// -1 out of range, -2 not in use.
int Sip_SendHangoff(int leg, int cause);
// The registration a received INVITE came from (its reply address): 1 the SIP user with the
// calling number; 2 another registered party at that address (gateway, peer softswitch,
// service or conference program); -1 none.
int Sip_Find_Calling_Reg(int leg, int& regno);

// The re-INVITE step, once a second: waits for answers and re-INVITEs to go again after a 491. 1.
int TimerProc();
// The no-answer step of outgoing legs, once a second. 1.
int TimerPend();

// Handlers of the receive dispatcher; leg is the leg found by Call-ID (0 to 499).
int OnRecv_Invite(const SIP_MSG_T& msg, const char* callid);   // no leg has the Call-ID
int OnRecv_ReInvite(const SIP_MSG_T& msg, int leg);
int OnRecv_Trying(const SIP_MSG_T& msg, int leg);
int OnRecv_Ring(const SIP_MSG_T& msg, int leg);
int OnRecv_200OK(const SIP_MSG_T& msg, int leg);
int OnRecv_ResError(const SIP_MSG_T& msg, int leg);   // also with no leg (leg < 0)
int OnRecv_Redirect(const SIP_MSG_T& msg, int leg);
// A CANCEL is answered 200; it ends only a caller's INVITE still without a final answer (487,
// the call released): 1 cancelled; 0 nothing was pending, the call goes on; -1 no leg.
int OnRecv_Cancel(const SIP_MSG_T& msg, int leg);
// A BYE is answered 200 and releases the call; a caller's INVITE still without a final answer
// (a BYE on the early dialog) gets 487.
int OnRecv_Bye(const SIP_MSG_T& msg, int leg);
// The ACK of a 200 that offered brings the party's answer: taken as a media change, or, when the
// board cannot carry it or it is missing, the end of the call on both legs.
int OnRecv_Ack(const SIP_MSG_T& msg, int leg);
int OnRecv_Info(const SIP_MSG_T& msg, int leg);
// Relays a MESSAGE to the host and port of its To URI, which must be where a registered user
// registered from, with one hop less: 1; -1 no "@", -2 no ":" after it, -3 no port, -4 no
// registered user there.
int OnRecv_Message(const SIP_MSG_T& msg);
// The hops a request may still take: its Max-Forwards, 70 without one or for one that is no
// number up to 255.
inline constexpr int kDefaultMaxForwards = 70;
inline constexpr int kMaxForwardsMax = 255;
int Sip_Max_Forwards(const SIP_MSG_T& msg);
// The console's NOTIFY setswitch: 1; -1 not a setswitch, -2 no two Call-IDs, -3 a Call-ID
// without a leg, -4 not from a registered user that is the far end of both legs.
int OnRecv_SetSwitch(const SIP_MSG_T& msg);
int OnRecv_Refer(const SIP_MSG_T& msg, int leg);
