// sip_trans.h — the answers the switch gave requests other than ACK (of an INVITE, only its final
// failure), kept for 64 T1 (32 s, as long as a peer sends its request again), so that a copy of a
// request whose answer was lost gets the answer the first copy got and is not served a second
// time (a BYE whose 200 was lost must not meet 481, an INFO must not key a line twice, an INVITE
// whose 486 was lost must not ring the callee again). A fixed table in two parts: the
// answers to the parties the switch knows (a registered source, the far end of a leg, a REGISTER
// that passed) and those to strangers. Scanners on a public address send requests without end;
// they only push out each other's answers, never a known party's. A full part gives up its oldest
// answer, and its request, should it come again, is served anew.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "sip_decode.h"
#include "sip_response.h"   // kSipMsgMax
#include "text.h"

// Known parties' answers take entries 0 to kKnownTrans - 1, strangers' the rest.
inline constexpr int kKnownTrans = 256;
inline constexpr int kStrangerTrans = 64;
inline constexpr int kMaxSipTrans = kKnownTrans + kStrangerTrans;
inline constexpr int kTransKeepSeconds = 32;

// One answered request. A free entry is SipTrans{}.
struct SipTrans {
    int use = 0;
    // What makes a datagram a copy of the request: its source, its method and CSeq number, and
    // its whole text (the Via's branch and sent-by among it). A peer that used a branch again for
    // another request (its text differs) is served anew.
    Text<16> src_ip;
    int src_port = 0;
    int method = 0;                // SIP_MSG_TYPE
    int cseq = 0;
    std::uint64_t request = 0;     // SIP_MSG_T::digest
    unsigned kept = 0;             // tick of the answer
    Text<16> to_ip;                // where the answer went; empty: back to the source
    int to_port = 0;
    Text<16> local_ip;             // the board's address it went from
    Text<kSipMsgMax> answer;
};

extern std::array<SipTrans, kMaxSipTrans> siptrans;

// Start-up: every entry free, the clock at 0.
void Sip_Trans_Init();

// One second of the clock that ends the entries (the one-second tick calls it).
void Sip_Trans_Tick();

// The entry whose answer serves msg, a copy of a request answered within the last 32 s; -1 none
// (also for an ACK or a response, and for an INVITE answered otherwise than with a failure).
int Sip_Trans_Find(const SIP_MSG_T& msg);

// Keeps answer, sent to ip:port (ip empty or null: back to msg's source) from the board's
// address local, as the answer to request msg, in the part of its sender. 1 kept; 0 msg is no
// request kept here, or its answer is kept already (a second answer does not replace the first);
// -1 the answer does not fit an entry. Of an INVITE only a final failure is kept: its provisional
// answers and its 2xx are repeated by its leg.
int Sip_Trans_Keep(const SIP_MSG_T& msg, std::string_view answer, const char* ip, int port, const char* local);

// Keeps answer, a final failure to the INVITE of the party that opened leg, sent to ip:port from
// the board's address local, for that INVITE's copies: the leg is freed right after. Returns as
// Sip_Trans_Keep; 0 also for a leg the switch opened, or an answer that is no failure.
int Sip_Trans_Keep_Failure(int leg, std::string_view answer, const char* ip, int port, const char* local);

// Sends the kept answer of a copy of a request again: 1 sent; 0 msg is no copy of a request
// answered here; -1 the send failed.
int Sip_Trans_Answer_Again(const SIP_MSG_T& msg);
