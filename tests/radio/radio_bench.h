// Radios on one scheduler and air, driven by a small SPI master that clocks bytes into
// Rfm69::exchange and drives NSS, as the port model does.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "sim/core/events.h"
#include "sim/core/scheduler.h"
#include "sim/radio/air.h"
#include "sim/radio/rfm69.h"
#include "tests/recorded_events.h"

namespace radiotest {

using namespace sim;
using namespace sim::rfm;

using Bytes = std::vector<std::uint8_t>;
using RegSet = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

class Master {
public:
    explicit Master(SpiSlave& slave, std::uint32_t sck_hz = 1'000'000) : slave_(slave), sck_(sck_hz) {}

    // NSS low, the bytes, NSS high; returns MISO of each byte.
    Bytes transaction(const Bytes& mosi) {
        slave_.set_nss(false);
        Bytes miso;
        for (std::uint8_t b : mosi) miso.push_back(slave_.exchange(b, sck_));
        slave_.set_nss(true);
        return miso;
    }
    std::uint8_t read(std::uint8_t addr) { return transaction({addr, 0x00})[1]; }
    // Returns MISO during the data byte.
    std::uint8_t write(std::uint8_t addr, std::uint8_t v) { return transaction({std::uint8_t(addr | 0x80), v})[1]; }
    void write_all(const RegSet& set) {
        for (auto [a, v] : set) write(a, v);
    }
    void write_fifo(const Bytes& bytes) {
        Bytes frame{0x80};
        frame.insert(frame.end(), bytes.begin(), bytes.end());
        transaction(frame);
    }
    Bytes read_fifo(std::size_t n) {
        Bytes frame(n + 1, 0x1A);
        frame[0] = RegFifo;
        Bytes miso = transaction(frame);
        return Bytes(miso.begin() + 1, miso.end());
    }
    void set_sck(std::uint32_t hz) { sck_ = hz; }

private:
    SpiSlave& slave_;
    std::uint32_t sck_;
};

// The register sets the firmware's modules write.
inline RegSet duoradio_set() {
    return {{RegOpMode, 0x04},       {RegDataModul, 0x00},     {RegFdevMsb, 0x02},      {RegFdevLsb, 0xE1},
            {RegBitrateMsb, 0x0D},   {RegBitrateLsb, 0x0D},    {RegRxBw, 0x82},         {RegOcp, 0x1B},
            {RegDioMapping1, 0x00},  {RegDioMapping2, 0x07},   {RegFrfMsb, 0xD9},       {RegFrfMid, 0x00},
            {RegFrfLsb, 0x00},       {RegPacketConfig1, 0x90}, {RegPayloadLength, 0x1E}, {RegFifoThresh, 0x80},
            {RegPacketConfig2, 0x12}, {RegPreambleMsb, 0x00},  {RegPreambleLsb, 0x03},  {RegSyncConfig, 0x88},
            {RegSyncValue1, 0x2D},   {0x30, 0xD4},             {RegLna, 0x00},          {RegTestLna, 0x2D},
            {RegTestDagc, 0x30},     {RegRssiThresh, 0xDC},    {RegAfcFei, 0x2D},       {RegPaLevel, 0x92}};
}
// paketprobe2's base table, then init (Ocp, PA0) and +10 dBm.
inline RegSet paketprobe2_set() {
    return {{0x01, 0x04}, {0x02, 0x00}, {0x03, 0x0C}, {0x04, 0x80}, {0x05, 0x01}, {0x06, 0x48}, {0x07, 0xD9},
            {0x08, 0x09}, {0x09, 0x9A}, {0x18, 0x88}, {0x19, 0x4C}, {0x2C, 0x00}, {0x2D, 0x03}, {0x2E, 0x88},
            {0x2F, 0x41}, {0x30, 0x48}, {0x37, 0xD0}, {0x38, 0x40}, {0x3C, 0x8F}, {0x58, 0x1B}, {0x6F, 0x30},
            {0x13, 0x1A}, {0x11, 0x9C}};
}
// paketprobe's base table (fixed length 1, no CRC, power-on bit rate), then init and +10 dBm.
inline RegSet paketprobe_set() {
    return {{0x01, 0x04}, {0x07, 0xD9}, {0x08, 0x09}, {0x09, 0x9A}, {0x18, 0x88}, {0x19, 0x55}, {0x2E, 0x88},
            {0x2F, 0xAA}, {0x30, 0x2D}, {0x31, 0xD4}, {0x32, 0x01}, {0x33, 0x01}, {0x34, 0x01}, {0x35, 0x01},
            {0x36, 0x01}, {0x37, 0x00}, {0x38, 0x01}, {0x3C, 0x8F}, {0x6F, 0x30}, {0x13, 0x1A}, {0x11, 0x9C}};
}

// A scheduler, an event bus that records, the air and radios attached to it.
class Bench : public ::testing::Test {
protected:
    struct Node {
        std::unique_ptr<Rfm69> radio;
        std::unique_ptr<Master> spi;
    };

    Bench() {
        bus.subscribe([this](const Event& e) { events.push_back(e); });
    }

    Rfm69& add(const std::string& name, bool on_air = true) {
        Node n;
        n.radio = std::make_unique<Rfm69>(name, sched, bus);
        n.spi = std::make_unique<Master>(*n.radio);
        if (on_air) air.attach(*n.radio);
        nodes.push_back(std::move(n));
        return *nodes.back().radio;
    }
    Master& spi(const Rfm69& r) {
        for (auto& n : nodes)
            if (n.radio.get() == &r) return *n.spi;
        throw std::logic_error("unknown radio");
    }

    void run_for(Picos d) { sched.advance_to(sched.now() + d); }
    // Runs event by event until cond holds or `limit` has passed; true if it held.
    bool run_until(const std::function<bool()>& cond, Picos limit = 100 * kPicosPerMs) {
        const Picos deadline = sched.now() + limit;
        while (!cond()) {
            const Picos next = sched.next_due();
            if (next > deadline) {
                sched.advance_to(deadline);
                return cond();
            }
            sched.advance_to(next);
        }
        return true;
    }
    bool has(const Rfm69& r, std::uint8_t reg, std::uint8_t mask) { return (r.peek(reg) & mask) != 0; }
    // Time from now until the flag is set, or kNever within the limit.
    Picos time_to(const Rfm69& r, std::uint8_t reg, std::uint8_t mask, Picos limit = 100 * kPicosPerMs) {
        const Picos t0 = sched.now();
        return run_until([&] { return has(r, reg, mask); }, limit) ? sched.now() - t0 : kNever;
    }

    void set_mode(Rfm69& r, Mode m) { spi(r).write(RegOpMode, static_cast<std::uint8_t>(unsigned(m) << 2)); }
    bool enter(Rfm69& r, Mode m) {
        set_mode(r, m);
        const std::uint8_t ready = m == Mode::Rx ? RxReady : ModeReady;
        return run_until([&] { return has(r, RegIrqFlags1, ready); });
    }
    // As the firmware sends: standby, FIFO emptied, bytes written, TX until PacketSent.
    bool send(Rfm69& tx, const Bytes& fifo) {
        enter(tx, Mode::Standby);
        spi(tx).write(RegIrqFlags2, FifoOverrun);
        spi(tx).write_fifo(fifo);
        set_mode(tx, Mode::Tx);
        return run_until([&] { return has(tx, RegIrqFlags2, PacketSent); });
    }
    // Reads what a received packet left in the FIFO.
    Bytes drain(Rfm69& r) {
        Bytes out;
        while (has(r, RegIrqFlags2, FifoNotEmpty)) out.push_back(spi(r).read(RegFifo));
        return out;
    }

    template <typename R>
    std::vector<R> of() const { return sim_test::records_of<R>(events); }

    Scheduler sched;
    EventBus bus;
    std::vector<Event> events;
    Air air{sched, bus};
    std::vector<Node> nodes;
};

}  // namespace radiotest
