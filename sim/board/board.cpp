/*
 * Builds one simulated chip out of its parts and carries control between them. The constructor
 * creates the clock, core, memories and peripheral models, then joins them with callbacks, so that
 * model complaints become warnings, USART bytes become console text and bad guest accesses become
 * guest errors. An image has to be loaded before symbols can be looked up or functions called;
 * after that the run methods all go through run(), which hands a goal to the core and reports why
 * it stopped. Host memory access goes through host(), which maps a chip address to the flash or
 * SRAM buffer. Reset, save and load walk the same list of models taken from the bus, so the order
 * of mapping is also the order of the saved state.
 */
#include "sim/board/board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "sim/core/memory_guard.h"
#include "sim/periph/flash_iface.h"
#include "sim/periph/gpio.h"
#include "sim/periph/rcc.h"
#include "sim/core/system_control.h"
#include "sim/periph/systick.h"
#include "sim/periph/usart.h"
#include "sim/board/board_radios.h"

namespace sim {

namespace {
// Fills the trap region, so that a core which lands there stays on the spot. call() uses the
// region's base as its return address.
constexpr std::uint32_t kThumbSpin = 0xE7FE;  // b .
}

// The empty seat has a null air, so the radios get an air that belongs to this board.
Board::Board(BoardOptions options) : Board(std::move(options), BenchSeat{}) {}

// The order of construction matters: parts take references to the clock, the bus, the event stream
// and to each other. The callbacks capture `this`, so the board must stay at one address, which
// the deleted copy operations ensure.
Board::Board(BoardOptions options, const BenchSeat& seat)
    : options_(std::move(options)), flash_(chip::kFlashSize, 0xFF), sram_(chip::kSramSize, 0),
      trap_(chip::kTrapSize, 0) {
    sched_.set_now(options_.power_on);  // before any model or the core takes the time
    // The bound i + 1 keeps the two-byte copy inside the buffer even if its size were odd.
    for (std::size_t i = 0; i + 1 < trap_.size(); i += 2) std::memcpy(&trap_[i], &kThumbSpin, 2);

    // Comes before the core, which is given a reference to it.
    scs_ = std::make_unique<SystemControl>();
    cpu_ = std::make_unique<Cpu>(sched_, clocks_, *scs_, bus_, events_);
    cpu_->set_fast_forward(options_.fast_forward);
    cpu_->set_cycle_model(options_.cycle_model);
    guard_ = std::make_unique<MemoryGuard>(*cpu_);
    cpu_->set_guard(guard_.get());
    // SRAM first: the code regions after it share one spacer (Cpu::map_memory). One host
    // buffer behind the flash and its boot alias at 0.
    cpu_->map_memory(chip::kSramBase, chip::kSramSize, sram_.data(), true);
    cpu_->map_memory(chip::kFlashBase, chip::kFlashSize, flash_.data(), false);
    cpu_->map_memory(chip::kFlashAlias, chip::kFlashSize, flash_.data(), false);
    cpu_->map_memory(chip::kTrapBase, chip::kTrapSize, trap_.data(), false);

    rcc_ = std::make_unique<Rcc>(sched_, clocks_, events_, options_.hse);
    flash_iface_ = std::make_unique<FlashInterface>(sched_, clocks_, events_);
    gpioa_ = std::make_unique<Gpio>("A", Gpio::kResetA, sched_, events_);
    gpiob_ = std::make_unique<Gpio>("B", Gpio::kResetB, sched_, events_);
    usart2_ = std::make_unique<Usart>("USART2", sched_, clocks_, events_);
    // The timer does not enter its handler itself: it marks the exception pending in the system
    // control block.
    systick_ = std::make_unique<SysTick>(sched_, clocks_, [this] { scs_->pend(SystemControl::kExcSysTick); });

    flash_iface_->on_violation([this](const std::string& msg) { warn(msg); });
    // The core's fetch timing follows the latency and prefetch setting that the flash model
    // reports from its register.
    flash_iface_->on_acr([this](unsigned latency, bool prefetch) { cpu_->set_fetch({latency, prefetch}); });
    rcc_->on_violation([this](const std::string& msg) { warn(msg); });
    clocks_.subscribe([this](const ClockTree&, const ClockTree& t) {
        if (events_.wants(kind::clock))
            events_.emit(Event{sched_.now(), ClockChange{t.sysclk, t.hclk, t.pclk1, t.pclk2}});
    });
    // USART2 TX reaches the console only through PA2 in alternate function 7.
    usart2_->set_tx_connected(
        [this] { return gpioa_->mode(2) == Gpio::Mode::Alternate && gpioa_->alternate_function(2) == 7; });
    // The console string grows before the event and the sinks are served, so a sink that reads
    // console() already finds its byte there. The event carries the frame's start as well as the
    // present time.
    usart2_->on_byte([this](std::uint8_t b) {
        console_ += static_cast<char>(b);
        if (events_.wants(kind::console))
            events_.emit(Event{sched_.now(), ConsoleByte{b, usart2_->frame_start(), sched_.now()}});
        for (auto& s : console_sinks_) s(b);
    });
    // A guest's reset request goes to the core first, and the core's reset callback below then
    // runs reset(), instead of the models being reset from inside the register write.
    scs_->on_reset_request([this] { cpu_->request_reset(); });
    // The empty block name tells guest_error() that no block was hit, as against a block without a
    // register at that offset.
    cpu_->on_unmapped([this](std::uint32_t addr, unsigned size, bool write, std::uint32_t pc) {
        guest_error(GuestError{"", addr, pc, size, write});
    });
    cpu_->on_reset([this] { reset(ResetCause::Software); });

    // Mapping order becomes the order of models(), and with it the order of reset and of saved
    // state: moving a line here changes the state's layout. std::nullopt means that no clock
    // enable bit gates the block.
    map("RCC", chip::kRccBase, chip::kBlockSize, *rcc_, std::nullopt);
    map("FLASH", chip::kFlashIfaceBase, chip::kBlockSize, *flash_iface_, std::nullopt);
    map("GPIOA", chip::kGpioABase, chip::kBlockSize, *gpioa_, ClockGate{RccBus::Ahb, rcc_reg::GPIOAEN});
    map("GPIOB", chip::kGpioBBase, chip::kBlockSize, *gpiob_, ClockGate{RccBus::Ahb, rcc_reg::GPIOBEN});
    map("USART2", chip::kUsart2Base, chip::kBlockSize, *usart2_, ClockGate{RccBus::Apb1, rcc_reg::USART2EN});
    map("SysTick", chip::kSysTickBase, chip::kSysTickSize, *systick_, std::nullopt);
    map("SCS", chip::kScsBase, chip::kScsSize, *scs_, std::nullopt);
    // Built last because it maps its SPI ports through map() and uses the pins, so the bus, core,
    // RCC and GPIO models must exist by now.
    radios_ = std::make_unique<BoardRadios>(*this, options_.radio, seat);
}

namespace {
// Shared by the boards of the process, which may run in different threads, hence atomic. The
// watcher is not owned and has to outlive its time in this pointer.
std::atomic<BoardWatcher*> g_watcher{nullptr};
}  // namespace

void set_board_watcher(BoardWatcher* watcher) { g_watcher.store(watcher); }

// The members still exist while this body runs, so the watcher can read the board's memory and
// image a last time. A board that never loaded an image is not announced.
Board::~Board() {
    if (BoardWatcher* w = g_watcher.load(); w && image_) w->unloading(*this);
}

// Puts a model on the bus and tells the core that the range is a peripheral's. The model is held
// by pointer, not owned, and its two callbacks point back to this board, so the two have to live
// together.
void Board::map(std::string name, std::uint32_t base, std::uint32_t size, Peripheral& model,
                std::optional<ClockGate> gate) {
    model.on_narrow_store([this, name](const std::string& msg) { warn(name + ": " + msg); });
    model.on_no_register([this, name, base](std::uint32_t offset, unsigned size, bool write) {
        const std::uint32_t addr = base + offset;
        // guest_error() makes the same test, but leaving here also spares the search for the PC
        // when a guest polls the same missing register again and again.
        if (std::find(guest_errors_.begin(), guest_errors_.end(), addr) != guest_errors_.end()) return;
        guest_error(GuestError{name, addr, cpu_->access_pc(addr, size, write), size, write});
    });
    // The name is moved only now, after both callbacks have taken their own copies.
    BusBlock b{std::move(name), base, size, &model, {}};
    // The gate is copied into the callback, and the RCC is asked when the callback is called, so a
    // later change of the enable bit counts. Without a gate, `clocked` stays empty.
    if (gate) b.clocked = [this, g = *gate] { return rcc_->enabled(g); };
    bus_.add(std::move(b));
    cpu_->map_mmio(base, size);
}

// A model mapped at several ranges appears once, at the place of its first block. save_state() and
// load_state() both depend on this order being the same.
std::vector<Peripheral*> Board::models() const {
    std::vector<Peripheral*> out;
    for (const BusBlock& b : bus_.blocks())
        if (std::find(out.begin(), out.end(), b.model) == out.end()) out.push_back(b.model);
    return out;
}

void Board::reset(ResetCause cause) {
    // Each model once, in two phases: all registers first, then what others see of them.
    const std::vector<Peripheral*> models = this->models();
    for (Peripheral* m : models) m->reset();
    // After the loop, so that the RCC model's own reset cannot wipe the cause just recorded.
    rcc_->note_reset(cause);
    if (events_.wants(kind::reset)) events_.emit(Event{now(), ChipReset{to_string(cause)}});
    for (Peripheral* m : models) m->reset_done();
    // The vectors are read from the flash as it is now, not from the loaded image: the stack
    // pointer from word 0, the start address from word 1.
    cpu_->system_reset(read32(chip::kFlashAlias), read32(chip::kFlashAlias + 4), kResetPulse);
}

// All segments are checked before anything is written, so an image that does not fit leaves the
// old one in place. This does not go through reset(), which is what walks the peripheral models.
void Board::load(const ElfImage& image) {
    for (const auto& seg : image.segments()) {
        const auto n = static_cast<std::uint32_t>(seg.bytes.size());
        if (!chip::in_flash(seg.address, n) && !chip::in_sram(seg.address, n)) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "%s: segment at 0x%08x (%u bytes) does not fit the chip's flash (64 KB at 0x08000000) "
                          "or SRAM (16 KB at 0x20000000)",
                          image.name().c_str(), seg.address, n);
            throw ElfError(buf);
        }
    }
    // Read once, so the same watcher hears both calls even if another is set meanwhile. It must
    // hear `unloading` before the buffers are wiped, while the old image is still there.
    BoardWatcher* watcher = g_watcher.load();
    if (watcher && image_) watcher->unloading(*this);
    // Bytes that no segment covers read as erased flash (0xFF) or as zero in SRAM, with nothing
    // left over from the previous image.
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    std::fill(sram_.begin(), sram_.end(), 0);
    for (const auto& seg : image.segments())
        std::memcpy(host(seg.address, static_cast<std::uint32_t>(seg.bytes.size())), seg.bytes.data(), seg.bytes.size());
    // Code translated from the old bytes would otherwise still run. Flash is visible at two
    // addresses, so both ranges are dropped.
    cpu_->flush_code(chip::kFlashBase, chip::kFlashSize);
    cpu_->flush_code(chip::kFlashAlias, chip::kFlashSize);
    cpu_->flush_code(chip::kSramBase, chip::kSramSize);
    guard_->arm(image, sram_.data(), flash_.data());
    image_ = image;
    // Kept as the reference for snapshots: save_state() leaves the flash out when it still equals
    // this copy.
    image_flash_ = flash_;
    // Starts from the FNV-1a offset basis and chains over the segments in order. Address and
    // length go in before the bytes, so the same bytes at another address, or 8 bytes split into
    // two segments of 4, give another digest. The entry point and the symbols do not count.
    image_digest_ = 0xCBF2'9CE4'8422'2325ull;
    for (const auto& seg : image.segments()) {
        std::uint8_t head[8];
        const auto n = static_cast<std::uint32_t>(seg.bytes.size());
        std::memcpy(head, &seg.address, 4);
        std::memcpy(head + 4, &n, 4);
        image_digest_ = fnv1a64(seg.bytes, fnv1a64(head, image_digest_));
    }
    if (auto h = image.find("Default_Handler")) cpu_->set_default_handler(h->address);
    // Reset: SP from word 0 of the boot alias, PC from word 1.
    const std::uint32_t reset_vector = read32(chip::kFlashAlias + 4);
    cpu_->reset(read32(chip::kFlashAlias + 0), reset_vector);
    // The chip starts where its vector table says; a debugger's load would start at the
    // ELF's entry: an image whose two disagree is built wrong (a linker script, a start file).
    if ((image.entry() & ~1u) != (reset_vector & ~1u)) {
        // The test above ignores bit 0, the Thumb bit: 0x08000189 and 0x08000188 count as the same
        // place. A mismatch is just a warning, and the core still starts at the reset vector.
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "the ELF entry point 0x%08x is not the reset vector 0x%08x (the core starts at the reset vector)",
                      image.entry(), reset_vector);
        warn(buf);
    }
    if (watcher) watcher->loaded(*this);
}

// Turns a chip address into a pointer into the host buffers, or throws if the n bytes do not lie
// wholly in one region. It is const for the readers' sake, yet the pointer is writable because
// write_bytes() uses it too.
std::uint8_t* Board::host(std::uint32_t addr, std::uint32_t n) const {
    auto* self = const_cast<Board*>(this);
    if (chip::in_flash(addr, n)) return self->flash_.data() + (addr - chip::kFlashBase);
    // The boot alias. Subtracting first avoids an overflow in addr + n: with 64 KB of flash,
    // address 0xFFFE leaves room for 2 bytes, so a 4-byte access is refused.
    if (addr < chip::kFlashSize && n <= chip::kFlashSize - addr) return self->flash_.data() + addr;
    if (chip::in_sram(addr, n)) return self->sram_.data() + (addr - chip::kSramBase);
    char buf[96];
    std::snprintf(buf, sizeof buf, "host access to 0x%08x (%u bytes) outside flash and SRAM", addr, n);
    throw std::out_of_range(buf);
}

std::uint32_t Board::address_of(std::string_view symbol) const {
    if (!image_) throw std::logic_error("no image loaded");
    return image_->symbol(symbol).address;
}

// memcpy allows odd addresses. The value comes out in the host's byte order, which is the chip's
// on a little-endian host.
std::uint16_t Board::read16(std::uint32_t addr) const {
    std::uint16_t v;
    std::memcpy(&v, host(addr, 2), 2);
    return v;
}
std::uint32_t Board::read32(std::uint32_t addr) const {
    std::uint32_t v;
    std::memcpy(&v, host(addr, 4), 4);
    return v;
}
std::vector<std::uint8_t> Board::read_bytes(std::uint32_t addr, std::uint32_t n) const {
    const std::uint8_t* p = host(addr, n);
    return {p, p + n};
}
void Board::write8(std::uint32_t addr, std::uint8_t v) { write_bytes(addr, &v, 1); }
void Board::write16(std::uint32_t addr, std::uint16_t v) { write_bytes(addr, &v, 2); }
void Board::write32(std::uint32_t addr, std::uint32_t v) { write_bytes(addr, &v, 4); }
// Writes straight into the buffer, flash included, without the flash interface's programming
// sequence. A bad range throws in host() before a byte is changed.
void Board::write_bytes(std::uint32_t addr, const void* data, std::uint32_t n) {
    std::memcpy(host(addr, n), data, n);
    // Code may run from SRAM too: what was translated from these bytes is dropped.
    cpu_->flush_code(addr, n);
}

// The two lists grow together, so entry i of one belongs to entry i of the other; load_state()
// checks that their lengths agree.
void Board::warn(std::string msg) {
    warnings_.push_back(std::move(msg));
    warning_times_.push_back(sched_.now());
}

Snapshot Board::snapshot() const {
    std::vector<std::uint8_t> bytes;
    // Room for SRAM and some more, to save regrowing the buffer in the usual case where flash is
    // as loaded and is not stored.
    bytes.reserve(sram_.size() + 4096);
    StateWriter w(bytes);
    save_state(w);
    return Snapshot(Snapshot::Of::Board, image_digest_, now(), std::move(bytes));
}

void Board::restore(const Snapshot& s) {
    if (s.of() != Snapshot::Of::Board) throw SnapshotError("the state is a bench's, not a board's");
    if (s.image_digest() != image_digest_) throw SnapshotError("the state was saved with another image");
    // Taken before the load, which sets the clock to the saved time; the event then tells both the
    // old time and the new.
    const Picos from = now();
    load_snapshot_state(*this, s, "board");
    if (events_.wants(kind::restore)) events_.announce(Event{now(), StateRestore{from}});
}

namespace {

// What a board is made of beside its image (its options but those that are settings of the
// run: fast-forward, --strict): a state is for a board made the same way.
struct MakeUp {
    // path_loss_set is kept apart from the value so that a loss left unset differs from one set to
    // 0 dB.
    bool hse = true, cycle_model = true, spi_idle_high = false, path_loss_set = false;
    double path_loss_db = 0;
    RadioFaults spi2, spi3;

    explicit MakeUp(const BoardOptions& o)
        : hse(o.hse), cycle_model(o.cycle_model), spi_idle_high(o.radio.spi_idle_high),
          path_loss_set(o.radio.path_loss_db.has_value()), path_loss_db(o.radio.path_loss_db.value_or(0)),
          spi2(o.radio.spi2), spi3(o.radio.spi3) {}
    // One list serves both saving and loading, so its order is the stored format. A new field
    // belongs here and in differences().
    template <class IO>
    void state(IO& io) {
        io(hse, cycle_model, spi_idle_high, path_loss_set, path_loss_db, spi2, spi3);
    }
    // What differs from `o`, for the refusal ("" when nothing does).
    std::string differences(const MakeUp& o) const {
        // Joins the names of what differs: another HSE setting and another path loss give "HSE,
        // the path loss".
        std::string d;
        auto add = [&d](bool differs, const char* what) {
            if (differs) d += (d.empty() ? "" : ", ") + std::string(what);
        };
        add(hse != o.hse, "HSE");
        add(cycle_model != o.cycle_model, "the cycle model");
        add(!(spi2 == o.spi2), "the radio on SPI2");
        add(!(spi3 == o.spi3), "the radio on SPI3");
        add(spi_idle_high != o.spi_idle_high, "the SPI idle level");
        add(path_loss_set != o.path_loss_set || path_loss_db != o.path_loss_db, "the path loss");
        return d;
    }
};

}  // namespace

// Writes a plain sequence that load_state() must read back in exactly this order; a change in one
// needs the same change in the other.
void Board::save_state(StateWriter& w) const {
    const Scheduler::Clock c = sched_.clock();
    w(c.now, c.seq);
    const auto models = this->models();
    w(static_cast<std::uint32_t>(models.size()));
    MakeUp made(options_);
    w(made);
    for (const Peripheral* m : models) m->save(w);
    cpu_->save_state(w);
    w.bytes(sram_.data(), sram_.size());
    // Flash is usually untouched since the load, so a flag stands in for its 64 KB. The digest
    // checked in restore() ensures that the reader has the same image to take it from.
    const bool flash_as_loaded = flash_ == image_flash_;
    w(flash_as_loaded);
    if (!flash_as_loaded) w.bytes(flash_.data(), flash_.size());
    // The radios are not models on the bus, so the walk above does not reach them.
    radios_->radio(2).save(w);
    radios_->radio(3).save(w);
    // On a bench the air is shared, and saving it is left to the bench; the flag tells the reader
    // whether an air follows.
    const bool own_air = radios_->owns_air();
    w(own_air);
    if (own_air) radios_->air().save(w);
    w(console_, warnings_, warning_times_, guest_errors_);
}

void Board::load_state(StateReader& r) {
    Scheduler::Clock c;
    r(c.now, c.seq);
    const auto models = this->models();
    r.check(r.count(0) == models.size(), "a state of another board (its models)");
    // Refused before anything changes: a state of a board made otherwise.
    const MakeUp ours(options_);
    // Starts as a copy of our own make-up just to have an object; reading then overwrites all of
    // its fields.
    MakeUp saved(options_);
    r(saved);
    const std::string differs = saved.differences(ours);
    if (!differs.empty()) throw StateError("the state was saved by a board made otherwise (" + differs + ")");
    sched_.restore(c);  // before the models arm their timers again
    for (Peripheral* m : models) m->load(r);
    // Code run from SRAM may differ in the state: translated again (before the core's state,
    // which measures its current block's cost again).
    cpu_->flush_code(chip::kSramBase, chip::kSramSize);
    cpu_->load_state(r);
    r.bytes(sram_.data(), sram_.size());
    bool flash_as_loaded = true;
    r(flash_as_loaded);
    std::vector<std::uint8_t> flash = flash_as_loaded ? image_flash_ : std::vector<std::uint8_t>(flash_.size());
    if (!flash_as_loaded) r.bytes(flash.data(), flash.size());
    if (flash != flash_) {
        flash_ = std::move(flash);
        cpu_->flush_code(chip::kFlashBase, chip::kFlashSize);
        cpu_->flush_code(chip::kFlashAlias, chip::kFlashSize);
    }
    radios_->radio(2).load(r);
    radios_->radio(3).load(r);
    bool own_air = false;
    r(own_air);
    // The flag decides whether an air's state comes next, so a mismatch would put all later reads
    // out of step.
    r.check(own_air == radios_->owns_air(), "a board's state where a bench's is needed, or the other way");
    if (own_air) radios_->air().load(r);
    r(console_, warnings_, warning_times_, guest_errors_);
    r.check(warning_times_.size() == warnings_.size(), "warning times");
}

// Once per address: a warning with the PC, an event, and under --strict the end of the run.
void Board::guest_error(const GuestError& e) {
    // The address alone counts, not size or direction: a store to an address that a load has
    // already reported stays silent.
    if (std::find(guest_errors_.begin(), guest_errors_.end(), e.addr) != guest_errors_.end()) return;
    guest_errors_.push_back(e.addr);
    char text[200];
    if (e.block.empty()) {
        std::snprintf(text, sizeof text, "guest error: %s 0x%08x (%u bytes) at PC 0x%08x, where nothing is mapped: bus fault",
                      e.write ? "store to" : "load from", static_cast<unsigned>(e.addr), e.size, static_cast<unsigned>(e.pc));
    } else {
        // The offset is counted from the block's base: with a base of 0x40021000, address
        // 0x40021060 prints as +0x60. If the bus finds no block, 0 is printed.
        const BusBlock* b = bus_.find(e.addr);
        std::snprintf(text, sizeof text, "guest error: %s %s+0x%x (%u bytes) at PC 0x%08x, where the block has no register: %s",
                      e.write ? "store to" : "load from", e.block.c_str(), static_cast<unsigned>(b ? e.addr - b->base : 0),
                      e.size, static_cast<unsigned>(e.pc), e.write ? "dropped" : "reads 0");
    }
    warn(text);
    if (events_.wants(kind::guest_error)) events_.emit(Event{now(), e});
    // Comes last, so the warning and the event exist before the fault ends the run.
    if (options_.strict) cpu_->fault(e.pc, e.addr, std::string(text) + " (--strict)");
}

// The interrupt is joined to the goal's condition in a copy, leaving the caller's goal unchanged.
// The goal's own condition is asked first, and if it holds the interrupt is not asked. The
// reference to `goal` is good because the copy lives no longer than this call.
StopInfo Board::run(const RunGoal& goal) {
    RunGoal interruptible;
    if (interrupt_) {
        interruptible = goal;
        interruptible.condition = [&goal, this] { return (goal.condition && goal.condition()) || interrupt_(); };
    }
    StopInfo s = cpu_->run(interrupt_ ? interruptible : goal);
    report_stop(s);
    return s;
}

void Board::report_stop(const StopInfo& s) {
    const RunStop r{to_string(s.reason), s.reason == StopReason::Fault, s.pc, s.addr, s.detail};
    if (events_.wants(r.kind())) events_.announce(Event{now(), r});
}

StopInfo Board::run_until_console(std::string_view text, Picos limit) {
    // Starts early enough to find a text that is already partly printed, but not one that is
    // complete. With 10 characters so far and a text of 5, the search starts at 6: the 4 old
    // characters there need at least one new one to match.
    const std::size_t from = console_.size() >= text.size() ? console_.size() - text.size() + 1 : 0;
    std::string want(text);
    // Looked at after every event: search only when the console has grown.
    std::size_t seen = console_.size();
    bool found = false;
    // The lambda is mutable because it carries `seen` and `found` from one check to the next;
    // between console bytes it returns the last answer without searching.
    return run(RunGoal{limit, {}, [this, want, from, seen, found]() mutable {
                           if (console_.size() != seen) {
                               seen = console_.size();
                               found = console_.find(want, from) != std::string::npos;
                           }
                           return found;
                       }});
}

StopInfo Board::run_until_symbol(std::string_view symbol, Picos limit) {
    return run(RunGoal{limit, {address_of(symbol)}, {}});
}

// Runs a guest function by setting up registers as a caller would, then running until it returns
// to the trap address. Only the core's context is put back afterwards: memory the function wrote,
// peripheral changes and the elapsed time stay.
CallResult Board::call(std::string_view symbol, std::initializer_list<std::uint32_t> args, Picos timeout) {
    if (args.size() > 4) throw std::invalid_argument("call: at most 4 arguments");
    if (cpu_->reg(UC_ARM_REG_IPSR) != 0) throw std::logic_error("call: the core is in an exception handler");
    const std::uint32_t fn = address_of(symbol);
    const Cpu::Context saved = cpu_->save();
    // Below the interrupted code's stack, 8-byte aligned as the AAPCS wants.
    cpu_->set_reg(UC_ARM_REG_SP, (saved.r[13] - 64) & ~7u);
    static constexpr int kArgRegs[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    unsigned i = 0;
    for (std::uint32_t a : args) cpu_->set_reg(kArgRegs[i++], a);
    // The function's return address. Bit 0 selects Thumb state, while the stop address below is
    // given without it.
    cpu_->set_reg(UC_ARM_REG_LR, chip::kTrapBase | 1);
    cpu_->set_reg(UC_ARM_REG_PC, fn | 1);

    CallResult r;
    r.stop = run(RunGoal{now() + timeout, {chip::kTrapBase}, {}});
    // Anything else, such as the timeout, a fault or the host's interrupt, leaves `returned` false
    // and the registers where the run stopped, for inspection.
    if (r.stop.reason == StopReason::PcReached && r.stop.pc == chip::kTrapBase) {
        r.returned = true;
        // Read before restore(), which puts the caller's r0 back.
        r.r0 = cpu_->reg(UC_ARM_REG_R0);
        cpu_->restore(saved);
    }
    return r;
}

}  // namespace sim
