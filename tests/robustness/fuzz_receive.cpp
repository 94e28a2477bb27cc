/*
 * Turns arbitrary bytes into packets on the simulated air and checks that the firmware prints
 * exactly what its radio received. Construction boots the image as far as its receive loop and
 * notes the receiver's settings; each feed then decodes one input, injects its packets, runs the
 * board and compares the console with the text predicted from the air's records. The board lives
 * on between inputs, so simulated time, console and air history carry over from one feed to the
 * next. Failures travel as strings, where an empty one means success.
 */
#include "tests/robustness/fuzz_receive.h"

#include <algorithm>
#include <cmath>

#include "sim/board/board.h"
#include "sim/core/memory_guard.h"
#include "sim/periph/gpio.h"
#include "sim/board/board_radios.h"
#include "sim/radio/rfm69.h"

namespace fuzz {

using sim::kPicosPerMs;
using sim::kPicosPerUs;
using sim::Picos;
using sim::rfm::CrcMode;
using sim::rfm::RxOutcome;

namespace {

constexpr unsigned kReceiverSpi = 3;
// Indexed by the low two bits of the control byte; Good stands twice, so half of the values send a
// valid CRC.
constexpr CrcMode kCrcModes[4] = {CrcMode::Good, CrcMode::Bad, CrcMode::None, CrcMode::Good};
constexpr Picos kByteBound = 2 * kPicosPerMs;  // a console byte takes 1.04 ms at 9600 baud
constexpr Picos kSettle = 20 * kPicosPerMs;    // looked at after the last byte printed
constexpr std::uint64_t kMinSelects = 20;      // chip-select cycles in kSettle of a loop that polls

const char* crc_name(CrcMode m) { return m == CrcMode::Good ? "good" : m == CrcMode::Bad ? "bad" : "none"; }

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Times are picoseconds, divided by 1e6 to give microseconds after start. The payload is appended
// outside buf, which is too small for a long one.
std::string describe(const std::vector<Shot>& shots, Picos start) {
    std::string s;
    for (const Shot& sh : shots) {
        const sim::OutsidePacket& p = sh.packet;
        char buf[160];
        std::snprintf(buf, sizeof buf, "\n  %s: +%.1f us to +%.1f us, preamble %u, sync %s, crc %s, whitening %d%s, bytes ",
                      p.name.c_str(), static_cast<double>(p.at - start) / 1e6, static_cast<double>(sh.end - start) / 1e6,
                      p.preamble, hex_bytes(p.sync).c_str(), crc_name(p.crc), p.whitening ? 1 : 0, p.raw ? ", raw" : "");
        s += buf + hex_bytes(p.bytes);
    }
    return s;
}

}  // namespace

// Each packet is four header bytes (control, gap, shape, length) and then its payload. Every input
// is valid: reads past the end give 0, so even an empty one yields a single packet, with
// packet_for's own bytes.
std::vector<Shot> decode_input(const std::uint8_t* data, std::size_t size, const Receiver& rx, Picos start) {
    std::size_t at = 0;
    const auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    std::vector<Shot> shots;
    Picos prev_start = start, prev_end = start;
    for (unsigned k = 0; k < kMaxPackets; ++k) {
        const std::uint8_t control = next(), gap = next(), shape = next(), length = next();
        // The length is cut to what is left: 200 with 10 bytes remaining takes 10.
        const std::size_t n = std::min<std::size_t>(length, size - std::min(at, size));
        Shot s{packet_for(rx, "fuzz" + std::to_string(k))};
        sim::OutsidePacket& p = s.packet;
        // The top three bits of shape give a preamble of 0 to 7 bytes, offset so that shape 0
        // means 3; 7 wraps round to 2.
        p.preamble = (3u + (shape >> 5)) % 8u;
        p.crc = kCrcModes[control & 3];
        // The bit inverts the receiver's own setting, so a clear bit sends what the receiver
        // expects.
        p.whitening = rx.format.whitening != ((control & 0x08) != 0);
        p.raw = (control & 0x10) != 0;
        if (n > 0) p.bytes.assign(data + at, data + at + n);
        at += n;
        if ((control & 0x04) && !p.sync.empty()) {
            // Flips one sync bit, counted from the top bit of the first byte. With a two-byte sync
            // word and low shape bits of 10, that is byte 1, mask 0x20. The check for an empty
            // sync word also keeps the modulo from dividing by zero.
            const unsigned b = (shape & 0x1Fu) % static_cast<unsigned>(p.sync.size() * 8);
            p.sync[b / 8] ^= static_cast<std::uint8_t>(0x80 >> (b % 8));
        }
        // A raw packet goes out as its bytes alone, so only the others are measured with the
        // framing added.
        const std::size_t bytes = p.raw ? p.bytes.size() : sim::rfm::air_bytes(p.preamble, p.sync, p.bytes, p.crc, p.whitening).size();
        const auto duration = static_cast<Picos>(std::llround(double(bytes * 8) * 1e12 / p.bitrate));
        switch ((control >> 5) & 3) {
        case 0: p.at = prev_end + gap * 8 * kPicosPerUs; break;
        case 1: p.at = prev_end + gap * kPicosPerMs; break;
        // Starts inside the previous packet to make a collision: gap 128 is halfway through it.
        // For the first packet both ends equal start, so it begins there.
        case 2: p.at = prev_start + (prev_end - prev_start) / 256 * gap; break;
        default: p.at = prev_end + gap * 4 * kPicosPerMs; break;
        }
        s.end = p.at + duration;
        prev_start = p.at;
        prev_end = s.end;
        shots.push_back(std::move(s));
        // The top control bit asks for another packet, up to kMaxPackets.
        if (!(control & 0x80)) break;
    }
    return shots;
}

// The guard and the chip-select counter are set up before the image loads, so they cover the boot
// too. A failure to load or boot is kept in boot_failure_ rather than thrown, and every feed
// returns it.
ReceiveTarget::ReceiveTarget(const std::string& image) : board_(std::make_unique<sim::Board>()) {
    board_->guard().set_watch(true);
    board_->gpioa().observe(10, [this](bool level) {
        if (!level) ++selects_;
    });
    try {
        board_->load(image);
        boot_failure_ = boot();
    } catch (const std::exception& e) {
        boot_failure_ = std::string("cannot boot ") + image + ": " + e.what();
    }
}

ReceiveTarget::~ReceiveTarget() = default;

// Running out of time counts as success just like meeting the condition, so a caller waiting for
// something must check for itself that it came.
std::string ReceiveTarget::run(const sim::RunGoal& goal) {
    const sim::StopInfo s = board_->run(goal);
    if (s.reason == sim::StopReason::TimeReached || s.reason == sim::StopReason::Condition) return {};
    return "the run stopped at " + seconds(board_->now()) + ": " + s.describe();
}

std::string ReceiveTarget::boot() {
    const sim::StopInfo s = board_->run_until_console(kListenerReady, 30 * sim::kPicosPerSecond);
    if (s.reason != sim::StopReason::Condition)
        return "the receive loop never started (no \"receiving endet\" within 30 s): " + s.describe();
    const std::optional<std::string> line = listener_opmode_line(board_->console());
    if (!line) return "no FIFO read line before the receive loop";
    opmode_line_ = *line;
    rx_ = receiver_of(board_->radios().radio(kReceiverSpi), kReceiverSpi);
    // Lets the output that follows the ready text finish before the first input marks its place in
    // the console.
    return run({board_->now() + kSettle, {}, {}});
}

std::string ReceiveTarget::feed(const std::uint8_t* data, std::size_t size) {
    if (!boot_failure_.empty()) return boot_failure_;
    ++stats_.inputs;
    sim::Board& b = *board_;
    const std::size_t marker = b.console().size();
    // One millisecond ahead, so that no packet is injected with a start already past.
    const Picos start = b.now() + kPicosPerMs;
    std::vector<Shot> shots = decode_input(data, size, rx_, start);
    Picos off_air = start;
    for (Shot& s : shots) {
        // The history spans all inputs, so the input number keeps names unique, as in "in7.fuzz0";
        // records are matched to shots by this name.
        s.packet.name = "in" + std::to_string(stats_.inputs) + "." + s.packet.name;
        off_air = std::max(off_air, s.end);
        b.radios().air().inject(s.packet);
    }
    stats_.packets += static_cast<unsigned>(shots.size());
    const auto failed = [&](const std::string& what) { return what + "\n input's packets:" + describe(shots, start); };
    if (std::string f = run({off_air + kPicosPerMs, {}, {}}); !f.empty()) return failed(f);

    // What recv must print: a block per packet the receiver took, in the order they left the air.
    std::string want;
    unsigned taken = 0;
    std::vector<bool> recorded(shots.size());
    for (const sim::AirRecord& rec : b.radios().air().history()) {
        const auto it = std::find_if(shots.begin(), shots.end(), [&](const Shot& s) { return s.packet.name == rec.sender; });
        if (it == shots.end()) continue;
        recorded[static_cast<std::size_t>(it - shots.begin())] = true;
        const RxOutcome o = rec.outcome(rx_.radio);
        ++stats_.outcomes[sim::rfm::to_string(o)];
        if (o != RxOutcome::Received) continue;
        // Predicted from the bits recorded on the air, decoded with the receiver's format, not
        // from the bytes the input asked for.
        want += listener_block(sim::rfm::decode(rx_.format, rec.bytes, rec.nbits).fifo, opmode_line_);
        ++taken;
    }
    for (std::size_t k = 0; k < shots.size(); ++k)
        if (!recorded[k]) return failed("packet " + shots[k].packet.name + " has no record on the air by " + seconds(b.now()));

    // The wait ends as soon as this many bytes are out. For 50 wanted bytes it lasts 200 ms at
    // most; if they fall short, the comparison below reports it.
    const std::size_t full = marker + want.size();
    if (std::string f = run({b.now() + static_cast<Picos>(want.size()) * kByteBound + 100 * kPicosPerMs, {},
                             [&] { return b.console().size() >= full; }});
        !f.empty())
        return failed(f);
    // Then a while more: nothing further printed, and the loop polling (a few chip-select
    // cycles around each millisecond tick; the exact repeats between them are skipped).
    const std::uint64_t selects = selects_;
    if (std::string f = run({b.now() + kSettle, {}, {}}); !f.empty()) return failed(f);
    if (!b.guard().trips().empty()) return failed("the memory guard tripped");

    const std::string got = b.console().substr(marker);
    if (got != want) {
        // Bounded by the shorter text, so when one is a prefix of the other, diff is the shorter
        // length. The excerpt starts up to 80 bytes earlier for context: a difference at 200 shows
        // from 120.
        const auto diff = static_cast<std::size_t>(std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()),
                                                                 want.begin()).first - got.begin());
        const std::size_t from = diff > 80 ? diff - 80 : 0;
        return failed("the console is not what recv prints for the " + std::to_string(taken) +
                      " packet(s) received: from console byte " + std::to_string(marker + from) + "\n  want \"" +
                      escaped(want.substr(from, 240)) + "\"\n  got  \"" + escaped(got.substr(from, 240)) + "\"");
    }
    if (selects_ - selects < kMinSelects)
        return failed("the receive loop stopped polling the radio: " + std::to_string(selects_ - selects) +
                      " chip-select cycles in the 20 ms after " + seconds(b.now() - kSettle));
    stats_.printed += taken;
    return {};
}

}  // namespace fuzz
