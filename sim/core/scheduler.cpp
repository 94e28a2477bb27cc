#include "sim/core/scheduler.h"

namespace sim {

Scheduler::Id Scheduler::at(Picos when, Callback cb) {
    const Id id = next_id_++;
    pending_.insert(id);
    queue_.push(Entry{when < now_ ? now_ : when, id, std::move(cb)});
    return id;
}

void Scheduler::cancel(Id id) {
    if (pending_.erase(id) != 0) cancelled_.insert(id);
}

void Scheduler::drop_cancelled() {
    while (!queue_.empty() && !cancelled_.empty()) {
        auto it = cancelled_.find(queue_.top().id);
        if (it == cancelled_.end()) break;
        cancelled_.erase(it);
        queue_.pop();
    }
}

Picos Scheduler::next_due() {
    drop_cancelled();
    return queue_.empty() ? kNever : queue_.top().when;
}

void Scheduler::advance_to(Picos t) {
    for (;;) {
        drop_cancelled();
        if (queue_.empty() || queue_.top().when > t) break;
        Entry e = std::move(const_cast<Entry&>(queue_.top()));
        queue_.pop();
        pending_.erase(e.id);
        if (e.when > now_) now_ = e.when;
        e.cb();
    }
    if (t > now_ && t != kNever) now_ = t;
}

}  // namespace sim
