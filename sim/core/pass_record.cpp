#include "sim/core/pass_record.h"

#include <cstring>

#include "sim/core/counted_wait.h"
#include "sim/core/repeated_pass.h"
#include "sim/core/thumb.h"

namespace sim::ff {

void LiveSram::set(std::uint8_t* host, std::uint32_t base, std::uint32_t size) {
    host_ = host;
    base_ = base;
    size_ = size;
    low_ = size;
    high_ = size;
}

void LiveSram::set_live(std::uint32_t data_end, std::uint32_t stack_low, std::uint32_t paint) {
    if (!host_ || data_end < base_ || stack_low < data_end + 4 || stack_low - base_ > size_) {
        low_ = high_ = size_;
        return;
    }
    low_ = data_end - base_;
    high_ = stack_low - base_;
    paint_ = paint;
}

bool LiveSram::split() const {
    // A stack grown past its reserve has stored below it: then all of SRAM counts.
    if (high_ >= size_) return false;
    std::uint32_t below = 0;
    std::memcpy(&below, host_ + high_ - 4, 4);
    return below == paint_;
}

void LiveSram::copy(std::vector<std::uint8_t>& to) const {
    const bool split = this->split();
    if (to.size() != size_ && !split) {  // a new whole copy: filled from SRAM, not zeroed first
        to.assign(host_, host_ + size_);
        return;
    }
    to.resize(size_);  // a new split copy holds zeros between the data and the stack
    if (split) {
        std::memcpy(to.data(), host_, low_);
        std::memcpy(to.data() + high_, host_ + high_, size_ - high_);
    } else {
        std::memcpy(to.data(), host_, size_);
    }
}

bool LiveSram::equal(const std::vector<std::uint8_t>& copy) const {
    if (copy.size() != size_) return false;
    if (!split()) return std::memcmp(host_, copy.data(), size_) == 0;
    // The copy holds the free SRAM as it was when the stack was split off too: a copy made
    // before the stack outgrew its reserve is compared in full above.
    return std::memcmp(host_, copy.data(), low_) == 0 &&
           std::memcmp(host_ + high_, copy.data() + high_, size_ - high_) == 0;
}

std::uint32_t LiveSram::word(std::uint32_t offset) const {
    std::uint32_t w = 0;
    std::memcpy(&w, host_ + offset, 4);
    return w;
}

void LiveSram::set_word(std::uint32_t offset, std::uint32_t v) { std::memcpy(host_ + offset, &v, 4); }

void Breakpoints::set(std::vector<std::uint32_t> addrs) {
    addrs_ = std::move(addrs);
    seen_.clear();
}

void Breakpoints::entered(const Entry& e) {
    constexpr std::size_t kSeenMax = 1024;
    seen_.push_back({e.addr, e.size, e.cycles});
    if (seen_.size() > kSeenMax) seen_.pop_front();
}

bool Breakpoints::in_last(std::uint64_t since) const {
    if (addrs_.empty()) return false;
    if (seen_.empty() || seen_.front().cycles > since) return true;  // the pass is not all in view
    for (auto it = seen_.rbegin(); it != seen_.rend() && it->cycles >= since; ++it)
        for (std::uint32_t b : addrs_)
            if (b - it->addr < it->size) return true;
    return false;
}

std::uint64_t ns_group(std::uint64_t period, std::uint32_t hclk) {
    const std::uint64_t ns_mod = 1'000'000'000ull % hclk;
    for (std::uint64_t k = 1; k <= kGroupMax; ++k)
        if ((k * period % hclk) * ns_mod % hclk == 0) return k;
    return 0;
}

bool before_start(const Event& ev, Picos begin) { return ev.earliest() < begin / kPicosPerNs * kPicosPerNs; }

bool shifted_same(const std::vector<const Event*>& a, const std::vector<const Event*>& b, Picos span, Picos begin,
                  bool& before) {
    if (a.size() != b.size() || span % kPicosPerNs != 0) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        Event x = *a[i];
        x.shift(span);
        if (!(x == *b[i])) return false;
        before = before || before_start(*b[i], begin);
    }
    return !before;
}

bool PassAnchor::effectful(std::uint32_t block) {
    if (block_ != ~0u && ++since_ <= kAccessesMax) return false;
    block_ = block;
    since_ = 0;
    return true;
}

void PassAnchor::printed() {
    moves_ = 0;
    off_ = false;
    left_ = ~0u;
}

std::uint32_t PassAnchor::move() {
    if (off_) return block_;
    if (moves_ == 0) home_ = block_;
    const bool emitter = emitter_ != block_ && emitter_ != left_;
    const std::uint32_t to = emitter ? emitter_ : after_;
    if (++moves_ > kMovesMax || to == ~0u || to == block_) {
        // None of them lay outside the transaction: back to the first anchor, which keeps
        // its other skips, and no more moves until the loop prints.
        off_ = true;
        return home_;
    }
    left_ = block_;
    return to;
}

std::uint64_t Context::whole_passes(const Entry& e, std::uint64_t pass, std::uint64_t unit) {
    const std::uint64_t span = pass * unit;
    return e.stop_cycles > e.cycles && span ? (e.stop_cycles - e.cycles) / span * unit : 0;
}

std::uint64_t Context::carried_passes(const Entry& e, std::uint64_t pass) {
    return e.carry_cycles > e.cycles && pass ? (e.carry_cycles - e.cycles) / pass : 0;
}

void Context::idle_skip(const Entry& e, std::uint64_t pass, const PassMark& from, SkipKind why, Verdict& v) {
    skipped.why = why;
    if (breakpoints.in_last(e.cycles - pass)) return;
    if (!e.bounded) {
        if (reads.empty()) {
            v.end = End::EndlessLoop;
        } else {
            v.end = End::IdleForever;
            v.addr = reads.back().addr;
            v.detail = "polling " + thumb::hex(reads.back().addr) + ", which reads " + thumb::hex(reads.back().value);
        }
        return;
    }
    const std::uint64_t passes = carried_passes(e, pass);
    if (passes && !repeatable(from.seq)) return;
    if (sched.next_due() == kNever) {
        // Only the run's time limit ends this: say where the board sat.
        idle_note = std::string(reads.empty() ? "endless loop" : "idle, polling " + thumb::hex(reads.back().addr)) +
                    " at PC " + thumb::hex(e.addr) + " since " +
                    std::to_string(static_cast<double>(core.time_at(e.cycles)) / 1e12) + " s";
    }
    v.skip = passes * pass;
    skipped.from = from.seq;
    skipped.period = pass;
}

void Context::move_anchor() { to_anchor(anchor.move()); }

void Context::to_anchor(std::uint32_t block) {
    if (block == anchor.block()) return;
    anchor.set(block);
    repeated->reset();
    counted->reset();
}

}  // namespace sim::ff
