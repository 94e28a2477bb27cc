// ELF32 little-endian ARM executables as the board loads them: the bytes of each
// PT_LOAD segment at its physical address, and the symbol table.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A file that cannot be loaded; what() is one line naming the file and the reason.
class ElfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ElfSymbol {
    std::uint32_t address = 0;  // bit 0 (Thumb) cleared for functions
    std::uint32_t size = 0;
    bool function = false;
};

struct ElfSegment {
    std::uint32_t address = 0;         // physical (load) address
    // The bytes placed there: in flash the file image only (erased flash stays 0xFF past
    // it), in SRAM the file image, then zeros up to the memory size.
    std::vector<std::uint8_t> bytes;
};

class ElfImage {
public:
    // Throws ElfError for a missing file, a directory, a file that is not an ELF32
    // little-endian ARM executable, one whose tables reach beyond the end of the file or
    // past the loader's bounds, a segment that does not fit the chip's flash or SRAM, and
    // segments that overlap. Sizes are checked before anything is read or allocated; a
    // regular file is read only where the headers point.
    static ElfImage load(const std::string& path);
    static ElfImage parse(const std::vector<std::uint8_t>& file, const std::string& name);

    const std::string& name() const { return name_; }
    std::uint32_t entry() const { return entry_; }
    const std::vector<ElfSegment>& segments() const { return segments_; }

    std::optional<ElfSymbol> find(std::string_view symbol) const;
    // Throws ElfError when the image has no such symbol.
    ElfSymbol symbol(std::string_view symbol) const;
    // The symbol whose range holds addr (for reports), or "".
    std::string name_at(std::uint32_t addr) const;

private:
    friend class ElfReader;
    std::string name_;
    std::uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::shared_ptr<const std::string> strings_;  // the string table the names view
    std::map<std::string_view, ElfSymbol, std::less<>> symbols_;
};

}  // namespace sim
