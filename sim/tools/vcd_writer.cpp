// VCD writer. Timescale 1 ns: SPI3's 18 MHz clock has 27.8 ns half periods, and a whole
// run stays a file of changes only (no sample grid), so its size follows the bus traffic.
// Events arrive in simulated-time order, but an SPI cycle is reported when its chip select
// rises, after the console bytes sent while it was open: changes wait in a buffer and go
// out once no open cycle can reach back before them.
#include "sim/tools/vcd_writer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>

namespace sim {
namespace {

constexpr std::size_t kFlushBatch = 1 << 16;

std::string vcd_id(std::size_t index) {
    // Printable identifiers '!'..'~', more characters once 94 are used.
    std::string id;
    do {
        id.push_back(static_cast<char>('!' + index % 94));
        index /= 94;
    } while (index != 0);
    return id;
}

Picos ns(std::int64_t v) { return v < 0 ? 0 : static_cast<Picos>(v) * kPicosPerNs; }

}  // namespace

VcdWriter::VcdWriter(std::FILE* out, VcdOptions options) : out_(out), opt_(std::move(options)) {
    auto add = [&](std::string name) {
        names_.push_back(std::move(name));
        const auto w = static_cast<std::uint16_t>(names_.size() - 1);
        groups_.back().wires.push_back(w);
        return w;
    };
    const std::vector<std::string> scopes = opt_.boards.empty() ? std::vector<std::string>{"board"} : opt_.boards;
    std::vector<std::size_t> scope_start;
    for (std::size_t b = 0; b < scopes.size(); ++b) {
        scope_start.push_back(names_.size());
        // One board: the groups as named; on a bench each board's groups carry its name.
        const std::string of = opt_.boards.empty() ? std::string() : scopes[b] + ": ";
        Wires w;
        groups_.push_back(Group{of + "console (USART2 TX)", {}});
        w.pa2 = add("PA2");
        struct PortPins { const char* port; const char* cs; const char* cs_pin; };
        for (const PortPins& p : {PortPins{"spi2", "PB6", "B6"}, PortPins{"spi3", "PA10", "A10"}}) {
            std::string upper = p.port;
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            groups_.push_back(Group{of + upper + " (" + p.cs + ")", {}});
            Port port;
            port.name = p.port;
            port.sck = add(upper + "_SCK");
            port.mosi = add(upper + "_MOSI");
            port.miso = add(upper + "_MISO");
            port.cs = add(p.cs);
            port.cs_pin = p.cs_pin;
            w.ports.push_back(port);
        }
        groups_.push_back(Group{of + "radio modes", {}});
        for (const auto& r : opt_.radios) {
            w.radio_wire.push_back(add("radio_" + r + "_TX"));
            add("radio_" + r + "_RX");
        }
        boards_.push_back(std::move(w));
        scope_of_.resize(names_.size(), scopes[b]);
    }
    scope_start.push_back(names_.size());

    // Idle levels: UART line high, SPI clocks low (CPOL 0), chip selects pulled up.
    level_.assign(names_.size(), 0);
    for (const Wires& w : boards_) {
        level_[w.pa2] = 1;
        for (const auto& p : w.ports) level_[p.cs] = 1;
    }
    shadow_ = level_;

    buf_ = "$version duoradio-sim $end\n$timescale 1ns $end\n";
    for (std::size_t b = 0; b < scopes.size(); ++b) {
        buf_ += "$scope module " + scopes[b] + " $end\n";
        for (std::size_t i = scope_start[b]; i < scope_start[b + 1]; ++i)
            buf_ += "$var wire 1 " + vcd_id(i) + " " + names_[i] + " $end\n";
        buf_ += "$upscope $end\n";
    }
    buf_ += "$enddefinitions $end\n";
}

std::string VcdWriter::gtkwave_save(const std::string& vcd_path) const {
    // Trace flags as GTKWave writes them: 0x800200 opens a group (a blank trace carrying
    // its name), 0x1000200 closes it, 0x28 shows a wire in binary, right-justified.
    std::string s = "[*] duoradio-sim: the board's wires in groups\n";
    s += "[dumpfile] \"" + vcd_path + "\"\n";
    const std::uint64_t from = to_ns(opt_.from);
    const Picos last = end_ == kNever ? opt_.to : end_;
    const std::uint64_t span = last == kNever || to_ns(last) <= from ? 1 : to_ns(last) - from;
    char zoom[64];
    std::snprintf(zoom, sizeof zoom, "*%.6f -1", gtkwave_zoom(span));
    s += "[timestart] " + std::to_string(from) + "\n";
    s += "[size] " + std::to_string(kGtkwaveWidth) + " " + std::to_string(kGtkwaveHeight) + "\n";
    // The zoom, then the primary marker and the 26 named ones (-1: none set).
    s += zoom;
    for (int i = 0; i < 26; ++i) s += " -1";
    s += "\n[signals_width] " + std::to_string(kGtkwaveSignalsWidth) + "\n[sst_expanded] 0\n";
    for (const auto& g : groups_) {
        s += "@800200\n-" + g.name + "\n@28\n";
        for (auto w : g.wires) s += scope_of_[w] + "." + names_[w] + "\n";
        s += "@1000200\n-" + g.name + "\n";
    }
    return s;
}

double VcdWriter::gtkwave_zoom(std::uint64_t span_ns) {
    const double ns_per_pixel = double(std::max<std::uint64_t>(span_ns, 1)) / (kGtkwaveWaveArea * kGtkwaveFill);
    return -std::log2(ns_per_pixel * 200);
}

void VcdWriter::edge(Picos t, std::uint16_t wire, bool level) {
    pending_.push_back(Edge{t, seq_++, wire, static_cast<std::uint8_t>(level)});
}

void VcdWriter::uart_byte(std::uint16_t wire, const ConsoleByte& c) {
    // 8N1, LSB first: start bit, data bits, stop bit back to the idle level.
    const Picos start = c.frame_start, bit = (c.frame_end - c.frame_start) / 10;
    edge(start, wire, false);
    for (unsigned i = 0; i < 8; ++i) edge(start + (i + 1) * bit, wire, (c.byte >> i) & 1u);
    edge(start + 9 * bit, wire, true);
}

void VcdWriter::spi_cycle(Wires& w, const SpiCycle& c) {
    auto it = std::find_if(w.ports.begin(), w.ports.end(), [&](const Port& p) { return p.name == c.port; });
    if (it == w.ports.end()) return;
    Port& port = *it;
    port.open_since = kNever;
    port.cycles_seen = true;

    const Picos start = ns(c.start_ns);
    const Picos end = ns(c.end_ns);
    const std::uint64_t sck_hz = c.sck_hz;
    const unsigned bits = c.frame_bits;
    const auto& mosi = c.mosi;
    const auto& miso = c.miso;
    const auto& starts = c.frame_start_ns;

    edge(start, port.cs, false);
    if (sck_hz != 0 && bits != 0 && bits <= 32) {
        const Picos half = periods(1, 2 * sck_hz);
        for (std::size_t k = 0; k < starts.size() && k < mosi.size(); ++k) {
            // Mode 0: each bit is set up on the falling edge before it (the frame start
            // for the first) and sampled on the rising edge half a period later.
            const Picos fs = ns(starts[k]);
            const auto out = static_cast<std::uint64_t>(mosi[k]);
            const auto in = k < miso.size() ? static_cast<std::uint64_t>(miso[k]) : 0;
            for (unsigned i = 0; i < bits; ++i) {
                const Picos t0 = fs + 2 * half * i;
                const unsigned b = c.lsb_first ? i : bits - 1 - i;
                edge(t0, port.mosi, (out >> b) & 1u);
                edge(t0, port.miso, (in >> b) & 1u);
                edge(t0 + half, port.sck, true);
                edge(t0 + 2 * half, port.sck, false);
            }
        }
    }
    edge(end, port.cs, true);
}

void VcdWriter::on_event(const Event& e) {
    if (const auto* r = e.get<StateRestore>()) {
        replayed_until_ = std::max(replayed_until_, r->from);
        return;
    }
    if (replayed_until_ != 0 && e.time <= replayed_until_) return;
    std::size_t b = 0;
    if (!opt_.boards.empty()) {
        b = static_cast<std::size_t>(std::find(opt_.boards.begin(), opt_.boards.end(), e.board) - opt_.boards.begin());
        if (b == boards_.size()) return;  // the air's records: no wire of their own
    }
    Wires& w = boards_[b];
    if (const auto* c = e.get<ConsoleByte>()) {
        w.longest_frame = std::max(w.longest_frame, c->frame_end - c->frame_start);
        uart_byte(w.pa2, *c);
    } else if (const auto* spi = e.get<SpiCycle>()) {
        spi_cycle(w, *spi);
    } else if (const auto* g = e.get<GpioLevel>()) {
        // A falling chip select opens a cycle whose changes arrive with its "spi" event,
        // which comes after the rising edge's "gpio" event: only that event closes it.
        const std::string pin = g->port + std::to_string(g->pin);
        for (auto& p : w.ports)
            if (p.cs_pin == pin) {
                p.pin_seen = true;
                if (g->level == 0) p.open_since = std::min(p.open_since, e.time);
            }
    } else if (const auto* m = e.get<RadioMode>()) {
        for (std::size_t r = 0; r < opt_.radios.size(); ++r) {
            if (opt_.radios[r] != m->radio) continue;
            edge(e.time, w.radio_wire[r], m->to == "tx");
            edge(e.time, static_cast<std::uint16_t>(w.radio_wire[r] + 1), m->to == "rx");
        }
    }
    if (pending_.size() >= kFlushBatch) flush(safe_time(e.time));
}

void VcdWriter::take_ports_from(const std::vector<PortState>& ports, std::size_t board) {
    for (const PortState& s : ports)
        for (Port& p : boards_[board].ports) {
            if (p.name != s.port) continue;
            p.pin_seen = p.cycles_seen = true;
            p.open_since = s.open ? s.open_since : kNever;
            // The data wires keep the last bit a drawn frame put on them (spi_cycle()).
            if (s.any_frame && s.sck_hz != 0 && s.bits != 0 && s.bits <= 32) {
                const unsigned last = s.lsb_first ? s.bits - 1 : 0;
                shadow_[p.mosi] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(s.mosi) >> last) & 1);
                shadow_[p.miso] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(s.miso) >> last) & 1);
            }
        }
}

Picos VcdWriter::safe_time(Picos now) const {
    // A console byte reaches back one frame; a cycle back to its chip select's fall.
    Picos lookback = periods(10, opt_.uart_baud);
    for (const Wires& w : boards_) lookback = std::max(lookback, w.longest_frame);
    Picos safe = now > lookback ? now - lookback : 0;
    for (const Wires& w : boards_)
        for (const auto& p : w.ports) {
            // Without its chip select's GPIO events a cycle may reach back any distance.
            if (p.cycles_seen && !p.pin_seen) return 0;
            safe = std::min(safe, p.open_since);
        }
    return safe;
}

void VcdWriter::write_stamp(Picos t) {
    const std::uint64_t stamp = to_ns(t);
    if (stamp == last_stamp_) return;
    last_stamp_ = stamp;
    buf_ += '#';
    buf_ += std::to_string(stamp);
    buf_ += '\n';
}

void VcdWriter::dump_levels(Picos t) {
    write_stamp(t);
    buf_ += "$dumpvars\n";
    for (std::size_t w = 0; w < names_.size(); ++w) {
        level_[w] = shadow_[w];
        buf_ += static_cast<char>('0' + level_[w]);
        buf_ += vcd_id(w);
        buf_ += '\n';
    }
    buf_ += "$end\n";
    dumped_ = true;
}

void VcdWriter::flush(Picos upto) {
    // Changes before `upto` are final: sort them by time (ties in the order made) and
    // write each nanosecond's net change per wire, so a zero-width glitch never shows.
    auto split = std::partition(pending_.begin(), pending_.end(), [&](const Edge& e) { return e.t < upto; });
    std::sort(pending_.begin(), split, [](const Edge& a, const Edge& b) {
        return a.t != b.t ? a.t < b.t : a.seq < b.seq;
    });
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::uint64_t group_ns = kNone;
    Picos group_t = 0;
    auto close_group = [&] {
        if (group_ns == kNone) return;
        bool stamped = false;
        for (auto w : touched_) {
            if (shadow_[w] == level_[w]) continue;
            if (!stamped) write_stamp(group_t), stamped = true;
            level_[w] = shadow_[w];
            buf_ += static_cast<char>('0' + level_[w]);
            buf_ += vcd_id(w);
            buf_ += '\n';
            ++changes_written_;
        }
        touched_.clear();
        group_ns = kNone;
    };
    for (auto it = pending_.begin(); it != split; ++it) {
        // A change reported later than what is already written lands at the last stamp.
        const Picos t = std::max(it->t, flushed_);
        if (t > opt_.to) break;
        if (!dumped_) {
            if (t < opt_.from) {
                shadow_[it->wire] = it->level;
                continue;
            }
            dump_levels(opt_.from);
        }
        if (to_ns(t) != group_ns) {
            close_group();
            group_ns = to_ns(t);
            group_t = t;
        }
        shadow_[it->wire] = it->level;
        if (std::find(touched_.begin(), touched_.end(), it->wire) == touched_.end()) touched_.push_back(it->wire);
    }
    close_group();
    pending_.erase(pending_.begin(), split);
    if (upto != kNever) flushed_ = std::max(flushed_, upto);
    put_out();
}

void VcdWriter::put_out() {
    errno = 0;
    if (!write_error_ && std::fwrite(buf_.data(), 1, buf_.size(), out_) != buf_.size()) write_error_ = errno ? errno : EIO;
    buf_.clear();
}

void VcdWriter::finish(Picos end) {
    flush(kNever);
    const Picos last = std::min(end, opt_.to);
    end_ = last;
    // Nothing changed inside the window: the levels at its start hold throughout.
    if (!dumped_) dump_levels(std::min(opt_.from, last));
    if (to_ns(last) > last_stamp_ || last_stamp_ == ~std::uint64_t{0}) write_stamp(last);
    put_out();
    errno = 0;
    if (!write_error_ && std::fflush(out_) != 0) write_error_ = errno ? errno : EIO;
}

}  // namespace sim
