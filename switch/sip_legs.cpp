#include "sip_legs.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "call_chn.h"
#include "call_relay.h"
#include "call_route.h"
#include "call_services.h"
#include "composer.h"
#include "link_relay.h"
#include "settings.h"
#include "sip_client.h"
#include "sip_invite.h"
#include "sip_reg.h"
#include "sip_resolve.h"
#include "sip_service.h"
#include "sip_text.h"
#include "sip_trans.h"
#include "sip_transport.h"
#include "swlog.h"

std::array<SipLeg, kMaxSipLegs> sip_chn;

namespace {

// Response codes the switch gives a caller it cannot connect.
constexpr int kBusyHere = 486;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kTemporarilyUnavailable = 480;
constexpr int kRequestTerminated = 487;
constexpr int kNotAcceptableHere = 488;
constexpr int kNoDialog = 481;
constexpr int kLoopDetected = 482;
constexpr int kRequestTimeout = 408;
constexpr int kBadRequest = 400;
constexpr int kRequestPending = 491;
constexpr int kServerError = 500;

// What marks the INVITE of another switch of this kind, and of the operator console.
constexpr std::string_view kSwitchAgent = "User-Agent: kelvanor brennoval";
constexpr std::string_view kConsoleAgent = "User-Agent: kelvanor marsolet";

bool leg_in_range(int leg) { return leg >= 0 && leg < kMaxSipLegs; }
bool leg_in_use(int leg) { return leg_in_range(leg) && sip_chn[leg].use == 1; }
bool chn_in_range(int chn) { return chn >= 0 && chn < kMaxCallChns; }
bool reg_in_range(int regno) { return regno >= 0 && regno < kMaxSipReg; }

// The status of the leg's own SIP user, named by the number the leg knows it by, so a
// registration since taken over by another number is left alone.
void set_user_status(const SipLeg& l, int status)
{
    if (!reg_in_range(l.regno)) return;
    Sip_Set_Softuser_St(l.regno, Sip_User_Status(l, status), l.dir == 1 ? l.called.s : l.calling.s);
}

// 486 to a caller that was refused as busy, 404 to one whose number nobody has, 480 to one
// whose called user is known but not registered (a phone switched off is not "not found"), 500
// to one whose call the switch could not place, 488 for everything else.
int refusal_code(int cause)
{
    if (cause == HANGOFF_CAUSE_BUSY) return kBusyHere;
    if (cause == HANGOFF_CAUSE_NOT_FOUND) return kNotFound;
    if (cause == HANGOFF_CAUSE_UNAVAILABLE) return kTemporarilyUnavailable;
    if (cause == HANGOFF_CAUSE_SERVER_ERROR) return kServerError;
    return kNotAcceptableHere;
}

// A failed check on a new INVITE: code (488 unless said) on the leg, with extra (one more whole
// header line) when given (it goes out once: freeing the leg empties the slot it was armed in),
// then the leg is freed.
void add_to_tag(SipLeg& l, std::string_view tag);

int refuse_invite(int leg, int result, const char* why, int code = kNotAcceptableHere, std::string_view extra = {})
{
    // Refused before it was given its own tag: the refusal carries the tag every copy of the
    // INVITE gets.
    SipLeg& l = sip_chn[leg];
    std::string_view uri, tag;
    if (Decode_FromTo(l.to_line.view(), uri, tag) == 0 && tag.empty()) {
        char own[kSipRandomText];
        Sip_Answer_Tag(l.via_line.view(), l.from_line.view(), l.callid_line.view(), l.cseq_line.view(), own);
        add_to_tag(l, own);
    }
    Send_Chn_Response(leg, code, extra);
    Sip_Chn_Reset(leg);
    if (why != nullptr) Write_Log(why);
    return result;
}

// The Warning line (RFC 3261 20.43) of a 488 to an offer whose audio the board cannot carry,
// refused as RFC 3264 6 has it rather than answered with media the party cannot use: it tells
// the user what to change, so a phone that offers SRTP only hears of its transport.
Text<kSipLineMax> media_warning(int code, const SIP_MSG_T& msg, const SipLeg& l)
{
    Text<kSipLineMax> line;
    Composer w(line.s, sizeof line.s);
    w.raw("Warning: ").number(code).raw(" ").raw(Sip_Local_Host(l)).raw(" \"");
    if (code == kWarnFormat && Sip_Codecs_Shared(l.offer_codec, msg.sdp_codec) == 0)
        w.raw("Incompatible media format: none the other party takes (")
            .raw(l.offer_codec == CODEC_SET_PCMU ? "PCMU" : "PCMA").raw(")");
    else if (code == kWarnTransport)
        w.raw("Incompatible transport protocol").raw(msg.sdp_proto.empty() ? "" : " ").raw(msg.sdp_proto.view());
    else if (code == kWarnFormat)
        w.raw("Incompatible media format: PCMA or PCMU only");
    else
        w.raw("Media type not available: no audio stream");
    w.raw("\"");
    return line;
}

// The media of an SDP the leg's party sent.
void take_media(SipLeg& l, const SIP_MSG_T& msg)
{
    l.rtp_port = msg.sdp_port;
    copy_text(l.rtp_ip, msg.sdp_ip.view());
    l.rtp_codec = msg.sdp_codec;
    l.rtp_dir = msg.sdp_dir;
    l.rtp_event = msg.sdp_event;
    Sip_Keep_Streams(l.rtp_streams, msg.sdp_shape);
}

// The other party's leg, -1 none (or no SIP party).
int peer_leg(const SipLeg& l)
{
    return chn_in_range(l.ctrl_chn) ? CallCtrl_Sip_Leg(call_chns[l.ctrl_chn].con_chn) : -1;
}

// The party's new media, offered or answered, moves its address, port or direction, or leaves
// out a codec it took before that the other party takes too (l.offer_codec): the other party,
// told it may send that one, must hear it may not. More codecs tell it nothing it must know.
bool address_moved(const SipLeg& l, const SIP_MSG_T& msg)
{
    return msg.sdp_port != l.rtp_port || msg.sdp_ip.view() != l.rtp_ip.view();
}

// The words of a line's value, whatever blanks stand between them, and the value of a
// section's c= line (empty when it has none), so a description repeated with other spacing
// tells nothing new.
bool same_words(std::string_view a, std::string_view b)
{
    for (std::string_view x = Sdp_Next_Word(a), y = Sdp_Next_Word(b);; x = Sdp_Next_Word(a), y = Sdp_Next_Word(b)) {
        if (x != y) return false;
        if (x.empty()) return true;
    }
}

std::string_view section_address(std::string_view lines)
{
    for (std::string_view line = Sdp_Next_Line(lines); !line.empty(); line = Sdp_Next_Line(lines))
        if (line.starts_with("c=")) return line.substr(2);
    return {};
}

// A stream other than the audio that the switch passes to the other party changed in the
// party's new description: its m= line (port, formats, port 0), its address or its direction.
// Only the streams of the other party's session count, those it has not refused: what the
// switch's descriptions to it carry (stream_line in sip_invite.cpp). Without that the other
// party keeps sending video to an old port, or to a party that stopped taking it.
bool streams_moved(const SipLeg& l, const SIP_MSG_T& msg)
{
    const int peer = peer_leg(l);
    if (peer < 0 || peer == static_cast<int>(&l - sip_chn.data())) return false;
    const SipLeg& p = sip_chn[peer];
    std::string_view was = l.rtp_streams.lines.view(), now = msg.sdp_shape.lines, known = p.streams.lines.view(),
                     heard = p.rtp_streams.lines.view();
    std::string_view was_lines, now_lines, known_lines;
    for (int i = 0;; ++i) {
        const std::string_view old_media = Sdp_Next_Section(was, was_lines);
        const std::string_view new_media = Sdp_Next_Section(now, now_lines);
        const std::string_view its_media = Sdp_Next_Section(known, known_lines);
        const std::string_view its_own = Sdp_Next_Media(heard);
        if (old_media.empty() || new_media.empty() || its_media.empty()) return false;
        if (i == l.rtp_streams.audio || i == msg.sdp_shape.audio) continue;
        if (Sdp_Media_Words(its_media).media != Sdp_Media_Words(new_media).media) continue;
        if (!its_own.empty() && Sdp_Media_Refused(its_own)) continue;
        if (!same_words(old_media, new_media) || !same_words(section_address(was_lines), section_address(now_lines)) ||
            Sdp_Section_Dir(was_lines, l.rtp_streams.session_dir) != Sdp_Section_Dir(now_lines, msg.sdp_shape.session_dir))
            return true;
    }
}

bool media_moved(const SipLeg& l, const SIP_MSG_T& msg)
{
    const int both = Sip_Codecs_Shared(l.offer_codec, l.rtp_codec);
    const bool codec_dropped = msg.sdp_codec != 0 && both > 0 && (both & ~msg.sdp_codec) != 0;
    return msg.has_sdp &&
           (address_moved(l, msg) || msg.sdp_dir != l.rtp_dir || codec_dropped || streams_moved(l, msg));
}

// The codecs the party takes now: the switch answers the other party with those (it writes the
// other party's answers of its own, and they may name only codecs both take), whether or not it
// offers them to the other party again.
void take_codecs(SipLeg& l, int codec)
{
    l.rtp_codec = codec;
    if (const int peer = peer_leg(l); peer >= 0 && peer != static_cast<int>(&l - sip_chn.data()))
        sip_chn[peer].offer_codec = codec;
}

// The party's media moved: the other party hears of it (the switch's re-INVITE), and is offered
// the direction the party now takes. A relay that carries the call sends the other party's
// voice where the party's SDP said, and would go on sending it to the old address: it learns
// the new one first. A held address is no place to send to: the relay keeps the last one while
// the other party, told of the hold, sends nothing, and learns the address of the resume.
void relay_media(int leg, const SIP_MSG_T& msg)
{
    SipLeg& l = sip_chn[leg];
    const bool moved = address_moved(l, msg) && !Sdp_Held_Address(msg.sdp_ip.view());
    take_media(l, msg);
    const int peer = peer_leg(l);
    if (peer >= 0) sip_chn[peer].offer_dir = msg.sdp_dir;
    if (moved && chn_in_range(l.ctrl_chn)) CallCtrl_Move_RtpSwitch(l.ctrl_chn);
    CallCtrl_Recv_Modify_Media(l.ctrl_chn);
}

// The ACK of the party's 2xx to the switch's INVITE. While the 2xx's offer waits for its answer
// the ACK waits too: an empty one would leave the offer unanswered for good.
void ack_answer(int leg, int number = 0)
{
    if (number > 0 && number != Sip_Last_Invite_Number(sip_chn[leg])) {
        Send_Ack(leg, {}, number);   // a late copy of an older INVITE's 2xx
        return;
    }
    if (sip_chn[leg].ack_held == 1) return;
    if (sip_chn[leg].ack_held == 2) Send_Ack_Sdp(leg);
    else Send_Ack(leg);
}

// Appends ";tag=" and tag to the stored To line.
void add_to_tag(SipLeg& l, std::string_view tag)
{
    SipLineComposer(l.to_line, 5 + tag.size(), true).raw(";tag=").raw(tag);
}

// A leg the switch placed takes the far end's tag from the first answer that carries one. A
// service leg is talking before its program answers, so its 200 takes the road of a repeated
// answer: without this its ACK and BYE would name no dialog of the program.
void take_to_tag(SipLeg& l, const SIP_MSG_T& msg)
{
    std::string_view uri, tag;
    if (l.dir != 1 || Decode_FromTo(l.to_line.view(), uri, tag) < 0 || !tag.empty()) return;
    if (Decode_FromTo(msg.to_line.view(), uri, tag) == 0 && !tag.empty()) add_to_tag(l, tag);
}

bool recorded_call(int chn)
{
    const int con = call_chns[chn].con_chn;
    return call_chns[chn].recorded == 1 || (chn_in_range(con) && call_chns[con].recorded == 1);
}

int request_record_switch(int chn) { return CallCtrl_Recv_RecordSwitch(chn, call_chns[chn].record_srv); }

// The media of a call that is not recorded goes through the relay in public-network mode.
void request_relay(int chn)
{
    if (!recorded_call(chn) && soft_inet_enable == 1 && g_rtpswitch_fd >= 0) CallCtrl_Recv_RtpSwitch(chn);
}

// A 2xx or a re-INVITE names where the party now takes the dialog's requests. A star names
// nothing: the target stays.
void take_target(SipLeg& l, const SIP_MSG_T& msg)
{
    if (!msg.contact_uri.empty() && msg.contact_uri.view() != "*") l.target = msg.contact_uri;
}

// The route set of a dialog: the Record-Route of the INVITE that opened it, in order, on a leg
// the party called; the reversed Record-Route of the 2xx that answered the switch's INVITE on a
// leg the switch placed. Its requests carry it as Route lines and go to the first route.
void take_route_set(SipLeg& l, const SIP_MSG_T& msg)
{
    l.route_set.clear();
    l.route_ip.clear();
    l.route_port = 0;
    // A route set of any length a datagram holds (RFC 3261 12.1.1): its values are read in
    // place, listed on the heap only when there are more than most paths have.
    const std::string_view block = msg.record_route.view();
    const int n = Decode_Header_Values(block, nullptr, 0);
    if (n <= 0) return;
    constexpr int kFewRoutes = 16;
    std::array<std::string_view, kFewRoutes> few;
    std::unique_ptr<std::string_view[]> many;
    if (n > kFewRoutes) many.reset(new (std::nothrow) std::string_view[static_cast<std::size_t>(n)]);
    std::string_view* const routes = n > kFewRoutes ? many.get() : few.data();
    bool kept = routes != nullptr && Decode_Header_Values(block, routes, n) == n;
    if (kept) {
        // Each value goes on a line of its own: its name and CRLF are the room it takes more.
        SipLineComposer m(l.route_set, msg.record_route.size() + 9 * static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            if (i > 0) m.raw("\r\n");
            m.raw("Route: ").raw(routes[static_cast<std::size_t>(l.dir == 1 ? n - 1 - i : i)]);
        }
        kept = m.ok();
    }
    bool loose = false;
    if (!kept || Decode_Route(routes[static_cast<std::size_t>(l.dir == 1 ? n - 1 : 0)], l.route_ip, l.route_port, loose) < 0) {
        Write_Logf("error:the route set of sip_chn %s cannot be kept, requests go to the party\n", l.callid.s);
        l.route_set.clear();
        return;
    }
    // A strict router wants its URI as the request URI; the switch routes loosely only, and the
    // log names the router that will likely refuse its requests.
    if (!loose) Write_Logf("warning:strict router %s on the route of call %s\n", l.route_ip.s, l.callid.s);
}

// The callee answered an INVITE whose call is gone (its CANCEL crossed the 200) or cannot go
// on: acknowledge the answer and end the dialog with a BYE, so no half-open call is left.
void end_answered_leg(int leg, const SIP_MSG_T& msg)
{
    SipLeg& l = sip_chn[leg];
    copy_text(l.to_line, msg.to_line.view());
    take_target(l, msg);
    take_route_set(l, msg);
    Send_Ack(leg);
    l.st = sip_talk;
    l.pend = 0;
    l.ctrl_chn = -1;
    Sip_SendHangoff(leg, 0);
}

// A final response to an INVITE on an established dialog answers the switch's own re-INVITE.
// Besides a talking leg, that is a caller's leg whose 200 is still waiting for its ACK: the
// switch relays a media change there too, and the party repeats its answer until it is
// acknowledged and then ends the call, so that answer is acknowledged rather than logged as
// out of state. Before its 200 a caller's leg has had no INVITE of the switch to answer.
bool answers_re_invite(const SipLeg& l)
{
    return l.st == sip_talk || (l.dir == 0 && l.st == sip_calling_wait_200ack);
}

// The answer to the switch's BYE or CANCEL frees the leg. The switch sends either only once the
// leg's call is released, so a leg still in a call sent neither: such a response is a stray, and
// freeing the leg would leave its call channel naming a free leg that the next call takes.
void free_released_leg(int leg)
{
    if (!chn_in_range(sip_chn[leg].ctrl_chn)) Sip_Chn_Reset(leg);
}

// The answer to the switch's CANCEL. The cancelled INVITE still waits for its final answer
// (a 487, or a 200 that crossed the CANCEL), for 64 x T1 at most, so that answer is acknowledged
// in the INVITE's own terms: the slot holds an empty CANCEL, which repeats nothing and frees the
// leg when the time is up.
void cancel_answered(int leg)
{
    SipLeg& l = sip_chn[leg];
    Sip_Retrans_Clear(leg, SIP_CANCEL);
    if (l.st == sip_talk) return;   // answered across the CANCEL: the leg waits for its BYE's answer
    const bool invite_open = l.st == sip_called_wait_ring || l.st == sip_called_wait_200;
    if (invite_open && !chn_in_range(l.ctrl_chn)) {
        Sip_Retrans_Set(leg, "", SIP_CANCEL, "", 0);
        return;
    }
    free_released_leg(leg);
}

void end_failed_dialog(int leg);

// How often a re-INVITE refused with 491 goes again before the switch lets the change go.
constexpr int kReinviteAgainMax = 3;

// The final answer to the switch's re-INVITE (CSeq number) ends its wait; a 491 says it crossed
// the party's own, refused alike, and it goes again after a random wait, the side that made the
// Call-ID the longer one so that the two do not cross again (RFC 3261 14.1): in whole ticks, 4
// for the switch's own call (3 to 4 s) and 1 or 2 for the caller's (within 2 s).
void reinvite_answered(SipLeg& l, int number, int status)
{
    if (number != l.invite_cseq) return;   // a late copy of an older answer
    l.reinvite_wait = 0;
    if (status != kRequestPending) {
        l.reinvite_tries = 0;
        return;
    }
    if (l.reinvite_tries >= kReinviteAgainMax) return;
    ++l.reinvite_tries;
    l.reinvite_again = l.dir == 1 ? 4 : 1 + Sip_Get_Random() % 2;
}

// The leg's BYE or CANCEL is out: its call is over and the leg waits only for that answer.
bool releasing(const SipLeg& l)
{
    return (l.timertype == SIP_BYE || l.timertype == SIP_CANCEL) && l.timertries > 0;
}

// A caller's INVITE that has had no final answer yet (the switch has sent at most 100 and 18x).
bool invite_pending(const SipLeg& l)
{
    return l.dir == 0 && (l.st == sip_calling_wait_ring || l.st == sip_calling_wait_200);
}

bool from_far_address(const SipLeg& l, const Text<16>& ip, int port)
{
    return (!l.far_ip.empty() && l.far_ip.view() == ip.view() && l.far_port == port) ||
           (!l.sig_ip.empty() && l.sig_ip.view() == ip.view() && l.sig_port == port);
}

// Where the party's messages in the dialog may come from: its own address (the source of its
// INVITE, its signalling address), the first route, and, where no proxy recorded a route, its
// remote target. A phone behind a proxy that stays off the dialog's path sends its requests
// there straight from the address its Contact names (RFC 3261 12.2.1.1), not through the proxy
// it called or registered through.
bool from_dialog_hop(const SipLeg& l, const Text<16>& ip, int port)
{
    if (from_far_address(l, ip, port)) return true;
    if (!l.route_set.empty()) return !l.route_ip.empty() && l.route_ip.view() == ip.view() && l.route_port == port;
    SipHost host;
    int target_port = 0;
    bool loose = false;
    return !l.target.empty() && Decode_Route(l.target.view(), host, target_port, loose) == 1 && !host.empty() &&
           host.view() == ip.view() && target_port == port;
}

// A 408 or 481 to the switch's request in a dialog says the dialog is gone on the party's side.
// Only the party (or the proxy it is reached through) can say so: anyone who knows the Call-ID,
// the tags and the CSeq could otherwise end the call.
bool dialog_gone(const SipLeg& l, const SIP_MSG_T& msg)
{
    if (msg.status_code != kRequestTimeout && msg.status_code != kNoDialog) return false;
    Text<16> ip;
    int port = 0;
    Sip_Msg_Source(msg, ip, port);
    return from_dialog_hop(l, ip, port);
}

// Where the leg's party sends from; a leg laid out without one (by hand) has its signalling
// address.
const Text<16>& far_ip(const SipLeg& l) { return l.far_ip.empty() ? l.sig_ip : l.far_ip; }
int far_port(const SipLeg& l) { return l.far_ip.empty() ? l.sig_port : l.far_port; }

bool another_free_leg(int taken)
{
    for (int leg = taken + 1; leg < kMaxSipLegs; ++leg)
        if (sip_chn[leg].use == 0) return true;
    return false;
}

// The datagrams of several INVITEs toward the service programs are longer than a leg's own slot
// text; only the leg that holds such a datagram needs room for one, and few do at a time.
constexpr int kServiceSlots = 32;
struct ServiceSlot {
    int leg = -1;
    SipLine text;
};
std::array<ServiceSlot, kServiceSlots> g_service_slots;

void drop_service_slot(SipLeg& l)
{
    if (l.service_slot < 0) return;
    g_service_slots[static_cast<std::size_t>(l.service_slot)] = ServiceSlot{};
    l.service_slot = -1;
}

// What the leg's armed slot sends.
std::string_view armed_text(const SipLeg& l)
{
    return l.service_slot >= 0 ? g_service_slots[static_cast<std::size_t>(l.service_slot)].text.view()
                               : l.timertext.view();
}

// The earliest time at which a slot has something due (a copy, or its end); no slot is looked
// at before it. A slot answered, cleared or put off while it held that time leaves it stale: the
// time is then taken anew before the loop sleeps to it, which costs a look at the slots instead
// of a pass of the loop (its system calls and every link's step) woken for nothing.
long long g_next_due = LLONG_MAX;
bool g_next_due_stale = false;

// Before a slot's time goes or moves later.
void forget_due(const SipLeg& l)
{
    if (l.timertries > 0 && std::min(l.timerdue, l.timerend) <= g_next_due) g_next_due_stale = true;
}

// The CSeq number of a request the switch built (0 for an answer, or none to read): only the
// answer that carries it is the answer to that request.
int request_number(const char* text)
{
    if (text == nullptr || std::strncmp(text, "SIP/", 4) == 0) return 0;
    const std::string_view t(text);
    const std::size_t at = t.find("\r\nCSeq: ");
    if (at == std::string_view::npos) return 0;
    const std::string_view rest = t.substr(at + 8);
    const int n = Sip_Atoi_Max(rest.substr(0, rest.find(' ')), INT_MAX);
    return n > 0 ? n : 0;
}

}  // namespace

void Sip_Init_All_Chn()
{
    sip_chn.fill(SipLeg{});
    g_service_slots.fill(ServiceSlot{});
    g_next_due = LLONG_MAX;
    g_next_due_stale = false;
    Sip_Client_Init();
    Sip_Chn_Index_Rebuild();
}

int Find_Free_Sip_Chn()
{
    for (int leg = 0; leg < kMaxSipLegs; ++leg)
        if (sip_chn[leg].use == 0) return leg;
    return -1;
}

int Sip_Chn_Reset(int leg)
{
    if (!leg_in_use(leg)) return -1;
    set_user_status(sip_chn[leg], SOFT_ST_FREE);
    Write_Logf("===========sip chnno=%d reset\n", leg);
    drop_service_slot(sip_chn[leg]);
    forget_due(sip_chn[leg]);
    sip_chn[leg] = SipLeg{};
    Sip_Chn_Index_Callid(leg);
    return 1;
}

int Sip_Chn_Open_Called(int ctrl_chn, int regno)
{
    if (!reg_in_range(regno)) return -2;
    if (!chn_in_range(ctrl_chn) || call_chns[ctrl_chn].use != 1) return -3;
    const int leg = Find_Free_Sip_Chn();
    if (leg < 0) return -1;
    const SipReg& reg = sipreg[regno];
    const CallChn& c = call_chns[ctrl_chn];
    SipLeg& l = sip_chn[leg];
    l = SipLeg{};
    l.use = 1;
    l.dir = 1;
    l.regno = regno;
    copy_text(l.sig_ip, reg.ip.view());
    l.sig_port = reg.port;
    // The user is called at the Contact it registered, and reaches the switch where it registered.
    l.local_ip = reg.local_ip;
    l.target = reg.contact;
    l.target_reaches = reg.contact_reaches;
    l.ctrl_chn = ctrl_chn;
    l.called = c.called;
    l.calling = c.calling;
    Sip_Chn_Index_Callid(leg);
    return leg;
}

int Sip_Chn_Set_Offer(int leg, const char* ip, int port, int codec)
{
    if (!leg_in_range(leg)) return -1;
    if (!leg_in_use(leg)) return -2;
    SipLeg& l = sip_chn[leg];
    copy_text(l.offer_ip, ip ? ip : "");
    l.offer_port = port;
    l.offer_codec = codec;
    return 1;
}

int Sip_Chn_Set_Offer_Event(int leg, const SdpEvent& event)
{
    if (!leg_in_range(leg)) return -1;
    if (!leg_in_use(leg)) return -2;
    sip_chn[leg].offer_event = event;
    return 1;
}

int Sip_Chn_Set_Passed(int leg, const SdpLines& streams)
{
    if (!leg_in_range(leg)) return -1;
    if (!leg_in_use(leg)) return -2;
    sip_chn[leg].passed = streams;
    return 1;
}

void Sip_Keep_Streams(SdpLines& kept, const SdpShape& shape)
{
    kept.lines.clear();
    std::string_view rest = shape.lines, lines;
    for (std::string_view media = Sdp_Next_Section(rest, lines); !media.empty();
         media = Sdp_Next_Section(rest, lines)) {
        if (!kept.lines.empty()) kept.lines.append("\r\n");
        kept.lines.append("m=");
        kept.lines.append(media);
        for (std::string_view line = Sdp_Next_Line(lines); !line.empty(); line = Sdp_Next_Line(lines)) {
            kept.lines.append("\r\n");
            kept.lines.append(line);
        }
    }
    kept.count = shape.count;
    kept.audio = shape.audio;
    kept.session_dir = shape.session_dir;
}

int Sip_Chn_Unlink(int leg, int chn)
{
    if (!leg_in_range(leg)) return -1;
    if (sip_chn[leg].ctrl_chn != chn) return 0;
    sip_chn[leg].ctrl_chn = -1;
    return 1;
}

namespace {

bool answered_elsewhere(const SipLeg& l, std::string_view tag)
{
    const std::uint64_t d = Sip_Digest(tag);
    return std::find(l.other_branches.begin(), l.other_branches.end(), d) != l.other_branches.end();
}

// A 2xx to the switch's INVITE whose tag is not the dialog's: a forking proxy reached another
// phone as well, which answered too. The call stays with the phone that answered first; the
// other's dialog is acknowledged and ended by a BYE (RFC 3261 13.2.2.4), on a leg of its own
// that its messages find by its tag, at most four for a call. Its tag is kept, so that nothing
// of that phone ever acts on this dialog. True: msg was such a 2xx.
bool other_branch_answer(int leg, const SIP_MSG_T& msg)
{
    SipLeg& l = sip_chn[leg];
    std::string_view uri, dialog, tag;
    if (l.dir != 1 || l.other_branch == 1 || Decode_FromTo(l.to_line.view(), uri, dialog) < 0 || dialog.empty())
        return false;
    if (Decode_FromTo(msg.to_line.view(), uri, tag) < 0 || tag.empty() || tag == dialog) return false;
    // A copy of a 2xx whose dialog is over, or one more than a call ends: left unacknowledged,
    // that phone ends its dialog itself after 64 x T1 (13.3.1.4).
    if (answered_elsewhere(l, tag) || l.other_branches.back() != 0) return true;
    std::rotate(l.other_branches.rbegin(), l.other_branches.rbegin() + 1, l.other_branches.rend());
    l.other_branches[0] = Sip_Digest(tag);
    const int other = Find_Free_Sip_Chn();
    if (other < 0) return true;
    SipLeg& o = sip_chn[other];
    o = SipLeg{};
    static_cast<SipDialog&>(o) = static_cast<const SipDialog&>(l);
    o.use = 1;
    o.other_branch = 1;
    o.st = sip_talk;
    o.ack_via.clear();
    o.ack_cseq = 0;
    copy_text(o.to_line, msg.to_line.view());
    take_target(o, msg);
    take_route_set(o, msg);
    Sip_Chn_Index_Callid(other);
    Write_Logf("a 2xx of sip_chn[%d] by another branch, ended on sip_chn[%d]\n", leg, other);
    Send_Ack(other, {}, Decode_CSeq_Number(msg));
    Sip_SendHangoff(other, 0);
    return true;
}

}  // namespace

bool Sip_Chn_From_Far_End(int leg, const SIP_MSG_T& msg)
{
    if (!leg_in_use(leg)) return false;
    const SipLeg& l = sip_chn[leg];
    Text<16> ip;
    int port = 0;
    Sip_Msg_Source(msg, ip, port);
    if (!from_dialog_hop(l, ip, port)) return false;
    // The switch's own tag, where the request carries one, must be the one the switch gave the
    // dialog: in the To line of a caller's leg, in the From line of a leg the switch placed. The
    // caller's own tag is the one of its INVITE. (A called party's tag is not held against it:
    // phones are seen to start their requests with a tag of their own.)
    std::string_view uri, their_from, their_to, own, caller;
    Decode_FromTo(msg.from_line.view(), uri, their_from);
    Decode_FromTo(msg.to_line.view(), uri, their_to);
    Decode_FromTo(l.dir == 1 ? l.from_line.view() : l.to_line.view(), uri, own);
    if (!their_to.empty() && !own.empty() && their_to != own) return false;
    if (l.dir == 1 && !their_from.empty() && answered_elsewhere(l, their_from)) return false;
    if (l.dir == 0) {
        Decode_FromTo(l.from_line.view(), uri, caller);
        if (!their_from.empty() && !caller.empty() && their_from != caller) return false;
    }
    return true;
}

namespace {

// The top Via branch of the request the leg's slot sends again; empty when the slot holds none
// (an answer, an empty CANCEL that only waits, a service datagram of several INVITEs).
std::string_view slot_branch(const SipLeg& l)
{
    if (l.timertries <= 0 || l.service_slot >= 0) return {};
    const std::string_view text = l.timertext.view();
    const std::size_t at = text.find("\r\nVia: ");
    if (text.starts_with("SIP/") || at == std::string_view::npos) return {};
    const std::string_view via = text.substr(at + 2);
    return Sip_Top_Branch(via.substr(0, via.find("\r\n")));
}

// The answer names a request of the leg's that is still open by its top Via branch and CSeq
// method: the last INVITE (or its CANCEL, which carries its branch), the INVITE before it (a
// late copy of its 2xx), or the request in the slot.
bool answers_own_request(const SipLeg& l, const SIP_MSG_T& msg, int method)
{
    const std::string_view branch = Sip_Top_Branch(msg.via_line.view());
    if (branch.empty()) return false;
    const bool invite_family = method == SIP_INVITE || method == SIP_CANCEL;
    if (invite_family && !l.invite_via.empty() && branch == Sip_Top_Branch(l.invite_via.view())) return true;
    if (method == SIP_INVITE && l.earlier_invite != 0 && Sip_Digest(branch) == l.earlier_invite) return true;
    return method == l.timertype && branch == slot_branch(l);
}

// host, an address or a name the leg sent to, is ip: a name by the address it resolved to.
bool host_is(std::string_view host, const Text<16>& ip)
{
    if (host.empty()) return false;
    if (host == ip.view()) return true;
    in_addr addr{};
    char text[16] = {};
    if (Sip_Resolve(host, addr) != 1) return false;
    Sip_Ipv4_Text(addr, text);
    return ip.view() == text;
}

}  // namespace

bool Sip_Chn_Own_Answer(int leg, const SIP_MSG_T& msg)
{
    if (!leg_in_use(leg)) return false;
    const SipLeg& l = sip_chn[leg];
    int number = 0, method = 0;
    if (Decode_CSeq(msg.cseq_line.view(), number, method) < 0) return false;
    if (!answers_own_request(l, msg, method)) return false;
    // A phone may answer from another socket than it was sent to, not from another host. Every
    // request of the leg goes to its signalling address or the dialog's next hop, and the slot's
    // copies where that request went.
    Text<16> ip;
    int port = 0;
    Sip_Msg_Source(msg, ip, port);
    return host_is(l.sig_ip.view(), ip) || host_is(Sip_Request_Ip(l), ip) ||
           (l.timertries > 0 && host_is(l.timerip.view(), ip));
}

bool Sip_Chn_In_Order(int leg, const SIP_MSG_T& msg)
{
    if (!leg_in_use(leg)) return true;
    SipLeg& l = sip_chn[leg];
    const int number = Decode_CSeq_Number(msg);
    if (number < 0) return true;
    if (msg.msg_type == SIP_INVITE && number == l.remote_cseq) return true;
    if (l.remote_top >= 0 && number < l.remote_top) return false;
    l.remote_top = number;
    return true;
}

int OnRecv_Merged(const SIP_MSG_T& msg, int leg)
{
    if (!leg_in_use(leg) || msg.status_code != 0 || msg.msg_type != SIP_INVITE) return 0;
    const SipLeg& l = sip_chn[leg];
    if (l.dir != 0 || l.opening_branch == 0 || Decode_CSeq_Number(msg) != l.opening_cseq) return 0;
    std::string_view uri, to_tag, their_from, caller;
    Decode_FromTo(msg.to_line.view(), uri, to_tag);
    Decode_FromTo(msg.from_line.view(), uri, their_from);
    Decode_FromTo(l.from_line.view(), uri, caller);
    if (!to_tag.empty() || their_from != caller) return 0;
    // A peer without branches writes its whole top Via again in a copy: that compares too.
    if (Sip_Digest(Sip_Top_Branch(msg.via_line.view())) == l.opening_branch) return 0;
    Write_Logf("INVITE of sip_chn[%d] again in another transaction, 482\n", leg);
    Send_Msg_Response(msg, kLoopDetected);
    return 1;
}

SipDialog* Sip_Chn_Dialog(int leg) { return leg_in_use(leg) ? &sip_chn[leg] : nullptr; }

int Sip_Retrans_Set(int leg, const char* text, int kind, const char* ip, int port)
{
    if (!leg_in_use(leg)) return -1;
    SipLeg& l = sip_chn[leg];
    // A leg being released waits only for the answer to its BYE or CANCEL, or for that message's
    // last repetition. Anything else in the slot (a NOTIFY after a REFER, say) would, once
    // answered, leave the leg waiting for nothing for ever; such a message goes out once. Only a
    // BYE replaces a CANCEL: the callee answered across it.
    if (releasing(l) && kind != SIP_BYE) return -2;
    // A request waiting for its answer, or a 200 for its ACK, keeps its copies going: a message
    // that would take its place goes out once, unless it ends the dialog or supersedes it.
    if (l.timertries > 0 && kind != l.timertype && kind != SIP_BYE && kind != SIP_CANCEL) return -3;
    drop_service_slot(l);
    forget_due(l);
    const SipResend s = Sip_Resend_Schedule(kind);
    const long long now = Sip_Client_Now();
    l.timerdue = now + s.first_ms;
    l.timerwait = Sip_Resend_Next(s, s.first_ms);
    l.timerend = now + s.give_up_ms;
    l.timertries = 1;
    l.timertype = kind;
    l.timercseq = request_number(text);
    copy_text(l.timertext, text ? text : "");
    copy_text(l.timerip, ip ? ip : "");
    l.timerport = port;
    g_next_due = std::min(g_next_due, std::min(l.timerdue, l.timerend));
    return 1;
}

int Sip_Retrans_Set_Service(int leg, std::string_view datagram, const char* ip, int port)
{
    if (!leg_in_use(leg)) return -1;
    if (datagram.size() >= kServiceDatagramMax) return -4;
    SipLeg& l = sip_chn[leg];
    int slot = l.service_slot;
    for (int s = 0; slot < 0 && s < kServiceSlots; ++s)
        if (g_service_slots[static_cast<std::size_t>(s)].leg < 0) slot = s;
    if (slot < 0) return -3;
    const int r = Sip_Retrans_Set(leg, "", SIP_INVITE, ip, port);
    if (r < 0) return r;
    ServiceSlot& held = g_service_slots[static_cast<std::size_t>(slot)];
    held.leg = leg;
    copy_text(held.text, datagram);
    l.service_slot = slot;
    return 1;
}

int Sip_Retrans_Clear(int leg, int kind)
{
    if (!leg_in_use(leg) || sip_chn[leg].timertype != kind) return -1;
    SipLeg& l = sip_chn[leg];
    drop_service_slot(l);
    forget_due(l);
    l.timerdue = l.timerend = 0;
    l.timerwait = 0;
    l.timertries = 0;
    l.timertype = 0;
    l.timercseq = 0;
    l.timertext.clear();
    l.timerip.clear();
    l.timerport = 0;
    return 1;
}

int Sip_Find_Calling_Reg(int leg, int& regno)
{
    if (!leg_in_range(leg)) return -1;
    const SipLeg& l = sip_chn[leg];
    int other = -1;
    for (int r = 0; r < kMaxSipReg; ++r) {
        const SipReg& reg = sipreg[r];
        if (reg.use != 1) continue;
        // The party is known by where its INVITE came from, never by what its Via claims.
        if (!Sip_Reg_From(reg, far_ip(l).view(), far_port(l))) continue;
        if (reg.soft_user.tel_type == TEL_TYPE_SIP) {
            if (reg.tel.view() == l.calling.view()) {
                regno = r;
                return 1;
            }
            continue;
        }
        other = r;   // a gateway, peer or program may call with any number; the last one wins
    }
    if (other >= 0) {
        regno = other;
        return 2;
    }
    Write_Logf("找不到主叫ip=[%s] port=[%d]\n", far_ip(l).s, far_port(l));
    return -1;
}

int OnRecv_Invite(const SIP_MSG_T& msg, const char* callid)
{
    const int leg = Find_Free_Sip_Chn();
    // A call needs a leg for its called party as well. Taking the last free leg for the caller
    // would send it a 100 and then a 488 once routing finds no leg left, although a leg waiting
    // for the answer to its BYE is about to come free. Unanswered, the caller repeats its INVITE.
    if (leg < 0 || !another_free_leg(leg)) {
        Write_Log("error:no free chnno\n");
        return -1;
    }
    SipLeg& l = sip_chn[leg];
    l = SipLeg{};
    l.use = 1;
    l.dir = 0;
    l.st = sip_calling_wait_ring;
    l.pend = 1;
    copy_text(l.via_line, msg.via_line.view());
    l.record_route = msg.record_route;
    copy_text(l.callid_line, msg.callid_line.view());
    copy_text(l.from_line, msg.from_line.view());
    copy_text(l.to_line, msg.to_line.view());
    copy_text(l.cseq_line, msg.cseq_line.view());
    l.remote_cseq = Decode_CSeq_Number(msg);
    l.remote_top = l.remote_cseq;
    l.invite_digest = msg.digest;
    l.opening_cseq = l.remote_cseq;
    l.opening_branch = Sip_Digest(Sip_Top_Branch(msg.via_line.view()));
    copy_text(l.contact_line, msg.contact_line.view());
    copy_text(l.callid, callid ? callid : "");
    Sip_Chn_Index_Callid(leg);
    copy_text(l.sig_ip, msg.reply_ip.view());
    l.sig_port = msg.reply_port;
    l.local_ip = msg.local_ip;
    take_target(l, msg);
    l.target_reaches = Sip_Msg_Names_Source(msg);
    take_route_set(l, msg);
    Sip_Msg_Source(msg, l.far_ip, l.far_port);
    if (msg.has_sdp) {
        take_media(l, msg);
        Sip_Keep_Streams(l.streams, msg.sdp_shape);
    }
    l.ok_offer = msg.has_sdp ? 0 : 1;

    std::string_view uri, tag, host;
    int port = 0;
    // A number longer than a leg keeps is no number the switch has, and is never cut to one it
    // has: the called one is not found, the calling one is no party registered.
    if (Decode_FromTo(msg.to_line.view(), uri, tag) < 0) return refuse_invite(leg, -2, nullptr);
    int r = Decode_Uri(uri, l.called, host, port);
    if (r == -2) return refuse_invite(leg, -3, "error:called number longer than any kept\n", kNotFound);
    if (r < 0) return refuse_invite(leg, -3, nullptr);
    if (l.called.empty()) return refuse_invite(leg, -4, "error:decode calledtel error\n");
    if (Decode_FromTo(msg.from_line.view(), uri, tag) < 0) return refuse_invite(leg, -6, "error:Decode_FromTo error\n");
    r = Decode_Uri(uri, l.calling, host, port);
    if (r == -2) return refuse_invite(leg, -7, "error:calling number longer than any kept\n", kForbidden);
    if (r < 0) return refuse_invite(leg, -7, nullptr);
    if (l.calling.empty()) return refuse_invite(leg, -8, "error:Decode callingtel error\n");
    if (l.calling.view() == l.called.view()) return refuse_invite(leg, -9, "error:主叫和被叫相同\n");
    if (!msg.priority_line.empty()) Decode_Priority(msg.priority_line.view(), l.priority);

    int regno = -1;
    // No registered party sends from there: the caller is refused as such, not with a media
    // failure, which phones show as one.
    if (Sip_Find_Calling_Reg(leg, regno) < 0) return refuse_invite(leg, -10, "error:主叫未注册\n", kForbidden);
    l.regno = regno;
    if (Send_Try(leg) < 0) return refuse_invite(leg, -11, "error:Send_Try error\n");
    set_user_status(l, SOFT_ST_BUSY);

    // From the system's random source: a tag drawn from a generator seeded only with the second
    // would be the same for every INVITE of that second, and one a stranger can guess lets it
    // speak in the dialog.
    char own_tag[kSipRandomText];
    Sip_Random_Text(own_tag);
    add_to_tag(l, own_tag);

    // The board carries plain RTP with G.711 only. Such an offer is refused before anyone is
    // called: relayed, the callee would answer media the caller cannot use, and the call would
    // stand connected with no sound.
    if (const int why = msg.has_sdp ? Sdp_Audio_Refusal(msg) : 0; why != 0) {
        Write_Logf("error:OnRecv_Invite offers no media the board carries (warning %d)\n", why);
        return refuse_invite(leg, -13, nullptr, kNotAcceptableHere, media_warning(why, msg, l).view());
    }
    // An answer repeats every stream of the offer, however many; one whose line lacks the
    // transport or formats the answer must repeat is refused rather than answered with it missing.
    if (msg.has_sdp && msg.sdp_shape_broken == 1)
        return refuse_invite(leg, -14, "error:OnRecv_Invite offers streams the answer cannot repeat\n");

    const int chn = CallCtrl_Find_Free_Chn();
    if (!chn_in_range(chn)) {
        Write_Log("error:OnRecv_Invite error no idle ctrl_chn\n");   // this one is logged before the 488
        return refuse_invite(leg, -1, nullptr);
    }
    l.ctrl_chn = chn;
    CallChn& c = call_chns[chn];
    c.use = 1;
    c.type = CHN_TYPE_SIP;
    c.party_chn = leg;
    copy_text(c.calling, l.calling.view());
    copy_text(c.called, l.called.view());
    c.priority = l.priority;
    // A caller that named no hops leaves its call the switch's own.
    c.max_forwards = msg.max_forwards_line.empty() ? 0 : Sip_Max_Forwards(msg);
    if (msg.user_agent_line.view() == kSwitchAgent) {
        c.from_switch = 1;
        Write_Log("从主的软交换呼过来,不再呼到主软交换\n");
    } else if (msg.user_agent_line.view() == kConsoleAgent) {
        c.from_console = 1;
        Write_Log("从话务台过来的呼叫(B->C)\n");
    }
    Write_Logf("Sip CallCtrl_Recv_Newcall return %d\n", CallCtrl_Recv_Newcall(chn));
    return 1;
}

namespace {

// The 200 to the party's re-INVITE. One larger than a datagram cannot be sent: the re-INVITE is
// answered 500, which copies only what a final answer must, and the call ends, since what the
// party offered was taken already. False then.
bool reinvite_ok(int leg, const SIP_MSG_T& msg)
{
    if (Send_Ok_Sdp(leg) != -2) return true;
    Send_Msg_Response(msg, kServerError);
    Sip_Chn_Unsendable(leg);
    return false;
}

}  // namespace

int OnRecv_ReInvite(const SIP_MSG_T& msg, int leg)
{
    if (!leg_in_use(leg)) return -1;
    SipLeg& l = sip_chn[leg];
    Write_Logf("OnRecv_ReInvite st %d\n", l.st);
    const int number = Decode_CSeq_Number(msg);
    const bool copy = number >= 0 && number == l.remote_cseq;
    std::string_view uri, to_tag;
    Decode_FromTo(msg.to_line.view(), uri, to_tag);
    if (invite_pending(l) && to_tag.empty() && !Sip_Trans_Of_Invite(msg, l.callid.view(), l.via_line.view())) {
        // The caller's INVITE once more, in another transaction: it came by a second way (a
        // proxy that forked it, or a loop). Only the first rings; this one is told so.
        Send_Msg_Response(msg, kLoopDetected);
        return 1;
    }
    if (number >= 0 && l.remote_cseq >= 0 && number < l.remote_cseq) {
        // Older than the party's last INVITE: it is out of order in the dialog, and taking it
        // would undo what came after it (a late copy of a hold, applied after the resume).
        Send_Msg_Response(msg, kServerError);
        return 1;
    }
    if (!copy && (l.st == sip_calling_wait_ring || l.st == sip_calling_wait_200)) {
        // A new INVITE in the early dialog of the caller's own, still unanswered: that one keeps
        // its answers, and this one is refused, to come again once the call is settled.
        char retry[32];
        std::snprintf(retry, sizeof retry, "Retry-After: %d", Sip_Get_Random() % 11);
        Send_Msg_Response(msg, kServerError, retry);
        return 1;
    }
    switch (l.st) {
    case sip_calling_wait_ring:
        if (Send_Try(leg) < 0) {
            // The call is routed already: freeing only the leg would leave its call channel, and
            // a called party ringing for a caller who is gone.
            if (chn_in_range(l.ctrl_chn)) CallCtrl_Recv_Hangoff(l.ctrl_chn, 0);
            return refuse_invite(leg, -1, nullptr);
        }
        break;
    case sip_calling_wait_200:
        Send_Ringing(leg);
        break;
    case sip_calling_wait_200ack:
    case sip_talk: {
        if (copy && l.bye_on_ack == 1) {
            // A copy of the INVITE whose call ended while its 200 waits for the ACK: that 200
            // again, as it stands in the slot.
            const std::string_view ok = armed_text(l);
            Send_Udp_Data(ok.data(), ok.size(), l.timerip.s, l.timerport, l.local_ip.s);
            break;
        }
        if (!chn_in_range(l.ctrl_chn) || releasing(l)) {
            // The call is over and the switch's BYE is on its way: a re-INVITE that crossed it
            // belongs to a dialog that is ending, and must neither be answered with media nor
            // reach a call channel that may serve another call by now.
            Send_Msg_Response(msg, kNoDialog);
            break;
        }
        if (copy) {
            // A copy of the INVITE answered last: the same answer again, nothing taken anew.
            reinvite_ok(leg, msg);
            break;
        }
        if (l.reinvite_wait > 0) {
            // It crosses the switch's own re-INVITE, still unanswered: neither side may take an
            // offer while its own waits, so the party tries again after its wait.
            Send_Msg_Response(msg, kRequestPending);
            break;
        }
        if (const int why = msg.has_sdp ? Sdp_Audio_Refusal(msg) : 0; why != 0) {
            // The session stays as it was: nothing of this offer is taken or passed on, and a
            // copy of it is refused again.
            Send_Msg_Response(msg, kNotAcceptableHere, media_warning(why, msg, l).view());
            break;
        }
        if (msg.has_sdp && msg.sdp_shape_broken == 1) {
            Send_Msg_Response(msg, kNotAcceptableHere);
            break;
        }
        if (msg.has_sdp && Sip_Codecs_Shared(l.offer_codec, msg.sdp_codec) == 0) {
            // The answer could name only codecs the other party does not take (RFC 3264 6.1):
            // refused, and the session stays as it was (RFC 3261 14.2).
            Send_Msg_Response(msg, kNotAcceptableHere, media_warning(kWarnFormat, msg, l).view());
            break;
        }
        take_target(l, msg);   // a re-INVITE may move the party's target
        copy_text(l.answer_ip, msg.reply_ip.view());
        l.answer_port = msg.reply_port;
        if (number >= 0) l.remote_cseq = number;
        copy_text(l.cseq_line, msg.cseq_line.view());
        copy_text(l.via_line, msg.via_line.view());
        l.record_route = msg.record_route;
        // A hold or a resume changes only the direction; the other party must hear of it too.
        const bool changed = media_moved(l, msg);
        // The answer mirrors the direction offered: a sendonly offer gets recvonly. Without an
        // offer (a resume or a refresh) the 200 offers, and the ACK brings the answer.
        // The answer names the codecs of the offer the other party takes too.
        if (msg.has_sdp) {
            l.rtp_dir = msg.sdp_dir;
            take_codecs(l, msg.sdp_codec);
        }
        // Without an offer the 200 carries the switch's own, which keeps the session's streams.
        if (msg.has_sdp) {
            Sip_Keep_Streams(l.streams, msg.sdp_shape);
            Sip_Keep_Streams(l.rtp_streams, msg.sdp_shape);
        }
        l.ok_offer = msg.has_sdp ? 0 : 1;
        if (reinvite_ok(leg, msg) && changed) relay_media(leg, msg);
        break;
    }
    default:
        // The switch's own INVITE to this party still waits for its answer: the party's must
        // wait until that is settled, and hears so at once instead of repeating it for 32 s.
        Send_Msg_Response(msg, kRequestPending);
        break;
    }
    return 1;
}

namespace {

// A provisional answer to the INVITE of a leg released before the party answered: the CANCEL
// that waited for it goes now. True: it went.
bool held_cancel_goes(int leg, const SIP_MSG_T& msg)
{
    SipLeg& l = sip_chn[leg];
    int number = 0, method = 0;
    if (l.cancel_held != 1 || Decode_CSeq(msg.cseq_line.view(), number, method) < 0 || method != SIP_INVITE ||
        number != l.invite_cseq)
        return false;
    l.cancel_held = 0;
    Sip_Retrans_Answered(leg, msg);
    Send_Cancel(leg);
    return true;
}

}  // namespace

int OnRecv_Trying(const SIP_MSG_T& msg, int leg)
{
    if (leg_in_use(leg) && held_cancel_goes(leg, msg)) return 1;
    Sip_Retrans_Answered(leg, msg);
    return 1;
}

int OnRecv_Ring(const SIP_MSG_T& msg, int leg)
{
    if (!leg_in_use(leg)) return -1;
    SipLeg& l = sip_chn[leg];
    int number = 0, method = 0;
    if (Decode_CSeq(msg.cseq_line.view(), number, method) == 0 && method != SIP_INVITE) {
        Sip_Retrans_Answered(leg, msg);   // the switch's BYE or INFO is being worked on
        return 1;
    }
    if (held_cancel_goes(leg, msg)) return 1;
    if (l.st == sip_called_wait_ring) {
        l.st = sip_called_wait_200;
        std::string_view uri, tag;
        // A ringing without a tag adds none: an empty ";tag=" would make the To line of every
        // later request of the dialog (CANCEL, BYE) one that strict phones refuse.
        if (Decode_FromTo(msg.to_line.view(), uri, tag) == 0 && !tag.empty()) add_to_tag(l, tag);
        const int chn = l.ctrl_chn;
        if (!chn_in_range(chn)) return -1;   // the INVITE stays armed
        // Early media the board cannot carry is no early media: the caller hears of ringing only.
        if (msg.has_sdp && Sdp_Audio_Refusal(msg) == 0) {
            l.peer_sdp = 1;
            take_media(l, msg);
            if (recorded_call(chn)) {
                const int con = call_chns[chn].con_chn;
                call_chns[chn].record_switch_done = 1;
                if (chn_in_range(con)) call_chns[con].record_switch_done = 1;
                if (request_record_switch(chn) < 0) {
                    // The callee cannot be answered with a failure to an INVITE the switch sent:
                    // the INVITE is cancelled and the call released.
                    Write_Log("CallCtrl_Recv_Ring :CallCtrl_Recv_RecordSwitch may wrong \n");
                    Sip_SendHangoff(leg, 0);
                    CallCtrl_Recv_Hangoff(chn, 0);
                    return 1;
                }
            }
            request_relay(chn);
        }
        const int r = CallCtrl_Recv_Ring(chn);
        if (r < 0) Write_Logf("CallCtrl_Recv_Ring return  %d\n", r);
    } else if (l.st == sip_talk) {
        take_to_tag(l, msg);   // a service leg's ringing: a BYE before its 200 names the dialog
    }
    Sip_Retrans_Answered(leg, msg);
    return 1;
}

namespace {

// Why a callee's 200 to the switch's INVITE leaves the call without media, nullptr when it does
// not. A 2xx to an offer carries the answer (RFC 3264 5, RFC 3261 13.3.1.4); one without it
// stands only on the answer of an earlier 183. An answer may also refuse every stream, or
// answer with media the board cannot carry.
const char* unusable_answer(int leg, const SIP_MSG_T& msg)
{
    if (msg.has_sdp) return Sdp_Audio_Refusal(msg) != 0 ? "carries no media the board carries" : nullptr;
    if (Sip_Chn_Offers_Media(leg) && sip_chn[leg].peer_sdp == 0) return "carries no answer to the offer";
    return nullptr;
}

}  // namespace

int OnRecv_200OK(const SIP_MSG_T& msg, int leg)
{
    if (!leg_in_use(leg)) return -1;
    SipLeg& l = sip_chn[leg];
    int number = 0, method = 0;
    if (Decode_CSeq(msg.cseq_line.view(), number, method) < 0) return -1;
    switch (method) {
    case SIP_INVITE: {
        Sip_Retrans_Answered(leg, msg);
        if (answers_re_invite(l) && other_branch_answer(leg, msg)) return 1;
        if (answers_re_invite(l)) {
            // A repeated 200, or the answer to the switch's re-INVITE: also on a caller's leg
            // whose ACK is still on its way, where the party re-sends its 200 until acknowledged.
            take_to_tag(l, msg);
            take_target(l, msg);
            ack_answer(leg, number);
            // The switch's re-INVITE offers; a 2xx without the answer completes no exchange, so
            // the session stays as it was, as after a refusal (RFC 3261 14.1). Ending a call that
            // carries voice over a malformed refresh would cut it for nothing.
            if (number == l.invite_cseq && l.reinvite_wait > 0 && !msg.has_sdp)
                Write_Logf("error:the 200 of sip_chn[%d] to the switch's re-INVITE has no answer, the session stays\n",
                           leg);
            if (number == l.invite_cseq && l.reinvite_wait > 0 && msg.has_sdp) {
                // An answer may move the party's media too: the other party, answered at once
                // with the old address, hears of it. The answer's direction only answers the
                // switch's offer, and moves nothing by itself.
                if (address_moved(l, msg) && Sdp_Audio_Refusal(msg) == 0) relay_media(leg, msg);
                // The streams the party refuses in its answer stay refused in the switch's next offers.
                Sip_Keep_Streams(l.rtp_streams, msg.sdp_shape);
            }
            reinvite_answered(l, number, msg.status_code);
            return 1;
        }
        if (l.st != sip_called_wait_ring && l.st != sip_called_wait_200) {
            Write_Log("recv 200OK,but the status is error!!!\n");
            return -1;
        }
        const int chn = l.ctrl_chn;
        if (!chn_in_range(chn)) {
            end_answered_leg(leg, msg);   // the call was released while this leg rang
            return -1;
        }
        if (const char* why = unusable_answer(leg, msg); why != nullptr) {
            // Connected, the call would have no sound. The callee's leg is ended (ACK, BYE) and
            // the caller refused, as when the callee cannot be reached.
            Write_Logf("error:the answer of sip_chn[%d] %s\n", leg, why);
            end_answered_leg(leg, msg);
            CallCtrl_Recv_Hangoff(chn, 0);
            return 1;
        }
        if (msg.has_sdp) {
            l.peer_sdp = 1;
            take_media(l, msg);   // its streams go back to the caller with the answer
            const int con = call_chns[chn].con_chn;
            const bool requested = call_chns[chn].record_switch_done == 1 ||
                                   (chn_in_range(con) && call_chns[con].record_switch_done == 1);
            if (recorded_call(chn) && !requested && request_record_switch(chn) < 0) {
                end_answered_leg(leg, msg);
                CallCtrl_Recv_Hangoff(chn, 0);
                return -1;
            }
            request_relay(chn);
        }
        copy_text(l.to_line, msg.to_line.view());
        take_target(l, msg);
        take_route_set(l, msg);
        // The switch's INVITE had no offer, the caller's none either, so this 2xx offers: the
        // caller is offered the same, and its ACK brings the answer that goes in this party's.
        const int caller = CallCtrl_Sip_Leg(call_chns[chn].con_chn);
        if (msg.has_sdp && !Sip_Chn_Offers_Media(leg) && caller >= 0 && sip_chn[caller].ok_offer == 1) {
            l.ack_held = 1;
            Sip_Keep_Streams(l.streams, msg.sdp_shape);   // the answer in the ACK has a line for each
            sip_chn[caller].offer_dir = msg.sdp_dir;
        }
        ack_answer(leg);
        l.st = sip_talk;
        l.pend = 0;
        set_user_status(l, SOFT_ST_TALK);
        const int r = CallCtrl_Recv_Anc(chn);
        if (r < 0) Write_Logf("CallCtrl_Recv_Anc return  %d\n", r);
        break;
    }
    case SIP_BYE:
        Sip_Retrans_Clear(leg, SIP_BYE);
        free_released_leg(leg);
        break;
    case SIP_CANCEL:
        cancel_answered(leg);
        break;
    default:
        Sip_Retrans_Answered(leg, msg);   // a NOTIFY's, an INFO's
        break;
    }
    return 1;
}

int OnRecv_ResError(const SIP_MSG_T& msg, int leg)
{
    int number = 0, method = 0;
    if (Decode_CSeq(msg.cseq_line.view(), number, method) < 0) return -1;
    Sip_Retrans_Answered(leg, msg);   // a request's retransmission kind is its method
    if (method == SIP_REGISTER) return 1;
    if (!leg_in_use(leg)) {
        // A copy of a failure whose leg is gone: its ACK again, as it went the first time.
        if (method == SIP_INVITE && Sip_Client_Ack_Again(msg) == 0) Send_Ack_Response(msg);
        return -1;
    }
    SipLeg& l = sip_chn[leg];
    switch (method) {
    case SIP_INVITE: {
        l.pend = 0;
        // A service leg is talking before its program answers: a failure to the INVITE that
        // opened its dialog (the first CSeq of a leg the switch placed) ends it like any other.
        if (answers_re_invite(l) && !(l.dir == 1 && number == 1)) {
            // A refused re-INVITE leaves the session as it was: a phone that declines a hold or
            // a media change keeps its call, so the refusal is acknowledged and nothing released.
            // A 408 or 481 says the dialog itself is gone on the party's side: the call ends.
            Send_Ack_Failure(leg, msg);
            if (number == l.invite_cseq && dialog_gone(l, msg)) {
                end_failed_dialog(leg);
                return 1;
            }
            reinvite_answered(l, number, msg.status_code);
            return 1;
        }
        Send_Ack_Failure(leg, msg);
        // A redirect that names no number ends like any other failure: the INVITE is over, and
        // a leg left waiting would hold both parties until the no-answer timers.
        if (msg.status_code == 302 && OnRecv_Redirect(msg, leg) > 0) return 1;
        if (chn_in_range(l.ctrl_chn)) {
            Write_Log("OnRecv_ResError\n");
            CallCtrl_Recv_Hangoff(l.ctrl_chn, msg.status_code == kBusyHere ? 1 : 0);
        }
        Sip_Chn_Reset(leg);
        return 1;
    }
    case SIP_BYE:
        free_released_leg(leg);
        return 1;
    case SIP_CANCEL:
        cancel_answered(leg);
        return 1;
    case SIP_INFO:
    case SIP_NOTIFY:
        // The keys and a transfer's outcome go in the call's own dialog: a 481 or 408 says the
        // party has that dialog no longer, and so no call (RFC 3261 12.2.1.2).
        if (chn_in_range(l.ctrl_chn) && !releasing(l) && dialog_gone(l, msg)) end_failed_dialog(leg);
        return 1;
    default:
        return 1;
    }
}

int OnRecv_Redirect(const SIP_MSG_T& msg, int leg)
{
    if (!leg_in_use(leg)) return -1;
    Text<50> number;
    if (Decode_Contact(msg.contact_line.view(), number) < 0 || number.empty()) {
        Write_Logf("error:Decode_Contact error contact line[%s]\n", msg.contact_line.s);
        return -1;
    }
    // The redirect ended this INVITE: releasing the called party must not CANCEL it.
    SipLeg& l = sip_chn[leg];
    l.st = sip_cancelled;
    l.pend = 0;
    const int chn = l.ctrl_chn;
    if (chn_in_range(chn)) {
        const int r = CallCtrl_Recv_Redirect(chn, number.s);
        if (r < 0) {
            Write_Logf("CallCtrl_Recv_Redirect return %d\n", r);
            Write_Log("CallCtrl_Recv_Redirect\n");
            CallCtrl_Recv_Hangoff(chn, 0);
        }
    }
    // Releasing the called party freed the leg, and the caller's new route may have taken it
    // again already: only a leg still in the redirect's hands is freed here.
    if (sip_chn[leg].use == 1 && sip_chn[leg].st == sip_cancelled) Sip_Chn_Reset(leg);
    return 1;
}

int OnRecv_Cancel(const SIP_MSG_T& msg, int leg)
{
    if (!leg_in_use(leg)) return -1;
    Write_Log("OnRecv_Cancel\n");
    SipLeg& l = sip_chn[leg];
    // A CANCEL names its INVITE by the INVITE's CSeq number and top Via branch: one that names
    // another transaction of the Call-ID cancels nothing, and the call rings on.
    if (invite_pending(l) && (Decode_CSeq_Number(msg) != l.remote_cseq ||
                              !Sip_Trans_Of_Invite(msg, l.callid.view(), l.via_line.view()))) {
        Send_Msg_Response(msg, kNoDialog);
        return 0;
    }
    Send_Cancel_Answer(msg, leg);
    // Only a caller's INVITE that is still unanswered can be cancelled. A CANCEL that crossed
    // the 200 changes nothing: the call goes on and the caller's ACK confirms it.
    if (!invite_pending(l)) return 0;
    Send_Chn_Response(leg, kRequestTerminated);
    l.st = sip_cancelled;
    if (chn_in_range(l.ctrl_chn)) CallCtrl_Recv_Hangoff(l.ctrl_chn, 0);
    Sip_Chn_Reset(leg);
    return 1;
}

int OnRecv_Bye(const SIP_MSG_T& msg, int leg)
{
    if (!leg_in_use(leg)) return -1;
    Write_Log("OnRecv_Bye\n");
    Send_Msg_Response(msg, 200);
    // A caller may end its early dialog with a BYE: its INVITE still gets its final answer.
    if (invite_pending(sip_chn[leg])) Send_Chn_Response(leg, kRequestTerminated);
    const int chn = sip_chn[leg].ctrl_chn;
    if (chn_in_range(chn)) {
        const int r = CallCtrl_Recv_Hangoff(chn, 0);
        if (r < 0) Write_Logf("CallCtrl_Recv_Hangoff return %d\n", r);
    }
    Sip_Chn_Reset(leg);
    return 1;
}

int OnRecv_Ack(const SIP_MSG_T& msg, int leg)
{
    if (!leg_in_use(leg)) return -1;
    SipLeg& l = sip_chn[leg];
    if (l.st != sip_calling_wait_200ack && l.st != sip_talk) return 1;
    // An ACK acknowledges the 2xx to the INVITE of its CSeq number: a late one of an earlier
    // INVITE ends no wait of the last one's 200, nor brings the answer to its offer.
    if (Decode_CSeq_Number(msg) != l.remote_cseq) return 1;
    // Only the ACK that ends the wait of a 200 that offered brings an answer; its copies bring
    // nothing new.
    const bool answers = Sip_Retrans_Clear(leg, SIP_RES_200) == 1 && l.ok_offer == 1 && Sip_Chn_Offers_Media(leg);
    if (l.bye_on_ack == 1) {
        // The call ended while this ACK was on its way: now the BYE.
        l.bye_on_ack = 0;
        l.st = sip_talk;
        Sip_SendHangoff(leg, 0);
        return 1;
    }
    if (l.st == sip_calling_wait_200ack) {
        l.st = sip_talk;
        set_user_status(l, SOFT_ST_TALK);
    }
    if (!answers) return 1;
    if (const int why = msg.has_sdp ? Sdp_Audio_Refusal(msg) : -1; why != 0) {
        // The offer cannot be taken back once acknowledged: a call left standing would have no
        // sound, so it ends (RFC 3261 13.3.1.4).
        Write_Logf("error:the ACK of sip_chn[%d] %s\n", leg,
                   msg.has_sdp ? "answers with no media the board carries" : "carries no answer to the offer");
        end_failed_dialog(leg);
        return 1;
    }
    const bool moved = media_moved(l, msg);   // before its streams are kept, which it compares
    Sip_Keep_Streams(l.rtp_streams, msg.sdp_shape);
    if (moved) relay_media(leg, msg);
    return 1;
}

int OnRecv_Info(const SIP_MSG_T& msg, int leg)
{
    if (!leg_in_use(leg)) return -1;
    Write_Logf("recv info=%s\n", msg.dtmf_signal.s);
    Write_Logf("CallCtrl_Recv_Info return %d\n", CallCtrl_Recv_Info(sip_chn[leg].ctrl_chn, msg.dtmf_signal.s));
    return 1;
}

int Sip_Max_Forwards(const SIP_MSG_T& msg)
{
    if (msg.max_forwards_line.empty()) return kDefaultMaxForwards;
    std::string_view value;
    if (Decode_HeaderValue(msg.max_forwards_line.view(), value) < 0) return 0;
    // A value beyond what any element sends (RFC 4475 3.1.2.4) is taken as none.
    const int hops = Sip_Atoi_Max(Decode_GetLine(value).line, kMaxForwardsMax);
    return hops < 0 ? kDefaultMaxForwards : hops;
}

int OnRecv_Message(const SIP_MSG_T& msg)
{
    // The destination is the host and port of the To URI; the port must run to the line's end.
    const std::string_view to = msg.to_line.view();
    const std::size_t at = to.find('@');
    if (at == std::string_view::npos) return -1;
    const std::size_t colon = to.find(':', at + 1);
    if (colon == std::string_view::npos) return -2;
    const int port = Sip_Atoi(Decode_GetLine(to.substr(colon + 1)).line);
    if (port == 0) return -3;
    Text<16> host;
    copy_text(host, to.substr(at + 1, colon - at - 1));
    // Only to a registered user where it registered from: any other host and port would let a
    // stranger send the switch's datagrams anywhere, the switch's own address among them.
    const int regno = Sip_Reg_By_Source(host.view(), port, true);
    if (regno < 0) {
        Write_Logf("error:MESSAGE to %s:%d, no registered user there, not relayed\n", host.s, port);
        return -4;
    }
    Send_Message_Relay(msg, host.s, port, Sip_Max_Forwards(msg) - 1, sipreg[regno].local_ip.s);
    return 1;
}

int OnRecv_SetSwitch(const SIP_MSG_T& msg)
{
    if (msg.kelvanor_info_line.view().find("setswitch") == std::string_view::npos) return -1;
    const std::string_view line = msg.kelvanor_callid_line.view();
    const std::size_t colon = line.find(':');
    const std::size_t comma = line.find(',');
    if (colon == std::string_view::npos || comma == std::string_view::npos || comma < colon) return -2;
    Text<kSipLineMax> callid1, callid2;
    copy_text(callid1, skip_blanks(line.substr(colon + 1, comma - colon - 1)));
    copy_text(callid2, line.substr(comma + 1));
    const int leg1 = Sip_Find_Chn_By_Callid(callid1.s);
    const int leg2 = Sip_Find_Chn_By_Callid(callid2.s);
    if (leg1 < 0 || leg2 < 0) return -3;
    // The console joins two calls of its own: it must be a registered user asking from where it
    // registered, and be the far end of both legs. Anyone else only knows the Call-IDs.
    Text<16> ip;
    int port = 0;
    Sip_Msg_Source(msg, ip, port);
    if (Sip_Reg_By_Source(ip.view(), port, true) < 0 || !from_far_address(sip_chn[leg1], ip, port) ||
        !from_far_address(sip_chn[leg2], ip, port)) {
        Write_Logf("error:setswitch from %s:%d, not the registered party of both calls, refused\n", ip.s, port);
        return -4;
    }
    Write_Logf("callid1=%s callid2=%s chn1=%d chn2=%d ctrl1=%d ctrl2=%d\n", callid1.s, callid2.s, leg1, leg2,
               sip_chn[leg1].ctrl_chn, sip_chn[leg2].ctrl_chn);
    // A leg waiting for the answer to its BYE still names the channel it had, which may since
    // belong to another call: only a leg's own channel is switched, and one channel only once.
    const auto own_chn = [](int leg) {
        const int chn = sip_chn[leg].ctrl_chn;
        return CallCtrl_Sip_Leg(chn) == leg ? chn : -1;
    };
    const int k1 = own_chn(leg1);
    const int k2 = leg2 == leg1 || own_chn(leg2) == k1 ? -1 : own_chn(leg2);
    const int r = CallCtrl_Set_Switch(k1, k2);
    if (r < 0) Write_Logf("CallCtrl_Set_Switch return %d\n", r);
    // The console ends both of its calls itself: their legs go without a BYE. A console call the
    // switch refused still stands: its channel lets go of the leg first and its far end is
    // released, so no channel is left naming a freed leg.
    for (const int leg : {leg1, leg2}) {
        if (!leg_in_use(leg)) continue;
        const int chn = own_chn(leg);
        if (chn >= 0) {
            const int far = call_chns[chn].con_chn;
            CallCtrl_Chn_Reset(chn);
            if (chn_in_range(far) && call_chns[far].use == 1) CallCtrl_Recv_Hangoff(far, 0);
        }
        Sip_Chn_Reset(leg);
    }
    return 1;
}

namespace {

// The REFER that call control is carrying out and the leg it came on. The transfer releases
// that leg: its phone hears that the transfer is done (RFC 3515) just before the BYE, while the
// dialog still stands, since a phone may wait for that word to end its side of the call. The
// BYE's retransmission then takes the leg's slot: it is the one that frees the leg.
const SIP_MSG_T* g_refer = nullptr;
int g_referrer = -1;

void report_transfer_done(int leg)
{
    if (leg != g_referrer || g_refer == nullptr) return;
    g_referrer = -1;
    Send_Refer_Notify(*g_refer, leg, 3);
}

void begin_refer(const SIP_MSG_T& msg, int leg)
{
    g_refer = &msg;
    g_referrer = leg;
}

// Call control's result r for the REFER on leg: a transfer that left the referrer's call as it
// was did not happen, and is reported as failed.
int end_refer(int leg, int r)
{
    if (r >= 0 && g_referrer == leg) {
        Write_Log("error:recv refer left the call as it was\n");
        r = -13;
    }
    g_refer = nullptr;
    g_referrer = -1;
    return r;
}

}  // namespace

int OnRecv_Refer(const SIP_MSG_T& msg, int leg)
{
    Write_Logf("OnRecv_Refer begin chnno %d\n", leg);
    Text<50> user;
    SipLine callid, from_tag, to_tag;
    const int kind = Decode_ReferTo(msg.refer_to_line.view(), user, callid, from_tag, to_tag);
    Write_Logf("Decode_ReferTo return %d\n", kind);
    const int chn = leg_in_use(leg) ? sip_chn[leg].ctrl_chn : -1;
    if (kind == 1) {
        if (Find_Reg_By_Tel(user.s) < 0) {
            Write_Logf("error:recv refer find regno error with tel %s\n", user.s);
            return -1;
        }
        begin_refer(msg, leg);
        const int r = end_refer(leg, CallCtrl_Recv_Refer_Free(chn, user.s));
        if (r < 0) Write_Logf("CallCtrl_Recv_Refer_Free return %d", r);
        return r;
    }
    if (kind == 2) {
        const int other = Sip_Find_Chn_By_Callid(callid.s);
        if (other < 0) {
            Write_Logf("error:recv refer find chnno error with tel %s\n", user.s);
            return -2;
        }
        std::printf("*******callctrl chn %d  callctrl  refrer_chn %d \n", chn, sip_chn[other].ctrl_chn);
        begin_refer(msg, leg);
        const int r = end_refer(leg, CallCtrl_Recv_Refer_Online(chn, sip_chn[other].ctrl_chn));
        if (r < 0) Write_Logf("CallCtrl_Recv_Refer_Online return %d\n", r);
        return r;
    }
    return -1;
}

int Sip_Makecall(int leg)
{
    if (!leg_in_range(leg)) return -1;
    if (!leg_in_use(leg)) return -2;
    SipLeg& l = sip_chn[leg];
    Write_Logf("Sip_Makecall begin sip_chn=%d\n", leg);
    l.st = sip_called_wait_ring;
    l.pend = 1;
    if (Send_Invite(leg) == -2) {
        // Not sent at all: nothing to cancel, and the caller hears so at once.
        l.st = sip_free;
        l.pend = 0;
        return -3;
    }
    set_user_status(l, SOFT_ST_BUSY);
    return 1;
}

int Sip_SendRing(int leg)
{
    if (!leg_in_range(leg)) return -1;
    if (!leg_in_use(leg)) return -2;
    SipLeg& l = sip_chn[leg];
    if (!chn_in_range(l.ctrl_chn)) return -3;
    const int con = call_chns[l.ctrl_chn].con_chn;
    if (!chn_in_range(con)) return -4;
    // A called party that sent SDP with its ringing lets the caller know its media before the
    // answer: a SIP peer when its 18x carried SDP, an MGCP endpoint when its gateway gave its
    // media in the CRCX answer.
    const int peer_leg = CallCtrl_Sip_Leg(con);
    Text<16> peer_ip;
    int peer_port = 0, peer_codec = 0;
    const bool gateway_media = CallCtrl_Get_Media(con, peer_ip, peer_port, peer_codec) == 2 && peer_port > 0;
    const bool early_media = (peer_leg >= 0 && sip_chn[peer_leg].peer_sdp == 1) || gateway_media;
    // A 183 larger than a datagram gives way to a 180: the caller still hears that it rings.
    if (!early_media || Send_Session_Progress(leg) == -2) Send_Ringing(leg);
    l.st = sip_calling_wait_200;
    return 1;
}

int Sip_SendAnc(int leg)
{
    if (!leg_in_range(leg)) return -1;
    if (!leg_in_use(leg)) return -2;
    SipLeg& l = sip_chn[leg];
    const bool pending = invite_pending(l);
    l.pend = 0;
    if (Send_Ok_Sdp(leg) == -2) {
        // The 200 does not fit a datagram (the caller's Vias and the description together): the
        // INVITE gets the shortest final answer instead, every Via copied, and the call ends.
        // The 500 is sent again until its ACK; the leg, done with its INVITE, waits only for the
        // next loop pass to go.
        if (pending) {
            Send_Chn_Response(leg, kServerError);
            l.st = sip_cancelled;
        }
        Sip_Chn_Unsendable(leg);
        return -3;
    }
    l.st = sip_calling_wait_200ack;
    return 1;
}

int Sip_SendHangoff(int leg, int cause)
{
    if (!leg_in_range(leg)) return -1;
    if (!leg_in_use(leg)) return -2;
    SipLeg& l = sip_chn[leg];
    report_transfer_done(leg);
    Write_Logf("sip_chn[%d]挂机,", leg);
    switch (l.st) {
    case sip_calling_wait_ring:
    case sip_calling_wait_200:
        Write_Log("挂机状态为sip_calling_wait_ring/sip_calling_wait_200\n");
        Send_Chn_Response(leg, refusal_code(cause));
        Sip_Chn_Reset(leg);
        break;
    case sip_calling_wait_200ack:
        Write_Log("挂机状态为sip_calling_wait_200ack\n");
        // The INVITE was answered 200: no other final answer may follow (RFC 3261 13.3.1.4), and
        // a BYE sent now may reach the party before the 200 it ends. The leg leaves the call and
        // waits for the ACK, or for the 200's last copy.
        l.ctrl_chn = -1;
        l.pend = 0;
        if (l.timertype == SIP_RES_200 && l.timertries > 0) {
            l.bye_on_ack = 1;
            break;
        }
        l.st = sip_talk;
        Send_Bye(leg);
        if (l.timertype != SIP_BYE) Sip_Chn_Reset(leg);
        break;
    case sip_talk:
        Write_Log("挂机状态为sip_talk\n");
        if (l.ack_held == 1) {
            // The party's 2xx is still unacknowledged, its offer unanswered: the ACK goes first.
            l.ack_held = 0;
            Send_Ack(leg);
        }
        Send_Bye(leg);
        // The leg waits for the answer to its BYE; a BYE that could not even be armed has
        // nothing to wait for.
        if (l.timertype != SIP_BYE) Sip_Chn_Reset(leg);
        break;
    case sip_called_wait_ring:
    case sip_called_wait_200:
        Write_Log("......挂机状态为sip_called_wait_ring/sip_called_wait_200\n");
        l.pend = 0;   // released: no longer waiting for an answer, so never cancelled again
        // Any answer ends the INVITE's copies: while they go on, nothing came back yet, and the
        // INVITE keeps going until an answer says where the CANCEL may follow. A service
        // program's INVITEs (one datagram of several) get no provisional answer: they are
        // cancelled at once, as the program expects.
        if (l.st == sip_called_wait_ring && l.timertype == SIP_INVITE && l.timertries > 0 && l.service_slot < 0) {
            l.cancel_held = 1;
            break;
        }
        Send_Cancel(leg);
        break;
    default:
        Sip_Chn_Reset(leg);
        break;
    }
    return 1;
}

namespace {

// A second of the switch's re-INVITE: its wait for an answer runs out, and one refused with 491,
// or held back while an INVITE of the dialog, an INFO or a NOTIFY was under way, goes once its
// wait is over, offering what stands now. Not while the slot still holds that back (then at the
// next tick); not at all once the call has ended.
void reinvite_tick(int leg)
{
    SipLeg& l = sip_chn[leg];
    if (l.reinvite_wait > 0) --l.reinvite_wait;
    if (l.reinvite_again <= 0 || --l.reinvite_again > 0) return;
    if (Sip_Chn_Slot_Holds_Invite_Back(l)) {
        l.reinvite_again = 1;
        return;
    }
    if (releasing(l) || !answers_re_invite(l) || !chn_in_range(l.ctrl_chn)) return;
    Write_Logf("sip_chn[%d] re-INVITE that waited goes now\n", leg);
    Send_Re_Invite(leg);
}

}  // namespace

int TimerProc()
{
    for (int leg = 0; leg < kMaxSipLegs; ++leg)
        if (sip_chn[leg].use == 1) reinvite_tick(leg);
    return 1;
}

namespace {

// A request inside an established dialog: a re-INVITE, an INFO, a NOTIFY. Not the INVITE that
// opened a service leg (its first CSeq), which is talking before its program answers.
bool in_dialog_request(const SipLeg& l, int kind, int number)
{
    if (!answers_re_invite(l)) return false;
    if (kind == SIP_INVITE) return !(l.dir == 1 && (number == 1 || l.service_slot >= 0));
    return kind == SIP_INFO || kind == SIP_NOTIFY;
}

// The dialog failed (its party does not answer in it, or says it has none): the call ends on
// both legs, each party told with a BYE. The leg lets go of its channel first, so that its BYE's
// answer frees it.
void end_failed_dialog(int leg)
{
    SipLeg& l = sip_chn[leg];
    const int chn = l.ctrl_chn;
    Write_Logf("sip_chn[%d] dialog failed, the call is ended on both legs\n", leg);
    Sip_Retrans_Clear(leg, l.timertype);
    l.ctrl_chn = -1;
    l.reinvite_wait = 0;
    l.reinvite_again = 0;
    Sip_SendHangoff(leg, 0);
    if (chn_in_range(chn)) CallCtrl_Recv_Hangoff(chn, 0);
}

// The slot's message was never answered in its time: a request inside the dialog ends the call
// on both legs; so does a 200 never acknowledged, whose dialog stands on its party's side, so
// that party is told with a BYE too; anything else (the first INVITE, a BYE or CANCEL that got
// no answer) releases the call and frees the leg.
void give_up(int leg)
{
    SipLeg& l = sip_chn[leg];
    Write_Logf("sip_chn[%d] gives up its message %d, unanswered\n", leg, l.timertype);
    if (l.bye_on_ack == 1) {
        // The ended call's 200 was never acknowledged: the dialog stands on the party's side
        // all the same, and is ended with a BYE (RFC 3261 13.3.1.4).
        Sip_Retrans_Clear(leg, l.timertype);
        l.bye_on_ack = 0;
        l.st = sip_talk;
        Sip_SendHangoff(leg, 0);
        return;
    }
    if ((l.timertype == SIP_RES_200 || in_dialog_request(l, l.timertype, l.timercseq)) && chn_in_range(l.ctrl_chn)) {
        l.st = sip_talk;
        end_failed_dialog(leg);
        return;
    }
    if (chn_in_range(l.ctrl_chn)) {
        Write_Log("TimerProc\n");
        CallCtrl_Recv_Hangoff(l.ctrl_chn, 0);
    }
    Sip_Chn_Reset(leg);
}

// The leg sends to host:port: its requests, or the copies of its slot.
bool sends_to(const SipLeg& l, std::string_view host, int port)
{
    return (Sip_Request_Port(l) == port && Sip_Resolve_Same(Sip_Request_Ip(l), host)) ||
           (l.timertries > 0 && l.timerport == port && Sip_Resolve_Same(l.timerip.view(), host));
}

}  // namespace

int Sip_Chn_Unreachable(std::string_view host, int port)
{
    int freed = 0;
    for (int leg = 0; leg < kMaxSipLegs; ++leg) {
        SipLeg& l = sip_chn[leg];
        if (l.use != 1 || !sends_to(l, host, port)) continue;
        Write_Logf("sip_chn[%d] cannot reach %.*s:%d, its call ends\n", leg, static_cast<int>(host.size()), host.data(), port);
        const int chn = l.ctrl_chn;
        if (chn_in_range(chn)) CallCtrl_Recv_Hangoff(chn, 0);
        Sip_Chn_Reset(leg);
        ++freed;
    }
    return freed;
}

int Sip_Chn_Unsendable(int leg)
{
    if (!leg_in_use(leg)) return -1;
    Write_Logf("sip_chn[%d] cannot send its message, larger than a datagram: its call ends\n", leg);
    sip_chn[leg].unsent = 1;
    g_next_due = std::min(g_next_due, Sip_Client_Now());
    return 1;
}

int Sip_Retrans_Step(long long now_ms)
{
    Sip_Client_Set_Now(now_ms);
    if (now_ms < g_next_due) return 1;
    g_next_due = LLONG_MAX;
    g_next_due_stale = false;
    for (int leg = 0; leg < kMaxSipLegs; ++leg) {
        SipLeg& l = sip_chn[leg];
        if (l.use == 1 && l.unsent == 1) {
            // As a dialog whose request failed; a caller refused 500 only lets go of its call. A
            // leg whose BYE or CANCEL is out has its call ended already.
            l.unsent = 0;
            if (!releasing(l)) end_failed_dialog(leg);
            continue;
        }
        if (l.use != 1 || l.timertries <= 0) continue;
        if (now_ms >= l.timerend) {
            give_up(leg);
            continue;
        }
        if (now_ms >= l.timerdue) {
            const std::string_view text = armed_text(l);
            // An empty text only waits (a cancelled INVITE's last answer): nothing goes out.
            if (!text.empty()) Send_Udp_Data(text.data(), text.size(), l.timerip.s, l.timerport, l.local_ip.s);
            l.timerdue = now_ms + l.timerwait;
            l.timerwait = Sip_Resend_Next(Sip_Resend_Schedule(l.timertype), l.timerwait);
        }
        g_next_due = std::min(g_next_due, std::min(l.timerdue, l.timerend));
    }
    return 1;
}

long long Sip_Retrans_Next_Due()
{
    if (!g_next_due_stale) return g_next_due;
    g_next_due_stale = false;
    g_next_due = LLONG_MAX;
    for (const SipLeg& l : sip_chn) {
        // A leg whose message could not be sent ends its call at the next pass, whatever its copies.
        if (l.use == 1 && l.unsent == 1) g_next_due = std::min(g_next_due, Sip_Client_Now());
        if (l.use == 1 && l.timertries > 0) g_next_due = std::min(g_next_due, std::min(l.timerdue, l.timerend));
    }
    return g_next_due;
}

int Sip_Retrans_Answered(int leg, const SIP_MSG_T& msg)
{
    if (!leg_in_use(leg)) return 0;
    SipLeg& l = sip_chn[leg];
    int number = 0, method = 0;
    if (Decode_CSeq(msg.cseq_line.view(), number, method) < 0) return 0;
    if (l.timertries <= 0 || l.timertype != method || (l.timercseq > 0 && number != l.timercseq)) return 0;
    const bool provisional = msg.status_code >= 100 && msg.status_code < 200;
    if (!provisional || method == SIP_INVITE) {
        // Any answer ends an INVITE's copies; a final one ends any request's.
        Sip_Retrans_Clear(leg, method);
        return 1;
    }
    // A request other than INVITE that is being worked on is sent again only every T2.
    l.timerwait = kSipT2Ms;
    forget_due(l);
    l.timerdue = std::max(l.timerdue, Sip_Client_Now() + kSipT2Ms);
    return 1;
}

int TimerPend()
{
    for (int leg = 0; leg < kMaxSipLegs; ++leg) {
        SipLeg& l = sip_chn[leg];
        if (l.use != 1 || l.dir != 1 || l.pend != 1) continue;
        ++l.pend_time;
        Write_Logf("sip_chn[%d].pend_time = [%d] \n", leg, l.pend_time);
        if (l.pend_time <= sip_pend_time) continue;
        Write_Logf("pend sip_chn[%d].pend_time = [%d] is over time\n", leg, sip_pend_time);
        l.pend_time = 0;
        const int chn = l.ctrl_chn;
        Sip_SendHangoff(leg, 0);
        l.pend = 0;   // also where the release did not free the leg: it is cancelled once
        if (chn_in_range(chn)) {
            Write_Log("TimerPend\n");
            CallCtrl_Recv_Hangoff(chn, 0);
        }
    }
    return 1;
}
