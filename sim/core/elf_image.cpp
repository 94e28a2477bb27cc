#include "sim/core/elf_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/core/fd.h"
#include "sim/core/memory_map.h"
#include "sim/core/shown_value.h"

namespace sim {
namespace {

constexpr std::uint16_t kEtExec = 2, kEmArm = 40;
constexpr std::uint32_t kPtLoad = 1, kShtSymtab = 2;
constexpr unsigned kSttObject = 1, kSttFunc = 2, kStbLocal = 0;
// Sizes of the 32-bit ELF records in the file. Fields are picked out at fixed byte offsets, so
// program and section header entries must have exactly these sizes; a symbol entry may be larger.
constexpr std::size_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;
// Far beyond what a 64 KB part's image carries (some thousand symbols), and what bounds
// the memory a hostile file can make the loader take.
constexpr std::uint32_t kMaxSymtabBytes = 1u << 20, kMaxStrtabBytes = 1u << 20;
// The names of the symbols taken, in all: each is compared as the table is sorted.
constexpr std::uint64_t kMaxNameBytes = 4u << 20;
// Input that is not a regular file (a pipe, a device) is read into memory up to this.
constexpr std::size_t kMaxStreamBytes = 8u << 20;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before its shift, because 0x80 or more shifted by 24 does
// not fit a signed int.
std::uint32_t get32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The file's bytes, read a range at a time: a regular file at offsets as they are needed,
// anything else from memory.
class Source {
public:
    // Borrows everything: the name, the memory and the descriptor must outlive the Source. A
    // non-null memory pointer selects reading from memory, and fd is then unused.
    Source(const std::string& name, const std::vector<std::uint8_t>* memory, int fd, std::uint64_t size)
        : name_(name), memory_(memory), fd_(fd), size_(size) {}

    [[noreturn]] void fail(const std::string& why) const { throw ElfError(name_ + ": " + why); }

    // n bytes at off; the range is checked against the file's size before anything is read.
    std::vector<std::uint8_t> read(std::uint64_t off, std::uint64_t n, const char* what) const {
        // Testing off first keeps size_ - off from wrapping, and no sum of file-supplied values is
        // formed. With a size of 100, off 90 and n 20 fail because 20 > 10, while n 10 passes.
        if (off > size_ || n > size_ - off) fail(std::string("truncated ELF (") + what + " beyond the end of the file)");
        if (memory_) return {memory_->begin() + static_cast<std::ptrdiff_t>(off),
                             memory_->begin() + static_cast<std::ptrdiff_t>(off + n)};
        std::vector<std::uint8_t> out(n);
        for (std::uint64_t got = 0; got < n;) {
            // pread may deliver fewer bytes than asked, so the loop goes on from what it has got.
            const ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(off + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) fail(std::string("read error (") + std::strerror(errno) + ")");
            // End of file inside a range that passed the check above means the file is now shorter
            // than the size it was opened with.
            if (r == 0) fail(std::string("truncated ELF (") + what + " beyond the end of the file)");
            got += static_cast<std::uint64_t>(r);
        }
        return out;
    }
    const std::string& name() const { return name_; }
    std::uint64_t size() const { return size_; }

private:
    const std::string& name_;
    const std::vector<std::uint8_t>* memory_;
    int fd_;
    std::uint64_t size_;
};

// A PT_LOAD segment as placed: in flash only its file bytes (a programmer writes nothing
// else, and erased flash reads 0xFF), in SRAM its whole memory size, zeros past the file.
struct Placed {
    unsigned index;
    // size is what the segment occupies on the chip and filesz what the file supplies: equal in
    // flash, while in SRAM size may be larger.
    std::uint32_t address, size, offset, filesz;
};

// The end shown is inclusive, so size must not be 0 or the subtraction would go below the start;
// place_segments drops empty segments before any reach here.
std::string range(const Placed& p) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "0x%08x-0x%08x", p.address, p.address + p.size - 1);
    return buf;
}

std::vector<Placed> place_segments(const Source& src, const std::vector<std::uint8_t>& ph, unsigned phnum) {
    std::vector<Placed> segs;
    for (unsigned i = 0; i < phnum; ++i) {
        const std::uint8_t* p = ph.data() + std::size_t{i} * kPhdrSize;
        if (get32(p) != kPtLoad) continue;
        // The physical address decides the placement, so initialised data that runs in SRAM but is
        // stored in flash lands in flash.
        const std::uint32_t offset = get32(p + 4), paddr = get32(p + 12), filesz = get32(p + 16), memsz = get32(p + 20);
        if (filesz > memsz) src.fail("malformed ELF (segment " + std::to_string(i) + " file size above memory size)");
        const bool flash = chip::in_flash(paddr);
        const std::uint32_t size = flash ? filesz : memsz;
        // Drops, among others, a segment with a flash load address and no file bytes, such as
        // zeroed data that only takes up memory at run time.
        if (size == 0) continue;
        if (!chip::in_flash(paddr, size) && !chip::in_sram(paddr, size)) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "segment at 0x%08x (%u bytes) does not fit the chip's flash (64 KB at 0x08000000) "
                          "or SRAM (16 KB at 0x20000000)",
                          paddr, size);
            src.fail(buf);
        }
        segs.push_back({i, paddr, size, offset, filesz});
    }
    if (segs.empty()) src.fail("no loadable segment");
    // Sorting a copy leaves the returned list in program header order.
    std::vector<Placed> by_address = segs;
    std::stable_sort(by_address.begin(), by_address.end(), [](const Placed& a, const Placed& b) { return a.address < b.address; });
    for (std::size_t k = 1; k < by_address.size(); ++k) {
        const Placed &a = by_address[k - 1], &b = by_address[k];
        // In address order, if any two segments overlap then some neighbouring pair does, so
        // neighbours suffice. Segments may touch: 0x100 bytes at 0x08000000 and a next start of
        // 0x08000100 give a difference of 0x100, which is not below the size.
        if (b.address - a.address < a.size)
            src.fail("segments " + std::to_string(a.index) + " (" + range(a) + ") and " + std::to_string(b.index) +
                     " (" + range(b) + ") overlap");
    }
    return segs;
}

}  // namespace

// Fills an image from a source: the header, the program headers and the section headers
// first, each range and size checked against the file and the chip before it is read.
class ElfReader {
public:
    static ElfImage read(const Source& src) {
        // Asking for no more than the file holds lets a short file reach the tests below: 3 bytes
        // are reported as not an ELF file, 20 bytes with the right magic as a truncated one.
        const std::vector<std::uint8_t> h = src.read(0, std::min<std::uint64_t>(kEhdrSize, src.size()), "header");
        if (h.size() < 4 || std::memcmp(h.data(), "\x7f" "ELF", 4) != 0) src.fail("not an ELF file");
        if (h.size() < kEhdrSize) src.fail("truncated ELF (header beyond the end of the file)");
        if (h[4] != 1) src.fail("not a 32-bit ELF");
        if (h[5] != 1) src.fail("not a little-endian ELF");
        if (get16(&h[18]) != kEmArm) src.fail("not an ARM ELF (machine " + std::to_string(get16(&h[18])) + ")");
        if (get16(&h[16]) != kEtExec) src.fail("not an executable ELF (type " + std::to_string(get16(&h[16])) + ")");

        ElfImage img;
        img.name_ = src.name();
        img.entry_ = get32(&h[24]);
        const std::uint32_t phoff = get32(&h[28]), shoff = get32(&h[32]);
        const std::uint16_t phentsize = get16(&h[42]), phnum = get16(&h[44]), shentsize = get16(&h[46]),
                            shnum = get16(&h[48]);

        if (phnum != 0 && phentsize != kPhdrSize)
            src.fail("malformed ELF (program header size " + std::to_string(phentsize) + ")");
        // With phnum 0 this reads nothing, and place_segments then rejects the file for having no
        // loadable segment.
        const std::vector<std::uint8_t> ph = src.read(phoff, std::uint64_t{kPhdrSize} * phnum, "program headers");
        for (const Placed& p : place_segments(src, ph, phnum)) {
            ElfSegment seg;
            seg.address = p.address;
            seg.bytes = src.read(p.offset, std::min(p.filesz, p.size), "segment data");
            // Pads an SRAM segment: with 0x20 file bytes and a memory size of 0x100, 0xE0 zeros
            // follow. In flash the sizes are equal and nothing changes.
            seg.bytes.resize(p.size, 0);
            img.segments_.push_back(std::move(seg));
        }

        if (shnum != 0 && shentsize != kShdrSize)
            src.fail("malformed ELF (section header size " + std::to_string(shentsize) + ")");
        const std::vector<std::uint8_t> sh = src.read(shoff, std::uint64_t{kShdrSize} * shnum, "section headers");
        const std::uint8_t* symtab = nullptr;
        for (unsigned i = 0; i < shnum; ++i) {
            const std::uint8_t* s = sh.data() + std::size_t{i} * kShdrSize;
            if (get32(s + 4) != kShtSymtab) continue;
            if (symtab) src.fail("malformed ELF (more than one symbol table)");
            // Points into sh, which must stay unchanged until read_symbols is done.
            symtab = s;
        }
        // A stripped file is accepted; its image simply has no symbols to find.
        if (symtab) read_symbols(src, img, sh, symtab, shnum);
        return img;
    }

private:
    static void read_symbols(const Source& src, ElfImage& img, const std::vector<std::uint8_t>& sh,
                             const std::uint8_t* symtab, unsigned shnum) {
        const std::uint32_t off = get32(symtab + 16), size = get32(symtab + 20), link = get32(symtab + 24),
                            entsize = get32(symtab + 36);
        // link is used as an index into the section headers just below, so it must be checked
        // first. entsize is the step of the symbol loop, and a value below 16 would let an entry's
        // fields run past its end.
        if (entsize < kSymSize || link >= shnum) src.fail("malformed ELF (symbol table)");
        if (size > kMaxSymtabBytes)
            src.fail("malformed ELF (symbol table of " + std::to_string(size) + " bytes, more than " +
                     std::to_string(kMaxSymtabBytes) + ")");
        const std::uint8_t* strsh = sh.data() + std::size_t{link} * kShdrSize;
        const std::uint32_t stroff = get32(strsh + 16), strsize = get32(strsh + 20);
        if (strsize > kMaxStrtabBytes)
            src.fail("malformed ELF (string table of " + std::to_string(strsize) + " bytes, more than " +
                     std::to_string(kMaxStrtabBytes) + ")");
        const std::vector<std::uint8_t> syms = src.read(off, size, "symbol table");
        auto strings = std::make_shared<std::string>();
        {
            const std::vector<std::uint8_t> raw = src.read(stroff, strsize, "string table");
            strings->assign(raw.begin(), raw.end());
        }
        // Where each name ends: the first NUL at or after its start (one pass, so names
        // that share a long tail cost no rescans).
        std::vector<std::uint32_t> nuls;
        for (std::uint32_t k = 0; k < strsize; ++k)
            if ((*strings)[k] == '\0') nuls.push_back(k);
        std::uint64_t name_bytes = 0;
        // s is 64-bit, so adding a huge entsize cannot wrap. A partial entry at the end is
        // ignored: with 40 bytes and entries of 16, those at 0 and 16 are read, and 32 + 16 > 40
        // stops the loop.
        for (std::uint64_t s = 0; s + entsize <= size; s += entsize) {
            const std::uint8_t* e = syms.data() + s;
            const std::uint32_t name_off = get32(e), value = get32(e + 4), sz = get32(e + 8);
            const unsigned info = e[12], type = info & 0xF, bind = info >> 4;
            const std::uint16_t shndx = get16(e + 14);
            // Skips symbols without a name and undefined ones (section index 0), and keeps
            // name_off inside the string table.
            if (name_off == 0 || name_off >= strsize || shndx == 0) continue;
            // nuls is ascending, so a binary search finds the end. With NULs at 0, 5 and 9, a name
            // at 6 ends at 9 and is 3 characters long.
            const auto end = std::lower_bound(nuls.begin(), nuls.end(), name_off);
            if (end == nuls.end()) src.fail("malformed ELF (unterminated symbol name)");
            // Type 0 is a symbol without a type, such as a plain assembler label; section and file
            // symbols are left out.
            if (type != kSttFunc && type != kSttObject && type != 0) continue;
            const std::string_view sym(strings->data() + name_off, *end - name_off);
            if (sym.starts_with("$")) continue;  // mapping symbols ($t, $d)
            name_bytes += sym.size();
            if (name_bytes > kMaxNameBytes)
                src.fail("malformed ELF (symbol names of more than " + std::to_string(kMaxNameBytes >> 20) +
                         " MB in all)");
            // Bit 0 of a function's value marks Thumb code and is not part of its address:
            // 0x08000101 becomes 0x08000100. Other values are kept as they are.
            const ElfSymbol entry{type == kSttFunc ? (value & ~1u) : value, sz, type == kSttFunc};
            // Among local symbols of one name the first stays, whereas a later non-local one
            // replaces whatever is there, even another non-local.
            auto it = img.symbols_.find(sym);
            // A global wins over file-local symbols of the same name.
            if (it == img.symbols_.end()) img.symbols_.emplace(sym, entry);
            else if (bind != kStbLocal) it->second = entry;
        }
        // Moving the shared_ptr leaves the characters where they are, so views made into them
        // above remain valid.
        img.strings_ = std::move(strings);
    }
};

ElfImage ElfImage::load(const std::string& path) {
    // The system would open the path only up to it: another file than the one named.
    if (path.find('\0') != std::string::npos) throw ElfError(shown_value(path) + ": a path with a NUL byte in it");
    // Opened without waiting: a FIFO no program has open for writing would hold open()
    // for ever (as would a device waiting for a carrier). Reads then wait as usual.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw ElfError(path + ": cannot open (" + std::strerror(errno) + ")");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw ElfError(path + ": cannot open (" + std::strerror(errno) + ")");
    if (S_ISDIR(st.st_mode)) throw ElfError(path + ": is a directory, not an ELF file");
    if (S_ISREG(st.st_mode))
        return ElfReader::read(Source(path, nullptr, fd.get(), static_cast<std::uint64_t>(st.st_size)));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw ElfError(path + ": cannot open (" + std::strerror(errno) + ")");

    // A pipe or a device: read into memory, giving up at the first bytes that cannot
    // begin an ELF file and past a bound no image comes near.
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> chunk(65536);
    for (;;) {
        const ssize_t r = ::read(fd.get(), chunk.data(), chunk.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw ElfError(path + ": read error (" + std::strerror(errno) + ")");
        if (r == 0) {
            // Without a writer a FIFO reads as ended at once.
            if (bytes.empty() && S_ISFIFO(st.st_mode))
                throw ElfError(path + ": a FIFO with nothing written to it (no program has it open for writing)");
            break;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + r);
        if (std::memcmp(bytes.data(), "\x7f" "ELF", std::min<std::size_t>(4, bytes.size())) != 0)
            throw ElfError(path + ": not an ELF file");
        if (bytes.size() > kMaxStreamBytes)
            throw ElfError(path + ": larger than " + std::to_string(kMaxStreamBytes >> 20) +
                           " MB, not an image for this chip");
    }
    return parse(bytes, path);
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& file, const std::string& name) {
    return ElfReader::read(Source(name, &file, -1, file.size()));
}

std::optional<ElfSymbol> ElfImage::find(std::string_view symbol) const {
    auto it = symbols_.find(symbol);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
}

// For callers that cannot go on without the symbol: a miss throws, where find returns an empty
// optional.
ElfSymbol ElfImage::symbol(std::string_view symbol) const {
    if (auto s = find(symbol)) return *s;
    throw ElfError(name_ + ": no symbol " + std::string(symbol));
}

// Scans the symbols for a function whose half-open range holds addr, returning an empty string if
// there is none. A function of size 0 counts as one byte, so it matches only at its exact address;
// one at 0x08000100 with size 0x20 matches up to 0x0800011F.
std::string ElfImage::name_at(std::uint32_t addr) const {
    for (const auto& [n, s] : symbols_)
        if (s.function && addr >= s.address && addr < s.address + (s.size ? s.size : 1)) return std::string(n);
    return {};
}

}  // namespace sim
