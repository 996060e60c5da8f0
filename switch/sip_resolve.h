// sip_resolve.h — the host names the switch sends to, turned into IPv4 addresses by the system's
// resolver (the hosts file, then DNS) on resolver threads of their own, so the loop, and every
// call with it, never waits for a name server. A fixed table of names keeps each answer for a
// while; a pipe wakes the loop when an answer comes.
#pragma once
#include <netinet/in.h>

#include <string_view>

inline constexpr int kSipResolveNames = 64;      // names known at once
inline constexpr int kSipResolveThreads = 2;     // lookups under way at once
// How long an answer stands. A name's address is used this long, then asked again in the
// background while the old one still serves; a name that did not resolve fails for a shorter
// time, so a name server or hosts file put right is heeded soon.
inline constexpr long long kSipResolveKeepMs = 300000;
inline constexpr long long kSipResolveFailMs = 30000;

// The IPv4 address of host, a dotted address or a name: 1 addr set (the address itself, or the
// name's answer); 0 the name is being looked up, and Sip_Resolve_Collect takes its answer when
// it comes; -1 the name does not resolve (its answer stands), host is empty or longer than a
// name, or every entry of the table is being looked up. Times are the transactions' clock.
int Sip_Resolve(std::string_view host, in_addr& addr);

// The descriptor that is readable while answers wait to be collected; -1 before the first lookup.
int Sip_Resolve_Fd();
// Takes the answers that came since the last call: how many came (0 none). The loop calls it
// on every pass.
int Sip_Resolve_Collect();
// True when a and b name one host: names compare without regard to case.
bool Sip_Resolve_Same(std::string_view a, std::string_view b);
