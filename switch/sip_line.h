// sip_line.h — texts of SIP messages at their own length: a field of a decoded message (a view
// into the text the decoder wrote for that message), the memory a decoded message keeps its
// texts in, and a line kept past its datagram (a leg's Vias, a registration's Contact, an
// answer kept for copies of its request). No size but the datagram's bounds any of them.
#pragma once
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "composer.h"

// A field of a decoded message: terminated text (s, never null; "" when absent) in the memory
// of its message, valid as long as that message is and until it is decoded anew.
struct SipText {
    const char* s = "";
    std::size_t n = 0;
    std::string_view view() const { return {s, n}; }
    bool empty() const { return n == 0; }
    std::size_t size() const { return n; }
    void clear() { *this = SipText{}; }
};

// Where a decoded message keeps its texts: one block sized from the datagram, taken again for the
// next datagram decoded into the same message, and further blocks only when a message writes
// more than the first holds (its compact names written long, say). A text put here never moves
// while the message lives, so the fields that view it stay valid.
class SipArena {
public:
    SipArena() = default;
    SipArena(SipArena&& other) noexcept;
    // Assigning an empty message (msg = {}) empties this one and keeps its first block for the
    // next datagram; assigning a filled one takes its blocks, and its fields stay valid.
    SipArena& operator=(SipArena&& other) noexcept;
    SipArena(const SipArena&) = delete;
    SipArena& operator=(const SipArena&) = delete;
    ~SipArena();

    // Before the first text of a datagram: the first block holds at least size bytes.
    void reserve(std::size_t size);
    // Room for up to size bytes and a terminator at the top; write, then commit what was written.
    char* open(std::size_t size);
    SipText commit(std::size_t length);
    // A terminated copy of text.
    SipText put(std::string_view text);
    // Reopens t to write up to more bytes after it: its start, with t kept; the caller commits
    // t's length and what it wrote. Where t is not the last text put, or its block lacks the
    // room, a copy of t is opened at the top instead. Null when no memory could be had.
    char* reopen(const SipText& t, std::size_t more);
    // The block a text that ends at the top stands in can take more bytes after it: its end.
    bool at_top(const SipText& t) const;
    std::size_t room() const;

private:
    struct Block;
    void clear();
    Block* first_ = nullptr;
    Block* last_ = nullptr;
};

// A line kept past the datagram it came in, at its own length (on the heap): s is terminated
// text, "" when empty. A table slot that keeps none costs one pointer.
class SipLine {
public:
    const char* s = "";

    SipLine() = default;
    explicit SipLine(std::string_view text) { assign(text); }
    SipLine(const SipLine& other) { assign(other.view()); }
    SipLine(SipLine&& other) noexcept : s(other.s), n_(other.n_) { other.s = "", other.n_ = 0; }
    SipLine& operator=(const SipLine& other)
    {
        if (this != &other) assign(other.view());
        return *this;
    }
    SipLine& operator=(SipLine&& other) noexcept;
    SipLine& operator=(std::string_view text)
    {
        assign(text);
        return *this;
    }
    SipLine& operator=(const SipText& text)
    {
        assign(text.view());
        return *this;
    }
    ~SipLine() { release(); }

    std::string_view view() const { return {s, n_}; }
    bool empty() const { return n_ == 0; }
    std::size_t size() const { return n_; }
    void clear() { release(); }
    // false when the memory for it could not be had (the line is then empty).
    bool assign(std::string_view text);

private:
    void release();
    std::size_t n_ = 0;
};

// The bounded copies of text.h, for kept lines: whole, whatever the length. The length kept.
inline std::size_t copy_text(SipLine& dst, std::string_view src)
{
    dst.assign(src);
    return dst.size();
}

// The buffer of a SipLineComposer, made before the composer that writes into it.
struct SipLineBuffer {
    std::unique_ptr<char[]> bytes;
    std::size_t bytes_size = 0;
};

// Composes a kept line: anew, or extending it (extend) by up to room bytes. The pieces go into a
// buffer of the composer's own, and the line takes what was written when the composer goes; one
// that did not fit leaves a line composed anew empty and an extended one as it was, never cut.
class SipLineComposer : private SipLineBuffer, public Composer {
public:
    SipLineComposer(SipLine& line, std::size_t room, bool extend = false)
        : SipLineBuffer{std::unique_ptr<char[]>(new (std::nothrow) char[(extend ? line.size() : 0) + room + 1]),
                        (extend ? line.size() : 0) + room + 1},
          Composer(bytes.get(), bytes ? bytes_size : 0), line_(line), extend_(extend)
    {
        if (extend) raw(line.view());
    }
    SipLineComposer(const SipLineComposer&) = delete;
    SipLineComposer& operator=(const SipLineComposer&) = delete;
    ~SipLineComposer()
    {
        if (ok()) line_.assign(view());
        else if (!extend_) line_.clear();
    }

private:
    SipLine& line_;
    bool extend_;
};
