#include "sim/tools/tool_session.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <unicorn/unicorn.h>

#include "sim/board/board_radios.h"
#include "sim/core/file_replace.h"
#include "sim/core/shown_value.h"
#include "sim/tools/bench_debug.h"
#include "sim/periph/gpio_events.h"
#include "sim/periph/usart_events.h"

namespace sim {

Picos parse_seconds(const char* text) {
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(d) || d < 0 || d > 1e6)
        throw std::invalid_argument("not a time in seconds between 0 and 1000000: " + shown_value(text));
    return static_cast<Picos>(std::llround(d * 1e12));
}

int parse_port(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 0 || v > 65535)
        throw std::invalid_argument("not a TCP port (0-65535): " + shown_value(text));
    return static_cast<int>(v);
}

ToolSession::ToolSession(ToolSettings settings) : set_(std::move(settings)) {}

ToolSession::~ToolSession() = default;

namespace {

// Each output's option and path, in the order their messages name them; the GTKWave save
// file beside a VCD file with them.
std::vector<std::pair<std::string, std::string>> outputs_of(const ToolSettings& s) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto add = [&out](std::string option, const std::string& path) {
        if (!path.empty()) out.emplace_back(std::move(option), path);
    };
    add("--console", s.console_path);
    for (const auto& [name, path] : s.board_consoles) add("--console " + name + "=", path);
    add("--trace", s.trace_path);
    add("--radio-log", s.radio_log_path);
    add("--pcap", s.pcap_path);
    add("--vcd", s.vcd_path);
    if (!s.vcd_path.empty() && s.vcd_path != "-")
        add("--vcd's GTKWave view", std::filesystem::path(s.vcd_path).replace_extension(".gtkw").string());
    add("--timeline", s.timeline_path);
    add("--coverage", s.coverage_path);
    for (const auto& [name, path] : s.board_coverages) add("--coverage " + name + "=", path);
    add("--profile", s.profile_path);
    for (const auto& [name, path] : s.board_profiles) add("--profile " + name + "=", path);
    add("--save-state", s.save_state_path);
    return out;
}

}  // namespace

void ToolSession::check(const std::vector<std::string>& images) const {
    const auto refuse = [](const std::string& why) { throw std::invalid_argument(why); };
    // The console: stdout, or stderr when another output has stdout ("-").
    std::vector<const char*> on_stdout;
    if (set_.trace_path == "-") on_stdout.push_back("--trace -");
    if (set_.radio_log_path == "-") on_stdout.push_back("--radio-log -");
    if (set_.pcap_path == "-") on_stdout.push_back("--pcap -");
    if (set_.vcd_path == "-") on_stdout.push_back("--vcd -");
    if (set_.timeline_path == "-") on_stdout.push_back("--timeline -");
    if (set_.coverage_path == "-") on_stdout.push_back("--coverage -");
    if (set_.profile_path == "-") on_stdout.push_back("--profile -");
    if (set_.console_path == "-" && !on_stdout.empty()) on_stdout.push_back("--console -");
    if (on_stdout.size() > 1) refuse(std::string(on_stdout[0]) + " and " + on_stdout[1] + " cannot both write to stdout");
    if (!set_.vcd_path.empty() && set_.vcd_to <= set_.vcd_from) refuse("--vcd-to must be later than --vcd-from");
    const auto outputs = outputs_of(set_);
    std::vector<std::optional<FileIdentity>> ids;
    for (const auto& [option, path] : outputs) ids.push_back(file_identity(path));
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (!ids[i]) continue;
        const std::string what = outputs[i].first + (outputs[i].first.back() == '=' ? "" : " ") + shown_value(outputs[i].second);
        for (const std::string& image : images)
            if (ids[i] == file_identity(image))
                refuse(what + ": that is the image " + shown_value(image) + " (an output would write over it)");
        // The state saved at the end may replace the one the run started from.
        if (outputs[i].first != "--save-state" && !set_.load_state_path.empty() &&
            ids[i] == file_identity(set_.load_state_path))
            refuse(what + ": that is the state file " + shown_value(set_.load_state_path) +
                   " the run starts from (an output would write over it)");
        for (std::size_t j = 0; j < i; ++j)
            if (ids[j] == ids[i])
                refuse(what + ": the same file as " + outputs[j].first + (outputs[j].first.back() == '=' ? "" : " ") +
                       shown_value(outputs[j].second) + " (each output needs a file of its own)");
    }
}

void ToolSession::open_console() {
    const bool stdout_taken = set_.trace_path == "-" || set_.radio_log_path == "-" || set_.pcap_path == "-" ||
                              set_.vcd_path == "-" || set_.timeline_path == "-" || set_.coverage_path == "-" ||
                              set_.profile_path == "-";
    if (!set_.console_path.empty()) {
        console_.open(set_.console_path, "console");
    } else if (stdout_taken) {
        console_.adopt(stderr, "stderr", "console");
    } else {
        console_.adopt(stdout, "stdout", "console");
    }
    for (const auto& [name, path] : set_.board_consoles) {
        board_console_files_.push_back(std::make_unique<OutputFile>());
        board_console_files_.back()->open(path, "console");
    }
}

void ToolSession::attach(Board& board, std::FILE* log) {
    log_ = log;
    board_ = &board;
    warnings_.resize(1);
    EventBus& bus = board.events();
    // A restored state earlier in the run (reverse execution): what the run does again up to
    // where it had been is not written out again.
    bus.subscribe({kind::restore}, [this](const Event& e) {
        replayed_until_ = std::max(replayed_until_, e.get<StateRestore>()->from);
    });
    open_console();
    // A terminal or pipe sees each byte as it leaves; a file gets them in blocks.
    const bool per_byte = set_.console_path.empty() || set_.console_path == "-";
    board.on_console([this, per_byte, &board](std::uint8_t b) {
        if (board.now() <= replayed_until_) return;
        console_.put(static_cast<char>(b));
        if (per_byte) console_.flush();
    });
    for (auto& f : board_console_files_)
        board.on_console([this, file = f.get(), &board](std::uint8_t b) {
            if (board.now() > replayed_until_) file->put(static_cast<char>(b));
        });
    open_outputs([this, &bus](Kinds k, std::function<void(const Event&)> o) {
        bus.subscribe(k, [this, o = std::move(o)](const Event& e) {
            if (!replayed(e)) o(e);
        });
    });
    watch_warnings(board, warnings_[0]);
    reports_.resize(1);
    attach_reports(board, 0, {});
    target_ = std::make_unique<BoardDebugTarget>(board);
    target_->keep_history(true);  // one board: reverse execution (a bench's target keeps none)
    attach_tools(board);
}

void ToolSession::attach(Bench& bench, std::size_t tool, std::FILE* log) {
    log_ = log;
    bench_ = &bench;
    board_ = &bench.board(tool);
    tool_ = tool;
    warnings_.resize(bench.size());
    open_console();
    bench_out_ = std::make_unique<BenchOutput>(bench, &console_);
    for (std::size_t i = 0; i < set_.board_consoles.size(); ++i) {
        const std::size_t b = bench.index_of(set_.board_consoles[i].first);
        if (b == bench.size())
            throw std::invalid_argument("--console " + set_.board_consoles[i].first + "=" +
                                        shown_value(set_.board_consoles[i].second) + ": no board named " +
                                        set_.board_consoles[i].first);
        bench_out_->copy_console(b, *board_console_files_[i]);
    }
    open_outputs([this](Kinds k, std::function<void(const Event&)> o) { bench_out_->add_sink(k, std::move(o)); });
    for (std::size_t i = 0; i < bench.size(); ++i) watch_warnings(bench.board(i), warnings_[i]);
    if (!set_.coverage_path.empty() || !set_.profile_path.empty())
        throw std::invalid_argument("--coverage and --profile name a board of the bench: NAME=FILE for each");
    for (const auto* named : {&set_.board_coverages, &set_.board_profiles})
        for (const auto& [name, path] : *named)
            if (bench.index_of(name) == bench.size())
                throw std::invalid_argument(std::string(named == &set_.board_coverages ? "--coverage " : "--profile ") +
                                            name + "=" + shown_value(path) + ": no board named " + name);
    reports_.resize(bench.size());
    for (std::size_t i = 0; i < bench.size(); ++i) attach_reports(bench.board(i), i, bench.name(i));
    target_ = std::make_unique<BenchDebugTarget>(bench, tool);
    attach_tools(*board_);
}

// Board `index`'s coverage and profile (one board: the unnamed files, or the ones named for
// it), counted from here on: the files opened now, written at the end.
void ToolSession::attach_reports(Board& board, std::size_t index, const std::string& name) {
    std::string coverage = name.empty() ? set_.coverage_path : "", profile = name.empty() ? set_.profile_path : "";
    for (const auto& [n, path] : set_.board_coverages)
        if (name.empty() || n == name) coverage = path;
    for (const auto& [n, path] : set_.board_profiles)
        if (name.empty() || n == name) profile = path;
    reports_[index].attach(board, coverage, profile);
}

// The files the event stream feeds, opened now so that a path that cannot be written
// stops the run before it starts.
void ToolSession::open_outputs(const Feed& feed) {
    // The state file is written after the run, whole (beside it, then renamed): only asked now
    // whether it can be.
    if (!set_.save_state_path.empty())
        if (const int err = replace_error(set_.save_state_path))
            throw OutputError("cannot write the state file " + set_.save_state_path + ": " + std::strerror(err));
    const std::size_t chunk = set_.realtime ? ChunkedWriter::kPacedChunk : ChunkedWriter::kChunk;
    if (!set_.trace_path.empty()) {
        trace_file_.open(set_.trace_path, "trace");
        const Kinds kinds = set_.trace_kinds.value_or(Kinds::all());
        trace_ = std::make_unique<TraceWriter>(trace_file_, kinds, chunk);
        feed(kinds, [this](const Event& e) { trace_->on_event(e); });
    }
    if (!set_.radio_log_path.empty()) {
        radio_log_file_.open(set_.radio_log_path, "radio log");
        radio_log_ = std::make_unique<RadioLog>(radio_log_file_, chunk);
        feed({kind::spi}, [this](const Event& e) { radio_log_->on_event(e); });
    }
    if (!set_.pcap_path.empty()) {
        pcap_file_.open(set_.pcap_path, "pcap");
        pcap_ = std::make_unique<PcapWriter>(pcap_file_);
        feed(PcapWriter::kKinds, [this](const Event& e) { pcap_->on_event(e); });
    }
    if (!set_.vcd_path.empty()) open_vcd(feed);
    if (!set_.timeline_path.empty()) {
        timeline_file_.open(set_.timeline_path, "timeline");
        timeline_ = std::make_unique<TimelineSvg>();
        feed(TimelineSvg::kKinds, [this](const Event& e) { timeline_->on_event(e); });
    }
}

void ToolSession::open_vcd(const Feed& feed) {
    vcd_out_.open(set_.vcd_path, "VCD");
    VcdOptions o;
    o.from = set_.vcd_from;
    o.to = set_.vcd_to;
    if (bench_) {
        // Every board's wires, one scope per board, from the merged stream.
        for (std::size_t i = 0; i < bench_->size(); ++i) o.boards.push_back(bench_->name(i));
        vcd_ = std::make_unique<VcdWriter>(vcd_out_.stream(), o);
        feed(VcdWriter::kKinds, [this](const Event& e) { vcd_->on_event(e); });
        return;
    }
    vcd_ = std::make_unique<VcdWriter>(vcd_out_.stream(), o);
    Board& board = *board_;
    if (set_.vcd_from <= board.now() && set_.vcd_to == kNever) {
        feed(VcdWriter::kKinds, [this](const Event& e) { vcd_->on_event(e); });
        return;
    }
    // Console bytes and mode changes are few, and the passes that make them never
    // skipped: taken all along. The SPI traffic only over the window.
    feed({kind::console, kind::radio_mode}, [this](const Event& e) { vcd_->on_event(e); });
    for (unsigned n : {2u, 3u}) board.radios().port(n).keep_cycles();
    board.scheduler().at(set_.vcd_from, [this, &board] { open_vcd_window(board); });
    if (set_.vcd_to != kNever) board.scheduler().at(set_.vcd_to, [this, &board] { close_vcd_window(board); });
}

// The radios say when SCK is above their rating without the event stream; the other
// warnings come from it, when some tool has it on (a lone observer would cost every run
// the idle loops' fast-forward).
void ToolSession::watch_warnings(Board& board, RunWarnings& warnings) {
    for (unsigned spi : {2u, 3u}) {
        Rfm69& radio = board.radios().radio(spi);
        radio.on_warning([&warnings, &board, name = radio.name()](const char* cause, const std::string& text) {
            // The SCK comes from the image's own prescaler: a finding about the firmware.
            const bool sck = std::string_view(cause) == sim::name(RadioNote::Cause::Sck);
            warnings.add("radio_note" + name + cause, board.now(), text + " (" + name + ")",
                         sck ? "the image's own SPI clock: the simulated radio takes it, a real RFM69W may not" : "");
        });
    }
    board.events().subscribe(RunWarnings::kKinds, [this, &warnings](const Event& e) {
        if (!replayed(e)) warnings.on_event(e);
    });
}

// The tools of one board: the pacer, the pseudo-terminal and the debugger.
void ToolSession::attach_tools(Board& board) {
    EventBus& bus = board.events();
    // The pacer first: every other observer then sees each event at its wall time.
    if (set_.realtime) bus.subscribe([this](const Event& e) {
        if (!replayed(e)) pacer_.wait_for(e.time);
    });
    pacer_.set_stop([this] { return stop_asked(); });
    if (set_.serial_pty) {
        SerialPty::Options o;
        if (set_.realtime) o.realtime = &pacer_;
        o.link = set_.serial_link;
        o.log = log_;
        pty_ = std::make_unique<SerialPty>(o);
        try {
            pty_->open();
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string("--serial pty: ") + e.what());
        }
        bus.subscribe({kind::console}, [this](const Event& e) {
            if (!replayed(e)) pty_->on_event(e);
        });
    }
    if (set_.gdb_port >= 0) {
        GdbServer::Options o;
        o.stop = [this] { return stop_asked(); };
        gdb_ = std::make_unique<GdbServer>(*target_, o);
        try {
            gdb_->listen(static_cast<std::uint16_t>(set_.gdb_port));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string("--gdb: ") + e.what());
        }
    }
}

// At the window's start: the SPI wires' levels that the cycles before it left (as the whole
// run would have drawn them), then every cycle from the one open now.
void ToolSession::open_vcd_window(Board& board) {
    std::vector<VcdWriter::PortState> ports;
    for (unsigned n : {2u, 3u}) {
        const Spi& spi = board.radios().port(n);
        const Spi::LastFrame& f = spi.last_cycle_frame();
        ports.push_back({"spi" + std::to_string(n), f.any, f.mosi, f.miso, f.bits, f.lsb_first, f.sck_hz,
                         spi.cycle_open(), spi.cycle_start()});
    }
    vcd_->take_ports_from(ports);
    vcd_spi_ = board.events().connect({kind::spi, kind::gpio}, [this, &board](const Event& e) {
        if (replayed(e)) return;
        vcd_->on_event(e);
        // Past the window's end, the cycle open at it was the last one wanted.
        if (vcd_closing_ && e.kind == kind::spi)
            board.scheduler().at(board.now(), [this, &board] { close_vcd_window(board); });
    });
}

// At the window's end, and after each cycle that closes past it: the SPI traffic is no
// longer taken once no cycle reaches back into the window.
void ToolSession::close_vcd_window(Board& board) {
    vcd_closing_ = true;
    if (!vcd_spi_.active()) return;
    for (unsigned n : {2u, 3u})
        if (board.radios().port(n).cycle_open()) return;
    vcd_spi_.reset();
}

std::string ToolSession::output_error() const {
    if (vcd_ && vcd_->write_error())
        return std::string("cannot write the VCD ") + (set_.vcd_path == "-" ? "to stdout" : "file " + set_.vcd_path) +
               ": " + std::strerror(vcd_->write_error());
    if (!gtkw_error_.empty()) return gtkw_error_;
    for (const OutputFile* f :
         {&console_, &trace_file_, &radio_log_file_, &pcap_file_, &vcd_out_, &timeline_file_, &gtkw_file_})
        if (f->failed()) return f->error();
    for (const auto& f : board_console_files_)
        if (f->failed()) return f->error();
    for (const auto& r : reports_)
        if (r.failed()) return r.error();
    return {};
}

StopInfo ToolSession::run(Picos limit) {
    Board& board = *board_;
    stops_.assign(bench_ ? bench_->size() : 1, StopInfo{});
    const std::size_t me = tool_;
    // Each board where it stands, stopped for the same reason (the debugger's kill, a stop
    // on request before the run).
    auto all_stopped = [this](const std::string& why) {
        for (std::size_t i = 0; i < stops_.size(); ++i) {
            Board& b = bench_ ? bench_->board(i) : *board_;
            stops_[i] = StopInfo{StopReason::Condition, b.cpu().reg(UC_ARM_REG_PC), 0, why};
        }
    };
    if (pty_) {
        char giving_up[64] = "";
        if (set_.serial_wait >= 0) std::snprintf(giving_up, sizeof giving_up, "; giving up after %g s", set_.serial_wait);
        std::fprintf(log_, "duoradio-sim: waiting for a terminal on %s (picocom -b 9600 %s)%s\n", pty_->path().c_str(),
                     (set_.serial_link.empty() ? pty_->path() : set_.serial_link).c_str(), giving_up);
        std::fflush(log_);
        const auto timeout = std::chrono::milliseconds(
            set_.serial_wait < 0 ? -1 : static_cast<long long>(std::llround(set_.serial_wait * 1000)));
        const auto waiting = std::chrono::steady_clock::now();
        const bool opened = pty_->wait_for_terminal(timeout, [this] { return stop_asked(); });
        terminal_wait_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - waiting).count();
        if (stop_asked()) {
            stopped_on_request_ = true;
            all_stopped("interrupted");
            return stops_[me];
        }
        if (!opened) {
            no_terminal_ = true;
            all_stopped("no terminal opened " + pty_->path());
            return stops_[me];
        }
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
            all_stopped("killed by the debugger");
            return stops_[me];
        }
        if (outcome == GdbServer::Outcome::Stopped) {
            stopped_on_request_ = true;
            all_stopped("interrupted");
            return stops_[me];
        }
        if (outcome != GdbServer::Outcome::Ended)
            std::fprintf(log_, "duoradio-sim: the debugger left; the run goes on%s\n",
                         limit == kNever ? " without an end (Ctrl-C ends it)" : "");
        pacer_.start(board.now());
    }
    // Output failures and a stop on request are flags: the check costs a few loads per event.
    const auto stop = [this] { return stop_now(); };
    if (bench_) stops_ = bench_->run_until(limit, stop);
    else stops_[0] = board.run(RunGoal{limit, {}, stop});
    if (stop_asked() && !failed()) {
        stopped_on_request_ = true;
        for (auto& s : stops_)
            if (s.reason == StopReason::Condition) s.detail = "interrupted";
    }
    return stops_[me];
}

void ToolSession::write_gtkwave_save() {
    // Beside a VCD file (run.vcd: run.gtkw), not beside a device or a pipe.
    if (set_.vcd_path == "-") return;
    std::error_code ec;
    const std::filesystem::path vcd = std::filesystem::absolute(set_.vcd_path, ec);
    if (ec || !std::filesystem::is_regular_file(vcd, ec)) return;
    std::filesystem::path save = vcd;
    save.replace_extension(".gtkw");
    try {
        gtkw_file_.open(save.string(), "GTKWave save");
    } catch (const std::runtime_error& e) {
        gtkw_error_ = e.what();  // reported at the end, as a failed write is
        return;
    }
    gtkw_file_.write(vcd_->gtkwave_save(vcd.string()));
    if (gtkw_file_.close()) std::fprintf(log_, "duoradio-sim: GTKWave view in %s (gtkwave %s)\n", save.c_str(), save.c_str());
}

void ToolSession::release_terminal() {
    if (!pty_) return;
    const double limit = set_.serial_hold >= 0 ? set_.serial_hold : set_.serial_wait;
    if (!stopped_on_request_ && !stop_asked() && limit != 0 && pty_->terminal_open()) {
        const std::string name = set_.serial_link.empty() ? pty_->path() : set_.serial_link;
        std::fprintf(log_, "duoradio-sim: the run is over; %s stays open until the terminal closes it "
                           "(picocom: Ctrl-A Ctrl-X)\n", name.c_str());
        std::fflush(log_);
        pty_->hold(std::chrono::milliseconds(limit < 0 ? -1 : static_cast<long long>(std::llround(limit * 1000))),
                   [this] { return stop_asked(); });
    }
    pty_->close();
}

bool ToolSession::failed() const {
    if (console_.failed() || trace_file_.failed() || radio_log_file_.failed() || pcap_file_.failed() ||
        vcd_out_.failed() || (vcd_ && vcd_->write_error()))
        return true;
    for (const auto& f : board_console_files_)
        if (f->failed()) return true;
    return false;
}

void ToolSession::finish() {
    if (finished_ || !board_) return;
    finished_ = true;
    Picos end = board_->now();
    if (bench_) {
        bench_out_->finish();
        for (std::size_t i = 0; i < bench_->size(); ++i) end = std::max(end, bench_->board(i).now());
    }
    if (set_.realtime && !no_terminal_ && !stopped_on_request_) pacer_.wait_for(end);
    // The lines the writers still hold: a failure to write them counts as any other.
    if (trace_) trace_->flush();
    if (radio_log_) radio_log_->flush();
    const bool ok_so_far = !failed();
    if (vcd_) {
        if (ok_so_far) vcd_->finish(end);
        vcd_out_.close();
        if (!failed()) {
            std::fprintf(log_, "duoradio-sim: VCD with %llu changes in %s\n",
                         static_cast<unsigned long long>(vcd_->changes_written()), set_.vcd_path.c_str());
            write_gtkwave_save();
        }
    }
    if (timeline_) {
        if (ok_so_far) timeline_file_.write(timeline_->render(end));
        if (timeline_file_.close() && ok_so_far) std::fprintf(log_, "duoradio-sim: timeline in %s\n", set_.timeline_path.c_str());
    }
    trace_file_.close();
    radio_log_file_.close();
    if (pcap_ && pcap_file_.close() && set_.pcap_path != "-")
        std::fprintf(log_, "duoradio-sim: %llu frames on the air in %s\n",
                     static_cast<unsigned long long>(pcap_->frames()), set_.pcap_path.c_str());
    for (std::size_t i = 0; i < reports_.size() && ok_so_far; ++i) reports_[i].finish(log_, bench_ ? bench_->name(i) : "");
    console_.close();
    for (auto& f : board_console_files_) f->close();
    if (pty_) {
        // After a stop on request the bytes still to go are not waited for.
        const std::size_t unread = pty_->finish(stopped_on_request_);
        if (unread) std::fprintf(log_, "duoradio-sim: %zu console bytes on %s were not read\n", unread, pty_->path().c_str());
    }
    for (std::size_t i = 0; i < warnings_.size(); ++i) {
        Board& b = bench_ ? bench_->board(i) : *board_;
        warnings_[i].absorb(b.warnings(), b.warning_times());
    }
    if (no_terminal_ && pty_) pty_->close();
    if (set_.realtime && pacer_.lag().times) {
        const auto& l = pacer_.lag();
        const std::string times = l.times == 1 ? "once" : std::to_string(l.times) + " times";
        std::fprintf(log_,
                     "duoradio-sim: --realtime fell behind the wall clock %s, %.3f s in all (longest %.3f s, at "
                     "%.6f s simulated)\n",
                     times.c_str(), l.total.count(), l.longest.count(), static_cast<double>(l.longest_at) / 1e12);
    }
}

}  // namespace sim
