// Runs the duoradio-sim program as a user would, in a temporary folder of the test's own:
// its exit status, stdout and stderr.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sim_program {

namespace fs = std::filesystem;

struct Result {
    int status = -1;  // exit status; -1 when killed by a signal
    std::string out, err;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fixture with a fresh folder per test (removed afterwards) and run(args): the program
// with the shell-quoted args, no standard input.
class ProgramTest : public ::testing::Test {
protected:
    explicit ProgramTest(std::string tag) : tag_(std::move(tag)) {}
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("duoradio_" + tag_ + "_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Result run(const std::string& args) const {
        const std::string cmd = std::string("'") + DUORADIO_SIM_PROGRAM + "' " + args + " >'" + (dir_ / "out").string() +
                                "' 2>'" + (dir_ / "err").string() + "' </dev/null";
        const int w = std::system(cmd.c_str());
        Result r;
        r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
        r.out = slurp(dir_ / "out");
        r.err = slurp(dir_ / "err");
        return r;
    }

    fs::path dir_;

private:
    std::string tag_;
};

}  // namespace sim_program
