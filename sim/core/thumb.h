// Small facts the CPU loop and the memory guard share: the width of a Thumb instruction,
// the engine's register ids of a saved context, and how addresses are written in messages.
#pragma once
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim::thumb {

// A halfword whose top five bits are 11101, 11110 or 11111 starts a 32-bit instruction.
constexpr bool is_32bit(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }
constexpr unsigned size_of(std::uint16_t hw1) { return is_32bit(hw1) ? 4 : 2; }

// The registers of Cpu::Context, in its order (r0-r12, SP, LR, PC, xPSR, PRIMASK, BASEPRI,
// CONTROL).
constexpr int kContextIds[20] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,   UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                 UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,   UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                 UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12,  UC_ARM_REG_SP,  UC_ARM_REG_LR,
                                 UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
                                 UC_ARM_REG_CONTROL};

// "0x08000124"
inline std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace sim::thumb
