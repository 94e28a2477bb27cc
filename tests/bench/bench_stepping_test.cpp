// Boards hear each other at the true time, however the bench steps them: a board that
// listens before it talks sees another board's carrier from its start (a radio that heard it
// late would find the channel free and send into it), and benches that differ only in how
// the boards are stepped (how far a board may run ahead, the order of the runs, the number
// of worker threads) give the same consoles with every byte's time, the same events, trace
// bytes, air records, cycles and SRAM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "sim/board/bench.h"
#include "sim/periph/spi_events.h"
#include "sim/tools/bench_output.h"

namespace {

using sim::Picos;
using sim::kPicosPerMs;
using sim::kPicosPerSecond;
using sim::kPicosPerUs;
using sim::rfm::RxOutcome;

// The times at which a carrier_sense board alone reads RegRssiValue (the data byte of an SPI3
// frame 0x2400 clocked) and starts its first packet.
struct Alone {
    std::vector<Picos> rssi_reads;
    Picos first_packet = 0;
};

const Alone& carrier_sense_alone() {
    static const Alone alone = [] {
        Alone a;
        sim::Board b;
        b.events().subscribe({sim::kind::spi}, [&a](const sim::Event& e) {
            const auto* c = e.get<sim::SpiCycle>();
            if (c && c->port == "spi3" && c->mosi.size() == 1 && c->mosi[0] == 0x2400)
                a.rssi_reads.push_back(static_cast<Picos>(c->end_ns) * 1000);
        });
        b.load(linktest::image_path("carrier_sense"));
        b.run_until(5 * kPicosPerSecond);
        if (!b.radios().air().history().empty()) a.first_packet = b.radios().air().history().front().start;
        return a;
    }();
    return alone;
}

// ---- listen before talk -----------------------------------------------------------------

// b is powered so that the RSSI it reads before its first send comes 1 ms after a's first
// carrier started (a's read before that send, shifted by b's start): well within a millisecond
// or two, where a late hearing would still show the channel free.
TEST(CarrierSense, AnotherBoardsCarrierIsSeenFromItsStart) {
    const Alone& a = carrier_sense_alone();
    ASSERT_NE(a.first_packet, 0u);
    Picos read = 0;  // a's last RSSI read before its first packet
    for (Picos t : a.rssi_reads)
        if (t < a.first_packet) read = t;
    ASSERT_NE(read, 0u);
    const Picos offset = a.first_packet - read + kPicosPerMs;

    std::vector<sim::BenchBoard> boards{{"a", {}}, {"b", {}}};
    boards[1].options.power_on = offset;
    sim::Bench bench(std::move(boards));
    std::vector<std::pair<Picos, std::int64_t>> b_reads;  // b's RSSI reads: when, what
    bench.board(1).events().subscribe({sim::kind::spi}, [&b_reads](const sim::Event& e) {
        const auto* c = e.get<sim::SpiCycle>();
        if (c && c->port == "spi3" && c->mosi.size() == 1 && c->mosi[0] == 0x2400)
            b_reads.emplace_back(static_cast<Picos>(c->end_ns) * 1000, c->miso[0] & 0xFF);
    });
    for (std::size_t i = 0; i < 2; ++i) bench.board(i).load(linktest::image_path("carrier_sense"));
    bench.run_until(a.first_packet + offset + 600 * kPicosPerMs);

    const auto& air = bench.air().history();
    ASSERT_GE(air.size(), 2u);
    const sim::AirRecord& first = air[0];
    ASSERT_EQ(first.sender, "a/spi3");
    EXPECT_EQ(first.start, a.first_packet) << "a on the bench sends as it does alone";
    // b's first read after a's carrier started shows a's level there: a's power (its level at
    // its own board's other radio, less the loss within a board) less the loss between boards.
    const double at_b = first.level_dbm + sim::Air::kDefaultPathLossDb - sim::Air::kDefaultBoardLossDb;
    const auto seen = std::find_if(b_reads.begin(), b_reads.end(), [&](const auto& r) { return r.first > first.start; });
    ASSERT_NE(seen, b_reads.end());
    EXPECT_EQ(seen->first / 1000, (first.start + kPicosPerMs) / 1000) << "the trace's SPI cycles hold nanoseconds";
    EXPECT_EQ(seen->second, std::lround(-2 * at_b)) << "RssiValue is -2 x dBm";
    // So b waited: its packet follows a's, and nothing collided.
    const auto b_packet = std::find_if(air.begin(), air.end(), [](const sim::AirRecord& r) { return r.sender == "b/spi3"; });
    ASSERT_NE(b_packet, air.end());
    EXPECT_GE(b_packet->start, first.end);
    for (const sim::AirRecord& r : air)
        for (const auto& [radio, outcome] : r.rx) EXPECT_NE(outcome, RxOutcome::Collision) << r.sender << " at " << radio;
}

// ---- the same whatever the stepping -----------------------------------------------------

using benchcase::Seat;
using benchcase::seconds;

struct Case {
    const char* name;
    std::vector<Seat> seats;
    std::vector<const char*> inject, busy;  // --inject, --channel-busy
    double from_s, to_s;                    // the events are taken from `from` on
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    // b reads the RSSI about a millisecond after a's carrier started (as in CarrierSense).
    {"carrier_sense", {{"a", "carrier_sense", 0}, {"b", "carrier_sense", 0.2116}}, {}, {}, 3.1, 3.5},
    // Both send at once: every record a collision at both listeners.
    {"collision", {{"a"}, {"b"}}, {}, {}, 3.6, 3.9},
    // A listener that never gets AfcDone, a receiver absent, a carrier over a packet with a
    // bad CRC, a good packet after it, b's own packet heard by c.
    {"faults",
     {{"a", "duoradio", 0, "spi3:no-afc"}, {"b", "duoradio", 0.2}, {"c", "duoradio", 0.5, "spi3:absent"}},
     {"at=4.005,bytes=0548656c6c6f,crc=bad", "at=4.06,bytes=0548656c6c6f"},
     {"at=4.0,for=0.03,rssi=-70"},
     3.99, 4.14},
};

using benchcase::Stepping;

const Stepping kReference{"reference", 1, sim::kNever, false};
const Stepping kSteppings[] = {
    {"two_jobs", 2, sim::kNever, false},
    {"eight_jobs", 8, sim::kNever, false},
    {"ahead_300us_reversed", 1, 300 * kPicosPerUs, true},
    {"ahead_700us_four_jobs", 4, 700 * kPicosPerUs, false},
};

struct Outcome : benchcase::Taken {
    std::string merged;  // the program's trace, merged by time
};

Outcome run(const Case& c, const Stepping& s) {
    auto bench = benchcase::make(c.seats, c.inject, c.busy, s.options());
    EXPECT_EQ(bench->jobs(), std::min<unsigned>(s.jobs, static_cast<unsigned>(bench->size())));
    Outcome out;
    out.stamp_consoles(*bench);
    bench->run_until(seconds(c.from_s));
    out.watch(*bench, sim::Kinds::all());
    {
        sim::BenchOutput merged(*bench, nullptr);
        merged.add_sink(sim::Kinds::all(), [&out](const sim::Event& e) {
            out.merged += sim::to_json(e);
            out.merged += '\n';
        });
        bench->run_until(seconds(c.to_s));
        merged.finish();
    }
    out.finish(*bench);
    return out;
}

std::string first_difference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    return benchcase::first_difference(got, want, "stepped so", "as the reference");
}

const Outcome& reference(const Case& c) {
    static std::vector<std::pair<const Case*, std::unique_ptr<Outcome>>> done;
    for (const auto& [k, o] : done)
        if (k == &c) return *o;
    done.emplace_back(&c, std::make_unique<Outcome>(run(c, kReference)));
    return *done.back().second;
}

class BenchStepping : public ::testing::TestWithParam<std::tuple<Case, Stepping>> {};

TEST_P(BenchStepping, SameAsTheReference) {
    const auto& [c, s] = GetParam();
    const Case* key = nullptr;
    for (const Case& k : kCases)
        if (std::string(k.name) == c.name) key = &k;
    const Outcome& want = reference(*key);
    const Outcome got = run(c, s);
    ASSERT_FALSE(want.air.empty()) << "the case has packets on the air";
    benchcase::expect_boards_alike(got, want, c.seats, "stepped so", "as the reference");
    EXPECT_EQ(first_difference(got.events.back(), want.events.back()), "") << "the air's stream";
    EXPECT_EQ(got.air, want.air);
    EXPECT_EQ(got.merged.size(), want.merged.size());
    EXPECT_TRUE(got.merged == want.merged) << "the merged trace's bytes";
}

INSTANTIATE_TEST_SUITE_P(Bench, BenchStepping, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kSteppings)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
