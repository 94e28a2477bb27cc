// A growable byte buffer the text writers append to (trace lines, radio log lines): kept
// and reused line after line, so a line costs no allocation, with decimal, hex and JSON
// string appenders that write straight into it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace sim {

class TextBuffer {
public:
    explicit TextBuffer(std::size_t capacity = 256) { grow(capacity); }
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_.get(), size_}; }
    std::string str() const { return std::string(view()); }
    void clear() { size_ = 0; }
    // Drops the last n bytes (at most all of them).
    void drop(std::size_t n) { size_ -= n < size_ ? n : size_; }

    TextBuffer& put(char c) {
        *room(1) = c;
        ++size_;
        return *this;
    }
    TextBuffer& put(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        size_ += s.size();
        return *this;
    }
    // Decimal, as printf's %llu or %lld writes it.
    template <typename T>
        requires std::is_integral_v<T>
    TextBuffer& dec(T v) {
        if constexpr (std::is_signed_v<T>) {
            if (v < 0) {
                put('-');
                return dec_digits(0 - static_cast<std::uint64_t>(v), 0);
            }
        }
        return dec_digits(static_cast<std::uint64_t>(v), 0);
    }
    // At least `width` digits, zeros in front (%0*llu).
    TextBuffer& dec(std::uint64_t v, int width) { return dec_digits(v, width); }
    // Upper-case hex digits, at least `digits` of them, zeros in front (%0*llX).
    TextBuffer& hex(std::uint64_t v, int digits);
    // s as a JSON string in quotes: '"' and '\' escaped, \n \r \t as such, other bytes
    // outside printable ASCII as \u00xx, so the text stays valid JSON whatever s holds.
    TextBuffer& json_string(std::string_view s) {
        put('"');
        json_chars(s);
        return put('"');
    }
    // The inside of json_string(s), without the quotes.
    TextBuffer& json_chars(std::string_view s);

private:
    // Room for n more bytes at the end.
    char* room(std::size_t n) {
        if (cap_ - size_ < n) grow(n);
        return data_.get() + size_;
    }
    void grow(std::size_t n);
    TextBuffer& dec_digits(std::uint64_t v, int width);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0, cap_ = 0;
};

}  // namespace sim
