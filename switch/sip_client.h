// sip_client.h — the switch's own requests as UDP client transactions: when a request goes
// again and when it is given up (the RFC 3261 timers T1, T2 and 64 x T1), the millisecond clock
// those times are read on, and the ACKs of failures to the switch's INVITEs, kept for the copies
// of a failure that come after its leg was freed (the peer sends it again until it hears the
// ACK). The legs' slots (sip_legs.h) hold what is sent again; this module says when.
#pragma once
#include <array>
#include <string_view>

#include "sip_decode.h"
#include "sip_response.h"   // kSipMsgMax
#include "text.h"

inline constexpr int kSipT1Ms = 500;
inline constexpr int kSipT2Ms = 4000;
inline constexpr int kSipTransactionMs = 64 * kSipT1Ms;

// When a slot's message goes again: first_ms after the first copy, each wait twice the last,
// up to cap_ms (0: no cap); the slot is given up give_up_ms after the first copy.
struct SipResend {
    int first_ms;
    int cap_ms;
    int give_up_ms;
};
// The schedule of a slot holding kind (SIP_MSG_TYPE): an INVITE from T1 without a cap; any other
// request, and a final answer to an INVITE until its ACK (a 200, a failure), from T1 up to T2;
// all for 64 x T1.
SipResend Sip_Resend_Schedule(int kind);
// The wait that follows one of wait_ms in a schedule.
int Sip_Resend_Next(const SipResend& s, int wait_ms);

// The transactions' clock: milliseconds as of the loop's last pass. The loop moves it; a test
// moves it by hand.
long long Sip_Client_Now();
void Sip_Client_Set_Now(long long now_ms);

// How long the ACK of a failure stays kept after its leg is gone: as long as the peer may send
// the failure again.
inline constexpr int kFailureAckKeepMs = kSipTransactionMs;
inline constexpr int kMaxFailureAcks = 32;

// Empties the kept ACKs.
void Sip_Client_Init();
// Keeps the ACK just sent for a failure to the switch's INVITE (Call-ID value callid, CSeq
// number cseq) and where it went, so that a copy of that failure gets the same ACK. The oldest
// is given up when all are taken. 1; -1 a text that does not fit (nothing kept).
int Sip_Client_Keep_Ack(std::string_view callid, int cseq, std::string_view ack, const char* ip, int port,
                        const char* from);
// A failure to an INVITE that no leg has: sends the kept ACK of its transaction again. 1 sent;
// 0 none kept for it (or no longer).
int Sip_Client_Ack_Again(const SIP_MSG_T& failure);
