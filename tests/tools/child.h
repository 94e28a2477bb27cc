// Child processes for the tool tests: the simulator program and the real clients that
// talk to it (sigrok-cli, gdb-multiarch, picocom, chromium). Each has a bound on its
// lifetime and is killed when the test ends, so no test hangs or leaves one behind.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/test_dir.h"

extern char** environ;

namespace tools_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// True when `program` is on the PATH.
inline bool have_program(const std::string& program) {
    return std::system(("command -v '" + program + "' >/dev/null 2>&1").c_str()) == 0;
}

// A folder of its own for each test, in the run's temporary folder (tests/test_dir.h).
using test_support::test_dir;

// Waits for `pid`, the leader of its process group, to end, pumping its output meanwhile
// (`pump(ms)` waits up to ms for some); the group is killed when `timeout` runs out.
// Returns the exit status, or -1 when it was killed or died of a signal.
template <class Pump>
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout, Pump pump) {
    for (const auto until = Clock::now() + timeout;;) {
        int w = 0;
        if (::waitpid(pid, &w, WNOHANG) == pid) return WIFEXITED(w) ? WEXITSTATUS(w) : -1;
        if (Clock::now() > until) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        pump(20);
    }
}

class Child {
public:
    // Starts argv[0] (looked up on the PATH) with stdout into `out` and stdin from
    // /dev/null; stderr stays readable through err() and wait_for_err().
    Child(const std::vector<std::string>& argv, const fs::path& out) : Child(argv, out, -1) {}
    // The same with stdout on `out_fd` (a pipe's end, say), which stays the caller's.
    Child(const std::vector<std::string>& argv, int out_fd) : Child(argv, {}, out_fd) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (running()) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (err_fd_ >= 0) ::close(err_fd_);
    }

private:
    Child(const std::vector<std::string>& argv, const fs::path& out, int out_fd) {
        int pipefd[2];
        if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (out_fd >= 0)
            posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        else
            posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: killed as one
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0].c_str(), &fa, &attr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(pipefd[1]);
        err_fd_ = pipefd[0];
    }

public:
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && status_ == kRunning; }

    // Waits until stderr has a line matching `re` (or the child ends, or the time is up).
    std::optional<std::smatch> wait_for_err(const std::regex& re, std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        for (;;) {
            std::smatch m;
            if (std::regex_search(err_, m, re)) return m;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0 || !read_err(static_cast<int>(left.count()))) return std::nullopt;
        }
    }

    // Exit status, or -1 when it had to be killed (time up) or died of a signal.
    int wait(std::chrono::milliseconds timeout) {
        if (running()) status_ = wait_for_exit(pid_, timeout, [this](int ms) { return read_err(ms); });
        while (read_err(0)) {
        }
        return status_;
    }

    const std::string& err() const { return err_; }
    // CPU time the child has used so far (user + system), from /proc; 0 once it has ended.
    double cpu_seconds() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const auto paren = stat.rfind(')');  // the command name may hold spaces
        if (!running() || paren == std::string::npos) return 0;
        std::istringstream fields(stat.substr(paren + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
        double utime = 0, stime = 0;
        fields >> utime >> stime;
        return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // A signal to the child alone (SIGINT: what Ctrl-C in its terminal sends).
    void signal(int sig) {
        if (running()) ::kill(pid_, sig);
    }

private:
    static constexpr int kRunning = -2;

    // Reads what stderr has within `ms`; false at its end or when nothing came.
    bool read_err(int ms) {
        if (err_fd_ < 0) return false;
        pollfd p{err_fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(err_fd_, buf, sizeof buf);
        if (n <= 0) {
            ::close(err_fd_);
            err_fd_ = -1;
            return false;
        }
        err_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int err_fd_ = -1;
    int status_ = kRunning;
    std::string err_;
};

// The simulator program's path and the duoradio image.
inline std::string sim_program() { return DUORADIO_SIM_PROGRAM; }
inline std::string duoradio_image() { return std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf"; }

// Runs a program to its end (bounded); returns its exit status, stdout in `out`.
inline int run_program(const std::vector<std::string>& argv, std::string& out, std::string* err = nullptr,
                       std::chrono::milliseconds timeout = 120s) {
    const fs::path tmp = test_dir("run_" + std::to_string(std::hash<std::string>{}(argv.back())));
    int status;
    {
        Child c(argv, tmp / "out");
        status = c.wait(timeout);
        if (err) *err = c.err();
    }
    out = slurp(tmp / "out");
    fs::remove_all(tmp);
    return status;
}

// The words of a command line written as for the shell: '...' quotes, nothing else.
inline std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) w.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) w.push_back(cur);
    return w;
}

// duoradio-sim as a user runs it (bounded in time, killed with its process group if not
// done): its exit status, stdout and stderr.
struct ProgramResult {
    int status = -1;  // -1: killed (time up) or ended by a signal
    std::string out, err;
};

// A test of the program with a folder of its own (dir_, removed afterwards).
class ProgramTest : public ::testing::Test {
protected:
    explicit ProgramTest(std::string tag) : tag_(std::move(tag)) {}
    void SetUp() override {
        dir_ = test_dir(tag_ + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { fs::remove_all(dir_); }
    static ProgramResult run(std::vector<std::string> args) {
        args.insert(args.begin(), sim_program());
        ProgramResult r;
        r.status = run_program(args, r.out, &r.err);
        return r;
    }
    fs::path dir_;

private:
    std::string tag_;
};

}  // namespace tools_test
