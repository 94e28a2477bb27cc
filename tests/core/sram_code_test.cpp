// Code in SRAM that the firmware rewrites: a store over an instruction of a block that has
// run drops that block's translation, and the next pass runs the new instruction (the
// engine's code-invalidation path behind every SRAM store; Cpu::map_memory).
#include <unicorn/unicorn.h>

#include "core_fixture.h"
#include "sim/board/snapshot.h"
#include "sim/core/memory_guard.h"

namespace {

using namespace core_test;

constexpr std::uint32_t kCode = 0x2000'3000;  // the snippet's place in SRAM

TEST(SramCode, StoreOverARunBlockRunsTheNewInstruction) {
    sim::Board board;
    board.guard().set_watch(false);  // the snippet is in the free SRAM the guard watches
    board.load(firmware("duoradio"));
    // T: movs r3, #1; adds r4, r4, r3; cmp r5, #0; bne done;
    //    movs r5, #1; strh r2, [r1] (T's movs becomes r2's instruction); b T;
    // done: b .
    const std::uint16_t code[] = {0x2301, 0x18E4, 0x2D00, 0xD102, 0x2501, 0x800A, 0xE7F8, 0xE7FE};
    board.write_bytes(kCode, code, sizeof code);
    board.cpu().set_reg(UC_ARM_REG_R1, kCode);
    board.cpu().set_reg(UC_ARM_REG_R2, 0x2302);  // movs r3, #2
    board.cpu().set_reg(UC_ARM_REG_R4, 0);
    board.cpu().set_reg(UC_ARM_REG_R5, 0);
    board.cpu().set_reg(UC_ARM_REG_PC, kCode | 1);
    const sim::StopInfo s = board.run_for(sim::kPicosPerMs);
    EXPECT_NE(s.reason, sim::StopReason::Fault) << s.describe();
    EXPECT_EQ(board.cpu().reg(UC_ARM_REG_R4), 1u + 2u) << "the second pass ran the rewritten movs";
    EXPECT_EQ(board.read16(kCode), 0x2302);
    EXPECT_EQ(board.cpu().reg(UC_ARM_REG_PC) & ~1u, kCode + 14) << "at done";
}

// The same by a write from outside (the debugger's or Python's memory write): the block that
// ran is translated again from the new bytes.
TEST(SramCode, HostWriteOverARunBlockRunsTheNewInstruction) {
    sim::Board board;
    board.guard().set_watch(false);
    board.load(firmware("duoradio"));
    // movs r3, #1; adds r4, r4, r3; b .
    const std::uint16_t code[] = {0x2301, 0x18E4, 0xE7FE};
    board.write_bytes(kCode, code, sizeof code);
    board.cpu().set_reg(UC_ARM_REG_R4, 0);
    board.cpu().set_reg(UC_ARM_REG_PC, kCode | 1);
    board.run_for(sim::kPicosPerMs);
    ASSERT_EQ(board.cpu().reg(UC_ARM_REG_R4), 1u);
    board.write16(kCode, 0x2302);  // movs r3, #2
    board.cpu().set_reg(UC_ARM_REG_PC, kCode | 1);
    const sim::StopInfo s = board.run_for(sim::kPicosPerMs);
    EXPECT_NE(s.reason, sim::StopReason::Fault) << s.describe();
    EXPECT_EQ(board.cpu().reg(UC_ARM_REG_R4), 1u + 2u) << "the rewritten movs ran";
}

// A restore puts back the SRAM of its snapshot: code run from SRAM since then is translated
// again from the restored bytes.
TEST(SramCode, RestoreOverRunCodeRunsTheRestoredInstruction) {
    sim::Board board;
    board.guard().set_watch(false);
    board.load(firmware("duoradio"));
    const std::uint16_t code[] = {0x2301, 0x18E4, 0xE7FE};  // movs r3, #1; adds r4, r4, r3; b .
    board.write_bytes(kCode, code, sizeof code);
    board.cpu().set_reg(UC_ARM_REG_R4, 0);
    board.cpu().set_reg(UC_ARM_REG_PC, kCode | 1);
    const sim::Snapshot before = board.snapshot();
    board.write16(kCode, 0x2302);  // movs r3, #2, run once
    board.run_for(sim::kPicosPerMs);
    ASSERT_EQ(board.cpu().reg(UC_ARM_REG_R4), 2u);
    board.restore(before);
    board.run_for(sim::kPicosPerMs);
    EXPECT_EQ(board.cpu().reg(UC_ARM_REG_R4), 1u) << "the restored movs ran";
}

}  // namespace
