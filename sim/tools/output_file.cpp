/*
 * Writes output through a stdio stream and remembers the first failure, so callers can write
 * without testing each call and learn the result from close(). Only open() throws, when the file
 * cannot be created. Separately, file_identity() reduces a path to device and inode numbers, so
 * different spellings of one file give the same values.
 */
#include "sim/tools/output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim/core/file_replace.h"

namespace sim {

std::optional<FileIdentity> file_identity(const std::string& path) {
    if (path.empty() || path == "-") return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode) ? std::optional<FileIdentity>(FileIdentity{st.st_dev, st.st_ino, {}}) : std::nullopt;
    // Nothing there: a new file, where a dangling link points to, in the folder before the
    // last '/'.
    const std::string at = followed_links(path);
    const std::size_t slash = at.rfind('/');
    // "out/a.bin" gives folder "out" and name "a.bin"; "a.bin" gives "."; "/a.bin" gives "/",
    // since substr(0, 0) would be empty.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    const std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    // The numbers are the folder's, as the file has no inode yet; the non-empty name tells this
    // from an existing file.
    return FileIdentity{st.st_dev, st.st_ino, name};
}

OutputFile::~OutputFile() {
    if (f_ && owned_) std::fclose(f_);
}

void OutputFile::open(const std::string& path, const std::string& what) {
    what_ = what;
    if (path == "-") {
        adopt(stdout, "stdout", what);
        return;
    }
    path_ = path;
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) throw OutputError("cannot write the " + what + " file " + path + ": " + std::strerror(errno));
    owned_ = true;
}

void OutputFile::adopt(std::FILE* f, const std::string& name, const std::string& what) {
    f_ = f;
    owned_ = false;
    path_ = name;
    what_ = what;
}

// Later errors are ignored, and an err of 0 is reported as EIO.
void OutputFile::fail(int err) {
    if (!failed()) {
        const std::string where = owned_ ? "file " + path_ : "to " + path_;
        error_ = "cannot write the " + what_ + " " + where + ": " + std::strerror(err ? err : EIO);
    }
}

void OutputFile::check() {
    if (f_ && !failed() && std::ferror(f_)) fail(errno);
}

void OutputFile::write(std::string_view s) {
    if (!f_ || failed() || s.empty()) return;
    // Cleared so that a stale errno is not blamed for this write.
    errno = 0;
    if (std::fwrite(s.data(), 1, s.size(), f_) != s.size()) fail(errno);
}

void OutputFile::put(char c) {
    if (!f_ || failed()) return;
    errno = 0;
    if (std::fputc(static_cast<unsigned char>(c), f_) == EOF) fail(errno);
}

void OutputFile::flush() {
    if (!f_ || failed()) return;
    errno = 0;
    if (std::fflush(f_) != 0) fail(errno);
}

bool OutputFile::close() {
    if (!f_) return !failed();
    // Buffered bytes may fail only here, and an adopted stream gets no fclose to reveal it.
    flush();
    check();
    if (owned_) {
        errno = 0;
        if (std::fclose(f_) != 0) fail(errno);
    }
    // Keeps the destructor from closing the stream again.
    f_ = nullptr;
    return !failed();
}

}  // namespace sim
