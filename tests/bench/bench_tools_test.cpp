// The tools on one board of a bench (--tool-board): gdb-multiarch's breakpoint in b's image
// stops the bench there with b's registers and memory, and continuing gives the consoles of
// the run without the debugger; the serial pty carries b's console bytes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "tests/tools/tools_support.h"

namespace {

using namespace tools_test;

class BenchTools : public DirTest {
protected:
    void SetUp() override {
        require_program("gdb-multiarch");
        DirTest::SetUp();
    }
};

TEST_F(BenchTools, BreakpointOnTheToolBoardStopsTheBenchAndChangesNothing) {
    const std::string image = duoradio_image();
    const std::vector<std::string> bench = {sim_program(), "--seconds", "6", "--board", "a=" + image,
                                            "--board", "b=" + image + ",start=1"};
    std::vector<std::string> argv = bench;
    for (const char* a : {"--tool-board", "b", "--gdb", "0"}) argv.push_back(a);
    Child sim(argv, dir_ / "console");
    const auto m = sim.wait_for_err(std::regex("127\\.0\\.0\\.1:([0-9]+)"), 20s);
    ASSERT_TRUE(m) << sim.err();
    Child gdb({"gdb-multiarch", "-batch", "-nx", "-ex", "target remote :" + std::string((*m)[1]), "-ex",
               "break send_testdata", "-ex", "continue", "-ex", "print currentTime", "-ex", "continue", image},
              dir_ / "gdb");
    EXPECT_EQ(gdb.wait(120s), 0);
    EXPECT_EQ(sim.wait(120s), 0) << sim.err();
    const std::string out = slurp(dir_ / "gdb");
    EXPECT_TRUE(std::regex_search(out, std::regex("Breakpoint 1(\\.1)?, send_testdata"))) << out;
    // b's own millisecond count: it sends about 3.7 s after its power-on (a would show 4.7 s).
    std::smatch t;
    ASSERT_TRUE(std::regex_search(out, t, std::regex("\\$1 = ([0-9]+)"))) << out;
    EXPECT_GT(std::stoul(t[1]), 3000u);
    EXPECT_LT(std::stoul(t[1]), 4000u);

    std::string console, err;
    ASSERT_EQ(run_program(bench, console, &err), 0) << err;
    EXPECT_EQ(slurp(dir_ / "console"), console);
}

// gdb's kill on the tool board ends the bench where its boards stand: each board's stop
// line gives its own time (within a round of the others) and the kill, and the summary's
// time is the latest of them.
TEST_F(BenchTools, KillEndsEveryBoardWhereItStands) {
    const std::string image = duoradio_image();
    Child sim({sim_program(), "--seconds", "6", "--board", "a=" + image, "--board", "b=" + image + ",start=1",
               "--tool-board", "b", "--gdb", "0"},
              dir_ / "console");
    const auto m = sim.wait_for_err(std::regex("127\\.0\\.0\\.1:([0-9]+)"), 20s);
    ASSERT_TRUE(m) << sim.err();
    Child gdb({"gdb-multiarch", "-batch", "-nx", "-ex", "target remote :" + std::string((*m)[1]), "-ex",
               "break send_testdata", "-ex", "continue", "-ex", "kill", image},
              dir_ / "gdb");
    EXPECT_EQ(gdb.wait(120s), 0);
    EXPECT_EQ(sim.wait(120s), 0) << sim.err();
    const std::string& err = sim.err();
    std::smatch all, a, b;
    ASSERT_TRUE(std::regex_search(err, all, std::regex("2 boards simulated ([0-9.]+) s"))) << err;
    const std::string killed = " s: condition met: killed by the debugger\n";
    ASSERT_TRUE(std::regex_search(err, a, std::regex("duoradio-sim: a: stopped at ([0-9.]+)" + killed))) << err;
    ASSERT_TRUE(std::regex_search(err, b, std::regex("duoradio-sim: b: stopped at ([0-9.]+)" + killed))) << err;
    const double ta = std::stod(a[1]), tb = std::stod(b[1]);
    EXPECT_EQ(std::stod(all[1]), std::max(ta, tb));
    EXPECT_LT(std::abs(ta - tb), 0.002) << "a round apart at most";
    EXPECT_GT(tb, 4.6) << "b sends about 3.7 s after its power-on";
}

TEST_F(BenchTools, SerialPtyCarriesTheToolBoardsConsole) {
    const std::string image = duoradio_image();
    Child sim({sim_program(), "--seconds", "1", "--board", "a=" + image, "--board", "b=" + image + ",start=0.3",
               "--tool-board", "b", "--serial", "pty", "--serial-hold", "0", "--console",
               "b=" + (dir_ / "b.txt").string()},
              dir_ / "console");
    const auto m = sim.wait_for_err(std::regex("waiting for a terminal on (/dev/pts/[0-9]+)"), 20s);
    ASSERT_TRUE(m) << sim.err();
    const int fd = ::open(std::string((*m)[1]).c_str(), O_RDONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[256];
    // Until the simulator closes its side (EOF or EIO): at the run's end, with --serial-hold 0.
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 30000) > 0;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(sim.wait(60s), 0) << sim.err();
    EXPECT_EQ(got, slurp(dir_ / "b.txt"));
    EXPECT_NE(got.find("Welcome to Nucleo F302R8"), std::string::npos);
}

}  // namespace
