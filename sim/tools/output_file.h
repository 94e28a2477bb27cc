// A file the program writes (trace, VCD, timeline, radio log, console), with every write
// and the close checked: the first failure is kept with the file's name and errno's text,
// and later writes do nothing. "-" is stdout, which is flushed at the end, not closed.
#pragma once
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sim {

// An output that cannot be opened (the program's exit status 3, as for one that cannot be
// written): "cannot write the trace file run.trace: Permission denied".
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A path as a file, to tell whether two paths name the same one: the device and inode of
// the regular file there, or, where nothing is yet, of the folder it would be made in with
// the name it would take. None for a device, a pipe, a socket or a folder (no output there
// writes over a file) and for "-" (stdout).
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // a new file's name in that folder ("" for an existing file)
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::string& path);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // `what` names the output in messages ("trace", "VCD"); OutputError when the file
    // cannot be opened ("cannot write the trace file run.trace: Permission denied").
    void open(const std::string& path, const std::string& what);
    // An already open stream (stdout, stderr): flushed at the end, never closed.
    void adopt(std::FILE* f, const std::string& name, const std::string& what);

    void write(std::string_view s);
    void put(char c);
    // Hands what is buffered to the system (each console byte, so a terminal sees it).
    void flush();
    // Flushes and closes; false (and failed()) when any write or the close failed.
    bool close();

    bool failed() const { return !error_.empty(); }
    // "cannot write the trace file run.trace: No space left on device"
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    std::FILE* stream() { return f_; }
    // A failure found outside this class (fwrite on stream() by a writer).
    void check();

private:
    void fail(int err);

    std::FILE* f_ = nullptr;
    bool owned_ = false;
    std::string path_, what_, error_;
};

}  // namespace sim
