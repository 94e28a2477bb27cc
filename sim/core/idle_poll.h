// The fast-forward's detector of idle polls (fast_forward.h): the passes between entries
// of the block that made the last pure peripheral read (delay_ms on currentTime, waits on
// TXE or RXNE). Three boundaries with the same registers, the same reads and the same live
// SRAM, nothing disturbed between them: each further pass is the same until the next event.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/core/pass_record.h"

namespace sim::ff {

class IdlePoll {
public:
    explicit IdlePoll(Context& ctx) : ctx_(ctx) {}
    // An entry of the block before it again, or of the block of the latest pure read.
    void boundary(const Entry& e, Verdict& v);

private:
    enum class Stage {
        None,      // no boundary yet
        Anchored,  // one boundary: the next pass is measured from it
        Measured,  // a pass was like the one before: its length and the SRAM it started with are known
    };
    Context& ctx_;
    Stage stage_ = Stage::None;
    std::uint32_t block_ = ~0u;
    std::uint64_t epoch_ = 0;  // the disturbances at the boundary
    std::uint64_t period_ = 0;
    PassRecord ref_;  // the boundary's registers (all) and mark; the SRAM a measured pass started with
    std::vector<Context::Read> reads_;  // the pass before's reads
    // The latest poll skipped: a pass that repeats it after a disturbance needs no second pass.
    struct Proven {
        bool valid = false;
        std::uint32_t block = ~0u;
        std::uint64_t period = 0;
        std::vector<Context::Read> reads;
    } proven_;
};

}  // namespace sim::ff
