// The spine's console and time base called through the simulator: the image boots once to
// the end of its GPIOB lines (inside delay_ms), then each case calls functions by symbol.
#include <fstream>
#include <map>
#include <memory>
#include <regex>

#include "core_fixture.h"

namespace {

using namespace core_test;
using sim::kPicosPerMs;
using sim::Picos;

// One booted board per image, shared by the cases of a suite.
class Spine : public ::testing::Test {
protected:
    static std::unique_ptr<sim::Board>& board_for(const std::string& image) {
        static std::map<std::string, std::unique_ptr<sim::Board>> boards;
        auto& b = boards[image];
        if (!b && !image.empty()) {
            b = std::make_unique<sim::Board>();
            b->load(image);
            const auto stop = b->run_until_console(kBootText, sim::kPicosPerSecond);
            EXPECT_EQ(stop.reason, sim::StopReason::Condition) << stop.describe();
        }
        return b;
    }
    // The board of the image that has every symbol the case calls (skips when none has).
    sim::Board& board(const std::vector<std::string>& symbols) {
        const std::string image = spine_image_with(symbols);
        if (image.empty()) throw std::runtime_error("no spine image carries every symbol the case calls");
        return *board_for(image);
    }

    static std::uint32_t call(sim::Board& b, const char* fn, std::initializer_list<std::uint32_t> args) {
        const auto r = b.call(fn, args);
        EXPECT_TRUE(r.returned) << fn << ": " << r.stop.describe();
        return r.r0;
    }
    // A scratch area in SRAM between the heap's reserve and the stack.
    static std::uint32_t scratch(sim::Board& b, unsigned slot) {
        return ((b.address_of("_ebss") + 0x400) & ~0xFFu) + 0x100 * slot;
    }
    static std::uint32_t put_string(sim::Board& b, unsigned slot, const std::string& s) {
        const std::uint32_t a = scratch(b, slot);
        EXPECT_LT(s.size(), 0x100u);
        b.write_bytes(a, s.c_str(), static_cast<std::uint32_t>(s.size() + 1));
        return a;
    }
};

// --- time base ---

struct DelayCase {
    const char* name;
    std::uint32_t start;  // currentTime written before the call
    std::uint32_t ms;
};
void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class Delay : public Spine, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(Delay, WaitsExactlyMsTicks) {
    auto& b = board({"delay_ms", "currentTime"});
    const auto& c = GetParam();
    // Start just after a tick, so the ms ticks take ms milliseconds less the call's time.
    const std::uint32_t before = b.read32("currentTime");
    call(b, "delay_ms", {1});
    ASSERT_EQ(b.read32("currentTime") - before, 1u);
    b.write32("currentTime", c.start);
    const Picos t0 = b.now();
    call(b, "delay_ms", {c.ms});
    const double took_ms = static_cast<double>(b.now() - t0) / kPicosPerMs;
    EXPECT_EQ(b.read32("currentTime") - c.start, c.ms) << "ticks counted during the wait";
    if (c.ms == 0) {
        EXPECT_LT(took_ms, 0.01);
    } else {
        EXPECT_GT(took_ms, c.ms - 1.0);
        EXPECT_LE(took_ms, c.ms + 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(Spine, Delay,
                         ::testing::Values(DelayCase{"Zero", 1000, 0}, DelayCase{"One", 1000, 1},
                                           DelayCase{"Hundred", 1000, 100},
                                           DelayCase{"AcrossTheWrap", 0xFFFF'FFFDu, 10},
                                           DelayCase{"EndingAtTheWrap", 0xFFFF'FFF6u, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Spine, GettimeCountsMillisecondsAcrossTheWrap) {
    auto& b = board({"gettime", "delay_ms", "currentTime"});
    call(b, "delay_ms", {1});  // just after a tick: the next is 1 ms away
    b.write32("currentTime", 0xFFFF'FFFEu);
    const std::uint32_t t1 = call(b, "gettime", {});
    EXPECT_EQ(t1, 0xFFFF'FFFEu);
    const Picos start = b.now();
    call(b, "delay_ms", {5});
    const std::uint32_t t2 = call(b, "gettime", {});
    EXPECT_EQ(t2, 3u) << "continues at 0 after 2^32 - 1";
    EXPECT_EQ(t2 - t1, 5u);
    EXPECT_NEAR(static_cast<double>(b.now() - start) / kPicosPerMs, 5.0, 1.0);
}

// --- console ---

struct Piece {
    const char* fn;        // uart_printf or uart_p
    std::string format;
    std::vector<std::uint32_t> args;  // integers; kString + i passes strings[i]
};

struct ConsoleCase {
    const char* name;
    std::vector<Piece> pieces;
    std::string expected;
    std::vector<std::string> strings = {};  // string arguments, put in their own slots
};
void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint32_t kString = 0x5EED'0000;

std::string bytes_from(unsigned first, unsigned last) {
    std::string s;
    for (unsigned c = first; c <= last; ++c) s += static_cast<char>(c);
    return s;
}

class Console : public Spine, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(Console, SendsWhatTheFormatGives) {
    const auto& c = GetParam();
    std::vector<std::string> fns;
    for (const auto& p : c.pieces) fns.push_back(p.fn);
    fns.push_back("delay_ms");
    auto& b = board(fns);
    const std::size_t before = b.console().size();
    for (std::size_t i = 0; i < c.strings.size(); ++i) put_string(b, 4 + static_cast<unsigned>(i), c.strings[i]);
    unsigned slot = 0;
    for (const auto& p : c.pieces) {
        std::vector<std::uint32_t> args{put_string(b, slot++, p.format)};
        for (std::uint32_t a : p.args) args.push_back((a & ~0xFu) == kString ? scratch(b, 4 + (a & 0xF)) : a);
        switch (args.size()) {
        case 1: call(b, p.fn, {args[0]}); break;
        case 2: call(b, p.fn, {args[0], args[1]}); break;
        case 3: call(b, p.fn, {args[0], args[1], args[2]}); break;
        default: call(b, p.fn, {args[0], args[1], args[2], args[3]}); break;
        }
    }
    call(b, "delay_ms", {5});  // at least 4 ms: the last two bytes (2.1 ms) leave the USART
    EXPECT_EQ(b.console().substr(before), c.expected);
}

const std::string k127(127, 'x');

INSTANTIATE_TEST_SUITE_P(
    Spine, Console,
    ::testing::Values(
        ConsoleCase{"Exactly127Characters", {{"uart_printf", k127, {}}}, k127 + "\r\n"},
        ConsoleCase{"LongerTextCutTo127",
                    {{"uart_printf", "%s%s", {kString, kString + 1}}},
                    (std::string(100, 'a') + std::string(100, 'b')).substr(0, 127) + "\r\n",
                    {std::string(100, 'a'), std::string(100, 'b')}},
        ConsoleCase{"PercentCOfZeroEndsTheText", {{"uart_printf", "ab%ccd", {0}}}, "ab\r\n"},
        ConsoleCase{"NoNewlineTranslation", {{"uart_printf", "x\ny\rz", {}}}, "x\ny\rz\r\n"},
        ConsoleCase{"Bytes80ToBFUnchanged", {{"uart_p", bytes_from(0x80, 0xBF), {}}}, bytes_from(0x80, 0xBF)},
        ConsoleCase{"BytesC0ToFFUnchanged", {{"uart_p", bytes_from(0xC0, 0xFF), {}}}, bytes_from(0xC0, 0xFF)},
        ConsoleCase{"UartPThenUartPrintfOneLine",
                    {{"uart_p", "temp %d", {21}}, {"uart_printf", " at %02x", {10}}},
                    "temp 21 at 0a\r\n"},
        ConsoleCase{"EmptyTexts", {{"uart_p", "", {}}, {"uart_printf", "", {}}}, "\r\n"},
        ConsoleCase{"HexWidths",
                    {{"uart_p", "%2x|%02x|%4x|", {10, 10, 0xab}}, {"uart_printf", "%04x", {0xab}}},
                    " a|0a|  ab|00ab\r\n"},
        ConsoleCase{"DecimalAndString", {{"uart_printf", "%d %s", {0xFFFF'FFFFu, kString}}}, "-1 radio\r\n", {"radio"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- assert_failed ---

// A failing parameter check prints one line with the library file's name and the line of
// the check, then two CR LF pairs, and the system stays in assert_failed: the tick keeps
// counting and nothing more is printed.
TEST(AssertFailed, PrintsFileAndLineThenStaysThere) {
    sim::Board b;
    b.load(firmware("duoradio"));
    ASSERT_EQ(b.run_until_console(kBootText, sim::kPicosPerSecond).reason, sim::StopReason::Condition);
    const std::size_t before = b.console().size();

    // GPIO_PinAFConfig(GPIOA, 16, GPIO_AF_7): there is no pin source 16.
    const auto r = b.call("GPIO_PinAFConfig", {0x4800'0000u, 16, 7}, 200 * kPicosPerMs);
    EXPECT_FALSE(r.returned);
    EXPECT_EQ(r.stop.reason, sim::StopReason::TimeReached) << r.stop.describe();

    const std::string out = b.console().substr(before);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex("Wrong parameters value: file ([A-Za-z0-9_.]+) on line ([0-9]+)\r\n\r\n")))
        << out;
    // The named file and line hold the check (a file name, never a build path).
    std::ifstream src(std::string(DUORADIO_SOURCE_DIR) + "/chip/" + m[1].str());
    ASSERT_TRUE(src) << m[1];
    std::string line;
    for (int n = std::stoi(m[2].str()); n > 0 && std::getline(src, line); --n) {
    }
    EXPECT_NE(line.find("assert_param"), std::string::npos) << line;

    const std::uint32_t ticks = b.read32("currentTime");
    const auto fn = b.image().symbol("assert_failed");
    b.run_for(50 * kPicosPerMs);
    EXPECT_EQ(b.console().substr(before), out);
    EXPECT_NEAR(static_cast<double>(b.read32("currentTime") - ticks), 50.0, 1.0);
    const std::uint32_t pc = b.cpu().save().r[15];
    EXPECT_TRUE(pc >= fn.address && pc < fn.address + fn.size) << std::hex << pc;
}

}  // namespace
