// The fast-forward's cheapest detector (fast_forward.h): a block that branches to itself
// and writes nothing. The same core registers at two entries with nothing in between (no
// event, exception, write or impure read) mean the same pass for ever.
#pragma once
#include <cstdint>

#include "sim/core/pass_record.h"

namespace sim::ff {

class QuietLoop {
public:
    explicit QuietLoop(Context& ctx) : ctx_(ctx) {}
    // An entry of `e.addr` right after itself (the CPU loop checks that it writes nothing).
    void boundary(const Entry& e, Verdict& v);

private:
    enum class Stage {
        Unset,       // no entry to compare with
        BackingOff,  // the registers kept changing: entries skipped until wait_ is 0
        Armed,       // the latest entry is the reference
    };
    static constexpr unsigned kBackoffMax = 255;  // entries between two looks
    Context& ctx_;
    Stage stage_ = Stage::Unset;
    std::uint32_t block_ = ~0u;
    unsigned backoff_ = 0, wait_ = 0;
    std::uint64_t epoch_ = 0;  // the disturbances at the reference
    PassRecord ref_;           // its registers (the Core set) and mark
};

}  // namespace sim::ff
