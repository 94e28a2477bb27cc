// Benches for comparing runs: boards seated by name, image, start and radio setting, the
// outside signals given as the program's --inject and --channel-busy values, and what a run
// gives: each console byte with its time, the events taken, the air's records, cycles and SRAM.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../link/link_board.h"
#include "sim/board/bench.h"
#include "sim/radio/radio_scenario.h"

namespace benchcase {

inline sim::Picos seconds(double s) {
    return static_cast<sim::Picos>(s * 1e6 + 0.5) * (sim::kPicosPerSecond / 1'000'000);
}

struct Seat {
    const char* name;
    const char* image = "duoradio";
    double start_s = 0;
    const char* radio = "";  // a --radio setting for this board ("" none)
    bool hse = true;
};

// How the boards are stepped: worker threads, how far a board may run ahead of the one
// furthest behind, the runs of a round in reverse order.
struct Stepping {
    const char* name;
    unsigned jobs;
    sim::Picos max_ahead;
    bool reverse;
    sim::BenchOptions options() const {
        sim::BenchOptions o;
        o.jobs = jobs;
        o.max_ahead = max_ahead;
        o.reverse = reverse;
        return o;
    }
};
inline void PrintTo(const Stepping& s, std::ostream* os) { *os << s.name; }

// The boards with their images loaded.
inline std::unique_ptr<sim::Bench> make(const std::vector<Seat>& seats, const std::vector<const char*>& inject,
                                        const std::vector<const char*>& busy, sim::BenchOptions o = {}) {
    std::vector<sim::BenchBoard> boards;
    for (const Seat& s : seats) {
        sim::BenchBoard b{s.name, {}};
        b.options.power_on = seconds(s.start_s);
        b.options.hse = s.hse;
        if (*s.radio) {
            EXPECT_NO_THROW(sim::parse_radio(s.radio, b.options.radio));
        }
        boards.push_back(std::move(b));
    }
    sim::RadioScenario outside;
    for (const char* p : inject) EXPECT_NO_THROW(sim::parse_inject(p, outside));
    for (const char* p : busy) EXPECT_NO_THROW(sim::parse_channel_busy(p, outside));
    o.injections = outside.injections;
    o.busy = outside.busy;
    auto bench = std::make_unique<sim::Bench>(std::move(boards), std::move(o));
    for (std::size_t i = 0; i < bench->size(); ++i) bench->board(i).load(linktest::image_path(seats[i].image));
    return bench;
}

struct Taken {
    // Per board: each console byte with the time it left (the board's clock), "TIME BYTE".
    std::vector<std::vector<std::string>> console;
    std::vector<std::vector<std::string>> events;  // per board, then the bench's: each event taken, as JSON
    std::vector<std::uint64_t> cycles;
    std::vector<std::vector<std::uint8_t>> sram;
    std::vector<std::string> air;  // every record: sender, start, end, each receiver's outcome

    // Not an observer: each board's console bytes as they leave, stamped with its clock.
    void stamp_consoles(sim::Bench& bench) {
        console.resize(bench.size());
        for (std::size_t i = 0; i < bench.size(); ++i) {
            sim::Board& b = bench.board(i);
            b.on_console([this, &b, i](std::uint8_t ch) {
                console[i].push_back(std::to_string(b.scheduler().now()) + " " + std::to_string(ch));
            });
        }
    }
    // The events of these kinds from here on, each board's and the air's apart.
    void watch(sim::Bench& bench, sim::Kinds kinds) {
        events.resize(bench.size() + 1);
        for (std::size_t i = 0; i < bench.size(); ++i)
            bench.board(i).events().subscribe(kinds, [this, i](const sim::Event& e) { events[i].push_back(sim::to_json(e)); });
        bench.events().subscribe(kinds, [this](const sim::Event& e) { events.back().push_back(sim::to_json(e)); });
    }
    // After the run: each board's cycles and SRAM, the air's records.
    void finish(sim::Bench& bench) {
        for (std::size_t i = 0; i < bench.size(); ++i) {
            cycles.push_back(bench.board(i).cpu().cycles());
            sram.push_back(bench.board(i).read_bytes(0x2000'0000, 16 * 1024));
        }
        for (const sim::AirRecord& r : bench.air().history()) {
            std::string line = r.sender + " " + std::to_string(r.start) + " " + std::to_string(r.end);
            for (const auto& [radio, outcome] : r.rx) line += " " + radio + "=" + sim::rfm::to_string(outcome);
            air.push_back(line);
        }
    }
};

// The first item that differs, as both have it ("" when none does).
inline std::string first_difference(const std::vector<std::string>& got, const std::vector<std::string>& want,
                                    const char* got_is, const char* want_is) {
    for (std::size_t k = 0; k < std::max(got.size(), want.size()); ++k) {
        const std::string g = k < got.size() ? got[k] : "(none)", w = k < want.size() ? want[k] : "(none)";
        if (g != w) return "#" + std::to_string(k) + ": " + g + " " + got_is + ", " + w + " " + want_is;
    }
    return "";
}

// Each board's console with its times, its events (where they were watched), cycles and SRAM
// as the reference run's; `got_is` and `want_is` name the two runs in a difference.
inline void expect_boards_alike(const Taken& got, const Taken& want, const std::vector<Seat>& seats,
                                const char* got_is, const char* want_is) {
    for (std::size_t i = 0; i < want.console.size(); ++i) {
        SCOPED_TRACE(seats[i].name);
        EXPECT_EQ(first_difference(got.console[i], want.console[i], got_is, want_is), "");
        if (i < want.events.size()) {
            EXPECT_EQ(first_difference(got.events[i], want.events[i], got_is, want_is), "");
        }
        EXPECT_EQ(got.cycles[i], want.cycles[i]);
        EXPECT_TRUE(got.sram[i] == want.sram[i]);
    }
}

}  // namespace benchcase
