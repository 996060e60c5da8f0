// sip_refusals.h — final answers to INVITEs given without a transaction (a new call from an
// address or to a number the gateway takes none from, no handle left, no dialog of ours). Each is
// kept as its server transaction would keep it: sent again T1 after it went, then twice the wait
// up to T2, until its ACK comes or 64 T1 have passed; a copy of its INVITE gets it again, and its
// ACK ends the sends. Kept in a ring in the order they went, so that a burst of thousands costs a
// constant time each: finding a copy or an ACK is a hash look-up, and the sends due in a poll are
// found at the front of each step of the schedule, never by a walk over all that are kept.
#pragma once
#include <string_view>

#include "sip.h"
#include "sip_text.h"

// Refusals kept at once, and room for their texts and identifiers; past either, the oldest goes
// (its copies are still answered alike: a refusal's To tag is drawn from its request).
inline constexpr int kSipMaxRefusals = 4096;
inline constexpr int kSipRefusalBytes = 1 << 20;

// Keeps the refusal s (sent already to `to`) of the INVITE whose datagram raw came from src.
void Refusal_Keep(std::string_view raw, const SipAddr& src, std::string_view call_id, std::string_view branch, int cseq,
                  const SipAddr& to, const char* s, int len);
// A datagram that is the same bytes from the same source as a kept refusal's INVITE gets the
// refusal again, unparsed: true when it was one.
bool Refusal_Copy(std::string_view raw, const SipAddr& src);
// The INVITE of call_id, branch and cseq has a kept refusal: it goes again, true.
bool Refusal_Again(std::string_view call_id, std::string_view branch, int cseq);
// An ACK (its Call-ID, top Via branch, CSeq number) of a kept refusal ends its sends: true when
// it was one.
bool Refusal_Ack(std::string_view call_id, std::string_view branch, int cseq);
// The sends due by now, and the refusals whose 64 T1 have passed go.
void Refusal_Run();
void Refusal_Clear();
