// The trace (one JSON object a line per board event, kinds chosen by --trace-kinds) and
// the radio log (one line per radio register access). Both read the radios' register
// accesses out of the "spi" events: each chip-select cycle's first byte is the address
// (bit 7: write), the bytes after it go to that register and the ones after it (RegFifo
// stays RegFifo), as the RFM69's SPI interface counts them.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/events.h"
#include "sim/periph/spi_events.h"
#include "sim/tools/output_file.h"

namespace sim {

struct RadioAccess {
    Picos time = 0;       // start of the data byte on the bus
    std::uint8_t addr = 0;
    bool write = false;
    std::uint8_t value = 0;  // MOSI for a write, MISO for a read
};

// The register accesses of one SPI cycle (none for a cycle of the address alone).
std::vector<RadioAccess> radio_accesses(const SpiCycle& spi);

// Adds the kind named `text` ("spi") to out; std::invalid_argument for a name no kind has.
void add_kind(std::string_view text, Kinds& out);
// "spi,air,console" as a set of kinds; std::invalid_argument for a name no kind has.
Kinds parse_trace_kinds(const std::string& text);

// Lines go out to the file in chunks of about `chunk` bytes (a run paced to wall time takes
// smaller ones, so a reader sees its lines soon): flush() (or the destructor) hands over
// the rest before the file closes.
class ChunkedWriter {
public:
    static constexpr std::size_t kChunk = 64 * 1024;
    static constexpr std::size_t kPacedChunk = 4096;
    explicit ChunkedWriter(OutputFile& out, std::size_t chunk = kChunk) : out_(out), chunk_(chunk), buffer_(chunk + 4096) {}
    ~ChunkedWriter() { flush(); }
    ChunkedWriter(const ChunkedWriter&) = delete;
    ChunkedWriter& operator=(const ChunkedWriter&) = delete;
    void flush();

protected:
    // After a failed write nothing more is built: the file takes no more.
    bool taking() const { return !out_.failed(); }
    // The buffer a line is appended to; then done() sends a full chunk.
    TextBuffer& buffer() { return buffer_; }
    void done() {
        if (buffer_.size() >= chunk_) flush();
    }

private:
    OutputFile& out_;
    std::size_t chunk_;
    TextBuffer buffer_;
};

class TraceWriter : public ChunkedWriter {
public:
    // The events of `kinds` (by default every kind).
    explicit TraceWriter(OutputFile& out, Kinds kinds = Kinds::all(), std::size_t chunk = kChunk)
        : ChunkedWriter(out, chunk), kinds_(kinds) {}
    void on_event(const Event& e);
    // The line written for an event: to_json's fields and then the readable ones.
    static std::string line(const Event& e);
    static void append_line(TextBuffer& out, const Event& e);

private:
    Kinds kinds_;
};

// "4.265838 s spi3 r RegIrqFlags2 = 0x40" (on a bench "4.265838 s b/spi3 r ...")
class RadioLog : public ChunkedWriter {
public:
    explicit RadioLog(OutputFile& out, std::size_t chunk = kChunk) : ChunkedWriter(out, chunk) {}
    void on_event(const Event& e);
    static std::string line(const std::string& port, const RadioAccess& a);
    static void append_line(TextBuffer& out, std::string_view port, const RadioAccess& a);

private:
    std::string named_port_;  // a bench board's "NAME/spiN"
};

}  // namespace sim
