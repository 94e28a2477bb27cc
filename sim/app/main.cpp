// duoradio-sim: boots a firmware image on the simulated NUCLEO-F302R8 and writes its
// console (USART2 on PA2) to stdout, unchanged. A summary goes to stderr at the end.
#include <sys/prctl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/app/stop_signals.h"
#include "sim/board/bench.h"
#include "sim/board/board.h"
#include "sim/core/memory_guard.h"
#include "sim/core/shown_value.h"
#include "sim/radio/radio_scenario.h"
#include "sim/tools/coverage_session.h"
#include "sim/tools/tool_session.h"

namespace {

// One --board NAME=IMAGE.elf[,start=S][,no-hse][,radio=SPEC].
struct BoardArg {
    // The name is unique among the boards and holds only letters, digits, _ and -, so it cannot
    // contain the separators of NAME/spiN:..., A,B=DB or NAME=FILE. The image path ends at the
    // first comma, so a path with a comma in it cannot be given here.
    std::string name, image;
    // Simulated picoseconds; becomes the board's power_on time.
    sim::Picos start = 0;
    bool no_hse = false;
    // Kept as text and parsed only when the board's options are put together, so that these
    // settings go on top of the ones shared by all boards.
    std::vector<std::string> radio;  // --radio specs for this board only
};

// What the command line chose.
struct Settings {
    double seconds = 10.0;
    bool seconds_given = false;  // under --gdb a run has no end unless --seconds is given
    sim::BoardOptions board;
    bool guards = false;
    std::string image;
    sim::ToolSettings tools;
    bool help = false;
    bool no_realtime = false;  // --no-realtime: --serial pty without its pacing
    // Several boards on one air.
    std::vector<BoardArg> boards;
    std::vector<std::pair<std::string, std::string>> named_radio;  // NAME/spiN:... (board, spec)
    std::vector<std::pair<std::string, std::string>> consoles;     // --console NAME=FILE
    std::vector<std::pair<std::string, std::string>> coverages;    // --coverage NAME=FILE
    std::vector<std::pair<std::string, std::string>> profiles;     // --profile NAME=FILE
    std::optional<double> board_loss;
    std::vector<sim::BenchOptions::Pair> pair_loss;
    std::string tool_board;  // --tool-board NAME
    unsigned jobs = 0;       // --jobs N (0: the cores)
};

// Errors are exceptions (docs/simulator.md): a bad option or value is std::invalid_argument,
// caught in main, which prints it and exits with status 2.
[[noreturn]] void bad(const std::string& message) { throw std::invalid_argument(message); }

// Runs f; a bad value it throws is thrown on with `prefix` in front ("b: --radio: ...").
template <typename F>
void with_prefix(const std::string& prefix, F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        bad(prefix + e.what());
    }
}

void parse_board(Settings& s, const std::string& v) {
    const std::size_t eq = v.find('=');
    BoardArg b;
    b.name = v.substr(0, eq);
    if (eq == std::string::npos || !sim::Bench::valid_name(b.name))
        bad("--board: not NAME=IMAGE.elf[,start=S][,no-hse][,radio=SPEC] (NAME: letters, digits, _ -): " + v);
    for (const auto& o : s.boards)
        if (o.name == b.name) bad("--board: the name " + b.name + " is given twice");
    std::string rest = v.substr(eq + 1);
    std::vector<std::string> items;
    for (std::size_t p = 0; p <= rest.size();) {
        const std::size_t c = rest.find(',', p);
        items.push_back(rest.substr(p, c == std::string::npos ? std::string::npos : c - p));
        if (c == std::string::npos) break;
        p = c + 1;
    }
    b.image = items[0];
    if (b.image.empty()) bad("--board " + b.name + ": no image given");
    for (std::size_t i = 1; i < items.size(); ++i) {
        const std::string& it = items[i];
        if (it.rfind("start=", 0) == 0) {
            with_prefix("--board " + b.name + ": start: ", [&] { b.start = sim::parse_seconds(it.c_str() + 6); });
        } else if (it == "no-hse") {
            b.no_hse = true;
        } else if (it.rfind("radio=", 0) == 0) {
            b.radio.push_back(it.substr(6));
        } else if (!b.radio.empty()) {
            b.radio.back() += "," + it;  // more settings of the same radio (radio=spi3:no-afc,no-rc-cal)
        } else {
            bad("--board " + b.name + ": unknown setting '" + it + "' (start=S, no-hse, radio=SPEC)");
        }
    }
    s.boards.push_back(std::move(b));
}

// --coverage and --profile: FILE for the one board, or NAME=FILE for a board of a bench
// (a file named like NAME=X is given as ./NAME=X).
void named_file(std::string& single, std::vector<std::pair<std::string, std::string>>& named, const char* option,
                const char* v) {
    const std::string a = v;
    const std::size_t eq = a.find('=');
    if (eq == std::string::npos || !sim::Bench::valid_name(std::string_view(a).substr(0, eq))) {
        if (!single.empty()) bad(std::string(option) + " is given twice (NAME=FILE for each board of a bench)");
        single = a;
        return;
    }
    if (eq + 1 == a.size()) bad(std::string(option) + ": not NAME=FILE: " + a);
    for (const auto& [name, path] : named)
        if (name == a.substr(0, eq)) bad(std::string(option) + ": board " + name + " is given twice");
    named.emplace_back(a.substr(0, eq), a.substr(eq + 1));
}

struct Option {
    const char* name;
    const char* arg;  // nullptr: a flag
    std::string help;  // lines after the first are details, indented in --help
    // Takes the value into the settings; std::invalid_argument when it is not good.
    std::function<void(Settings&, const char* value)> apply;
};

// A radio scenario option: its value parsed into the scenario of the board (or boards).
std::function<void(Settings&, const char*)> scenario_option(sim::ScenarioParser parse) {
    return [parse](Settings& s, const char* v) { parse(v, s.board.radio); };
}

// Seconds as the user gives them ("2", "0.01", "4.31").
std::string seconds_text(sim::Picos t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.12g", static_cast<double>(t) / 1e12);
    return buf;
}

std::string number(double v, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// --inject's keys with the defaults of an outside packet (the board's link settings).
std::string inject_help() {
    // A default-constructed packet supplies the numbers shown, so the help follows any change of
    // those defaults.
    const sim::OutsidePacket d;
    std::string sync;
    for (auto b : d.sync) {
        // Two hex digits and the terminating zero.
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", b);
        sync += buf;
    }
    return "a packet from an outside transmitter; KEY=VALUE:\n"
           "at=SECONDS (required; also 1500ms, 20us), bytes=HEX (required: the length byte\n"
           "and payload as sent, or with raw=1 the whole stream), carrier=HZ (" + number(d.carrier_hz, 0) +
           "),\nbitrate=BPS (" + sim::decimal_text(d.bitrate) + "), fdev=HZ (" + number(d.fdev_hz, 0) + "), sync=HEX (" + sync +
           "), crc=good|bad|none (good),\nwhiten=0|1 (0), preamble=BYTES (" + std::to_string(d.preamble) +
           "), rssi=DBM (" + number(d.level_dbm, 0) + "), mod=fsk|ook (fsk), raw=0|1 (0),\n"
           "name=SENDER (" + d.name + ")";
}

const std::vector<Option>& options() {
    static const std::vector<Option> table = {
        {"--seconds", "S", "simulated time to run (default 10; under --gdb: no end)",
         [](Settings& s, const char* v) {
             char* end = nullptr;
             const double d = std::strtod(v, &end);
             if (end == v || *end != '\0' || !std::isfinite(d) || d <= 0 || d > 1e6)
                 bad(std::string("--seconds: not a time in seconds between 0 and 1000000: ") + v);
             s.seconds = d;
             s.seconds_given = true;
         }},
        {"--no-hse", nullptr, "a board without the 8 MHz HSE clock (runs on HSI)",
         [](Settings& s, const char*) { s.board.hse = false; }},
        {"--trace", "FILE", "write every board event to FILE, one JSON object a line (-: stdout)",
         [](Settings& s, const char* v) { s.tools.trace_path = v; }},
        {"--trace-kinds", "K,K", "keep only these event kinds in the trace (spi,air,console ...)",
         [](Settings& s, const char* v) { s.tools.trace_kinds = sim::parse_trace_kinds(v); }},
        {"--radio-log", "FILE", "write each radio register access to FILE, one line each (-: stdout)",
         [](Settings& s, const char* v) { s.tools.radio_log_path = v; }},
        {"--pcap", "FILE", "write every frame on the air to FILE for Wireshark (pcap; -: stdout;\n"
                           "decoder: wireshark -X lua_script:tools/wireshark/rfm69.lua FILE)",
         [](Settings& s, const char* v) { s.tools.pcap_path = v; }},
        {"--guards", nullptr, "stop at a store into the heap reserve or the free SRAM below the stack (about 5% slower)",
         [](Settings& s, const char*) { s.guards = true; }},
        {"--no-fast-forward", nullptr, "run idle loops instruction by instruction (same results, slower)",
         [](Settings& s, const char*) { s.board.fast_forward = false; }},
        {"--save-state", "FILE", "at the end of the run, save the board's (or bench's) whole state in FILE",
         [](Settings& s, const char* v) { s.tools.save_state_path = v; }},
        {"--load-state", "FILE",
         "start from the state in FILE (saved with --save-state from the same image and boards); --seconds is then\n"
         "the time to run to, counted from power-on as in the saved run",
         [](Settings& s, const char* v) { s.tools.load_state_path = v; }},
        {"--strict", nullptr,
         "the first guest error (a load or store where no register is, or nothing is mapped) ends the run (exit 1)",
         [](Settings& s, const char*) { s.board.strict = true; }},
        {"--one-cycle", nullptr, "time every instruction at one cycle, in place of the Cortex-M4's cycle table",
         [](Settings& s, const char*) { s.board.cycle_model = false; }},
        {"--cycle-model", nullptr, "time instructions by the Cortex-M4's cycle table, the flash and the APB bridge (the default)",
         [](Settings& s, const char*) { s.board.cycle_model = true; }},
        {"--serial", "pty", "also put the console on a new pseudo-terminal at 9600 baud (path on stderr),\n"
                            "the run paced to wall time (--no-realtime: as fast as it goes)",
         [](Settings& s, const char* v) {
             if (std::strcmp(v, "pty") != 0) bad(std::string("--serial: only 'pty' is known: ") + v);
             s.tools.serial_pty = true;
         }},
        {"--serial-wait", "S", "with --serial pty: give up when no terminal opens it within S seconds (exit 4)",
         [](Settings& s, const char* v) { s.tools.serial_wait = static_cast<double>(sim::parse_seconds(v)) / 1e12; }},
        {"--serial-hold", "S", "with --serial pty: after the run, keep the pty open at most S seconds for a\n"
                               "terminal still on it (default: until it closes it; with --serial-wait, that time)",
         [](Settings& s, const char* v) { s.tools.serial_hold = static_cast<double>(sim::parse_seconds(v)) / 1e12; }},
        {"--serial-link", "PATH", "with --serial pty: a symlink at PATH to the pty while the run lasts",
         [](Settings& s, const char* v) { s.tools.serial_link = v; }},
        {"--realtime", nullptr, "pace the whole run to wall time, as the board would run (--serial pty's default)",
         [](Settings& s, const char*) { s.tools.realtime = true; }},
        {"--no-realtime", nullptr, "with --serial pty: run as fast as it goes; the console bytes follow at 9600 baud",
         [](Settings& s, const char*) { s.no_realtime = true; }},
        {"--vcd", "FILE", "write PA2, SPI2/SPI3 SCK MOSI MISO, PB6, PA10, radio TX/RX as a VCD file (and a .gtkw beside it)",
         [](Settings& s, const char* v) { s.tools.vcd_path = v; }},
        {"--vcd-from", "S", "start the VCD file at simulated second S (default 0)",
         [](Settings& s, const char* v) { s.tools.vcd_from = sim::parse_seconds(v); }},
        {"--vcd-to", "S", "end the VCD file at simulated second S (default: the end)",
         [](Settings& s, const char* v) { s.tools.vcd_to = sim::parse_seconds(v); }},
        {"--gdb", "PORT", "GDB server on 127.0.0.1:PORT (0: a free port); waits for gdb",
         [](Settings& s, const char* v) { s.tools.gdb_port = sim::parse_port(v); }},
        {"--timeline", "FILE", "draw the run (console, SPI, radio modes, air) as an SVG",
         [](Settings& s, const char* v) { s.tools.timeline_path = v; }},
        {"--coverage", "[NAME=]FILE",
         "write the firmware's line, function and branch coverage to FILE as an lcov tracefile (genhtml, lcov "
         "--summary); on a bench NAME= names the board, once per board",
         [](Settings& s, const char* v) { named_file(s.tools.coverage_path, s.coverages, "--coverage", v); }},
        {"--profile", "[NAME=]FILE",
         "write the firmware's cycles per function and source line, with its calls, to FILE in callgrind's "
         "format (callgrind_annotate, KCachegrind); on a bench NAME= names the board",
         [](Settings& s, const char* v) { named_file(s.tools.profile_path, s.profiles, "--profile", v); }},
        {"--board", "NAME=IMAGE[,...]",
         "a board on the bench, repeated for several; after the image: start=S (powered at S), no-hse, radio=SPEC",
         [](Settings& s, const char* v) { parse_board(s, v); }},
        {"--console", "[NAME=]FILE",
         "write the console to FILE (default stdout; stderr when another output has stdout); with NAME=, "
         "also board NAME's console bytes, unchanged (a file named like NAME=X: give it as ./NAME=X)",
         [](Settings& s, const char* v) {
             const std::string a = v;
             const std::size_t eq = a.find('=');
             const bool named = eq != std::string::npos && sim::Bench::valid_name(std::string_view(a).substr(0, eq));
             if (!named) {
                 s.tools.console_path = a;
                 return;
             }
             if (eq + 1 == a.size()) bad("--console: not NAME=FILE: " + a);
             s.consoles.emplace_back(a.substr(0, eq), a.substr(eq + 1));
         }},
        {"--board-loss", "DB", "path loss between radios of two boards (60 dB)",
         [](Settings& s, const char* v) {
             char* end = nullptr;
             const double d = std::strtod(v, &end);
             if (end == v || *end != '\0' || !(d >= 0 && d <= 200)) bad(std::string("--board-loss: not a loss in dB (0 to 200): ") + v);
             s.board_loss = d;
         }},
        {"--pair-loss", "A,B=DB", "path loss between the radios of boards A and B",
         [](Settings& s, const char* v) {
             const std::string a = v;
             const std::size_t comma = a.find(','), eq = a.find('=');
             char* end = nullptr;
             const double d = eq == std::string::npos ? -1 : std::strtod(a.c_str() + eq + 1, &end);
             if (comma == std::string::npos || eq == std::string::npos || comma > eq || end == a.c_str() + eq + 1 ||
                 *end != '\0' || !(d >= 0 && d <= 200))
                 bad("--pair-loss: not A,B=DB (a loss of 0 to 200 dB): " + a);
             s.pair_loss.push_back({a.substr(0, comma), a.substr(comma + 1, eq - comma - 1), d});
         }},
        {"--jobs", "N", "on a bench: threads that run the boards (default: one per core); the output is the same for every N",
         [](Settings& s, const char* v) {
             char* end = nullptr;
             const long n = std::strtol(v, &end, 10);
             if (end == v || *end != '\0' || n < 1 || n > 1024) bad(std::string("--jobs: not a number of threads (1 to 1024): ") + v);
             s.jobs = static_cast<unsigned>(n);
         }},
        {"--tool-board", "NAME", "the board --serial, --gdb and --realtime attach to on a bench (the first)",
         [](Settings& s, const char* v) { s.tool_board = v; }},
        {"--radio", "spiN:SETTING[,...]",
         "the radio behind SPI2 or SPI3 (on a bench NAME/spiN:... names one board's); SETTING:\n"
         "absent          no radio: MISO reads 0x00\n"
         "absent-high     no radio: MISO reads 0xff\n"
         "no-mode-ready   ModeReady never sets after a mode change\n"
         "no-packet-sent  PacketSent never sets\n"
         "no-rc-cal       RcCalDone never sets after RcCalStart\n"
         "no-afc          AfcDone never sets after an AFC start\n"
         "reg=ADDR:VALUE  register ADDR reads back VALUE (e.g. reg=0x18:0x00)",
         [](Settings& s, const char* v) {
             // NAME/spiN:... is one board's radio, resolved once every board is known.
             const std::string spec = v;
             const std::size_t slash = spec.find('/');
             if (slash != std::string::npos && slash < spec.find(':'))
                 s.named_radio.emplace_back(spec.substr(0, slash), spec.substr(slash + 1));
             else
                 sim::parse_radio(spec, s.board.radio);
         }},
        {"--inject", "KEY=VALUE,...", inject_help(), scenario_option(sim::parse_inject)},
        {"--channel-busy", "at=S,for=S[,rssi=DBM][,carrier=HZ]", "a carrier without data holds the channel busy",
         scenario_option(sim::parse_channel_busy)},
        {"--spi-idle", "0x0000|0xffff", "what a frame reads with no device selected (0x0000)",
         scenario_option(sim::parse_spi_idle)},
        {"--path-loss", "DB",
         "loss between the board's two radios (" + number(sim::Air::kDefaultPathLossDb, 0) + " dB)",
         scenario_option(sim::parse_path_loss)},
        {"--help", nullptr, "show this help",
         [](Settings& s, const char*) { s.help = true; }},
    };
    return table;
}

void usage(std::FILE* out) {
    std::fprintf(out, "usage: duoradio-sim [options] IMAGE.elf\n"
                      "       duoradio-sim [options] --board NAME=IMAGE.elf[,...] --board ...\n"
                      "Runs a firmware image on the simulated NUCLEO-F302R8; the console goes to stdout.\n"
                      "With several boards on one air, each console line goes out as 'NAME: line', in\n"
                      "simulated-time order, and --radio NAME/spiN:SETTING names one board's radio.\n"
                      "options (a value may also follow its option after '=', as in --seconds=5; the radio\n"
                      "scenario options, --radio to --path-loss, may each be given more than once):\n");
    for (const auto& o : options()) {
        std::string left = std::string(o.name) + (o.arg ? std::string(" ") + o.arg : "");
        std::string_view rest = o.help;
        const auto line = [&rest] {
            const std::size_t nl = rest.find('\n');
            const std::string l(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            return l;
        };
        std::fprintf(out, "  %-22s %s\n", left.c_str(), line().c_str());
        while (!rest.empty()) std::fprintf(out, "        %s\n", line().c_str());
    }
    std::fprintf(out, "exit status: 0 when the run ended normally (time reached, endless loop, idle),\n"
                      "1 when the firmware faulted, reached Default_Handler or (--strict) made a guest error,\n"
                      "2 for bad usage or input (an output on an image or on another output's file too),\n"
                      "3 when an output (console, trace, radio log, pcap, VCD, timeline, coverage, profile, state)\n"
                      "could not be opened or written,\n"
                      "4 when --serial-wait ran out before a terminal opened the pty,\n"
                      "130 when SIGINT (Ctrl-C), SIGTERM or SIGHUP ended the run (its outputs complete to that time;\n"
                      "a second one ends the program at once).\n");
}

// The summary and messages go to stderr: a failed write there can only show in the status.
int checked(int status) {
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) return sim::kExitOutputFailed;
    return status;
}

// AddressSanitizer's leak check runs at the process's exit (GCC says so by a macro, clang by a feature).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheck = true;
#elif defined(__has_feature)
constexpr bool kLeakCheck = __has_feature(address_sanitizer);
#else
constexpr bool kLeakCheck = false;
#endif

// The end of a run, every output written and closed: the boards and their engines are left
// to the process's end, which frees them at once (undoing an engine's memory map region by
// region was a quarter of a short run's instructions). Under the leak check they are
// destroyed as usual.
int leave(int status) {
    status = checked(status);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) status = sim::kExitOutputFailed;
    sim::finish_coverage_from_environment();  // make coverage's file, which _Exit would skip
    if (!kLeakCheck) std::_Exit(status);
    return status;
}

// One line on stderr; a value given in it shows at most about kShownChars characters.
void say(const std::string& msg) { std::fprintf(stderr, "duoradio-sim: %s\n", sim::shown_line(msg).c_str()); }

int fail(const std::string& msg) {
    say(msg);
    return 2;
}

// An option that only makes sense beside another.
struct Needs {
    const char* option;
    const char* needs;
};
constexpr Needs kNeeds[] = {{"--vcd-from", "--vcd"},      {"--vcd-to", "--vcd"},
                            {"--no-realtime", "--serial"}, {"--serial-hold", "--serial"}};

// Applies one table option, given as `--name value` or `--name=value`, and leaves `i` at
// the last argument it took; std::invalid_argument with a message naming the option.
void apply_option(Settings& s, std::vector<std::string>& given, int argc, char** argv, int& i) {
    const std::string_view a = argv[i];
    const std::size_t eq = a.find('=');
    const std::string name(a.substr(0, eq));
    const Option* opt = nullptr;
    for (const auto& o : options())
        if (name == o.name) opt = &o;
    if (!opt) bad("unknown option " + std::string(a) + " (see --help)");
    std::string value;
    if (!opt->arg) {
        if (eq != std::string_view::npos) bad(name + " takes no value");
    } else if (eq != std::string_view::npos) {
        value = a.substr(eq + 1);
    } else if (i + 1 >= argc) {
        bad(name + " needs a value " + opt->arg);
    } else if (i + 2 == argc && s.image.empty() && s.boards.empty() && name != "--board") {
        // The last argument is the image while none has been named yet (nor a --board).
        bad(name + " needs a value " + opt->arg + " before the image " + argv[i + 1]);
    } else {
        value = argv[++i];
    }
    // No option takes an empty value ("--trace ''" would write nothing, without a word).
    if (opt->arg && value.empty()) bad(name + " needs a value " + opt->arg);
    try {
        opt->apply(s, opt->arg ? value.c_str() : nullptr);
    } catch (const std::invalid_argument& e) {
        const std::string_view err = e.what();
        if (err.starts_with(name + ":") || err.starts_with(name + " ")) throw;
        bad(name + ": " + std::string(err));
    }
    given.push_back(name);
}

// --load-state: the board or bench from the file; a file it refuses is a bad value (status 2),
// said in one line that names the file.
template <class Target>
void load_state(Target& target, const std::string& path) {
    if (path.empty()) return;
    try {
        target.restore(sim::Snapshot::load(path));
    } catch (const sim::StateError& e) {
        bad(path + ": " + e.what());
    } catch (const sim::SnapshotError& e) {
        bad(std::string(e.what()).starts_with(path) ? e.what() : path + ": " + e.what());
    }
}

// --save-state: "" or the line that says why the file could not be written (status 3).
template <class Target>
std::string save_state(const Target& target, const std::string& path) {
    if (path.empty()) return {};
    try {
        target.snapshot().save(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

// A bench's size: each board holds about kBoardMegabytes (its SRAM, flash, engine and
// translated code: 166 MB resident for 100 duoradio boards); above kQuietBoards the program
// says what it will take before it starts, above kMaxBoards it refuses.
constexpr std::size_t kQuietBoards = 16, kMaxBoards = 256;
constexpr double kBoardMegabytes = 1.8;

// The boards of the run: one (the image alone, or one --board), or a bench of several.
struct Boards {
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<sim::Bench> bench;
    std::size_t size() const { return bench ? bench->size() : 1; }
    sim::Board& at(std::size_t i) { return bench ? bench->board(i) : *board; }
};

// The bench's boards from --board and the options that name them.
void bench_boards(const Settings& s, std::vector<sim::BenchBoard>& boards, sim::BenchOptions& bo) {
    for (const BoardArg& b : s.boards) {
        sim::BenchBoard bb{b.name, s.board};
        bb.options.radio.injections.clear();  // the bench's air sends them, to every board
        bb.options.radio.busy.clear();
        bb.options.power_on = b.start;
        if (b.no_hse) bb.options.hse = false;
        for (const auto& spec : b.radio) with_prefix(b.name + ": ", [&] { sim::parse_radio(spec, bb.options.radio); });
        boards.push_back(std::move(bb));
    }
    for (const auto& [name, path] : s.consoles)
        if (std::none_of(boards.begin(), boards.end(), [&](const sim::BenchBoard& b) { return b.name == name; }))
            bad("--console " + name + "=" + sim::shown_value(path) + ": no board named " + name);
    for (const auto& [name, spec] : s.named_radio) {
        auto it = std::find_if(boards.begin(), boards.end(), [&](const sim::BenchBoard& b) { return b.name == name; });
        if (it == boards.end()) bad("--radio " + name + "/" + sim::shown_value(spec) + ": no board named " + name);
        with_prefix(name + ": ", [&] { sim::parse_radio(spec, it->options.radio); });
    }
    bo.injections = s.board.radio.injections;
    bo.busy = s.board.radio.busy;
    bo.path_loss_db = s.board.radio.path_loss_db;
    bo.board_loss_db = s.board_loss;
    bo.pair_loss = s.pair_loss;
    bo.jobs = s.jobs;
}

// The summary on stderr: the simulated and wall time, each board's stop (one board: on the
// first line), its deepest stack with --guards, the models' warnings.
// `from`: where the run started (a loaded state's time; else 0).
void summary(const Settings& s, Boards& boards, const sim::ToolSession& tools, double wall, sim::Picos from) {
    const bool bench = boards.bench != nullptr;
    sim::Picos reached = 0;
    for (std::size_t i = 0; i < boards.size(); ++i) reached = std::max(reached, boards.at(i).now());
    const double simulated = static_cast<double>(reached) / 1e12;
    // A run from a state: from its time on, and the speed of that stretch.
    const double run_s = static_cast<double>(reached - std::min(from, reached)) / 1e12;
    const std::string span = from > 0 ? number(static_cast<double>(from) / 1e12, 6) + " s to " : "";
    const auto why = [&](std::size_t i) {
        const sim::StopInfo& stop = tools.stops()[i];
        return tools.stopped_on_request() && stop.reason == sim::StopReason::Condition ? std::string("interrupted")
                                                                                      : stop.describe();
    };
    if (bench)
        std::fprintf(stderr, "duoradio-sim: %zu boards simulated %s%.6f s in %.3f s wall time (%.1fx real time)\n",
                     boards.size(), span.c_str(), simulated, wall, wall > 0 ? run_s / wall : 0.0);
    else
        std::fprintf(stderr, "duoradio-sim: simulated %s%.6f s in %.3f s wall time (%.1fx real time); stopped: %s\n",
                     span.c_str(), simulated, wall, wall > 0 ? run_s / wall : 0.0, why(0).c_str());
    for (std::size_t i = 0; i < boards.size(); ++i) {
        sim::Board& b = boards.at(i);
        const std::string who = bench ? boards.bench->name(i) + ": " : "";
        if (bench)
            std::fprintf(stderr, "duoradio-sim: %sstopped at %.6f s: %s\n", who.c_str(), static_cast<double>(b.now()) / 1e12,
                         why(i).c_str());
        if (const auto depth = b.guard().deepest_stack(); depth && (!bench || s.guards))
            std::fprintf(stderr, "duoradio-sim: %sdeepest stack %u of %u bytes reserved; memory guards %s\n", who.c_str(),
                         *depth, b.guard().stack_reserve(), b.guard().watching() ? "on" : "off (--guards)");
        for (const auto& w : tools.warnings(i).lines())
            std::fprintf(stderr, "duoradio-sim: %swarning: %s\n", who.c_str(), w.c_str());
    }
}

// One board or a bench, the tools on it, the run and its summary: the same outputs, rules
// and exit statuses either way.
int run_boards(Settings& s) {
    const bool bench = s.boards.size() > 1;
    if (s.boards.size() > kMaxBoards)
        bad("--board: at most " + std::to_string(kMaxBoards) + " boards on a bench (each takes about " +
            number(kBoardMegabytes, 1) + " MB of memory), not " + std::to_string(s.boards.size()));
    std::vector<std::string> images;
    if (bench)
        for (const BoardArg& b : s.boards) images.push_back(b.image);
    else
        images.push_back(s.image);
    Boards boards;  // before the tools, which observe the boards: the tools go first
    sim::ToolSession tools(s.tools);
    tools.check(images);
    std::vector<sim::BenchBoard> bench_boards_;
    sim::BenchOptions bo;
    if (bench) bench_boards(s, bench_boards_, bo);
    if (s.boards.size() > kQuietBoards)
        say(std::to_string(s.boards.size()) + " boards take about " + number(kBoardMegabytes * s.boards.size(), 0) +
            " MB of memory");
    std::vector<sim::ElfImage> loaded;
    for (const std::string& image : images) loaded.push_back(sim::ElfImage::load(image));
    if (bench)
        boards.bench = std::make_unique<sim::Bench>(std::move(bench_boards_), bo);
    else
        boards.board = std::make_unique<sim::Board>(s.board);
    for (std::size_t i = 0; i < boards.size(); ++i) {
        boards.at(i).guard().set_watch(s.guards);
        boards.at(i).load(loaded[i]);
    }
    // A loaded state's time, which --seconds counts past from power-on.
    sim::Picos from = 0;
    const auto loaded_state = [&] {
        for (std::size_t i = 0; i < boards.size(); ++i) from = std::max(from, boards.at(i).now());
        if (!s.tools.load_state_path.empty() && (s.tools.gdb_port < 0 || s.seconds_given) && s.seconds * 1e12 < static_cast<double>(from))
            bad("--seconds " + sim::decimal_text(s.seconds) + ": before the time of the state loaded (" +
                number(static_cast<double>(from) / 1e12, 6) + " s; --seconds counts from power-on)");
    };
    if (bench) {
        load_state(*boards.bench, s.tools.load_state_path);
        loaded_state();
        const std::size_t tool = s.tool_board.empty() ? 0 : boards.bench->index_of(s.tool_board);
        if (tool == boards.size()) bad("--tool-board " + s.tool_board + ": no board of that name");
        tools.attach(*boards.bench, tool, stderr);
    } else {
        load_state(*boards.board, s.tools.load_state_path);
        loaded_state();
        tools.attach(*boards.board, stderr);
    }
    sim::catch_stop_signals(s.tools.serial_link);
    tools.set_stop(sim::stop_requested);

    const auto wall_start = std::chrono::steady_clock::now();
    const sim::Picos limit = s.tools.gdb_port >= 0 && !s.seconds_given
                                 ? sim::kNever
                                 : static_cast<sim::Picos>(std::llround(s.seconds * 1e12));
    tools.run(limit);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count() - tools.terminal_wait_s();
    tools.finish();
    if (tools.no_terminal()) {
        std::fprintf(stderr, "duoradio-sim: no terminal opened the pty within %g s; the run did not start\n",
                     s.tools.serial_wait);
        return checked(sim::kExitNoTerminal);
    }
    if (const std::string out_err = tools.output_error(); !out_err.empty()) {
        say(out_err);
        return checked(sim::kExitOutputFailed);
    }
    summary(s, boards, tools, wall, s.tools.load_state_path.empty() ? 0 : from);
    const std::string state_err =
        bench ? save_state(*boards.bench, s.tools.save_state_path) : save_state(*boards.board, s.tools.save_state_path);
    if (!state_err.empty()) {
        say(state_err);
        return checked(sim::kExitOutputFailed);
    }
    tools.release_terminal();
    if (tools.stopped_on_request()) return leave(sim::kExitInterrupted);
    bool faulted = false;
    for (const sim::StopInfo& stop : tools.stops())
        faulted = faulted || stop.reason == sim::StopReason::Fault || stop.reason == sim::StopReason::DefaultHandler;
    return leave(faulted ? 1 : 0);
}

int run(int argc, char** argv) {
    // Under make coverage (DUORADIO_FIRMWARE_COVERAGE=DIR) the test suites' runs count too.
    sim::start_coverage_from_environment("duoradio-sim");
    Settings s;
    std::vector<std::string> given;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-' || a[1] == '\0') {
            if (!s.image.empty()) return fail(std::string("more than one image given: ") + a);
            s.image = a;
            continue;
        }
        apply_option(s, given, argc, argv, i);
    }
    const auto has = [&](const char* o) { return std::find(given.begin(), given.end(), o) != given.end(); };
    for (const Needs& n : kNeeds)
        if (has(n.option) && !has(n.needs)) return fail(std::string(n.option) + " needs " + n.needs);
    if (s.no_realtime && s.tools.realtime) return fail("--realtime and --no-realtime: give one");
    // A window that opens at or after the run's end would leave the VCD without a change.
    const bool has_end = s.tools.gdb_port < 0 || s.seconds_given;
    const sim::Picos end = static_cast<sim::Picos>(std::llround(s.seconds * 1e12));
    if (!s.tools.vcd_path.empty() && s.tools.vcd_from < s.tools.vcd_to && has_end && s.tools.vcd_from >= end)
        return fail("--vcd-from " + seconds_text(s.tools.vcd_from) + " s is not before the run's end at " +
                    seconds_text(end) + " s (--seconds): the VCD would hold no change");
    // A console on a terminal comes as the board sends it, not in a burst after the run.
    if (s.tools.serial_pty && !s.no_realtime) s.tools.realtime = true;
    if (s.help) {
        usage(stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "duoradio-sim: cannot write the help to stdout: %s\n", std::strerror(errno));
            return checked(sim::kExitOutputFailed);
        }
        return checked(0);
    }
    if (!s.boards.empty() && !s.image.empty()) return fail("give the image either alone or in --board, not both");
    if (s.boards.empty() && (!s.named_radio.empty() || !s.consoles.empty() || !s.pair_loss.empty() ||
                             !s.tool_board.empty() || !s.coverages.empty() || !s.profiles.empty()))
        return fail("--radio NAME/..., --console NAME=, --coverage NAME=, --profile NAME=, --pair-loss and "
                    "--tool-board name boards given with --board");
    if (s.boards.size() == 1) {
        // One board: the program as it runs one image, unprefixed.
        const BoardArg& b = s.boards[0];
        s.image = b.image;
        s.board.power_on = b.start;
        if (b.no_hse) s.board.hse = false;
        std::vector<std::string> specs = b.radio;
        for (const auto& [name, spec] : s.named_radio) {
            if (name != b.name) return fail("--radio " + name + "/" + sim::shown_value(spec) + ": no board named " + name);
            specs.push_back(spec);
        }
        for (const auto& spec : specs) with_prefix(b.name + ": ", [&] { sim::parse_radio(spec, s.board.radio); });
        if (!s.pair_loss.empty()) return fail("--pair-loss needs two boards");
        if (!s.tool_board.empty() && s.tool_board != b.name) return fail("--tool-board " + s.tool_board + ": no board of that name");
        for (const auto& [name, path] : s.consoles)
            if (name != b.name) return fail("--console " + name + "=" + sim::shown_value(path) + ": no board named " + name);
        for (auto [named, single, option] : {std::tuple{&s.coverages, &s.tools.coverage_path, "--coverage"},
                                             std::tuple{&s.profiles, &s.tools.profile_path, "--profile"}})
            for (const auto& [name, path] : *named)
                if (name != b.name || !single->empty())
                    return fail(std::string(option) + " " + name + "=" + sim::shown_value(path) + ": no board named " +
                                name + " (or given twice)");
    }
    s.tools.board_consoles = s.consoles;
    s.tools.board_coverages = s.coverages;
    s.tools.board_profiles = s.profiles;
    if (s.image.empty() && s.boards.empty()) {
        usage(stderr);
        return checked(2);
    }
    if ((s.tools.serial_wait >= 0 || !s.tools.serial_link.empty()) && !s.tools.serial_pty)
        return fail("--serial-wait and --serial-link need --serial pty");
    if (s.tools.trace_kinds && s.tools.trace_path.empty()) return fail("--trace-kinds needs --trace");
    return run_boards(s);
}

}  // namespace

// The one place the program catches: an output that cannot be opened is one line and exit
// status 3; whatever else a step throws (a bad option or value, an image that does not fit)
// one line and exit status 2.
int main(int argc, char** argv) {
    // A closed pipe is a failed write with a message and exit status 3, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    // Each board's engine maps a 1 GB translation buffer of which it touches a little; with
    // transparent huge pages that little is 2 MB a board, resident, whatever it holds.
    ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    try {
        return run(argc, argv);
    } catch (const sim::OutputError& e) {
        say(e.what());
        return checked(sim::kExitOutputFailed);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
