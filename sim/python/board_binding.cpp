// duoradio_sim.Board: one simulated NUCLEO-F302R8 running an image, as sim::Board is, with
// its options as keyword arguments and the radio scenario options of the program.
#include "sim/python/board_binding.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sim/board/board.h"
#include "sim/core/memory_guard.h"
#include "sim/python/board_access.h"
#include "sim/python/coverage_binding.h"
#include "sim/python/snapshot_binding.h"
#include "sim/python/support.h"

namespace duoradio_py {
namespace {

// The runs and calls started here pass through run(), which refuses a board already busy, keeps
// the stop for BoardAccess and turns faults into exceptions. The methods that wait for something
// judge the stop reason only afterwards, so their timeout error never stands in for a fault. The
// object hands pointers to its own members to BoardAccess and a lambda holding its address to the
// board, so it must stay where it was built.
class PyBoard : public BoardAccess {
public:
    // The flags come as objects, so that a wrong one is named (pybind11's own check would
    // only list the signature).
    PyBoard(py::object image, py::object hse, py::object radio, py::object guards, py::object fast_forward,
            py::object cycle_model, py::object spi_idle, py::object path_loss, py::object record, py::object coverage) {
        const std::string path = to_path(image, "Board(): image");

        sim::BoardOptions o;
        o.hse = to_flag(hse, "Board(): hse");
        o.fast_forward = to_flag(fast_forward, "Board(): fast_forward");
        o.cycle_model = to_flag(cycle_model, "Board(): cycle_model");
        const bool watch = to_flag(guards, "Board(): guards");
        const bool counted = to_flag(coverage, "Board(): coverage");
        // All three options are parsed into the same o.radio before the image is opened. A radio
        // value can hold several specs: each goes through parse_radio in turn, so a later one
        // works on what the earlier ones left there.
        if (!radio.is_none())
            for (const auto& r : strings(radio, "radio")) sim::parse_radio(r, o.radio);
        if (!spi_idle.is_none()) sim::parse_spi_idle(option_text(spi_idle, "spi_idle"), o.radio);
        if (!path_loss.is_none()) sim::parse_path_loss(option_text(path_loss, "path_loss"), o.radio);
        try {
            const sim::ElfImage elf = sim::ElfImage::load(path);
            owned_ = std::make_unique<sim::Board>(o);
            owned_->guard().set_watch(watch);
            owned_->set_interrupt([this] { return interrupt_(); });
            // The recorder joins the bus ahead of load(), so it is in place for whatever is
            // published from the load on. With no recording wanted, recorder_ stays null, which
            // attach() accepts.
            if (EventRecorder::wanted(record)) recorder_ = std::make_unique<EventRecorder>(owned_->events(), record);
            owned_->load(elf);
            // Until this call the pointers in BoardAccess are null, so nothing above may use
            // board().
            attach(*owned_, busy_, recorder_.get(), path);
            if (counted) coverage_ = std::make_unique<BoardCoverage>(*owned_, path);
        } catch (const sim::ElfError& e) {
            raise(exceptions().image_error, e.what());
        }
    }

    // ---- running ----------------------------------------------------------------------------
    sim::StopInfo run_for(py::handle seconds) { return run_to(board().now() + to_picos(seconds, "run_for"), "run_for"); }
    sim::StopInfo run_until(py::handle seconds) {
        const sim::Picos t = to_picos(seconds, "run_until");
        // goal_ goes along with now() because the two can differ after a run that reached its
        // time: goal_ holds the time asked for, now() where the board really stands.
        check_not_passed(t, board().now(), goal_, "run_until", "board");
        return run_to(t, "run_until");
    }

    sim::StopInfo run_until_console(py::handle text, py::handle timeout) {
        const std::string want = console_text(text, "run_until_console");
        // The timeout counts from now, but the board wants an absolute limit: at 2.5 s a timeout
        // of 10 gives 12.5 s, which is also the time the error message names.
        const sim::Picos limit = board().now() + to_picos(timeout, "run_until_console: timeout");
        const sim::StopInfo s = run("run_until_console", [&] { return owned_->run_until_console(want, limit); });
        // A fault or Default_Handler has already raised inside run(), so what is left here is the
        // time limit or another early stop; s.describe() in the message tells which.
        if (s.reason != sim::StopReason::Condition)
            raise_timeout(s, "run_until_console: " + quoted(want) + " not on the console by " +
                                 seconds_text(limit) + " s (" + s.describe() + "); the console ends with " +
                                 console_tail(owned_->console()));
        return s;
    }

    sim::StopInfo run_until_symbol(const std::string& name, py::handle timeout) {
        // The result is dropped: the lookup stands here so that a name it refuses ends the method
        // before the board has moved.
        symbol(name);
        const sim::Picos limit = board().now() + to_picos(timeout, "run_until_symbol: timeout");
        const sim::StopInfo s = run("run_until_symbol", [&] { return owned_->run_until_symbol(name, limit); });
        if (s.reason != sim::StopReason::PcReached)
            raise_timeout(s, "run_until_symbol: " + name + " not reached by " + seconds_text(limit) + " s (" +
                                 s.describe() + ")");
        return s;
    }

    // The Python arguments after the name go to r0 to r3 in order. In Python the timeout can only
    // be given by keyword, as it stands behind *args: call("f", 1, 2, timeout=0.5).
    std::uint32_t call(const std::string& name, const py::args& args, py::handle timeout) {
        if (args.size() > 4) throw py::type_error("call: at most 4 arguments (r0 to r3), got " +
                                                  std::to_string(args.size()));
        std::uint32_t a[4] = {};
        for (std::size_t i = 0; i < args.size(); ++i) a[i] = to_u32(args[i], "call: argument", true);
        symbol(name);
        // Unlike the limits of the run_until methods this is a duration, so now() is not added.
        const sim::Picos limit = to_picos(timeout, "call: timeout");
        // The count and the values are copied out first because the lambda runs with the GIL
        // released and must not touch the Python tuple.
        const std::size_t n = args.size();
        sim::CallResult r;
        r.stop = run("call " + name, [&] {
            sim::Board& b = *owned_;
            // The length of a braced list is fixed in the source, so each count has its own case;
            // two arguments pass {a[0], a[1]} and leave the zeros in a[2] and a[3] out.
            switch (n) {
            case 0: r = b.call(name, {}, limit); break;
            case 1: r = b.call(name, {a[0]}, limit); break;
            case 2: r = b.call(name, {a[0], a[1]}, limit); break;
            case 3: r = b.call(name, {a[0], a[1], a[2]}, limit); break;
            default: r = b.call(name, {a[0], a[1], a[2], a[3]}, limit); break;
            }
            // Only the stop goes back through run(), for its fault and interrupt checks; r0 and
            // returned stay in r, which the lambda holds by reference.
            return r.stop;
        });
        if (!r.returned)
            raise_timeout(r.stop, "call: " + name + " did not return within " + seconds_text(limit) + " s (" +
                                      r.stop.describe() + "); the core stays where it stopped");
        return r.r0;
    }

    // ---- coverage ---------------------------------------------------------------------------
    py::dict coverage() { return coverage_dict(coverage_data("coverage")); }
    // The namespace is needed: inside the class the plain name finds this member, not the function
    // that writes the file.
    void write_coverage(py::handle path) { duoradio_py::write_coverage(coverage_data("write_coverage"), path); }
    sim::Snapshot snapshot() { return board().snapshot(); }
    void restore(const sim::Snapshot& s) {
        restore_translated([&] { board().restore(s); });
        clear_stop();
    }

private:
    sim::CoverageData coverage_data(const char* where) {
        // Called for its check alone: it raises RuntimeError while a run is under way, before the
        // counts are read.
        board();
        if (coverage_) return coverage_->data();
        throw py::value_error(std::string(where) + ": the board counts no coverage (Board(..., coverage=True))");
    }

    // Every run and call: once one ended in a fault or in Default_Handler, the board stays
    // there and each later one raises that BoardFault again (a call would move the PC away).
    template <typename F>
    sim::StopInfo run(const std::string& where, F&& f) {
        // A second Python thread can get here while a run has released the GIL; this check turns
        // it away before fault_ or the board is touched.
        board();
        if (fault_) raise_fault(*fault_, where);
        const sim::StopInfo s = run_released(busy_, std::forward<F>(f));
        // A first value for every kind of stop: run_to() replaces it with the requested time when
        // that was reached.
        goal_ = owned_->now();
        // Kept before the calls below can raise, so that the stop property still shows a run that
        // ended in an exception.
        set_stop(s);
        interrupt_.raise_pending();
        if (s.reason == sim::StopReason::Fault || s.reason == sim::StopReason::DefaultHandler) fault_ = s;
        check_fault(s, where);
        return s;
    }
    sim::StopInfo run_to(sim::Picos t, const char* where) {
        const sim::StopInfo s = run(where, [&] { return owned_->run_until(t); });
        // A run that stopped early, say at a breakpoint, keeps the goal_ set by run(), the time it
        // stopped at; taking t there would claim time that was never simulated.
        if (s.reason == sim::StopReason::TimeReached) goal_ = t;
        return s;
    }

    bool busy_ = false;
    std::optional<sim::StopInfo> fault_;  // the run's end for good
    sim::Picos goal_ = 0;  // the last time-reaching run's goal (else where a run stopped)
    Interrupt interrupt_{256};
    std::unique_ptr<sim::Board> owned_;
    std::unique_ptr<EventRecorder> recorder_;  // goes first: its token takes it off the board's bus
    std::unique_ptr<BoardCoverage> coverage_;  // goes before the board: it detaches from its core
};

}  // namespace

// The options after the image are keyword-only, so their order is no part of the Python interface.
// The members shared with other board owners come from bind_access() at the end, on the same class
// object.
void bind_board(py::module_& m) {
    using namespace pybind11::literals;
    py::class_<PyBoard> c(m, "Board", "A simulated NUCLEO-F302R8 with its two radios, running one image.");
    c.def(py::init<py::object, py::object, py::object, py::object, py::object, py::object, py::object, py::object,
                   py::object, py::object>(),
          "image"_a,
          py::kw_only(), "hse"_a = true, "radio"_a = py::none(), "guards"_a = true, "fast_forward"_a = true,
          "cycle_model"_a = true, "spi_idle"_a = py::none(), "path_loss"_a = py::none(), "record"_a = py::none(),
          "coverage"_a = false)
        .def("run_for", initialised<PyBoard>(&PyBoard::run_for), "seconds"_a)
        .def("run_until", initialised<PyBoard>(&PyBoard::run_until), "seconds"_a)
        .def("run_until_console", initialised<PyBoard>(&PyBoard::run_until_console), "text"_a, "timeout"_a = 10.0)
        .def("run_until_symbol", initialised<PyBoard>(&PyBoard::run_until_symbol), "name"_a, "timeout"_a = 10.0)
        .def("call", initialised<PyBoard>(&PyBoard::call), "name"_a, "timeout"_a = 10.0)
        .def("coverage", initialised<PyBoard>(&PyBoard::coverage))
        .def("write_coverage", initialised<PyBoard>(&PyBoard::write_coverage), "path"_a)
        .def("snapshot", initialised<PyBoard>(&PyBoard::snapshot))
        .def("restore", initialised<PyBoard>(&PyBoard::restore), "snapshot"_a);
    bind_access(c);
}

}  // namespace duoradio_py
