// The console's formatter (src/console_format.h) against the host C library's snprintf:
// a generated table of every conversion, flag, width, precision and length modifier it
// converts, over values at the edges of each type, in the console's 128-byte buffer and
// in buffers that cut the text; then, as rows of expected text, what it leaves
// unconverted (64-bit integers go out as written, floating point and %n print nothing),
// where snprintf is no oracle.
//
// On the board int, long, size_t, ptrdiff_t and pointers are 32 bits. The host passes
// long, size_t, ptrdiff_t and pointers in 64-bit slots, of which the formatter reads the
// low 32 bits (x86-64 and AArch64 alike), so every such value here lies in 32-bit range
// and prints the same on both.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "src/console_format.h"

namespace {

constexpr std::size_t kConsoleBuffer = 128;  // the console's: 127 characters and the NUL
constexpr std::size_t kMargin = 8;           // bytes after the buffer that must stay as they were

// The whole buffer (and the margin after it), pre-filled alike for both formatters, so a
// stray write or a missing NUL shows as well as a wrong character.
std::string ours(std::size_t size, const char* fmt, ...) {
    std::string buffer(size + kMargin, '\x55');
    va_list args;
    va_start(args, fmt);
    format(buffer.data(), size, fmt, args);
    va_end(args);
    return buffer;
}

std::string theirs(std::size_t size, const char* fmt, ...) {
    std::string buffer(size + kMargin, '\x55');
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer.data(), size, fmt, args);
    va_end(args);
    return buffer;
}

// The visible text of a buffer, for messages.
std::string text(const std::string& buffer) { return buffer.substr(0, buffer.find('\0')); }

// Mismatches of a table, reported together: their count and the first few.
class Differences {
public:
    template <typename... Args>
    void check(std::size_t size, const std::string& fmt, Args... args) {
        ++checked_;
        const std::string a = ours(size, fmt.c_str(), args...);
        const std::string b = theirs(size, fmt.c_str(), args...);
        if (a == b) return;
        if (shown_.size() < 20)
            shown_.push_back("\"" + fmt + "\" in " + std::to_string(size) + " bytes: ours \"" + text(a) +
                             "\", snprintf \"" + text(b) + "\"");
        ++failed_;
    }
    // A directive with an optional * width and * precision before its value.
    template <typename T>
    void check_star(std::size_t size, const std::string& fmt, bool star_width, int width, bool star_precision,
                    int precision, T value) {
        if (star_width && star_precision) check(size, fmt, width, precision, value);
        else if (star_width) check(size, fmt, width, value);
        else if (star_precision) check(size, fmt, precision, value);
        else check(size, fmt, value);
    }
    void expect_none() const {
        EXPECT_GT(checked_, 0U) << "no directive checked";
        std::string list;
        for (const auto& s : shown_) list += "  " + s + "\n";
        EXPECT_EQ(failed_, 0U) << failed_ << " of " << checked_ << " directives differ, among them:\n" << list;
    }

private:
    std::size_t checked_ = 0, failed_ = 0;
    std::vector<std::string> shown_;
};

// Every subset of the flag characters, in one order.
std::vector<std::string> flag_sets(const std::string& chars) {
    std::vector<std::string> sets;
    for (unsigned mask = 0; mask < (1U << chars.size()); ++mask) {
        std::string s;
        for (std::size_t i = 0; i < chars.size(); ++i)
            if ((mask & (1U << i)) != 0) s += chars[i];
        sets.push_back(s);
    }
    return sets;
}

// Field widths and precisions: none, digits, and * with an argument of either sign.
struct Star {
    const char* text;
    int argument;  // for "*" and ".*"
};
const Star kWidths[] = {{"", 0}, {"1", 0}, {"7", 0}, {"12", 0}, {"*", 9}, {"*", -9}};
const Star kPrecisions[] = {{"", 0}, {".", 0}, {".0", 0}, {".1", 0}, {".4", 0}, {".11", 0}, {".*", 3}, {".*", -1}};

template <typename T>
void integers(Differences& d, const std::string& flags_of, const char* length, char conversion,
              const std::vector<T>& values) {
    for (const auto& flags : flag_sets(flags_of))
        for (const Star& w : kWidths)
            for (const Star& p : kPrecisions)
                for (const T v : values) {
                    const std::string fmt = "[%" + flags + w.text + p.text + length + conversion + "]";
                    d.check_star(kConsoleBuffer, fmt, *w.text == '*', w.argument, std::string_view(p.text) == ".*", p.argument, v);
                }
}

const std::vector<int> kSigned = {INT_MIN, -32769, -129, -1, 0, 1, 127, 200, 0x1234, 32768, INT_MAX};
const std::vector<unsigned> kUnsigned = {0, 1, 7, 8, 255, 256, 0xFFFF, 0x10000, 0x89ABCDEF, UINT_MAX};

template <typename To, typename From>
std::vector<To> widened(const std::vector<From>& values) {
    std::vector<To> out;
    for (const From v : values) out.push_back(static_cast<To>(v));
    return out;
}

TEST(ConsoleFormatter, IntegersAsSnprintf) {
    Differences d;
    // hh and h take an int and print it as char or short: the values run past both.
    for (const char* length : {"", "hh", "h"}) {
        for (const char c : {'d', 'i'}) integers(d, "-0+ ", length, c, kSigned);
        integers(d, "-0+ ", length, 'u', kUnsigned);
        for (const char c : {'o', 'x', 'X'}) integers(d, "-0+ #", length, c, kUnsigned);
    }
    // l, z and t: 32 bits on the board, the argument's type on the host.
    for (const char c : {'d', 'i'}) {
        integers(d, "-0+ ", "l", c, widened<long>(kSigned));
        integers(d, "-0+ ", "z", c, widened<ssize_t>(kSigned));
        integers(d, "-0+ ", "t", c, widened<std::ptrdiff_t>(kSigned));
    }
    for (const char c : {'u', 'o', 'x', 'X'}) {
        const std::string flags = c == 'u' ? "-0+ " : "-0+ #";
        integers(d, flags, "l", c, widened<unsigned long>(kUnsigned));
        integers(d, flags, "z", c, widened<std::size_t>(kUnsigned));
        integers(d, flags, "t", c, widened<std::size_t>(kUnsigned));
    }
    d.expect_none();
}

TEST(ConsoleFormatter, CharactersStringsPointersAsSnprintf) {
    Differences d;
    for (const auto& flags : flag_sets("-"))
        for (const Star& w : kWidths) {
            const bool sw = *w.text == '*';
            for (const int c : {int{'A'}, int{' '}, int{'~'}, 0xC8, 0})  // 0: a NUL in the text
                d.check_star(kConsoleBuffer, "[%" + flags + w.text + "c]", sw, w.argument, false, 0, c);
            for (const unsigned long p : {0x1UL, 0x0800'0000UL, 0x2000'3FFCUL, 0xFFFF'FFFFUL})
                d.check_star(kConsoleBuffer, "[%" + flags + w.text + "p]", sw, w.argument, false, 0,
                             reinterpret_cast<void*>(p));
            for (const Star& p : kPrecisions)
                for (const char* s : {"", "a", "hello", "a somewhat longer text"})
                    d.check_star(kConsoleBuffer, "[%" + flags + w.text + p.text + "s]", sw, w.argument,
                                 std::string_view(p.text) == ".*", p.argument, s);
        }
    d.check(kConsoleBuffer, "100%% [%%] %%%d", 5);
    d.check(kConsoleBuffer, "plain text, no directive");
    d.check(kConsoleBuffer, "");
    // The firmware's own lines, with the arguments in the order they go.
    d.check(kConsoleBuffer, "                    reg %2x = %2x  expected %2x    FAILED", 0x3D, 0x16, 0x12);
    d.check(kConsoleBuffer, "    w(%04x)  = %4x ", 0x8104, 0x1A);
    d.check(kConsoleBuffer, "%d %c", 72, 'H');
    d.check(kConsoleBuffer, "Wrong parameters value: file %s on line %d\r\n", "stm32f30x_gpio.cpp", 113);
    d.expect_none();
}

// A text longer than the buffer is cut to size - 1 characters and the NUL, wherever the
// cut falls: in plain text, in padding, in zeros, in a prefix, in a string.
TEST(ConsoleFormatter, CutTextsAsSnprintf) {
    Differences d;
    for (std::size_t size = 1; size <= 48; ++size) {
        d.check(size, "ab%-9s|%+08d|%#10.6x|%.3s", "text", -42, 0xBEEFU, "cut");
        d.check(size, "%*d|%-*u|%#o", 12, 7, -5, 9U, 8U);
        d.check(size, "%c%c%c %5c", 'x', 'y', 'z', 'w');
    }
    d.check(kConsoleBuffer, "%150d", 1);
    d.check(kConsoleBuffer, "%-150s|", "left");
    d.check(kConsoleBuffer, "%.140u", 3U);
    d.expect_none();
}

// What the formatter does not convert takes its argument, so later directives get theirs:
// a 64-bit integer or a stray conversion character goes out as written, floating point
// and %n print nothing (and %n stores nothing).
struct Unconverted {
    const char* name;
    std::string (*run)();
    const char* expected;
};
void PrintTo(const Unconverted& u, std::ostream* os) { *os << u.name; }

std::string fmt_text(const char* fmt, ...) {
    std::string buffer(kConsoleBuffer, '\0');
    va_list args;
    va_start(args, fmt);
    format(buffer.data(), buffer.size(), fmt, args);
    va_end(args);
    return text(buffer);
}

int untouched = 1234;

const Unconverted kUnconverted[] = {
    {"long_long", [] { return fmt_text("%lld|%d", 1LL << 40, 7); }, "%lld|7"},
    {"long_long_hex", [] { return fmt_text("%-8llx|%s", 0x1234'5678'9ULL, "ok"); }, "%-8llx|ok"},
    {"intmax", [] { return fmt_text("%jd|%d", static_cast<intmax_t>(5), 7); }, "%jd|7"},
    {"f", [] { return fmt_text("%f|%d", 1.5, 7); }, "|7"},
    {"F_width_precision", [] { return fmt_text("%8.3F|%d", 1.5, 7); }, "|7"},
    {"e", [] { return fmt_text("%e|%E|%d", 1.5, 2.5, 7); }, "||7"},
    {"g", [] { return fmt_text("%g|%G|%d", 1.5, 2.5, 7); }, "||7"},
    {"a", [] { return fmt_text("%a|%A|%d", 1.5, 2.5, 7); }, "||7"},
    {"long_double", [] { return fmt_text("%Lf|%d", 1.5, 7); }, "|7"},  // double on the board
    {"n_stores_nothing", [] { return fmt_text("%n|%d", &untouched, 7) + (untouched == 1234 ? "" : " stored"); },
     "|7"},
    {"no_conversion", [] { return fmt_text("%y|%d", 7); }, "%y|7"},
    {"directive_cut_by_the_end", [] { return fmt_text("ab%-5"); }, "ab"},
    {"null_pointer", [] { return fmt_text("%p", static_cast<void*>(nullptr)); }, "0x0"},
    {"null_string", [] { return fmt_text("%s|%.3s", static_cast<const char*>(nullptr),
                                         static_cast<const char*>(nullptr)); },
     "(null)|(nu"},
};

class ConsoleFormatterUnconverted : public ::testing::TestWithParam<Unconverted> {};

TEST_P(ConsoleFormatterUnconverted, TakesItsArgument) { EXPECT_EQ(GetParam().run(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Rows, ConsoleFormatterUnconverted, ::testing::ValuesIn(kUnconverted),
                         [](const auto& info) { return std::string(info.param.name); });

// Each floating-point directive takes its double and prints nothing. With the argument registers used up
// (eight ints, eight doubles), the double and the int after it both come from the stack,
// as every argument does on the board, so a directive that left its double would print
// the double's bits as the int.
class ConsoleFormatterFloatingPoint : public ::testing::TestWithParam<const char*> {};

TEST_P(ConsoleFormatterFloatingPoint, TakesItsDoubleAndPrintsNothing) {
    const std::string directive = GetParam();
    const std::string fill = "%d%d%d%d%d%d%d%d%f%f%f%f%f%f%f%f|";
    const std::string fmt = fill + directive + "|%d";
    EXPECT_EQ(fmt_text(fmt.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.5, 7),
              "00000000||7");
}

INSTANTIATE_TEST_SUITE_P(Conversions, ConsoleFormatterFloatingPoint,
                         ::testing::Values("%a", "%A", "%e", "%E", "%f", "%F", "%g", "%G", "%Lf", "%-9.3e"));

}  // namespace
