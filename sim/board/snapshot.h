// A board's or a bench's whole state (sim::Board::snapshot(), sim::Bench::snapshot()), kept
// in memory and given back (restore()), or saved in a file and loaded from one.
//
// The file: a header of 56 bytes, little-endian, then the state.
//   0  "DUORSNAP"           magic
//   8  u32 format version   kFormatVersion
//  12  u32 what             1 a board, 2 a bench
//  16  u64 image digest     FNV-1a 64 of the images' loaded bytes (a bench: of every board's)
//  24  u64 time             the simulated time of the state, in picoseconds
//  32  u64 state size       bytes after the header
//  40  u64 state checksum   FNV-1a 64 of them
//  48  u64 header checksum  FNV-1a 64 of bytes 0-47
// A file that is not one, of another version, cut short, longer, corrupt or larger than
// kMaxStateBytes is refused (SnapshotError) before its state is read; a state that passes
// those checks is still read as untrusted (every size and invariant checked).
#pragma once
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/sim_time.h"
#include "sim/core/state.h"

namespace sim {

class SnapshotError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// FNV-1a, 64 bits (the image digest and the file's checksums).
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes, std::uint64_t h = 0xCBF2'9CE4'8422'2325ull);

class Snapshot {
public:
    enum class Of : std::uint32_t { Board = 1, Bench = 2 };
    // What every model's state() lists, in order, is the format: a change to any of them
    // (a field more, a field less) makes another version, and files of the one before are
    // refused by it. 2: the core's sleep in a WFI or WFE, the board's make-up. 3: records
    // with padding (SPI frames, a receiver's views) by their fields, not their bytes.
    static constexpr std::uint32_t kFormatVersion = 3;
    static constexpr std::size_t kHeaderBytes = 56;
    // A booted board's state is about 21 KB, a bench of eight boards' some 200 KB; a state
    // grows with the console so far. Reading a hostile file stays within 50 MB.
    static constexpr std::uint64_t kMaxStateBytes = 16ull << 20;

    Snapshot() = default;
    Snapshot(Of of, std::uint64_t digest, Picos time, std::vector<std::uint8_t> state, bool trusted = true)
        : of_(of), digest_(digest), time_(time), state_(std::move(state)), trusted_(trusted) {}

    Of of() const { return of_; }
    std::uint64_t image_digest() const { return digest_; }
    Picos time() const { return time_; }
    const std::vector<std::uint8_t>& state() const { return state_; }
    bool empty() const { return state_.empty(); }
    // Made by this program in memory (false: read from a file).
    bool trusted() const { return trusted_; }

    // Throws std::runtime_error naming the file when it cannot be written. The file is
    // written beside and renamed over `path`: there is a whole state under its name or the
    // file that was there before, never half of one.
    void save(const std::string& path) const;
    // Throws SnapshotError with one line ("FILE: not a duoradio-sim state file") for a file
    // that cannot be read or does not pass the header's checks.
    static Snapshot load(const std::string& path);
    static Snapshot parse(std::vector<std::uint8_t> file, const std::string& name);

private:
    Of of_ = Of::Board;
    std::uint64_t digest_ = 0;
    Picos time_ = 0;
    std::vector<std::uint8_t> state_;
    bool trusted_ = true;
};

// Gives `target` (a Board, a Bench) the snapshot's state through its load_state(); a state
// read from a file that does not hold together puts back what the target had and throws
// SnapshotError (a snapshot made in memory is trusted: no copy is taken first), as does one
// of a board made otherwise.
template <class T>
void load_snapshot_state(T& target, const Snapshot& s, const char* whose) {
    const Snapshot before = s.trusted() ? Snapshot() : target.snapshot();
    try {
        StateReader r(s.state());
        target.load_state(r);
        if (r.left() != 0) throw StateError(std::string("bad state: bytes after the ") + whose + "'s state");
    } catch (const StateError& e) {
        // A snapshot made in memory fails only the checks made before anything changes (a
        // board made otherwise): nothing to put back.
        if (!before.empty()) {
            StateReader back(before.state());
            target.load_state(back);
        }
        throw SnapshotError(e.what());
    }
}

}  // namespace sim
