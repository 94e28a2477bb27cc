// The Thumb decoder (sim/core/thumb_decoder.h) against the cross toolchain: every form of
// ARMv7E-M's integer, DSP and system instructions the assembler takes for the Cortex-M4,
// each with several registers, assembled and disassembled; for each instruction the
// decoder's length, class, registers read and written, memory and system effects and branch
// against what the disassembly says.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/core/thumb_decoder.h"
#include "tests/cycles/disassembly.h"
#include "tests/test_dir.h"

namespace {

using sim::thumb::Class;

// A form: an instruction (or an IT block: ';' between instructions) with %0-%3 for its
// registers, assembled once per register set of its kind. The sets are distinct registers,
// %1 < %2 < %3 so that they can make a register list.
enum class Regs { None, Low, Any };
// One entry can stand for several instructions, as an IT block does, and yields one or three
// instances depending on regs.
struct Form {
    const char* text;
    Regs regs;
};

// Registers r0 to r7, which are what most 16-bit encodings can name. The third set puts %0 above
// the others, so a decoder that mixes up two register fields does not pass by luck of ascending
// numbers.
constexpr int kLowSets[][4] = {{0, 1, 2, 3}, {3, 4, 5, 6}, {7, 1, 4, 5}};
// The second set and the r12 of the third need the fourth bit of a register field, which the low
// registers leave at 0. SP, LR and PC stay out because many encodings refuse them or give them
// another meaning; forms that want them name them in their text.
constexpr int kAnySets[][4] = {{0, 1, 2, 3}, {8, 9, 10, 11}, {12, 3, 5, 7}};

// An entry holds no expected result: the assembler picks the encoding and the disassembly supplies
// the answer. A new entry therefore works by itself if disassembly::classes() has its mnemonic and
// said() has a rule that fits its operands. The assembler must take it without even a warning, and
// a conditional instruction other than a branch belongs in the same entry as its IT.
const Form kForms[] = {
    // 16-bit data processing
    {"adcs %0, %1", Regs::Low}, {"adds %0, %1, #3", Regs::Low}, {"adds %0, #200", Regs::Low},
    {"adds %0, %1, %2", Regs::Low}, {"add %0, sp, #64", Regs::Low}, {"add sp, #64", Regs::None},
    {"sub sp, #64", Regs::None}, {"add %0, %1", Regs::Any}, {"add %0, pc", Regs::Any}, {"ands %0, %1", Regs::Low},
    {"asrs %0, %1, #5", Regs::Low}, {"asrs %0, %1", Regs::Low}, {"bics %0, %1", Regs::Low}, {"cmn %0, %1", Regs::Low},
    {"cmp %0, #100", Regs::Low}, {"cmp %0, %1", Regs::Low}, {"cmp %0, %1", Regs::Any}, {"eors %0, %1", Regs::Low},
    {"lsls %0, %1, #3", Regs::Low}, {"lsls %0, %1", Regs::Low}, {"lsrs %0, %1, #31", Regs::Low},
    {"lsrs %0, %1", Regs::Low}, {"movs %0, #77", Regs::Low}, {"movs %0, %1", Regs::Low}, {"mov %0, %1", Regs::Any},
    {"mov %0, sp", Regs::Any}, {"mov sp, %0", Regs::Any}, {"muls %0, %1, %0", Regs::Low}, {"mvns %0, %1", Regs::Low},
    {"negs %0, %1", Regs::Low}, {"orrs %0, %1", Regs::Low}, {"rev %0, %1", Regs::Low}, {"rev16 %0, %1", Regs::Low},
    {"revsh %0, %1", Regs::Low}, {"rors %0, %1", Regs::Low}, {"sbcs %0, %1", Regs::Low},
    {"subs %0, %1, #3", Regs::Low}, {"subs %0, #200", Regs::Low}, {"subs %0, %1, %2", Regs::Low},
    {"sxtb %0, %1", Regs::Low}, {"sxth %0, %1", Regs::Low}, {"tst %0, %1", Regs::Low}, {"uxtb %0, %1", Regs::Low},
    {"uxth %0, %1", Regs::Low}, {"add %0, sp, %0", Regs::Low}, {"add sp, %0", Regs::Any}, {"add pc, %0", Regs::Any},
    // 16-bit loads and stores
    {"ldr %0, [%1, #8]", Regs::Low}, {"ldr %0, [sp, #16]", Regs::Low}, {"ldr %0, [%1, %2]", Regs::Low},
    {"ldr %0, [pc, #8]", Regs::Low}, {"ldrb %0, [%1, #3]", Regs::Low}, {"ldrb %0, [%1, %2]", Regs::Low},
    {"ldrh %0, [%1, #6]", Regs::Low}, {"ldrh %0, [%1, %2]", Regs::Low}, {"ldrsb %0, [%1, %2]", Regs::Low},
    {"ldrsh %0, [%1, %2]", Regs::Low}, {"str %0, [%1, #8]", Regs::Low}, {"str %0, [sp, #16]", Regs::Low},
    {"str %0, [%1, %2]", Regs::Low}, {"strb %0, [%1, #3]", Regs::Low}, {"strb %0, [%1, %2]", Regs::Low},
    {"strh %0, [%1, #6]", Regs::Low}, {"strh %0, [%1, %2]", Regs::Low}, {"ldm %0!, {%1, %2}", Regs::Low},
    {"ldm %1, {%1, %2}", Regs::Low}, {"stm %0!, {%1, %2}", Regs::Low}, {"push {%1, %2, lr}", Regs::Low},
    {"pop {%1, %2}", Regs::Low}, {"pop {%1, pc}", Regs::Low},
    // 16-bit branches, hints, system
    {"b 1f; 1:", Regs::None}, {"beq 1f; 1:", Regs::None}, {"bhi 1f; 1:", Regs::None}, {"cbz %0, 1f; nop; 1:", Regs::Low},
    {"cbnz %0, 1f; nop; 1:", Regs::Low}, {"bx %0", Regs::Any}, {"blx %0", Regs::Any}, {"bx lr", Regs::None},
    {"mov pc, %0", Regs::Any}, {"it eq; addeq %0, %1", Regs::Low}, {"ite ne; movne %0, %1; moveq %2, %3", Regs::Low},
    {"itte cs; addcs.w %0, %1, #1; lslcs %2, %3, #2; ldrcc %0, [%1, #4]", Regs::Low}, {"nop", Regs::None},
    {"yield", Regs::None}, {"wfe", Regs::None}, {"wfi", Regs::None}, {"sev", Regs::None}, {"cpsie i", Regs::None},
    {"cpsid i", Regs::None}, {"cpsie f", Regs::None}, {"cpsid f", Regs::None}, {"cpsie if", Regs::None},
    {"cpsid if", Regs::None}, {"bkpt #3", Regs::None}, {"udf #255", Regs::None},
    {"itttt ne; addne %0, %1; subne %2, %3; movne %0, %2; bxne lr", Regs::Low},
    {"svc #5", Regs::None}, {"udf #7", Regs::None},
    // 32-bit data processing, modified immediate and shifted register
    {"adc.w %0, %1, %2", Regs::Any}, {"adcs.w %0, %1, %2, lsl #3", Regs::Any}, {"adc %0, %1, #0x55", Regs::Any},
    {"add.w %0, %1, %2, lsr #4", Regs::Any}, {"adds.w %0, %1, #0x1200", Regs::Any}, {"add.w %0, sp, #0x100", Regs::Any},
    {"add.w sp, sp, #0x100", Regs::None}, {"add.w %0, sp, %1", Regs::Any}, {"add.w %0, sp, %1, lsl #2", Regs::Any},
    {"sub.w %0, sp, %1", Regs::Any}, {"sub.w sp, sp, %0", Regs::Any}, {"sub.w %0, sp, #0x100", Regs::Any},
    {"orns %0, %1, %2", Regs::Any}, {"tst.w %0, %1, lsl #3", Regs::Any}, {"teq.w %0, %1, asr #2", Regs::Any}, {"and.w %0, %1, %2, asr #2", Regs::Any}, {"ands %0, %1, #0xFF00", Regs::Any},
    {"bic.w %0, %1, %2", Regs::Any}, {"bics %0, %1, #0x3F000", Regs::Any}, {"cmn.w %0, %1, lsl #1", Regs::Any},
    {"cmn %0, #0x1000", Regs::Any}, {"cmp.w %0, %1, ror #3", Regs::Any}, {"cmp.w %0, #0x800", Regs::Any},
    {"eor.w %0, %1, %2", Regs::Any}, {"eors %0, %1, #0x80000000", Regs::Any}, {"mov.w %0, #0x1F0", Regs::Any},
    {"movs.w %0, #0xFF000000", Regs::Any}, {"mov.w %0, %1", Regs::Any}, {"movs.w %0, %1", Regs::Any},
    {"lsl.w %0, %1, #9", Regs::Any}, {"lsrs.w %0, %1, #9", Regs::Any}, {"asr.w %0, %1, #7", Regs::Any},
    {"ror.w %0, %1, #3", Regs::Any}, {"rrx %0, %1", Regs::Any}, {"rrxs %0, %1", Regs::Any}, {"mvn.w %0, %1", Regs::Any},
    {"mvn %0, #0x55", Regs::Any}, {"orn %0, %1, %2", Regs::Any}, {"orn %0, %1, #0x10", Regs::Any},
    {"orr.w %0, %1, %2, lsl #5", Regs::Any}, {"orrs %0, %1, #0x100", Regs::Any}, {"pkhbt %0, %1, %2, lsl #8", Regs::Any},
    {"pkhtb %0, %1, %2, asr #8", Regs::Any}, {"rsb.w %0, %1, %2", Regs::Any}, {"rsbs %0, %1, #100", Regs::Any},
    {"sbc.w %0, %1, %2", Regs::Any}, {"sbc %0, %1, #3", Regs::Any}, {"sub.w %0, %1, %2", Regs::Any},
    {"subs.w %0, %1, #0x400", Regs::Any}, {"sub.w sp, sp, #0x200", Regs::None}, {"teq %0, %1", Regs::Any},
    {"teq %0, #0x20", Regs::Any}, {"tst.w %0, %1", Regs::Any}, {"tst %0, #0x40", Regs::Any},
    // 32-bit plain binary immediate
    {"addw %0, %1, #0x123", Regs::Any}, {"addw %0, sp, #0x123", Regs::Any}, {"subw %0, sp, #0x123", Regs::Any},
    {"ssat %0, #16, %1, asr #3", Regs::Any}, {"subw %0, %1, #0xFFF", Regs::Any}, {"movw %0, #0xABCD", Regs::Any},
    {"movt %0, #0x1234", Regs::Any}, {"ssat %0, #16, %1", Regs::Any}, {"ssat %0, #16, %1, lsl #3", Regs::Any},
    {"ssat16 %0, #8, %1", Regs::Any}, {"usat %0, #7, %1", Regs::Any}, {"usat %0, #7, %1, asr #2", Regs::Any},
    {"usat16 %0, #7, %1", Regs::Any}, {"sbfx %0, %1, #3, #5", Regs::Any}, {"ubfx %0, %1, #2, #9", Regs::Any},
    {"bfi %0, %1, #4, #8", Regs::Any}, {"bfc %0, #4, #8", Regs::Any},
    // 32-bit data processing, register
    {"lsl.w %0, %1, %2", Regs::Any}, {"lsls.w %0, %1, %2", Regs::Any}, {"lsr.w %0, %1, %2", Regs::Any},
    {"asrs.w %0, %1, %2", Regs::Any}, {"ror.w %0, %1, %2", Regs::Any}, {"sxtab %0, %1, %2", Regs::Any},
    {"sxtab16 %0, %1, %2", Regs::Any}, {"sxtah %0, %1, %2, ror #16", Regs::Any}, {"sxtb.w %0, %1, ror #8", Regs::Any},
    {"sxtb16 %0, %1", Regs::Any}, {"sxth.w %0, %1", Regs::Any}, {"uxtab %0, %1, %2", Regs::Any},
    {"uxtab16 %0, %1, %2", Regs::Any}, {"uxtah %0, %1, %2", Regs::Any}, {"uxtb.w %0, %1", Regs::Any},
    {"uxtb16 %0, %1, ror #24", Regs::Any}, {"uxth.w %0, %1", Regs::Any}, {"qadd %0, %1, %2", Regs::Any},
    {"qdadd %0, %1, %2", Regs::Any}, {"qsub %0, %1, %2", Regs::Any}, {"qdsub %0, %1, %2", Regs::Any},
    {"rev.w %0, %1", Regs::Any}, {"rev16.w %0, %1", Regs::Any}, {"rbit %0, %1", Regs::Any}, {"revsh.w %0, %1", Regs::Any},
    {"sel %0, %1, %2", Regs::Any}, {"clz %0, %1", Regs::Any},
    // parallel add and subtract: every prefix and operation
    {"sadd16 %0, %1, %2", Regs::Any}, {"sasx %0, %1, %2", Regs::Any}, {"ssax %0, %1, %2", Regs::Any},
    {"ssub16 %0, %1, %2", Regs::Any}, {"sadd8 %0, %1, %2", Regs::Any}, {"ssub8 %0, %1, %2", Regs::Any},
    {"qadd16 %0, %1, %2", Regs::Any}, {"qasx %0, %1, %2", Regs::Any}, {"qsax %0, %1, %2", Regs::Any},
    {"qsub16 %0, %1, %2", Regs::Any}, {"qadd8 %0, %1, %2", Regs::Any}, {"qsub8 %0, %1, %2", Regs::Any},
    {"shadd16 %0, %1, %2", Regs::Any}, {"shasx %0, %1, %2", Regs::Any}, {"shsax %0, %1, %2", Regs::Any},
    {"shsub16 %0, %1, %2", Regs::Any}, {"shadd8 %0, %1, %2", Regs::Any}, {"shsub8 %0, %1, %2", Regs::Any},
    {"uadd16 %0, %1, %2", Regs::Any}, {"uasx %0, %1, %2", Regs::Any}, {"usax %0, %1, %2", Regs::Any},
    {"usub16 %0, %1, %2", Regs::Any}, {"uadd8 %0, %1, %2", Regs::Any}, {"usub8 %0, %1, %2", Regs::Any},
    {"uqadd16 %0, %1, %2", Regs::Any}, {"uqasx %0, %1, %2", Regs::Any}, {"uqsax %0, %1, %2", Regs::Any},
    {"uqsub16 %0, %1, %2", Regs::Any}, {"uqadd8 %0, %1, %2", Regs::Any}, {"uqsub8 %0, %1, %2", Regs::Any},
    {"uhadd16 %0, %1, %2", Regs::Any}, {"uhasx %0, %1, %2", Regs::Any}, {"uhsax %0, %1, %2", Regs::Any},
    {"uhsub16 %0, %1, %2", Regs::Any}, {"uhadd8 %0, %1, %2", Regs::Any}, {"uhsub8 %0, %1, %2", Regs::Any},
    // multiplies, multiply-accumulates, divides
    {"mul.w %0, %1, %2", Regs::Any}, {"mla %0, %1, %2, %3", Regs::Any}, {"mls %0, %1, %2, %3", Regs::Any},
    {"smulbb %0, %1, %2", Regs::Any}, {"smulbt %0, %1, %2", Regs::Any}, {"smultb %0, %1, %2", Regs::Any},
    {"smultt %0, %1, %2", Regs::Any}, {"smlabb %0, %1, %2, %3", Regs::Any}, {"smlabt %0, %1, %2, %3", Regs::Any},
    {"smlatb %0, %1, %2, %3", Regs::Any}, {"smlatt %0, %1, %2, %3", Regs::Any}, {"smuad %0, %1, %2", Regs::Any},
    {"smuadx %0, %1, %2", Regs::Any}, {"smlad %0, %1, %2, %3", Regs::Any}, {"smladx %0, %1, %2, %3", Regs::Any},
    {"smulwb %0, %1, %2", Regs::Any}, {"smulwt %0, %1, %2", Regs::Any}, {"smlawb %0, %1, %2, %3", Regs::Any},
    {"smlawt %0, %1, %2, %3", Regs::Any}, {"smusd %0, %1, %2", Regs::Any}, {"smusdx %0, %1, %2", Regs::Any},
    {"smlsd %0, %1, %2, %3", Regs::Any}, {"smlsdx %0, %1, %2, %3", Regs::Any}, {"smmul %0, %1, %2", Regs::Any},
    {"smmulr %0, %1, %2", Regs::Any}, {"smmla %0, %1, %2, %3", Regs::Any}, {"smmlar %0, %1, %2, %3", Regs::Any},
    {"smmls %0, %1, %2, %3", Regs::Any}, {"smmlsr %0, %1, %2, %3", Regs::Any}, {"usad8 %0, %1, %2", Regs::Any},
    {"usada8 %0, %1, %2, %3", Regs::Any}, {"smull %0, %1, %2, %3", Regs::Any}, {"umull %0, %1, %2, %3", Regs::Any},
    {"smlal %0, %1, %2, %3", Regs::Any}, {"umlal %0, %1, %2, %3", Regs::Any}, {"umaal %0, %1, %2, %3", Regs::Any},
    {"smlalbb %0, %1, %2, %3", Regs::Any}, {"smlalbt %0, %1, %2, %3", Regs::Any},
    {"smlaltb %0, %1, %2, %3", Regs::Any}, {"smlaltt %0, %1, %2, %3", Regs::Any},
    {"smlald %0, %1, %2, %3", Regs::Any}, {"smlaldx %0, %1, %2, %3", Regs::Any},
    {"smlsld %0, %1, %2, %3", Regs::Any}, {"smlsldx %0, %1, %2, %3", Regs::Any}, {"sdiv %0, %1, %2", Regs::Any},
    {"udiv %0, %1, %2", Regs::Any},
    // 32-bit loads and stores: every addressing mode
    {"ldr.w %0, [%1, #0x123]", Regs::Any}, {"ldr %0, [%1, #-12]", Regs::Any}, {"ldr %0, [%1, #12]!", Regs::Any},
    {"ldr %0, [%1], #12", Regs::Any}, {"ldr %0, [%1], #-12", Regs::Any}, {"ldr.w %0, [%1, %2, lsl #2]", Regs::Any},
    {"ldr.w %0, [pc, #-0x40]", Regs::Any}, {"ldr.w %0, [pc, #0x400]", Regs::Any}, {"ldr.w %0, [sp, #0x200]", Regs::Any},
    {"ldrb.w %0, [%1, #0x12]", Regs::Any}, {"ldrb %0, [%1, #-3]", Regs::Any}, {"ldrb %0, [%1], #1", Regs::Any},
    {"ldrb.w %0, [%1, %2]", Regs::Any}, {"ldrh.w %0, [%1, #0x12]", Regs::Any}, {"ldrh %0, [%1, #-2]!", Regs::Any},
    {"ldrh.w %0, [%1, %2, lsl #1]", Regs::Any}, {"ldrsb.w %0, [%1, #0x12]", Regs::Any}, {"ldrsb %0, [%1, #-3]", Regs::Any},
    {"ldrsb.w %0, [%1, %2]", Regs::Any}, {"ldrsh.w %0, [%1, #0x12]", Regs::Any}, {"ldrsh %0, [%1], #2", Regs::Any},
    {"ldrsh.w %0, [%1, %2, lsl #1]", Regs::Any}, {"ldrsb.w %0, [pc, #-8]", Regs::Any}, {"ldrt %0, [%1, #8]", Regs::Any},
    {"ldrbt %0, [%1, #8]", Regs::Any}, {"ldrht %0, [%1, #8]", Regs::Any}, {"ldrsbt %0, [%1, #8]", Regs::Any},
    {"ldrsht %0, [%1, #8]", Regs::Any}, {"ldr pc, [%1, #4]", Regs::Any}, {"ldr.w pc, [sp], #4", Regs::None},
    {"ldr.w pc, [%0, %1, lsl #2]", Regs::Any}, {"ldrb.w %0, [pc, #8]", Regs::Any}, {"ldrh.w %0, [pc, #-8]", Regs::Any},
    {"ldrsh.w %0, [pc, #8]", Regs::Any}, {"ldr.w %0, [sp], #4", Regs::Any}, {"str.w %0, [sp], #4", Regs::Any},
    {"str.w %0, [%1, #0x123]", Regs::Any}, {"str %0, [%1, #-12]", Regs::Any}, {"str %0, [%1, #12]!", Regs::Any},
    {"str %0, [%1], #-12", Regs::Any}, {"str.w %0, [%1, %2, lsl #3]", Regs::Any}, {"str.w %0, [sp, #-4]!", Regs::Any},
    {"strb.w %0, [%1, #0x12]", Regs::Any}, {"strb %0, [%1, #-1]!", Regs::Any}, {"strb.w %0, [%1, %2]", Regs::Any},
    {"strh.w %0, [%1, #0x12]", Regs::Any}, {"strh %0, [%1], #2", Regs::Any}, {"strh.w %0, [%1, %2, lsl #1]", Regs::Any},
    {"strt %0, [%1, #8]", Regs::Any}, {"strbt %0, [%1, #8]", Regs::Any}, {"strht %0, [%1, #8]", Regs::Any},
    {"ldrd %0, %1, [%2, #16]", Regs::Any}, {"ldrd %0, %1, [%2, #-16]!", Regs::Any}, {"ldrd %0, %1, [%2], #8", Regs::Any},
    {"ldrd %0, %1, [pc, #-16]", Regs::Any}, {"strd %0, %1, [%2, #8]", Regs::Any}, {"strd %0, %1, [%2, #-8]!", Regs::Any},
    {"strd %0, %1, [%2], #8", Regs::Any}, {"ldrex %0, [%1, #8]", Regs::Any}, {"ldrexb %0, [%1]", Regs::Any},
    {"ldrexh %0, [%1]", Regs::Any}, {"strex %0, %1, [%2, #4]", Regs::Any}, {"strexb %0, %1, [%2]", Regs::Any},
    {"strexh %0, %1, [%2]", Regs::Any}, {"ldm.w %0!, {%1, %2, %3}", Regs::Any}, {"ldm.w %0, {%1, %2}", Regs::Any},
    {"ldmdb %0!, {%1, %2}", Regs::Any}, {"ldmdb %0, {%1, %2, %3}", Regs::Any}, {"ldm.w %0, {%1, pc}", Regs::Any},
    {"stm.w %0!, {%1, %2, %3}", Regs::Any}, {"stmdb %0!, {%1, %2}", Regs::Any}, {"stmdb %0, {%1, %2, lr}", Regs::Any},
    {"push.w {%1, %2, %3}", Regs::Any}, {"pop.w {%1, %2, %3}", Regs::Any}, {"pop.w {%1, %2, pc}", Regs::Any},
    {"pld [%0, #0x20]", Regs::Any}, {"pld [%0, #-8]", Regs::Any}, {"pld [%0, %1, lsl #2]", Regs::Any},
    {"pld [pc, #-16]", Regs::None}, {"pli [%0, #0x20]", Regs::Any}, {"pli [%0, %1]", Regs::Any},
    {"pli [pc, #-16]", Regs::None}, {"tbb [%0, %1]", Regs::Any}, {"tbh [%0, %1, lsl #1]", Regs::Any},
    {"tbb [pc, %0]", Regs::Any}, {"tbh [pc, %0, lsl #1]", Regs::Any}, {"push.w {%1}", Regs::Any},
    {"pop.w {%1}", Regs::Any}, {"ldm.w sp!, {%1, %2}", Regs::Any}, {"stmdb sp!, {%1, %2}", Regs::Any},
    // 32-bit branches, hints, barriers, special registers
    {"b.w far", Regs::None}, {"bl far", Regs::None}, {"beq.w far", Regs::None}, {"bne.w back", Regs::None},
    {"blt.w back", Regs::None}, {"nop.w", Regs::None}, {"yield.w", Regs::None}, {"wfe.w", Regs::None},
    {"wfi.w", Regs::None}, {"sev.w", Regs::None}, {"dbg #3", Regs::None}, {"dsb sy", Regs::None}, {"dmb sy", Regs::None},
    {"isb sy", Regs::None}, {"dmb ish", Regs::None}, {"dsb ishst", Regs::None}, {"isb", Regs::None},
    {"bgt.w far", Regs::None}, {"clrex", Regs::None}, {"udf.w #300", Regs::None}, {"mrs %0, apsr", Regs::Any},
    {"mrs %0, ipsr", Regs::Any}, {"mrs %0, msp", Regs::Any}, {"mrs %0, psp", Regs::Any}, {"mrs %0, primask", Regs::Any},
    {"mrs %0, basepri", Regs::Any}, {"mrs %0, faultmask", Regs::Any}, {"mrs %0, control", Regs::Any},
    {"mrs %0, xpsr", Regs::Any}, {"mrs %0, iapsr", Regs::Any}, {"mrs %0, eapsr", Regs::Any}, {"mrs %0, epsr", Regs::Any},
    {"mrs %0, iepsr", Regs::Any}, {"mrs %0, basepri_max", Regs::Any}, {"msr apsr_g, %0", Regs::Any},
    {"msr apsr_nzcvqg, %0", Regs::Any}, {"msr xpsr_nzcvq, %0", Regs::Any}, {"msr iapsr_nzcvq, %0", Regs::Any},
    {"msr apsr_nzcvq, %0", Regs::Any}, {"msr msp, %0", Regs::Any}, {"msr psp, %0", Regs::Any},
    {"msr primask, %0", Regs::Any}, {"msr basepri, %0", Regs::Any}, {"msr basepri_max, %0", Regs::Any},
    {"msr faultmask, %0", Regs::Any}, {"msr control, %0", Regs::Any},
};

// Forms with a label that must lie a short way ahead, aligned, or behind (ADR's reach): at
// the file's end.
const Form kTailForms[] = {
    {"adr %0, ahead", Regs::Low},
    {"adr.w %0, ahead", Regs::Any},
    {"adr.w %0, behind", Regs::Any},
};

// Builds the assembler text of one form with register set number `set`, 0 to 2. For example "adds
// %0, %1, #3" with Regs::Low and set 1 becomes "adds r3, r4, #3".
std::string instance(const Form& f, int set) {
    std::string out;
    for (const char* p = f.text; *p; ++p) {
        // Each instruction of an entry gets a line of its own, so "it eq; addeq %0, %1" comes out
        // as two consecutive lines and the IT block stays together.
        if (*p == ';') {
            out += "\n    ";
        } else if (*p == '%' && p[1] >= '0' && p[1] <= '3') {
            // The increment steps onto the digit and the loop's own increment then steps past it.
            // Looking at p[1] in the condition is fine even for a % at the end of the text, as it
            // then reads the terminating zero.
            const int k = *++p - '0';
            // Low has its own table; the other kinds share kAnySets. A Regs::None form has no
            // placeholder, so its choice of table does not matter.
            out += "r" + std::to_string(f.regs == Regs::Low ? kLowSets[set][k] : kAnySets[set][k]);
        } else {
            out += *p;
        }
    }
    return out;
}

// What the disassembly says of an instruction.
struct Said {
    // One bit per register, bit n for rn, so SP is 0x2000, LR 0x4000 and PC 0x8000. The condition
    // flags have no bit here: ADD and ADDS give the same masks.
    std::uint16_t reads = 0, writes = 0;
    // These start false and the masks start at 0, so a rule in said() sets just what its
    // instruction does, and an instruction without effects needs no assignment.
    bool loads = false, stores = false, system = false;
};

// Bit positions in the masks of Said, for registers that an instruction uses without naming them
// in its operands.
constexpr unsigned kSp = 13, kLr = 14, kPc = 15;

// The number of the register a word names, or -1 for any other word. Shift names ("lsl", "ror"),
// immediates, label names and special registers all reach this function, so -1 is an ordinary
// result and the caller skips the word. Names are matched whole and in lower case: "MSP" is not
// taken for "sp".
int register_number(const std::string& t) {
    // Aliases are accepted next to the plain numbers, so the parser does not depend on which of
    // the two spellings objdump uses for a register.
    static const std::pair<const char*, int> kNames[] = {{"sp", 13}, {"lr", 14}, {"pc", 15}, {"ip", 12},
                                                         {"fp", 11}, {"sl", 10}, {"sb", 9}};
    for (const auto& [n, r] : kNames)
        if (t == n) return r;
    // The whole rest of the word must be digits, which keeps "ror" and "rrx" from being read as
    // registers.
    if (t.size() >= 2 && t[0] == 'r' && t.find_first_not_of("0123456789", 1) == std::string::npos) {
        const int r = std::stoi(t.substr(1));
        // A number above 15 falls through to -1, so a result can be used as a bit position in a
        // 16-bit mask.
        if (r <= 15) return r;
    }
    return -1;
}

// Compares whole names, unlike starts() below, which accepts a common beginning: starts(base,
// "ldr") covers ldr, ldrb, ldrd, ldrex and the rest of that family.
bool in(const std::string& base, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (base == n) return true;
    return false;
}
bool starts(const std::string& base, const char* prefix) { return base.rfind(prefix, 0) == 0; }

// The registers read and written, and the effects, as the mnemonic and its operands
// (objdump's syntax, -M reg-names-raw) say.
Said said(const std::string& mnemonic, std::string ops) {
    // Works in two steps. The loop over the operands sorts registers by where they stand: in
    // braces, in brackets or outside both. The chain of mnemonic rules then turns those three
    // lists into masks. The chain is ordered, with special cases ahead of the general rule they
    // would otherwise fall into, so a new rule has to stand before any broader one that also
    // matches.
    const std::string base = disassembly::base_of(mnemonic);
    // Must come before the scan: a register name in objdump's comment would be counted as an
    // operand, and a comma in it would make the access look post-indexed.
    if (const auto at = ops.find('@'); at != std::string::npos) ops.resize(at);
    // For "str r0, [r1, r2]" plain is {0} and mem is {1, 2}; for "ldm r0!, {r1, r2}" plain is {0}
    // and list is {1, 2}. Order is kept, because the rules below tell destination, sources and
    // base by position.
    std::vector<int> plain, list, mem;
    // wback records a '!', post an offset after the bracket, and imm a '#' outside brackets;
    // in_list and in_mem follow the scan's position.
    bool wback = false, post = false, in_list = false, in_mem = false, imm = false;
    for (std::size_t i = 0; i < ops.size();) {
        const char c = ops[i];
        // Takes a whole word at once, so that no part of "0x1f0" or of a label is tried as a
        // register by itself. The underscore belongs to the word, which keeps "CPSR_f" in one
        // piece.
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t j = i;
            while (j < ops.size() && (std::isalnum(static_cast<unsigned char>(ops[j])) || ops[j] == '_')) ++j;
            const int r = register_number(ops.substr(i, j - i));
            // A word that is no register is dropped here, so the lists hold valid numbers from 0
            // to 15.
            if (r >= 0) (in_list ? list : in_mem ? mem : plain).push_back(r);
            i = j;
            continue;
        }
        if (c == '{') in_list = true;
        if (c == '}') in_list = false;
        if (c == '[') in_mem = true;
        if (c == ']') {
            in_mem = false;
            // "[r1], #12" has a comma after the bracket and "[r1, #12]!" has none, so the second
            // form is recognised by its '!' instead. Both update the base register.
            post = ops.find(',', i) != std::string::npos;  // [rn], #imm: after the access
        }
        if (c == '!') wback = true;
        // An offset inside brackets does not count. The flag serves the two-operand rule further
        // down, which has to tell "lsls r0, r1, #3" from "lsls r0, r1".
        if (c == '#' && !in_mem) imm = true;
        ++i;
    }
    // The mask of the entries from `from` up to but not including `to`. With v = {3, 4, 5},
    // bits(v, 1) is 0x30 and bits(v, 0, 1) is 0x08. The default end lies beyond any operand list,
    // and a range past the end of v gives 0, so short lists need no check by the caller.
    const auto bits = [](const std::vector<int>& v, std::size_t from = 0, std::size_t to = 99) {
        std::uint16_t m = 0;
        for (std::size_t k = from; k < v.size() && k < to; ++k) m |= static_cast<std::uint16_t>(1u << v[k]);
        return m;
    };
    Said s;
    // The base is the first register in the brackets and an index register follows it. Without
    // brackets this is 0, and adding it to a mask changes nothing.
    const std::uint16_t base_reg = mem.empty() ? 0 : static_cast<std::uint16_t>(1u << mem[0]);
    if (base == "b") {
        // Conditional branches arrive here too, since base_of reduces "beq" to "b". PC counts as
        // written whether or not the branch would be taken, and the target in the operands is an
        // address, not a register.
        s.writes = 1u << kPc;
    } else if (base == "bl") {
        // The return address goes to LR, which the operands do not show: the mask is 0xC000.
        s.writes = 1u << kPc | 1u << kLr;
    } else if (base == "bx" || base == "blx") {
        s.reads = bits(plain);
        // Both jump to the address in a register; just BLX also leaves a return address in LR.
        s.writes = 1u << kPc | (base == "blx" ? 1u << kLr : 0u);
    } else if (base == "cbz" || base == "cbnz") {
        s.reads = bits(plain);
        // The tested register is the one operand that counts; the label after it adds nothing to
        // plain.
        s.writes = 1u << kPc;
    } else if (base == "tbb" || base == "tbh") {
        // Base and index both stand in the brackets. In "tbb [pc, r0]" the base is PC, and it is
        // counted as read like any other register.
        s.reads = bits(mem);
        s.writes = 1u << kPc;
        // The branch offset is fetched from a table in memory, so this branch is also a load.
        s.loads = true;
    } else if (in(base, {"cpsie", "cpsid", "svc", "bkpt", "udf"})) {
        // The masks stay 0, so the decoder has to report no registers for these, whatever the
        // exception that follows does to the processor's state.
        s.system = true;
    } else if (base == "msr") {
        // A write to a view of the xPSR (objdump: APSR, IAPSR, EAPSR, PSR, CPSR_*) sets only the
        // APSR's flags (IPSR and EPSR ignore it); any other special register is system state.
        s.reads = bits(plain);
        // The first operand, the special register's name, is read from the text because
        // register_number does not know such names. MSR has operands, so a character that is not a
        // blank is found.
        std::string sysreg = ops.substr(ops.find_first_not_of(" \t"));
        // Cuts the name at a field suffix or at the comma: "CPSR_f, r0" becomes "CPSR".
        // "BASEPRI_MAX" becomes "BASEPRI", which is not in the list below either, so it still
        // counts as system state.
        sysreg = sysreg.substr(0, sysreg.find_first_of("_, \t"));
        s.system = !in(sysreg, {"APSR", "IAPSR", "EAPSR", "PSR", "CPSR"});
    } else if (base == "mrs") {
        // plain holds just rd, since the special register's name is not a general register.
        // Reading special state is no system effect: system stays false.
        s.writes = bits(plain);
    } else if (base == "push" || base == "pop") {
        // SP is implied by the mnemonic and absent from the operands, so it is added by hand on
        // both sides. "push {r1, r2, lr}" reads 0x6006 and writes 0x2000; "pop {r1, pc}" reads
        // 0x2000 and writes 0xA002.
        const bool pop = base == "pop";
        s.reads = static_cast<std::uint16_t>(1u << kSp | (pop ? 0 : bits(list)));
        s.writes = static_cast<std::uint16_t>(1u << kSp | (pop ? bits(list) : 0));
        s.loads = pop;
        s.stores = !pop;
    } else if (starts(base, "ldm") || starts(base, "stm")) {
        // Covers the ia and db variants, which differ in the addresses used but not in the
        // registers.
        const bool load = starts(base, "ldm");
        // The base is the one register outside the braces. "ldm r0!, {r1, r2}" reads 0x0001 and
        // writes 0x0007, while "stm r0!, {r1, r2}" reads 0x0007 and writes 0x0001.
        s.reads = static_cast<std::uint16_t>(bits(plain, 0, 1) | (load ? 0 : bits(list)));
        // Without a '!' the base is written only if it is itself in a load's list, as in "ldm r1,
        // {r1, r2}".
        s.writes = static_cast<std::uint16_t>((load ? bits(list) : 0) | (wback ? bits(plain, 0, 1) : 0));
        s.loads = load;
        s.stores = !load;
    } else if (base == "pld" || base == "pli") {
        // A preload is a hint: the address registers are read, but neither loads nor stores is
        // set.
        s.reads = bits(mem);
    } else if (starts(base, "strex")) {
        // Has to stand before the general "str" rule, which would take the first operand for data
        // to store. Here it is the status result: "strex r0, r1, [r2, #4]" writes r0 and reads r1
        // and r2. LDREX needs no such case, as its operands look like those of a plain load.
        s.writes = bits(plain, 0, 1);
        s.reads = static_cast<std::uint16_t>(bits(plain, 1) | bits(mem));
        s.stores = true;
    } else if (starts(base, "ldr") || starts(base, "str")) {
        // One rule for every size and addressing mode left, including dual and exclusive loads.
        // "ldrd r0, r1, [r2], #8" reads 0x0004 and writes 0x0007: two data registers and the
        // updated base.
        const bool load = starts(base, "ldr");
        const std::uint16_t data = bits(plain);  // rt (and rt2 of LDRD, STRD)
        s.reads = static_cast<std::uint16_t>(bits(mem) | (load ? 0 : data));
        // An updated base is both read and written. Loading PC needs nothing special: "ldr.w pc,
        // [sp], #4" writes PC and SP, 0xA000.
        s.writes = static_cast<std::uint16_t>((load ? data : 0) | (wback || post ? base_reg : 0));
        s.loads = load;
        s.stores = !load;
    } else if (in(base, {"it", "nop", "yield", "wfe", "wfi", "sev", "dbg", "dsb", "dmb", "isb", "clrex"})) {
    } else if (in(base, {"cmp", "cmn", "tst", "teq"})) {
        // These produce flags and nothing else, so writes stays 0 and even the first operand is a
        // source.
        s.reads = bits(plain);
    } else if (in(base, {"movt", "bfi", "bfc"})) {  // the other bits of rd stay
        // That makes rd a source as well: "bfi r0, r1, #4, #8" reads r0 and r1, and "bfc r0, #4,
        // #8" reads r0.
        s.writes = bits(plain, 0, 1);
        s.reads = bits(plain);
    } else if (in(base, {"umull", "smull"})) {
        // The 64-bit product fills the first two operands and the last two are factors: "umull r0,
        // r1, r2, r3" writes 0x0003 and reads 0x000C.
        s.writes = bits(plain, 0, 2);
        s.reads = bits(plain, 2);
    } else if (in(base, {"umlal", "smlal", "umaal", "smlalbb", "smlalbt", "smlaltb", "smlaltt", "smlald", "smlaldx",
                         "smlsld", "smlsldx"})) {
        // The first two operands hold the value added to as well as the result, so with the same
        // registers as above the reads are 0x000F.
        s.writes = bits(plain, 0, 2);
        s.reads = bits(plain);
    } else if ((plain.size() == 1 || (plain.size() == 2 && !imm)) &&
               in(base, {"add", "sub", "adc", "sbc", "and", "orr", "eor", "bic", "lsl", "lsr", "asr", "ror", "mul"})) {
        // Two operands for three: rd is also the first source (ADDS rd, #imm; ANDS rd, rm).
        s.writes = bits(plain, 0, 1);
        // The condition above sorts by operand count. "adds r0, #200" has one register and "ands
        // r0, r1" two without an immediate, so rd is read too. "lsls r0, r1, #3" has two with an
        // immediate and goes to the last rule, where r0 is just written. MOV and MVN are not in
        // the list because their rd is no source even with two registers.
        s.reads = bits(plain);
    } else {  // rd, then the sources
        // The fallback for everything not named above, from "mov r0, r1" to "mla r0, r1, r2, r3",
        // which writes 0x0001 and reads 0x000E. An instruction that breaks this pattern needs its
        // own rule earlier in the chain.
        s.writes = bits(plain, 0, 1);
        s.reads = bits(plain, 1);
    }
    return s;
}

// Spells a mask out for the failure messages: 0x0009 gives "{r0,r3}" and 0 gives "{}".
std::string regs(std::uint16_t m) {
    std::string s = "{";
    // A comma goes in as soon as the string is longer than its opening brace.
    for (unsigned r = 0; r < 16; ++r)
        if (m >> r & 1) s += (s.size() > 1 ? "," : "") + std::string("r") + std::to_string(r);
    return s + "}";
}

// Every form assembles (a form the assembler refuses fails the test: the list holds only the
// Cortex-M4's), and every instruction of the disassembly decodes as it says.
TEST(ThumbDecoder, EveryFormDecodesAsTheDisassemblySays) {
    const auto dir = test_support::test_dir("thumb_decoder");
    const std::string src = (dir / "forms.S").string(), obj = (dir / "forms.o").string();
    {
        // The stream lives in a block of its own so that it is flushed and closed before the
        // assembler opens the file.
        std::ofstream s(src);
        // `back` stands at the very start so that the backward branches have their target ahead of
        // all the forms.
        s << ".syntax unified\n.thumb\n.text\nback:\n";
        for (const Form& f : kForms)
            for (int set = 0; set < (f.regs == Regs::None ? 1 : 3); ++set) s << "    " << instance(f, set) << "\n";
        // Placed after the long list, so that `behind` is within ADR's reach of the few tail
        // forms.
        s << "behind:\n";
        // Each tail form is written with three sets, so a form in that table is expected to use
        // registers.
        for (const Form& f : kTailForms)
            for (int set = 0; set < 3; ++set) s << "    " << instance(f, set) << "\n";
        // On ARM .align takes a power of two, so `ahead` falls on a multiple of 4, as the 16-bit
        // ADR requires of its target. Any padding shows up in the disassembly as more instructions
        // than there are forms.
        s << "    .align 2\nahead:\n    nop\nfar:\n    nop\n";
        ASSERT_TRUE(s.good());
    }
    // Standard error is joined to standard output because popen gives just the latter, and the
    // assembler's messages are wanted in the failure text.
    const std::string assemble = std::string(ARM_GCC) + " -c -mcpu=cortex-m4 -mthumb -o " + obj + " " + src + " 2>&1";
    FILE* as = popen(assemble.c_str(), "r");
    ASSERT_NE(as, nullptr);
    std::string messages;
    char line[512];
    while (std::fgets(line, sizeof line, as)) messages += line;
    // pclose returns the command's status, so a refused form ends the test here and shows the
    // assembler's own message.
    ASSERT_EQ(pclose(as), 0) << messages;
    // A warning leaves the status at 0, so the messages are tested separately: a form the
    // assembler merely doubts is not accepted either.
    ASSERT_TRUE(messages.empty()) << messages;

    // Raw register names make objdump print numbers for registers. If objdump cannot run, popen
    // still succeeds, as it starts a shell; there are then no lines, and the count at the end
    // fails.
    FILE* p = popen(("arm-none-eabi-objdump -d -M reg-names-raw " + obj + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    unsigned checked = 0, wrong = 0;
    // The decoder's classes seen so far, as numbers, for the coverage check at the end. It is
    // separate from the mnemonic table disassembly::classes().
    std::set<unsigned> classes;
    disassembly::Line l;
    while (std::fgets(line, sizeof line, p)) {
        const std::string s(line);
        // Headings, labels and data are passed over and not counted.
        if (!disassembly::parse(s, l)) continue;
        // For a 16-bit instruction the second halfword handed over is 0.
        const auto insn = sim::thumb::decode(l.h1(), l.h2());
        const auto cls = disassembly::class_of(l.mnemonic);
        const Said want = said(l.mnemonic, l.operands);
        // The class is tested first, so cls is dereferenced only when it has a value; a mnemonic
        // missing from the table fails the comparison. The size is in bytes, two for each halfword
        // objdump printed.
        const bool ok = cls && insn.cls == *cls && insn.size == l.halves.size() * 2 && insn.reads == want.reads &&
                        insn.writes == want.writes && insn.loads == want.loads && insn.stores == want.stores &&
                        insn.system == want.system && insn.op != sim::thumb::Op::Undefined;
        // Every mismatch is counted but just the first 25 are printed, so one broken decoder rule
        // does not bury the output. Non-fatal failures let the loop go on to the rest.
        if (!ok && ++wrong <= 25) {
            // -1 is printed where there is no class: Class::Count on the decoder's side, an
            // unknown mnemonic on the other.
            ADD_FAILURE() << "decoded: class " << (insn.cls == Class::Count ? -1 : static_cast<int>(insn.cls))
                          << " size " << int(insn.size) << " reads " << regs(insn.reads) << " writes "
                          << regs(insn.writes) << " loads " << insn.loads << " stores " << insn.stores << " system "
                          << insn.system << " op " << static_cast<int>(insn.op) << "\n  said:    class "
                          << (cls ? static_cast<int>(*cls) : -1) << " reads " << regs(want.reads) << " writes "
                          << regs(want.writes) << " loads " << want.loads << " stores " << want.stores << " system "
                          << want.system << "\n  for: " << s;
        }
        // Recorded for a wrongly decoded instruction as well; that case already fails by the count
        // of mismatches.
        classes.insert(static_cast<unsigned>(insn.cls));
        ++checked;
    }
    pclose(p);
    EXPECT_EQ(wrong, 0u) << "instructions decoded otherwise than the disassembly says";
    unsigned instances = 0;
    // A lower bound: each instance gives at least one instruction, while IT blocks, the tail forms
    // and the closing NOPs add more. Without this check an empty or unreadable disassembly would
    // pass with no mismatches.
    for (const Form& f : kForms) instances += f.regs == Regs::None ? 1 : 3;
    EXPECT_GE(checked, instances) << "the disassembly was read";
    // Each value below Class::Count must have been decoded at least once, so a class added to the
    // decoder needs a form in kForms that produces it.
    for (unsigned k = 0; k < static_cast<unsigned>(Class::Count); ++k) EXPECT_TRUE(classes.count(k)) << "class " << k;
}

// The CPU loop's quiet blocks: an MSR to any special register but the APSR, and CPS,
// write system state (PRIMASK, BASEPRI, FAULTMASK, CONTROL, the stack pointers), as an
// exception does; branches, loads and data processing write nothing.
TEST(ThumbDecoder, WhatWritesSystemStateIsNoQuietInstruction) {
    // The halfwords are given directly, so this test needs neither assembler nor objdump. h2 is 0
    // for the 16-bit cases, and quiet is what writes_nothing() has to return.
    struct Case {
        const char* name;
        std::uint16_t h1, h2;
        bool quiet;
    };
    // The MSR rows share 0xF380 and differ just in the low byte of the second halfword, so 0x8800
    // against 0x8810 shows that the decoder looks at which register is written. The MRS row checks
    // that reading PRIMASK stays quiet. STR and PUSH are not quiet for another reason, since they
    // write memory, while LDR is quiet although it writes a register.
    const Case cases[] = {
        {"msr primask, r0", 0xF380, 0x8810, false},  {"msr basepri, r0", 0xF380, 0x8811, false},
        {"msr basepri_max, r0", 0xF380, 0x8812, false}, {"msr faultmask, r0", 0xF380, 0x8813, false},
        {"msr control, r0", 0xF380, 0x8814, false},  {"msr msp, r0", 0xF380, 0x8808, false},
        {"msr psp, r0", 0xF380, 0x8809, false},      {"cpsid i", 0xB672, 0, false},
        {"svc #5", 0xDF05, 0, false},                {"msr apsr_nzcvq, r0", 0xF380, 0x8800, true},
        {"mrs r0, primask", 0xF3EF, 0x8010, true},   {"bne.w", 0xF47F, 0xAFFD, true},
        {"ldr r0, [r1]", 0x6808, 0, true},           {"str r0, [r1]", 0x6008, 0, false},
        {"push {lr}", 0xB500, 0, false},             {"nop.w", 0xF3AF, 0x8000, true},
    };
    // The name is attached to the failure message, because the two booleans alone would not tell
    // which row failed.
    for (const Case& c : cases) EXPECT_EQ(sim::thumb::decode(c.h1, c.h2).writes_nothing(), c.quiet) << c.name;
}

}  // namespace
