/*
 * Simulates the board's IO device in-process. IO requests are answered from simulated inputs (COR
 * word, power, jumpers, four-wire lines, GPIO pins), and outputs are kept where needed and stamped
 * into a ring log. A text command protocol can set inputs, read the PTT and COR words, drain the
 * log and reach the DSP simulation. Commands arrive through a Unix datagram socket named after the
 * device path plus ".ctl", and through the device file's own lines, run once at first attach. The
 * first of up to four attached descriptors resets everything and opens the socket, and the last
 * detach closes it. Every SimBoard_Request polls the socket first, so commands are answered only
 * while the program keeps making requests.
 */
#include "sim_board.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "HostBuffer.h"
#include "IoApi.h"
#include "board.h"
#include "sim_dsp.h"
#include "text.h"

namespace {
// How many descriptors may hold the board at once; a free slot in g_attached is -1.
constexpr int kMaxAttached = 4;
constexpr std::size_t kLogEntries = 4096;  // room for a packet trace of a DSP set-up
// Size of a socket reply; a log reply stops at the last entry that fits and leaves the rest for
// the next "log".
constexpr std::size_t kReplySize = 8192;
constexpr int kGpioChips = 4;
// GPIO reads and writes outside 4 chips by 64 pins fail with EINVAL.
constexpr int kGpioPins = 64;

// The inputs tests change with "set"; Static_Reset returns them to these defaults.
struct SimInputs {
    int cor = 0;
    int power = 0;
    int reset_input = 1;  // not held
    int jumpers = 0;
    std::array<int, 4> line4{};
    int cpld = 12;  // the new four-wire card
    Text<64> driver;
    Text<128> reason;
};

// One log entry; ms counts from the first attach (g_startMs), not from boot.
struct SimEntry {
    std::int64_t ms = 0;
    std::uint64_t tick = 0;   // the gateway's COR samples before it: its own clock, in 10 ms
    Text<200> text;
};

// Descriptors holding the board; -1 marks a free slot.
std::array<int, kMaxAttached> g_attached{-1, -1, -1, -1};
SimInputs g_inputs;
std::array<std::array<int, kGpioPins>, kGpioChips> g_gpio{};
// Channel chn (1..32) is bit chn-1; a PTT word request replaces all bits at once.
int g_pttWord = 0;  // one bit per line, as the PTT requests last set them
// The gateway writes its COR LEDs on every 10 ms sample: noting each write would push every
// other entry out of the record within seconds, so a write that repeats an LED's value is only
// counted ("led_writes"). Slots: cor1_led, cor2_led, then cor_led by channel.
std::array<int, 2 + 16> g_corLedValue{};  // the nine-line board numbers its channels 1..9
std::array<std::uint64_t, 3> g_corLedWrites{};  // cor_led (all channels), cor1_led, cor2_led
// A ring: entry i sits at i % kLogEntries, and g_logWritten - g_logRead unread entries never
// exceed kLogEntries.
std::array<SimEntry, kLogEntries> g_log;
std::uint64_t g_logWritten = 0;  // entries ever noted
std::uint64_t g_logRead = 0;     // entries handed out or lost
std::uint64_t g_logLost = 0;     // not yet reported
// The gateway samples COR once in every 10 ms step of its own clock, which catches up after a
// stall: counting the samples tells how long the gateway held an output by its clock, where the
// wall-clock stamps of a catch-up lie closer together.
std::uint64_t g_corReads = 0;
// -1 while no control socket is open; Static_Poll then does nothing.
int g_ctlSocket = -1;
std::string g_ctlPath;
std::int64_t g_startMs = 0;
// -1 so that the first poll after a reset always reads the socket.
std::int64_t g_lastPollMs = -1;

std::int64_t Static_NowMs()
{
    return monotonic_us() / 1000;
}

// Runs only on the first attach. It restores defaults, clears GPIO, PTT, LED records and the log,
// restarts the stamp clock and clears the DSP simulation.
void Static_Reset()
{
    g_inputs = SimInputs{};
    copy_text(g_inputs.driver, "AG0 simulated board 1.0");
    copy_text(g_inputs.reason, "power on");
    for (auto& chip : g_gpio) chip.fill(0);
    g_pttWord = 0;
    // -1 matches no LED value, so the first write to each LED is always noted.
    g_corLedValue.fill(-1);
    g_corLedWrites.fill(0);
    g_logWritten = g_logRead = g_logLost = 0;
    g_corReads = 0;
    g_startMs = Static_NowMs();
    g_lastPollMs = -1;
    SimDsp_Clear();
}

// ---- control commands ----

std::string_view Static_Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Line ends are stripped too, so lines from the file and datagrams ending in CR/LF compare as
    // bare words.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// Skips leading blanks, returns the first word and leaves s at the blank after it; the next call
// trims that. Example: "  set cor 3" gives "set", leaving " cor 3".
std::string_view SimBoard_Word(std::string_view& s)
{
    s = Static_Trim(s);
    std::size_t end = s.find_first_of(" \t");
    std::string_view w = s.substr(0, end);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    return w;
}

// Accepts a whole decimal or 0x-prefixed hex word that is not negative; out stays unchanged on
// failure. "0x1F" gives 31, while "0x" alone reads as decimal and fails at the 'x'.
bool SimBoard_Number(std::string_view word, int& out)
{
    int base = 10;
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
    }
    if (word.empty()) return false;
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v, base);
    // Trailing characters, values past int32 (out of range) and negatives like "-5" all fail.
    if (ec != std::errc() || end != word.data() + word.size() || v < 0) return false;
    out = v;
    return true;
}

namespace {

std::size_t Static_Reply(char* reply, std::size_t size, std::string_view text)
{
    return copy_bounded(reply, size, text);
}

// Hands out the unread entries that fit: "MS TEXT" each, or "MS TICK TEXT" with ticks.
std::size_t Static_LogReply(char* reply, std::size_t size, bool ticks)
{
    // Without a buffer nothing is read, so no entry is lost.
    if (reply == nullptr || size == 0) return 0;
    std::size_t used = 0;
    reply[0] = '\0';
    // The lost count goes first and is cleared only if its line fit.
    if (g_logLost > 0) {
        int n = std::snprintf(reply, size, "lost %llu\n", static_cast<unsigned long long>(g_logLost));
        if (n < 0 || static_cast<std::size_t>(n) >= size) return 0;
        used = static_cast<std::size_t>(n);
        g_logLost = 0;
    }
    // Entries go in until the next one would not fit with its NUL; g_logRead advances only past
    // entries actually written.
    while (g_logRead < g_logWritten) {
        const SimEntry& e = g_log[g_logRead % kLogEntries];
        int n = ticks ? std::snprintf(reply + used, size - used, "%lld %llu %s\n", static_cast<long long>(e.ms),
                                      static_cast<unsigned long long>(e.tick), e.text.s)
                      : std::snprintf(reply + used, size - used, "%lld %s\n", static_cast<long long>(e.ms), e.text.s);
        if (n < 0 || used + static_cast<std::size_t>(n) >= size) {
            reply[used] = '\0';  // the entry waits for the next reply
            break;
        }
        used += static_cast<std::size_t>(n);
        ++g_logRead;
    }
    return used;
}

// "set NAME VALUE...": an empty text when done, else why not.
const char* Static_Set(std::string_view args)
{
    // The first word names the input; the trimmed rest is its value.
    std::string_view name = SimBoard_Word(args);
    args = Static_Trim(args);
    // Text inputs take the whole rest of the line, inner blanks included.
    if (name == "driver" || name == "reason") {
        if (name == "driver") copy_text(g_inputs.driver, args);
        else copy_text(g_inputs.reason, args);
        return "";
    }
    if (name == "dsp") {
        if (args == "on") SimDsp_SetPresent(true);
        else if (args == "off") SimDsp_SetPresent(false);
        else return "dsp takes on or off";
        return "";
    }
    // Needs exactly four numbers with nothing after them; line4 changes only when all four parse.
    if (name == "line4") {
        std::array<int, 4> v{};
        for (int& x : v)
            if (!SimBoard_Number(SimBoard_Word(args), x)) return "line4 takes four numbers";
        if (!Static_Trim(args).empty()) return "line4 takes four numbers";
        g_inputs.line4 = v;
        return "";
    }
    // max bounds each input; jumpers stop at 15 because only four jumper bits are read back.
    struct Field { std::string_view name; int* value; int max; };
    const Field fields[] = {
        {"cor", &g_inputs.cor, INT32_MAX},     {"power", &g_inputs.power, INT32_MAX},
        {"reset", &g_inputs.reset_input, INT32_MAX}, {"jumpers", &g_inputs.jumpers, 15},
        {"cpld", &g_inputs.cpld, INT32_MAX},
    };
    for (const auto& f : fields) {
        if (f.name != name) continue;
        int v = 0;
        // args must be one number: "3 4" fails because the parse must reach the end of the text.
        if (!SimBoard_Number(args, v) || v > f.max) return "bad number";
        *f.value = v;
        // Stamped, so a test can time what the program did from the moment the carrier came.
        if (f.value == &g_inputs.cor) SimBoard_Note("input cor=%d", v);
        return "";
    }
    return "unknown input";
}

// ---- board IO requests ----

bool Static_Chn(int chn) { return chn >= 1 && chn <= 32; }

bool Static_Gpio(const IO_MSG_T& m)
{
    return m.m_iGpioChip >= 0 && m.m_iGpioChip < kGpioChips && m.m_iGpioPin >= 0 && m.m_iGpioPin < kGpioPins;
}

// The ioctl convention: errno set, -1 returned.
int Static_Fail(int err)
{
    errno = err;
    return -1;
}

void Static_SetPtt(int chn, int value)
{
    if (!Static_Chn(chn)) return;
    // Channel 3 gives bit 0x4.
    const int bit = 1 << (chn - 1);
    g_pttWord = value ? (g_pttWord | bit) : (g_pttWord & ~bit);
}

// Counts a COR LED write; true when it changes the LED (or names no known LED) and is noted.
bool Static_CorLedChanged(std::size_t kind, std::size_t slot, int value)
{
    // Counted before any check, so led_writes includes repeats and unknown LEDs.
    ++g_corLedWrites[kind];
    // An unknown slot is always noted and never stored.
    if (slot >= g_corLedValue.size()) return true;
    if (g_corLedValue[slot] == value) return false;
    g_corLedValue[slot] = value;
    return true;
}

// Dispatches on the request number. Outputs are noted and, for PTT and GPIO, kept; input requests
// copy from g_inputs into m. Returns 0, or -1 with errno.
int Static_Io(unsigned nr, IO_MSG_T& m)
{
    switch (nr) {
    case E_IO_ERROR_LED: SimBoard_Note("error_led value=%d variant=%d", m.m_iLedValue, m.m_iDevType); return 0;
    case E_IO_BUZZER: SimBoard_Note("buzzer value=%d", m.m_iBuzzer); return 0;
    case E_IO_COR_LED:
        // Channel n uses slot 2+n (channel 4 is slot 6); a negative index maps past the end and is
        // always noted.
        if (Static_CorLedChanged(0, m.m_iLedIndex < 0 ? g_corLedValue.size() : 2 + static_cast<std::size_t>(m.m_iLedIndex),
                                 m.m_iLedValue))
            SimBoard_Note("cor_led chn=%d value=%d", m.m_iLedIndex, m.m_iLedValue);
        return 0;
    case E_IO_COR1_LED:
        if (Static_CorLedChanged(1, 0, m.m_iLedValue)) SimBoard_Note("cor1_led value=%d", m.m_iLedValue);
        return 0;
    case E_IO_COR2_LED:
        if (Static_CorLedChanged(2, 1, m.m_iLedValue)) SimBoard_Note("cor2_led value=%d", m.m_iLedValue);
        return 0;
    case E_IO_RUN_LED:
        SimBoard_Note("led index=%d value=%d variant=%d", m.m_iLedIndex, m.m_iLedValue, m.m_iDevType);
        return 0;
    case E_IO_PTT1_2W:
        Static_SetPtt(1, m.m_iPtt2WValue);
        SimBoard_Note("ptt1 value=%d", m.m_iPtt2WValue);
        return 0;
    case E_IO_PTT2_2W:
        Static_SetPtt(2, m.m_iPtt2WValue);
        SimBoard_Note("ptt2 value=%d", m.m_iPtt2WValue);
        return 0;
    case E_IO_PTT:
        Static_SetPtt(m.m_iPttChn, m.m_iPttValue);
        SimBoard_Note("ptt chn=%d value=%d", m.m_iPttChn, m.m_iPttValue);
        return 0;
    case E_IO_PTT_WORD:
        g_pttWord = m.m_iPttWord;
        SimBoard_Note("ptt_word value=%d", m.m_iPttWord);
        return 0;
    case E_IO_COR_LEVEL: SimBoard_Note("cor_level chn=%d level=%d", m.m_iCorLevelChn, m.m_iCorLevel); return 0;
    case E_IO_COR_PROBE:
        if (!Static_Chn(m.m_iProbeChn)) return Static_Fail(EINVAL);
        SimBoard_Note("cor_probe chn=%d level=%d", m.m_iProbeChn, m.m_iProbeLevel);
        // The probed channel's COR bit: channel 2 with cor 0b10 reads 1.
        m.m_iProbeCor = (g_inputs.cor >> (m.m_iProbeChn - 1)) & 1;
        return 0;
    case E_IO_UART_ROUTE: SimBoard_Note("uart chn=%d variant=%d", m.m_iUartRoute, m.m_iDevType); return 0;
    case E_IO_LOCK: SimBoard_Note("lock value=%d variant=%d", m.m_iLock, m.m_iDevType); return 0;
    case E_IO_RADIO_CHN: SimBoard_Note("radio radio=%d channel=%d", m.m_iRadioNum, m.m_iRadioChn); return 0;
    case E_IO_LINE4_RESET: SimBoard_Note("line4_reset"); return 0;
    case E_IO_GPIO_INIT: SimBoard_Note("gpio_init variant=%d", m.m_iDevType); return 0;
    case E_IO_CHN_CS: SimBoard_Note("chn_cs value=%d", m.m_iChnCs); return 0;
    case E_IO_GPIO_SET: SimBoard_Note("gpio_set pin=%d value=%d", m.m_iGpioPin, m.m_iGpioValue); return 0;
    case E_IO_GPIO_WRITE:
        if (!Static_Gpio(m)) return Static_Fail(EINVAL);
        SimBoard_Note("gpio chip=%d pin=%d value=%d", m.m_iGpioChip, m.m_iGpioPin, m.m_iGpioValue);
        g_gpio[static_cast<std::size_t>(m.m_iGpioChip)][static_cast<std::size_t>(m.m_iGpioPin)] = m.m_iGpioValue;
        return 0;
    case E_IO_GPIO_READ:
        if (!Static_Gpio(m)) return Static_Fail(EINVAL);
        m.m_iGpioValue = g_gpio[static_cast<std::size_t>(m.m_iGpioChip)][static_cast<std::size_t>(m.m_iGpioPin)];
        return 0;
    case E_IO_COR_WORD:
        // Each COR sample advances the tick stamped on later entries.
        ++g_corReads;
        m.m_iCorWord = g_inputs.cor;
        return 0;
    case E_IO_POWER: m.m_iPowerWord = g_inputs.power; return 0;
    case E_IO_RESET_INPUT: m.m_iResetInput = g_inputs.reset_input; return 0;
    case E_IO_CPLD_VERSION: m.m_iCpldVersion = g_inputs.cpld; return 0;
    case E_IO_IP_JUMPERS:
        // Jumpers 10 (0b1010) give inputs {0,1,0,1} and an IP select of 10.
        for (int i = 0; i < 4; ++i) m.m_iInput[i] = (g_inputs.jumpers >> i) & 1;
        m.m_iIpSelect = g_inputs.jumpers;
        return 0;
    case E_IO_CHN_ONE: m.m_iInput[0] = g_inputs.line4[0]; return 0;
    case E_IO_CHN_TWO: m.m_iInput[1] = g_inputs.line4[1]; return 0;
    case E_IO_CHN_THREE: m.m_iInput[2] = g_inputs.line4[2]; return 0;
    case E_IO_CHN_FOUR: m.m_iInput[3] = g_inputs.line4[3]; return 0;
    case E_IO_DRIVER_VERSION:
        copy_text(m.m_chDriverVersion, g_inputs.driver.view());
        return 0;
    case E_IO_REBOOT_REASON: {
        // The reason is copied into the host buffer named by the handle, bounded by the length the
        // request gives.
        auto* buffer = static_cast<char*>(HostBuffer_Find(m.m_uReasonBuffer));
        if (buffer == nullptr) return Static_Fail(EFAULT);
        if (m.m_iReasonLength < 1) return Static_Fail(EINVAL);
        copy_bounded(buffer, static_cast<std::size_t>(m.m_iReasonLength), g_inputs.reason.view());
        return 0;
    }
    default:
        // A request number no case knows fails with ENOTTY.
        return Static_Fail(ENOTTY);
    }
}

// ---- control socket ----

void Static_OpenSocket(const char* path)
{
    // The socket lives next to the device path with ".ctl" appended.
    g_ctlPath = std::string(path) + ".ctl";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its NUL; when too long the board runs without a control
    // socket.
    if (g_ctlPath.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "simulated board: control socket path too long: %s\n", g_ctlPath.c_str());
        g_ctlPath.clear();
        return;
    }
    copy_text(addr.sun_path, g_ctlPath);
    // bind fails on an existing file, so an old socket file is removed first.
    unlink(g_ctlPath.c_str());  // left behind by a run that did not close the device
    // Nonblocking, so Static_Poll's recvfrom returns at once when nothing waits.
    g_ctlSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (g_ctlSocket < 0 || bind(g_ctlSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("simulated board: control socket");
        if (g_ctlSocket >= 0) close(g_ctlSocket);
        g_ctlSocket = -1;
        g_ctlPath.clear();
    }
}

// Unlinks the socket file as well, so the next first attach binds afresh.
void Static_CloseSocket()
{
    if (g_ctlSocket >= 0) close(g_ctlSocket);
    if (!g_ctlPath.empty()) unlink(g_ctlPath.c_str());
    g_ctlSocket = -1;
    g_ctlPath.clear();
}

// The reply to a datagram of the control socket: a request id it begins with ("@ID ") comes
// back in front of the reply, so that a client that gave up on a request drops its late reply.
std::size_t Static_Answer(std::string_view datagram, char* reply, std::size_t size)
{
    // An id is '@' plus at most 32 characters. Example: "@7 ping" is answered "@7 ok".
    constexpr std::size_t kIdMax = 32;
    if (datagram.empty() || datagram.front() != '@') return SimBoard_Command(datagram, reply, size);
    const std::size_t blank = datagram.find(' ');
    const std::string_view id = datagram.substr(0, blank);
    // The id, its blank and the reply's NUL must fit in the buffer.
    if (id.size() > kIdMax + 1 || id.size() + 1 >= size) return Static_Reply(reply, size, "error: request id too long");
    // With no blank the whole datagram is the id and the command is empty, answered as unknown.
    datagram.remove_prefix(blank == std::string_view::npos ? datagram.size() : blank + 1);
    std::memcpy(reply, id.data(), id.size());
    reply[id.size()] = ' ';
    const std::size_t tag = id.size() + 1;
    // The length returned includes the echoed id and blank.
    return tag + SimBoard_Command(datagram, reply + tag, size - tag);
}

// Answers the commands that wait on the control socket, at most once a millisecond so that
// a run of host-port transfers costs no extra system calls.
void Static_Poll()
{
    if (g_ctlSocket < 0) return;
    std::int64_t now = Static_NowMs();
    // A second call within the same millisecond returns without a system call.
    if (now == g_lastPollMs) return;
    g_lastPollMs = now;
    static std::array<char, 1024> command;
    static std::array<char, kReplySize> reply;
    // At most 16 datagrams per poll, so queued commands cannot hold up the request that polled.
    for (int i = 0; i < 16; ++i) {
        sockaddr_un from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(g_ctlSocket, command.data(), command.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
        // An empty queue (EAGAIN) or any error ends the poll.
        if (n < 0) return;
        std::size_t len = Static_Answer(std::string_view(command.data(), static_cast<std::size_t>(n)), reply.data(),
                                        reply.size());
        if (from_len > sizeof(sa_family_t))  // an unbound sender cannot be answered
            sendto(g_ctlSocket, reply.data(), len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), from_len);
    }
}

// Runs the commands kept in the device file.
void Static_RunFile(int fd, const char* path)
{
    // Only the first 4096 bytes are read, from offset 0 with pread, so the descriptor's file
    // position does not move.
    static std::array<char, 4096> text;
    ssize_t n = pread(fd, text.data(), text.size(), 0);
    if (n <= 0) return;
    std::string_view rest(text.data(), static_cast<std::size_t>(n));
    std::array<char, 256> reply{};
    for (int line_no = 1; !rest.empty(); ++line_no) {
        std::size_t end = rest.find('\n');
        std::string_view line = Static_Trim(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Blank lines and lines starting with '#' are skipped.
        if (line.empty() || line.front() == '#') continue;
        SimBoard_Command(line, reply.data(), reply.size());
        // Only replies starting with "error" are reported, with the file's line number; other
        // replies are dropped.
        if (std::strncmp(reply.data(), "error", 5) == 0)
            std::fprintf(stderr, "simulated board: %s line %d: %s\n", path, line_no, reply.data());
    }
}
}  // namespace

// Appends a stamped entry. When the ring is full the oldest unread entry is dropped and counted,
// so the next log reply starts with "lost N".
void SimBoard_Note(const char* format, ...)
{
    if (g_logWritten - g_logRead >= kLogEntries) {  // the oldest unread entry makes room
        ++g_logRead;
        ++g_logLost;
    }
    SimEntry& e = g_log[g_logWritten % kLogEntries];
    e.ms = Static_NowMs() - g_startMs;
    e.tick = g_corReads;
    va_list ap;
    va_start(ap, format);
    // Text longer than the entry's buffer is cut off.
    std::vsnprintf(e.text.s, sizeof e.text.s, format, ap);
    va_end(ap);
    ++g_logWritten;
}

// Dispatches on the first word and returns the length of the reply written.
std::size_t SimBoard_Command(std::string_view command, char* reply, std::size_t reply_size)
{
    std::string_view args = command;
    std::string_view verb = SimBoard_Word(args);
    if (verb == "ping") return Static_Reply(reply, reply_size, "ok");
    if (verb == "ptt") return Static_Reply(reply, reply_size, "word=" + std::to_string(g_pttWord));
    if (verb == "cor") return Static_Reply(reply, reply_size, "word=" + std::to_string(g_inputs.cor));
    if (verb == "led_writes")
        return Static_Reply(reply, reply_size,
                            "cor_led=" + std::to_string(g_corLedWrites[0]) + " cor1_led=" +
                                std::to_string(g_corLedWrites[1]) + " cor2_led=" + std::to_string(g_corLedWrites[2]));
    // "log ticks" adds each entry's COR sample count.
    if (verb == "log") return Static_LogReply(reply, reply_size, SimBoard_Word(args) == "ticks");
    if (verb == "set") {
        const char* why = Static_Set(args);
        if (*why == '\0') return Static_Reply(reply, reply_size, "ok");
        if (reply == nullptr || reply_size == 0) return 0;
        int n = std::snprintf(reply, reply_size, "error: %s", why);
        // snprintf reports the untruncated length; the result is clamped to what the buffer holds.
        return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), reply_size - 1);
    }
    // Verbs the board does not know go to the DSP simulation when it claims them.
    if (SimDsp_Handles(verb)) return SimDsp_Command(verb, args, reply, reply_size);
    return Static_Reply(reply, reply_size, "error: unknown command");
}

int SimBoard_PttWord() { return g_pttWord; }

// Whether this is the first attach is decided before a slot is taken. Returns false when all slots
// are held.
bool SimBoard_Attach(int fd, const char* path)
{
    bool first = true;
    for (int a : g_attached)
        if (a >= 0) first = false;
    for (int& a : g_attached) {
        if (a >= 0) continue;
        a = fd;
        if (first) {
            Static_Reset();
            Static_OpenSocket(path);
            // The file runs after the reset, so its commands set the starting inputs.
            Static_RunFile(fd, path);
        }
        return true;
    }
    return false;
}

bool SimBoard_Owns(int fd)
{
    if (fd < 0) return false;
    for (int a : g_attached)
        if (a == fd) return true;
    return false;
}

// The last detach closes the socket, but the state stays until the next first attach resets it.
void SimBoard_Detach(int fd)
{
    bool any = false;
    for (int& a : g_attached) {
        if (a == fd) a = -1;
        if (a >= 0) any = true;
    }
    if (!any) Static_CloseSocket();
}

// Polls the socket first. The low byte of code is the request number, and the rest selects the DSP
// or IO family.
int SimBoard_Request(unsigned long code, void* record)
{
    Static_Poll();
    if (record == nullptr) return Static_Fail(EFAULT);
    const unsigned nr = static_cast<unsigned>(code & 0xFF);
    if ((code & ~0xFFul) == kDspRequestBase) return SimDsp_Request(nr, *static_cast<DSP_ACCESS_MSG_T*>(record));
    if ((code & ~0xFFul) == kIoRequestBase) return Static_Io(nr, *static_cast<IO_MSG_T*>(record));
    return Static_Fail(ENOTTY);
}
