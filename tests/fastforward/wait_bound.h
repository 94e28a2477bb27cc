// The firmware's radio waits shortened, for runs without fast-forward that reach past them
// in seconds: the bound each wait counts down from, patched in flash.
#pragma once
#include <cstdint>

#include "sim/board/board.h"

namespace ff_test {

// The firmware's radio waits count this many reads down ...
inline constexpr std::uint32_t kWaitReads = 8'000'000;

// ... from a literal loaded as `ldr r4, [pc, #...]` ahead of a `subs r4, #1`: each such
// literal becomes `reads`. Returns how many were changed.
inline unsigned patch_wait_bound(sim::Board& board, std::uint32_t reads) {
    unsigned patched = 0;
    for (std::uint32_t p = 0x0800'0000; p < 0x0800'0000 + 0x10000 - 64; p += 2) {
        const std::uint16_t h = board.read16(p);
        if ((h & 0xFF00) != 0x4C00) continue;
        const std::uint32_t lit = ((p + 4) & ~3u) + (h & 0xFF) * 4;
        if (lit >= 0x0800'0000 + 0x10000 - 4 || board.read32(lit) != kWaitReads) continue;
        bool counted = false;
        for (std::uint32_t q = p + 2; q < p + 48; q += 2) counted = counted || board.read16(q) == 0x3C01;
        if (!counted) continue;
        board.write32(lit, reads);
        ++patched;
    }
    return patched;
}

}  // namespace ff_test
