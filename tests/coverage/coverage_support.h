// Helpers of the coverage and profile tests: the probe's annotations, a reader of the
// callgrind files the profiles are written as, and running the real readers.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace coverage_test {

namespace fs = std::filesystem;

// key=value words in the comment of each line of an assembly file ("@ hits=2 br=1/1").
using Annotations = std::map<std::uint32_t, std::map<std::string, std::string>>;

inline Annotations read_annotations(const std::string& path) {
    Annotations out;
    std::ifstream in(path);
    std::string line;
    for (std::uint32_t n = 1; std::getline(in, line); ++n) {
        const std::size_t at = line.find('@');
        if (at == std::string::npos || line.find_first_not_of(" \t") == at) continue;  // comment lines
        std::istringstream words(line.substr(at + 1));
        for (std::string w; words >> w;)
            if (const std::size_t eq = w.find('='); eq != std::string::npos) out[n][w.substr(0, eq)] = w.substr(eq + 1);
    }
    return out;
}

// "2/1": (2, 1)
inline std::pair<std::uint64_t, std::uint64_t> pair_of(const std::string& v) {
    // Without a slash, npos + 1 wraps to 0 and both halves are the whole string: "3" gives (3, 3).
    const std::size_t slash = v.find('/');
    return {std::stoull(v.substr(0, slash)), std::stoull(v.substr(slash + 1))};
}

// A callgrind file as callgrind_annotate reads it (positions: line; the events in order).
struct Callgrind {
    std::vector<std::string> events;
    std::vector<std::uint64_t> summary, totals;
    // (function, file, line): own costs
    std::map<std::tuple<std::string, std::string, std::uint32_t>, std::vector<std::uint64_t>> lines;
    struct Call {
        std::string caller, site_file, callee;
        std::uint32_t site_line;
        std::uint64_t calls;
        std::vector<std::uint64_t> inclusive;
    };
    std::vector<Call> calls;

    // Sums over files and lines, so functions of the same name in different files are added
    // together; event is an index into events.
    std::uint64_t own(const std::string& fn, std::size_t event = 0) const {
        std::uint64_t n = 0;
        for (const auto& [key, costs] : lines)
            if (std::get<0>(key) == fn) n += costs[event];
        return n;
    }
};

inline std::vector<std::uint64_t> numbers(std::istringstream& in) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t x; in >> x;) v.push_back(x);
    return v;
}

// Walks the file with the state its lines set: fl is the function's file, fi the file of the
// current lines (inlined code changes it), and call_next says that the next cost line belongs to a
// call. Names are kept as written, and positions are read as absolute line numbers.
inline Callgrind read_callgrind(const std::string& text) {
    Callgrind cg;
    std::istringstream in(text);
    std::string line, fl, fi, fn, cfn;
    bool call_next = false;
    std::uint64_t calls = 0;
    while (std::getline(in, line)) {
        auto value = [&](const char* key) { return line.substr(std::string(key).size()); };
        if (line.rfind("events: ", 0) == 0) {
            std::istringstream w(value("events: "));
            for (std::string e; w >> e;) cg.events.push_back(e);
        } else if (line.rfind("summary: ", 0) == 0) {
            std::istringstream w(value("summary: "));
            cg.summary = numbers(w);
        } else if (line.rfind("totals: ", 0) == 0) {
            std::istringstream w(value("totals: "));
            cg.totals = numbers(w);
        } else if (line.rfind("fl=", 0) == 0) {
            fl = fi = value("fl=");
        } else if (line.rfind("fi=", 0) == 0 || line.rfind("fe=", 0) == 0) {
            fi = value("fi=");
        } else if (line.rfind("fn=", 0) == 0) {
            fn = value("fn=");
            // A new function starts in its own file, whatever fi= the previous one ended in.
            fi = fl;
        } else if (line.rfind("cfn=", 0) == 0) {
            cfn = value("cfn=");
        } else if (line.rfind("calls=", 0) == 0) {
            std::istringstream w(value("calls="));
            w >> calls;
            call_next = true;
        } else if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
            std::istringstream w(line);
            std::uint32_t at = 0;
            w >> at;
            std::vector<std::uint64_t> costs = numbers(w);
            // The format lets trailing zero costs be left out; the padding makes indexing by event
            // valid.
            costs.resize(cg.events.size());
            if (call_next) {
                cg.calls.push_back({fn, fi, cfn, at, calls, costs});
                call_next = false;
            } else {
                auto& mine = cg.lines[{fn, fi, at}];
                mine.resize(cg.events.size());
                for (std::size_t k = 0; k < costs.size(); ++k) mine[k] += costs[k];
            }
        }
    }
    return cg;
}

// Runs a shell command; its stdout and stderr, and its exit status in `status`.
inline std::string run(const std::string& command, int& status) {
    std::string out;
    // The braces make 2>&1 hold for the whole of a list such as "cd dir && tool", not just its
    // last command.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(("{ " + command + "; } 2>&1").c_str(), "r"), pclose);
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
    // release() keeps the deleter from closing the pipe a second time. The value is a wait status:
    // an exit with 1 arrives as 256 on Linux, so callers compare it with 0.
    status = pclose(p.release());
    return out;
}

// duoradio-sim with these arguments (shell words); its stderr (stdout is dropped).
inline std::string run_sim(const std::string& args, int& status) {
    // The order matters: stderr is first sent where stdout goes, the pipe, and then stdout alone
    // is turned to /dev/null.
    return run("'" + std::string(DUORADIO_SIM_PROGRAM) + "' " + args + " 2>&1 >/dev/null", status);
}

inline const std::string& firmware(const std::string& name = "duoradio") {
    static const std::string dir = DUORADIO_FIRMWARE_DIR;
    static std::map<std::string, std::string> paths;
    return paths.try_emplace(name, dir + "/" + name + ".elf").first->second;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// A folder of its own for each test, removed afterwards.
struct TempDir {
    fs::path path;
    // The process id keeps parallel runs apart; within one process the tags must differ, as the
    // constructor empties a folder that already exists.
    explicit TempDir(const std::string& tag)
        : path(fs::temp_directory_path() / ("duoradio_coverage_" + std::to_string(::getpid()) + "_" + tag)) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form reports a failed removal without an exception, which would end the
        // program if it left a destructor.
        fs::remove_all(path, ec);
    }
};

}  // namespace coverage_test
