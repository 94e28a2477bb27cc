// State files: --save-state and --load-state give the run that one run would have printed,
// and a file that is not a state of this image (truncated, corrupt, foreign, hostile) is
// refused with one line and exit status 2, the board left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/snapshot.h"
#include "sim/core/shown_value.h"
#include "sim/radio/radio_scenario.h"
#include "tests/snapshot/hostile_state.h"
#include "tests/tools/child.h"

namespace {

namespace fs = std::filesystem;
using sim::kPicosPerMs;

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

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

// --seconds 4 --save-state, then --load-state --seconds 5: what one run to 5 s prints
// after its first 4 s, console and trace (5 s, not longer: a second of the receive loop's
// polls is about 110 MB of trace).
TEST_F(StateFile, SaveThenLoadIsOneRun) {
    const std::string image = firmware("duoradio");
    const std::string inject = "at=4.36,bytes=0548656c6c6f";  // heard while the test packet prints
    const fs::path state = dir_ / "at4.state", t4 = dir_ / "t4", t6 = dir_ / "t6", tl = dir_ / "tl";
    const auto first = run({"--seconds", "4", "--inject", inject, "--trace", t4.string(), "--save-state", state.string(), image});
    ASSERT_EQ(first.status, 0) << first.err;
    const auto whole = run({"--seconds", "5", "--inject", inject, "--trace", t6.string(), image});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto rest = run({"--seconds", "5", "--inject", inject, "--trace", tl.string(), "--load-state", state.string(), image});
    ASSERT_EQ(rest.status, 0) << rest.err;
    ASSERT_EQ(whole.out.substr(0, first.out.size()), first.out);
    EXPECT_EQ(rest.out, whole.out.substr(first.out.size()));
    EXPECT_NE(rest.out.find("0x6f"), std::string::npos) << "the packet after the state";
    // The 4 s trace ends with its run's stop; the rest of the 5 s trace is the loaded run's.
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
    // The summary: from the state's time on (its speed that of the stretch run).
    EXPECT_NE(rest.err.find("simulated 4.000000 s to 5.000000 s in "), std::string::npos) << rest.err;
    // --seconds counts from power-on: a time before the state's is refused.
    const auto early = run({"--seconds", "3.5", "--load-state", state.string(), image});
    EXPECT_EQ(early.status, 2);
    EXPECT_EQ(early.err,
              "duoradio-sim: --seconds 3.5: before the time of the state loaded (4.000000 s; --seconds counts from "
              "power-on)\n");
    EXPECT_TRUE(early.out.empty());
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

// A state is for a board made as the one that saved it: HSE, the cycle model and the radios'
// settings come with the state, so a run loaded with other ones is refused, naming what
// differs, in the program and in the API (the board left as it was); the settings of the run
// (fast-forward, outside packets) may differ.
TEST_F(StateFile, ABoardMadeOtherwiseRefusesTheState) {
    const fs::path state = dir_ / "at20ms.state";
    ASSERT_EQ(run({"--seconds", "0.02", "--save-state", state.string(), firmware("duoradio")}).status, 0);
    struct Case {
        std::vector<std::string> options;
        const char* differs;  // nullptr: loaded
        std::function<void(sim::BoardOptions&)> make;
    };
    const Case cases[] = {
        {{"--no-hse"}, "HSE", [](auto& o) { o.hse = false; }},
        {{"--one-cycle"}, "the cycle model", [](auto& o) { o.cycle_model = false; }},
        {{"--radio", "spi3:absent"}, "the radio on SPI3", [](auto& o) { sim::parse_radio("spi3:absent", o.radio); }},
        {{"--radio", "spi2:reg=0x18:0x00"}, "the radio on SPI2", [](auto& o) { sim::parse_radio("spi2:reg=0x18:0x00", o.radio); }},
        {{"--spi-idle", "0xffff"}, "the SPI idle level", [](auto& o) { o.radio.spi_idle_high = true; }},
        {{"--path-loss", "50"}, "the path loss", [](auto& o) { o.radio.path_loss_db = 50; }},
        {{"--no-fast-forward"}, nullptr, [](auto& o) { o.fast_forward = false; }},
        {{"--inject", "at=0.03,bytes=0141"}, nullptr, [](auto& o) { sim::parse_inject("at=0.03,bytes=0141", o.radio); }},
    };
    sim::Board saver;
    saver.load(firmware("duoradio"));
    saver.run_until(20 * kPicosPerMs);
    const sim::Snapshot in_memory = saver.snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.front());
        std::vector<std::string> args = {"--seconds", "0.04", "--load-state", state.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(firmware("duoradio"));
        const auto r = run(args);
        sim::BoardOptions o;
        c.make(o);
        sim::Board board(o);
        board.load(firmware("duoradio"));
        board.run_until(kPicosPerMs);
        const sim::Snapshot before = board.snapshot();
        if (!c.differs) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NO_THROW(board.restore(in_memory));
            continue;
        }
        const std::string why = std::string("the state was saved by a board made otherwise (") + c.differs + ")";
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.err.ends_with(".state: " + why + "\n")) << r.err;
        for (const sim::Snapshot& s : {in_memory, sim::Snapshot::load(state.string())}) {
            try {
                board.restore(s);
                ADD_FAILURE() << "restored";
            } catch (const sim::SnapshotError& e) {
                EXPECT_EQ(e.what(), why);
            }
            EXPECT_EQ(board.snapshot().state(), before.state());
        }
    }
}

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
        EXPECT_EQ(err, sim::shown_line("duoradio-sim: " + path + ": not a regular file") + "\n");  // a long TMPDIR shortened
        EXPECT_THROW(sim::Snapshot::load(path), sim::SnapshotError);
    }
}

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
