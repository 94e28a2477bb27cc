// perf-report: duoradio's flash and static RAM and its deepest stack; the time from reset
// to the last received byte printed against the least the console allows; and the
// simulator's simulated seconds per wall second (median of several runs) on make run's
// run, with the cycle model and with one cycle per instruction, on the PacketSent fault and
// on the fuzz run; make run's run watched by each tool (a trace, a VCD window and a
// whole-run VCD, a console taker as the pty is, the timeline), each beside its target; the
// coverage tracefile and the cycle profile of the same run, in wall time against the plain
// run and in memory over a long run (and the program's peak against its plain run's); an
// absent radio's waits from reset to recv; benches of
// 8, 64 and 100 boards as the program runs them, with the default jobs and with one (speed,
// resident memory a board, the cost of a board-second as the boards grow); the campaigns
// (make campaign) with -n 4 against -n 1; the program itself, spawned: its start-up on a run
// that simulates nothing against the process's own (/bin/true), and make run as the user
// runs it; snapshot plus restore of a booted board, reverse-stepi through a 10 s run under
// the debugger and that run's history. Figures, not a test (make perf); each figure with a
// target says whether it met it, and the exit status is 1 when one missed. Arguments: runs
// per figure (3), fuzz packets (300).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "sim/board/bench.h"
#include "sim/board/board.h"
#include "sim/core/memory_guard.h"
#include "sim/periph/usart_events.h"
#include "sim/radio/radio_scenario.h"
#include "sim/tools/board_debug.h"
#include "sim/tools/execution_counts.h"
#include "sim/tools/tool_session.h"
#include "tests/robustness/fuzz_air.h"

namespace {

using sim::Picos;

const std::string kImage = std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf";
const std::string kLastLine = std::string(20, ' ') + "0x4a\r\n";  // the test packet's last byte

constexpr double kBitS = 1.0 / 9600;
// The pauses of the bring-up (100 ms), of listener_init and beacon_init (500 ms each) and of
// both configuration sequences (5 ms each), and the test packet's 18 bytes on the air.
constexpr double kPausesS = 0.100 + 2 * 0.500 + 2 * 0.005;
constexpr double kOnAirS = 18 * 8 / (32e6 / 0x0D0D);

struct Speed {
    double simulated_s, wall_s;
    double ratio() const { return wall_s > 0 ? simulated_s / wall_s : 0; }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
Speed timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    const double simulated = f();
    return {simulated, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

std::string speeds(const std::vector<Speed>& runs) {
    std::vector<double> r;
    std::string each;
    char buf[64];
    for (const auto& s : runs) {
        r.push_back(s.ratio());
        std::snprintf(buf, sizeof buf, "%s%.1f", each.empty() ? "" : ", ", s.ratio());
        each += buf;
    }
    std::snprintf(buf, sizeof buf, "%.1fx real time", median(r));
    return std::string(buf) + " (runs: " + each + "; " + std::to_string(runs.size()) + " runs, " +
           std::to_string(runs.front().simulated_s).substr(0, 8) + " s simulated each)";
}

// Marks a figure against its target; a missed target makes the report exit 1.
bool g_all_met = true;
std::string against(bool met, const std::string& target) {
    g_all_met = g_all_met && met;
    return "(target " + target + (met ? ": met)" : ": MISSED)");
}

double median_ratio(const std::vector<Speed>& runs) {
    std::vector<double> r;
    for (const auto& s : runs) r.push_back(s.ratio());
    return median(r);
}

// The median of the wall time of each run against the plain run made just before it
// (paired: the machine's load changes slowly).
double paired(const std::vector<Speed>& runs, const std::vector<Speed>& plain) {
    std::vector<double> r;
    for (std::size_t i = 0; i < runs.size() && i < plain.size(); ++i) r.push_back(runs[i].wall_s / plain[i].wall_s);
    return median(r);
}

double median_wall(const std::vector<Speed>& runs) {
    std::vector<double> w;
    for (const auto& s : runs) w.push_back(s.wall_s);
    return median(w);
}

// The peak resident memory of process `pid` so far, in MB (its VmHWM; 0: not known).
double peak_resident_mb(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return static_cast<double>(kb) / 1024;
}

// A program run to its end: its wall seconds (-1: it did not run, or did not exit with
// status 0) and its peak resident memory (-1: not known), its stdout to `out` and stderr to
// /dev/null. `sampled`: the peak sampled every 10 ms while it runs (known however small).
struct Spawned {
    double wall_s = -1, resident_mb = -1;  // -1: not known
};
extern "C" char** environ;
Spawned spawn(const std::vector<std::string>& args, const std::string& out = "/dev/null", bool sampled = false) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int err = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    rusage usage{}, self{};
    if (err != 0) return {};
    pid_t ended = 0;
    double peak = 0;
    while (sampled && (ended = wait4(pid, &status, WNOHANG, &usage)) == 0) {
        peak = std::max(peak, peak_resident_mb(pid));
        usleep(10'000);
    }
    if (!sampled) ended = wait4(pid, &status, 0, &usage);
    if (ended != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (sampled) return {wall, peak > 0 ? peak : -1};
    // The child's peak starts from this process's (the exec replaces the memory the spawned
    // child shared with it): at most that, and the child's own is not known.
    getrusage(RUSAGE_SELF, &self);
    return {wall, usage.ru_maxrss > self.ru_maxrss ? static_cast<double>(usage.ru_maxrss) / 1024 : -1};  // KB
}

double spawned(const std::vector<std::string>& args) { return spawn(args).wall_s; }

// The median wall seconds of `runs` spawned runs of each program, taken in turns (paired).
std::vector<double> spawned_medians(const std::vector<std::vector<std::string>>& programs, unsigned runs) {
    std::vector<std::vector<double>> walls(programs.size());
    for (unsigned i = 0; i < runs; ++i)
        for (std::size_t p = 0; p < programs.size(); ++p) walls[p].push_back(spawned(programs[p]));
    std::vector<double> out;
    for (const auto& w : walls) out.push_back(std::find(w.begin(), w.end(), -1.0) != w.end() ? -1 : median(w));
    return out;
}

// make run's board: the program's 10 s, guards off, as duoradio-sim runs by default (the
// cycle model on; off: --one-cycle).
double plain_run(bool cycle_model = true) {
    sim::BoardOptions o;
    o.cycle_model = cycle_model;
    sim::Board b(o);
    b.guard().set_watch(false);
    b.load(kImage);
    b.run_until(10 * sim::kPicosPerSecond);
    return static_cast<double>(b.now()) / 1e12;
}

// Snapshot plus restore of a board booted to recv, in microseconds each (median of many).
std::vector<double> snapshot_restore_us(unsigned n) {
    sim::Board b;
    b.guard().set_watch(false);
    b.load(kImage);
    b.run_until_symbol("recv", 10 * sim::kPicosPerSecond);
    std::vector<double> us;
    for (unsigned i = 0; i < n; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const sim::Snapshot s = b.snapshot();
        b.restore(s);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    return us;
}

// Reverse execution as under --gdb: the 10 s run in the server's slices, recording its
// history; at points through it, one reverse-stepi each (milliseconds), and the history.
// Whether each went one instruction back and the run on from it was the run without the
// debugger (its cycles and console at 10 s): a figure of a run gone astray would say nothing.
struct Reverse {
    std::vector<double> step_ms;
    std::size_t snapshots = 0, bytes = 0, stepped = 0;
    double from_s = 0;
    bool same_run = false;
};
Reverse reverse_steps() {
    const Picos end = 10 * sim::kPicosPerSecond;
    sim::Board b;
    b.guard().set_watch(false);
    b.load(kImage);
    sim::BoardDebugTarget t(b);
    t.keep_history(true);
    t.record(true);
    Reverse r;
    auto run_to = [&](Picos until) {
        while (b.now() < until) {
            t.resume(std::min(until, b.now() + 2 * sim::kPicosPerMs));
            t.record(false);
        }
        t.record(true);
    };
    for (const double at : {0.5, 1.5, 3.0, 4.0, 4.4, 5.5, 7.0, 8.5, 9.99}) {
        run_to(static_cast<Picos>(at * 1e12));
        const std::uint64_t cycles = b.cpu().cycles();
        const auto t0 = std::chrono::steady_clock::now();
        const sim::DebugTarget::Stop s = t.reverse_step();
        r.step_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (s == sim::DebugTarget::Stop::Stepped && b.cpu().cycles() <= cycles) ++r.stepped;
        t.record(true);
    }
    r.snapshots = t.history_size();
    r.bytes = t.history_bytes();
    r.from_s = static_cast<double>(t.history_from()) / 1e12;
    run_to(end);
    sim::Board free;
    free.guard().set_watch(false);
    free.load(kImage);
    free.run_until(end);
    r.same_run = free.cpu().cycles() == b.cpu().cycles() && free.console() == b.console();
    return r;
}

// make run's run under the program's tools; `figure` gets what the tools report
// (the changes a VCD holds).
double tool_run(sim::ToolSettings settings, std::uint64_t* vcd_changes) {
    settings.console_path = "/dev/null";  // the console as the program writes it, not into the report
    sim::Board b;
    b.guard().set_watch(false);
    b.load(kImage);
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* log = open_memstream(&text, &size);
    sim::ToolSession tools(settings);
    try {
        if (!log) throw std::runtime_error(std::strerror(errno));
        tools.attach(b, log);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "perf-report: tools: %s\n", e.what());
        std::exit(1);
    }
    tools.run(10 * sim::kPicosPerSecond);
    tools.finish();
    std::fclose(log);
    unsigned long long changes = 0;
    if (const char* at = text ? std::strstr(text, "VCD with ") : nullptr) std::sscanf(at, "VCD with %llu", &changes);
    if (vcd_changes) *vcd_changes = changes;
    std::free(text);
    return static_cast<double>(b.now()) / 1e12;
}

// The resident memory of this process, in MB (/proc/self/statm).
double resident_mb() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    if (f) std::fclose(f);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Coverage and profile counts over a long run: the memory they and the core's records hold
// at 10 s, at `from` and at `to` (simulated seconds; `radio` a fault scenario or null).
std::array<double, 3> counted_memory(const char* radio, double from, double to) {
    sim::BoardOptions o;
    if (radio) sim::parse_radio(radio, o.radio);
    sim::Board b(o);
    b.guard().set_watch(false);
    b.load(kImage);
    sim::ExecutionCounts counts(std::make_shared<const sim::DebugInfo>(sim::DebugInfo::load(kImage)),
                                sim::ExecutionCounts::Options{true});
    counts.attach(b.cpu());
    std::array<double, 3> mb{};
    for (const auto& [t, i] : {std::pair{10.0, 0}, std::pair{from, 1}, std::pair{to, 2}}) {
        b.run_until(static_cast<Picos>(t * 1e12));
        mb[static_cast<std::size_t>(i)] = resident_mb();
    }
    return mb;
}

// The whole absent-radio wait from reset to recv.
double to_recv(const char* radio) {
    sim::BoardOptions o;
    sim::parse_radio(radio, o.radio);
    sim::Board b(o);
    b.guard().set_watch(false);
    b.load(kImage);
    b.run_until_symbol("recv", 20000 * sim::kPicosPerSecond);
    return static_cast<double>(b.now()) / 1e12;
}

// ---- benches and campaigns, as the programs run them ---------------------------------------

// A new folder in TMPDIR (or /tmp) for a figure's files ("": none, errno says why).
std::string temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/perf-report.XXXXXX";
    return mkdtemp(name.data()) ? name : "";
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", s);
    return buf;
}

// A bench of duoradio boards as the program runs it: board k powered k * apart seconds into
// the run, `seconds` long; jobs 0: the program's default (a thread per core).
struct BenchCase {
    unsigned boards;
    double apart, seconds;
    unsigned jobs;
    std::vector<Spawned> runs;

    std::vector<std::string> args() const {
        std::vector<std::string> a{DUORADIO_SIM_PROGRAM, "--seconds", seconds_text(seconds)};
        for (unsigned k = 0; k < boards; ++k) {
            a.push_back("--board");
            a.push_back("b" + std::to_string(k) + "=" + kImage + ",start=" + seconds_text(k * apart));
        }
        if (jobs != 0) {
            a.push_back("--jobs");
            a.push_back(std::to_string(jobs));
        }
        return a;
    }
    // The simulated seconds the boards are powered, summed.
    double board_seconds() const {
        double sum = 0;
        for (unsigned k = 0; k < boards; ++k) sum += std::max(0.0, seconds - k * apart);
        return sum;
    }
    bool ran() const {
        return !runs.empty() && std::none_of(runs.begin(), runs.end(), [](const Spawned& r) { return r.wall_s < 0; });
    }
    double wall() const {
        std::vector<double> w;
        for (const auto& r : runs) w.push_back(r.wall_s);
        return median(w);
    }
    double resident_per_board() const {  // -1: not known
        std::vector<double> m;
        for (const auto& r : runs) m.push_back(r.resident_mb / boards);
        return std::any_of(runs.begin(), runs.end(), [](const Spawned& r) { return r.resident_mb < 0; }) ? -1
                                                                                                          : median(m);
    }
};

// The median over the runs of a's wall time against b's, run by run (taken in turns).
double paired(const BenchCase& a, const BenchCase& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.runs.size() && i < b.runs.size(); ++i) r.push_back(a.runs[i].wall_s / b.runs[i].wall_s);
    return median(r);
}

// Runs a bench case once more; what it printed (the consoles) must be what every run of the
// same bench printed, with any number of jobs.
class Printed {
public:
    explicit Printed(std::string file) : file_(std::move(file)) {}
    void run(BenchCase& c, std::string& reference) {
        c.runs.push_back(spawn(c.args(), file_));
        std::string text;
        if (std::FILE* f = std::fopen(file_.c_str(), "rb")) {
            char buf[65536];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            std::fclose(f);
        }
        if (reference.empty()) reference = text;
        same_ = same_ && !text.empty() && text == reference;
    }
    bool same() const { return same_; }

private:
    std::string file_;
    bool same_ = true;
};

// Benches of 8, 64 and 100 boards with the default jobs and with one, in turns: their speed,
// resident memory per board, the cost per board-second of 100 boards against that of 8.
// Measured before the report's other figures, while its own memory is small (a spawned
// program's peak starts from it), and printed after them.
struct Benches {
    BenchCase eight{8, 0.5, 10, 0, {}}, eight_one{8, 0.5, 10, 1, {}}, many{64, 0.05, 5, 0, {}},
        many_one{64, 0.05, 5, 1, {}}, few_one{8, 0.05, 5, 1, {}}, hundred_one{100, 0.05, 5, 1, {}},
        hundred{100, 0.05, 5, 0, {}};
    std::string error;  // why they did not run
    bool same = false;  // every bench printed the same in every run and for every --jobs
};

Benches measure_benches(unsigned repeats) {
    Benches r;
    const std::string dir = temp_folder();
    if (dir.empty()) {
        r.error = std::string("no folder for their consoles: ") + std::strerror(errno);
        return r;
    }
    const std::string file = dir + "/consoles";
    Printed printed(file);
    std::string eight_out, many_out, few_out, hundred_out;
    for (unsigned i = 0; i < repeats; ++i) {
        printed.run(r.eight, eight_out);
        printed.run(r.eight_one, eight_out);
        printed.run(r.many, many_out);
        printed.run(r.many_one, many_out);
        printed.run(r.few_one, few_out);
        printed.run(r.hundred_one, hundred_out);
        printed.run(r.hundred, hundred_out);
    }
    std::filesystem::remove_all(dir);
    for (const BenchCase* c : {&r.eight, &r.eight_one, &r.many, &r.many_one, &r.few_one, &r.hundred_one, &r.hundred})
        if (!c->ran())
            r.error = "a bench of " + std::to_string(c->boards) + " boards (--jobs " + std::to_string(c->jobs) +
                      ") did not run to a status of 0";
    r.same = printed.same();
    return r;
}

std::string megabytes(double mb) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f MB", mb);
    return mb < 0 ? "not known" : buf;
}

void print_benches(const Benches& r) {
    if (!r.error.empty()) {
        std::printf("benches: %s %s\n", r.error.c_str(), against(false, "benches run").c_str());
        return;
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const BenchCase &eight = r.eight, &many = r.many, &few_one = r.few_one, &hundred_one = r.hundred_one;
    std::printf("bench of 8 duoradio boards 0.5 s apart, 10 s (duoradio-sim --board ..., spawned; default --jobs, "
                "%u cores): %.3f s wall, %.1fx real time %s; %.2fx the speed of --jobs 1 (%.3f s; paired)\n",
                cores, eight.wall(), eight.seconds / eight.wall(), against(eight.seconds / eight.wall() >= 60, ">= 60x").c_str(),
                paired(r.eight_one, eight), r.eight_one.wall());
    std::printf("bench of 64 boards 0.05 s apart, 5 s (default --jobs, %u cores): %.3f s wall, %.1fx real time %s; "
                "%.2fx the speed of --jobs 1 (%.3f s; paired)\n",
                cores, many.wall(), many.seconds / many.wall(),
                against(many.seconds / many.wall() >= 10, ">= 10x on 15 cores").c_str(), paired(r.many_one, many),
                r.many_one.wall());
    const double per_board = many.resident_per_board(), eight_mb = few_one.resident_per_board() * 8,
                 many_mb = r.many_one.resident_per_board() * 64;
    std::printf("  its resident memory: %s a board (the process's peak over 64) %s; each board past 8 adds %s "
                "(--jobs 1)\n",
                megabytes(per_board).c_str(), against(per_board >= 0 && per_board <= 2, "<= 2 MB a board").c_str(),
                megabytes(eight_mb < 0 || many_mb < 0 ? -1 : (many_mb - eight_mb) / 56).c_str());
    // Linear: the wall time per board-second of 100 boards within 1.5x that of 8 (the same
    // spacing and length, one job, in turns); a cost per pair of boards would make it 12x.
    std::vector<double> per;
    for (std::size_t i = 0; i < few_one.runs.size() && i < hundred_one.runs.size(); ++i)
        per.push_back(hundred_one.runs[i].wall_s / hundred_one.board_seconds() /
                      (few_one.runs[i].wall_s / few_one.board_seconds()));
    std::printf("bench of 100 boards 0.05 s apart, 5 s, --jobs 1: %.3f s wall, %.2f ms a board-second against %.2f ms "
                "for 8 boards (%.1f and %.1f board-seconds): %.2fx (paired) %s; %s a board against %s; "
                "default --jobs: %.3f s, %.1fx real time\n",
                hundred_one.wall(), hundred_one.wall() / hundred_one.board_seconds() * 1e3,
                few_one.wall() / few_one.board_seconds() * 1e3, hundred_one.board_seconds(), few_one.board_seconds(),
                median(per), against(median(per) <= 1.5, "linear: within 1.5x").c_str(),
                megabytes(hundred_one.resident_per_board()).c_str(), megabytes(few_one.resident_per_board()).c_str(),
                r.hundred.wall(), r.hundred.seconds / r.hundred.wall());
    std::printf("  the benches' consoles %s\n", r.same ? "the same in every run and for every --jobs"
                                                       : "DIFFER between runs or between --jobs");
    if (!r.same) g_all_met = false;
}

// The campaigns (make campaign) with -n 4 against -n 1, in turns: the fuzz seeds, and a
// campaign of every kind of case.
void campaigns(unsigned repeats) {
#ifdef DUORADIO_PYTHON
    const char* path = std::getenv("PYTHONPATH");
    setenv("PYTHONPATH", (std::string(DUORADIO_PYTHON_DIR) + (path && *path ? ":" + std::string(path) : "")).c_str(), 1);
    struct Campaign {
        const char* what;
        std::vector<std::string> cases;
    };
    const Campaign all[] = {
        {"the fuzz run as campaign cases (duoradio seeds 1-8, 4000 packets each)",
         {"--seeds", "1-8", "--targets", "duoradio", "-k", "fuzz"}},
        {"a campaign of 24 cases (fuzz seeds 1-4 of duoradio and paketprobe1, six fault scenarios on duoradio and "
         "zarvo, four bench points)",
         {"--seeds", "1-4", "--targets", "duoradio,paketprobe1", "--scenarios",
          "spi2:no-mode-ready,spi2:no-rc-cal,spi3:absent,spi3:no-afc,no-hse,channel-busy", "--losses", "40,100",
          "--starts", "0,1"}},
    };
    const std::string dir = temp_folder();  // pytest's folders, removed after
    if (dir.empty()) {
        std::printf("the campaigns: no folder for pytest's: %s %s\n", std::strerror(errno),
                    against(false, "-n 4 >= 3x faster than -n 1").c_str());
        return;
    }
    for (const Campaign& c : all) {
        std::vector<double> one, four, ratio;
        for (unsigned i = 0; i < repeats; ++i)
            for (const unsigned n : {1u, 4u}) {
                std::vector<std::string> a{DUORADIO_PYTHON, "-m", "pytest", std::string(DUORADIO_SOURCE_DIR) + "/tests/campaign",
                                           "-p", "no:cacheprovider", "-q", "--basetemp", dir + "/pytest",
                                           "-n", std::to_string(n)};
                a.insert(a.end(), c.cases.begin(), c.cases.end());
                (n == 1 ? one : four).push_back(spawned(a));
            }
        const bool ran = std::find(one.begin(), one.end(), -1.0) == one.end() &&
                         std::find(four.begin(), four.end(), -1.0) == four.end();
        for (std::size_t i = 0; ran && i < one.size(); ++i) ratio.push_back(one[i] / four[i]);
        if (!ran)
            std::printf("%s: a pytest run did not end with status 0 %s\n", c.what, against(false, "-n 4 >= 3x -n 1").c_str());
        else
            std::printf("%s: %.2f s wall with -n 1, %.2f s with -n 4 (medians of %u), -n 4 %.2fx faster (paired) %s\n",
                        c.what, median(one), median(four), repeats, median(ratio),
                        against(median(ratio) >= 3, "-n 4 >= 3x faster than -n 1").c_str());
    }
    std::filesystem::remove_all(dir);
#else
    (void)repeats;
    std::printf("the campaigns: not measured, the build has no Python module %s\n",
                against(false, "-n 4 >= 3x faster than -n 1").c_str());
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned repeats = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 3;
    const unsigned fuzz_packets = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 300;
    const Benches benches = measure_benches(repeats);

    // Sizes from the ELF's symbols: flash holds code, constants and the .data image.
    {
        sim::Board b;
        b.load(kImage);
        const std::uint32_t sdata = b.address_of("_sdata"), edata = b.address_of("_edata"),
                            ebss = b.address_of("_ebss"), sidata = b.address_of("_sidata");
        const std::uint32_t flash = sidata - 0x0800'0000 + (edata - sdata), ram = ebss - sdata;
        std::uint32_t deepest = 0;
        Picos last = 0;
        std::size_t bytes = 0;
        b.on_console([&](std::uint8_t) {
            const std::string& c = b.console();
            if (c.size() >= kLastLine.size() && c.compare(c.size() - kLastLine.size(), kLastLine.size(), kLastLine) == 0 &&
                last == 0) {
                last = b.now();
                bytes = c.size();
            }
        });
        b.run_until_console(kLastLine, 10 * sim::kPicosPerSecond);
        b.run_for(sim::kPicosPerSecond);  // recv polling after the packet
        deepest = b.guard().deepest_stack().value_or(0);
        std::printf("duoradio: flash %u bytes %s, static RAM %u bytes + deepest stack %u bytes = %u bytes %s\n", flash,
                    against(flash <= 8192, "<= 8192").c_str(), ram, deepest, ram + deepest,
                    against(ram + deepest <= 1536, "<= 1536").c_str());
        const double lower = static_cast<double>(bytes) * 10 * kBitS + kPausesS + kOnAirS;
        const double t = static_cast<double>(last) / 1e12;
        std::printf("reset to the last received byte printed: %.6f s simulated; the console's lower bound %.6f s "
                    "(%zu bytes x 10 bits at 9600 baud + %.3f s of pauses + %.4f s on the air): ratio %.4f %s\n",
                    t, lower, bytes, kPausesS, kOnAirS, t / lower,
                    against(last != 0 && t / lower <= 1.01, "<= 1.01").c_str());
    }

    std::vector<Speed> run, one_cycle, packet_sent, fuzz_runs, traced, vcd_window, vcd_whole, console_taker, timeline,
        program, covered, profiled;
    std::uint64_t trace_lines = 0, vcd_changes = 0;
    for (unsigned i = 0; i < repeats; ++i) {
        run.push_back(timed([] { return plain_run(); }));
        one_cycle.push_back(timed([] { return plain_run(false); }));
        // What --serial pty takes of the events: console bytes only.
        console_taker.push_back(timed([] {
            sim::Board b;
            b.guard().set_watch(false);
            std::uint64_t bytes = 0;
            b.events().subscribe({sim::kind::console}, [&](const sim::Event&) { ++bytes; });
            b.load(kImage);
            b.run_until(10 * sim::kPicosPerSecond);
            if (bytes == 0) std::fprintf(stderr, "perf-report: no console bytes taken\n");
            return static_cast<double>(b.now()) / 1e12;
        }));
        sim::ToolSettings window;
        window.vcd_path = "/dev/null";
        window.vcd_from = 6 * sim::kPicosPerSecond;
        window.vcd_to = window.vcd_from + 10 * sim::kPicosPerMs;
        vcd_window.push_back(timed([&] { return tool_run(window, nullptr); }));
        // --trace /dev/null: every event as a JSON line.
        traced.push_back(timed([&] {
            sim::Board b;
            b.guard().set_watch(false);
            std::FILE* out = std::fopen("/dev/null", "w");
            std::uint64_t lines = 0;
            b.events().subscribe([&](const sim::Event& e) {
                const std::string line = sim::to_json(e) + "\n";
                std::fwrite(line.data(), 1, line.size(), out);
                ++lines;
            });
            b.load(kImage);
            b.run_until(10 * sim::kPicosPerSecond);
            std::fclose(out);
            trace_lines = lines;
            return static_cast<double>(b.now()) / 1e12;
        }));
        sim::ToolSettings whole;
        whole.vcd_path = "/dev/null";
        vcd_whole.push_back(timed([&] { return tool_run(whole, &vcd_changes); }));
        sim::ToolSettings svg;
        svg.timeline_path = "/dev/null";
        timeline.push_back(timed([&] { return tool_run(svg, nullptr); }));
        // --coverage and --profile: the image's debug information read, the run counted and
        // the file written, each paired with the program's plain run (its tools' session,
        // nothing asked of it) just before it.
        program.push_back(timed([&] { return tool_run({}, nullptr); }));
        sim::ToolSettings coverage;
        coverage.coverage_path = "/dev/null";
        covered.push_back(timed([&] { return tool_run(coverage, nullptr); }));
        sim::ToolSettings profile;
        profile.profile_path = "/dev/null";
        profiled.push_back(timed([&] { return tool_run(profile, nullptr); }));
        // A transmitting radio that never raises PacketSent: 8,000,000 reads on SPI2, then recv.
        packet_sent.push_back(timed([] {
            sim::BoardOptions o;
            sim::parse_radio("spi2:no-packet-sent", o.radio);
            sim::Board b(o);
            b.guard().set_watch(false);
            b.load(kImage);
            b.run_until_symbol("recv", 2000 * sim::kPicosPerSecond);
            return static_cast<double>(b.now()) / 1e12;
        }));
        fuzz::Options fo;
        fo.image = kImage;
        fo.packets = fuzz_packets;
        fo.seed = 1;
        const fuzz::Report fr = fuzz::run(fo);
        fuzz_runs.push_back({fr.simulated_s, fr.wall_s});
    }
    std::printf("simulator on make run (duoradio, 10 s): %s %s\n", speeds(run).c_str(),
                against(median_ratio(run) >= 150, ">= 150x").c_str());
    const double plain_wall = median_wall(run);
    std::printf("  with --one-cycle (one cycle per instruction): %s; the cycle model costs %+.0f %% wall (paired) "
                "%s\n",
                speeds(one_cycle).c_str(), (1 / paired(one_cycle, run) - 1) * 100,
                against(1 / paired(one_cycle, run) <= 1.15, "within 15 %").c_str());
    std::printf("  with --trace /dev/null: %s %s; %.2f M lines per wall second (%.1f M lines)\n",
                speeds(traced).c_str(), against(median_ratio(traced) >= 5, ">= 5x").c_str(), static_cast<double>(trace_lines) / median_wall(traced) / 1e6,
                static_cast<double>(trace_lines) / 1e6);
    std::printf("  with a --vcd window of 10 ms at 6 s: %.3f s wall against %.3f s plain, %.1fx the plain run "
                "(paired) %s\n",
                median_wall(vcd_window), plain_wall, paired(vcd_window, run),
                against(paired(vcd_window, run) <= 2, "within 2x").c_str());
    std::printf("  with a whole-run --vcd: %s; %.2f M changes written per wall second (%.1f M changes)\n",
                speeds(vcd_whole).c_str(), static_cast<double>(vcd_changes) / median_wall(vcd_whole) / 1e6,
                static_cast<double>(vcd_changes) / 1e6);
    std::printf("  with a console taker (as --serial pty subscribes): %.1fx real time, %+.0f %% wall against the "
                "plain run (paired) %s\n",
                median_ratio(console_taker), (paired(console_taker, run) - 1) * 100,
                against(paired(console_taker, run) <= 1.10, "within 10 %").c_str());
    std::printf("  with --timeline: %s %s\n", speeds(timeline).c_str(),
                against(median_ratio(timeline) >= 30, ">= 30x").c_str());
    std::printf("  with --coverage /dev/null: %.3f s wall against %.3f s for the program's plain run, %.2fx it "
                "(paired) %s\n",
                median_wall(covered), median_wall(program), paired(covered, program),
                against(paired(covered, program) <= 1.3, "within 1.3x").c_str());
    std::printf("  with --profile /dev/null: %.3f s wall against %.3f s for the program's plain run, %.2fx it "
                "(paired) %s\n",
                median_wall(profiled), median_wall(program), paired(profiled, program),
                against(paired(profiled, program) <= 2, "within 2x").c_str());
    // What coverage and profile counts hold grows with the code that ran, not with time;
    // the core's ring of records grows once to what the folds' spans need (2 bytes a record
    // or repeat; the absent transmitter's spans are about half a million): the receive loop
    // to 1000 s, the absent radio's folded waits to 9,300 s.
    for (const auto& [radio, to] : {std::pair<const char*, double>{nullptr, 1000}, std::pair{"spi2:absent", 9300.0}}) {
        const auto mb = counted_memory(radio, 100, to);
        std::printf("  counted%s%s (profile and coverage): %.1f MB resident at 10 s, %.1f MB at 100 s, %.1f MB at "
                    "%.0f s %s\n",
                    radio ? " with --radio " : "", radio ? radio : "", mb[0], mb[1], mb[2], to,
                    against(mb[2] - mb[1] <= 1.0, "within 1 MB from 100 s").c_str());
    }
    {
        // The program's peak over the absent radio's 9,300 s, counted and plain.
        const std::vector<std::string> plain{DUORADIO_SIM_PROGRAM, "--radio", "spi2:absent", "--seconds", "9300", kImage};
        std::vector<std::string> counted = plain;
        counted.insert(counted.end() - 1, {"--coverage", "/dev/null", "--profile", "/dev/null"});
        const double plain_mb = spawn(plain, "/dev/null", true).resident_mb,
                     counted_mb = spawn(counted, "/dev/null", true).resident_mb;
        if (plain_mb < 0 || counted_mb < 0) {
            std::printf("  the program to 9,300 s with --radio spi2:absent did not run to a status of 0\n");
            g_all_met = false;
        } else {
            std::printf("  the program to 9,300 s with --radio spi2:absent, --coverage and --profile: %.1f MB peak "
                        "resident against %.1f MB plain (%+.1f MB) %s\n",
                        counted_mb, plain_mb, counted_mb - plain_mb,
                        against(counted_mb - plain_mb <= 4, "within 4 MB of the plain run").c_str());
        }
    }
    for (const auto& [radio, target] : {std::pair{"spi3:absent", 5}, std::pair{"spi2:absent", 10}}) {
        std::vector<Speed> waits;
        for (unsigned i = 0; i < repeats; ++i) waits.push_back(timed([r = radio] { return to_recv(r); }));
        char goal[16];
        std::snprintf(goal, sizeof goal, "<= %d s", target);
        std::printf("--radio %s, reset to recv: %.2f s wall for %.1f s simulated %s\n", radio,
                    median_wall(waits), waits.front().simulated_s, against(median_wall(waits) <= target, goal).c_str());
    }
    std::printf("simulator on the PacketSent fault (--radio spi2:no-packet-sent, reset to recv): %s\n",
                speeds(packet_sent).c_str());
    std::printf("simulator on the fuzz run (duoradio, %u packets, seed 1, guards on): %s\n", fuzz_packets,
                speeds(fuzz_runs).c_str());
    print_benches(benches);
    campaigns(repeats);
    {
        // The program as a user starts it: a run of 1 us costs what starting the process
        // does, beside /bin/true's; make run's 10 s.
        const std::string program = DUORADIO_SIM_PROGRAM;
        const std::vector<std::string> nothing{program, "--seconds", "0.000001", kImage};
        const auto m = spawned_medians({nothing, {"/bin/true"}}, 21 * repeats);
        const auto r = spawned_medians({{program, kImage}, nothing}, 3 * repeats);
        if (m[0] < 0 || m[1] < 0 || r[0] < 0 || r[1] < 0) {
            std::printf("the program's runs: %s or /bin/true did not run to a status of 0 %s\n", program.c_str(),
                        against(false, "make run >= 600x").c_str());
        } else {
            std::printf("the program's start-up (duoradio-sim --seconds 0.000001, spawned): %.2f ms wall against "
                        "%.2f ms for /bin/true (medians of %u, in turns)\n",
                        m[0] * 1e3, m[1] * 1e3, 21 * repeats);
            std::printf("make run as the program (duoradio-sim, 10 s, spawned): %.1f ms wall, %.1fx real time, of it "
                        "%.1f ms the start-up (medians of %u, in turns) %s\n",
                        r[0] * 1e3, 10 / r[0], r[1] * 1e3, 3 * repeats, against(10 / r[0] >= 600, ">= 600x").c_str());
        }
    }
    const std::vector<double> snap = snapshot_restore_us(500);
    std::printf("snapshot plus restore of a board booted to recv (sim::Board::snapshot(), restore()): %.1f us "
                "(median of %zu; slowest %.1f us) %s\n",
                median(snap), snap.size(), *std::max_element(snap.begin(), snap.end()),
                against(median(snap) <= 200, "<= 0.2 ms").c_str());
    const Reverse rev = reverse_steps();
    const bool rev_ok = rev.stepped == rev.step_ms.size() && rev.same_run;
    std::printf("reverse-stepi (the bs packet: gdb's reverse-stepi under duoradio-sim --gdb) at %zu points of a 10 s "
                "run in the server's slices: %.1f ms median, %.1f ms slowest, %zu of %zu one instruction back, the run "
                "on from them %s the run without the debugger %s\n",
                rev.step_ms.size(), median(rev.step_ms), *std::max_element(rev.step_ms.begin(), rev.step_ms.end()),
                rev.stepped, rev.step_ms.size(), rev.same_run ? "is" : "is NOT",
                against(rev_ok && median(rev.step_ms) <= 50, "<= 50 ms").c_str());
    std::printf("the debugger's history of that run: %zu snapshots, %.1f MB, back to %.3f s %s\n", rev.snapshots,
                rev.bytes / 1e6, rev.from_s,
                against(rev.bytes <= sim::BoardDebugTarget::kHistoryBytes && rev.from_s == 0,
                        "<= " + std::to_string(sim::BoardDebugTarget::kHistoryBytes >> 20) + " MiB, back to power-on")
                    .c_str());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "perf-report: cannot write the figures\n");
        return 3;
    }
    return g_all_met ? 0 : 1;
}
