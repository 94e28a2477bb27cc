// A port on its own clock with a recording device behind its chip select.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "sim/core/clocks.h"
#include "sim/core/events.h"
#include "sim/core/scheduler.h"
#include "sim/periph/spi.h"
#include "sim/periph/spi_slave.h"
#include "tests/recorded_events.h"

namespace spitest {

using namespace sim;
using namespace sim::spi_reg;

// Records every byte and chip-select edge; answers with scripted MISO bytes (then 0x00).
class RecordingSlave : public SpiSlave {
public:
    struct Byte {
        Picos time;
        std::uint8_t mosi;
        std::uint32_t sck_hz;
    };
    explicit RecordingSlave(const Scheduler& s) : sched_(s) {}

    void set_nss(bool high) override {
        high_ = high;
        edges.push_back({sched_.now(), high});
    }
    bool selected() const override { return !high_; }
    std::uint8_t exchange(std::uint8_t mosi, std::uint32_t sck_hz) override {
        bytes.push_back({sched_.now(), mosi, sck_hz});
        if (miso.empty()) return 0x00;
        const std::uint8_t v = miso.front();
        miso.pop_front();
        return v;
    }
    std::vector<std::uint8_t> mosi_bytes() const {
        std::vector<std::uint8_t> v;
        for (auto& b : bytes) v.push_back(b.mosi);
        return v;
    }

    std::deque<std::uint8_t> miso;
    std::vector<Byte> bytes;
    std::vector<std::pair<Picos, bool>> edges;

private:
    const Scheduler& sched_;
    bool high_ = true;
};

class SpiPort : public ::testing::Test {
protected:
    // The framing the firmware uses: master, software NSS with SSI, CPOL low, CPHA first edge.
    static constexpr std::uint16_t kMaster = MSTR | SSM | SSI;

    SpiPort() : slave(sched) {
        set_pclk1(36'000'000);
        bus.subscribe([this](const Event& e) { events.push_back(e); });
        port.attach(&slave);
    }

    void set_pclk1(std::uint32_t hz) {
        ClockTree t = clocks.tree();
        t.pclk1 = hz;
        clocks.set(t);
    }
    // DS code n: n + 1 bits.
    void setup(unsigned bits, unsigned br, std::uint16_t extra_cr1 = 0, std::uint16_t extra_cr2 = 0) {
        port.write(CR2, 2, ((bits - 1) << DS_SHIFT) | extra_cr2);
        port.write(CR1, 2, kMaster | (br << BR_SHIFT) | extra_cr1);
    }
    void enable() { port.write(CR1, 2, port.read(CR1, 2) | SPE); }
    std::uint16_t sr() { return static_cast<std::uint16_t>(port.read(SR, 2)); }
    unsigned ftlvl() { return (sr() >> FTLVL_SHIFT) & 3; }
    unsigned frlvl() { return (sr() >> FRLVL_SHIFT) & 3; }
    void select() { port.chip_select(false); }
    void deselect() { port.chip_select(true); }
    // Runs the clock until the port is idle (BSY clear and nothing pending).
    void drain() {
        while (sched.next_due() != kNever) sched.advance_to(sched.next_due());
    }
    template <typename R>
    std::vector<R> of() const { return sim_test::records_of<R>(events); }
    // Duration of n bits at PCLK1 / 2^(br+1), from the clock formula.
    static Picos bits_time(unsigned n, unsigned br, std::uint64_t pclk1) {
        return static_cast<Picos>(static_cast<unsigned __int128>(n) * (2u << br) * kPicosPerSecond / pclk1);
    }

    Scheduler sched;
    Clocks clocks;
    EventBus bus;
    std::vector<Event> events;
    Spi port{"spi2", sched, clocks, bus};
    RecordingSlave slave;
};

}  // namespace spitest
