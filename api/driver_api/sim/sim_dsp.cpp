/*
 * Simulates an AC49x DSP behind its host-port window: a word array that byte, short, long and
 * block requests read and write, where certain writes drive the boot handshake, the debug monitor
 * and, once a program block has started the DSP, the transmit and receive descriptor rings. Cells
 * the host hands over on a transmit ring are joined into packets and dispatched by protocol and
 * category to handlers for device packets, channel configuration and commands, which update
 * per-channel state. Everything meant for the host (echoes, events, RTP frames, telephone events)
 * is queued per medium and placed into the receive ring once the host has released a descriptor
 * and window space. Static_Tick, run from every SimDsp_Request on a clock that "advance" can move
 * forward, sends due digits, tone-end and broken-connection events and RTP frames. Control
 * commands reach SimDsp_Command, and SimDsp_Clear returns everything to power-up state.
 */
#include "sim_dsp.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "AC49xDrv_Definitions.h"
#include "HostBuffer.h"
#include "board.h"
#include "g711.h"
#include "sim_board.h"

namespace {
// The host-port window of the AC49x as the board maps it: 512 KiB from 0x200000 hold
// every address the driver and the start-up memory test use.
constexpr std::uint32_t kWindowBase = AC49X_HPI_BASE_ADDRESS;
// 0x40000 words are 512 KiB of bytes, so Static_Word maps byte addresses from kWindowBase up to,
// but not including, kWindowBase + 0x80000.
constexpr std::uint32_t kWindowWords = 0x40000;
// Static_Read returns this for any device other than 0, for an absent DSP, and for addresses
// outside the window.
constexpr std::uint16_t kNoDsp = 0xFFFF;  // what a floating host-port bus reads

// Word i holds DSP bytes 2i (high half) and 2i+1 (low half), counted from kWindowBase.
std::array<std::uint16_t, kWindowWords> g_memory{};
// Byte addresses 0 and 1 map here rather than into the window; every write to it is passed to
// Static_HostPortControl.
std::uint16_t g_hostPortControl = 0;
// While false, reads of device 0 give kNoDsp and its writes are dropped; SimDsp_SetPresent sets
// it.
bool g_present = true;
// Set and cleared by E_DSP_RESET on device 0; while it is set, host-port control writes are
// ignored.
bool g_inReset = false;
// Counts every SimDsp_Request, failing ones included; only SimDsp_Clear resets it, and "fault
// stall N" measures its length in these counts.
std::uint64_t g_requests = 0;

// Plain: nothing downloaded; Kernel: the kernel was started and a program block is awaited;
// Running: rings, channels and events are live.
enum class Stage { Plain, Kernel, Running };
Stage g_stage = Stage::Plain;

// ---- faults ----
enum class EchoFault { None, NoEcho, ShortEcho, SysError };
// Cleared by "fault none" and by SimDsp_Clear.
struct Faults {
    bool checksum = false;
    bool stuck = false;
    bool stall = false;
    std::uint64_t stallUntil = 0;  // with stall: the request count that lifts it, 0 never
    EchoFault echo = EchoFault::None;
    int echoOpcode = -1;  // -1: every device packet
    int sysErrorIndex = 0;
    int corrupt = 0;  // one-shot: the next host packet's corruption (Corrupt below)
};
Faults g_faults;
// The values match the word list in Static_Fault ("sync" is 1 through "short" is 5) and are stored
// in QueuedPacket::corrupt.
enum Corrupt { kNoCorrupt, kSync, kLong, kHuge, kWindow, kShort };

int g_trace = 0;  // 0 off, 1 host medium, 2 both

// ---- memory ----
bool Static_Device0(int device) { return device == 0 && g_present; }

// Maps a host byte address onto its 16-bit word, or returns null when the address is neither the
// control register nor inside the window.
std::uint16_t* Static_Word(std::uint32_t address)
{
    // An odd address shares the word of the even address below it, so 0x200003 and 0x200002 both
    // reach word index 1.
    address &= ~1u;
    if (address == 0) return &g_hostPortControl;
    // The lower bound is checked first so the subtraction cannot wrap; kWindowBase + 0x7FFFE is
    // the last word inside.
    if (address < kWindowBase || address - kWindowBase >= kWindowWords * 2) return nullptr;
    return &g_memory[(address - kWindowBase) / 2];
}

// DSP-side access by DSP byte address (before the base).
U8 Byte(U32 a)
{
    // a is relative to the window; the even byte is the word's high half, so a = 0x11 reads the
    // low byte of word index 8.
    std::uint16_t* w = Static_Word(kWindowBase + a);
    // Addresses outside the window read as 0 here, unlike host reads, which give kNoDsp.
    if (!w) return 0;
    return (a & 1) ? static_cast<U8>(*w) : static_cast<U8>(*w >> 8);
}

// Changes one byte and keeps the other half of the word; writes outside the window are dropped.
void SetByte(U32 a, U8 v)
{
    std::uint16_t* w = Static_Word(kWindowBase + a);
    if (!w) return;
    *w = (a & 1) ? static_cast<std::uint16_t>((*w & 0xFF00) | v) : static_cast<std::uint16_t>((*w & 0x00FF) | v << 8);
}

// Goes byte by byte, so a range may start at an odd address and straddle words.
void ReadBytes(U32 a, U8* out, int n)
{
    for (int i = 0; i < n; ++i) out[i] = Byte(a + static_cast<U32>(i));
}

// Byte by byte like ReadBytes, so a descriptor or packet may begin at any byte.
void WriteBytes(U32 a, const U8* in, int n)
{
    for (int i = 0; i < n; ++i) SetByte(a + static_cast<U32>(i), in[i]);
}

// Declared ahead because the ring code below needs the DSP clock before its definition.
std::int64_t Static_NowUs();

// ---- rings ----
struct SimRing {
    // DSP byte address of the descriptor array, four bytes per descriptor.
    U32 ring;
    // The buffer window [begin, end) that this ring's descriptors may point into.
    U32 begin, end;
    // Number of descriptors; the last one carries the last flag that wraps next back to 0.
    int count;
    int slot;  // transmit: each descriptor's buffer size; receive: 0 (placed per packet)
    // The descriptor to examine next; it follows the ring and wraps after the one flagged last.
    int next = 0;
    U32 alloc = 0;  // receive: where the next packet would go
};
// Index into g_tx, g_rx, g_out and g_join: host medium 0, network medium 1.
constexpr int kHost = 0, kNet = 1;
// The host transmit ring has 32 slots of 48 bytes, the network ring 90 slots of 64; Static_Run
// points each descriptor at its own slot.
SimRing g_tx[2] = {{AC49X_HOST_TX_RING, AC49X_HOST_TX_WINDOW_BEGIN, AC49X_HOST_TX_WINDOW_END, 32, 48},
                   {AC49X_NETWORK_TX_RING, AC49X_NETWORK_TX_WINDOW_BEGIN, AC49X_NETWORK_TX_WINDOW_END, 90, 64}};
// Receive rings have 48 (host) and 131 (network) descriptors; buffers are placed per packet, so
// the slot field is 0.
SimRing g_rx[2] = {{AC49X_HOST_RX_RING, AC49X_HOST_RX_WINDOW_BEGIN, AC49X_HOST_RX_WINDOW_END, 48, 0},
                   {AC49X_NETWORK_RX_RING, AC49X_NETWORK_RX_WINDOW_BEGIN, AC49X_NETWORK_RX_WINDOW_END, 131, 0}};
// The transmit slots tile each window exactly, so every slot address Static_Run computes lies
// inside it.
static_assert(32 * 48 == AC49X_HOST_TX_WINDOW_END - AC49X_HOST_TX_WINDOW_BEGIN);
static_assert(90 * 64 == AC49X_NETWORK_TX_WINDOW_END - AC49X_NETWORK_TX_WINDOW_BEGIN);
// A slot can hold the largest cell of its medium.
static_assert(48 >= AC49X_HOST_CELL_DATA && 64 >= AC49X_NETWORK_CELL_DATA);

// Four descriptor bytes as they lie in DSP memory: flags and the high five length bits in b[0],
// the low length byte in b[1], and the buffer address counted in words in b[2..3].
struct Desc {
    U8 b[4];
    bool empty() const { return b[0] & AC49X_BD_EMPTY; }
    bool last() const { return b[0] & AC49X_BD_LAST; }
    bool more() const { return b[0] & AC49X_BD_MORE; }
    // A 13-bit length: the low five bits of b[0] are the high part, so b[0] low bits 0x01 and b[1]
    // 0x20 give 0x120, which is 288.
    int length() const { return (b[0] & 0x1F) << 8 | b[1]; }
    // The stored word address is doubled into a byte address: b[2] 0x02 and b[3] 0x00 give word
    // 0x200, byte 0x400.
    U32 address() const { return 2u * (U32{b[2]} << 8 | b[3]); }
};

// Reads descriptor i through window memory, so the host's latest writes are what is seen.
Desc Static_Desc(const SimRing& r, int i)
{
    Desc d;
    ReadBytes(r.ring + 4u * static_cast<U32>(i), d.b, 4);
    return d;
}

void Static_SetDesc(const SimRing& r, int i, const Desc& d) { WriteBytes(r.ring + 4u * static_cast<U32>(i), d.b, 4); }

// ---- packets waiting for the host ----
constexpr int kQueueSlots = 256;
constexpr int kQueueBytes = 1536;  // the host receive window: nothing larger can be placed
// A copy of one packet for the host, plus a one-shot corruption applied to its descriptor when it
// is placed.
struct QueuedPacket {
    int len;
    int corrupt;
    U8 data[kQueueBytes];
};
// A circular queue whose oldest packet is at head; dropped counts packets turned away as full or
// oversized.
struct Queue {
    std::array<QueuedPacket, kQueueSlots> q;
    int head = 0, count = 0;
    std::uint64_t dropped = 0;
};
// One queue per medium; Static_Run and SimDsp_Clear empty them.
Queue g_out[2];

// ---- reassembly of what the host sends ----
constexpr int kJoinMax = AC49X_HPI_PACKET_SIZE + 64;
// Cells are appended here until one arrives without the more bit.
struct Join {
    U8 data[kJoinMax];
    int len = 0;
    bool overflow = false;
};
Join g_join[2];
// The cell sizes the host wrote into the device control register at set-up; they are stored only.
U8 g_hostCell = 0, g_netCell = 0;

// ---- channels ----
constexpr int kChannels = 32;
// kInject is chosen only by "chan CH inject" and falls back to kSilence once its bytes run out.
enum Source { kSilence, kTone, kLoop, kInject };
struct SimChannel {
    bool open = false, rtp = false;
    // pt is the transmit payload type and frameMs the frame length; the gains are taken from the
    // latest open or update packet.
    int pt = 8, frameMs = 20, inGain = 32, outGain = 32;
    // Broken-connection timeout from the RTP activation; 0 turns the check off.
    int brokenMs = 0;
    // Set once the broken-connection event has been sent; a played packet clears it and reports
    // the connection established again.
    bool broken = false;
    // Time of the latest packet from the network that was played or was a telephone event,
    // restarting the broken-connection timeout.
    std::int64_t lastNetUs = 0;
    // When the next RTP frame toward the network is due.
    std::int64_t nextFrameUs = 0;
    std::int64_t toneEndUs = 0;  // 0: no IBS string playing
    std::uint16_t seq = 0;
    std::uint32_t ts = 0, ssrc = 0;
    // RTP packets sent toward the network, telephone events included.
    std::uint64_t tx = 0;
    // Phase in radians of the 1 kHz test tone, carried from frame to frame.
    double phase = 0;
    Source source = kSilence;
    // A ring of bytes still to send; "chan inject" stops adding once 4096 are waiting.
    std::array<U8, 4096> inject{};
    int injectHead = 0, injectCount = 0;
    // the line sink
    std::uint64_t rx = 0, rxBytes = 0, samples = 0;
    // lastSeq stays -1 until the first packet is played; ptt is the PTT word sampled at the latest
    // packet.
    int lastSeq = -1, peak = 0, ptt = 0;
    // The latest played payload, which the kLoop source sends back.
    std::array<U8, AC49X_NETWORK_RX_PAYLOAD_MAX> last{};
    int lastLen = 0;
    // what the channel was configured with: the decoder judges what reaches the line
    int rxPt = 8, decoder = CODER__G711ALAW, tx2833 = 101, rx2833 = 101;
    int dtmfMode = IBS_TRANSFER_MODE__TRANSPARENT_THROUGH_VOICE;
    int toneSig = -1;  // the call progress signal (or digit) of the IBS string playing
    bool voice = false;  // the sink hears voice (not silence)
    // wrongPt counts voice of another payload type, events2833 telephone events received, refused
    // packets the channel would not take.
    std::uint64_t wrongPt = 0, events2833 = 0, refused = 0;
    // digits of "event CH digits", reported on the DSP's clock
    std::array<U8, 64> digits{};
    int digitHead = 0, digitCount = 0, digitGapMs = 100;
    std::int64_t nextDigitUs = 0;
};
// Reset by Static_Run and SimDsp_Clear; g_capture is kept by Static_Run and closed only by
// SimDsp_Clear or a new capture command.
std::array<SimChannel, kChannels> g_chn;
std::array<std::FILE*, kChannels> g_capture{};  // "chan CH capture": the sink's payloads
int g_openedChannels = 0;  // the open device packet's channel count: no channel beyond it exists
constexpr int kVoicePeak = 1000;  // a sink packet whose peak is above this is voice
// The "advance" offset added to the monotonic clock; it only ever grows.
std::int64_t g_advanceUs = 0;
// DSP time of the latest tick that did work; Static_Tick skips calls less than 1 ms after it.
std::int64_t g_lastTickUs = 0;

// Every DSP time goes through here, so "advance MS" makes frames, digits, tone ends and timeouts
// due at the next tick.
std::int64_t Static_NowUs() { return monotonic_us() + g_advanceUs; }

// Notes nothing when tracing is off, or for network packets while only the host medium is traced;
// the data is the first 64 bytes in hex, and ch is -1 for a packet shorter than two bytes.
void Static_Trace(const char* dir, int medium, const U8* p, int len)
{
    if (g_trace == 0 || (medium == kNet && g_trace < 2)) return;
    // 64 bytes give 128 hex digits plus the terminator.
    char hex[2 * 64 + 1] = {};
    int n = std::min(len, 64);
    for (int i = 0; i < n; ++i) std::snprintf(hex + 2 * i, 3, "%02x", p[i]);
    SimBoard_Note("%s medium=%s ch=%d len=%d data=%s", dir, medium == kHost ? "host" : "network", len > 1 ? p[1] : -1,
                  len, hex);
}

// Declared ahead because Static_Enqueue places packets at once.
void Static_ServiceRx(int medium);

// A packet the real part would not take: counted on its channel and always recorded.
void Static_Refuse(int channel, const char* why)
{
    // A channel outside the array, such as 200 refused as "beyond", is noted but counted nowhere.
    if (channel >= 0 && channel < kChannels) ++g_chn[static_cast<std::size_t>(channel)].refused;
    SimBoard_Note("dsp_refused ch=%d why=%s", channel, why);
}

// Queues a packet for the host and places it at once when the ring has room.
void Static_Enqueue(int medium, const U8* p, int len, int corrupt = kNoCorrupt)
{
    // A packet that is negative in length, larger than the receive window or arrives at a full
    // queue is only counted in dropped.
    Queue& q = g_out[medium];
    if (len < 0 || len > kQueueBytes || q.count == kQueueSlots) {
        ++q.dropped;
        return;
    }
    // The free slot after the newest: with head 250 and count 10 it is (250 + 10) % 256 = 4.
    QueuedPacket& s = q.q[static_cast<std::size_t>((q.head + q.count) % kQueueSlots)];
    s.len = len;
    s.corrupt = corrupt;
    std::memcpy(s.data, p, static_cast<std::size_t>(len));
    ++q.count;
    // Before Running nothing is placed, and Static_Run empties the queue when the program starts.
    Static_ServiceRx(medium);
}

// True when [a, a + len) meets the buffer of any descriptor that still holds a packet the host has
// not released; the length is clamped to the window size so a large length field cannot cover the
// whole address space.
bool Static_Overlaps(const SimRing& r, U32 a, int len)
{
    for (int i = 0; i < r.count; ++i) {
        Desc d = Static_Desc(r, i);
        if (d.empty()) continue;
        U32 b = d.address();
        int l = std::min(d.length(), static_cast<int>(r.end - r.begin));
        if (a < b + static_cast<U32>(l) && b < a + static_cast<U32>(len)) return true;
    }
    return false;
}

// Places waiting packets into the receive ring while the host has released descriptors and
// window space for them.
void Static_ServiceRx(int medium)
{
    if (g_stage != Stage::Running) return;  // no rings before boot: the memory is the host's
    SimRing& r = g_rx[medium];
    Queue& q = g_out[medium];
    // Each pass places the oldest waiting packet; a stop leaves the rest for the next write into
    // the receive ring or the next tick.
    while (q.count > 0) {
        Desc d = Static_Desc(r, r.next);
        // A descriptor that is not empty still holds a packet the host has not taken.
        if (!d.empty()) return;
        QueuedPacket& s = q.q[static_cast<std::size_t>(q.head)];
        // At least two bytes are reserved, so even an empty packet takes up a word.
        const int space = std::max(s.len, 2);
        U32 a = r.alloc < r.begin ? r.begin : r.alloc;
        // Packets are placed one after another and wrap to begin when one would run past end: with
        // a 1536-byte window and alloc at begin + 1500, a 100-byte packet goes to begin.
        if (a + static_cast<U32>(space) > r.end) a = r.begin;
        // Waiting keeps the placement from overwriting a buffer the host still reads.
        if (Static_Overlaps(r, a, space)) return;
        WriteBytes(a, s.data, s.len);
        int len = s.len;
        U32 at = a;
        // The corruption affects only the descriptor or the first byte; the data itself is written
        // in full at a.
        switch (s.corrupt) {
        // The sync value sits in the top three bits of byte 0, so zeroing the byte breaks it.
        case kSync: SetByte(a, 0); break;
        case kLong: len = AC49X_RX_PACKET_MAX + 1; break;
        case kHuge: len = AC49X_RX_LENGTH_LIMIT + 1; break;
        // The descriptor points at the program block address while the data stays at a.
        case kWindow: at = AC49X_PROGRAM_BLOCK_ADDRESS; break;
        case kShort: len = 2; break;
        default: break;
        }
        // The last descriptor is flagged so the host wraps with the DSP.
        const bool last = r.next == r.count - 1;
        d.b[0] = static_cast<U8>((last ? AC49X_BD_LAST : 0) | ((len >> 8) & 0x1F));
        d.b[1] = static_cast<U8>(len);
        // The address is stored in words: at 0x1234 is word 0x91A, so b[2] is 0x09 and b[3] is
        // 0x1A.
        d.b[2] = static_cast<U8>(at >> 9);
        d.b[3] = static_cast<U8>(at >> 1);
        Static_SetDesc(r, r.next, d);
        Static_Trace("dsp_out", medium, s.data, s.len);
        // The next placement starts on an even byte, as descriptors can name only words: a space
        // of 17 moves alloc by 18.
        r.alloc = a + static_cast<U32>((space + 1) & ~1);
        r.next = last ? 0 : r.next + 1;
        q.head = (q.head + 1) % kQueueSlots;
        --q.count;
    }
}

// ---- events toward the host ----
void Static_EventHeader(U8* p, int channel, int opcode, int index)
{
    // The millisecond count is cut to 32 bits and wraps.
    const std::uint32_t ts = static_cast<std::uint32_t>(Static_NowUs() / 1000);
    p[0] = AC49X_SYNC5 << 5;
    p[1] = static_cast<U8>(channel);
    p[2] = 0;
    p[3] = PROTOCOL__PROPRIETARY;
    p[4] = 0;
    p[5] = static_cast<U8>(opcode << 2 | PACKET_CATEGORY__COMMAND_OR_STATUS_OR_EVENT_PACKET);
    p[6] = static_cast<U8>(ts >> 24);
    p[7] = static_cast<U8>(ts >> 16);
    p[8] = static_cast<U8>(ts >> 8);
    p[9] = static_cast<U8>(ts);
    p[10] = 0;
    p[11] = static_cast<U8>(index);
}

// A 16-byte event whose bytes after the header are zero.
void Static_Event(int channel, int opcode, int index)
{
    U8 p[16] = {};
    Static_EventHeader(p, channel, opcode, index);
    Static_Enqueue(kHost, p, sizeof p);
}

// ---- what the host sends ----
void Static_DevicePacket(const U8* p, int len)
{
    // The opcode is the top six bits of byte 5; its low two bits are the category.
    const int opcode = p[5] >> 2;
    // The open device packet names how many channels exist from now on.
    const int base = (p[4] >> 4) == 1 ? AC49X_OPEN_DEVICE_FORMAT1_PACKET_BASE : AC49X_OPEN_DEVICE_PACKET_BASE;
    // A format 1 packet (byte 4 high nibble 1) has its own base size; the 9-bit channel count from
    // byte 18 bit 0 and byte 19 is taken only when the length is the base plus four bytes per
    // channel, so four channels need base + 16.
    if (opcode == DEVICE_CONFIGURATION_OP_CODE__OPEN && len >= base && len == base + 4 * ((p[18] & 1) << 8 | p[19]))
        g_openedChannels = (p[18] & 1) << 8 | p[19];
    // Echo faults apply to every device packet when no opcode was given, otherwise to that opcode
    // only.
    const bool hit = g_faults.echoOpcode < 0 || g_faults.echoOpcode == opcode;
    // Without a fault every device packet is echoed back to the host unchanged.
    switch (hit ? g_faults.echo : EchoFault::None) {
    case EchoFault::NoEcho: return;
    case EchoFault::ShortEcho: Static_Enqueue(kHost, p, len - 1); return;
    case EchoFault::SysError: Static_Event(0, STATUS_OR_EVENT_PACKET_OP_CODE__SYSTEM_ERROR_EVENT, g_faults.sysErrorIndex); return;
    case EchoFault::None: Static_Enqueue(kHost, p, len); return;
    }
}

// Bits hi..lo of b, both included: (0xB5, 5, 0) gives 0x35, which is 53.
int Static_Bits(U8 b, int hi, int lo) { return (b >> lo) & ((1 << (hi - lo + 1)) - 1); }

// The coders an RTP activation may name; any other is refused as "coder".
bool Static_KnownCoder(int coder)
{
    return coder == CODER__G711MULAW || coder == CODER__G711ALAW || coder == CODER__G723LOW || coder == CODER__G729;
}

// Applies a channel configuration packet to c; the caller has already checked that channel is
// below the opened channel count.
void Static_ChannelPacket(int channel, SimChannel& c, const U8* p, int len)
{
    const int opcode = p[5] >> 2;
    const std::int64_t now = Static_NowUs();
    // Only the opening (and its advanced part, sent first) reaches a closed channel.
    if (!c.open && opcode != CHANNEL_CONFIGURATION_OP_CODE__OPEN_CHANNEL &&
        opcode != CHANNEL_CONFIGURATION_OP_CODE__ADVANCED_CHANNEL) {
        Static_Refuse(channel, "closed");
        return;
    }
    switch (opcode) {
    case CHANNEL_CONFIGURATION_OP_CODE__OPEN_CHANNEL:
    case CHANNEL_CONFIGURATION_OP_CODE__UPDATE_CHANNEL:
        // Open and update need the full packet; both mark the channel open, though an update to a
        // closed channel was refused above.
        if (len < AC49X_OPEN_CHANNEL_PACKET_SIZE) {
            Static_Refuse(channel, "size");
            return;
        }
        c.open = true;
        // The DTMF transfer mode is bits 2..0 of byte 8; the gains are six bits each.
        c.dtmfMode = Static_Bits(p[8], 2, 0);
        c.outGain = Static_Bits(p[10], 5, 0);
        c.inGain = Static_Bits(p[11], 5, 0);
        return;
    case CHANNEL_CONFIGURATION_OP_CODE__ADVANCED_CHANNEL:
        // The advanced part is checked for size only; nothing of it is kept.
        if (len < AC49X_ADVANCED_CHANNEL_PACKET_SIZE) Static_Refuse(channel, "size");
        return;
    case CHANNEL_CONFIGURATION_OP_CODE__CLOSE_CHANNEL:
        // Closing also stops any IBS string without a tone-finished event and stops RTP.
        c.open = c.rtp = false;
        c.toneEndUs = 0;
        c.toneSig = -1;
        return;
    case CHANNEL_CONFIGURATION_OP_CODE__ACTIVATE_REGULAR_RTP:
    case CHANNEL_CONFIGURATION_OP_CODE__UPDATE_REGULAR_RTP: {
        if (len < AC49X_RTP_ACTIVATE_PACKET_SIZE) {
            Static_Refuse(channel, "size");
            return;
        }
        // Bytes 30 and 31 must both name a known coder; byte 30 becomes the decoder.
        if (!Static_KnownCoder(p[30]) || !Static_KnownCoder(p[31])) {
            Static_Refuse(channel, "coder");
            return;
        }
        // Payload types are seven bits: byte 8 for receiving, byte 9 for sending.
        c.rxPt = Static_Bits(p[8], 6, 0);
        c.pt = Static_Bits(p[9], 6, 0);
        c.decoder = p[30];
        c.tx2833 = Static_Bits(p[32], 6, 0);
        c.rx2833 = Static_Bits(p[36], 6, 0);
        const int samples = p[27];
        // Frames hold 8 samples per millisecond, so 160 samples give 20 ms and 80 give 10 ms;
        // fewer than 8 falls back to 20 ms.
        c.frameMs = samples >= 8 ? samples / 8 : 20;
        // The timeout is in 20 ms units: a value of 50 gives 1000 ms.
        c.brokenMs = 20 * (p[34] << 8 | p[35]);
        // An update changes types, coders and timing only; activation also starts sending and
        // restarts sequence number, SSRC, timestamp and connection state.
        if (opcode == CHANNEL_CONFIGURATION_OP_CODE__ACTIVATE_REGULAR_RTP) {
            c.rtp = true;
            c.broken = false;
            c.lastNetUs = now;
            // The first frame is sent one frame length after activation.
            c.nextFrameUs = now + c.frameMs * 1000;
            c.seq = static_cast<std::uint16_t>(p[10] << 8 | p[11]);
            c.ssrc = static_cast<std::uint32_t>(p[14] << 24 | p[15] << 16 | p[16] << 8 | p[17]);
            c.ts = static_cast<std::uint32_t>(p[18] << 24 | p[19] << 16 | p[20] << 8 | p[21]);
        }
        return;
    }
    case CHANNEL_CONFIGURATION_OP_CODE__CLOSE_REGULAR_RTP:
        // RTP stops but the channel stays open.
        c.rtp = false;
        return;
    default:
        return;
    }
}

// Handles command packets: IBS stop and IBS string act, any other opcode on an open channel is
// ignored.
void Static_Command(int channel, SimChannel& c, const U8* p, int len)
{
    const int opcode = p[5] >> 2;
    if (!c.open) {
        Static_Refuse(channel, "closed");
        return;
    }
    // The stop is noted even when no string is playing.
    if (opcode == COMMAND_OP_CODE__IBS_STOP) {
        c.toneEndUs = 0;
        c.toneSig = -1;
        SimBoard_Note("dsp_tone_stop ch=%d", channel);
        return;
    }
    if (opcode != COMMAND_OP_CODE__IBS_STRING) return;
    if (len < AC49X_IBS_STRING_PACKET_SIZE) {
        Static_Refuse(channel, "size");
        return;
    }
    // Reads a big-endian 32-bit field at byte offset at.
    auto be32 = [&](int at) { return static_cast<std::int64_t>(p[at]) << 24 | p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3]; };
    // The first signal's digit is the high nibble of byte 21 and its system code the low nibble.
    c.toneSig = p[21] >> 4;
    SimBoard_Note("dsp_tone ch=%d sig=%d sys=%d on=%lld off=%lld", channel, c.toneSig, p[21] & 0x0F,
                  static_cast<long long>(be32(8)), static_cast<long long>(be32(12)));
    // The string's length in signals is bits 5..0 of byte 7, at least 1 and capped at
    // AC49X_IBS_STRING_SIGNALS; each signal lasts on plus off time, plus the time at byte 16 when
    // bit 0 of its byte is set; three plain signals of 100 ms on and 50 ms off play 450 ms.
    const int digits = std::max(1, Static_Bits(p[7], 5, 0));
    std::int64_t ms = 0;
    for (int i = 0; i < digits && i < AC49X_IBS_STRING_SIGNALS; ++i)
        ms += be32(8) + be32(12) + ((p[20 + 2 * i] & 1) ? be32(16) : 0);
    // At least 1 ms, so a string with zero times still ends at a later tick with a tone-finished
    // event.
    c.toneEndUs = Static_NowUs() + std::max<std::int64_t>(ms, 1) * 1000;
    (void)channel;
}

// Plays one RTP packet through the channel's decoder; the RTP header is taken as its fixed 12
// bytes.
void Static_Sink(int channel, SimChannel& c, const U8* p, int len)
{
    const int rtpLen = len - AC49X_HPI_HEADER_SIZE;
    if (rtpLen < 12) return;
    const U8* rtp = p + AC49X_HPI_HEADER_SIZE;
    const int pt = rtp[1] & 0x7F;
    const U8* payload = rtp + 12;
    // The payload is cut to the size of the last buffer.
    const int n = std::min(rtpLen - 12, static_cast<int>(c.last.size()));
    // A telephone event of a type other than the voice type is counted and keeps the connection
    // alive but does not clear a broken state.
    if (pt == c.rx2833 && pt != c.rxPt) {
        ++c.events2833;
        c.lastNetUs = Static_NowUs();
        return;
    }
    if (pt != c.rxPt) {  // the decoder cannot play it: the DSP drops it
        ++c.wrongPt;
        return;
    }
    ++c.rx;
    c.rxBytes += static_cast<std::uint64_t>(rtpLen);
    c.lastSeq = rtp[2] << 8 | rtp[3];
    // The PTT word is sampled for every played packet, so dsp_voice shows it at the moment of the
    // switch.
    c.ptt = SimBoard_PttWord();
    c.peak = 0;
    // Only G.711 payloads are measured; other coders leave peak at 0, so they never count as
    // voice.
    const bool g711 = c.decoder == CODER__G711MULAW || c.decoder == CODER__G711ALAW;
    for (int i = 0; g711 && i < n; ++i) {
        int s = c.decoder == CODER__G711MULAW ? ulaw2linear(payload[i]) : alaw2linear(payload[i]);
        c.peak = std::max(c.peak, s < 0 ? -s : s);
    }
    if (g711) c.samples += static_cast<std::uint64_t>(n);
    // A note is made only when the state changes: a packet of peak 1200 after silence gives on=1,
    // further loud packets give nothing.
    if ((c.peak > kVoicePeak) != c.voice) {
        c.voice = !c.voice;
        SimBoard_Note("dsp_voice ch=%d on=%d ptt=%d", channel, c.voice ? 1 : 0, c.ptt);
    }
    if (std::FILE* f = g_capture[static_cast<std::size_t>(channel)]) {
        std::fwrite(payload, 1, static_cast<std::size_t>(n), f);
        // Flushed after each packet so a reader of the file sees every payload at once.
        std::fflush(f);
    }
    std::memcpy(c.last.data(), payload, static_cast<std::size_t>(n));
    c.lastLen = n;
    // The first played packet after a broken-connection event reports the connection established,
    // once.
    if (c.broken) {
        c.broken = false;
        Static_Event(channel, STATUS_OR_EVENT_PACKET_OP_CODE__PACKETIZER_STATUS_OR_EVENT,
                     PACKETIZER_EVENT_INDEX__CONNECTION_ESTABLISHED);
    }
    c.lastNetUs = Static_NowUs();
}

// Dispatches one joined packet from the host by protocol and category.
void Static_Packet(int medium, const U8* p, int len)
{
    Static_Trace("dsp_in", medium, p, len);
    // A packet shorter than the header or with another sync value in the top three bits of byte 0
    // is dropped with no record.
    if (len < AC49X_HPI_HEADER_SIZE || (p[0] >> 5) != AC49X_SYNC5) return;
    const int channel = p[1];
    // The protocol is the low six bits of byte 3.
    const int protocol = p[3] & 0x3F;
    // RTP goes to the sink only for an open channel playing RTP; a channel of 32 or above is
    // ignored here without a count.
    if (protocol == PROTOCOL__RTP) {
        // Voice for a channel that is not playing RTP is counted, not recorded: it comes at
        // the packet rate.
        if (channel < kChannels && g_chn[static_cast<std::size_t>(channel)].open && g_chn[static_cast<std::size_t>(channel)].rtp)
            Static_Sink(channel, g_chn[static_cast<std::size_t>(channel)], p, len);
        else if (channel < kChannels)
            ++g_chn[static_cast<std::size_t>(channel)].refused;
        return;
    }
    // Other protocols and proprietary packets shorter than their header are dropped with no
    // record.
    if (protocol != PROTOCOL__PROPRIETARY || len < AC49X_PROPRIETARY_HEADER_END) return;
    const int category = p[5] & 3;
    // Device packets do not depend on the channel byte, so they pass before the channel check.
    if (category == PACKET_CATEGORY__DEVICE_CONFIGURATION_PACKET) {
        Static_DevicePacket(p, len);
        return;
    }
    // Until an open device packet arrives g_openedChannels is 0, so every channel packet and
    // command is "beyond".
    if (channel >= g_openedChannels || channel >= kChannels) {
        Static_Refuse(channel, "beyond");
        return;
    }
    SimChannel& c = g_chn[static_cast<std::size_t>(channel)];
    if (category == PACKET_CATEGORY__CHANNEL_CONFIGURATION_PACKET) Static_ChannelPacket(channel, c, p, len);
    else if (category == PACKET_CATEGORY__COMMAND_OR_STATUS_OR_EVENT_PACKET) Static_Command(channel, c, p, len);
}

// Takes every cell the host has handed over, joining cells by the more bit.
void Static_ServiceTx(int medium)
{
    // During a stall the descriptors stay full, so the host sees its transmit ring fill.
    if (g_stage != Stage::Running || g_faults.stall) return;
    SimRing& r = g_tx[medium];
    Join& j = g_join[medium];
    // At most one pass round the ring per call, so the loop ends even while the host keeps
    // releasing cells.
    for (int n = 0; n < r.count; ++n) {
        Desc d = Static_Desc(r, r.next);
        if (d.empty()) return;
        const int len = d.length();
        const U32 a = d.address();
        // A cell too long for its slot, outside the window or overflowing the join buffer marks
        // the whole packet, which is dropped when its last cell arrives; its descriptor is still
        // handed back.
        if (len <= r.slot && a >= r.begin && a + static_cast<U32>(len) <= r.end && j.len + len <= kJoinMax) {
            ReadBytes(a, j.data + j.len, len);
            j.len += len;
        } else {
            j.overflow = true;
        }
        // The empty bit returns the descriptor to the host.
        d.b[0] |= AC49X_BD_EMPTY;
        Static_SetDesc(r, r.next, d);
        // The ring wraps after the descriptor flagged last.
        r.next = d.last() ? 0 : r.next + 1;
        // A cell without the more bit ends the packet, and the join buffer starts again.
        if (!d.more()) {
            if (!j.overflow) Static_Packet(medium, j.data, j.len);
            j.len = 0;
            j.overflow = false;
        }
    }
}

// ---- voice toward the network ----
void Static_Frame(int channel, SimChannel& c)
{
    // 8 payload bytes per millisecond, clamped to 8..480: 20 ms gives 160 bytes, 100 ms gives 480.
    const int payload = std::clamp(c.frameMs * 8, 8, 480);
    // Zero-filled, so the header bytes not set below are 0.
    U8 p[AC49X_HPI_HEADER_SIZE + 12 + 480] = {};
    p[0] = AC49X_SYNC5 << 5;
    p[1] = static_cast<U8>(channel);
    p[3] = PROTOCOL__RTP;
    U8* rtp = p + AC49X_HPI_HEADER_SIZE;
    // RTP version 2 with no padding, extension, CSRC or marker.
    rtp[0] = 0x80;
    rtp[1] = static_cast<U8>(c.pt & 0x7F);
    rtp[2] = static_cast<U8>(c.seq >> 8);
    rtp[3] = static_cast<U8>(c.seq);
    for (int i = 0; i < 4; ++i) {
        rtp[4 + i] = static_cast<U8>(c.ts >> (24 - 8 * i));
        rtp[8 + i] = static_cast<U8>(c.ssrc >> (24 - 8 * i));
    }
    U8* out = rtp + 12;
    // 0xFF is mu-law silence and 0xD5 A-law silence; payload type 0 is taken as mu-law and every
    // other as A-law.
    const U8 silence = c.pt == 0 ? 0xFF : 0xD5;
    for (int i = 0; i < payload; ++i) {
        U8 v = silence;
        if (c.source == kTone) {
            // A 1 kHz sine of amplitude 8000 sampled at 8 kHz, its phase carried across frames.
            int s = static_cast<int>(8000 * std::sin(c.phase));
            c.phase += 2 * M_PI * 1000 / 8000;
            v = c.pt == 0 ? linear2ulaw(s) : linear2alaw(s);
        } else if (c.source == kLoop && i < c.lastLen) {
            v = c.last[static_cast<std::size_t>(i)];
        } else if (c.source == kInject && c.injectCount > 0) {
            v = c.inject[static_cast<std::size_t>(c.injectHead)];
            c.injectHead = (c.injectHead + 1) % static_cast<int>(c.inject.size());
            --c.injectCount;
        }
        out[i] = v;
    }
    // Once drained the channel goes back to silence.
    if (c.source == kInject && c.injectCount == 0) c.source = kSilence;
    ++c.seq;
    // One byte is one sample, so the timestamp advances by the payload length.
    c.ts += static_cast<std::uint32_t>(payload);
    ++c.tx;
    Static_Enqueue(kNet, p, AC49X_HPI_HEADER_SIZE + 12 + payload);
}

// A DTMF digit heard on a channel: the in-band event to the host and, on a channel that relays
// DTMF and plays RTP, three RFC 2833 telephone-event packets toward the network (the end bit on
// the last) with the payload type its RTP activation gave.
void Static_Dtmf(int ch, int digit, int level)
{
    // The host always gets the in-band event, even for channels beyond the array.
    U8 p[16] = {};
    Static_EventHeader(p, ch, STATUS_OR_EVENT_PACKET_OP_CODE__IBS_EVENT, 0);
    // The digit is the high nibble of byte 13 and the DTMF system code its low nibble; the level
    // is byte 15.
    p[13] = static_cast<U8>(digit << 4 | IBS_SYSTEM_CODE__DTMF);
    p[15] = static_cast<U8>(level);
    Static_Enqueue(kHost, p, sizeof p);
    if (ch >= kChannels) return;
    SimChannel& c = g_chn[static_cast<std::size_t>(ch)];
    const bool relay = c.dtmfMode == IBS_TRANSFER_MODE__RELAY_DISABLE_VOICE_MUTE ||
                       c.dtmfMode == IBS_TRANSFER_MODE__RELAY_ENABLE_VOICE_DISABLE;
    // Telephone events go out only from an open channel playing RTP in one of the two relay modes.
    if (!c.open || !c.rtp || !relay) return;
    // All three packets share the timestamp of the next voice frame, while the sequence number
    // advances for each.
    const std::uint32_t ts = c.ts;
    for (int k = 0; k < 3; ++k) {
        U8 e[AC49X_HPI_HEADER_SIZE + 16] = {};
        e[0] = AC49X_SYNC5 << 5;
        e[1] = static_cast<U8>(ch);
        e[3] = PROTOCOL__RTP;
        U8* rtp = e + AC49X_HPI_HEADER_SIZE;
        rtp[0] = 0x80;
        // The marker bit is set on the first packet only, with the activation's sending
        // telephone-event type.
        rtp[1] = static_cast<U8>((k == 0 ? 0x80 : 0) | (c.tx2833 & 0x7F));
        rtp[2] = static_cast<U8>(c.seq >> 8);
        rtp[3] = static_cast<U8>(c.seq);
        for (int i = 0; i < 4; ++i) {
            rtp[4 + i] = static_cast<U8>(ts >> (24 - 8 * i));
            rtp[8 + i] = static_cast<U8>(c.ssrc >> (24 - 8 * i));
        }
        // The durations 160, 320 and 480 are in timestamp units of one sample each.
        const int duration = 160 * (k + 1);
        rtp[12] = static_cast<U8>(digit);
        // The end bit is set on the third packet; the volume is the low six bits of level.
        rtp[13] = static_cast<U8>((k == 2 ? 0x80 : 0) | (level & 0x3F));
        rtp[14] = static_cast<U8>(duration >> 8);
        rtp[15] = static_cast<U8>(duration);
        ++c.seq;
        ++c.tx;
        Static_Enqueue(kNet, e, sizeof e);
    }
}

// Brings the time-driven behaviour up to now: at most once a millisecond.
void Static_Tick()
{
    // Nothing runs before the program does, and the work happens at most once per millisecond of
    // DSP time.
    if (g_stage != Stage::Running) return;
    const std::int64_t now = Static_NowUs();
    if (now - g_lastTickUs < 1000) return;
    g_lastTickUs = now;
    for (int ch = 0; ch < kChannels; ++ch) {
        SimChannel& c = g_chn[static_cast<std::size_t>(ch)];
        // At most one digit per channel per tick; the next is due gap milliseconds after this
        // tick, not after the previous due time.
        if (c.digitCount > 0 && now >= c.nextDigitUs) {
            Static_Dtmf(ch, c.digits[static_cast<std::size_t>(c.digitHead)], 0);
            c.digitHead = (c.digitHead + 1) % static_cast<int>(c.digits.size());
            --c.digitCount;
            c.nextDigitUs = now + std::int64_t{c.digitGapMs} * 1000;
        }
        // A finished IBS string ends with a tone-finished event to the host.
        if (c.toneEndUs != 0 && now >= c.toneEndUs) {
            c.toneEndUs = 0;
            c.toneSig = -1;
            Static_Event(ch, STATUS_OR_EVENT_PACKET_OP_CODE__GENERAL_EVENT, GENERAL_EVENT_PACKET_INDEX__TONE_FINISHED);
        }
        // What follows applies only to open channels playing RTP.
        if (!c.open || !c.rtp) continue;
        // The event is sent once when no network packet has come for brokenMs; only a played
        // packet clears it.
        if (c.brokenMs > 0 && !c.broken && now - c.lastNetUs >= std::int64_t{c.brokenMs} * 1000) {
            c.broken = true;
            Static_Event(ch, STATUS_OR_EVENT_PACKET_OP_CODE__PACKETIZER_STATUS_OR_EVENT,
                         PACKETIZER_EVENT_INDEX__BROKEN_CONNECTION);
        }
        const std::int64_t frame = std::int64_t{c.frameMs} * 1000;
        if (now - c.nextFrameUs > 5 * frame) c.nextFrameUs = now;  // a long pause is not caught up
        // Every frame due is sent at once: with 20 ms frames and nextFrameUs 70 ms behind, four
        // frames go out and the next is due 10 ms ahead.
        while (now >= c.nextFrameUs) {
            Static_Frame(ch, c);
            c.nextFrameUs += frame;
        }
    }
    // Places whatever the tick has queued.
    Static_ServiceRx(kHost);
    Static_ServiceRx(kNet);
}

// ---- boot ----
void Static_SetBootStatus(U8 status) { SetByte(AC49X_BOOT_STATUS_REGISTER + 1, status); }

// Starts the program: each transmit descriptor is set empty and pointed at its own slot, each
// receive descriptor empty with no address; queues, joins, channels and the opened channel count
// are reset, the entry bytes are written and the stage becomes Running.
void Static_Run()
{
    for (int m = 0; m < 2; ++m) {
        SimRing& t = g_tx[m];
        for (int i = 0; i < t.count; ++i) {
            // Slot i starts i slots into the window: network slot 2 starts at begin + 128.
            const U32 a = t.begin + static_cast<U32>(t.slot * i);
            Desc d{{static_cast<U8>(AC49X_BD_EMPTY | (i == t.count - 1 ? AC49X_BD_LAST : 0)), 0, static_cast<U8>(a >> 9),
                    static_cast<U8>(a >> 1)}};
            Static_SetDesc(t, i, d);
        }
        t.next = 0;
        SimRing& r = g_rx[m];
        for (int i = 0; i < r.count; ++i) {
            Desc d{{static_cast<U8>(AC49X_BD_EMPTY | (i == r.count - 1 ? AC49X_BD_LAST : 0)), 0, 0, 0}};
            Static_SetDesc(r, i, d);
        }
        r.next = 0;
        r.alloc = r.begin;
        g_out[m].head = g_out[m].count = 0;
        g_join[m] = Join{};
    }
    g_chn = {};
    g_openedChannels = 0;
    // Written to the HCRF entry exactly as given.
    const U8 entry[8] = {0x00, 0x01, 0x00, 0x50, 0xAC, 0x49, 0x00, 0x00};
    WriteBytes(AC49X_HCRF_INT_ENTRY, entry, 8);
    g_stage = Stage::Running;
    SimBoard_Note("dsp_running");
}

// The program block the host has put at 0x400: its boot status.
U8 Static_ProgramBlock()
{
    // Byte 0 bit 7 asks for the program to start, bytes 4..5 hold the block's length in words and
    // bytes 6..7 its checksum.
    U8 h[AC49X_PROGRAM_BLOCK_HEADER_SIZE];
    ReadBytes(AC49X_PROGRAM_BLOCK_ADDRESS, h, sizeof h);
    const int words = h[4] << 8 | h[5];
    std::uint16_t sum = 0;
    // A 16-bit wrapping sum of the big-endian words after the header: 0xFFFF and 0x0002 sum to
    // 0x0001.
    for (int i = 0; i < words; ++i) {
        const U32 a = AC49X_PROGRAM_BLOCK_ADDRESS + AC49X_PROGRAM_BLOCK_HEADER_SIZE + 2u * static_cast<U32>(i);
        sum = static_cast<std::uint16_t>(sum + (Byte(a) << 8 | Byte(a + 1)));
    }
    // The checksum fault makes every block fail.
    const bool good = !g_faults.checksum && sum == (h[6] << 8 | h[7]);
    SimBoard_Note("dsp_block status=%d", good ? 1 : 2);
    // Only a good block with the start bit starts the program; a good block without it just
    // reports 1.
    if (good && (h[0] & 0x80)) Static_Run();
    return good ? 1 : 2;
}

// The debug monitor: takes the command in the HCRF command register, leaves its data in the
// data area and its response code in the status register. The CPU registers read 0x00 0x01 ..
// (byte i is i), the trace buffer 0xFF - i, the memory compare finds no difference; a crash
// (and an unknown command) leaves no response.
void Static_Monitor()
{
    const U32 cmd = AC49X_HCRF_COMMAND_REGISTER;
    // The pending bit in byte 2 of the command register is cleared before answering, so each
    // command is answered once.
    if (!(Byte(cmd + 2) & AC49X_HCRF_COMMAND_PENDING)) return;
    SetByte(cmd + 2, static_cast<U8>(Byte(cmd + 2) & ~AC49X_HCRF_COMMAND_PENDING));
    int response = 0;
    // The command code is byte 3 of the command register.
    switch (Byte(cmd + 3)) {
    case HCRF_COMMAND__HALT: response = HCRF_RESPONSE__HALTED; break;
    case HCRF_COMMAND__RESUME: response = HCRF_RESPONSE__RESUMED; break;
    case HCRF_COMMAND__COMPARE_MEMORY:
        for (int i = 0; i < 4; ++i) SetByte(AC49X_HCRF_DATA_AREA + static_cast<U32>(i), 0);
        response = HCRF_RESPONSE__MEMORY_COMPARED;
        break;
    case HCRF_COMMAND__CPU_REGISTERS:
        for (int i = 0; i < AC49X_HCRF_REGISTERS_SIZE; ++i) SetByte(AC49X_HCRF_DATA_AREA + static_cast<U32>(i), static_cast<U8>(i));
        response = HCRF_RESPONSE__CPU_REGISTERS;
        break;
    case HCRF_COMMAND__TRACE_BUFFER:
        for (int i = 0; i < AC49X_HCRF_TRACE_SIZE; ++i)
            SetByte(AC49X_HCRF_DATA_AREA + static_cast<U32>(i), static_cast<U8>(0xFF - i));
        response = HCRF_RESPONSE__TRACE_BUFFER;
        break;
    // Unknown commands leave response 0, which is still written and noted.
    default: break;
    }
    // The 16-bit response goes into bytes 2 and 3 of the status register, big-endian.
    SetByte(AC49X_HCRF_STATUS_REGISTER + 2, static_cast<U8>(response >> 8));
    SetByte(AC49X_HCRF_STATUS_REGISTER + 3, static_cast<U8>(response));
    SimBoard_Note("dsp_monitor command=%d response=%d", Byte(cmd + 3), response);
}

// Acts on a host-port control value: starting the kernel enters Kernel with boot status 1, a ready
// program block is checked only in Kernel, release without download returns to Plain, and an HCRF
// interrupt runs the monitor only while Running.
void Static_HostPortControl(std::uint16_t v)
{
    if (g_inReset) return;
    if (v == AC49X_HPC_START_KERNEL) {
        g_stage = Stage::Kernel;
        Static_SetBootStatus(1);
        SimBoard_Note("dsp_boot status=1");
    } else if (v == AC49X_HPC_PROGRAM_BLOCK_READY && g_stage == Stage::Kernel) {
        Static_SetBootStatus(Static_ProgramBlock());
    } else if (v == AC49X_HPC_RELEASE_WITHOUT_DOWNLOAD) {
        g_stage = Stage::Plain;
    } else if (v == AC49X_HPC_HCRF_INTERRUPT && g_stage == Stage::Running) {
        Static_Monitor();
    }
}

// Half-open range test: begin included, end excluded.
bool Static_In(U32 rel, U32 begin, U32 end) { return rel >= begin && rel < end; }

// What the DSP does when the host has written the word at address.
void Static_AfterWrite(std::uint32_t address)
{
    // Any write to byte address 0 or 1 is a host-port control write.
    if ((address & ~1u) == 0) {
        Static_HostPortControl(g_hostPortControl);
        return;
    }
    // Before Running, or below the window, a write only stores its word.
    if (g_stage != Stage::Running || address < kWindowBase) return;
    const U32 rel = (address - kWindowBase) & ~1u;
    // When the host writes the word at offset 2 with bit 7 of its first byte set, the cell sizes
    // are taken and the bit cleared; "fault stuck" leaves the bit set.
    if (rel == AC49X_DEVICE_CONTROL_REGISTER + 2) {
        if ((Byte(rel) & 0x80) && !g_faults.stuck) {
            g_netCell = Byte(AC49X_DEVICE_CONTROL_REGISTER);
            g_hostCell = Byte(AC49X_DEVICE_CONTROL_REGISTER + 1);
            SetByte(rel, static_cast<U8>(Byte(rel) & 0x7F));
        }
    } else if (Static_In(rel, AC49X_HOST_TX_RING, AC49X_HOST_TX_RING + 4 * 32)) {
        Static_ServiceTx(kHost);
    } else if (Static_In(rel, AC49X_NETWORK_TX_RING, AC49X_NETWORK_TX_RING + 4 * 90)) {
        Static_ServiceTx(kNet);
    } else if (Static_In(rel, AC49X_HOST_RX_RING, AC49X_HOST_RX_RING + 4 * 48)) {
        Static_ServiceRx(kHost);
    } else if (Static_In(rel, AC49X_NETWORK_RX_RING, AC49X_NETWORK_RX_RING + 4 * 131)) {
        Static_ServiceRx(kNet);
    }
}

// Reads a word as the host sees it, kNoDsp where device 0 is absent or the address maps nowhere.
std::uint16_t Static_Read(int device, std::uint32_t address)
{
    std::uint16_t* w = Static_Device0(device) ? Static_Word(address) : nullptr;
    return w ? *w : kNoDsp;
}

// Each stored word runs its DSP side effects at once, so block writes act word by word.
void Static_Write(int device, std::uint32_t address, std::uint16_t value)
{
    std::uint16_t* w = Static_Device0(device) ? Static_Word(address) : nullptr;
    if (!w) return;
    *w = value;
    Static_AfterWrite(address);
}

// A block's host buffer, or NULL (errno set) when the record does not name a usable one.
std::uint16_t* Static_Block(const DSP_ACCESS_MSG_T& rec)
{
    // The record names a host buffer by value: unknown gives EFAULT, a count above the window's
    // word count gives EINVAL.
    auto* buffer = static_cast<std::uint16_t*>(HostBuffer_Find(rec.m_uBuffer));
    if (buffer == nullptr) errno = EFAULT;
    else if (rec.m_uCount > kWindowWords) errno = EINVAL, buffer = nullptr;
    return buffer;
}

// ---- control commands ----
std::size_t Static_Reply(char* reply, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Returns the length written, cut to size - 1 when vsnprintf reports a longer text, and 0 when it
// fails.
std::size_t Static_Reply(char* reply, std::size_t size, const char* format, ...)
{
    if (reply == nullptr || size == 0) return 0;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(reply, size, format, ap);
    va_end(ap);
    return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), size - 1);
}

// One hexadecimal digit's value, or -1 for any other character.
int Static_Hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Applies "fault KIND ...", returning "" on success or the reason for the error reply.
const char* Static_Fault(std::string_view args)
{
    std::string_view kind = SimBoard_Word(args);
    // Both arguments are read up front; any further words are ignored.
    std::string_view a1 = SimBoard_Word(args), a2 = SimBoard_Word(args);
    int n = 0, op = -1;
    if (kind == "none") g_faults = Faults{};
    else if (kind == "checksum") g_faults.checksum = true;
    else if (kind == "stuck") g_faults.stuck = true;
    else if (kind == "stall") {
        if (!a1.empty() && !SimBoard_Number(a1, n)) return "stall takes a number of requests";
        g_faults.stall = true;
        // With N the stall lifts at the request that brings the counter to the current count plus
        // N: set at 100 with N 5, request 105 lifts it before being answered.
        g_faults.stallUntil = a1.empty() ? 0 : g_requests + static_cast<std::uint64_t>(n);
    }
    else if (kind == "noecho" || kind == "shortecho") {
        if (!a1.empty() && !SimBoard_Number(a1, op)) return "bad opcode";
        g_faults.echo = kind == "noecho" ? EchoFault::NoEcho : EchoFault::ShortEcho;
        g_faults.echoOpcode = a1.empty() ? -1 : op;
    } else if (kind == "syserror") {
        if (!SimBoard_Number(a1, n) || n > 255) return "syserror takes an index 0..255";
        if (!a2.empty() && !SimBoard_Number(a2, op)) return "bad opcode";
        g_faults.echo = EchoFault::SysError;
        g_faults.sysErrorIndex = n;
        g_faults.echoOpcode = a2.empty() ? -1 : op;
    } else if (kind == "corrupt") {
        const std::string_view kinds[] = {"", "sync", "long", "huge", "window", "short"};
        // The matching word sets the corruption index; an unknown word leaves it 0.
        for (int k = 1; k <= kShort; ++k)
            if (a1 == kinds[k]) g_faults.corrupt = k;
        if (g_faults.corrupt == 0) return "corrupt takes sync, long, huge, window or short";
        // The index is reset so a refused command leaves no corruption behind.
        if (g_stage != Stage::Running) {
            g_faults.corrupt = 0;
            return "the DSP is not running";
        }
        // A probe packet carries the corruption; it is the next to reach the host.
        U8 p[16] = {};
        Static_EventHeader(p, 0, STATUS_OR_EVENT_PACKET_OP_CODE__DEVICE_STATUS, 0);
        // The probe is queued behind any packets already waiting.
        Static_Enqueue(kHost, p, sizeof p, g_faults.corrupt);
        g_faults.corrupt = 0;
        Static_ServiceRx(kHost);
    } else {
        return "unknown fault";
    }
    // After any change other than a stall, cells the host has already handed over are taken, such
    // as after "fault none" ends a stall.
    if (!g_faults.stall) {
        Static_ServiceTx(kHost);
        Static_ServiceTx(kNet);
    }
    return "";
}

// "raw HEX": a whole packet for the host exactly as given, however malformed its body.
const char* Static_RawEvent(std::string_view hex)
{
    // At most 1536 bytes, the largest packet the queue holds.
    U8 p[kQueueBytes];
    // Empty or odd-length text is refused.
    if (hex.empty() || hex.size() % 2 || hex.size() / 2 > sizeof p) return "raw takes up to 1536 hexadecimal bytes";
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (Static_Hex(hex[i]) < 0 || Static_Hex(hex[i + 1]) < 0) return "raw takes hexadecimal bytes";
        p[i / 2] = static_cast<U8>(Static_Hex(hex[i]) << 4 | Static_Hex(hex[i + 1]));
    }
    // Queued unchanged; Static_Packet's checks do not apply to packets toward the host.
    Static_Enqueue(kHost, p, static_cast<int>(hex.size() / 2));
    Static_ServiceRx(kHost);
    return "";
}

// Handles "event ...": returns "" on success or the reason.
const char* Static_EventCommand(std::string_view args)
{
    if (g_stage != Stage::Running) return "the DSP is not running";
    std::string_view rest = args;
    // "raw" is looked for on a copy, so for other kinds args still starts with the channel.
    if (SimBoard_Word(rest) == "raw") return Static_RawEvent(SimBoard_Word(rest));
    int ch = 0, v = 0, level = 0;
    // Channels up to 255 are accepted for events that only reach the host; digits needs a channel
    // below 32.
    if (!SimBoard_Number(SimBoard_Word(args), ch) || ch > 255) return "bad channel";
    std::string_view kind = SimBoard_Word(args);
    std::string_view a1 = SimBoard_Word(args), a2 = SimBoard_Word(args);
    // The second argument is a level for dtmf, tone and syserror, a date for cid and a gap for
    // digits.
    if (!a2.empty() && kind != "cid" && kind != "digits" && !SimBoard_Number(a2, level)) return "bad level";
    // 24 bytes of header, count and date plus up to 64 number characters.
    U8 p[24 + 64] = {};
    int len = 16;
    if (kind == "digits") {
        if (ch >= kChannels) return "bad channel";
        SimChannel& c = g_chn[static_cast<std::size_t>(ch)];
        int gap = 100;
        if (!a2.empty() && (!SimBoard_Number(a2, gap) || gap < 1)) return "bad gap";
        // Refused when the digits do not fit the queue: with 60 waiting, at most 4 more.
        if (a1.empty() || static_cast<int>(a1.size()) > static_cast<int>(c.digits.size()) - c.digitCount)
            return "digits takes 1..64 of 0-9, *, #, A-D";
        for (char d : a1)
            if (!((d >= '0' && d <= '9') || d == '*' || d == '#' || (d >= 'A' && d <= 'D')))
                return "digits takes 1..64 of 0-9, *, #, A-D";
        for (char d : a1) {
            // '*' is 10, '#' 11, 'A'..'D' 12..15, and '0'..'9' their own values.
            const int v = d == '*' ? 10 : d == '#' ? 11 : d >= 'A' ? 12 + (d - 'A') : d - '0';
            c.digits[static_cast<std::size_t>((c.digitHead + c.digitCount) % static_cast<int>(c.digits.size()))] =
                static_cast<U8>(v);
            ++c.digitCount;
        }
        c.digitGapMs = gap;
        // When the queue was empty the first digit is due now; otherwise the schedule stands, but
        // the new gap applies to every waiting digit.
        if (c.digitCount == static_cast<int>(a1.size())) c.nextDigitUs = Static_NowUs();
        return "";
    }
    if (kind == "dtmf") {
        if (!SimBoard_Number(a1, v) || v > 15) return "digit or tone 0..15";
        Static_Dtmf(ch, v, level);
        Static_ServiceRx(kHost);
        Static_ServiceRx(kNet);
        return "";
    }
    if (kind == "tone") {
        if (!SimBoard_Number(a1, v) || v > 15) return "digit or tone 0..15";
        Static_EventHeader(p, ch, STATUS_OR_EVENT_PACKET_OP_CODE__IBS_EVENT, 0);
        // The tone number is the high nibble and the call progress system code the low nibble.
        p[13] = static_cast<U8>(v << 4 | IBS_SYSTEM_CODE__CALL_PROGRESS_0_TO_15);
        p[15] = static_cast<U8>(level);
    } else if (kind == "cid") {
        if (a1.empty() || a1.size() > 64) return "cid takes a number of 1..64 characters";
        // Without a date a fixed one is used.
        std::string_view date = a2.empty() ? std::string_view("01010000") : a2;
        if (date.size() != 8) return "date is MMDDhhmm";
        Static_EventHeader(p, ch, STATUS_OR_EVENT_PACKET_OP_CODE__CALLER_ID, 0);
        // Byte 15 counts the date and number; the date starts at byte 16 and the number at byte
        // 24.
        p[13] = 1;
        p[15] = static_cast<U8>(a1.size() + 8);
        std::memcpy(p + 16, date.data(), 8);
        std::memcpy(p + 24, a1.data(), a1.size());
        len = 24 + static_cast<int>(a1.size());
    } else if (kind == "syserror") {
        if (!SimBoard_Number(a1, v) || v > 255) return "syserror takes an index 0..255";
        Static_EventHeader(p, ch, STATUS_OR_EVENT_PACKET_OP_CODE__SYSTEM_ERROR_EVENT, v);
    } else {
        return "event takes dtmf, digits, tone, cid or syserror";
    }
    Static_Enqueue(kHost, p, len);
    Static_ServiceRx(kHost);
    return "";
}

// Closes the channel's capture file, if any.
void Static_CloseCapture(int ch)
{
    std::FILE*& f = g_capture[static_cast<std::size_t>(ch)];
    if (f) std::fclose(f);
    f = nullptr;
}

// "capture FILE|off": FILE is a path under the board root; ".." may not climb out of it.
const char* Static_Capture(int ch, std::string_view file)
{
    if (file.empty()) return "capture takes a file or off";
    // Any capture already running is closed first, even when the new file then cannot be opened.
    Static_CloseCapture(ch);
    if (file == "off") return "";
    // Without a scratch board root the path would land in the machine's own file system.
    if (board_root().empty()) return "capture needs a board root";
    std::string_view rest = file;
    // Refuses any path component that is exactly "..", such as in "a/../../x"; a name like "a..b"
    // is allowed.
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        if (rest.substr(0, slash) == "..") return "capture file must stay under the board root";
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    // The path is made absolute within the board root, and the file is opened for binary
    // appending.
    std::string abs = "/";
    abs += file[0] == '/' ? file.substr(1) : file;
    g_capture[static_cast<std::size_t>(ch)] = std::fopen(board_path(abs).c_str(), "ab");
    return g_capture[static_cast<std::size_t>(ch)] ? "" : "cannot open the capture file";
}

// Handles "chan CH ...": source, inject, capture, or with no word the channel's state line.
std::size_t Static_Chan(std::string_view args, char* reply, std::size_t size)
{
    int ch = 0;
    if (!SimBoard_Number(SimBoard_Word(args), ch) || ch >= kChannels) return Static_Reply(reply, size, "error: bad channel");
    SimChannel& c = g_chn[static_cast<std::size_t>(ch)];
    std::string_view what = SimBoard_Word(args);
    // "inject" is not accepted as a source here; only "chan CH inject" chooses it.
    if (what == "source") {
        std::string_view s = SimBoard_Word(args);
        if (s == "silence") c.source = kSilence;
        else if (s == "tone") c.source = kTone;
        else if (s == "loop") c.source = kLoop;
        else return Static_Reply(reply, size, "error: source is silence, tone or loop");
        return Static_Reply(reply, size, "ok");
    }
    if (what == "inject") {
        std::string_view hex = SimBoard_Word(args);
        if (hex.empty() || hex.size() % 2) return Static_Reply(reply, size, "error: inject takes hexadecimal bytes");
        for (std::size_t i = 0; i < hex.size(); i += 2)
            if (Static_Hex(hex[i]) < 0 || Static_Hex(hex[i + 1]) < 0)
                return Static_Reply(reply, size, "error: inject takes hexadecimal bytes");
        // Bytes beyond the 4096 waiting are dropped, and the source switches to inject even when
        // none were added.
        for (std::size_t i = 0; i < hex.size() && c.injectCount < static_cast<int>(c.inject.size()); i += 2) {
            c.inject[static_cast<std::size_t>((c.injectHead + c.injectCount) % static_cast<int>(c.inject.size()))] =
                static_cast<U8>(Static_Hex(hex[i]) << 4 | Static_Hex(hex[i + 1]));
            ++c.injectCount;
        }
        c.source = kInject;
        return Static_Reply(reply, size, "ok");
    }
    if (what == "capture") {
        const char* why = Static_Capture(ch, SimBoard_Word(args));
        return *why ? Static_Reply(reply, size, "error: %s", why) : Static_Reply(reply, size, "ok");
    }
    // Any other word is an error; no word at all gives the state line.
    if (!what.empty()) return Static_Reply(reply, size, "error: chan takes source, inject or capture");
    // Ordered as the Source values.
    const char* sources[] = {"silence", "tone", "loop", "inject"};
    return Static_Reply(reply, size,
                        "open=%d rtp=%d pt=%d frame=%d in_gain=%d out_gain=%d tone=%d rx=%llu rx_bytes=%llu "
                        "last_seq=%d samples=%llu peak=%d ptt=%d tx=%llu source=%s tone_sig=%d voice=%d rx_pt=%d "
                        "decoder=%d dtmf_mode=%d rfc2833_pt=%d wrong_pt=%llu events=%llu refused=%llu",
                        c.open, c.rtp, c.pt, c.frameMs, c.inGain, c.outGain, c.toneEndUs != 0,
                        static_cast<unsigned long long>(c.rx), static_cast<unsigned long long>(c.rxBytes), c.lastSeq,
                        static_cast<unsigned long long>(c.samples), c.peak, c.ptt,
                        static_cast<unsigned long long>(c.tx), sources[c.source], c.toneSig, c.voice ? 1 : 0, c.rxPt,
                        c.decoder, c.dtmfMode, c.tx2833, static_cast<unsigned long long>(c.wrongPt),
                        static_cast<unsigned long long>(c.events2833), static_cast<unsigned long long>(c.refused));
}
}  // namespace

// Returns the DSP to power-up state: memory zeroed, present, Plain, no faults, tracing off,
// counters, clock offset and channels reset, captures closed, queues emptied with their dropped
// counts.
void SimDsp_Clear()
{
    g_memory.fill(0);
    g_hostPortControl = 0;
    g_present = true;
    g_inReset = false;
    g_stage = Stage::Plain;
    g_faults = Faults{};
    g_trace = 0;
    g_requests = 0;
    g_advanceUs = 0;
    g_lastTickUs = 0;
    g_chn = {};
    g_openedChannels = 0;
    for (int ch = 0; ch < kChannels; ++ch) Static_CloseCapture(ch);
    for (int m = 0; m < 2; ++m) {
        g_out[m].head = g_out[m].count = 0;
        g_out[m].dropped = 0;
        g_join[m] = Join{};
    }
}

// An absent DSP drops to Plain; marking it present again leaves Plain until a new download.
void SimDsp_SetPresent(bool present)
{
    g_present = present;
    if (!present) g_stage = Stage::Plain;
}

// Handles one DSP request: it is counted, lifts a stall that is due, ticks the clock, then reads
// or writes host-port memory.
int SimDsp_Request(unsigned nr, DSP_ACCESS_MSG_T& rec)
{
    ++g_requests;
    // A stallUntil of 0 never lifts the stall here; only "fault none" does.
    if (g_faults.stall && g_faults.stallUntil != 0 && g_requests >= g_faults.stallUntil) {
        g_faults.stall = false;
        Static_ServiceTx(kHost);
        Static_ServiceTx(kNet);
    }
    // The tick runs on every request, so frames and events flow while the host polls.
    Static_Tick();
    const std::uint32_t a = rec.m_uAddress;
    const int dev = rec.m_iDevice;
    switch (nr) {
    case E_DSP_BYTE_WRITE: {
        // A byte write is a read-modify-write of its word through Static_Write, so side effects
        // see the whole word.
        std::uint16_t w = Static_Read(dev, a);
        std::uint16_t b = rec.m_uValue & 0xFF;
        Static_Write(dev, a, (a & 1) ? static_cast<std::uint16_t>((w & 0xFF00) | b)
                                     : static_cast<std::uint16_t>((w & 0x00FF) | (b << 8)));
        return 0;
    }
    case E_DSP_BYTE_READ: {
        std::uint16_t w = Static_Read(dev, a);
        // The even byte is the high half: with 0x1234 in a word, its even address reads 0x12 and
        // its odd address 0x34.
        rec.m_uValue = (a & 1) ? (w & 0xFF) : (w >> 8);
        return 0;
    }
    case E_DSP_SHORT_WRITE:
        Static_Write(dev, a, static_cast<std::uint16_t>(rec.m_uValue));
        return 0;
    case E_DSP_SHORT_READ:
        rec.m_uValue = Static_Read(dev, a);
        return 0;
    case E_DSP_LONG_WRITE:  // the DSP keeps the most significant half first
        // 0x12345678 puts 0x1234 at a and 0x5678 at a + 2, each write with its own side effects.
        Static_Write(dev, a, static_cast<std::uint16_t>(rec.m_uValue >> 16));
        Static_Write(dev, a + 2, static_cast<std::uint16_t>(rec.m_uValue));
        return 0;
    case E_DSP_LONG_READ:
        rec.m_uValue = (std::uint32_t{Static_Read(dev, a)} << 16) | Static_Read(dev, a + 2);
        return 0;
    case E_DSP_RESET:
        // Only device 0 is affected; releasing the reset leaves the stage Plain until the kernel
        // is started again.
        if (dev == 0) {
            g_inReset = rec.m_uValue != 0;
            if (g_inReset) g_stage = Stage::Plain;
        }
        SimBoard_Note("dsp_reset device=%d on=%d", dev, rec.m_uValue != 0 ? 1 : 0);
        return 0;
    case E_DSP_SHORT_BLOCK_WRITE: {
        const std::uint16_t* buffer = Static_Block(rec);
        if (buffer == nullptr) return -1;
        // Up to kWindowWords words, each written through Static_Write so writes that land on rings
        // or registers act as they arrive.
        for (std::uint32_t i = 0; i < rec.m_uCount; ++i) Static_Write(dev, rec.m_uBlockAddress + 2 * i, buffer[i]);
        return 0;
    }
    case E_DSP_SHORT_BLOCK_READ: {
        std::uint16_t* buffer = Static_Block(rec);
        if (buffer == nullptr) return -1;
        // An absent DSP fills the buffer with kNoDsp.
        for (std::uint32_t i = 0; i < rec.m_uCount; ++i) buffer[i] = Static_Read(dev, rec.m_uBlockAddress + 2 * i);
        return 0;
    }
    default:
        // Any other request code fails with ENOTTY.
        errno = ENOTTY;
        return -1;
    }
}

// True for the verbs SimDsp_Command answers.
bool SimDsp_Handles(std::string_view verb)
{
    return verb == "fault" || verb == "event" || verb == "chan" || verb == "counter" || verb == "trace" ||
           verb == "advance" || verb == "running";
}

// An empty why means success and gives "ok"; any other text becomes "error: " and that text.
std::size_t SimDsp_Command(std::string_view verb, std::string_view args, char* reply, std::size_t reply_size)
{
    const char* why = "";
    if (verb == "fault") why = Static_Fault(args);
    else if (verb == "event") why = Static_EventCommand(args);
    else if (verb == "chan") return Static_Chan(args, reply, reply_size);
    else if (verb == "counter") return Static_Reply(reply, reply_size, "requests=%llu", static_cast<unsigned long long>(g_requests));
    else if (verb == "running")
        return Static_Reply(reply, reply_size, "%s",
                            g_stage != Stage::Running ? "no" : g_openedChannels > 0 ? "yes" : "not set up");
    else if (verb == "trace") {
        std::string_view m = SimBoard_Word(args);
        if (m == "off") g_trace = 0;
        else if (m == "host") g_trace = 1;
        else if (m == "all") g_trace = 2;
        else why = "trace takes off, host or all";
    } else if (verb == "advance") {
        int ms = 0;
        // Any value from 0 to INT32_MAX is accepted; the offset takes effect at the next tick.
        if (!SimBoard_Number(SimBoard_Word(args), ms)) why = "advance takes milliseconds";
        else g_advanceUs += std::int64_t{ms} * 1000;
    }
    if (*why) return Static_Reply(reply, reply_size, "error: %s", why);
    return Static_Reply(reply, reply_size, "ok");
}

// Reads any mapped word directly, with no device or presence check and no side effects.
std::uint16_t SimDsp_Peek(std::uint32_t address)
{
    std::uint16_t* w = Static_Word(address);
    return w ? *w : kNoDsp;
}

// The same counter the "counter" command reports.
std::uint64_t SimDsp_Requests() { return g_requests; }
