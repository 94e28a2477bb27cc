// Seeded fuzzing over the air: packets from outside transmitters, malformed and well
// formed, at the board's receiving radio while the firmware's receive path runs, and the
// checks that the firmware neither strays in memory nor stops nor prints anything but
// what it received. Used by the short run under CTest and by the fuzz-air program.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/robustness/packet_fate.h"

namespace fuzz {

// The receive paths under test.
enum class Target { Duoradio, Paketprobe1, Paketprobe2 };
const char* to_string(Target t);
bool parse_target(const std::string& name, Target& t);

struct Options {
    Target target = Target::Duoradio;
    std::string image;            // the target's image (ELF path)
    std::uint64_t seed = 1;
    unsigned packets = 300;
    bool guards = true;
    // Called after each batch of packets: packets sent and accepted so far, the console,
    // the simulated seconds (fuzz-air's progress line).
    std::function<void(unsigned sent, unsigned accepted, const std::string& console, double simulated_s)> progress;
};

struct Report {
    Target target = Target::Duoradio;
    std::uint64_t seed = 0;
    unsigned sent = 0;
    unsigned accepted = 0;  // in the receiving radio's FIFO with PayloadReady
    unsigned printed = 0;   // on the console as the receive path prints a packet
    unsigned lost = 0;      // accepted, then emptied unread by a FIFO clear (a send's) before any FIFO read
    std::map<std::string, unsigned> dropped;  // by the radio, per reason of the air trace
    std::map<std::string, unsigned> kinds;    // packets sent per kind
    unsigned lengths_sent = 0;    // distinct first bytes after the sync word (the length byte)
    unsigned lengths_judged = 0;  // of them, taken past the sync word by the receiver's packet engine
    unsigned guard_trips = 0;
    std::string stop;               // how the run ended: "" while the firmware runs on
    bool polling = false;           // the receive loop still polls the radio at the end
    double simulated_s = 0, wall_s = 0;
    std::vector<Failure> failures;  // every check that did not hold; empty: all held

    bool ok() const { return failures.empty(); }
    std::string text() const;  // the report as lines: every failure, and their count per check
};

Report run(const Options& o);

}  // namespace fuzz
