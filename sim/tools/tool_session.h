// The program's tools on one board: the console on a pseudo-terminal, a VCD
// file, a timeline picture and a GDB server, all fed by the board's event stream.
#pragma once
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/board/board.h"
#include "sim/tools/board_debug.h"
#include "sim/tools/gdb_server.h"
#include "sim/tools/output_file.h"
#include "sim/tools/pcap_writer.h"
#include "sim/tools/run_warnings.h"
#include "sim/tools/serial_pty.h"
#include "sim/tools/timeline_svg.h"
#include "sim/tools/trace_writer.h"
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
    std::string trace_path;    // --trace FILE ("-": stdout)
    std::optional<Kinds> trace_kinds;   // --trace-kinds (none: every kind)
    std::string radio_log_path;         // --radio-log FILE ("-": stdout)
    std::string pcap_path;     // --pcap FILE ("-": stdout): the air's frames for Wireshark
    std::string console_path;  // --console FILE (empty: stdout, or stderr when the trace has it)
    double serial_wait = -1;   // --serial-wait S: give up waiting for a terminal (-1: never)
    double serial_hold = -1;   // --serial-hold S: keep the pty open after the run for its terminal
                               // (-1: until it closes it, or --serial-wait's time when given)
    std::string serial_link;   // --serial-link PATH: a symlink to the pty
    bool console = true;       // false: the board's console is written elsewhere (a bench's prefixed lines)
};

// Exit status of a run whose output could not be written (0, 1 and 2 are the run's).
constexpr int kExitOutputFailed = 3;
// Exit status when --serial-wait ran out before a terminal opened the pty.
constexpr int kExitNoTerminal = 4;

// A time in seconds ("2.5", "0.001") as picoseconds; std::invalid_argument saying what is wrong.
Picos parse_seconds(const char* text);
// A TCP port 0-65535; std::invalid_argument saying what is wrong.
int parse_port(const char* text);

class ToolSession {
public:
    explicit ToolSession(ToolSettings settings);
    ~ToolSession();
    ToolSession(const ToolSession&) = delete;
    ToolSession& operator=(const ToolSession&) = delete;

    // Opens the files, the pseudo-terminal and the debugger's socket, and subscribes to
    // the board's events. Messages for the user go to `log`. Settings that do not go
    // together throw std::invalid_argument, an output, pty or port that cannot be opened
    // std::runtime_error. `target`, when given, is what the debugger drives (a board of a
    // bench), not owned.
    void attach(Board& board, std::FILE* log, DebugTarget* target = nullptr);
    // Runs the board until `limit`, under the debugger first when one was asked for. A
    // failed write to any output ends the run there (output_error() says which).
    StopInfo run(Board& board, Picos limit);
    // The same, with `rest` running what is left after the debugger (a bench: all its boards).
    StopInfo run(Board& board, Picos limit, const std::function<StopInfo(Picos)>& rest);
    // Writes the VCD and the timeline, lets the serial port drain and closes every file.
    void finish(Board& board);
    // Last, after the summary: a terminal still on the pty keeps it until it closes it (or
    // --serial-hold runs out), so it never sees the port vanish; then the pty is closed.
    void release_terminal();

    // "cannot write the trace file /dev/full: No space left on device", or "".
    std::string output_error() const;
    // True when --serial-wait ran out before a terminal came (the run did not start).
    bool no_terminal() const { return no_terminal_; }
    // Wall seconds run() waited for a terminal to open the pty (not part of the run's speed).
    double terminal_wait_s() const { return terminal_wait_s_; }
    // The models' warnings (once each, with the first time), for the summary.
    const RunWarnings& warnings() const { return warnings_; }

private:
    bool failed() const;
    void write_gtkwave_save();
    void open_vcd_window(Board& board);
    void close_vcd_window(Board& board);

    ToolSettings set_;
    std::FILE* log_ = stderr;
    RealtimePacer pacer_;
    std::unique_ptr<SerialPty> pty_;
    std::unique_ptr<VcdWriter> vcd_;
    std::unique_ptr<TimelineSvg> timeline_;
    std::unique_ptr<BoardDebugTarget> target_;
    DebugTarget* debug_ = nullptr;  // target_ or the one given to attach()
    std::unique_ptr<GdbServer> gdb_;
    OutputFile console_, trace_file_, radio_log_file_, pcap_file_, vcd_out_, timeline_file_, gtkw_file_;
    std::string gtkw_error_;
    std::unique_ptr<TraceWriter> trace_;
    std::unique_ptr<RadioLog> radio_log_;
    std::unique_ptr<PcapWriter> pcap_;
    RunWarnings warnings_;
    bool no_terminal_ = false;
    double terminal_wait_s_ = 0;
    bool finished_ = false;
    // The VCD window's subscription to the SPI traffic (while taken) and whether the window has ended.
    Subscription vcd_spi_;
    bool vcd_closing_ = false;
    // Up to here the run was written out before a restore took the board back (reverse
    // execution): the outputs skip what comes again.
    Picos replayed_until_ = 0;
    bool replayed(const Event& e) const { return e.time <= replayed_until_ && replayed_until_ != 0; }
};

}  // namespace sim
