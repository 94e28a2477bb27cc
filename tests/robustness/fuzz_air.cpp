// The fuzz driver. Deterministic from the seed: its own generator (SplitMix64), packets
// scheduled in simulated time, the air's own records for what each radio made of them.
#include "tests/robustness/fuzz_air.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include "sim/board/board.h"
#include "sim/core/memory_guard.h"
#include "sim/periph/gpio.h"
#include "sim/radio/air.h"
#include "sim/board/board_radios.h"
#include "sim/radio/packet.h"
#include "sim/radio/rfm69.h"
#include "tests/robustness/receive_path.h"

namespace fuzz {

using sim::Picos;
using sim::kPicosPerMs;
using sim::kPicosPerSecond;
using sim::rfm::RxOutcome;

namespace {

// All random choices of a run come from one of these in sequence, so adding, removing or
// reordering a single draw changes the packets that follow it for the same seed.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9E37'79B9'7F4A'7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
        return z ^ (z >> 31);
    }
    // Takes the remainder, so the result lies in 0 to n - 1. For n == 0 it returns 0 without
    // advancing the state.
    std::uint32_t below(std::uint32_t n) { return n ? static_cast<std::uint32_t>(next() % n) : 0; }
    // Expects lo <= hi. range(0, 8) draws below(9) and so can return 8.
    std::uint32_t range(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }  // inclusive
    bool chance(unsigned percent) { return below(100) < percent; }
    std::uint8_t byte() { return static_cast<std::uint8_t>(next()); }

private:
    std::uint64_t s_;
};

// The values index kKindNames and kKindWeights, so a new kind goes at the same position in all
// three and before Count. The weights must still add up to 100 for pick_kind().
enum class Kind {
    Good, BadCrc, NoCrc, LyingLength, SyncBitOff, OtherBitrate, OtherCarrier, OtherDeviation, Whitening, Ook, Weak,
    Preamble, Raw, Count
};
constexpr const char* kKindNames[] = {"good",      "bad_crc",       "no_crc",    "lying_length", "sync_bit_off",
                                      "bitrate",   "carrier",       "deviation", "whitening",    "ook",
                                      "weak",      "preamble",      "raw"};
// Weights of the kinds, in percent.
constexpr unsigned kKindWeights[] = {28, 8, 5, 8, 8, 6, 6, 5, 5, 3, 3, 5, 10};
static_assert(sizeof kKindWeights / sizeof kKindWeights[0] == static_cast<unsigned>(Kind::Count));

// Nothing here marks which factors the receiver tolerates: physical() works that out from the
// finished packet, so these lists can change without touching the expected outcomes.
constexpr double kBitrateFactors[] = {0.5, 0.93, 0.97, 1.03, 1.07, 2.0};
constexpr double kCarrierOffsets[] = {-500e3, -100e3, -60e3, -20e3, 20e3, 60e3, 100e3, 500e3};
constexpr double kDeviationFactors[] = {0.25, 0.45, 0.6, 1.8, 2.2, 4.0};

// Turns an outcome into a mask bit, so that a set of allowed outcomes fits one word. The
// enumerator's value is the shift count and has to stay below 32.
constexpr std::uint32_t bit(RxOutcome o) { return 1u << static_cast<unsigned>(o); }
// The verdicts possible once a packet has passed the physical checks. It serves as the allowed set
// where the generator cannot predict what the packet engine will read.
constexpr std::uint32_t kPacketLayer =
    bit(RxOutcome::Sync) | bit(RxOutcome::Length) | bit(RxOutcome::Crc) | bit(RxOutcome::Cut) | bit(RxOutcome::Received);

// The generator's side of the comparison: harvest() tests the outcome the air recorded against
// allowed, a mask built with bit().
struct Sent {
    sim::OutsidePacket packet;
    Kind kind;
    std::uint32_t allowed = 0;  // outcomes the receiver may give it
};

// Compares bit by bit, most significant first, since a receiver can lock on at an offset that is
// no byte boundary. A 2-byte sync word in 5 bytes is tried at bits 0 to 24.
bool contains_sync(const std::vector<std::uint8_t>& bytes, std::size_t from_bit, const std::vector<std::uint8_t>& sync) {
    const std::size_t n = sync.size() * 8, total = bytes.size() * 8;
    const auto bit_at = [&](const std::vector<std::uint8_t>& v, std::size_t i) { return (v[i / 8] >> (7 - i % 8)) & 1; };
    for (std::size_t at = from_bit; at + n <= total; ++at) {
        std::size_t k = 0;
        while (k < n && bit_at(bytes, at + k) == bit_at(sync, k)) ++k;
        if (k == n) return true;
    }
    return false;
}

// What the packet engine of a receiver with format f must make of a clean stream with
// this message and CRC (no sync trouble, no whitening mismatch).
std::uint32_t packet_outcome(const sim::rfm::PacketFormat& f, const std::vector<std::uint8_t>& msg,
                             sim::rfm::CrcMode crc) {
    // Counts the bytes that follow the sync word, with the two CRC bytes when they are sent; need
    // below counts the message bytes the receiver wants, its length byte included.
    const std::size_t have = msg.size() + (crc == sim::rfm::CrcMode::None ? 0 : 2);
    std::size_t need;
    if (f.variable_length) {
        if (msg.empty()) return bit(RxOutcome::Cut);
        if (msg[0] > f.payload_length) return bit(RxOutcome::Length);
        need = 1 + msg[0];
    } else {
        need = f.payload_length;
    }
    // Without CRC checking, sent CRC bytes pass as message bytes: a length byte of 10 needs 11
    // bytes, and 9 message bytes plus 2 of CRC are enough to be received.
    if (!f.crc_on) return have >= need ? bit(RxOutcome::Received) : bit(RxOutcome::Cut);
    // A packet sent without a CRC and with a true length also ends here: have equals need, and the
    // two CRC bytes the receiver waits for never come.
    if (have < need + 2) return bit(RxOutcome::Cut);
    // The CRC the receiver reads: sent right after the message only when need == msg.size().
    if (need == msg.size()) return crc == sim::rfm::CrcMode::Good ? bit(RxOutcome::Received) : bit(RxOutcome::Crc);
    return bit(RxOutcome::Crc) | bit(RxOutcome::Received);  // a CRC over other bytes: good by chance only
}

// Produces packets together with the outcomes they may have. It keeps a reference to the
// receiver's settings, which must outlive it and be filled in before the first make().
class Generator {
public:
    Generator(std::uint64_t seed, const Receiver& rx) : rng_(seed), rx_(rx) {
        for (unsigned i = 0; i < 256; ++i) sweep_[i] = static_cast<std::uint8_t>(i);
        // A Fisher-Yates shuffle: sweep_ stays a permutation of 0 to 255, so the first 256 packets
        // use no first byte twice.
        for (unsigned i = 255; i > 0; --i) std::swap(sweep_[i], sweep_[rng_.below(i + 1)]);
    }

    // Picks a kind, builds the message, applies the kind's disturbance, derives the allowed
    // outcomes and last sets the start time. The order matters: physical() and the duration read
    // the packet as disturbed. prev_start and prev_end give the span that a new packet may overlap
    // or follow.
    Sent make(unsigned index, Picos prev_start, Picos prev_end) {
        Sent s;
        s.kind = pick_kind();
        s.packet = packet_for(rx_, "fuzz" + std::to_string(index));
        sim::OutsidePacket& p = s.packet;

        // Every first byte 0 to 255 in the first 256 packets (in a seeded order), then mostly
        // lengths the receiver takes.
        const unsigned limit = rx_.format.variable_length ? rx_.format.payload_length : 255;
        if (index < 256 && s.kind == Kind::Raw) s.kind = Kind::Good;  // the sweep needs its first byte
        // The upper end of limit + 2 keeps lengths just over the receiver's limit frequent: with a
        // payload length of 66 the 70% branch draws 0 to 68, and 67 and 68 are refused.
        const std::uint8_t first = index < 256 ? sweep_[index]
                                   : rng_.chance(70) ? static_cast<std::uint8_t>(rng_.range(0, std::min(limit + 2, 255u)))
                                                     : rng_.byte();
        // In fixed-length format the first byte is itself part of the payload, so a payload length
        // of 64 leaves 63 bytes to add; in variable-length format it is the length byte and comes
        // on top.
        unsigned count = rx_.format.variable_length ? first : rx_.format.payload_length;  // bytes after the first
        if (!rx_.format.variable_length && count > 0) --count;
        // A length the receiver refuses ends reception at the length byte: a few bytes of
        // payload tell the same, in less time on the air.
        if (rx_.format.variable_length && count > limit) count = rng_.range(0, 8);
        // Keeps the first byte but sends a different number of bytes after it: for a count of 20,
        // 0 to 30 except 20. At least 11 values are on offer, so the redraw ends.
        if (s.kind == Kind::LyingLength) {
            unsigned c;
            do c = rng_.range(0, count + 10); while (c == count);
            count = c;
        }
        p.bytes.push_back(first);
        for (unsigned i = 0; i < count; ++i) p.bytes.push_back(rng_.byte());

        std::uint32_t layer = 0;
        switch (s.kind) {
        case Kind::BadCrc: p.crc = sim::rfm::CrcMode::Bad; break;
        case Kind::NoCrc: p.crc = sim::rfm::CrcMode::None; break;
        case Kind::SyncBitOff: {
            // Bits are numbered from the most significant: b = 10 flips 0x20 in the second sync
            // byte. packet_for() is called afresh for each packet, so the flip does not carry
            // over.
            const unsigned b = rng_.below(static_cast<unsigned>(p.sync.size() * 8));
            p.sync[b / 8] ^= static_cast<std::uint8_t>(0x80 >> (b % 8));
            break;
        }
        case Kind::OtherBitrate: p.bitrate = rx_.bitrate * kBitrateFactors[rng_.below(std::size(kBitrateFactors))]; break;
        case Kind::OtherCarrier: p.carrier_hz += kCarrierOffsets[rng_.below(std::size(kCarrierOffsets))]; break;
        case Kind::OtherDeviation: p.fdev_hz *= kDeviationFactors[rng_.below(std::size(kDeviationFactors))]; break;
        case Kind::Whitening: p.whitening = !p.whitening; break;
        case Kind::Ook: p.modulation = 1; break;
        case Kind::Weak: p.level_dbm = sim::Air::kSensitivityDbm - 5; break;
        // Only the preamble length changes, so the allowed outcomes stay those of the same packet
        // with the usual preamble; a sync failure would be reported.
        case Kind::Preamble: p.preamble = rng_.range(0, 8); break;
        // Discards the message built above and sends random bytes as the whole stream, which is
        // why the bookkeeping of first bytes in fuzz() and harvest() leaves raw packets out.
        case Kind::Raw: {
            p.raw = true;
            p.bytes.resize(rng_.range(1, 40));
            for (auto& b : p.bytes) b = rng_.byte();
            break;
        }
        default: break;
        }
        // For raw bytes or mismatched whitening the length and CRC the receiver reads cannot be
        // foretold, so the whole packet layer is allowed. The remaining kinds go through
        // packet_outcome().
        if (s.kind == Kind::SyncBitOff || s.kind == Kind::Whitening || s.kind == Kind::Raw) {
            layer = kPacketLayer;
            if (s.kind == Kind::SyncBitOff) {
                // The stream after the broken sync word holds the real one only by chance.
                const auto air = sim::rfm::air_bytes(p.preamble, p.sync, p.bytes, p.crc, p.whitening);
                // If the receiver's sync word occurs nowhere in the stream, failing at sync is the
                // only packet-layer outcome left.
                layer = contains_sync(air, 0, rx_.format.sync) ? kPacketLayer : bit(RxOutcome::Sync);
            }
        } else {
            layer = packet_outcome(rx_.format, p.bytes, p.crc);
        }
        s.allowed = physical(p, layer);

        // When it starts: overlapping the last one, right after it, soon, or after a pause.
        const std::uint64_t bits = (p.raw ? p.bytes.size() : p.preamble + p.sync.size() + p.bytes.size() + 2) * 8;
        // Picoseconds on the air: 3 preamble, 2 sync, 11 message and 2 CRC bytes are 144 bits, or
        // 30 ms at 4800 bit/s. The CRC is counted even when none is sent.
        const auto duration = static_cast<Picos>(double(bits) * 1e12 / p.bitrate);
        const unsigned timing = rng_.below(100);
        // Of 100 draws, 10 overlap, 50 follow within 2 ms, 35 within 40 ms and 5 after 100 to 600
        // ms. The overlap is drawn in nanoseconds because picoseconds would not fit 32 bits: a 30
        // ms span is 3e10 ps but 3e7 ns.
        if (index == 0) p.at = prev_end;
        else if (timing < 10) p.at = prev_start + rng_.below(static_cast<std::uint32_t>((prev_end - prev_start) / 1000)) * Picos{1000};
        else if (timing < 60) p.at = prev_end + rng_.range(0, 2000) * sim::kPicosPerUs;
        else if (timing < 95) p.at = prev_end + rng_.range(0, 40) * kPicosPerMs;
        else p.at = prev_end + rng_.range(100, 600) * kPicosPerMs;
        end_ = p.at + duration;
        return s;
    }
    Picos end() const { return end_; }

private:
    // Walks the weights, subtracting those passed: r = 30 is not below 28, becomes 2, and 2 < 8
    // gives BadCrc. With weights adding up to 100 the final return is not reached.
    Kind pick_kind() {
        unsigned r = rng_.below(100);
        for (unsigned k = 0; k < static_cast<unsigned>(Kind::Count); ++k) {
            if (r < kKindWeights[k]) return static_cast<Kind>(k);
            r -= kKindWeights[k];
        }
        return Kind::Good;
    }

    // The air's rules before the packet engine: a failed one names the outcome (after a
    // receiver that is not in RX); otherwise busy, a collision or the packet engine's verdict.
    std::uint32_t physical(const sim::OutsidePacket& p, std::uint32_t layer) const {
        // Whether the firmware has the radio in receive mode at that moment is not known when the
        // packet is made, so NotRx is allowed in all cases.
        const std::uint32_t not_rx = bit(RxOutcome::NotRx);
        // Uses the packet's own deviation, so a widened one can fail here before the deviation
        // check: at 100 kHz bandwidth, 30 kHz times 4 is already too wide with no carrier offset.
        if (std::abs(p.carrier_hz - rx_.carrier_hz) + p.fdev_hz > rx_.bandwidth_hz) return not_rx | bit(RxOutcome::Carrier);
        if (p.level_dbm < sim::Air::kSensitivityDbm) return not_rx | bit(RxOutcome::Weak);
        if (p.modulation != rx_.modulation) return not_rx | bit(RxOutcome::Modulation);
        if (std::abs(p.bitrate / rx_.bitrate - 1) > sim::Air::kBitrateTolerance) return not_rx | bit(RxOutcome::Bitrate);
        const double ratio = p.fdev_hz / rx_.fdev_hz;
        // Written as a negated range test so that a ratio that is not a number, from 0 / 0, also
        // counts as a deviation mismatch.
        if (!(ratio >= 1 / sim::Air::kDeviationFactor && ratio <= sim::Air::kDeviationFactor))
            return not_rx | bit(RxOutcome::Deviation);
        return not_rx | bit(RxOutcome::Busy) | bit(RxOutcome::Collision) | layer;
    }

    Rng rng_;
    const Receiver& rx_;
    std::array<std::uint8_t, 256> sweep_{};
    Picos end_ = 0;
};

// What differs between the firmware images: the port, which selects radio and chip select pin, the
// text that ends boot(), and whether the console is compared exactly (listener) or parsed for
// printed packets.
struct TargetInfo {
    unsigned spi;
    const char* ready;  // console text once the receive path runs
    bool listener;      // duoradio's recv; else a packet driver experiment's checkreceive
};

TargetInfo info(Target t) {
    switch (t) {
    case Target::Duoradio: return {3, kListenerReady, true};
    case Target::Paketprobe1: return {2, "\r\ncheckreceive1", false};
    case Target::Paketprobe2: return {3, "\r\ncheckreceive2", false};
    }
    return {3, "", true};
}

// One accepted packet, as the air recorded it and the receiver's FIFO got it.
struct Accepted {
    std::string name;
    Picos end;
    std::vector<std::uint8_t> fifo;
};

// One fuzz run on one board: boot(), fuzz(), settle() and check() in that order, all adding to r_.
// A set r_.stop makes the later phases return at once. Counters and lists are not reset, so an
// object serves a single go().
class Run {
public:
    explicit Run(const Options& o) : o_(o), t_(info(o.target)) { board_.guard().set_watch(o.guards); }

    Report go() {
        r_.target = o_.target;
        r_.seed = o_.seed;
        const auto wall0 = std::chrono::steady_clock::now();
        board_.load(o_.image);
        // Registered before the firmware runs, so console_times_ has one entry per console byte
        // and a byte's offset in the console is its index there. heading_after() relies on that.
        board_.on_console([this](std::uint8_t) { console_times_.push_back(board_.now()); });
        sim::Gpio& cs = t_.spi == 3 ? board_.gpioa() : board_.gpiob();
        // Counts the chip select going low; settle() takes growth of this count as the sign that
        // the listener still polls.
        cs.observe(t_.spi == 3 ? 10 : 6, [this](bool level) {
            if (!level) ++selects_;
        });
        if (boot()) {
            fuzz();
            settle();
            check();
        }
        r_.guard_trips = static_cast<unsigned>(board_.guard().trips().size());
        r_.simulated_s = static_cast<double>(board_.now()) / 1e12;
        r_.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        return r_;
    }

private:
    // Keeps max_failures messages and then one closing note: with a limit of 5 the list ends at 6
    // entries and further failures are dropped.
    void fail(std::string what) {
        if (r_.failures.size() < o_.max_failures) r_.failures.push_back(std::move(what));
        else if (r_.failures.size() == o_.max_failures) r_.failures.push_back("(more failures not shown)");
    }

    // Reaching the time limit or the awaited condition is a normal end. Anything else is recorded
    // as the run's stop, and callers must return when this gives true.
    bool stopped(const sim::StopInfo& s) {
        if (s.reason == sim::StopReason::TimeReached || s.reason == sim::StopReason::Condition) return false;
        r_.stop = s.describe();
        fail("run stopped at " + seconds(board_.now()) + ": " + r_.stop);
        return true;
    }

    bool boot() {
        const sim::StopInfo s = board_.run_until_console(t_.ready, 30 * kPicosPerSecond);
        if (stopped(s)) return false;
        // stopped() lets a run that used up its time pass, so the text itself has to be looked for
        // to tell a start from a timeout.
        if (board_.console().find(t_.ready) == std::string::npos) {
            fail(std::string("the receive path never started (no \"") + t_.ready + "\" within 30 s)");
            return false;
        }
        // Output up to here belongs to startup; the checks look only at what comes after it.
        marker_ = board_.console().size();
        if (t_.listener) {
            // The RegOpMode read-back line of rfm_rxon, from the board's own packet.
            const std::optional<std::string> line = listener_opmode_line(board_.console());
            if (!line) {
                fail("no FIFO read line before the receive loop");
                return false;
            }
            opmode_line_ = *line;
        }
        // Read from the radio after the firmware has set it up, so the expected outcomes follow
        // the registers in force rather than a copy of the settings kept here.
        rx_ = receiver_of(board_.radios().radio(t_.spi), t_.spi);
        return true;
    }

    // Injects packets in batches, runs the board past the end of each batch and harvests before
    // the air's history can drop the records. The inner loop advances i: 150 packets go as 64, 64
    // and 22.
    void fuzz() {
        Generator gen(o_.seed, rx_);
        Picos prev_start = board_.now() + 20 * kPicosPerMs, prev_end = prev_start;
        std::set<unsigned> firsts;
        constexpr unsigned kBatch = 64;  // well under the air's history of records
        for (unsigned i = 0; i < o_.packets;) {
            Picos batch_end = 0;
            for (unsigned k = 0; k < kBatch && i < o_.packets; ++k, ++i) {
                Sent s = gen.make(i, prev_start, prev_end);
                prev_start = s.packet.at;
                // An overlapping packet can end before the one it overlaps, so the latest end is
                // kept rather than the last one.
                prev_end = std::max(prev_end, gen.end());
                batch_end = std::max(batch_end, gen.end());
                ++r_.kinds[kKindNames[static_cast<unsigned>(s.kind)]];
                if (!s.packet.raw && !s.packet.bytes.empty()) firsts.insert(s.packet.bytes[0]);
                board_.radios().air().inject(s.packet);
                // The key is safe to take from s here: std::pair builds its first member, a copy
                // of the name, before the second one moves s away. inject() has to come before
                // this line.
                sent_.emplace(s.packet.name, std::move(s));
                ++r_.sent;
            }
            if (stopped(board_.run_until(batch_end + kPicosPerMs))) return;
            harvest();
        }
        r_.lengths_sent = static_cast<unsigned>(firsts.size());
    }

    // The air's records of the packets sent, with what the receiver made of each.
    void harvest() {
        // The history can still hold records of earlier batches and of the board's own sending, so
        // unknown names and names already in seen_ are skipped.
        for (const sim::AirRecord& rec : board_.radios().air().history()) {
            auto it = sent_.find(rec.sender);
            if (it == sent_.end() || seen_.count(rec.sender)) continue;
            seen_.insert(rec.sender);
            const RxOutcome o = rec.outcome(rx_.radio);
            if (!(it->second.allowed & bit(o)))
                fail("packet " + rec.sender + " (" + kKindNames[static_cast<unsigned>(it->second.kind)] + ", bytes " +
                     hex_bytes(it->second.packet.bytes) + "): the air says " + sim::rfm::to_string(o) +
                     ", which its kind does not allow");
            if (!it->second.packet.raw && !it->second.packet.bytes.empty() &&
                (bit(o) & (bit(RxOutcome::Received) | bit(RxOutcome::Length) | bit(RxOutcome::Crc) | bit(RxOutcome::Cut))))
                judged_.insert(it->second.packet.bytes[0]);
            if (o == RxOutcome::Received) {
                ++r_.accepted;
                // Derives the expected FIFO content from the bits on the air and the receiver's
                // format, independently of what the firmware later reads and prints.
                accepted_.push_back({rec.sender, rec.end, sim::rfm::decode(rx_.format, rec.bytes, rec.nbits).fifo});
            } else {
                ++r_.dropped[sim::rfm::to_string(o)];
            }
        }
    }

    // Lets the firmware print what it has taken, then looks for the loop still running.
    void settle() {
        if (!r_.stop.empty()) return;
        // At most 40 rounds of 500 ms, 20 s in all. The listener is done when a round adds no
        // output, a probe when it has printed as many packets as were accepted; packets lost to a
        // send can use up all the rounds.
        for (int i = 0; i < 40; ++i) {
            const std::size_t before = board_.console().size();
            if (stopped(board_.run_for(500 * kPicosPerMs))) return;
            if (t_.listener ? board_.console().size() == before : printed_so_far() >= r_.accepted) break;
        }
        // Sampled after the output has drained, so growth in the next window comes from the loop
        // itself: chip selects within 20 ms for the listener, new console text within 2 s for a
        // probe.
        const std::uint64_t selects = selects_;
        const std::size_t console = board_.console().size();
        if (stopped(board_.run_for((t_.listener ? 20 : 2000) * kPicosPerMs))) return;
        // Polls that repeat exactly are skipped between events, so only the passes around
        // each millisecond tick toggle the chip select: a few per tick, none when stuck.
        r_.polling = t_.listener ? selects_ - selects >= 20 : board_.console().size() > console;
        if (!r_.polling) fail("the receive loop stopped polling the radio after " + seconds(board_.now()));
        // Takes in records completed since the last batch; check() reports a sent packet that has
        // none.
        harvest();
        r_.lengths_judged = static_cast<unsigned>(judged_.size());
    }

    unsigned printed_so_far() const {
        unsigned n = 0;
        for (std::size_t at = board_.console().find(" bytes received.\r\n", marker_); at != std::string::npos;
             at = board_.console().find(" bytes received.\r\n", at + 1))
            ++n;
        return n;
    }

    void check() {
        if (!r_.stop.empty()) return;
        for (const auto& [name, s] : sent_)
            if (!seen_.count(name)) fail("packet " + name + " has no record on the air");
        if (t_.listener) check_listener();
        else check_probe();
    }

    // The console after marker_ must be exactly the blocks of the accepted packets, in order and
    // with nothing between them. It stops at the first mismatch, because the offsets of later
    // blocks would mean nothing.
    void check_listener() {
        const std::string got = board_.console().substr(marker_);
        std::size_t at = 0;
        for (const Accepted& a : accepted_) {
            const std::string want = listener_block(a.fifo, opmode_line_);
            // at only advances past text that matched, so it never exceeds got.size(); a console
            // that ends early simply compares unequal.
            if (got.compare(at, want.size(), want) != 0) {
                const std::string seen = got.substr(at, std::min<std::size_t>(want.size(), 200));
                fail("packet " + a.name + " (FIFO " + hex_bytes(a.fifo) + ", on the air until " + seconds(a.end) +
                     ") is not printed as received: console at byte " + std::to_string(marker_ + at) + " shows \"" +
                     seen + "\"");
                return;
            }
            at += want.size();
            ++r_.printed;
        }
        if (at != got.size())
            fail("the console shows " + std::to_string(got.size() - at) + " bytes beyond the packets accepted: \"" +
                 got.substr(at, 200) + "\"");
    }

    // Each printed packet: "N bytes received." and N lines "value char", the FIFO's bytes
    // (at most 64: the buffer of checkreceive). Printed packets are the accepted ones in
    // order; one not printed must have been cleared by the next send before any look.
    void check_probe() {
        const std::string& c = board_.console();
        struct Block {
            std::size_t at;
            std::vector<std::uint8_t> bytes;
            bool ok;
        };
        std::vector<Block> blocks;
        const std::string tail = " bytes received.\r\n";
        for (std::size_t at = c.find(tail, marker_); at != std::string::npos; at = c.find(tail, at + 1)) {
            std::size_t b = at;
            while (b > 0 && c[b - 1] >= '0' && c[b - 1] <= '9') --b;
            const unsigned n = static_cast<unsigned>(std::stoul(c.substr(b, at - b)));
            Block blk{b, {}, true};
            std::size_t p = at + tail.size();
            for (unsigned i = 0; i < n && blk.ok; ++i) {
                const std::size_t e = c.find("\r\n", p);
                // Leaves the block marked ok but short, which the prefix comparison below accepts
                // for the last block only.
                if (e == std::string::npos) break;  // still printing at the end
                const std::string line = c.substr(p, e - p);
                const std::size_t sp = line.find(' ');
                // The line must be the value, one space and exactly one character. "65 A" has its
                // space at 2 and size 4; value 32 is followed by two spaces and fits as well.
                if (sp == std::string::npos || line.size() != sp + 2) {
                    blk.ok = false;
                    break;
                }
                const unsigned v = static_cast<unsigned>(std::stoul(line.substr(0, sp)));
                const char ch = line[sp + 1];
                const char want = v >= 0x20 && v <= 0x7E ? static_cast<char>(v) : '.';
                if (v > 255 || ch != want) blk.ok = false;
                blk.bytes.push_back(static_cast<std::uint8_t>(v));
                p = e + 2;
            }
            blocks.push_back(std::move(blk));
        }
        // Tells what the firmware did first after a packet ended, by the time its heading's line
        // break was printed. An empty result means that no such heading followed.
        const auto heading_after = [&](Picos t) -> std::string {
            // The first checkreceive or send heading that starts after t.
            for (std::size_t at = c.find("\r\n", marker_); at != std::string::npos; at = c.find("\r\n", at + 2)) {
                if (at >= console_times_.size() || console_times_[at] <= t) continue;
                if (c.compare(at + 2, 12, "checkreceive") == 0) return "checkreceive";
                if (c.compare(at + 2, 4, "send") == 0) return "send";
            }
            return "";
        };
        // Blocks and accepted packets are walked together, and next never goes back. With A, B and
        // C accepted and A and C printed, the second block passes over B, which explain_lost()
        // must account for, and then matches C.
        std::size_t next = 0;
        for (const Block& b : blocks) {
            if (!b.ok) {
                fail("a packet is printed malformed at console byte " + std::to_string(b.at) + ": \"" +
                     c.substr(b.at, 120) + "\"");
                continue;
            }
            bool matched = false;
            while (next < accepted_.size()) {
                const Accepted& a = accepted_[next++];
                std::vector<std::uint8_t> want(a.fifo.begin(), a.fifo.begin() + std::min<std::size_t>(64, a.fifo.size()));
                if (want.size() == b.bytes.size() && want == b.bytes) {
                    matched = true;
                    ++r_.printed;
                    break;
                }
                if (b.bytes.size() < want.size() && std::equal(b.bytes.begin(), b.bytes.end(), want.begin()) &&
                    &b == &blocks.back()) {
                    matched = true;  // still being printed when the run ended
                    ++r_.printed;
                    break;
                }
                explain_lost(a, heading_after(a.end));
            }
            // The search has then used up the accepted packets, so later blocks could not match
            // either and checking ends.
            if (!matched) {
                fail("printed packet at console byte " + std::to_string(b.at) + " (" + hex_bytes(b.bytes) +
                     ") matches no accepted packet");
                return;
            }
        }
        while (next < accepted_.size()) {
            const Accepted& a = accepted_[next++];
            const std::string h = heading_after(a.end);
            if (h.empty()) continue;  // taken at the very end: nothing looked since
            explain_lost(a, h);
        }
    }

    // A send heading coming first means the FIFO was cleared before a look, which counts as lost
    // and is no failure. Otherwise the firmware had its chance to print the packet.
    void explain_lost(const Accepted& a, const std::string& heading) {
        if (heading == "send") {
            ++r_.lost;
            return;
        }
        fail("accepted packet " + a.name + " (FIFO " + hex_bytes(a.fifo) + ", until " + seconds(a.end) +
             ") was never printed, though a look for a packet came next (" + (heading.empty() ? "none" : heading) + ")");
    }

    Options o_;
    TargetInfo t_;
    sim::Board board_;
    Report r_;
    Receiver rx_{};
    std::size_t marker_ = 0;
    std::string opmode_line_;
    // Keyed by packet name, which is unique because it carries the index; the air's records are
    // matched to it by sender.
    std::map<std::string, Sent> sent_;
    std::set<std::string> seen_;
    std::set<unsigned> judged_;  // first bytes the receiver's packet engine took past the sync word
    // In the order of the air's history; both console checks depend on it.
    std::vector<Accepted> accepted_;
    std::vector<Picos> console_times_;
    std::uint64_t selects_ = 0;
};

}  // namespace

const char* to_string(Target t) {
    switch (t) {
    case Target::Duoradio: return "duoradio";
    case Target::Paketprobe1: return "paketprobe1";
    case Target::Paketprobe2: return "paketprobe2";
    }
    return "?";
}

// Accepts exactly the names to_string() gives, so the two stay in step; t is left unchanged when
// the name is unknown.
bool parse_target(const std::string& name, Target& t) {
    for (Target c : {Target::Duoradio, Target::Paketprobe1, Target::Paketprobe2})
        if (name == to_string(c)) {
            t = c;
            return true;
        }
    return false;
}

// Builds a new Run for each call, so no board state or count carries over between runs.
Report run(const Options& o) { return Run(o).go(); }

std::string Report::text() const {
    std::string s;
    char buf[200];
    std::snprintf(buf, sizeof buf, "fuzz-air %s seed %llu: %u packets sent, %u accepted, %u printed, %u lost to a send's FIFO clear\n",
                  to_string(target), static_cast<unsigned long long>(seed), sent, accepted, printed, lost);
    s += buf;
    s += "  dropped by the radio:";
    unsigned total = 0;
    // Adds up the packets not received, by reason; accepted ones are not in this total.
    for (const auto& [why, n] : dropped) {
        s += " " + why + " " + std::to_string(n);
        total += n;
    }
    s += " (" + std::to_string(total) + ")\n  kinds sent:";
    for (const auto& [k, n] : kinds) s += " " + k + " " + std::to_string(n);
    std::snprintf(buf, sizeof buf, "\n  first bytes (length bytes) sent %u of 256, taken past the sync word %u; guard trips %u; receive loop %s; %s\n",
                  lengths_sent, lengths_judged, guard_trips, polling ? "still polling" : "NOT polling",
                  stop.empty() ? "no fault" : ("stopped: " + stop).c_str());
    s += buf;
    std::snprintf(buf, sizeof buf, "  simulated %.3f s in %.3f s wall time (%.1fx real time)\n", simulated_s, wall_s,
                  wall_s > 0 ? simulated_s / wall_s : 0.0);
    s += buf;
    for (const auto& f : failures) s += "  FAILED: " + f + "\n";
    s += failures.empty() ? "  all checks held\n" : "";
    return s;
}

}  // namespace fuzz
