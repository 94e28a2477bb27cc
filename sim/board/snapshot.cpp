#include "sim/board/snapshot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include "sim/core/file_replace.h"

namespace sim {

namespace {

constexpr char kMagic[8] = {'D', 'U', 'O', 'R', 'S', 'N', 'A', 'P'};

template <typename T>
void put(std::vector<std::uint8_t>& out, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
template <typename T>
T get(std::span<const std::uint8_t> in, std::size_t at) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(in[at + i]) << (8 * i);
    return v;
}

}  // namespace

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes, std::uint64_t h) {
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
    put<std::uint64_t>(head, fnv1a64(head));
    // Written beside and renamed over the name: a state file is whole or not there.
    const std::span<const unsigned char> parts[] = {head, state_};
    if (const int err = replace_file(path, parts))
        throw std::runtime_error("cannot write the state file " + path + ": " + std::strerror(err));
}

Snapshot Snapshot::load(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) throw SnapshotError(path + ": cannot open the state file: " + std::strerror(errno));
    struct stat st {};
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) throw SnapshotError(path + ": not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kHeaderBytes) throw SnapshotError(path + ": truncated state file (" + std::to_string(size) + " bytes)");
    if (size > kHeaderBytes + kMaxStateBytes)
        throw SnapshotError(path + ": state file of " + std::to_string(size) + " bytes, more than a state takes");
    std::vector<std::uint8_t> file(static_cast<std::size_t>(size));
    if (std::fread(file.data(), 1, file.size(), f.get()) != file.size())
        throw SnapshotError(path + ": cannot read the state file");
    return parse(file, path);
}

Snapshot Snapshot::parse(std::span<const std::uint8_t> file, const std::string& name) {
    if (file.size() < kHeaderBytes || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0)
        throw SnapshotError(name + (file.size() < sizeof kMagic || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0
                                        ? ": not a duoradio-sim state file"
                                        : ": truncated state file"));
    const auto version = get<std::uint32_t>(file, 8);
    if (version != kFormatVersion)
        throw SnapshotError(name + ": state file of format version " + std::to_string(version) + " (this program reads " +
                            std::to_string(kFormatVersion) + ")");
    if (get<std::uint64_t>(file, 48) != fnv1a64(file.first(48))) throw SnapshotError(name + ": corrupt state file (header checksum)");
    const auto of = get<std::uint32_t>(file, 12);
    if (of != static_cast<std::uint32_t>(Of::Board) && of != static_cast<std::uint32_t>(Of::Bench))
        throw SnapshotError(name + ": state file of an unknown kind (" + std::to_string(of) + ")");
    const auto size = get<std::uint64_t>(file, 32);
    if (size > kMaxStateBytes || size != file.size() - kHeaderBytes)
        throw SnapshotError(name + ": state file of " + std::to_string(file.size()) + " bytes where its header says " +
                            std::to_string(size) + " after it (truncated or with bytes appended)");
    const auto body = file.subspan(kHeaderBytes);
    if (get<std::uint64_t>(file, 40) != fnv1a64(body)) throw SnapshotError(name + ": corrupt state file (checksum)");
    return Snapshot(static_cast<Of>(of), get<std::uint64_t>(file, 16), static_cast<Picos>(get<std::uint64_t>(file, 24)),
                    std::vector<std::uint8_t>(body.begin(), body.end()), false);
}

}  // namespace sim
