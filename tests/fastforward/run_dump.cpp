// One run of a fast-forward scenario, everything a user or the firmware can see written
// out: console, every event taken (as trace lines), cycles, the skips' counts, core
// registers and all of SRAM. compare_builds.sh runs each scenario on two builds of the
// simulator (before and after a change to the fast-forward) and compares the outputs byte
// for byte.
//
//   run-dump IMAGE_DIR TICK_LOOPS_IMAGE SCENARIO   (run-dump --list: the scenarios)
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/board_radios.h"
#include "sim/periph/spi_events.h"
#include "sim/periph/usart_events.h"

namespace {

using sim::kPicosPerMs;
using sim::Picos;

// Selects what run() subscribes to on the board's event stream. None subscribes to nothing, so the
// dump's last section stays empty.
enum class Watch { None, Everything, Console, Spi };

// The defaults form the baseline run, and a table entry names only what differs from it.
// Designated initializers must follow declaration order, so moving a field here breaks entries
// that set it together with its neighbours.
struct Scenario {
    const char* name;
    bool fast_forward = true;
    bool hse = true;
    Watch watch = Watch::None;
    // Simulated time counted from power-up, not from the previous stop. With the default of 5200
    // ms the packets at 4600 and 4917 ms arrive, while those at 6250 and 8731 ms need a longer run
    // such as recv-10s.
    Picos until = 5200 * kPicosPerMs;
    bool packets = true;
    const char* radio = nullptr;
    // 0 leaves the image's own wait bound untouched.
    std::uint32_t wait_reads = 0;
    bool cycle_model = true;
    bool fold = true;
    bool inline_exceptions = true;
    const char* breakpoint = nullptr;
    // Negative means none, because 0 is itself a valid loop number.
    int tick_loop = -1;  // the probe image's loop, instead of duoradio
    // Nonzero starts the board with fast-forward off and turns it on at this time; it has no
    // effect when fast_forward is false.
    Picos fast_from = 0;
};

// Several entries are pairs that differ in one setting, so a differing dump points at that
// setting: spi2-absent-spi-late is spi2-absent-spi with fast-forward turned on at 5000 ms.
const Scenario kScenarios[] = {
    {.name = "recv"},
    {.name = "recv-slow", .fast_forward = false},
    {.name = "recv-every-event", .watch = Watch::Everything},
    {.name = "recv-every-event-hsi", .hse = false, .watch = Watch::Everything},
    {.name = "recv-console", .watch = Watch::Console},
    {.name = "recv-spi", .watch = Watch::Spi},
    {.name = "recv-breakpoint", .watch = Watch::Everything, .breakpoint = "listener_init"},
    {.name = "recv-one-cycle", .watch = Watch::Everything, .cycle_model = false},
    {.name = "recv-no-fold", .fold = false},
    {.name = "recv-engine-stops", .inline_exceptions = false},
    {.name = "recv-10s", .until = 10'000 * kPicosPerMs},
    {.name = "spi3-absent", .until = 6000 * kPicosPerMs, .packets = false, .radio = "spi3:absent", .wait_reads = 30000},
    {.name = "spi3-absent-every-event", .watch = Watch::Everything, .until = 6000 * kPicosPerMs, .packets = false,
     .radio = "spi3:absent", .wait_reads = 30000},
    {.name = "spi3-no-mode-ready", .until = 4000 * kPicosPerMs, .packets = false, .radio = "spi3:no-mode-ready",
     .wait_reads = 30000},
    {.name = "spi3-absent-hsi", .hse = false, .until = 8000 * kPicosPerMs, .packets = false, .radio = "spi3:absent",
     .wait_reads = 30000},
    {.name = "spi2-absent", .until = 6600 * kPicosPerMs, .packets = false, .radio = "spi2:absent", .wait_reads = 20000,
     .cycle_model = false},
    {.name = "spi2-absent-no-fold", .until = 6600 * kPicosPerMs, .packets = false, .radio = "spi2:absent",
     .wait_reads = 20000, .cycle_model = false, .fold = false},
    {.name = "spi2-absent-every-event", .watch = Watch::Everything, .until = 11180 * kPicosPerMs, .packets = false,
     .radio = "spi2:absent", .wait_reads = 60000, .cycle_model = false},
    {.name = "spi2-absent-spi", .watch = Watch::Spi, .until = 11180 * kPicosPerMs, .packets = false,
     .radio = "spi2:absent", .wait_reads = 60000, .cycle_model = false},
    {.name = "spi2-absent-spi-late", .watch = Watch::Spi, .until = 11180 * kPicosPerMs, .packets = false,
     .radio = "spi2:absent", .wait_reads = 60000, .cycle_model = false, .fast_from = 5000 * kPicosPerMs},
    {.name = "spi2-no-mode-ready", .until = 48000 * kPicosPerMs, .packets = false, .radio = "spi2:no-mode-ready",
     .wait_reads = 30000, .cycle_model = false},
    {.name = "spi2-absent-cycle-model", .until = 75'000 * kPicosPerMs, .packets = false, .radio = "spi2:absent",
     .wait_reads = 600000},
    {.name = "tick-loop-writes", .until = 1000 * kPicosPerMs, .tick_loop = 0},
    {.name = "tick-loop-reads", .until = 1000 * kPicosPerMs, .tick_loop = 1},
};

// The firmware's radio waits count 8,000,000 reads down from a literal loaded ahead of a
// `subs r4, #1`: each such literal becomes `reads`.
void patch_wait_bound(sim::Board& board, std::uint32_t reads) {
    // Thumb instructions are halfword aligned, hence the step of 2. Stopping 64 bytes before the
    // end of the 64 KiB window keeps the look-ahead below, which reaches p + 46, inside it.
    for (std::uint32_t p = 0x0800'0000; p < 0x0800'0000 + 0x10000 - 64; p += 2) {
        const std::uint16_t h = board.read16(p);
        // 0x4C in the high byte encodes `ldr r4, [pc, #imm]`; the low byte is the offset in words.
        if ((h & 0xFF00) != 0x4C00) continue;
        // The PC reads as the instruction's address plus 4, rounded down to a word. For p =
        // 0x08000102 and h = 0x4C03 that gives 0x08000104 + 12 = 0x08000110.
        const std::uint32_t lit = ((p + 4) & ~3u) + (h & 0xFF) * 4;
        // The range test comes first so that read32 is not reached for an offset past the window.
        // Data that merely looks like a load is dropped here unless it also points at 8,000,000.
        if (lit >= 0x0800'0000 + 0x10000 - 4 || board.read32(lit) != 8'000'000) continue;
        bool counted = false;
        // 0x3C01 is `subs r4, #1`, looked for in the 23 halfwords after the load; without it the
        // constant is not taken for a wait bound.
        for (std::uint32_t q = p + 2; q < p + 48; q += 2) counted = counted || board.read16(q) == 0x3C01;
        // Two loads may share one literal: the second then finds the new value, and skipping it
        // does no harm.
        if (counted) board.write32(lit, reads);
    }
}

// Returns the process exit code: 0 for a complete dump, 2 for a radio description that does not
// parse, 3 when the output cannot be flushed.
int run(const Scenario& s, const std::string& images, const std::string& tick_loops) {
    sim::BoardOptions o;
    o.hse = s.hse;
    // A delayed start has to begin with fast-forward off; it is switched on further down, once
    // fast_from is reached.
    o.fast_forward = s.fast_forward && s.fast_from == 0;
    o.cycle_model = s.cycle_model;
    if (s.packets) {
        // Each list is the length byte followed by the payload, so {3, 0x61, 0x62, 0x63} carries
        // three bytes.
        for (const auto& [ms, bytes] : std::vector<std::pair<int, std::vector<std::uint8_t>>>{
                 {4600, {3, 0x61, 0x62, 0x63}}, {4917, {1, 0xff}}, {6250, {2, 0x11, 0x22}}, {8731, {1, 0x7e}}}) {
            sim::OutsidePacket p;
            p.at = static_cast<Picos>(ms) * kPicosPerMs;
            p.bytes = bytes;
            o.radio.injections.push_back(p);
        }
    }
    if (s.radio) {
        try {
            sim::parse_radio(s.radio, o.radio);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 2;
        }
    }
    sim::Board board(o);
    board.cpu().set_inline_exceptions(s.inline_exceptions);
    board.cpu().set_tick_fold(s.fold);
    std::string events;
    // Events are gathered in memory and written last, which keeps them from mixing with the other
    // sections.
    const auto keep = [&](const sim::Event& e) { events += sim::to_json(e) + "\n"; };
    // Subscribing comes before the load and the first run, so events from the very start are kept.
    if (s.watch == Watch::Everything) board.events().subscribe(keep);
    if (s.watch == Watch::Console) board.events().subscribe({sim::kind::console}, keep);
    if (s.watch == Watch::Spi) board.events().subscribe({sim::kind::spi}, keep);
    if (s.tick_loop >= 0) {
        board.load(tick_loops);
        // Stored after the load and before anything runs, so the number is in place at the first
        // instruction.
        board.write32(0x2000'0010, static_cast<std::uint32_t>(s.tick_loop));
    } else {
        board.load(images + "/duoradio.elf");
    }
    // Searches the loaded image, so it must follow load(), and it precedes every run so that no
    // wait starts with the old bound.
    if (s.wait_reads) patch_wait_bound(board, s.wait_reads);
    if (s.breakpoint) {
        // The first two seconds run with no breakpoint set. Bit 0 of a function's address marks
        // Thumb state and is cleared to get the instruction's real address.
        board.run_until(2 * sim::kPicosPerSecond);
        board.cpu().set_breakpoint(board.address_of(s.breakpoint) & ~1u);
    }
    if (s.fast_forward && s.fast_from) {
        board.run_until(s.fast_from);
        board.cpu().set_fast_forward(true);
    }
    const sim::StopInfo stop = board.run_until(s.until);
    const sim::Cpu::Stats& st = board.cpu().stats();
    std::printf("stop: %s\n", stop.describe().c_str());
    // The casts make every argument match %llu whatever integer type the counter has.
    std::printf("cycles %llu instructions %llu skipped %llu skips %llu slices %llu exceptions %llu inline_events %llu "
                "bus_accesses %llu replayed %llu counted %llu inline_exceptions %llu resumed %llu folded %llu\n",
                (unsigned long long)board.cpu().cycles(), (unsigned long long)st.instructions,
                (unsigned long long)st.skipped_cycles, (unsigned long long)st.skips, (unsigned long long)st.slices,
                (unsigned long long)st.exceptions, (unsigned long long)st.inline_events,
                (unsigned long long)st.bus_accesses, (unsigned long long)st.replayed_events,
                (unsigned long long)st.counted_skips, (unsigned long long)st.inline_exceptions,
                (unsigned long long)st.resumed_skips, (unsigned long long)st.folded_spans);
    const sim::Cpu::Context c = board.cpu().save();
    for (std::uint32_t r : c.r) std::printf("%08x ", r);
    std::printf("\nsram\n");
    // 16 KiB at 32 bytes a row gives 512 rows, so a differing row leads back to its address: row n
    // starts at 0x20000000 + 32 * n.
    const std::vector<std::uint8_t> sram = board.read_bytes(0x2000'0000, 16 * 1024);
    for (std::size_t i = 0; i < sram.size(); ++i) std::printf("%02x%s", sram[i], i % 32 == 31 ? "\n" : "");
    std::printf("console\n%s\nevents\n", board.console().c_str());
    std::fwrite(events.data(), 1, events.size(), stdout);
    // Buffered output may fail only when flushed, for instance on a full disk; the exit code then
    // tells a cut-off dump from a whole one.
    return std::fflush(stdout) == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Scenario& s : kScenarios) std::printf("%s\n", s.name);
        return 0;
    }
    // Both image arguments are required for every scenario, though a run loads just one of them.
    if (argc != 4) {
        std::fprintf(stderr, "usage: run-dump IMAGE_DIR TICK_LOOPS_IMAGE SCENARIO | --list\n");
        return 2;
    }
    // Building a std::string compares the text; two plain char pointers would compare addresses.
    for (const Scenario& s : kScenarios)
        if (s.name == std::string(argv[3])) return run(s, argv[1], argv[2]);
    std::fprintf(stderr, "run-dump: no scenario %s\n", argv[3]);
    return 2;
}
