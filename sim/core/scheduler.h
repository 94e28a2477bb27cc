// The board's one clock: a queue of timed events. Models schedule callbacks at a
// simulated time; the CPU loop runs until the earliest one is due and fires it.
// Events at the same time fire in the order they were scheduled (deterministic).
#pragma once
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "sim/core/sim_time.h"

namespace sim {

class Scheduler {
public:
    using Callback = std::function<void()>;
    using Id = std::uint64_t;

    Picos now() const { return now_; }

    // Schedules cb at time `when` (an earlier time means now). Returns an id for cancel().
    Id at(Picos when, Callback cb);
    Id after(Picos delay, Callback cb) { return at(now_ + delay, std::move(cb)); }
    // Cancels a pending event; cancelling a fired or unknown id does nothing.
    void cancel(Id id);

    // Time of the earliest pending event, or kNever.
    Picos next_due();

    // Advances the clock to t (never backwards), firing every event due by then in order;
    // each fires with now() equal to its own time.
    void advance_to(Picos t);

    // Moves the clock forward without firing anything (the CPU loop accounts executed
    // cycles this way between events; it never moves past next_due()).
    void set_now(Picos t) { if (t > now_) now_ = t; }

private:
    // An id is a slot (low 32 bits) and that slot's generation when it was handed out;
    // the slot's generation moves on when the event fires or is cancelled, so a stale id
    // matches nothing. Slots are reused: no allocation per event once the queue is warm.
    struct Entry {
        Picos when;
        std::uint64_t seq;  // scheduling order, for ties
        std::uint32_t slot, gen;
        Callback cb;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.when != b.when ? a.when > b.when : a.seq > b.seq;
        }
    };
    bool live(const Entry& e) const { return gens_[e.slot] == e.gen; }
    void release(std::uint32_t slot);
    void drop_cancelled();

    Picos now_ = 0;
    std::uint64_t seq_ = 0;
    std::priority_queue<Entry, std::vector<Entry>, Later> queue_;
    std::vector<std::uint32_t> gens_;
    std::vector<std::uint32_t> free_;
};

}  // namespace sim
