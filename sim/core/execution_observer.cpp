#include "sim/core/execution_observer.h"

#include <algorithm>

namespace sim {

const char* to_string(SkipKind k) {
    switch (k) {
    case SkipKind::QuietLoop: return "quiet loop";
    case SkipKind::IdlePoll: return "idle poll";
    case SkipKind::RepeatedPass: return "repeated pass";
    case SkipKind::CountedWait: return "counted wait";
    case SkipKind::TickFold: return "tick fold";
    }
    return "?";
}

void ExecutionHistory::restart(std::uint64_t seq) {
    if (ring_.empty()) ring_.resize(kStart);
    head_ = size_ = 0;
    first_ = restarted_ = seq;
    skips_.clear();
}

void ExecutionHistory::drop_first() {
    if (ring_[head_].kind == Executed::Kind::Repeat) skips_.pop_front();
    head_ = (head_ + 1) & (ring_.size() - 1);
    --size_;
    ++first_;
}

const ExecutionHistory::Skip& ExecutionHistory::skip(std::uint64_t seq) const {
    return *std::lower_bound(skips_.begin(), skips_.end(), seq, [](const Skip& k, std::uint64_t s) { return k.seq < s; });
}

std::uint64_t ExecutionHistory::reach(std::uint64_t seq) const {
    std::uint64_t r = seq;
    auto it = std::lower_bound(skips_.begin(), skips_.end(), seq, [](const Skip& k, std::uint64_t s) { return k.seq < s; });
    for (; it != skips_.end(); ++it) r = std::min(r, it->reaches);
    return r;
}

void ExecutionHistory::add_repeat(SkipKind why, std::uint64_t first, std::uint64_t times, std::uint64_t at,
                                  std::uint64_t cycles) {
    const std::uint64_t reaches = reach(first), seq = end();
    Executed e;
    e.kind = Executed::Kind::Repeat;
    e.at = at;
    e.cycles = cycles;
    add(e);
    skips_.push_back({seq, first, times, reaches, why});
}

bool ExecutionHistory::keeps(std::uint64_t seq) {
    const std::uint64_t from = seq < first_ ? seq : reach(seq);
    if (from >= first_) return true;
    // Dropped since: from here on keep twice what it needed (the next such stretch and what
    // comes before it).
    if (from >= restarted_) reserve(end() - from);
    return false;
}

void ExecutionHistory::reserve(std::uint64_t n) {
    std::size_t size = ring_.size();
    while (size < kMax && size < 2 * n) size *= 2;
    if (size == ring_.size()) return;
    std::vector<Executed> bigger(size);  // in order from bigger[0]
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) & (ring_.size() - 1)];
    ring_.swap(bigger);
    head_ = 0;
}

}  // namespace sim
