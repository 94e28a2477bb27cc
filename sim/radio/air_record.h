// One transmission as it was on the air and what each receiving radio made of it: the air
// builds it (sim/radio/air.h) and the event stream carries it as it is ("air", or
// "air_carrier" for a carrier without data).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/events.h"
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

// A radio's packet settings as its registers hold them (RegPreamble to RegPayloadLength,
// RegNodeAdrs, RegBroadcastAdrs): how a sender codes a packet and a receiver reads it.
struct PacketFormat {
    unsigned preamble = 3;                          // RegPreambleMsb/Lsb, bytes of 0xAA
    bool sync_on = true;                            // RegSyncConfig bit 7
    std::vector<std::uint8_t> sync{0, 0, 0, 0};     // SyncSize + 1 bytes of RegSyncValue1..
    unsigned sync_tol = 0;                          // bit errors tolerated
    bool variable_length = false;                   // RegPacketConfig1 bit 7
    bool whitening = false;                         // DcFree = 10
    bool crc_on = true;
    bool crc_auto_clear_off = false;
    unsigned address_filtering = 0;                 // 0 none, 1 node, 2 node or broadcast
    std::uint8_t node_address = 0, broadcast_address = 0;
    std::uint8_t payload_length = 0x40;             // RegPayloadLength
    bool operator==(const PacketFormat&) const = default;
};

}  // namespace rfm

namespace kind {
inline constexpr Kind air{8, "air"}, air_carrier{9, "air_carrier"};
}  // namespace kind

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
    // How the stream was coded: the sender's packet settings as it started, an outside
    // packet's as injected (variable length, no address); raw: bytes as given, not coded.
    rfm::PacketFormat format;
    bool raw = false;
    bool levels_differ = false;           // boards apart (a bench): the trace lists rx_level_dbm

    rfm::RxOutcome outcome(const std::string& radio) const;  // NotRx when the radio is not listed
    template <class IO>
    void state(IO& io) {
        io(sender, start, end, carrier_hz, bitrate, fdev_hz, level_dbm, modulation, data, bytes, nbits, rx, rx_level_dbm,
           levels_differ);
        for (const auto& r : rx) io.check(r.second <= rfm::RxOutcome::Cut, "air outcome");
    }
    Kind kind() const { return data ? kind::air : kind::air_carrier; }
    void write_trace(TraceFields& f) const;
    void shift(Picos by) { start += by, end += by; }  // a replayed record's times
    Picos earliest() const { return start; }
    bool operator==(const AirRecord&) const = default;
};

}  // namespace sim
