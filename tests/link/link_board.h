// A simulated board running a radio-link image, with what a peer sees recorded: the
// console bytes with the time each left USART2, and the chip-select cycles of SPI2 and
// SPI3 (runs of identical cycles folded, so a wait of millions of polls stays small).
// What the radio link is to produce is beside it: link_console.h (the console lines) and
// link_traffic.h (the SPI traffic).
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
#include "sim/periph/usart_events.h"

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
    void add(const sim::SpiCycle& c) {
        const auto& mosi = c.mosi;
        if (runs_.empty() || !std::equal(mosi.begin(), mosi.end(), runs_.back().mosi.begin(), runs_.back().mosi.end())) {
            runs_.push_back(CycleRun{{mosi.begin(), mosi.end()}, {}, 0, c.start_ns, 0});
        }
        CycleRun& r = runs_.back();
        r.miso.assign(c.miso.begin(), c.miso.end());
        ++r.count;
        r.last_end_ns = c.end_ns;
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
    std::vector<CycleRun> runs_;
    std::uint64_t cycles_ = 0;
};

class LinkBoard {
public:
    explicit LinkBoard(std::string_view image, bool hse = true, const sim::RadioScenario& scenario = {})
        : board_(sim::BoardOptions{hse, true, scenario}) {
        board_.events().subscribe({sim::kind::console, sim::kind::spi}, [this](const sim::Event& e) {
            if (e.kind == sim::kind::console) {
                times_.push_back(e.time);
            } else if (const auto* spi = e.get<sim::SpiCycle>()) {
                (spi->port == "spi2" ? spi2_ : spi3_).add(*spi);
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
    ::testing::AssertionResult run_until_console(std::string_view text, Picos limit) {
        const sim::StopInfo stop = board_.run_until_console(text, board_.now() + limit);
        if (stop.reason == sim::StopReason::Condition) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waiting for \"" << text << "\": " << stop.describe()
                                             << "\nconsole ends with:\n"
                                             << console().substr(console().size() > 600 ? console().size() - 600 : 0);
    }

private:
    sim::Board board_;
    std::vector<Picos> times_;
    SpiLog spi2_, spi3_;
};

}  // namespace linktest
