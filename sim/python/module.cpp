// duoradio_sim._core: the simulated board for Python (the package duoradio_sim re-exports it). Types every simulated object shares (stops,
// exceptions) are registered here; each object type binds itself (board_binding.cpp).
#include <pybind11/pybind11.h>

#include "sim/core/cpu.h"
#include "sim/core/elf_image.h"
#include "sim/python/bench_binding.h"
#include "sim/python/board_binding.h"
#include "sim/python/coverage_binding.h"
#include "sim/python/snapshot_binding.h"
#include "sim/python/support.h"

namespace {

using namespace duoradio_py;

// The enum is registered ahead of the class whose reason property returns it.
void bind_stop(py::module_& m) {
    using R = sim::StopReason;
    py::enum_<R>(m, "StopReason", "Why a run stopped.")
        .value("TIME_REACHED", R::TimeReached)
        .value("CONDITION", R::Condition)
        .value("PC_REACHED", R::PcReached)
        .value("ENDLESS_LOOP", R::EndlessLoop)
        .value("IDLE_FOREVER", R::IdleForever)
        .value("DEFAULT_HANDLER", R::DefaultHandler)
        .value("FAULT", R::Fault)
        .value("RESET_REQUEST", R::ResetRequest)
        .value("BREAKPOINT", R::Breakpoint)
        .value("STEPPED", R::Stepped);
    // The properties take the plain Python handle and all reach the StopInfo through this one
    // lambda, so the check of self stands in a single place. It captures nothing, so each property
    // can hold its own copy.
    const auto stop = [](py::handle self) -> const sim::StopInfo& { return initialised_self<sim::StopInfo>(self); };
    py::class_<sim::StopInfo>(m, "Stop", "Why and where a run stopped.")
        .def_property_readonly("reason", [stop](py::handle s) { return stop(s).reason; })
        .def_property_readonly("pc", [stop](py::handle s) { return stop(s).pc; })
        .def_property_readonly("addr", [stop](py::handle s) { return stop(s).addr; },
                               "the faulting data address, where there is one")
        .def_property_readonly("detail", [stop](py::handle s) { return stop(s).detail; })
        .def("__str__", [stop](py::handle s) { return stop(s).describe(); })
        .def("__repr__", [stop](py::handle s) { return "<Stop " + stop(s).describe() + ">"; });
}

}  // namespace

// The name has to match the file name of the extension module, or Python does not find its init
// function.
PYBIND11_MODULE(_core, m) {
    m.doc() = "The duoradio board simulator: a NUCLEO-F302R8 with two RFM69W radios running a firmware image.";
    // First, because the translator below and the binders use the exception types from
    // exceptions().
    register_exceptions(m);
    // Whatever else the simulator throws for a bad image (a segment that does not fit ...).
    py::register_exception_translator([](std::exception_ptr p) {
        // pybind11 tries the translator registered last first. An exception of another type leaves
        // this function again and goes on to the next translator.
        try {
            if (p) std::rethrow_exception(p);
        } catch (const sim::ElfError& e) {
            PyErr_SetString(exceptions().image_error, e.what());
        }
    });
    // Stop and Snapshot come before the boards whose methods return them, so that pybind11 can
    // write their Python names into the signatures it generates for the docstrings.
    bind_stop(m);
    bind_snapshot(m);
    bind_board(m);
    bind_bench(m);
    bind_coverage(m);
}
