// The text writers' buffer: its decimal and hex digits read against printf's over the
// edges of each digit count and width, JSON strings with every kind of byte escaped, and
// the bytes kept as the buffer grows from nothing.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "sim/core/text_buffer.h"

namespace {

std::string printed(const char* format, auto... args) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// Values at the edges of each decimal and hex digit count.
std::vector<std::uint64_t> edge_values() {
    std::vector<std::uint64_t> v = {0, 1, 7, 0xFFFFFFFFull, std::numeric_limits<std::uint64_t>::max()};
    for (std::uint64_t p = 10; p <= 1'000'000'000'000'000'000ull; p *= 10) v.insert(v.end(), {p - 1, p, p + 1});
    for (unsigned s = 4; s < 64; s += 4) v.insert(v.end(), {(1ull << s) - 1, 1ull << s});
    return v;
}

TEST(TextBuffer, DecimalAndHexAsPrintfWritesThem) {
    for (const std::uint64_t v : edge_values()) {
        SCOPED_TRACE(v);
        const auto u = static_cast<unsigned long long>(v);
        const auto s = static_cast<long long>(v);
        sim::TextBuffer b(0);
        b.dec(v).put(' ').dec(static_cast<std::int64_t>(v)).put(' ').dec(-static_cast<std::int64_t>(v & 0x7FFFFFFF));
        EXPECT_EQ(b.view(), printed("%llu %lld %lld", u, s, -static_cast<long long>(v & 0x7FFFFFFF)));
        for (int width : {0, 1, 2, 3, 6, 8, 16, 22}) {
            SCOPED_TRACE(width);
            b.clear();
            b.hex(v, width).put(' ').dec(v, width);
            EXPECT_EQ(b.view(), printed("%0*llX %0*llu", width, u, width, u));
        }
    }
    // The narrow types print as numbers, not characters.
    sim::TextBuffer b;
    b.dec(std::uint8_t{65}).put(',').dec(std::int8_t{-128}).put(',').dec(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(b.view(), "65,-128,-9223372036854775808");
}

TEST(TextBuffer, JsonStringsEscapeWhatJsonMust) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", R"("")"},
        {"spi3", R"("spi3")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\0\x01\x1f \x7e\x7f\x80\xab\xff", 9), R"("\u0000\u0001\u001f ~\u007f\u0080\u00ab\u00ff")"},
        {"x\x1b[0m", R"("x\u001b[0m")"},
    };
    for (const auto& c : cases) {
        sim::TextBuffer b(1);
        b.put('>').json_string(c.in);
        EXPECT_EQ(b.view(), std::string(">") + c.out);
    }
}

TEST(TextBuffer, KeepsItsBytesAsItGrows) {
    sim::TextBuffer b(0);
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        const std::string piece = std::to_string(i) + (i % 7 ? "," : "\n");
        b.dec(i).put(i % 7 ? ',' : '\n');
        expected += piece;
    }
    EXPECT_EQ(b.view(), expected);
    b.drop(2);
    EXPECT_EQ(b.view(), expected.substr(0, expected.size() - 2));
    b.drop(expected.size());
    EXPECT_TRUE(b.empty());
    b.put(std::string(100'000, 'x'));
    EXPECT_EQ(b.view(), std::string(100'000, 'x'));
}

}  // namespace
