// duoradio-sim --coverage and --profile on a bench: each board's files are its own, the
// ones the board gives alone.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <regex>

#include "tests/coverage/coverage_support.h"

namespace {

using namespace coverage_test;

TEST(CoverageProgram, EachBoardOfABenchHasItsOwnFiles) {
    const TempDir dir("bench");
    const std::string& image = firmware();
    const std::string alone = (dir.path / "alone.info").string(), a = (dir.path / "a.info").string(),
                      b = (dir.path / "b.callgrind").string();
    int status = 0;
    std::string out = run_sim("--seconds 2 --coverage '" + alone + "' '" + image + "'", status);
    ASSERT_EQ(status, 0) << out;
    // Out of each other's reach (200 dB between them), each board runs as it would alone.
    out = run_sim("--seconds 2 --board a='" + image + "' --board b='" + image + "',start=0.5 --pair-loss a,b=200 --coverage a='" +
                      a + "' --profile b='" + b + "'",
                  status);
    ASSERT_EQ(status, 0) << out;
    const std::string one = slurp(alone), two = slurp(a);
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(two, one);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("b: profile of ([0-9]+) cycles in " + b))) << out;
    const Callgrind cg = read_callgrind(slurp(b));
    ASSERT_EQ(cg.summary.size(), 2u);
    EXPECT_EQ(cg.summary[0], std::stoull(m[1]));
    EXPECT_EQ(out.find("a: profile"), std::string::npos) << out;
    EXPECT_EQ(out.find("b: coverage"), std::string::npos) << out;
}

// The reports read the image's debug information from its file once more, after the loader:
// an image that came through a FIFO or a pipe is refused with one line (status 2), at
// once; the FIFO, its writer gone, once held the program for ever.
TEST(CoverageProgram, AnImageThroughAPipeIsRefusedAtOnce) {
    const TempDir dir("pipe");
    const std::string fifo = (dir.path / "image.fifo").string();
    const std::string sim = "timeout 30 '" + std::string(DUORADIO_SIM_PROGRAM) + "' --seconds 0.1 ";
    const struct {
        const char* name;
        std::string command;
    } cases[] = {
        {"a FIFO", "mkfifo '" + fifo + "' && { cat '" + firmware() + "' > '" + fifo + "' & } && " + sim + "--coverage '" +
                       (dir.path / "c.info").string() + "' '" + fifo + "' >/dev/null"},
        {"a pipe", "cat '" + firmware() + "' | " + sim + "--profile '" + (dir.path / "p.out").string() + "' /dev/stdin >/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const std::string out = run(c.command, status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << "\n" << out;
        EXPECT_NE(out.find("cannot read the image's debug information: "), std::string::npos) << out;
        EXPECT_NE(out.find(": not a regular file"), std::string::npos) << out;
    }
}

// DUORADIO_FIRMWARE_COVERAGE (make coverage): a test binary and the program each write the
// coverage of their boards when they exit, a process without boards nothing.
TEST(CoverageProgram, EachProcessOfATestRunWritesItsBoards) {
    const TempDir dir("environment");
    const std::string env = "DUORADIO_FIRMWARE_COVERAGE='" + dir.path.string() + "' ";
    int status = 0;
    std::string out = run(env + "'" + fs::read_symlink("/proc/self/exe").string() +
                              "' --gtest_filter=CoverageProbe.LinesBranchesAndFunctionsAreTheAnnotatedOnes",
                          status);
    ASSERT_EQ(status, 0) << out;
    out = run(env + "'" + std::string(DUORADIO_SIM_PROGRAM) + "' --seconds 0.5 '" + firmware() + "' >/dev/null", status);
    ASSERT_EQ(status, 0) << out;
    out = run(env + "'" + std::string(DUORADIO_SIM_PROGRAM) + "' --help >/dev/null", status);
    ASSERT_EQ(status, 0) << out;
    std::map<std::string, std::string> files;  // program: its tracefile
    for (const auto& f : fs::directory_iterator(dir.path))
        files[f.path().filename().string().substr(0, f.path().filename().string().find('.'))] = slurp(f.path());
    ASSERT_EQ(files.size(), 2u) << "one file each from the test binary and the run, none from --help";
    EXPECT_NE(files["coverage_test"].find("SF:tests/coverage/images/probe.S\n"), std::string::npos);
    EXPECT_NE(files["duoradio-sim"].find("SF:src/main.cpp\n"), std::string::npos);
}

}  // namespace
