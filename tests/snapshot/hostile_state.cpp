#include "tests/snapshot/hostile_state.h"

#include <algorithm>
#include <span>

#include "sim/board/snapshot.h"

namespace hostile_state {

namespace {

using sim::Snapshot;

void put64(std::vector<std::uint8_t>& f, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The file's checksums: FNV-1a, 64 bits, as the format gives it.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xCBF2'9CE4'8422'2325ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x0000'0100'0000'01B3ull;
    return h;
}
// The header's own checksum and the state's after a case changed them.
void seal(std::vector<std::uint8_t>& f, bool state_too = true) {
    if (state_too) {
        put64(f, 32, f.size() - Snapshot::kHeaderBytes);
        put64(f, 40, fnv1a64(std::span(f).subspan(Snapshot::kHeaderBytes)));
    }
    put64(f, 48, fnv1a64(std::span(f).first(48)));
}

// A board's state ends with its console, then the counts of its warnings, of their times
// and of the guest errors (none at 10 ms): the warnings made as many empty strings as the
// largest state holds, each 4 bytes there and a string object in memory.
void strings_beyond_the_state(std::vector<std::uint8_t>& f) {
    f.resize(f.size() - 12);
    const std::size_t state = f.size() - Snapshot::kHeaderBytes;
    const auto n = static_cast<std::uint32_t>((Snapshot::kMaxStateBytes - state - 12) / 4);
    f.resize(f.size() + 4 + 4 * std::size_t{n} + 8, 0);
    put32(f, Snapshot::kHeaderBytes + state, n);
    seal(f);
}

}  // namespace

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"Empty", [](auto& f) { f.clear(); }, "truncated state file (0 bytes)"},
        {"Text", [](auto& f) { f.assign(80, 'a'); }, "not a duoradio-sim state file"},
        {"MagicOnly", [](auto& f) { f.resize(8); }, "truncated state file (8 bytes)"},
        {"HeaderCut", [](auto& f) { f.resize(40); }, "truncated state file (40 bytes)"},
        {"Version", [](auto& f) { put32(f, 8, 1), seal(f, false); }, "format version 1 (this program reads 3)"},
        {"HeaderChecksum", [](auto& f) { f[20] ^= 1; }, "corrupt state file (header checksum)"},
        {"Kind", [](auto& f) { put32(f, 12, 7), seal(f, false); }, "unknown kind (7)"},
        {"StateCut", [](auto& f) { f.resize(f.size() - 100); }, "where its header says"},
        {"BytesAppended", [](auto& f) { f.push_back(0); }, "where its header says"},
        {"SizeHuge", [](auto& f) { put64(f, 32, std::uint64_t{1} << 62), seal(f, false); }, "where its header says"},
        {"StateFlipped", [](auto& f) { f[f.size() / 2] ^= 0x40; }, "corrupt state file (checksum)"},
        {"TooLarge", [](auto& f) { f.resize(Snapshot::kHeaderBytes + Snapshot::kMaxStateBytes + 1); },
         "more than a state takes"},
        // Sealed, so only the state's own checks can find them.
        {"StateHalf", [](auto& f) { f.resize(Snapshot::kHeaderBytes + (f.size() - Snapshot::kHeaderBytes) / 2), seal(f); },
         "the state ends early"},
        {"StateOnes", [](auto& f) { std::fill(f.begin() + Snapshot::kHeaderBytes, f.end(), 0xFF), seal(f); },
         "bad state"},
        {"CountHuge",
         [](auto& f) {
             // The models' count, first after the clock (16 bytes): a state of another board.
             put32(f, Snapshot::kHeaderBytes + 16, 0xFFFF'FFFF);
             seal(f);
         },
         "bad state: a state of another board"},
        {"StringsBeyondTheState", strings_beyond_the_state, "more to hold in memory than the state's size allows"},
        {"StateTrailing", [](auto& f) { f.insert(f.end(), 64, 0), seal(f); }, "bad state: bytes after the board's state"},
        {"OtherImage", [](auto&) {}, "saved with another image", "zarvo"},
        {"BenchState", [](auto& f) { put32(f, 12, 2), seal(f, false); }, "a bench's, not a board's"},
    };
    return table;
}

}  // namespace hostile_state
