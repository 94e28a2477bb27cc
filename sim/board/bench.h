// Several boards on one air: each board runs its own image on its own clock, and the
// bench keeps the clocks together. A bench of one is that board, run as it runs alone.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/radio/air.h"

namespace sim {

struct BenchBoard {
    std::string name;      // in console prefixes, trace events and radio names (NAME/spi3)
    BoardOptions options;  // power_on is the board's start on the bench
};

struct BenchOptions {
    std::vector<OutsidePacket> injections;  // outside transmitters, heard by every board
    std::vector<CarrierHold> busy;
    std::optional<double> path_loss_db;      // between two radios of one board (40 dB)
    std::optional<double> board_loss_db;     // between radios of two boards (Air::kDefaultBoardLossDb)
    struct Pair {
        std::string a, b;
        double db;
    };
    std::vector<Pair> pair_loss;             // per pair of boards, by name
    // Worker threads that run the boards of a round (0: one per core, at most one per board).
    unsigned jobs = 0;
    // How the boards are stepped, for comparing: a board runs at most this far ahead of the
    // board furthest behind (kNever: as far as the air allows; more than the longest block
    // takes at the boards' slowest clock, a few hundred microseconds on HSI), and with one
    // job the boards run last to first. The results are the same either way.
    Picos max_ahead = kNever;
    bool reverse = false;
};

class Bench {
public:
    // Throws std::invalid_argument for an empty bench, a name that is not valid_name() or
    // given twice, or one unknown or twice in a pair of pair_loss.
    explicit Bench(std::vector<BenchBoard> boards, BenchOptions options = {});
    // A board's name: letters, digits, '_' and '-', at least one (it prefixes console lines
    // and names radios NAME/spi3 on the air and in the trace).
    static bool valid_name(std::string_view name);
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    std::size_t size() const { return boards_.size(); }
    Board& board(std::size_t i) { return *boards_[i]; }
    const std::string& name(std::size_t i) const { return names_[i]; }
    std::size_t index_of(std::string_view name) const;  // size() when there is none
    Air& air();
    // The bench's clock (how far every board's output is final) and its event stream (the
    // air's records, the Rssi flag rises other boards' signals make). For a bench of one, the
    // board's own.
    Scheduler& scheduler();
    EventBus& events();

    // Runs every board to `limit` (simulated time since the bench started). A board that
    // stops early (fault, Default_Handler, endless loop ...) stays where it stopped and the
    // others go on; once every board has stopped, the run ends. Returns each board's stop.
    // `stop`, asked at each round's start (a bench of one: as its run's condition), ends the
    // run there when true: the boards still running stop with StopReason::Condition.
    std::vector<StopInfo> run_until(Picos limit, const std::function<bool()>& stop = {});
    // For a debugger on board `watch`: runs as run_until() does, but returns as soon as that
    // board's run stops short (a breakpoint, a fault ...), in the middle of a round; the
    // next call goes on from there. TimeReached when `limit` came first. The watched board
    // runs at each call, stopped before or not (a fault stops it again at once).
    StopInfo run_watching(std::size_t watch, Picos limit);
    Picos now() const;
    // The whole bench's state and the same given back (sim::Board::snapshot()): each board's,
    // the air's, the bench's clock. Throws SnapshotError for a snapshot of another bench (its
    // images, its boards) or a board's.
    Snapshot snapshot() const;
    void restore(const Snapshot& s);
    std::uint64_t image_digest() const;
    void save_state(StateWriter& w) const;
    void load_state(StateReader& r);
    // Called after each round with the time up to which every board's output is final.
    void on_round(std::function<void(Picos)> cb) { round_sinks_.push_back(std::move(cb)); }
    unsigned jobs() const;
    struct Stats {
        std::uint64_t rounds = 0, runs = 0, waits = 0;  // waits: runs left out (a board quiet to its horizon)
    };
    const Stats& stats() const { return stats_; }

private:
    class Pool;
    void round(std::size_t watch, Picos limit, StopInfo& watched);

    std::vector<std::string> names_;
    BenchOptions options_;
    Scheduler sched_;
    EventBus events_;
    std::unique_ptr<Air> air_;  // before the boards: their radios detach from it
    std::vector<std::unique_ptr<Board>> boards_;
    std::vector<StopInfo> stops_;
    std::vector<bool> stopped_;
    std::vector<std::function<void(Picos)>> round_sinks_;
    std::unique_ptr<Pool> pool_;
    Stats stats_;
    std::function<bool()> stop_;  // run_until()'s, while it runs
};

}  // namespace sim
