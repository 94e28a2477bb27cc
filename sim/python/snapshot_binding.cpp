/*
 * Lets Python save a board's or bench's state to a file, load it again and look at its time, kind
 * and size. Failures split by direction: a state that cannot be written raises OSError, one that
 * is refused on loading raises SnapshotError. That exception type is created by bind_snapshot()
 * and shared through raise_snapshot_error(), which therefore works only after the binding has run.
 */
#include "sim/python/snapshot_binding.h"

#include <string>

#include "sim/python/support.h"

namespace duoradio_py {

namespace {
// Holds a reference of its own that is never given back, so the type stays valid even if Python
// deletes the module's attribute.
PyObject* snapshot_error = nullptr;
}

void raise_snapshot_error(const std::string& message) { raise(snapshot_error, message); }

void bind_snapshot(py::module_& m) {
    using namespace pybind11::literals;
    snapshot_error = PyErr_NewExceptionWithDoc(
        "duoradio_sim.SnapshotError",
        "A state that cannot be given back: a file that is not a state, cut short, corrupt or of another "
        "version; a state of another image or of a bench where a board's is needed (or the other way).",
        PyExc_Exception, nullptr);
    // On null Python has already set the error, which is passed on as it is.
    if (!snapshot_error) throw py::error_already_set();
    m.add_object("SnapshotError", py::handle(snapshot_error));
    // time is a double and time_ps the picosecond count itself. From 8192 s on, neighbouring
    // doubles lie about 1.8 ps apart, so exact comparisons need time_ps.
    py::class_<sim::Snapshot>(m, "Snapshot",
                              "A board's or a bench's whole state: Board.snapshot(), Board.restore(snapshot), "
                              "save(path), Snapshot.load(path).")
        .def(
            "save",
            [](const sim::Snapshot& s, py::object path) {
                // fspath comes first because str() alone takes any object: save(3) would write a
                // file named 3 instead of raising TypeError.
                const std::string p = py::str(py::module_::import("os").attr("fspath")(path));
                try {
                    s.save(p);
                } catch (const std::runtime_error& e) {
                    PyErr_SetString(PyExc_OSError, e.what());  // a file that cannot be written, as open() says it
                    throw py::error_already_set();
                }
            },
            "path"_a, "Writes the state to a file (OSError when it cannot be written).")
        .def_static(
            "load",
            [](py::object path) {
                const std::string p = py::str(py::module_::import("os").attr("fspath")(path));
                try {
                    return sim::Snapshot::load(p);
                } catch (const sim::SnapshotError& e) {
                    // This throws, so the lambda needs no return value on this path.
                    raise_snapshot_error(e.what());
                }
            },
            "path"_a, "A state saved with save() or duoradio-sim --save-state (SnapshotError when refused).")
        .def_property_readonly("time", [](const sim::Snapshot& s) { return to_seconds(s.time()); },
                               "The simulated time of the state, in seconds.")
        .def_property_readonly("time_ps", &sim::Snapshot::time)
        .def_property_readonly("bench", [](const sim::Snapshot& s) { return s.of() == sim::Snapshot::Of::Bench; },
                               "Whether it is a bench's state (else a board's).")
        .def("__len__", [](const sim::Snapshot& s) { return s.state().size(); })
        .def("__repr__", [](const sim::Snapshot& s) {
            return std::string("<Snapshot of a ") + (s.of() == sim::Snapshot::Of::Bench ? "bench" : "board") + " at " +
                   seconds_text(s.time()) + " s, " + std::to_string(s.state().size()) + " bytes>";
        });
}

}  // namespace duoradio_py
