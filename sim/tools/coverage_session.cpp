#include "sim/tools/coverage_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "sim/tools/output_file.h"

namespace sim {

namespace {
std::atomic<CoverageSession*> g_session{nullptr};

// DUORADIO_FIRMWARE_COVERAGE's file for this process: made on first use, as a test binary's
// start-up (a static initializer of another file) asks for it before this file's statics.
std::string& environment_path() {
    static std::string path;
    return path;
}
}  // namespace

CoverageSession::CoverageSession() {
    g_session.store(this);
    set_board_watcher(this);
}

CoverageSession::~CoverageSession() {
    set_board_watcher(nullptr);
    CoverageSession* self = this;
    g_session.compare_exchange_strong(self, nullptr);
}

CoverageSession* CoverageSession::active() { return g_session.load(); }

// An image file's debug information, read once per file as it is on disk (tests write
// images of their own under the same name).
std::shared_ptr<const DebugInfo> CoverageSession::info_for(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const std::string key = path + "\n" + std::to_string(st.st_size) + "\n" + std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec);
    auto it = infos_.find(key);
    if (it != infos_.end()) return it->second;
    std::shared_ptr<const DebugInfo> info;
    try {
        info = std::make_shared<const DebugInfo>(DebugInfo::load(path));
    } catch (const std::exception&) {
        return nullptr;  // nothing to count by: the board runs unwatched
    }
    infos_.emplace(key, info);
    return info;
}

void CoverageSession::loaded(Board& board) {
    std::lock_guard lock(mutex_);
    auto info = info_for(board.image().name());
    if (!info) return;
    auto counts = std::make_unique<ExecutionCounts>(std::move(info), ExecutionCounts::Options{});
    counts->attach(board.cpu());
    boards_[&board] = std::move(counts);
}

void CoverageSession::unloading(Board& board) {
    std::lock_guard lock(mutex_);
    auto it = boards_.find(&board);
    if (it == boards_.end()) return;
    it->second->detach();
    auto& sum = done_[&it->second->info()];
    if (!sum) {
        sum = std::make_unique<ExecutionCounts>(it->second->info_ptr(), ExecutionCounts::Options{});
    }
    sum->add(*it->second);
    boards_.erase(it);
}

ExecutionCounts* CoverageSession::counts_of(const Board& board) {
    std::lock_guard lock(mutex_);
    auto it = boards_.find(&board);
    return it == boards_.end() ? nullptr : it->second.get();
}

CoverageData CoverageSession::data() {
    std::lock_guard lock(mutex_);
    // Per image, the boards gone and those still here.
    std::map<const DebugInfo*, std::unique_ptr<ExecutionCounts>> sums;
    for (const auto& [info, counts] : done_) {
        auto& s = sums[info];
        s = std::make_unique<ExecutionCounts>(counts->info_ptr(), ExecutionCounts::Options{});
        s->add(*counts);
    }
    for (const auto& [board, counts] : boards_) {
        auto& s = sums[&counts->info()];
        if (!s) s = std::make_unique<ExecutionCounts>(counts->info_ptr(), ExecutionCounts::Options{});
        s->add(*counts);
    }
    CoverageData d;
    for (const auto& [info, counts] : sums) d.merge(coverage_of(*counts));
    return d;
}

void CoverageSession::write(const std::string& path) {
    const std::string text = lcov_text(data());
    if (text.empty() && path == environment_path()) return;  // a process without boards: no file
    OutputFile f;
    f.open(path, "coverage");
    f.write(text);
    if (!f.close()) throw std::runtime_error(f.error());
}

bool start_coverage_from_environment(const char* program) {
    const char* dir = std::getenv("DUORADIO_FIRMWARE_COVERAGE");
    if (!dir || !*dir || CoverageSession::active()) return false;
    environment_path() = std::string(dir) + "/" + program + "." + std::to_string(::getpid()) + ".info";
    static CoverageSession session;  // outlives the writer below, registered after it
    std::atexit(finish_coverage_from_environment);
    return true;
}

void finish_coverage_from_environment() {
    static std::atomic<bool> written{false};
    if (environment_path().empty() || written.exchange(true)) return;
    try {
        if (CoverageSession* s = CoverageSession::active()) s->write(environment_path());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "duoradio coverage: %s\n", e.what());
    }
}

}  // namespace sim
