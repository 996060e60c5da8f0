// sip_check.h — the checks every received message passes before it is dispatched. A request
// that breaks the grammar of RFC 3261 where it matters (its request line, the header fields every
// request carries, a Content-Length its datagram does not hold, a quoted string left open, empty
// parameters, a body of a type the switch cannot read) is refused with an answer that names its
// fault, and reaches no handler: served, it would ring a callee or move a binding on what the
// switch can only guess. A request whose Via cannot be read cannot be answered, and is dropped;
// so is an ACK, which is never answered, and every response that breaks them.
// The checks read the decoded message and, for what the decoder does not keep (how often a
// header came, where the body starts, the request line as written), the datagram itself, in one
// pass over its header section.
#pragma once
#include <string_view>

#include "sip_decode.h"

// What the checks make of a message: code 0 goes on to dispatch; -1 is dropped; any other code
// refuses a request with that status, the reason phrase given (empty: the code's own) and, when
// not empty, one more header line (without CRLF).
struct SipVerdict {
    int code = 0;
    std::string_view phrase;
    std::string_view extra;
};

// Judges msg, decoded from text, the datagram as it came (all its bytes). Sends nothing.
SipVerdict Sip_Check_Judge(std::string_view text, const SIP_MSG_T& msg);

// Judges msg and acts on the verdict: a refused request is answered (an ACK never), a dropped
// message is logged. 1 the message is done with; 0 it goes on to dispatch.
int Sip_Check_Message(std::string_view text, const SIP_MSG_T& msg);
