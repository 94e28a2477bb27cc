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

#include "sim/board/board_radios.h"
#include "sim/periph/gpio_events.h"
#include "sim/periph/usart_events.h"

namespace sim {

Picos parse_seconds(const char* text) {
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(d) || d < 0 || d > 1e6)
        throw std::invalid_argument(std::string("not a time in seconds between 0 and 1000000: ") + text);
    return static_cast<Picos>(std::llround(d * 1e12));
}

int parse_port(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 0 || v > 65535)
        throw std::invalid_argument(std::string("not a TCP port (0-65535): ") + text);
    return static_cast<int>(v);
}

ToolSession::ToolSession(ToolSettings settings) : set_(std::move(settings)) {}

ToolSession::~ToolSession() = default;

void ToolSession::attach(Board& board, std::FILE* log, DebugTarget* target) {
    log_ = log;
    EventBus& bus = board.events();
    // The pacer first: every other observer then sees each event at its wall time.
    // A restored state earlier in the run (reverse execution): what the run does again up to
    // where it had been is not written out again.
    bus.subscribe({kind::restore}, [this](const Event& e) {
        replayed_until_ = std::max(replayed_until_, e.get<StateRestore>()->from);
    });
    if (set_.realtime) bus.subscribe([this](const Event& e) {
        if (!replayed(e)) pacer_.wait_for(e.time);
    });

    // The console: stdout, or stderr when another output has stdout ("-").
    std::vector<const char*> on_stdout;
    if (set_.trace_path == "-") on_stdout.push_back("--trace -");
    if (set_.radio_log_path == "-") on_stdout.push_back("--radio-log -");
    if (set_.pcap_path == "-") on_stdout.push_back("--pcap -");
    if (set_.vcd_path == "-") on_stdout.push_back("--vcd -");
    if (set_.timeline_path == "-") on_stdout.push_back("--timeline -");
    if (set_.console_path == "-" && !on_stdout.empty()) on_stdout.push_back("--console -");
    if (on_stdout.size() > 1)
        throw std::invalid_argument(std::string(on_stdout[0]) + " and " + on_stdout[1] + " cannot both write to stdout");
    if (set_.console) {
        if (!set_.console_path.empty()) {
            console_.open(set_.console_path, "console");
        } else if (!on_stdout.empty()) {
            console_.adopt(stderr, "stderr", "console");
        } else {
            console_.adopt(stdout, "stdout", "console");
        }
        // A terminal or pipe sees each byte as it leaves; a file gets them in blocks.
        const bool per_byte = set_.console_path.empty() || set_.console_path == "-";
        board.on_console([this, per_byte, &board](std::uint8_t b) {
            if (board.now() <= replayed_until_) return;
            console_.put(static_cast<char>(b));
            if (per_byte) console_.flush();
        });
    }
    const std::size_t chunk = set_.realtime ? ChunkedWriter::kPacedChunk : ChunkedWriter::kChunk;
    if (!set_.trace_path.empty()) {
        trace_file_.open(set_.trace_path, "trace");
        const Kinds kinds = set_.trace_kinds.value_or(Kinds::all());
        trace_ = std::make_unique<TraceWriter>(trace_file_, kinds, chunk);
        bus.subscribe(kinds, [this](const Event& e) {
            if (!replayed(e)) trace_->on_event(e);
        });
    }
    if (!set_.radio_log_path.empty()) {
        radio_log_file_.open(set_.radio_log_path, "radio log");
        radio_log_ = std::make_unique<RadioLog>(radio_log_file_, chunk);
        bus.subscribe({kind::spi}, [this](const Event& e) {
            if (!replayed(e)) radio_log_->on_event(e);
        });
    }
    if (!set_.pcap_path.empty()) {
        pcap_file_.open(set_.pcap_path, "pcap");
        pcap_ = std::make_unique<PcapWriter>(pcap_file_);
        bus.subscribe(PcapWriter::kKinds, [this](const Event& e) {
            if (!replayed(e)) pcap_->on_event(e);
        });
    }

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
    if (!set_.vcd_path.empty()) {
        if (set_.vcd_to <= set_.vcd_from) throw std::invalid_argument("--vcd-to must be later than --vcd-from");
        vcd_out_.open(set_.vcd_path, "VCD");
        VcdOptions o;
        o.from = set_.vcd_from;
        o.to = set_.vcd_to;
        vcd_ = std::make_unique<VcdWriter>(vcd_out_.stream(), o);
        if (set_.vcd_from <= board.now() && set_.vcd_to == kNever) {
            bus.subscribe(VcdWriter::kKinds, [this](const Event& e) {
                if (!replayed(e)) vcd_->on_event(e);
            });
        } else {
            // Console bytes and mode changes are few, and the passes that make them never
            // skipped: taken all along. The SPI traffic only over the window.
            bus.subscribe({kind::console, kind::radio_mode}, [this](const Event& e) {
                if (!replayed(e)) vcd_->on_event(e);
            });
            for (unsigned n : {2u, 3u}) board.radios().port(n).keep_cycles();
            board.scheduler().at(set_.vcd_from, [this, &board] { open_vcd_window(board); });
            if (set_.vcd_to != kNever)
                board.scheduler().at(set_.vcd_to, [this, &board] { close_vcd_window(board); });
        }
    }
    if (!set_.timeline_path.empty()) {
        // Opened now, so that a path that cannot be written stops the run before it starts.
        timeline_file_.open(set_.timeline_path, "timeline");
        timeline_ = std::make_unique<TimelineSvg>();
        bus.subscribe(TimelineSvg::kKinds, [this](const Event& e) {
            if (!replayed(e)) timeline_->on_event(e);
        });
    }
    // The radios say when SCK is above their rating without the event stream; the other
    // warnings come from it, when some tool has it on (a lone observer would cost every
    // run the idle loops' fast-forward).
    for (unsigned spi : {2u, 3u}) {
        Rfm69& radio = board.radios().radio(spi);
        radio.on_warning([this, &board, name = radio.name()](const char* cause, const std::string& text) {
            // The SCK comes from the image's own prescaler: a finding about the firmware.
            const bool sck = std::string_view(cause) == sim::name(RadioNote::Cause::Sck);
            warnings_.add("radio_note" + name + cause, board.now(), text + " (" + name + ")",
                          sck ? "the image's own SPI clock: the simulated radio takes it, a real RFM69W may not"
                              : "");
        });
    }
    bus.subscribe(RunWarnings::kKinds, [this](const Event& e) {
            if (!replayed(e)) warnings_.on_event(e);
        });
    if (set_.gdb_port >= 0) {
        if (!target) {
            target_ = std::make_unique<BoardDebugTarget>(board);
            target_->keep_history(true);  // one board: reverse execution (a bench's target keeps none)
            target = target_.get();
        }
        debug_ = target;
        gdb_ = std::make_unique<GdbServer>(*debug_, GdbServer::Options{});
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
        return "cannot write the VCD file " + set_.vcd_path + ": " + std::strerror(vcd_->write_error());
    if (!gtkw_error_.empty()) return gtkw_error_;
    for (const OutputFile* f :
         {&console_, &trace_file_, &radio_log_file_, &pcap_file_, &vcd_out_, &timeline_file_, &gtkw_file_})
        if (f->failed()) return f->error();
    return {};
}

StopInfo ToolSession::run(Board& board, Picos limit) {
    // Output failures are flags the writers set: the check costs a few loads per event.
    return run(board, limit, [this, &board](Picos t) { return board.run(RunGoal{t, {}, [this] { return failed(); }}); });
}

StopInfo ToolSession::run(Board& board, Picos limit, const std::function<StopInfo(Picos)>& rest) {
    if (pty_) {
        char giving_up[64] = "";
        if (set_.serial_wait >= 0) std::snprintf(giving_up, sizeof giving_up, "; giving up after %g s", set_.serial_wait);
        std::fprintf(log_, "duoradio-sim: waiting for a terminal on %s (picocom -b 9600 %s)%s\n", pty_->path().c_str(),
                     (set_.serial_link.empty() ? pty_->path() : set_.serial_link).c_str(), giving_up);
        std::fflush(log_);
        const auto timeout = std::chrono::milliseconds(
            set_.serial_wait < 0 ? -1 : static_cast<long long>(std::llround(set_.serial_wait * 1000)));
        const auto waiting = std::chrono::steady_clock::now();
        const bool opened = pty_->wait_for_terminal(timeout);
        terminal_wait_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - waiting).count();
        if (!opened) {
            no_terminal_ = true;
            return StopInfo{StopReason::Condition, 0, 0, "no terminal opened " + pty_->path()};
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
            return StopInfo{StopReason::Condition, debug_->read_register(DebugTarget::kPc), 0, "killed by the debugger"};
        }
        if (outcome != GdbServer::Outcome::Ended)
            std::fprintf(log_, "duoradio-sim: the debugger left; the run goes on%s\n",
                         limit == kNever ? " without an end (Ctrl-C ends it)" : "");
    }
    if (gdb_) pacer_.start(board.now());
    return rest(limit);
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
    if (limit != 0 && pty_->terminal_open()) {
        const std::string name = set_.serial_link.empty() ? pty_->path() : set_.serial_link;
        std::fprintf(log_, "duoradio-sim: the run is over; %s stays open until the terminal closes it "
                           "(picocom: Ctrl-A Ctrl-X)\n", name.c_str());
        std::fflush(log_);
        pty_->hold(std::chrono::milliseconds(limit < 0 ? -1 : static_cast<long long>(std::llround(limit * 1000))));
    }
    pty_->close();
}

bool ToolSession::failed() const {
    return console_.failed() || trace_file_.failed() || radio_log_file_.failed() || pcap_file_.failed() || vcd_out_.failed() ||
           (vcd_ && vcd_->write_error());
}

void ToolSession::finish(Board& board) {
    if (finished_) return;
    finished_ = true;
    const Picos end = board.now();
    if (set_.realtime && !no_terminal_) pacer_.wait_for(end);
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
    console_.close();
    if (pty_) {
        const std::size_t unread = pty_->finish();
        if (unread) std::fprintf(log_, "duoradio-sim: %zu console bytes on %s were not read\n", unread, pty_->path().c_str());
    }
    warnings_.absorb(board.warnings(), board.warning_times());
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
