// libFuzzer's entry point over the receive target, and the firmware's coverage: the
// firmware runs inside the engine, where no compiler instrumentation sees it, so the
// CPU's execution observer bumps libFuzzer's extra counters, one per halfword of flash for
// the blocks and a hashed table for the edges between consecutive blocks. Built with g++
// into the corpus replay too, where nothing reads the counters.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/memory_map.h"
#include "tests/robustness/fuzz_receive.h"

namespace {

constexpr std::size_t kBlockCounters = sim::chip::kFlashSize / 2;  // a counter per halfword of flash
constexpr std::size_t kEdgeCounters = 1u << 14;

struct Counters {
    std::uint8_t blocks[kBlockCounters];
    std::uint8_t edges[kEdgeCounters];
};
__attribute__((section("__libfuzzer_extra_counters"), used)) Counters counters;

std::uint32_t previous = 0;
// Every input so far: 1 at a block's first halfword, 2 inside one.
std::vector<std::uint8_t> reached(kBlockCounters);

// Saturating: a poll loop runs its blocks far more often than 255 times.
inline void bump(std::uint8_t& c) { c = static_cast<std::uint8_t>(c + (c != 0xFF)); }

void on_block(std::uint32_t addr, std::uint32_t size) {
    const std::uint32_t at = (addr & 0xFFFFu) >> 1;  // flash and its alias at 0 alike
    const std::uint32_t h = (at * 0x9E37'79B1u) >> 18;  // 14 bits
    bump(counters.blocks[at]);
    bump(counters.edges[(h ^ (previous >> 1)) & (kEdgeCounters - 1)]);
    previous = h;
    if (reached[at] != 1) {
        reached[at] = 1;
        for (std::uint32_t k = at + 1; k < std::min<std::uint32_t>(at + size / 2, kBlockCounters); ++k)
            if (!reached[k]) reached[k] = 2;
    }
}

// The blocks as they run; skipped passes repeat blocks already counted, which the
// saturating counters and the set of blocks reached do not need again.
struct BlockCounter final : sim::ExecutionObserver {
    void executed(std::uint64_t, const sim::Executed& e) override {
        if (e.kind == sim::Executed::Kind::Block) on_block(e.addr, e.size);
    }
    void repeated(const sim::Repeat&) override {}
} block_counter;

// At exit: the firmware code the inputs ran (the boot before the first input not counted);
// with FUZZ_RECEIVE_BLOCKS set, each block's address and function.
void report() {
    const sim::ElfImage& image = fuzz::shared_receive_target().board().image();
    const bool list = std::getenv("FUZZ_RECEIVE_BLOCKS") != nullptr;
    unsigned blocks = 0, halfwords = 0;
    std::set<std::string> functions;
    for (std::uint32_t k = 0; k < kBlockCounters; ++k) {
        if (!reached[k]) continue;
        ++halfwords;
        if (reached[k] != 1) continue;
        ++blocks;
        const std::uint32_t addr = sim::chip::kFlashBase + 2 * k;
        const std::string f = image.name_at(addr);
        functions.insert(f.empty() ? "?" : f);
        if (list) std::fprintf(stderr, "  0x%08x %s\n", addr, f.c_str());
    }
    std::fprintf(stderr, "fuzz-receive: firmware code the inputs ran: %u blocks, %u bytes, %zu functions\n", blocks,
                 2 * halfwords, functions.size());
}

}  // namespace

namespace fuzz {

ReceiveTarget& shared_receive_target() {
    static const std::unique_ptr<ReceiveTarget> target = [] {
        const char* image = std::getenv("FUZZ_RECEIVE_IMAGE");
        auto t = std::make_unique<ReceiveTarget>(image && *image ? image : DUORADIO_FIRMWARE_DIR "/duoradio.elf");
        t->board().cpu().set_execution_observer(&block_counter);
        return t;
    }();
    [[maybe_unused]] static const int reporting = std::atexit(report);  // runs before the target goes
    return *target;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string failure = fuzz::shared_receive_target().feed(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "fuzz-receive: FAILED: %s\n", failure.c_str());
        std::fflush(stderr);
        std::abort();
    }
    return 0;
}
