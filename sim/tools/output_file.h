// A file the program writes (trace, VCD, timeline, radio log, console), with every write
// and the close checked: the first failure is kept with the file's name and errno's text,
// and later writes do nothing. "-" is stdout, which is flushed at the end, not closed.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

namespace sim {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // `what` names the output in messages ("trace", "VCD"); std::runtime_error when the file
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
    bool is_stdout() const { return f_ == stdout; }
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
