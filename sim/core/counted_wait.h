// The fast-forward's detector of counted waits (fast_forward.h): effectful passes that
// repeat but for one counter moving by 1 each pass (`wait_for` counting 8,000,000 register
// reads down), skipped in closed form up to the pass before the last once counted::prove
// (counter_proof.h) shows the counter feeds nothing but its own loop test. Its proof is
// also what the tick fold needs (tick_fold.h).
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/core/pass_record.h"

namespace sim::ff {

class CountedWait {
public:
    explicit CountedWait(Context& ctx) : ctx_(ctx) {}

    // The proof of the latest counted wait, for the fold.
    struct Proof {
        bool ok = false;
        std::uint32_t anchor = ~0u;
        counted::Source source;
        std::int64_t step = 0, test_offset = 0;
    };

    // Counting starts: the blocks, accesses and events observers take are kept per pass.
    void start();
    void reset();
    bool counting() const { return stage_ == Stage::Counting; }
    // An entry of the pass anchor while counting (`far`: the next event is far enough for
    // a skip to be worth it).
    void boundary(const Entry& e, bool far, Verdict& v);
    // Every block of a pass while counting (not a handler's), and every effectful access.
    void block(const Entry& e) {
        if (path_.size() >= kLogMax) reset();
        else path_.push_back({e.addr, e.size});
    }
    void access(const Access& a) {
        if (!counting()) return;
        if (log_.size() >= kLogMax) reset();
        else log_.push_back(a);
    }
    // The latest block did not run (the CPU stopped at its entry): it is entered again.
    void not_run() {
        if (counting() && !path_.empty()) path_.pop_back();
    }
    const Proof& proof() const { return proof_; }
    const std::vector<counted::Block>& path() const { return path_; }
    // The events observers took in the pass running now (EventBus::tap).
    std::vector<Event>& events() { return events_; }
    bool too_many_events() const { return events_.size() > kEventsMax; }
    // A fold skipped whole spans: the passes seen before are no reference.
    void skipped_over();

private:
    enum class Stage {
        Off,       // no passes followed
        Counting,  // the anchor's passes are kept, to find a counter
    };
    static constexpr std::size_t kLogMax = 256, kEventsMax = 512;
    // A boundary, with the pass that ended there.
    struct Snap {
        PassRecord rec;  // the registers (all), mark and live SRAM
        std::uint64_t external, times, taken;
        std::size_t pending;
        Picos due;
        std::vector<Access> log;
        std::vector<counted::Block> path;
        std::uint64_t period = 0;  // cycles since the snap before
    };
    bool groups_repeat(const Entry& e, std::uint64_t period, std::uint64_t unit, bool& before) const;

    Context& ctx_;
    Stage stage_ = Stage::Off;
    std::vector<Access> log_;
    std::vector<counted::Block> path_;
    std::deque<Snap> snaps_;
    // Observed passes: the events of the pass running now, of the latest passes (newest
    // last), and how many each took.
    std::vector<Event> events_;
    std::deque<std::vector<Event>> events_hist_;
    std::uint64_t run_ = 0, taken_ = 0;  // passes in a row like the one before; the events each took
    Proof proof_;
};

}  // namespace sim::ff
