/*
 * Carries transmissions between simulated radios and works out for each receiver whether it takes
 * the packet. On one board a signal enters signals_ at its start, is judged for the other radios
 * at its end and leaves once no judgement needs it; outside packets and carriers come in through
 * the launches_ and ends_ timers. On a bench the boards have clocks of their own, so a
 * transmission stays with its sender's seat until publish() moves it to aired_. Receivers judge it
 * by timers on their clocks or by a past view, and emit_until() gives out finished records in time
 * order.
 */
#include "sim/radio/air.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "sim/core/trace_fields.h"
#include "sim/radio/rfm69_events.h"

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
    // Levels are held at -200 dBm or more before rounding, because llround() has no defined result
    // for minus infinity: -250.0 is written as -200.
    f.num("carrier_hz", rounded(carrier_hz)).num("level_dbm", rounded(std::max(level_dbm, -200.0)));
    if (!data) return;
    f.num("bitrate", rounded(bitrate)).num("deviation_hz", rounded(fdev_hz)).num("bits", nbits);
    f.list("bytes", bytes);
    for (const auto& [radio, o] : rx) f.key("rx_", radio).out().json_string(rfm::to_string(o));
    if (levels_differ)
        for (std::size_t i = 0; i < rx.size() && i < rx_level_dbm.size(); ++i)
            f.key("level_", rx[i].first).out().dec(rounded(std::max(rx_level_dbm[i], -200.0)));
}


// A launch waiting in launches_ becomes a signal when its timer fires. Only then is its start
// stamped and its id given, which the end timer hands to finish().
Air::Air(Scheduler& sched, EventBus& bus)
    : sched_(sched), bus_(bus), launches_(sched, [this](Launch& l) {
          l.s.rec.start = sched_.now();
          l.s.rec.end = l.s.rec.start + l.duration;
          // Copied out before the call below, which moves l.s: the order in which function
          // arguments are evaluated is not fixed, so reading the end there could find a moved-from
          // signal.
          const Picos end = l.s.rec.end;
          ends_.at(end, start_signal(std::move(l.s)));
      }),
      ends_(sched, [this](std::uint64_t& id) { finish(id); }) {}

template <class IO>
void Air::state(IO& io) {
    io(next_id_, history_, launches_, ends_, signals_);
    // Each signal's sender by its place among the radios attached (-1: outside).
    std::vector<std::int32_t> senders;
    // Pointers mean nothing in another process, so a sender is kept as its index in radios_. The
    // radios must be attached in the same order before loading.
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
    if (bench_) bench_state(io);
}

// A bench's air between rounds (nothing started or ended waits to be published): what every
// board knows of, each with its sender, its receivers and their pending judgements; per board
// its transmissions still needed and its Rssi flag rises not yet given.
template <class IO>
void Air::bench_state(IO& io) {
    std::uint32_t n = static_cast<std::uint32_t>(aired_.size());
    if constexpr (IO::kLoading) {
        n = io.count(sizeof(std::uint64_t));
        aired_.clear();
        for (std::uint32_t k = 0; k < n; ++k) aired_.push_back(std::make_unique<Signal>());
    } else {
        io(n);
    }
    for (auto& sp : aired_) {
        Signal& sig = *sp;
        io(sig);
        std::int32_t sender = -1;
        // A detached radio leaves a null entry in a bench's radios_, so a null sender must not be
        // compared, or it would match that entry instead of staying -1.
        for (std::size_t k = 0; k < radios_.size(); ++k)
            if (sig.radio && radios_[k].radio == sig.radio) sender = static_cast<std::int32_t>(k);
        io(sender);
        if constexpr (IO::kLoading) {
            io.check(sender >= -1 && sender < static_cast<std::int32_t>(radios_.size()), "air sender");
            sig.radio = sender < 0 ? nullptr : radios_[static_cast<std::size_t>(sender)].radio;
            // judged, and rx for data, run parallel to receivers and are indexed by the same slot,
            // so a difference in length is refused here.
            io.check(sig.judged.size() == sig.receivers.size() && (!sig.rec.data || sig.rec.rx.size() == sig.receivers.size()),
                     "air receivers");
            sig.judges.clear();
            for (std::size_t r : sig.receivers) {
                io.check(r < radios_.size() && radios_[r].radio != nullptr, "air receiver");
                sig.judges.emplace_back(radios_[r].radio->sched_);
            }
        }
        Signal* s = &sig;
        // The callback is made again from the signal's address and slot, with the order expect()
        // uses, so judgements due at one time keep their order after a restore.
        for (std::size_t slot = 0; slot < sig.judges.size(); ++slot)
            io.timer(sig.judges[slot], [this, s, slot] { judge_slot(*s, slot, true); }, nullptr,
                     Scheduler::Order{rank(sig), true});
    }
    for (Seat& seat : seats_) {
        std::vector<std::uint32_t> own;
        // own is kept as indices into aired_, which holds a board's transmission only after
        // publish(); one still in started would be left out.
        for (const Signal* o : seat.own)
            for (std::size_t k = 0; k < aired_.size(); ++k)
                if (aired_[k].get() == o) own.push_back(static_cast<std::uint32_t>(k));
        io(own, seat.rises, seat.sent, seat.stopped);
        if constexpr (IO::kLoading) {
            seat.own.clear();
            for (std::uint32_t k : own) {
                io.check(k < aired_.size(), "air: a board's transmission");
                seat.own.push_back(aired_[k].get());
            }
            seat.started.clear();
            seat.ended.clear();
        }
    }
}

// state() is a template defined in this source file, so uses of it elsewhere link only because
// these two types are instantiated here.
template void Air::state(StateWriter&);
template void Air::state(StateReader&);

Air::~Air() {
    for (const Attached& a : radios_)
        if (a.radio) detach(*a.radio);
}

void Air::attach(Rfm69& radio, unsigned board, std::string label) {
    if (radio.air_ == this) return;
    if (radio.air_) radio.air_->detach(radio);
    if (bench_) {
        if (seats_.size() <= board) seats_.resize(board + 1);
        // The name ends at the first slash, so "north/radio1" gives "north"; with no slash find()
        // returns npos and the whole label is the name.
        seats_[board].name = label.substr(0, label.find('/'));
        radio.bench_ = true;
        radio.rssi_synced_ = radio.sched_.now();
        radio.note_view();
    }
    radios_.push_back(Attached{&radio, board, std::move(label)});
    radio.air_ = this;
    index_boards();
}

void Air::index_boards() {
    of_board_.clear();
    for (std::size_t k = 0; k < radios_.size(); ++k) {
        if (of_board_.size() <= radios_[k].board) of_board_.resize(radios_[k].board + 1);
        of_board_[radios_[k].board].push_back(k);
    }
}

void Air::detach(Rfm69& radio) {
    for (auto& s : signals_)
        if (s.radio == &radio) s.radio = nullptr;
    if (radio.air_ == this) radio.air_ = nullptr;
    if (!bench_) {
        std::erase_if(radios_, [&radio](const Attached& a) { return a.radio == &radio; });
        index_boards();
        return;
    }
    // On a bench the others keep its place (transmissions name their receivers by it).
    const auto gone = [&radio](Signal& s) {
        if (s.radio == &radio) s.radio = nullptr;
    };
    for (std::size_t k = 0; k < radios_.size(); ++k) {
        if (radios_[k].radio != &radio) continue;
        // A judgement for the leaving radio must not run any more, so its timer is cancelled and
        // the slot counts as judged; left at 0, it would make emit_until() hold the record back.
        // The outcome stays as it was, NotRx if none was given.
        const auto drop = [k](Signal& s) {
            for (std::size_t i = 0; i < s.receivers.size(); ++i)
                if (s.receivers[i] == k) {
                    s.judges[i].cancel();
                    s.judged[i] = 1;
                }
        };
        for (const auto& s : aired_) drop(*s), gone(*s);
        for (Seat& seat : seats_)
            for (const auto& s : seat.started) drop(*s), gone(*s);
        radios_[k].radio = nullptr;
    }
}

void Air::set_pair_loss_db(unsigned a, unsigned b, double db) {
    // minmax() puts the lower number first, so (3, 1) and (1, 3) are one entry and the loss is the
    // same both ways. The references it returns are copied into key at once.
    const std::pair<unsigned, unsigned> key = std::minmax(a, b);
    for (auto& [k, v] : pair_loss_)
        if (k == key) {
            v = db;
            return;
        }
    pair_loss_.emplace_back(key, db);
}

// Radios of one board use path_loss_db_; between boards, a loss set for the pair goes before the
// common board_loss_db_.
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

void Air::add_receivers(Signal& s) {
    for (std::size_t k = 0; k < radios_.size(); ++k) {
        const Attached& r = radios_[k];
        if (!r.radio || r.radio == s.radio) continue;
        s.receivers.push_back(k);
        // A bare carrier has nothing to decode, so its slots start as judged and no judgement is
        // scheduled for it. receivers, judged and judges grow together, so one index serves them.
        s.judged.push_back(s.rec.data ? 0 : 1);
        s.judges.emplace_back(r.radio->sched_);
        if (s.rec.data) {
            s.rec.rx.emplace_back(r.label, RxOutcome::NotRx);
            s.rec.rx_level_dbm.push_back(level_of(s, r.board));
        }
    }
}

// A radio's transmission runs on its board's clock; outside signals on the air's.
Picos Air::clock(const Signal& s) const { return s.radio ? s.radio->sched_.now() : sched_.now(); }

// An outside signal has one level everywhere; a board's is its power less the loss: 13 dBm sent
// over 40 dB arrives at -27 dBm.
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
    if (bench_ && me) return begin_bench(sender, me, std::move(s));
    return start_signal(std::move(s));
}

void Air::inject(OutsidePacket p) {
    // Written as a negated comparison so that NaN is refused along with zero and negatives; the
    // rate is a divisor below.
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
    // Bits over rate, in picoseconds: 20 bytes at 4800 bit/s are 160 bits, or 33333333333 ps,
    // about 33.3 ms.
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

void Air::launch(Signal s, Picos at, Picos duration) {
    if (bench_) {  // known from the start to every board: on the air from then on
        auto sp = std::make_unique<Signal>(std::move(s));
        sp->rec.start = std::max(at, sched_.now());
        sp->rec.end = sp->rec.start + duration;
        air_known(std::move(sp));
        return;
    }
    launches_.at(std::max(at, sched_.now()), Launch{std::move(s), duration});
}

std::uint64_t Air::start_signal(Signal s) {
    s.id = next_id_++;
    // The id and start are read before the move, and the signal is in signals_ before the radios
    // are told to look at the channel.
    const std::uint64_t id = s.id;
    const Picos at = s.rec.start;
    signals_.push_back(std::move(s));
    notify(signals_.back(), at);
    return id;
}

void Air::finish(std::uint64_t id) {
    if (bench_) {
        const std::uint64_t board = id >> 40;
        if (board >= seats_.size()) return;  // an outside signal's end: its time is known
        for (Signal* s : seats_[board].own)
            if (s->id == id && s->radio)
                if (const Attached* me = find(*s->radio)) return finish_bench(*me, id);
        return;
    }
    auto it = std::find_if(signals_.begin(), signals_.end(),
                           [id](const Signal& s) { return s.id == id && !s.ended; });
    if (it == signals_.end()) return;
    const Picos now = clock(*it);
    AirRecord& rec = it->rec;
    if (now < rec.end) {  // cut short: only the bits sent so far
        // A transmission at 4800 bit/s stopped after 10 ms has sent 48 bits. floor() drops a bit
        // still under way, and min() keeps the count from passing the planned one.
        const auto sent = static_cast<std::size_t>(std::floor(double(now - rec.start) * rec.bitrate / 1e12));
        rec.nbits = std::min(rec.nbits, sent);
        rec.end = now;
    }
    it->ended = true;
    // The order matters: judging needs the overlapping signals that prune() may drop, prune()
    // needs the settled mark that record() sets, and the radios re-read the channel when this
    // signal no longer counts.
    record(*it);
    prune();
    notify(Signal{}, now);
}

void Air::record(Signal& s) {
    if (s.rec.data) {
        for (const Attached& r : radios_) {
            if (r.radio == s.radio) continue;
            const RxOutcome o = judge(s, r, r.radio->rx_view(), true);
            s.rec.rx.emplace_back(r.label, o);
            s.rec.rx_level_dbm.push_back(level_of(s, r.board));
        }
    }
    s.settled = true;
    emit(s.rec);
    history_.push_back(s.rec);
    if (history_.size() > kHistory) history_.pop_front();
}

// The wide test, for interference and level, against within_band()'s narrow one for reception.
// With 60 kHz between carriers, 50 kHz deviation and 100 kHz bandwidth, 60 < 150 puts the signal
// in the channel, but 60 + 50 > 100 keeps it from being received.
bool Air::in_channel(const AirRecord& s, double carrier_hz, double rx_bw_hz) const {
    return std::abs(s.carrier_hz - carrier_hz) < rx_bw_hz + s.fdev_hz;
}

bool Air::within_band(const AirRecord& s, double carrier_hz, double rx_bw_hz) const {
    return std::abs(s.carrier_hz - carrier_hz) + s.fdev_hz <= rx_bw_hz;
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
RxOutcome Air::judge(const Signal& s, const Attached& at, const rfm::RxView& v, bool live) {
    Rfm69& r = *at.radio;
    const AirRecord& rec = s.rec;
    if (r.absent()) return RxOutcome::Absent;
    if (v.mode != rfm::Mode::Rx || v.rx_ready_since > ready_by(rec)) return RxOutcome::NotRx;
    const double carrier = v.carrier_hz(), bw = v.rx_bandwidth_hz();
    if (!within_band(rec, carrier, bw)) return RxOutcome::Carrier;
    if (level_of(s, at.board) < kSensitivityDbm) return RxOutcome::Weak;
    if (rec.modulation != v.modulation()) return RxOutcome::Modulation;
    if (std::abs(rec.bitrate / v.bitrate() - 1) > kBitrateTolerance) return RxOutcome::Bitrate;
    // Deviation is compared for modulation 0 alone. The test below is negated so that a NaN ratio,
    // from zero over zero, is refused too.
    if (rec.modulation == 0) {
        const double ratio = rec.fdev_hz / v.fdev_hz();
        if (!(ratio >= 1 / kDeviationFactor && ratio <= kDeviationFactor)) return RxOutcome::Deviation;
    }
    if (v.armed_since > ready_by(rec)) return RxOutcome::Busy;
    const Picos end = bench_ ? end_for(s, at.board) : rec.end;
    bool collided = false;
    const auto overlaps = [&](const Signal& o) {
        if (o.id == s.id || o.radio == &r || collided) return;
        const Picos o_end = bench_ ? end_for(o, at.board) : o.rec.end;
        // Strict comparisons let spans touch without colliding: a signal from 0 to 10 ms and one
        // from 10 to 20 ms do not overlap.
        const bool overlap = o.rec.start < end && rec.start < o_end;
        if (overlap && level_of(o, at.board) > rfm::kNoiseFloorDbm && in_channel(o.rec, carrier, bw)) collided = true;
    };
    if (bench_) for_signals(at.board, overlaps);
    else for (const Signal& o : signals_) overlaps(o);
    if (collided) return RxOutcome::Collision;
    const std::size_t nbits = bench_ ? nbits_for(s, at.board) : rec.nbits;
    const rfm::Decoded d = rfm::decode(v.packet_format(), rec.bytes, nbits);
    // When not live, the receiver is already past the end and the packet cannot be handed over, so
    // the decoder's verdict is reported without take().
    if (!live) {
        // By the state it was in: a transmission it could take is judged on its clock
        // (no board runs ahead by more than the shortest of those).
        if (d.sync_found) throw std::logic_error("air: " + at.label + " would have taken " + rec.sender + "'s packet after it had gone on");
        return d.outcome;
    }
    return r.take(d);
}

// An ended signal stays while a judgement may still need it (a signal on the air or one
// not yet settled overlaps it).
void Air::prune() {
    // A signal from 0 to 10 ms that has ended stays while one from 5 to 20 ms is open, since that
    // one's judgement must still see the collision. Once the second is settled, the first no
    // longer has a reason to stay.
    std::erase_if(signals_, [this](const Signal& e) {
        if (!e.ended || !e.settled) return false;
        for (const Signal& a : signals_)
            if ((!a.ended || !a.settled) && a.rec.start < e.rec.end && e.rec.start < a.rec.end) return false;
        return true;
    });
}

// Every radio re-reads the channel (one board: every radio hears every signal at once).
void Air::notify(const Signal&, Picos) {
    for (const Attached& r : radios_) r.radio->channel_changed();
}

// Signals of another board reach the radio at their true times.
double Air::level_at(const Rfm69& radio) const {
    const Attached* me = find(radio);
    if (bench_ && me) return level_bench(*me, radio.sched_.now(), false);
    // The strongest signal counts, not the sum: -60 and -70 dBm read as -60, and a quiet channel
    // reads the noise floor.
    double level = rfm::kNoiseFloorDbm;
    for (const Signal& s : signals_) {
        if (s.radio == &radio || s.ended || !in_channel(s.rec, radio.carrier_hz(), radio.rx_bandwidth_hz())) continue;
        level = std::max(level, me ? level_of(s, me->board) : s.rec.level_dbm);
    }
    return level;
}

void Air::emit(const AirRecord& r) const {
    if (!bus_.wants(r.kind())) return;
    Event e{r.end, r};
    e.get<AirRecord>()->levels_differ = bench_;  // levels differ from radio to radio with the geometry
    bus_.emit(e);
}

// --- A bench ------------------------------------------------------------------------

// Judgements at one time: the senders' boards in bench order, each board's transmissions
// in the order it sent them, outside signals last (a bench's ids: the board above bit 40).
std::uint64_t Air::rank(const Signal& s) const { return s.id; }

namespace {
// Board 2's third transmission is 2 * 2^40 + 3 = 2199023255555, so ids sort by board first and
// then by sending order.
constexpr std::uint64_t bench_id(std::uint64_t board, std::uint64_t n) { return (board << 40) | n; }
// Must stay above the real board numbers: finish() tells outside signals by it and rank() puts
// them last. With the 40 bits below, it takes 60 of the id's 64 bits.
constexpr std::uint64_t kOutsideBoardId = 0xFFFFF;
}  // namespace

template <class F>
void Air::for_signals(unsigned board, F&& f) const {
    // What a board can know: the published signals and its own not yet published ones. Another
    // board's new transmission stays out until publish().
    for (const auto& s : aired_) f(*s);
    if (board < seats_.size())
        for (const auto& s : seats_[board].started) f(*s);
}

// A cut is known at once on the sender's own board, while the others work with rec.end until
// publish() corrects it. A 30 ms transmission cut at 12 ms ends at 12 for its own board and, in
// the meantime, at 30 for the rest.
Picos Air::end_for(const Signal& s, unsigned board) const {
    return s.board == board && s.own_ended ? s.own_end : s.rec.end;
}

std::size_t Air::nbits_for(const Signal& s, unsigned board) const {
    return s.board == board && s.own_ended ? s.own_nbits : s.rec.nbits;
}

// The after flag chooses the side of an edge that falls exactly on the time asked for. Another
// board's signal lasting from 10 to 20 ms is heard at 20 when after is false and not when it is
// true; at 10 it is the other way round.
double Air::level_bench(const Attached& r, Picos at, bool after) const {
    double level = rfm::kNoiseFloorDbm;
    const double carrier = r.radio->carrier_hz(), bw = r.radio->rx_bandwidth_hz();
    for_signals(r.board, [&](const Signal& s) {
        if (s.radio == r.radio || !in_channel(s.rec, carrier, bw)) return;
        bool heard;
        if (s.board == r.board) {  // its own board's: at once
            heard = s.rec.start <= at && !(s.own_ended && (!after || s.own_end <= at));
        } else if (after) {
            heard = s.rec.start <= at && at < s.rec.end;
        } else {
            heard = s.rec.start < at && at <= s.rec.end;
        }
        if (heard) level = std::max(level, level_of(s, r.board));
    });
    return level;
}

void Air::follow(Rfm69& radio, Picos from, Picos to) {
    const Attached* me = find(radio);
    if (!me || from >= to) return;
    const double carrier = radio.carrier_hz(), bw = radio.rx_bandwidth_hz();
    std::vector<Picos> changes;
    for (const auto& s : aired_) {
        if (s->board == me->board || !in_channel(s->rec, carrier, bw)) continue;
        // The start of the span is included and its end is not, so successive spans that share a
        // boundary handle a change there once.
        for (const Picos t : {s->rec.start, s->rec.end})
            if (t >= from && t < to) changes.push_back(t);
    }
    // Starts and ends at one instant are merged into a single step, whose level already counts
    // them together.
    std::sort(changes.begin(), changes.end());
    changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
    for (const Picos t : changes) radio.follow_level(level_bench(*me, t, true), t);
}

void Air::rise(const Rfm69& radio, Picos at) {
    // Kept and not emitted here, because other boards may still have earlier events to give;
    // emit_until() sorts them all by time.
    if (const Attached* me = find(radio)) seats_[me->board].rises.push_back({at, radio.name()});
}

Picos Air::earliest_change(unsigned board, Picos quiet) const {
    // kNever stands when the board is unknown or has no radio left, so such a board does not lower
    // a minimum taken over several.
    Picos t = kNever;
    if (board < of_board_.size())
        for (std::size_t k : of_board_[board])
            if (const Rfm69* r = radios_[k].radio) t = std::min(t, r->earliest_change(quiet));
    return t;
}

Picos Air::shortest_take(unsigned board) const {
    Picos t = kNever;
    if (board < of_board_.size())
        for (std::size_t k : of_board_[board])
            if (const Rfm69* r = radios_[k].radio) t = std::min(t, r->shortest_take());
    return t;
}

std::uint64_t Air::begin_bench(Rfm69& sender, const Attached* me, Signal s) {
    Seat& seat = seats_[me->board];
    // On the heap, because seats and judgement timers keep its address while ownership moves from
    // started to aired_.
    auto sp = std::make_unique<Signal>(std::move(s));
    Signal& sig = *sp;
    // Counted per board, so an id does not depend on the order in which the boards are run within
    // a round.
    sig.id = bench_id(me->board, ++seat.sent);
    sig.own_nbits = sig.rec.nbits;
    add_receivers(sig);
    // Its own board's receivers judge it on their clock (the others once it is published).
    for (std::size_t i = 0; i < sig.receivers.size(); ++i)
        if (radios_[sig.receivers[i]].board == me->board) expect(sig, i, sig.rec.end);
    seat.own.push_back(&sig);
    seat.started.push_back(std::move(sp));
    for (const Attached& r : radios_)
        if (r.radio && r.board == me->board && r.radio != &sender) r.radio->channel_changed();
    return sig.id;
}

void Air::finish_bench(const Attached& me, std::uint64_t id) {
    Seat& seat = seats_[me.board];
    Signal* s = nullptr;
    for (Signal* o : seat.own)
        if (o->id == id && !o->own_ended) s = o;
    if (!s) return;
    const Picos now = me.radio->sched_.now();
    // The result goes into the own_ fields and not into rec, which the other boards go by until
    // publish() copies it over.
    s->own_ended = true;
    s->own_end = s->rec.end;
    if (now < s->rec.end) {  // cut short: only the bits sent so far
        const auto sent = static_cast<std::size_t>(std::floor(double(now - s->rec.start) * s->rec.bitrate / 1e12));
        s->own_nbits = std::min(s->own_nbits, sent);
        s->own_end = now;
        for (std::size_t i = 0; i < s->receivers.size(); ++i)
            if (radios_[s->receivers[i]].board == me.board) expect(*s, i, now);
    }
    seat.ended.push_back(s);
    for (const Attached& r : radios_)
        if (r.radio && r.board == me.board && r.radio != me.radio) r.radio->channel_changed();
}

void Air::air_known(std::unique_ptr<Signal> sp) {
    Signal& s = *sp;
    s.id = bench_id(kOutsideBoardId, next_id_++);
    s.published = true;
    s.own_nbits = s.rec.nbits;
    add_receivers(s);
    aired_.push_back(std::move(sp));
    for (std::size_t i = 0; i < s.receivers.size(); ++i) expect(s, i, s.rec.end);
}

// On the receiver's clock when it has not gone past `end`, else by the state it was in.
void Air::expect(Signal& s, std::size_t slot, Picos end) {
    // Called again when a transmission is cut: a slot already judged keeps its verdict, otherwise
    // its timer is set to the new end.
    if (s.judged[slot]) return;
    const Attached& a = radios_[s.receivers[slot]];
    if (seats_[a.board].stopped) return;  // judged as it stands once the air is known there (emit_until)
    if (a.radio->sched_.now() <= end) {
        Signal* sp = &s;
        s.judges[slot].at(end, [this, sp, slot] { judge_slot(*sp, slot, true); }, Scheduler::Order{rank(s), true});
    } else {
        // The receiver is past the new end, so a timer set for the old one must go or the slot
        // would be judged twice.
        s.judges[slot].cancel();
        judge_slot(s, slot, false);
    }
}

void Air::judge_slot(Signal& s, std::size_t slot, bool live) {
    const Attached& r = radios_[s.receivers[slot]];
    const Picos end = end_for(s, r.board);
    const rfm::RxView v = live ? r.radio->rx_view() : r.radio->rx_view_at(end);
    s.rec.rx[slot].second = judge(s, r, v, live);
    s.judged[slot] = 1;
}

void Air::follow_to(unsigned board, Picos upto) {
    if (board >= of_board_.size()) return;
    for (std::size_t k : of_board_[board]) {
        const Attached& a = radios_[k];
        if (!a.radio || upto <= a.radio->rssi_synced_) continue;
        if (a.radio->rssi_live()) follow(*a.radio, a.radio->rssi_synced_, upto);
        // Moved on even when the radio was not following, so that the skipped stretch is not
        // replayed to it later.
        a.radio->rssi_synced_ = upto;
    }
}

void Air::stopped(unsigned board) {
    if (board < seats_.size()) seats_[board].stopped = true;
    // emit_until() judges the open slots of a stopped board, so these timers must not do it as
    // well.
    for (const auto& s : aired_)
        for (std::size_t i = 0; i < s->receivers.size(); ++i)
            if (radios_[s->receivers[i]].board == board) s->judges[i].cancel();
}

void Air::publish() {
    for (std::size_t b = 0; b < seats_.size(); ++b) {
        Seat& seat = seats_[b];
        // Started comes before ended: a transmission begun and cut in one round is in both lists,
        // and has to be in aired_ with its receivers' judgements set up before the cut moves them.
        for (auto& sp : seat.started) {
            Signal& s = *sp;
            s.published = true;
            aired_.push_back(std::move(sp));
            for (std::size_t i = 0; i < s.receivers.size(); ++i)
                if (radios_[s.receivers[i]].board != b) expect(s, i, s.rec.end);
        }
        seat.started.clear();
        for (Signal* s : seat.ended) {
            s->ended = true;
            if (s->own_end != s->rec.end) {  // cut: the others judge it at its new end
                // The sender's board already rescheduled its own receivers in finish_bench(), so
                // only the others are set to the new end here.
                s->rec.end = s->own_end;
                s->rec.nbits = s->own_nbits;
                for (std::size_t i = 0; i < s->receivers.size(); ++i)
                    if (radios_[s->receivers[i]].board != b) expect(*s, i, s->rec.end);
            }
        }
        seat.ended.clear();
    }
}

void Air::emit_until(Picos upto, Picos keep_from) {
    for (const auto& s : aired_) {
        // The limit itself is excluded, here and for the rises below, so what happens exactly then
        // is left for a later call.
        if (s->rec.end >= upto) continue;
        // Outside signals end on the air's clock as the bench's time passes them.
        if (s->board == kOutside) s->ended = true;
        // A stopped board takes what ended once the air there is known, as it stands.
        for (std::size_t i = 0; i < s->receivers.size(); ++i)
            if (!s->judged[i] && seats_[radios_[s->receivers[i]].board].stopped) judge_slot(*s, i, true);
    }
    struct Out {
        Picos at;
        std::uint64_t order;
        Signal* record;
        const Seat* seat;
        const std::string* radio;
    };
    std::vector<Out> out;
    for (const auto& s : aired_) {
        if (s->emitted || !s->ended || s->rec.end >= upto) continue;
        if (std::find(s->judged.begin(), s->judged.end(), 0) != s->judged.end()) continue;
        out.push_back({s->rec.end, rank(*s), s.get(), nullptr, nullptr});
    }
    for (std::size_t b = 0; b < seats_.size(); ++b) {
        auto& rises = seats_[b].rises;
        for (const auto& r : rises)
            if (r.at < upto) out.push_back({r.at, b, nullptr, &seats_[b], &r.radio});
    }
    // Rises before the records of their time, each in board order.
    std::stable_sort(out.begin(), out.end(), [](const Out& a, const Out& b) {
        // At one time a rise on board 1 goes before a record from board 0, as the kind is compared
        // before the board; records then follow rank().
        if (a.at != b.at) return a.at < b.at;
        if ((a.record != nullptr) != (b.record != nullptr)) return a.record == nullptr;
        return a.order < b.order;
    });
    for (const Out& o : out) {
        if (o.record) {
            o.record->emitted = true;
            emit(o.record->rec);
            history_.push_back(o.record->rec);
            if (history_.size() > kHistory) history_.pop_front();
        } else if (bus_.wants(kind::radio_flag)) {
            Event e{o.at, RadioFlag{*o.radio, "Rssi", true}};
            e.board = o.seat->name;
            bus_.emit(e);
        }
    }
    // Done after the loop and not before, because entries of out point at the radio names held in
    // rises.
    for (Seat& seat : seats_) std::erase_if(seat.rises, [upto](const Seat::Rise& r) { return r.at < upto; });

    // What no radio needs any more: judged everywhere and given, ended before every radio's
    // RSSI has followed the air past it, overlapping nothing still to be judged.
    Picos followed = upto;
    // A live radio that has followed the air up to 8 ms still needs a signal that ended at 9, even
    // with upto at 10.
    for (const Attached& a : radios_)
        if (a.radio && a.radio->rssi_live()) followed = std::min(followed, a.radio->rssi_synced_);
    const auto pending = [](const Signal& s) {
        return !s.emitted;
    };
    std::vector<const Signal*> open;
    for (const auto& s : aired_)
        if (pending(*s)) open.push_back(s.get());
    // Unpublished transmissions count as open too: other boards have yet to judge them and may
    // need older signals to find collisions.
    for (Seat& seat : seats_)
        for (const auto& s : seat.started) open.push_back(s.get());
    const auto needed = [&](const Signal& e) {
        if (pending(e) || !e.ended || e.rec.end >= followed) return true;
        for (const Signal* a : open)
            if (a->rec.start < e.rec.end && e.rec.start < a->rec.end) return true;
        return false;
    };
    // Collected first and erased afterwards, so the pass looks at an unchanged list. A signal in
    // open is still needed by definition and is not among those erased.
    std::vector<const Signal*> gone;
    for (const auto& s : aired_)
        if (!needed(*s)) gone.push_back(s.get());
    if (!gone.empty()) {
        // Seats drop their plain pointers before aired_ destroys the signals, so none is left
        // dangling.
        for (Seat& seat : seats_)
            std::erase_if(seat.own, [&](const Signal* s) { return std::find(gone.begin(), gone.end(), s) != gone.end(); });
        std::erase_if(aired_, [&](const std::unique_ptr<Signal>& s) {
            return std::find(gone.begin(), gone.end(), s.get()) != gone.end();
        });
    }
    // keep_from must not be later than an end that may still be judged late, since judge_slot()
    // then asks the radio for its view at that time.
    for (const Attached& a : radios_)
        if (a.radio) a.radio->drop_views_before(keep_from);
}

}  // namespace sim
