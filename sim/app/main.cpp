// duoradio-sim: boots a firmware image on the simulated NUCLEO-F302R8 and writes its
// console (USART2 on PA2) to stdout, unchanged. A summary goes to stderr at the end.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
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
    sim::BoardOptions board;
    bool guards = false;
    std::string trace_path;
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
        {"--seconds", "S", "simulated time to run (default 10)",
         [](Settings& s, const char* v) -> std::string {
             char* end = nullptr;
             const double d = std::strtod(v, &end);
             if (end == v || *end != '\0' || !std::isfinite(d) || d <= 0 || d > 1e6)
                 return std::string("--seconds: not a time in seconds between 0 and 1000000: ") + v;
             s.seconds = d;
             return {};
         }},
        {"--no-hse", nullptr, "a board without the 8 MHz HSE clock (runs on HSI)",
         [](Settings& s, const char*) -> std::string {
             s.board.hse = false;
             return {};
         }},
        {"--trace", "FILE", "write every board event to FILE, one JSON object a line",
         [](Settings& s, const char* v) -> std::string {
             s.trace_path = v;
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
        {"--cycle-model", nullptr, "time instructions by the Cortex-M4's cycle table and the flash's wait states",
         [](Settings& s, const char*) -> std::string {
             s.board.cycle_model = true;
             return {};
         }},
        {"--serial", "pty", "also put the console on a new pseudo-terminal at 9600 baud (path on stderr)",
         [](Settings& s, const char* v) -> std::string {
             if (std::strcmp(v, "pty") != 0) return std::string("--serial: only 'pty' is known: ") + v;
             s.tools.serial_pty = true;
             return {};
         }},
        {"--realtime", nullptr, "pace the whole run to wall time, as the board would run",
         [](Settings& s, const char*) -> std::string {
             s.tools.realtime = true;
             return {};
         }},
        {"--vcd", "FILE", "write PA2, SPI2/SPI3 SCK MOSI MISO, PB6, PA10, radio TX/RX as a VCD file",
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
                      "options:\n");
    for (const auto& o : options()) {
        std::string left = std::string(o.name) + (o.arg ? std::string(" ") + o.arg : "");
        std::fprintf(out, "  %-22s %s\n", left.c_str(), o.help);
    }
    std::fputs(sim::radio_options_help().c_str(), out);
    std::fprintf(out, "exit status: 0 when the run ended normally (time reached, endless loop, idle),\n"
                      "1 when the firmware faulted or reached Default_Handler, 2 for bad usage or input.\n");
}

int fail(const std::string& msg) {
    std::fprintf(stderr, "duoradio-sim: %s\n", msg.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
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
        const Option* opt = nullptr;
        for (const auto& o : options())
            if (std::strcmp(o.name, a) == 0) opt = &o;
        if (!opt) return fail(std::string("unknown option ") + a + " (see --help)");
        const char* value = nullptr;
        if (opt->arg) {
            if (i + 1 >= argc) return fail(std::string(a) + " needs a value " + opt->arg);
            value = argv[++i];
        }
        if (std::string err = opt->apply(s, value); !err.empty()) return fail(err);
    }
    if (s.help) {
        usage(stdout);
        return 0;
    }
    if (s.image.empty()) {
        usage(stderr);
        return 2;
    }

    try {
        const sim::ElfImage image = sim::ElfImage::load(s.image);
        sim::Board board(s.board);
        board.guard().set_watch(s.guards);
        board.load(image);

        std::unique_ptr<std::ofstream> trace;
        if (!s.trace_path.empty()) {
            trace = std::make_unique<std::ofstream>(s.trace_path, std::ios::binary | std::ios::trunc);
            if (!*trace) return fail("cannot write the trace file " + s.trace_path);
            board.events().subscribe([&](const sim::Event& e) { *trace << sim::to_json(e) << '\n'; });
        }
        board.on_console([](std::uint8_t b) {
            std::fputc(b, stdout);
            std::fflush(stdout);
        });
        for (auto& step : s.setup) step(board);
        sim::ToolSession tools(s.tools);
        if (std::string err; !tools.attach(board, stderr, &err)) return fail(err);

        const auto wall_start = std::chrono::steady_clock::now();
        const sim::Picos limit = static_cast<sim::Picos>(std::llround(s.seconds * 1e12));
        const sim::StopInfo stop = tools.run(board, limit);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        if (trace) trace->flush();
        tools.finish(board);

        const double simulated = static_cast<double>(board.now()) / 1e12;
        std::fprintf(stderr, "duoradio-sim: simulated %.6f s in %.3f s wall time (%.1fx real time); stopped: %s\n",
                     simulated, wall, wall > 0 ? simulated / wall : 0.0, stop.describe().c_str());
        if (const auto depth = board.guard().deepest_stack())
            std::fprintf(stderr, "duoradio-sim: deepest stack %u of %u bytes reserved; memory guards %s\n", *depth,
                         board.guard().stack_reserve(), board.guard().watching() ? "on" : "off (--guards)");
        for (const auto& w : board.warnings()) std::fprintf(stderr, "duoradio-sim: warning: %s\n", w.c_str());
        const bool bad = stop.reason == sim::StopReason::Fault || stop.reason == sim::StopReason::DefaultHandler;
        return bad ? 1 : 0;
    } catch (const sim::ElfError& e) {
        return fail(e.what());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
