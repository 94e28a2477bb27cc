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
    if (distinct_.empty()) {
        distinct_.emplace_back();  // code 0: a free slot
        index_afresh(kFirstSlotBits);
    }
    head_ = size_ = 0;
    first_ = restarted_ = seq;
    next_at_ = 0;
    moved_.clear();
}

void ExecutionHistory::index_afresh(unsigned bits) {
    slot_bits_ = bits;
    slots_.assign(std::size_t{1} << bits, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t c = 1; c < distinct_.size(); ++c) {
        std::size_t i = slot_of(distinct_[c], distinct_[c].at);
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = static_cast<std::uint16_t>(c);
    }
}

std::uint16_t ExecutionHistory::code_after(const Executed& e, std::uint64_t at, std::size_t i) {
    const std::size_t mask = slots_.size() - 1;
    for (; slots_[i] != 0; i = (i + 1) & mask)
        if (is(distinct_[slots_[i]], e, at)) return slots_[i];
    if (distinct_.size() > kMaxDistinct) {
        // Full (code that runs ever new ways): the table and the ring start afresh, and no
        // skip repeats what came before.
        distinct_.resize(1);
        index_afresh(kFirstSlotBits);
        latest_.fill(0);
        restart(end());
        return code_of(e, at);
    }
    const auto code = static_cast<std::uint16_t>(distinct_.size());
    distinct_.emplace_back(e).at = at;
    slots_[i] = code;
    if (2 * distinct_.size() > slots_.size()) index_afresh(slot_bits_ + 1);
    return code;
}

void ExecutionHistory::drop_first() {
    while (!moved_.empty() && moved_.front().seq <= first_) moved_.pop_front();
    head_ = (head_ + 1) & (ring_.size() - 1);
    --size_;
    ++first_;
}

std::uint64_t ExecutionHistory::at(std::uint64_t seq) const {
    // Back from where the latest record ended: each began its cycles before its end, and the
    // one before it ended there, or where it moved from.
    std::uint64_t t = next_at_;
    auto moved = moved_.rbegin();
    for (std::uint64_t s = end(); s-- > seq;) {
        t -= entry(s).cycles;
        while (moved != moved_.rend() && moved->seq > s) ++moved;
        if (moved != moved_.rend() && moved->seq == s && s != seq) t -= moved->by;
    }
    return t;
}

std::uint64_t ExecutionHistory::reach(std::uint64_t seq) const {
    std::uint64_t r = seq;
    for (std::uint64_t s = seq; s < end(); ++s) {
        const Executed& d = entry(s);
        if (d.kind == Executed::Kind::Repeat) r = std::min(r, s - d.next);
    }
    return r;
}

void ExecutionHistory::add_repeat(std::uint64_t first, std::uint64_t times, std::uint64_t at, std::uint64_t cycles) {
    const std::uint64_t seq = end();
    Executed d;
    d.kind = Executed::Kind::Repeat;
    d.cycles = cycles;
    d.addr = static_cast<std::uint32_t>(seq - first);  // kept: within the ring
    d.next = static_cast<std::uint32_t>(seq - reach(first));
    put(code_of(d, times), at, cycles);
}

bool ExecutionHistory::keeps(std::uint64_t seq) {
    const std::uint64_t from = seq < first_ ? seq : reach(seq);
    if (from >= first_) return true;
    // Dropped since: from here on keep twice what it needed (the next such stretch and what
    // comes before it).
    if (from >= restarted_) reserve(2 * (end() - from));
    return false;
}

void ExecutionHistory::reserve(std::uint64_t n) {
    std::size_t size = ring_.size();
    while (size < kMax && size < n) size *= 2;
    if (size == ring_.size()) return;
    std::vector<std::uint16_t> bigger(size);  // in order from bigger[0]
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) & (ring_.size() - 1)];
    ring_.swap(bigger);
    head_ = 0;
}

}  // namespace sim
