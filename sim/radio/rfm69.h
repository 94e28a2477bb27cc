// RFM69W (SX1231-class FSK transceiver, 32 MHz crystal) as an SPI device: the register
// file with its read-back rules, the sequencer's modes and timings, the 66-byte FIFO and
// the packet engine. Transmissions go out through an Air (air.h) when one is attached.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/core/events.h"
#include "sim/core/scheduler.h"
#include "sim/core/sim_time.h"
#include "sim/core/state.h"
#include "sim/radio/packet.h"
#include "sim/radio/rfm69_events.h"
#include "sim/periph/spi_slave.h"

namespace sim {

class Air;

namespace rfm {

// Register addresses.
constexpr std::uint8_t RegFifo = 0x00, RegOpMode = 0x01, RegDataModul = 0x02, RegBitrateMsb = 0x03,
                       RegBitrateLsb = 0x04, RegFdevMsb = 0x05, RegFdevLsb = 0x06, RegFrfMsb = 0x07,
                       RegFrfMid = 0x08, RegFrfLsb = 0x09, RegOsc1 = 0x0A, RegAfcCtrl = 0x0B,
                       RegListen1 = 0x0D, RegListen2 = 0x0E, RegListen3 = 0x0F, RegVersion = 0x10,
                       RegPaLevel = 0x11, RegPaRamp = 0x12, RegOcp = 0x13, RegLna = 0x18, RegRxBw = 0x19,
                       RegAfcBw = 0x1A, RegOokPeak = 0x1B, RegOokAvg = 0x1C, RegOokFix = 0x1D,
                       RegAfcFei = 0x1E, RegAfcMsb = 0x1F, RegAfcLsb = 0x20, RegFeiMsb = 0x21,
                       RegFeiLsb = 0x22, RegRssiConfig = 0x23, RegRssiValue = 0x24, RegDioMapping1 = 0x25,
                       RegDioMapping2 = 0x26, RegIrqFlags1 = 0x27, RegIrqFlags2 = 0x28,
                       RegRssiThresh = 0x29, RegRxTimeout1 = 0x2A, RegRxTimeout2 = 0x2B,
                       RegPreambleMsb = 0x2C, RegPreambleLsb = 0x2D, RegSyncConfig = 0x2E,
                       RegSyncValue1 = 0x2F, RegPacketConfig1 = 0x37, RegPayloadLength = 0x38,
                       RegNodeAdrs = 0x39, RegBroadcastAdrs = 0x3A, RegAutoModes = 0x3B,
                       RegFifoThresh = 0x3C, RegPacketConfig2 = 0x3D, RegAesKey1 = 0x3E, RegTemp1 = 0x4E,
                       RegTemp2 = 0x4F, RegTestLna = 0x58, RegTestPa1 = 0x5A, RegTestPa2 = 0x5C,
                       RegTestDagc = 0x6F, RegTestAfc = 0x71;
constexpr unsigned kRegCount = 0x80;

// RegIrqFlags1
constexpr std::uint8_t ModeReady = 0x80, RxReady = 0x40, TxReady = 0x20, PllLock = 0x10, Rssi = 0x08,
                       Timeout = 0x04, AutoMode = 0x02, SyncAddressMatch = 0x01;
// RegIrqFlags2
constexpr std::uint8_t FifoFull = 0x80, FifoNotEmpty = 0x40, FifoLevel = 0x20, FifoOverrun = 0x10,
                       PacketSent = 0x08, PayloadReady = 0x04, CrcOk = 0x02;
// RegOsc1, RegAfcFei, RegRssiConfig, RegPacketConfig2, RegFifoThresh
constexpr std::uint8_t RcCalStart = 0x80, RcCalDone = 0x40;
constexpr std::uint8_t FeiDone = 0x40, FeiStart = 0x20, AfcDone = 0x10, AfcAutoclearOn = 0x08,
                       AfcAutoOn = 0x04, AfcClear = 0x02, AfcStart = 0x01;
constexpr std::uint8_t RssiDone = 0x02, RssiStart = 0x01;
constexpr std::uint8_t RestartRx = 0x04, AutoRxRestartOn = 0x02;
constexpr std::uint8_t TxStartCondition = 0x80;

constexpr std::uint8_t kVersion = 0x24;
constexpr std::size_t kFifoSize = 66;
constexpr std::uint32_t kFxoscHz = 32'000'000;
constexpr double kFstepHz = 32e6 / 524288.0;     // FXOSC / 2^19
constexpr std::uint32_t kSckRatingHz = 10'000'000;
constexpr double kNoiseFloorDbm = -110.0;        // RssiValue with no signal in the channel

enum class Mode : std::uint8_t { Sleep = 0, Standby = 1, Fs = 2, Tx = 3, Rx = 4 };
const char* to_string(Mode m);
// The register's datasheet name ("RegIrqFlags2", "RegSyncValue3", "RegAesKey16"), or
// "Reg0x4A" for an address the datasheet leaves unnamed.
std::string_view register_name(std::uint8_t addr);

// Sequencer timings. Documented: sleep to standby, standby to FS, FS to TX (5 us +
// 1.25 PaRamp + half a bit), and the receiver's start-up (rx_startup() below). The rest
// are the model's choices.
constexpr Picos kSleepToStandby = 250 * kPicosPerUs;
constexpr Picos kStandbyToFs = 80 * kPicosPerUs;       // PLL lock
constexpr Picos kTxRampBase = 5 * kPicosPerUs;
constexpr Picos kModeDown = 10 * kPicosPerUs;          // choice: to a lower mode (PLL, PA or crystal off)
constexpr Picos kRcCalTime = 1 * kPicosPerMs;          // choice: RcCalStart to RcCalDone
constexpr unsigned kAfcBits = 4;                       // Tafc: AFC (and FEI) take 4 bit periods

// Receiver start-up after the PLL has locked (SX1231 datasheet, receiver start-up time),
// RxBw the bandwidth the step runs at (single side) and Tbit the bit period:
//   Tana    = 10 us                                            analog front end
//   Tcf     = 21 / (4 RxBw)                                    channel filter (FSK)
//   Tdcc    = max(8, 2^(round(log2(8 RxBw Tbit) + 1))) / (4 RxBw)   DC canceller
//   Trssi   = 2 int(4 RxBw Tbit) / (4 RxBw)                    one RSSI measurement
//   Tafc    = 4 Tbit                                           AFC
//   Tpllafc = 5 / PLLBW, PLLBW = 300 kHz                       PLL settling after the AFC
// The steps, by RegLna's LnaGainSelect (000: AGC) and RegAfcFei's AfcAutoOn:
//   neither        Tana Tcf Tdcc Trssi Trssi
//   AGC            Tana Tcf Tdcc Trssi Trssi Tcf Tdcc Trssi
//   AGC and AFC    Tana Tcf Tdcc Trssi Trssi Tcf Tdcc Trssi Tafc Tpllafc Tcf Tdcc
//   AFC alone      choice: the first sequence, then Tafc Tpllafc Tcf Tdcc
// then RxReady. ModeReady sets as RSSI sampling starts (the first Trssi), AfcDone at the
// end of Tafc. With AfcAutoOn the receiver runs at the AFC bandwidth (RegAfcBw) up to the
// AFC and at RxBw after it. OOK: the FSK channel-filter term (choice).
enum class StartupStep : std::uint8_t { Tana, Tcf, Tdcc, Trssi, Tafc, Tpllafc };
constexpr Picos kTana = 10 * kPicosPerUs;
constexpr double kPllBwHz = 300e3;
constexpr unsigned kRxPreambleBits = 12;  // preamble bits the receiver needs after RxReady

// The bandwidths as their divisors of FXOSC (RegRxBw, RegAfcBw: RxBwMant x 2^(RxBwExp + 2) in
// FSK, 2^(RxBwExp + 3) more in OOK) and the bit rate as its register (Tbit = BitRate / FXOSC),
// so that RxBw Tbit = BitRate / divisor is exact where the terms take int() of it.
struct StartupSettings {
    unsigned rxbw_div = 0, afcbw_div = 0, bitrate_reg = 1;
    bool agc = false, afc = false;
};
// One step's duration in seconds at the bandwidth of divisor bw_div.
double startup_step_s(StartupStep step, unsigned bw_div, unsigned bitrate_reg);

struct RxStartup {
    Picos mode_ready = 0;  // from PLL lock: RSSI sampling starts
    Picos afc_done = 0;    // AfcDone sets (0 without AfcAutoOn)
    Picos rx_ready = 0;    // RSSI, AGC and AFC settled
};
RxStartup rx_startup(const StartupSettings& s);
constexpr std::uint8_t kMisoDuringAddress = 0x00;      // choice: MISO while the address byte is clocked
constexpr std::uint8_t kMisoDuringFifoWrite = 0x00;    // choice: MISO during a FIFO write byte
constexpr std::uint8_t kEmptyFifoRead = 0x00;          // choice: a read of an empty FIFO

// What a receiver judges a transmission by at one moment (Air): its mode, since when it has
// been ready and able to take a packet, and its registers (carrier, bandwidth, bit rate,
// deviation, modulation, packet format). On a bench a radio keeps these as they change, so
// that a transmission it could not take is judged by the state it was in at the end.
using Registers = std::array<std::uint8_t, kRegCount>;
struct RxView {
    Picos at = 0;  // from this time on
    Mode mode = Mode::Standby;
    Picos rx_ready_since = kNever, armed_since = kNever;
    Registers regs{};
    template <class IO>
    void state(IO& io) { io(at, mode, rx_ready_since, armed_since, regs); }
    bool same(const RxView& o) const {
        return mode == o.mode && rx_ready_since == o.rx_ready_since && armed_since == o.armed_since && regs == o.regs;
    }
    double carrier_hz() const;
    double bitrate() const;
    double fdev_hz() const;
    double rx_bandwidth_hz() const;
    unsigned modulation() const;
    PacketFormat packet_format() const;
};

// The 66-byte FIFO with its overrun flag.
class Fifo {
public:
    template <class IO>
    void state(IO& io) {
        io(buf_, head_, size_, overrun_);
        io.check(head_ < kFifoSize && size_ <= kFifoSize, "radio FIFO");
    }
    bool push(std::uint8_t b);  // false (and overrun set) when full
    std::uint8_t pop();         // kEmptyFifoRead when empty
    std::uint8_t front() const { return size_ ? buf_[head_] : kEmptyFifoRead; }
    void clear() { head_ = size_ = 0; overrun_ = false; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == kFifoSize; }
    bool overrun() const { return overrun_; }

private:
    std::array<std::uint8_t, kFifoSize> buf_{};
    std::size_t head_ = 0, size_ = 0;
    bool overrun_ = false;
};

}  // namespace rfm

// Ways a radio can misbehave, for scenarios. Each fault acts on what it names only: a
// radio that never raises PacketSent still sends its packets.
struct RadioFaults {
    template <class IO>
    void state(IO& io) {
        io(presence, no_mode_ready, no_packet_sent, no_rc_cal, no_afc, reg_reads);
        io.check(presence <= Presence::AbsentHigh, "radio presence");
    }
    enum class Presence { Present, AbsentLow, AbsentHigh };  // absent: MISO reads 0x00 / 0xFF
    Presence presence = Presence::Present;
    bool no_mode_ready = false;   // ModeReady never sets again after a mode change
    bool no_packet_sent = false;  // PacketSent never sets
    bool no_rc_cal = false;       // RcCalDone never sets after RcCalStart
    bool no_afc = false;          // AfcDone never sets after an AFC start (AfcStart written in any
                                  // mode, or RX entered with AfcAutoOn), out of RX too
    std::vector<std::pair<std::uint8_t, std::uint8_t>> reg_reads;  // (address, value) read back instead

    bool absent() const { return presence != Presence::Present; }
    bool operator==(const RadioFaults&) const = default;
};

class Rfm69 : public SpiSlave, public Stateful {
public:
    // name is the radio's name in the trace: the port it sits on ("spi2", "spi3").
    Rfm69(std::string name, Scheduler& sched, EventBus& bus);
    Rfm69(const Rfm69&) = delete;
    Rfm69& operator=(const Rfm69&) = delete;
    ~Rfm69() override;

    // SpiSlave: a falling NSS opens a transaction (address byte first), a rising one ends it.
    void set_nss(bool high) override;
    bool selected() const override { return selected_; }
    std::uint8_t exchange(std::uint8_t mosi, std::uint32_t sck_hz) override;

    const std::string& name() const { return name_; }
    void set_faults(RadioFaults f) { faults_ = std::move(f); }
    const RadioFaults& faults() const { return faults_; }
    bool absent() const { return faults_.absent(); }

    // What a read of the register returns now, without side effects (RegFifo: the next byte).
    std::uint8_t peek(std::uint8_t addr) const;
    // The register's datasheet name ("RegOpMode"); "" for an address the radio does not name.
    static const char* register_name(std::uint8_t addr);
    rfm::Mode mode() const { return mode_; }
    std::size_t fifo_level() const { return fifo_.size(); }
    // Conditions the real part would not tolerate (SCK above its rating), as they are
    // noted: also without anyone on the event stream, which carries them as "radio_note".
    void on_warning(std::function<void(const char* cause, const std::string& text)> cb) { warn_ = std::move(cb); }

    // Radio settings from the registers.
    double carrier_hz() const;        // Frf * FSTEP
    double bitrate() const;           // FXOSC / RegBitrate
    double fdev_hz() const;           // Fdev * FSTEP
    double rx_bandwidth_hz() const;   // FSK: FXOSC / (Mant * 2^(Exp+2)); OOK: 2^(Exp+3)
    rfm::RxStartup rx_startup() const;  // the receiver's start-up at the current settings
    Picos rssi_sample_time() const;     // an RssiStart measurement: Trssi at RxBw
    double tx_power_dbm() const;      // from RegPaLevel
    unsigned modulation() const;      // RegDataModul bits 4:3 (0 FSK, 1 OOK)
    rfm::PacketFormat packet_format() const;
    Picos bit_time(std::uint64_t bits) const;  // bits at the register bit rate

    // Receiver state the air judges by.
    Picos rx_ready_since() const { return rx_ready_since_; }  // kNever unless RxReady
    Picos armed_since() const { return armed_since_; }        // kNever unless able to take a packet
    rfm::RxView rx_view() const;

    // On a bench (Air::attach of a bench's air). The earliest time this radio could put a
    // carrier on the air or take one off, when nothing can write to it before `quiet`: a
    // carrier starts TS_TR after TX is entered (TS_FS and TS_OSC before it from standby and
    // sleep), at the shortest PaRamp any write could set, and ends as its packet ends or
    // when an SPI write leaves TX (kNever: absent, it never sends).
    Picos earliest_change(Picos quiet) const;
    // The shortest transmission it could take a packet from (its sync word at the fastest
    // bit rate it follows), kNever without sync word or radio: no transmission changes it
    // before that long after its start.
    Picos shortest_take() const;
    // The state it was in at time t (after its own changes at t), of those kept.
    rfm::RxView rx_view_at(Picos t) const;
    void drop_views_before(Picos t);  // keeps the one in force at t

    // The TX ramp the fastest PaRamp gives, less half a bit: a lower bound of TS_TR.
    static constexpr Picos kTxRampMin = 5 * kPicosPerUs + 10 * kPicosPerUs * 5 / 4;

    // Snapshots: registers, FIFO, the SPI transaction, the sequencer and its pending steps,
    // the packet engine. The air it sits on and the warning callback are wiring and stay.
    void save(StateWriter& w) const override { const_cast<Rfm69&>(*this).state(w); }
    void load(StateReader& r) override { state(r); }

private:
    friend class Air;
    rfm::RxOutcome take(const rfm::Decoded& d);  // a decoded transmission ends here
    void channel_changed();                      // a signal started or ended
    // On a bench: what other boards and outside transmitters did since the RSSI last
    // followed the air is brought in before the RSSI is looked at or its inputs change
    // (the fenced events and exchanges make sure the air is known by then).
    void catch_up();
    bool rssi_live() const { return mode_ == rfm::Mode::Rx && rx_ready_since_ != kNever && !absent(); }
    void follow_level(double level_dbm, Picos at);  // the RSSI after a change at `at`, as the air gives it
    void note_view();  // on a bench: the receiver's state after a change
    Scheduler::Order fenced() const { return Scheduler::Order{0, bench_}; }
    bool fences(std::uint8_t mosi) const override;
    enum class TxState { Idle, Sending, Done };

    std::uint8_t compose(std::uint8_t addr) const;  // register value as read, before faults
    std::uint8_t read_reg(std::uint8_t addr);
    void write_reg(std::uint8_t addr, std::uint8_t value);

    void request_mode(rfm::Mode to);
    void leave_tx();
    void leave_rx();
    void on_mode_ready(rfm::Mode m);
    void on_rx_ready();
    void cancel_chain();
    Picos tx_ramp() const;

    void fifo_changed();
    void clear_fifo();
    void try_start_tx();
    void on_tx_end();
    void restart_rx();
    void start_afc();
    void update_rssi();

    void set_flag(std::uint8_t reg, std::uint8_t mask, bool on);
    bool flag(std::uint8_t reg, std::uint8_t mask) const;
    Timer schedule(Picos delay, Scheduler::Callback f, Scheduler::Order order = {});
    // The sequencer's chain of steps towards a mode (crystal, PLL, the mode itself).
    enum class Step : std::uint8_t { Oscillator, Pll, AfcDone, RxReady, ModeReady };
    struct ChainStep {
        Step step = Step::Oscillator;
        rfm::Mode mode = rfm::Mode::Standby;  // ModeReady's mode
    };
    void chain_step(const ChainStep& s);
    // On a bench: RxReady (the RSSI starts following the air) and TxReady (a waiting packet
    // starts: its carrier reaches the board's other radio at once) are fenced.
    Scheduler::Order chain_order(const ChainStep& s) const {
        const bool fence = s.step == Step::RxReady || (s.step == Step::ModeReady && s.mode == rfm::Mode::Tx);
        return fence ? fenced() : Scheduler::Order{};
    }
    template <class IO>
    void state(IO& io);
    void note(RadioNote::Cause cause, std::int64_t value, const std::string& text);

    std::string name_;
    Scheduler& sched_;
    EventBus& bus_;
    Air* air_ = nullptr;
    RadioFaults faults_;

    std::array<std::uint8_t, rfm::kRegCount> regs_{};
    std::uint8_t irq1_ = rfm::ModeReady;  // RegIrqFlags1 as the model holds it
    std::uint8_t irq2_ = 0;               // PacketSent, PayloadReady, CrcOk (FIFO bits live)
    rfm::Fifo fifo_;

    // SPI transaction
    bool selected_ = false, in_address_ = true, writing_ = false;
    std::uint8_t addr_ = 0;
    bool sck_noted_ = false;
    std::function<void(const char*, const std::string&)> warn_;

    // Modes
    rfm::Mode mode_ = rfm::Mode::Standby;
    bool osc_ready_ = true, pll_locked_ = false;
    TimerQueue<ChainStep> chain_;

    // Calibration, AFC, FEI, RSSI
    bool rc_done_ = true, afc_done_ = true, afc_stuck_ = false, fei_done_ = false, rssi_done_ = true;
    Timer rc_event_, afc_event_, fei_event_, rssi_event_;
    std::uint8_t rssi_value_ = 0xFF;
    std::uint8_t fifo_thresh_ = 0x0F;  // FifoThreshold as the FIFO logic took it at its last access

    // Packet engine
    TxState tx_state_ = TxState::Idle;
    std::uint64_t tx_air_id_ = 0;
    Timer tx_end_event_;
    Picos rx_ready_since_ = kNever, armed_since_ = kNever;
    bool packet_waiting_ = false;
    Timer restart_event_;

    // On a bench.
    bool bench_ = false;
    Picos rssi_synced_ = 0;  // the RSSI follows what other boards did before this time
    std::deque<rfm::RxView> views_;
};

}  // namespace sim
