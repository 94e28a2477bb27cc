// duoradio-sim: boots a firmware image on the simulated NUCLEO-F302R8 and writes its
// console (USART2 on PA2) to stdout, unchanged. A summary goes to stderr at the end.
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
#include <utility>
#include <vector>

#include "sim/board/bench.h"
#include "sim/board/board.h"
#include "sim/core/memory_guard.h"
#include "sim/radio/radio_scenario.h"
#include "sim/tools/bench_debug.h"
#include "sim/tools/bench_output.h"
#include "sim/tools/tool_session.h"

namespace {

// One --board NAME=IMAGE.elf[,start=S][,no-hse][,radio=SPEC].
struct BoardArg {
    std::string name, image;
    sim::Picos start = 0;
    bool no_hse = false;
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
    std::optional<double> board_loss;
    std::vector<sim::BenchOptions::Pair> pair_loss;
    std::string tool_board;  // --tool-board NAME
    std::string save_state, load_state;  // --save-state FILE, --load-state FILE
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

bool valid_name(const std::string& n) {
    if (n.empty()) return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

void parse_board(Settings& s, const std::string& v) {
    const std::size_t eq = v.find('=');
    BoardArg b;
    b.name = v.substr(0, eq);
    if (eq == std::string::npos || !valid_name(b.name))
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
    const sim::OutsidePacket d;
    std::string sync;
    for (auto b : d.sync) {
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
         [](Settings& s, const char* v) { s.save_state = v; }},
        {"--load-state", "FILE",
         "start from the state in FILE (saved with --save-state from the same image and boards); --seconds is then\n"
         "the time to run to, counted from power-on as in the saved run",
         [](Settings& s, const char* v) { s.load_state = v; }},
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
        {"--board", "NAME=IMAGE[,...]",
         "a board on the bench, repeated for several; after the image: start=S (powered at S), no-hse, radio=SPEC",
         [](Settings& s, const char* v) { parse_board(s, v); }},
        {"--console", "[NAME=]FILE",
         "write the console to FILE (default stdout; stderr when another output has stdout); with NAME=, "
         "also board NAME's console bytes, unchanged (a file named like NAME=X: give it as ./NAME=X)",
         [](Settings& s, const char* v) {
             const std::string a = v;
             const std::size_t eq = a.find('=');
             const bool named = eq != std::string::npos && eq > 0 &&
                                std::all_of(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(eq), [](unsigned char c) {
                                    return std::isalnum(c) || c == '_' || c == '-';
                                });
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
                      "2 for bad usage or input,\n"
                      "3 when an output (console, trace, radio log, VCD, timeline) could not be written,\n"
                      "4 when --serial-wait ran out before a terminal opened the pty.\n");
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
    if (!kLeakCheck) std::_Exit(status);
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
        if (value.empty()) bad(name + " needs a value " + opt->arg);
    } else if (i + 1 >= argc) {
        bad(name + " needs a value " + opt->arg);
    } else if (i + 2 == argc && s.image.empty() && s.boards.empty() && name != "--board") {
        // The last argument is the image while none has been named yet (nor a --board).
        bad(name + " needs a value " + opt->arg + " before the image " + argv[i + 1]);
    } else {
        value = argv[++i];
    }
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

// Several boards on one air (--board given more than once).
int run_bench(Settings& s) {
    if (!s.tools.radio_log_path.empty() || !s.tools.console_path.empty())
        return fail("--radio-log and --console FILE take one board (--console NAME=FILE names one of several)");
    std::vector<sim::BenchBoard> boards;
    for (const BoardArg& b : s.boards) {
        sim::BenchBoard bb{b.name, s.board};
        bb.options.radio.injections.clear();  // the bench's air sends them, to every board
        bb.options.radio.busy.clear();
        bb.options.power_on = b.start;
        if (b.no_hse) bb.options.hse = false;
        for (const auto& spec : b.radio) with_prefix(b.name + ": ", [&] { sim::parse_radio(spec, bb.options.radio); });
        boards.push_back(std::move(bb));
    }
    for (const auto& [name, spec] : s.named_radio) {
        auto it = std::find_if(boards.begin(), boards.end(), [&](const sim::BenchBoard& b) { return b.name == name; });
        if (it == boards.end()) return fail("--radio " + name + "/" + spec + ": no board named " + name);
        with_prefix(name + ": ", [&] { sim::parse_radio(spec, it->options.radio); });
    }
    sim::BenchOptions bo;
    bo.injections = s.board.radio.injections;
    bo.busy = s.board.radio.busy;
    bo.path_loss_db = s.board.radio.path_loss_db;
    bo.board_loss_db = s.board_loss;
    bo.pair_loss = s.pair_loss;

    std::vector<std::FILE*> files;
    struct Close {
        std::vector<std::FILE*>& f;
        ~Close() { for (auto* p : f) if (p) std::fclose(p); }
    } close{files};
    std::vector<sim::ElfImage> images;
    for (const BoardArg& b : s.boards) images.push_back(sim::ElfImage::load(b.image));
    sim::Bench bench(std::move(boards), bo);
    for (std::size_t i = 0; i < bench.size(); ++i) {
        bench.board(i).guard().set_watch(s.guards);
        bench.board(i).load(images[i]);
    }
    load_state(bench, s.load_state);
    const std::size_t tool = s.tool_board.empty() ? 0 : bench.index_of(s.tool_board);
    if (tool == bench.size()) return fail("--tool-board " + s.tool_board + ": no board of that name");

    std::FILE* trace = nullptr;
    if (!s.tools.trace_path.empty()) {
        if (s.tools.trace_path == "-" || s.tools.trace_kinds)
            return fail("--trace - and --trace-kinds take one board");
        trace = std::fopen(s.tools.trace_path.c_str(), "wb");
        if (!trace) return fail("cannot write the trace file " + s.tools.trace_path);
        files.push_back(trace);
    }
    // The air's frames come from the bench's own stream (each receiver NAME/spiN).
    sim::OutputFile pcap_file;
    std::unique_ptr<sim::PcapWriter> pcap;
    if (!s.tools.pcap_path.empty()) {
        if (s.tools.pcap_path == "-") return fail("--pcap - takes one board");
        pcap_file.open(s.tools.pcap_path, "pcap");
        pcap = std::make_unique<sim::PcapWriter>(pcap_file);
        bench.events().subscribe(sim::PcapWriter::kKinds, [&pcap](const sim::Event& e) { pcap->on_event(e); });
    }
    sim::BenchOutput out(bench, stdout, trace);
    for (const auto& [name, path] : s.consoles) {
        const std::size_t i = bench.index_of(name);
        if (i == bench.size()) return fail("--console " + name + "=" + path + ": no board named " + name);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return fail("cannot write the console file " + path);
        files.push_back(f);
        out.copy_console(i, f);
    }

    // The VCD has every board's wires, one scope per board; the other tools look at one
    // board (its debugger runs the whole bench).
    std::unique_ptr<sim::VcdWriter> vcd;
    std::FILE* vcd_file = nullptr;
    if (!s.tools.vcd_path.empty()) {
        if (s.tools.vcd_to <= s.tools.vcd_from) return fail("--vcd-to must be later than --vcd-from");
        vcd_file = std::fopen(s.tools.vcd_path.c_str(), "wb");
        if (!vcd_file) return fail("cannot write the VCD file " + s.tools.vcd_path);
        files.push_back(vcd_file);
        sim::VcdOptions vo;
        vo.from = s.tools.vcd_from;
        vo.to = s.tools.vcd_to;
        for (std::size_t i = 0; i < bench.size(); ++i) vo.boards.push_back(bench.name(i));
        vcd = std::make_unique<sim::VcdWriter>(vcd_file, vo);
        out.add_sink([&vcd](const sim::Event& e) { vcd->on_event(e); });
    }
    std::unique_ptr<sim::TimelineSvg> timeline;
    if (!s.tools.timeline_path.empty()) {
        if (!std::ofstream(s.tools.timeline_path, std::ios::binary | std::ios::trunc))
            return fail("cannot write the timeline file " + s.tools.timeline_path);
        timeline = std::make_unique<sim::TimelineSvg>();
        out.add_sink([&timeline](const sim::Event& e) { timeline->on_event(e); });
    }
    sim::ToolSettings tool_settings = s.tools;
    tool_settings.vcd_path.clear();
    tool_settings.timeline_path.clear();
    tool_settings.trace_path.clear();
    tool_settings.pcap_path.clear();
    tool_settings.console = false;
    sim::ToolSession tools(tool_settings);
    sim::BenchDebugTarget target(bench, tool);
    sim::Board& tb = bench.board(tool);
    tools.attach(tb, stderr, &target);

    const auto wall_start = std::chrono::steady_clock::now();
    const sim::Picos limit = static_cast<sim::Picos>(std::llround(s.seconds * 1e12));
    std::vector<sim::StopInfo> stops(bench.size());
    const sim::StopInfo tool_stop = tools.run(tb, limit, [&](sim::Picos t) {
        stops = bench.run_until(t);
        return stops[tool];
    });
    if (tool_stop.detail == "killed by the debugger") stops[tool] = tool_stop;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count() - tools.terminal_wait_s();
    tools.finish(tb);
    out.finish();
    bool written = out.ok();
    if (timeline) {
        std::ofstream f(s.tools.timeline_path, std::ios::binary | std::ios::trunc);
        f << timeline->render(bench.now());
        if (!f.flush()) written = false;
        std::fprintf(stderr, "duoradio-sim: timeline in %s\n", s.tools.timeline_path.c_str());
    }
    if (vcd) {
        vcd->finish(bench.now());
        std::fprintf(stderr, "duoradio-sim: VCD with %llu changes in %s\n",
                     static_cast<unsigned long long>(vcd->changes_written()), s.tools.vcd_path.c_str());
    }
    if (pcap) {
        if (pcap_file.close())
            std::fprintf(stderr, "duoradio-sim: %llu frames on the air in %s\n",
                         static_cast<unsigned long long>(pcap->frames()), s.tools.pcap_path.c_str());
        else
            written = false;
    }
    for (auto*& f : files) {
        written = std::fclose(f) == 0 && written;
        f = nullptr;
    }

    const double simulated = static_cast<double>(bench.now()) / 1e12;
    std::fprintf(stderr, "duoradio-sim: %zu boards simulated %.6f s in %.3f s wall time (%.1fx real time)\n",
                 bench.size(), simulated, wall, wall > 0 ? simulated / wall : 0.0);
    bool bad = false;
    for (std::size_t i = 0; i < bench.size(); ++i) {
        std::fprintf(stderr, "duoradio-sim: %s: stopped at %.6f s: %s\n", bench.name(i).c_str(),
                     static_cast<double>(bench.board(i).now()) / 1e12, stops[i].describe().c_str());
        if (s.guards)
            if (const auto depth = bench.board(i).guard().deepest_stack())
                std::fprintf(stderr, "duoradio-sim: %s: deepest stack %u of %u bytes reserved\n", bench.name(i).c_str(),
                             *depth, bench.board(i).guard().stack_reserve());
        for (const auto& w : bench.board(i).warnings())
            std::fprintf(stderr, "duoradio-sim: %s: warning: %s\n", bench.name(i).c_str(), w.c_str());
        bad = bad || stops[i].reason == sim::StopReason::Fault || stops[i].reason == sim::StopReason::DefaultHandler;
    }
    if (const std::string err = save_state(bench, s.save_state); !err.empty()) {
        std::fprintf(stderr, "duoradio-sim: %s\n", err.c_str());
        return 3;
    }
    if (!written) {
        std::fprintf(stderr, "duoradio-sim: an output could not be written\n");
        return 3;
    }
    tools.release_terminal();
    return leave(bad ? 1 : 0);
}

int run(int argc, char** argv) {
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
                             !s.tool_board.empty()))
        return fail("--radio NAME/..., --console, --pair-loss and --tool-board name boards given with --board");
    std::FILE* console_file = nullptr;  // --console of a single --board
    if (s.boards.size() == 1) {
        // One board: the program as it runs one image, unprefixed.
        const BoardArg& b = s.boards[0];
        s.image = b.image;
        s.board.power_on = b.start;
        if (b.no_hse) s.board.hse = false;
        std::vector<std::string> specs = b.radio;
        for (const auto& [name, spec] : s.named_radio) {
            if (name != b.name) return fail("--radio " + name + "/" + spec + ": no board named " + name);
            specs.push_back(spec);
        }
        for (const auto& spec : specs) with_prefix(b.name + ": ", [&] { sim::parse_radio(spec, s.board.radio); });
        if (!s.pair_loss.empty()) return fail("--pair-loss needs two boards");
        if (!s.tool_board.empty() && s.tool_board != b.name) return fail("--tool-board " + s.tool_board + ": no board of that name");
        for (const auto& [name, path] : s.consoles) {
            if (name != b.name || console_file) return fail("--console " + name + "=" + path + ": no board named " + name + " (or given twice)");
            console_file = std::fopen(path.c_str(), "wb");
            if (!console_file) return fail("cannot write the console file " + path);
        }
    } else if (!s.boards.empty()) {
        return run_bench(s);
    }
    if (s.image.empty()) {
        usage(stderr);
        return 2;
    }
    if ((s.tools.serial_wait >= 0 || !s.tools.serial_link.empty()) && !s.tools.serial_pty)
        return fail("--serial-wait and --serial-link need --serial pty");
    if (s.tools.trace_kinds && s.tools.trace_path.empty()) return fail("--trace-kinds needs --trace");
    // A closed pipe is a failed write with a message and exit status 3, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);

    const sim::ElfImage image = sim::ElfImage::load(s.image);
    sim::Board board(s.board);
    board.guard().set_watch(s.guards);
    board.load(image);
    load_state(board, s.load_state);

    if (console_file) board.on_console([console_file](std::uint8_t c) { std::fputc(c, console_file); });
    sim::ToolSession tools(s.tools);
    tools.attach(board, stderr);

    const auto wall_start = std::chrono::steady_clock::now();
    const sim::Picos limit = s.tools.gdb_port >= 0 && !s.seconds_given
                                 ? sim::kNever
                                 : static_cast<sim::Picos>(std::llround(s.seconds * 1e12));
    const sim::StopInfo stop = tools.run(board, limit);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count() - tools.terminal_wait_s();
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
    if (const std::string err = save_state(board, s.save_state); !err.empty()) {
        std::fprintf(stderr, "duoradio-sim: %s\n", err.c_str());
        return checked(sim::kExitOutputFailed);
    }
    if (console_file && std::fclose(console_file) != 0) {
        std::fprintf(stderr, "duoradio-sim: the console file could not be written\n");
        return checked(sim::kExitOutputFailed);
    }
    tools.release_terminal();
    return leave(bad ? 1 : 0);
}

}  // namespace

// The one place the program catches: whatever a step throws (a bad option or value, an
// image that does not fit, an output that cannot be opened) is one line and exit status 2.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
