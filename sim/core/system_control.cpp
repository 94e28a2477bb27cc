// System control space model. Model choices: fault status registers read 0 (faults stop
// the simulation instead of escalating); SHCSR and CPACR are stored; priority grouping
// (AIRCR PRIGROUP) applies to preemption, sub-priorities only order pending exceptions
// by number; SYSRESETREQ is reported to the board, which stops the run.
#include "sim/core/system_control.h"

#include <algorithm>
#include <bit>
#include <iterator>

namespace sim {

namespace {
// Keeps the exception state of the simulated core and exposes it to software through a table of
// memory-mapped registers. Register stores and pend() mark exceptions pending, next_to_take()
// picks the one that may preempt, and activate() and deactivate() move it on and off the active
// list. The pending flags, their bit mask and their count describe the same set, so changes to a
// single exception go through set_pending(). Callbacks tell the owner when preemption should be
// checked again or a reset was requested.
constexpr std::uint32_t PENDSTSET = 1u << 26, PENDSTCLR = 1u << 25, PENDSVSET = 1u << 28, PENDSVCLR = 1u << 27,
                        NMIPENDSET = 1u << 31;
}

// The pending flags, mask and count are cleared together, since next_to_take() trusts the count
// and scans only the mask. The two callbacks are not cleared here.
void SystemControl::reset() {
    pending_ = {};
    pending_mask_ = {};
    npending_ = 0;
    enabled_ = {};
    active_.clear();
    shpr_ = {};
    ipr_ = {};
    prigroup_ = 0;
    reset_registers(true);
}

// The NVIC arrays have more words than the 82 interrupts need: the handlers bound each bit or
// byte, so the surplus reads 0 and ignores stores. ISER and ICER share one reader, as do ISPR and
// ICPR.
RegTable<SystemControl> SystemControl::registers() const {
    using S = SystemControl;
    static constexpr Reg<S> kRows[] = {
        {.name = "ICTR", .offset = ICTR, .reset = 2, .writable = 0, .widths = kWord},  // up to 96 interrupt lines
        {.name = "ACTLR", .offset = ACTLR, .widths = kWord, .field = &S::actlr_},
        {.name = "ISER", .offset = ISER, .widths = kWord, .value = &S::enabled_bits, .write = &S::store_iser, .count = 16},
        {.name = "ICER", .offset = ICER, .widths = kWord, .value = &S::enabled_bits, .write = &S::store_icer, .count = 16},
        {.name = "ISPR", .offset = ISPR, .widths = kWord, .value = &S::pending_bits, .write = &S::store_ispr, .count = 16},
        {.name = "ICPR", .offset = ICPR, .widths = kWord, .value = &S::pending_bits, .write = &S::store_icpr, .count = 16},
        {.name = "IABR", .offset = IABR, .writable = 0, .widths = kWord, .value = &S::active_bits, .count = 16},
        {.name = "IPR", .offset = IPR, .value = &S::ipr_word, .write = &S::store_ipr, .count = 60},
        {.name = "CPUID", .offset = CPUID, .reset = kCpuid, .writable = 0, .widths = kWord},
        {.name = "ICSR", .offset = ICSR, .widths = kWord, .value = &S::icsr, .write = &S::store_icsr},
        {.name = "VTOR", .offset = VTOR, .writable = 0x3FFF'FF80, .widths = kWord, .field = &S::vtor_},
        {.name = "AIRCR", .offset = AIRCR, .widths = kWord, .value = &S::aircr, .write = &S::store_aircr},
        {.name = "SCR", .offset = SCR, .writable = 0x16, .widths = kWord, .field = &S::scr_},
        {.name = "CCR", .offset = CCR, .reset = 0x200, .writable = 0x31B, .widths = kWord, .field = &S::ccr_},
        {.name = "SHPR", .offset = SHPR1, .value = &S::shpr_word, .write = &S::store_shpr, .count = 3},
        {.name = "SHCSR", .offset = SHCSR, .widths = kWord, .field = &S::shcsr_},
        {.name = "CFSR", .offset = CFSR, .writable = 0, .widths = kAnyWidth},
        {.name = "HFSR", .offset = HFSR, .writable = 0, .widths = kWord},
        {.name = "CPACR", .offset = CPACR, .widths = kWord, .field = &S::cpacr_},
        {.name = "STIR", .offset = STIR, .widths = kWord, .write = &S::store_stir},  // write-only
    };
    return {NarrowStore::Ignore, kRows};
}

// Lower numbers are more urgent. Exceptions 0 and 1 and numbers out of range get kNoPriority.
int SystemControl::priority(unsigned exc) const {
    if (exc == kExcNmi) return -2;
    if (exc == 3) return -1;
    if (exc >= 4 && exc < 16) return shpr_[exc - 4];
    if (exc >= 16 && exc < kExcCount) return ipr_[exc - 16];
    return kNoPriority;
}

// Keeps only the bits that decide preemption. With prigroup_ 5 the mask is 0xC0, so 0x70 becomes
// 0x40; with 7 it is 0 and all configurable priorities share one group. Don't pass kNoPriority:
// 256 would be masked to 0, the most urgent configurable level.
int SystemControl::group(int prio) const {
    if (prio < 0) return prio;
    return prio & static_cast<int>((0xFFu << (prigroup_ + 1)) & 0xFF);
}

int SystemControl::execution_priority(bool primask, std::uint32_t basepri, bool faultmask) const {
    int p = kNoPriority;
    // Takes the minimum over all active exceptions, not just the newest, because software can
    // change priorities while handlers are nested.
    for (unsigned exc : active_) p = std::min(p, group(priority(exc)));
    // A BASEPRI of 0 in its top four bits means no masking, not priority 0.
    if ((basepri & 0xF0) != 0) p = std::min(p, group(static_cast<int>(basepri & 0xF0)));
    if (primask) p = std::min(p, 0);
    if (faultmask) p = std::min(p, -1);
    return p;
}

void SystemControl::set_pending(unsigned exc, bool on) {
    // Counts only real changes, so pending an exception twice adds one. Adding -1u wraps around
    // and subtracts one. The index is not checked here; callers must keep exc below kExcCount.
    if (pending_[exc] != on) npending_ += on ? 1 : -1u;
    pending_[exc] = on;
    const std::uint64_t bit = std::uint64_t{1} << (exc % 64);
    pending_mask_[exc / 64] = on ? pending_mask_[exc / 64] | bit : pending_mask_[exc / 64] & ~bit;
}

unsigned SystemControl::next_to_take(int execution_priority) const {
    if (npending_ == 0) return 0;
    unsigned best = 0;
    int best_prio = kNoPriority;
    // The pending ones only, lowest number first: of equal priorities the lowest number wins.
    for (unsigned word = 0; word < pending_mask_.size(); ++word)
        for (std::uint64_t bits = pending_mask_[word]; bits != 0; bits &= bits - 1) {
            const unsigned exc = 64 * word + static_cast<unsigned>(std::countr_zero(bits));
            // Only external interrupts need their enable bit. A disabled one stays pending, so the
            // result can be 0 although npending_ is not.
            if (exc < 2 || (exc >= 16 && !enabled_[exc])) continue;
            const int p = priority(exc);
            if (p < best_prio) {
                best = exc;
                best_prio = p;
            }
        }
    // The choice above compares full priority bytes, but preemption compares groups and must be
    // strictly more urgent. With prigroup_ 5, a pending 0x70 falls in group 0x40 and does not
    // preempt a handler at 0x40.
    return best != 0 && group(best_prio) < execution_priority ? best : 0;
}

// Out-of-range numbers are dropped here, which store_stir() relies on: its 9-bit field can reach
// exception 527. The callback runs after the state is updated, even if the exception was already
// pending.
void SystemControl::pend(unsigned exc) {
    if (exc >= kExcCount) return;
    set_pending(exc, true);
    if (on_pending_) on_pending_();
}

void SystemControl::activate(unsigned exc) {
    set_pending(exc, false);
    active_.push_back(exc);
}

void SystemControl::deactivate(unsigned exc) {
    // Searches from the newest entry and removes just that one, so an exception that is not on top
    // can also be removed. An inactive number changes nothing.
    for (auto it = active_.rbegin(); it != active_.rend(); ++it)
        if (*it == exc) {
            // A reverse iterator's base() points one element past it, hence the step before
            // converting for erase().
            active_.erase(std::next(it).base());
            return;
        }
}

template <class Pred>
std::uint32_t SystemControl::irq_bits(unsigned index, Pred pred) {
    std::uint32_t v = 0;
    // Bit 0 of word 0 is exception 16. Word 2 starts at exception 80, so only its bits 0 to 17
    // exist.
    const unsigned first = 16 + 32 * index;
    for (unsigned i = 0; i < 32; ++i)
        if (first + i < kExcCount && pred(first + i)) v |= 1u << i;
    return v;
}

template <class Fn>
void SystemControl::each_irq(const RegAccess& a, Fn fn) {
    const unsigned first = 16 + 32 * a.index;
    for (unsigned i = 0; i < 32; ++i)
        if (((a.data >> i) & 1) && first + i < kExcCount) fn(first + i);
}

std::uint32_t SystemControl::enabled_bits(const RegAccess& a) const {
    return irq_bits(a.index, [&](unsigned e) { return enabled_[e]; });
}
std::uint32_t SystemControl::pending_bits(const RegAccess& a) const {
    return irq_bits(a.index, [&](unsigned e) { return pending_[e]; });
}
std::uint32_t SystemControl::active_bits(const RegAccess& a) const {
    return irq_bits(a.index, [&](unsigned e) { return std::find(active_.begin(), active_.end(), e) != active_.end(); });
}

void SystemControl::store_iser(const RegAccess& a) {
    each_irq(a, [&](unsigned e) { enabled_[e] = true; });
    // Enabling may make an already pending interrupt eligible, so preemption is checked again
    // although nothing new was pended.
    if (on_pending_) on_pending_();
}
void SystemControl::store_icer(const RegAccess& a) {
    each_irq(a, [&](unsigned e) { enabled_[e] = false; });
}
void SystemControl::store_ispr(const RegAccess& a) {
    each_irq(a, [&](unsigned e) { pend(e); });
}
void SystemControl::store_icpr(const RegAccess& a) {
    each_irq(a, [&](unsigned e) { set_pending(e, false); });
}

template <std::size_t N>
std::uint32_t SystemControl::priority_word(const std::array<std::uint8_t, N>& arr, unsigned index) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i)
        if (4 * index + i < N) v |= std::uint32_t{arr[4 * index + i]} << (8 * i);
    return v;
}

template <std::size_t N>
void SystemControl::store_priorities(std::array<std::uint8_t, N>& arr, const RegAccess& a) {
    // Only bytes selected by the access lanes change, so a byte store leaves its neighbours alone.
    // A stored 0xFF is kept as 0xF0. Lane 3 of SHPR word 2 is shpr_[11], the priority of exception
    // 15.
    for (unsigned i = 0; i < 4; ++i)
        if (((a.lanes >> (8 * i)) & 0xFF) && 4 * a.index + i < N)
            arr[4 * a.index + i] = static_cast<std::uint8_t>((a.data >> (8 * i)) & 0xF0);  // 4 priority bits
}

std::uint32_t SystemControl::icsr(const RegAccess&) const {
    std::uint32_t v = active();
    // Asking at kNoPriority reports the best enabled pending exception even if it cannot preempt
    // now. With only SysTick pending and nothing active, the register reads 0x0400F800.
    const unsigned next = next_to_take(kNoPriority);
    v |= (next & 0x1FF) << 12;
    if (pending_[kExcSysTick]) v |= PENDSTSET;
    if (pending_[kExcPendSv]) v |= PENDSVSET;
    if (pending_[kExcNmi]) v |= NMIPENDSET;
    if (active_.size() <= 1) v |= 1u << 11;  // RETTOBASE
    return v;
}

void SystemControl::store_icsr(const RegAccess& a) {
    // Clears come before sets, so a store with both bits of a pair leaves the exception pending.
    // Zero bits have no effect.
    if (a.data & PENDSTCLR) set_pending(kExcSysTick, false);
    if (a.data & PENDSVCLR) set_pending(kExcPendSv, false);
    if (a.data & PENDSTSET) pend(kExcSysTick);
    if (a.data & PENDSVSET) pend(kExcPendSv);
    if (a.data & NMIPENDSET) pend(kExcNmi);
}

void SystemControl::store_aircr(const RegAccess& a) {
    // Reads return 0xFA05 in the upper half, so software that writes back a value it read must
    // replace the key or the store is ignored.
    if ((a.data >> 16) != 0x05FA) return;  // needs VECTKEY
    prigroup_ = (a.data >> 8) & 7;
    // Runs last, after the grouping is stored: 0x05FA0304 sets prigroup_ to 3, then requests the
    // reset.
    if ((a.data & 4) && on_reset_) on_reset_();
}

}  // namespace sim
