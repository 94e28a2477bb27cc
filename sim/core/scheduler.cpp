/*
 * Keeps timed callbacks in a queue and runs them in order as the clock advances. An event's id
 * pairs a slot with that slot's generation; releasing the slot bumps the generation, so cancelling
 * leaves a dead entry in the queue that later walks skip and advance_to() pops. Fenced events are
 * also listed apart, and the clock does not pass one that lies beyond the fence.
 */
#include "sim/core/scheduler.h"

#include <algorithm>

namespace sim {

Scheduler::Id Scheduler::push(Picos when, Callback cb, Repeating* owner, Order order) {
    return restore_at(when, seq_++, std::move(cb), owner, order);
}

Scheduler::Id Scheduler::restore_at(Picos when, std::uint64_t seq, Callback cb, Repeating* owner, Order order) {
    std::uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(gens_.size());
        gens_.push_back(1);
        whens_.push_back(0);
        seqs_.push_back(0);
    }
    const std::uint32_t gen = gens_[slot];
    // A time already past becomes now, so the clock never runs backwards.
    if (when < now_) when = now_;
    whens_[slot] = when;
    seqs_[slot] = seq;
    queue_.push(Entry{when, order.rank, seq, slot, gen, std::move(cb), owner, order.fenced});
    // Slot 3 in generation 2 gives 0x2'0000'0003.
    const Id id = (static_cast<Id>(gen) << 32) | slot;
    if (order.fenced) fenced_.emplace_back(when, id);
    return id;
}

void Scheduler::restore(const Clock& c) {
    // Only live entries are released: a cancelled one's slot is already free, and freeing it twice
    // would hand it to two events.
    for (const Entry& e : queue_.entries())
        if (live(e)) release(e.slot);
    queue_ = Queue{};
    now_ = c.now;
    seq_ = c.seq;
}

void Scheduler::release(std::uint32_t slot) {
    if (++gens_[slot] == 0) gens_[slot] = 1;  // 0 never names a live event
    free_.push_back(slot);
}

void Scheduler::cancel(Id id) {
    const auto slot = static_cast<std::uint32_t>(id);
    const auto gen = static_cast<std::uint32_t>(id >> 32);
    if (slot < gens_.size() && gen != 0 && gens_[slot] == gen) release(slot);
}

void Scheduler::drop_cancelled() {
    while (!queue_.empty() && !live(queue_.top())) queue_.pop();
}

std::uint64_t Scheduler::pending_times() const {
    std::uint64_t sum = 0;
    for (const Entry& e : queue_.entries()) {
        if (!live(e)) continue;
        std::uint64_t h = e.when + 0x9E37'79B9'7F4A'7C15ull;  // splitmix64 of the time
        h = (h ^ (h >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
        h = (h ^ (h >> 27)) * 0x94D0'49BB'1331'11EBull;
        // A sum does not depend on the queue's internal order, and equal times do not cancel out
        // as they would with xor.
        sum += h ^ (h >> 31);
    }
    return sum;
}

void Scheduler::pending_list(std::vector<Pending>& out) const {
    std::vector<const Entry*> live_entries;
    for (const Entry& e : queue_.entries())
        if (live(e)) live_entries.push_back(&e);
    std::sort(live_entries.begin(), live_entries.end(),
              [](const Entry* a, const Entry* b) { return Later{}(*b, *a); });
    out.clear();
    for (const Entry* e : live_entries) out.push_back({e->when, e->owner});
}

Picos Scheduler::next_fenced() {
    if (fenced_.empty()) return kNever;
    // Fired and cancelled events leave this list only here.
    std::erase_if(fenced_, [this](const std::pair<Picos, Id>& f) { return !scheduled(f.second); });
    Picos t = kNever;
    for (const auto& [when, id] : fenced_)
        if (when > fence_ && when < t) t = when;
    return t;
}

Picos Scheduler::next_fixed() const {
    Picos t = kNever;
    for (const Entry& e : queue_.entries())
        if (live(e) && !e.owner && e.when < t) t = e.when;
    return t;
}


void Scheduler::advance_to(Picos t) {
    for (;;) {
        drop_cancelled();
        if (queue_.empty() || queue_.top().when > t) break;
        if (queue_.top().fenced && queue_.top().when > fence_) return;  // the clock stays before it
        Entry e = std::move(const_cast<Entry&>(queue_.top()));
        queue_.pop();
        // Released before the callback runs, so cancelling its own id there does nothing and the
        // slot can be reused.
        release(e.slot);
        if (e.when > now_) now_ = e.when;
        ++fired_;
        if (e.fenced) ++fenced_fired_;
        e.cb();
    }
    // Running to kNever leaves the clock at the last event.
    if (t > now_ && t != kNever) now_ = t;
}

}  // namespace sim
