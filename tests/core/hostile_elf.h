// Crafted ELF files for the loader's tests and the hostile-image report: a small builder
// and the table of hostile images with the reason each must be rejected for.
#pragma once
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace hostile_elf {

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
    std::vector<std::uint8_t> bytes() const;

    static void put16(std::vector<std::uint8_t>& f, std::size_t o, std::uint16_t v);
    static void put32(std::vector<std::uint8_t>& f, std::size_t o, std::uint32_t v);
};

// 64 bytes of flash: SP at the top of SRAM, reset at 0x08000008, where `b .` spins.
Elf spin();

// spin() with a symbol table of `names` (a string table that starts with a NUL) and one
// symbol per name offset in `offsets`, the k-th a global function at 0x08000008 + 2k.
Elf with_symbols(const std::string& names, const std::vector<std::uint32_t>& offsets);

struct Hostile {
    const char* name;
    std::function<std::vector<std::uint8_t>()> bytes;
    const char* message;  // in the loader's error
};
inline void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

const std::vector<Hostile>& hostile_images();

}  // namespace hostile_elf
