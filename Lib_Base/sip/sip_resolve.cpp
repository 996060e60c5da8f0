// sip_resolve.cpp — host names turned into IPv4 addresses by the system's resolver (the hosts
// file, then DNS) on a resolver thread of the stack's own, as sipswitch resolves its names: the
// gateway's one loop asks, never waits, and takes the answer on a later pass. A fixed table of
// names keeps each answer for a while.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "sip.h"
#include "sip_text.h"

namespace {

constexpr int kNames = 32;                   // names known at once
constexpr std::size_t kNameMax = 256;        // a DNS name has at most 253 characters
// How long an answer stands. An address is used this long, then asked again in the background
// while it still serves; a name that did not resolve fails this shorter time, so a name server
// or hosts file put right is heeded soon.
constexpr long long kKeepMs = 300000;
constexpr long long kFailMs = 30000;

struct NameEntry {
    Text<kNameMax> name;     // empty: the entry is free
    bool answered = false;   // an answer came (found or not); false: the first is awaited
    bool found = false;
    in_addr addr{};
    Text<128> why;           // the resolver's cause when not found
    bool asking = false;     // a lookup is queued or under way
    bool taken = false;      // ... and the resolver thread has it
    long long answered_ms = 0;
    long long used_ms = 0;   // the last time it was asked for: the oldest gives way
};

std::array<NameEntry, kNames> g_names;
// They live as long as the process: the resolver thread waits on them to its end, and a
// condition destroyed at exit under its waiter would hold the exit for ever.
std::mutex& g_lock = *new std::mutex;
std::condition_variable& g_work = *new std::condition_variable;
bool g_started = false;

bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

void resolver_thread()
{
    for (;;) {
        Text<kNameMax> name;
        int index = -1;
        {
            std::unique_lock<std::mutex> hold(g_lock);
            for (;;) {
                for (int i = 0; i < kNames && index < 0; ++i) {
                    const NameEntry& e = g_names[static_cast<std::size_t>(i)];
                    if (e.asking && !e.taken) index = i;
                }
                if (index >= 0) break;
                g_work.wait(hold);
            }
            NameEntry& e = g_names[static_cast<std::size_t>(index)];
            e.taken = true;
            name = e.name;
        }
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
        // A fuzzer's made-up names are asked of no name server: none resolves.
        const int rc = EAI_NONAME;
#else
        const int rc = getaddrinfo(name.s, nullptr, &hints, &list);
#endif
        in_addr addr{};
        const bool found = rc == 0 && list != nullptr;
        if (found) addr = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
        if (list != nullptr) freeaddrinfo(list);
        const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : rc != 0 ? gai_strerror(rc) : "no IPv4 address";
        {
            const std::lock_guard<std::mutex> hold(g_lock);
            // An entry being looked up is never given to another name.
            NameEntry& e = g_names[static_cast<std::size_t>(index)];
            e.asking = e.taken = false;
            e.answered_ms = Sip_Now_Ms();
            // A name that found an address keeps it through a failed refresh: a name server that
            // does not answer for a while does not end the calls that use it.
            if (found || !e.found) {
                e.found = found;
                e.addr = addr;
                copy_text(e.why, found ? "" : why);
            }
            e.answered = true;
        }
    }
}

void ask(NameEntry& e)
{
    if (!g_started) {
        std::thread(resolver_thread).detach();
        g_started = true;
    }
    e.asking = true;
    g_work.notify_one();
}

// The entry of a name not in the table: a free one, else the one unused longest that is not
// being looked up; -1 when every entry is.
int new_entry()
{
    int oldest = -1;
    for (int i = 0; i < kNames; ++i) {
        const NameEntry& e = g_names[static_cast<std::size_t>(i)];
        if (e.name.empty()) return i;
        if (!e.asking && (oldest < 0 || e.used_ms < g_names[static_cast<std::size_t>(oldest)].used_ms)) oldest = i;
    }
    return oldest;
}

int failed(const char* text, char* why, int why_size)
{
    if (why != nullptr && why_size > 0) copy_bounded(why, static_cast<std::size_t>(why_size), text);
    return -1;
}

}  // namespace

int LIBSIP_Resolve(const char* host, IPV4_ADDRESS* addr, char* why, int why_size)
{
    if (why != nullptr && why_size > 0) why[0] = '\0';
    if (host == nullptr || addr == nullptr) return failed("no host", why, why_size);
    const std::string_view name(host);
    if (name.empty()) return failed("no host", why, why_size);
    if (name.size() > 253) return failed("longer than a host name may be", why, why_size);
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) == 1) {
        copy_bounded(addr->ip, sizeof addr->ip, host);
        return 1;
    }
    const long long now = Sip_Now_Ms();
    const std::lock_guard<std::mutex> hold(g_lock);
    for (NameEntry& e : g_names) {
        if (e.name.empty() || !same_name(e.name.view(), name)) continue;
        e.used_ms = now;
        if (!e.answered) return 0;
        const bool stale = now >= e.answered_ms + (e.found ? kKeepMs : kFailMs);
        if (stale && !e.asking) {
            // A failure is asked again before the name is used; an address serves on while its
            // refresh is under way.
            ask(e);
            if (!e.found) {
                e.answered = false;
                return 0;
            }
        }
        if (!e.found) return failed(e.why.s, why, why_size);
        inet_ntop(AF_INET, &e.addr, addr->ip, sizeof addr->ip);
        return 1;
    }
    const int i = new_entry();
    if (i < 0) return failed("every resolver entry is being looked up", why, why_size);
    NameEntry& e = g_names[static_cast<std::size_t>(i)];
    e = NameEntry{};
    copy_text(e.name, name);
    e.used_ms = now;
    ask(e);
    return 0;
}
