/*
 * Builds 32-bit ARM ELF files in memory, sound ones and deliberately broken ones, for the loader's
 * tests. An image starts as spin(), may gain symbol and string tables in with_symbols(), and
 * becomes a file in Elf::bytes(). The rows at the end spoil such an image either in its fields
 * before bytes() runs or in the finished file through patched(), and pair it with text the
 * loader's error must contain. Nothing here validates sizes or offsets, so contradictory values
 * reach the loader as written.
 */
#include "tests/core/hostile_elf.h"

#include <algorithm>
#include <cstring>

namespace hostile_elf {

// The section headers go last and set the file's length. Header fields not written below stay
// zero.
std::vector<std::uint8_t> Elf::bytes() const {
    std::vector<std::uint8_t> f(shoff() + 40 * sh.size(), 0);
    std::memcpy(f.data(), "\x7f" "ELF\x01\x01\x01", 7);
    put16(f, 16, 2);
    put16(f, 18, 40);
    put32(f, 20, 1);
    // Bit 0 marks Thumb code: the entry instruction itself is at 0x08000008.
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
        // Segment offsets count from the start of data, not of the file, so a row need not know
        // the header layout; sections follow the same rule.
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

// Copies in host byte order, which must be little-endian to match the header. The caller makes
// sure that the bytes at o exist.
void Elf::put16(std::vector<std::uint8_t>& f, std::size_t o, std::uint16_t v) { std::memcpy(&f[o], &v, 2); }
void Elf::put32(std::vector<std::uint8_t>& f, std::size_t o, std::uint32_t v) { std::memcpy(&f[o], &v, 4); }

Elf spin() {
    Elf e;
    e.data.resize(64, 0);
    // The vector table: the initial stack pointer is the end of the 16 KB SRAM, then comes the
    // reset vector with its Thumb bit.
    Elf::put32(e.data, 0, 0x2000'4000);
    Elf::put32(e.data, 4, 0x0800'0009);
    // A Thumb branch to itself.
    Elf::put16(e.data, 8, 0xE7FE);
    e.ph.push_back({0x0800'0000, 64, 64});
    return e;
}

// Symbol k has the value 0x08000009 + 2k, so the third (k = 2) is a function at 0x0800000C once
// the Thumb bit is cleared. The table has no leading null entry; the first offset is already a
// real symbol.
Elf with_symbols(const std::string& names, const std::vector<std::uint32_t>& offsets) {
    Elf e = spin();
    const std::uint32_t sym = static_cast<std::uint32_t>(e.data.size());
    for (std::uint32_t k = 0; k < offsets.size(); ++k) {
        std::vector<std::uint8_t> s(16, 0);
        Elf::put32(s, 0, offsets[k]);
        Elf::put32(s, 4, 0x0800'0009 + 2 * k);
        s[12] = 0x12;  // global function
        // Any section index but zero makes the symbol a defined one.
        Elf::put16(s, 14, 1);
        e.data.insert(e.data.end(), s.begin(), s.end());
    }
    const std::uint32_t str = static_cast<std::uint32_t>(e.data.size());
    e.data.insert(e.data.end(), names.begin(), names.end());
    // The symbol table's link, 2, is the index of the string table in this list, so the order
    // matters.
    e.sh = {{0, 0, 0}, {2, sym, 16 * static_cast<std::uint32_t>(offsets.size()), 2, 16},
            {3, str, static_cast<std::uint32_t>(names.size())}};
    return e;
}

namespace {

// The explicit length keeps the leading NUL from ending the string; the name "a" is at offset 1.
const std::string kOneName("\0a\0", 3);

// Overwrites a field after serialising, for values that bytes() derives itself. Writing 0xFFFF at
// 44, for instance, claims 65535 program headers where the file has one.
std::vector<std::uint8_t> patched(Elf e, std::size_t at, std::uint32_t v, unsigned size = 4) {
    auto f = e.bytes();
    if (size == 2) Elf::put16(f, at, static_cast<std::uint16_t>(v));
    else Elf::put32(f, at, v);
    return f;
}

}  // namespace

const std::vector<Hostile>& hostile_images() {
    static const std::vector<Hostile> table = {
    {"memory_size_4_gb", [] { Elf e = spin(); e.ph.push_back({0x2000'0000, 0, 0xFFFF'FFFF}); return e.bytes(); },
     "segment at 0x20000000 (4294967295 bytes) does not fit"},
    {"65535_segments_of_4_gb",
     [] {
         // All 65535 headers really are in the file, about 2 MB, so the segment size is what gets
         // refused, not a truncated table.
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
         // The second segment ends at 0x20000100, the first byte of the other. Neither has file
         // bytes, so only memory sizes collide, and the message names the lower address first.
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
         // Name k is 100000 - k characters long, so a file of about 1 MB describes some 4.2 GB of
         // names. The string table's own size gives no hint of that.
         std::string names("\0", 1);
         names += std::string(100000, 'x') + '\0';
         std::vector<std::uint32_t> offsets;
         for (std::uint32_t k = 0; k < 60000; ++k) offsets.push_back(1 + k);
         return with_symbols(names, offsets).bytes();
     },
     "symbol names of more than 4 MB in all"},
    {"unterminated_name", [] { return with_symbols(std::string("\0abc", 4), {1}).bytes(); }, "unterminated symbol name"},
    };
    return table;
}

}  // namespace hostile_elf
