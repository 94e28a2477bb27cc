// The tools' options given wrong values: one clear line on stderr and exit status 2,
// before anything runs (no pseudo-terminal, socket or file left waiting).
#include "tools_support.h"

namespace {

using namespace tools_test;

TEST(ToolOptions, BadValuesStopWithAClearMessage) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--serial", "tcp"}, "--serial: only 'pty' is known: tcp"},
        {{"--gdb", "65536"}, "not a TCP port (0-65535): 65536"},
        {{"--gdb", "12ab"}, "not a TCP port (0-65535): 12ab"},
        {{"--vcd-from", "-1"}, "not a time in seconds"},
        {{"--vcd-to", "soon"}, "not a time in seconds"},
        {{"--vcd", "/nonexistent/dir/run.vcd"}, "cannot write the VCD file /nonexistent/dir/run.vcd"},
        {{"--vcd", "run.vcd", "--vcd-from", "2", "--vcd-to", "1"}, "--vcd-to must be later than --vcd-from"},
        // The window after the run's end (--seconds 0.01 here, 10 by default).
        {{"--vcd", "run.vcd", "--vcd-from", "2"},
         "--vcd-from 2 s is not before the run's end at 0.01 s (--seconds): the VCD would hold no change"},
        {{"--vcd", "run.vcd", "--vcd-from", "0.01"}, "--vcd-from 0.01 s is not before the run's end at 0.01 s"},
        {{"--timeline", "/nonexistent/dir/run.svg"}, "cannot write the timeline file /nonexistent/dir/run.svg"},
        {{"--trace", "/nonexistent/t", "--radio-log", "r"}, "cannot write the trace file /nonexistent/t: No such file"},
        {{"--radio-log", "/nonexistent/r"}, "cannot write the radio log file /nonexistent/r: No such file"},
        {{"--console", "/nonexistent/c"}, "cannot write the console file /nonexistent/c: No such file"},
        {{"--trace", "t", "--trace-kinds", "spi,,air"}, "--trace-kinds: not an event kind: ''"},
        {{"--trace-kinds", "spi"}, "--trace-kinds needs --trace"},
        {{"--trace", "-", "--radio-log", "-"}, "--trace - and --radio-log - cannot both write to stdout"},
        {{"--vcd", "-", "--trace", "-"}, "--trace - and --vcd - cannot both write to stdout"},
        {{"--serial-wait", "3"}, "--serial-wait and --serial-link need --serial pty"},
        {{"--serial", "pty", "--serial-wait", "never"}, "--serial-wait: not a time in seconds"},
        {{"--serial", "pty", "--serial-link", "/nonexistent/dir/tty"}, "--serial pty: --serial-link /nonexistent/dir/tty"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {sim_program(), "--seconds", "0.01"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(duoradio_image());
        std::string out, err;
        EXPECT_EQ(run_program(argv, out, &err, 20s), 2) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find("waiting for"), std::string::npos) << err;
        EXPECT_TRUE(out.empty()) << c.message;
    }
}

}  // namespace
