// The SPI traffic the radio link is to produce: the chip-select cycles of each step, with
// how many times each may repeat, matched against what a LinkBoard recorded.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "link_console.h"

namespace linktest {

// ---- SPI traffic ---------------------------------------------------------------------------

// Cycles with these frames, between min and max of them in a row.
struct Expect {
    std::vector<std::uint16_t> mosi;
    std::uint64_t min = 1, max = 1;
};

class Traffic {
public:
    Traffic& add(std::vector<std::uint16_t> mosi, std::uint64_t min = 1, std::uint64_t max = 1) {
        // Equal neighbours fold into one run on the bus, so they fold here too.
        if (!items_.empty() && items_.back().mosi == mosi) {
            Expect& b = items_.back();
            b.min += min;
            b.max = (b.max > kForever - max) ? kForever : b.max + max;
        } else {
            items_.push_back({std::move(mosi), min, max});
        }
        return *this;
    }
    Traffic& write(std::uint8_t reg, std::uint8_t value) {
        return add({static_cast<std::uint16_t>(0x8000 | reg << 8 | value)});
    }
    Traffic& read(std::uint8_t reg, std::uint64_t min = 1, std::uint64_t max = 1) {
        return add({static_cast<std::uint16_t>(reg << 8)}, min, max);
    }
    // A bounded wait on a flag of reg: one to kWaitReads reads.
    Traffic& wait(std::uint8_t reg) { return read(reg, 1, kWaitReads); }
    Traffic& steps(const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            if (s.kind == Step::Write) write(s.reg, s.value);
            if (s.kind == Step::Check) read(s.reg);
            if (s.kind == Step::Wait) wait(s.reg);
        }
        return *this;
    }
    // rfm_transmit of a payload as the FIFO burst carries it.
    Traffic& transmit(const std::vector<std::uint16_t>& burst) {
        write(0x01, 0x04).wait(0x27);  // standby, ModeReady
        write(0x28, 0x10);             // FIFO cleared
        add(burst);
        write(0x01, 0x0C).wait(0x27).wait(0x27);  // TX, ModeReady, TxReady
        wait(0x28);                               // PacketSent
        return write(0x01, 0x10).wait(0x27).wait(0x27);  // RX, ModeReady, RxReady
    }
    // The receive path for a packet of `length` bytes and the polls before it.
    Traffic& receive(unsigned length) {
        read(0x28, 1, kForever);       // PayloadReady polls
        write(0x01, 0x04).wait(0x27);  // standby, ModeReady
        std::vector<std::uint16_t> burst{0x0000};
        for (unsigned k = 0; 2 * k < (length < 30 ? length : 30); ++k) burst.push_back(0x1A1A);
        add(burst);
        write(0x28, 0x10);  // FIFO cleared
        return write(0x01, 0x10).wait(0x27).read(0x01).wait(0x27);
    }
    const std::vector<Expect>& items() const { return items_; }

private:
    std::vector<Expect> items_;
};

inline std::string frames(const std::vector<std::uint16_t>& f) {
    std::string s = "{";
    for (std::size_t i = 0; i < f.size(); ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%s%04X", i ? " " : "", f[i]);
        s += buf;
    }
    return s + "}";
}

// Matches the port's runs from `pos` on against the expected traffic; on success `pos`
// is the run after the last one matched.
inline ::testing::AssertionResult traffic_matches(const SpiLog& log, std::size_t& pos, const Traffic& t) {
    const auto& runs = log.runs();
    std::size_t i = pos;
    for (std::size_t k = 0; k < t.items().size(); ++k, ++i) {
        const Expect& e = t.items()[k];
        if (i >= runs.size()) {
            return ::testing::AssertionFailure() << "run " << i << ": bus ended, expected " << frames(e.mosi);
        }
        const CycleRun& r = runs[i];
        if (r.mosi != e.mosi || r.count < e.min || r.count > e.max) {
            return ::testing::AssertionFailure() << "run " << i << " (step " << k << "): " << r.count << " x "
                                                 << frames(r.mosi) << ", expected " << e.min << ".." << e.max
                                                 << " x " << frames(e.mosi);
        }
    }
    pos = i;
    return ::testing::AssertionSuccess();
}

// The FIFO write burst of a payload: length byte, two bytes a frame (0x00 filler after an
// odd last byte), a closing 0x0000.
inline std::vector<std::uint16_t> write_burst(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint16_t> f{static_cast<std::uint16_t>(0x8000 | payload.size())};
    for (std::size_t k = 0; k < payload.size(); k += 2) {
        const unsigned low = k + 1 < payload.size() ? payload[k + 1] : 0;
        f.push_back(static_cast<std::uint16_t>(payload[k] << 8 | low));
    }
    f.push_back(0x0000);
    return f;
}

}  // namespace linktest
