/*
 * Keeps the texts of decoded messages in a chain of malloc'd blocks, and kept lines in heap copies
 * of their own. A text is written in two steps: open finds room for its bytes and a terminator at
 * the top of the last block, then commit terminates it and advances that block's used count. put
 * does both steps for a copy, and reopen lets the last text grow in place. reserve runs before a
 * datagram's first text and leaves one block sized to what the previous message took.
 */
#include "sip_line.h"

#include <cstdlib>

// A header followed by its bytes: each block is allocated as sizeof(Block) plus size. used counts
// the written bytes, each text's terminator included.
struct SipArena::Block {
    Block* next;
    std::size_t size;   // bytes of data
    std::size_t used;
    char data[1];
};

namespace {

constexpr std::size_t kFirstBlockMin = 4096;   // a REGISTER or a plain call's messages, normalized

}  // namespace

SipArena::SipArena(SipArena&& other) noexcept : first_(other.first_), last_(other.last_)
{
    other.first_ = other.last_ = nullptr;
}

SipArena& SipArena::operator=(SipArena&& other) noexcept
{
    if (this == &other) return *this;
    if (other.first_ == nullptr) {
        // An empty message assigned: the first block stays for the next datagram.
        Block* keep = first_;
        if (keep != nullptr) {
            for (Block* b = keep->next; b != nullptr;) {
                Block* next = b->next;
                std::free(b);
                b = next;
            }
            keep->next = nullptr;
            keep->used = 0;
        }
        last_ = keep;
        return *this;
    }
    // Otherwise this arena's blocks are freed before other's are taken, and other is left empty so
    // its destructor frees nothing.
    clear();
    first_ = other.first_;
    last_ = other.last_;
    other.first_ = other.last_ = nullptr;
    return *this;
}

SipArena::~SipArena() { clear(); }

void SipArena::clear()
{
    for (Block* b = first_; b != nullptr;) {
        Block* next = b->next;
        std::free(b);
        b = next;
    }
    first_ = last_ = nullptr;
}

void SipArena::reserve(std::size_t size)
{
    if (size < kFirstBlockMin) size = kFirstBlockMin;
    // A single empty block that is already big enough needs no work.
    if (first_ != nullptr && first_->next == nullptr && first_->used == 0 && first_->size >= size) return;
    // A message that outgrew its first block: the next datagram gets one block of what it took.
    std::size_t taken = 0;
    // taken sums the used bytes of every block. Blocks using 4000 and 1500 give 5500, which beats
    // the 4096 minimum, so one 5500-byte block replaces them.
    for (Block* b = first_; b != nullptr; b = b->next) taken += b->used;
    if (taken > size) size = taken;
    // When the first block alone is big enough, assigning an empty arena drops the others and
    // empties it.
    if (first_ != nullptr && first_->size >= size) {
        *this = SipArena{};
        return;
    }
    clear();
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (b == nullptr) return;   // open() asks again, block by block
    b->next = nullptr;
    b->size = size;
    b->used = 0;
    first_ = last_ = b;
}

std::size_t SipArena::room() const { return last_ == nullptr ? 0 : last_->size - last_->used; }

char* SipArena::open(std::size_t size)
{
    // A text needs size+1 bytes for its terminator. A new block has at least kFirstBlockMin bytes,
    // so small texts share blocks while a larger text gets a block of exactly its size.
    if (last_ == nullptr || room() < size + 1) {
        const std::size_t want = size + 1 > kFirstBlockMin ? size + 1 : kFirstBlockMin;
        auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + want));
        if (b == nullptr) return nullptr;
        b->next = nullptr;
        b->size = want;
        b->used = 0;
        if (last_ == nullptr) first_ = b;
        else last_->next = b;
        last_ = b;
    }
    // Nothing is marked used until commit, so a second open before commit returns the same place.
    return last_->data + last_->used;
}

SipText SipArena::commit(std::size_t length)
{
    char* at = last_->data + last_->used;
    at[length] = '\0';
    last_->used += length + 1;
    return SipText{at, length};
}

SipText SipArena::put(std::string_view text)
{
    // An empty text takes no memory and views the default literal.
    if (text.empty()) return {};
    char* at = open(text.size());
    if (at == nullptr) return {};
    std::memcpy(at, text.data(), text.size());
    return commit(text.size());
}

char* SipArena::reopen(const SipText& t, std::size_t more)
{
    // In place, t's bytes and terminator go back to the block, and the caller's commit takes them
    // again. The n+1 bytes given back, added to room() >= more, cover the new terminator.
    if (at_top(t) && room() >= more) {
        last_->used -= t.n + 1;
        return const_cast<char*>(t.s);
    }
    char* at = open(t.n + more);
    if (at != nullptr && t.n > 0) std::memcpy(at, t.s, t.n);
    return at;
}

bool SipArena::at_top(const SipText& t) const
{
    return last_ != nullptr && !t.empty() && t.s + t.n + 1 == last_->data + last_->used;
}

SipLine& SipLine::operator=(SipLine&& other) noexcept
{
    if (this != &other) {
        release();
        s = other.s;
        n_ = other.n_;
        other.s = "";
        other.n_ = 0;
    }
    return *this;
}

bool SipLine::assign(std::string_view text)
{
    if (text.empty()) {
        release();
        return true;
    }
    // Assigning a line its own view changes nothing.
    if (text.data() == s && text.size() == n_) return true;
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) {
        release();
        return false;
    }
    std::memcpy(copy, text.data(), text.size());   // text may be a part of this very line
    copy[text.size()] = '\0';
    release();
    s = copy;
    n_ = text.size();
    return true;
}

void SipLine::release()
{
    // Only a line of some length owns its text: an empty one views a literal.
    if (n_ > 0) std::free(const_cast<char*>(s));
    s = "";
    n_ = 0;
}
