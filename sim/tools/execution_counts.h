// Counts of what the firmware ran, from the core's execution records: how often each block
// ran and where execution went on after it, how often each IT block's condition held,
// which exceptions entered which handler; for a profile also each block's cycles and the
// calls between functions with the cycles spent inside them. A repeat (a stretch the
// fast-forward skipped) counts its records as many more times as it stands for, so the
// counts are those of a run without fast-forward. coverage_report.h and profile_report.h
// turn them into an lcov tracefile and a callgrind profile.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "sim/core/execution_observer.h"
#include "sim/tools/debug_info.h"
#include "sim/tools/thumb_flow.h"

namespace sim {

class Cpu;

// An IT block of the image: its instruction, the instructions it makes conditional, which
// of them run on the first condition, and the decisions: the first one, and each one after
// an instruction that may change the flags, starts a decision of its own (whether its
// condition held), which the ones up to the next follow or invert.
struct ItSite {
    std::uint32_t addr = 0;
    unsigned count = 0;
    std::uint32_t slots[4] = {};
    bool then[4] = {};
    bool decides[4] = {};  // a decision starts at this instruction
};
std::vector<ItSite> it_sites(const DebugInfo& info);

class ExecutionCounts final : public ExecutionObserver {
public:
    struct Options {
        bool profile = false;  // cycles per block and the calls (costs more per block)
    };
    ExecutionCounts(std::shared_ptr<const DebugInfo> info, Options options);
    ~ExecutionCounts();
    ExecutionCounts(const ExecutionCounts&) = delete;
    ExecutionCounts& operator=(const ExecutionCounts&) = delete;

    // Takes the records of cpu (and the instruction records its IT blocks' conditions need)
    // until detach() or destruction. Counts already attached there (a test run's session)
    // keep getting them: each hands them on to the one attached before it.
    void attach(Cpu& cpu);
    void detach();

    // Adds the counts of another run of the same image (a test run's boards): blocks, where
    // they went on, observed instructions and entries, cycles; not the calls.
    void add(const ExecutionCounts& other);

    void executed(std::uint64_t seq, const Executed& e) override;
    void repeated(const Repeat& r) override;

    // The image's whole debug information in place of the code alone it may have been
    // counted with (DebugInfo::Parts::Code): the same image, read again (the reports need it).
    void use_info(std::shared_ptr<const DebugInfo> info);
    const DebugInfo& info() const { return *info_; }
    const std::shared_ptr<const DebugInfo>& info_ptr() const { return info_; }
    // The instructions whose records the IT blocks' conditions are counted from: the first
    // instruction of each block and each one after an instruction that may set the flags.
    const std::vector<std::uint32_t>& observed() const { return observed_; }

    // ---- what the reports read ----------------------------------------------------------
    static constexpr std::uint32_t kNone = ~0u;
    // How the core timed a block: the cycle model's fetch (wait states, prefetch), or one
    // cycle per instruction.
    struct Timing {
        bool cycle_model = false;
        std::uint8_t wait_states = 0;
        bool prefetch = true;
        bool operator==(const Timing&) const = default;
    };
    struct Block {
        std::uint32_t addr = 0, size = 0;
        Timing timing;
        std::uint64_t runs = 0, cycles = 0;  // cycles: with profile only

    private:
        friend class ExecutionCounts;
        // Where execution went on after it: the first two places here, more in more_successors_.
        std::int32_t chain = -1;  // the next block with the same address
        bool more = false;
        std::uint32_t next[2] = {kNone, kNone};
        std::uint64_t next_runs[2] = {0, 0};
    };
    const std::vector<Block>& blocks() const { return blocks_; }
    // f(next, runs) for each place execution went on after block i (an address inside the
    // block: it stopped there).
    template <typename F>
    void for_each_successor(std::size_t i, F&& f) const {
        const Block& s = blocks_[i];
        for (unsigned k = 0; k < 2; ++k)
            if (s.next[k] != kNone) f(s.next[k], s.next_runs[k]);
        if (s.more)
            for (const auto& [key, runs] : more_successors_)
                if ((key >> 32) == i) f(static_cast<std::uint32_t>(key), runs);
    }
    // Runs of an observed instruction.
    std::uint64_t instruction_runs(std::uint32_t addr) const;
    // Times the code at addr was entered other than from the record before: an exception's
    // handler, the first block after attach(), a host-side call or a moved PC.
    const std::unordered_map<std::uint32_t, std::uint64_t>& entries_from_outside() const { return outside_; }
    // Every cycle the records counted (each repeat's as many times as it stands for).
    std::uint64_t total_cycles() const { return total_cycles_; }

    // Profile: functions are the image's symbols (DebugInfo::symbols()), then one root per
    // exception (its entry and return cycles), one for code no symbol holds, one for
    // host-side calls and one for the time resets held the core.
    std::size_t function_count() const { return info_->symbols().size() + kRoots; }
    std::size_t exception_root(unsigned exc) const { return info_->symbols().size() + (exc & 0x1FF); }
    std::size_t unknown_function() const { return info_->symbols().size() + 512; }
    std::size_t host_root() const { return info_->symbols().size() + 513; }
    std::size_t reset_root() const { return info_->symbols().size() + 514; }
    std::size_t function_of(std::uint32_t addr) const;
    struct Arc {
        std::size_t caller = 0, callee = 0;
        std::uint32_t site = 0;  // the call's address (0 for a root's call of a handler)
        std::uint64_t calls = 0, inclusive = 0, inclusive_instructions = 0;
    };
    // The calls, with the cycles of calls still open counted up to now.
    std::vector<Arc> arcs() const;
    // Cycles of each exception's entries and returns.
    const std::vector<std::uint64_t>& root_cycles() const { return root_cycles_; }
    // Cycles the core was held in system resets.
    std::uint64_t reset_cycles() const { return reset_cycles_; }

private:
    static constexpr std::size_t kRoots = 515;
    static constexpr std::size_t kMaxFrames = 1024, kMaxContexts = 64;
    struct Slot {
        // Profile: the block's last instruction, the function it lies in and that one's range.
        flow::Kind last_kind = flow::Kind::Straight;
        std::uint32_t last_addr = 0, last_end = 0;
        std::size_t fn = 0;
        std::uint32_t fn_begin = 0, fn_end = 0;
    };
    struct Frame {
        std::size_t arc;
        std::uint32_t ret;  // where its return goes (kNone: nowhere known)
        bool tail;          // entered by a jump: it returns for the frame below it too
        std::uint64_t entry, entry_instructions, id;
    };
    struct Context {
        std::uint32_t expected = kNone;  // where the next block should start
        std::uint64_t clock = 0;         // cycles run in it
        std::uint64_t instructions = 0;  // instructions run in it
        std::vector<Frame> frames;
    };

    std::size_t slot(const Executed& e) { return options_.profile ? slot(e, timing()) : slot(e, Timing{}); }
    std::size_t slot(const Executed& e, const Timing& t);
    std::size_t slot_slow(const Executed& e, const Timing& t);
    std::size_t new_slot(const Executed& e, const Timing& t, std::int32_t* head);
    std::size_t make_slot(const Executed& e, std::int32_t chain, const Timing& t);
    std::uint32_t instructions_before(std::uint32_t addr, std::uint32_t stop) const;
    void add_successor(Block& b, std::size_t i, std::uint32_t next, std::uint64_t w);
    void add_more_successor(Block& b, std::size_t i, std::uint32_t next, std::uint64_t w);
    [[gnu::noinline]] void executed_in_general(std::uint64_t seq, const Executed& e);
    void apply(const Executed& e, std::uint64_t w);
    void replay(const ExecutionHistory& h, std::uint64_t first, std::uint64_t end, std::uint64_t times,
                std::uint64_t outer);
    void block(const Executed& e, std::uint64_t w);
    void flow(std::size_t i, const Executed& e, std::uint64_t w);
    void outside(const Executed& e, std::uint64_t w);
    void restart(std::uint32_t vector, std::uint64_t w);
    std::size_t arc(std::size_t caller, std::uint32_t site, std::size_t callee);
    void push(Context& c, std::size_t arc, std::uint32_t ret, bool tail, std::uint64_t w);
    void pop(Context& c, std::uint64_t w);
    void close(const Context& c, const Frame& f, std::uint64_t w);
    void pop_context(std::uint64_t w);
    Timing timing() const;

    std::shared_ptr<const DebugInfo> info_;
    Options options_;
    Cpu* cpu_ = nullptr;
    ExecutionObserver* before_ = nullptr;  // attached to the same core before this one
    std::vector<std::uint32_t> observed_;
    std::uint32_t reset_entry_ = kNone;  // the reset vector's address

    std::vector<Block> blocks_;
    std::vector<Slot> slots_;  // profile: beside each block
    std::vector<std::int32_t> flash_slots_;  // by halfword of flash: the first slot there
    static constexpr std::size_t kHot = 256;
    struct Hot {
        std::uint32_t addr = kNone, index = 0;
    };
    std::array<Hot, kHot> hot_{};  // the latest block at each index of its address
    std::unordered_map<std::uint32_t, std::int32_t> other_slots_;
    std::unordered_map<std::uint64_t, std::uint64_t> more_successors_;  // slot << 32 | next
    std::unordered_map<std::uint32_t, std::uint64_t> instructions_;
    std::unordered_map<std::uint32_t, std::uint64_t> outside_;
    std::uint64_t total_cycles_ = 0, reset_cycles_ = 0;
    std::size_t last_block_ = ~std::size_t{0};  // the latest block counted (a sleep's time is its)

    std::vector<Context> contexts_{1};  // the thread's, then each exception entered
    std::vector<Arc> arcs_;
    std::unordered_map<std::uint64_t, std::size_t> arc_index_;  // caller << 48 | callee << 32 | site
    std::vector<std::uint64_t> root_cycles_ = std::vector<std::uint64_t>(512, 0);
    std::uint64_t frame_ids_ = 0;
};

}  // namespace sim
