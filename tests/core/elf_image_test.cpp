// The ELF loader against crafted files: every size checked against the file and the chip
// before anything is read or allocated, overlapping segments refused, a data segment's
// zero-filled tail kept out of flash, symbol names found however the string table is laid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/elf_image.h"
#include "tests/core/hostile_elf.h"
#include "tests/test_dir.h"

namespace {

namespace fs = std::filesystem;
using hostile_elf::Elf;
using hostile_elf::spin;
using hostile_elf::with_symbols;

class ElfLoad : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_support::test_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
    static std::string error_of(const std::string& path) {
        try {
            sim::ElfImage::load(path);
        } catch (const sim::ElfError& e) {
            return e.what();
        }
        return "(loaded)";
    }
    fs::path dir_;
};

class HostileElf : public ElfLoad, public ::testing::WithParamInterface<hostile_elf::Hostile> {};

TEST_P(HostileElf, RejectedWithItsReason) {
    const std::string path = file("hostile.elf", GetParam().bytes());
    const std::string err = error_of(path);
    EXPECT_EQ(err.rfind(path + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Core, HostileElf, ::testing::ValuesIn(hostile_elf::hostile_images()),
                         [](const auto& info) { return std::string(info.param.name); });

// Not regular files: the header is looked at before the rest is read, and nothing waits
// for a writer that is not there. Each load runs with a deadline; one that waits is
// freed by opening its FIFO for writing.
TEST_F(ElfLoad, DevicesDirectoriesAndFifosRejectedAtOnce) {
    const std::string image = std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf";
    std::ifstream in(image, std::ios::binary);
    const std::vector<std::uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(elf.size(), 1000u);
    const fs::path missing = dir_ / "missing.elf";
    const struct {
        const char* name;
        std::string path;
        int writer;  // a FIFO's writer: -1 none, else the bytes of the image it writes (0: opens and closes)
        const char* error;  // nullptr: loads
    } cases[] = {
        {"zeros", "/dev/zero", -1, "/dev/zero: not an ELF file"},
        {"directory", dir_.string(), -1, "is a directory, not an ELF file"},
        {"missing", missing.string(), -1, "cannot open (No such file or directory)"},
        {"FIFO without a writer", (dir_ / "fifo1").string(), -1, "a FIFO with nothing written to it"},
        {"FIFO whose writer writes nothing", (dir_ / "fifo2").string(), 0, "a FIFO with nothing written to it"},
        {"FIFO with the image in pieces", (dir_ / "fifo3").string(), static_cast<int>(elf.size()), nullptr},
        {"FIFO with half the image", (dir_ / "fifo4").string(), static_cast<int>(elf.size() / 2), "truncated ELF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool fifo = c.path.find("fifo") != std::string::npos;
        if (fifo) {
            ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
        }
        // The writer has the FIFO open before the load starts (a reader held open meanwhile
        // lets its open() return at once), as a program started before the simulator has.
        std::thread writer;
        int hold = -1;
        if (c.writer >= 0) {
            hold = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK);
            std::promise<void> opened;
            writer = std::thread([&] {
                const int fd = ::open(c.path.c_str(), O_WRONLY);
                opened.set_value();
                for (int at = 0; fd >= 0 && at < c.writer; at += 700) {
                    if (::write(fd, elf.data() + at, static_cast<std::size_t>(std::min(700, c.writer - at))) < 0) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (fd >= 0) ::close(fd);
            });
            opened.get_future().wait();
        }
        auto load = std::async(std::launch::async, [&] { return error_of(c.path); });
        const bool done = load.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(done) << "the load waited";
        if (!done && fifo) ::close(::open(c.path.c_str(), O_WRONLY | O_NONBLOCK));
        const std::string err = load.get();
        if (writer.joinable()) writer.join();
        if (hold >= 0) ::close(hold);
        EXPECT_EQ(c.error ? err.find(c.error) != std::string::npos : err == "(loaded)", true) << err;
    }
}

// A data segment: its initial values in flash, its .bss only in SRAM (the start-up code
// copies and clears it). Flash past the file bytes stays erased, and a .bss larger than
// the flash left does not stop the image.
TEST_F(ElfLoad, DataSegmentPlacesOnlyItsFileBytesInFlash) {
    Elf e = spin();
    e.data.insert(e.data.end(), {1, 2, 3, 4});
    e.ph.push_back({0x0800'0040, 4, 0x20, 64});
    const sim::ElfImage img = sim::ElfImage::load(file("data.elf", e.bytes()));
    ASSERT_EQ(img.segments().size(), 2u);
    EXPECT_EQ(img.segments()[1].bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    sim::Board board;
    board.load(img);
    EXPECT_EQ(board.read32(0x0800'0040), 0x0403'0201u);
    EXPECT_EQ(board.read32(0x0800'0044), 0xFFFF'FFFFu);

    Elf at_end = spin();
    at_end.data.insert(at_end.data.end(), {1, 2, 3, 4});
    at_end.ph.push_back({0x0800'FFFC, 4, 0x1000, 64});
    const sim::ElfImage img2 = sim::ElfImage::load(file("data_at_end.elf", at_end.bytes()));
    sim::Board board2;
    board2.load(img2);
    EXPECT_EQ(board2.read32(0x0800'FFFC), 0x0403'0201u);
}

// In SRAM the memory size counts: the file bytes, then zeros.
TEST_F(ElfLoad, SramSegmentIsZeroFilledToItsMemorySize) {
    Elf e = spin();
    e.data.insert(e.data.end(), {9, 8});
    e.ph.push_back({0x2000'0010, 2, 6, 64});
    const sim::ElfImage img = sim::ElfImage::load(file("sram.elf", e.bytes()));
    ASSERT_EQ(img.segments().size(), 2u);
    EXPECT_EQ(img.segments()[1].bytes, (std::vector<std::uint8_t>{9, 8, 0, 0, 0, 0}));
    Elf big = spin();
    big.ph.push_back({0x2000'0000, 0, 16 * 1024 + 1});
    EXPECT_NE(error_of(file("sram_big.elf", big.bytes())).find("(16385 bytes) does not fit"), std::string::npos);
}

// Names that share a tail end at their own NUL; names that share one long tail are each
// as long as it.
TEST_F(ElfLoad, SymbolNamesEndAtTheirOwnNul) {
    std::string names("\0main\0", 6);
    const std::uint32_t tail = static_cast<std::uint32_t>(names.size());
    names += std::string(100000, 'x') + '\0';
    std::vector<std::uint32_t> offsets = {1, 2, 3};
    for (std::uint32_t k = 0; k < 30; ++k) offsets.push_back(tail + k);
    const sim::ElfImage img = sim::ElfImage::load(file("names.elf", with_symbols(names, offsets).bytes()));
    ASSERT_TRUE(img.find("main").has_value());
    EXPECT_EQ(img.find("main")->address, 0x0800'0008u);
    ASSERT_TRUE(img.find("in").has_value());
    EXPECT_EQ(img.find("in")->address, 0x0800'000Cu);
    EXPECT_FALSE(img.find("n").has_value());
    EXPECT_FALSE(img.find("ma").has_value());
    EXPECT_TRUE(img.find(std::string(100000, 'x')).has_value());
    EXPECT_TRUE(img.find(std::string(99971, 'x')).has_value());
    EXPECT_FALSE(img.find(std::string(99970, 'x')).has_value());
    const sim::ElfImage copy = img;  // the names live as long as any copy
    EXPECT_EQ(copy.symbol("main").address, 0x0800'0008u);
}

}  // namespace
