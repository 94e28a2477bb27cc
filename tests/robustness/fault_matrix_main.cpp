// fault-matrix: runs the fault scenarios against duoradio and zarvo, in parallel, and
// prints the README's table: scenario, simulated time to recv, its bound, wall time, and
// the console lines that show the fault. Exit status 1 when a run missed recv or its bound.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/robustness/fault_matrix.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> images = {std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf",
                                       std::string(DUORADIO_FIRMWARE_DIR) + "/zarvo.elf"};
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) only.push_back(argv[i]);
    bool ok = true;
    std::printf("| image | scenario | simulated time to recv | bound | wall time | console lines that show it |\n"
                "|---|---|---|---|---|---|\n");
    for (const auto& image : images) {
        const faults::Result normal = faults::run(image, faults::scenarios()[0], "");
        std::vector<std::future<faults::Result>> runs;
        std::vector<const faults::Scenario*> which;
        for (const auto& s : faults::scenarios()) {
            if (!only.empty() && std::find(only.begin(), only.end(), s.name) == only.end()) continue;
            which.push_back(&s);
            runs.push_back(std::async(std::launch::async, [&image, &s, &normal] { return faults::run(image, s, normal.console); }));
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const faults::Result r = runs[i].get();
            sim::Picos lower, upper;
            faults::bounds(*which[i], normal.at, static_cast<long>(r.console_at) - static_cast<long>(normal.console_at),
                           lower, upper);
            const bool in = r.reached && r.at >= lower && r.at <= upper;
            ok = ok && in && r.guard_trips == 0;
            const std::string name = image.substr(image.rfind('/') + 1);
            std::printf("| %s | `%s` | %s | %s%s | %.1f s | %s |\n", name.c_str(), r.scenario.c_str(),
                        r.reached ? seconds(r.at).c_str() : ("not reached: " + r.stop).c_str(),
                        which[i]->waits_spi2 + which[i]->waits_spi3 ? (seconds(lower) + " .. ").c_str() : "≤ ",
                        seconds(upper).c_str(), r.wall_s, cell(r.new_lines).c_str());
            std::fflush(stdout);
        }
    }
    return ok ? 0 : 1;
}
