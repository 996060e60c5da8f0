// sip_text.cpp — raw looks at received texts, random tokens, the clock and number reading.
#include "sip_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "board.h"   // monotonic_us

namespace {
// Compares ASCII letters without regard to case; strings of different lengths differ at once, and
// no other byte is folded.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Strips blanks and tabs from both ends, and the CR of a CRLF line ending from the back; blanks
// inside are kept.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}
}  // namespace

std::string_view Sip_Raw_Header(std::string_view text, std::string_view name, int index)
{
    // A text with no newline has no header section, so the result is empty.
    size_t pos = text.find('\n');   // skip the start line
    while (pos != std::string_view::npos && pos + 1 < text.size()) {
        size_t start = pos + 1;
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.empty() || line == "\r") break;   // end of the header section
        size_t colon = line.find(':');
        // index counts down only on lines of that name: index 1 passes the first match and returns
        // the second.
        if (colon != std::string_view::npos && same_name(trim(line.substr(0, colon)), name) && index-- == 0)
            return trim(line.substr(colon + 1));
        pos = end;
    }
    return {};
}

std::string_view Sip_Raw_Body(std::string_view text)
{
    // CRLF CRLF is looked for first, then a bare LF LF; with neither, the body is empty.
    size_t p = text.find("\r\n\r\n");
    if (p != std::string_view::npos) return text.substr(p + 4);
    p = text.find("\n\n");
    if (p != std::string_view::npos) return text.substr(p + 2);
    return {};
}

namespace {
std::mt19937& random_source()
{
    // Seeded once, on the first call, from the wall-clock seconds mixed with a constant.
    static std::mt19937 gen(static_cast<unsigned>(std::time(nullptr)) ^ 0x5a17u);
    return gen;
}
}  // namespace

void Sip_Random_Token(char* out, int size, int digits)
{
    static const char hex[] = "0123456789abcdef";
    if (size <= 0) return;
    // At most size-1 digits, leaving room for the NUL: size 17 with 10 digits gives 10, size 5
    // gives 4.
    int n = digits < size - 1 ? digits : size - 1;
    for (int i = 0; i < n; ++i) out[i] = hex[random_source()() & 15u];
    out[n] = '\0';
}

int Sip_Random_Upto(int n)
{
    if (n <= 0) return 0;
    return static_cast<int>(random_source()() % static_cast<unsigned>(n + 1));
}

unsigned long long Sip_Hash(std::string_view s, unsigned long long h)
{
    // FNV-1a: each byte is XORed in, then multiplied by the 64-bit prime, wrapping; passing an
    // earlier result as h chains pieces.
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

long long Sip_Now_Ms() { return monotonic_us() / 1000; }

int Sip_Read_Number(std::string_view s)
{
    if (s.empty()) return -1;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
        // Checked after each digit, so "2147483648" gives -1 before any int overflow.
        if (v > 2147483647LL) return -1;
    }
    return static_cast<int>(v);
}
