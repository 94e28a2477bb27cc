// The channel between radios: each transmission leaves at its radio's carrier, deviation
// and bit rate as the bit stream the radio sends, takes its time on the air, and reaches
// every other radio that listens, hears it and can decode it. Outside transmitters and
// unmodulated carriers can be put on the air for scenarios.
#pragma once
#include <cstdint>
#include <deque>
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

    // `sched` is the air's own clock (outside transmitters); a radio's transmission takes
    // its times from the radio's own scheduler.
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

    // Several boards, each on its own clock (the bench): a radio of another board hears a
    // signal's start and end `lag` later (its RSSI follows then), and receptions are judged
    // only by settle(), called once every board has reached the end of the transmission.
    void set_bench(Picos lag) { bench_ = true; lag_ = lag; }
    // Judges the transmissions that ended, in order of their end, and records them.
    void settle();
    // End of the earliest transmission still on the air (kNever: none).
    Picos next_end() const;
    // The shortest packet any radio on the air would send with its settings now: preamble,
    // sync word, the length byte or fixed payload, CRC (kNever: no radio can send).
    Picos shortest_packet() const;
    // The boards whose radios the air changed since the last call from outside every board's
    // run (settle() put a packet into a receiver, an outside signal's start or end moved a
    // radio's RSSI), in board order, each once: their runs could not see it happen.
    std::vector<unsigned> take_changed();

    void inject(OutsidePacket p);   // scheduled at p.at (now if earlier)
    void hold_carrier(CarrierHold c);

    // Strongest signal in the radio's channel now (its own excluded), or the noise floor.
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
    static constexpr unsigned kOutside = ~0u;
    struct Signal {
        std::uint64_t id = 0;
        const Rfm69* radio = nullptr;  // null for outside transmitters
        unsigned board = kOutside;     // the sender's board
        double tx_dbm = 0;             // the sender's power
        AirRecord rec;
        bool ended = false, settled = false;
        template <class IO>
        void state(IO& io) { io(id, board, tx_dbm, rec, ended, settled); }  // radio: by the air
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
    struct Attached {
        Rfm69* radio;
        unsigned board;
        std::string label;
    };

    std::uint64_t start_signal(Signal s);
    void launch(Signal s, Picos at, Picos duration);  // an outside signal from `at` on
    bool in_channel(const AirRecord& s, const Rfm69& r) const;   // some of it in the rx filter
    bool within_band(const AirRecord& s, const Rfm69& r) const;  // all of it in the rx filter
    static Picos ready_by(const AirRecord& rec);                   // latest RxReady that can take it
    rfm::RxOutcome judge(const Signal& s, const Attached& r);
    void record(Signal& s);
    void emit(const AirRecord& r) const;
    void prune();
    void notify(const Signal& s, Picos at);
    Picos clock(const Signal& s) const;
    Picos lag(const Signal& s, const Attached& r) const;
    double level_of(const Signal& s, unsigned board) const;
    const Attached* find(const Rfm69& radio) const;
    void changed(unsigned board);

    Scheduler& sched_;
    EventBus& bus_;
    TimerQueue<Launch> launches_;    // outside signals' starts
    TimerQueue<std::uint64_t> ends_;  // and ends, by signal id
    std::vector<Attached> radios_;
    double path_loss_db_ = kDefaultPathLossDb;
    double board_loss_db_ = kDefaultBoardLossDb;
    std::vector<std::pair<std::pair<unsigned, unsigned>, double>> pair_loss_;
    bool bench_ = false;
    Picos lag_ = 0;
    std::uint64_t next_id_ = 1;
    std::vector<Signal> signals_;  // on the air, and ended ones an active signal still overlaps
    std::deque<AirRecord> history_;
    std::vector<unsigned> changed_;  // for take_changed(), sorted
};

}  // namespace sim
