// State files: --save-state and --load-state give the run that one run would have printed,
// and a file that is not a state of this image (truncated, corrupt, foreign, hostile) is
// refused with one line and exit status 2, the board left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/snapshot.h"
#include "tests/snapshot/hostile_state.h"
#include "tests/tools/child.h"

namespace {

namespace fs = std::filesystem;
using sim::kPicosPerMs;

std::string firmware(const std::string& name) { return std::string(DUORADIO_FIRMWARE_DIR) + "/" + name + ".elf"; }

class StateFile : public tools_test::ProgramTest {
protected:
    StateFile() : ProgramTest("snapshot") {}
    fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    // A valid state file of `image` at 10 ms.
    std::vector<std::uint8_t> valid(const std::string& image) {
        sim::Board b;
        b.load(firmware(image));
        b.run_until(10 * kPicosPerMs);
        const fs::path p = dir_ / ("valid-" + image + ".state");
        b.snapshot().save(p.string());
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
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

using Hostile = hostile_state::Case;

class HostileState : public StateFile, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileState, RefusedWithOneLineAndStatus2) {
    const Hostile& h = GetParam();
    std::vector<std::uint8_t> f = valid(h.image);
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

INSTANTIATE_TEST_SUITE_P(Snapshots, HostileState, ::testing::ValuesIn(hostile_state::cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// What is not a regular file is refused at once: a FIFO no program writes to (opening it to
// read would wait for a writer), a device, a directory.
TEST_F(StateFile, FifosDevicesAndDirectoriesRefusedAtOnce) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo.string(), std::string("/dev/zero"), dir_.string()}) {
        SCOPED_TRACE(path);
        std::string out, err;
        const int status = tools_test::run_program(
            {tools_test::sim_program(), "--seconds", "0.02", "--load-state", path, firmware("duoradio")}, out, &err,
            std::chrono::seconds(20));
        EXPECT_EQ(status, 2) << err;
        EXPECT_EQ(err, "duoradio-sim: " + path + ": not a regular file\n");
        EXPECT_THROW(sim::Snapshot::load(path), sim::SnapshotError);
    }
}

TEST_F(StateFile, UnwritableStateFileIsAnOutputError) {
    const auto r = run({"--seconds", "0.01", "--save-state", "/dev/full", firmware("duoradio")});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("cannot write the state file /dev/full"), std::string::npos) << r.err;
}

}  // namespace
