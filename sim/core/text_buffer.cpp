/*
 * Formats numbers and JSON text straight into the buffer's storage. Each number appender works out
 * its exact length first, reserves it with room(), fills it from the last digit backwards and only
 * then advances size_. A pointer from room() holds only until the next reservation, because grow()
 * may replace the storage.
 */
#include "sim/core/text_buffer.h"

#include <bit>

namespace sim {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// "00" "01" ... "99": two decimal digits at a time.
constexpr auto kDigitPairs = [] {
    struct Pairs {
        char c[200];
    } p{};
    for (int i = 0; i < 100; ++i) {
        p.c[2 * i] = static_cast<char>('0' + i / 10);
        p.c[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return p;
}();

constexpr auto kPowersOf10 = [] {
    struct Powers {
        std::uint64_t p[20];
    } t{};
    std::uint64_t p = 1;
    // The last entry is 10^19, the largest power that fits in 64 bits; the multiplication after it
    // wraps and is not stored.
    for (auto& x : t.p) x = p, p *= 10;
    return t;
}();

int decimal_digits(std::uint64_t v) {
    v |= 1;  // 0 has one digit, as 1 has
    // 1233 / 4096 is just above log10(2): t is the digit count or one less.
    const int t = (std::bit_width(v) * 1233) >> 12;
    // Both 999 and 1000 are 10 bits wide and give t = 3; the table comparison then yields 3 and 4
    // digits. At 64 bits t is 19, the table's last index.
    return t + (v >= kPowersOf10.p[t] ? 1 : 0);
}

int hex_digits(std::uint64_t v) {
    int n = 1;
    while (v >= 16) v >>= 4, ++n;
    return n;
}

}  // namespace

void TextBuffer::grow(std::size_t n) {
    // Doubling needs a nonzero start. A buffer of 256 holding 250 bytes grows to 512 for 10 more.
    std::size_t cap = cap_ < 16 ? 16 : cap_;
    while (cap - size_ < n) cap *= 2;
    auto data = std::make_unique<char[]>(cap);
    if (size_) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    cap_ = cap;
}

TextBuffer& TextBuffer::dec_digits(std::uint64_t v, int width) {
    const int digits = decimal_digits(v);
    const int n = width > digits ? width : digits;
    char* const start = room(static_cast<std::size_t>(n));
    char* p = start + n;
    // Takes two digits per division: 12345 writes 45, then 23, then the single 1. The digit count
    // must be exact, or p would pass start.
    while (v >= 100) {
        const auto pair = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        *--p = kDigitPairs.c[pair + 1];
        *--p = kDigitPairs.c[pair];
    }
    if (v >= 10) {
        const auto pair = static_cast<unsigned>(v) * 2;
        *--p = kDigitPairs.c[pair + 1];
        *--p = kDigitPairs.c[pair];
    } else {
        *--p = static_cast<char>('0' + v);
    }
    while (p > start) *--p = '0';
    size_ += static_cast<std::size_t>(n);
    return *this;
}

TextBuffer& TextBuffer::hex(std::uint64_t v, int digits) {
    const int needed = hex_digits(v);
    const int n = digits > needed ? digits : needed;
    char* const start = room(static_cast<std::size_t>(n));
    // The loop runs on the length, not the value, so an exhausted v supplies the leading zeros:
    // 0x1F with 4 digits gives 001F.
    for (char* p = start + n; p > start; v >>= 4) *--p = kHexUpper[v & 0xF];
    size_ += static_cast<std::size_t>(n);
    return *this;
}

// s must not view this buffer, since growing frees the storage it would point to.
TextBuffer& TextBuffer::json_chars(std::string_view s) {
    std::size_t run = 0;  // start of the bytes that go out as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') continue;
        // Flushes the plain bytes gathered before this one, then restarts the run after it.
        put(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '\t': put("\\t"); break;
        default: {
            char* p = room(6);
            std::memcpy(p, "\\u00", 4);
            p[4] = kHexLower[c >> 4];
            p[5] = kHexLower[c & 0xF];
            size_ += 6;
        }
        }
    }
    return put(s.substr(run));
}

}  // namespace sim
