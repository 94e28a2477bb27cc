// fault-matrix: runs the fault scenarios against duoradio and zarvo, in parallel, and
// prints the table of docs/robustness.md, a row as each run is done: scenario, simulated
// time to recv, its bound, wall time, and the console lines that show the fault. On
// stderr, after each row and every 30 s, the runs done and an estimate of the time left.
// Usage: fault-matrix [--jobs N] [--image NAME|ELF]... [--list] [SCENARIO...]
//        (scenario names as --list shows them; images: duoradio and zarvo unless named)
// Exit status 1 when a run missed recv or its bound, 2 for bad usage, 3 when the output
// cannot be written.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/robustness/fault_matrix.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds(sim::Picos t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(t) / 1e12);
    return buf;
}

std::string cell(const std::vector<std::string>& lines) {
    std::string s;
    unsigned n = 0;
    for (const auto& l : lines) {
        std::string t = l;
        const auto first = t.find_first_not_of(' ');
        t = first == std::string::npos ? "" : t.substr(first);
        if (t.empty()) continue;
        if (n == 2) {
            s += " (+" + std::to_string(lines.size() - 2) + " more)";
            break;
        }
        s += (n ? "<br>" : "") + std::string("`") + t + "`";
        ++n;
    }
    return s.empty() ? "(none: the same lines, later)" : s;
}

std::string minutes(double s) {
    char buf[32];
    const long whole = static_cast<long>(s + 0.5);
    std::snprintf(buf, sizeof buf, "%ld:%02ld", whole / 60, whole % 60);
    return buf;
}

// One run of the matrix. Its cost is counted in bounded waits that run out (each is
// 8,000,000 register reads, about the same wall time on either port) plus the boot; its
// progress is the share reached of its expected simulated time (the middle of its bounds).
struct Job {
    std::string image;  // path
    const faults::Scenario* scenario;
    const faults::Result* normal;
    const faults::Passes* passes;
    double units = 0;        // expected cost
    sim::Picos expected = 0;  // expected simulated time to recv
    std::atomic<sim::Picos> progress{0};
    bool started = false, done = false;
    Clock::time_point start, end;
    faults::Result result;
};

double fraction(const Job& j) {
    if (j.done) return 1;
    const double f = static_cast<double>(j.progress.load(std::memory_order_relaxed)) / static_cast<double>(j.expected);
    return std::min(f, 0.95);
}

// Wall seconds until every job is done: the running jobs finish at the rate seen so far,
// the waiting ones go, costliest first, to the worker that frees first.
double time_left(const std::vector<Job>& jobs, unsigned workers, Clock::time_point now) {
    double units_done = 0, busy_s = 0;
    for (const auto& j : jobs) {
        if (!j.started) continue;
        units_done += fraction(j) * j.units;
        busy_s += std::chrono::duration<double>((j.done ? j.end : now) - j.start).count();
    }
    if (units_done <= 0 || busy_s <= 0) return -1;
    const double rate = units_done / busy_s;  // cost units per worker second
    std::vector<double> free_at;
    for (const auto& j : jobs)
        if (j.started && !j.done) free_at.push_back((1 - fraction(j)) * j.units / rate);
    free_at.resize(std::max<std::size_t>(free_at.size(), workers), 0.0);
    for (const auto& j : jobs) {
        if (j.started) continue;
        auto first = std::min_element(free_at.begin(), free_at.end());
        *first += j.units / rate;
    }
    return free_at.empty() ? 0 : *std::max_element(free_at.begin(), free_at.end());
}

int usage(const char* text) {
    std::fprintf(stderr,
                 "fault-matrix: %s\nusage: fault-matrix [--jobs N] [--image NAME|ELF]... [--list] [SCENARIO...] "
                 "(names: --list)\n",
                 text);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> images;
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<const faults::Scenario*> chosen;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--list") {
            list = true;
        } else if (a == "--jobs" || a.rfind("--jobs=", 0) == 0) {
            const std::string v = a == "--jobs" ? (i + 1 < argc ? argv[++i] : "") : a.substr(7);
            char* end = nullptr;
            const unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end || n == 0 || n > 1024) return usage(("--jobs: '" + v + "' is not a count of runs").c_str());
            workers = static_cast<unsigned>(n);
        } else if (a == "--image" || a.rfind("--image=", 0) == 0) {
            // A name in the firmware folder (duoradio, zarvo) or an ELF file's path.
            const std::string v = a == "--image" ? (i + 1 < argc ? argv[++i] : "") : a.substr(8);
            if (v.empty()) return usage("--image: a name (duoradio, zarvo) or an ELF file");
            images.push_back(v.find('/') == std::string::npos && !v.ends_with(".elf")
                                 ? std::string(DUORADIO_FIRMWARE_DIR) + "/" + v + ".elf"
                                 : v);
        } else {
            const auto& all = faults::scenarios();
            const auto it = std::find_if(all.begin() + 1, all.end(),
                                         [&](const faults::Scenario& s) { return a == faults::short_name(s) || a == s.name; });
            if (it == all.end()) return usage(("no scenario '" + a + "'").c_str());
            if (std::find(chosen.begin(), chosen.end(), &*it) == chosen.end()) chosen.push_back(&*it);
        }
    }
    if (list) {
        for (std::size_t i = 1; i < faults::scenarios().size(); ++i) {
            const auto& s = faults::scenarios()[i];
            std::printf("%-22s %-30s bounded waits that run out: %u on SPI2, %u on SPI3\n", faults::short_name(s).c_str(), s.name,
                        s.waits_spi2, s.waits_spi3);
        }
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 3;
    }
    if (chosen.empty())
        for (std::size_t i = 1; i < faults::scenarios().size(); ++i) chosen.push_back(&faults::scenarios()[i]);
    if (images.empty())
        images = {std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf", std::string(DUORADIO_FIRMWARE_DIR) + "/zarvo.elf"};

    // The runs without faults give each image's time to recv and console.
    std::vector<faults::Result> normal;
    std::vector<faults::Passes> passes;
    for (const auto& image : images) {
        normal.push_back(faults::run(image, faults::scenarios()[0], ""));
        passes.push_back(faults::measure_passes(image));
    }

    std::vector<Job> jobs(images.size() * chosen.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < images.size(); ++i)
        for (const auto* s : chosen) {
            Job& j = jobs[k++];
            j.image = images[i];
            j.scenario = s;
            j.normal = &normal[i];
            j.passes = &passes[i];
            sim::Picos lower, upper;
            faults::bounds(*s, normal[i].at, 0, passes[i], lower, upper);
            j.expected = std::max<sim::Picos>({lower + (upper - lower) / 2, normal[i].at, 1});
            j.units = s->waits_spi2 + s->waits_spi3 + 0.01;
        }
    // Costliest first, so that the last to finish is a short one.
    std::vector<Job*> order;
    for (auto& j : jobs) order.push_back(&j);
    std::stable_sort(order.begin(), order.end(), [](const Job* a, const Job* b) { return a->units > b->units; });

    std::mutex m;
    std::condition_variable changed;
    std::size_t next = 0, finished = 0;
    std::vector<Job*> ready;
    auto worker = [&] {
        for (;;) {
            Job* j;
            {
                std::lock_guard<std::mutex> l(m);
                if (next == order.size()) return;
                j = order[next++];
                j->started = true;
                j->start = Clock::now();
            }
            faults::Result r = faults::run(j->image, *j->scenario, j->normal->console, &j->progress);
            std::lock_guard<std::mutex> l(m);
            j->result = std::move(r);
            j->done = true;
            j->end = Clock::now();
            ready.push_back(j);
            changed.notify_all();
        }
    };
    workers = std::min<unsigned>(workers, static_cast<unsigned>(jobs.size()));
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back(worker);

    bool ok = true, written = true;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < images.size(); ++i)
        written = written && std::printf("%s: one read of a wait %.3f us on SPI2, %.3f us on SPI3 (as modelled)\n",
                                         images[i].substr(images[i].rfind('/') + 1).c_str(), passes[i].spi2 / 1e6,
                                         passes[i].spi3 / 1e6) > 0;
    written = written && std::printf("\n| image | scenario | simulated time to recv | bound | wall time | console lines that show it |\n"
                          "|---|---|---|---|---|---|\n") > 0 && std::fflush(stdout) == 0;
    std::unique_lock<std::mutex> l(m);
    while (finished < jobs.size()) {
        changed.wait_for(l, std::chrono::seconds(30), [&] { return !ready.empty(); });
        for (const Job* j : ready) {
            const faults::Result& r = j->result;
            sim::Picos lower, upper;
            faults::bounds(*j->scenario, j->normal->at,
                           static_cast<long>(r.console_at) - static_cast<long>(j->normal->console_at), *j->passes,
                           lower, upper);
            const bool in = r.reached && r.at >= lower && r.at <= upper;
            ok = ok && in && r.guard_trips == 0;
            const std::string name = j->image.substr(j->image.rfind('/') + 1);
            written = written &&
                      std::printf("| %s | `%s` | %s | %s%s | %.1f s | %s |\n", name.c_str(), r.scenario.c_str(),
                                  r.reached ? seconds(r.at).c_str() : ("not reached: " + r.stop).c_str(),
                                  j->scenario->waits_spi2 + j->scenario->waits_spi3 ? (seconds(lower) + " .. ").c_str()
                                                                                     : "≤ ",
                                  seconds(upper).c_str(), r.wall_s, cell(r.new_lines).c_str()) > 0 &&
                      std::fflush(stdout) == 0;
            ++finished;
        }
        ready.clear();
        const auto now = Clock::now();
        const double left = time_left(jobs, workers, now);
        std::string status = "fault-matrix: " + std::to_string(finished) + " of " + std::to_string(jobs.size()) +
                             " runs done, " + minutes(std::chrono::duration<double>(now - t0).count()) + " elapsed";
        if (finished < jobs.size()) status += left < 0 ? ", time left not known yet" : ", about " + minutes(left) + " left";
        std::fprintf(stderr, "%s\n", status.c_str());
    }
    l.unlock();
    for (auto& t : threads) t.join();
    if (!written || std::ferror(stdout)) {
        std::fprintf(stderr, "fault-matrix: cannot write the table\n");
        return 3;
    }
    return ok ? 0 : 1;
}
