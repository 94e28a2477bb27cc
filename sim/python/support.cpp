/*
 * Turns Python arguments into the simulator's values, and its stops, signals and events into
 * Python exceptions and dicts. Times become whole picoseconds through 12-decimal text, so a float
 * argument and the same float in an option string mean the same instant. Keyword arguments are
 * flattened to the option syntax and parsed into a scratch scenario, whose one added item is
 * returned. Conversions that fail inside Python clear the pending error before raising their own,
 * named after the argument. register_exceptions() has to run before a fault or timeout is raised,
 * as the types are null until then.
 */
#include "sim/python/support.h"

#include "sim/tools/trace_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace duoradio_py {
namespace {

// Compares the text before '=' in each item, or the whole item when it has no '='. In
// "format=1,at=2" the key at is found as the second item, not inside format.
bool has_key(std::string_view spec, std::string_view key) {
    while (!spec.empty()) {
        const std::size_t comma = spec.find(',');
        const std::string_view item = spec.substr(0, comma);
        if (item.substr(0, item.find('=')) == key) return true;
        // find() gives npos at the last item, and npos + 1 would wrap to 0 and read the same item
        // for ever, hence the empty view that ends the loop.
        spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    }
    return false;
}

// The item the option added to the scenario, which must not start before now (the air would
// put it on late).
template <typename T>
T not_past(std::vector<T>& added, sim::Picos now, const char* what) {
    const T& item = added.back();
    if (item.at < now)
        throw py::value_error(std::string(what) + ": at=" + seconds_text(item.at) + " s has passed (the board is at " +
                              seconds_text(now) + " s)");
    return item;
}

std::string starting_now(std::string spec, sim::Picos now) {
    // A given at= is kept, even one in the past, which not_past() then refuses. Otherwise the
    // present is put in front: "bytes=0a41" at 1.5 s becomes "at=1.500000000000,bytes=0a41".
    if (has_key(spec, "at")) return spec;
    return "at=" + seconds_text(now) + (spec.empty() ? "" : "," + spec);
}

}  // namespace

std::string type_name(py::handle v) { return std::string(py::str(v.get_type().attr("__name__"))); }

Exceptions& exceptions() {
    static Exceptions e;
    return e;
}

void register_exceptions(py::module_& m) {
    Exceptions& e = exceptions();
    auto make = [&m](const char* name, PyObject* base, const char* doc) {
        PyObject* type = PyErr_NewExceptionWithDoc((std::string("duoradio_sim.") + name).c_str(), doc, base, nullptr);
        if (!type) throw py::error_already_set();
        m.add_object(name, py::handle(type));  // the module holds a reference; the new one stays ours
        return type;
    };
    e.image_error = make("ImageError", PyExc_Exception,
                         "The image cannot be loaded: missing, not an ARM ELF executable, or too big for the chip.");
    e.board_fault = make("BoardFault", PyExc_Exception,
                         "The firmware faulted or reached Default_Handler. Attributes: pc, addr, reason, detail, stop.");
    e.timeout = make("Timeout", PyExc_TimeoutError,
                     "A run did not reach its goal within its simulated time. Attribute: stop.");
}

void raise(PyObject* type, const std::string& message, const py::dict& attributes) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    for (auto [key, value] : attributes) exc.attr(key) = value;
    // PyErr_SetObject takes its own references and error_already_set picks up the pending error,
    // so the two must stay in this order with no Python call between them.
    PyErr_SetObject(type, exc.ptr());
    throw py::error_already_set();
}

void raise_fault(const sim::StopInfo& stop, const std::string& where) {
    py::dict a;
    a["pc"] = stop.pc;
    a["addr"] = stop.addr;
    a["reason"] = py::cast(stop.reason);
    a["detail"] = stop.detail;
    a["stop"] = py::cast(stop);
    raise(exceptions().board_fault, where + ": " + stop.describe(), a);
}

void check_fault(const sim::StopInfo& stop, const std::string& where) {
    if (stop.reason == sim::StopReason::Fault || stop.reason == sim::StopReason::DefaultHandler)
        raise_fault(stop, where);
}

void raise_timeout(const sim::StopInfo& stop, const std::string& message) {
    py::dict a;
    a["stop"] = py::cast(stop);
    raise(exceptions().timeout, message, a);
}

sim::Picos to_picos(py::handle seconds, const char* what) {
    const auto bad_value = [&] {
        return py::value_error(std::string(what) + ": " + std::string(py::repr(seconds)) +
                               " s is not between 0 and 1000000 s");
    };
    // bool is a subclass of int in Python, so True would pass PyLong_Check and mean one second.
    if (PyBool_Check(seconds.ptr()) || (!PyLong_Check(seconds.ptr()) && !PyFloat_Check(seconds.ptr())))
        throw py::type_error(std::string(what) + ": simulated seconds as int or float, not " + type_name(seconds));
    // The largest time is 10^18 ps, which still fits a signed 64-bit count (about 9.2 * 10^18).
    constexpr long long kMax = 1'000'000;
    if (PyLong_Check(seconds.ptr())) {
        const long long s = PyLong_AsLongLong(seconds.ptr());
        // An int too big for long long returns -1 with OverflowError set. It is cleared so that
        // the ValueError below, which names the argument, is the one raised.
        if (PyErr_Occurred()) PyErr_Clear();
        else if (s >= 0 && s <= kMax) return static_cast<sim::Picos>(s) * sim::kPicosPerSecond;
        throw bad_value();
    }
    const double d = PyFloat_AsDouble(seconds.ptr());
    if (!std::isfinite(d) || d < 0 || d > static_cast<double>(kMax)) throw bad_value();
    // Rounded to the picosecond as its 12-decimal text: the same time as an option's value.
    char buf[40];
    // A carry from rounding reaches the whole part by itself: 0.9999999999996 prints as
    // 1.000000000000. The longest text, for 1000000 s, takes 21 of the 40 characters with its
    // final zero.
    std::snprintf(buf, sizeof buf, "%.12f", d);
    const char* dot = std::strchr(buf, '.');
    sim::Picos whole = 0, frac = 0;
    // Both sides of the point are read as whole numbers. The fraction has exactly 12 digits, so it
    // already counts picoseconds: "1.500000000000" gives whole 1 and frac 500000000000.
    std::from_chars(buf, dot, whole);
    std::from_chars(dot + 1, buf + std::strlen(buf), frac);
    return whole * sim::kPicosPerSecond + frac;
}

double to_seconds(sim::Picos t) { return static_cast<double>(t) / 1e12; }

std::string seconds_text(sim::Picos t) {
    char buf[40];
    // The remainder is padded to 12 digits; without the zeros 1 s and 5 ps would read 1.5 instead
    // of 1.000000000005.
    std::snprintf(buf, sizeof buf, "%llu.%012llu", static_cast<unsigned long long>(t / sim::kPicosPerSecond),
                  static_cast<unsigned long long>(t % sim::kPicosPerSecond));
    return buf;
}

std::uint32_t to_u32(py::handle value, const char* what, bool allow_negative) {
    if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr()))
        throw py::type_error(std::string(what) + ": an int, not " + type_name(value));
    const long long v = PyLong_AsLongLong(value.ptr());
    // The error is tested before the range, because a failed conversion also returns -1 and
    // allow_negative would accept that. A genuine -1 becomes 0xFFFFFFFF.
    if (PyErr_Occurred()) PyErr_Clear();
    else if (v >= (allow_negative ? -0x8000'0000ll : 0) && v <= 0xFFFF'FFFFll) return static_cast<std::uint32_t>(v);
    throw py::value_error(std::string(what) + ": " + std::string(py::repr(value)) + " does not fit 32 bits" +
                          (allow_negative ? "" : " unsigned"));
}

void check_not_passed(sim::Picos t, sim::Picos now, sim::Picos goal, const char* where, const char* who) {
    // Both tests are needed. After a run to 1 s that stopped at 1.000000002 s, asking for 1 s
    // again equals the goal and passes, while 0.9 s lies before both and raises.
    if (t < now && t < goal)
        throw py::value_error(std::string(where) + ": " + seconds_text(t) + " s has passed (the " + who + " is at " +
                              seconds_text(now) + " s)");
}

bool to_flag(py::handle value, const std::string& what) {
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
    throw py::type_error(what + " is True or False, not " + std::string(py::repr(value)));
}

std::string to_path(py::handle value, const std::string& what) {
    PyObject* p = PyOS_FSPath(value.ptr());
    // PyOS_FSPath returns null with an error set, or a new reference that may be bytes. Both end
    // in the same TypeError, after the reference is dropped and the error cleared.
    if (!p || !PyUnicode_Check(p)) {
        Py_XDECREF(p);
        PyErr_Clear();
        throw py::type_error(what + " is a path (str or os.PathLike of str), not " + type_name(value));
    }
    const std::string path = py::reinterpret_steal<py::str>(p);
    // As open() does: the system would take the path only up to it.
    if (path.find('\0') != std::string::npos) throw py::value_error(what + ": embedded null byte in the path");
    return path;
}

std::string option_text(py::handle v, const std::string& key) {
    if (PyUnicode_Check(v.ptr())) return std::string(py::str(v));
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? "1" : "0";
    if (PyLong_Check(v.ptr())) return std::string(py::str(v));
    if (PyFloat_Check(v.ptr())) {
        const double d = PyFloat_AsDouble(v.ptr());
        if (!std::isfinite(d)) throw py::value_error(key + "=" + std::string(py::repr(v)) + " is not a finite number");
        if (key != "at" && key != "for") return sim::decimal_text(d);  // rates and levels to the last bit
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.12f", d);  // seconds to the picosecond the parser keeps
        return buf;
    }
    std::string bytes;
    if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()) || PyMemoryView_Check(v.ptr())) {
        bytes = std::string(py::bytes(py::reinterpret_borrow<py::object>(v)));
    } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        for (auto item : v) {
            if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr()))
                throw py::type_error(key + ": a list of byte values (ints), found " +
                                     type_name(item));
            const long b = PyLong_AsLong(item.ptr());
            // An int beyond long gives -1 with an error set. It is cleared before repr() is
            // called, because Python code must not run with an error pending.
            if (PyErr_Occurred() || b < 0 || b > 255) {
                PyErr_Clear();
                throw py::value_error(key + ": " + std::string(py::repr(item)) + " is not a byte (0 to 255)");
            }
            bytes += static_cast<char>(b);
        }
    } else {
        throw py::type_error(key + ": str, int, float, bool or bytes, not " +
                             type_name(v));
    }
    // Two digits a byte with leading zeros, so [10, 65] becomes "0a41". The loop reads unsigned
    // char because a signed 0x80 would widen to ffffff80 and be cut to ff.
    std::string hex;
    for (unsigned char c : bytes) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
    }
    return hex;
}

std::string option_spec(py::handle spec, const py::kwargs& keys,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> aliases) {
    std::string out;
    if (!spec.is_none()) {
        if (!PyUnicode_Check(spec.ptr()))
            throw py::type_error("a spec string such as 'at=1.5,bytes=0a41' or keyword arguments, not " +
                                 type_name(spec));
        out = std::string(py::str(spec));
    }
    for (auto [k, v] : keys) {
        std::string key = py::str(k);
        // The key is renamed before option_text() sees it, because a float's format depends on the
        // key: duration=0.25 must be written as for=0.250000000000.
        for (auto [from, to] : aliases)
            if (key == from) key = std::string(to);
        if (!out.empty()) out += ',';
        out += key + "=" + option_text(v, key);
    }
    return out;
}

sim::OutsidePacket injected_packet(py::handle spec, const py::kwargs& keys, sim::Picos now) {
    sim::RadioScenario sc;
    sim::parse_inject(starting_now(option_spec(spec, keys), now), sc);
    return not_past(sc.injections, now, "inject");
}

sim::CarrierHold busy_channel(py::handle spec, const py::kwargs& keys, sim::Picos now) {
    sim::RadioScenario sc;
    sim::parse_channel_busy(starting_now(option_spec(spec, keys, {{"duration", "for"}}), now), sc);
    return not_past(sc.busy, now, "channel_busy");
}

std::string console_text(py::handle text, const char* what) {
    std::string want;
    if (PyUnicode_Check(text.ptr())) want = std::string(py::str(text));
    else if (PyBytes_Check(text.ptr())) want = std::string(py::bytes(py::reinterpret_borrow<py::object>(text)));
    else throw py::type_error(std::string(what) + ": the text as str or bytes");
    if (want.empty()) throw py::value_error(std::string(what) + ": an empty text is always there");
    return want;
}

std::string quoted(std::string_view s) { return std::string(py::repr(py::bytes(s.data(), s.size()))); }

std::string console_tail(const std::string& console) {
    constexpr std::size_t kTail = 160;
    // The size is compared first, since size() - kTail is unsigned and would wrap for a short
    // console. 200 bytes are shown from offset 40, 100 bytes whole.
    return quoted(std::string_view(console).substr(console.size() > kTail ? console.size() - kTail : 0));
}

std::vector<std::string> strings(py::handle value, const char* what) {
    if (PyUnicode_Check(value.ptr())) return {std::string(py::str(value))};
    const auto refuse = [&] {
        return py::type_error(std::string(what) + ": a str or an iterable of str, not " + type_name(value));
    };
    // Any iterable (a list, a tuple, a generator), but not bytes: its items are ints.
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || !PyObject_HasAttrString(value.ptr(), "__iter__"))
        throw refuse();
    std::vector<std::string> out;
    for (auto item : py::iter(value)) {
        if (!PyUnicode_Check(item.ptr()))
            throw py::type_error(std::string(what) + ": a str or an iterable of str, not one holding " + type_name(item));
        out.emplace_back(py::str(item));
    }
    return out;
}

Busy::Busy(bool& flag) : flag_(flag) {
    // check() throws before the flag is set, and a constructor that throws runs no destructor, so
    // a refused second run cannot clear the first run's flag.
    check(flag);
    flag_ = true;
}

void Busy::check(bool flag) {
    if (flag) throw std::runtime_error("the board is running in another thread");
}

bool Interrupt::operator()() {
    if (raised_) return true;
    // The clock is read on one call in every_: with 4, on calls 4, 8 and 12. every_ must not be 0,
    // as it divides here.
    if (++polls_ % every_ != 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    next_ = now + std::chrono::milliseconds(20);
    py::gil_scoped_acquire gil;
    raised_ = PyErr_CheckSignals() != 0;  // the exception stays set for raise_pending()
    return raised_;
}

void Interrupt::raise_pending() {
    if (!raised_) return;
    // Cleared so that the object can serve another run; error_already_set then takes the exception
    // that operator() left set.
    raised_ = false;
    throw py::error_already_set();
}

bool EventRecorder::wanted(py::handle record) {
    // An empty list is wanted and means every kind, so this tests for None and False themselves
    // and not for Python truth.
    return !(record.is_none() || record.ptr() == Py_False);
}

namespace {

// A kind or a list of kinds by their trace names (an empty list: every kind); ValueError
// for a name that is none.
sim::Kinds kinds_of(py::handle value, const char* what) {
    const std::vector<std::string> names = strings(value, what);
    if (names.empty()) return sim::Kinds::all();
    sim::Kinds out;
    for (const auto& k : names)
        try {
            sim::add_kind(k, out);
        } catch (const std::invalid_argument& e) {
            throw py::value_error(std::string(what) + ": " + e.what());
        }
    return out;
}

}  // namespace

EventRecorder::EventRecorder(sim::EventBus& bus, py::handle record) {
    // wanted() is to be asked first: None or False would reach kinds_of() and raise TypeError.
    const sim::Kinds kinds = record.ptr() == Py_True ? sim::Kinds::all() : kinds_of(record, "record");
    recording_ = bus.connect(kinds, [this](const sim::Event& e) { events_.push_back(e); });
}

py::list EventRecorder::events(py::handle kinds) const {
    // Filters what was recorded: a kind named here but not subscribed to gives no events and no
    // error, and the order stays that of arrival.
    const sim::Kinds want = kinds.is_none() ? sim::Kinds::all() : kinds_of(kinds, "kinds");
    py::list out;
    for (const auto& e : events_)
        if (want.has(e.kind)) out.append(to_dict(e));
    return out;
}

// The trace's line for the event, read back: the same fields, readable ones included, as a
// JSON reader gets them from --trace (strings' bytes as code points, from its \u00XX).
py::dict to_dict(const sim::Event& e) {
    // Kept for the interpreter's life: a static py::object's destructor would run after it.
    static const py::object* loads = new py::object(py::module_::import("json").attr("loads"));
    return (*loads)(sim::TraceWriter::line(e));
}

}  // namespace duoradio_py
