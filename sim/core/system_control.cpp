// System control space model. Model choices: fault status registers read 0 (faults stop
// the simulation instead of escalating); SHCSR and CPACR are stored; priority grouping
// (AIRCR PRIGROUP) applies to preemption, sub-priorities only order pending exceptions
// by number; SYSRESETREQ is reported to the board, which stops the run.
#include "sim/core/system_control.h"

#include <algorithm>
#include <iterator>

namespace sim {

namespace {
constexpr std::uint32_t PENDSTSET = 1u << 26, PENDSTCLR = 1u << 25, PENDSVSET = 1u << 28, PENDSVCLR = 1u << 27,
                        NMIPENDSET = 1u << 31;
}

void SystemControl::reset() {
    pending_ = {};
    npending_ = 0;
    enabled_ = {};
    active_.clear();
    shpr_ = {};
    ipr_ = {};
    vtor_ = prigroup_ = scr_ = shcsr_ = cpacr_ = actlr_ = 0;
    ccr_ = 0x200;
}

int SystemControl::priority(unsigned exc) const {
    if (exc == kExcNmi) return -2;
    if (exc == 3) return -1;
    if (exc >= 4 && exc < 16) return shpr_[exc - 4];
    if (exc >= 16 && exc < kExcCount) return ipr_[exc - 16];
    return kNoPriority;
}

int SystemControl::group(int prio) const {
    if (prio < 0) return prio;
    return prio & static_cast<int>((0xFFu << (prigroup_ + 1)) & 0xFF);
}

int SystemControl::execution_priority(bool primask, std::uint32_t basepri, bool faultmask) const {
    int p = kNoPriority;
    for (unsigned exc : active_) p = std::min(p, group(priority(exc)));
    if ((basepri & 0xF0) != 0) p = std::min(p, group(static_cast<int>(basepri & 0xF0)));
    if (primask) p = std::min(p, 0);
    if (faultmask) p = std::min(p, -1);
    return p;
}

void SystemControl::set_pending(unsigned exc, bool on) {
    if (pending_[exc] != on) npending_ += on ? 1 : -1u;
    pending_[exc] = on;
}

unsigned SystemControl::next_to_take(int execution_priority) const {
    if (npending_ == 0) return 0;
    unsigned best = 0;
    int best_prio = kNoPriority;
    for (unsigned exc = 2; exc < kExcCount; ++exc) {
        if (!pending_[exc] || (exc >= 16 && !enabled_[exc])) continue;
        const int p = priority(exc);
        if (p < best_prio) {
            best = exc;
            best_prio = p;
        }
    }
    return best != 0 && group(best_prio) < execution_priority ? best : 0;
}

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
    for (auto it = active_.rbegin(); it != active_.rend(); ++it)
        if (*it == exc) {
            active_.erase(std::next(it).base());
            return;
        }
}

std::uint32_t SystemControl::peek(std::uint32_t offset, unsigned size) const {
    return lane_read(read_word(offset & ~3u), offset, size);
}

void SystemControl::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    write_word(offset & ~3u, lane_value(value, offset, size), lane_mask(offset, size));
}

std::uint32_t SystemControl::read_word(std::uint32_t w) const {
    auto bits = [&](std::uint32_t base, auto pred) {
        std::uint32_t v = 0;
        const unsigned first = 16 + 32 * ((w - base) / 4);
        for (unsigned i = 0; i < 32; ++i)
            if (first + i < kExcCount && pred(first + i)) v |= 1u << i;
        return v;
    };
    auto bytes = [](const auto& arr, unsigned first) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i)
            if (first + i < arr.size()) v |= std::uint32_t{arr[first + i]} << (8 * i);
        return v;
    };
    if (w >= ISER && w < ISER + 0x40) return bits(ISER, [&](unsigned e) { return enabled_[e]; });
    if (w >= ICER && w < ICER + 0x40) return bits(ICER, [&](unsigned e) { return enabled_[e]; });
    if (w >= ISPR && w < ISPR + 0x40) return bits(ISPR, [&](unsigned e) { return pending_[e]; });
    if (w >= ICPR && w < ICPR + 0x40) return bits(ICPR, [&](unsigned e) { return pending_[e]; });
    if (w >= IABR && w < IABR + 0x40)
        return bits(IABR, [&](unsigned e) { return std::find(active_.begin(), active_.end(), e) != active_.end(); });
    if (w >= IPR && w < IPR + 0xF0) return bytes(ipr_, w - IPR);
    if (w >= SHPR1 && w < SHPR1 + 12) return bytes(shpr_, w - SHPR1);
    switch (w) {
    case ICTR: return 2;  // up to 96 interrupt lines
    case ACTLR: return actlr_;
    case CPUID: return kCpuid;
    case ICSR: {
        std::uint32_t v = active();
        const unsigned next = next_to_take(kNoPriority);
        v |= (next & 0x1FF) << 12;
        if (pending_[kExcSysTick]) v |= PENDSTSET;
        if (pending_[kExcPendSv]) v |= PENDSVSET;
        if (pending_[kExcNmi]) v |= NMIPENDSET;
        if (active_.size() <= 1) v |= 1u << 11;  // RETTOBASE
        return v;
    }
    case VTOR: return vtor_;
    case AIRCR: return 0xFA05'0000 | (prigroup_ << 8);
    case SCR: return scr_;
    case CCR: return ccr_;
    case SHCSR: return shcsr_;
    case CPACR: return cpacr_;
    default: return 0;
    }
}

void SystemControl::write_word(std::uint32_t w, std::uint32_t v, std::uint32_t mask) {
    auto each_bit = [&](std::uint32_t base, auto fn) {
        const unsigned first = 16 + 32 * ((w - base) / 4);
        for (unsigned i = 0; i < 32; ++i)
            if (((v >> i) & 1) && first + i < kExcCount) fn(first + i);
    };
    auto store_bytes = [&](auto& arr, unsigned first) {
        for (unsigned i = 0; i < 4; ++i)
            if (((mask >> (8 * i)) & 0xFF) && first + i < arr.size())
                arr[first + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xF0);  // 4 priority bits
    };
    auto merge = [&](std::uint32_t& reg) { reg = (reg & ~mask) | (v & mask); };
    if (w >= ISER && w < ISER + 0x40) {
        each_bit(ISER, [&](unsigned e) { enabled_[e] = true; });
        if (on_pending_) on_pending_();
        return;
    }
    if (w >= ICER && w < ICER + 0x40) return each_bit(ICER, [&](unsigned e) { enabled_[e] = false; });
    if (w >= ISPR && w < ISPR + 0x40) return each_bit(ISPR, [&](unsigned e) { pend(e); });
    if (w >= ICPR && w < ICPR + 0x40) return each_bit(ICPR, [&](unsigned e) { set_pending(e, false); });
    if (w >= IPR && w < IPR + 0xF0) return store_bytes(ipr_, w - IPR);
    if (w >= SHPR1 && w < SHPR1 + 12) return store_bytes(shpr_, w - SHPR1);
    switch (w) {
    case ACTLR: merge(actlr_); break;
    case ICSR:
        if (v & PENDSTCLR) set_pending(kExcSysTick, false);
        if (v & PENDSVCLR) set_pending(kExcPendSv, false);
        if (v & PENDSTSET) pend(kExcSysTick);
        if (v & PENDSVSET) pend(kExcPendSv);
        if (v & NMIPENDSET) pend(kExcNmi);
        break;
    case VTOR: merge(vtor_); vtor_ &= 0x3FFF'FF80; break;
    case AIRCR:
        if ((v >> 16) != 0x05FA || mask != 0xFFFF'FFFF) break;  // needs VECTKEY in a word write
        prigroup_ = (v >> 8) & 7;
        if ((v & 4) && on_reset_) on_reset_();
        break;
    case SCR: merge(scr_); scr_ &= 0x16; break;
    case CCR: merge(ccr_); ccr_ &= 0x31B; break;
    case SHCSR: merge(shcsr_); break;
    case CPACR: merge(cpacr_); break;
    case STIR: pend(16 + (v & 0x1FF)); break;
    default: break;
    }
}

}  // namespace sim
