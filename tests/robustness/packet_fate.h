// What became of each packet the receiving radio accepted, judged from the radio's SPI
// traffic after it arrived: a FIFO read before the next FIFO clear means the firmware took
// it, and the receive path must print it; a clear first emptied it unread (a send clears
// the FIFO while the radio may still hold a packet it has not been asked for), and it is
// rightly lost. Printed packets are matched to the taken ones by order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/sim_time.h"

namespace fuzz {

// One chip-select cycle on the receiving radio that touched its FIFO.
struct FifoAccess {
    enum class Kind { Read, Clear };  // a read of RegFifo; a cycle that emptied the FIFO unread
    sim::Picos at;
    Kind kind;
};

enum class Fate { Taken, Cleared, Untouched };

// The first access after `arrival` in `log` (in time order) decides.
Fate fate_of(const std::vector<FifoAccess>& log, sim::Picos arrival);

// One accepted packet, as the air recorded it and the receiver's FIFO got it.
struct Accepted {
    std::string name;
    sim::Picos end;
    std::vector<std::uint8_t> fifo;
};

// A check that did not hold: which one, and the details.
struct Failure {
    std::string check;
    std::string detail;
};

struct Fates {
    std::vector<const Accepted*> taken;  // in order of arrival
    unsigned lost = 0;
    std::vector<Failure> failures;       // packets the firmware neither read nor cleared
};

// The fates of `accepted` (in order of arrival); `run_end` names the end of the run in
// the failure of a packet left untouched.
Fates judge_fates(const std::vector<Accepted>& accepted, const std::vector<FifoAccess>& log, sim::Picos run_end);

// A packet as a receive path printed it: its bytes, at a console offset.
struct Printed {
    std::size_t at = 0;
    std::vector<std::uint8_t> bytes;
    bool well_formed = true;
};

// Each printed packet is the next taken one, its first `limit` FIFO bytes (the receive
// buffer); the last printed one may be cut short by the end of the run. Every taken
// packet is printed. A print that matches a later taken packet marks the ones between
// as not printed; one that matches none is the next one's print, wrong. Returns the
// failures; `matched` counts the matches.
std::vector<Failure> match_printed(const std::vector<const Accepted*>& taken, const std::vector<Printed>& printed,
                                   std::size_t limit, unsigned& matched);

}  // namespace fuzz
