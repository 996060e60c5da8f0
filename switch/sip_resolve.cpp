#include "sip_resolve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "link_wait.h"
#include "sip_client.h"
#include "sip_decode.h"   // SipHost
#include "sip_text.h"
#include "swlog.h"

namespace {

// One name. The loop and the resolver threads share the table under g_lock; a thread works on
// a copy of the name, so the loop never waits for more than the lock.
struct NameEntry {
    SipHost name;            // empty: the entry is free
    bool answered = false;   // an answer came (found or not); false: the first is awaited
    bool found = false;
    in_addr addr{};
    bool asking = false;     // a lookup is queued or under way
    bool taken = false;      // ... and a resolver thread has it
    bool fresh = false;      // answered since the loop last saw it: its time is still to be set
    long long stale_ms = 0;  // when the answer is asked again
    long long used_ms = 0;   // the last time a message went to it: the oldest gives way
};

std::array<NameEntry, kSipResolveNames> g_names;
// They live as long as the process: the resolver threads wait on them to its end, and a
// condition destroyed at exit under its waiters would hold the exit for ever.
std::mutex& g_lock = *new std::mutex;
std::condition_variable& g_work = *new std::condition_variable;
int g_wake[2] = {-1, -1};   // written by a thread with an answer, read by the loop
bool g_started = false;

void wake_loop()
{
    const char c = 'a';
    // A full pipe already wakes the loop: the byte that did not fit is not needed.
    [[maybe_unused]] const ssize_t n = write(g_wake[1], &c, 1);
}

void resolver_thread()
{
    for (;;) {
        SipHost name;
        int index = -1;
        {
            std::unique_lock<std::mutex> hold(g_lock);
            for (;;) {
                for (int i = 0; i < kSipResolveNames && index < 0; ++i) {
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
        // A name in a URI is looked up for its A records, as the system's resolver finds them.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
        const int rc = getaddrinfo(name.s, nullptr, &hints, &list);
        in_addr addr{};
        const bool found = rc == 0 && list != nullptr;
        if (found) addr = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
        if (list != nullptr) freeaddrinfo(list);
        {
            const std::lock_guard<std::mutex> hold(g_lock);
            // An entry being looked up is never given to another name.
            NameEntry& e = g_names[static_cast<std::size_t>(index)];
            e.asking = e.taken = false;
            e.fresh = true;
            // A name that found an address keeps it through a failed refresh: a name server
            // that does not answer for a while does not end the calls that use it.
            if (found || !e.found) {
                e.found = found;
                e.addr = addr;
            }
            e.answered = true;
        }
        wake_loop();
    }
}

bool start_threads()
{
    if (g_started) return true;
    if (pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        Write_Log("error:no pipe for the resolver, host names are not resolved\n");
        return false;
    }
    for (int i = 0; i < kSipResolveThreads; ++i) std::thread(resolver_thread).detach();
    Link_Wait_Join(g_wake[0]);
    g_started = true;
    return true;
}

// The answer's time starts when the loop first sees it.
void stamp(NameEntry& e, long long now)
{
    if (!e.fresh) return;
    e.fresh = false;
    e.stale_ms = now + (e.found ? kSipResolveKeepMs : kSipResolveFailMs);
}

void ask(NameEntry& e)
{
    e.asking = true;
    g_work.notify_one();
}

// The entry of a name not in the table: a free one, else the one unused longest that is not
// being looked up; -1 when every entry is.
int new_entry()
{
    int oldest = -1;
    for (int i = 0; i < kSipResolveNames; ++i) {
        const NameEntry& e = g_names[static_cast<std::size_t>(i)];
        if (e.name.empty()) return i;
        if (!e.asking && (oldest < 0 || e.used_ms < g_names[static_cast<std::size_t>(oldest)].used_ms)) oldest = i;
    }
    return oldest;
}

}  // namespace

bool Sip_Resolve_Same(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

int Sip_Resolve(std::string_view host, in_addr& addr)
{
    if (host.empty() || host.size() >= kSipHostMax) return -1;
    SipHost name;
    copy_text(name, host);
    if (inet_pton(AF_INET, name.s, &addr) == 1) return 1;
    const long long now = Sip_Client_Now();
    const std::lock_guard<std::mutex> hold(g_lock);
    for (NameEntry& e : g_names) {
        if (e.name.empty() || !Sip_Resolve_Same(e.name.view(), host)) continue;
        e.used_ms = now;
        if (!e.answered) return 0;
        stamp(e, now);
        if (now >= e.stale_ms && !e.asking) {
            // A failure is asked again before the name is used; an address serves on while
            // its refresh is under way.
            if (!e.found) e.answered = false;
            ask(e);
            if (!e.found) return 0;
        }
        if (!e.found) return -1;
        addr = e.addr;
        return 1;
    }
    if (!start_threads()) return -1;
    const int i = new_entry();
    if (i < 0) {
        Write_Logf("error:every resolver entry is under way, %s is not looked up\n", name.s);
        return -1;
    }
    NameEntry& e = g_names[static_cast<std::size_t>(i)];
    e = NameEntry{};
    e.name = name;
    e.used_ms = now;
    ask(e);
    return 0;
}

int Sip_Resolve_Fd() { return g_wake[0]; }

int Sip_Resolve_Collect()
{
    if (!g_started) return 0;
    char drain[64];
    int count = 0;
    for (ssize_t n; (n = read(g_wake[0], drain, sizeof drain)) > 0;) count += static_cast<int>(n);
    if (count == 0) return 0;
    const long long now = Sip_Client_Now();
    const std::lock_guard<std::mutex> hold(g_lock);
    for (NameEntry& e : g_names) stamp(e, now);
    return count;
}
