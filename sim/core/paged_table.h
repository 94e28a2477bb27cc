// A table of `Size` entries whose pages are made on first use: a board's tables by flash
// halfword (its blocks' counts and costs) take memory only where its image has code, a few
// kilobytes in place of 128 KB each, which counts on a bench of many boards.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

namespace sim {

template <class T, T kEmpty, std::size_t Size, std::size_t PageSize = 512>
class PagedTable {
    static_assert(Size % PageSize == 0);

public:
    // The entry, its page made (every entry kEmpty) if it was not there.
    T& at(std::size_t i) {
        auto& page = pages_[i / PageSize];
        if (!page) {
            page = std::make_unique<Page>();
            page->fill(kEmpty);
        }
        return (*page)[i % PageSize];
    }
    // Entries [first, last) back to kEmpty (pages never made stay so).
    void reset(std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last;) {
            const std::size_t end = std::min(last, (i / PageSize + 1) * PageSize);
            if (auto& page = pages_[i / PageSize]) std::fill(page->begin() + i % PageSize, page->begin() + (end - 1) % PageSize + 1, kEmpty);
            i = end;
        }
    }
    void clear() {
        for (auto& page : pages_) page.reset();
    }
    static constexpr std::size_t size() { return Size; }

private:
    using Page = std::array<T, PageSize>;
    std::array<std::unique_ptr<Page>, Size / PageSize> pages_;
};

}  // namespace sim
