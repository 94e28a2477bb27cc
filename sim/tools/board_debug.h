// The simulated board as a debugger sees it (DebugTarget), over the Board's CPU.
#pragma once
#include "sim/board/board.h"
#include "sim/tools/debug_target.h"

namespace sim {

class BoardDebugTarget : public DebugTarget {
public:
    explicit BoardDebugTarget(Board& board) : board_(board) {}

    std::uint32_t read_register(unsigned n) override;
    void write_register(unsigned n, std::uint32_t value) override;
    bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t length) override;
    bool write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t length) override;
    void set_breakpoint(std::uint32_t address) override;
    void clear_breakpoint(std::uint32_t address) override;
    Stop step() override;
    Stop resume(Picos until) override;
    Picos now() const override { return board_.now(); }
    std::string halt_reason() const override { return last_.describe(); }

    // How the last step or run ended.
    const StopInfo& last_stop() const { return last_; }

protected:
    // The run a resume makes once past a breakpoint: the board's CPU (a bench runs all its boards).
    virtual StopInfo run_to(Picos until) { return board_.cpu().run(RunGoal{until, {}, {}}); }

private:
    Stop classify(const StopInfo& s);

    Board& board_;
    StopInfo last_;
    std::vector<std::uint32_t> breakpoints_;
};

}  // namespace sim
