// Memory guards: stores the firmware must never make, and the deepest stack it reached.
// The bands come from the image's linker symbols: the heap reserve [_heap_start,
// _heap_start + _Min_Heap_Size) (nothing here allocates) and the free SRAM between it and
// the stack reserve (_heap_end = _estack - _Min_Stack_Size), where only a stack that has
// outgrown its reserve or a stray pointer would store. Stores to flash and to unmapped
// memory fault in the engine anyway; the guard gives every such stop its exact PC.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct uc_struct;

namespace sim {

class Cpu;
class ElfImage;

struct GuardBand {
    std::string name;  // "heap reserve", "free SRAM below the stack reserve"
    std::uint32_t begin = 0, end = 0;  // [begin, end)
};

struct GuardTrip {
    std::string band;  // the band, or "exception frame" ... as the stop's detail says
    std::uint32_t pc = 0, addr = 0, size = 0;
    std::uint64_t value = 0;
};

class MemoryGuard {
public:
    // Paint word for SRAM above .bss: a word still holding it was never stored to.
    static constexpr std::uint32_t kPaint = 0xDEADBEEF;

    explicit MemoryGuard(Cpu& cpu);
    ~MemoryGuard();
    MemoryGuard(const MemoryGuard&) = delete;
    MemoryGuard& operator=(const MemoryGuard&) = delete;

    // Whether the next load watches the bands (on by default): the write hook puts every
    // load and store of the engine on its slow path (about 5% on the duoradio runs).
    void set_watch(bool on) { watch_ = on; }
    // After the image's segments are in memory, before reset: reads the bands and the
    // stack reserve from the image's symbols (an image without them gets neither), paints
    // [_heap_start, _estack) and, when watching, stops any store into a band.
    void arm(const ElfImage& image, std::uint8_t* sram, const std::uint8_t* flash);

    bool watching() const { return hook_ != 0; }
    const std::vector<GuardBand>& bands() const { return bands_; }
    const std::vector<GuardTrip>& trips() const { return trips_; }

    // The stack reserve: top (_estack) and size (_Min_Stack_Size); 0 without the symbols.
    std::uint32_t stack_top() const { return stack_top_; }
    std::uint32_t stack_reserve() const { return stack_reserve_; }
    // _heap_start: SRAM below it holds .data and .bss; 0 without the symbols.
    std::uint32_t heap_start() const { return paint_from_; }
    // Bytes below _estack down to the lowest word stored to since reset (the high-water
    // mark of the paint); nullopt for an image without the symbols.
    std::optional<std::uint32_t> deepest_stack() const;

    // For the CPU loop: an exception frame the simulator pushes itself (false: it tripped
    // a band, the run is stopped).
    bool frame_allowed(std::uint32_t pc, std::uint32_t sp, std::uint32_t size);
    // The exact PC of the load or store that made a data access inside the block
    // [block, block_end) which is running now (the engine reports the block's start).
    // Steps each instruction of the block from the current registers in a scratch engine
    // and keeps the last that makes this access; the block's start when none does. With
    // `nth`, the access is the block's nth (from 0) outside flash and SRAM: the nth
    // instruction that makes such an access is taken where it makes this one.
    std::uint32_t locate(std::uint32_t block, std::uint32_t block_end, std::uint32_t addr, unsigned size,
                         bool write, std::optional<std::uint64_t> value,
                         std::optional<unsigned> nth = std::nullopt) const;

private:
    static void on_store(uc_struct* uc, int type, std::uint64_t addr, int size, std::int64_t value, void* self);
    const GuardBand* band_at(std::uint32_t addr, std::uint32_t size) const;
    void trip(const GuardBand& band, std::uint32_t pc, std::uint32_t addr, std::uint32_t size, std::uint64_t value,
              const char* what);

    Cpu& cpu_;
    bool watch_ = true;
    std::size_t hook_ = 0;
    std::vector<GuardBand> bands_;
    std::vector<GuardTrip> trips_;
    std::uint8_t* sram_ = nullptr;
    const std::uint8_t* flash_ = nullptr;
    std::uint32_t paint_from_ = 0, stack_top_ = 0, stack_reserve_ = 0;
};

}  // namespace sim
