/*
 * Gives Python the line, function and branch counts of the firmware, as nested dicts or as an lcov
 * tracefile. A board's counts come from the session active in the process if that one watches the
 * board, otherwise from a counter attached to its core. Both kinds end as sim::CoverageData, so
 * boards and sessions share one conversion and one writer. A session has to be active before its
 * data can be read or written.
 */
#include "sim/python/coverage_binding.h"

#include "sim/tools/coverage_session.h"
#include "sim/tools/output_file.h"

namespace duoradio_py {

BoardCoverage::BoardCoverage(sim::Board& board, const std::string& image) {
    if (sim::CoverageSession* s = sim::CoverageSession::active()) counts_ = s->counts_of(board);
    // With the session's counts in use own_ stays null: counts_ then only borrows, and the debug
    // information is not loaded again.
    if (counts_) return;
    std::shared_ptr<const sim::DebugInfo> info;
    try {
        info = std::make_shared<const sim::DebugInfo>(sim::DebugInfo::load(image));
    } catch (const std::exception& e) {
        raise(exceptions().image_error, std::string("coverage: ") + e.what());
    }
    own_ = std::make_unique<sim::ExecutionCounts>(std::move(info), sim::ExecutionCounts::Options{});
    // Counting starts here, so the constructor has to run before the board executes code that
    // should be counted.
    own_->attach(board.cpu());
    counts_ = own_.get();
}

sim::CoverageData BoardCoverage::data() const { return sim::coverage_of(*counts_); }

py::dict coverage_dict(const sim::CoverageData& data) {
    py::dict files;
    for (const auto& [path, f] : data.files) {
        py::dict lines, functions, branches;
        for (const auto& [line, hits] : f.lines) lines[py::int_(line)] = hits;
        for (const auto& [name, fn] : f.functions) {
            py::dict d;
            d["line"] = fn.line;
            d["hits"] = fn.hits;
            functions[py::str(name)] = d;
        }
        for (const auto& [key, taken] : f.branches) {
            const auto& [line, block, branch] = key;
            branches[py::make_tuple(line, block, branch)] = taken ? py::object(py::int_(*taken)) : py::none();
        }
        py::dict file;
        file["lines"] = lines;
        file["functions"] = functions;
        file["branches"] = branches;
        files[py::str(path)] = file;
    }
    return files;
}

void write_coverage(const sim::CoverageData& data, py::handle path) {
    // os.fspath also lets bytes paths through, which the check below refuses.
    py::object fspath = py::module_::import("os").attr("fspath")(path);
    if (!PyUnicode_Check(fspath.ptr())) throw py::type_error("write_coverage: the path as str or os.PathLike of str");
    sim::OutputFile f;
    std::string err;
    try {
        f.open(py::str(fspath), "coverage");
        f.write(sim::lcov_text(data));
        // Success is decided by close(), not by write(): when it returns false the file's own
        // error text becomes the OSError.
        if (f.close()) return;
        err = f.error();
    } catch (const std::runtime_error& e) {
        err = e.what();
    }
    PyErr_SetString(PyExc_OSError, err.c_str());
    throw py::error_already_set();
}

void bind_coverage(py::module_& m) {
    using namespace pybind11::literals;
    // Under make coverage (DUORADIO_FIRMWARE_COVERAGE) every board of the process is counted.
    sim::start_coverage_from_environment("python");
    m.def(
        "start_session_coverage",
        [] {
            // Being static, the session outlives this call and goes on counting until the process
            // ends. A session that is already active is left alone, so a second call does not
            // reset the counts.
            static std::unique_ptr<sim::CoverageSession> session;
            if (!sim::CoverageSession::active()) session = std::make_unique<sim::CoverageSession>();
        },
        "Counts the firmware coverage of every board loaded from now on, in the whole process.");
    m.def(
        "session_coverage",
        [] {
            sim::CoverageSession* s = sim::CoverageSession::active();
            if (!s) throw py::value_error("session_coverage: start_session_coverage() first");
            return coverage_dict(s->data());
        },
        "Every board's coverage since start_session_coverage(), as Board.coverage() gives one board's.");
    m.def(
        "write_session_coverage",
        [](py::handle path) {
            sim::CoverageSession* s = sim::CoverageSession::active();
            if (!s) throw py::value_error("write_session_coverage: start_session_coverage() first");
            write_coverage(s->data(), path);
        },
        "path"_a, "Writes every board's coverage since start_session_coverage() as one lcov tracefile.");
}

}  // namespace duoradio_py
