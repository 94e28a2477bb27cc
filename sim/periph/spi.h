// STM32F302 SPI port (SPI2/SPI3) as a master with software slave management:
// CR1/CR2/SR/DR, the 32-bit TX and RX FIFOs, the bit clock PCLK1 / 2^(BR+1), and one
// device (SpiSlave) behind a chip select that board wiring drives from a GPIO pin.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/core/clocks.h"
#include "sim/core/events.h"
#include "sim/core/register_table.h"
#include "sim/core/scheduler.h"
#include "sim/periph/spi_events.h"
#include "sim/periph/spi_slave.h"

namespace sim {

namespace spi_reg {
// Register offsets.
constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C, CRCPR = 0x10, RXCRCR = 0x14,
                        TXCRCR = 0x18, I2SCFGR = 0x1C, I2SPR = 0x20;
constexpr std::uint32_t kBlockSize = 0x400;

// CR1
constexpr std::uint16_t CPHA = 1u << 0, CPOL = 1u << 1, MSTR = 1u << 2, BR_SHIFT = 3, BR_MASK = 7u << 3,
                        SPE = 1u << 6, LSBFIRST = 1u << 7, SSI = 1u << 8, SSM = 1u << 9, RXONLY = 1u << 10,
                        CRCL = 1u << 11, CRCNEXT = 1u << 12, CRCEN = 1u << 13, BIDIOE = 1u << 14,
                        BIDIMODE = 1u << 15;
// CR2
constexpr std::uint16_t SSOE = 1u << 2, NSSP = 1u << 3, FRF = 1u << 4, DS_SHIFT = 8, DS_MASK = 0xFu << 8,
                        FRXTH = 1u << 12;
// SR
constexpr std::uint16_t RXNE = 1u << 0, TXE = 1u << 1, CRCERR = 1u << 4, MODF = 1u << 5, OVR = 1u << 6,
                        BSY = 1u << 7, FRLVL_SHIFT = 9, FTLVL_SHIFT = 11;

// Reset values.
constexpr std::uint16_t kCr2Reset = 0x0700, kCrcprReset = 0x0007, kI2sprReset = 0x0002;
}  // namespace spi_reg

class Spi : public RegisterModel<Spi> {
public:
    // name is the trace's port name ("spi2", "spi3").
    Spi(std::string name, Scheduler& sched, Clocks& clocks, EventBus& bus);
    Spi(const Spi&) = delete;
    Spi& operator=(const Spi&) = delete;
    ~Spi() override;

    // On APB1: half-word and word accesses, DR also bytes (data packing). The bridge turns
    // a byte store to another register into a word store of the byte in every lane.
    RegTable<Spi> registers() const;
    bool read_is_pure(std::uint32_t offset) const override;

    // Back to the reset values (a system reset, or RCC APB1RSTR); an ongoing frame is
    // dropped, the chip select and the attached device stay as they are.
    void reset() override;

    // The device behind this port's chip select (nullptr: nothing answers).
    void attach(SpiSlave* device) { device_ = device; }
    SpiSlave* device() const { return device_; }

    // For a viewer that starts taking "spi" events later in the run: from now on every
    // chip-select cycle is kept as if someone took them, so that it can learn the cycle
    // open when it starts (its event comes when it closes, with every frame since
    // cycle_start()) and the last frame of the last closed cycle that had one, as that
    // cycle's event reported it.
    struct LastFrame {
        bool any = false;
        std::int64_t mosi = 0, miso = 0;
        unsigned bits = 16;       // the cycle's frame size
        bool lsb_first = false;   // and bit order
        std::uint32_t sck_hz = 0;  // the cycle's bit clock
        template <class IO>
        void state(IO& io) { io(any, mosi, miso, bits, lsb_first, sck_hz); }
    };
    void keep_cycles() { keep_cycles_ = true; }
    const LastFrame& last_cycle_frame() const { return last_cycle_frame_; }
    bool cycle_open() const { return cycle_open_; }
    Picos cycle_start() const { return cycle_start_; }

    // Chip-select line level from the board's GPIO (true = high, deselected). Forwards the
    // level to the device; a falling edge opens a trace cycle, a rising edge closes it
    // and cuts a frame in flight (the device sees only the bytes completed before it).
    void chip_select(bool high);
    bool chip_select_high() const { return nss_high_; }

    // MISO level while no device is selected: 0x0000 or 0xFFFF (board option).
    void set_idle_level(bool high) { idle_high_ = high; }

    const std::string& name() const { return name_; }

    // Bit clock the port runs at with the current CR1 and PCLK1.
    std::uint32_t sck_hz() const;

    // Counters of what went wrong, for tests and reports.
    struct Faults {
        unsigned modf = 0;       // master mode faults
        unsigned tx_lost = 0;    // DR writes lost: the TX FIFO had no room for them
        unsigned rx_overrun = 0; // frames that found the RX FIFO full
    };
    const Faults& faults() const { return faults_; }

    // Snapshots: the state beyond the register table (RegisterModel::save, load): FIFOs,
    // the frame in flight, the open chip-select cycle. The device behind the chip select
    // and the wiring stay; keep_cycles() is a viewer's setting and stays too.
    template <class IO>
    void state(IO& io) {
        io(pclk1_, modf_, modf_armed_, ovr_, ovr_armed_, crcerr_, tx_, rx_, busy_, cur_, last_, last_end_);
        io(nss_high_, idle_high_, wire_acc_, wire_bits_, cycle_open_, cycle_start_, cycle_sck_, cycle_bits_,
           cycle_lsb_, cycle_, last_cycle_frame_, faults_);
        io.timer(pending_, [this] { on_event(); });
        if constexpr (IO::kLoading) {
            io.check(tx_.size() <= 4 && rx_.size() <= 4, "SPI FIFO level");
            io.check(!busy_ || (cur_.trace_index < static_cast<int>(cycle_.size()) && cur_.trace_index >= -1),
                     "SPI cycle frame");
            io.check(cur_.nbits >= 1 && cur_.nbits <= 16 && last_.nbits >= 1 && last_.nbits <= 16, "SPI frame size");
            io.check(wire_bits_ < 8 && cur_.done <= cur_.nbits, "SPI bit count");
            io.check(!busy_ || cur_.sck > 0, "SPI bit clock");
        }
    }

private:
    struct Frame {
        std::uint16_t mosi = 0;        // as written to DR (DS bits)
        unsigned nbits = 8;
        bool lsb_first = false;
        std::uint16_t miso_wire = 0;   // received bits in wire order, bit (nbits-1-i) = i-th bit clocked
        std::uint16_t miso_known = 0;  // which of those bits have been driven
        unsigned done = 0;             // bits clocked so far
        std::uint32_t sck = 0;
        // Bit b completes at base_time + periods(b + lead, sck). Frames clocked back to back
        // share a base, so their times do not drift by rounding.
        Picos base_time = 0;
        std::int64_t lead = 0;
        int trace_index = -1;          // entry in the open chip-select cycle
        template <class IO>
        void state(IO& io) { io(mosi, nbits, lsb_first, miso_wire, miso_known, done, sck, base_time, lead, trace_index); }
    };
    struct CycleFrame {
        std::int64_t mosi = 0, miso = 0, start_ns = 0;
        bool complete = false;
        template <class IO>
        void state(IO& io) { io(mosi, miso, start_ns, complete); }
    };

    unsigned frame_bits() const;
    unsigned frame_bytes() const { return frame_bits() > 8 ? 2 : 1; }
    std::uint16_t sr() const;
    std::uint32_t sr_value(const RegAccess&) const { return sr(); }
    std::uint32_t read_sr(const RegAccess& a);
    void store_sr(const RegAccess& a);
    void store_cr1(const RegAccess& a) { write_cr1(static_cast<std::uint16_t>(a.word)); }
    void store_cr2(const RegAccess& a);
    std::uint32_t dr_value(const RegAccess& a) const;
    std::uint32_t read_dr(const RegAccess& a);
    void store_dr(const RegAccess& a);
    static unsigned level(std::size_t bytes) { return bytes >= 3 ? 3 : static_cast<unsigned>(bytes); }

    void write_cr1(std::uint16_t v);
    void check_mode_fault();

    void maybe_start();
    void start_frame();
    bool device_selected() const;
    void clock_to(unsigned bits);       // clocks the active frame up to `bits`
    void catch_up();                    // clocks every bit completed by now()
    void schedule_next();
    void on_event();
    void finish_frame();
    std::uint16_t rx_value(const Frame& f) const;  // DR value of the frame, undriven bits idle
    Picos bit_time(unsigned bits) const;
    void on_clock_change();

    void fault(SpiFault::What what, std::int64_t frame);
    void close_cycle();

    std::string name_;
    Scheduler& sched_;
    Clocks& clocks_;
    EventBus& bus_;
    std::uint32_t pclk1_;
    Subscription clock_change_;

    std::uint32_t cr1_, cr2_, crcpr_, i2scfgr_, i2spr_;  // registers()
    bool modf_ = false, modf_armed_ = false;
    bool ovr_ = false, ovr_armed_ = false;
    bool crcerr_ = false;

    std::deque<std::uint8_t> tx_, rx_;  // 4 bytes each
    bool busy_ = false;
    Frame cur_;
    Frame last_;       // the frame finished last (the base a back-to-back frame continues)
    Picos last_end_ = kNever;
    Timer pending_;  // the next bit boundary the frame in flight must be clocked to

    SpiSlave* device_ = nullptr;
    bool nss_high_ = true;
    bool idle_high_ = false;
    std::uint8_t wire_acc_ = 0;  // MOSI bits of the device byte being clocked
    unsigned wire_bits_ = 0;     // bits of it so far (reset by a falling chip select)

    bool cycle_open_ = false;
    Picos cycle_start_ = 0;
    std::uint32_t cycle_sck_ = 0;
    unsigned cycle_bits_ = 0;  // frame size of the cycle's first frame
    bool cycle_lsb_ = false;   // and its bit order
    std::vector<CycleFrame> cycle_;
    LastFrame last_cycle_frame_;
    bool keep_cycles_ = false;

    Faults faults_;
};

}  // namespace sim
