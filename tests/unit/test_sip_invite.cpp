// The INVITE builders and the session description, byte for byte as the party receives them,
// and the rule that picks the media address and port a description offers.
#include <array>
#include <functional>
#include <regex>
#include <string>

#include "call_fixture.h"
#include "composer.h"
#include "sip_invite.h"

using namespace calltest;

namespace {

// Drives the switch's SIP builders on a fixture call in which 801 called 802, and compares each
// datagram the test peer receives with the expected text, either exactly or through matches()
// patterns. SetUp clears the tables, links two call channels to their legs and drains the peer.
// Most loops run SetUp again for each case, because each builder changes its leg: stored dialog
// lines, CSeq, retransmission timer and description version. Helpers build expected descriptions,
// kept stream sets and the offered media address. Cases cover INVITE, re-INVITE, service INVITEs,
// 183, 200 and INFO, the streams each description keeps, the public-network media address and the
// o= line.
constexpr int kCallerLeg = 0, kCalledLeg = 1;
// Call channels of the two legs. SetUp points each one's party_chn at its leg index and links
// them, and the builders here need that link.
constexpr int kCallerChn = 6, kCalledChn = 8;
// Registration slots: 10 holds 801 and is the caller leg's regno, 11 holds 802 and is the called
// leg's.
constexpr int kCallerReg = 10, kCalledReg = 11;

// Pattern pieces for matches(). The double-braced text is read as a regular expression, as every
// pattern below relies on; here it stands for fourteen digits.
const std::string kStamp = "{{\\d{14}}}";
// One or more digits, for tags and for the part of a branch or Call-ID that varies between
// messages.
const std::string kNumber = "{{\\d+}}";

// Fixture holding one call of two legs. Each test body may change the tables before calling a
// builder, and what the builders send waits at peer until it is taken.
class SipInvite : public SwitchTest {
public:
    Peer peer;
    // Expected To lines carry this port, because the INVITE's To names the called leg's signalling
    // port.
    std::string port;   // the peer's port as text

    // Runs before each test and again at the top of most loop iterations, so every case starts
    // from the same call with an empty peer queue.
    void SetUp() override
    {
        clear_tables();
        reset_switch_settings();
        copy_text(sip_server_local_host, "10.0.0.1");
        copy_text(sip_server_inter_host, "192.168.1.1");
        copy_text(sip_server_local_port, "5060");
        port = std::to_string(peer.port);

        // 801 called 802: the caller's leg a received INVITE opened, the called user's leg the
        // switch placed, on two linked call channels.
        SipLeg& in = leg(kCallerLeg, 0, kCallerReg, kCallerChn, "10.0.0.8", 5000, CODEC_SET_PCMA);
        // Both legs sit in waiting-for-ring states, which is why Send_Info is expected to refuse
        // them with -3.
        in.st = sip_calling_wait_ring;
        copy_text(in.callid, "c1");
        // Header lines of the caller's INVITE as received. The 183 and 200 copy them as they are,
        // while the re-INVITE and INFO toward the caller swap From and To.
        copy_text(in.via_line, "Via: SIP/2.0/UDP 10.0.0.7:5062;branch=z9hG4bKa");
        copy_text(in.from_line, "From: <sip:801@10.0.0.1>;tag=a1");
        copy_text(in.to_line, "To: <sip:802@10.0.0.1>;tag=77");
        copy_text(in.callid_line, "Call-ID: c1");
        copy_text(in.cseq_line, "CSeq: 1 INVITE");
        leg(kCalledLeg, 1, kCalledReg, kCalledChn, "10.0.0.7", 4000, CODEC_SET_BOTH).st = sip_called_wait_ring;

        // Both channels are in use and each points back at its leg by party_chn. Tests that break
        // this link expect every builder to refuse.
        call_chns[kCallerChn].use = 1;
        call_chns[kCallerChn].party_chn = kCallerLeg;
        call_chns[kCalledChn].use = 1;
        call_chns[kCalledChn].party_chn = kCalledLeg;
        CallCtrl_Link_Chn(kCallerChn, kCalledChn);

        registration(kCallerReg, "801", "10.0.0.7", 0);
        registration(kCalledReg, "802", "10.0.0.8", 0);
        // Drops anything an earlier case left queued, so one() sees only the next build's
        // datagrams.
        peer.take();
    }

    // A leg of the call between 801 and 802, signalled at the peer, offering ip:port.
    SipLeg& leg(int index, int dir, int regno, int chn, const char* ip, int port, int codec)
    {
        // Reuses the slot at index as it is. The returned reference lets SetUp set the state in
        // the same statement.
        SipLeg& l = sip_chn[index];
        l.use = 1;
        l.dir = dir;
        l.regno = regno;
        l.ctrl_chn = chn;
        copy_text(l.calling, "801");
        copy_text(l.called, "802");
        // Signalling goes to the test peer, so every datagram a builder sends on this leg lands at
        // peer.
        copy_text(l.sig_ip, "127.0.0.1");
        l.sig_port = peer.port;
        // The address, port and codec set the switch puts into descriptions sent to this leg's
        // party.
        copy_text(l.offer_ip, ip);
        l.offer_port = port;
        l.offer_codec = codec;
        // The party was told of a description of session 1073741824 before: the next one that
        // differs has version 1073741824 (OriginFollowsTheDescription starts afresh).
        l.sdp_session = 1073741824;
        l.sdp_version = 1073741823;
        return l;
    }

    // Fills a registration slot with a fixed port 5062. inet is the public-network flag that the
    // media-address tests vary.
    static void registration(int regno, const char* tel, const char* ip, int inet)
    {
        SipReg& r = sipreg[regno];
        r.use = 1;
        copy_text(r.tel, tel);
        copy_text(r.ip, ip);
        r.port = 5062;
        r.inet = inet;
    }

    // Takes all queued datagrams and returns the only one. Any other count comes back as text such
    // as "(0 datagrams)", so a wrong count fails the comparison with a readable message.
    std::string one()
    {
        auto got = peer.take();
        return got.size() == 1 ? got[0] : std::string("(") + std::to_string(got.size()) + " datagrams)";
    }
};

// The description of the called user's leg as offered in private-network mode.
std::string sdp(const std::string& ip, int port, const std::string& codec_tail, const std::string& extra = "")
{
    return "v=0\r\no=KelvanorVtn3000 1073741824 1073741824 IN IP4 " + ip + "\r\ns=1\r\nc=IN IP4 " + ip +
           "\r\nt=0 0\r\nm=audio " + std::to_string(port) + codec_tail + extra + "\r\n";
}

std::string with_length(const std::string& body)
{
    // Content-Length counts the body bytes after the blank line, CRLFs included.
    return "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Both codecs, payload 8 (PCMA) before 0 (PCMU). This is what the called leg's CODEC_SET_BOTH
// yields, while kPcma is what the caller leg's CODEC_SET_PCMA yields.
const std::string kBoth = " RTP/AVP 8 0\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000";
const std::string kPcma = " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000";

// The streams of a description as a leg keeps them: its m= lines (CRLF between them), the audio
// at index audio.
SdpLines streams_of(const std::string& lines, int audio)
{
    // Sdp_Next_Media hands back the next m= section and moves rest past it, so the loop stops at
    // the end of the text with count holding the number of sections. Example: an audio line
    // followed by a video line gives count 2.
    std::string_view rest = lines;
    int count = 0;
    while (!Sdp_Next_Media(rest).empty()) ++count;
    SdpLines kept;
    // The same call the answers test makes on a decoded offer, so passed and heard stream sets are
    // kept the way a received description would be.
    Sip_Keep_Streams(kept, SdpShape{lines, count, audio});
    return kept;
}

// The media a description offers: the c= address and the audio port.
std::string offered(const std::string& text)
{
    std::smatch o, c, m;
    if (!std::regex_search(text, o, std::regex("o=KelvanorVtn3000 \\d+ \\d+ IN IP4 ([0-9.]*)\r\n")) ||
        !std::regex_search(text, c, std::regex("c=IN IP4 ([0-9.]*)\r\n")) ||
        !std::regex_search(text, m, std::regex("m=audio (\\d+)")))
        return "no description";
    if (o[1] != c[1]) return "o= and c= differ";
    return c[1].str() + ":" + m[1].str();
}

}  // namespace

// Sip_Sdp_Codec_Line writes the rest of the m=audio line and its attributes into a Composer. Codec
// sets 0 and 1 give PCMA, 2 gives PCMU, and 3 gives both with 8 first. Sets 5 and -1 give nothing,
// even when an event is given. Event payload -1 means no event; otherwise the event's rtpmap
// follows the codecs, with an a=fmtp line only when fmtp is not empty. Every case returns 1.
TEST_F(SipInvite, CodecTail)
{
    struct Case { int codec; int event; const char* fmtp; const char* tail; };
    const Case cases[] = {
        {0, -1, "", " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000"},   // no codec known: PCMA
        {1, -1, "", " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000"},
        {2, -1, "", " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000"},
        {3, -1, "", " RTP/AVP 8 0\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000"},
        {5, -1, "", ""},
        {-1, -1, "", ""},
        // The far party's telephone events, by its own payload number and fmtp.
        {1, 101, "0-15", " RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15"},
        {3, 96, "0-16", " RTP/AVP 8 0 96\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
                        "a=rtpmap:96 telephone-event/8000\r\na=fmtp:96 0-16"},
        {2, 101, "", " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000"},
        {5, 101, "0-15", ""},
    };
    for (const Case& c : cases) {
        // A fresh buffer and Composer for each case, so each tail is compared alone; 200 bytes
        // hold the longest tail.
        std::array<char, 200> buf;
        Composer m(buf);
        SdpEvent event;
        event.payload = c.event;
        copy_text(event.fmtp, c.fmtp);
        EXPECT_EQ(Sip_Sdp_Codec_Line(c.codec, event, m), 1);
        EXPECT_EQ(std::string(m.view()), c.tail) << c.codec << " " << c.event;
    }
}

TEST_F(SipInvite, InviteToTheCalledUser)
{
    const std::string head =
        "INVITE sip:802@10.0.0.1:5060 SIP/2.0\r\nMax-Forwards: 70\r\n"
        "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK" + kNumber + kStamp + "\r\n";
    struct Case {
        const char* what;
        std::function<void(SipLeg&)> setup;
        std::string from_contact;   // From, To, Call-ID, User-Agent, CSeq and Contact
        std::string content;
    };
    const std::string lines = "From: 801 <sip:801@10.0.0.1:5060>;tag=" + kNumber + "\r\nTo: 802 <sip:802@10.0.0.1:" +
                              port + ">\r\nCall-ID: " + kStamp + kNumber +
                              "\r\nUser-Agent: kelvanor brennoval\r\nCSeq: 1 INVITE\r\n"
                              "Contact: 801 <sip:801@10.0.0.1:5060>\r\n";
    // With no offer address or port, the INVITE carries Content-Length 0 and no Content-Type. In
    // the five-stream case the other party's order is kept. Its audio at index 1 becomes the
    // switch's audio at 4000, its second audio goes out with port 0, and the text (already at port
    // 0) and BFCP lines pass as they are. An empty calling number is written 0000 and leaves
    // Contact's display name empty, hence the two spaces.
    const Case cases[] = {
        {"both codecs", [](SipLeg&) {}, lines, with_length(sdp("10.0.0.7", 4000, kBoth))},
        {"codec set 0 offers PCMA", [](SipLeg& l) { l.offer_codec = 0; }, lines,
         with_length(sdp("10.0.0.7", 4000, kPcma))},
        {"an unknown codec set leaves the audio line bare", [](SipLeg& l) { l.offer_codec = 5; }, lines,
         with_length(sdp("10.0.0.7", 4000, ""))},
        {"the other party's telephone events go along, by its number",
         [](SipLeg& l) {
             l.offer_event.payload = 96;
             copy_text(l.offer_event.fmtp, "0-16");
         },
         lines,
         with_length(sdp("10.0.0.7", 4000, " RTP/AVP 8 0 96\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
                                          "a=rtpmap:96 telephone-event/8000\r\na=fmtp:96 0-16"))},
        {"the other party's streams go along, in its order, another audio refused",
         [](SipLeg& l) {
             l.passed = streams_of("m=video 6000 RTP/AVP 34\r\nm=audio 5000 RTP/AVP 8\r\nm=audio 5002 RTP/SAVP 8\r\n"
                                   "m=text 0 RTP/AVP 98\r\nm=application 6002 UDP/BFCP *", 1);
         },
         lines,
         with_length("v=0\r\no=KelvanorVtn3000 1073741824 1073741824 IN IP4 10.0.0.7\r\ns=1\r\nc=IN IP4 10.0.0.7\r\n"
                     "t=0 0\r\nm=video 6000 RTP/AVP 34\r\nm=audio 4000" + kBoth + "\r\nm=audio 0 RTP/SAVP 8\r\n"
                     "m=text 0 RTP/AVP 98\r\nm=application 6002 UDP/BFCP *\r\n")},
        {"no address to offer: no description", [](SipLeg& l) { l.offer_ip.clear(); }, lines,
         "Content-Length: 0\r\n\r\n"},
        {"no port to offer: no description", [](SipLeg& l) { l.offer_port = 0; }, lines, "Content-Length: 0\r\n\r\n"},
        {"an empty calling number shows as 0000", [](SipLeg& l) { l.calling.clear(); },
         "From: 0000 <sip:0000@10.0.0.1:5060>;tag=" + kNumber + "\r\nTo: 802 <sip:802@10.0.0.1:" + port +
             ">\r\nCall-ID: " + kStamp + kNumber +
             "\r\nUser-Agent: kelvanor brennoval\r\nCSeq: 1 INVITE\r\nContact:  <sip:0000@10.0.0.1:5060>\r\n",
         with_length(sdp("10.0.0.7", 4000, kBoth))},
    };
    for (const Case& c : cases) {
        // Resets the call so one case's stored lines and timer do not carry into the next.
        SetUp();
        SipLeg& l = sip_chn[kCalledLeg];
        c.setup(l);
        EXPECT_EQ(Send_Invite(kCalledLeg), 1) << c.what;
        const std::string got = one();
        EXPECT_TRUE(matches(got, head + c.from_contact + c.content)) << c.what << "\n" << got;
        // The lines it sent are the dialog's from now on.
        EXPECT_NE(got.find(std::string(l.via_line.s) + "\r\n"), std::string::npos) << c.what;
        EXPECT_NE(got.find(std::string(l.from_line.s) + "\r\n"), std::string::npos) << c.what;
        // To is stored without a tag. Call-ID is the leg's callid behind its header name, the form
        // NoTwoInvitesShareACallId reads back.
        EXPECT_EQ(std::string(l.to_line.s), "To: 802 <sip:802@10.0.0.1:" + port + ">") << c.what;
        EXPECT_EQ(std::string(l.callid_line.s), "Call-ID: " + std::string(l.callid.s)) << c.what;
        EXPECT_EQ(std::string(l.cseq_line.s), "CSeq: 1 INVITE") << c.what;
        EXPECT_EQ(std::string(l.ua_line.s), "User-Agent: kelvanor brennoval") << c.what;
        // Armed for retransmission with exactly what went out.
        EXPECT_EQ(l.timertype, SIP_INVITE) << c.what;
        EXPECT_EQ(l.timertries, 1) << c.what;
        // The first due time is one kSipT1Ms after now, and timertries counts this first send as
        // 1.
        EXPECT_EQ(l.timerdue - Sip_Client_Now(), kSipT1Ms) << c.what;
        EXPECT_EQ(std::string(l.timertext.s), got) << c.what;
    }
}

// Four builders, each tried twice: once with the called leg's control channel cleared to -1, once
// with its channel unlinked from the caller's. Every one must return -1, arm no timer (timertype
// 0) and send nothing.
TEST_F(SipInvite, WithoutBothCallChannelsNothingIsBuilt)
{
    struct Case { const char* what; std::function<int()> build; };
    const Case cases[] = {
        {"INVITE", [] { return Send_Invite(kCalledLeg); }},
        {"re-INVITE", [] { return Send_Re_Invite(kCalledLeg); }},
        {"183", [] { return Send_Session_Progress(kCalledLeg); }},
        {"200", [] { return Send_Ok_Sdp(kCalledLeg); }},
    };
    for (const Case& c : cases) {
        for (int broken : {0, 1}) {
            SetUp();
            // broken 0 breaks the leg's own channel index, broken 1 the link between the channels;
            // the SetUp at the top of the next pass restores both.
            if (broken == 0) sip_chn[kCalledLeg].ctrl_chn = -1;
            else CallCtrl_Unlink_Chn(kCalledChn);
            EXPECT_EQ(c.build(), -1) << c.what << " " << broken;
            EXPECT_EQ(sip_chn[kCalledLeg].timertype, 0) << c.what;
            EXPECT_TRUE(peer.take().empty()) << c.what;
        }
    }
}

TEST_F(SipInvite, NoTwoInvitesShareACallId)
{
    // Both INVITE builders draw 64 random bits and one counter, so no two INVITEs share a Call-ID
    // and nobody can tell the next one from the last.
    std::array<char, kSipMsgMax> buffer;
    ASSERT_EQ(Send_Invite(kCalledLeg), 1);
    const std::string first = sip_chn[kCalledLeg].callid.s;
    // The service builder sends nothing, but it still gives the leg a new callid, drawn from the
    // same counter as Send_Invite.
    ASSERT_EQ(Send_Service_Invite(kCalledLeg, buffer, SERVICE_ZHUANJIE), 1);
    const std::string second = sip_chn[kCalledLeg].callid.s;
    ASSERT_EQ(Send_Invite(kCalledLeg), 1);
    const std::string third = sip_chn[kCalledLeg].callid.s;
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);
    EXPECT_NE(first, third);
    std::smatch a, b;
    // A Call-ID is 20 random digits followed by the counter. The first group takes exactly 20
    // digits and the rest is the counter, so the second Call-ID's counter must be the first's plus
    // one.
    ASSERT_TRUE(std::regex_match(first, a, std::regex("(\\d{20})(\\d+)")));
    ASSERT_TRUE(std::regex_match(second, b, std::regex("(\\d{20})(\\d+)")));
    EXPECT_EQ(std::stoll(b[2]), std::stoll(a[2]) + 1);
    EXPECT_NE(a[1], b[1]) << "the random part is drawn anew";
}

// Send_Re_Invite on either leg, using the dialog lines stored on it. Each case compares the whole
// datagram, then checks that a retransmission timer holds it and that the Via and CSeq it sent are
// stored on the leg.
TEST_F(SipInvite, ReInviteTellsAPartyItsNewMedia)
{
    struct Case {
        const char* what;
        int leg;
        std::function<void(SipLeg&)> setup;
        std::string want;
    };
    const Case cases[] = {
        // Toward the caller the switch stands for 802: From and To change places.
        {"to the caller", kCallerLeg, [](SipLeg&) {},
         "INVITE sip:801@10.0.0.1:5060 SIP/2.0\r\nMax-Forwards: 70\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK" + kNumber + kStamp +
             "\r\nFrom: <sip:802@10.0.0.1>;tag=77\r\nTo: <sip:801@10.0.0.1>;tag=a1\r\nCall-ID: c1\r\n"
             "CSeq: 1 INVITE\r\nContact: 802 <sip:802@10.0.0.1:5060>\r\n" +
             with_length("v=0\r\no=KelvanorVtn3000 1073741824 1073741824 IN IP4 10.0.0.8\r\ns=1\r\nc=IN IP4 10.0.0.8\r\n"
                         "t=0 0\r\nm=audio 5000" + kPcma + "\r\n")},
        {"to the called user, lines as stored, no video", kCalledLeg,
         [](SipLeg& l) {
             // Stored CSeq number 1, so the re-INVITE goes out as CSeq 2; the caller case, with
             // nothing set, expects CSeq 1.
             l.cseq = 1;
             // A stale Via; the expected text has a fresh branch in its place.
             copy_text(l.via_line, "Via: old");
             copy_text(l.from_line, "From: 801 <sip:801@10.0.0.1:5060>;tag=9");
             copy_text(l.to_line, "To: 802 <sip:802@10.0.0.1:5062>;tag=b1");
             copy_text(l.callid_line, "Call-ID: out1");
             copy_text(l.contact_line, "Contact: 801 <sip:801@10.0.0.1:5060>");
             // The other party's audio at index 0 plus a video. The expected body has audio only,
             // because nothing in this setup gives the called leg's session a video stream to
             // keep.
             l.passed = streams_of("m=audio 5000 RTP/AVP 8\r\nm=video 6000 RTP/AVP 34", 0);
         },
         "INVITE sip:802@10.0.0.1:5060 SIP/2.0\r\nMax-Forwards: 70\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK" + kNumber + kStamp +
             "\r\nFrom: 801 <sip:801@10.0.0.1:5060>;tag=9\r\nTo: 802 <sip:802@10.0.0.1:5062>;tag=b1\r\n"
             "Call-ID: out1\r\nCSeq: 2 INVITE\r\nContact: 801 <sip:801@10.0.0.1:5060>\r\n" +
             with_length("v=0\r\no=KelvanorVtn3000 1073741824 1073741824 IN IP4 10.0.0.7\r\ns=1\r\nc=IN IP4 10.0.0.7\r\n"
                         "t=0 0\r\nm=audio 4000" + kBoth + "\r\n")},
        // Unlike the INVITE, the re-INVITE always describes, even an empty address.
        {"nothing to offer", kCallerLeg, [](SipLeg& l) { l.offer_ip.clear(); },
         "INVITE sip:801@10.0.0.1:5060 SIP/2.0\r\nMax-Forwards: 70\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK" + kNumber + kStamp +
             "\r\nFrom: <sip:802@10.0.0.1>;tag=77\r\nTo: <sip:801@10.0.0.1>;tag=a1\r\nCall-ID: c1\r\n"
             "CSeq: 1 INVITE\r\nContact: 802 <sip:802@10.0.0.1:5060>\r\n" +
             with_length("v=0\r\no=KelvanorVtn3000 1073741824 1073741824 IN IP4 \r\ns=1\r\nc=IN IP4 \r\n"
                         "t=0 0\r\nm=audio 5000" + kPcma + "\r\n")},
    };
    for (const Case& c : cases) {
        SetUp();
        // The leg is taken after SetUp, so the reference reaches the fresh slot.
        SipLeg& l = sip_chn[c.leg];
        c.setup(l);
        EXPECT_EQ(Send_Re_Invite(c.leg), 1) << c.what;
        const std::string got = one();
        EXPECT_TRUE(matches(got, c.want)) << c.what << "\n" << got;
        // Sent again until answered, exactly as it went.
        EXPECT_EQ(l.timertype, SIP_INVITE) << c.what;
        EXPECT_EQ(std::string(l.timertext.s), got) << c.what;
        EXPECT_NE(got.find(std::string(l.via_line.s) + "\r\n"), std::string::npos) << c.what;
        EXPECT_NE(got.find(std::string(l.cseq_line.s) + "\r\n"), std::string::npos) << c.what;
    }
}

// Send_Service_Invite writes into the caller's buffer and sends nothing. Kinds 0 to 6 each add
// their own info line, and any other kind (9 here) adds the Unknown one. Unlike Send_Invite, To
// uses port 5060 rather than the peer's, there is no User-Agent line, and the body ends without a
// CRLF, with Content-Length counting exactly that body.
TEST_F(SipInvite, ServiceInvitesAreBuiltForOneDatagram)
{
    struct Case { int kind; const char* line; };
    const Case cases[] = {
        {0, "Kelvanor-Info:Softswitch-Qiangcha"}, {1, "Kelvanor-Info:Softswitch-Zhuanjie"},
        {2, "Kelvanor-Info:Softswitch-Meeting"},  {3, "Kelvanor-Info:Softswitch-Transfer"},
        {4, "Kelvanor-Info:Softswitch-Freetransfer"}, {5, "Kelvanor-Info:Softswitch-Redirect"},
        {6, "Kelvanor-Info:Softswitch-Listen"},  {9, "Kelvanor-Info:Unknown"},
    };
    // No final CRLF: the caller puts "\r\n.\r\n" between the INVITEs of one datagram.
    const std::string body = "v=0\r\no=KelvanorVtn3000 1073741824 1073741824 IN IP4 10.0.0.7\r\ns=1\r\n"
                             "c=IN IP4 10.0.0.7\r\nt=0 0\r\nm=audio 4000" + kBoth;
    for (const Case& c : cases) {
        SetUp();
        soft_inet_enable = 1;   // toward the programs the media always goes direct
        std::array<char, kSipMsgMax> buffer;
        ASSERT_EQ(Send_Service_Invite(kCalledLeg, buffer, c.kind), 1);
        const std::string got = buffer.data();
        const std::string want =
            "INVITE sip:802@10.0.0.1:5060 SIP/2.0\r\nMax-Forwards: 70\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK" + kNumber +
            kStamp + "\r\nFrom: 801 <sip:801@10.0.0.1:5060>;tag=" + kNumber +
            "\r\nTo: 802 <sip:802@10.0.0.1:5060>\r\nCall-ID: " + kStamp + kNumber +
            "\r\nCSeq: 1 INVITE\r\nContact: 801 <sip:801@10.0.0.1:5060>\r\n" + c.line +
            "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_TRUE(matches(got, want)) << c.kind << "\n" << got;
        EXPECT_TRUE(peer.take().empty()) << "built, not sent";
    }
    // Without the other party's channel: an empty buffer, though the leg's lines are new.
    SetUp();
    CallCtrl_Unlink_Chn(kCalledChn);
    std::array<char, kSipMsgMax> buffer;
    // The buffer is filled with x first, so a zero at buffer[0] can only have been written by the
    // builder.
    buffer.fill('x');
    EXPECT_EQ(Send_Service_Invite(kCalledLeg, buffer, 1), -1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(std::string(sip_chn[kCalledLeg].cseq_line.s), "CSeq: 1 INVITE");
}

TEST_F(SipInvite, SessionProgressToTheCaller)
{
    const std::string lines = "SIP/2.0 183 Session Progress\r\nVia: SIP/2.0/UDP 10.0.0.7:5062;branch=z9hG4bKa\r\n"
                              "From: <sip:801@10.0.0.1>;tag=a1\r\nTo: <sip:802@10.0.0.1>;tag=77\r\nCall-ID: c1\r\n"
                              "CSeq: 1 INVITE\r\n";
    // The other party's audio at index 0 gives way to the switch's audio; its video at 7000
    // follows unchanged.
    sip_chn[kCallerLeg].passed = streams_of("m=audio 4000 RTP/AVP 8\r\nm=video 7000 RTP/AVP 34", 0);
    EXPECT_EQ(Send_Session_Progress(kCallerLeg), 1);
    EXPECT_EQ(one(), lines + with_length(sdp("10.0.0.8", 5000, kPcma, "\r\nm=video 7000 RTP/AVP 34")));
    // timertype 0, so a 183 is not retransmitted.
    EXPECT_EQ(sip_chn[kCallerLeg].timertype, 0);

    sip_chn[kCallerLeg].offer_port = 0;
    EXPECT_EQ(Send_Session_Progress(kCallerLeg), 1);
    EXPECT_EQ(one(), lines + "Content-Length: 0\r\n\r\n");

    sip_chn[kCallerLeg].sig_port = 0;
    EXPECT_EQ(Send_Session_Progress(kCallerLeg), -1);
    EXPECT_TRUE(peer.take().empty());
}

// A 200 OK with a description, sent on either leg. The called leg's dialog lines are set as if it
// had sent a re-INVITE. Both cases must arm the SIP_RES_200 timer holding the datagram, and in
// both the Contact has no display name.
TEST_F(SipInvite, OkWithSdp)
{
    struct Case { const char* what; int leg; std::string want; };
    const Case cases[] = {
        {"to the caller's INVITE: lines as stored", kCallerLeg,
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.7:5062;branch=z9hG4bKa\r\nFrom: <sip:801@10.0.0.1>;tag=a1\r\n"
         "To: <sip:802@10.0.0.1>;tag=77\r\nCall-ID: c1\r\nCSeq: 1 INVITE\r\nContact: <sip:802@10.0.0.1:5060>\r\n" +
             with_length(sdp("10.0.0.8", 5000, kPcma))},
        // The called user's re-INVITE came from its side: its own line, the stored To, is From.
        {"to the called user's re-INVITE: the lines relabelled", kCalledLeg,
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.8:5062;branch=z9hG4bKre\r\n"
         "From: 802 <sip:802@10.0.0.1:5062>;tag=b1\r\nTo: 801 <sip:801@10.0.0.1:5060>;tag=9\r\n"
         "Call-ID: out1\r\nCSeq: 7 INVITE\r\nContact: <sip:802@10.0.0.1:5060>\r\n" +
             with_length(sdp("10.0.0.7", 4000, kBoth))},
    };
    for (const Case& c : cases) {
        SetUp();
        SipLeg& out = sip_chn[kCalledLeg];
        // This Via and CSeq belong to the called user's re-INVITE, and the 200 to it copies them;
        // its From and To come from the stored To and From.
        copy_text(out.via_line, "Via: SIP/2.0/UDP 10.0.0.8:5062;branch=z9hG4bKre");
        copy_text(out.from_line, "From: 801 <sip:801@10.0.0.1:5060>;tag=9");
        copy_text(out.to_line, "To: 802 <sip:802@10.0.0.1:5062>;tag=b1");
        copy_text(out.callid_line, "Call-ID: out1");
        copy_text(out.cseq_line, "CSeq: 7 INVITE");
        EXPECT_EQ(Send_Ok_Sdp(c.leg), 1) << c.what;
        const std::string got = one();
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(sip_chn[c.leg].timertype, SIP_RES_200) << c.what;
        EXPECT_EQ(std::string(sip_chn[c.leg].timertext.s), got) << c.what;
    }
    // Without a signalling address nothing goes out now, but the slot tries it later.
    SetUp();
    // An empty signalling address gives -1 and nothing sent, yet the SIP_RES_200 timer is armed
    // with one try.
    sip_chn[kCallerLeg].sig_ip.clear();
    EXPECT_EQ(Send_Ok_Sdp(kCallerLeg), -1);
    EXPECT_TRUE(peer.take().empty());
    EXPECT_EQ(sip_chn[kCallerLeg].timertype, SIP_RES_200);
    EXPECT_EQ(sip_chn[kCallerLeg].timertries, 1);
}

// An answer to the party's offer has a line for each stream offered, in its order: the audio the
// switch takes, at every other stream the other party's line of that place with the formats
// the offer lists, every stream not carried refused with port 0 and the offer's words. The
// switch's own offers keep the streams and pass the other party's lines as they are.
TEST_F(SipInvite, AnswersHaveALineForEachOfferedStream)
{
    // The switch's audio toward the caller: port 5000 and PCMA, from the caller leg's offer set in
    // SetUp.
    const std::string audio = "m=audio 5000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000";
    // An SRTP audio offered before a plain one. The switch takes the plain audio, so this one is
    // refused with port 0 and its own profile and formats.
    const std::string srtp = "m=audio 3000 RTP/SAVP 8 0 101\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\n";
    const std::string far_audio = "m=audio 7002 RTP/AVP 8\r\n";   // the other party's audio line
    enum Build { Ok, Progress, ReInvite };
    // Payload numbers 96 to 120, twenty-five in all, for the long format lists.
    std::string formats25 = "96";
    for (int pt = 97; pt <= 120; ++pt) formats25 += " " + std::to_string(pt);
    std::string texts, refused_texts;
    // Eight text streams at ports 4600 to 4614 and their refusals; with the audio they make nine
    // streams.
    for (int i = 0; i < 8; ++i) {
        texts += "m=text " + std::to_string(4600 + 2 * i) + " RTP/AVP 98 100\r\n";
        refused_texts += "\r\nm=text 0 RTP/AVP 98 100";
    }
    struct Row {
        const char* what;
        Build build;
        std::string offer;   // the party's media lines
        std::string passed;  // the other party's media lines
        int at;              // where the other party's audio stands among them
        int dir;             // the direction of the party's offer
        std::string want;    // the media lines of the description
        std::string heard = "";   // the party's own last media lines, when not its offer
    };
    // Worked row, "only the formats offered": the offer's first video lists 96 97 and the other
    // party answered 98 97 96, so the answer keeps 97 96 in the other party's order. The second
    // video was offered 96 and met 100, with nothing in common, so it is refused as m=video 0
    // RTP/AVP 96.
    const Row rows[] = {
        {"best-effort SRTP", Ok, srtp + "m=audio 4000 RTP/AVP 8 0\r\n", "", -1, SDP_SENDRECV,
         "m=audio 0 RTP/SAVP 8 0 101\r\n" + audio},
        {"early media to best-effort SRTP", Progress, srtp + "m=audio 4000 RTP/AVP 8 0\r\n", "", -1, SDP_SENDRECV,
         "m=audio 0 RTP/SAVP 8 0 101\r\n" + audio},
        {"another audio of the other party is not passed", Ok, srtp + "m=audio 4000 RTP/AVP 8 0\r\n",
         "m=audio 7000 RTP/SAVP 8\r\n" + far_audio, 1, SDP_SENDRECV, "m=audio 0 RTP/SAVP 8 0 101\r\n" + audio},
        {"video before audio", Ok, "m=video 6000 RTP/AVP 96\r\nm=audio 4000 RTP/AVP 8\r\n",
         "m=video 7000 RTP/AVP 96\r\n" + far_audio, 1, SDP_SENDRECV, "m=video 7000 RTP/AVP 96\r\n" + audio},
        {"two videos, the other party answered the first", Ok,
         "m=audio 4000 RTP/AVP 8\r\nm=video 6000 RTP/AVP 96\r\nm=video 6002 RTP/AVP 97 98\r\n",
         far_audio + "m=video 7000 RTP/AVP 96\r\n", 0, SDP_SENDRECV,
         audio + "\r\nm=video 7000 RTP/AVP 96\r\nm=video 0 RTP/AVP 97 98"},
        {"two videos and slides, each answered", Ok,
         "m=audio 4000 RTP/AVP 8\r\nm=video 6000 RTP/AVP 96\r\nm=video 6002 RTP/AVP 97 98\r\n"
         "m=application 6004 UDP/BFCP *\r\n",
         far_audio + "m=video 7000 RTP/AVP 96\r\nm=video 7002 RTP/AVP 98\r\nm=application 7004 UDP/BFCP *\r\n", 0,
         SDP_SENDRECV,
         audio + "\r\nm=video 7000 RTP/AVP 96\r\nm=video 7002 RTP/AVP 98\r\nm=application 7004 UDP/BFCP *"},
        {"a stream the other party refused is refused with the offer's formats", Ok,
         "m=audio 4000 RTP/AVP 8\r\nm=video 6000 RTP/AVP 96 97\r\n", far_audio + "m=video 0 RTP/AVP 96\r\n", 0,
         SDP_SENDRECV, audio + "\r\nm=video 0 RTP/AVP 96 97"},
        {"only the formats offered, by the offer's numbers", Ok,
         "m=audio 4000 RTP/AVP 8\r\nm=video 6000 RTP/AVP 96 97\r\nm=video 6002 RTP/AVP 96\r\n",
         far_audio + "m=video 7000 RTP/AVP 98 97 96\r\nm=video 7002 RTP/AVP 100\r\n", 0, SDP_SENDRECV,
         audio + "\r\nm=video 7000 RTP/AVP 97 96\r\nm=video 0 RTP/AVP 96"},
        {"video with none passed on", Ok, "m=audio 4000 RTP/AVP 8\r\nm=video 6000 RTP/AVP 96\r\n", "", -1,
         SDP_SENDRECV, audio + "\r\nm=video 0 RTP/AVP 96"},
        {"a hold beside text", Ok, "m=audio 4000 RTP/AVP 8\r\na=sendonly\r\nm=text 4600 RTP/AVP 98 100\r\n", "", -1,
         SDP_SENDONLY, audio + "\r\na=recvonly\r\nm=text 0 RTP/AVP 98 100"},
        {"a stream of another kind there is not passed", Ok, "m=application 9 TCP/BFCP *\r\nm=audio 4000 RTP/AVP 8\r\n",
         "m=video 7000 RTP/AVP 96\r\n" + far_audio, 1, SDP_SENDRECV, "m=application 0 TCP/BFCP *\r\n" + audio},
        {"video of 25 formats passed on whole", Ok, "m=audio 4000 RTP/AVP 8\r\nm=video 40002 RTP/AVP " + formats25 + "\r\n",
         far_audio + "m=video 7000 RTP/AVP " + formats25, 0, SDP_SENDRECV, audio + "\r\nm=video 7000 RTP/AVP " + formats25},
        {"SAVPF video of 25 formats refused whole", Ok,
         "m=audio 4000 RTP/AVP 8\r\nm=video 9 UDP/TLS/RTP/SAVPF " + formats25 + "\r\n", "", -1, SDP_SENDRECV,
         audio + "\r\nm=video 0 UDP/TLS/RTP/SAVPF " + formats25},
        {"nine streams", Ok, "m=audio 4000 RTP/AVP 8\r\n" + texts, "", -1, SDP_SENDRECV, audio + refused_texts},
        {"nine streams, each answered", Ok, "m=audio 4000 RTP/AVP 8\r\n" + texts, far_audio + texts, 0, SDP_SENDRECV,
         audio + "\r\n" + texts.substr(0, texts.size() - 2)},
        // The switch's own offer keeps the streams the party knows, in their order (RFC 3264 8).
        {"the switch's re-INVITE keeps the session's streams", ReInvite, srtp + "m=audio 4000 RTP/AVP 8 0\r\n",
         "m=video 7000 RTP/AVP 96\r\n" + far_audio, 1, SDP_SENDRECV, "m=audio 0 RTP/SAVP 8 0 101\r\n" + audio},
        {"... and passes the other party's lines on where they stand", ReInvite,
         "m=audio 4000 RTP/AVP 8\r\nm=video 6000 RTP/AVP 96\r\nm=text 4600 RTP/AVP 98\r\n",
         far_audio + "m=video 7000 RTP/AVP 96 97\r\n", 0, SDP_SENDRECV,
         audio + "\r\nm=video 7000 RTP/AVP 96 97\r\nm=text 0 RTP/AVP 98"},
        {"... but not one the party refused in its last answer", ReInvite,
         "m=audio 4000 RTP/AVP 8\r\nm=video 6000 RTP/AVP 96\r\nm=text 4600 RTP/AVP 98\r\n",
         far_audio + "m=video 7000 RTP/AVP 96\r\nm=text 7002 RTP/AVP 98\r\n", 0, SDP_SENDRECV,
         audio + "\r\nm=video 0 RTP/AVP 96\r\nm=text 7002 RTP/AVP 98",
         "m=audio 4000 RTP/AVP 8\r\nm=video 0 RTP/AVP 96\r\nm=text 4600 RTP/AVP 98\r\n"},
    };
    for (const Row& row : rows) {
        SetUp();
        // A minimal INVITE with the row's media lines after a fixed session part. Sip_Decode must
        // read it and find its stream shape sound.
        const std::string offer = "INVITE sip:802@10.0.0.1 SIP/2.0\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n"
                                  "o=- 1 1 IN IP4 10.0.0.7\r\ns=-\r\nc=IN IP4 10.0.0.7\r\nt=0 0\r\n" + row.offer;
        SIP_MSG_T msg{};
        ASSERT_EQ(Sip_Decode(offer.c_str(), offer.size(), msg), 1) << row.what;
        ASSERT_EQ(msg.sdp_shape_broken, 0) << row.what;
        SipLeg& l = sip_chn[kCallerLeg];
        // The offer's streams become the leg's session streams. rtp_streams, the party's last
        // media, is the offer itself unless the row gives heard lines.
        Sip_Keep_Streams(l.streams, msg.sdp_shape);
        l.rtp_streams = row.heard.empty() ? l.streams : streams_of(row.heard, 0);
        l.rtp_dir = row.dir;
        l.passed = streams_of(row.passed, row.at);
        l.st = sip_talk;
        // Builds the row's message toward the caller and compares everything after the t= line,
        // which is 7 bytes long, with the expected media lines plus a final CRLF.
        const int r = row.build == Ok ? Send_Ok_Sdp(kCallerLeg)
                      : row.build == Progress ? Send_Session_Progress(kCallerLeg) : Send_Re_Invite(kCallerLeg);
        EXPECT_EQ(r, 1) << row.what;
        const std::string got = one();
        const std::size_t media = got.find("t=0 0\r\n");
        ASSERT_NE(media, std::string::npos) << row.what << ": " << got;
        EXPECT_EQ(got.substr(media + 7), row.want + "\r\n") << row.what;
    }
}

// Every description the switch sends a party in a dialog has a line for each stream of the last
// one, in its order (RFC 3264 8): its answers, its own re-INVITEs and the offer in its 200 to an
// offerless re-INVITE alike; a stream it does not carry goes with port 0, the audio stays where
// it was. Step by step along one dialog, each step's media lines as the party gets them.
TEST_F(SipInvite, EveryDescriptionKeepsTheStreamsOfTheLastOne)
{
    std::string formats25 = "96";
    for (int pt = 97; pt <= 120; ++pt) formats25 += " " + std::to_string(pt);
    // The offer puts video with 25 formats before the audio and a T.38 image stream after it, so
    // the audio the switch takes stands at index 1.
    const std::string offer = "INVITE sip:802@10.0.0.1 SIP/2.0\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n"
                              "c=IN IP4 10.0.0.7\r\nm=video 40002 RTP/AVP " + formats25 +
                              "\r\nm=audio 4000 RTP/AVP 8\r\nm=image 4002 udptl t38\r\n";
    SIP_MSG_T msg{};
    ASSERT_EQ(Sip_Decode(offer.c_str(), offer.size(), msg), 1);
    const std::string audio = "m=audio 5000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000";
    SipLeg& l = sip_chn[kCallerLeg];
    Sip_Keep_Streams(l.streams, msg.sdp_shape);
    struct Step {
        const char* what;
        std::function<int()> send;
        std::string want;
    };
    // The steps run in order on one leg with no SetUp between them, so each description's streams
    // follow from the last one. Once the video has gone out at 7000 with 96 97, its later refusal
    // lists 96 97, not the offer's 25 formats.
    const Step steps[] = {
        {"early media before the called party's video is known",
         [] { return Send_Session_Progress(kCallerLeg); },
         "m=video 0 RTP/AVP " + formats25 + "\r\n" + audio + "\r\nm=image 0 udptl t38"},
        {"the answer with the called party's video",
         [] {
             // Sip_Chn_Set_Passed replaces the other party's streams; its audio at index 1 lines
             // up with the offer's audio.
             Sip_Chn_Set_Passed(kCallerLeg, streams_of("m=video 7000 RTP/AVP 96 97\r\nm=audio 7002 RTP/AVP 8", 1));
             return Send_Ok_Sdp(kCallerLeg);
         },
         "m=video 7000 RTP/AVP 96 97\r\n" + audio + "\r\nm=image 0 udptl t38"},
        {"a hold by the other party",
         [&l] {
             l.st = sip_talk;
             l.timertries = 0;   // the 200 was acknowledged
             // The other party's hold reaches the caller as a=sendonly after the audio.
             l.offer_dir = SDP_SENDONLY;
             return Send_Re_Invite(kCallerLeg);
         },
         "m=video 7000 RTP/AVP 96 97\r\n" + audio + "\r\na=sendonly\r\nm=image 0 udptl t38"},
        {"the video no longer carried",
         [&l] {
             Sip_Chn_Set_Passed(kCallerLeg, streams_of("m=video 0 RTP/AVP 96 97\r\nm=audio 7002 RTP/AVP 8", 1));
             l.reinvite_wait = 0;   // the hold was answered
             return Send_Re_Invite(kCallerLeg);
         },
         "m=video 0 RTP/AVP 96 97\r\n" + audio + "\r\na=sendonly\r\nm=image 0 udptl t38"},
        {"the offer in the 200 to an offerless re-INVITE",
         [&l] {
             // ok_offer makes the 200 carry an offer. With the hold over, a=sendonly is gone, and
             // the refused video and image keep their places.
             l.ok_offer = 1;
             l.offer_dir = SDP_SENDRECV;
             return Send_Ok_Sdp(kCallerLeg);
         },
         "m=video 0 RTP/AVP 96 97\r\n" + audio + "\r\nm=image 0 udptl t38"},
    };
    // Each step must send exactly one datagram, whose media lines are compared from after the
    // 7-byte t= line.
    for (const Step& step : steps) {
        EXPECT_EQ(step.send(), 1) << step.what;
        const std::string got = one();
        const std::size_t media = got.find("t=0 0\r\n");
        ASSERT_NE(media, std::string::npos) << step.what << ": " << got;
        EXPECT_EQ(got.substr(media + 7), step.want + "\r\n") << step.what;
    }

    // A new dialog starts afresh: the INVITE offers the audio and the video passed on, and the
    // re-INVITEs after it keep both.
    SipLeg& out = sip_chn[kCalledLeg];
    // The called leg starts a new dialog. Its INVITE offers the switch's audio at 4000 and the
    // passed video with all 25 formats, and the re-INVITE after it must repeat both unchanged.
    out.passed = streams_of("m=audio 5000 RTP/AVP 8\r\nm=video 6000 RTP/AVP " + formats25, 0);
    const std::string both = "m=audio 4000" + kBoth + "\r\nm=video 6000 RTP/AVP " + formats25 + "\r\n";
    ASSERT_EQ(Send_Invite(kCalledLeg), 1);
    std::string got = one();
    EXPECT_EQ(got.substr(got.find("t=0 0\r\n") + 7), both);
    // Talk state with no pending retransmission, as after an answered INVITE, before the re-INVITE
    // is built.
    out.st = sip_talk;
    out.timertries = 0;
    ASSERT_EQ(Send_Re_Invite(kCalledLeg), 1);
    got = one();
    EXPECT_EQ(got.substr(got.find("t=0 0\r\n") + 7), both);
}

// Send_Info relays digits in an answered call as an INFO whose dtmf-relay body is Signal= followed
// by the digits and a CRLF. Toward the caller, From and To swap the stored lines; toward the
// called user they go as stored, with CSeq at the leg's cseq plus one. Signal=5 with its CRLF is
// 10 bytes and Signal=*100 is 13. With no digits there is no Content-Type and Content-Length is 0.
// Each INFO sent is armed for retransmission and stores its Contact.
TEST_F(SipInvite, InfoPassesDigitsOn)
{
    struct Case { const char* what; int leg; const char* digits; std::string want; std::string contact; };
    const std::string via = "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK" + kNumber + kStamp + "\r\n";
    const Case cases[] = {
        {"to the caller", kCallerLeg, "5",
         "INFO sip:801@10.0.0.1:5060 SIP/2.0\r\nMax-Forwards: 70\r\n" + via +
             "From: <sip:802@10.0.0.1>;tag=77\r\nTo: <sip:801@10.0.0.1>;tag=a1\r\nCall-ID: c1\r\nCSeq: 1 INFO\r\n"
             "Contact: 802 <sip:802@10.0.0.1:5060>\r\nContent-Type: application/dtmf-relay\r\nContent-Length: 10\r\n\r\n"
             "Signal=5\r\n",
         "Contact: 802 <sip:802@10.0.0.1:5060>"},
        {"to the called user, no digits: no body", kCalledLeg, "",
         "INFO sip:802@10.0.0.1:5060 SIP/2.0\r\nMax-Forwards: 70\r\n" + via +
             "From: 801 <sip:801@10.0.0.1:5060>;tag=9\r\nTo: 802 <sip:802@10.0.0.1:5062>;tag=b1\r\n"
             "Call-ID: out1\r\nCSeq: 4 INFO\r\nContact: 801 <sip:801@10.0.0.1:5060>\r\nContent-Length: 0\r\n\r\n",
         "Contact: 801 <sip:801@10.0.0.1:5060>"},
        {"several digits", kCallerLeg, "*100",
         "INFO sip:801@10.0.0.1:5060 SIP/2.0\r\nMax-Forwards: 70\r\n" + via +
             "From: <sip:802@10.0.0.1>;tag=77\r\nTo: <sip:801@10.0.0.1>;tag=a1\r\nCall-ID: c1\r\nCSeq: 1 INFO\r\n"
             "Contact: 802 <sip:802@10.0.0.1:5060>\r\nContent-Type: application/dtmf-relay\r\nContent-Length: 13\r\n\r\n"
             "Signal=*100\r\n",
         "Contact: 802 <sip:802@10.0.0.1:5060>"},
    };
    for (const Case& c : cases) {
        SetUp();
        // Digits are relayed inside an answered call.
        sip_chn[kCallerLeg].st = sip_talk;
        SipLeg& out = sip_chn[kCalledLeg];
        out.st = sip_talk;
        // Stored CSeq 3, so the INFO to the called user goes out as CSeq 4.
        out.cseq = 3;
        copy_text(out.callid, "out1");
        copy_text(out.from_line, "From: 801 <sip:801@10.0.0.1:5060>;tag=9");
        copy_text(out.to_line, "To: 802 <sip:802@10.0.0.1:5062>;tag=b1");
        EXPECT_EQ(Send_Info(c.leg, c.digits), 1) << c.what;
        const std::string got = one();
        EXPECT_TRUE(matches(got, c.want)) << c.what << "\n" << got;
        EXPECT_EQ(std::string(sip_chn[c.leg].contact_line.s), c.contact) << c.what;
        EXPECT_EQ(sip_chn[c.leg].timertype, SIP_INFO) << c.what;
        EXPECT_EQ(std::string(sip_chn[c.leg].timertext.s), got) << c.what;
    }
    SetUp();
    // Leg indices out of range give -1, a free leg gives -2, and a leg not in talk state gives -3.
    EXPECT_EQ(Send_Info(-1, "1"), -1);
    EXPECT_EQ(Send_Info(500, "1"), -1);
    EXPECT_EQ(Send_Info(7, "1"), -2);   // a free leg
    // Legs whose INVITE is unanswered keep the lines of that INVITE: no INFO goes out.
    const SipLeg before = sip_chn[kCalledLeg];
    EXPECT_EQ(Send_Info(kCallerLeg, "1"), -3);
    EXPECT_EQ(Send_Info(kCalledLeg, "1"), -3);
    EXPECT_EQ(sip_chn[kCalledLeg].cseq, before.cseq);
    EXPECT_EQ(sip_chn[kCalledLeg].via_line.view(), before.via_line.view());
    EXPECT_TRUE(peer.take().empty());
}

TEST_F(SipInvite, MediaAddressInPublicNetworkMode)
{
    // The leg under test is the called user's (registration L) for the INVITE and re-INVITE, and
    // the caller's for the 183 and 200; P is the other party's registration. Inner addresses
    // share 192.168 with the switch's inner address.
    const std::string relay = ":30008";   // soft_rtpswitch_rtp_port + the called channel 8
    // The caller's channel is 6, hence its relay port.
    const std::string relay_caller = ":30006";
    struct Case {
        const char* what;
        int l_inet, p_inet;
        const char* l_ip;
        const char* p_ip;
        const char* invite;   // host of what Send_Invite offers; "direct" for the far end itself
        const char* re_invite;
        const char* answer;   // Send_Session_Progress and Send_Ok_Sdp
    };
    // Direct media appears only when both registrations are public and both are inner. The INVITE
    // and re-INVITE differ only in the row where L is private and P is public and inner; there the
    // re-INVITE offers the inner relay.
    const Case cases[] = {
        {"both public, both inner: direct", 1, 1, "192.168.3.4", "192.168.7.8", "direct", "direct", "direct"},
        {"both public, L inner", 1, 1, "192.168.3.4", "10.9.9.9", "inner", "inner", "local"},
        {"both public, P inner", 1, 1, "10.9.9.9", "192.168.7.8", "local", "local", "inner"},
        {"both public, neither inner", 1, 1, "10.9.9.9", "10.8.8.8", "local", "local", "local"},
        {"L private, P public and inner", 0, 1, "192.168.3.4", "192.168.7.8", "local", "inner", "local"},
        {"L private, P public not inner", 0, 1, "192.168.3.4", "10.8.8.8", "local", "local", "local"},
        {"both private", 0, 0, "192.168.3.4", "192.168.7.8", "local", "local", "local"},
        {"L public and inner, P private", 1, 0, "192.168.3.4", "192.168.7.8", "inner", "inner", "inner"},
        {"L public not inner, P private", 1, 0, "10.9.9.9", "192.168.7.8", "local", "local", "inner"},
    };
    // direct maps to the far end's own address and port; inner maps to the switch's inner host
    // with the relay port; anything else maps to the local host with the relay port.
    auto host = [](const char* which, const std::string& direct, const std::string& port) {
        if (std::string(which) == "direct") return direct;
        return std::string(std::string(which) == "inner" ? "192.168.1.1" : "10.0.0.1") + port;
    };
    for (const Case& c : cases) {
        // INVITE and re-INVITE toward the called user: L is 11, P is 10.
        SetUp();
        soft_inet_enable = 1;
        registration(kCalledReg, "802", c.l_ip, c.l_inet);
        registration(kCallerReg, "801", c.p_ip, c.p_inet);
        ASSERT_EQ(Send_Invite(kCalledLeg), 1);
        EXPECT_EQ(offered(one()), host(c.invite, "10.0.0.7:4000", relay)) << c.what << ": INVITE";
        ASSERT_EQ(Send_Re_Invite(kCalledLeg), 1);
        EXPECT_EQ(offered(one()), host(c.re_invite, "10.0.0.7:4000", relay)) << c.what << ": re-INVITE";
        // 183 and 200 toward the caller: L is 10, P is 11.
        SetUp();
        soft_inet_enable = 1;
        registration(kCallerReg, "801", c.l_ip, c.l_inet);
        registration(kCalledReg, "802", c.p_ip, c.p_inet);
        ASSERT_EQ(Send_Session_Progress(kCallerLeg), 1);
        EXPECT_EQ(offered(one()), host(c.answer, "10.0.0.8:5000", relay_caller)) << c.what << ": 183";
        ASSERT_EQ(Send_Ok_Sdp(kCallerLeg), 1);
        EXPECT_EQ(offered(one()), host(c.answer, "10.0.0.8:5000", relay_caller)) << c.what << ": 200";
    }
}

TEST_F(SipInvite, WhereTheRegistrationsDoNotSayTheyCountAsPrivate)
{
    struct Case { const char* what; std::function<void()> setup; };
    const Case cases[] = {
        // An MGCP endpoint's index is no leg index: it is never read as one.
        {"the other party is an MGCP endpoint",
         [] {
             call_chns[kCallerChn].type = CHN_TYPE_MGCP;
             // Slot 499 is filled as a public, inner registration, yet the expected result stays
             // the inner relay rather than direct media.
             sip_chn[kCallerLeg].regno = 499;
             registration(499, "801", "192.168.3.4", 1);
         }},
        {"the other leg has no registration", [] { sip_chn[kCallerLeg].regno = -1; }},
        {"the other leg's registration is out of range", [] { sip_chn[kCallerLeg].regno = 500; }},
    };
    for (const Case& c : cases) {
        SetUp();
        soft_inet_enable = 1;
        registration(kCalledReg, "802", "192.168.3.4", 1);
        registration(kCallerReg, "801", "192.168.7.8", 1);
        c.setup();
        // As for a private other party: the relay, on the inner address for an inner L.
        ASSERT_EQ(Send_Invite(kCalledLeg), 1);
        EXPECT_EQ(offered(one()), "192.168.1.1:30008") << c.what;
    }
    // The called user's own registration out of range: private, so the local address.
    SetUp();
    soft_inet_enable = 1;
    // The leg's own regno is out of range. The media goes on the local relay, and the Request-URI
    // keeps the local host, checked over its first 36 bytes.
    sip_chn[kCalledLeg].regno = 777;
    ASSERT_EQ(Send_Invite(kCalledLeg), 1);
    const std::string got = one();
    EXPECT_EQ(offered(got), "10.0.0.1:30008");
    EXPECT_EQ(got.substr(0, 36), "INVITE sip:802@10.0.0.1:5060 SIP/2.0");
}

TEST_F(SipInvite, ShownHostAndRelayPort)
{
    // A called user on the inner network is shown the inner address throughout the INVITE.
    soft_inet_enable = 1;
    // 802 is private (inet 0) on a 192.168 address. Request-URI, Via, To and Contact use the inner
    // host, while From stays local.
    registration(kCalledReg, "802", "192.168.3.4", 0);
    ASSERT_EQ(Send_Invite(kCalledLeg), 1);
    const std::string got = one();
    EXPECT_TRUE(matches(got, "INVITE sip:802@192.168.1.1:5060 SIP/2.0\r\nMax-Forwards: 70\r\nVia: SIP/2.0/UDP 192.168.1.1:5060;{{[\\s\\S]*}}"
                             "To: 802 <sip:802@192.168.1.1:" + port + ">\r\n{{[\\s\\S]*}}"
                             "Contact: 801 <sip:801@192.168.1.1:5060>\r\n{{[\\s\\S]*}}"))
        << got;
    EXPECT_NE(got.find("From: 801 <sip:801@10.0.0.1:5060>;tag="), std::string::npos) << "From always local";

    // A port range spreads the channels over pairs of ports: 30000 + 2 * (8 mod 3).
    soft_rtpswitch_port_range = 3;
    ASSERT_EQ(Send_Invite(kCalledLeg), 1);
    EXPECT_EQ(offered(one()), "10.0.0.1:30004");
    // In private-network mode the far end's own media, whatever the flags say.
    soft_inet_enable = 0;
    ASSERT_EQ(Send_Invite(kCalledLeg), 1);
    EXPECT_EQ(offered(one()), "10.0.0.7:4000");
}

TEST_F(SipInvite, OriginFollowsTheDescription)
{
    // The caller's leg from its first description on: one session id throughout, the version
    // one up for each description that differs from the last one the caller got.
    SipLeg& l = sip_chn[kCallerLeg];
    // Session and version 0 mark a leg that has not yet sent a description. The first one picks a
    // session id and version 1, and the loop then requires that id on every step.
    l.sdp_version = 0;
    l.sdp_session = 0;
    struct Step {
        const char* what;
        std::function<void(SipLeg&)> change;
        std::function<int()> build;
        int version;
    };
    const auto progress = [] { return Send_Session_Progress(kCallerLeg); };
    const auto ok = [] { return Send_Ok_Sdp(kCallerLeg); };
    const auto re_invite = [] { return Send_Re_Invite(kCallerLeg); };
    // The 183 is version 1 and a 200 with the same media stays at 1. Port 5002 makes 2, and
    // repeating that 200 stays at 2 with an identical body. Hold, resume and telephone events make
    // 3, 4 and 5, and answering the party's own hold with recvonly makes 6.
    const Step steps[] = {
        {"the 183", [](SipLeg&) {}, progress, 1},
        {"a 200 with the 183's media", [](SipLeg&) {}, ok, 1},
        {"a 200 with other media", [](SipLeg& s) { s.offer_port = 5002; }, ok, 2},
        {"that 200 again", [](SipLeg&) {}, ok, 2},
        {"the other party holds", [](SipLeg& s) { s.offer_dir = SDP_SENDONLY; }, re_invite, 3},
        {"and resumes", [](SipLeg& s) { s.offer_dir = SDP_SENDRECV; }, re_invite, 4},
        {"its telephone events", [](SipLeg& s) { s.offer_event.payload = 101; }, re_invite, 5},
        {"the answer to the party's own hold", [](SipLeg& s) { s.rtp_dir = SDP_SENDONLY; }, ok, 6},
    };
    std::string session, last;
    for (const Step& s : steps) {
        s.change(l);
        // Each message was answered (or acknowledged) before the next goes.
        Sip_Retrans_Clear(kCallerLeg, l.timertype);
        l.reinvite_wait = 0;
        ASSERT_EQ(s.build(), 1) << s.what;
        const std::string got = one();
        std::smatch o;
        // The leading CRLF anchors the pattern to the o= line at the start of a line.
        ASSERT_TRUE(std::regex_search(got, o, std::regex("\r\no=KelvanorVtn3000 (\\d+) (\\d+) IN IP4 "))) << got;
        if (session.empty()) session = o[1];
        EXPECT_EQ(o[1], session) << s.what;
        EXPECT_EQ(o[2], std::to_string(s.version)) << s.what;
        // Taken from the blank line on, so the repeated 200 is compared by its whole body, o=
        // version included.
        const std::string body = got.substr(got.find("\r\n\r\n"));
        if (std::string(s.what) == "that 200 again") {
            EXPECT_EQ(body, last);
        }
        last = body;
    }
    // A leg taken anew starts a new session at version 1.
    SetUp();
    // SetUp leaves the session at 1073741824; setting the version to 0 alone makes the next
    // description version 1.
    sip_chn[kCallerLeg].sdp_version = 0;
    ASSERT_EQ(Send_Ok_Sdp(kCallerLeg), 1);
    EXPECT_TRUE(matches(one(), "{{[\\s\\S]*}}\r\no=KelvanorVtn3000 {{\\d+}} 1 IN IP4 {{[\\s\\S]*}}"));
}
