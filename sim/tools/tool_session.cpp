#include "sim/tools/tool_session.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace sim {

std::string parse_seconds(const char* text, Picos& out) {
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(d) || d < 0 || d > 1e6)
        return std::string("not a time in seconds between 0 and 1000000: ") + text;
    out = static_cast<Picos>(std::llround(d * 1e12));
    return {};
}

std::string parse_port(const char* text, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 0 || v > 65535)
        return std::string("not a TCP port (0-65535): ") + text;
    out = static_cast<int>(v);
    return {};
}

ToolSession::ToolSession(ToolSettings settings) : set_(std::move(settings)) {}

ToolSession::~ToolSession() {
    if (vcd_file_) std::fclose(vcd_file_);
}

bool ToolSession::attach(Board& board, std::FILE* log, std::string* error) {
    log_ = log;
    EventBus& bus = board.events();
    // The pacer first: every other observer then sees each event at its wall time.
    if (set_.realtime) bus.subscribe([this](const Event& e) { pacer_.wait_for(e.time); });
    if (set_.serial_pty) {
        SerialPty::Options o;
        if (set_.realtime) o.realtime = &pacer_;
        pty_ = std::make_unique<SerialPty>(o);
        std::string err;
        if (!pty_->open(&err)) {
            *error = "--serial pty: " + err;
            return false;
        }
        bus.subscribe({"console"}, [this](const Event& e) { pty_->on_event(e); });
    }
    if (!set_.vcd_path.empty()) {
        if (set_.vcd_to <= set_.vcd_from) {
            *error = "--vcd-to must be later than --vcd-from";
            return false;
        }
        vcd_file_ = std::fopen(set_.vcd_path.c_str(), "wb");
        if (!vcd_file_) {
            *error = "cannot write the VCD file " + set_.vcd_path + ": " + std::strerror(errno);
            return false;
        }
        VcdOptions o;
        o.from = set_.vcd_from;
        o.to = set_.vcd_to;
        vcd_ = std::make_unique<VcdWriter>(vcd_file_, o);
        bus.subscribe({"console", "spi", "gpio", "radio_mode"}, [this](const Event& e) { vcd_->on_event(e); });
    }
    if (!set_.timeline_path.empty()) {
        std::ofstream probe(set_.timeline_path, std::ios::binary | std::ios::trunc);
        if (!probe) {
            *error = "cannot write the timeline file " + set_.timeline_path;
            return false;
        }
        timeline_ = std::make_unique<TimelineSvg>();
        bus.subscribe({"console", "spi", "radio_mode", "air"}, [this](const Event& e) { timeline_->on_event(e); });
    }
    if (set_.gdb_port >= 0) {
        target_ = std::make_unique<BoardDebugTarget>(board);
        gdb_ = std::make_unique<GdbServer>(*target_, GdbServer::Options{});
        std::string err;
        if (!gdb_->listen(static_cast<std::uint16_t>(set_.gdb_port), &err)) {
            *error = "--gdb: " + err;
            return false;
        }
    }
    return true;
}

StopInfo ToolSession::run(Board& board, Picos limit) {
    if (pty_) {
        std::fprintf(log_, "duoradio-sim: waiting for a terminal on %s (picocom -b 9600 %s)\n", pty_->path().c_str(),
                     pty_->path().c_str());
        std::fflush(log_);
        pty_->wait_for_terminal();
    }
    pacer_.start(board.now());
    if (gdb_) {
        std::fprintf(log_, "duoradio-sim: waiting for a debugger on 127.0.0.1:%u (gdb-multiarch IMAGE.elf -ex 'target remote :%u')\n",
                     gdb_->port(), gdb_->port());
        std::fflush(log_);
        gdb_->set_end(limit);
        const GdbServer::Outcome outcome = gdb_->serve();
        if (outcome == GdbServer::Outcome::Killed) {
            std::fprintf(log_, "duoradio-sim: the debugger ended the run\n");
            return StopInfo{StopReason::Condition, target_->read_register(DebugTarget::kPc), 0, "killed by the debugger"};
        }
        if (outcome != GdbServer::Outcome::Ended) std::fprintf(log_, "duoradio-sim: the debugger left; the run goes on\n");
    }
    if (gdb_) pacer_.start(board.now());
    return board.run_until(limit);
}

void ToolSession::finish(Board& board) {
    if (finished_) return;
    finished_ = true;
    const Picos end = board.now();
    if (set_.realtime) pacer_.wait_for(end);
    if (vcd_) {
        vcd_->finish(end);
        std::fclose(vcd_file_);
        vcd_file_ = nullptr;
        std::fprintf(log_, "duoradio-sim: VCD with %llu changes in %s\n",
                     static_cast<unsigned long long>(vcd_->changes_written()), set_.vcd_path.c_str());
    }
    if (timeline_) {
        std::ofstream out(set_.timeline_path, std::ios::binary | std::ios::trunc);
        out << timeline_->render(end);
        std::fprintf(log_, "duoradio-sim: timeline in %s\n", set_.timeline_path.c_str());
    }
    if (pty_) {
        const std::size_t unread = pty_->finish();
        if (unread) std::fprintf(log_, "duoradio-sim: %zu console bytes on %s were not read\n", unread, pty_->path().c_str());
    }
}

}  // namespace sim
