// What Python sees of a board whether it runs alone (duoradio_sim.Board) or among others:
// its memory, console, time, last stop, recorded events and the outside signals put on its
// air. The runs belong to whatever owns the board; while one runs (GIL released) every
// access raises RuntimeError.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/python/support.h"

namespace duoradio_py {

class BoardAccess {
public:
    // ---- the outside world: the keys of --inject and --channel-busy, at= now by default ----
    void inject(py::handle spec, const py::kwargs& keys);
    void channel_busy(py::handle spec, const py::kwargs& keys);

    // ---- memory -----------------------------------------------------------------------------
    std::uint32_t address_of(const std::string& name) { return symbol(name).address; }
    std::uint32_t read32(py::handle where) { return board().read32(address(where)); }
    void write32(py::handle where, py::handle value);
    py::bytes read_bytes(py::handle where, py::handle n);
    void write_bytes(py::handle where, py::handle data);

    // ---- what it did ------------------------------------------------------------------------
    py::bytes console() { return py::bytes(board().console()); }
    double time() { return to_seconds(board().now()); }
    sim::Picos time_ps() { return board().now(); }
    std::uint64_t cycles() { return board().cpu().cycles(); }
    py::object stop();
    std::vector<std::string> warnings() { return board().warnings(); }
    py::object deepest_stack();
    bool running() const { return *busy_; }
    const std::string& image() const { return path_; }
    py::list events(py::handle kinds);
    void clear_events();

protected:
    // busy: the flag of whatever runs the board; recorder: null when it records nothing.
    void attach(sim::Board& board, bool& busy, EventRecorder* recorder, std::string path);
    sim::Board& board() {
        Busy::check(*busy_);
        return *board_;
    }
    void set_stop(const sim::StopInfo& s) { last_ = s; }
    void clear_stop() { last_.reset(); }
    sim::ElfSymbol symbol(const std::string& name);
    std::uint32_t address(py::handle where);

private:
    sim::Board* board_ = nullptr;
    bool* busy_ = nullptr;
    EventRecorder* recorder_ = nullptr;
    std::string path_;
    std::optional<sim::StopInfo> last_;
};

// Binds BoardAccess's members on the Python class of T (a BoardAccess).
template <typename T>
void bind_access(py::class_<T>& c) {
    using namespace pybind11::literals;
    c.def("inject", initialised<T>(&BoardAccess::inject), "spec"_a = py::none())
        .def("channel_busy", initialised<T>(&BoardAccess::channel_busy), "spec"_a = py::none())
        .def("address_of", initialised<T>(&BoardAccess::address_of), "name"_a)
        .def("read32", initialised<T>(&BoardAccess::read32), "where"_a)
        .def("write32", initialised<T>(&BoardAccess::write32), "where"_a, "value"_a)
        .def("read_bytes", initialised<T>(&BoardAccess::read_bytes), "where"_a, "n"_a = py::none())
        .def("write_bytes", initialised<T>(&BoardAccess::write_bytes), "where"_a, "data"_a)
        .def("events", initialised<T>(&BoardAccess::events), "kinds"_a = py::none())
        .def("clear_events", initialised<T>(&BoardAccess::clear_events))
        .def_property_readonly("console", initialised<T>(&BoardAccess::console))
        .def_property_readonly("time", initialised<T>(&BoardAccess::time))
        .def_property_readonly("time_ps", initialised<T>(&BoardAccess::time_ps))
        .def_property_readonly("cycles", initialised<T>(&BoardAccess::cycles))
        .def_property_readonly("stop", initialised<T>(&BoardAccess::stop))
        .def_property_readonly("warnings", initialised<T>(&BoardAccess::warnings))
        .def_property_readonly("deepest_stack", initialised<T>(&BoardAccess::deepest_stack))
        .def_property_readonly("running", initialised<T>(&BoardAccess::running))
        .def_property_readonly("image", initialised<T>(&BoardAccess::image));
}

}  // namespace duoradio_py
