#include "sim/radio/air.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "sim/core/trace_fields.h"

namespace sim {

using rfm::RxOutcome;

namespace {

const KindRegistration registered{kind::air, kind::air_carrier};

std::int64_t rounded(double v) { return static_cast<std::int64_t>(std::llround(v)); }
std::int64_t ns_of(Picos t) { return static_cast<std::int64_t>(to_ns(t)); }

// An outside packet's coding as --inject describes it: the length byte first, no address.
rfm::PacketFormat outside_format(const OutsidePacket& p) {
    rfm::PacketFormat f;
    f.preamble = p.preamble;
    f.sync_on = !p.sync.empty();
    f.sync = p.sync;
    f.variable_length = true;
    f.whitening = p.whitening;
    f.crc_on = p.crc != rfm::CrcMode::None;
    f.payload_length = 0xFF;
    return f;
}

}  // namespace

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

RxOutcome AirRecord::outcome(const std::string& radio) const {
    for (const auto& [name, o] : rx)
        if (name == radio) return o;
    return RxOutcome::NotRx;
}

void AirRecord::write_trace(TraceFields& f) const {
    f.str("sender", sender).num("start_ns", ns_of(start)).num("end_ns", ns_of(end));
    f.num("carrier_hz", rounded(carrier_hz)).num("level_dbm", rounded(std::max(level_dbm, -200.0)));
    if (!data) return;
    f.num("bitrate", rounded(bitrate)).num("deviation_hz", rounded(fdev_hz)).num("bits", nbits);
    f.list("bytes", bytes);
    for (const auto& [radio, o] : rx) f.key("rx_", radio).out().json_string(rfm::to_string(o));
    if (levels_differ)
        for (std::size_t i = 0; i < rx.size() && i < rx_level_dbm.size(); ++i)
            f.key("level_", rx[i].first).out().dec(rounded(std::max(rx_level_dbm[i], -200.0)));
}


Air::Air(Scheduler& sched, EventBus& bus)
    : sched_(sched), bus_(bus), launches_(sched, [this](Launch& l) {
          l.s.rec.start = sched_.now();
          l.s.rec.end = l.s.rec.start + l.duration;
          const Picos end = l.s.rec.end;
          ends_.at(end, start_signal(std::move(l.s)));
      }),
      ends_(sched, [this](std::uint64_t& id) { finish(id); }) {}

template <class IO>
void Air::state(IO& io) {
    io(next_id_, history_, launches_, ends_, signals_);
    // Each signal's sender by its place among the radios attached (-1: outside).
    std::vector<std::int32_t> senders;
    for (const Signal& sig : signals_) {
        std::int32_t i = -1;
        for (std::size_t k = 0; k < radios_.size(); ++k)
            if (radios_[k].radio == sig.radio) i = static_cast<std::int32_t>(k);
        senders.push_back(i);
    }
    io(senders);
    if constexpr (IO::kLoading) {
        io.check(senders.size() == signals_.size(), "air senders");
        for (std::size_t k = 0; k < senders.size(); ++k) {
            io.check(senders[k] >= -1 && senders[k] < static_cast<std::int32_t>(radios_.size()), "air sender");
            signals_[k].radio = senders[k] < 0 ? nullptr : radios_[static_cast<std::size_t>(senders[k])].radio;
        }
    }
}

template void Air::state(StateWriter&);
template void Air::state(StateReader&);

Air::~Air() {
    for (const Attached& a : radios_) {
        a.radio->air_ = nullptr;
        a.radio->heard_.clear();
    }
}

void Air::attach(Rfm69& radio, unsigned board, std::string label) {
    if (radio.air_ == this) return;
    if (radio.air_) radio.air_->detach(radio);
    radios_.push_back(Attached{&radio, board, std::move(label)});
    radio.air_ = this;
}

void Air::detach(Rfm69& radio) {
    std::erase_if(radios_, [&radio](const Attached& a) { return a.radio == &radio; });
    for (auto& s : signals_)
        if (s.radio == &radio) s.radio = nullptr;
    if (radio.air_ == this) {
        radio.air_ = nullptr;
        radio.heard_.clear();
    }
}

void Air::set_pair_loss_db(unsigned a, unsigned b, double db) {
    const std::pair<unsigned, unsigned> key = std::minmax(a, b);
    for (auto& [k, v] : pair_loss_)
        if (k == key) {
            v = db;
            return;
        }
    pair_loss_.emplace_back(key, db);
}

double Air::loss_db(unsigned a, unsigned b) const {
    if (a == b) return path_loss_db_;
    const std::pair<unsigned, unsigned> key = std::minmax(a, b);
    for (const auto& [k, v] : pair_loss_)
        if (k == key) return v;
    return board_loss_db_;
}

const Air::Attached* Air::find(const Rfm69& radio) const {
    for (const Attached& a : radios_)
        if (a.radio == &radio) return &a;
    return nullptr;
}

// A radio's transmission runs on its board's clock; outside signals on the air's.
Picos Air::clock(const Signal& s) const { return s.radio ? s.radio->sched_.now() : sched_.now(); }

Picos Air::lag(const Signal& s, const Attached& r) const {
    return s.board == kOutside || s.board == r.board ? 0 : lag_;
}

double Air::level_of(const Signal& s, unsigned board) const {
    return s.board == kOutside ? s.rec.level_dbm : s.tx_dbm - loss_db(s.board, board);
}

std::uint64_t Air::begin(Rfm69& sender, std::vector<std::uint8_t> bytes) {
    Signal s;
    s.radio = &sender;
    const Attached* me = find(sender);
    s.board = me ? me->board : 0;
    s.tx_dbm = sender.tx_power_dbm();
    AirRecord& r = s.rec;
    r.sender = me ? me->label : sender.name();
    r.start = sender.sched_.now();
    r.nbits = bytes.size() * 8;
    r.end = r.start + sender.bit_time(r.nbits);
    r.carrier_hz = sender.carrier_hz();
    r.bitrate = sender.bitrate();
    r.fdev_hz = sender.fdev_hz();
    r.modulation = sender.modulation();
    r.level_dbm = s.tx_dbm - path_loss_db_;
    r.format = sender.packet_format();
    r.bytes = std::move(bytes);
    return start_signal(std::move(s));
}

void Air::inject(OutsidePacket p) {
    if (!(p.bitrate > 0)) throw std::invalid_argument("outside packet: the bit rate must be positive");
    Signal s;
    AirRecord& r = s.rec;
    r.sender = p.name;
    r.carrier_hz = p.carrier_hz;
    r.bitrate = p.bitrate;
    r.fdev_hz = p.fdev_hz;
    r.modulation = p.modulation;
    r.level_dbm = p.level_dbm;
    r.bytes = p.raw ? p.bytes : rfm::air_bytes(p.preamble, p.sync, p.bytes, p.crc, p.whitening);
    r.raw = p.raw;
    r.format = outside_format(p);
    r.nbits = r.bytes.size() * 8;
    const auto duration = static_cast<Picos>(std::llround(double(r.nbits) * 1e12 / p.bitrate));
    launch(std::move(s), p.at, duration);
}

void Air::hold_carrier(CarrierHold c) {
    Signal s;
    AirRecord& r = s.rec;
    r.sender = c.name;
    r.carrier_hz = c.carrier_hz;
    r.level_dbm = c.level_dbm;
    r.data = false;
    launch(std::move(s), c.at, c.duration);
}

void Air::launch(Signal s, Picos at, Picos duration) { launches_.at(std::max(at, sched_.now()), Launch{std::move(s), duration}); }

std::uint64_t Air::start_signal(Signal s) {
    s.id = next_id_++;
    const std::uint64_t id = s.id;
    const Picos at = s.rec.start;
    signals_.push_back(std::move(s));
    notify(signals_.back(), at);
    return id;
}

void Air::finish(std::uint64_t id) {
    auto it = std::find_if(signals_.begin(), signals_.end(),
                           [id](const Signal& s) { return s.id == id && !s.ended; });
    if (it == signals_.end()) return;
    const Picos now = clock(*it);
    AirRecord& rec = it->rec;
    if (now < rec.end) {  // cut short: only the bits sent so far
        const auto sent = static_cast<std::size_t>(std::floor(double(now - rec.start) * rec.bitrate / 1e12));
        rec.nbits = std::min(rec.nbits, sent);
        rec.end = now;
    }
    it->ended = true;
    if (bench_) {  // judged by settle(), once every board has reached the end
        notify(*it, now);
        return;
    }
    record(*it);
    prune();
    notify(Signal{}, now);
}

void Air::record(Signal& s) {
    if (s.rec.data) {
        for (const Attached& r : radios_) {
            if (r.radio == s.radio) continue;
            const RxOutcome o = judge(s, r);
            s.rec.rx.emplace_back(r.label, o);
            s.rec.rx_level_dbm.push_back(level_of(s, r.board));
        }
    }
    s.settled = true;
    emit(s.rec);
    history_.push_back(s.rec);
    if (history_.size() > kHistory) history_.pop_front();
}

void Air::settle() {
    std::vector<Signal*> due;
    for (Signal& s : signals_)
        if (s.ended && !s.settled) due.push_back(&s);
    std::sort(due.begin(), due.end(), [](const Signal* a, const Signal* b) {
        return a->rec.end != b->rec.end ? a->rec.end < b->rec.end : a->id < b->id;
    });
    for (Signal* s : due) record(*s);
    if (!due.empty()) prune();
}

Picos Air::next_end() const {
    Picos t = kNever;
    for (const Signal& s : signals_)
        if (!s.ended) t = std::min(t, s.rec.end);
    return t;
}

bool Air::in_channel(const AirRecord& s, const Rfm69& r) const {
    return std::abs(s.carrier_hz - r.carrier_hz()) < r.rx_bandwidth_hz() + s.fdev_hz;
}

bool Air::within_band(const AirRecord& s, const Rfm69& r) const {
    return std::abs(s.carrier_hz - r.carrier_hz()) + s.fdev_hz <= r.rx_bandwidth_hz();
}

// The latest RxReady that still leaves the receiver rfm::kRxPreambleBits bits of the
// preamble (the leading 0xAA bytes) to lock on; before the start for shorter preambles.
Picos Air::ready_by(const AirRecord& rec) {
    std::size_t n = 0;
    while (n < rec.bytes.size() && rec.bytes[n] == 0xAA) ++n;
    const double bits = double(n) * 8 - rfm::kRxPreambleBits;
    return rec.start + static_cast<Picos>(std::llround(bits * 1e12 / rec.bitrate));
}

// Reception rules, checked in this order: the receiver is in RX with RxReady early enough to
// see rfm::kRxPreambleBits bits of the preamble; the whole deviated carrier lies within its bandwidth (|df| + fdev
// <= RxBw); the level reaches the sensitivity; modulation, bit rate and deviation match
// within the tolerances above; it has been able to take a packet since that same point (none
// waiting, reception restarted); no other signal was in its channel meanwhile (some of it
// in the filter: |df| < RxBw + fdev); then its own packet engine decodes the stream.
RxOutcome Air::judge(const Signal& s, const Attached& at) {
    Rfm69& r = *at.radio;
    const AirRecord& rec = s.rec;
    if (r.absent()) return RxOutcome::Absent;
    if (r.mode() != rfm::Mode::Rx || r.rx_ready_since() > ready_by(rec)) return RxOutcome::NotRx;
    if (!within_band(rec, r)) return RxOutcome::Carrier;
    if (level_of(s, at.board) < kSensitivityDbm) return RxOutcome::Weak;
    if (rec.modulation != r.modulation()) return RxOutcome::Modulation;
    if (std::abs(rec.bitrate / r.bitrate() - 1) > kBitrateTolerance) return RxOutcome::Bitrate;
    if (rec.modulation == 0) {
        const double ratio = rec.fdev_hz / r.fdev_hz();
        if (!(ratio >= 1 / kDeviationFactor && ratio <= kDeviationFactor)) return RxOutcome::Deviation;
    }
    if (r.armed_since() > ready_by(rec)) return RxOutcome::Busy;
    for (const Signal& o : signals_) {
        if (o.id == s.id || o.radio == &r) continue;
        const bool overlap = o.rec.start < rec.end && rec.start < o.rec.end;
        if (overlap && level_of(o, at.board) > rfm::kNoiseFloorDbm && in_channel(o.rec, r))
            return RxOutcome::Collision;
    }
    if (bench_) changed(at.board);  // settle(): between the boards' runs
    return r.take(rfm::decode(r.packet_format(), rec.bytes, rec.nbits));
}

Picos Air::shortest_packet() const {
    Picos t = kNever;
    for (const Attached& a : radios_) {
        if (a.radio->absent()) continue;
        const rfm::PacketFormat f = a.radio->packet_format();
        const std::size_t message = f.variable_length ? 1 : f.payload_length;
        const std::size_t bytes = f.preamble + (f.sync_on ? f.sync.size() : 0) + message + (f.crc_on ? 2 : 0);
        t = std::min(t, a.radio->bit_time(8 * bytes));
    }
    return t;
}

// Signals of another board reach the radio `lag` after their start and end.
double Air::level_at(const Rfm69& radio) const {
    double level = rfm::kNoiseFloorDbm;
    const Attached* me = find(radio);
    const Picos now = radio.sched_.now();
    for (const Signal& s : signals_) {
        if (s.radio == &radio || !in_channel(s.rec, radio)) continue;
        const Picos d = me ? lag(s, *me) : 0;
        const bool heard = d == 0 ? !s.ended : s.rec.start + d <= now && !(s.ended && s.rec.end + d <= now);
        if (heard) level = std::max(level, me ? level_of(s, me->board) : s.rec.level_dbm);
    }
    return level;
}

// An ended signal stays while a judgement may still need it (a signal on the air or one
// not yet settled overlaps it) and while a lagging board may still hear it.
void Air::prune() {
    std::erase_if(signals_, [this](const Signal& e) {
        if (!e.ended || !e.settled) return false;
        if (bench_ && e.rec.end + lag_ > sched_.now()) return false;
        for (const Signal& a : signals_)
            if ((!a.ended || !a.settled) && a.rec.start < e.rec.end && e.rec.start < a.rec.end) return false;
        return true;
    });
}

// Every radio re-reads the channel: those of the sender's board (and all, for an outside
// signal) at once, those of other boards `lag` later on their own clocks.
void Air::notify(const Signal& s, Picos at) {
    for (const Attached& r : radios_) {
        const Picos d = lag(s, r);
        if (d == 0) {
            r.radio->channel_changed();
            if (bench_ && s.board == kOutside) changed(r.board);  // on the bench's clock
            continue;
        }
        r.radio->heard_.at(at + d, {});
    }
}

void Air::changed(unsigned board) {
    const auto it = std::lower_bound(changed_.begin(), changed_.end(), board);
    if (it == changed_.end() || *it != board) changed_.insert(it, board);
}

std::vector<unsigned> Air::take_changed() { return std::exchange(changed_, {}); }

void Air::emit(const AirRecord& r) const {
    if (!bus_.wants(r.kind())) return;
    Event e{r.end, r};
    e.get<AirRecord>()->levels_differ = bench_;  // levels differ from radio to radio with the geometry
    bus_.emit(e);
}

}  // namespace sim
