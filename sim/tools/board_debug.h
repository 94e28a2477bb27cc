// The simulated board as a debugger sees it (DebugTarget), over the Board's CPU, its
// bus (peeks and stores) and its radios.
#pragma once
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

protected:
    // The run a resume makes once past a breakpoint: the board's CPU (a bench runs all its boards).
    virtual StopInfo run_to(Picos until) { return board_.cpu().run(RunGoal{until, {}, {}}); }

private:
    Stop classify(const StopInfo& s);
    std::string radio_report(unsigned spi);

    Board& board_;
    StopInfo last_;
    WatchHit hit_;
    std::vector<std::uint32_t> breakpoints_;
};

}  // namespace sim
