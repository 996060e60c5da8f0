/*
 * Reads and compares the text of received SIP messages without copying it: every helper works on
 * string_view slices of the caller's buffer and returns slices, numbers or flags. Lines are cut at
 * CR, header values start after the first colon, and letters are folded only in the ASCII range.
 * The number readers reject any non-digit and bound their value, so overlong or signed input gives
 * a fixed error result instead of a wrapped number.
 */
#include "sip_text.h"

namespace {

// Texts are compared as if they ended at 199 characters, the width of every stored line.
constexpr std::size_t kCompareMax = 199;

// Only a to z are folded; bytes above 127 compare as they are.
unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

// Nine digits always fit an int; a tenth could overflow it.
constexpr std::size_t kAtoiMaxDigits = 9;

}  // namespace

CutLine Decode_GetLine(std::string_view text)
{
    CutLine cut;
    std::size_t cr = text.find('\r');
    if (text.empty() || cr == std::string_view::npos) {
        cut.line = text;
        return cut;
    }
    cut.line = text.substr(0, cr);
    std::size_t next = cr + 1;
    // For "a\r\nb" the CR is at 1, so next starts at 3 ("b"); for "a\r" next is empty but has_next
    // is still true.
    if (next < text.size()) ++next;   // whatever follows the CR is taken to be its LF
    cut.next = text.substr(next);
    cut.has_next = true;
    return cut;
}

int Decode_HeaderValue(std::string_view line, std::string_view& value)
{
    if (line.empty()) return -1;
    std::size_t colon = line.find(':');
    value = colon == std::string_view::npos ? line : skip_blanks(line.substr(colon + 1));
    return 1;
}

int Sip_Strncasecmp(std::string_view a, std::string_view b, std::size_t n)
{
    if (a.size() > kCompareMax) a = a.substr(0, kCompareMax);
    if (b.size() > kCompareMax) b = b.substr(0, kCompareMax);
    // A shorter text reads as if padded with zero bytes, so "AB" against "ABC" with n 3 gives 0 -
    // 'C', a negative result.
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char ca = i < a.size() ? fold(static_cast<unsigned char>(a[i])) : 0;
        unsigned char cb = i < b.size() ? fold(static_cast<unsigned char>(b[i])) : 0;
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

int Sip_Atoi(std::string_view text)
{
    // Ten characters are refused even when the value is small: "0000000001" gives 0.
    if (text.empty() || text.size() > kAtoiMaxDigits) return 0;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

int Sip_Atoi_Max(std::string_view text, int max)
{
    if (text.empty()) return -1;
    long long value = 0;   // never above max * 10 + 9: it cannot overflow
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
        // Leading zeros never exceed max, so "000123" with max 200 gives 123.
        if (value > max) return -1;
    }
    return static_cast<int>(value);
}

std::uint64_t Sip_Digest(std::string_view text, std::uint64_t h)
{
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

int Sip_Atoi_Port(std::string_view text)
{
    const int port = Sip_Atoi_Max(text, 65535);
    // A read error (-1) and an explicit 0 both end as 0.
    return port >= 1 ? port : 0;
}

bool Sip_Media_Type_Is(std::string_view value, std::string_view type, std::string_view subtype)
{
    const auto trimmed = [](std::string_view t) {
        const std::size_t first = t.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return std::string_view();
        return t.substr(first, t.find_last_not_of(" \t\r\n") - first + 1);
    };
    // For "Application / SDP;x" the slice is "Application / SDP", trimmed to "Application" and
    // "SDP", which matches application/sdp.
    const std::string_view range = value.substr(0, find_first_of_or_end(value, ";"));
    const std::size_t slash = range.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view t = trimmed(range.substr(0, slash)), sub = trimmed(range.substr(slash + 1));
    return t.size() == type.size() && Sip_Prefix(t, type) && sub.size() == subtype.size() && Sip_Prefix(sub, subtype);
}

std::size_t Sip_Copy_Quoted(std::string_view src, char* dst, std::size_t dst_size)
{
    std::size_t taken = 0;
    std::size_t written = 0;
    int quotes = 0;
    bool closed = false;
    for (char c : src) {
        if (c == '"') {
            if (++quotes == 2) {
                closed = true;
                break;
            }
            continue;
        }
        // Characters before the first quote are taken and copied too; taken keeps counting after
        // dst is full.
        ++taken;
        if (dst != nullptr && written + 1 < dst_size) dst[written++] = c;
    }
    if (dst != nullptr && dst_size > 0) dst[written] = '\0';
    return closed ? taken : 0;
}
