// The NUCLEO-F302R8 as the simulator models it: the CPU with flash and SRAM, the bus with
// the peripheral models, one clock (Scheduler), the clock tree and the event stream.
// Tests and the program drive it through the small API below; a Bench (bench.h) puts
// several on one air.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/clocks.h"
#include "sim/core/cpu.h"
#include "sim/core/elf_image.h"
#include "sim/core/events.h"
#include "sim/core/memory_map.h"
#include "sim/board/snapshot.h"
#include "sim/core/scheduler.h"
#include "sim/core/state.h"
#include "sim/periph/rcc.h"
#include "sim/radio/radio_scenario.h"

namespace sim {

class Rcc;
class FlashInterface;
class Gpio;
class Usart;
class SysTick;
class SystemControl;
struct ClockGate;
class BoardRadios;
class MemoryGuard;
class Air;

struct BoardOptions {
    bool hse = true;           // the board's 8 MHz HSE clock (false: HSE never starts)
    bool fast_forward = true;  // skip idle loops (results are the same either way)
    RadioScenario radio;       // radios absent or faulty, outside transmitters (board_radios.h)
    Picos power_on = 0;        // simulated time at which the board is powered (its clock starts there)
    bool cycle_model = true;  // instruction timings of the Cortex-M4 and the flash (cpu.h); off: one cycle each
    bool strict = false;      // the first guest error ends the run as a fault (for CI)
};

// A board's place on a bench: the shared air, its index there (geometry) and its name
// (its radios are NAME/spi2 and NAME/spi3 on the air).
struct BenchSeat {
    Air* air = nullptr;
    unsigned index = 0;
    std::string name;
};

// What a host-side function call gave.
struct CallResult {
    bool returned = false;  // false: the run stopped first (stop says why); the CPU stays there
    std::uint32_t r0 = 0;
    StopInfo stop;
};

class Board;

// Told of every board of the process once its image is loaded, and before the board goes
// or loads another: what a whole test run's coverage takes (tools/coverage_session.h). One
// at a time; calls may come from the threads the boards run in.
class BoardWatcher {
public:
    virtual void loaded(Board& board) = 0;
    virtual void unloading(Board& board) = 0;

protected:
    ~BoardWatcher() = default;
};
void set_board_watcher(BoardWatcher* watcher);

class Board {
public:
    explicit Board(BoardOptions options = {});
    // On a bench's air instead of an air of its own (the scenario's outside signals are then the bench's).
    Board(BoardOptions options, const BenchSeat& seat);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // A system reset of the chip: every model on the bus to its reset values (timers and
    // pending events dropped), RCC_CSR's flag of the cause set, the core from the vector
    // table after the reset pulse (kResetPulse). SRAM keeps its contents; the radios and
    // the air (outside the chip, with their own power) keep their state; time goes on.
    // SYSRESETREQ and the debugger's reset come here as ResetCause::Software.
    void reset(ResetCause cause);
    // Model choice: the reset pulse the part guarantees at least (20 us for each internal
    // reset source); nothing runs meanwhile.
    static constexpr Picos kResetPulse = 20 * kPicosPerUs;

    // The board's whole state, and the same state given back: the core (registers, time,
    // cycle counts, where it stopped), SRAM and flash, every model on the bus (the same walk
    // as reset(), so no mapped model can be left out), the radios and the board's own air,
    // the clock and its pending events, the console so far and the warnings given. A run
    // from a restored snapshot is the run that would have followed (fast-forward forgets
    // what it learnt; the run is the same without it). Observers stay attached and hear a
    // "restore" event. restore() throws SnapshotError for a snapshot of another image or of
    // a bench, and for a state read from a file that does not hold together (the board is
    // then as it was).
    Snapshot snapshot() const;
    void restore(const Snapshot& s);
    std::uint64_t image_digest() const { return image_digest_; }
    // The same, as a part of a bench's state (its air and clock are the bench's).
    void save_state(StateWriter& w) const;
    void load_state(StateReader& r);

    // Loads the image into flash and SRAM and resets the core from the vector table.
    // Throws ElfError when a segment does not fit the chip's flash or SRAM.
    void load(const ElfImage& image);
    void load(const std::string& elf_path) { load(ElfImage::load(elf_path)); }
    const ElfImage& image() const { return *image_; }

    // Running. Each returns why it stopped; `limit` is an absolute simulated time.
    StopInfo run(const RunGoal& goal);
    StopInfo run_until(Picos t) { return run(RunGoal{t, {}, {}}); }
    StopInfo run_for(Picos d) { return run_until(now() + d); }
    // The "stop" (or "fault") event a run gives, for runs made through cpu() directly (a
    // bench's rounds report once, where its run ends).
    void report_stop(const StopInfo& s);
    // Until `text` appears in the console output produced from now on.
    StopInfo run_until_console(std::string_view text, Picos limit);
    // Until the PC reaches the symbol's address (before that instruction runs).
    StopInfo run_until_symbol(std::string_view symbol, Picos limit);
    // Asked with the run's own condition in every run (a host's Ctrl-C): true ends the run
    // there, as a condition met. Null: none.
    void set_interrupt(std::function<bool()> f) { interrupt_ = std::move(f); }

    // Calls a function of the image with up to 4 integer arguments, from the current state
    // (thread mode), with time and peripherals running; returns r0. On return the core's
    // registers are as before the call.
    CallResult call(std::string_view symbol, std::initializer_list<std::uint32_t> args = {},
                    Picos timeout = 10 * kPicosPerSecond);

    // Memory (flash or SRAM; anything else throws std::out_of_range).
    std::uint32_t address_of(std::string_view symbol) const;
    std::uint16_t read16(std::uint32_t addr) const;
    std::uint32_t read32(std::uint32_t addr) const;
    std::uint32_t read32(std::string_view symbol) const { return read32(address_of(symbol)); }
    std::vector<std::uint8_t> read_bytes(std::uint32_t addr, std::uint32_t n) const;
    void write8(std::uint32_t addr, std::uint8_t v);
    void write16(std::uint32_t addr, std::uint16_t v);
    void write32(std::uint32_t addr, std::uint32_t v);
    void write32(std::string_view symbol, std::uint32_t v) { write32(address_of(symbol), v); }
    void write_bytes(std::uint32_t addr, const void* data, std::uint32_t n);

    // Peripheral registers from the host, as the CPU would access them (clock gating too).
    std::uint32_t bus_read(std::uint32_t addr, unsigned size = 4) { return cpu_->bus_read(addr, size); }
    void bus_write(std::uint32_t addr, std::uint32_t value, unsigned size = 4) { cpu_->bus_write(addr, size, value); }

    Picos now() const { return cpu_->now(); }
    const std::string& console() const { return console_; }
    // Each console byte as it leaves USART2 on PA2.
    void on_console(std::function<void(std::uint8_t)> cb) { console_sinks_.push_back(std::move(cb)); }
    // Reports of conditions the real part would not tolerate (flash wait states ...).
    const std::vector<std::string>& warnings() const { return warnings_; }
    // When each of warnings() happened (same order).
    const std::vector<Picos>& warning_times() const { return warning_times_; }

    // For board wiring (SPI ports, radios, tools).
    void map(std::string name, std::uint32_t base, std::uint32_t size, Peripheral& model,
             std::optional<ClockGate> gate);
    const Bus& bus() const { return bus_; }  // every mapped model (reset and snapshots walk it)
    Scheduler& scheduler() { return sched_; }
    Clocks& clocks() { return clocks_; }
    EventBus& events() { return events_; }
    Cpu& cpu() { return *cpu_; }
    Rcc& rcc() { return *rcc_; }
    Gpio& gpioa() { return *gpioa_; }
    Gpio& gpiob() { return *gpiob_; }
    Usart& usart2() { return *usart2_; }
    SysTick& systick() { return *systick_; }
    SystemControl& scs() { return *scs_; }
    FlashInterface& flash_iface() { return *flash_iface_; }
    BoardRadios& radios() { return *radios_; }  // SPI2/SPI3, their radios and the air
    MemoryGuard& guard() { return *guard_; }    // guarded bands, trips, deepest stack
    const BoardOptions& options() const { return options_; }

private:
    std::uint8_t* host(std::uint32_t addr, std::uint32_t n) const;

    BoardOptions options_;
    Scheduler sched_;
    Clocks clocks_;
    EventBus events_;
    Bus bus_;
    std::vector<std::uint8_t> flash_, sram_, trap_;
    std::unique_ptr<SystemControl> scs_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<MemoryGuard> guard_;
    std::unique_ptr<Rcc> rcc_;
    std::unique_ptr<FlashInterface> flash_iface_;
    std::unique_ptr<Gpio> gpioa_, gpiob_;
    std::unique_ptr<Usart> usart2_;
    std::unique_ptr<SysTick> systick_;
    std::optional<ElfImage> image_;

    std::string console_;
    std::vector<std::function<void(std::uint8_t)>> console_sinks_;
    std::vector<std::string> warnings_;
    std::vector<Picos> warning_times_;
    void warn(std::string msg);
    void guest_error(const GuestError& e);
    std::vector<Peripheral*> models() const;  // each model on the bus once, in bus order
    std::uint64_t image_digest_ = 0;
    std::vector<std::uint8_t> image_flash_;  // flash as the image loaded it
    std::vector<std::uint32_t> guest_errors_;  // the addresses reported so far
    std::function<bool()> interrupt_;
    std::unique_ptr<BoardRadios> radios_;  // last: its ports watch the GPIO pins
};

}  // namespace sim
