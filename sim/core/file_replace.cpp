/*
 * Saves go through a check, then one of two ways to write. replace_file() first lets
 * replace_error() refuse a hopeless target, then resolves the links itself and looks at what is
 * there: anything but a regular file is written in place, the rest through a temporary file.
 * Failures travel as errno values, taken before later calls can overwrite them.
 */
#include "sim/core/file_replace.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sim {

namespace {

std::string folder_of(const std::string& path) {
    // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Writes all of `bytes` to `fd`; false with errno set when a write fails.
bool write_all(int fd, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, and callers return errno as the result, where 0
            // means success.
            if (n == 0) errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string followed_links(const std::string& path) {
    std::string at = path;
    struct stat st {};
    for (int hops = 0; hops < 16 && ::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0) break;
        const std::string t(target, static_cast<std::size_t>(n));
        const std::size_t slash = at.rfind('/');
        // A relative target replaces the last component: "/a/link" leading to "b/c" gives
        // "/a/b/c".
        at = t[0] == '/' || slash == std::string::npos ? t : at.substr(0, slash + 1) + t;
    }
    return at;
}

int replace_error(const std::string& path) {
    const std::string target = followed_links(path);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return errno;
        if (!S_ISREG(st.st_mode)) return 0;  // a device or a pipe: written in place
    }
    const std::string folder = folder_of(target);
    if (::stat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // Needed even when the file itself is writable, since the temporary file is created and
    // renamed in this folder.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

int replace_file(const std::string& path, std::span<const std::span<const unsigned char>> parts) {
    if (const int err = replace_error(path)) return err;
    const std::string target = followed_links(path);
    struct stat st {};
    const bool there = ::stat(target.c_str(), &st) == 0;
    if (there && !S_ISREG(st.st_mode)) {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return errno;
        bool ok = true;
        // After a failure `ok` short-circuits the remaining parts, so errno is still that of the
        // failed write.
        for (const auto& part : parts) ok = ok && write_all(fd, part);
        const int err = ok ? 0 : errno;
        return ::close(fd) != 0 && ok ? errno : err;
    }
    // A name of its own beside the target (processes and threads may save at once).
    static std::atomic<unsigned> serial{0};
    // Same folder means same file system, which rename() needs.
    const std::string temp = target + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, there ? (st.st_mode & 07777) : 0666);
    if (fd < 0) return errno;
    bool ok = !there || ::fchmod(fd, st.st_mode & 07777) == 0;  // not narrowed by the umask
    for (const auto& part : parts) ok = ok && write_all(fd, part);
    int err = ok ? 0 : errno;
    // A close() error counts only if nothing failed earlier: the first error is the one returned.
    if (::close(fd) != 0 && ok) err = errno;
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(temp.c_str());
    return err;
}

}  // namespace sim
