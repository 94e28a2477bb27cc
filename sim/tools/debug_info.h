// An image's debug information as coverage and profiles need it: the source line of each
// instruction (the DWARF line table), the source functions with every place their code
// lies (out of line, cloned, inlined: the DWARF subprograms and inlined subroutines), the
// function symbols, and the code itself (the sections the $t mapping symbols mark as Thumb
// code). Read with elfutils' libdw and libelf.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class DebugInfo {
public:
    // Code: the sections, symbols and instructions alone (what counting needs), without the
    // DWARF's lines and functions (what the reports need).
    enum class Parts { Code, All };
    // Throws ElfError when the file cannot be read as an ELF file.
    static DebugInfo load(const std::string& path, Parts parts = Parts::All);

    const std::string& path() const { return path_; }

    // Source files as the image names them, a leading "./" dropped: the project's images
    // name theirs relative to the source tree ("src/main.cpp"); an absolute path (the
    // toolchain's headers) is outside it.
    const std::vector<std::string>& files() const { return files_; }
    bool in_tree(std::uint32_t file) const { return in_tree_[file]; }

    struct Line {
        std::uint32_t file = 0, line = 0;
        bool operator==(const Line&) const = default;
    };
    // The line of the instruction at addr; none outside the line table's sequences.
    std::optional<Line> line_at(std::uint32_t addr) const;

    // Every instruction of the image's code, in address order (decoded from the start of
    // each stretch the $t mapping symbols mark, up to the next $d or the section's end).
    struct Instruction {
        std::uint32_t addr;
        std::uint16_t hw1, hw2;  // hw2: 0 for a 16-bit instruction
        std::uint8_t size;
    };
    const std::vector<Instruction>& instructions() const { return insns_; }
    // The instruction starting at addr, or null.
    const Instruction* instruction_at(std::uint32_t addr) const;
    // A halfword of the image's code or data (false where no section holds it).
    bool halfword(std::uint32_t addr, std::uint16_t& out) const;

    // A source function and each place its code lies: an out-of-line copy (or a clone of
    // one) or an inlined instance, with its entry and its address ranges [begin, end).
    struct Instance {
        std::uint32_t entry = 0;
        bool inlined = false;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
        bool contains(std::uint32_t addr) const {
            for (const auto& [b, e] : ranges)
                if (addr >= b && addr < e) return true;
            return false;
        }
    };
    struct Function {
        std::string name;  // the linkage name (mangled, as lcov keeps it), or the name
        std::uint32_t file = 0, line = 0;
        std::vector<Instance> instances;
    };
    // Functions with code, in the order of their first instance's entry. Functions the
    // DWARF does not describe (assembly) come from their symbols, at the line of their entry.
    const std::vector<Function>& functions() const { return functions_; }

    // The image's function symbols (bit 0 cleared), by address, names demangled.
    struct Symbol {
        std::uint32_t addr = 0, size = 0;
        std::string name;     // demangled
        std::string linkage;  // as the symbol table has it
    };
    const std::vector<Symbol>& symbols() const { return symbols_; }
    // The function symbol whose range holds addr, or null.
    const Symbol* symbol_at(std::uint32_t addr) const;
    // The index of the symbol that starts at addr, or -1.
    int symbol_starting(std::uint32_t addr) const;

private:
    struct Row {
        std::uint32_t addr;
        std::uint32_t file, line;
        bool end;  // end of a sequence: no line from here
    };
    struct Section {
        std::uint32_t addr;
        std::vector<std::uint8_t> bytes;
        bool code;  // executable
    };
    friend class DebugInfoReader;

    std::string path_;
    std::vector<std::string> files_;
    std::vector<bool> in_tree_;
    std::vector<Row> rows_;  // by address
    std::vector<Section> sections_;
    std::vector<Instruction> insns_;
    std::vector<Function> functions_;
    std::vector<Symbol> symbols_;
};

// "(anonymous namespace)::format(char*)" from "_ZN12_GLOBAL__N_16formatEPc"; a name that is
// not a mangled one as it is.
std::string demangle(const std::string& name);

}  // namespace sim
