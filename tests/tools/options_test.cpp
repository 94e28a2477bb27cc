// The tools' options given wrong values: one clear line on stderr and exit status 2,
// before anything runs (no pseudo-terminal, socket or file left waiting). Outputs that
// cannot be opened: Outputs.AFailedWriteEndsTheRunWithStatus3.
#include "sim/board/snapshot.h"
#include "sim/core/shown_value.h"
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
        {{"--vcd", "run.vcd", "--vcd-from", "2", "--vcd-to", "1"}, "--vcd-to must be later than --vcd-from"},
        // The window after the run's end (--seconds 0.01 here, 10 by default).
        {{"--vcd", "run.vcd", "--vcd-from", "2"},
         "--vcd-from 2 s is not before the run's end at 0.01 s (--seconds): the VCD would hold no change"},
        {{"--vcd", "run.vcd", "--vcd-from", "0.01"}, "--vcd-from 0.01 s is not before the run's end at 0.01 s"},
        {{"--trace", "t", "--trace-kinds", "spi,,air"}, "--trace-kinds: not an event kind: ''"},
        {{"--trace-kinds", "spi"}, "--trace-kinds needs --trace"},
        {{"--trace", "-", "--radio-log", "-"}, "--trace - and --radio-log - cannot both write to stdout"},
        {{"--vcd", "-", "--trace", "-"}, "--trace - and --vcd - cannot both write to stdout"},
        {{"--serial-wait", "3"}, "--serial-wait and --serial-link need --serial pty"},
        {{"--serial", "pty", "--serial-wait", "never"}, "--serial-wait: not a time in seconds"},
        {{"--serial", "pty", "--serial-link", "/nonexistent/dir/tty"}, "--serial pty: --serial-link /nonexistent/dir/tty"},
        {{"--coverage", "a.info", "--coverage", "b.info"}, "--coverage is given twice"},
        {{"--coverage", "-", "--trace", "-"}, "--trace - and --coverage - cannot both write to stdout"},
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

namespace {

using namespace tools_test;
using OutputPaths = DirTest;

// An output on the image, or two outputs on one file, whatever the paths look like (a
// symlink, a hard link, another spelling, a file not made yet, the VCD's GTKWave view):
// refused with status 2 before anything is written, on one board and on a bench. Two
// outputs to a device are no such case.
TEST_F(OutputPaths, OnTheImageOrOnOneFileAreRefused) {
    const fs::path image = dir_ / "img.elf";
    fs::copy_file(duoradio_image(), image);
    const std::string bytes = slurp(image);
    fs::create_symlink(image, dir_ / "link.elf");
    fs::create_hard_link(image, dir_ / "hard.elf");
    fs::create_directories(dir_ / "sub");
    fs::create_symlink(dir_ / "later", dir_ / "dangling");
    std::ofstream(dir_ / "in.state") << "a state";
    fs::create_hard_link(dir_ / "in.state", dir_ / "in-hard.state");
    fs::create_symlink(dir_ / "in.state", dir_ / "in-link.state");
    const std::string d = dir_.string();
    const std::string is_image = ": that is the image ";
    const std::string same = ": the same file as ";
    // A path as the message shows it, and the message as its line does (sim/core/shown_value.h:
    // a long TMPDIR makes these paths longer than a line shows whole).
    const auto shown = [&](const char* name) { return sim::shown_value(d + name); };
    const struct {
        std::vector<std::string> args;
        std::string message;  // "" : the run goes on (status 0)
    } cases[] = {
        {{"--trace", d + "/img.elf"}, "--trace " + shown("/img.elf") + is_image},
        {{"--vcd", d + "/img.elf"}, "--vcd " + shown("/img.elf") + is_image},
        {{"--timeline", d + "/img.elf"}, "--timeline " + shown("/img.elf") + is_image},
        {{"--radio-log", d + "/img.elf"}, "--radio-log " + shown("/img.elf") + is_image},
        {{"--pcap", d + "/img.elf"}, "--pcap " + shown("/img.elf") + is_image},
        {{"--console", d + "/img.elf"}, "--console " + shown("/img.elf") + is_image},
        {{"--trace", d + "/link.elf"}, "--trace " + shown("/link.elf") + is_image},
        {{"--trace", d + "/hard.elf"}, "--trace " + shown("/hard.elf") + is_image},
        {{"--trace", d + "/sub/../img.elf"}, "--trace " + shown("/sub/../img.elf") + is_image},
        {{"--vcd", d + "/img.vcd", "--trace", d + "/img.gtkw"}, "--vcd's GTKWave view " + shown("/img.gtkw") + same + "--trace"},
        {{"--trace", d + "/f", "--radio-log", d + "/f"}, "--radio-log " + shown("/f") + same + "--trace " + shown("/f")},
        {{"--console", d + "/c", "--trace", d + "/sub/../c"}, "--trace " + shown("/sub/../c") + same + "--console " + shown("/c")},
        {{"--trace", d + "/dangling", "--pcap", d + "/later"}, "--pcap " + shown("/later") + same + "--trace " + shown("/dangling")},
        {{"--save-state", d + "/img.elf"}, "--save-state " + shown("/img.elf") + is_image},
        {{"--save-state", d + "/link.elf"}, "--save-state " + shown("/link.elf") + is_image},
        {{"--save-state", d + "/hard.elf"}, "--save-state " + shown("/hard.elf") + is_image},
        {{"--trace", d + "/f", "--save-state", d + "/sub/../f"}, "--save-state " + shown("/sub/../f") + same + "--trace " + shown("/f")},
        {{"--save-state", d + "/dangling", "--coverage", d + "/later"}, "--save-state " + shown("/dangling") + same + "--coverage"},
        // The state the run starts from is an input: no output writes over it (it is not read
        // before the refusal, so any file will do).
        {{"--load-state", d + "/in.state", "--trace", d + "/in.state"},
         "--trace " + shown("/in.state") + ": that is the state file " + shown("/in.state") + " the run starts from"},
        {{"--load-state", d + "/in.state", "--pcap", d + "/in-hard.state"},
         "--pcap " + shown("/in-hard.state") + ": that is the state file " + shown("/in.state") + " the run starts from"},
        {{"--load-state", d + "/in-link.state", "--vcd", d + "/in.state"},
         "--vcd " + shown("/in.state") + ": that is the state file " + shown("/in-link.state") + " the run starts from"},
        {{"--trace", "/dev/null", "--radio-log", "/dev/null", "--vcd", "/dev/null"}, ""},
    };
    const std::string img = image.string();
    const struct {
        const char* name;
        std::vector<std::string> boards;
    } setups[] = {{"one board", {img}}, {"a bench", {"--board", "a=" + img, "--board", "b=" + duoradio_image()}}};
    for (const auto& setup : setups) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(setup.name) + ": " + c.args[0] + " " + c.args[1]);
            std::vector<std::string> argv = {sim_program(), "--seconds", "0.01"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            argv.insert(argv.end(), setup.boards.begin(), setup.boards.end());
            std::string out, err;
            EXPECT_EQ(run_program(argv, out, &err, 20s), c.message.empty() ? 0 : 2) << err;
            if (!c.message.empty()) {
                EXPECT_NE(err.find("duoradio-sim: " + sim::shown_line(c.message)), std::string::npos) << err;
            }
            EXPECT_TRUE(slurp(image) == bytes) << "the image was written over";
            EXPECT_EQ(slurp(dir_ / "in.state"), "a state") << "the loaded state was written over";
            for (const char* f : {"f", "c", "later", "img.vcd", "img.gtkw"}) EXPECT_FALSE(fs::exists(dir_ / f)) << f;
        }
    }
    // Named consoles: two boards' on one file, one board's twice.
    const std::string b = duoradio_image();
    std::string out, err;
    EXPECT_EQ(run_program({sim_program(), "--seconds", "0.01", "--board", "a=" + b, "--board", "b=" + b, "--console",
                           "a=" + d + "/f", "--console", "b=" + d + "/f"},
                          out, &err, 20s),
              2);
    EXPECT_NE(err.find(sim::shown_line("--console b=" + shown("/f") + same + "--console a=" + shown("/f"))),
              std::string::npos)
        << err;
    EXPECT_EQ(run_program({sim_program(), "--seconds", "0.01", "--board", "a=" + img, "--console", "a=" + img}, out, &err, 20s),
              2);
    EXPECT_NE(err.find(sim::shown_line("--console a=" + shown("/img.elf") + is_image)), std::string::npos) << err;
    EXPECT_TRUE(slurp(image) == bytes);
    // The state saved at the end may replace the one the run started from.
    const std::string state = d + "/run.state";
    ASSERT_EQ(run_program({sim_program(), "--seconds", "0.01", "--save-state", state, img}, out, &err, 20s), 0) << err;
    EXPECT_EQ(run_program({sim_program(), "--seconds", "0.02", "--load-state", state, "--save-state", state, img}, out, &err, 20s),
              0)
        << err;
    EXPECT_EQ(sim::Snapshot::load(state).time(), 20 * sim::kPicosPerMs);
}

}  // namespace
