// duoradio_sim.Bench: several boards on one air, each running its own image on its own
// clock, as sim::Bench holds them; its boards are handed out as BenchBoard objects, which
// read as a Board does but run only with the whole bench.
#include "sim/python/bench_binding.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/bench.h"
#include "sim/board/board_radios.h"
#include "sim/core/memory_guard.h"
#include "sim/python/board_access.h"
#include "sim/python/snapshot_binding.h"
#include "sim/python/support.h"

namespace duoradio_py {
namespace {

// Holds no board of its own: the bench owns the sim::Board and the busy flag, and both reach this
// class by reference, so neither may go away before it. There is no run method here. set_stop and
// clear_stop are made public so that PyBench can store each board's stop after a run and drop it
// on a restore.
class PyBenchBoard : public BoardAccess {
public:
    PyBenchBoard(sim::Board& board, bool& busy, py::handle record, std::string path, std::string name)
        : name_(std::move(name)) {
        // The recorder is made before attach(), which takes its raw pointer; that pointer is null
        // when no recording is wanted.
        if (EventRecorder::wanted(record)) recorder_ = std::make_unique<EventRecorder>(board.events(), record);
        attach(board, busy, recorder_.get(), std::move(path));
    }
    const std::string& name() const { return name_; }
    using BoardAccess::set_stop;
    using BoardAccess::clear_stop;

private:
    std::string name_;
    std::unique_ptr<EventRecorder> recorder_;
};

// A loss in dB as --path-loss and --board-loss take it (0 to 200).
double loss_db(py::handle v, const char* what) {
    // Python's bool is a subclass of int, so True would pass PyLong_Check and count as 1 dB; it
    // has to be turned away first.
    if (PyBool_Check(v.ptr()) || (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())))
        throw py::type_error(std::string(what) + ": a loss in dB as int or float");
    const double d = v.cast<double>();
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // Both ends are allowed: 0 and 200 pass, 200.5 does not.
    if (!(d >= 0 && d <= 200)) throw py::value_error(std::string(what) + ": " + std::string(py::repr(v)) +
                                                     " is not a loss in dB (0 to 200)");
    return d;
}

// One board's entry: an image path, or a dict with image and the board's own settings.
struct Entry {
    std::string path;
    sim::BenchBoard board;
    py::object record = py::none();  // the board's own events
};

// The bench-wide flags go in first and the board's own dict is applied over them: with hse true
// for the bench, {"image": p, "hse": False} gives this one board false. fast_forward and
// cycle_model have no key of their own, so they stay as the bench set them.
Entry entry(const std::string& name, py::handle value, bool hse, bool fast_forward, bool cycle_model) {
    Entry e;
    e.board.name = name;
    e.board.options.hse = hse;
    e.board.options.fast_forward = fast_forward;
    e.board.options.cycle_model = cycle_model;
    py::dict settings;
    // A bare image path is wrapped as {"image": path}, so both forms go through the same loop
    // below.
    if (PyDict_Check(value.ptr())) settings = py::reinterpret_borrow<py::dict>(value);
    else settings["image"] = value;
    const std::string where = "Bench: board " + name;
    // Tested ahead of the loop, so a missing image is reported before any bad or unknown setting.
    if (!settings.contains("image")) throw py::type_error(where + ": no image");
    for (auto [k, v] : settings) {
        const std::string key = py::str(k);
        sim::BoardOptions& o = e.board.options;
        if (key == "image") {
            e.path = to_path(v, where + ": image");
        } else if (key == "start") {
            o.power_on = to_picos(v, (where + ": start").c_str());
        } else if (key == "hse") {
            o.hse = to_flag(v, where + ": hse");
        } else if (key == "radio") {
            // radio and spi_idle both write into o.radio, in the order the dict holds them.
            for (const auto& r : strings(v, "radio")) sim::parse_radio(r, o.radio);
        } else if (key == "spi_idle") {
            sim::parse_spi_idle(option_text(v, "spi_idle"), o.radio);
        } else if (key == "record") {
            e.record = py::reinterpret_borrow<py::object>(v);
        } else {
            // An unknown key is an error rather than ignored, so a misspelt setting can't silently
            // leave the default in force.
            throw py::type_error(where + ": unknown setting '" + key + "' (image, start, hse, radio, spi_idle, record)");
        }
    }
    return e;
}

class PyBench {
public:
    // Arguments are checked and converted first, then the images are read, and only then are the
    // bench and its board wrappers built. An exception at any point leaves no Bench object behind.
    PyBench(py::object board_map, py::object hse_flag, py::object guards_flag, py::object fast_forward_flag,
            py::object cycle_model_flag, py::object path_loss, py::object board_loss, py::object pair_loss,
            py::object record) {
        if (!PyDict_Check(board_map.ptr()))
            throw py::type_error("Bench(): boards is a dict of names to images, not " + type_name(board_map));
        const auto boards = py::reinterpret_borrow<py::dict>(board_map);
        const bool hse = to_flag(hse_flag, "Bench(): hse"), guards = to_flag(guards_flag, "Bench(): guards");
        const bool fast_forward = to_flag(fast_forward_flag, "Bench(): fast_forward");
        const bool cycle_model = to_flag(cycle_model_flag, "Bench(): cycle_model");
        std::vector<Entry> entries;
        for (auto [k, v] : boards) {
            // The type is tested before py::str below, which would turn a key such as 1 into the
            // name "1".
            if (!PyUnicode_Check(k.ptr())) throw py::type_error("Bench: boards by name (str)");
            const std::string name = py::str(k);
            // The program's rule, so that a bench made here names its boards as one made there.
            if (!sim::Bench::valid_name(name))
                throw py::value_error("Bench: " + std::string(py::repr(k)) + " is not a board name (letters, digits, _ and -)");
            entries.push_back(entry(name, v, hse, fast_forward, cycle_model));
        }
        sim::BenchOptions bo;
        // None leaves the default that BenchOptions carries; the same goes for board_loss.
        if (!path_loss.is_none()) bo.path_loss_db = loss_db(path_loss, "path_loss");
        if (!board_loss.is_none()) bo.board_loss_db = loss_db(board_loss, "board_loss");
        if (!pair_loss.is_none()) {
            if (!PyDict_Check(pair_loss.ptr())) throw py::type_error("pair_loss: a dict {('a', 'b'): dB, ...}");
            for (auto [pair, db] : py::reinterpret_borrow<py::dict>(pair_loss)) {
                const auto names = strings(pair, "pair_loss: a pair of board names");
                if (names.size() != 2) throw py::type_error("pair_loss: a pair of board names, as ('a', 'b')");
                // {('a', 'b'): 60} becomes the entry {a, b, 60}. Only the number of names is
                // checked here, not whether they are boards of this bench.
                bo.pair_loss.push_back({names[0], names[1], loss_db(db, "pair_loss")});
            }
        }
        std::vector<sim::BenchBoard> bb;
        std::vector<sim::ElfImage> images;
        try {
            for (auto& e : entries) {
                // entries, images and bb are filled in step, and the loop below uses one index for
                // all of them and for the bench's boards, so none of them may be reordered or skip
                // an entry. The board settings are copied, not moved.
                images.push_back(sim::ElfImage::load(e.path));
                bb.push_back(e.board);
            }
            bench_ = std::make_unique<sim::Bench>(std::move(bb), bo);
            for (std::size_t i = 0; i < bench_->size(); ++i) {
                sim::Board& b = bench_->board(i);
                b.guard().set_watch(guards);
                // The wrapper, with the board's recorder if it has one, is in place before load()
                // runs, as is the guard setting.
                boards_.push_back(
                    std::make_unique<PyBenchBoard>(b, busy_, entries[i].record, entries[i].path, bench_->name(i)));
                b.load(images[i]);
            }
        } catch (const sim::ElfError& e) {
            raise(exceptions().image_error, e.what());
        } catch (const std::invalid_argument& e) {
            throw py::value_error(std::string("Bench: ") + e.what());
        }
        // This recorder listens on the bench's own event bus; the boards' recorders above each
        // listen on their board's.
        if (EventRecorder::wanted(record)) recorder_ = std::make_unique<EventRecorder>(bench_->events(), record);
    }

    py::dict run_until(py::handle seconds) {
        const sim::Picos t = to_picos(seconds, "run_until");
        // goal_ is passed along with now() because the bench may stand slightly past the goal of
        // the last run.
        check_not_passed(t, bench().now(), goal_, "run_until", "bench");
        return run(t, "run_until", [] { return false; });
    }
    py::dict run_for(py::handle seconds) {
        // Counted from where the bench really stands, not from the last goal.
        return run(bench().now() + to_picos(seconds, "run_for"), "run_for", [] { return false; });
    }

    // Until `text` appears in the named board's console output produced from now on, to the
    // end of the round it appeared in.
    py::dict run_until_console(const std::string& name, py::handle text, py::handle timeout) {
        const std::string want = console_text(text, "run_until_console");
        const sim::Board& b = bench().board(index(name));
        const std::string& console = b.console();
        // The search starts where a match must include at least one new character. With 10
        // characters on the console and a text of 5, from is 6, so the earliest match covers 6 to
        // 10, and 10 is new. A console shorter than the text can't hold it yet, so the search
        // starts at 0.
        const std::size_t from = console.size() >= want.size() ? console.size() - want.size() + 1 : 0;
        const sim::Picos limit = bench_->now() + to_picos(timeout, "run_until_console: timeout");
        bool found = false;
        py::dict stops = run(limit, "run_until_console", [&] {
            return found = console.find(want, from) != std::string::npos;
        });
        // A pending interrupt and the boards' faults have been dealt with inside run(), so they
        // take precedence over the timeout.
        if (!found)
            raise_timeout(stops[py::str(name)].cast<sim::StopInfo>(),
                          "run_until_console: " + quoted(want) + " not on " + name + "'s console by " +
                              seconds_text(limit) + " s; it ends with " + console_tail(console));
        return stops;
    }

    void inject(py::handle spec, const py::kwargs& keys) {
        // bench() is evaluated before the argument, so the busy check comes before bench_ is read
        // for the time.
        bench().air().inject(injected_packet(spec, keys, bench_->now()));
    }
    void channel_busy(py::handle spec, const py::kwargs& keys) {
        bench().air().hold_carrier(busy_channel(spec, keys, bench_->now()));
    }

    PyBenchBoard& board(const std::string& name) { return *boards_[index(name)]; }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < bench().size(); ++i) out.push_back(bench_->name(i));
        return out;
    }
    std::size_t size() { return bench().size(); }
    double time() { return to_seconds(bench().now()); }
    sim::Picos time_ps() { return bench().now(); }
    // Reads busy_ directly: going through bench() would raise during a run, just when the answer
    // is true.
    bool running() const { return busy_; }

    sim::Snapshot snapshot() { return bench().snapshot(); }
    void restore(const sim::Snapshot& s) {
        restore_translated([&] { bench().restore(s); });
        // The stops describe runs of the state just replaced. If the restore throws, they are
        // kept.
        for (auto& b : boards_) b->clear_stop();
    }

    py::list events(py::handle kinds) {
        // Called only for its busy check.
        bench();
        if (!recorder_) throw std::runtime_error("events: this bench records none; make it with Bench(..., record=True)");
        return recorder_->events(kinds);
    }

private:
    // The way in for calls from Python: it refuses while a run is going on. Code that has already
    // passed it uses bench_ directly.
    sim::Bench& bench() {
        Busy::check(busy_);
        return *bench_;
    }

    std::size_t index(const std::string& name) {
        // index_of gives size() for an unknown name, which becomes a KeyError in Python.
        const std::size_t i = bench().index_of(name);
        if (i == bench_->size()) throw py::key_error("no board " + name + " on the bench");
        return i;
    }

    // Runs every board to `limit` kStep at a time, looking at `done` and Ctrl-C after each
    // step; then the bench reports each board's stop where the run ended. Where the steps
    // end changes nothing a board does: the consoles are those of one run to `limit`.
    static constexpr sim::Picos kStep = 2 * sim::kPicosPerMs;
    // All run methods end up here. `done` is called inside run_released, so it should touch only
    // C++ state, as the present callers' lambdas do.
    template <typename Done>
    py::dict run(sim::Picos limit, const char* where, Done&& done) {
        bench();
        const std::vector<sim::StopInfo> stops = run_released(busy_, [&] {
            // The min keeps the last step from aiming past the limit: from 0 to a limit of 5 ms
            // the steps aim at 2, 4 and 5 ms. bench_ is used here because bench() would check the
            // very flag run_released was given.
            while (bench_->now() < limit && !done() && !interrupt_())
                bench_->run_watching(bench_->size(), std::min(limit, bench_->now() + kStep));
            return bench_->run_until(bench_->now());
        });
        // With a limit of 5 ms and the bench just past it, goal_ is 5 ms; a run that ended early
        // at 4 ms leaves 4 ms. It is stored before anything below can raise.
        goal_ = std::min(bench_->now(), limit);  // the goal, when reached (a board passes it by an instruction)
        interrupt_.raise_pending();
        py::dict out;
        for (std::size_t i = 0; i < stops.size(); ++i) {
            boards_[i]->set_stop(stops[i]);
            out[py::str(bench_->name(i))] = stops[i];
        }
        // A separate loop, so that every board has its stop recorded before a fault on one of them
        // raises.
        for (std::size_t i = 0; i < stops.size(); ++i)
            check_fault(stops[i], std::string(where) + ": board " + bench_->name(i));
        return out;
    }

    // Shared by reference with every PyBenchBoard, so it must outlive them; it is declared before
    // boards_ and thus destroyed after.
    bool busy_ = false;
    sim::Picos goal_ = 0;  // as Board's: the last run's goal when reached, else where it stopped
    Interrupt interrupt_{1};  // asked after each step
    std::unique_ptr<sim::Bench> bench_;
    // Destroyed before the bench: their recorders' tokens take them off its boards' and
    // air's event buses.
    std::vector<std::unique_ptr<PyBenchBoard>> boards_;
    std::unique_ptr<EventRecorder> recorder_;
};

}  // namespace

void bind_bench(py::module_& m) {
    using namespace pybind11::literals;
    // Registered before Bench so that the signature of Bench's __getitem__ can show the Python
    // name. It has no init, so Python code gets these objects only from a bench.
    py::class_<PyBenchBoard> b(m, "BenchBoard", "One board of a Bench: read as a Board, run with the bench.");
    b.def_property_readonly("name", initialised<PyBenchBoard>(&PyBenchBoard::name));
    bind_access(b);

    // The flags are taken as plain objects and checked by to_flag in the constructor. __getitem__
    // returns by reference_internal, which keeps the bench alive as long as one of its boards is
    // held in Python.
    py::class_<PyBench>(m, "Bench", "Several simulated boards on one air, each running its own image.")
        .def(py::init<py::object, py::object, py::object, py::object, py::object, py::object, py::object, py::object,
                      py::object>(),
             "boards"_a,
             py::kw_only(), "hse"_a = true, "guards"_a = true, "fast_forward"_a = true, "cycle_model"_a = true,
             "path_loss"_a = py::none(),
             "board_loss"_a = py::none(), "pair_loss"_a = py::none(), "record"_a = py::none())
        .def("run_until", initialised<PyBench>(&PyBench::run_until), "seconds"_a)
        .def("run_for", initialised<PyBench>(&PyBench::run_for), "seconds"_a)
        .def("run_until_console", initialised<PyBench>(&PyBench::run_until_console), "name"_a, "text"_a,
             "timeout"_a = 10.0)
        .def("inject", initialised<PyBench>(&PyBench::inject), "spec"_a = py::none())
        .def("channel_busy", initialised<PyBench>(&PyBench::channel_busy), "spec"_a = py::none())
        .def("events", initialised<PyBench>(&PyBench::events), "kinds"_a = py::none())
        .def("snapshot", initialised<PyBench>(&PyBench::snapshot))
        .def("restore", initialised<PyBench>(&PyBench::restore), "snapshot"_a)
        .def("__getitem__", initialised<PyBench>(&PyBench::board), "name"_a, py::return_value_policy::reference_internal)
        .def("__len__", initialised<PyBench>(&PyBench::size))
        .def_property_readonly("names", initialised<PyBench>(&PyBench::names))
        .def_property_readonly("time", initialised<PyBench>(&PyBench::time))
        .def_property_readonly("time_ps", initialised<PyBench>(&PyBench::time_ps))
        .def_property_readonly("running", initialised<PyBench>(&PyBench::running));
}

}  // namespace duoradio_py
