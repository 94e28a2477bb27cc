// duoradio-sim: boots a firmware image on the simulated NUCLEO-F302R8 and writes its
// console (USART2 on PA2) to stdout, unchanged. A summary goes to stderr at the end.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/board.h"
#include "sim/core/memory_guard.h"
#include "sim/radio/radio_scenario.h"
#include "sim/tools/tool_session.h"

namespace {

// What the command line chose. Options that wire something into the board add a step
// to `setup`, run once the board exists and before the image runs.
struct Settings {
    double seconds = 10.0;
    bool seconds_given = false;  // under --gdb a run has no end unless --seconds is given
    sim::BoardOptions board;
    bool guards = false;
    std::string image;
    std::vector<std::function<void(sim::Board&)>> setup;
    sim::ToolSettings tools;
    bool help = false;
};

struct Option {
    const char* name;
    const char* arg;  // nullptr: a flag
    const char* help;
    // Returns an error message, or "" when the value is good.
    std::function<std::string(Settings&, const char* value)> apply;
};

const std::vector<Option>& options() {
    static const std::vector<Option> table = {
        {"--seconds", "S", "simulated time to run (default 10; under --gdb: no end)",
         [](Settings& s, const char* v) -> std::string {
             char* end = nullptr;
             const double d = std::strtod(v, &end);
             if (end == v || *end != '\0' || !std::isfinite(d) || d <= 0 || d > 1e6)
                 return std::string("--seconds: not a time in seconds between 0 and 1000000: ") + v;
             s.seconds = d;
             s.seconds_given = true;
             return {};
         }},
        {"--no-hse", nullptr, "a board without the 8 MHz HSE clock (runs on HSI)",
         [](Settings& s, const char*) -> std::string {
             s.board.hse = false;
             return {};
         }},
        {"--trace", "FILE", "write every board event to FILE, one JSON object a line (-: stdout)",
         [](Settings& s, const char* v) -> std::string {
             s.tools.trace_path = v;
             return {};
         }},
        {"--trace-kinds", "K,K", "keep only these event kinds in the trace (spi,air,console ...)",
         [](Settings& s, const char* v) -> std::string {
             if (std::string err = sim::parse_trace_kinds(v, s.tools.trace_kinds); !err.empty())
                 return "--trace-kinds: " + err;
             return {};
         }},
        {"--radio-log", "FILE", "write each radio register access to FILE, one line each (-: stdout)",
         [](Settings& s, const char* v) -> std::string {
             s.tools.radio_log_path = v;
             return {};
         }},
        {"--console", "FILE", "write the console to FILE (default stdout; stderr when another output has stdout)",
         [](Settings& s, const char* v) -> std::string {
             s.tools.console_path = v;
             return {};
         }},
        {"--guards", nullptr, "stop at a store into the heap reserve or the free SRAM below the stack (about 5% slower)",
         [](Settings& s, const char*) -> std::string {
             s.guards = true;
             return {};
         }},
        {"--no-fast-forward", nullptr, "run idle loops instruction by instruction (same results, slower)",
         [](Settings& s, const char*) -> std::string {
             s.board.fast_forward = false;
             return {};
         }},
        {"--serial", "pty", "also put the console on a new pseudo-terminal at 9600 baud (path on stderr)",
         [](Settings& s, const char* v) -> std::string {
             if (std::strcmp(v, "pty") != 0) return std::string("--serial: only 'pty' is known: ") + v;
             s.tools.serial_pty = true;
             return {};
         }},
        {"--serial-wait", "S", "with --serial pty: give up when no terminal opens it within S seconds (exit 4)",
         [](Settings& s, const char* v) -> std::string {
             sim::Picos t = 0;
             if (std::string err = sim::parse_seconds(v, t); !err.empty()) return "--serial-wait: " + err;
             s.tools.serial_wait = static_cast<double>(t) / 1e12;
             return {};
         }},
        {"--serial-link", "PATH", "with --serial pty: a symlink at PATH to the pty while the run lasts",
         [](Settings& s, const char* v) -> std::string {
             s.tools.serial_link = v;
             return {};
         }},
        {"--realtime", nullptr, "pace the whole run to wall time, as the board would run",
         [](Settings& s, const char*) -> std::string {
             s.tools.realtime = true;
             return {};
         }},
        {"--vcd", "FILE", "write PA2, SPI2/SPI3 SCK MOSI MISO, PB6, PA10, radio TX/RX as a VCD file (and a .gtkw beside it)",
         [](Settings& s, const char* v) -> std::string {
             s.tools.vcd_path = v;
             return {};
         }},
        {"--vcd-from", "S", "start the VCD file at simulated second S (default 0)",
         [](Settings& s, const char* v) { return sim::parse_seconds(v, s.tools.vcd_from); }},
        {"--vcd-to", "S", "end the VCD file at simulated second S (default: the end)",
         [](Settings& s, const char* v) { return sim::parse_seconds(v, s.tools.vcd_to); }},
        {"--gdb", "PORT", "GDB server on 127.0.0.1:PORT (0: a free port); waits for gdb",
         [](Settings& s, const char* v) { return sim::parse_port(v, s.tools.gdb_port); }},
        {"--timeline", "FILE", "draw the run (console, SPI, radio modes, air) as an SVG",
         [](Settings& s, const char* v) -> std::string {
             s.tools.timeline_path = v;
             return {};
         }},
        {"--help", nullptr, "show this help",
         [](Settings& s, const char*) -> std::string {
             s.help = true;
             return {};
         }},
    };
    return table;
}

void usage(std::FILE* out) {
    std::fprintf(out, "usage: duoradio-sim [options] IMAGE.elf\n"
                      "Runs a firmware image on the simulated NUCLEO-F302R8; the console goes to stdout.\n"
                      "options (a value may also follow its option after '=', as in --seconds=5):\n");
    for (const auto& o : options()) {
        std::string left = std::string(o.name) + (o.arg ? std::string(" ") + o.arg : "");
        std::fprintf(out, "  %-22s %s\n", left.c_str(), o.help);
    }
    std::fputs(sim::radio_options_help().c_str(), out);
    std::fprintf(out, "exit status: 0 when the run ended normally (time reached, endless loop, idle),\n"
                      "1 when the firmware faulted or reached Default_Handler, 2 for bad usage or input,\n"
                      "3 when an output (console, trace, radio log, VCD, timeline) could not be written,\n"
                      "4 when --serial-wait ran out before a terminal opened the pty.\n");
}

// The summary and messages go to stderr: a failed write there can only show in the status.
int checked(int status) {
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) return sim::kExitOutputFailed;
    return status;
}

int fail(const std::string& msg) {
    std::fprintf(stderr, "duoradio-sim: %s\n", msg.c_str());
    return 2;
}

// An option that only makes sense beside another.
struct Needs {
    const char* option;
    const char* needs;
};
constexpr Needs kNeeds[] = {{"--vcd-from", "--vcd"}, {"--vcd-to", "--vcd"}};

// Applies one table option, given as `--name value` or `--name=value`, and leaves `i` at
// the last argument it took. Returns an error message naming the option, or "".
std::string apply_option(Settings& s, std::vector<std::string>& given, int argc, char** argv, int& i) {
    const std::string_view a = argv[i];
    const std::size_t eq = a.find('=');
    const std::string name(a.substr(0, eq));
    const Option* opt = nullptr;
    for (const auto& o : options())
        if (name == o.name) opt = &o;
    if (!opt) return "unknown option " + std::string(a) + " (see --help)";
    std::string value;
    if (!opt->arg) {
        if (eq != std::string_view::npos) return name + " takes no value";
    } else if (eq != std::string_view::npos) {
        value = a.substr(eq + 1);
        if (value.empty()) return name + " needs a value " + opt->arg;
    } else if (i + 1 >= argc) {
        return name + " needs a value " + opt->arg;
    } else if (i + 2 == argc && s.image.empty()) {
        // The last argument is the image while none has been named yet.
        return name + " needs a value " + opt->arg + " before the image " + argv[i + 1];
    } else {
        value = argv[++i];
    }
    std::string err = opt->apply(s, opt->arg ? value.c_str() : nullptr);
    if (!err.empty() && !err.starts_with(name + ":") && !err.starts_with(name + " ")) err = name + ": " + err;
    if (err.empty()) given.push_back(name);
    return err;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    std::vector<std::string> given;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-' || a[1] == '\0') {
            if (!s.image.empty()) return fail(std::string("more than one image given: ") + a);
            s.image = a;
            continue;
        }
        std::string radio_error;
        const int taken =
            sim::parse_radio_args({argv, static_cast<std::size_t>(argc)}, i, s.board.radio, radio_error);
        if (taken < 0) return fail(radio_error);
        if (taken > 0) {
            i += taken - 1;
            continue;
        }
        if (std::string err = apply_option(s, given, argc, argv, i); !err.empty()) return fail(err);
    }
    const auto has = [&](const char* o) { return std::find(given.begin(), given.end(), o) != given.end(); };
    for (const Needs& n : kNeeds)
        if (has(n.option) && !has(n.needs)) return fail(std::string(n.option) + " needs " + n.needs);
    if (s.help) {
        usage(stdout);
        return 0;
    }
    if (s.image.empty()) {
        usage(stderr);
        return 2;
    }
    if ((s.tools.serial_wait >= 0 || !s.tools.serial_link.empty()) && !s.tools.serial_pty)
        return fail("--serial-wait and --serial-link need --serial pty");
    if (!s.tools.trace_kinds.empty() && s.tools.trace_path.empty()) return fail("--trace-kinds needs --trace");
    // A closed pipe is a failed write with a message and exit status 3, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        const sim::ElfImage image = sim::ElfImage::load(s.image);
        sim::Board board(s.board);
        board.guard().set_watch(s.guards);
        board.load(image);

        for (auto& step : s.setup) step(board);
        sim::ToolSession tools(s.tools);
        if (std::string err; !tools.attach(board, stderr, &err)) return fail(err);

        const auto wall_start = std::chrono::steady_clock::now();
        const sim::Picos limit = s.tools.gdb_port >= 0 && !s.seconds_given
                                     ? sim::kNever
                                     : static_cast<sim::Picos>(std::llround(s.seconds * 1e12));
        const sim::StopInfo stop = tools.run(board, limit);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        tools.finish(board);
        if (tools.no_terminal()) {
            std::fprintf(stderr, "duoradio-sim: no terminal opened the pty within %g s; the run did not start\n",
                         s.tools.serial_wait);
            return checked(sim::kExitNoTerminal);
        }
        if (const std::string err = tools.output_error(); !err.empty()) {
            std::fprintf(stderr, "duoradio-sim: %s\n", err.c_str());
            return checked(sim::kExitOutputFailed);
        }

        const double simulated = static_cast<double>(board.now()) / 1e12;
        std::fprintf(stderr, "duoradio-sim: simulated %.6f s in %.3f s wall time (%.1fx real time); stopped: %s\n",
                     simulated, wall, wall > 0 ? simulated / wall : 0.0, stop.describe().c_str());
        if (const auto depth = board.guard().deepest_stack())
            std::fprintf(stderr, "duoradio-sim: deepest stack %u of %u bytes reserved; memory guards %s\n", *depth,
                         board.guard().stack_reserve(), board.guard().watching() ? "on" : "off (--guards)");
        for (const auto& w : tools.warnings().lines()) std::fprintf(stderr, "duoradio-sim: warning: %s\n", w.c_str());
        const bool bad = stop.reason == sim::StopReason::Fault || stop.reason == sim::StopReason::DefaultHandler;
        return checked(bad ? 1 : 0);
    } catch (const sim::ElfError& e) {
        return fail(e.what());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
