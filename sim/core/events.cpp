#include "sim/core/events.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

constexpr const char* kKindNames[kKindCount] = {
    "console", "usart", "gpio",  "spi",   "spi_fault", "radio_mode", "radio_flag", "radio_note",
    "air",     "air_carrier",    "rcc",   "clock",     "flash",      "gated",      "stop",       "fault",
    "reset",   "guest_error"};

// A key written as it is: a constant checked at compile time to need no escaping.
struct PlainKey {
    template <std::size_t N>
    consteval PlainKey(const char (&k)[N]) : text(k, N - 1) {
        for (char c : text)
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') throw "a key JSON would escape";
    }
    std::string_view text;
};

// The fields after "type", each as ,"key":value.
class Fields {
public:
    explicit Fields(TextBuffer& out) : out_(out) {}
    Fields& key(PlainKey k) {
        out_.put(",\"").put(k.text).put("\":");
        return *this;
    }
    // A key of a constant prefix and a name ("rx_" and the radio's), the name escaped.
    Fields& key(PlainKey prefix, std::string_view name) {
        out_.put(",\"").put(prefix.text).json_chars(name).put("\":");
        return *this;
    }
    template <typename T>
    Fields& num(PlainKey k, T v) {
        key(k);
        out_.dec(v);
        return *this;
    }
    Fields& str(PlainKey k, std::string_view v) {
        key(k);
        out_.json_string(v);
        return *this;
    }
    template <typename List>
    Fields& list(PlainKey k, const List& v) {
        key(k);
        out_.put('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out_.put(',');
            out_.dec(static_cast<std::int64_t>(v[i]));
        }
        out_.put(']');
        return *this;
    }
    TextBuffer& out() { return out_; }

private:
    TextBuffer& out_;
};

std::int64_t rounded(double v) { return static_cast<std::int64_t>(std::llround(v)); }
std::int64_t ns_of(Picos t) { return static_cast<std::int64_t>(to_ns(t)); }

void write(Fields& f, const ConsoleByte& r) { f.num("byte", r.byte); }
void write(Fields& f, const UsartDrop& r) {
    f.str("name", r.name);
    if (r.why == UsartDrop::Why::Lost)
        f.num("lost", r.byte);
    else
        f.num("unconnected", r.byte);
}
void write(Fields& f, const GpioLevel& r) { f.str("port", std::string_view(&r.port, 1)).num("pin", r.pin).num("level", r.level); }
void write(Fields& f, const SpiCycle& r) {
    f.str("port", r.port).num("start_ns", r.start_ns).num("end_ns", r.end_ns).num("sck_hz", r.sck_hz);
    f.list("mosi", r.mosi).list("miso", r.miso).list("frame_start_ns", r.frame_start_ns);
    // Frames other than the radios' 16 bits say so (readers take 16 otherwise).
    if (r.frame_bits != 16) f.num("frame_bits", r.frame_bits);
    if (r.cut >= 0) f.num("cut", r.cut);
}
void write(Fields& f, const SpiFault& r) {
    f.str("port", r.port).str("kind", name(r.what));
    if (r.frame >= 0) f.num("frame", r.frame);
}
void write(Fields& f, const RadioMode& r) { f.str("radio", r.radio).str("from", r.from).str("to", r.to); }
void write(Fields& f, const RadioFlag& r) { f.str("radio", r.radio).str("flag", r.flag).num("value", int{r.value}); }
void write(Fields& f, const RadioNote& r) {
    f.str("radio", r.radio).str("cause", name(r.cause)).num("value", r.value).str("text", r.text);
}
void write(Fields& f, const AirRecord& r) {
    f.str("sender", r.sender).num("start_ns", ns_of(r.start)).num("end_ns", ns_of(r.end));
    f.num("carrier_hz", rounded(r.carrier_hz)).num("level_dbm", rounded(std::max(r.level_dbm, -200.0)));
    if (!r.data) return;
    f.num("bitrate", rounded(r.bitrate)).num("deviation_hz", rounded(r.fdev_hz)).num("bits", r.nbits);
    f.list("bytes", r.bytes);
    for (const auto& [radio, o] : r.rx) f.key("rx_", radio).out().json_string(rfm::to_string(o));
    if (r.levels_differ)
        for (std::size_t i = 0; i < r.rx.size() && i < r.rx_level_dbm.size(); ++i)
            f.key("level_", r.rx[i].first).out().dec(rounded(std::max(r.rx_level_dbm[i], -200.0)));
}
void write(Fields& f, const OscReady& r) { f.str("ready", r.osc); }
void write(Fields& f, const ClockLimit& r) { f.str("limit", r.clock).num("hz", r.hz).num("max", r.max); }
void write(Fields& f, const ClockChange& r) {
    f.num("sysclk", r.sysclk).num("hclk", r.hclk).num("pclk1", r.pclk1).num("pclk2", r.pclk2);
}
void write(Fields& f, const FlashLatency& r) { f.num("latency", r.latency).num("hclk", r.hclk).num("needed", r.needed); }
void write(Fields& f, const GatedAccess& r) {
    f.str("block", r.block).num("offset", r.offset).str("access", r.write ? "write" : "read");
}
void write(Fields& f, const ChipReset& r) { f.str("cause", r.cause); }
void write(Fields& f, const GuestError& r) {
    if (!r.block.empty()) f.str("block", r.block);
    f.num("addr", r.addr).num("size", r.size).str("access", r.write ? "write" : "read").num("pc", r.pc);
}
void write(Fields& f, const RunStop& r) {
    f.str("reason", r.reason).num("pc", r.pc).num("addr", r.addr).str("detail", r.detail);
}

}  // namespace

const char* name(Kind k) {
    const auto i = static_cast<std::size_t>(k);
    return i < kKindCount ? kKindNames[i] : "?";
}

bool parse_kind(std::string_view text, Kind& out) {
    for (std::size_t i = 0; i < kKindCount; ++i)
        if (text == kKindNames[i]) {
            out = static_cast<Kind>(i);
            return true;
        }
    return false;
}

const char* name(SpiFault::What w) {
    switch (w) {
    case SpiFault::What::Modf: return "modf";
    case SpiFault::What::TxLost: return "tx_lost";
    case SpiFault::What::Overrun: return "overrun";
    }
    return "?";
}

const char* name(RadioNote::Cause c) {
    switch (c) {
    case RadioNote::Cause::Sck: return "sck";
    }
    return "?";
}

const char* rfm::to_string(RxOutcome o) {
    switch (o) {
    case RxOutcome::Received: return "received";
    case RxOutcome::CrcKept: return "crc_kept";
    case RxOutcome::NotRx: return "not_rx";
    case RxOutcome::Busy: return "busy";
    case RxOutcome::Absent: return "absent";
    case RxOutcome::Carrier: return "carrier";
    case RxOutcome::Weak: return "weak";
    case RxOutcome::Modulation: return "modulation";
    case RxOutcome::Bitrate: return "bitrate";
    case RxOutcome::Deviation: return "deviation";
    case RxOutcome::Collision: return "collision";
    case RxOutcome::Sync: return "sync";
    case RxOutcome::Length: return "length";
    case RxOutcome::Address: return "address";
    case RxOutcome::Crc: return "crc";
    case RxOutcome::Cut: return "cut";
    }
    return "?";
}

rfm::RxOutcome AirRecord::outcome(const std::string& radio) const {
    for (const auto& [name, o] : rx)
        if (name == radio) return o;
    return rfm::RxOutcome::NotRx;
}

void SpiCycle::shift(Picos by) {
    const auto ns = static_cast<std::int64_t>(to_ns(by));
    start_ns += ns;
    end_ns += ns;
    for (auto& t : frame_start_ns) t += ns;
}

void Event::shift(Picos by) {
    time += by;
    std::visit(
        [by](auto& r) {
            if constexpr (requires { r.shift(by); }) r.shift(by);
        },
        record);
}

Picos Event::earliest() const {
    Picos t = time;
    if (const auto* c = get<ConsoleByte>()) {
        t = std::min(t, c->frame_start);
    } else if (const auto* s = get<SpiCycle>()) {
        t = std::min(t, static_cast<Picos>(s->start_ns) * 1000);
        for (std::int64_t f : s->frame_start_ns) t = std::min(t, static_cast<Picos>(f) * 1000);
    } else if (const auto* a = get<AirRecord>()) {
        t = std::min(t, a->start);
    }
    return t;
}

void EventBus::replay(std::vector<Event>& events, Picos shift, std::uint64_t times) const {
    for (std::uint64_t j = 0; j < times; ++j)
        for (Event& e : events) {
            e.shift(shift);
            emit(e);
        }
}

void append_json(TextBuffer& out, const Event& e) {
    out.put("{\"t_ns\":").dec(to_ns(e.time)).put(",\"type\":\"").put(name(e.kind)).put('"');
    Fields f(out);
    if (!e.board.empty()) f.str("board", e.board);
    std::visit([&f](const auto& r) { write(f, r); }, e.record);
    out.put('}');
}

std::string to_json(const Event& e) {
    TextBuffer out;
    append_json(out, e);
    return out.str();
}

}  // namespace sim
