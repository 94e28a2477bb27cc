// The program's bench tools on one board: the console on a pseudo-terminal, a VCD
// file, a timeline picture and a GDB server, all fed by the board's event stream.
#pragma once
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "sim/board/board.h"
#include "sim/tools/board_debug.h"
#include "sim/tools/gdb_server.h"
#include "sim/tools/serial_pty.h"
#include "sim/tools/timeline_svg.h"
#include "sim/tools/vcd_writer.h"

namespace sim {

struct ToolSettings {
    bool serial_pty = false;   // --serial pty
    bool realtime = false;     // --realtime
    std::string vcd_path;      // --vcd FILE
    Picos vcd_from = 0;        // --vcd-from S
    Picos vcd_to = kNever;     // --vcd-to S
    int gdb_port = -1;         // --gdb PORT (-1: none, 0: any free port)
    std::string timeline_path; // --timeline FILE.svg
};

// A time in seconds ("2.5", "0.001") as picoseconds; returns "" or what is wrong.
std::string parse_seconds(const char* text, Picos& out);
// A TCP port 0-65535; returns "" or what is wrong.
std::string parse_port(const char* text, int& out);

class ToolSession {
public:
    explicit ToolSession(ToolSettings settings);
    ~ToolSession();
    ToolSession(const ToolSession&) = delete;
    ToolSession& operator=(const ToolSession&) = delete;

    // Opens the files, the pseudo-terminal and the debugger's socket, and subscribes to
    // the board's events. Messages for the user go to `log`. False with a message.
    // `target`, when given, is what the debugger drives (a board of a bench), not owned.
    bool attach(Board& board, std::FILE* log, std::string* error, DebugTarget* target = nullptr);
    // Runs the board until `limit`, under the debugger first when one was asked for.
    StopInfo run(Board& board, Picos limit);
    // The same, with `rest` running what is left after the debugger (a bench: all its boards).
    StopInfo run(Board& board, Picos limit, const std::function<StopInfo(Picos)>& rest);
    // Writes the VCD and the timeline and lets the serial port drain.
    void finish(Board& board);

private:
    ToolSettings set_;
    std::FILE* log_ = stderr;
    RealtimePacer pacer_;
    std::unique_ptr<SerialPty> pty_;
    std::FILE* vcd_file_ = nullptr;
    std::unique_ptr<VcdWriter> vcd_;
    std::unique_ptr<TimelineSvg> timeline_;
    std::unique_ptr<BoardDebugTarget> target_;
    DebugTarget* debug_ = nullptr;  // target_ or the one given to attach()
    std::unique_ptr<GdbServer> gdb_;
    bool finished_ = false;
};

}  // namespace sim
