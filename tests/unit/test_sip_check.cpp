// The checks before dispatch let through what real peers send in every form RFC 3261 allows,
// and name the fault of what breaks it.
#include <gtest/gtest.h>

#include <string>

#include "sip_check.h"
#include "sip_decode.h"

namespace {

// Decodes and then judges both the raw text and the decoded message; the decode result itself is
// not checked, so a malformed text reaches the judge with whatever Sip_Decode left in msg.
SipVerdict judge(const std::string& text)
{
    // Zeroed, so any field Sip_Decode does not fill is empty.
    SIP_MSG_T msg{};
    Sip_Decode(text.c_str(), text.size(), msg);
    return Sip_Check_Judge(text, msg);
}

// A minimal SDP body of 85 bytes (lines of 5, 25, 5, 19, 7 and 24 bytes, each with its CRLF).
const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8\r\n";

// head must end with CRLF; the result gets "Content-Length: 85", computed from kSdp, so the header
// always matches the body.
std::string with_sdp(const std::string& head)
{
    return head + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp;
}

TEST(SipCheck, WhatPeersSendPasses)
{
    struct Row {
        const char* what;
        std::string text;
    };
    // The second row folds Via, From and CSeq onto lines starting with a blank or tab, and uses
    // the RFC 3261 compact names v, f, t, i and m for Via, From, To, Call-ID and Contact.
    const Row rows[] = {
        {"linphone REGISTER with an instance id and quoted feature tags",
         "REGISTER sip:10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK.x1;rport\r\n"
         "From: <sip:801@10.0.0.1>;tag=a1\r\nTo: sip:801@10.0.0.1\r\nCSeq: 20 REGISTER\r\nCall-ID: r1\r\n"
         "Max-Forwards: 70\r\nSupported: replaces, outbound, gruu\r\nAccept: application/sdp, text/plain\r\n"
         "Contact: <sip:801@10.0.0.2;transport=udp>;+org.linphone.specs=\"groupchat/1.1,lime\";"
         "+sip.instance=\"<urn:uuid:5b4c0e3b-b4a3-4b53-8c5a-1f4c0f0e2a7d>\"\r\nExpires: 600\r\n"
         "User-Agent: Linphone Desktop (Debian) LinphoneCore\r\nContent-Length: 0\r\n\r\n"},
        {"an INVITE with compact names, folds, tabs, an escaped quote and a UTF-8 display name",
         with_sdp("INVITE sip:802@10.0.0.1 SIP/2.0\r\nv: SIP/2.0/UDP 10.0.0.2:5060\r\n ;branch=z9hG4bK2\r\n"
                  "f: \"Desk \\\"North\\\", 2\" <sip:801@10.0.0.1>\r\n\t;tag=b2\r\nt:\t\xe5\xbc\xa0\xe4\xb8\x89 <sip:802@10.0.0.1>\r\n"
                  "i: c2\r\nCSeq: 1\r\n INVITE\r\nm: <sip:801@10.0.0.2>;expires=60, \"B, b\" <sip:801@10.0.0.3>\r\n"
                  "Max-Forwards: 300\r\nAccept: application/*\r\n")},
        {"a BYE whose empty line is followed by a line end and no Content-Length",
         "BYE sip:802@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK3\r\nFrom: <sip:801@10.0.0.1>;tag=c\r\n"
         "To: <sip:802@10.0.0.1>;tag=d\r\nCall-ID: c3\r\nCSeq: 2 BYE\r\n\r\n\r\n"},
        {"a 200 with its answer", with_sdp("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK4;received=10.0.0.9\r\n"
                                          "From: <sip:801@10.0.0.1>;tag=e\r\nTo: \"802\" <sip:802@10.0.0.2>;tag=f\r\n"
                                          "Call-ID: c4\r\nCSeq: 1 INVITE\r\nContact: <sip:802@10.0.0.2>\r\n")},
    };
    for (const Row& r : rows) {
        const SipVerdict v = judge(r.text);
        // Code 0 means the message passes; the phrase is printed only to explain a failure.
        EXPECT_EQ(v.code, 0) << r.what << ": " << v.phrase;
    }
}

TEST(SipCheck, FaultsAreNamedAndResponsesDropped)
{
    // A well-formed INVITE without its blank line, so each row appends exactly one fault plus the
    // ending.
    const std::string head = "INVITE sip:802@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK5\r\n"
                             "From: <sip:801@10.0.0.1>;tag=g\r\nTo: <sip:802@10.0.0.1>\r\nCall-ID: c5\r\nCSeq: 1 INVITE\r\n";
    struct Row {
        const char* what;
        std::string text;
        int code;
        std::string phrase;
    };
    // Request faults get a status code to answer with, while faulty responses get -1 and only a
    // phrase; the 415 row expects an empty phrase.
    const Row rows[] = {
        {"a body of an unknown type", head + "Content-Type: application/x-other\r\nContent-Length: 2\r\n\r\nab", 415, ""},
        {"a Content-Length past the datagram, folded", head + "Content-Length:\r\n 500\r\n\r\n" + kSdp, 400,
         "Content-Length Larger Than Body"},
        {"a quote left open in a Contact parameter", head + "Contact: <sip:801@10.0.0.2>;x=\"open\r\n\r\n", 400,
         "Unterminated Quoted String"},
        {"a second Call-ID in compact form", head + "i: other\r\n\r\n", 400, "Multiple Call-ID"},
        {"a CSeq with a third word", "OPTIONS sip:802@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK6\r\n"
                                     "From: <sip:801@10.0.0.1>;tag=g\r\nTo: <sip:802@10.0.0.1>\r\nCall-ID: c6\r\n"
                                     "CSeq: 1 OPTIONS now\r\n\r\n", 400, "Bad CSeq"},
        {"a response with a code of two digits", "SIP/2.0 20 OK\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK7\r\n"
                                                 "From: <sip:801@10.0.0.1>;tag=e\r\nTo: <sip:802@10.0.0.2>;tag=f\r\n"
                                                 "Call-ID: c7\r\nCSeq: 1 INVITE\r\n\r\n", -1, "Malformed Status-Line"},
        {"a response without a CSeq", "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK8\r\n"
                                      "From: <sip:801@10.0.0.1>;tag=e\r\nTo: <sip:802@10.0.0.2>;tag=f\r\nCall-ID: c8\r\n\r\n",
         -1, "Missing CSeq"},
    };
    for (const Row& r : rows) {
        const SipVerdict v = judge(r.text);
        EXPECT_EQ(v.code, r.code) << r.what;
        // The phrase is compared as a whole string, so an extra or missing word fails the row.
        EXPECT_EQ(std::string(v.phrase), r.phrase) << r.what;
    }
}

}  // namespace
