// The channel between radios: each transmission leaves at its radio's carrier, deviation
// and bit rate as the bit stream the radio sends, takes its time on the air, and reaches
// every other radio that listens, hears it and can decode it. Outside transmitters and
// unmodulated carriers can be put on the air for scenarios.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/events.h"
#include "sim/core/scheduler.h"
#include "sim/core/sim_time.h"
#include "sim/radio/packet.h"
#include "sim/radio/rfm69.h"

namespace sim {

// A packet from a transmitter outside the board (--inject). The defaults are the board's
// own link settings, from their register values: RegFrf 0xD90000 (868 MHz), RegBitrate
// 0x0D0D, RegFdev 0x02E1 (737 steps), 3 preamble bytes, sync word 0x2D 0xD4.
struct OutsidePacket {
    std::string name = "outside";          // sender in the trace
    Picos at = 0;                          // start of the preamble
    double carrier_hz = 0xD90000 * rfm::kFstepHz;
    double bitrate = rfm::kFxoscHz / double{0x0D0D};
    double fdev_hz = 0x02E1 * rfm::kFstepHz;
    unsigned modulation = 0;               // 0 FSK, 1 OOK (RegDataModul bits 4:3)
    double level_dbm = -60;                // signal level at every radio of the board
    unsigned preamble = 3;                 // bytes of 0xAA
    std::vector<std::uint8_t> sync{0x2D, 0xD4};
    // The message after the sync word: in variable-length format the length byte first, so
    // any length byte can be sent. The CRC is appended as chosen; whitening covers the
    // message and CRC. With raw set, bytes is the whole stream on the air and nothing
    // (preamble, sync, CRC, whitening) is added.
    std::vector<std::uint8_t> bytes;
    rfm::CrcMode crc = rfm::CrcMode::Good;
    bool whitening = false;
    bool raw = false;
};

// The channel held busy by a carrier without data (--channel-busy): RSSI rises, packets
// heard with it collide.
struct CarrierHold {
    std::string name = "carrier";
    Picos at = 0;
    Picos duration = 0;
    double carrier_hz = 0xD90000 * rfm::kFstepHz;
    double level_dbm = -60;
};

class Air : public Stateful {
public:
    // Model choices for the receivers' physics.
    static constexpr double kDefaultPathLossDb = 40;   // between two radios of the board
    static constexpr double kSensitivityDbm = -100;    // weaker signals are not decoded
    static constexpr double kBitrateTolerance = 0.065;  // |rx/tx - 1| the receiver follows: 6.5 %
    static constexpr double kDeviationFactor = 2;      // tx deviation within rx / 2 .. rx * 2
    static constexpr std::size_t kHistory = 256;       // records kept

    static constexpr double kDefaultBoardLossDb = 60;  // between radios of different boards

    // `sched` is the air's own clock (outside transmitters on one board; a bench's time);
    // a radio's transmission takes its times from the radio's own scheduler.
    Air(Scheduler& sched, EventBus& bus);
    Air(const Air&) = delete;
    Air& operator=(const Air&) = delete;
    ~Air();

    // The radio sends and receives through this air (radios are detached when destroyed).
    // `board` places it (path loss between boards); `label` names it in the records.
    void attach(Rfm69& radio) { attach(radio, 0, radio.name()); }
    void attach(Rfm69& radio, unsigned board, std::string label);
    void detach(Rfm69& radio);

    // Geometry: the loss between two radios of one board (today's default 40 dB), the
    // default between two boards, and per pair of boards.
    void set_path_loss_db(double db) { path_loss_db_ = db; }
    double path_loss_db() const { return path_loss_db_; }
    void set_board_loss_db(double db) { board_loss_db_ = db; }
    void set_pair_loss_db(unsigned a, unsigned b, double db);
    double loss_db(unsigned a, unsigned b) const;

    // Several boards, each on its own clock (a bench, sim/board/bench.h), set before the
    // radios attach. A board's runs change only its own radios and what it keeps for the
    // others; publish(), between runs, makes what it did known to them, at the true times:
    // - a transmission's end is judged by each receiver at that time on its own clock (a
    //   fenced event, ranked after the board's own events of that time), or, when that
    //   board has gone past it, by the state it was in then (a transmission it could take
    //   ends later than any board runs ahead: Bench);
    // - a radio's RSSI follows every other board's and every outside signal's start and
    //   end at its time, brought in before the RSSI is read or its settings change (those
    //   are fenced), its Rssi flag's rises given on the air's event stream.
    // The radios of one board hear each other at once, as on a single board.
    void set_bench() { bench_ = true; }
    bool bench() const { return bench_; }
    // Between runs, for a bench. The earliest time board b's radios could start or end a
    // carrier when its firmware cannot touch them before `quiet` (Rfm69::earliest_change).
    Picos earliest_change(unsigned board, Picos quiet) const;
    // The shortest transmission any radio of board b could take a packet from.
    Picos shortest_take(unsigned board) const;
    // Makes what every board did in its last run known to the others, board by board.
    void publish();
    // Board b's radios' RSSI follows the others up to `upto` (b has gone past it and nothing
    // another board does can still come before it).
    void follow_to(unsigned board, Picos upto);
    // Board b stopped for good (a fault): it takes what ends from now on as it stands.
    void stopped(unsigned board);
    // Gives, in time order, the records of transmissions judged by every receiver and the
    // Rssi flag rises (kind::radio_flag, with the board's name) up to `upto` (exclusive);
    // then drops what no radio needs any more, and the receiver states judged by before
    // `keep_from` (no transmission still to be judged by its state ends before it).
    void emit_until(Picos upto, Picos keep_from);

    void inject(OutsidePacket p);   // scheduled at p.at (now if earlier)
    void hold_carrier(CarrierHold c);

    // Strongest signal in the radio's channel now (its own excluded), or the noise floor.
    // On a bench: other boards' signals and outside ones as they are before their changes
    // at this time.
    double level_at(const Rfm69& radio) const;

    // Transmissions that have ended, oldest first (the last kHistory).
    const std::deque<AirRecord>& history() const { return history_; }

    // For a sending radio: its stream starts now; finish() ends it (early: cut short).
    std::uint64_t begin(Rfm69& sender, std::vector<std::uint8_t> bytes);
    void finish(std::uint64_t id);

    // Snapshots: the signals on the air, the history, the outside signals still to come.
    // The radios attached and the geometry are wiring and stay.
    void save(StateWriter& w) const override { const_cast<Air&>(*this).state(w); }
    void load(StateReader& r) override { state(r); }

private:
    friend class Rfm69;  // follow(), rise()
    static constexpr unsigned kOutside = ~0u;
    struct Attached {
        Rfm69* radio;
        unsigned board;
        std::string label;
    };
    struct Signal {
        std::uint64_t id = 0;
        const Rfm69* radio = nullptr;  // null for outside transmitters
        unsigned board = kOutside;     // the sender's board
        double tx_dbm = 0;             // the sender's power
        AirRecord rec;
        bool ended = false, settled = false;
        // On a bench: its sender's board sees its end at once (own_*), the others once it is
        // published (rec). Per receiver (rec.rx's order): judged yet, its judgement pending.
        bool published = false, own_ended = false, emitted = false;
        Picos own_end = kNever;
        std::size_t own_nbits = 0;
        std::vector<std::size_t> receivers;  // into radios_
        std::vector<char> judged;
        std::vector<Timer> judges;           // by the air (state_judges)
        template <class IO>
        void state(IO& io) {  // radio: by the air
            io(id, board, tx_dbm, rec, ended, settled, published, own_ended, emitted, own_end, own_nbits, receivers, judged);
        }
    };
    // A bench's board: what its radios did in the run under way, for publish().
    struct Seat {
        std::string name;
        std::vector<std::unique_ptr<Signal>> started;
        std::vector<Signal*> own;    // its transmissions the others may still need
        std::vector<Signal*> ended;  // ended or cut in this run
        struct Rise {
            Picos at;
            std::string radio;
            template <class IO>
            void state(IO& io) { io(at, radio); }
        };
        std::vector<Rise> rises;     // Rssi flag rises brought in by catch-ups
        std::uint64_t sent = 0;
        bool stopped = false;        // its clock stands: it judges by the state it stopped in
    };
    // An outside signal still to start (no radio sends it).
    struct Launch {
        Signal s;
        Picos duration = 0;
        template <class IO>
        void state(IO& io) { io(s, duration); }
    };
    template <class IO>
    void state(IO& io);
    template <class IO>
    void bench_state(IO& io);

    std::uint64_t start_signal(Signal s);
    void launch(Signal s, Picos at, Picos duration);  // an outside signal from `at` on
    bool in_channel(const AirRecord& s, double carrier_hz, double rx_bw_hz) const;  // some of it in the rx filter
    bool within_band(const AirRecord& s, double carrier_hz, double rx_bw_hz) const;  // all of it in the rx filter
    static Picos ready_by(const AirRecord& rec);                   // latest RxReady that can take it
    // What the receiver in state `v` makes of the transmission; `live`: it is in that state
    // now, and a packet it decodes goes into its FIFO.
    rfm::RxOutcome judge(const Signal& s, const Attached& r, const rfm::RxView& v, bool live);
    void record(Signal& s);
    void emit(const AirRecord& r) const;
    void prune();
    void notify(const Signal& s, Picos at);
    Picos clock(const Signal& s) const;
    double level_of(const Signal& s, unsigned board) const;
    const Attached* find(const Rfm69& radio) const;

    // A bench.
    std::uint64_t begin_bench(Rfm69& sender, const Attached* me, Signal s);
    void finish_bench(const Attached& me, std::uint64_t id);
    void air_known(std::unique_ptr<Signal> s);  // an outside signal: known to every board at once
    void expect(Signal& s, std::size_t slot, Picos end);  // the receiver's judgement at `end`
    void judge_slot(Signal& s, std::size_t slot, bool live);
    void add_receivers(Signal& s);
    // Signals as board b sees them: its own at once, the others' as published.
    template <class F>
    void for_signals(unsigned board, F&& f) const;
    Picos end_for(const Signal& s, unsigned board) const;
    std::size_t nbits_for(const Signal& s, unsigned board) const;
    // The strongest level in the radio's channel at `at`, the others' changes at `at` done
    // (`after`) or not yet.
    double level_bench(const Attached& r, Picos at, bool after) const;
    void follow(Rfm69& radio, Picos from, Picos to);  // Rfm69::catch_up()
    void rise(const Rfm69& radio, Picos at);          // its Rssi flag rose in a catch-up
    std::uint64_t rank(const Signal& s) const;        // order of judgements ending at once

    Scheduler& sched_;
    EventBus& bus_;
    TimerQueue<Launch> launches_;    // outside signals' starts
    TimerQueue<std::uint64_t> ends_;  // and ends, by signal id
    std::vector<Attached> radios_;
    // Per board, its radios' places in radios_ in that order (the bench asks for each board's
    // every round: a walk over every board's radios made rounds grow with the square).
    std::vector<std::vector<std::size_t>> of_board_;
    void index_boards();
    double path_loss_db_ = kDefaultPathLossDb;
    double board_loss_db_ = kDefaultBoardLossDb;
    std::vector<std::pair<std::pair<unsigned, unsigned>, double>> pair_loss_;
    bool bench_ = false;
    std::uint64_t next_id_ = 1;
    std::vector<Signal> signals_;  // on the air, and ended ones an active signal still overlaps
    std::deque<AirRecord> history_;
    // A bench: the signals every board knows of (published, and outside ones), per board
    // what it did in its run.
    std::vector<std::unique_ptr<Signal>> aired_;
    std::vector<Seat> seats_;
};

}  // namespace sim
