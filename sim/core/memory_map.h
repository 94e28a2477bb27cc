// Addresses and sizes of the STM32F302R8 the board simulator models.
#pragma once
#include <cstdint>

namespace sim::chip {

constexpr std::uint32_t kFlashBase = 0x0800'0000, kFlashSize = 64 * 1024;
constexpr std::uint32_t kFlashAlias = 0x0000'0000;  // boot from flash
constexpr std::uint32_t kSramBase = 0x2000'0000, kSramSize = 16 * 1024;

// Not part of the chip's memory as the firmware uses it: the page the host's function
// calls return to (the system memory area, where the boot loader sits on the part).
constexpr std::uint32_t kTrapBase = 0x1FFF'0000, kTrapSize = 0x400;

constexpr std::uint32_t kTim2Base = 0x4000'0000;
constexpr std::uint32_t kSpi2Base = 0x4000'3800, kSpi3Base = 0x4000'3C00;
constexpr std::uint32_t kUsart2Base = 0x4000'4400;
constexpr std::uint32_t kRccBase = 0x4002'1000;
constexpr std::uint32_t kFlashIfaceBase = 0x4002'2000;
constexpr std::uint32_t kGpioABase = 0x4800'0000, kGpioBBase = 0x4800'0400;
constexpr std::uint32_t kBlockSize = 0x400;  // each peripheral block above

// System control space: SysTick and SCB inside it.
constexpr std::uint32_t kScsBase = 0xE000'E000, kScsSize = 0x1000;
constexpr std::uint32_t kSysTickBase = 0xE000'E010, kSysTickSize = 0x10;

constexpr bool in_flash(std::uint32_t a, std::uint32_t n = 1) {
    return a >= kFlashBase && n <= kFlashSize && a - kFlashBase <= kFlashSize - n;
}
constexpr bool in_sram(std::uint32_t a, std::uint32_t n = 1) {
    return a >= kSramBase && n <= kSramSize && a - kSramBase <= kSramSize - n;
}

}  // namespace sim::chip
