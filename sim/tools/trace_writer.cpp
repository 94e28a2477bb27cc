/*
 * Turns simulator events into two kinds of text: JSON lines, and a log with one line per radio
 * register access. Both take register accesses from for_each_access(), so they agree on how an SPI
 * cycle splits into address and data bytes. Each on_event() filters first, appends to the buffer
 * held by ChunkedWriter, then calls done(), which sends the buffer on once it has reached the
 * chunk size. The static line() functions run the same append_line() on a buffer of their own, so
 * they need no output file.
 */
#include "sim/tools/trace_writer.h"

#include <optional>
#include <stdexcept>

#include "sim/core/shown_value.h"
#include "sim/radio/rfm69.h"

namespace sim {
namespace {

// "0x0A" in quotes.
void quoted_hex(TextBuffer& out, std::uint64_t v, int digits) { out.put("\"0x").hex(v, digits).put('"'); }

void hex_list(TextBuffer& out, const std::vector<std::int64_t>& v, int digits) {
    out.put('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.put(',');
        quoted_hex(out, static_cast<std::uint64_t>(v[i]), digits);
    }
    out.put(']');
}

// Each register access of the cycle in order, to use(const RadioAccess&).
template <typename Use>
void for_each_access(const SpiCycle& spi, Use&& use) {
    const unsigned bits = spi.frame_bits;
    const std::uint64_t sck = spi.sck_hz;
    if ((bits != 8 && bits != 16) || sck == 0) return;
    const auto& mosi = spi.mosi;
    const auto& miso = spi.miso;
    const auto& starts = spi.frame_start_ns;
    const std::int64_t cut = spi.cut;
    const unsigned per_frame = bits / 8;
    // Outside both loops because the address is sent once per cycle: only the first byte of the
    // first frame is taken as one.
    bool have_address = false;
    RadioAccess next;
    for (std::size_t k = 0; k < mosi.size() && k < miso.size() && k < starts.size(); ++k) {
        for (unsigned j = 0; j < per_frame; ++j) {
            // Only the last frame can be cut short, and a byte counts only if all its bits were
            // clocked. With cut = 12 in a 16-bit frame the first byte stays (8 <= 12) and the
            // second is dropped (16 > 12). A negative cut means a whole frame.
            if (k + 1 == mosi.size() && cut >= 0 && static_cast<std::int64_t>((j + 1) * 8) > cut) break;
            // High byte first: a 16-bit frame 0x8F12 gives 0x8F (shift 8), then 0x12 (shift 0). As
            // a cycle's first frame that is a write of 0x12 to register 0x0F.
            const unsigned shift = (per_frame - 1 - j) * 8;
            const auto out_byte = static_cast<std::uint8_t>(static_cast<std::uint64_t>(mosi[k]) >> shift);
            const auto in_byte = static_cast<std::uint8_t>(static_cast<std::uint64_t>(miso[k]) >> shift);
            if (!have_address) {
                have_address = true;
                next.addr = out_byte & 0x7F;
                next.write = (out_byte & 0x80) != 0;
                continue;
            }
            // Byte j begins 8 * j clocks into its frame, so the second byte of a 16-bit frame is
            // stamped 8 SCK periods after the frame start.
            next.time = static_cast<Picos>(starts[k]) * kPicosPerNs + periods(8 * j, sck);
            next.value = next.write ? out_byte : in_byte;
            // The same object is passed each time and changed afterwards, so a callback that keeps
            // an access must copy it, as radio_accesses() does.
            use(static_cast<const RadioAccess&>(next));
            // The mask wraps a burst from 0x7F to 0x00.
            if (next.addr != rfm::RegFifo) next.addr = (next.addr + 1) & 0x7F;
        }
    }
}

}  // namespace

std::vector<RadioAccess> radio_accesses(const SpiCycle& spi) {
    std::vector<RadioAccess> out;
    for_each_access(spi, [&out](const RadioAccess& a) { out.push_back(a); });
    return out;
}

void add_kind(std::string_view text, Kinds& out) {
    if (const std::optional<Kind> k = find_kind(text)) {
        out.add(*k);
        return;
    }
    std::string all;
    for (Kind k : all_kinds()) all += (all.empty() ? "" : ",") + std::string(k.name());
    throw std::invalid_argument("not an event kind: '" + shown_value(text) + "' (kinds: " + all + ")");
}

Kinds parse_trace_kinds(const std::string& text) {
    Kinds out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        // For "spi,air" this takes "spi" (at 0, comma 3), then "air" from 4 to the end. Empty
        // pieces, as after a trailing comma, are looked up too.
        add_kind(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at), out);
        if (comma == std::string::npos) return out;
        at = comma + 1;
    }
}

void ChunkedWriter::flush() {
    out_.write(buffer_.view());
    buffer_.clear();
}

void TraceWriter::append_line(TextBuffer& out, const Event& e) {
    append_json(out, e);
    out.drop(1);  // the closing brace: the readable fields follow the model's own
    if (const auto* spi = e.get<SpiCycle>()) {
        // Rounds up to whole hex digits: 8 bits give 2, 12 give 3, 16 give 4.
        const int digits = static_cast<int>(spi->frame_bits + 3) / 4;
        out.put(",\"mosi_hex\":");
        hex_list(out, spi->mosi, digits);
        out.put(",\"miso_hex\":");
        hex_list(out, spi->miso, digits);
        // The first access names the register; a burst lists every value.
        std::size_t n = 0;
        // Held back until a second access shows that this is a burst: one access writes only
        // "value", while three write "value" and then "values" with all three, this one first.
        std::uint8_t first = 0;
        for_each_access(*spi, [&](const RadioAccess& a) {
            if (n == 0) {
                out.put(",\"reg\":\"").put(rfm::register_name(a.addr)).put(a.write ? "\",\"rw\":\"w\"" : "\",\"rw\":\"r\"");
                out.put(",\"value\":");
                quoted_hex(out, a.value, 2);
                first = a.value;
            } else {
                if (n == 1) {
                    out.put(",\"values\":[");
                    quoted_hex(out, first, 2);
                }
                out.put(',');
                quoted_hex(out, a.value, 2);
            }
            ++n;
        });
        if (n > 1) out.put(']');
    } else if (const auto* air = e.get<AirRecord>(); air && air->data) {
        out.put(",\"bytes_hex\":\"");
        for (std::size_t i = 0; i < air->bytes.size(); ++i) {
            if (i) out.put(' ');
            out.hex(air->bytes[i] & 0xFF, 2);
        }
        out.put('"');
    } else if (const auto* stop = e.get<RunStop>()) {
        out.put(",\"pc_hex\":");
        quoted_hex(out, stop->pc, 8);
        out.put(",\"addr_hex\":");
        quoted_hex(out, stop->addr, 8);
    } else if (const auto* guest = e.get<GuestError>()) {
        out.put(",\"addr_hex\":");
        quoted_hex(out, guest->addr, 8);
        out.put(",\"pc_hex\":");
        quoted_hex(out, guest->pc, 8);
    } else if (const auto* gated = e.get<GatedAccess>()) {
        out.put(",\"offset_hex\":");
        quoted_hex(out, gated->offset, 3);
    }
    out.put("}\n");
}

std::string TraceWriter::line(const Event& e) {
    TextBuffer out;
    append_line(out, e);
    return out.str();
}

void TraceWriter::on_event(const Event& e) {
    if (!kinds_.has(e.kind) || !taking()) return;
    // The size check comes after the complete line, so a chunk never ends inside one.
    append_line(buffer(), e);
    done();
}

void RadioLog::append_line(TextBuffer& out, std::string_view port, const RadioAccess& a) {
    const std::uint64_t ns = to_ns(a.time);
    // Microseconds are cut off, not rounded: 4265838900 ns prints as 4.265838.
    out.dec(ns / 1000000000).put('.').dec(ns % 1000000000 / 1000, 6).put(" s ").put(port);
    out.put(a.write ? " w " : " r ").put(rfm::register_name(a.addr)).put(" = 0x").hex(a.value, 2).put('\n');
}

std::string RadioLog::line(const std::string& port, const RadioAccess& a) {
    TextBuffer out;
    append_line(out, port.c_str(), a);
    return out.str();
}

void RadioLog::on_event(const Event& e) {
    const auto* spi = e.get<SpiCycle>();
    if (!spi || !taking()) return;
    // On a bench the radio is named as on the air: NAME/spi3.
    if (!e.board.empty()) named_port_ = e.board + "/" + spi->port.c_str();
    // The view borrows its text, so the joined name lives in a member that outlasts the loop
    // below.
    const std::string_view port = e.board.empty() ? std::string_view(spi->port.c_str()) : named_port_;
    for_each_access(*spi, [this, port](const RadioAccess& a) { append_line(buffer(), port, a); });
    done();
}

}  // namespace sim
