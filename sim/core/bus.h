// The bus: which peripheral model answers at an address, and whether its clock is on.
// A block whose clock is off does not respond: reads give 0, writes are dropped.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/peripheral.h"

namespace sim {

struct BusBlock {
    std::string name;                 // "USART2", "GPIOA", ... (trace and reports)
    std::uint32_t base = 0, size = 0;
    Peripheral* model = nullptr;
    std::function<bool()> clocked;    // empty: always clocked
};

class Bus {
public:
    // Blocks may nest (SysTick inside the system control space): the smallest wins.
    void add(BusBlock b) {
        blocks_.push_back(std::move(b));
        std::stable_sort(blocks_.begin(), blocks_.end(),
                         [](const BusBlock& x, const BusBlock& y) { return x.size < y.size; });
    }
    const BusBlock* find(std::uint32_t addr) const {
        for (const auto& b : blocks_)
            if (addr - b.base < b.size) return &b;
        return nullptr;
    }
    const std::vector<BusBlock>& blocks() const { return blocks_; }

private:
    std::vector<BusBlock> blocks_;
};

}  // namespace sim
