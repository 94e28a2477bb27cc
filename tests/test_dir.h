// Temporary files of the tests: one folder per test program run, removed with everything in
// it when the program ends, whether its tests passed or failed.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

// The run's folder, $TMPDIR (or /tmp) /duoradio-test.XXXXXX, made on first use. Only the
// process that made it removes it (a forked child that exits leaves it alone).
inline const std::filesystem::path& run_dir() {
    struct RunDir {
        std::filesystem::path path;
        pid_t owner = ::getpid();
        RunDir() {
            std::string name = (std::filesystem::temp_directory_path() / "duoradio-test.XXXXXX").string();
            if (::mkdtemp(name.data()) == nullptr)
                throw std::filesystem::filesystem_error("cannot make the tests' temporary folder", name,
                                                        std::error_code(errno, std::generic_category()));
            path = name;
        }
        ~RunDir() {
            std::error_code ignored;
            if (::getpid() == owner) std::filesystem::remove_all(path, ignored);
        }
    };
    static const RunDir dir;
    return dir.path;
}

// A fresh, empty folder for one test or step, directly in the run's folder (a '/' in `tag`, as
// in a parameterised test's name, becomes '_').
inline std::filesystem::path test_dir(std::string tag) {
    std::replace(tag.begin(), tag.end(), '/', '_');
    const std::filesystem::path d = run_dir() / tag;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

}  // namespace test_support
