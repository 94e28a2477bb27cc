/*
 * Simulates an RFM69 radio as seen over SPI, from its registers, FIFO and interrupt flags to the
 * packets it exchanges with the air. Bytes enter through exchange(), and register writes act on
 * the mode, the timers and the FIFO. A mode change schedules a chain of start-up steps whose last
 * ones raise the ready flags. In TX the FIFO content becomes a packet handed to the air; in RX,
 * take() puts a decoded packet into the FIFO. On a bench, catch_up() must run before a setting the
 * RSSI depends on changes, and note_view() after a change of the receiver's state.
 */
#include "sim/radio/rfm69.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <span>

#include "sim/core/trace_fields.h"
#include "sim/radio/air.h"

namespace sim {
namespace rfm {

const char* to_string(Mode m) {
    switch (m) {
    case Mode::Sleep: return "sleep";
    case Mode::Standby: return "standby";
    case Mode::Fs: return "fs";
    case Mode::Tx: return "tx";
    case Mode::Rx: return "rx";
    }
    return "?";
}

bool Fifo::push(std::uint8_t b) {
    // A full FIFO keeps what it holds: the new byte is lost and the overrun mark stays until the
    // FIFO is cleared.
    if (full()) {
        overrun_ = true;
        return false;
    }
    // The buffer is a ring: with 66 places, head_ 60 and 10 bytes held, the next byte goes to 70 %
    // 66 = 4.
    buf_[(head_ + size_) % kFifoSize] = b;
    ++size_;
    return true;
}

std::uint8_t Fifo::pop() {
    if (empty()) return kEmptyFifoRead;
    const std::uint8_t b = buf_[head_];
    head_ = (head_ + 1) % kFifoSize;
    --size_;
    return b;
}

double startup_step_s(StartupStep step, unsigned bw_div, unsigned bitrate_reg) {
    // Bandwidths come in as divisors of FXOSC. With 32 MHz and a divisor of 4096 RxBw is 7812.5
    // Hz, four_bw is 31250 and Tcf is 21 / 31250 s = 672 us.
    const double four_bw = 4.0 * kFxoscHz / bw_div;
    const double bw_tbit = double(bitrate_reg) / bw_div;  // RxBw Tbit
    switch (step) {
    case StartupStep::Tana: return double(kTana) * 1e-12;
    case StartupStep::Tcf: return 21 / four_bw;
    // Rounds to a power of two, at least 8. For bitrate_reg 6667 and divisor 4096, bw_tbit is
    // 1.63, log2(13.02) + 1 is 4.70 and rounds to 5, so Tdcc is 32 / 31250 s = 1.024 ms.
    case StartupStep::Tdcc: return std::max(8.0, std::exp2(std::round(std::log2(8 * bw_tbit) + 1))) / four_bw;
    // The integer division has to stay inside the parentheses: 4 * 6667 / 4096 is cut to 6, giving
    // 12 / 31250 s = 384 us.
    case StartupStep::Trssi: return 2.0 * (4 * bitrate_reg / bw_div) / four_bw;  // int(4 RxBw Tbit)
    case StartupStep::Tafc: return kAfcBits * double(bitrate_reg) / kFxoscHz;
    case StartupStep::Tpllafc: return 5 / kPllBwHz;
    }
    return 0;
}

RxStartup rx_startup(const StartupSettings& s) {
    using enum StartupStep;
    static constexpr StartupStep kReceiver[] = {Tana, Tcf, Tdcc, Trssi, Trssi};
    static constexpr StartupStep kAgc[] = {Tcf, Tdcc, Trssi};
    static constexpr StartupStep kAfc[] = {Tafc, Tpllafc, Tcf, Tdcc};

    // Times are rounded from the running sum, not step by step, so rounding errors do not add up.
    const auto ps = [](double sec) { return static_cast<Picos>(std::llround(sec * 1e12)); };
    unsigned div = s.afc ? s.afcbw_div : s.rxbw_div;  // the AFC bandwidth up to the AFC
    double t = 0;
    bool sampling = false;
    RxStartup r;
    const auto run = [&](std::span<const StartupStep> steps) {
        for (StartupStep step : steps) {
            // The first RSSI sample marks mode_ready, which thus lies at Tana + Tcf + Tdcc; the
            // later Trssi steps leave it alone.
            if (step == Trssi && !sampling) {
                sampling = true;
                r.mode_ready = ps(t);  // ModeReady: RSSI sampling starts
            }
            t += startup_step_s(step, div, s.bitrate_reg);
            if (step == Tafc) {
                r.afc_done = ps(t);
                // From the end of the AFC the receiver runs at RxBw, so the Tcf and Tdcc that
                // follow are computed with the other divisor.
                div = s.rxbw_div;
            }
        }
    };
    run(kReceiver);
    if (s.agc) run(kAgc);
    // The AFC goes last because it switches the bandwidth; the AGC steps before it still use the
    // AFC bandwidth. Without AFC, afc_done keeps its initial value.
    if (s.afc) run(kAfc);
    r.rx_ready = ps(t);
    return r;
}

}  // namespace rfm

void RadioMode::write_trace(TraceFields& f) const { f.str("radio", radio).str("from", from).str("to", to); }
void RadioFlag::write_trace(TraceFields& f) const { f.str("radio", radio).str("flag", flag).num("value", int{value}); }
void RadioNote::write_trace(TraceFields& f) const {
    f.str("radio", radio).str("cause", name(cause)).num("value", value).str("text", text);
}

const char* name(RadioNote::Cause c) {
    switch (c) {
    case RadioNote::Cause::Sck: return "sck";
    }
    return "?";
}

namespace {

const KindRegistration registered{kind::radio_mode, kind::radio_flag, kind::radio_note};

using namespace rfm;

// The register file: power-on value, the bits a write keeps, and the bits the model's
// state supplies on a read. Bits in neither read back as the power-on value has them
// (0 for the trigger bits RcCalStart, FeiStart, AfcClear, AfcStart, RssiStart, RestartRx).
// Registers not listed hold what is written, from 0x00.
struct RegRule {
    const char* name;
    std::uint8_t power_on;
    std::uint8_t store;
    std::uint8_t live;
};

constexpr std::array<RegRule, kRegCount> make_reg_table() {
    std::array<RegRule, kRegCount> t{};
    // The rule for unlisted addresses: all bits are stored, none is live, and the empty name makes
    // rfm::register_name() format one from the address.
    for (auto& r : t) r = {"", 0x00, 0xFF, 0x00};
    struct Row {
        std::uint8_t addr;
        RegRule rule;
    };
    // A bit in store must not depend on live being clear: compose() masks live bits out of the
    // stored value. RegOpMode written with 0x10 stores 0x04, its power-on mode bits, while reads
    // take bits 4:2 from mode_.
    constexpr Row rows[] = {
        {RegFifo, {"RegFifo", 0x00, 0x00, 0xFF}},
        {RegOpMode, {"RegOpMode", 0x04, 0xE0, 0x1C}},     // Mode reads the current mode; bits 1:0 read 0
        {RegDataModul, {"RegDataModul", 0x00, 0xFF, 0}},
        {RegBitrateMsb, {"RegBitrateMsb", 0x1A, 0xFF, 0}},
        {RegBitrateLsb, {"RegBitrateLsb", 0x0B, 0xFF, 0}},
        {RegFdevMsb, {"RegFdevMsb", 0x00, 0xFF, 0}},
        {RegFdevLsb, {"RegFdevLsb", 0x52, 0xFF, 0}},
        {RegFrfMsb, {"RegFrfMsb", 0xE4, 0xFF, 0}},
        {RegFrfMid, {"RegFrfMid", 0xC0, 0xFF, 0}},
        {RegFrfLsb, {"RegFrfLsb", 0x00, 0xFF, 0}},
        {RegOsc1, {"RegOsc1", 0x41, 0x00, RcCalDone}},     // RcCalStart reads 0, bits 5:0 read 000001
        {RegAfcCtrl, {"RegAfcCtrl", 0x00, 0xFF, 0}},
        {0x0C, {"RegReserved0C", 0x02, 0xFF, 0}},
        {RegListen1, {"RegListen1", 0x92, 0xFF, 0}},
        {RegListen2, {"RegListen2", 0xF5, 0xFF, 0}},
        {RegListen3, {"RegListen3", 0x20, 0xFF, 0}},
        {RegVersion, {"RegVersion", kVersion, 0x00, 0}},
        {RegPaLevel, {"RegPaLevel", 0x9F, 0xFF, 0}},
        {RegPaRamp, {"RegPaRamp", 0x09, 0xFF, 0}},
        {RegOcp, {"RegOcp", 0x1A, 0xFF, 0}},
        {0x14, {"RegReserved14", 0x40, 0xFF, 0}},
        {0x15, {"RegReserved15", 0xB0, 0xFF, 0}},
        {0x16, {"RegReserved16", 0x7B, 0xFF, 0}},
        {0x17, {"RegReserved17", 0x9B, 0xFF, 0}},
        {RegLna, {"RegLna", 0x08, 0x87, 0x38}},            // bit 6 reads 0; LnaCurrentGain read-only
        {RegRxBw, {"RegRxBw", 0x86, 0xFF, 0}},
        {RegAfcBw, {"RegAfcBw", 0x8A, 0xFF, 0}},
        {RegOokPeak, {"RegOokPeak", 0x40, 0xFF, 0}},
        {RegOokAvg, {"RegOokAvg", 0x80, 0xFF, 0}},
        {RegOokFix, {"RegOokFix", 0x06, 0xFF, 0}},
        {RegAfcFei, {"RegAfcFei", 0x10, AfcAutoclearOn | AfcAutoOn, FeiDone | AfcDone}},
        {RegAfcMsb, {"RegAfcMsb", 0x00, 0x00, 0}},         // AFC and FEI values: no offset modelled
        {RegAfcLsb, {"RegAfcLsb", 0x00, 0x00, 0}},
        {RegFeiMsb, {"RegFeiMsb", 0x00, 0x00, 0}},
        {RegFeiLsb, {"RegFeiLsb", 0x00, 0x00, 0}},
        {RegRssiConfig, {"RegRssiConfig", 0x02, 0x00, RssiDone}},
        {RegRssiValue, {"RegRssiValue", 0xFF, 0x00, 0xFF}},
        {RegDioMapping1, {"RegDioMapping1", 0x00, 0xFF, 0}},
        {RegDioMapping2, {"RegDioMapping2", 0x05, 0xFF, 0}},
        {RegIrqFlags1, {"RegIrqFlags1", 0x80, 0x00, 0xFF}},
        {RegIrqFlags2, {"RegIrqFlags2", 0x00, 0x00, 0xFF}},  // writing FifoOverrun 1 empties the FIFO
        {RegRssiThresh, {"RegRssiThresh", 0xFF, 0xFF, 0}},
        {RegRxTimeout1, {"RegRxTimeout1", 0x00, 0xFF, 0}},
        {RegRxTimeout2, {"RegRxTimeout2", 0x00, 0xFF, 0}},
        {RegPreambleMsb, {"RegPreambleMsb", 0x00, 0xFF, 0}},
        {RegPreambleLsb, {"RegPreambleLsb", 0x03, 0xFF, 0}},
        {RegSyncConfig, {"RegSyncConfig", 0x98, 0xFF, 0}},
        {RegSyncValue1 + 0, {"RegSyncValue1", 0x00, 0xFF, 0}},
        {RegSyncValue1 + 1, {"RegSyncValue2", 0x00, 0xFF, 0}},
        {RegSyncValue1 + 2, {"RegSyncValue3", 0x00, 0xFF, 0}},
        {RegSyncValue1 + 3, {"RegSyncValue4", 0x00, 0xFF, 0}},
        {RegSyncValue1 + 4, {"RegSyncValue5", 0x00, 0xFF, 0}},
        {RegSyncValue1 + 5, {"RegSyncValue6", 0x00, 0xFF, 0}},
        {RegSyncValue1 + 6, {"RegSyncValue7", 0x00, 0xFF, 0}},
        {RegSyncValue1 + 7, {"RegSyncValue8", 0x00, 0xFF, 0}},
        {RegPacketConfig1, {"RegPacketConfig1", 0x10, 0xFF, 0}},
        {RegPayloadLength, {"RegPayloadLength", 0x40, 0xFF, 0}},
        {RegNodeAdrs, {"RegNodeAdrs", 0x00, 0xFF, 0}},
        {RegBroadcastAdrs, {"RegBroadcastAdrs", 0x00, 0xFF, 0}},
        {RegAutoModes, {"RegAutoModes", 0x00, 0xFF, 0}},
        {RegFifoThresh, {"RegFifoThresh", 0x0F, 0xFF, 0}},
        {RegPacketConfig2, {"RegPacketConfig2", 0x02, static_cast<std::uint8_t>(~RestartRx), 0}},
        {RegTemp1, {"RegTemp1", 0x01, 0x00, 0}},           // temperature sensor not modelled
        {RegTemp2, {"RegTemp2", 0x00, 0x00, 0}},
        {RegTestLna, {"RegTestLna", 0x1B, 0xFF, 0}},
        {RegTestPa1, {"RegTestPa1", 0x55, 0xFF, 0}},
        {RegTestPa2, {"RegTestPa2", 0x70, 0xFF, 0}},
        {RegTestDagc, {"RegTestDagc", 0x00, 0xFF, 0}},
        {RegTestAfc, {"RegTestAfc", 0x00, 0xFF, 0}},
    };
    // The table is evaluated at compile time, so a row with an address outside the array does not
    // compile.
    for (const auto& row : rows) t[row.addr] = row.rule;
    return t;
}
constexpr auto kRegs = make_reg_table();

// PA ramp times of RegPaRamp, in microseconds.
constexpr std::uint16_t kPaRampUs[16] = {3400, 2000, 1000, 500, 250, 125, 100, 62,
                                         50,   40,   31,   25,  20,  15,  12,  10};

constexpr double kNoOutputDbm = -200;  // no PA enabled

const char* flag_name(std::uint8_t reg, std::uint8_t mask) {
    static constexpr const char* k1[8] = {"SyncAddressMatch", "AutoMode", "Timeout", "Rssi",
                                          "PllLock", "TxReady", "RxReady", "ModeReady"};
    static constexpr const char* k2[8] = {"bit0", "CrcOk", "PayloadReady", "PacketSent",
                                          "FifoOverrun", "FifoLevel", "FifoNotEmpty", "FifoFull"};
    // The mask must have exactly one bit set, its position being the index: 0x40 is bit 6, RxReady
    // in the first register. A mask of 0 would index past the names.
    const int bit = std::countr_zero(static_cast<unsigned>(mask));
    return reg == RegIrqFlags1 ? k1[bit] : k2[bit];
}

// RegBitrate divides FXOSC; 0 is taken as 1.
unsigned bitrate_reg(const std::array<std::uint8_t, kRegCount>& r) {
    // The floor of 1 keeps the divisions by this value defined. The power-on 0x1A0B is 6667, or 32
    // MHz / 6667 = 4799.76 bit/s.
    return std::max(1u, (unsigned{r[RegBitrateMsb]} << 8) | r[RegBitrateLsb]);
}

// RegRxBw and RegAfcBw: the bandwidth is FXOSC / divisor, the divisor Mant * 2^(Exp+2) in FSK,
// 2^(Exp+3) in OOK.
unsigned bandwidth_div(std::uint8_t v, unsigned modulation) {
    static constexpr unsigned kMant[4] = {16, 20, 24, 24};  // 11 is reserved: taken as 24
    // RegRxBw 0x86 has mantissa field 0 and exponent 6: in FSK 16 << 8 = 4096, so 7812.5 Hz; in
    // OOK the divisor doubles and the bandwidth halves.
    const unsigned shift = (v & 7) + (modulation == 1 ? 3 : 2);
    return kMant[(v >> 3) & 3] << shift;
}

double carrier_of(const Registers& r) {
    // The three registers form one 24-bit count of frequency steps; the power-on 0xE4C000 comes to
    // 915 MHz.
    const std::uint32_t frf = (std::uint32_t{r[RegFrfMsb]} << 16) | (r[RegFrfMid] << 8) | r[RegFrfLsb];
    return frf * kFstepHz;
}
unsigned modulation_of(const Registers& r) { return (r[RegDataModul] >> 3) & 3; }
// The deviation has 14 bits, so the top two of the MSB are masked off. The power-on 0x0052 is 82
// steps, about 5 kHz.
double fdev_of(const Registers& r) { return ((unsigned{r[RegFdevMsb]} & 0x3F) << 8 | r[RegFdevLsb]) * kFstepHz; }
double rx_bandwidth_of(const Registers& r) { return double(kFxoscHz) / bandwidth_div(r[RegRxBw], modulation_of(r)); }

PacketFormat format_of(const Registers& r) {
    PacketFormat f;
    f.preamble = (unsigned{r[RegPreambleMsb]} << 8) | r[RegPreambleLsb];
    const std::uint8_t sc = r[RegSyncConfig];
    f.sync_on = (sc & 0x80) != 0;
    // The field holds size minus one, so the size is 1 to 8 and the copy below stays within the
    // eight sync registers. The power-on 0x98 gives sync on, 4 bytes and no tolerated bit errors.
    const unsigned size = ((sc >> 3) & 7) + 1;
    f.sync.assign(r.begin() + RegSyncValue1, r.begin() + RegSyncValue1 + size);
    f.sync_tol = sc & 7;
    const std::uint8_t pc1 = r[RegPacketConfig1];
    f.variable_length = (pc1 & 0x80) != 0;
    f.whitening = ((pc1 >> 5) & 3) == 2;  // 01 (Manchester) is not modelled: sent as 00
    f.crc_on = (pc1 & 0x10) != 0;
    f.crc_auto_clear_off = (pc1 & 0x08) != 0;
    f.address_filtering = (pc1 >> 1) & 3;
    f.node_address = r[RegNodeAdrs];
    f.broadcast_address = r[RegBroadcastAdrs];
    f.payload_length = r[RegPayloadLength];
    return f;
}

// A sync word of (SyncSize + 1) bytes at the fastest bit rate the receiver follows
// (Air::kBitrateTolerance above its own), less a nanosecond for the rounding.
Picos shortest_take_of(const Registers& r) {
    const std::uint8_t sc = r[RegSyncConfig];
    if (!(sc & 0x80)) return kNever;  // no sync word: nothing is decoded
    // With the power-on registers this is 32 bits, 6.667 ms at the radio's own rate, and somewhat
    // less at the fastest rate. Rounding goes downwards, since the result serves as a lower bound.
    const double bits = 8.0 * (((sc >> 3) & 7) + 1);
    const double fastest = double(kFxoscHz) / bitrate_reg(r) * (1 + Air::kBitrateTolerance);
    return static_cast<Picos>(std::floor(bits / fastest * 1e12)) - kPicosPerNs;
}

// Entering TX from standby keeps the content, so a packet loaded beforehand can be sent.
bool clears_fifo(Mode from, Mode to) {
    // Cleared entering RX (from standby, sleep or FS), going RX to TX and leaving TX; kept
    // otherwise (RX to standby, sleep or FS; into TX from below; among sleep, standby, FS).
    return to == Mode::Rx || from == Mode::Tx || (from == Mode::Rx && to == Mode::Tx);
}

}  // namespace

std::string_view rfm::register_name(std::uint8_t addr) {
    // Built once: the trace names a register in every SPI cycle.
    static const auto names = [] {
        std::array<std::string, kRegCount> n;
        for (unsigned a = 0; a < kRegCount; ++a) {
            if (a >= RegSyncValue1 && a < RegSyncValue1 + 8u) {
                n[a] = "RegSyncValue" + std::to_string(a - RegSyncValue1 + 1);
            } else if (a >= RegAesKey1 && a < RegAesKey1 + 16u) {
                n[a] = "RegAesKey" + std::to_string(a - RegAesKey1 + 1);
            } else if (*kRegs[a].name) {
                n[a] = kRegs[a].name;
            } else {
                // Exactly fits "Reg0x" with two hex digits and the terminating zero.
                char buf[8];
                std::snprintf(buf, sizeof buf, "Reg0x%02X", a);
                n[a] = buf;
            }
        }
        return n;
    }();
    // The view points into the static array, so it stays valid after the call.
    return names[addr & 0x7F];
}

Rfm69::Rfm69(std::string name, Scheduler& sched, EventBus& bus)
    : name_(std::move(name)), sched_(sched), bus_(bus),
      chain_(sched, [this](ChainStep& s) { chain_step(s); }, [this](const ChainStep& s) { return chain_order(s); }),
      rc_event_(sched), afc_event_(sched), fei_event_(sched), rssi_event_(sched), tx_end_event_(sched),
      restart_event_(sched) {
    // The stored file starts from the table's power-on values; live bits come from the model's own
    // state whenever a register is read.
    for (unsigned a = 0; a < kRegCount; ++a) regs_[a] = kRegs[a].power_on;
}

Rfm69::~Rfm69() {
    // The air was given a reference to this radio and has to let go of it before it is destroyed.
    // air_ may be null: the radio also runs without an air.
    if (air_) air_->detach(*this);
}

// --- SPI ---------------------------------------------------------------------------

void Rfm69::set_nss(bool high) {
    selected_ = !high;
    in_address_ = true;  // either edge: the next byte of a new transaction is an address
}

std::uint8_t Rfm69::exchange(std::uint8_t mosi, std::uint32_t sck_hz) {
    // An absent module answers with a constant level and tracks nothing, so the address phase and
    // the registers do not move.
    if (absent()) return faults_.presence == RadioFaults::Presence::AbsentHigh ? 0xFF : 0x00;
    // The note is given once, and not used up while nobody listens: sck_noted_ stays clear until
    // there is a bus listener or a warning callback.
    if (sck_hz > kSckRatingHz && !sck_noted_ && (bus_.active() || warn_)) {
        sck_noted_ = true;
        note(RadioNote::Cause::Sck, sck_hz, "SCK " + std::to_string(sck_hz) + " Hz is above the radio's 10 MHz rating");
    }
    if (!selected_) return 0x00;
    if (in_address_) {
        in_address_ = false;
        // Bit 7 selects a write and the rest is the address: 0x81 starts a write at address 0x01.
        addr_ = mosi & 0x7F;
        writing_ = (mosi & 0x80) != 0;
        return kMisoDuringAddress;
    }
    std::uint8_t miso;
    if (addr_ == RegRssiValue || addr_ == RegIrqFlags1) catch_up();  // what the air did is in them
    if (writing_) {
        // A write shifts out the register's old content, so it has to be read before write_reg()
        // changes it.
        miso = addr_ == RegFifo ? kMisoDuringFifoWrite : peek(addr_);
        write_reg(addr_, mosi);
    } else {
        miso = read_reg(addr_);
    }
    // The address advances after a data byte and wraps from 0x7F to 0x00. RegFifo is exempt, so a
    // burst there moves through the FIFO and not through the registers.
    if (addr_ != RegFifo) addr_ = (addr_ + 1) & 0x7F;
    return miso;
}

// --- Registers ---------------------------------------------------------------------

std::uint8_t Rfm69::compose(std::uint8_t addr) const {
    const RegRule& rule = kRegs[addr];
    // Drops the stored copies of live bits; the cases below put the current ones in. Stored and
    // power-on bits pass through.
    std::uint8_t v = regs_[addr] & static_cast<std::uint8_t>(~rule.live);
    switch (addr) {
    case RegFifo: return fifo_.front();
    case RegOpMode: v |= static_cast<std::uint8_t>(static_cast<unsigned>(mode_) << 2); break;
    case RegOsc1: if (rc_done_) v |= RcCalDone; break;
    case RegLna: v |= 0x08; break;  // LnaCurrentGain = G1 (001)
    case RegAfcFei:
        // Out of RX the bit reads 1. With the no_afc fault it reads 0 in any mode once an AFC has
        // been asked for.
        if (!(faults_.no_afc && afc_stuck_) && (mode_ != Mode::Rx || afc_done_)) v |= AfcDone;
        if (mode_ == Mode::Rx && fei_done_) v |= FeiDone;
        break;
    case RegRssiConfig: if (mode_ != Mode::Rx || rssi_done_) v |= RssiDone; break;
    case RegRssiValue: v = rssi_value_; break;
    case RegIrqFlags1: v = irq1_; break;
    case RegIrqFlags2: {
        v = irq2_;
        if (fifo_.full()) v |= FifoFull;
        if (!fifo_.empty()) v |= FifoNotEmpty;
        // Compares with the threshold latched at the last FIFO access, not with the register
        // itself. The test is strict: a threshold of 15 needs 16 bytes.
        if (fifo_.size() > fifo_thresh_) v |= FifoLevel;
        if (fifo_.overrun()) v |= FifoOverrun;
        break;
    }
    default: break;
    }
    return v;
}

const char* Rfm69::register_name(std::uint8_t addr) { return kRegs[addr & 0x7F].name; }

std::uint8_t Rfm69::peek(std::uint8_t addr) const {
    addr &= 0x7F;
    // A faulty register replaces what is read over SPI, while the model goes on using regs_. For
    // an address listed twice the first entry counts.
    for (const auto& [a, value] : faults_.reg_reads)
        if (a == addr) return value;
    return compose(addr);
}

std::uint8_t Rfm69::read_reg(std::uint8_t addr) {
    if (addr == RegFifo) fifo_thresh_ = regs_[RegFifoThresh] & 0x7F;  // FifoLevel follows at a FIFO access
    // The front byte is taken before the pop. Removing the last byte lets fifo_changed() end the
    // waiting packet.
    const std::uint8_t v = peek(addr);
    if (addr == RegFifo) {
        fifo_.pop();
        fifo_changed();
    }
    return v;
}

void Rfm69::write_reg(std::uint8_t addr, std::uint8_t value) {
    switch (addr) {
    case RegFrfMsb: case RegFrfMid: case RegFrfLsb: case RegRxBw: case RegDataModul: case RegRssiThresh:
        catch_up();  // the RSSI followed the air with the settings before this write
        break;
    default: break;
    }
    // The destructor runs at the end of the function, after the switch, so the recorded view
    // includes the effects of the write as well as the new register value.
    struct Noted {
        Rfm69& r;
        ~Noted() { r.note_view(); }
    } noted{*this};
    const RegRule& rule = kRegs[addr];
    // Replaces the store bits and keeps the others: RegLna 0x08 written with 0xFF becomes (0x08 &
    // 0x78) | 0x87 = 0x8F. Trigger bits are not stored, so the cases below test value, not regs_.
    regs_[addr] = static_cast<std::uint8_t>((regs_[addr] & ~rule.store) | (value & rule.store));
    switch (addr) {
    case RegFifo:
        fifo_thresh_ = regs_[RegFifoThresh] & 0x7F;
        fifo_.push(value);
        fifo_changed();
        break;
    case RegOpMode: {
        const unsigned m = (value >> 2) & 7;
        if (m <= static_cast<unsigned>(Mode::Rx)) request_mode(static_cast<Mode>(m));
        break;  // 101-111 are reserved: the model keeps the mode
    }
    case RegOsc1:
        if (value & RcCalStart) {
            rc_done_ = false;
            rc_event_.cancel();
            // With the no_rc_cal fault no timer is set and RcCalDone stays 0. A repeated start
            // begins the full time again.
            if (!faults_.no_rc_cal) rc_event_ = schedule(kRcCalTime, [this] { rc_done_ = true; });
        }
        break;
    case RegAfcFei:
        if (value & AfcStart) start_afc();
        if ((value & FeiStart) && mode_ == Mode::Rx) {
            fei_done_ = false;
            fei_event_.cancel();
            fei_event_ = schedule(bit_time(kAfcBits), [this] { fei_done_ = true; });
        }
        break;
    case RegRssiConfig:
        // A measurement needs a receiver that has finished starting up; before RxReady, or out of
        // RX, the trigger does nothing.
        if ((value & RssiStart) && mode_ == Mode::Rx && rx_ready_since_ != kNever) {
            rssi_done_ = false;
            rssi_event_.cancel();
            rssi_event_ = schedule(rssi_sample_time(), [this] {
                rssi_done_ = true;
                update_rssi();
            }, fenced());
        }
        break;
    case RegIrqFlags2:
        if (value & FifoOverrun) clear_fifo();
        break;
    case RegPacketConfig2:
        if (value & RestartRx) {
            // A pending automatic restart is dropped, or it would move armed_since_ once more
            // after this one.
            restart_event_.cancel();
            restart_rx();
        }
        break;
    case RegFifoThresh:
        // A lower threshold or a changed start condition may let bytes already in the FIFO go out.
        try_start_tx();
        break;
    case RegFrfMsb: case RegFrfMid: case RegFrfLsb: case RegRxBw: case RegRssiThresh:
        update_rssi();
        break;
    default: break;
    }
}

// --- Modes -------------------------------------------------------------------------

Picos Rfm69::tx_ramp() const {
    // Ramp time 1.25 times the table value, multiplied before dividing to stay exact: the power-on
    // 0x09 selects 40 us and gives 50 us.
    const Picos ramp = kPaRampUs[regs_[RegPaRamp] & 0x0F] * kPicosPerUs * 5 / 4;
    return kTxRampBase + ramp + bit_time(1) / 2;
}

void Rfm69::request_mode(Mode to) {
    const Mode from = mode_;
    // Writing the current mode changes nothing: ModeReady stays and a start-up under way is not
    // begun again.
    if (to == from) return;
    // Follows the RSSI up to now while mode_ still holds the old mode.
    catch_up();
    // Steps left from an unfinished change would otherwise raise flags belonging to the mode being
    // left.
    cancel_chain();
    if (bus_.wants(kind::radio_mode)) bus_.emit(Event{sched_.now(), RadioMode{name_, to_string(from), to_string(to)}});
    set_flag(RegIrqFlags1, ModeReady, false);
    if (from == Mode::Tx) leave_tx();
    if (from == Mode::Rx) leave_rx();
    mode_ = to;
    // Done with mode_ already changed, because fifo_changed() acts on it: leaving TX must not look
    // for another packet. On RX to TX it does look, but TxReady is still clear and nothing starts.
    if (clears_fifo(from, to)) clear_fifo();

    // Sleep stops the crystal and the PLL, standby the PLL alone. Changes among FS, RX and TX keep
    // a locked PLL and skip its step.
    if (to == Mode::Sleep) osc_ready_ = false;
    if (to == Mode::Sleep || to == Mode::Standby) {
        pll_locked_ = false;
        set_flag(RegIrqFlags1, PllLock, false);
    }
    if (to == Mode::Rx) {
        rssi_done_ = false;
        fei_done_ = false;
        // The automatic AFC is part of the start-up, and its chain step sets afc_done_ again. With
        // the no_afc fault that step is left out and the bit sticks at 0.
        if (regs_[RegAfcFei] & AfcAutoOn) {
            afc_done_ = false;
            if (faults_.no_afc) afc_stuck_ = true;
        }
    }

    // The sequencer's chain: crystal, PLL, then the mode itself.
    Picos t = 0;
    // Delays add up in t: from sleep to RX the crystal comes at kSleepToStandby, the PLL
    // kStandbyToFs later, and the receiver's own times count from there.
    if (to != Mode::Sleep && !osc_ready_) {
        t += kSleepToStandby;
        chain_.after(t, {Step::Oscillator});
    }
    if (to >= Mode::Fs && !pll_locked_) {
        t += kStandbyToFs;
        chain_.after(t, {Step::Pll});
    }
    Picos ready = t;
    if (to == Mode::Tx) {
        ready += tx_ramp();
    } else if (to == Mode::Rx) {
        // The receiver's start-up, at the settings it is entered with.
        const RxStartup su = rx_startup();
        ready += su.mode_ready;
        // An afc_done of 0 means that the start-up has no AFC.
        if (su.afc_done && !faults_.no_afc) chain_.after(t + su.afc_done, {Step::AfcDone});
        chain_.after(t + su.rx_ready, {Step::RxReady});
    } else if (t == 0) {
        // Nothing has to start, as from TX to standby, yet ModeReady still falls and comes back
        // after a short delay.
        ready = kModeDown;
    }
    chain_.after(ready, {Step::ModeReady, to});
    note_view();
}

// Runs each step of the chain as its time comes. The mode travels with the ModeReady step and is
// unused by the others.
void Rfm69::chain_step(const ChainStep& s) {
    switch (s.step) {
    case Step::Oscillator: osc_ready_ = true; break;
    case Step::Pll:
        pll_locked_ = true;
        set_flag(RegIrqFlags1, PllLock, true);
        break;
    case Step::AfcDone: afc_done_ = true; break;
    case Step::RxReady: on_rx_ready(); break;
    case Step::ModeReady: on_mode_ready(s.mode); break;
    }
}

// The writer and the reader go through this same list, so its order is the layout of a saved
// state. Callbacks cannot be saved: those given to the timers here must match the ones used where
// the timers are set.
template <class IO>
void Rfm69::state(IO& io) {
    io(faults_, regs_, irq1_, irq2_, fifo_, selected_, in_address_, writing_, addr_, sck_noted_, mode_, osc_ready_,
       pll_locked_, chain_, rc_done_, afc_done_, afc_stuck_, fei_done_, rssi_done_, rssi_value_, fifo_thresh_,
       tx_state_, tx_air_id_, rx_ready_since_, armed_since_, packet_waiting_, rssi_synced_, views_);
    io.timer(rc_event_, [this] { rc_done_ = true; });
    io.timer(afc_event_, [this] { afc_done_ = true; });
    io.timer(fei_event_, [this] { fei_done_ = true; });
    io.timer(rssi_event_, [this] {
        rssi_done_ = true;
        update_rssi();
    }, nullptr, fenced());
    io.timer(tx_end_event_, [this] { on_tx_end(); }, nullptr, fenced());
    io.timer(restart_event_, [this] { restart_rx(); });
    // addr_ indexes the register arrays and mode_ is compared by order, so values out of range are
    // checked on the way in.
    io.check(mode_ <= Mode::Rx && tx_state_ <= TxState::Done && addr_ < kRegCount, "radio mode or address");
}

// The template's body is visible here alone, so both instantiations are made here for other
// translation units.
template void Rfm69::state(StateWriter&);
template void Rfm69::state(StateReader&);

void Rfm69::on_mode_ready(Mode m) {
    // The fault hides the flag and nothing else: in TX the PA is still ready and a packet still
    // starts.
    if (!faults_.no_mode_ready) set_flag(RegIrqFlags1, ModeReady, true);
    if (m == Mode::Tx) {
        set_flag(RegIrqFlags1, TxReady, true);  // the PA has ramped up
        try_start_tx();
    }
}

void Rfm69::on_rx_ready() {
    catch_up();  // not following yet: from now on
    set_flag(RegIrqFlags1, RxReady, true);
    rx_ready_since_ = sched_.now();
    rssi_done_ = true;
    update_rssi();
    // A radio with a packet waiting stays unarmed until its FIFO has been emptied.
    if (!packet_waiting_) armed_since_ = sched_.now();
    note_view();
}

void Rfm69::cancel_chain() {
    chain_.clear();
}

void Rfm69::leave_tx() {
    // Leaving in mid-packet ends the transmission on the air now. The end timer is cancelled, or
    // on_tx_end() would finish it again and raise PacketSent in another mode.
    if (tx_state_ == TxState::Sending) {
        tx_end_event_.cancel();
        if (air_) air_->finish(tx_air_id_);  // cut short
    }
    // Idle again, so the next entry into TX can send its one packet.
    tx_state_ = TxState::Idle;
    set_flag(RegIrqFlags1, TxReady, false);
    set_flag(RegIrqFlags2, PacketSent, false);
}

void Rfm69::leave_rx() {
    // These timers would change done bits or re-arm the receiver after it has stopped.
    afc_event_.cancel();
    fei_event_.cancel();
    rssi_event_.cancel();
    restart_event_.cancel();
    afc_done_ = true;
    fei_done_ = false;
    rssi_done_ = true;
    // kNever stands for not receiving in both times. PayloadReady and packet_waiting_ are left
    // alone, so a received packet can still be read in standby.
    rx_ready_since_ = armed_since_ = kNever;
    set_flag(RegIrqFlags1, RxReady, false);
    set_flag(RegIrqFlags1, Rssi, false);
    set_flag(RegIrqFlags1, SyncAddressMatch, false);
}

void Rfm69::start_afc() {
    if (faults_.no_afc) {
        afc_stuck_ = true;
        return;
    }
    if (mode_ != Mode::Rx) return;  // AfcDone reads 1 out of RX
    afc_done_ = false;
    afc_event_.cancel();
    // The AFC is modelled by its duration alone; no frequency offset is computed.
    afc_event_ = schedule(bit_time(kAfcBits), [this] { afc_done_ = true; });
}

// --- FIFO and packet engine --------------------------------------------------------

void Rfm69::clear_fifo() {
    fifo_thresh_ = regs_[RegFifoThresh] & 0x7F;
    fifo_.clear();
    fifo_changed();
}

void Rfm69::fifo_changed() {
    // A packet ends when its last byte leaves the FIFO, by reading or by clearing; its flags fall
    // together.
    if (packet_waiting_ && fifo_.empty()) {
        packet_waiting_ = false;
        set_flag(RegIrqFlags2, PayloadReady, false);
        set_flag(RegIrqFlags2, CrcOk, false);
        set_flag(RegIrqFlags1, SyncAddressMatch, false);
        const std::uint8_t pc2 = regs_[RegPacketConfig2];
        if (mode_ == Mode::Rx && rx_ready_since_ != kNever && (pc2 & AutoRxRestartOn)) {
            restart_event_.cancel();
            // The upper four bits give the delay as a power of two in bit times: 0x32 waits 1 << 3
            // = 8 bits before the receiver is armed again.
            restart_event_ = schedule(bit_time(std::uint64_t{1} << (pc2 >> 4)), [this] { restart_rx(); });
        }
    }
    if (mode_ == Mode::Tx) try_start_tx();
}

void Rfm69::restart_rx() {
    // Arms the receiver from now on. Nothing happens before RxReady, out of RX or with a packet
    // still waiting, so a late call does no more than record the view.
    if (mode_ == Mode::Rx && rx_ready_since_ != kNever && !packet_waiting_) armed_since_ = sched_.now();
    note_view();
}

void Rfm69::try_start_tx() {
    // Called whenever one of the conditions may have changed; it starts a packet when all of them
    // hold and none has been started since TX was entered.
    if (mode_ != Mode::Tx || !flag(RegIrqFlags1, TxReady) || tx_state_ != TxState::Idle) return;
    const std::uint8_t th = regs_[RegFifoThresh];
    // With TxStartCondition set one byte is enough; otherwise the FIFO must exceed the threshold,
    // so 0x0F waits for the 16th byte.
    const bool go = (th & TxStartCondition) ? !fifo_.empty() : fifo_.size() > (th & 0x7Fu);
    if (!go) return;

    // The packet takes its bytes from the FIFO as it starts; bytes the FIFO lacks go out
    // as kEmptyFifoRead. Fixed length 0 (unlimited format) sends what the FIFO holds.
    const PacketFormat f = packet_format();
    std::vector<std::uint8_t> message;
    std::size_t n = f.payload_length;
    if (f.variable_length) {
        // The first byte is the length and stays in the message: a FIFO of 03 41 42 43 gives these
        // four bytes, the count covering the last three.
        message.push_back(fifo_.pop());
        n = message[0];
    } else if (n == 0) {
        n = fifo_.size();
    }
    for (std::size_t i = 0; i < n; ++i) message.push_back(fifo_.pop());
    const std::vector<std::uint8_t> no_sync;
    auto bytes = air_bytes(f.preamble, f.sync_on ? f.sync : no_sync, message,
                           f.crc_on ? CrcMode::Good : CrcMode::None, f.whitening);
    // Set before fifo_changed() below, which calls back into this function while in TX; the state
    // makes that call return.
    tx_state_ = TxState::Sending;
    // Taken before bytes is moved from. A 3-byte preamble, 4 sync bytes, a 4-byte message and the
    // CRC are 104 bits, or 21.67 ms at the power-on bit rate.
    const Picos duration = bit_time(bytes.size() * 8);
    if (air_) tx_air_id_ = air_->begin(*this, std::move(bytes));
    tx_end_event_ = schedule(duration, [this] { on_tx_end(); }, fenced());  // the carrier ends
    fifo_changed();
}

void Rfm69::on_tx_end() {
    if (air_) air_->finish(tx_air_id_);
    // Done, not Idle: bytes written to the FIFO afterwards stay there until TX has been left and
    // entered again.
    tx_state_ = TxState::Done;  // one packet per entry into TX
    if (!faults_.no_packet_sent) set_flag(RegIrqFlags2, PacketSent, true);
}

RxOutcome Rfm69::take(const Decoded& d) {
    // Records the view on return, after armed_since_ and the flags have taken their final values.
    struct Noted {
        Rfm69& r;
        ~Noted() { r.note_view(); }
    } noted{*this};
    switch (d.outcome) {
    case RxOutcome::Received:
    case RxOutcome::CrcKept:
        for (std::uint8_t b : d.fifo) fifo_.push(b);  // beyond 66 bytes: lost, FifoOverrun
        packet_waiting_ = true;
        armed_since_ = kNever;  // no further packet until the FIFO has been emptied
        set_flag(RegIrqFlags2, PayloadReady, true);
        // crc_ok means checked and good, so CrcOk stays clear for a kept bad packet and also with
        // the CRC off.
        set_flag(RegIrqFlags2, CrcOk, d.crc_ok);
        set_flag(RegIrqFlags1, SyncAddressMatch, true);
        break;
    case RxOutcome::Crc:
        // A discarded packet leaves nothing to read, and the receiver listens for the next one
        // from this moment.
        clear_fifo();
        armed_since_ = sched_.now();
        break;
    default:
        // Without a sync word the receiver has not been occupied, so armed_since_ keeps its
        // earlier time.
        if (d.sync_found) armed_since_ = sched_.now();  // discarded after sync: restarts
        break;
    }
    return d.outcome;
}

void Rfm69::channel_changed() { update_rssi(); }

void Rfm69::update_rssi() {
    // Comes before the new sample, so on a bench the changes up to now are followed in order.
    catch_up();
    if (!rssi_live()) return;
    const double level = air_ ? air_->level_at(*this) : kNoiseFloorDbm;
    // Half-dB steps with the sign turned: -90.3 dBm gives 180.6, rounded to 181. Levels above 0
    // dBm clamp to 0, those below -127.5 to 255.
    rssi_value_ = static_cast<std::uint8_t>(std::clamp(std::lround(-2.0 * level), 0L, 255L));
    // A smaller value is a stronger signal. A weaker one does not clear the flag; leaving RX does.
    if (rssi_value_ < regs_[RegRssiThresh]) set_flag(RegIrqFlags1, Rssi, true);
}

// --- On a bench --------------------------------------------------------------------

void Rfm69::catch_up() {
    if (!bench_) return;
    const Picos now = sched_.now();
    if (now <= rssi_synced_) return;
    if (rssi_live() && air_) air_->follow(*this, rssi_synced_, now);
    // Moves on even while the RSSI is not live, so a later call does not follow the air over a
    // time without reception.
    rssi_synced_ = now;
}

// As update_rssi() at `at`; the air's event stream gives the flag's rise (the board's own
// stream has gone past `at`).
void Rfm69::follow_level(double level_dbm, Picos at) {
    rssi_value_ = static_cast<std::uint8_t>(std::clamp(std::lround(-2.0 * level_dbm), 0L, 255L));
    if (rssi_value_ < regs_[RegRssiThresh] && !(irq1_ & Rssi)) {
        // Set directly, since set_flag() would put the event at the scheduler's present time and
        // not at `at`. The test above lets the first rise through and no repeats.
        irq1_ |= Rssi;
        if (air_) air_->rise(*this, at);
    }
}

rfm::RxView Rfm69::rx_view() const {
    rfm::RxView v;
    v.at = sched_.now();
    v.mode = mode_;
    v.rx_ready_since = rx_ready_since_;
    v.armed_since = armed_since_;
    v.regs = regs_;
    return v;
}

void Rfm69::note_view() {
    if (!bench_) return;
    rfm::RxView v = rx_view();
    // An unchanged view adds nothing, and one at the same time replaces the last, so the times in
    // views_ strictly increase and rx_view_at() finds the final state of an instant.
    if (!views_.empty() && views_.back().same(v)) return;
    if (!views_.empty() && views_.back().at == v.at) views_.back() = v;
    else views_.push_back(v);
}

rfm::RxView Rfm69::rx_view_at(Picos t) const {
    // Searches from the newest back for the state in force at t. If all views are later the oldest
    // one serves, and with none the present state.
    for (auto it = views_.rbegin(); it != views_.rend(); ++it)
        if (it->at <= t) return *it;
    return views_.empty() ? rx_view() : views_.front();
}

// Keeps the last view at or before t, which rx_view_at(t) still needs: with views at 10, 20 and 30
// and t = 25, the one at 10 goes.
void Rfm69::drop_views_before(Picos t) {
    while (views_.size() > 1 && views_[1].at <= t) views_.pop_front();
}

Picos Rfm69::earliest_change(Picos quiet) const {
    if (absent()) return kNever;
    // In TX a FIFO write starts a packet and a mode write ends one, at once.
    if (mode_ == Mode::Tx || tx_state_ == TxState::Sending) return quiet;
    // The least time from a mode write to a carrier, with the stages that still have to start
    // added: from sleep the crystal and the PLL as well as the ramp.
    Picos lead = kTxRampMin;
    if (mode_ != Mode::Fs && mode_ != Mode::Rx) lead += kStandbyToFs;  // the PLL does not run (or lock)
    if (mode_ == Mode::Sleep) lead += kSleepToStandby;
    // Stops at kNever, since adding the lead to a time near it would go past that mark.
    return quiet >= kNever - lead ? kNever : quiet + lead;
}

Picos Rfm69::shortest_take() const { return absent() ? kNever : shortest_take_of(regs_); }

// An exchange the air must be known for: the RSSI and the Rssi flag read (or shifted out
// under a write), a setting the RSSI depends on changed, RX left (in RX, RxReady may come
// before the byte), a mode write that may end a carrier or a FIFO access that may start
// one (in TX: the board's other radio hears it at once), a setting that shortens the
// packets this radio could take.
bool Rfm69::fences(std::uint8_t mosi) const {
    // The address byte of a transaction touches no register, so it never fences.
    if (!bench_ || absent() || !selected_ || in_address_) return false;
    const bool rx = mode_ == Mode::Rx;
    if (addr_ == RegRssiValue || addr_ == RegIrqFlags1) return rx;
    if (!writing_) return false;
    switch (addr_) {
    case RegOpMode: {
        const unsigned m = (mosi >> 2) & 7;
        // A reserved mode and the present one change nothing in request_mode(), so neither counts.
        return m <= static_cast<unsigned>(Mode::Rx) && static_cast<Mode>(m) != mode_ && (rx || mode_ == Mode::Tx);
    }
    case RegFrfMsb: case RegFrfMid: case RegFrfLsb: case RegRxBw: case RegDataModul: case RegRssiThresh:
        return rx;
    case RegFifo: case RegFifoThresh: case RegIrqFlags2:
        return mode_ == Mode::Tx;
    case RegBitrateMsb: case RegBitrateLsb: case RegSyncConfig: {
        Registers next = regs_;
        // Builds the register as write_reg() would leave it, without writing. Only a shorter take
        // matters: a faster bit rate or fewer sync bytes, say.
        next[addr_] = static_cast<std::uint8_t>((next[addr_] & ~kRegs[addr_].store) | (mosi & kRegs[addr_].store));
        return shortest_take_of(next) < shortest_take_of(regs_);
    }
    default:
        return false;
    }
}

// --- Settings ----------------------------------------------------------------------

double RxView::carrier_hz() const { return carrier_of(regs); }
double RxView::bitrate() const { return double(kFxoscHz) / bitrate_reg(regs); }
double RxView::fdev_hz() const { return fdev_of(regs); }
double RxView::rx_bandwidth_hz() const { return rx_bandwidth_of(regs); }
unsigned RxView::modulation() const { return modulation_of(regs); }
PacketFormat RxView::packet_format() const { return format_of(regs); }

double Rfm69::carrier_hz() const { return carrier_of(regs_); }

double Rfm69::bitrate() const { return double(kFxoscHz) / bitrate_reg(regs_); }

// A bit lasts bitrate_reg periods of FXOSC: 6667 / 32 MHz = 208.34 us with the power-on value.
// Multiplying first leaves one conversion for the whole span.
Picos Rfm69::bit_time(std::uint64_t bits) const { return periods(bits * bitrate_reg(regs_), kFxoscHz); }

double Rfm69::fdev_hz() const { return fdev_of(regs_); }

unsigned Rfm69::modulation() const { return modulation_of(regs_); }

double Rfm69::rx_bandwidth_hz() const { return rx_bandwidth_of(regs_); }

rfm::RxStartup Rfm69::rx_startup() const {
    rfm::StartupSettings s;
    // The modulation affects both divisors, OOK doubling them, so it lengthens the
    // bandwidth-dependent steps.
    s.rxbw_div = bandwidth_div(regs_[RegRxBw], modulation());
    s.afcbw_div = bandwidth_div(regs_[RegAfcBw], modulation());
    s.bitrate_reg = bitrate_reg(regs_);
    s.agc = (regs_[RegLna] & 0x07) == 0;  // LnaGainSelect 000: gain set by the AGC
    s.afc = (regs_[RegAfcFei] & AfcAutoOn) != 0;
    return rfm::rx_startup(s);
}

Picos Rfm69::rssi_sample_time() const {
    // A sample triggered over SPI takes as long as one in the start-up, at RxBw since the AFC is
    // over by then.
    const double s = rfm::startup_step_s(rfm::StartupStep::Trssi, bandwidth_div(regs_[RegRxBw], modulation()),
                                         bitrate_reg(regs_));
    return static_cast<Picos>(std::llround(s * 1e12));
}

double Rfm69::tx_power_dbm() const {
    // PA0 (RFIO): -18 dBm + OutputPower. PA1 alone: the same; PA1 + PA2: -14 dBm +
    // OutputPower, -11 dBm with the +20 dBm test settings.
    const std::uint8_t pa = regs_[RegPaLevel];
    const int op = pa & 0x1F;
    // The PA0 bit is tested first and decides alone: the power-on 0x9F gives -18 + 31 = 13 dBm.
    // 0x7F has PA1 and PA2 on and gives 17 dBm, or 20 with RegTestPa1 at 0x5D.
    if (pa & 0x80) return -18 + op;
    if ((pa & 0x60) == 0x40) return -18 + op;
    if (pa & 0x20) return (regs_[RegTestPa1] == 0x5D ? -11 : -14) + op;
    return kNoOutputDbm;
}

PacketFormat Rfm69::packet_format() const { return format_of(regs_); }

// --- Helpers -----------------------------------------------------------------------

bool Rfm69::flag(std::uint8_t reg, std::uint8_t mask) const {
    return ((reg == RegIrqFlags1 ? irq1_ : irq2_) & mask) != 0;
}

void Rfm69::set_flag(std::uint8_t reg, std::uint8_t mask, bool on) {
    std::uint8_t& r = reg == RegIrqFlags1 ? irq1_ : irq2_;
    // Calls that change nothing end here, so events mark real edges. The toggle below relies on
    // this and on a mask of one bit.
    if (((r & mask) != 0) == on) return;
    r ^= mask;
    if (bus_.wants(kind::radio_flag)) bus_.emit(Event{sched_.now(), RadioFlag{name_, flag_name(reg, mask), on}});
}

Timer Rfm69::schedule(Picos delay, Scheduler::Callback f, Scheduler::Order order) {
    Timer t(sched_);
    t.after(delay, std::move(f), order);
    return t;
}

void Rfm69::note(RadioNote::Cause cause, std::int64_t value, const std::string& text) {
    // The warning callback and the event stream are served independently; either may be missing.
    if (warn_) warn_(sim::name(cause), text);
    if (bus_.wants(kind::radio_note)) bus_.emit(Event{sched_.now(), RadioNote{name_, cause, value, text}});
}

}  // namespace sim
