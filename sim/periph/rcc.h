// STM32F302 reset and clock control: oscillators (HSI, HSE on boards that have it), the
// PLL, the system clock switch, bus prescalers and the peripheral clock enables. The
// clock tree it derives is published to Clocks.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/clocks.h"
#include "sim/core/events.h"
#include "sim/core/register_table.h"
#include "sim/core/scheduler.h"
#include "sim/periph/rcc_events.h"

namespace sim {

namespace rcc_reg {
constexpr std::uint32_t CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10, AHBENR = 0x14,
                        APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24, AHBRSTR = 0x28, CFGR2 = 0x2C,
                        CFGR3 = 0x30;
// CR
constexpr std::uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSEON = 1u << 16, HSERDY = 1u << 17,
                        HSEBYP = 1u << 18, CSSON = 1u << 19, PLLON = 1u << 24, PLLRDY = 1u << 25;
// CSR: LSION, LSIRDY; RMVF clears the reset flags; the reset flags (read-only)
constexpr std::uint32_t LSION = 1u << 0, LSIRDY = 1u << 1, RMVF = 1u << 24, OBLRSTF = 1u << 25,
                        PINRSTF = 1u << 26, PORRSTF = 1u << 27, SFTRSTF = 1u << 28, IWDGRSTF = 1u << 29,
                        WWDGRSTF = 1u << 30, LPWRRSTF = 1u << 31;
constexpr std::uint32_t kResetFlags = 0xFE00'0000u;  // OBLRSTF .. LPWRRSTF
// CFGR
constexpr std::uint32_t SW_MASK = 3u, SWS_SHIFT = 2, PLLSRC = 1u << 16;
// Clock-enable bits
constexpr unsigned GPIOAEN = 17, GPIOBEN = 18;                     // AHBENR
constexpr unsigned SPI2EN = 14, SPI3EN = 15, USART2EN = 17;         // APB1ENR
}  // namespace rcc_reg

enum class RccBus { Ahb, Apb1, Apb2 };

// What reset the chip, as RCC_CSR's flags record it: a software reset (SYSRESETREQ) sets
// SFTRSTF, the NRST pin PINRSTF; power-on gives PORRSTF and PINRSTF (CSR's reset value).
enum class ResetCause { PowerOn, Pin, Software };
const char* to_string(ResetCause c);

// A peripheral's bit in AHBENR/APB1ENR/APB2ENR (and the same bit in the reset register).
struct ClockGate {
    RccBus bus;
    unsigned bit;
};

class Rcc : public RegisterModel<Rcc> {
public:
    static constexpr std::uint32_t kHsiHz = 8'000'000, kHseHz = 8'000'000;
    // Model choices: HSE (the debugger's 8 MHz clock output) is ready 100 us after HSEON,
    // far sooner than the 20480 polls the start-up code allows; the PLL locks 100 us
    // after PLLON (the part's lock time is at most 200 us).
    static constexpr Picos kHseStartup = 100 * kPicosPerUs;
    static constexpr Picos kPllLock = 100 * kPicosPerUs;

    Rcc(Scheduler& sched, Clocks& clocks, EventBus& events, bool has_hse);

    // On AHB: byte, half-word and word accesses to every register.
    RegTable<Rcc> registers() const;

    // System reset: the reset values but for the backup domain and CSR's reset flags; its
    // pending events are cancelled. reset_done() gives the clock tree of the reset values.
    void reset() override;
    void reset_done() override { publish(); }
    // The cause of the reset that just came, in CSR's flags (set on top of those still
    // there: software clears them with RMVF).
    void note_reset(ResetCause cause);

    bool enabled(ClockGate g) const;
    // The part's clock limits: SYSCLK and HCLK up to 72 MHz, PCLK1 up to 36 MHz, PCLK2 up to
    // 72 MHz. Called with a one-line report each time a clock goes above its limit.
    static constexpr std::uint32_t kMaxSysclk = 72'000'000, kMaxPclk1 = 36'000'000, kMaxPclk2 = 72'000'000;
    void on_violation(std::function<void(const std::string&)> cb) { report_ = std::move(cb); }
    // Called when software sets the peripheral's bit in its reset register.
    void on_reset(ClockGate g, std::function<void()> cb) { resets_.push_back({g, std::move(cb)}); }

    // Snapshots: the state beyond the register table (RegisterModel::save, load). Loading
    // gives the clock tree of the loaded registers without telling its listeners (each
    // model loads its own view of the clocks).
    template <class IO>
    void state(IO& io) {
        io(has_hse_, over_);
        io.timer(hse_event_, [this] { hse_ready(); });
        io.timer(pll_event_, [this] { pll_locked(); });
        if constexpr (IO::kLoading) clocks_.restore(tree());
    }

private:
    ClockTree tree() const;  // from the registers
    void write_cr(std::uint32_t v);
    void write_cfgr(std::uint32_t v);
    void store_cr(const RegAccess& a) { write_cr(a.word); }
    void store_cfgr(const RegAccess& a) { write_cfgr(a.word); }
    void store_cfgr2(const RegAccess& a);
    void store_csr(const RegAccess& a);
    template <RccBus bus, std::uint32_t Rcc::*reg>
    void store_reset(const RegAccess& a);
    void hse_ready();
    void pll_locked();
    bool source_ready(unsigned sw) const;
    bool pll_input_ready() const;
    void try_switch();
    void publish();
    void check_limits(const ClockTree& t);

    Scheduler& sched_;
    Clocks& clocks_;
    EventBus& events_;
    bool has_hse_;

    std::uint32_t cr_, cfgr_, cir_, apb2rstr_, apb1rstr_, ahbenr_, apb2enr_, apb1enr_;  // registers()
    std::uint32_t bdcr_, csr_, ahbrstr_, cfgr2_, cfgr3_;
    Timer hse_event_, pll_event_;
    std::function<void(const std::string&)> report_;
    unsigned over_ = 0;  // the clocks above their limits, one bit each

    struct ResetHook {
        ClockGate gate;
        std::function<void()> cb;
    };
    std::vector<ResetHook> resets_;
};

}  // namespace sim
