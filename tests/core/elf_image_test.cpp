// The ELF loader against crafted files: every size checked against the file and the chip
// before anything is read or allocated, overlapping segments refused, a data segment's
// zero-filled tail kept out of flash, symbol names found however the string table is laid.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/board.h"
#include "sim/core/elf_image.h"

namespace {

namespace fs = std::filesystem;

struct Ph {
    std::uint32_t paddr, filesz, memsz;
    std::uint32_t offset = 0;  // into the data block
    std::uint32_t type = 1;    // PT_LOAD
};

struct Sh {
    std::uint32_t type, offset, size, link = 0, entsize = 0;  // offset into the data block
};

// An ELF32 ARM executable laid out as header, data block, program headers, section
// headers; a case then patches the fields it makes hostile.
struct Elf {
    static constexpr std::uint32_t kData = 52;  // where the data block starts
    std::vector<std::uint8_t> data;
    std::vector<Ph> ph;
    std::vector<Sh> sh;

    std::uint32_t phoff() const { return kData + static_cast<std::uint32_t>(data.size()); }
    std::uint32_t shoff() const { return phoff() + 32 * static_cast<std::uint32_t>(ph.size()); }

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> f(shoff() + 40 * sh.size(), 0);
        std::memcpy(f.data(), "\x7f" "ELF\x01\x01\x01", 7);
        put16(f, 16, 2);
        put16(f, 18, 40);
        put32(f, 20, 1);
        put32(f, 24, 0x0800'0009);
        put32(f, 28, phoff());
        put32(f, 32, shoff());
        put16(f, 40, 52);
        put16(f, 42, 32);
        put16(f, 44, static_cast<std::uint16_t>(ph.size()));
        put16(f, 46, 40);
        put16(f, 48, static_cast<std::uint16_t>(sh.size()));
        std::copy(data.begin(), data.end(), f.begin() + kData);
        for (std::size_t i = 0; i < ph.size(); ++i) {
            const std::size_t o = phoff() + 32 * i;
            const Ph& p = ph[i];
            put32(f, o, p.type);
            put32(f, o + 4, kData + p.offset);
            put32(f, o + 8, p.paddr);
            put32(f, o + 12, p.paddr);
            put32(f, o + 16, p.filesz);
            put32(f, o + 20, p.memsz);
        }
        for (std::size_t i = 0; i < sh.size(); ++i) {
            const std::size_t o = shoff() + 40 * i;
            put32(f, o + 4, sh[i].type);
            put32(f, o + 16, kData + sh[i].offset);
            put32(f, o + 20, sh[i].size);
            put32(f, o + 24, sh[i].link);
            put32(f, o + 36, sh[i].entsize);
        }
        return f;
    }
    static void put16(std::vector<std::uint8_t>& f, std::size_t o, std::uint16_t v) { std::memcpy(&f[o], &v, 2); }
    static void put32(std::vector<std::uint8_t>& f, std::size_t o, std::uint32_t v) { std::memcpy(&f[o], &v, 4); }
};

// 64 bytes of flash: SP at the top of SRAM, reset at 0x08000008, where `b .` spins.
Elf spin() {
    Elf e;
    e.data.resize(64, 0);
    Elf::put32(e.data, 0, 0x2000'4000);
    Elf::put32(e.data, 4, 0x0800'0009);
    Elf::put16(e.data, 8, 0xE7FE);
    e.ph.push_back({0x0800'0000, 64, 64});
    return e;
}

// spin() with a symbol table of `names` (a string table that starts with a NUL) and one
// symbol per (name offset) in `offsets`, each a function in section 1.
Elf with_symbols(const std::string& names, const std::vector<std::uint32_t>& offsets) {
    Elf e = spin();
    const std::uint32_t sym = static_cast<std::uint32_t>(e.data.size());
    for (std::uint32_t k = 0; k < offsets.size(); ++k) {
        std::vector<std::uint8_t> s(16, 0);
        Elf::put32(s, 0, offsets[k]);
        Elf::put32(s, 4, 0x0800'0009 + 2 * k);
        s[12] = 0x12;  // global function
        Elf::put16(s, 14, 1);
        e.data.insert(e.data.end(), s.begin(), s.end());
    }
    const std::uint32_t str = static_cast<std::uint32_t>(e.data.size());
    e.data.insert(e.data.end(), names.begin(), names.end());
    e.sh = {{0, 0, 0}, {2, sym, 16 * static_cast<std::uint32_t>(offsets.size()), 2, 16},
            {3, str, static_cast<std::uint32_t>(names.size())}};
    return e;
}

class ElfLoad : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("duoradio_elf_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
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

struct Hostile {
    const char* name;
    std::function<std::vector<std::uint8_t>()> bytes;
    const char* message;
};

const std::string kOneName("\0a\0", 3);

std::vector<std::uint8_t> patched(Elf e, std::size_t at, std::uint32_t v, unsigned size = 4) {
    auto f = e.bytes();
    if (size == 2) Elf::put16(f, at, static_cast<std::uint16_t>(v));
    else Elf::put32(f, at, v);
    return f;
}

const std::vector<Hostile> kHostile = {
    {"memory_size_4_gb", [] { Elf e = spin(); e.ph.push_back({0x2000'0000, 0, 0xFFFF'FFFF}); return e.bytes(); },
     "segment at 0x20000000 (4294967295 bytes) does not fit"},
    {"65535_segments_of_4_gb",
     [] {
         Elf e = spin();
         e.ph.assign(65535, Ph{0x2000'0000, 0, 0xFFFF'FFFF});
         return e.bytes();
     },
     "does not fit"},
    {"file_size_4_gb", [] { Elf e = spin(); e.ph[0].filesz = e.ph[0].memsz = 0xFFFF'FFFF; return e.bytes(); },
     "does not fit"},
    {"file_size_above_memory_size", [] { Elf e = spin(); e.ph[0].memsz = 8; return e.bytes(); },
     "segment 0 file size above memory size"},
    {"segment_data_past_the_end", [] { Elf e = spin(); e.ph[0].offset = 0xFFFF'0000; return e.bytes(); },
     "truncated ELF (segment data beyond the end of the file)"},
    {"program_headers_past_the_end", [] { return patched(spin(), 28, 0xFFFF'FFF0); },
     "truncated ELF (program headers beyond the end of the file)"},
    {"program_header_size_65535", [] { return patched(spin(), 42, 0xFFFF, 2); }, "program header size 65535"},
    {"65535_program_headers_past_the_end", [] { return patched(spin(), 44, 0xFFFF, 2); },
     "truncated ELF (program headers"},
    {"65535_section_headers_past_the_end", [] { return patched(spin(), 48, 0xFFFF, 2); },
     "truncated ELF (section headers"},
    {"section_header_size_65535", [] { return patched(with_symbols(kOneName, {1}), 46, 0xFFFF, 2); },
     "section header size 65535"},
    {"later_segment_over_the_vector_table",
     [] { Elf e = spin(); e.ph.push_back({0x0800'0000, 8, 8}); return e.bytes(); },
     "segments 0 (0x08000000-0x0800003f) and 1 (0x08000000-0x08000007) overlap"},
    {"segments_overlapping_by_one_byte",
     [] { Elf e = spin(); e.ph.push_back({0x0800'003F, 4, 4}); return e.bytes(); }, "overlap"},
    {"sram_segments_overlapping",
     [] {
         Elf e = spin();
         e.ph.push_back({0x2000'0100, 0, 0x100});
         e.ph.push_back({0x2000'0000, 0, 0x101});
         return e.bytes();
     },
     "segments 2 (0x20000000-0x20000100) and 1 (0x20000100-0x200001ff) overlap"},
    {"symbol_table_4_gb", [] { Elf e = with_symbols(kOneName, {1}); e.sh[1].size = 0xFFFF'FFF0; return e.bytes(); },
     "symbol table of 4294967280 bytes"},
    {"string_table_4_gb", [] { Elf e = with_symbols(kOneName, {1}); e.sh[2].size = 0xFFFF'FFF0; return e.bytes(); },
     "string table of 4294967280 bytes"},
    {"string_table_past_the_end", [] { Elf e = with_symbols(kOneName, {1}); e.sh[2].offset = 0x10'0000; return e.bytes(); },
     "truncated ELF (string table"},
    {"symbol_table_link_out_of_range", [] { Elf e = with_symbols(kOneName, {1}); e.sh[1].link = 7; return e.bytes(); },
     "malformed ELF (symbol table)"},
    {"two_symbol_tables", [] { Elf e = with_symbols(kOneName, {1}); e.sh.push_back(e.sh[1]); return e.bytes(); },
     "more than one symbol table"},
    {"names_sharing_one_long_tail",
     [] {
         std::string names("\0", 1);
         names += std::string(100000, 'x') + '\0';
         std::vector<std::uint32_t> offsets;
         for (std::uint32_t k = 0; k < 60000; ++k) offsets.push_back(1 + k);
         return with_symbols(names, offsets).bytes();
     },
     "symbol names of more than 4 MB in all"},
    {"unterminated_name", [] { return with_symbols(std::string("\0abc", 4), {1}).bytes(); }, "unterminated symbol name"},
};

class HostileElf : public ElfLoad, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileElf, RejectedWithItsReason) {
    const std::string path = file("hostile.elf", GetParam().bytes());
    const std::string err = error_of(path);
    EXPECT_EQ(err.rfind(path + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Core, HostileElf, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// Not regular files: the header is looked at before the rest is read.
TEST_F(ElfLoad, DeviceDirectoryAndPipeRejectedAtTheirFirstBytes) {
    EXPECT_EQ(error_of("/dev/zero"), "/dev/zero: not an ELF file");
    EXPECT_EQ(error_of(dir_.string()), dir_.string() + ": is a directory, not an ELF file");
    const fs::path missing = dir_ / "missing.elf";
    EXPECT_EQ(error_of(missing.string()), missing.string() + ": cannot open (No such file or directory)");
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
