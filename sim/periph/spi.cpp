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

#include <algorithm>

#include "sim/core/trace_fields.h"

namespace sim {

using namespace spi_reg;

namespace {
const KindRegistration registered{kind::spi, kind::spi_fault};
}  // namespace

void SpiCycle::write_trace(TraceFields& f) const {
    f.str("port", port).num("start_ns", start_ns).num("end_ns", end_ns).num("sck_hz", sck_hz);
    f.list("mosi", mosi).list("miso", miso).list("frame_start_ns", frame_start_ns);
    // Frames other than the radios' 16 bits say so (readers take 16 otherwise).
    if (frame_bits != 16) f.num("frame_bits", frame_bits);
    if (cut >= 0) f.num("cut", cut);
}

void SpiCycle::shift(Picos by) {
    const auto ns = static_cast<std::int64_t>(to_ns(by));
    start_ns += ns;
    end_ns += ns;
    for (auto& t : frame_start_ns) t += ns;
}

Picos SpiCycle::earliest() const {
    Picos t = static_cast<Picos>(start_ns) * 1000;
    for (std::int64_t f : frame_start_ns) t = std::min(t, static_cast<Picos>(f) * 1000);
    return t;
}

void SpiFault::write_trace(TraceFields& f) const {
    f.str("port", port).str("kind", name(what));
    if (frame >= 0) f.num("frame", frame);
}

const char* name(SpiFault::What w) {
    switch (w) {
    case SpiFault::What::Modf: return "modf";
    case SpiFault::What::TxLost: return "tx_lost";
    case SpiFault::What::Overrun: return "overrun";
    }
    return "?";
}

Spi::Spi(std::string name, Scheduler& sched, Clocks& clocks, EventBus& bus)
    : name_(std::move(name)), sched_(sched), clocks_(clocks), bus_(bus), pclk1_(clocks.tree().pclk1),
      clock_change_(clocks_.connect([this](const ClockTree& before, const ClockTree& after) {
          if (before.pclk1 != after.pclk1) on_clock_change();
      })),
      pending_(sched) {
    reset_registers(false);
}

Spi::~Spi() = default;

void Spi::reset() {
    pending_.cancel();
    if (busy_ && cur_.trace_index >= 0) {
        cycle_[cur_.trace_index].miso = rx_value(cur_);
        cycle_[cur_.trace_index].complete = true;
    }
    busy_ = false;
    cur_ = Frame{};
    last_end_ = kNever;
    reset_registers(true);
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

RegTable<Spi> Spi::registers() const {
    static constexpr std::uint8_t k16 = kHalf | kWord;
    static constexpr Reg<Spi> kRows[] = {
        {.name = "CR1", .offset = CR1, .writable = 0xFFFF, .widths = k16, .field = &Spi::cr1_, .write = &Spi::store_cr1},
        {.name = "CR2", .offset = CR2, .reset = kCr2Reset, .writable = 0x7FFF, .widths = k16, .field = &Spi::cr2_,
         .write = &Spi::store_cr2},
        {.name = "SR", .offset = SR, .writable = 0, .widths = k16, .value = &Spi::sr_value, .read = &Spi::read_sr,
         .write = &Spi::store_sr},
        {.name = "DR", .offset = DR, .value = &Spi::dr_value, .read = &Spi::read_dr, .write = &Spi::store_dr},
        {.name = "CRCPR", .offset = CRCPR, .reset = kCrcprReset, .writable = 0xFFFF, .widths = k16,
         .field = &Spi::crcpr_},
        // Hardware CRC is not calculated.
        {.name = "RXCRCR", .offset = RXCRCR, .writable = 0, .widths = k16},
        {.name = "TXCRCR", .offset = TXCRCR, .writable = 0, .widths = k16},
        {.name = "I2SCFGR", .offset = I2SCFGR, .writable = 0x0FBF, .widths = k16, .field = &Spi::i2scfgr_},
        {.name = "I2SPR", .offset = I2SPR, .reset = kI2sprReset, .writable = 0x03FF, .widths = k16,
         .field = &Spi::i2spr_},
    };
    return {NarrowStore::Replicate, kRows};
}

std::uint32_t Spi::read_sr(const RegAccess&) {
    const std::uint32_t v = sr();
    if (modf_) modf_armed_ = true;
    if (ovr_armed_) ovr_ = ovr_armed_ = false;
    return v;
}

void Spi::store_sr(const RegAccess& a) {
    if (modf_) modf_armed_ = true;
    if ((a.lanes & CRCERR) && !(a.data & CRCERR)) crcerr_ = false;  // CRCERR is rc_w0
}

void Spi::store_cr2(const RegAccess& a) {
    std::uint32_t v = a.word;
    // DS codes below 0011 (4 bits) are not used: the port forces 0111 (8 bits).
    if (((v & DS_MASK) >> DS_SHIFT) < 3) v = (v & ~std::uint32_t{DS_MASK}) | (7u << DS_SHIFT);
    cr2_ = v;
    check_mode_fault();
}

// What a read of the frame size would pop, left in the FIFO; DR's upper lanes read 0.
std::uint32_t Spi::dr_value(const RegAccess& a) const {
    std::uint32_t v = 0;
    if (a.lane != 0) return 0;
    for (std::size_t i = 0; i < frame_bytes() && i < rx_.size(); ++i) v |= static_cast<std::uint32_t>(rx_[i]) << (8 * i);
    return v;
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
    fault(SpiFault::What::Modf, -1);
}

// A byte access moves one byte of the FIFO, wider ones two; a frame of 8 bits or less
// takes one byte of the FIFO, a wider one two.
void Spi::store_dr(const RegAccess& a) {
    if (a.lane != 0) return;
    const std::size_t n = a.size == 1 ? 1 : 2;
    if (tx_.size() + n > 4) {
        ++faults_.tx_lost;
        fault(SpiFault::What::TxLost, static_cast<std::int64_t>(a.data & (n == 1 ? 0xFFu : 0xFFFFu)));
        return;
    }
    tx_.push_back(static_cast<std::uint8_t>(a.data));
    if (n == 2) tx_.push_back(static_cast<std::uint8_t>(a.data >> 8));
    maybe_start();
}

std::uint32_t Spi::read_dr(const RegAccess& a) {
    std::uint32_t v = 0;
    if (a.lane != 0) return 0;
    const std::size_t n = a.size == 1 ? 1 : 2;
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
        if (cycle_bits_ == 0) cycle_bits_ = f.nbits, cycle_lsb_ = f.lsb_first;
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
    pending_.cancel();
    if (!busy_) return;
    unsigned target = cur_.nbits;
    if (device_selected() && cur_.done + (8 - wire_bits_) < target) target = cur_.done + (8 - wire_bits_);
    // The byte completed at the target goes to the device then: fenced when it asks so.
    Scheduler::Order order;
    if (device_selected() && cur_.done + (8 - wire_bits_) <= cur_.nbits) {
        unsigned acc = wire_acc_;
        for (unsigned i = cur_.done; i < cur_.done + (8 - wire_bits_); ++i) {
            const unsigned pos = cur_.lsb_first ? i : cur_.nbits - 1 - i;
            acc = (acc << 1) | ((cur_.mosi >> pos) & 1u);
        }
        order.fenced = device_->fences(static_cast<std::uint8_t>(acc));
    }
    pending_.at(bit_time(target), [this] { on_event(); }, order);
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
        fault(SpiFault::What::Overrun, v);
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
        if (keep_cycles_ || bus_.wants(kind::spi)) {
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
                cycle_lsb_ = cur_.lsb_first;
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
    const bool lsb = cycle_bits_ ? cycle_lsb_ : (cr1_ & LSBFIRST) != 0;
    if (!cycle_.empty()) last_cycle_frame_ = LastFrame{true, cycle_.back().mosi, cycle_.back().miso, bits, lsb, sck};
    if (!bus_.wants(kind::spi)) {
        cycle_.clear();
        return;
    }
    SpiCycle c;
    c.port = name_;
    c.start_ns = static_cast<std::int64_t>(to_ns(cycle_start_));
    c.end_ns = static_cast<std::int64_t>(to_ns(sched_.now()));
    c.sck_hz = sck;
    c.frame_bits = bits;
    c.lsb_first = lsb;
    for (const auto& f : cycle_) {
        c.mosi.push_back(f.mosi);
        c.miso.push_back(f.miso);
        c.frame_start_ns.push_back(f.start_ns);
    }
    c.cut = cut;
    bus_.emit(Event{sched_.now(), std::move(c)});
    cycle_.clear();
}

void Spi::fault(SpiFault::What what, std::int64_t frame) {
    if (bus_.wants(kind::spi_fault)) bus_.emit(Event{sched_.now(), SpiFault{name_, what, frame}});
}

}  // namespace sim
