// RCC model. Model choices beyond the reset values and bit layout:
// - HSIRDY follows HSION at once. HSE starts only on a board with HSE, kHseStartup after
//   HSEON, bypass or not (the NUCLEO's HSE is an external clock either way); on a board
//   without it HSERDY never sets. Clearing HSEON clears HSERDY at once.
// - The PLL locks kPllLock after PLLON if its input is running then; PLLSRC, PLLMUL and
//   PREDIV writes are ignored while PLLON is set. HSEON and PLLON cannot be cleared while
//   their clock drives SYSCLK, nor HSION while HSI does.
// - SWS follows SW as soon as the chosen source is ready (at once, or at its ready event).
// - Peripheral reset bits are stored; setting one calls the hooks of that peripheral.
// - CSR: the reset flags are read-only and cleared by writing RMVF (which reads 0). LSIRDY
//   follows LSION at once (the LSI is not modelled further). A software reset sets
//   SFTRSTF alone: whether the internal reset pulse on NRST also sets PINRSTF, as has
//   been reported for related parts, the reference manual does not say (open).
#include "sim/periph/rcc.h"

#include <iterator>

#include "sim/core/trace_fields.h"

namespace sim {

using namespace rcc_reg;

void OscReady::write_trace(TraceFields& f) const { f.str("ready", osc); }
void ClockLimit::write_trace(TraceFields& f) const { f.str("limit", clock).num("hz", hz).num("max", max); }

namespace {
const KindRegistration registered{kind::rcc};
constexpr std::uint32_t kCrWritable = HSION | (0x1Fu << 3) | HSEON | HSEBYP | CSSON | PLLON;
constexpr std::uint32_t kPllConfig = PLLSRC | (0xFu << 18);  // CFGR bits frozen while PLLON
constexpr unsigned kSwHsi = 0, kSwHse = 1, kSwPll = 2;

unsigned ahb_div(std::uint32_t hpre) {
    static constexpr unsigned kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return (hpre & 8) ? kDiv[hpre & 7] : 1;
}
unsigned apb_div(std::uint32_t ppre) { return (ppre & 4) ? 2u << (ppre & 3) : 1; }
}  // namespace

Rcc::Rcc(Scheduler& sched, Clocks& clocks, EventBus& events, bool has_hse)
    : sched_(sched), clocks_(clocks), events_(events), has_hse_(has_hse), hse_event_(sched), pll_event_(sched) {
    reset_registers(false);
    publish();
}

RegTable<Rcc> Rcc::registers() const {
    static constexpr Reg<Rcc> kRows[] = {
        // HSION, HSIRDY, HSITRIM 16; HSICAL reads 0
        {.name = "CR", .offset = CR, .reset = 0x0000'0083, .writable = kCrWritable, .field = &Rcc::cr_,
         .write = &Rcc::store_cr},
        {.name = "CFGR", .offset = CFGR, .writable = ~(3u << SWS_SHIFT), .field = &Rcc::cfgr_,
         .write = &Rcc::store_cfgr},
        // Ready-interrupt enables; no flag is ever raised.
        {.name = "CIR", .offset = CIR, .writable = 0x1F00, .field = &Rcc::cir_},
        {.name = "APB2RSTR", .offset = APB2RSTR, .field = &Rcc::apb2rstr_,
         .write = &Rcc::store_reset<RccBus::Apb2, &Rcc::apb2rstr_>},
        {.name = "APB1RSTR", .offset = APB1RSTR, .field = &Rcc::apb1rstr_,
         .write = &Rcc::store_reset<RccBus::Apb1, &Rcc::apb1rstr_>},
        {.name = "AHBENR", .offset = AHBENR, .reset = 0x14, .field = &Rcc::ahbenr_},  // SRAMEN, FLITFEN
        {.name = "APB2ENR", .offset = APB2ENR, .field = &Rcc::apb2enr_},
        {.name = "APB1ENR", .offset = APB1ENR, .field = &Rcc::apb1enr_},
        // The backup domain keeps its state over a system reset; LSE as at power-on.
        {.name = "BDCR", .offset = BDCR, .reset = 0x18, .field = &Rcc::bdcr_, .kept = true},
        // PORRSTF, PINRSTF at power-on; a system reset keeps the reset flags (the model sets
        // the new cause's, note_reset()).
        {.name = "CSR", .offset = CSR, .reset = PORRSTF | PINRSTF, .writable = LSION | RMVF, .field = &Rcc::csr_,
         .write = &Rcc::store_csr, .kept = true},
        {.name = "AHBRSTR", .offset = AHBRSTR, .field = &Rcc::ahbrstr_,
         .write = &Rcc::store_reset<RccBus::Ahb, &Rcc::ahbrstr_>},
        {.name = "CFGR2", .offset = CFGR2, .field = &Rcc::cfgr2_, .write = &Rcc::store_cfgr2},
        {.name = "CFGR3", .offset = CFGR3, .field = &Rcc::cfgr3_},
    };
    return {NarrowStore::Replicate, kRows};
}

const char* to_string(ResetCause c) {
    switch (c) {
    case ResetCause::PowerOn: return "power-on";
    case ResetCause::Pin: return "pin";
    case ResetCause::Software: return "software";
    }
    return "?";
}

void Rcc::reset() {
    hse_event_.cancel();
    pll_event_.cancel();
    const std::uint32_t flags = csr_ & kResetFlags;
    reset_registers(true);
    csr_ = flags;  // LSI off (CSR is in the system reset's domain but for its flags)
}

void Rcc::note_reset(ResetCause cause) {
    switch (cause) {
    case ResetCause::PowerOn: csr_ |= PORRSTF | PINRSTF; break;
    case ResetCause::Pin: csr_ |= PINRSTF; break;
    case ResetCause::Software: csr_ |= SFTRSTF; break;
    }
}

void Rcc::store_csr(const RegAccess& a) {
    const std::uint32_t flags = (a.word & RMVF) ? 0 : csr_ & kResetFlags;
    csr_ = flags | (a.word & LSION) | ((a.word & LSION) ? LSIRDY : 0);
}

bool Rcc::enabled(ClockGate g) const {
    const std::uint32_t reg = g.bus == RccBus::Ahb ? ahbenr_ : g.bus == RccBus::Apb1 ? apb1enr_ : apb2enr_;
    return (reg >> g.bit) & 1;
}

void Rcc::store_cfgr2(const RegAccess& a) {
    const std::uint32_t frozen = (cr_ & PLLON) ? 0xFu : 0u;  // PREDIV
    cfgr2_ = (cfgr2_ & frozen) | (a.word & ~frozen);
}

template <RccBus bus, std::uint32_t Rcc::*reg>
void Rcc::store_reset(const RegAccess& a) {
    const std::uint32_t rising = a.word & ~(this->*reg);
    this->*reg = a.word;
    for (auto& h : resets_)
        if (h.gate.bus == bus && ((rising >> h.gate.bit) & 1)) h.cb();
}

void Rcc::write_cr(std::uint32_t v) {
    const unsigned sws = (cfgr_ >> SWS_SHIFT) & 3;
    const bool pll_uses_hse = (cfgr_ & PLLSRC) != 0;
    if (sws == kSwHsi || ((cr_ & PLLON) && !pll_uses_hse)) v |= HSION;
    if (sws == kSwHse || (sws == kSwPll && pll_uses_hse)) v |= HSEON;
    if (sws == kSwPll) v |= PLLON;
    if (cr_ & HSEON) v = (v & ~HSEBYP) | (cr_ & HSEBYP);  // bypass is set while HSE is off

    const std::uint32_t old = cr_;
    cr_ = (cr_ & ~kCrWritable) | (v & kCrWritable);
    cr_ = (cr_ & HSION) ? cr_ | HSIRDY : cr_ & ~HSIRDY;

    if ((cr_ & HSEON) && !(old & HSEON) && has_hse_) hse_event_.after(kHseStartup, [this] { hse_ready(); });
    if (!(cr_ & HSEON) && (old & HSEON)) {
        hse_event_.cancel();
        cr_ &= ~HSERDY;
    }
    if ((cr_ & PLLON) && !(old & PLLON) && pll_input_ready())
        pll_event_.after(kPllLock, [this] { pll_locked(); });
    if (!(cr_ & PLLON) && (old & PLLON)) {
        pll_event_.cancel();
        cr_ &= ~PLLRDY;
    }
    try_switch();
}

void Rcc::write_cfgr(std::uint32_t v) {
    if (cr_ & PLLON) v = (v & ~kPllConfig) | (cfgr_ & kPllConfig);
    const std::uint32_t sws = cfgr_ & (3u << SWS_SHIFT);
    cfgr_ = (v & ~(3u << SWS_SHIFT)) | sws;
    try_switch();
}

void Rcc::hse_ready() {
    cr_ |= HSERDY;
    if (events_.wants(kind::rcc)) events_.emit(Event{sched_.now(), OscReady{"HSE"}});
    try_switch();
}

void Rcc::pll_locked() {
    cr_ |= PLLRDY;
    if (events_.wants(kind::rcc)) events_.emit(Event{sched_.now(), OscReady{"PLL"}});
    try_switch();
}

bool Rcc::pll_input_ready() const { return (cfgr_ & PLLSRC) ? (cr_ & HSERDY) != 0 : (cr_ & HSIRDY) != 0; }

bool Rcc::source_ready(unsigned sw) const {
    switch (sw) {
    case kSwHsi: return cr_ & HSIRDY;
    case kSwHse: return cr_ & HSERDY;
    case kSwPll: return cr_ & PLLRDY;
    default: return false;
    }
}

void Rcc::try_switch() {
    const unsigned sw = cfgr_ & SW_MASK;
    if (source_ready(sw)) cfgr_ = (cfgr_ & ~(3u << SWS_SHIFT)) | (sw << SWS_SHIFT);
    publish();
}

void Rcc::publish() {
    const ClockTree t = tree();
    check_limits(t);
    clocks_.set(t);
}

ClockTree Rcc::tree() const {
    ClockTree t;
    const unsigned sws = (cfgr_ >> SWS_SHIFT) & 3;
    if (sws == kSwHse) {
        t.sysclk = kHseHz;
    } else if (sws == kSwPll) {
        const std::uint32_t in = (cfgr_ & PLLSRC) ? kHseHz / ((cfgr2_ & 0xF) + 1) : kHsiHz / 2;
        const unsigned mul = ((cfgr_ >> 18) & 0xF) + 2;
        t.sysclk = in * (mul > 16 ? 16 : mul);
    } else {
        t.sysclk = kHsiHz;
    }
    t.hclk = t.sysclk / ahb_div((cfgr_ >> 4) & 0xF);
    t.pclk1 = t.hclk / apb_div((cfgr_ >> 8) & 7);
    t.pclk2 = t.hclk / apb_div((cfgr_ >> 11) & 7);
    return t;
}

void Rcc::check_limits(const ClockTree& t) {
    struct Limit {
        const char* name;
        std::uint32_t hz, max;
    };
    const Limit limits[] = {{"SYSCLK", t.sysclk, kMaxSysclk}, {"HCLK", t.hclk, kMaxSysclk},
                            {"PCLK1", t.pclk1, kMaxPclk1}, {"PCLK2", t.pclk2, kMaxPclk2}};
    unsigned over = 0;
    for (unsigned i = 0; i < std::size(limits); ++i) {
        const Limit& l = limits[i];
        if (l.hz <= l.max) continue;
        over |= 1u << i;
        if (over_ & (1u << i)) continue;  // reported when it went above
        if (events_.wants(kind::rcc)) events_.emit(Event{sched_.now(), ClockLimit{l.name, l.hz, l.max}});
        if (report_)
            report_("rcc: " + std::string(l.name) + " " + std::to_string(l.hz) + " Hz is above the part's " +
                    std::to_string(l.max / 1'000'000) + " MHz");
    }
    over_ = over;
}

}  // namespace sim
