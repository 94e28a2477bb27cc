// Memory guards. Model choices:
// - One UC_HOOK_MEM_WRITE over the free SRAM between .bss and the stack reserve. The
//   engine calls it only for stores inside that range, but any memory hook puts every
//   load and store on the slow path; hence the option to run without (the paint still
//   gives the deepest stack).
// - The engine reports the start of the running block as the PC in memory hooks (the
//   registers are exact). The exact PC comes from stepping each instruction of that block
//   from the current registers in a scratch engine without peripherals: the last one that
//   makes the same access is the culprit.
#include "sim/core/memory_guard.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>

#include "sim/core/cpu.h"
#include "sim/core/elf_image.h"
#include "sim/core/memory_map.h"
#include "sim/core/thumb.h"

namespace sim {

namespace {

using thumb::hex;

std::uint64_t mask(unsigned size) { return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1; }

using thumb::kContextIds;

// The accesses one stepped instruction made in the scratch engine.
struct Seen {
    struct Access {
        bool write;
        std::uint32_t addr;
        unsigned size;
        std::uint64_t value;
    };
    std::vector<Access> accesses;
};

void on_scratch_access(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t value, void* seen) {
    const bool write = type == UC_MEM_WRITE || type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    static_cast<Seen*>(seen)->accesses.push_back(
        {write, static_cast<std::uint32_t>(addr), static_cast<unsigned>(size), static_cast<std::uint64_t>(value)});
}

bool on_scratch_invalid(uc_engine* uc, uc_mem_type type, std::uint64_t addr, int size, std::int64_t value, void* seen) {
    on_scratch_access(uc, type, addr, size, value, seen);
    return false;
}

}  // namespace

MemoryGuard::MemoryGuard(Cpu& cpu) : cpu_(cpu) {}

MemoryGuard::~MemoryGuard() {
    if (hook_) uc_hook_del(cpu_.uc_, hook_);
}

void MemoryGuard::arm(const ElfImage& image, std::uint8_t* sram, const std::uint8_t* flash) {
    if (hook_) uc_hook_del(cpu_.uc_, hook_);
    hook_ = 0;
    bands_.clear();
    trips_.clear();
    sram_ = sram;
    flash_ = flash;
    paint_from_ = stack_top_ = stack_reserve_ = 0;

    const auto heap = image.find("_heap_start"), heap_end = image.find("_heap_end"), top = image.find("_estack");
    const auto heap_size = image.find("_Min_Heap_Size"), stack_size = image.find("_Min_Stack_Size");
    if (!heap || !heap_end || !top || !heap_size || !stack_size) return;
    const std::uint32_t h = heap->address, he = heap_end->address, t = top->address;
    if (!chip::in_sram(h) || t != chip::kSramBase + chip::kSramSize || he > t || h + heap_size->address > he ||
        t - he != stack_size->address)
        return;
    bands_.push_back({"heap reserve", h, h + heap_size->address});
    if (h + heap_size->address < he) bands_.push_back({"free SRAM below the stack reserve", h + heap_size->address, he});
    stack_top_ = t;
    stack_reserve_ = stack_size->address;

    // Paint from the heap up to the top of SRAM: the stack is all the firmware may store there.
    paint_from_ = h & ~3u;
    for (std::uint32_t a = paint_from_; a < t; a += 4) std::memcpy(sram_ + (a - chip::kSramBase), &kPaint, 4);

    if (watch_) {
        // From 7 bytes below: a store that starts below a band and reaches into it.
        uc_hook hk = 0;
        const uc_err e = uc_hook_add(cpu_.uc_, &hk, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&MemoryGuard::on_store),
                                     this, std::uint64_t{h} - 7, std::uint64_t{he} - 1);
        if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: guard hook: ") + uc_strerror(e));
        hook_ = hk;
    }
}

std::optional<std::uint32_t> MemoryGuard::deepest_stack() const {
    if (!stack_top_ || !sram_) return std::nullopt;
    for (std::uint32_t a = paint_from_; a < stack_top_; a += 4) {
        std::uint32_t w;
        std::memcpy(&w, sram_ + (a - chip::kSramBase), 4);
        if (w != kPaint) return stack_top_ - a;
    }
    return 0;
}

const GuardBand* MemoryGuard::band_at(std::uint32_t addr, std::uint32_t size) const {
    for (const auto& b : bands_)
        if (addr < b.end && addr + size > b.begin) return &b;
    return nullptr;
}

void MemoryGuard::on_store(uc_struct*, int, std::uint64_t addr, int size, std::int64_t value, void* self) {
    auto& g = *static_cast<MemoryGuard*>(self);
    const auto a = static_cast<std::uint32_t>(addr);
    const auto n = static_cast<std::uint32_t>(size);
    const GuardBand* band = g.band_at(a, n);
    if (!band || g.cpu_.stopped_) return;
    const std::uint32_t pc = g.locate(g.cpu_.current_block_, g.cpu_.block_end_, a, n, true,
                                      static_cast<std::uint64_t>(value));
    g.trip(*band, pc, a, n, static_cast<std::uint64_t>(value) & mask(n), "store");
}

bool MemoryGuard::frame_allowed(std::uint32_t pc, std::uint32_t sp, std::uint32_t size) {
    if (!hook_) return true;
    const GuardBand* band = band_at(sp, size);
    if (!band) return true;
    trip(*band, pc, sp, size, 0, "exception frame");
    return false;
}

void MemoryGuard::trip(const GuardBand& band, std::uint32_t pc, std::uint32_t addr, std::uint32_t size,
                       std::uint64_t value, const char* what) {
    trips_.push_back({band.name, pc, addr, size, value});
    std::string detail = std::string("memory guard: ") + what + " into the " + band.name + " [" + hex(band.begin) +
                         ", " + hex(band.end) + ") at " + hex(addr) + " (" + std::to_string(size) + " bytes";
    if (std::string(what) == "store") {
        char buf[24];
        std::snprintf(buf, sizeof buf, ", 0x%llx", static_cast<unsigned long long>(value));
        detail += buf;
    }
    detail += ")";
    cpu_.stop(StopReason::Fault, pc, addr, std::move(detail));
}

std::uint32_t MemoryGuard::locate(std::uint32_t block, std::uint32_t block_end, std::uint32_t addr, unsigned size,
                                  bool write, std::optional<std::uint64_t> value, std::optional<unsigned> nth) const {
    if (!flash_ || !sram_ || block_end <= block || block_end - block > 4096) return block;
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK) return block;
    struct Close {
        uc_engine* uc;
        ~Close() { uc_close(uc); }
    } close{uc};
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
    // Copies of flash (and its boot alias) and SRAM; no peripherals, so nothing outside
    // the scratch engine sees the stepped instructions.
    if (uc_mem_map(uc, chip::kFlashBase, chip::kFlashSize, UC_PROT_READ | UC_PROT_EXEC) != UC_ERR_OK ||
        uc_mem_map(uc, chip::kFlashAlias, chip::kFlashSize, UC_PROT_READ | UC_PROT_EXEC) != UC_ERR_OK ||
        uc_mem_map(uc, chip::kSramBase, chip::kSramSize, UC_PROT_ALL) != UC_ERR_OK)
        return block;
    uc_mem_write(uc, chip::kFlashBase, flash_, chip::kFlashSize);
    uc_mem_write(uc, chip::kFlashAlias, flash_, chip::kFlashSize);
    uc_mem_write(uc, chip::kSramBase, sram_, chip::kSramSize);

    Seen seen;
    uc_hook h;
    uc_hook_add(uc, &h, write ? UC_HOOK_MEM_WRITE : UC_HOOK_MEM_READ, reinterpret_cast<void*>(&on_scratch_access),
                &seen, 1, 0);
    uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_scratch_invalid), &seen, 1, 0);

    const Cpu::Context ctx = cpu_.save();
    std::uint32_t found = block;
    unsigned outside = 0;  // instructions so far that access neither flash nor SRAM
    for (std::uint32_t p = block; p < block_end;) {
        std::uint16_t op = 0;
        if (uc_mem_read(uc, p, &op, 2) != UC_ERR_OK) break;
        const std::uint32_t next = p + thumb::size_of(op);
        for (unsigned i = 0; i < 20; ++i)
            if (kContextIds[i] != UC_ARM_REG_PC) uc_reg_write(uc, kContextIds[i], &ctx.r[i]);
        std::uint32_t nzcv = 0;
        uc_reg_read(uc, UC_ARM_REG_APSR_NZCV, &nzcv);
        uc_reg_write(uc, UC_ARM_REG_APSR_NZCV, &nzcv);
        seen.accesses.clear();
        uc_emu_start(uc, p | 1, 0xFFFF'FFFE, 0, 1);
        bool out = false, match = false;
        for (const auto& acc : seen.accesses) {
            out = out || (!chip::in_flash(acc.addr) && !chip::in_sram(acc.addr) && acc.addr >= chip::kFlashSize);
            if (acc.write != write || acc.addr != addr || acc.size != size) continue;
            if (value && ((acc.value ^ *value) & mask(size)) != 0) continue;
            match = true;
        }
        if (match && nth && out && outside == *nth) return p;
        if (match) found = p;
        outside += out ? 1 : 0;
        p = next;
    }
    return found;
}

}  // namespace sim
