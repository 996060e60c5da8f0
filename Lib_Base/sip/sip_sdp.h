// sip_sdp.h — the gateway's SIP_SDP record to and from session descriptions.
#pragma once
#include <string_view>

#include "sip.h"
#include "sip_text.h"

// Writes the description of sdp (audio per a_coders, or a T.38 image stream when fax_use is 1;
// with streams set, every line of the offer it answers, the audio in a_stream's place).
// session and version are the o= line's session id and version. 1 written, -1 it does not fit,
// -2 nothing to offer, or lines it cannot repeat.
int Sdp_Write(const SIP_SDP& sdp, unsigned long long session, unsigned version, Composer& out);

// Reads a received description. A missing direction line reads as SENDRECV; the audio taken is
// the first RTP/AVP audio stream with a port above 0 and a voice codec of the table, and none is
// taken from a description of more than kSipSdpStreams m= lines. 1 read, -1 the text is not a
// description.
int Sdp_Read(std::string_view body, SIP_SDP& out);
