// A simulated board running a radio-link image, with what a peer sees recorded: the
// console bytes with the time each left USART2, and the chip-select cycles of SPI2 and
// SPI3 (runs of identical cycles folded, so a wait of millions of polls stays small).
// Beside it, the console lines and SPI traffic the radio link is to produce, built from
// its register table and messages.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/board_radios.h"

namespace linktest {

using sim::Picos;
using sim::kPicosPerMs;
using sim::kPicosPerSecond;

inline std::string image_path(std::string_view image) {
    return std::string(DUORADIO_FIRMWARE_DIR) + "/" + std::string(image) + ".elf";
}

// Every wait on a radio flag ends after this many register reads.
constexpr std::uint64_t kWaitReads = 8'000'000;
constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

// ---- what the board did ------------------------------------------------------------------

// One chip-select cycle, or a run of cycles with the same frames on MOSI.
struct CycleRun {
    std::vector<std::uint16_t> mosi;
    std::vector<std::uint16_t> miso;  // of the run's last cycle
    std::uint64_t count = 0;
    std::int64_t first_start_ns = 0, last_end_ns = 0;
};

class SpiLog {
public:
    void add(const sim::Event& e) {
        const auto& mosi = frames_of(e, "mosi");
        if (runs_.empty() || !std::equal(mosi.begin(), mosi.end(), runs_.back().mosi.begin(), runs_.back().mosi.end())) {
            runs_.push_back(CycleRun{{mosi.begin(), mosi.end()}, {}, 0, e.num("start_ns"), 0});
        }
        CycleRun& r = runs_.back();
        const auto& miso = frames_of(e, "miso");
        r.miso.assign(miso.begin(), miso.end());
        ++r.count;
        r.last_end_ns = e.num("end_ns");
        ++cycles_;
    }
    const std::vector<CycleRun>& runs() const { return runs_; }
    std::uint64_t cycles() const { return cycles_; }
    // Index of the first run at or after `from` whose cycle has more than one frame.
    std::size_t next_burst(std::size_t from = 0) const {
        while (from < runs_.size() && runs_[from].mosi.size() < 2) ++from;
        return from;
    }

private:
    static const std::vector<std::int64_t>& frames_of(const sim::Event& e, const char* key) {
        static const std::vector<std::int64_t> none;
        const auto* v = e.find(key);
        return v && std::holds_alternative<std::vector<std::int64_t>>(*v) ? std::get<std::vector<std::int64_t>>(*v) : none;
    }

    std::vector<CycleRun> runs_;
    std::uint64_t cycles_ = 0;
};

class LinkBoard {
public:
    explicit LinkBoard(std::string_view image, bool hse = true, const sim::RadioScenario& scenario = {})
        : board_(sim::BoardOptions{hse, true, scenario}) {
        board_.events().subscribe([this](const sim::Event& e) {
            if (e.type == "console") {
                times_.push_back(e.time);
                // The board appends the byte before it tells.
                if (!awaited_.empty() && console().ends_with(awaited_)) awaited_seen_ = true;
            } else if (e.type == "spi") {
                (e.str("port") == "spi2" ? spi2_ : spi3_).add(e);
            }
        });
        board_.load(image_path(image));
    }

    sim::Board& board() { return board_; }
    const std::string& console() const { return board_.console(); }
    // When console byte i had left USART2 (end of its stop bit).
    Picos byte_time(std::size_t i) const { return times_.at(i); }
    const SpiLog& spi(unsigned port) const { return port == 2 ? spi2_ : spi3_; }

    // Runs until `text` has appeared on the console; fails the test if it does not within
    // `limit` of simulated time from now, or the firmware faults.
    // (Matched as the bytes arrive: a run's condition is checked after every event, and a
    // wait of millions of SPI frames has millions of them.)
    ::testing::AssertionResult run_until_console(std::string_view text, Picos limit) {
        awaited_ = text;
        awaited_seen_ = false;
        const sim::StopInfo stop = board_.run(sim::RunGoal{board_.now() + limit, {}, [this] { return awaited_seen_; }});
        awaited_.clear();
        if (stop.reason == sim::StopReason::Condition) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waiting for \"" << text << "\": " << stop.describe()
                                             << "\nconsole ends with:\n"
                                             << console().substr(console().size() > 600 ? console().size() - 600 : 0);
    }

private:
    sim::Board board_;
    std::vector<Picos> times_;
    SpiLog spi2_, spi3_;
    std::string awaited_;
    bool awaited_seen_ = false;
};

// ---- what the radio link is to do ----------------------------------------------------------

inline const std::string kIndent(20, ' ');
inline std::string line(const std::string& text) { return text + "\r\n"; }

// A read-back check's console line: reg and the value read, against the value expected.
inline std::string check_line(unsigned reg, unsigned actual, unsigned expected) {
    char buf[96];
    if (actual == expected) {
        std::snprintf(buf, sizeof buf, "reg %2x = %2x", reg, actual);
    } else {
        std::snprintf(buf, sizeof buf, "reg %2x = %2x  expected %2x    FAILED", reg, actual, expected);
    }
    return line(kIndent + buf);
}

// One step of a radio's traffic and logging.
struct Step {
    enum Kind { Write, Check, Wait, Say } kind;
    std::uint8_t reg = 0;
    std::uint8_t value = 0;  // Write: written; Check: expected
    std::string text;        // Say
};

// The configuration sequence of one side, from power-up to receive mode.
inline std::vector<Step> configuration(bool receiver) {
    const std::string margin = receiver ? kIndent : "";
    std::vector<Step> s;
    auto row = [&s](std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> writes,
                    std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> checks) {
        for (auto [r, v] : writes) s.push_back({Step::Write, r, v, {}});
        for (auto [r, v] : checks) s.push_back({Step::Check, r, v, {}});
    };
    row({{0x01, 0x04}}, {{0x01, 0x04}});
    row({{0x02, 0x00}}, {{0x02, 0x00}});
    s.push_back({Step::Say, 0, 0, margin + "rfm_setbit() start"});
    row({{0x05, 0x02}, {0x06, 0xE1}, {0x06, 0xE1}, {0x06, 0xE1}, {0x06, 0xE1}, {0x06, 0xE1}},
        {{0x05, 0x02}, {0x06, 0xE1}});
    row({{0x03, 0x0D}, {0x04, 0x0D}}, {{0x03, 0x0D}, {0x04, 0x0D}});
    row({{0x19, 0x82}}, {{0x19, 0x82}});
    s.push_back({Step::Say, 0, 0, margin + "rfm_setbit() ende"});
    row({{0x13, 0x1B}}, {{0x13, 0x1B}});
    row({{0x25, 0x00}, {0x26, 0x07}}, {{0x25, 0x00}, {0x26, 0x07}});
    row({{0x07, 0xD9}, {0x08, 0x00}, {0x09, 0x00}}, {{0x07, 0xD9}, {0x08, 0x00}, {0x09, 0x00}});
    row({{0x37, 0x90}, {0x38, 0x1E}, {0x3C, 0x80}, {0x3D, 0x12}}, {{0x37, 0x90}, {0x38, 0x1E}, {0x3C, 0x80}, {0x3D, 0x12}});
    row({{0x2C, 0x00}, {0x2D, 0x03}}, {{0x2C, 0x00}, {0x2D, 0x03}});
    row({{0x2E, 0x88}, {0x2F, 0x2D}, {0x30, 0xD4}}, {{0x2E, 0x88}, {0x2F, 0x2D}, {0x30, 0xD4}});
    row({{0x18, 0x00}, {0x58, 0x2D}, {0x6F, 0x30}, {0x29, 0xDC}, {0x1E, 0x2D}},
        {{0x18, 0x08}, {0x58, 0x2D}, {0x6F, 0x30}, {0x29, 0xDC}, {0x1E, 0x1C}});
    s.push_back({Step::Wait, 0x1E, 0, {}});
    s.push_back({Step::Say, 0, 0, margin + "Nach while1"});
    row({{0x11, 0x92}}, {{0x11, 0x92}});
    s.push_back({Step::Write, 0x0A, 0x80, {}});
    s.push_back({Step::Wait, 0x0A, 0, {}});
    s.push_back({Step::Say, 0, 0, margin + "Nach while2"});
    // rfm_rxon: RX, ModeReady, (receiver: RegOpMode checked), RxReady.
    s.push_back({Step::Write, 0x01, 0x10, {}});
    s.push_back({Step::Wait, 0x27, 0, {}});
    if (receiver) s.push_back({Step::Check, 0x01, 0x10, {}});
    s.push_back({Step::Wait, 0x27, 0, {}});
    if (receiver) s.push_back({Step::Say, 0, 0, kIndent + "Nach rxon()"});
    return s;
}

// What a check reads: by default the value expected.
using Readback = std::function<unsigned(unsigned reg, unsigned expected)>;
inline unsigned as_expected(unsigned, unsigned expected) { return expected; }

inline std::string console_of(const std::vector<Step>& steps, const Readback& read = as_expected) {
    std::string out;
    for (const auto& s : steps) {
        if (s.kind == Step::Check) out += check_line(s.reg, read(s.reg, s.value), s.value);
        if (s.kind == Step::Say) out += line(s.text);
    }
    return out;
}

// The console lines of the entry points around the shared paths.
struct Entries {
    std::vector<std::string> receiver_start, receiver_end;        // around its configuration
    std::vector<std::string> transmitter_start, transmitter_end;  // around its configuration
    std::string recv_first;
};

inline const Entries kDuoradioEntries{
    {kIndent + "listener_init(): Start", kIndent + "zarvo1_receiver: init() startet"},
    {kIndent + "zarvo1_receiver: init() endet", kIndent + "listener_init(): Ende"},
    {"beacon_init(): Start", "rfm_init_zarvo() startet"},
    {"rfm_init_zarvo() endet", "beacon_init() endet"},
    kIndent + "recv(): Starte Endlosschleife"};

inline const Entries kZarvoEntries{
    {kIndent + "meinversuch_zarvo1_receiver(): Start", kIndent + "zarvo1_receiver: init() startet"},
    {kIndent + "zarvo1_receiver: init() endet"},
    {"meinversuch1(): Start", "zarvo1: init() startet"},
    {"zarvo1: init() endet"},
    kIndent + "zarvo1 recv(): Starte Endlosschleife"};

inline std::string lines(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += line(t);
    return out;
}

inline const std::string kBringUp =
    "\r\n\r\nWelcome to Nucleo F302R8\r\n"
    "Initialisieren GPIOB...\r\n"
    "Initialisieren GPIOB...fertig\r\n";

// The receiver's lines for one packet whose length byte is `length`; `rx_mode` is the
// value the RegOpMode check after it reads.
inline std::string received_lines(unsigned length, const std::vector<std::uint8_t>& payload, unsigned rx_mode = 0x10) {
    std::string out = line(kIndent + "receiving...");
    out += line(kIndent + "rfm_fifo_wnr(): Empfange " + std::to_string(length) + " bytes");
    out += check_line(0x01, rx_mode, 0x10);
    for (std::size_t i = 0; i < payload.size() && i < 29; ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x", payload[i]);
        out += line(kIndent + buf);
    }
    return out + line(kIndent + "receiving endet");
}

inline const std::vector<std::uint8_t> kTestPacket{0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A};

// The whole console of an image from power-up to the test packet printed.
inline std::string expected_console(const Entries& e, const Readback& rx = as_expected,
                                    const Readback& tx = as_expected,
                                    const std::string& sent = "rfm_transmit(): wait for package sent abgeschlossen") {
    return kBringUp + lines(e.receiver_start) + console_of(configuration(true), rx) + lines(e.receiver_end) +
           lines(e.transmitter_start) + console_of(configuration(false), tx) + lines(e.transmitter_end) +
           "\r\n\r\n\r\n" + line("sendzarvo1() startet") + line(sent) + line("sendzarvo1() endet") +
           line(e.recv_first);
}

// ---- SPI traffic ---------------------------------------------------------------------------

// Cycles with these frames, between min and max of them in a row.
struct Expect {
    std::vector<std::uint16_t> mosi;
    std::uint64_t min = 1, max = 1;
};

class Traffic {
public:
    Traffic& add(std::vector<std::uint16_t> mosi, std::uint64_t min = 1, std::uint64_t max = 1) {
        // Equal neighbours fold into one run on the bus, so they fold here too.
        if (!items_.empty() && items_.back().mosi == mosi) {
            Expect& b = items_.back();
            b.min += min;
            b.max = (b.max > kForever - max) ? kForever : b.max + max;
        } else {
            items_.push_back({std::move(mosi), min, max});
        }
        return *this;
    }
    Traffic& write(std::uint8_t reg, std::uint8_t value) {
        return add({static_cast<std::uint16_t>(0x8000 | reg << 8 | value)});
    }
    Traffic& read(std::uint8_t reg, std::uint64_t min = 1, std::uint64_t max = 1) {
        return add({static_cast<std::uint16_t>(reg << 8)}, min, max);
    }
    // A bounded wait on a flag of reg: one to kWaitReads reads.
    Traffic& wait(std::uint8_t reg) { return read(reg, 1, kWaitReads); }
    Traffic& steps(const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            if (s.kind == Step::Write) write(s.reg, s.value);
            if (s.kind == Step::Check) read(s.reg);
            if (s.kind == Step::Wait) wait(s.reg);
        }
        return *this;
    }
    // rfm_transmit of a payload as the FIFO burst carries it.
    Traffic& transmit(const std::vector<std::uint16_t>& burst) {
        write(0x01, 0x04).wait(0x27);  // standby, ModeReady
        write(0x28, 0x10);             // FIFO cleared
        add(burst);
        write(0x01, 0x0C).wait(0x27).wait(0x27);  // TX, ModeReady, TxReady
        wait(0x28);                               // PacketSent
        return write(0x01, 0x10).wait(0x27).wait(0x27);  // RX, ModeReady, RxReady
    }
    // The receive path for a packet of `length` bytes and the polls before it.
    Traffic& receive(unsigned length) {
        read(0x28, 1, kForever);       // PayloadReady polls
        write(0x01, 0x04).wait(0x27);  // standby, ModeReady
        std::vector<std::uint16_t> burst{0x0000};
        for (unsigned k = 0; 2 * k < (length < 30 ? length : 30); ++k) burst.push_back(0x1A1A);
        add(burst);
        write(0x28, 0x10);  // FIFO cleared
        return write(0x01, 0x10).wait(0x27).read(0x01).wait(0x27);
    }
    const std::vector<Expect>& items() const { return items_; }

private:
    std::vector<Expect> items_;
};

inline std::string frames(const std::vector<std::uint16_t>& f) {
    std::string s = "{";
    for (std::size_t i = 0; i < f.size(); ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%s%04X", i ? " " : "", f[i]);
        s += buf;
    }
    return s + "}";
}

// Matches the port's runs from `pos` on against the expected traffic; on success `pos`
// is the run after the last one matched.
inline ::testing::AssertionResult traffic_matches(const SpiLog& log, std::size_t& pos, const Traffic& t) {
    const auto& runs = log.runs();
    std::size_t i = pos;
    for (std::size_t k = 0; k < t.items().size(); ++k, ++i) {
        const Expect& e = t.items()[k];
        if (i >= runs.size()) {
            return ::testing::AssertionFailure() << "run " << i << ": bus ended, expected " << frames(e.mosi);
        }
        const CycleRun& r = runs[i];
        if (r.mosi != e.mosi || r.count < e.min || r.count > e.max) {
            return ::testing::AssertionFailure() << "run " << i << " (step " << k << "): " << r.count << " x "
                                                 << frames(r.mosi) << ", expected " << e.min << ".." << e.max
                                                 << " x " << frames(e.mosi);
        }
    }
    pos = i;
    return ::testing::AssertionSuccess();
}

// The FIFO write burst of a payload: length byte, two bytes a frame (0x00 filler after an
// odd last byte), a closing 0x0000.
inline std::vector<std::uint16_t> write_burst(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint16_t> f{static_cast<std::uint16_t>(0x8000 | payload.size())};
    for (std::size_t k = 0; k < payload.size(); k += 2) {
        const unsigned low = k + 1 < payload.size() ? payload[k + 1] : 0;
        f.push_back(static_cast<std::uint16_t>(payload[k] << 8 | low));
    }
    f.push_back(0x0000);
    return f;
}

}  // namespace linktest
