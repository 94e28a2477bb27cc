// SPI port model. Model choices where the reference leaves room:
// - A frame moves from the TX FIFO into the shift register as soon as the port is an
//   enabled master and the FIFO holds a whole frame; frames follow back to back with no
//   gap. BR is taken at the start of each frame; a PCLK1 change applies from the bit
//   being clocked on.
// - The device sees a byte stream: MOSI bits are gathered from the falling chip select on,
//   and each 8th bit hands a byte to SpiSlave::exchange() at the time it is clocked. Its
//   MISO byte fills the bits of that byte; bits no byte of a selected device covers
//   (no device selected, a byte cut by the chip select, or one still open when a frame of
//   a size other than 8 or 16 ends) read the idle level.
// - The NSS pins are not wired on this board: with SSM clear and SSOE clear the NSS input
//   is low, so a master faults (MODF) as it does with SSM set and SSI clear.
// - Clearing SPE lets a frame in flight finish; neither FIFO is flushed.
// - Hardware CRC is not calculated: CRCPR is stored, RXCRCR and TXCRCR read 0.
// - Reading DR with the RX FIFO empty returns 0 and changes nothing.
// - A DR write that does not fit in the TX FIFO is lost as a whole.
#include "sim/periph/spi.h"

namespace sim {

using namespace spi_reg;

Spi::Spi(std::string name, Scheduler& sched, Clocks& clocks, EventBus& bus)
    : name_(std::move(name)), sched_(sched), clocks_(clocks), bus_(bus), pclk1_(clocks.tree().pclk1),
      alive_(std::make_shared<bool>(true)) {
    std::weak_ptr<bool> alive = alive_;
    clocks_.subscribe([this, alive](const ClockTree& before, const ClockTree& after) {
        if (!alive.expired() && before.pclk1 != after.pclk1) on_clock_change();
    });
}

Spi::~Spi() = default;

void Spi::reset() {
    if (has_pending_) sched_.cancel(pending_);
    has_pending_ = false;
    if (busy_ && cur_.trace_index >= 0) {
        cycle_[cur_.trace_index].miso = rx_value(cur_);
        cycle_[cur_.trace_index].complete = true;
    }
    busy_ = false;
    cur_ = Frame{};
    last_end_ = kNever;
    cr1_ = 0;
    cr2_ = kCr2Reset;
    crcpr_ = kCrcprReset;
    i2scfgr_ = 0;
    i2spr_ = kI2sprReset;
    modf_ = modf_armed_ = ovr_ = ovr_armed_ = crcerr_ = false;
    tx_.clear();
    rx_.clear();
}

unsigned Spi::frame_bits() const { return ((cr2_ & DS_MASK) >> DS_SHIFT) + 1; }

std::uint32_t Spi::sck_hz() const { return pclk1_ >> (((cr1_ & BR_MASK) >> BR_SHIFT) + 1); }

std::uint16_t Spi::sr() const {
    std::uint16_t v = 0;
    const std::size_t rx_need = (cr2_ & FRXTH) ? 1 : 2;
    if (rx_.size() >= rx_need) v |= RXNE;
    if (tx_.size() <= 2) v |= TXE;
    if (crcerr_) v |= CRCERR;
    if (modf_) v |= MODF;
    if (ovr_) v |= OVR;
    if (busy_) v |= BSY;
    v |= static_cast<std::uint16_t>(level(rx_.size()) << FRLVL_SHIFT);
    v |= static_cast<std::uint16_t>(level(tx_.size()) << FTLVL_SHIFT);
    return v;
}

bool Spi::read_is_pure(std::uint32_t offset) const {
    switch (offset & ~3u) {
    case DR: return false;
    case SR: return !(modf_ || ovr_armed_);
    default: return true;
    }
}

std::uint32_t Spi::read(std::uint32_t offset, unsigned size) {
    const std::uint32_t reg = offset & ~3u;
    if (reg == DR) return (offset & 3u) == 0 ? read_dr(size) : 0;
    const std::uint32_t v = peek(offset, size);
    if (reg == SR) {
        if (modf_) modf_armed_ = true;
        if (ovr_armed_) ovr_ = ovr_armed_ = false;
    }
    return v;
}

std::uint32_t Spi::peek(std::uint32_t offset, unsigned size) const {
    const std::uint32_t reg = offset & ~3u;
    const unsigned shift = (offset & 3u) * 8;
    std::uint32_t v = 0;
    switch (reg) {
    case DR:  // what a read of the frame size would pop, left in the FIFO
        if (shift != 0) return 0;
        for (std::size_t i = 0; i < (frame_bits() > 8 ? 2u : 1u) && i < rx_.size(); ++i)
            v |= static_cast<std::uint32_t>(rx_[i]) << (8 * i);
        return v;
    case CR1: v = cr1_; break;
    case CR2: v = cr2_; break;
    case SR: v = sr(); break;
    case CRCPR: v = crcpr_; break;
    case I2SCFGR: v = i2scfgr_; break;
    case I2SPR: v = i2spr_; break;
    default: v = 0; break;  // RXCRCR, TXCRCR and reserved space
    }
    v >>= shift;
    return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}

void Spi::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t reg = offset & ~3u;
    const unsigned shift = (offset & 3u) * 8;
    if (reg == DR) {
        if (shift == 0) write_dr(size, value);
        return;
    }
    const std::uint32_t mask = (size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1)) << shift;
    auto merge = [&](std::uint16_t old) {
        return static_cast<std::uint16_t>((old & ~mask) | ((value << shift) & mask));
    };
    switch (reg) {
    case CR1: write_cr1(merge(cr1_)); break;
    case CR2: {
        std::uint16_t v = merge(cr2_);
        // DS codes below 0011 (4 bits) are not used: the port forces 0111 (8 bits).
        if (((v & DS_MASK) >> DS_SHIFT) < 3) v = static_cast<std::uint16_t>((v & ~DS_MASK) | (7u << DS_SHIFT));
        cr2_ = v & 0x7FFF;
        check_mode_fault();
        break;
    }
    case SR:
        if (modf_) modf_armed_ = true;
        if (!(merge(0xFFFF) & CRCERR)) crcerr_ = false;  // CRCERR is rc_w0
        break;
    case CRCPR: crcpr_ = merge(crcpr_); break;
    case I2SCFGR: i2scfgr_ = merge(i2scfgr_) & 0x0FBF; break;
    case I2SPR: i2spr_ = merge(i2spr_) & 0x03FF; break;
    default: break;
    }
}

void Spi::write_cr1(std::uint16_t v) {
    if (modf_) {
        if (modf_armed_) {
            modf_ = modf_armed_ = false;  // SR access, then CR1 write: MODF clears
        } else {
            v &= static_cast<std::uint16_t>(~(SPE | MSTR));  // held off while MODF is set
        }
    }
    cr1_ = v;
    check_mode_fault();
    maybe_start();
}

void Spi::check_mode_fault() {
    if (!(cr1_ & MSTR) || !(cr1_ & SPE)) return;
    const bool nss_low = (cr1_ & SSM) ? !(cr1_ & SSI) : !(cr2_ & SSOE);
    if (!nss_low) return;
    cr1_ &= static_cast<std::uint16_t>(~(SPE | MSTR));
    modf_ = true;
    modf_armed_ = false;
    ++faults_.modf;
    fault("modf", -1);
}

void Spi::write_dr(unsigned size, std::uint32_t value) {
    const std::size_t n = size == 1 ? 1 : 2;
    if (tx_.size() + n > 4) {
        ++faults_.tx_lost;
        fault("tx_lost", static_cast<std::int64_t>(value & (n == 1 ? 0xFFu : 0xFFFFu)));
        return;
    }
    tx_.push_back(static_cast<std::uint8_t>(value));
    if (n == 2) tx_.push_back(static_cast<std::uint8_t>(value >> 8));
    maybe_start();
}

std::uint32_t Spi::read_dr(unsigned size) {
    std::uint32_t v = 0;
    const std::size_t n = size == 1 ? 1 : 2;
    for (std::size_t i = 0; i < n && !rx_.empty(); ++i) {
        v |= static_cast<std::uint32_t>(rx_.front()) << (8 * i);
        rx_.pop_front();
    }
    if (ovr_) ovr_armed_ = true;
    return v;
}

void Spi::maybe_start() {
    if (busy_ || !(cr1_ & SPE) || !(cr1_ & MSTR)) return;
    if (tx_.size() < frame_bytes()) return;
    start_frame();
}

void Spi::start_frame() {
    Frame f;
    f.nbits = frame_bits();
    std::uint16_t v = tx_.front();
    tx_.pop_front();
    if (f.nbits > 8) {
        v = static_cast<std::uint16_t>(v | (tx_.front() << 8));
        tx_.pop_front();
    }
    f.mosi = static_cast<std::uint16_t>(v & ((1u << f.nbits) - 1));
    f.lsb_first = (cr1_ & LSBFIRST) != 0;
    f.sck = sck_hz();
    f.base_time = sched_.now();
    if (last_end_ == sched_.now() && last_.sck == f.sck) {
        f.base_time = last_.base_time;
        f.lead = last_.lead + last_.nbits;
    }
    if (cycle_open_) {
        f.trace_index = static_cast<int>(cycle_.size());
        cycle_.push_back(CycleFrame{f.mosi, 0, static_cast<std::int64_t>(to_ns(sched_.now())), false});
        if (cycle_sck_ == 0) cycle_sck_ = f.sck;
        if (cycle_bits_ == 0) cycle_bits_ = f.nbits;
    }
    cur_ = f;
    busy_ = true;
    schedule_next();
}

Picos Spi::bit_time(unsigned bits) const {
    return cur_.base_time + periods(static_cast<std::uint64_t>(bits + cur_.lead), cur_.sck);
}

bool Spi::device_selected() const { return device_ && !nss_high_ && device_->selected(); }

void Spi::clock_to(unsigned bits) {
    Frame& f = cur_;
    for (; f.done < bits; ++f.done) {
        const unsigned i = f.done;
        const unsigned pos = f.lsb_first ? i : f.nbits - 1 - i;
        const unsigned bit = (f.mosi >> pos) & 1u;
        if (!device_selected()) continue;
        wire_acc_ = static_cast<std::uint8_t>((wire_acc_ << 1) | bit);
        if (++wire_bits_ < 8) continue;
        const std::uint8_t miso = device_->exchange(wire_acc_, f.sck);
        wire_bits_ = 0;
        wire_acc_ = 0;
        // Wire bit j of this byte was clocked as frame bit i - 7 + j.
        for (unsigned j = 0; j < 8; ++j) {
            if (i + j < 7) continue;  // clocked in an earlier frame
            const unsigned fi = i + j - 7;
            const std::uint16_t at = static_cast<std::uint16_t>(1u << (f.nbits - 1 - fi));
            f.miso_known |= at;
            if ((miso >> (7 - j)) & 1u) f.miso_wire |= at;
        }
    }
}

void Spi::catch_up() {
    if (!busy_) return;
    unsigned b = cur_.done;
    while (b < cur_.nbits && bit_time(b + 1) <= sched_.now()) ++b;
    clock_to(b);
}

void Spi::schedule_next() {
    if (has_pending_) sched_.cancel(pending_);
    has_pending_ = false;
    if (!busy_) return;
    unsigned target = cur_.nbits;
    if (device_selected() && cur_.done + (8 - wire_bits_) < target) target = cur_.done + (8 - wire_bits_);
    std::weak_ptr<bool> alive = alive_;
    pending_ = sched_.at(bit_time(target), [this, alive] {
        if (alive.expired()) return;
        has_pending_ = false;
        on_event();
    });
    has_pending_ = true;
}

void Spi::on_event() {
    catch_up();
    if (cur_.done >= cur_.nbits) {
        finish_frame();
    } else {
        schedule_next();
    }
}

std::uint16_t Spi::rx_value(const Frame& f) const {
    const std::uint16_t all = static_cast<std::uint16_t>((1u << f.nbits) - 1);
    std::uint16_t wire = f.miso_wire;
    if (idle_high_) wire |= static_cast<std::uint16_t>(all & ~f.miso_known);
    if (!f.lsb_first) return wire;
    std::uint16_t v = 0;  // wire bit i (at position nbits-1-i) is DR bit i
    for (unsigned i = 0; i < f.nbits; ++i)
        if ((wire >> (f.nbits - 1 - i)) & 1u) v |= static_cast<std::uint16_t>(1u << i);
    return v;
}

void Spi::finish_frame() {
    const std::uint16_t v = rx_value(cur_);
    if (cur_.trace_index >= 0) {
        cycle_[cur_.trace_index].miso = v;
        cycle_[cur_.trace_index].complete = true;
    }
    const std::size_t n = cur_.nbits > 8 ? 2 : 1;
    busy_ = false;
    last_ = cur_;
    last_end_ = sched_.now();
    if (ovr_ || rx_.size() + n > 4) {
        // Lost; and until OVR is cleared every later frame is lost too.
        ovr_ = true;
        ++faults_.rx_overrun;
        fault("overrun", v);
    } else {
        rx_.push_back(static_cast<std::uint8_t>(v));
        if (n == 2) rx_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    maybe_start();
}

void Spi::on_clock_change() {
    if (busy_) catch_up();
    pclk1_ = clocks_.tree().pclk1;
    if (!busy_) return;
    // The rest of the frame runs at the new rate from now on.
    cur_.base_time = sched_.now();
    cur_.lead = -static_cast<std::int64_t>(cur_.done);
    cur_.sck = sck_hz();
    schedule_next();
}

void Spi::chip_select(bool high) {
    if (high == nss_high_) return;
    catch_up();
    nss_high_ = high;
    if (device_) device_->set_nss(high);
    if (!high) {
        wire_acc_ = 0;
        wire_bits_ = 0;
        if (keep_cycles_ || bus_.wants("spi")) {
            cycle_open_ = true;
            cycle_start_ = sched_.now();
            cycle_sck_ = 0;
            cycle_bits_ = 0;
            cycle_.clear();
            if (busy_) {
                cur_.trace_index = 0;
                cycle_.push_back(CycleFrame{cur_.mosi, 0,
                                            static_cast<std::int64_t>(to_ns(cur_.base_time)), false});
                cycle_sck_ = cur_.sck;
                cycle_bits_ = cur_.nbits;
            }
        }
    } else {
        close_cycle();
    }
    schedule_next();
}

void Spi::close_cycle() {
    if (!cycle_open_) return;
    cycle_open_ = false;
    std::int64_t cut = -1;
    if (busy_ && cur_.trace_index >= 0) {
        // The rest of the frame is clocked with nobody selected: its MISO bits are idle.
        cycle_[cur_.trace_index].miso = rx_value(cur_);
        cut = cur_.done;
        cur_.trace_index = -1;
    }
    const std::uint32_t sck = cycle_sck_ ? cycle_sck_ : sck_hz();
    const unsigned bits = cycle_bits_ ? cycle_bits_ : frame_bits();
    if (!cycle_.empty()) last_cycle_frame_ = LastFrame{true, cycle_.back().mosi, cycle_.back().miso, bits, sck};
    if (!bus_.wants("spi")) {
        cycle_.clear();
        return;
    }
    Event e;
    e.time = sched_.now();
    e.type = "spi";
    std::vector<std::int64_t> mosi, miso, starts;
    for (const auto& f : cycle_) {
        mosi.push_back(f.mosi);
        miso.push_back(f.miso);
        starts.push_back(f.start_ns);
    }
    e.add("port", name_)
        .add("start_ns", static_cast<std::int64_t>(to_ns(cycle_start_)))
        .add("end_ns", static_cast<std::int64_t>(to_ns(sched_.now())))
        .add("sck_hz", static_cast<std::int64_t>(sck))
        .add("mosi", std::move(mosi))
        .add("miso", std::move(miso))
        .add("frame_start_ns", std::move(starts));
    // Frames other than the radios' 16 bits say so (readers take 16 otherwise).
    if (bits != 16) e.add("frame_bits", static_cast<std::int64_t>(bits));
    if (cut >= 0) e.add("cut", cut);
    bus_.emit(e);
    cycle_.clear();
}

void Spi::fault(const char* kind, std::int64_t frame) {
    if (!bus_.active()) return;
    Event e;
    e.time = sched_.now();
    e.type = "spi_fault";
    e.add("port", name_).add("kind", kind);
    if (frame >= 0) e.add("frame", frame);
    bus_.emit(e);
}

}  // namespace sim
