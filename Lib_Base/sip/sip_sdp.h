// sip_sdp.h — the gateway's SIP_SDP record to and from session descriptions.
#pragma once
#include <string_view>

#include "sip.h"
#include "sip_text.h"

// Writes the description of sdp (audio per a_coders, or a T.38 image stream when fax_use is 1).
// offer is the description it answers (the body of the request answered), empty when it answers
// none: with streams set, every m= line of that offer is written in its order, however many, the
// audio in a_stream's place and each other one turned down. session and version are the o=
// line's session id and version. 1 written, -1 it does not fit, -2 nothing to offer, or an offer
// that is not the one sdp was read from (another number of lines).
int Sdp_Write(const SIP_SDP& sdp, unsigned long long session, unsigned version, Composer& out, std::string_view offer = {});

// Reads a received description, whatever its length and number of m= lines. A missing direction
// line reads as SENDRECV; the audio taken is the first RTP/AVP audio stream with a port above 0
// and a voice codec of the table. 1 read, -1 the text is not a description.
int Sdp_Read(std::string_view body, SIP_SDP& out);
