// The fast-forward's fold of timer ticks (fast_forward.h): a SysTick tick inside a counted
// wait (or inside effectful passes that repeat exactly between ticks, a plain fold) is
// folded in over whole spans after which the tick comes at the same place in the pass again
// and the board is the same but for the counter and the few words the tick handler counts.
// A reference entry of the pass anchor right after a handler; the first such entry with the
// same state but for those ends one span; the next span must repeat it exactly while every
// path in it is proved (counter_proof.h); then whole spans are skipped.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "sim/core/pass_record.h"

namespace sim::ff {

class TickFold {
public:
    explicit TickFold(Context& ctx) : ctx_(ctx) {}

    // The most events one span of a watched fold keeps (about 330 bytes each for an SPI
    // cycle); past it, the ticks of that wait are not folded while watched.
    static constexpr std::size_t kEventsMax = std::size_t{1} << 20;
    static constexpr std::size_t kPathMax = 256;  // blocks of a plain loop's pass
    void set_on(bool on) { on_ = on; }
    bool on() const { return on_; }
    void set_events_max(std::size_t n) { events_max_ = n; }
    std::size_t events_max() const { return events_max_; }

    void reset();
    // A new counter was proved: what was learnt of the old one's spans goes, and spans start
    // after the next handler.
    void new_counter();
    // The span's events are no longer all kept (a counted skip replayed its groups).
    void lose();
    bool plain() const { return plain_; }
    bool following() const { return stage_ != Stage::None; }
    // A plain loop's span that has repeated (and nothing from outside since) stays armed:
    // each later span is checked against the one before and the spans skipped as soon as the
    // run's limit leaves room, also in a later run (a bench's round ends before a span).
    // Until this time the board provably goes on repeating it (the next event that does not
    // move with the span); 0 when not armed.
    Picos proven_until() const {
        return armed_ && stage_ == Stage::CheckingSpan && !failed_ && ctx_.outside == armed_outside_ ? armed_until_ : 0;
    }
    // A plain fold follows its passes (its stage is not None).
    bool plain_following() const { return plain_ && following(); }

    // An entry of the pass anchor outside a handler and while no wait is counted: passes
    // that repeat exactly between ticks.
    void plain_entry(const Entry& e, Verdict& v);
    // A block of a plain loop's pass (`anchor`: the entry of the pass anchor).
    void plain_block(const Entry& e, bool anchor) {
        if (anchor) path_.clear();
        if (path_.size() >= kPathMax) reset();
        else path_.push_back({e.addr, e.size});
    }
    // An entry of the pass anchor while a wait is counted, before the counted wait looks
    // at it: the pass that ended here (its path) and its events (EventBus::tap).
    void counted_pass(const std::vector<counted::Block>& path, const std::vector<Event>& events);
    // ... and after it, while it still counts.
    void counted_entry(const Entry& e, Verdict& v) { boundary(e, v, false); }
    // Every block while following, every effectful access, every exception entry and return.
    void block(std::uint32_t addr) {
        if (following()) mix(addr);
    }
    void access(const Access& a) {
        if (!following()) return;
        mix(a.addr);
        mix(a.value);
        mix(a.size | (a.write ? 0x100u : 0u));
    }
    void exception(bool entered);
    // A handler was entered inside another: not followed.
    void nested();
    // The handler that ran ended (ctx.handler holds its path).
    void handler_done();

private:
    enum class Stage {
        None,          // no reference
        SeekingSpan,   // a reference held; looking for the entry that ends its span
        CheckingSpan,  // one span found; the next must repeat it
    };
    // A word of SRAM that moves over a span.
    struct Moved {
        std::uint32_t offset, delta;  // SRAM offset, its change over one span
        bool operator==(const Moved&) const = default;
    };
    void boundary(const Entry& e, Verdict& v, bool plain);
    void pass(const std::vector<counted::Block>& path);
    bool same(const Regs& r, std::uint64_t cycles, bool first);
    bool events_repeat(bool& before) const;
    void take(const Regs& r, const PassMark& at);
    void apply(const Regs& r, const PassMark& at, Verdict& v);
    void check_next(const Regs& r, const PassMark& at);
    void rearm(const Regs& r, const PassMark& at);
    std::uint64_t spans(const Regs& r, std::uint64_t cycles);
    std::uint64_t counter_spans(const Regs& r) const;
    bool prove(const std::vector<counted::Block>& path, const PathRegs& regs, bool handler);
    void mix(std::uint64_t x) { run_.digest = (run_.digest ^ x) * 0x100'0000'01B3ull + 0x9E37'79B9ull; }

    Context& ctx_;
    bool on_ = true;
    std::size_t events_max_ = kEventsMax;
    Stage stage_ = Stage::None;
    bool plain_ = false;   // a loop of passes that repeat exactly between ticks (no counter)
    bool failed_ = false;  // a path or handler of the span could not be proved: no fold until reset
    bool lost_ = false;    // watched: not all the span's events were kept (more than the bound, a counted skip's replay)
    bool armed_ = false;   // the span has repeated (proven_until())
    Picos armed_until_ = 0;
    std::uint64_t armed_outside_ = 0;
    std::uint64_t entered_ = 0;  // exceptions entered at the latest anchor entry
    Regs pass_regs_{};           // the registers the pass running now started with
    // The entry the span is measured from.
    struct Reference : PassRecord {
        Picos time = 0, fixed = 0;  // fixed: the earliest pending event no model repeats
        std::vector<Scheduler::Pending> pending;
        std::uint64_t external = 0, taken = 0;
    } ref_;
    // The span running now.
    struct Running {
        std::uint64_t passes = 0, digest = 0, exceptions = 0;
        std::vector<std::uint64_t> proven_paths;
        std::vector<Event> events;  // watched: those observers took, in order (a handler's among them)
    } run_;
    // The first span, once found.
    struct Span {
        std::uint64_t period = 0, passes = 0, digest = 0, exceptions = 0, external = 0;
        Picos length = 0;
        std::uint32_t counter_delta = 0;
        std::vector<Moved> moved;       // the words that move, the counter's among them if in SRAM
        std::vector<bool> event_moves;  // per pending event: moved on by the span (else fixed)
        std::vector<Event> events;
    } span_;
    // Looking for the span's end: entries after a handler since the reference and their
    // bound; where the next tick was relative to each (`recurring`: a reference was taken
    // at a place seen before, or too many were seen).
    struct Seek {
        std::uint64_t ticks = 0, bound = 256;
        std::unordered_map<Picos, std::uint64_t> phases;
        bool recurring = false;
    } seek_;
    std::vector<counted::Block> path_;  // a plain loop's pass running now
    std::uint64_t plain_taken_ = 0;     // events taken at the plain loop's latest entry
    std::vector<Scheduler::Pending> pending_now_;
    std::vector<Repeating*> owners_;
};

}  // namespace sim::ff
