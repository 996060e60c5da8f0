// The stack's parts that need no far end: digest answers, descriptions both ways, the raw header
// look, and the base library's helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "code.h"
#include "fifo.h"
#include "sip_digest.h"
#include "sip_sdp.h"
#include "sip_text.h"
#include "xml.h"

namespace {

// Each case passes Digest_Response the user, realm, password, method, URI, nonce, nonce count and
// client nonce, then compares the hex text it writes. Empty nc and cnonce stand for a challenge
// without qop.
TEST(Digest, ResponsesMatchKnownValues)
{
    struct Case { const char *user, *realm, *pwd, *method, *uri, *nonce, *nc, *cnonce, *want; };
    const Case cases[] = {
        // the worked example of RFC 2617 (qop=auth)
        {"Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
         "00000001", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
        // without qop, as a plain registrar computes it
        {"100", "qvd", "secret", "REGISTER", "sip:10.0.0.1", "abc123", "", "", "35263418438b35ac389512440a7fb571"},
        // an empty realm and password still give a digest
        {"201", "", "", "INVITE", "sip:300@10.0.0.1:5062", "n", "", "", "361d70f4c9ab59a4775f0baf54f86e6a"},
    };
    for (const auto& c : cases) {
        // 33 bytes hold the 32 hex digits of an MD5 digest plus the terminating NUL that
        // EXPECT_STREQ needs.
        char out[33];
        Digest_Response(c.user, c.realm, c.pwd, c.method, c.uri, c.nonce, c.nc, c.cnonce, out);
        // The user name goes into the failure message so a failing case can be told apart from the
        // others.
        EXPECT_STREQ(out, c.want) << c.user;
    }
}

// The cases show these return codes: 1 when read, and -1 when the value is not a Digest challenge
// (another scheme, or nothing after the word). They give -2 when realm or nonce is missing or a
// quote is left open, and -3 for an algorithm other than MD5.
TEST(Digest, ChallengesAreReadOrRefused)
{
    // qop is the expected qop_auth flag. It is 1 only when plain auth is among the offered values,
    // and 0 when only auth-int or no qop is given.
    struct Case { const char* value; int want; const char* realm; const char* nonce; int qop; };
    const Case cases[] = {
        {"Digest realm=\"qvd\",nonce=\"abc\",stale=FALSE,algorithm=MD5", 1, "qvd", "abc", 0},
        {"Digest realm=\"sw\", nonce=\"n1\", qop=\"auth-int, auth\"", 1, "sw", "n1", 1},
        {"digest REALM=\"a,b\", NONCE=\"x\"", 1, "a,b", "x", 0},   // names in any case, a comma inside quotes
        {"Digest realm=\"sw\", nonce=\"n1\", qop=\"auth-int\"", 1, "sw", "n1", 0},
        // qop as a bare token, as some registrars and proxies write it, before or after the rest
        {"Digest realm=\"sw\", nonce=\"n1\", qop=auth, algorithm=MD5", 1, "sw", "n1", 1},
        {"Digest qop=auth,realm=\"sw\",nonce=\"n1\"", 1, "sw", "n1", 1},
        {"Digest realm=\"sw\" , qop = auth , nonce = \"n1\"", 1, "sw", "n1", 1},
        {"Digest realm=\"sw\", nonce=\"n1\", qop=auth-int", 1, "sw", "n1", 0},
        {"Digest realm=\"sw\", algorithm=SHA-256, nonce=\"n\"", -3, "", "", 0},
        {"Digest realm=\"sw\"", -2, "", "", 0},
        {"Basic realm=\"sw\"", -1, "", "", 0},
        {"Digest", -1, "", "", 0},
        {"Digest realm=\"unterminated, nonce=\"n", -2, "", "", 0},
    };
    for (const auto& c : cases) {
        SipChallenge ch;
        int r = Digest_Read_Challenge(c.value, 0, ch);
        EXPECT_EQ(r, c.want) << c.value;
        // Fields are checked only after a successful read; nothing is asserted about the record's
        // contents when the challenge is refused.
        if (r != 1) continue;
        // realm and nonce are read as NUL-terminated text with their quotes stripped. For example,
        // realm="a,b" comes out as a,b with the comma kept.
        EXPECT_STREQ(ch.realm.s, c.realm) << c.value;
        EXPECT_STREQ(ch.nonce.s, c.nonce) << c.value;
        EXPECT_EQ(ch.qop_auth, c.qop) << c.value;
    }
}

// Only the whole token true sets stale, in any letter case and with or without quotes. The values
// truer and FALSE, or no stale parameter at all, leave it 0.
TEST(Digest, StaleIsReadInAnyCaseQuotedOrNot)
{
    struct Case { const char* value; int stale; };
    const Case cases[] = {
        {"Digest realm=\"r\", nonce=\"n\", stale=TRUE", 1},
        {"Digest realm=\"r\", nonce=\"n\", stale=true, algorithm=MD5", 1},
        {"Digest realm=\"r\", STALE=\"True\", nonce=\"n\"", 1},
        {"Digest realm=\"r\", nonce=\"n\", stale=FALSE", 0},
        {"Digest realm=\"r\", nonce=\"n\", stale=truer", 0},
        {"Digest realm=\"r\", nonce=\"n\"", 0},
    };
    for (const auto& c : cases) {
        SipChallenge ch;
        // Every case must still parse, so stale is checked only on a record that was read.
        EXPECT_EQ(Digest_Read_Challenge(c.value, 0, ch), 1) << c.value;
        EXPECT_EQ(ch.stale, c.stale) << c.value;
    }
}

// Each case gives the body, the expected audio flag, port, direction, packet time, connection
// address, the first three coder slots, and a substring that a_content must hold.
TEST(Sdp, ReceivedDescriptionsReadAsTheGatewayExpects)
{
    struct Case {
        const char* body;
        // ptime 0 stands for a body without an a=ptime line.
        int a_use, port, media, ptime;
        const char* ip;
        // The slots hold the stack's coder constants, while a telephone-event payload such as 101
        // is kept as its number. Slots left unused compare as 0.
        int c0, c1, c2;
        // An empty content_has always matches, since find("") returns 0 for any string.
        const char* content_has;
    };
    const Case cases[] = {
        {"v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 8 101\r\n"
         "a=rtpmap:101 telephone-event/8000\r\n",
         1, 4000, SENDRECV, 0, "10.0.0.2", G711_U, G711_A, 101, ""},
        // direction and packet time at the media, the connection line at the media
        {"v=0\r\no=- 1 1 IN IP4 1.1.1.1\r\ns=-\r\nt=0 0\r\nm=audio 5000 RTP/AVP 18 4\r\nc=IN IP4 10.0.0.3\r\na=sendonly\r\na=ptime:30\r\n",
         1, 5000, SENDONLY, 30, "10.0.0.3", G729, G723, 0, ""},
        // direction at the session; a dynamic payload known by its name; the fax attribute kept
        {"v=0\r\no=- 1 1 IN IP4 1.1.1.1\r\ns=-\r\nc=IN IP4 10.0.0.4\r\nt=0 0\r\na=recvonly\r\nm=audio 6000 RTP/AVP 97 8\r\n"
         "a=rtpmap:97 PCMU/8000\r\na=X-fax\r\n",
         1, 6000, RECVONLY, 0, "10.0.0.4", G711_U, G711_A, 0, "a=X-fax\r\n"},
        // a refused audio stream (port 0) is no audio
        {"v=0\r\no=- 1 1 IN IP4 1.1.1.1\r\ns=-\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\nm=audio 0 RTP/AVP 8\r\n",
         0, 0, SENDRECV, 0, "", 0, 0, 0, ""},
        {"v=0\r\no=- 1 1 IN IP4 1.1.1.1\r\ns=-\r\nc=IN IP4 10.0.0.6\r\nt=0 0\r\nm=audio 7000 RTP/AVP 8\r\na=inactive\r\n",
         1, 7000, INACTIVE, 0, "10.0.0.6", G711_A, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SIP_SDP s;
        // ASSERT ends the test on a failed read, so the field checks never run against an unread
        // record.
        ASSERT_EQ(Sdp_Read(c.body, s), 1) << c.body;
        EXPECT_EQ(s.a_use, c.a_use) << c.body;
        EXPECT_EQ(s.a_addr.port, c.port) << c.body;
        EXPECT_STREQ(s.a_addr.ip, c.ip) << c.body;
        EXPECT_EQ(s.a_media, c.media) << c.body;
        EXPECT_EQ(s.a_ptime, c.ptime) << c.body;
        EXPECT_EQ(s.a_coders[0], c.c0) << c.body;
        EXPECT_EQ(s.a_coders[1], c.c1) << c.body;
        EXPECT_EQ(s.a_coders[2], c.c2) << c.body;
        EXPECT_NE(std::string(s.a_content).find(c.content_has), std::string::npos) << c.body;
    }
    SIP_SDP s;
    // Text without a description's shape and the empty string are both refused with -1.
    EXPECT_EQ(Sdp_Read("this is no description", s), -1);
    EXPECT_EQ(Sdp_Read("", s), -1);
}

// The audio taken from an offer of several streams is the first the gateway can carry, and an
// answer written from the reading lists every line of the offer, the others turned down.
TEST(Sdp, TheAnswerToAnOfferOfSeveralStreamsRepeatsEachInPlace)
{
    // head is the session part with its connection line and no media. Every case shares it, so
    // only the m= lines differ.
    const std::string head = "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n";
    std::string nine;
    // Builds nine PCMA audio lines on ports 4000, 4002 … 4016. Only the first is taken, so the
    // expected answer has one line at port 30000 and eight at port 0.
    for (int i = 0; i < 9; ++i) nine += "m=audio " + std::to_string(4000 + 2 * i) + " RTP/AVP 8\r\n";
    struct Case {
        const char* what;
        std::string body;
        // events is the expected a_coders[1]: the telephone-event payload at the 8000 clock, or 0
        // when there is none.
        int a_use, port, events;
        std::string answer;   // the m= lines written, the audio at port 30000
    };
    const Case cases[] = {
        {"no voice codec the gateway knows, then PCMA", head + "m=audio 4000 RTP/AVP 9\r\nm=audio 4002 RTP/AVP 8\r\n", 1, 4002, 0,
         "m=audio 0 RTP/AVP 9\r\nm=audio 30000 RTP/AVP 8\r\n"},
        {"events of another clock rate are not the line's", head + "m=audio 4000 RTP/AVP 8 97 101\r\na=rtpmap:97 telephone-event/16000\r\n"
                                                                "a=rtpmap:101 telephone-event/8000\r\n", 1, 4000, 101,
         "m=audio 30000 RTP/AVP 8 101\r\n"},
        {"an offer's own text kept for a line turned down", head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nm=audio 4000 RTP/AVP 8\r\n",
         1, 4000, 0, "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nm=audio 30000 RTP/AVP 8\r\n"},
        {"nine audio lines, the first taken", head + nine, 1, 4000, 0,
         "m=audio 30000 RTP/AVP 8\r\nm=audio 0 RTP/AVP 8\r\nm=audio 0 RTP/AVP 8\r\nm=audio 0 RTP/AVP 8\r\nm=audio 0 RTP/AVP 8\r\n"
         "m=audio 0 RTP/AVP 8\r\nm=audio 0 RTP/AVP 8\r\nm=audio 0 RTP/AVP 8\r\nm=audio 0 RTP/AVP 8\r\n"},
        {"a long media word kept whole", head + "m=abcdefghijklmnopqrstuvwxyz 9 RTP/AVP 0\r\nm=audio 4000 RTP/AVP 8\r\n", 1, 4000, 0,
         "m=abcdefghijklmnopqrstuvwxyz 0 RTP/AVP 0\r\nm=audio 30000 RTP/AVP 8\r\n"},
        {"a long transport kept whole", head + "m=application 9 UDP/DTLS/SCTP/with/a/very/long webrtc-datachannel\r\n"
                                               "m=audio 4000 RTP/AVP 8\r\n", 1, 4000, 0,
         "m=application 0 UDP/DTLS/SCTP/with/a/very/long webrtc-datachannel\r\nm=audio 30000 RTP/AVP 8\r\n"},
        {"a media word of 200 characters kept whole", head + "m=" + std::string(200, 'm') + " 9 RTP/AVP 0\r\nm=audio 4000 RTP/AVP 8\r\n",
         1, 4000, 0, "m=" + std::string(200, 'm') + " 0 RTP/AVP 0\r\nm=audio 30000 RTP/AVP 8\r\n"},
        {"a transport of 200 characters kept whole", head + "m=application 9 " + std::string(200, 'T') + " 0\r\nm=audio 4000 RTP/AVP 8\r\n",
         1, 4000, 0, "m=application 0 " + std::string(200, 'T') + " 0\r\nm=audio 30000 RTP/AVP 8\r\n"},
        {"a format of 200 characters kept whole", head + "m=application 9 UDP " + std::string(200, 'f') + "\r\nm=audio 4000 RTP/AVP 8\r\n",
         1, 4000, 0, "m=application 0 UDP " + std::string(200, 'f') + "\r\nm=audio 30000 RTP/AVP 8\r\n"},
        {"secure audio only", head + "m=audio 4000 RTP/SAVP 8 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\n", 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SIP_SDP s;
        ASSERT_EQ(Sdp_Read(c.body, s), 1);
        EXPECT_EQ(s.a_use, c.a_use);
        // A record without usable audio, such as the secure-only offer, is not answered, so that
        // case's answer string stays empty.
        if (!c.a_use) continue;
        EXPECT_EQ(s.a_addr.port, c.port);
        EXPECT_EQ(s.a_coders[1], c.events);
        // The expected answer lines all carry 30000, so the record's port is set to it before
        // writing.
        s.a_addr.port = 30000;
        char buf[1024];
        Composer m(buf, sizeof buf);
        // The two numbers become the o= line's session id and version, as the round-trip test
        // below shows. Passing the offer text makes Sdp_Write answer it line for line.
        ASSERT_EQ(Sdp_Write(s, 7, 1, m, c.body), 1);
        const std::string text = m.c_str();
        std::string lines;
        // Each "\r\nm=" match adds its m= line with the trailing CRLF. For example, with at=10 and
        // the next CRLF at 40, substr(12, 30) covers characters 12 to 41.
        for (std::size_t at = text.find("\r\nm="); at != std::string::npos; at = text.find("\r\nm=", at + 2))
            lines += text.substr(at + 2, text.find("\r\n", at + 2) - at);
        EXPECT_EQ(lines, c.answer) << text;
    }
}

// No length or number of lines of the stack's own stops a description: an offer of 3,001 streams
// and 40 candidates, longer than any datagram, is read, and its answer repeats every line; the
// offer answered must be the one the record was read from.
TEST(Sdp, AnOfferOfAnyLengthIsReadAndAnsweredLineForLine)
{
    std::string offer = "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n";
    std::string want;
    for (int i = 0; i < 3000; ++i) {
        if (i == 1500) {
            offer += "m=audio 4000 RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\n";
            // The 40 candidate lines belong to the audio stream; they add length without adding
            // streams.
            for (int k = 0; k < 40; ++k) offer += "a=candidate:" + std::to_string(k) + " 1 UDP 2130706431 10.0.0.9 40000 typ host\r\n";
            want += "m=audio 30000 RTP/AVP 8 101\r\n";
        }
        offer += "m=video " + std::to_string(6000 + 2 * i) + " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
        want += "m=video 0 RTP/AVP 96\r\n";
    }
    // 65507 is the largest UDP payload over IPv4: 65535 minus the 20-byte IP header and the 8-byte
    // UDP header.
    ASSERT_GT(offer.size(), 65507u);   // longer than any datagram, so longer than any one could bound
    SIP_SDP s;
    ASSERT_EQ(Sdp_Read(offer, s), 1);
    EXPECT_EQ(s.a_use, 1);
    EXPECT_EQ(s.streams, 3001);
    // a_stream counts from 0, and 1500 video lines come before the audio.
    EXPECT_EQ(s.a_stream, 1500);
    EXPECT_EQ(s.a_addr.port, 4000);
    EXPECT_EQ(s.a_coders[0], G711_A);
    EXPECT_EQ(s.a_coders[1], 101);
    s.a_addr.port = 30000;
    // 200000 bytes leave room for the session part plus 3,001 answered m= lines.
    std::vector<char> buf(200000);
    Composer m(buf.data(), buf.size());
    ASSERT_EQ(Sdp_Write(s, 7, 1, m, offer), 1);
    const std::string text(m.view());
    std::string lines;
    for (std::size_t at = text.find("\r\nm="); at != std::string::npos; at = text.find("\r\nm=", at + 2))
        lines += text.substr(at + 2, text.find("\r\n", at + 2) - at);
    EXPECT_EQ(lines, want);

    // another offer (a line less) is not the one answered: nothing is written
    const std::string other = offer.substr(0, offer.rfind("m=video"));
    Composer again(buf.data(), buf.size());
    EXPECT_EQ(Sdp_Write(s, 7, 1, again, other), -2);
    // no offer answered: the description is an offer of its own, one audio line
    Composer own(buf.data(), buf.size());
    // Without an offer argument, Sdp_Write composes a fresh offer holding only the audio line;
    // none of the video lines appear.
    ASSERT_EQ(Sdp_Write(s, 7, 1, own), 1);
    EXPECT_NE(own.view().find("m=audio 30000 RTP/AVP 8 101\r\n"), std::string_view::npos);
    EXPECT_EQ(own.view().find("m=video"), std::string_view::npos);
}

// Fills a record by hand, writes it as an offer, checks the text, then reads it back with
// Sdp_Read. The round trip must keep the coders, port, direction and extra attributes.
TEST(Sdp, WrittenDescriptionReadsBackTheSame)
{
    // The {} initialiser zeroes every field that is not set below.
    SIP_SDP s{};
    s.a_use = 1;
    s.a_media = RECVONLY;
    s.a_ptime = 20;
    s.a_coders[0] = G711_U;
    s.a_coders[1] = G729;
    s.a_coders[2] = 101;
    std::strcpy(s.a_addr.ip, "192.168.1.20");
    s.a_addr.port = 10010;
    std::strcpy(s.a_content, "a=X-fax\r\na=ecan:fb on -\r\n");
    char buf[1024];
    Composer m(buf, sizeof buf);
    // The address fills both the o= and c= lines; 1765500000123 and 3 become the o= line's id and
    // version.
    ASSERT_EQ(Sdp_Write(s, 1765500000123ULL, 3, m), 1);
    std::string text(m.c_str());
    EXPECT_NE(text.find("o=- 1765500000123 3 IN IP4 192.168.1.20\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("c=IN IP4 192.168.1.20\r\n"), std::string::npos) << text;
    // Coder slots G711_U, G729 and 101 become payload numbers 0, 18 and 101, in that order.
    EXPECT_NE(text.find("m=audio 10010 RTP/AVP 0 18 101\r\n"), std::string::npos) << text;
    // a=ptime comes before the direction line, and a_content is appended exactly as given after
    // them.
    EXPECT_NE(text.find("a=ptime:20\r\na=recvonly\r\na=X-fax\r\na=ecan:fb on -\r\n"), std::string::npos) << text;
    SIP_SDP back;
    ASSERT_EQ(Sdp_Read(text, back), 1);
    EXPECT_EQ(back.a_addr.port, 10010);
    EXPECT_EQ(back.a_media, RECVONLY);
    EXPECT_EQ(back.a_coders[0], G711_U);
    EXPECT_EQ(back.a_coders[1], G729);
    EXPECT_EQ(back.a_coders[2], 101);
    EXPECT_NE(std::string(back.a_content).find("a=X-fax\r\n"), std::string::npos);

    // a description that does not fit is not written at all
    char small[64];
    Composer tight(small, sizeof small);
    EXPECT_EQ(Sdp_Write(s, 7, 1, tight), -1);
    EXPECT_FALSE(tight.ok());
    EXPECT_STREQ(small, "");
    // A zeroed record has a_use 0 and no audio to describe, so it is refused with -2 even with
    // ample room.
    SIP_SDP none{};
    Composer any(buf, sizeof buf);
    EXPECT_EQ(Sdp_Write(none, 7, 1, any), -2);
}

TEST(RawText, HeaderValuesAreFoundInTheHeaderSectionOnly)
{
    // A Call-Info line sits after the blank line that ends the headers, so only the header-section
    // copy may be found. That copy's lowercase name, the space before its colon and the blanks
    // around its value must not affect the result.
    const std::string msg = "INFO sip:a@b SIP/2.0\r\nVia: x\r\ncall-info :  ptttype=taken;reqid=1 \r\nCSeq: 1 INFO\r\n\r\nCall-Info: body\r\n";
    EXPECT_EQ(Sip_Raw_Header(msg, "Call-Info"), "ptttype=taken;reqid=1");
    EXPECT_EQ(Sip_Raw_Header(msg, "Alert-Info"), "");
    EXPECT_EQ(Sip_Raw_Body(msg), "Call-Info: body\r\n");
    // Text with no CRLF at all yields an empty value rather than an error.
    EXPECT_EQ(Sip_Raw_Header("no lines at all", "Via"), "");
}

// n counts the terminator. With n=11 the 10-character text is copied whole, n=5 keeps "QVD_" plus
// the NUL, and n=1 leaves only the NUL.
TEST(BaseLibrary, CopiesCountTheTextsEnd)
{
    struct Case { const char* src; int n; const char* want; };
    const Case cases[] = {
        {"QVD_R1.0.4", 11, "QVD_R1.0.4"},
        {"QVD_R1.0.4", 5, "QVD_"},
        {"", 11, ""},
        {"abc", 1, ""},
    };
    for (const auto& c : cases) {
        char dst[32];
        // Filling dst with 'x' first shows that the copy writes its own terminator instead of
        // relying on zeroed memory.
        std::memset(dst, 'x', sizeof dst);
        Str_N_Copy(dst, c.src, c.n);
        EXPECT_STREQ(dst, c.want) << c.src << " " << c.n;
    }
    char a[8] = "abc";
    EXPECT_EQ(Mem_Memcmp(a, "abc", 3), 0);
    EXPECT_NE(Mem_Memcmp(a, "abd", 3), 0);
    // The remaining calls check only that encoding setup, logging to /dev/null and the log level
    // succeed, and that the version text is not empty.
    EXPECT_EQ(EncodeInit(), 0);
    EXPECT_EQ(MT_Log_Init(10, 32, "/dev/null", 0), 0);
    EXPECT_EQ(MT_Log_SetLevel(0), 0);
    EXPECT_GT(std::strlen(LibBase_GetLibVersion()), 0u);
}

TEST(BaseLibrary, UdpReceiveReturnsAtOnceAndNamesTheSender)
{
    // Port 0 lets the system choose the port, which getsockname reads back below.
    int a = Udp_Socket_Create(0);
    ASSERT_GE(a, 0);
    char buf[512];
    char ip[24] = "unset";
    int port = -1;
    // With nothing queued, the receive must return 0 or less at once instead of blocking the test.
    EXPECT_LE(Udp_Socket_recv_By_Addr(a, buf, 512, ip, &port), 0) << "nothing waits: no wait either";
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(a, reinterpret_cast<sockaddr*>(&me), &len);
    int b = Udp_Socket_Create(0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(Udp_Socket_Send(b, "rtp!", 4, "127.0.0.1", ntohs(me.sin_port)), 4);
    int got = 0;
    // Up to 1000 tries, a millisecond apart, give the loopback datagram about a second to arrive.
    for (int i = 0; i < 1000 && got <= 0; ++i) {
        got = Udp_Socket_recv_By_Addr(a, buf, 512, ip, &port);
        if (got <= 0) usleep(1000);
    }
    EXPECT_EQ(got, 4);
    EXPECT_STREQ(ip, "127.0.0.1");
    sockaddr_in other{};
    len = sizeof other;
    getsockname(b, reinterpret_cast<sockaddr*>(&other), &len);
    // The port written back is compared in host order with the sender's bound port, after ntohs.
    EXPECT_EQ(port, ntohs(other.sin_port));
    // An address that is not dotted text makes the send return -1.
    EXPECT_EQ(Udp_Socket_Send(b, "x", 1, "not an address", 5000), -1);
    Udp_Socket_Close(a);
    Udp_Socket_Close(b);
}

TEST(BaseLibrary, XmlBuilderEscapesAndRefusesWhatDoesNotFit)
{
    // Xml_Allocate takes the root element name, its id attribute and an inner element; Xml_Add_Str
    // then adds a child under that inner element.
    XML_HANDLE_T* h = Xml_Allocate("request", 42, "user_state");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Xml_Add_Str(h, "state", 0, "st_<idle>&"), 0);
    char buf[1024];
    // len goes in as the buffer size and comes back as the encoded length, which builds the
    // compared string without relying on a terminator.
    int len = sizeof buf;
    ASSERT_EQ(Xml_Encode(h, buf, &len), 0);
    // The <, > and & in the value are written as entities.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<request id=\"42\"><user_state><state>st_&lt;idle&gt;&amp;</state></user_state></request>\r\n");
    int small = 40;
    // 40 bytes are fewer than the encoded text needs, so Xml_Encode refuses with -1.
    EXPECT_EQ(Xml_Encode(h, buf, &small), -1);
    EXPECT_EQ(Xml_Free(h), 0);
    EXPECT_EQ(Xml_Free(h), -1);
}

}  // namespace
