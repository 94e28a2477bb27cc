// duoradio_sim.Board: one simulated NUCLEO-F302R8 running an image, as sim::Board is, with
// its options as keyword arguments and the radio scenario options of the program.
#include "sim/python/board_binding.h"

#include <memory>
#include <string>
#include <utility>

#include "sim/core/board.h"
#include "sim/core/memory_guard.h"
#include "sim/python/support.h"
#include "sim/radio/board_radios.h"

namespace duoradio_py {
namespace {

bool has_key(std::string_view spec, std::string_view key) {
    while (!spec.empty()) {
        const std::size_t comma = spec.find(',');
        const std::string_view item = spec.substr(0, comma);
        if (item.substr(0, item.find('=')) == key) return true;
        spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    }
    return false;
}

std::string quoted(std::string_view s) { return std::string(py::repr(py::bytes(s.data(), s.size()))); }

class PyBoard {
public:
    PyBoard(py::object image, bool hse, py::object radio, bool guards, bool fast_forward, py::object spi_idle,
            py::object path_loss, py::object record) {
        py::object path = py::module_::import("os").attr("fspath")(image);
        if (!PyUnicode_Check(path.ptr())) throw py::type_error("Board: the image path as str or os.PathLike of str");
        path_ = std::string(py::str(path));

        sim::BoardOptions o;
        o.hse = hse;
        o.fast_forward = fast_forward;
        if (!radio.is_none())
            for (const auto& r : strings(radio, "radio")) parse_option("--radio", r, o.radio);
        if (!spi_idle.is_none()) parse_option("--spi-idle", option_text(spi_idle, "spi_idle"), o.radio);
        if (!path_loss.is_none()) parse_option("--path-loss", option_text(path_loss, "path_loss"), o.radio);
        try {
            const sim::ElfImage elf = sim::ElfImage::load(path_);
            board_ = std::make_unique<sim::Board>(o);
            board_->guard().set_watch(guards);
            board_->set_interrupt([this] { return interrupt_(); });
            if (EventRecorder::wanted(record)) recorder_ = std::make_unique<EventRecorder>(board_->events(), record);
            board_->load(elf);
        } catch (const sim::ElfError& e) {
            raise(exceptions().image_error, e.what());
        }
    }

    // ---- running ----------------------------------------------------------------------------
    sim::StopInfo run_for(py::handle seconds) { return run_to(board().now() + to_picos(seconds, "run_for"), "run_for"); }
    sim::StopInfo run_until(py::handle seconds) { return run_to(to_picos(seconds, "run_until"), "run_until"); }

    sim::StopInfo run_until_console(py::handle text, py::handle timeout) {
        std::string want;
        if (PyUnicode_Check(text.ptr())) want = std::string(py::str(text));
        else if (PyBytes_Check(text.ptr())) want = std::string(py::bytes(py::reinterpret_borrow<py::object>(text)));
        else throw py::type_error("run_until_console: the text as str or bytes");
        if (want.empty()) throw py::value_error("run_until_console: an empty text is always there");
        const sim::Picos limit = board().now() + to_picos(timeout, "run_until_console: timeout");
        const sim::StopInfo s = run("run_until_console", [&] { return board_->run_until_console(want, limit); });
        if (s.reason != sim::StopReason::Condition) {
            const std::string& c = board_->console();
            const std::size_t tail = c.size() > 160 ? c.size() - 160 : 0;
            raise_timeout(s, "run_until_console: " + quoted(want) + " not on the console by " +
                                 seconds_text(limit) + " s (" + s.describe() + "); the console ends with " +
                                 quoted(std::string_view(c).substr(tail)));
        }
        return s;
    }

    sim::StopInfo run_until_symbol(const std::string& name, py::handle timeout) {
        symbol(name);
        const sim::Picos limit = board().now() + to_picos(timeout, "run_until_symbol: timeout");
        const sim::StopInfo s = run("run_until_symbol", [&] { return board_->run_until_symbol(name, limit); });
        if (s.reason != sim::StopReason::PcReached)
            raise_timeout(s, "run_until_symbol: " + name + " not reached by " + seconds_text(limit) + " s (" +
                                 s.describe() + ")");
        return s;
    }

    std::uint32_t call(const std::string& name, const py::args& args, py::handle timeout) {
        if (args.size() > 4) throw py::type_error("call: at most 4 arguments (r0 to r3), got " +
                                                  std::to_string(args.size()));
        std::uint32_t a[4] = {};
        for (std::size_t i = 0; i < args.size(); ++i) a[i] = to_u32(args[i], "call: argument", true);
        symbol(name);
        const sim::Picos limit = to_picos(timeout, "call: timeout");
        const std::size_t n = args.size();
        sim::CallResult r;
        r.stop = run("call " + name, [&] {
            sim::Board& b = *board_;
            switch (n) {
            case 0: r = b.call(name, {}, limit); break;
            case 1: r = b.call(name, {a[0]}, limit); break;
            case 2: r = b.call(name, {a[0], a[1]}, limit); break;
            case 3: r = b.call(name, {a[0], a[1], a[2]}, limit); break;
            default: r = b.call(name, {a[0], a[1], a[2], a[3]}, limit); break;
            }
            return r.stop;
        });
        if (!r.returned)
            raise_timeout(r.stop, "call: " + name + " did not return within " + seconds_text(limit) + " s (" +
                                      r.stop.describe() + "); the core stays where it stopped");
        return r.r0;
    }

    // ---- the outside world ------------------------------------------------------------------
    void inject(py::handle spec, const py::kwargs& keys) {
        sim::RadioScenario sc;
        parse_option("--inject", at_now(option_spec(spec, keys)), sc);
        board().radios().inject(not_past(sc.injections.back(), "inject"));
    }

    void channel_busy(py::handle spec, const py::kwargs& keys) {
        sim::RadioScenario sc;
        parse_option("--channel-busy", at_now(option_spec(spec, keys, {{"duration", "for"}})), sc);
        board().radios().hold(not_past(sc.busy.back(), "channel_busy"));
    }

    // ---- memory -----------------------------------------------------------------------------
    std::uint32_t address_of(const std::string& name) { return symbol(name).address; }
    std::uint32_t read32(py::handle where) { return board().read32(address(where)); }
    void write32(py::handle where, py::handle value) { board().write32(address(where), to_u32(value, "write32: value")); }

    py::bytes read_bytes(py::handle where, py::handle n) {
        std::uint32_t count = 0;
        if (!n.is_none()) count = to_u32(n, "read_bytes: n");
        else if (PyUnicode_Check(where.ptr())) count = symbol(std::string(py::str(where))).size;
        else throw py::type_error("read_bytes: the number of bytes (only a symbol gives its own size)");
        const auto v = board().read_bytes(address(where), count);
        return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
    }

    void write_bytes(py::handle where, py::handle data) {
        if (!PyBytes_Check(data.ptr()) && !PyByteArray_Check(data.ptr()) && !PyMemoryView_Check(data.ptr()))
            throw py::type_error("write_bytes: the data as bytes, bytearray or memoryview");
        const std::string bytes(py::bytes(py::reinterpret_borrow<py::object>(data)));
        board().write_bytes(address(where), bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }

    // ---- what it did ------------------------------------------------------------------------
    py::bytes console() { return py::bytes(board().console()); }
    double time() { return to_seconds(board().now()); }
    sim::Picos time_ps() { return board().now(); }
    std::uint64_t cycles() { return board().cpu().cycles(); }
    py::object stop() {
        board();
        return last_ ? py::cast(*last_) : py::none();
    }
    std::vector<std::string> warnings() { return board().warnings(); }
    py::object deepest_stack() {
        const auto d = board().guard().deepest_stack();
        return d ? py::cast(*d) : py::none();
    }
    bool running() const { return busy_; }
    const std::string& image() const { return path_; }

    py::list events(py::handle kinds) {
        board();
        if (!recorder_)
            throw std::runtime_error("events: this board records none; make it with Board(..., record=True) "
                                     "or record=['console', 'spi', ...]");
        return recorder_->events(kinds);
    }
    void clear_events() {
        board();
        if (recorder_) recorder_->clear();
    }

private:
    sim::Board& board() {
        Busy::check(busy_);
        return *board_;
    }

    template <typename F>
    sim::StopInfo run(const std::string& where, F&& f) {
        board();
        const sim::StopInfo s = run_released(busy_, std::forward<F>(f));
        last_ = s;
        interrupt_.raise_pending();
        check_fault(s, where);
        return s;
    }
    sim::StopInfo run_to(sim::Picos t, const char* where) {
        return run(where, [&] { return board_->run_until(t); });
    }

    sim::ElfSymbol symbol(const std::string& name) {
        const auto s = board().image().find(name);
        if (!s) throw py::key_error("no symbol " + name + " in " + path_);
        return *s;
    }
    std::uint32_t address(py::handle where) {
        if (PyUnicode_Check(where.ptr())) return symbol(std::string(py::str(where))).address;
        return to_u32(where, "address (int or symbol name)");
    }

    // A spec without at= starts now; one in the past would go on the air late.
    std::string at_now(std::string spec) {
        if (has_key(spec, "at")) return spec;
        return "at=" + seconds_text(board().now()) + (spec.empty() ? "" : "," + spec);
    }
    template <typename T>
    const T& not_past(const T& item, const char* what) {
        if (item.at < board().now())
            throw py::value_error(std::string(what) + ": at=" + seconds_text(item.at) + " s has passed (the board is at " +
                                  seconds_text(board().now()) + " s)");
        return item;
    }

    std::string path_;
    bool busy_ = false;
    Interrupt interrupt_;
    std::optional<sim::StopInfo> last_;
    std::unique_ptr<EventRecorder> recorder_;  // outlives the board, whose event bus calls it
    std::unique_ptr<sim::Board> board_;
};

}  // namespace

void bind_board(py::module_& m) {
    using namespace pybind11::literals;
    py::class_<PyBoard>(m, "Board", "A simulated NUCLEO-F302R8 with its two radios, running one image.")
        .def(py::init<py::object, bool, py::object, bool, bool, py::object, py::object, py::object>(), "image"_a,
             py::kw_only(), "hse"_a = true, "radio"_a = py::none(), "guards"_a = true, "fast_forward"_a = true,
             "spi_idle"_a = py::none(), "path_loss"_a = py::none(), "record"_a = py::none())
        .def("run_for", initialised(&PyBoard::run_for), "seconds"_a)
        .def("run_until", initialised(&PyBoard::run_until), "seconds"_a)
        .def("run_until_console", initialised(&PyBoard::run_until_console), "text"_a, "timeout"_a = 10.0)
        .def("run_until_symbol", initialised(&PyBoard::run_until_symbol), "name"_a, "timeout"_a = 10.0)
        .def("call", initialised(&PyBoard::call), "name"_a, "timeout"_a = 10.0)
        .def("inject", initialised(&PyBoard::inject), "spec"_a = py::none())
        .def("channel_busy", initialised(&PyBoard::channel_busy), "spec"_a = py::none())
        .def("address_of", initialised(&PyBoard::address_of), "name"_a)
        .def("read32", initialised(&PyBoard::read32), "where"_a)
        .def("write32", initialised(&PyBoard::write32), "where"_a, "value"_a)
        .def("read_bytes", initialised(&PyBoard::read_bytes), "where"_a, "n"_a = py::none())
        .def("write_bytes", initialised(&PyBoard::write_bytes), "where"_a, "data"_a)
        .def("events", initialised(&PyBoard::events), "kinds"_a = py::none())
        .def("clear_events", initialised(&PyBoard::clear_events))
        .def_property_readonly("console", initialised(&PyBoard::console))
        .def_property_readonly("time", initialised(&PyBoard::time))
        .def_property_readonly("time_ps", initialised(&PyBoard::time_ps))
        .def_property_readonly("cycles", initialised(&PyBoard::cycles))
        .def_property_readonly("stop", initialised(&PyBoard::stop))
        .def_property_readonly("warnings", initialised(&PyBoard::warnings))
        .def_property_readonly("deepest_stack", initialised(&PyBoard::deepest_stack))
        .def_property_readonly("running", initialised(&PyBoard::running))
        .def_property_readonly("image", initialised(&PyBoard::image));
}

}  // namespace duoradio_py
