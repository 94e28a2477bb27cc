// The program's outputs and tools for a run of one board or of a bench, by the same rules
// on both: the console (a bench's as "NAME: line", in time order), the trace, radio log,
// pcap, VCD and timeline files from the event stream (a bench's: every board's events,
// tagged with the board and merged by time), the models' warnings of each board, and on
// one board (a bench's tool board) the pseudo-terminal, the GDB server and the pacing to
// wall time.
#pragma once
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/bench.h"
#include "sim/board/board.h"
#include "sim/tools/bench_output.h"
#include "sim/tools/board_debug.h"
#include "sim/tools/execution_reports.h"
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
    // --console NAME=FILE: board NAME's console bytes, unchanged (on one board its own name).
    std::vector<std::pair<std::string, std::string>> board_consoles;
    std::string coverage_path; // --coverage FILE: an lcov tracefile of the firmware's lines and branches
    std::string profile_path;  // --profile FILE: a callgrind profile of the firmware's cycles
    // --coverage NAME=FILE, --profile NAME=FILE: board NAME's (on one board its own name).
    std::vector<std::pair<std::string, std::string>> board_coverages, board_profiles;
    double serial_wait = -1;   // --serial-wait S: give up waiting for a terminal (-1: never)
    double serial_hold = -1;   // --serial-hold S: keep the pty open after the run for its terminal
                               // (-1: until it closes it, or --serial-wait's time when given)
    std::string serial_link;   // --serial-link PATH: a symlink to the pty
    // --save-state FILE: written by the program after the run, checked with the outputs;
    // --load-state FILE: an input no output may write over (the saved state may).
    std::string save_state_path, load_state_path;
};

// Exit statuses of the program besides 0 (the run ended normally), 1 (the firmware
// faulted) and 2 (bad usage or input).
constexpr int kExitOutputFailed = 3;   // an output could not be opened or written
constexpr int kExitNoTerminal = 4;     // --serial-wait ran out before a terminal opened the pty
constexpr int kExitInterrupted = 130;  // SIGINT, SIGTERM or SIGHUP ended the run (its outputs complete)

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

    // What the settings ask that cannot be: two outputs on stdout, a VCD window that ends
    // before it starts, an output on an image (`images`), on the loaded state or on another
    // output's file (compared as files: the same device and inode, or where a new file would
    // be made).
    // std::invalid_argument saying which (exit status 2).
    void check(const std::vector<std::string>& images) const;

    // Opens the files, the pseudo-terminal and the debugger's socket, and subscribes to the
    // events. Messages for the user go to `log`. An output that cannot be opened throws
    // OutputError (exit status 3), a pty or port std::runtime_error.
    void attach(Board& board, std::FILE* log);
    // A bench: the outputs take every board's events; the pty, the debugger and the pacing
    // take board `tool`'s.
    void attach(Bench& bench, std::size_t tool, std::FILE* log);
    // Asked while the session waits (a terminal, a debugger, the wall clock) and during the
    // run: true ends the run there, its outputs complete to the time reached (Ctrl-C).
    void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }

    // Runs until `limit`, under the debugger first when one was asked for. A failed write to
    // any output ends the run there (output_error() says which). The tool board's stop.
    StopInfo run(Picos limit);
    // Each board's stop (one for a single board), after run().
    const std::vector<StopInfo>& stops() const { return stops_; }
    // True when the stop asked for by set_stop() ended the run.
    bool stopped_on_request() const { return stopped_on_request_; }
    // Writes what the writers hold, the VCD's end, the timeline and the GTKWave view, lets
    // the serial port drain (not after a stop on request) and closes every file.
    void finish();
    // Last, after the summary: a terminal still on the pty keeps it until it closes it (or
    // --serial-hold runs out, or a stop is asked for), so it never sees the port vanish;
    // then the pty is closed and its link removed. Not after a stop on request.
    void release_terminal();

    // "cannot write the trace file /dev/full: No space left on device", or "".
    std::string output_error() const;
    // True when --serial-wait ran out before a terminal came (the run did not start).
    bool no_terminal() const { return no_terminal_; }
    // Wall seconds run() waited for a terminal to open the pty (not part of the run's speed).
    double terminal_wait_s() const { return terminal_wait_s_; }
    // The models' warnings of board i (once each, with the first time), for the summary.
    const RunWarnings& warnings(std::size_t board = 0) const { return warnings_.at(board); }

private:
    using Feed = std::function<void(Kinds, std::function<void(const Event&)>)>;
    void open_console();
    void open_outputs(const Feed& feed);
    void open_vcd(const Feed& feed);
    void watch_warnings(Board& board, RunWarnings& warnings);
    void attach_tools(Board& board);
    void attach_reports(Board& board, std::size_t index, const std::string& name);
    bool failed() const;
    bool stop_asked() const { return stop_ && stop_(); }
    bool stop_now() const { return failed() || stop_asked(); }
    void write_gtkwave_save();
    void open_vcd_window(Board& board);
    void close_vcd_window(Board& board);

    ToolSettings set_;
    std::FILE* log_ = stderr;
    Board* board_ = nullptr;  // the tool board
    Bench* bench_ = nullptr;  // or none: one board
    std::size_t tool_ = 0;    // the tool board's index on the bench
    std::function<bool()> stop_;
    RealtimePacer pacer_;
    std::unique_ptr<SerialPty> pty_;
    std::unique_ptr<VcdWriter> vcd_;
    std::unique_ptr<TimelineSvg> timeline_;
    std::unique_ptr<BoardDebugTarget> target_;
    std::unique_ptr<GdbServer> gdb_;
    OutputFile console_, trace_file_, radio_log_file_, pcap_file_, vcd_out_, timeline_file_, gtkw_file_;
    std::vector<std::unique_ptr<OutputFile>> board_console_files_;
    std::string gtkw_error_;
    std::unique_ptr<BenchOutput> bench_out_;
    std::unique_ptr<TraceWriter> trace_;
    std::unique_ptr<RadioLog> radio_log_;
    std::unique_ptr<PcapWriter> pcap_;
    std::vector<RunWarnings> warnings_;  // per board
    std::deque<ExecutionReports> reports_;  // per board: its coverage and profile
    std::vector<StopInfo> stops_;
    bool no_terminal_ = false;
    bool stopped_on_request_ = false;
    double terminal_wait_s_ = 0;
    bool finished_ = false;
    // The VCD window's subscription to the SPI traffic (while taken) and whether the window has ended.
    Subscription vcd_spi_;
    bool vcd_closing_ = false;
    // Up to here the run was written out before a restore took the board back (reverse
    // execution, one board only): the outputs skip what comes again.
    Picos replayed_until_ = 0;
    bool replayed(const Event& e) const { return e.time <= replayed_until_ && replayed_until_ != 0; }
};

}  // namespace sim
