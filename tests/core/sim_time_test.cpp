// Time arithmetic in 64 bits against the same formulas in 128 bits: clock periods to
// picoseconds (rounded down and up) and picoseconds to whole periods, at the clocks the
// board has and at the ends of their ranges.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sim/core/sim_time.h"

namespace {

using sim::kPicosPerSecond;
using u128 = unsigned __int128;

std::uint64_t wide_to_picos(std::uint64_t n, std::uint32_t hz, bool up) {
    const u128 ps = static_cast<u128>(n) * kPicosPerSecond;
    return static_cast<std::uint64_t>((ps + (up ? hz - 1 : 0)) / hz);
}

std::uint64_t wide_to_periods(sim::Picos t, std::uint32_t hz) {
    return static_cast<std::uint64_t>(static_cast<u128>(t) * hz / kPicosPerSecond);
}

TEST(SimTime, SixtyFourBitsAsOneHundredTwentyEight) {
    const std::uint32_t clocks[] = {1, 3, 9600, 1'000'000, 8'000'000, 9'000'000, 32'000'000, 36'000'000,
                                    72'000'000, 144'000'000, 999'999'937, 0xFFFF'FFFFu};
    std::mt19937_64 rng(7);
    for (const std::uint32_t hz : clocks) {
        // Counts whose picoseconds fit in 64 bits (about 213 days), the ends and around a second.
        const std::uint64_t max_n = static_cast<std::uint64_t>(static_cast<u128>(~0ull) * hz / kPicosPerSecond) - 1;
        std::vector<std::uint64_t> ns = {0, 1, hz - 1ull, hz, hz + 1ull, 2ull * hz - 1, max_n};
        for (int i = 0; i < 2000; ++i) ns.push_back(rng() % (max_n + 1));
        for (const std::uint64_t n : ns) {
            for (const bool up : {false, true}) {
                ASSERT_EQ(sim::scale_to_picos(n, hz, up), wide_to_picos(n, hz, up)) << n << " at " << hz << " up " << up;
            }
            ASSERT_EQ(sim::periods(n, hz), wide_to_picos(n, hz, false));
        }
        std::vector<sim::Picos> ts = {0, 1, kPicosPerSecond - 1, kPicosPerSecond, ~0ull / hz, ~0ull};
        for (int i = 0; i < 2000; ++i) ts.push_back(rng());
        for (const sim::Picos t : ts) ASSERT_EQ(sim::picos_to_periods(t, hz), wide_to_periods(t, hz)) << t << " at " << hz;
    }
}

}  // namespace
