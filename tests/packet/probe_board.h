// A simulated board running a packet driver experiment's test image (paketprobe1_test or
// paketprobe2_test): booted through main's bring-up and meinversuch, stopped before the
// first send, with the driver's operations callable through the image's probe_ wrappers
// and the experiment radio's SPI cycles and the console recorded from a mark.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/radio/radio_scenario.h"

namespace packettest {

// What the tests need to know of one experiment module.
struct Probe {
    const char* name;          // "paketprobe", "paketprobe2"
    const char* test_image;    // test build, in DUORADIO_FIRMWARE_DIR
    const char* image;         // the experiment image a user runs
    unsigned spi;              // port of its radio
    unsigned rows;             // base table rows
    bool set_mode_skips;       // setMode writes nothing for the recorded mode
    unsigned packet_sent_ms;   // waitForPacketSent's limit
    const char* entry;         // "meinversuch1", "meinversuch2"
};

inline constexpr Probe kPaketprobe{"paketprobe", "paketprobe1_test.elf", "paketprobe1.elf", 2, 19, true, 100,
                                   "meinversuch1"};
inline constexpr Probe kPaketprobe2{"paketprobe2", "paketprobe2_test.elf", "paketprobe2.elf", 3, 21, false, 500,
                                    "meinversuch2"};

inline void PrintTo(const Probe& p, std::ostream* os) { *os << p.name; }
inline void PrintTo(const Probe* p, std::ostream* os) { *os << p->name; }

// The base tables as the modules must write them (address, value).
inline const std::vector<std::pair<std::uint8_t, std::uint8_t>>& base_table(const Probe& p) {
    static const std::vector<std::pair<std::uint8_t, std::uint8_t>> t1 = {
        {0x01, 0x04}, {0x07, 0xD9}, {0x08, 0x09}, {0x09, 0x9A}, {0x18, 0x88}, {0x19, 0x55}, {0x2E, 0x88},
        {0x2F, 0xAA}, {0x30, 0x2D}, {0x31, 0xD4}, {0x32, 0x01}, {0x33, 0x01}, {0x34, 0x01}, {0x35, 0x01},
        {0x36, 0x01}, {0x37, 0x00}, {0x38, 0x01}, {0x3C, 0x8F}, {0x6F, 0x30}};
    static const std::vector<std::pair<std::uint8_t, std::uint8_t>> t2 = {
        {0x01, 0x04}, {0x02, 0x00}, {0x03, 0x0C}, {0x04, 0x80}, {0x05, 0x01}, {0x06, 0x48}, {0x07, 0xD9},
        {0x08, 0x09}, {0x09, 0x9A}, {0x18, 0x88}, {0x19, 0x4C}, {0x2C, 0x00}, {0x2D, 0x03}, {0x2E, 0x88},
        {0x2F, 0x41}, {0x30, 0x48}, {0x37, 0xD0}, {0x38, 0x40}, {0x3C, 0x8F}, {0x58, 0x1B}, {0x6F, 0x30}};
    return p.spi == 2 ? t1 : t2;
}

// A packet from an outside transmitter set up like the module's radio: paketprobe's
// base table leaves bit rate (4.8 kbit/s) and deviation (5 kHz) at their reset values and
// sends fixed 1-byte packets without CRC; paketprobe2's sends whitened variable-length
// packets with CRC at 10 kbit/s and 20 kHz. Both on 868.150 MHz (0xD9099A steps).
sim::OutsidePacket packet_like(const Probe& p, sim::Picos at, std::vector<std::uint8_t> bytes);

// The channel held busy at -60 dBm from `from` for at least `duration`: overlapping long
// transmissions on the experiment's frequency with a sync word nobody listens for.
void hold_channel(sim::RadioScenario& scenario, const Probe& p, sim::Picos from, sim::Picos duration);

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One chip-select cycle on a port: the 16-bit frames out and in.
struct Cycle {
    sim::Picos end = 0;
    std::vector<std::uint16_t> mosi, miso;
    bool cut = false;

    bool single() const { return mosi.size() == 1; }
    bool is_write() const { return single() && (mosi[0] & 0x8000) != 0; }
    bool is_read() const { return single() && (mosi[0] & 0x8000) == 0; }
    std::uint8_t reg() const { return static_cast<std::uint8_t>((mosi[0] >> 8) & 0x7F); }
    std::uint8_t value() const { return static_cast<std::uint8_t>(mosi[0]); }  // written
    std::uint8_t answer() const { return static_cast<std::uint8_t>(miso[0]); } // read
};

// The MOSI bytes of a cycle in wire order (each frame high byte first).
std::vector<std::uint8_t> wire_bytes(const Cycle& c);

// Register accesses: "w 11 9c" for a write, "r 28" for a read, "burst 4" for a FIFO burst.
std::string describe(const Cycle& c);
std::vector<std::string> describe(const std::vector<Cycle>& cycles);

class ProbeBoard {
public:
    explicit ProbeBoard(const Probe& probe, const sim::RadioScenario& scenario = {}, bool boot_to_send = true);
    ~ProbeBoard();

    sim::Board& board() { return *board_; }
    const Probe& probe() const { return probe_; }

    // Calls a probe_ wrapper (or any function) and expects it to return.
    std::uint32_t call(const std::string& fn, std::initializer_list<std::uint32_t> args = {});
    int call_int(const std::string& fn, std::initializer_list<std::uint32_t> args = {}) {
        return static_cast<int>(call(fn, args));
    }
    // Lets simulated time pass with the firmware spinning in delay_ms (through a wrapper),
    // so the image does not run on past its stop.
    void idle_until(sim::Picos t);
    // Simulated time the last call took.
    sim::Picos last_call_time() const { return last_call_; }

    // Marks the start of what console_since/cycles_since return.
    void mark();
    std::string console_since_mark() const { return board_->console().substr(console_mark_); }
    std::vector<Cycle> cycles_since_mark() const;
    std::vector<Cycle> writes_since_mark() const;  // single-frame writes only
    // DR writes that found the TX FIFO full (frames lost) on the experiment's port.
    unsigned lost_frames_since_mark() const { return faults_ - faults_mark_; }

    // Called with each cycle on the experiment's port as it ends, while the board runs.
    void on_cycle(std::function<void(const Cycle&)> observer) { cycle_observer_ = std::move(observer); }

    // The bytes of the wrappers' probe_buffer.
    void write_buffer(const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> read_buffer(std::uint32_t n) const;

    std::string console_from(std::size_t pos) const { return board_->console().substr(pos); }

private:
    const Probe& probe_;
    std::unique_ptr<sim::Board> board_;
    std::vector<Cycle> cycles_;
    std::function<void(const Cycle&)> cycle_observer_;
    unsigned faults_ = 0;
    std::size_t console_mark_ = 0, cycle_mark_ = 0;
    unsigned faults_mark_ = 0;
    sim::Picos last_call_ = 0;
};

// Simulated milliseconds, for messages and bounds.
inline double ms(sim::Picos t) { return static_cast<double>(t) / static_cast<double>(sim::kPicosPerMs); }

}  // namespace packettest
