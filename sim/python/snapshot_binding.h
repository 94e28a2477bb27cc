// duoradio_sim.Snapshot: a board's or a bench's whole state (sim::Snapshot), kept by Python,
// saved in a file and loaded from one; duoradio_sim.SnapshotError for a state refused.
#pragma once
#include <pybind11/pybind11.h>

#include "sim/board/snapshot.h"

namespace duoradio_py {

namespace py = pybind11;

void bind_snapshot(py::module_& m);
// Raises duoradio_sim.SnapshotError with the message.
[[noreturn]] void raise_snapshot_error(const std::string& message);

// Restore through `restore` (a Board's or a Bench's), with sim's errors as SnapshotError.
template <typename F>
void restore_translated(F&& restore) {
    try {
        restore();
    } catch (const sim::SnapshotError& e) {
        raise_snapshot_error(e.what());
    } catch (const sim::StateError& e) {
        raise_snapshot_error(e.what());
    }
}

}  // namespace duoradio_py
