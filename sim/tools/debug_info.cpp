// Reading an image's debug information with elfutils: libelf for the sections and the
// symbol table, libdw for the line table and the subprogram and inlined-subroutine DIEs.
#include "sim/tools/debug_info.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "sim/core/elf_image.h"
#include "sim/core/thumb.h"

namespace sim {

// Names without the "_Z" prefix, such as C functions, skip the demangler, which could otherwise
// read a short plain name as a type encoding. A name it rejects comes back unchanged.
std::string demangle(const std::string& name) {
    if (name.rfind("_Z", 0) != 0) return name;
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer that the caller owns, so the deleter has to be
    // std::free, not delete.
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && d ? std::string(d.get()) : name;
}

namespace {

// The code of this chip lies in its 64 KB of flash or 16 KB of SRAM (or their aliases):
// sections anywhere else, or larger than that, are nothing a run can execute.
constexpr std::uint64_t kMaxSection = 1u << 20;
constexpr int kMaxDepth = 64;  // DIE nesting followed (a hostile file could nest without end)

// Closes the descriptor on every way out of load(), its throws included.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// One spelling per path, so that file_id() gives one id to a file named in several ways:
// "././src/a.cpp" and "src/./a.cpp" both become "src/a.cpp". A null path becomes the empty string,
// and ".." parts stay.
std::string normalized(const char* path) {
    std::string p = path ? path : "";
    while (p.rfind("./", 0) == 0) p.erase(0, 2);
    // Erasing two characters at the match leaves the second slash in place: "a/./b" matches at 1
    // and becomes "a/b". Searching again from the start handles runs such as "a/././b".
    for (std::size_t at; (at = p.find("/./")) != std::string::npos;) p.erase(at, 2);
    return p;
}

}  // namespace

// Fills a DebugInfo in three steps whose order matters. read_sections() comes first, because
// in_code() tests the DWARF's addresses against the sections it collects; read_dwarf() then gives
// the rows and functions, and finish_functions() completes these from the symbols and the sorted
// rows. The Elf handle and the DebugInfo belong to the caller and must outlive the reader.
class DebugInfoReader {
public:
    DebugInfoReader(DebugInfo& info, Elf* elf) : d_(info), elf_(elf) {}

    void read_sections() {
        std::size_t shstrndx = 0;
        if (elf_getshdrstrndx(elf_, &shstrndx) != 0) return;
        for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf_, scn)) != nullptr;) {
            GElf_Shdr sh;
            if (!gelf_getshdr(scn, &sh)) continue;
            if (sh.sh_type == SHT_SYMTAB) read_symbols(scn, sh);
            // Only sections that are loaded and have bytes in the file count, so .bss (SHT_NOBITS)
            // and the debug sections drop out. The sum is 64-bit: a section may end exactly at 4
            // GiB but not beyond.
            if (sh.sh_type != SHT_PROGBITS || !(sh.sh_flags & SHF_ALLOC) || sh.sh_size == 0 ||
                sh.sh_size > kMaxSection || sh.sh_addr + sh.sh_size > 0x1'0000'0000ull)
                continue;
            Elf_Data* data = elf_getdata(scn, nullptr);
            // The copy below takes sh_size bytes from d_buf, so the two sizes must agree.
            if (!data || !data->d_buf || data->d_size != sh.sh_size) continue;
            const auto* p = static_cast<const std::uint8_t*>(data->d_buf);
            d_.sections_.push_back({static_cast<std::uint32_t>(sh.sh_addr), std::vector<std::uint8_t>(p, p + sh.sh_size),
                                    (sh.sh_flags & SHF_EXECINSTR) != 0});
        }
        std::sort(d_.sections_.begin(), d_.sections_.end(), [](const auto& a, const auto& b) { return a.addr < b.addr; });
        // code_ holds positions in sections_, so it is built only after the sort, and nothing may
        // reorder sections_ later.
        for (std::size_t i = 0; i < d_.sections_.size(); ++i)
            if (d_.sections_[i].code) code_.push_back(i);
        // Decoding waits for the end of the loop over the sections, since the symbol table with
        // the mapping symbols may follow the code in the file.
        decode_code();
        finish_symbols();
    }

    bool in_code(std::uint64_t addr) const {
        for (std::size_t i : code_) {
            const auto& s = d_.sections_[i];
            if (addr >= s.addr && addr < s.addr + s.bytes.size()) return true;
        }
        return false;
    }

    void read_dwarf() {
        Dwarf* dw = dwarf_begin_elf(elf_, DWARF_C_READ, nullptr);
        if (!dw) return;  // no debug information: no lines, functions from the symbols alone
        // Declared after the null check, so dwarf_end() gets only a handle that was opened. It
        // runs before load() ends the Elf that the handle reads from.
        struct End {
            Dwarf* dw;
            ~End() { dwarf_end(dw); }
        } end{dw};
        Dwarf_CU* cu = nullptr;
        Dwarf_Die cudie, subdie;
        Dwarf_Half version = 0;
        std::uint8_t unit_type = 0;
        // A result other than 0 is the last unit or an error; both end the loop and keep what was
        // read so far.
        while (dwarf_get_units(dw, cu, &cu, &version, &unit_type, &cudie, &subdie) == 0) {
            if (unit_type != DW_UT_compile && unit_type != DW_UT_partial) continue;
            read_lines(&cudie);
            walk(&cudie, 0);
        }
        // By address, a sequence's end before the next one's start, rows at one address in
        // their order (the last is the instruction's).
        std::vector<std::pair<DebugInfo::Row, std::size_t>> order;
        // Each row is paired with its position, because std::sort does not keep equal elements in
        // order.
        order.reserve(d_.rows_.size());
        for (std::size_t i = 0; i < d_.rows_.size(); ++i) order.emplace_back(d_.rows_[i], i);
        // false sorts before true, so !end puts an end row first. If one sequence ends at 0x100
        // and another starts there, the start row comes last, and line_at(0x100) finds it instead
        // of the end.
        std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
            return std::tuple(a.first.addr, !a.first.end, a.second) < std::tuple(b.first.addr, !b.first.end, b.second);
        });
        for (std::size_t i = 0; i < order.size(); ++i) d_.rows_[i] = order[i].first;
    }

    void finish_functions() {
        // Code no subprogram describes (assembly): a function per symbol with a line at its entry.
        for (const auto& s : d_.symbols_) {
            // Only an out-of-line instance counts as a description: a symbol whose entry lies just
            // in inlined code still gets a function. The search also sees functions added earlier
            // in this loop, so a symbol inside the range of one already added gets none of its
            // own.
            bool described = false;
            for (const auto& f : d_.functions_)
                for (const auto& in : f.instances) described = described || (!in.inlined && in.contains(s.addr));
            if (described || s.size == 0) continue;
            const auto line = d_.line_at(s.addr);
            if (!line) continue;
            // The linkage name, as add_instance() prefers it too, keeps names alike whichever way
            // a function was found.
            DebugInfo::Function f{s.linkage, line->file, line->line, {}};
            f.instances.push_back({s.addr, false, {{s.addr, s.addr + s.size}}});
            d_.functions_.push_back(std::move(f));
        }
        // Instances are sorted first because the order of the functions rests on their front
        // instance. front() needs at least one, which holds as both places that add a function add
        // an instance with it.
        for (auto& f : d_.functions_)
            std::sort(f.instances.begin(), f.instances.end(),
                      [](const auto& a, const auto& b) { return a.entry < b.entry; });
        // This reorders functions_, so the indices in by_origin_ no longer fit afterwards; no
        // instance may be added after it.
        std::stable_sort(d_.functions_.begin(), d_.functions_.end(), [](const auto& a, const auto& b) {
            return a.instances.front().entry < b.instances.front().entry;
        });
    }

private:
    // The binding is needed only to choose among symbols at one address, so it stays out of the
    // public Symbol.
    struct RawSymbol {
        DebugInfo::Symbol s;
        bool weak;
    };

    void read_symbols(Elf_Scn* scn, const GElf_Shdr& sh) {
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || sh.sh_entsize == 0) return;
        const std::size_t n = sh.sh_size / sh.sh_entsize;
        for (std::size_t i = 0; i < n; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(i), &sym)) break;
            const char* name = elf_strptr(elf_, sh.sh_link, sym.st_name);
            if (!name || sym.st_value > 0xFFFF'FFFFull) continue;
            const auto addr = static_cast<std::uint32_t>(sym.st_value);
            // A Thumb function's symbol has bit 0 set; it is cleared here, so 0x08000101 is kept
            // as 0x08000100, the address of its first instruction.
            if (GELF_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_size > 0 && sym.st_size <= kMaxSection)
                raw_.push_back({{addr & ~1u, static_cast<std::uint32_t>(sym.st_size), demangle(name), name},
                                GELF_ST_BIND(sym.st_info) == STB_WEAK});
            // Matches "$t" and "$t.12" but not "$total". The tests run left to right, so name[2]
            // is read only once name[1] is known not to be the terminator.
            if (name[0] == '$' && (name[1] == 't' || name[1] == 'd' || name[1] == 'a') &&
                (name[2] == '\0' || name[2] == '.'))
                mapping_.emplace_back(addr, name[1] == 't');
        }
    }

    // One symbol per address: a strong one before the weak aliases (the vector table's
    // handlers are weak aliases of Default_Handler), then by name.
    void finish_symbols() {
        std::sort(raw_.begin(), raw_.end(), [](const RawSymbol& a, const RawSymbol& b) {
            if (a.s.addr != b.s.addr) return a.s.addr < b.s.addr;
            if (a.weak != b.weak) return !a.weak;
            return a.s.name < b.s.name;
        });
        // The first symbol of each address wins. The result is sorted without duplicate addresses,
        // as the binary searches in symbol_at() and symbol_starting() need it.
        for (const auto& r : raw_)
            if (d_.symbols_.empty() || d_.symbols_.back().addr != r.s.addr) d_.symbols_.push_back(r.s);
    }

    // Linear decoding from each $t to the next mapping symbol or the section's end (a
    // section without mapping symbols is all code).
    void decode_code() {
        std::sort(mapping_.begin(), mapping_.end());
        for (std::size_t i : code_) {
            const auto& s = d_.sections_[i];
            const std::uint64_t lo = s.addr, hi = lo + s.bytes.size();
            std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
            // Tells a section without mapping symbols, decoded whole, from one that has only $d or
            // $a, where nothing is decoded.
            bool any = false;
            for (std::size_t m = 0; m < mapping_.size(); ++m) {
                const auto [at, thumb] = mapping_[m];
                if (at < lo || at >= hi) continue;
                any = true;
                if (!thumb) continue;
                std::uint64_t to = hi;
                // Looks for a strictly higher address, so another symbol at the same place does
                // not make an empty run. With $t at 0x08000000 and $d at 0x080000F0, the run is
                // [0x08000000, 0x080000F0).
                for (std::size_t k = m + 1; k < mapping_.size(); ++k)
                    if (mapping_[k].first > at) {
                        to = std::min<std::uint64_t>(hi, mapping_[k].first);
                        break;
                    }
                runs.emplace_back(at, to);
            }
            if (!any) runs.emplace_back(lo, hi);
            for (const auto& [from, to] : runs) {
                for (std::uint64_t a = from & ~1ull; a + 2 <= to;) {
                    const std::size_t off = a - lo;
                    // Halfwords are little-endian: the bytes 00 BF give 0xBF00.
                    const std::uint16_t h1 = static_cast<std::uint16_t>(s.bytes[off] | s.bytes[off + 1] << 8);
                    const bool wide = thumb::is_32bit(h1);
                    // A 32-bit instruction whose second half would lie past the run is dropped,
                    // and the run ends there.
                    if (wide && a + 4 > to) break;
                    const std::uint16_t h2 =
                        wide ? static_cast<std::uint16_t>(s.bytes[off + 2] | s.bytes[off + 3] << 8) : 0;
                    d_.insns_.push_back({static_cast<std::uint32_t>(a), h1, h2, static_cast<std::uint8_t>(wide ? 4 : 2)});
                    a += wide ? 4 : 2;
                }
            }
        }
        std::sort(d_.insns_.begin(), d_.insns_.end(), [](const auto& a, const auto& b) { return a.addr < b.addr; });
        // Two $t symbols at one address give the same run twice; one copy of each instruction
        // stays, so instruction_at() has a single answer.
        d_.insns_.erase(std::unique(d_.insns_.begin(), d_.insns_.end(),
                                    [](const auto& a, const auto& b) { return a.addr == b.addr; }),
                        d_.insns_.end());
    }

    // An id is the index into both files_ and in_tree_, which must grow together. The size is
    // taken before the push, so the first path gets 0 and the next new one 1.
    std::uint32_t file_id(const char* path) {
        const std::string p = normalized(path);
        auto [it, added] = file_ids_.try_emplace(p, static_cast<std::uint32_t>(d_.files_.size()));
        if (added) {
            d_.files_.push_back(p);
            // Relative, and not above the tree (newlib's sources name theirs "../../newlib/...").
            d_.in_tree_.push_back(!p.empty() && p[0] != '/' && p[0] != '<' && p != "???" && p.rfind("../", 0) != 0);
        }
        return it->second;
    }

    void read_lines(Dwarf_Die* cudie) {
        Dwarf_Lines* lines = nullptr;
        std::size_t n = 0;
        if (dwarf_getsrclines(cudie, &lines, &n) != 0) return;
        bool keep = false;  // the sequence starts in code (not a discarded section's, at 0)
        bool starting = true;
        const char* last_src = nullptr;
        std::uint32_t last_id = 0;
        for (std::size_t i = 0; i < n; ++i) {
            Dwarf_Line* l = dwarf_onesrcline(lines, i);
            Dwarf_Addr addr = 0;
            int lineno = 0;
            bool end = false;
            if (!l || dwarf_lineaddr(l, &addr) != 0 || dwarf_lineno(l, &lineno) != 0 ||
                dwarf_lineendsequence(l, &end) != 0)
                continue;
            // Tested at the sequence's first row only: its end row lies one past the last byte,
            // which may be outside the section, and would be lost if each row were tested.
            if (starting) keep = in_code(addr);
            // Must come before the skip below, so that the end of a dropped sequence still marks
            // the next row as a start.
            starting = end;
            if (!keep || addr > 0xFFFF'FFFFull) continue;
            // libdw gives each file of a unit as one string: its id looked up once.
            const char* src = dwarf_linesrc(l, nullptr, nullptr);
            if (src != last_src) {
                last_src = src;
                last_id = src ? file_id(src) : file_id("???");
            }
            d_.rows_.push_back({static_cast<std::uint32_t>(addr), last_id, static_cast<std::uint32_t>(std::max(lineno, 0)), end});
        }
    }

    // Goes through the whole tree and not just the top level, since subprograms may lie in
    // namespaces or classes, and inlined subroutines in subprograms, lexical blocks or one
    // another.
    void walk(Dwarf_Die* die, int depth) {
        if (depth >= kMaxDepth) return;
        Dwarf_Die child;
        if (dwarf_child(die, &child) != 0) return;
        do {
            const int tag = dwarf_tag(&child);
            if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) add_instance(&child, tag != DW_TAG_subprogram);
            if (dwarf_haschildren(&child) > 0) walk(&child, depth + 1);
        } while (dwarf_siblingof(&child, &child) == 0);
    }

    void add_instance(Dwarf_Die* die, bool inlined) {
        DebugInfo::Instance in;
        in.inlined = inlined;
        // The assembler gives a Thumb function's addresses with the Thumb bit, as its symbol.
        Dwarf_Addr base = 0, start = 0, end = 0;
        // dwarf_ranges() covers both a single low/high pair and a range list; it returns 0 after
        // the last range and a negative value on error, and either ends the loop. Clearing the
        // Thumb bit turns [0x08000101, 0x08000121) into [0x08000100, 0x08000120).
        for (ptrdiff_t off = 0; (off = dwarf_ranges(die, off, &base, &start, &end)) > 0;)
            if (start < end && in_code(start) && end <= 0x1'0000'0000ull)
                in.ranges.emplace_back(static_cast<std::uint32_t>(start) & ~1u, static_cast<std::uint32_t>(end) & ~1u);
        // Declarations, abstract descriptions and functions whose section was discarded have no
        // range in code, so they end here.
        if (in.ranges.empty()) return;
        Dwarf_Addr entry = 0;
        // The DIE's entry address is taken only if it lies in the ranges kept; otherwise the first
        // range's start stands in.
        in.entry = dwarf_entrypc(die, &entry) == 0 && in.contains(static_cast<std::uint32_t>(entry) & ~1u)
                       ? static_cast<std::uint32_t>(entry) & ~1u
                       : in.ranges.front().first;
        // The function it is an instance of: its abstract origin, followed to the end.
        Dwarf_Die origin = *die;
        // An inlined instance or a clone refers to the abstract function, perhaps through several
        // steps. The limit of eight also ends a chain that leads back to itself.
        for (int i = 0; i < 8; ++i) {
            Dwarf_Attribute a;
            Dwarf_Die next;
            if (!dwarf_attr(&origin, DW_AT_abstract_origin, &a) || !dwarf_formref_die(&a, &next)) break;
            origin = next;
        }
        // Instances are grouped by the DIE they lead to, not by name, so equal names at different
        // DIEs stay separate functions.
        const Dwarf_Off key = dwarf_dieoffset(&origin);
        auto it = by_origin_.find(key);
        if (it == by_origin_.end()) {
            DebugInfo::Function f;
            Dwarf_Attribute a;
            const char* name = nullptr;
            // The integrate variant also follows origin and specification references, which finds
            // the name of a member function defined outside its class. Functions without a linkage
            // name, as in C, fall back to DW_AT_name.
            if (dwarf_attr_integrate(&origin, DW_AT_linkage_name, &a) ||
                dwarf_attr_integrate(&origin, DW_AT_MIPS_linkage_name, &a))
                name = dwarf_formstring(&a);
            if (!name && dwarf_attr_integrate(&origin, DW_AT_name, &a)) name = dwarf_formstring(&a);
            if (!name) return;  // nothing to call it
            f.name = name;
            int line = 0;
            const char* file = dwarf_decl_file(&origin);
            if (file && dwarf_decl_line(&origin, &line) == 0 && line > 0) {
                f.file = file_id(file);
                f.line = static_cast<std::uint32_t>(line);
            } else {
                const auto at = d_.line_at(in.entry);
                if (!at) return;
                f.file = at->file;
                f.line = at->line;
            }
            // Stored only when the function is complete, so the early returns above leave no entry
            // without a function. It is an index because functions_ may move its elements as it
            // grows.
            it = by_origin_.emplace(key, d_.functions_.size()).first;
            d_.functions_.push_back(std::move(f));
        }
        d_.functions_[it->second].instances.push_back(std::move(in));
    }

    DebugInfo& d_;
    Elf* elf_;
    std::vector<std::size_t> code_;  // indices of the executable sections
    std::vector<RawSymbol> raw_;
    std::vector<std::pair<std::uint32_t, bool>> mapping_;  // $t (true) and $d/$a mapping symbols
    std::unordered_map<std::string, std::uint32_t> file_ids_;
    // From the offset of the origin DIE to the index in functions_.
    std::unordered_map<Dwarf_Off, std::size_t> by_origin_;
};

DebugInfo DebugInfo::load(const std::string& path, Parts parts) {
    // libelf requires this call before its other functions.
    elf_version(EV_CURRENT);
    // The image's file once more, after the loader had it: opened without waiting (a FIFO
    // whose writer has gone would hold open() for ever) and read only when it is a file.
    const Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (fd.fd < 0) throw ElfError(path + ": cannot open (" + std::strerror(errno) + ")");
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw ElfError(path + ": not a regular file (its debug information is read from the file again)");
    Elf* elf = elf_begin(fd.fd, ELF_C_READ_MMAP, nullptr);
    if (!elf || elf_kind(elf) != ELF_K_ELF) {
        if (elf) elf_end(elf);
        throw ElfError(path + ": not an ELF file");
    }
    // Declared after fd, so the Elf ends before its descriptor is closed. The DebugInfo returned
    // keeps copies of the section bytes and names, and needs neither.
    struct End {
        Elf* e;
        ~End() { elf_end(e); }
    } end{elf};
    DebugInfo d;
    d.path_ = path;
    DebugInfoReader r(d, elf);
    r.read_sections();
    // With Parts::Code the rows, files and functions stay empty, and line_at() finds nothing.
    if (parts == Parts::All) {
        r.read_dwarf();
        r.finish_functions();
    }
    return d;
}

std::optional<DebugInfo::Line> DebugInfo::line_at(std::uint32_t addr) const {
    auto it = std::upper_bound(rows_.begin(), rows_.end(), addr, [](std::uint32_t a, const Row& r) { return a < r.addr; });
    if (it == rows_.begin()) return std::nullopt;
    --it;
    // The nearest row closes a sequence, so addr lies in a gap between sequences or behind the
    // last one.
    if (it->end) return std::nullopt;
    return Line{it->file, it->line};
}

const DebugInfo::Instruction* DebugInfo::instruction_at(std::uint32_t addr) const {
    auto it = std::lower_bound(insns_.begin(), insns_.end(), addr,
                               [](const Instruction& i, std::uint32_t a) { return i.addr < a; });
    // Only an exact start matches; the second half of a 32-bit instruction gives null. The pointer
    // leads into insns_ and lives no longer than this object.
    return it != insns_.end() && it->addr == addr ? &*it : nullptr;
}

bool DebugInfo::halfword(std::uint32_t addr, std::uint16_t& out) const {
    for (const auto& s : sections_)
        if (addr >= s.addr && addr - s.addr + 2 <= s.bytes.size()) {
            // Low byte first: 34 12 reads as 0x1234. When no section matches, out keeps its old
            // value.
            out = static_cast<std::uint16_t>(s.bytes[addr - s.addr] | s.bytes[addr - s.addr + 1] << 8);
            return true;
        }
    return false;
}

const DebugInfo::Symbol* DebugInfo::symbol_at(std::uint32_t addr) const {
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), addr,
                               [](std::uint32_t a, const Symbol& s) { return a < s.addr; });
    if (it == symbols_.begin()) return nullptr;
    --it;
    // The distance from the start decides: a symbol at 0x100 of size 0x20 holds 0x11F but not
    // 0x120. Only the nearest symbol at or below addr is tried, so padding between functions gives
    // null.
    return addr - it->addr < it->size ? &*it : nullptr;
}

int DebugInfo::symbol_starting(std::uint32_t addr) const {
    // An exact match on the start, so addr must come with bit 0 clear, as the symbols are stored.
    auto it = std::lower_bound(symbols_.begin(), symbols_.end(), addr,
                               [](const Symbol& s, std::uint32_t a) { return s.addr < a; });
    return it != symbols_.end() && it->addr == addr ? static_cast<int>(it - symbols_.begin()) : -1;
}

}  // namespace sim
