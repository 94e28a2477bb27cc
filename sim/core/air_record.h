// One transmission as it was on the air and what each receiving radio made of it: the air
// builds it (sim/radio/air.h) and the event stream carries it as it is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/sim_time.h"

namespace sim {
namespace rfm {

// What became of a transmission at one receiver (the "rx" entries of an "air" event).
enum class RxOutcome : std::uint8_t {
    Received,    // in the FIFO, PayloadReady set, CRC good (or CRC off)
    CrcKept,     // CRC bad, kept in the FIFO with PayloadReady set (CrcAutoClearOff 1)
    NotRx,       // not listening in RX (RxReady) since before the transmission started
    Busy,        // in RX, but a received packet is waiting or reception has not restarted
    Absent,      // no module behind the port
    Carrier,     // the carrier and its deviation do not lie within the receiver bandwidth
    Weak,        // below the receiver's sensitivity
    Modulation,  // FSK against OOK
    Bitrate,     // bit rates differ beyond the bit synchroniser's tolerance
    Deviation,   // deviations differ beyond the demodulator's tolerance
    Collision,   // another signal in the channel overlapped it
    Sync,        // no sync word found (with up to SyncTol bit errors), or SyncOn clear
    Length,      // length byte above PayloadLength (or fixed length 0)
    Address,     // address filtering rejected it
    Crc,         // CRC bad: discarded (CrcAutoClearOff 0)
    Cut,         // the stream ended before the packet did
};
const char* to_string(RxOutcome o);

}  // namespace rfm

struct AirRecord {
    std::string sender;
    Picos start = 0, end = 0;
    double carrier_hz = 0, bitrate = 0, fdev_hz = 0, level_dbm = 0;
    unsigned modulation = 0;
    bool data = true;                     // false: a carrier without data
    std::vector<std::uint8_t> bytes;      // on the air, MSB first: preamble, sync, coded message
    std::size_t nbits = 0;                // bits sent (fewer than bytes * 8 when cut short)
    std::vector<std::pair<std::string, rfm::RxOutcome>> rx;  // per receiving radio, in attach order
    std::vector<double> rx_level_dbm;     // the level at each of them (geometry), as rx
    bool levels_differ = false;           // boards apart (a bench): the trace lists rx_level_dbm

    rfm::RxOutcome outcome(const std::string& radio) const;  // NotRx when the radio is not listed
    template <class IO>
    void state(IO& io) {
        io(sender, start, end, carrier_hz, bitrate, fdev_hz, level_dbm, modulation, data, bytes, nbits, rx, rx_level_dbm,
           levels_differ);
        for (const auto& r : rx) io.check(r.second <= rfm::RxOutcome::Cut, "air outcome");
    }
    void shift(Picos by) { start += by, end += by; }  // a replayed record's times
    bool operator==(const AirRecord&) const = default;
};

}  // namespace sim
