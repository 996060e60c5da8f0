// kept_text.h — a text a table keeps from a message of any length (the media lines of a
// session), held whole at its own size instead of cut to a field.
// A slot is cleared and refilled call after call, so the text keeps the room it has when it is
// cleared or overwritten: once a leg or a call channel has served a usual call, the next ones
// allocate nothing. Room beyond kKeptRoom is given back when the text is cleared, so one long
// description does not hold memory in every slot it passed through.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

class KeptText {
public:
    static constexpr std::size_t kKeptRoom = 512;

    KeptText() = default;
    KeptText(const KeptText& other) { assign(other.view()); }
    // Copies rather than takes the other's buffer, so that "slot = Record{}" keeps the slot's room.
    KeptText& operator=(const KeptText& other)
    {
        if (this != &other) assign(other.view());
        return *this;
    }
    KeptText& operator=(KeptText&& other) noexcept
    {
        if (this != &other) assign(other.view());
        return *this;
    }
    ~KeptText() = default;

    void assign(std::string_view text)
    {
        if (text.size() <= kKeptRoom && s_.capacity() > kKeptRoom) {
            std::string fresh(text);   // text may lie inside the room given back
            s_.swap(fresh);
            return;
        }
        s_.assign(text.data(), text.size());
    }
    void append(std::string_view text) { s_.append(text.data(), text.size()); }
    void clear() { assign({}); }

    std::string_view view() const { return s_; }
    const char* c_str() const { return s_.c_str(); }
    bool empty() const { return s_.empty(); }
    std::size_t size() const { return s_.size(); }

private:
    std::string s_;
};

// A kept text takes its source whole. Returns its length.
inline std::size_t copy_text(KeptText& dst, std::string_view src)
{
    dst.assign(src);
    return src.size();
}
