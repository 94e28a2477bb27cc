/*
 * Turns a simulator state into a checksummed file and back. Saving builds the whole header in
 * memory, then hands header and state together to replace_file. Loading goes the other way: load()
 * bounds the size and reads the whole file, then parse() checks the header field by field, cuts it
 * off and keeps the rest as the state.
 */
#include "sim/board/snapshot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/core/fd.h"

#include "sim/core/file_replace.h"

namespace sim {

namespace {

constexpr char kMagic[8] = {'D', 'U', 'O', 'R', 'S', 'N', 'A', 'P'};

template <typename T>
void put(std::vector<std::uint8_t>& out, T v) {
    // Shifting the value rather than copying its memory gives the low byte first on any host: a
    // 32-bit 3 becomes 03 00 00 00.
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
template <typename T>
T get(std::span<const std::uint8_t> in, std::size_t at) {
    T v = 0;
    // No bounds check here: the caller must know that at + sizeof(T) bytes exist, as parse() does
    // once it has seen kHeaderBytes.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(in[at + i]) << (8 * i);
    return v;
}

}  // namespace

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes, std::uint64_t h) {
    // The product wraps modulo 2^64. Passing an earlier result as h continues the hash over a
    // further piece; an empty span returns h unchanged.
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x0000'0100'0000'01B3ull;
    return h;
}

void Snapshot::save(const std::string& path) const {
    std::vector<std::uint8_t> head(kMagic, kMagic + sizeof kMagic);
    put<std::uint32_t>(head, kFormatVersion);
    put<std::uint32_t>(head, static_cast<std::uint32_t>(of_));
    put<std::uint64_t>(head, digest_);
    put<std::uint64_t>(head, time_);
    put<std::uint64_t>(head, state_.size());
    put<std::uint64_t>(head, fnv1a64(state_));
    // Must come last: the hash is taken before put() appends, so it covers the 48 bytes so far (8
    // + 4 + 4 + 4 * 8), the state's checksum among them.
    put<std::uint64_t>(head, fnv1a64(head));
    // Written beside and renamed over the name: a state file is whole or not there.
    const std::span<const unsigned char> parts[] = {head, state_};
    if (const int err = replace_file(path, parts))
        throw std::runtime_error("cannot write the state file " + path + ": " + std::strerror(err));
}

Snapshot Snapshot::load(const std::string& path) {
    // Opened without waiting: a FIFO no program has open for writing would hold open() for
    // ever. It is refused with every other file that is not a regular one.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw SnapshotError(path + ": cannot open the state file: " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw SnapshotError(path + ": not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kHeaderBytes) throw SnapshotError(path + ": truncated state file (" + std::to_string(size) + " bytes)");
    // Checked before the buffer below is allocated, so the file's size cannot ask for more memory
    // than this.
    if (size > kHeaderBytes + kMaxStateBytes)
        throw SnapshotError(path + ": state file of " + std::to_string(size) + " bytes, more than a state takes");
    std::vector<std::uint8_t> file(static_cast<std::size_t>(size));
    for (std::size_t done = 0; done < file.size();) {
        const ssize_t r = ::read(fd.get(), file.data() + done, file.size() - done);
        if (r < 0 && errno == EINTR) continue;
        // read() may return less than asked, hence the loop; 0 here means the file ended before
        // the size fstat() gave.
        if (r <= 0) throw SnapshotError(path + ": cannot read the state file");
        done += static_cast<std::size_t>(r);
    }
    return parse(std::move(file), path);
}

Snapshot Snapshot::parse(std::vector<std::uint8_t> file, const std::string& name) {
    // The size test comes first so that memcmp never reads past a short buffer. Twenty bytes that
    // start with the magic are reported as truncated, five bytes as no state file.
    if (file.size() < kHeaderBytes || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0)
        throw SnapshotError(name + (file.size() < sizeof kMagic || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0
                                        ? ": not a duoradio-sim state file"
                                        : ": truncated state file"));
    const auto version = get<std::uint32_t>(file, 8);
    // Tested before the header checksum, so a file of another version is reported as that and not
    // as corrupt.
    if (version != kFormatVersion)
        throw SnapshotError(name + ": state file of format version " + std::to_string(version) + " (this program reads " +
                            std::to_string(kFormatVersion) + ")");
    if (get<std::uint64_t>(file, 48) != fnv1a64(std::span(file).first(48))) throw SnapshotError(name + ": corrupt state file (header checksum)");
    const auto of = get<std::uint32_t>(file, 12);
    if (of != static_cast<std::uint32_t>(Of::Board) && of != static_cast<std::uint32_t>(Of::Bench))
        throw SnapshotError(name + ": state file of an unknown kind (" + std::to_string(of) + ")");
    const auto size = get<std::uint64_t>(file, 32);
    // The subtraction cannot wrap, since parse() has already refused anything under 56 bytes. A
    // file of 100 bytes must declare 44.
    if (size > kMaxStateBytes || size != file.size() - kHeaderBytes)
        throw SnapshotError(name + ": state file of " + std::to_string(file.size()) + " bytes where its header says " +
                            std::to_string(size) + " after it (truncated or with bytes appended)");
    if (get<std::uint64_t>(file, 40) != fnv1a64(std::span(file).subspan(kHeaderBytes)))
        throw SnapshotError(name + ": corrupt state file (checksum)");
    const auto digest = get<std::uint64_t>(file, 16);
    const auto time = static_cast<Picos>(get<std::uint64_t>(file, 24));
    // The fields above have to be read before this, as their offsets count from the header's
    // start.
    file.erase(file.begin(), file.begin() + kHeaderBytes);  // the state in the file's own memory: no copy
    // The false makes load_snapshot_state() keep the target's old state to put back on failure.
    return Snapshot(static_cast<Of>(of), digest, time, std::move(file), false);
}

}  // namespace sim
