// PagedTable against a plain vector: the same entries after writes and resets whose
// ranges start and end inside pages, on page edges and across pages never made.
#include "sim/core/paged_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::size_t kSize = 64, kPage = 8;
using Table = sim::PagedTable<std::int32_t, -1, kSize, kPage>;

TEST(PagedTable, ResetsAsAVectorWouldAcrossPageEdges) {
    struct Range {
        std::size_t first, last;
    };
    const Range cases[] = {{3, 5}, {0, 8}, {7, 9}, {8, 16}, {5, 30}, {0, 64}, {60, 64}, {10, 10}};
    for (const Range& r : cases) {
        Table t;
        std::vector<std::int32_t> ref(kSize, -1);
        // Pages 0, 1 and 3 made (page 2 and those after 3 never are); every entry written.
        for (std::size_t i : {0, 1, 3, 6, 7, 8, 9, 12, 15, 24, 29, 31})
            t.at(i) = ref[i] = static_cast<std::int32_t>(i);
        t.reset(r.first, r.last);
        std::fill(ref.begin() + r.first, ref.begin() + r.last, -1);
        for (std::size_t i = 0; i < kSize; ++i) EXPECT_EQ(t.at(i), ref[i]) << "reset [" << r.first << ", " << r.last << ") at " << i;
    }
}

TEST(PagedTable, ClearLeavesEveryEntryEmpty) {
    Table t;
    t.at(5) = 1;
    t.at(63) = 2;
    t.clear();
    EXPECT_EQ(t.at(5), -1);
    EXPECT_EQ(t.at(63), -1);
}

}  // namespace
