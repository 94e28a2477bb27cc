#include "sim/core/elf_image.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {
namespace {

constexpr std::uint16_t kEtExec = 2, kEmArm = 40;
constexpr std::uint32_t kPtLoad = 1, kShtSymtab = 2;
constexpr unsigned kSttObject = 1, kSttFunc = 2, kStbLocal = 0;

class Reader {
public:
    Reader(const std::vector<std::uint8_t>& f, const std::string& name) : f_(f), name_(name) {}

    std::uint16_t u16(std::uint64_t off) const {
        need(off, 2, "header");
        return static_cast<std::uint16_t>(f_[off] | f_[off + 1] << 8);
    }
    std::uint32_t u32(std::uint64_t off) const {
        need(off, 4, "header");
        return f_[off] | f_[off + 1] << 8 | f_[off + 2] << 16 | static_cast<std::uint32_t>(f_[off + 3]) << 24;
    }
    void need(std::uint64_t off, std::uint64_t n, const char* what) const {
        if (off > f_.size() || n > f_.size() - off) fail(std::string("truncated ELF (") + what + " beyond the end of the file)");
    }
    [[noreturn]] void fail(const std::string& why) const { throw ElfError(name_ + ": " + why); }
    const std::vector<std::uint8_t>& bytes() const { return f_; }

private:
    const std::vector<std::uint8_t>& f_;
    const std::string& name_;
};

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ElfError(path + ": cannot open (" + std::strerror(errno) + ")");
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw ElfError(path + ": read error");
    return parse(file, path);
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& f, const std::string& name) {
    Reader r(f, name);
    if (f.size() < 4 || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0) r.fail("not an ELF file");
    if (f.size() < 52) r.fail("truncated ELF (header beyond the end of the file)");
    if (f[4] != 1) r.fail("not a 32-bit ELF");
    if (f[5] != 1) r.fail("not a little-endian ELF");
    if (r.u16(18) != kEmArm) r.fail("not an ARM ELF (machine " + std::to_string(r.u16(18)) + ")");
    if (r.u16(16) != kEtExec) r.fail("not an executable ELF (type " + std::to_string(r.u16(16)) + ")");

    ElfImage img;
    img.name_ = name;
    img.entry_ = r.u32(24);
    const std::uint32_t phoff = r.u32(28), shoff = r.u32(32);
    const std::uint16_t phentsize = r.u16(42), phnum = r.u16(44), shentsize = r.u16(46), shnum = r.u16(48);

    if (phnum != 0 && phentsize < 32) r.fail("malformed ELF (program header size " + std::to_string(phentsize) + ")");
    r.need(phoff, std::uint64_t{phentsize} * phnum, "program headers");
    for (unsigned i = 0; i < phnum; ++i) {
        const std::uint64_t ph = phoff + std::uint64_t{i} * phentsize;
        if (r.u32(ph) != kPtLoad) continue;
        const std::uint32_t offset = r.u32(ph + 4), paddr = r.u32(ph + 12), filesz = r.u32(ph + 16),
                            memsz = r.u32(ph + 20);
        if (memsz == 0) continue;
        if (filesz > memsz) r.fail("malformed ELF (segment " + std::to_string(i) + " file size above memory size)");
        r.need(offset, filesz, "segment data");
        ElfSegment seg;
        seg.address = paddr;
        seg.bytes.assign(f.begin() + offset, f.begin() + offset + filesz);
        seg.bytes.resize(memsz, 0);
        img.segments_.push_back(std::move(seg));
    }
    if (img.segments_.empty()) r.fail("no loadable segment");

    if (shnum != 0 && shentsize < 40) r.fail("malformed ELF (section header size " + std::to_string(shentsize) + ")");
    r.need(shoff, std::uint64_t{shentsize} * shnum, "section headers");
    for (unsigned i = 0; i < shnum; ++i) {
        const std::uint64_t sh = shoff + std::uint64_t{i} * shentsize;
        if (r.u32(sh + 4) != kShtSymtab) continue;
        const std::uint32_t off = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24),
                            entsize = r.u32(sh + 36);
        if (entsize < 16 || link >= shnum) r.fail("malformed ELF (symbol table)");
        r.need(off, size, "symbol table");
        const std::uint64_t strsh = shoff + std::uint64_t{link} * shentsize;
        const std::uint32_t stroff = r.u32(strsh + 16), strsize = r.u32(strsh + 20);
        r.need(stroff, strsize, "string table");
        for (std::uint64_t s = off; s + entsize <= std::uint64_t{off} + size; s += entsize) {
            const std::uint32_t name_off = r.u32(s), value = r.u32(s + 4), sz = r.u32(s + 8);
            const unsigned info = f[s + 12], type = info & 0xF, bind = info >> 4;
            const std::uint16_t shndx = r.u16(s + 14);
            if (name_off == 0 || name_off >= strsize || shndx == 0) continue;
            const char* start = reinterpret_cast<const char*>(f.data() + stroff + name_off);
            const std::size_t len = strnlen(start, strsize - name_off);
            if (len == strsize - name_off) r.fail("malformed ELF (unterminated symbol name)");
            if (type != kSttFunc && type != kSttObject && type != 0) continue;
            std::string sym(start, len);
            if (sym.starts_with("$")) continue;  // mapping symbols ($t, $d)
            ElfSymbol e{type == kSttFunc ? (value & ~1u) : value, sz, type == kSttFunc};
            auto it = img.symbols_.find(sym);
            // A global wins over file-local symbols of the same name.
            if (it == img.symbols_.end()) img.symbols_.emplace(std::move(sym), e);
            else if (bind != kStbLocal) it->second = e;
        }
    }
    return img;
}

std::optional<ElfSymbol> ElfImage::find(std::string_view symbol) const {
    auto it = symbols_.find(symbol);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
}

ElfSymbol ElfImage::symbol(std::string_view symbol) const {
    if (auto s = find(symbol)) return *s;
    throw ElfError(name_ + ": no symbol " + std::string(symbol));
}

std::string ElfImage::name_at(std::uint32_t addr) const {
    for (const auto& [n, s] : symbols_)
        if (s.function && addr >= s.address && addr < s.address + (s.size ? s.size : 1)) return n;
    return {};
}

}  // namespace sim
