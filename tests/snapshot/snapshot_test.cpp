// A run from a restored snapshot is the run that followed the snapshot: console bytes with
// their times, every event, cycles, registers and SRAM, over the boot, the receive loop,
// a packet in flight, radio faults, the HSI board and the one-cycle timing; restored into
// the same board (back in time) and into a fresh one, from memory and through a file; a
// bench; and every model on the bus takes part.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/bench.h"
#include "sim/board/board.h"
#include "sim/board/board_radios.h"
#include "sim/radio/radio_scenario.h"
#include "sim/tools/vcd_writer.h"
#include "tests/test_dir.h"

namespace {

using sim::kPicosPerMs;
using sim::kPicosPerSecond;
using sim::Picos;

std::string firmware(const std::string& name) { return std::string(DUORADIO_FIRMWARE_DIR) + "/" + name + ".elf"; }

struct Scenario {
    const char* name;
    const char* image = "duoradio";
    bool hse = true;
    bool cycle_model = true;
    const char* radio = nullptr;  // --radio spec
    Picos snap = 0, end = 0;
    std::vector<std::pair<Picos, std::vector<std::uint8_t>>> packets = {};  // outside packets
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

sim::BoardOptions options_of(const Scenario& s) {
    sim::BoardOptions o;
    o.hse = s.hse;
    o.cycle_model = s.cycle_model;
    for (const auto& [at, bytes] : s.packets) {
        sim::OutsidePacket p;
        p.at = at;
        p.bytes = bytes;
        o.radio.injections.push_back(p);
    }
    if (s.radio) {
        EXPECT_NO_THROW(sim::parse_radio(s.radio, o.radio));
    }
    return o;
}

// What a run shows from some point on: console bytes with their times, every event but the
// restore's, and the core at the end.
struct Tail {
    std::string console, events;
    std::uint64_t cycles = 0;
    sim::Cpu::Context regs;
    std::vector<std::uint8_t> sram;
    std::string whole_console;
};

struct Watch {
    explicit Watch(sim::Board& b) : board(b) {
        sub = b.events().connect([this](const sim::Event& e) {
            if (e.kind == sim::kind::restore) ++restores;
            else if (on) tail.events += sim::to_json(e) + "\n";
        });
        b.on_console([this](std::uint8_t c) {
            if (!on) return;
            tail.console += std::to_string(board.now()) + " " + std::to_string(c) + "\n";
        });
    }
    Tail finish() {
        tail.cycles = board.cpu().cycles();
        tail.regs = board.cpu().save();
        tail.sram = board.read_bytes(0x2000'0000, 16 * 1024);
        tail.whole_console = board.console();
        return tail;
    }
    sim::Board& board;
    sim::Subscription sub;
    bool on = false;
    int restores = 0;
    Tail tail;
};

void expect_same(const Tail& a, const Tail& b) {
    EXPECT_EQ(a.console, b.console);
    if (a.events != b.events) {
        const auto at = static_cast<std::size_t>(
            std::mismatch(a.events.begin(), a.events.begin() + static_cast<std::ptrdiff_t>(std::min(a.events.size(), b.events.size())),
                          b.events.begin()).first - a.events.begin());
        const std::size_t line = a.events.rfind('\n', at ? at - 1 : 0);
        const std::size_t from = line == std::string::npos ? 0 : line + 1;
        ADD_FAILURE() << "the events differ from:\n  " << a.events.substr(from, 300) << "\n  " << b.events.substr(from, 300);
    }
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(a.regs.r, b.regs.r);
    EXPECT_TRUE(a.sram == b.sram);
    EXPECT_EQ(a.whole_console, b.whole_console);
}

class Restored : public ::testing::TestWithParam<Scenario> {};

TEST_P(Restored, RunIsTheRunThatFollowed) {
    const Scenario& s = GetParam();
    // The reference: the run to the snapshot, then on to the end.
    sim::Board ref(options_of(s));
    Watch ref_watch(ref);
    ref.load(firmware(s.image));
    ASSERT_EQ(ref.run_until(s.snap).reason, sim::StopReason::TimeReached);
    const sim::Snapshot snap = ref.snapshot();
    ref_watch.on = true;
    ASSERT_EQ(ref.run_until(s.end).reason, sim::StopReason::TimeReached);
    const Tail want = ref_watch.finish();
    ASSERT_FALSE(want.events.empty());

    // The same board, back in time; a fresh board; a fresh board from a file.
    ref_watch.tail = Tail{};
    ref.restore(snap);
    EXPECT_EQ(ref.now(), snap.time());
    EXPECT_EQ(ref_watch.restores, 1);
    ref.run_until(s.end);
    expect_same(ref_watch.finish(), want);

    const std::string path = (test_support::run_dir() / (std::string(s.name) + ".state")).string();
    snap.save(path);
    const sim::Snapshot from_file = sim::Snapshot::load(path);
    std::filesystem::remove(path);
    EXPECT_FALSE(from_file.trusted());
    EXPECT_EQ(from_file.state(), snap.state());
    for (const sim::Snapshot* each : {&snap, &from_file}) {
        sim::Board fresh(options_of(s));
        Watch w(fresh);
        fresh.load(firmware(s.image));
        w.on = true;
        fresh.restore(*each);
        fresh.run_until(s.end);
        expect_same(w.finish(), want);
    }
}

// A packet on the air from 4.6 s (recv polls from about 4.5 s), one at 4.9 s.
const std::vector<std::pair<Picos, std::vector<std::uint8_t>>> kPackets = {
    {4600 * kPicosPerMs, {3, 0x61, 0x62, 0x63}}, {4900 * kPicosPerMs, {1, 0xff}}};

INSTANTIATE_TEST_SUITE_P(
    Snapshots, Restored,
    ::testing::Values(Scenario{.name = "Boot", .snap = 300 * kPicosPerMs, .end = 1500 * kPicosPerMs},
                      Scenario{.name = "ReceiveLoop", .snap = 4550 * kPicosPerMs, .end = 5200 * kPicosPerMs, .packets = kPackets},
                      Scenario{.name = "PacketInFlight", .snap = 4605 * kPicosPerMs, .end = 5000 * kPicosPerMs, .packets = kPackets},
                      Scenario{.name = "ConsoleByteOnTheLine", .snap = 4'300'123 * sim::kPicosPerUs, .end = 4800 * kPicosPerMs},
                      Scenario{.name = "RadioFaults", .radio = "spi3:no-afc", .snap = 1 * kPicosPerSecond, .end = 3 * kPicosPerSecond},
                      Scenario{.name = "Hsi", .hse = false, .snap = 2 * kPicosPerSecond, .end = 5 * kPicosPerSecond, .packets = kPackets},
                      Scenario{.name = "OneCycle", .cycle_model = false, .snap = 4550 * kPicosPerMs, .end = 5000 * kPicosPerMs,
                               .packets = kPackets},
                      Scenario{.name = "Zarvo", .image = "zarvo", .snap = 4550 * kPicosPerMs, .end = 5000 * kPicosPerMs,
                               .packets = kPackets},
                      Scenario{.name = "ResetProbe", .image = "reset_probe", .snap = 100 * kPicosPerMs, .end = 600 * kPicosPerMs}),
    [](const auto& info) { return std::string(info.param.name); });

// Inside a block: a breakpoint in the tick's handler and a step stop in the middle of its
// code; the snapshot taken there resumes inside the block as the run would have.
TEST(Snapshots, StoppedInsideABlockResumesThere) {
    sim::Board ref;
    ref.load(firmware("duoradio"));
    ref.run_until(4550 * kPicosPerMs);
    const std::uint32_t at = (ref.address_of("SysTick_Handler") & ~1u) + 2;
    ref.cpu().set_breakpoint(at);
    ASSERT_EQ(ref.run_until(5 * kPicosPerSecond).reason, sim::StopReason::Breakpoint);
    ASSERT_EQ(ref.cpu().step().reason, sim::StopReason::Stepped);
    const sim::Snapshot snap = ref.snapshot();
    ref.cpu().clear_breakpoint(at);
    ref.run_until(5 * kPicosPerSecond);
    const auto cycles = ref.cpu().cycles();
    const auto sram = ref.read_bytes(0x2000'0000, 16 * 1024);

    sim::Board fresh;
    fresh.load(firmware("duoradio"));
    fresh.restore(snap);
    fresh.run_until(5 * kPicosPerSecond);
    EXPECT_EQ(fresh.cpu().cycles(), cycles);
    EXPECT_TRUE(fresh.read_bytes(0x2000'0000, 16 * 1024) == sram);
    EXPECT_EQ(fresh.console(), ref.console());
}

// Every model on the bus is in the state: after a boot each block reads what it read at the
// snapshot, though the run between changed it (a model left out would keep the later words).
TEST(Snapshots, EveryMappedModelTakesPart) {
    sim::Board board;
    board.load(firmware("duoradio"));
    board.run_until(100 * kPicosPerMs);  // clocks and the console set up; the radios not yet
    const sim::Snapshot snap = board.snapshot();
    auto words = [&board] {
        std::vector<std::vector<std::uint32_t>> out;
        for (const sim::BusBlock& b : board.bus().blocks()) {
            out.emplace_back();
            for (std::uint32_t off = 0; off < b.size; off += 4) out.back().push_back(b.model->peek(off, 4));
        }
        for (unsigned spi : {2u, 3u}) {
            out.emplace_back();
            for (unsigned a = 0; a < 0x80; ++a) out.back().push_back(board.radios().radio(spi).peek(static_cast<std::uint8_t>(a)));
        }
        return out;
    };
    const auto at_snapshot = words();
    board.run_until(5 * kPicosPerSecond);
    // A block the run has left as it was gets a store of ones at its first word that takes one.
    const auto& blocks = board.bus().blocks();
    for (std::size_t b = 0; b < blocks.size(); ++b)
        for (std::uint32_t off = 0; off < blocks[b].size && words()[b] == at_snapshot[b]; off += 4)
            blocks[b].model->write(off, 4, 0xFFFF'FFFF);
    const auto moved = words();
    for (std::size_t b = 0; b < moved.size(); ++b) EXPECT_NE(moved[b], at_snapshot[b]) << "block " << b << " did not move";
    board.restore(snap);
    const auto back = words();
    for (std::size_t b = 0; b < blocks.size(); ++b) EXPECT_EQ(back[b], at_snapshot[b]) << blocks[b].name;
    EXPECT_EQ(back[blocks.size()], at_snapshot[blocks.size()]) << "the radio on SPI2";
    EXPECT_EQ(back[blocks.size() + 1], at_snapshot[blocks.size() + 1]) << "the radio on SPI3";
}

// A VCD writer that stays attached across a restore back in time draws the run once: the
// same file as a run that never went back (the replayed stretch is not drawn again).
TEST(Snapshots, VcdAcrossARestoreIsTheRunsVcd) {
    auto vcd_of = [](bool go_back) {
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* f = open_memstream(&text, &size);
        {
            sim::Board b;
            sim::VcdWriter vcd(f, {});
            b.events().subscribe(sim::VcdWriter::kKinds, [&vcd](const sim::Event& e) { vcd.on_event(e); });
            b.load(firmware("duoradio"));
            b.run_until(4550 * kPicosPerMs);
            if (go_back) {
                const sim::Snapshot s = b.snapshot();
                b.run_until(4700 * kPicosPerMs);
                b.restore(s);
            }
            b.run_until(4800 * kPicosPerMs);
            vcd.finish(b.now());
        }
        std::fclose(f);
        std::string out(text, size);
        std::free(text);
        return out;
    };
    const std::string straight = vcd_of(false), back = vcd_of(true);
    ASSERT_GT(straight.size(), 10000u);
    EXPECT_TRUE(back == straight) << back.size() << " and " << straight.size() << " bytes";
}

// A snapshot of one image does not go into a board of another, nor a bench's into a board.
TEST(Snapshots, AnotherImagesStateIsRefused) {
    sim::Board a, b;
    a.load(firmware("duoradio"));
    b.load(firmware("zarvo"));
    a.run_until(10 * kPicosPerMs);
    const sim::Snapshot s = a.snapshot();
    const auto before = b.snapshot();
    EXPECT_THROW(b.restore(s), sim::SnapshotError);
    EXPECT_EQ(b.snapshot().state(), before.state()) << "the board changed";
    EXPECT_THROW(b.restore(sim::Snapshot(sim::Snapshot::Of::Bench, b.image_digest(), 0, s.state())), sim::SnapshotError);
}

// A bench of two boards and an outside packet: the run after a restore is the run that
// followed, on every board and on the air.
TEST(Snapshots, BenchRunIsTheRunThatFollowed) {
    auto make = [] {
        std::vector<sim::BenchBoard> boards = {{"a", {}}, {"b", {}}};
        boards[1].options.power_on = 500 * kPicosPerMs;
        sim::BenchOptions o;
        sim::OutsidePacket p;
        p.at = 5200 * kPicosPerMs;
        p.bytes = {3, 0x61, 0x62, 0x63};
        o.injections.push_back(p);
        auto bench = std::make_unique<sim::Bench>(std::move(boards), o);
        for (std::size_t i = 0; i < bench->size(); ++i) bench->board(i).load(firmware("duoradio"));
        return bench;
    };
    // Each board's events and the air's apart (the boards of a round may run on several threads).
    struct Seen {
        std::vector<std::string> text = std::vector<std::string>(3);
    };
    auto watch = [](sim::Bench& bench, Seen& seen, bool& on) {
        std::vector<sim::Subscription> subs;
        for (std::size_t i = 0; i < bench.size(); ++i)
            subs.push_back(bench.board(i).events().connect([&seen, &on, i](const sim::Event& e) {
                if (on && e.kind != sim::kind::restore) seen.text[i] += sim::to_json(e) + "\n";
            }));
        subs.push_back(bench.events().connect([&seen, &on](const sim::Event& e) {
            if (on && e.kind != sim::kind::restore) seen.text[2] += sim::to_json(e) + "\n";
        }));
        return subs;
    };
    auto ref = make();
    Seen want;
    bool on = false;
    auto subs = watch(*ref, want, on);
    ref->run_until(5100 * kPicosPerMs);
    const sim::Snapshot snap = ref->snapshot();
    on = true;
    ref->run_until(5600 * kPicosPerMs);
    ASSERT_NE(want.text[2].find("\"air\""), std::string::npos) << "the packet was on the air after the snapshot";

    auto fresh = make();
    Seen got;
    bool on2 = true;
    auto subs2 = watch(*fresh, got, on2);
    fresh->restore(snap);
    fresh->run_until(5600 * kPicosPerMs);
    EXPECT_TRUE(got.text == want.text) << "the benches' events differ";
    for (std::size_t i = 0; i < ref->size(); ++i) {
        EXPECT_EQ(fresh->board(i).console(), ref->board(i).console());
        EXPECT_EQ(fresh->board(i).cpu().cycles(), ref->board(i).cpu().cycles());
    }
}

}  // namespace
