#include "sip_invite.h"

#include <cstdint>
#include <string_view>

#include "call_chn.h"
#include "link_record.h"
#include "settings.h"
#include "sip_legs.h"
#include "sip_reg.h"
#include "sip_text.h"
#include "sip_trans.h"
#include "sip_transport.h"
#include "swlog.h"

namespace {

enum class Builder { Invite, ReInvite, Progress, Ok, Service };

using MsgBuffer = std::array<char, kSipMsgMax>;
// Builders never run inside each other, so one message and one body buffer serve them all.
MsgBuffer g_msg;
MsgBuffer g_body;
MsgBuffer g_said;   // a description's lines after its o= line

// Call-IDs are the time stamp and this counter; both INVITE builders draw from it, so no two
// INVITEs of one second can carry the same Call-ID.
int g_callid_counter = 0;

constexpr std::string_view kUserAgentLine = "User-Agent: kelvanor brennoval";
constexpr std::string_view kNoNumber = "0000";   // shown for an empty calling number

template <std::size_t N>
Composer into(Text<N>& line) { return Composer(line.s, N); }
// A kept line the switch writes of its own pieces (numbers, hosts, tags), and of more bytes
// taken from the leg when given.
constexpr std::size_t kOwnLineMax = 1024;
SipLineComposer into(SipLine& line, std::size_t more = 0) { return SipLineComposer(line, kOwnLineMax + more); }

std::string_view or_no_number(const Text<50>& number) { return number.empty() ? kNoNumber : number.view(); }

std::string_view local_host() { return sip_server_local_host.view(); }
std::string_view local_port() { return sip_server_local_port.view(); }

bool chn_in_range(int chn) { return chn >= 0 && chn < kMaxCallChns; }
bool reg_in_range(int regno) { return regno >= 0 && regno < kMaxSipReg; }

// A registration outside the table is a party that is neither public nor inner.
int reg_inet(int regno) { return reg_in_range(regno) ? sipreg[regno].inet : 0; }
bool reg_inner(int regno) { return reg_in_range(regno) && Check_Reg_Inner_Net(regno) == 1; }

// The registration of the other party of the call: the one of the SIP leg that the peer channel
// names. An MGCP endpoint's index is no leg index, so such a party has none.
int peer_regno(int c2)
{
    const int leg = CallCtrl_Sip_Leg(c2);
    return leg < 0 ? -1 : sip_chn[leg].regno;
}

// c1 is the leg's call channel, c2 the other party's; both must be channel numbers.
bool call_pair(const SipLeg& l, int& c1, int& c2)
{
    c1 = l.ctrl_chn;
    if (!chn_in_range(c1)) return false;
    c2 = call_chns[c1].con_chn;
    return chn_in_range(c2);
}

// The host the switch shows a party in its request line, Via, To and Contact: the inner address
// to a party on the inner network, in public-network mode.
std::string_view shown_host(const SipLeg& l, Builder b)
{
    if (soft_inet_enable != 1) return Sip_Local_Host(l);
    if (!reg_inner(l.regno)) return local_host();
    if (b == Builder::Invite || b == Builder::ReInvite) return sip_server_inter_host.view();
    if (b == Builder::Ok && reg_inet(l.regno) == 1) return sip_server_inter_host.view();
    return local_host();
}

struct Media {
    std::string_view ip;
    int port;
};

// Where the leg's party is to send its voice. Directly to the other party in private-network
// mode, toward the service programs, and between two public parties that both sit on the inner
// network; otherwise to the media relay at the switch, on the port at which the relay is asked
// to receive this channel. A recorded call sends it to the record server, at the record port of
// the other party's channel.
Media media_offer(const SipLeg& l, int c1, int c2, Builder b)
{
    const int peer = peer_regno(c2);
    const bool public_l = reg_inet(l.regno) == 1, public_p = reg_inet(peer) == 1;
    const bool inner_l = reg_inner(l.regno), inner_p = reg_inner(peer);
    const bool recorded = call_chns[c1].recorded == 1 || call_chns[c2].recorded == 1;
    if (soft_inet_enable != 1 || b == Builder::Service || (public_l && public_p && inner_l && inner_p)) {
        const int srv = call_chns[c2].record_srv;
        if (recorded && srv >= 0 && srv < kRecordServers && record_ctrl[srv].state == 1)
            return {record_ctrl[srv].record_ip.view(), Record_Port(srv, c2)};
        return {l.offer_ip.view(), l.offer_port};
    }

    const int port = recorded && record_ctrl[0].state == 1 ? Record_Port(0, c2)
                     : soft_rtpswitch_port_range >= 1
                         ? soft_rtpswitch_rtp_port + 2 * (c1 % soft_rtpswitch_port_range)
                         : soft_rtpswitch_rtp_port + c1;
    // The relay listens on both addresses; which one a party can reach differs by builder.
    bool inner = false;
    switch (b) {
    case Builder::Invite:
        inner = public_l && inner_l;
        break;
    case Builder::ReInvite:
        inner = (public_l && inner_l) || (!public_l && public_p && inner_p);
        break;
    default:
        inner = public_l && (!public_p || (inner_p && !inner_l));
        break;
    }
    return {inner ? sip_server_inter_host.view() : local_host(), port};
}

std::uint64_t digest(std::string_view text)
{
    std::uint64_t h = 14695981039346656037ull;   // FNV-1a
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// The o= line's numbers for a description to the leg's party: one session id for all it gets,
// and a version that moves on only when the description says something else than the last one
// did. Peers ignore a description whose version stands still, and take a copy (a repeated
// answer) as new when it moves.
void next_origin(SipLeg& l, std::string_view said)
{
    const std::uint64_t now = digest(said);
    if (l.sdp_version == 0) {
        l.sdp_session = Sip_Get_Random();
        l.sdp_version = 1;
    } else if (now != l.sdp_digest) {
        ++l.sdp_version;
    }
    l.sdp_digest = now;
}

// The audio line the switch takes, with its direction. An answer names only codecs of the
// party's offer (RFC 3264 6.1): the other party's that the offer lists too, or, when the other
// party named none of them (a callee whose answer ignored the caller's offer), the offer's own.
void audio_line(Composer& said, const SipLeg& l, Media media, Builder b)
{
    said.raw("m=audio ").number(media.port);
    const bool answers = (b == Builder::Progress || b == Builder::Ok) && l.ok_offer != 1;
    const int shared = answers ? Sip_Codecs_Shared(l.offer_codec, l.rtp_codec) : -1;
    const int codec = shared < 0 ? l.offer_codec : shared == 0 ? l.rtp_codec : shared;
    Sip_Sdp_Codec_Line(codec, l.offer_event, said);
    // A re-INVITE passes on the other party's direction, and so does a 200 that offers (the
    // party's INVITE had no offer); any other 200, and an ACK, answers the party's own offer,
    // in what the other party still does: a party held by the other is answered as held, even
    // when its own offer moves its media or holds it too (RFC 3264 6.1). Where the description
    // names the relay or the record server instead of the other party's own address, a hold by
    // that address would be lost on the way: the direction tells it.
    const int passed = media.ip == l.offer_ip.view() ? l.offer_dir : Sdp_Dir_At(l.offer_dir, l.offer_ip.view());
    const int answer = l.ok_offer == 1 ? passed : Sdp_Dir_Both(Sdp_Dir_Answer(l.rtp_dir), passed);
    const int dir = b == Builder::ReInvite ? passed : b == Builder::Ok ? answer : SDP_SENDRECV;
    if (!Sdp_Dir_Text(dir).empty()) said.raw("\r\na=").raw(Sdp_Dir_Text(dir));
}

// A stream the switch does not carry, refused with port 0 and the media, transport and formats
// of its line (media is the line's value, "video 5000 RTP/AVP 96"), one blank between its words.
void refused_line(Composer& said, std::string_view media)
{
    bool first = true;
    for (int word = 0; !(media = skip_blanks(media)).empty(); ++word) {
        const std::size_t end = find_first_of_or_end(media, " ");
        said.raw(first ? "m=" : " ").raw(word == 1 ? std::string_view("0") : media.substr(0, end));
        media = media.substr(end);
        first = false;
    }
}

// The formats of passed (a list of words) that offered lists too, in passed's order.
template <typename Each>
void common_formats(std::string_view passed, std::string_view offered, Each each)
{
    for (std::string_view rest = passed, f = Sdp_Next_Word(rest); !f.empty(); f = Sdp_Next_Word(rest)) {
        bool listed = false;
        for (std::string_view o = offered, w = Sdp_Next_Word(o); !w.empty() && !listed; w = Sdp_Next_Word(o))
            listed = w == f;
        if (listed) each(f);
    }
}

// True when formats (a list of words) lists format.
bool lists_format(std::string_view formats, std::string_view format)
{
    for (std::string_view w = Sdp_Next_Word(formats); !w.empty(); w = Sdp_Next_Word(formats))
        if (w == format) return true;
    return false;
}

// The lines of the other party's stream that go on with it: its own c= line, and the rtpmap and
// fmtp lines of the formats written (kept tells which); a dynamic format means nothing without
// its rtpmap. Its direction is written apart.
template <typename Kept>
void stream_attributes(Composer& said, std::string_view lines, Kept kept)
{
    for (std::string_view line = Sdp_Next_Line(lines); !line.empty(); line = Sdp_Next_Line(lines)) {
        std::string_view format;
        if (line.starts_with("a=rtpmap:")) format = line.substr(9);
        else if (line.starts_with("a=fmtp:")) format = line.substr(7);
        else if (!line.starts_with("c=")) continue;
        if (!line.starts_with("c=") && !kept(Sdp_Next_Word(format))) continue;
        said.raw("\r\n").raw(line);
    }
}

// A stream of a description, as a party wrote it or the switch keeps it: the value of its m=
// line and the lines of its section, and the session's direction, which it takes when it gives
// none of its own.
struct Section {
    std::string_view media, lines;
    int session_dir = SDP_SENDRECV;
    int dir() const { return Sdp_Section_Dir(lines, session_dir); }
};

// A stream other than the audio, at its place in a description to the party: own is the stream
// the party knows there (its offer's, or the switch's last one to it), heard the party's own
// last line there (empty when it wrote none), passed the other party's. The other party's
// stream goes on unless either party refused it in its last description or it is no stream of
// that kind; a stream the switch refused before may go on again once the other party has it.
// The board carries one audio stream only, the switch's own. An answer takes only the formats the offer
// lists, by the offer's numbers (RFC 3264 6.1), and refuses a stream with none in common; it
// takes the direction that answers the offer's for the stream (RFC 3264 6.1: recvonly for
// sendonly). An offer carries the other party's direction of the stream, its own or its
// session's (a session-level hold holds every stream). Either carries the lines of the other
// party's stream that go with the formats written, and its own address (stream_attributes).
void stream_line(Composer& said, const Section& own, std::string_view heard, const Section& passed, bool answer)
{
    const SdpMedia o = Sdp_Media_Words(own.media), p = Sdp_Media_Words(passed.media);
    bool carried = (heard.empty() || !Sdp_Media_Refused(heard)) && !Sdp_Media_Refused(passed.media) &&
                   p.media == o.media && p.media != "audio";
    if (carried && answer) {
        carried = false;
        common_formats(p.formats, o.formats, [&carried](std::string_view) { carried = true; });
    }
    if (!carried) return refused_line(said, own.media);
    if (!answer) {
        said.raw("m=").raw(passed.media);
        stream_attributes(said, passed.lines, [&p](std::string_view f) { return lists_format(p.formats, f); });
    } else {
        said.raw("m=").raw(p.media).raw(" ").raw(p.port).raw(" ").raw(p.proto);
        common_formats(p.formats, o.formats, [&said](std::string_view f) { said.raw(" ").raw(f); });
        stream_attributes(said, passed.lines, [&p, &o](std::string_view f) {
            return lists_format(p.formats, f) && lists_format(o.formats, f);
        });
    }
    const int dir = answer ? Sdp_Dir_Both(Sdp_Dir_Answer(own.dir()), passed.dir()) : passed.dir();
    if (!Sdp_Dir_Text(dir).empty()) said.raw("\r\na=").raw(Sdp_Dir_Text(dir));
}

// The media lines of a description to the leg's party. Once the party knows streams of the
// session (its own offer, or the switch's last description to it), every description has a line
// for each, in their order, whether it answers that offer or is an offer of the switch's own
// (PJSIP phones refuse an offer with fewer): the audio where it stands, every other stream as
// stream_line has it. The first description of a dialog, in an INVITE or an answer, has the
// other party's streams in their order, the audio at its place; without them, or in a
// re-INVITE, the audio alone. What is written is kept: the next description starts from it.
void media_lines(Composer& said, SipLeg& l, Media media, Builder b)
{
    const bool first = l.streams.count == 0;
    const bool passes = b == Builder::Invite || b == Builder::Progress || b == Builder::Ok;
    SdpShape shape = first && passes && l.passed.audio >= 0 ? l.passed.shape() : l.streams.shape();
    // A 200 to an INVITE without an offer offers; every other 200 or 183, and an ACK, answers.
    const bool answer = (b == Builder::Progress || b == Builder::Ok) && l.ok_offer != 1;
    int audio = shape.audio;
    if (shape.count > 0 && audio >= 0) {
        std::string_view rest = shape.lines, heard = l.rtp_streams.lines.view(), passed = l.passed.lines.view();
        int i = 0;
        Section own{{}, {}, shape.session_dir}, other{{}, {}, l.passed.session_dir};
        for (own.media = Sdp_Next_Section(rest, own.lines); !own.media.empty();
             own.media = Sdp_Next_Section(rest, own.lines), ++i) {
            const std::string_view own_heard = Sdp_Next_Media(heard);
            other.media = Sdp_Next_Section(passed, other.lines);
            if (i > 0) said.raw("\r\n");
            if (i == audio) audio_line(said, l, media, b);
            else stream_line(said, own, own_heard, other, answer);
        }
        shape.count = i;
    } else {
        audio_line(said, l, media, b);
        audio = 0;
        shape.count = 1;
    }
    if (!said.ok()) return;
    shape.lines = said.view();
    shape.audio = audio;
    shape.session_dir = SDP_SENDRECV;   // the switch gives each stream its own direction
    Sip_Keep_Streams(l.streams, shape);
}

// The session description into g_body. Every line but the last ends in CRLF; the last gets one
// too unless the description goes into a service INVITE.
Composer describe(SipLeg& l, Media media, Builder b)
{
    // What follows the o= line first, to tell whether it changed.
    Composer said(g_said);
    said.line("s=1").raw("c=IN IP4 ").line(media.ip).line("t=0 0");
    media_lines(said, l, media, b);
    if (b != Builder::Service) said.raw("\r\n");

    if (!said.ok()) return Composer(nullptr, 0);   // fails: nothing is sent
    Composer sdp(g_body);
    next_origin(l, said.view());
    sdp.line("v=0").raw("o=KelvanorVtn3000 ").number(l.sdp_session).raw(" ").number(l.sdp_version)
        .raw(" IN IP4 ").line(media.ip).raw(said.view());
    return sdp;
}

// Call control gave the leg media to offer.
bool offers_media(const SipLeg& l) { return !l.offer_ip.empty() && l.offer_port >= 1; }

// The content lines: the description, or an empty body when the builder may leave it out and
// the leg has no media to offer. False when the description cannot be written.
bool content(Composer& m, SipLeg& l, int c1, int c2, Builder b)
{
    const bool optional = b == Builder::Invite || b == Builder::Progress || b == Builder::Ok;
    if (optional && !offers_media(l)) {
        m.raw("Content-Length: 0\r\n\r\n");
        return true;
    }
    const Composer sdp = describe(l, media_offer(l, c1, c2, b), b);
    m.line("Content-Type: application/sdp").raw("Content-Length: ").number(static_cast<long long>(sdp.size()))
        .raw("\r\n\r\n").raw(sdp.view());
    return sdp.ok();
}

int refused(const char* builder, int leg)
{
    Write_Logf("error:%s for sip_chn[%d] does not fit its %zu-byte buffer, not sent\n", builder, leg, kSipMsgMax);
    return -1;
}

// A request in the leg's dialog that does not fit a datagram fails as a transport error would:
// the call ends (Sip_Chn_Unsendable).
int unsendable(const char* builder, int leg)
{
    refused(builder, leg);
    Sip_Chn_Unsendable(leg);
    return -1;
}

bool has_sig_address(const SipLeg& l) { return !l.sig_ip.empty() && l.sig_port >= 1; }

int send_to_leg(const Composer& m, const SipLeg& l)
{
    return Send_Udp_Data(m.c_str(), m.size(), l.sig_ip.s, l.sig_port, l.local_ip.s);
}

// A request inside the leg's dialog goes by its route set.
int send_request_to_leg(const Composer& m, const SipLeg& l)
{
    return Send_Udp_Data(m.c_str(), m.size(), Sip_Request_Ip(l), Sip_Request_Port(l), l.local_ip.s);
}

// A request to the leg's party: to the Contact it gave, or by number at host when it gave none.
void request_line(Composer& m, std::string_view method, const SipLeg& l, std::string_view number,
                  std::string_view host, int max_forwards = kSipMaxForwards)
{
    if (l.target.empty()) Sip_Request_Line(m, method, number, host, max_forwards);
    else Sip_Dialog_Request_Line(m, method, l, max_forwards);
}

// The dialog lines a new INVITE writes into its leg: Via, From, To, Call-ID, Contact, CSeq.
void new_dialog_lines(SipLeg& l, std::string_view host, std::string_view to_host, std::string_view to_port)
{
    l.streams = SdpLines{};   // the party knows no stream of the new dialog yet
    char stamp[kSipStampSize];
    Sip_Time_Stamp(stamp);
    {
        auto via = into(l.via_line);
        Sip_Via_Line(via, host, stamp);
    }
    char tag[kSipRandomText];
    Sip_Random_Text(tag);
    into(l.from_line).raw("From: ").raw(or_no_number(l.calling)).raw(" <sip:").raw(or_no_number(l.calling))
        .raw("@").raw(Sip_Local_Host(l)).raw(":").raw(local_port()).raw(">;tag=").raw(tag);
    into(l.to_line).raw("To: ").raw(l.called.view()).raw(" <sip:").raw(l.called.view()).raw("@").raw(to_host)
        .raw(":").raw(to_port).raw(">");
    // Random, so that nobody outside the call can name it; the counter keeps two equal draws apart.
    char callid[kSipRandomText];
    Sip_Random_Text(callid);
    into(l.callid).raw(callid).number(g_callid_counter++);
    into(l.callid_line, l.callid.size()).raw("Call-ID: ").raw(l.callid.view());
    into(l.contact_line).raw("Contact: ").raw(l.calling.view()).raw(" <sip:").raw(or_no_number(l.calling))
        .raw("@").raw(host).raw(":").raw(local_port()).raw(">");
    into(l.cseq_line).raw("CSeq: ").number(++l.cseq).raw(" INVITE");
}

bool leg_in_range(int leg) { return leg >= 0 && leg < kMaxSipLegs; }

// Keeps what the INVITE just built in text repeats in its CANCEL and in the ACK of a failure:
// its request URI, Via and To lines as written, and its CSeq number.
void remember_invite(SipLeg& l, std::string_view text)
{
    CutLine cut = Decode_GetLine(text);
    const std::string_view request = cut.line;
    const std::size_t uri = request.find(' ') + 1, end = request.rfind(' ');
    copy_text(l.invite_uri, uri > 0 && end > uri ? request.substr(uri, end - uri) : std::string_view());
    l.earlier_invite = l.invite_via.empty() ? 0 : Sip_Digest(Sip_Top_Branch(l.invite_via.view()));
    l.invite_via.clear();
    l.invite_to.clear();
    while (cut.has_next && !cut.next.empty()) {
        cut = Decode_GetLine(cut.next);
        if (cut.line.empty()) break;   // the end of the header section
        if (cut.line.starts_with("Via: ") && l.invite_via.empty()) copy_text(l.invite_via, cut.line);
        if (cut.line.starts_with("To: ")) copy_text(l.invite_to, cut.line);
    }
    l.invite_cseq = l.cseq;
    l.invite_in_dialog = 0;
}

// While a leg's INVITE is unanswered its stored Via, CSeq line and CSeq number still serve that
// INVITE: the caller's ringing, answer and refusal echo them, and the switch's CANCEL and ACK
// reuse them. An INFO writes its own into the leg, so none may go out then.
bool invite_unanswered(const SipLeg& l)
{
    return l.st == sip_calling_wait_ring || l.st == sip_calling_wait_200 || l.st == sip_called_wait_ring ||
           l.st == sip_called_wait_200;
}

}  // namespace

bool Sip_Chn_Offers_Media(int leg)
{
    return leg_in_range(leg) && offers_media(sip_chn[leg]);
}

int Sip_Codecs_Shared(int passed, int offered)
{
    const auto known = [](int set) { return set >= CODEC_SET_NONE && set <= CODEC_SET_BOTH; };
    if (!known(passed) || !known(offered) || offered == CODEC_SET_NONE) return -1;
    // The audio line writes the set of none as PCMA.
    return (passed == CODEC_SET_NONE ? CODEC_SET_PCMA : passed) & offered;
}

int Sip_Sdp_Codec_Line(int codec, const SdpEvent& event, Composer& m)
{
    std::string_view payloads, rtpmaps;
    switch (codec) {
    case CODEC_SET_NONE:
    case CODEC_SET_PCMA:
        payloads = " RTP/AVP 8";
        rtpmaps = "\r\na=rtpmap:8 PCMA/8000";
        break;
    case CODEC_SET_PCMU:
        payloads = " RTP/AVP 0";
        rtpmaps = "\r\na=rtpmap:0 PCMU/8000";
        break;
    case CODEC_SET_BOTH:
        payloads = " RTP/AVP 8 0";
        rtpmaps = "\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000";
        break;
    default:
        return 1;
    }
    // A phone sends its keys as events only when the description names them, by its number.
    const bool events = event.payload >= 0;
    m.raw(payloads);
    if (events) m.raw(" ").number(event.payload);
    m.raw(rtpmaps);
    if (!events) return 1;
    m.raw("\r\na=rtpmap:").number(event.payload).raw(" telephone-event/8000");
    if (!event.fmtp.empty()) m.raw("\r\na=fmtp:").number(event.payload).raw(" ").raw(event.fmtp.view());
    return 1;
}

int Send_Invite(int leg)
{
    if (!leg_in_range(leg)) return -1;
    SipLeg& l = sip_chn[leg];
    int c1 = 0, c2 = 0;
    if (!call_pair(l, c1, c2)) return -1;
    const std::string_view host = shown_host(l, Builder::Invite);

    char sig_port[12] = {};
    Composer(sig_port, sizeof sig_port).number(l.sig_port);
    new_dialog_lines(l, host, host, sig_port);
    Sip_Chn_Index_Callid(leg);
    copy_text(l.ua_line, kUserAgentLine);

    Composer m(g_msg);
    // A registered user is called at the Contact it registered. A call the switch places for a
    // caller's INVITE goes on with one hop less than that INVITE had (RFC 7332): two switches
    // that route a number to each other end the loop when the hops run out.
    const int caller_hops = call_chns[c2].max_forwards;
    request_line(m, "INVITE", l, l.called.view(), host, caller_hops > 0 ? caller_hops - 1 : kSipMaxForwards);
    m.header(l.via_line.view()).header(l.from_line.view()).header(l.to_line.view()).header(l.callid_line.view())
        .header(l.ua_line.view()).header(l.cseq_line.view()).header(l.contact_line.view());
    const bool described = content(m, l, c1, c2, Builder::Invite);
    if (!described || !m.ok()) {
        refused("Send_Invite", leg);
        return -2;
    }
    remember_invite(l, m.view());
    Sip_Retrans_Set(leg, m.c_str(), SIP_INVITE, l.sig_ip.s, l.sig_port);
    return send_to_leg(m, l);
}

int Send_Re_Invite(int leg)
{
    if (!leg_in_range(leg)) return -1;
    SipLeg& l = sip_chn[leg];
    int c1 = 0, c2 = 0;
    if (!call_pair(l, c1, c2)) return -1;
    if (l.ack_held == 1) {
        // The party's 2xx offered and its ACK still waits for the answer: the media to offer now
        // is that answer, and it goes in the ACK.
        l.ack_held = 2;
        return Send_Ack_Sdp(leg);
    }
    if (Sip_Chn_Slot_Holds_Invite_Back(l) || l.reinvite_wait > 0) {
        // The party's own INVITE is not over until its 200 is acknowledged, nor the switch's
        // before its final answer: no second INVITE may start in the dialog (a phone refuses it
        // 500). Nor may it take the slot of an INFO or NOTIFY still unanswered. It goes at the
        // tick after, offering what stands then.
        l.reinvite_again = 1;
        return 0;
    }
    const std::string_view host = shown_host(l, Builder::ReInvite);

    char stamp[kSipStampSize];
    Sip_Time_Stamp(stamp);
    {
        auto via = into(l.via_line);
        Sip_Via_Line(via, host, stamp);
    }
    into(l.cseq_line).raw("CSeq: ").number(++l.cseq).raw(" INVITE");

    Composer m(g_msg);
    request_line(m, "INVITE", l, Sip_Far_Number(l), host);
    m.header(l.via_line.view()).header(l.route_set.view());
    Sip_Dialog_From_To(m, l);
    m.header(l.callid_line.view()).header(l.cseq_line.view());
    if (l.dir == 1) {
        m.header(l.contact_line.view());
    } else {
        // On a caller's leg the switch stands for the called party.
        m.raw("Contact: ").raw(l.called.view()).raw(" <sip:").raw(or_no_number(l.called)).raw("@").raw(host)
            .raw(":").raw(local_port()).raw(">\r\n");
    }
    const bool described = content(m, l, c1, c2, Builder::ReInvite);
    if (!described || !m.ok()) return unsendable("Send_Re_Invite", leg);
    remember_invite(l, m.view());
    l.invite_in_dialog = 1;
    // Until its final answer the party's own re-INVITEs cross it; a peer that never answers
    // holds it no longer than its transaction lives (64 x T1). This one takes the place of one
    // waiting to go again after a 491: it offers what stands now.
    l.reinvite_wait = kReinviteAnswerWait;
    l.reinvite_again = 0;
    l.ack_held = 0;   // the 2xx of this one is acknowledged without a body
    Sip_Retrans_Set(leg, m.c_str(), SIP_INVITE, Sip_Request_Ip(l), Sip_Request_Port(l));
    return send_request_to_leg(m, l);
}

int Send_Service_Invite(int leg, std::array<char, kSipMsgMax>& buffer, int kind)
{
    buffer[0] = '\0';
    if (!leg_in_range(leg)) return -1;
    SipLeg& l = sip_chn[leg];
    new_dialog_lines(l, local_host(), local_host(), local_port());
    Sip_Chn_Index_Callid(leg);

    int c1 = 0, c2 = 0;
    if (!call_pair(l, c1, c2)) return -1;
    Composer m(buffer);
    Sip_Request_Line(m, "INVITE", l.called.view(), local_host());
    m.header(l.via_line.view()).header(l.from_line.view()).header(l.to_line.view()).header(l.callid_line.view())
        .header(l.cseq_line.view()).header(l.contact_line.view());
    // What the program is asked to do with the call.
    switch (kind) {
    case SERVICE_QIANGCHA: m.line("Kelvanor-Info:Softswitch-Qiangcha"); break;
    case SERVICE_ZHUANJIE: m.line("Kelvanor-Info:Softswitch-Zhuanjie"); break;
    case SERVICE_MEETING: m.line("Kelvanor-Info:Softswitch-Meeting"); break;
    case SERVICE_TRANSFER: m.line("Kelvanor-Info:Softswitch-Transfer"); break;
    case SERVICE_FREETRANSFER: m.line("Kelvanor-Info:Softswitch-Freetransfer"); break;
    case SERVICE_REDIRECT: m.line("Kelvanor-Info:Softswitch-Redirect"); break;
    case SERVICE_LISTEN: m.line("Kelvanor-Info:Softswitch-Listen"); break;
    default: m.line("Kelvanor-Info:Unknown"); break;
    }
    const bool described = content(m, l, c1, c2, Builder::Service);
    if (!described || !m.ok()) {
        buffer[0] = '\0';
        return refused("Send_Service_Invite", leg);
    }
    remember_invite(l, m.view());
    return 1;
}

int Send_Session_Progress(int leg)
{
    if (!leg_in_range(leg)) return -1;
    SipLeg& l = sip_chn[leg];
    int c1 = 0, c2 = 0;
    if (!call_pair(l, c1, c2)) return -1;
    Composer m(g_msg);
    m.line("SIP/2.0 183 Session Progress");
    m.header(l.via_line.view()).header(l.from_line.view()).header(l.to_line.view()).header(l.callid_line.view())
        .header(l.record_route.view()).header(l.cseq_line.view());
    const bool described = content(m, l, c1, c2, Builder::Progress);
    if (!described || !m.ok()) return refused("Send_Session_Progress", leg), -2;
    if (!has_sig_address(l)) return -1;
    return send_to_leg(m, l);
}

int Send_Ok_Sdp(int leg)
{
    if (!leg_in_range(leg)) return -1;
    SipLeg& l = sip_chn[leg];
    int c1 = 0, c2 = 0;
    if (!call_pair(l, c1, c2)) return -1;
    const std::string_view host = shown_host(l, Builder::Ok);
    Composer m(g_msg);
    m.line("SIP/2.0 200 OK").header(l.via_line.view());
    if (l.dir == 0) {
        m.header(l.from_line.view()).header(l.to_line.view());
    } else {
        // The party answered here sent the request, so its own line (the stored To) is From.
        m.raw("From: ").line(Sip_Header_Value(l.to_line)).raw("To: ").line(Sip_Header_Value(l.from_line));
    }
    m.header(l.callid_line.view()).header(l.record_route.view()).header(l.cseq_line.view());
    m.raw("Contact: <sip:").raw(or_no_number(l.called)).raw("@").raw(host).raw(":").raw(local_port()).raw(">\r\n");
    const bool described = content(m, l, c1, c2, Builder::Ok);
    if (!described || !m.ok()) return refused("Send_Ok_Sdp", leg), -2;
    Sip_Retrans_Set(leg, m.c_str(), SIP_RES_200, Sip_Answer_Ip(l), Sip_Answer_Port(l));
    if (!has_sig_address(l)) return -1;
    return Send_Udp_Data(m.c_str(), m.size(), Sip_Answer_Ip(l), Sip_Answer_Port(l), l.local_ip.s);
}

int Send_Ack_Sdp(int leg)
{
    if (!leg_in_range(leg)) return -1;
    SipLeg& l = sip_chn[leg];
    int c1 = 0, c2 = 0;
    if (!call_pair(l, c1, c2)) return Send_Ack(leg);   // the call is over: nothing to answer with
    // The ACK answers as a 200 does.
    Composer m(g_msg);
    if (!content(m, l, c1, c2, Builder::Ok) || !m.ok()) return unsendable("Send_Ack_Sdp", leg);
    return Send_Ack(leg, m.view());
}

int Send_Info(int leg, const char* digits)
{
    if (!leg_in_range(leg)) return -1;
    SipLeg& l = sip_chn[leg];
    if (l.use != 1) return -2;
    if (invite_unanswered(l)) {
        Write_Logf("Send_Info: sip_chn[%d] st %d not answered yet, INFO not sent\n", leg, l.st);
        return -3;
    }
    const std::string_view signal = digits ? std::string_view(digits) : std::string_view();

    char stamp[kSipStampSize];
    Sip_Time_Stamp(stamp);
    {
        auto via = into(l.via_line);
        Sip_Via_Line(via, Sip_Local_Host(l), stamp);
    }
    into(l.callid_line, l.callid.size()).raw("Call-ID: ").raw(l.callid.view());
    {
        auto contact = into(l.contact_line);
        Sip_Own_Contact(contact, l);
    }
    into(l.cseq_line).raw("CSeq: ").number(++l.cseq).raw(" INFO");

    Composer m(g_msg);
    Sip_Dialog_Request_Line(m, "INFO", l);
    m.header(l.via_line.view()).header(l.route_set.view());
    Sip_Dialog_From_To(m, l);
    m.header(l.callid_line.view()).header(l.cseq_line.view()).header(l.contact_line.view());
    if (signal.empty()) {
        m.raw("Content-Length: 0\r\n\r\n");
    } else {
        const std::size_t body = 7 + signal.size() + 2;   // "Signal=", the digits, CRLF
        m.line("Content-Type: application/dtmf-relay").raw("Content-Length: ").number(static_cast<long long>(body))
            .raw("\r\n\r\nSignal=").line(signal);
    }
    if (!m.ok()) return unsendable("Send_Info", leg);
    Sip_Retrans_Set(leg, m.c_str(), SIP_INFO, Sip_Request_Ip(l), Sip_Request_Port(l));
    return send_request_to_leg(m, l);
}
