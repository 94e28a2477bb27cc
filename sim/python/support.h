// What every simulated object of the Python module shares: its exceptions, the conversion
// of Python values to simulated times and option texts, the run that releases the GIL and
// raises on a fault, and event recording as the trace writes events.
#pragma once
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/core/cpu.h"
#include "sim/core/events.h"
#include "sim/core/sim_time.h"
#include "sim/radio/radio_scenario.h"

namespace duoradio_py {

namespace py = pybind11;

// The module's exception types (created once at import, alive as long as the process).
struct Exceptions {
    PyObject* image_error = nullptr;  // an image that cannot be loaded
    PyObject* board_fault = nullptr;  // the firmware faulted: .pc, .addr, .detail, .stop
    PyObject* timeout = nullptr;      // a run's goal not reached in its time: .stop
};
Exceptions& exceptions();
void register_exceptions(py::module_& m);

// Raise type(message) with attributes set on the exception object.
[[noreturn]] void raise(PyObject* type, const std::string& message, const py::dict& attributes = {});
[[noreturn]] void raise_fault(const sim::StopInfo& stop, const std::string& where);
[[noreturn]] void raise_timeout(const sim::StopInfo& stop, const std::string& message);

// Simulated seconds (int or float, 0 to 10^6) as picoseconds; TypeError or ValueError
// naming `what` otherwise.
sim::Picos to_picos(py::handle seconds, const char* what);
double to_seconds(sim::Picos t);
// Picoseconds as the option parsers read seconds ("1.500000000000"), exactly.
std::string seconds_text(sim::Picos t);
// A run_until goal `t` the board or bench (`who`, at `now`) has already passed raises ValueError, as
// inject(at=) in the past does. `goal` is the last time-reaching run's goal: a run ends at the
// first instruction at or past it, so asking for that time again is no error.
void check_not_passed(sim::Picos t, sim::Picos now, sim::Picos goal, const char* where, const char* who);
// An address or a 32-bit value; with allow_negative, -2^31 and up as two's complement.
std::uint32_t to_u32(py::handle value, const char* what, bool allow_negative = false);
// The name of a value's type ("int"), for messages.
std::string type_name(py::handle v);
// A flag argument ("Board(): hse is True or False, not 'no'"): True or False only (pybind11's
// own bool arguments took 2 as True and None as False).
bool to_flag(py::handle value, const std::string& what);
// A path argument: str or os.PathLike of str ("Board(): image is a path, not int").
std::string to_path(py::handle value, const std::string& what);

// A Python value as an option's text: str as given, int in decimal, float in fixed
// notation to the picosecond, bool as 1 or 0, bytes-like or a list of ints in hex.
std::string option_text(py::handle value, const std::string& key);
// "key=value,..." from a spec string and/or keyword arguments, in the program's option
// syntax (`aliases` renames Python-friendly keys, e.g. duration to for).
std::string option_spec(py::handle spec, const py::kwargs& keys,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> aliases = {});
// An outside packet (the keys of --inject) or a busy channel (--channel-busy, duration for
// for=) from a spec string and keyword arguments; without at= it starts at `now`, and a time
// before `now` raises ValueError.
sim::OutsidePacket injected_packet(py::handle spec, const py::kwargs& keys, sim::Picos now);
sim::CarrierHold busy_channel(py::handle spec, const py::kwargs& keys, sim::Picos now);
// Console text to wait for: str (UTF-8) or bytes, not empty.
std::string console_text(py::handle text, const char* what);
// Bytes as Python shows them (b'...'), and the last of a console's bytes so.
std::string quoted(std::string_view bytes);
std::string console_tail(const std::string& console);
// A string, or an iterable of strings (not a single string split into characters).
std::vector<std::string> strings(py::handle value, const char* what);

// One object's runs: refuses a second run or any access from another thread while one
// runs (the GIL is released then); set and cleared with the GIL held.
class Busy {
public:
    explicit Busy(bool& flag);
    ~Busy() { flag_ = false; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    static void check(bool flag);  // RuntimeError while running

private:
    bool& flag_;
};

// Runs f() with the GIL released and its object marked busy; returns what f returned.
template <typename F>
auto run_released(bool& busy, F&& f) {
    Busy b(busy);
    py::gil_scoped_release nogil;
    return f();
}
// Ctrl-C during a run: asked by the run (GIL released) at its events; every 20 ms of wall
// time it takes the GIL to let Python look at its signals. Once a handler raised (SIGINT:
// KeyboardInterrupt) it answers true until raise_pending() raises that in the caller.
class Interrupt {
public:
    // Asked `every` times, it reads the clock once (a board asks at each event).
    explicit Interrupt(unsigned every) : every_(every) {}
    bool operator()();
    void raise_pending();  // after the run, GIL held

private:
    unsigned every_, polls_ = 0;
    std::chrono::steady_clock::time_point next_{};
    bool raised_ = false;
};

// BoardFault when the run ended in a fault or in Default_Handler.
void check_fault(const sim::StopInfo& stop, const std::string& where);

// Events of the chosen kinds, from subscription on; a recorder goes before its bus, taking
// its observer off it.
class EventRecorder {
public:
    // record: None or False (nothing), True (every kind), a kind or a list of kinds.
    static bool wanted(py::handle record);
    EventRecorder(sim::EventBus& bus, py::handle record);
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    // The recorded events as dicts with the trace's keys (t_ns, type, then the fields).
    py::list events(py::handle kinds) const;
    void clear() { events_.clear(); }

private:
    std::vector<sim::Event> events_;
    sim::Subscription recording_;  // last: off the bus before events_ goes
};

// The C++ object behind self; TypeError when its __init__ never ran (Board.__new__(Board)):
// pybind11 would hand over uninitialised memory for it.
template <typename T>
T& initialised_self(py::handle self) {
    if (!py::isinstance<T>(self))
        throw py::type_error("not a " + std::string(py::str(py::type::of<T>().attr("__name__"))) + " object");
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    auto vh = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)));
    // Ours: constructed by __init__; handed out by reference (a bench's board): not owned.
    if (!vh.value_ptr() || (inst->owned && !vh.holder_constructed()))
        throw py::type_error("the object's __init__() was not called");
    return *vh.template value_ptr<T>();
}
// A member function (of Obj or a base of it) bound through initialised_self<Obj>.
template <typename Obj, typename T, typename R, typename... A>
auto initialised(R (T::*f)(A...)) {
    return [f](py::handle self, A... a) -> R { return (initialised_self<Obj>(self).*f)(std::forward<A>(a)...); };
}
template <typename Obj, typename T, typename R, typename... A>
auto initialised(R (T::*f)(A...) const) {
    return [f](py::handle self, A... a) -> R { return (initialised_self<Obj>(self).*f)(std::forward<A>(a)...); };
}

// The event's trace line as Python values: int, str or list of int.
py::dict to_dict(const sim::Event& e);

}  // namespace duoradio_py
