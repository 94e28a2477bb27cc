// hostile-input-report: runs duoradio-sim on each crafted hostile image of the loader's
// tests, on /dev/zero and on a directory, and with each crafted hostile state file of the
// state-file tests (--load-state), five times each, and prints the exit status, the median
// wall time, the largest resident set and the error line. Figures, not a test; exit status
// 1 when one is not refused with status 2 within 0.1 s and 50 MB, 3 when stdout fails.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/core/hostile_elf.h"
#include "tests/snapshot/hostile_state.h"
#include "tests/test_dir.h"

namespace {

namespace fs = std::filesystem;

struct Run {
    int status = -1;
    double seconds = 0;
    long max_rss_kb = 0;
    std::string first_line;
};

// One run of duoradio-sim with `args`, stdout to /dev/null and stderr to `err`.
Run run(const std::vector<std::string>& args, const fs::path& err) {
    Run r;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null < 0 || e < 0 || ::dup2(null, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
        std::vector<char*> argv{const_cast<char*>(DUORADIO_SIM_PROGRAM)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(DUORADIO_SIM_PROGRAM, argv.data());
        ::_exit(127);
    }
    int w = 0;
    rusage ru{};
    if (pid < 0 || ::wait4(pid, &w, 0, &ru) != pid) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    r.max_rss_kb = ru.ru_maxrss;
    std::ifstream in(err);
    std::getline(in, r.first_line);
    return r;
}

}  // namespace

int main() {
    const fs::path& dir = test_support::run_dir();  // removed when the report ends
    struct Input {
        std::string name, path;  // the path the error line names
        std::vector<std::string> args;
    };
    std::vector<Input> inputs;
    auto write = [&](const fs::path& p, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p.string();
    };
    auto image = [](const std::string& path) { return Input{path, path, {"--seconds", "0.001", path}}; };
    for (const auto& h : hostile_elf::hostile_images()) {
        Input in = image(write(dir / (std::string(h.name) + ".elf"), h.bytes()));
        in.name = h.name;
        inputs.push_back(in);
    }
    inputs.push_back(image("/dev/zero"));
    const fs::path sub = dir / "a_directory";
    fs::create_directories(sub);
    inputs.push_back(image(sub.string()));
    inputs.back().name = "a directory";
    // The valid states saved by the program: a board made here would stay in this process's
    // memory, which each child's resident set counts until its exec.
    auto valid = [&](const std::string& image) {
        const fs::path p = dir / (image + ".state");
        const std::string elf = std::string(DUORADIO_FIRMWARE_DIR) + "/" + image + ".elf";
        if (run({"--seconds", "0.01", "--save-state", p.string(), elf}, dir / "err").status != 0) return std::vector<std::uint8_t>{};
        std::ifstream in(p, std::ios::binary);
        return std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in), {}};
    };
    const std::string duoradio = std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf";
    for (const auto& h : hostile_state::cases()) {
        std::vector<std::uint8_t> bytes = valid(h.image);
        if (bytes.empty()) {
            std::fprintf(stderr, "hostile-input-report: duoradio-sim did not save a state of %s\n", h.image);
            return 1;
        }
        h.make(bytes);
        const std::string p = write(dir / (std::string(h.name) + ".state"), bytes);
        inputs.push_back({std::string("state ") + h.name, p, {"--seconds", "0.02", "--load-state", p, duoradio}});
    }
    // The large files' bytes back to the system: a child's resident set counts this
    // process's until its exec.
    ::malloc_trim(0);

    bool all_ok = true;
    double worst_s = 0;
    long worst_kb = 0;
    std::printf("%-36s %6s %10s %8s  %s\n", "input", "status", "median ms", "max MB", "error");
    for (const auto& [name, path, args] : inputs) {
        std::vector<double> times;
        long rss = 0;
        Run last;
        for (int k = 0; k < 5; ++k) {
            last = run(args, dir / "err");
            times.push_back(last.seconds);
            rss = std::max(rss, last.max_rss_kb);
        }
        const std::string prefix = "duoradio-sim: " + path + ": ";
        if (last.first_line.starts_with(prefix)) last.first_line.erase(0, prefix.size());
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        const bool ok = last.status == 2 && median < 0.1 && rss < 50 * 1024;
        all_ok = all_ok && ok;
        worst_s = std::max(worst_s, median);
        worst_kb = std::max(worst_kb, rss);
        std::printf("%-36s %6d %10.1f %8.1f  %s%s\n", name.c_str(), last.status, median * 1e3, rss / 1024.0,
                    ok ? "" : "NOT WITHIN 0.1 s AND 50 MB: ", last.first_line.substr(0, 100).c_str());
    }
    std::printf("%zu hostile images and state files: worst median %.1f ms, largest resident set %.1f MB; %s\n",
                inputs.size(),
                worst_s * 1e3, worst_kb / 1024.0,
                all_ok ? "every one rejected with status 2 within 0.1 s and 50 MB" : "NOT all within the target");
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "hostile-input-report: cannot write the report to stdout\n");
        return 3;
    }
    return all_ok ? 0 : 1;
}
