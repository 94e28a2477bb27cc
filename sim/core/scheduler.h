// The board's one clock: a queue of timed events. Models schedule callbacks at a
// simulated time; the CPU loop runs until the earliest one is due and fires it.
// Events at the same time fire in the order they were scheduled (deterministic); events
// with a rank fire after those, by rank. A fenced event waits until the clock's fence has
// reached its time (a bench: until nothing another board does can still come before it).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <new>
#include <queue>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/core/sim_time.h"

namespace sim {

// A move-only void() callable that keeps callables of up to 64 bytes inline: the events
// models schedule (a few pointers, a weak_ptr, a std::function) cost no allocation.
class EventCallback {
public:
    EventCallback() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, EventCallback>>>
    EventCallback(F&& f) {  // NOLINT: implicit, like std::function
        using T = std::decay_t<F>;
        if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<T>) {
            new (buf_) T(std::forward<F>(f));
            ops_ = &kOps<T, true>;
        } else {
            *reinterpret_cast<T**>(buf_) = new T(std::forward<F>(f));
            ops_ = &kOps<T, false>;
        }
    }
    EventCallback(EventCallback&& o) noexcept : ops_(o.ops_) {
        if (ops_) ops_->move(o.buf_, buf_);
        o.ops_ = nullptr;
    }
    EventCallback& operator=(EventCallback&& o) noexcept {
        if (this != &o) {
            reset();
            ops_ = o.ops_;
            if (ops_) ops_->move(o.buf_, buf_);
            o.ops_ = nullptr;
        }
        return *this;
    }
    EventCallback(const EventCallback&) = delete;
    EventCallback& operator=(const EventCallback&) = delete;
    ~EventCallback() { reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    void operator()() { ops_->call(buf_); }

private:
    static constexpr std::size_t kInline = 64;
    struct Ops {
        void (*call)(void*);
        void (*move)(void* from, void* to);  // leaves `from` destroyed
        void (*destroy)(void*);
    };
    template <typename T, bool Inline>
    static constexpr Ops kOps = {
        [](void* p) { Inline ? (*static_cast<T*>(p))() : (**static_cast<T**>(p))(); },
        [](void* from, void* to) {
            if constexpr (Inline) {
                new (to) T(std::move(*static_cast<T*>(from)));
                static_cast<T*>(from)->~T();
            } else {
                *static_cast<T**>(to) = *static_cast<T**>(from);
            }
        },
        [](void* p) {
            if constexpr (Inline) static_cast<T*>(p)->~T();
            else delete *static_cast<T**>(p);
        },
    };
    void reset() {
        if (ops_) ops_->destroy(buf_);
        ops_ = nullptr;
    }

    alignas(std::max_align_t) unsigned char buf_[kInline];
    const Ops* ops_ = nullptr;
};

// A model whose own events repeat (a timer's reloads): it can move them, and the time base
// they follow, on by a span, as if the span had passed with them firing as they always do.
// The fast-forward unit uses this to skip whole spans after which the board is as before.
class Repeating {
public:
    // Whether moving on by `by` gives exactly what letting the time pass gives.
    virtual bool can_shift(Picos by) const = 0;
    virtual void shift(Picos by) = 0;

protected:
    ~Repeating() = default;
};

// How an event is ordered among those of its time, and whether it waits for the fence.
struct EventOrder {
    // 0: in scheduling order, before every ranked event of its time; else after those,
    // lower ranks first (the same rank in scheduling order).
    std::uint64_t rank = 0;
    bool fenced = false;
};

class Scheduler {
public:
    using Callback = EventCallback;
    using Id = std::uint64_t;
    struct Pending {
        Picos when;
        Repeating* owner;
        bool operator==(const Pending&) const = default;
    };
    using Order = EventOrder;

    Picos now() const { return now_; }

    // A pending event's time and its place among events of the same time (scheduling order).
    struct Due {
        Picos when;
        std::uint64_t seq;
    };
    Due due(Id id) const {
        const auto slot = static_cast<std::uint32_t>(id);
        return {whens_[slot], seqs_[slot]};
    }

    // Schedules cb at time `when` (an earlier time means now). Returns an id for cancel().
    // `owner`: the model that can move the event on (Repeating), if any.
    Id at(Picos when, Callback cb, Repeating* owner = nullptr) { return push(when, std::move(cb), owner, Order{}); }
    Id at(Picos when, Callback cb, Order order) { return push(when, std::move(cb), nullptr, order); }
    Id after(Picos delay, Callback cb) { return at(now_ + delay, std::move(cb)); }
    // Cancels a pending event; cancelling a fired or unknown id does nothing.
    void cancel(Id id);
    // Whether the event is still to fire (false once it fired or was cancelled).
    bool scheduled(Id id) const {
        const auto slot = static_cast<std::uint32_t>(id);
        return slot < gens_.size() && gens_[slot] == static_cast<std::uint32_t>(id >> 32);
    }

    // Time of the earliest pending event, or kNever (asked at every block: the top at once
    // when it is live).
    Picos next_due() {
        if (!queue_.empty() && live(queue_.top())) return queue_.top().when;
        drop_cancelled();
        return queue_.empty() ? kNever : queue_.top().when;
    }
    // Time of the earliest pending event no Repeating model owns (that does not move on with
    // a fold of its ticks), or kNever.
    Picos next_fixed() const;
    // Number of events scheduled and not yet fired or cancelled.
    std::size_t pending() const { return gens_.size() - free_.size(); }
    // An order-independent digest of the times of the pending events: equal digests mean
    // (up to a hash collision) the same set of pending times.
    std::uint64_t pending_times() const;
    // The pending events, earliest first (ties in scheduling order).
    void pending_list(std::vector<Pending>& out) const;

    // Advances the clock to t (never backwards), firing every event due by then in order;
    // each fires with now() equal to its own time. A fenced event later than the fence
    // stops it there: neither it nor anything after it fires, and the clock stays before it.
    void advance_to(Picos t);

    // Fenced events up to `t` may fire (kNever, the default: every one).
    void set_fence(Picos t) { fence_ = t; }
    Picos fence() const { return fence_; }
    // The earliest pending fenced event later than the fence (kNever: none): the clock may
    // not reach it yet.
    Picos next_fenced();
    // Fenced events fired so far.
    std::uint64_t fenced_fired() const { return fenced_fired_; }
    // Events fired so far.
    std::uint64_t fired() const { return fired_; }

    // Snapshots. The clock and the scheduling order; restore() drops every pending event
    // (each owner's timer arms its own again from its saved state, restore_at()) and puts
    // the clock and the order where they were, so a restored run orders its events as the
    // saved one would have.
    struct Clock {
        Picos now = 0;
        std::uint64_t seq = 0;
    };
    Clock clock() const { return {now_, seq_}; }
    void restore(const Clock& c);
    // An event at `when` in the place `seq` gave it when it was first scheduled (its rank
    // and fence as they were: the owner knows them).
    Id restore_at(Picos when, std::uint64_t seq, Callback cb, Repeating* owner = nullptr, Order order = {});

    // Moves the clock forward without firing anything (the CPU loop accounts executed
    // cycles this way between events; it never moves past next_due()).
    void set_now(Picos t) { if (t > now_) now_ = t; }

private:
    // An id is a slot (low 32 bits) and that slot's generation when it was handed out;
    // the slot's generation moves on when the event fires or is cancelled, so a stale id
    // matches nothing. Slots are reused: no allocation per event once the queue is warm.
    struct Entry {
        Picos when;
        std::uint64_t rank;
        std::uint64_t seq;  // scheduling order, for ties
        std::uint32_t slot, gen;
        Callback cb;
        Repeating* owner;
        bool fenced;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            if (a.when != b.when) return a.when > b.when;
            return a.rank != b.rank ? a.rank > b.rank : a.seq > b.seq;
        }
    };
    Id push(Picos when, Callback cb, Repeating* owner, Order order);
    bool live(const Entry& e) const { return gens_[e.slot] == e.gen; }
    void release(std::uint32_t slot);
    void drop_cancelled();

    Picos now_ = 0;
    std::uint64_t seq_ = 0;
    // A heap whose entries can be walked (pending_times()).
    struct Queue : std::priority_queue<Entry, std::vector<Entry>, Later> {
        const std::vector<Entry>& entries() const { return c; }
    };
    Queue queue_;
    std::vector<std::uint32_t> gens_;
    std::vector<std::uint32_t> free_;
    // Fenced events still pending or not yet found fired/cancelled: (time, id).
    std::vector<std::pair<Picos, Id>> fenced_;
    Picos fence_ = kNever;
    std::uint64_t fenced_fired_ = 0, fired_ = 0;
    std::vector<Picos> whens_;          // by slot: the pending event's time and order
    std::vector<std::uint64_t> seqs_;
};

// One scheduled callback owned by its holder: destroying the timer, or arming it again,
// cancels what it had pending, so a model's callbacks never outlive the model. Movable,
// not copyable. Destroying or re-arming it from inside its own callback is safe (the
// event has fired by then). A timer must not outlive its scheduler.
class Timer {
public:
    Timer() = default;
    explicit Timer(Scheduler& sched) : sched_(&sched) {}
    Timer(Timer&& o) noexcept : sched_(o.sched_), id_(std::exchange(o.id_, 0)) {}
    Timer& operator=(Timer&& o) noexcept {
        if (this != &o) {
            cancel();
            sched_ = o.sched_;
            id_ = std::exchange(o.id_, 0);
        }
        return *this;
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }

    // Fires cb at `when` (an earlier time means now) or `delay` from now, in place of any
    // pending callback.
    void at(Picos when, Scheduler::Callback cb, Repeating* owner = nullptr) {
        cancel();
        id_ = sched_->at(when, std::move(cb), owner);
    }
    void at(Picos when, Scheduler::Callback cb, Scheduler::Order order) {
        cancel();
        id_ = sched_->at(when, std::move(cb), order);
    }
    void after(Picos delay, Scheduler::Callback cb, Scheduler::Order order = {}) {
        at(sched_->now() + delay, std::move(cb), order);
    }
    void cancel() {
        if (id_ != 0) sched_->cancel(std::exchange(id_, 0));
    }
    bool pending() const { return id_ != 0 && sched_->scheduled(id_); }
    // The pending event's time and order (pending() only).
    Scheduler::Due due() const { return sched_->due(id_); }
    // A snapshot's event armed again (Scheduler::restore_at).
    void restore(Picos when, std::uint64_t seq, Scheduler::Callback cb, Repeating* owner = nullptr,
                 Scheduler::Order order = {}) {
        cancel();
        id_ = sched_->restore_at(when, seq, std::move(cb), owner, order);
    }
    Scheduler::Id id() const { return id_; }

private:
    Scheduler* sched_ = nullptr;
    Scheduler::Id id_ = 0;
};

// Owned callbacks of which any number may be pending at once: all still pending are
// cancelled by clear() and when the group is destroyed. Fired ones are dropped as the
// group grows (at most twice the pending ones are kept, plus a few).
class TimerGroup {
public:
    explicit TimerGroup(Scheduler& sched) : sched_(&sched) {}

    void at(Picos when, Scheduler::Callback cb, Scheduler::Order order = {}) {
        if (timers_.size() >= 2 * kept_ + 16) {
            std::erase_if(timers_, [](const Timer& t) { return !t.pending(); });
            kept_ = timers_.size();
        }
        timers_.emplace_back(*sched_).at(when, std::move(cb), order);
    }
    void after(Picos delay, Scheduler::Callback cb, Scheduler::Order order = {}) {
        at(sched_->now() + delay, std::move(cb), order);
    }
    void clear() {
        timers_.clear();
        kept_ = 0;
    }

private:
    Scheduler* sched_;
    std::vector<Timer> timers_;
    std::size_t kept_ = 0;
};

// Owned events that carry data: any number pending at once, each calling the queue's one
// `fire` with its data at its time; clear() and the queue's end cancel those still pending.
// Its pending events (time, order, data) go into snapshots and are armed again from them,
// which closures could not be: a model keeps what an event needs as data here.
template <typename D>
class TimerQueue {
public:
    using Fire = std::function<void(D&)>;
    // `order`: how an event of that data is ordered among those of its time (Scheduler::Order).
    using OrderOf = std::function<Scheduler::Order(const D&)>;
    TimerQueue(Scheduler& sched, Fire fire, OrderOf order = {})
        : sched_(&sched), fire_(std::move(fire)), order_(std::move(order)) {}
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    void at(Picos when, D data) { arm(items_.emplace(items_.end(), Item{Timer(*sched_), std::move(data)}), when); }
    void after(Picos delay, D data) { at(sched_->now() + delay, std::move(data)); }
    void clear() { items_.clear(); }
    bool empty() const { return items_.empty(); }

    // Snapshots: each pending event's time, order and data (D plain, or with state(io)).
    template <class IO>
    void state(IO& io) {
        if constexpr (IO::kLoading) {
            items_.clear();
            // Each a list node and an entry of the scheduler's queue.
            const std::uint32_t n = io.count(sizeof(Picos) + sizeof(std::uint64_t), sizeof(Item) + 64);
            for (std::uint32_t i = 0; i < n; ++i) {
                Picos when = 0;
                std::uint64_t seq = 0;
                D data{};
                io(when, seq, data);
                arm(items_.emplace(items_.end(), Item{Timer(*sched_), std::move(data)}), when, &seq);
            }
        } else {
            io(static_cast<std::uint32_t>(items_.size()));
            for (Item& it : items_) {
                const Scheduler::Due d = it.timer.due();
                io(d.when, d.seq, it.data);
            }
        }
    }

private:
    struct Item {
        Timer timer;
        D data;
    };
    using Iter = typename std::list<Item>::iterator;
    void arm(Iter it, Picos when, const std::uint64_t* seq = nullptr) {
        auto cb = [this, it] {
            D data = std::move(it->data);
            items_.erase(it);
            fire_(data);
        };
        const Scheduler::Order order = order_ ? order_(it->data) : Scheduler::Order{};
        if (seq) it->timer.restore(when, *seq, std::move(cb), nullptr, order);
        else it->timer.at(when, std::move(cb), order);
    }

    Scheduler* sched_;
    Fire fire_;
    OrderOf order_;
    std::list<Item> items_;  // pending, in the order they were armed
};

}  // namespace sim
