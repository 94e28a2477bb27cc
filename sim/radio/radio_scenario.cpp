// Parsing of the radio scenario options. Numbers are parsed exactly (times in decimal
// seconds become whole picoseconds), so the same command line gives the same run.
#include "sim/radio/radio_scenario.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sim/core/shown_value.h"

namespace sim {
namespace {

// Wraps shown_value's text in single quotes, so that an empty or blank item still shows up in a
// message.
std::string quoted(std::string_view s) { return "'" + shown_value(s) + "'"; }

// Unsigned integer, decimal or 0x-prefixed hexadecimal.
std::optional<std::uint64_t> parse_uint(std::string_view s) {
    // from_chars takes no base prefix, so a leading 0x is cut off here. A bare "0x" is too short
    // for that, stays decimal and fails below at its x.
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // The whole text must be a number: "12k" stops at the k and is refused, and so is a value
    // beyond 64 bits, which from_chars reports as out of range. A minus sign is refused too, v
    // being unsigned.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view s) {
    // from_chars does not take a leading plus sign, so one is dropped first.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    // The fixed format leaves an exponent unread, so "1e3" fails the end check. "inf" and "nan" do
    // parse and are caught by isfinite.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Simulated time: decimal with an optional unit (s, ms, us, ns; seconds without one).
std::optional<Picos> parse_time(std::string_view s) {
    Picos unit = kPicosPerSecond;
    // The plain "s" comes last because "5ms" ends in it as well. A suffix needs something before
    // it, so "s" alone is left whole and fails as a number.
    for (auto [suffix, u] : {std::pair{"ms", kPicosPerMs}, std::pair{"us", kPicosPerUs},
                             std::pair{"ns", kPicosPerNs}, std::pair{"s", kPicosPerSecond}}) {
        const std::size_t n = std::strlen(suffix);
        if (s.size() > n && s.substr(s.size() - n) == suffix) {
            s.remove_suffix(n);
            unit = u;
            break;
        }
    }
    const std::size_t dot = s.find('.');
    const std::string_view whole = s.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    // One side of the point may be empty: ".5" and "5." are times, "." is not.
    if (whole.empty() && frac.empty()) return std::nullopt;
    std::uint64_t w = 0;
    if (!whole.empty()) {
        auto v = parse_uint(whole);
        // parse_uint would also take hexadecimal, so the second test holds the whole part to
        // decimal digits.
        if (!v || whole.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        w = *v;
    }
    // Bounds the product below to half of kNever, so that neither the multiplication nor the
    // fraction added to it, less than one unit, overflows.
    if (w > kNever / unit / 2) return std::nullopt;
    Picos t = w * unit;
    Picos scale = unit;
    // A digit weighs a tenth of the one before it, in integers: "1.5ms" starts from 1,000,000,000
    // ps and adds 5 * 100,000,000. Once scale has reached 0, further digits add nothing but are
    // still checked.
    for (char c : frac) {
        if (c < '0' || c > '9') return std::nullopt;
        scale /= 10;
        t += static_cast<Picos>(c - '0') * scale;  // digits below a picosecond drop out
    }
    return t;
}

std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view s) {
    // The 0x prefix is optional. Empty input gives an empty vector, not a failure, and the caller
    // decides whether that will do: sync refuses it, bytes takes it.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        std::uint8_t b = 0;
        auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
        // The end check catches a pair such as "1g", of which from_chars would read the 1 and
        // stop.
        if (ec != std::errc() || p != s.data() + i + 2) return std::nullopt;
        out.push_back(b);
    }
    return out;
}

[[noreturn]] void refuse(std::string message) { throw std::invalid_argument(std::move(message)); }

// "key=value,key=value" into pairs; every key must be one of `keys`, each at most once.
std::vector<std::pair<std::string_view, std::string_view>> split_keys(std::string_view option, std::string_view text,
                                                                      std::initializer_list<std::string_view> keys) {
    // The pairs are views into text, so the caller's string has to outlive them.
    std::vector<std::pair<std::string_view, std::string_view>> out;
    std::string known;
    for (auto k : keys) known += (known.empty() ? "" : ", ") + std::string(k);
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // A trailing comma leaves nothing and ends the loop, while "a=1,,b=2" yields an empty item
        // that is refused below for want of an equals sign.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            refuse(std::string(option) + ": " + quoted(item) + " is not key=value (keys: " + known + ")");
        const std::string_view key = item.substr(0, eq);
        bool ok = false;
        for (auto k : keys) ok = ok || k == key;
        if (!ok) refuse(std::string(option) + ": unknown key " + quoted(key) + " (keys: " + known + ")");
        for (auto& [k, v] : out)
            if (k == key) refuse(std::string(option) + ": key " + quoted(key) + " given twice");
        // The first equals sign splits the item; the value may be empty or hold further ones, and
        // judging it is left to the caller.
        out.emplace_back(key, item.substr(eq + 1));
    }
    return out;
}

[[noreturn]] void bad_value(std::string_view option, std::string_view key, std::string_view value, const char* want) {
    refuse(std::string(option) + ": " + shown_value(key) + "=" + shown_value(value) + " is not " + want);
}

// RssiValue holds -2 * dBm in one byte.
bool rssi_in_range(double dbm) { return dbm <= 0 && dbm >= -127.5; }

double parse_level(std::string_view option, std::string_view key, std::string_view v) {
    auto d = parse_double(v);
    if (!d || !rssi_in_range(*d)) bad_value(option, key, v, "a level in dBm (-127.5 to 0)");
    return *d;
}

// A frequency or rate in whole Hz (fdev may be 0).
double parse_hz(std::string_view option, std::string_view key, std::string_view v, bool zero_ok) {
    auto n = parse_uint(v);
    // Going through parse_uint admits hexadecimal but no fraction and no sign; the upper bound is
    // 2 GHz.
    if (!n || *n > 2'000'000'000u || (*n == 0 && !zero_ok))
        bad_value(option, key, v, zero_ok ? "a frequency in Hz" : "a positive number");
    return static_cast<double>(*n);
}

// A bit rate in bit/s, decimal so that a register's rate (32 MHz / 0x0D0D) can be written
// to the last bit of the double.
double parse_bitrate(std::string_view option, std::string_view key, std::string_view v) {
    auto d = parse_double(v);
    if (!d || *d <= 0 || *d > 2e9) bad_value(option, key, v, "a bit rate in bit/s (e.g. 4800 or 9577.97)");
    return *d;
}

}  // namespace

std::string decimal_text(double v) {
    // Without a precision, to_chars writes the fewest digits that read back as the same double.
    // Tiny values are long behind the point instead: 5e-324 takes 326 characters, which also fit.
    char buf[400];  // a fixed-notation double has at most 309 digits before the point
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

void parse_inject(std::string_view text, RadioScenario& sc) {
    constexpr std::string_view option = "--inject";
    const auto kv = split_keys(option, text, {"at", "carrier", "bitrate", "fdev", "sync", "bytes", "crc", "whiten",
                                              "preamble", "rssi", "mod", "raw", "name"});
    // The packet is put together aside and appended at the end, so a refused option leaves the
    // scenario as it was. Keys left out keep the defaults of OutsidePacket.
    OutsidePacket p;
    bool have_at = false, have_bytes = false;
    for (auto [key, v] : kv) {
        if (key == "at") {
            auto t = parse_time(v);
            if (!t) bad_value(option, key, v, "a time (seconds, or with s, ms, us, ns)");
            p.at = *t;
            have_at = true;
        } else if (key == "bitrate") {
            p.bitrate = parse_bitrate(option, key, v);
        } else if (key == "carrier" || key == "fdev") {
            (key == "carrier" ? p.carrier_hz : p.fdev_hz) = parse_hz(option, key, v, key == "fdev");
        } else if (key == "sync") {
            auto b = parse_hex_bytes(v);
            // Eight bytes is also the most that a radio's sync registers hold, see format_of() in
            // rfm69.cpp.
            if (!b || b->empty() || b->size() > 8)
                bad_value(option, key, v, "1 to 8 bytes in hexadecimal (e.g. 2dd4)");
            p.sync = *b;
        } else if (key == "bytes") {
            auto b = parse_hex_bytes(v);
            // 255 is the largest count a length byte can state. No bytes at all are allowed, as
            // long as the key is given.
            if (!b || b->size() > 255) bad_value(option, key, v, "up to 255 bytes in hexadecimal");
            p.bytes = *b;
            have_bytes = true;
        } else if (key == "crc") {
            if (v == "good") p.crc = rfm::CrcMode::Good;
            else if (v == "bad") p.crc = rfm::CrcMode::Bad;
            else if (v == "none") p.crc = rfm::CrcMode::None;
            else bad_value(option, key, v, "good, bad or none");
        } else if (key == "whiten" || key == "raw") {
            if (v != "0" && v != "1") bad_value(option, key, v, "0 or 1");
            (key == "whiten" ? p.whitening : p.raw) = v == "1";
        } else if (key == "preamble") {
            auto n = parse_uint(v);
            if (!n || *n > 65535) bad_value(option, key, v, "a byte count (0 to 65535)");
            p.preamble = static_cast<unsigned>(*n);
        } else if (key == "rssi") {
            p.level_dbm = parse_level(option, key, v);
        } else if (key == "mod") {
            if (v != "fsk" && v != "ook") bad_value(option, key, v, "fsk or ook");
            // The same coding as the modulation field of RegDataModul: 0 is FSK, 1 is OOK.
            p.modulation = v == "ook" ? 1 : 0;
        } else if (key == "name") {
            if (v.empty()) bad_value(option, key, v, "a name");
            p.name = std::string(v);
        }
    }
    // Flags tell a missing key from a given one, since at=0 and an empty bytes= are both valid.
    if (!have_at || !have_bytes)
        refuse(std::string(option) + ": needs at= and bytes= (e.g. at=1.5,bytes=0a41424344454647484950)");
    sc.injections.push_back(std::move(p));
}

void parse_channel_busy(std::string_view text, RadioScenario& sc) {
    constexpr std::string_view option = "--channel-busy";
    const auto kv = split_keys(option, text, {"at", "for", "rssi", "carrier"});
    CarrierHold b;
    bool have_at = false, have_for = false;
    for (auto [key, v] : kv) {
        if (key == "rssi") {
            b.level_dbm = parse_level(option, key, v);
            continue;
        }
        if (key == "carrier") {
            b.carrier_hz = parse_hz(option, key, v, false);
            continue;
        }
        // What remains is at or for: split_keys admitted four keys and the other two have been
        // dealt with above.
        auto t = parse_time(v);
        if (!t) bad_value(option, key, v, "a time (seconds, or with s, ms, us, ns)");
        (key == "at" ? b.at : b.duration) = *t;
        (key == "at" ? have_at : have_for) = true;
    }
    // for=0 is refused like a missing one, as it would hold the channel for no time.
    if (!have_at || !have_for || b.duration == 0)
        refuse(std::string(option) + ": needs at= and a non-zero for= (e.g. at=0.5,for=0.6,rssi=-60)");
    sc.busy.push_back(b);
}

void parse_radio(std::string_view text, RadioScenario& sc) {
    constexpr std::string_view option = "--radio";
    // The first colon ends the port name; the one inside a reg= item comes later, so
    // "spi2:reg=0x10:0x24" splits into spi2 and reg=0x10:0x24.
    const std::size_t colon = text.find(':');
    const std::string_view port = text.substr(0, colon);
    if (colon == std::string_view::npos || (port != "spi2" && port != "spi3"))
        refuse(std::string(option) + ": " + quoted(text) + " does not start with spi2: or spi3:");
    RadioFaults& slot = sc.slot(port == "spi2" ? 2 : 3);
    std::string_view items = text.substr(colon + 1);
    if (items.empty()) refuse(std::string(option) + ": nothing given after " + std::string(port) + ":");
    while (!items.empty()) {
        const std::size_t comma = items.find(',');
        const std::string_view item = items.substr(0, comma);
        items = comma == std::string_view::npos ? std::string_view() : items.substr(comma + 1);
        // The two kinds of absence share one field, so the later one given wins.
        if (item == "absent") slot.presence = RadioFaults::Presence::AbsentLow;
        else if (item == "absent-high") slot.presence = RadioFaults::Presence::AbsentHigh;
        else if (item == "no-mode-ready") slot.no_mode_ready = true;
        else if (item == "no-packet-sent") slot.no_packet_sent = true;
        else if (item == "no-rc-cal") slot.no_rc_cal = true;
        else if (item == "no-afc") slot.no_afc = true;
        else if (item.starts_with("reg=")) {
            const std::string_view rv = item.substr(4);
            const std::size_t c = rv.find(':');
            auto reg = parse_uint(rv.substr(0, c));
            // Without a colon the value is empty text, which parse_uint refuses, so "reg=0x10"
            // ends in the message below.
            auto val = parse_uint(c == std::string_view::npos ? std::string_view() : rv.substr(c + 1));
            if (!reg || !val || *reg > 0x7F || *val > 0xFF)
                refuse(std::string(option) + ": " + quoted(item) +
                       " is not reg=ADDRESS:VALUE (address 0x00 to 0x7f, value 0x00 to 0xff)");
            // Entries are appended even for an address already listed; Rfm69::peek returns the
            // first that matches.
            slot.reg_reads.emplace_back(static_cast<std::uint8_t>(*reg), static_cast<std::uint8_t>(*val));
        } else {
            refuse(std::string(option) + ": unknown setting " + quoted(item) +
                   " (absent, absent-high, no-mode-ready, no-packet-sent, no-rc-cal, no-afc, reg=ADDR:VALUE)");
        }
    }
    // The slot gathers the settings of repeated options, so this also catches "spi2:absent"
    // followed by a separate "spi2:no-afc".
    const bool faulty = slot.no_mode_ready || slot.no_packet_sent || slot.no_rc_cal || slot.no_afc ||
                        !slot.reg_reads.empty();
    if (slot.absent() && faulty) refuse(std::string(option) + ": " + std::string(port) + " is absent and cannot also misbehave");
}

void parse_spi_idle(std::string_view value, RadioScenario& sc) {
    auto v = parse_uint(value);
    // The value is compared, not its spelling, so 0 and 65535 pass as well.
    if (!v || (*v != 0 && *v != 0xFFFF)) refuse("--spi-idle: " + quoted(value) + " is not 0x0000 or 0xffff");
    sc.spi_idle_high = *v == 0xFFFF;
}

void parse_path_loss(std::string_view value, RadioScenario& sc) {
    auto d = parse_double(value);
    if (!d || *d < 0 || *d > 200) refuse("--path-loss: " + quoted(value) + " is not a loss in dB (0 to 200)");
    sc.path_loss_db = *d;
}

}  // namespace sim
