// stack_held.h — what the stack holds at a moment (transactions, text slots, handles), for the
// tests that hold a call to leaving nothing behind once it is over.
#pragma once
#include <ostream>

#include "sip_stack.h"

struct StackHeld {
    int trans = 0, texts = 0, chns = 0;
    bool operator==(const StackHeld&) const = default;
};

inline StackHeld stack_held()
{
    StackHeld h;
    for (const auto& t : g_sSipTrans) h.trans += t.use;
    for (const auto& t : g_sSipText) h.texts += t.use;
    for (const auto& c : g_sSipChn) h.chns += c.use;
    return h;
}

inline std::ostream& operator<<(std::ostream& o, const StackHeld& h)
{
    return o << "{transactions " << h.trans << ", texts " << h.texts << ", handles " << h.chns << "}";
}
