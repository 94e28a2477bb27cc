// The memory guards: every stray access stops the run with the exact PC and address,
// stores the firmware may make go through, and the deepest stack is measured.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/memory_guard.h"

namespace {

// Simulated time. Calls expected to return must finish within it, while the spin test relies on
// running into it.
constexpr sim::Picos kCallTimeout = sim::kPicosPerMs;

struct ProbeBoard {
    // The watch is chosen before the image is loaded. With guards false, stores into the bands go
    // through, but writes to flash still fault.
    explicit ProbeBoard(bool guards = true) {
        board.guard().set_watch(guards);
        board.load(GUARD_PROBE_IMAGE);
    }
    std::uint32_t sym(const char* name) const { return board.address_of(name); }
    sim::Board board;
};

// Where a case stores (or loads), from the probe's symbols.
enum class Where { HeapStart, HeapReserve, HeapReserveEnd, BelowStackReserve, FreeSram, Flash, FlashAlias, Unmapped };

// The heap reserve is the 512 bytes from _heap_start, so offset 511 is its last byte and offset
// 0x1000 lies past it in free SRAM. _heap_end is the lowest address of the stack reserve, so the
// word 4 below it is the last one of the free band. The two flash cases name the same offset
// through flash's own base and its alias at 0.
std::uint32_t address(const ProbeBoard& p, Where w) {
    const std::uint32_t heap = p.sym("_heap_start"), heap_end = p.sym("_heap_end");
    switch (w) {
    case Where::HeapStart: return heap;
    case Where::HeapReserve: return heap + 4;
    case Where::HeapReserveEnd: return heap + 511;
    case Where::BelowStackReserve: return heap_end - 4;
    case Where::FreeSram: return heap + 0x1000;
    case Where::Flash: return 0x0800'0100;
    case Where::FlashAlias: return 0x0000'0100;
    case Where::Unmapped: return 0x6000'0000;
    }
    // Every enumerator returns above; this only gives the function a value on the remaining path.
    return 0;
}

// One stray access and the stop it must cause. The reported address is that of the first stray
// access, which need not be the address passed to the function.
struct StrayCase {
    const char* name;
    const char* function;  // called with (address, 0x5A5A1234)
    const char* at;        // the instruction that must be reported
    Where where;           // the first stray access goes here
    // Nonzero when the function reaches the stray address only after some allowed stores. The
    // store-multiple case passes _heap_start - 8, so words one and two land below the heap reserve
    // and the third is the first one inside it.
    int call_offset;       // the function is called with where + call_offset
    const char* detail;    // in the stop's detail
};

const StrayCase kStray[] = {
    {"word_into_heap_reserve", "guard_store32", "guard_store32_at", Where::HeapReserve, 0, "into the heap reserve"},
    {"last_byte_of_heap_reserve", "guard_store8", "guard_store8_at", Where::HeapReserveEnd, 0,
     "into the heap reserve"},
    {"word_just_below_stack_reserve", "guard_store32", "guard_store32_at", Where::BelowStackReserve, 0,
     "into the free SRAM below the stack reserve"},
    {"word_into_free_sram", "guard_store32", "guard_store32_at", Where::FreeSram, 0,
     "into the free SRAM below the stack reserve"},
    {"second_store_of_a_block", "guard_two_stores", "guard_two_stores_at", Where::HeapStart, 0,
     "into the heap reserve"},
    {"third_word_of_a_store_multiple", "guard_store_multiple", "guard_store_multiple_at", Where::HeapStart, -8,
     "into the heap reserve"},
    {"word_into_flash", "guard_store32", "guard_store32_at", Where::Flash, 0, "write to read-only memory"},
    {"word_into_flash_alias", "guard_store32", "guard_store32_at", Where::FlashAlias, 0,
     "write to read-only memory"},
    {"word_to_unmapped_memory", "guard_store32", "guard_store32_at", Where::Unmapped, 0,
     "write to unmapped address"},
    {"load_from_unmapped_memory", "guard_load32", "guard_load32_at", Where::Unmapped, 0, "read of unmapped address"},
};

class StrayAccess : public ::testing::TestWithParam<StrayCase> {};

TEST_P(StrayAccess, StopsWithTheInstructionAndTheAddress) {
    const StrayCase& c = GetParam();
    ProbeBoard p;
    const std::uint32_t addr = address(p, c.where);
    // A negative offset wraps in unsigned arithmetic and still comes out right: adding -8 gives
    // addr - 8.
    const sim::CallResult r = p.board.call(c.function, {addr + c.call_offset, 0x5A5A'1234}, kCallTimeout);
    ASSERT_FALSE(r.returned) << "the stray access went through";
    EXPECT_EQ(r.stop.reason, sim::StopReason::Fault) << r.stop.describe();
    EXPECT_EQ(r.stop.pc, p.sym(c.at)) << r.stop.describe();
    // Compared with addr without the offset, so a store multiple must report the word that strayed
    // and not its base address.
    EXPECT_EQ(r.stop.addr, addr) << r.stop.describe();
    EXPECT_NE(r.stop.detail.find(c.detail), std::string::npos) << r.stop.describe();
    // A fault is final: running on does not get past it.
    EXPECT_EQ(p.board.run_for(kCallTimeout).reason, sim::StopReason::Fault);
}

INSTANTIATE_TEST_SUITE_P(Guards, StrayAccess, ::testing::ValuesIn(kStray),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Guards, GuardTripsAreRecordedWithTheirBand) {
    ProbeBoard p;
    const std::uint32_t addr = p.sym("_heap_start") + 8;
    // The value is wider than a byte on purpose of the check below: only its low 8 bits, 0xA7, may
    // appear in the trip.
    p.board.call("guard_store8", {addr, 0x1A7}, kCallTimeout);
    ASSERT_EQ(p.board.guard().trips().size(), 1u);
    const sim::GuardTrip& t = p.board.guard().trips()[0];
    EXPECT_EQ(t.band, "heap reserve");
    EXPECT_EQ(t.pc, p.sym("guard_store8_at"));
    EXPECT_EQ(t.addr, addr);
    EXPECT_EQ(t.size, 1u);
    EXPECT_EQ(t.value, 0xA7u);  // the byte stored
}

// The bands are half-open and meet without a gap: 512 bytes of heap reserve, then free SRAM up to
// the stack reserve. With the stack top at 0x20004000 and 1024 bytes reserved, the second band
// ends at 0x20003C00.
TEST(Guards, BandsComeFromTheLinkerSymbols) {
    ProbeBoard p;
    const auto& bands = p.board.guard().bands();
    ASSERT_EQ(bands.size(), 2u);
    EXPECT_EQ(bands[0].begin, p.sym("_heap_start"));
    EXPECT_EQ(bands[0].end, p.sym("_heap_start") + 512);
    EXPECT_EQ(bands[1].begin, bands[0].end);
    EXPECT_EQ(bands[1].end, p.sym("_estack") - 1024);
    EXPECT_EQ(p.board.guard().stack_top(), 0x2000'4000u);
    EXPECT_EQ(p.board.guard().stack_reserve(), 1024u);
}

// Stores the firmware may make: .bss, the lowest word of the stack reserve, the stack's top.
TEST(Guards, AllowedStoresGoThrough) {
    ProbeBoard p;
    // _heap_end sits exactly on the free band's exclusive end, so it checks that the boundary word
    // is allowed. _estack - 0x100 is well inside the 1024-byte reserve.
    for (const std::uint32_t addr : {p.sym("probe_counter"), p.sym("probe_counter") + 8, p.sym("_heap_end"),
                                     p.sym("_estack") - 0x100}) {
        const sim::CallResult r = p.board.call("guard_store32", {addr, 0x1234'5678}, kCallTimeout);
        ASSERT_TRUE(r.returned) << std::hex << addr << ": " << r.stop.describe();
        EXPECT_EQ(p.board.read32(addr), 0x1234'5678u);
    }
    EXPECT_TRUE(p.board.guard().trips().empty());
}

// The same store into the heap reserve that stops a guarded board returns here and its value can
// be read back. The flash store must still stop at the same instruction, which shows that this
// fault does not depend on the watch.
TEST(Guards, WithoutTheWriteHookBandStoresGoThroughAndFlashStillFaults) {
    ProbeBoard p(false);
    EXPECT_FALSE(p.board.guard().watching());
    const std::uint32_t addr = p.sym("_heap_start") + 4;
    EXPECT_TRUE(p.board.call("guard_store32", {addr, 7}, kCallTimeout).returned);
    EXPECT_EQ(p.board.read32(addr), 7u);
    const sim::CallResult r = p.board.call("guard_store32", {0x0800'0100, 7}, kCallTimeout);
    ASSERT_FALSE(r.returned);
    EXPECT_EQ(r.stop.pc, p.sym("guard_store32_at"));
}

// A stack that outgrows its 1 KB reserve stops at the push that leaves it.
TEST(Guards, StackOverflowStopsAtThePush) {
    ProbeBoard p;
    // At 16 bytes a level, 200 levels need 3200 bytes, far beyond the 1024 reserved.
    const sim::CallResult r = p.board.call("guard_push_deep", {200}, kCallTimeout);
    ASSERT_FALSE(r.returned);
    EXPECT_EQ(r.stop.pc, p.sym("guard_push_deep")) << r.stop.describe();
    const std::uint32_t floor = p.sym("_heap_end");
    EXPECT_LT(r.stop.addr, floor);
    // The push that crosses the floor begins at or above it and stores 16 bytes, so its stray
    // address is at most 16 below. A lower one would mean that an earlier push had slipped
    // through.
    EXPECT_GE(r.stop.addr, floor - 16);
    EXPECT_NE(r.stop.detail.find("free SRAM below the stack reserve"), std::string::npos);
}

TEST(Guards, ExceptionFrameBelowTheStackReserveStops) {
    ProbeBoard p;
    // SysTick every 400 cycles.
    p.board.bus_write(0xE000'E014, 400);
    // Writing the current-value register clears the count. The control write comes last because 7
    // starts the timer, with its interrupt enabled and the processor clock as source.
    p.board.bus_write(0xE000'E018, 0);
    p.board.bus_write(0xE000'E010, 7);
    // The stack pointer already lies below the reserve, and an exception frame is stacked
    // downwards from it, so the first tick writes into the free band.
    const std::uint32_t sp = p.sym("_heap_end") - 8;
    const sim::CallResult r = p.board.call("guard_spin_at_sp", {sp}, kCallTimeout);
    ASSERT_FALSE(r.returned);
    EXPECT_EQ(r.stop.reason, sim::StopReason::Fault);
    // The core stores the frame, not an instruction, so the stop names the loop instruction that
    // was interrupted.
    EXPECT_EQ(r.stop.pc, p.sym("guard_spin_at_sp_loop")) << r.stop.describe();
    EXPECT_NE(r.stop.detail.find("exception frame"), std::string::npos) << r.stop.describe();
    EXPECT_LT(r.stop.addr, p.sym("_heap_end"));

    // The same spin with the stack inside its reserve takes its ticks and runs on.
    ProbeBoard q;
    q.board.bus_write(0xE000'E014, 400);
    q.board.bus_write(0xE000'E018, 0);
    q.board.bus_write(0xE000'E010, 7);
    const sim::CallResult ok = q.board.call("guard_spin_at_sp", {q.sym("_estack") - 0x100}, kCallTimeout);
    // The spin never returns, so running out of time is the good result here. The exception count
    // shows that the ticks were really taken, and not that the timer stayed silent.
    EXPECT_EQ(ok.stop.reason, sim::StopReason::TimeReached) << ok.stop.describe();
    EXPECT_GT(q.board.cpu().stats().exceptions, 10u);
}

// The paint's high-water mark moves with the stack: 16 bytes a level.
TEST(Guards, DeepestStackFollowsTheRecursion) {
    // Filled in the order guarded 10 and 20 levels, then unguarded 10 and 20; the index
    // comparisons below depend on it.
    std::vector<std::uint32_t> depth;
    for (const bool guards : {true, false})
        for (const std::uint32_t levels : {10u, 20u}) {
            ProbeBoard p(guards);
            // Checked before the call, so loading the image must leave the paint untouched and the
            // depth measured later comes from the call alone.
            ASSERT_EQ(p.board.guard().deepest_stack(), 0u);
            ASSERT_TRUE(p.board.call("guard_push_deep", {levels}, kCallTimeout).returned);
            depth.push_back(*p.board.guard().deepest_stack());
        }
    // Ten more levels at 16 bytes each. Taking the difference cancels the fixed stack use of the
    // call itself.
    EXPECT_EQ(depth[1] - depth[0], 160u);
    // Equal with and without the watch, so the measurement comes from the paint and not from the
    // write hook.
    EXPECT_EQ(depth[0], depth[2]);
    EXPECT_EQ(depth[1], depth[3]);
    EXPECT_LT(depth[0], 1024u);
}

}  // namespace
