/*
 * Carries out what Python asks of one simulated board: signals on its air, memory reads and
 * writes, and its stops and events. The operations here reach the board through board(), which
 * throws while the busy flag is set. attach() must therefore come first, since board()
 * dereferences pointers that are null until then.
 */
#include "sim/python/board_access.h"

#include <utility>

#include "sim/core/memory_guard.h"
#include "sim/board/board_radios.h"

namespace duoradio_py {
// Only addresses are kept for the board, the flag and the recorder, so the owner must keep all
// three alive, and in place, as long as this object is used.
void BoardAccess::attach(sim::Board& board, bool& busy, EventRecorder* recorder, std::string path) {
    board_ = &board;
    busy_ = &busy;
    recorder_ = recorder;
    path_ = std::move(path);
}

void BoardAccess::inject(py::handle spec, const py::kwargs& keys) {
    board().radios().inject(injected_packet(spec, keys, board().now()));
}

void BoardAccess::channel_busy(py::handle spec, const py::kwargs& keys) {
    board().radios().hold(busy_channel(spec, keys, board().now()));
}

void BoardAccess::write32(py::handle where, py::handle value) {
    board().write32(address(where), to_u32(value, "write32: value"));
}

py::bytes BoardAccess::read_bytes(py::handle where, py::handle n) {
    std::uint32_t count = 0;
    // A given n wins even when a symbol name is passed, so part of a symbol can be read.
    if (!n.is_none()) count = to_u32(n, "read_bytes: n");
    else if (PyUnicode_Check(where.ptr())) count = symbol(std::string(py::str(where))).size;
    else throw py::type_error("read_bytes: the number of bytes (only a symbol gives its own size)");
    const auto v = board().read_bytes(address(where), count);
    return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

void BoardAccess::write_bytes(py::handle where, py::handle data) {
    if (!PyBytes_Check(data.ptr()) && !PyByteArray_Check(data.ptr()) && !PyMemoryView_Check(data.ptr()))
        throw py::type_error("write_bytes: the data as bytes, bytearray or memoryview");
    const std::string bytes(py::bytes(py::reinterpret_borrow<py::object>(data)));
    board().write_bytes(address(where), bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

py::object BoardAccess::stop() {
    // Called for its busy check alone: during a run this raises rather than returning the stop of
    // the run before.
    board();
    return last_ ? py::cast(*last_) : py::none();
}

py::object BoardAccess::deepest_stack() {
    const auto d = board().guard().deepest_stack();
    return d ? py::cast(*d) : py::none();
}

py::list BoardAccess::events(py::handle kinds) {
    board();
    if (!recorder_)
        throw std::runtime_error("events: this board records none; make it with Board(..., record=True) "
                                 "or record=['console', 'spi', ...]");
    return recorder_->events(kinds);
}

void BoardAccess::clear_events() {
    board();
    // Without a recorder this does nothing, while events() raises.
    if (recorder_) recorder_->clear();
}

sim::ElfSymbol BoardAccess::symbol(const std::string& name) {
    const auto s = board().image().find(name);
    if (!s) throw py::key_error("no symbol " + name + " in " + path_);
    return *s;
}

std::uint32_t BoardAccess::address(py::handle where) {
    // Anything that is not a str must pass to_u32(), which refuses bool, negative values and
    // values above 32 bits.
    if (PyUnicode_Check(where.ptr())) return symbol(std::string(py::str(where))).address;
    return to_u32(where, "address (int or symbol name)");
}

}  // namespace duoradio_py
