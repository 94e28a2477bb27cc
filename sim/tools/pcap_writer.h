// The air's frames as a pcap capture for Wireshark (tools/wireshark/rfm69.lua decodes
// them): one record per transmission, at its simulated start, with a header naming the
// sender, the radio settings and the packet coding, and what each receiving radio made of
// it, then the bytes as they went on the air.
#pragma once
#include <cstdint>
#include <string>

#include "sim/core/events.h"
#include "sim/radio/air_record.h"
#include "sim/tools/output_file.h"

namespace sim {

class PcapWriter {
public:
    // A link type of the user range (DLT_USER0, 147 to DLT_USER15, 162) that Wireshark hands
    // to the dissector registered for it; rfm69.lua takes this one.
    static constexpr std::uint32_t kLinkType = 147;  // DLT_USER0
    // The frame header's layout version, its first byte.
    static constexpr std::uint8_t kVersion = 1;
    // Frame header flags.
    static constexpr std::uint8_t kData = 0x01;  // a packet (clear: a carrier without data)
    static constexpr std::uint8_t kRaw = 0x02;   // bytes as given, not coded by a packet engine
    static constexpr std::uint8_t kCut = 0x04;   // the transmission ended before its last bit
    // Coding flags.
    static constexpr std::uint8_t kSyncOn = 0x01, kVariableLength = 0x02, kWhitening = 0x04, kCrcOn = 0x08,
                                  kCrcAutoClearOff = 0x10;

    // The kinds on_event reads.
    static constexpr Kinds kKinds{kind::air, kind::air_carrier};

    // Writes the file header at once; `out` is not owned and stays open.
    explicit PcapWriter(OutputFile& out);
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // An "air" or "air_carrier" event: one record, handed to the system at once (a live
    // Wireshark on a pipe sees each frame as its transmission is judged).
    void on_event(const Event& e);
    std::uint64_t frames() const { return frames_; }

    // One record's frame (header and bytes), as the file holds it after the record header.
    static std::string frame(const AirRecord& r);

private:
    OutputFile& out_;
    std::uint64_t frames_ = 0;
};

}  // namespace sim
