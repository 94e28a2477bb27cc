// The fast-forward's detector of effectful passes (fast_forward.h): loops over SPI (recv
// polling RegIrqFlags2: chip select, a frame, its answer, the chip select again) write
// registers and pop FIFOs. A pass between entries of the pass anchor repeated exactly (the
// same cycles, accesses with the same values, registers and live SRAM after it, no
// exception, clock change or host access, the same events pending at the same times)
// leaves the board as it found it, and so does every further pass until the next pending
// event. Observed passes are replayed in groups that last whole nanoseconds.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/core/pass_record.h"

namespace sim::ff {

class RepeatedPass {
public:
    explicit RepeatedPass(Context& ctx) : ctx_(ctx) {}
    // An entry of the pass anchor (when the next event is far and no other skip came).
    void boundary(const Entry& e, Verdict& v);
    // An effectful access, while passes are followed.
    void access(const Access& a) {
        if (snaps_.empty()) return;
        if (log_.size() >= kLogMax) reset();
        else log_.push_back(a);
    }
    void reset();
    // A pass repeated the reference since the last reset (a loop in a steady state).
    bool proven() const { return proven_.valid; }
    // Whether its passes saw too many events to keep (the unit resets it then).
    bool too_many_events() const { return events_.size() > kEventsMax; }

private:
    enum class Stage {
        Seeking,  // boundaries kept until one repeats the registers of another
        Armed,    // the pass that ended at the latest such boundary is the reference
    };
    static constexpr std::size_t kSnaps = 4, kLogMax = 256, kEventsMax = 512;
    // A boundary: where its pass's accesses and events begin.
    struct Snap {
        PassRecord rec;
        std::size_t log_pos, event_pos;
    };
    // What the board looked like at a boundary, beside its registers and SRAM.
    struct World {
        std::uint64_t external = 0, times = 0;
        std::size_t pending = 0;
        Picos due = 0;
        bool operator==(const World&) const = default;
    };
    World world() const;
    void arm(const Regs& r, std::uint64_t period);
    void skip(const Entry& e, std::uint64_t period, const PassMark& from, Verdict& v);
    void record_events();
    void stop_recording();

    Context& ctx_;
    Stage stage_ = Stage::Seeking;
    std::vector<Snap> snaps_;
    std::vector<Access> log_;  // the accesses since the oldest snap
    unsigned misses_ = 0;      // anchor entries since a pass last repeated
    // The reference: the pass that ended at the boundary armed last.
    struct Reference {
        std::uint64_t period = 0;
        Regs regs{};
        World world;
        std::vector<Access> accesses;
        std::vector<std::uint8_t> sram;
    } ref_;
    // The latest pass that repeated the reference, and the state at the boundary the pass
    // running now started from: a pass that leaves the board as it found it there, with its
    // accesses, repeats after one pass.
    struct Proven {
        bool valid = false;
        std::uint64_t period = 0;
        std::vector<Access> accesses;
    } proven_;
    struct Start {
        World world;
        std::vector<std::uint8_t> sram;
    } start_;
    // Observed passes: the events of the passes since the oldest snap (EventBus::record),
    // and of the latest passes that repeated the reference (newest last).
    std::vector<Event> events_;
    std::deque<std::vector<Event>> repeated_events_;
    bool recording_ = false;
};

}  // namespace sim::ff
