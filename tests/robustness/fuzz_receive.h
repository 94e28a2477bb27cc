// The coverage-guided fuzz target over duoradio's receive path: one board, booted once to
// recv with the memory guards on, takes input after input; each input is a few packets
// from outside transmitters at the receiving radio (SPI3). After each the checks of the
// seeded fuzz run hold: no guard trip, no fault or stop, every packet the air records as
// received printed exactly as recv prints it and nothing else, the loop still polling.
// The libFuzzer entry point and its coverage counters are in fuzz_receive_entry.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/radio/air.h"
#include "tests/robustness/receive_path.h"

namespace sim {
class Board;
struct RunGoal;
}

namespace fuzz {

// An input is up to kMaxPackets packets, each
//   control  bits 1:0 CRC (0 good, 1 bad, 2 none, 3 good), bit 2 the sync word with one bit
//            flipped, bit 3 whitening the other way, bit 4 raw (the bytes are the whole
//            stream on the air: no preamble, sync word or CRC), bits 6:5 timing, bit 7
//            another packet follows
//   gap      timing 0: starts gap * 8 us after the previous packet ends, 1: gap ms after,
//            2: overlaps it, starting gap / 256 of its time on the air after its start,
//            3: gap * 4 ms after (the first packet counts from the input's start)
//   shape    bits 4:0 the sync bit flipped (modulo the sync word's bits), bits 7:5 the
//            preamble: (3 + shape / 32) % 8 bytes of 0xAA
//   n        then n bytes after the sync word: the length byte and the payload
// All zero is a good packet at the receiver's settings. Bytes past the input's end read
// 0 and n is cut to what is left.
inline constexpr unsigned kMaxPackets = 4;

struct Shot {
    sim::OutsidePacket packet;
    sim::Picos end = 0;  // when it leaves the air
};
std::vector<Shot> decode_input(const std::uint8_t* data, std::size_t size, const Receiver& rx, sim::Picos start);

struct ReceiveStats {
    unsigned inputs = 0, packets = 0, printed = 0;
    std::map<std::string, unsigned> outcomes;  // per packet, the receiver's verdict on the air
};

class ReceiveTarget {
public:
    // Boots the image to recv; a boot that fails makes every feed() fail with its reason.
    explicit ReceiveTarget(const std::string& image);
    ~ReceiveTarget();
    ReceiveTarget(const ReceiveTarget&) = delete;
    ReceiveTarget& operator=(const ReceiveTarget&) = delete;

    // Runs one input; returns what failed ("" when every check held).
    std::string feed(const std::uint8_t* data, std::size_t size);

    sim::Board& board() { return *board_; }
    const Receiver& receiver() const { return rx_; }
    const ReceiveStats& stats() const { return stats_; }

private:
    std::string boot();
    std::string run(const sim::RunGoal& goal);  // "" unless the run stopped short of its goal

    std::unique_ptr<sim::Board> board_;
    std::string boot_failure_;
    Receiver rx_{};
    std::string opmode_line_;
    std::uint64_t selects_ = 0;  // falling edges of the radio's chip select (PA10)
    ReceiveStats stats_;
};

// The target LLVMFuzzerTestOneInput feeds, booted on first use (fuzz_receive_entry.cpp).
ReceiveTarget& shared_receive_target();

}  // namespace fuzz
