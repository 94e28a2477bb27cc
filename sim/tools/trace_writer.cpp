#include "sim/tools/trace_writer.h"

#include <cstdio>

#include "sim/radio/rfm69.h"

namespace sim {
namespace {

std::string hex(std::uint64_t v, int digits) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

std::string quoted(const std::string& s) { return '"' + s + '"'; }

std::string hex_list(const std::vector<std::int64_t>& v, int digits) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += quoted(hex(static_cast<std::uint64_t>(v[i]), digits));
    }
    return out + ']';
}

}  // namespace

std::vector<RadioAccess> radio_accesses(const SpiCycle& spi) {
    std::vector<RadioAccess> out;
    const unsigned bits = spi.frame_bits;
    const std::uint64_t sck = spi.sck_hz;
    if ((bits != 8 && bits != 16) || sck == 0) return out;
    const auto& mosi = spi.mosi;
    const auto& miso = spi.miso;
    const auto& starts = spi.frame_start_ns;
    const std::int64_t cut = spi.cut;
    const unsigned per_frame = bits / 8;
    bool have_address = false;
    RadioAccess next;
    for (std::size_t k = 0; k < mosi.size() && k < miso.size() && k < starts.size(); ++k) {
        for (unsigned j = 0; j < per_frame; ++j) {
            if (k + 1 == mosi.size() && cut >= 0 && static_cast<std::int64_t>((j + 1) * 8) > cut) break;
            const unsigned shift = (per_frame - 1 - j) * 8;
            const auto out_byte = static_cast<std::uint8_t>(static_cast<std::uint64_t>(mosi[k]) >> shift);
            const auto in_byte = static_cast<std::uint8_t>(static_cast<std::uint64_t>(miso[k]) >> shift);
            if (!have_address) {
                have_address = true;
                next.addr = out_byte & 0x7F;
                next.write = (out_byte & 0x80) != 0;
                continue;
            }
            next.time = static_cast<Picos>(starts[k]) * kPicosPerNs + periods(8 * j, sck);
            next.value = next.write ? out_byte : in_byte;
            out.push_back(next);
            if (next.addr != rfm::RegFifo) next.addr = (next.addr + 1) & 0x7F;
        }
    }
    return out;
}

std::string add_kind(std::string_view text, Kinds& out) {
    Kind k;
    if (parse_kind(text, k)) {
        out.add(k);
        return {};
    }
    std::string all;
    for (std::size_t i = 0; i < kKindCount; ++i) all += (i ? "," : "") + std::string(name(static_cast<Kind>(i)));
    return "not an event kind: '" + std::string(text) + "' (kinds: " + all + ")";
}

std::string parse_trace_kinds(const std::string& text, Kinds& out) {
    out = Kinds{};
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        const std::string kind = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (std::string err = add_kind(kind, out); !err.empty()) return err;
        if (comma == std::string::npos) return {};
        at = comma + 1;
    }
}

std::string TraceWriter::line(const Event& e) {
    std::string s = to_json(e);
    s.pop_back();  // the closing brace: the readable fields follow the model's own
    if (const auto* spi = e.get<SpiCycle>()) {
        const int digits = static_cast<int>(spi->frame_bits + 3) / 4;
        s += ",\"mosi_hex\":" + hex_list(spi->mosi, digits) + ",\"miso_hex\":" + hex_list(spi->miso, digits);
        const auto acc = radio_accesses(*spi);
        if (!acc.empty()) {
            s += ",\"reg\":" + quoted(rfm::register_name(acc[0].addr)) + ",\"rw\":" + (acc[0].write ? "\"w\"" : "\"r\"") +
                 ",\"value\":" + quoted(hex(acc[0].value, 2));
            if (acc.size() > 1) {
                s += ",\"values\":[";
                for (std::size_t i = 0; i < acc.size(); ++i) s += (i ? "," : "") + quoted(hex(acc[i].value, 2));
                s += ']';
            }
        }
    } else if (const auto* air = e.get<AirRecord>(); air && air->data) {
        std::string bytes;
        for (auto b : air->bytes) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%s%02X", bytes.empty() ? "" : " ", static_cast<unsigned>(b & 0xFF));
            bytes += buf;
        }
        s += ",\"bytes_hex\":" + quoted(bytes);
    } else if (const auto* stop = e.get<RunStop>()) {
        s += ",\"pc_hex\":" + quoted(hex(stop->pc, 8)) + ",\"addr_hex\":" + quoted(hex(stop->addr, 8));
    } else if (const auto* gated = e.get<GatedAccess>()) {
        s += ",\"offset_hex\":" + quoted(hex(gated->offset, 3));
    }
    s += "}\n";
    return s;
}

void TraceWriter::on_event(const Event& e) {
    if (!kinds_.has(e.kind)) return;
    out_.write(line(e));
}

std::string RadioLog::line(const std::string& port, const RadioAccess& a) {
    const std::uint64_t ns = to_ns(a.time);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%llu.%06llu s %s %s %s = 0x%02X\n", static_cast<unsigned long long>(ns / 1000000000),
                  static_cast<unsigned long long>(ns % 1000000000 / 1000), port.c_str(), a.write ? "w" : "r",
                  rfm::register_name(a.addr).c_str(), a.value);
    return buf;
}

void RadioLog::on_event(const Event& e) {
    const auto* spi = e.get<SpiCycle>();
    if (!spi) return;
    for (const auto& a : radio_accesses(*spi)) out_.write(line(spi->port, a));
}

}  // namespace sim
