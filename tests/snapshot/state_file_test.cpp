// State files: --save-state and --load-state give the run that one run would have printed,
// and a file that is not a state of this image (truncated, corrupt, foreign, hostile) is
// refused with one line and exit status 2, the board left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/snapshot.h"
#include "tests/tools/child.h"

namespace {

namespace fs = std::filesystem;
using sim::kPicosPerMs;

std::string firmware(const std::string& name) { return std::string(DUORADIO_FIRMWARE_DIR) + "/" + name + ".elf"; }

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put64(std::vector<std::uint8_t>& f, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The header's own checksum and the state's after a case changed them.
void seal(std::vector<std::uint8_t>& f, bool state_too = true) {
    if (state_too) {
        put64(f, 32, f.size() - sim::Snapshot::kHeaderBytes);
        put64(f, 40, sim::fnv1a64(std::span(f).subspan(sim::Snapshot::kHeaderBytes)));
    }
    put64(f, 48, sim::fnv1a64(std::span(f).first(48)));
}

class StateFile : public tools_test::ProgramTest {
protected:
    StateFile() : ProgramTest("snapshot") {}
    fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    // A valid state of duoradio at 10 ms.
    std::vector<std::uint8_t> valid(const std::string& image = "duoradio") {
        sim::Board b;
        b.load(firmware(image));
        b.run_until(10 * kPicosPerMs);
        const fs::path p = dir_ / ("valid-" + image + ".state");
        b.snapshot().save(p.string());
        return file_bytes(p);
    }
};

// --seconds 4 --save-state, then --load-state --seconds 6: what one run to 6 s prints
// after its first 4 s, console and trace.
TEST_F(StateFile, SaveThenLoadIsOneRun) {
    const std::string image = firmware("duoradio");
    const std::string inject = "at=4.6,bytes=0548656c6c6f";
    const fs::path state = dir_ / "at4.state", t4 = dir_ / "t4", t6 = dir_ / "t6", tl = dir_ / "tl";
    const auto first = run({"--seconds", "4", "--inject", inject, "--trace", t4.string(), "--save-state", state.string(), image});
    ASSERT_EQ(first.status, 0) << first.err;
    const auto whole = run({"--seconds", "6", "--inject", inject, "--trace", t6.string(), image});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto rest = run({"--seconds", "6", "--inject", inject, "--trace", tl.string(), "--load-state", state.string(), image});
    ASSERT_EQ(rest.status, 0) << rest.err;
    ASSERT_EQ(whole.out.substr(0, first.out.size()), first.out);
    EXPECT_EQ(rest.out, whole.out.substr(first.out.size()));
    EXPECT_NE(rest.out.find("0x6f"), std::string::npos) << "the packet after the state";
    // The 4 s trace ends with its run's stop; the rest of the 6 s trace is the loaded run's.
    auto lines = [](const fs::path& p) {
        std::vector<std::string> out;
        std::ifstream in(p);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    };
    const auto a = lines(t4), b = lines(t6), c = lines(tl);
    ASSERT_FALSE(a.empty());
    ASSERT_GE(b.size(), a.size());
    EXPECT_EQ(std::vector<std::string>(b.begin() + static_cast<std::ptrdiff_t>(a.size() - 1), b.end()), c);
    EXPECT_NE(rest.err.find("simulated 6.000000 s"), std::string::npos) << rest.err;
}

struct Hostile {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> make;  // from a valid state file
    const char* message;
};
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

const std::vector<Hostile>& hostile_states() {
    static const std::vector<Hostile> cases = {
        {"Empty", [](auto& f) { f.clear(); }, "truncated state file (0 bytes)"},
        {"Text", [](auto& f) { f.assign(80, 'a'); }, "not a duoradio-sim state file"},
        {"MagicOnly", [](auto& f) { f.resize(8); }, "truncated state file (8 bytes)"},
        {"HeaderCut", [](auto& f) { f.resize(40); }, "truncated state file (40 bytes)"},
        {"Version", [](auto& f) { put32(f, 8, 2), seal(f, false); }, "format version 2 (this program reads 1)"},
        {"HeaderChecksum", [](auto& f) { f[20] ^= 1; }, "corrupt state file (header checksum)"},
        {"Kind", [](auto& f) { put32(f, 12, 7), seal(f, false); }, "unknown kind (7)"},
        {"StateCut", [](auto& f) { f.resize(f.size() - 100); }, "where its header says"},
        {"BytesAppended", [](auto& f) { f.push_back(0); }, "where its header says"},
        {"SizeHuge", [](auto& f) { put64(f, 32, std::uint64_t{1} << 62), seal(f, false); }, "where its header says"},
        {"StateFlipped", [](auto& f) { f[f.size() / 2] ^= 0x40; }, "corrupt state file (checksum)"},
        {"TooLarge", [](auto& f) { f.resize(sim::Snapshot::kHeaderBytes + sim::Snapshot::kMaxStateBytes + 1); },
         "more than a state takes"},
        // Sealed, so only the state's own checks can find them.
        {"StateHalf", [](auto& f) { f.resize(sim::Snapshot::kHeaderBytes + (f.size() - sim::Snapshot::kHeaderBytes) / 2), seal(f); },
         "the state ends early"},
        {"StateOnes", [](auto& f) { std::fill(f.begin() + sim::Snapshot::kHeaderBytes, f.end(), 0xFF), seal(f); },
         "bad state"},
        {"CountHuge",
         [](auto& f) {
             // The models' count, first after the clock (16 bytes): a state of another board.
             put32(f, sim::Snapshot::kHeaderBytes + 16, 0xFFFF'FFFF);
             seal(f);
         },
         "bad state: a state of another board"},
        {"StateTrailing", [](auto& f) { f.insert(f.end(), 64, 0), seal(f); }, "bad state: bytes after the board's state"},
        {"OtherImage", [](auto&) {}, "saved with another image"},  // zarvo's state (below)
        {"BenchState", [](auto& f) { put32(f, 12, 2), seal(f, false); }, "a bench's, not a board's"},
    };
    return cases;
}

class HostileState : public StateFile, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileState, RefusedWithOneLineAndStatus2) {
    const Hostile& h = GetParam();
    std::vector<std::uint8_t> f = valid(std::string(h.name) == "OtherImage" ? "zarvo" : "duoradio");
    h.make(f);
    const fs::path p = write(std::string(h.name) + ".state", f);
    // In the program: one line, status 2.
    const auto r = run({"--seconds", "0.02", "--load-state", p.string(), firmware("duoradio")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(h.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    // In the API: an error, and the board as it was.
    sim::Board b;
    b.load(firmware("duoradio"));
    b.run_until(3 * kPicosPerMs);
    const sim::Snapshot before = b.snapshot();
    EXPECT_THROW(b.restore(sim::Snapshot::load(p.string())), std::runtime_error);
    EXPECT_EQ(b.snapshot().state(), before.state());
}

INSTANTIATE_TEST_SUITE_P(Snapshots, HostileState, ::testing::ValuesIn(hostile_states()),
                         [](const auto& info) { return std::string(info.param.name); });

// A state file is written beside its name and renamed over it. A save that fails half-way
// (a file size limit of 4 KB; a state takes about 20) leaves the name as it was, absent or
// the earlier state, and nothing beside it; a symlink stays a link, to the new state.
TEST_F(StateFile, SavedWholeOrNotAtAll) {
    const std::string image = firmware("duoradio");
    const fs::path earlier = dir_ / "earlier.state";
    ASSERT_EQ(run({"--seconds", "0.01", "--save-state", earlier.string(), image}).status, 0);
    const std::vector<std::uint8_t> earlier_bytes = file_bytes(earlier);
    ASSERT_GT(earlier_bytes.size(), 8192u);
    const struct {
        const char* name;
        const char* file;         // the name saved to, in a folder of its own
        bool there_before;        // the earlier state is there (a copy)
        bool link;                // the name is a symlink to file.target
        bool limited;             // writes past 4 KB fail
    } cases[] = {
        {"a new file, the write cut", "new.state", false, false, true},
        {"over an earlier state, the write cut", "old.state", true, false, true},
        {"through a symlink", "link.state", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / (std::string(c.file) + ".d");
        fs::create_directories(folder);
        const fs::path name = folder / c.file, target = folder / (std::string(c.file) + ".target");
        if (c.there_before) fs::copy_file(earlier, c.link ? target : name);
        if (c.link) fs::create_symlink(target.filename(), name);
        std::string cmd = "exec \"$0\" \"$@\"";
        if (c.limited) cmd = "ulimit -f 8 && trap '' XFSZ && " + cmd;  // 8 blocks of 512 bytes
        std::string out, err;
        const int status = tools_test::run_program(
            {"sh", "-c", cmd, tools_test::sim_program(), "--seconds", "0.02", "--save-state", name.string(), image}, out,
            &err);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        if (c.limited) {
            EXPECT_EQ(status, 3) << err;
            EXPECT_NE(err.find("cannot write the state file " + name.string() + ": File too large"), std::string::npos)
                << err;
            EXPECT_EQ(left, c.there_before ? std::vector<std::string>{c.file} : std::vector<std::string>{});
            if (c.there_before) {
                EXPECT_TRUE(file_bytes(name) == earlier_bytes);
            }
        } else {
            EXPECT_EQ(status, 0) << err;
            EXPECT_TRUE(fs::is_symlink(name));
            EXPECT_EQ(sim::Snapshot::load(name.string()).time(), 20 * kPicosPerMs);
            EXPECT_EQ(left, (std::vector<std::string>{c.file, target.filename().string()}));
        }
    }
}

TEST_F(StateFile, UnwritableStateFileIsAnOutputError) {
    const auto r = run({"--seconds", "0.01", "--save-state", "/dev/full", firmware("duoradio")});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("cannot write the state file /dev/full"), std::string::npos) << r.err;
}

}  // namespace
