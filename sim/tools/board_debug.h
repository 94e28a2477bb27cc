// The simulated board as a debugger sees it (DebugTarget), over the Board's CPU, its
// bus (peeks and stores) and its radios; with a history of snapshots for reverse execution
// (board_history.cpp).
#pragma once
#include <optional>
#include <vector>

#include "sim/board/board.h"
#include "sim/tools/debug_target.h"

namespace sim {

class BoardDebugTarget : public DebugTarget {
public:
    explicit BoardDebugTarget(Board& board) : board_(board) {}

    std::uint32_t read_register(unsigned n) override;
    void write_register(unsigned n, std::uint32_t value) override;
    std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t length) override;
    bool write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t length) override;
    bool erase_flash(std::uint32_t address, std::size_t length) override;
    bool program_flash(std::uint32_t address, const std::uint8_t* in, std::size_t length) override;
    void set_breakpoint(std::uint32_t address) override;
    void clear_breakpoint(std::uint32_t address) override;
    bool set_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length) override;
    void clear_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length) override;
    WatchHit watch_hit() const override { return hit_; }
    Stop step() override;
    Stop resume(Picos until) override;
    void reset() override;
    Picos now() const override { return board_.now(); }
    std::string halt_reason() const override { return last_.describe(); }
    bool monitor(const std::string& command, std::string& out) override;
    std::string monitor_help() const override;

    // Reverse execution: snapshots taken as the board runs under the debugger (record()),
    // at least kSpacing of simulated time apart and at every stop, kept within kHistoryBytes
    // (past it every other one goes and the spacing doubles; the first, where the history
    // starts, always stays). Going back replays from the nearest snapshot before, with
    // fast-forward off, to the state wanted. A write to registers, memory or flash drops the
    // history after now (the run from there on is another) and keeps the state as written,
    // where replays after it start; going back before such a change undoes it (the history
    // after goes). A reset by the debugger starts the history again.
    static constexpr Picos kSpacing = 5 * kPicosPerMs;
    static constexpr std::size_t kHistoryBytes = std::size_t{12} << 20;
    void keep_history(bool on) { history_on_ = on; }
    bool reversible() const override { return history_on_; }
    Stop reverse_step() override;
    Stop reverse_resume(const std::function<bool()>& interrupted) override;
    void record(bool stop) override;
    std::size_t history_size() const { return history_.size(); }
    std::size_t history_bytes() const { return history_bytes_; }
    Picos history_from() const { return history_.empty() ? now() : history_.front().snap.time(); }

protected:
    // The run a resume makes once past a breakpoint: the board's CPU (a bench runs all its boards).
    virtual StopInfo run_to(Picos until) { return board_.cpu().run(RunGoal{until, {}, {}}); }

private:
    Stop classify(const StopInfo& s);
    std::string radio_report(unsigned spi);

    struct Checkpoint {
        Cpu::Place place;
        Snapshot snap;
        bool changed = false;  // the state as the debugger changed it
    };
    using Key = std::pair<std::uint64_t, std::uint32_t>;
    struct WatchSet {
        Watch kind;
        std::uint32_t addr, len;
    };
    // The history's entries with places before `key` (lower_bound) and at or before it.
    std::size_t before(Key key) const;
    void restore(std::size_t i) { board_.restore(history_[i].snap); }
    std::optional<Cpu::Place> previous_instruction(const Cpu::Place& p, Picos until);
    bool go_to(const Cpu::Place& t, Picos until);
    void forget_future();
    // After the debugger changed the board at place `was` (before the change).
    void changed(Key was);
    // After going back: a change the run from here would not make goes, with what follows.
    void undo_changes_ahead();
    void erase_from(std::size_t i);
    // While replaying: fast-forward off, the debugger's breakpoints and watchpoints out
    // (`stops`: breakpoints and watchpoints stay, for a search).
    class Replay;

    Board& board_;
    StopInfo last_;
    WatchHit hit_;
    std::vector<std::uint32_t> breakpoints_;
    std::vector<WatchSet> watches_;
    bool history_on_ = false;
    std::vector<Checkpoint> history_;  // by place
    std::size_t history_bytes_ = 0;
    Picos spacing_ = kSpacing;
};

}  // namespace sim
