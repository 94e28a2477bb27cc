// The radio's timings against the SX1231 datasheet (Rev 2) as printed: each expected value is
// computed here from the printed formula and the register values, never from the model.
// docs/fidelity.md lists the rows and their sources.
#include <algorithm>
#include <cmath>

#include "radio_bench.h"

namespace radiotest {
namespace {

constexpr double kFxosc = 32e6;

// Bit rate = FXOSC / BitRate (RegBitrateMsb/Lsb); Tbit in seconds.
double tbit_s(unsigned bitrate_reg) { return bitrate_reg / kFxosc; }
// RxBw (and AfcBw) in FSK: FXOSC / (RxBwMant * 2^(RxBwExp + 2)), RxBwMant 00: 16, 01: 20, 10: 24.
double fsk_bw_hz(std::uint8_t reg) {
    const unsigned mant[] = {16, 20, 24};
    return kFxosc / (mant[(reg >> 3) & 3] * std::pow(2.0, (reg & 7) + 2));
}

// The receiver start-up terms as the datasheet prints them (section 4.2.3), in seconds.
struct StartupTerms {
    double bw, tbit;
    double tana() const { return 10e-6; }
    double tcf() const { return 21 / (4 * bw); }
    double tdcc() const { return std::max(8.0, std::pow(2.0, std::round(std::log2(8 * bw * tbit) + 1))) / (4 * bw); }
    double trssi() const { return 2 * std::trunc(4 * bw * tbit) / (4 * bw); }
    double tafc() const { return 4 * tbit; }
    double tpllafc() const { return 5 / 300e3; }
};

// One radio on the air, its SPI master.
class Datasheet : public Bench {
protected:
    Datasheet() : radio(add("spi2")), m(spi(radio)) {}
    Rfm69& radio;
    Master& m;
};

// Which figure the start-up follows: RegLna's LnaGainSelect 000 is the AGC, RegAfcFei's
// AfcAutoOn the AFC on entry.
enum class Figure { NoAgcNoAfc, Agc, AgcAfc, AfcOnly };

struct Expected {
    double mode_ready, afc_done, rx_ready;  // seconds after PllLock; afc_done < 0: none
};

// The figures' sequences, step by step. rx: terms at RxBw; a: terms at the bandwidth up to
// the AFC (AfcBw with AfcAutoOn, else RxBw). ModeReady: RSSI sampling starts (the first
// Trssi). AFC without AGC has no figure: the model's choice is the first sequence followed
// by the AFC's steps.
Expected expected(Figure f, const StartupTerms& rx, const StartupTerms& a) {
    const double mode_ready = a.tana() + a.tcf() + a.tdcc();
    switch (f) {
    case Figure::NoAgcNoAfc:  // Tana Tcf Tdcc Trssi Trssi
        return {mode_ready, -1, mode_ready + 2 * rx.trssi()};
    case Figure::Agc:  // Tana Tcf Tdcc Trssi Trssi Tcf Tdcc Trssi
        return {mode_ready, -1, mode_ready + 2 * rx.trssi() + rx.tcf() + rx.tdcc() + rx.trssi()};
    case Figure::AgcAfc: {  // ... Trssi Tafc (AfcDone) Tpllafc Tcf Tdcc
        const double afc = mode_ready + 2 * a.trssi() + a.tcf() + a.tdcc() + a.trssi() + a.tafc();
        return {mode_ready, afc, afc + rx.tpllafc() + rx.tcf() + rx.tdcc()};
    }
    case Figure::AfcOnly: {
        const double afc = mode_ready + 2 * a.trssi() + a.tafc();
        return {mode_ready, afc, afc + rx.tpllafc() + rx.tcf() + rx.tdcc()};
    }
    }
    return {};
}

struct StartupCase {
    const char* name;
    unsigned bitrate;
    std::uint8_t rxbw, afcbw, lna, afc_fei;
    Figure figure;
};


TEST_F(Datasheet, ReceiverStartUpFollowsThePrintedSequence) {
    // The terms as transcribed give the hardware facts' figures at the firmware's settings:
    // Tdcc 320 us at AfcBw 100 kHz, 512 us at RxBw 125 kHz.
    ASSERT_NEAR((StartupTerms{fsk_bw_hz(0x8A), tbit_s(0x0D0D)}.tdcc()), 320e-6, 1e-12);
    ASSERT_NEAR((StartupTerms{fsk_bw_hz(0x82), tbit_s(0x0D0D)}.tdcc()), 512e-6, 1e-12);
    const StartupCase kCases[] = {
        // the firmware's settings: 9578 bit/s, RxBw 125 kHz, AfcBw 100 kHz, AGC, AfcAutoOn
        {"firmware", 0x0D0D, 0x82, 0x8A, 0x00, 0x0C, Figure::AgcAfc},
        {"firmware, no AFC", 0x0D0D, 0x82, 0x8A, 0x00, 0x00, Figure::Agc},
        {"firmware, fixed gain", 0x0D0D, 0x82, 0x8A, 0x01, 0x00, Figure::NoAgcNoAfc},
        {"firmware, fixed gain, AFC", 0x0D0D, 0x82, 0x8A, 0x01, 0x04, Figure::AfcOnly},
        // power-on values: 4.8 kbit/s, RxBw 10.4 kHz (0x86), AfcBw 0x8A, Lna 0x08 (AGC), no AFC
        {"power-on", 0x1A0B, 0x86, 0x8A, 0x08, 0x10, Figure::Agc},
        // a narrow filter at 100 kbit/s: Tdcc's floor of 8 and Trssi's int() reaching 0
        {"narrow, fast", 0x0140, 0x87, 0x8F, 0x00, 0x04, Figure::AgcAfc},
        // a wide filter, AfcBw wider than RxBw
        {"wide", 0x0280, 0x49, 0x40, 0x00, 0x04, Figure::AgcAfc},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        m.write_all({{RegBitrateMsb, std::uint8_t(c.bitrate >> 8)}, {RegBitrateLsb, std::uint8_t(c.bitrate)},
                     {RegRxBw, c.rxbw}, {RegAfcBw, c.afcbw}, {RegLna, c.lna}, {RegAfcFei, c.afc_fei}});
        ASSERT_TRUE(enter(radio, Mode::Standby));
        set_mode(radio, Mode::Rx);
        Picos lock = kNever, mode_ready = kNever, afc_done = kNever, rx_ready = kNever;
        ASSERT_TRUE(run_until([&] {
            const Picos now = sched.now();
            if (lock == kNever && has(radio, RegIrqFlags1, PllLock)) lock = now;
            if (mode_ready == kNever && has(radio, RegIrqFlags1, ModeReady)) mode_ready = now;
            if (afc_done == kNever && has(radio, RegAfcFei, AfcDone)) afc_done = now;
            if (rx_ready == kNever && has(radio, RegIrqFlags1, RxReady)) rx_ready = now;
            return rx_ready != kNever;
        }));
        const double tbit = tbit_s(c.bitrate), rxbw = fsk_bw_hz(c.rxbw);
        const bool afc = (c.afc_fei & AfcAutoOn) != 0;
        const Expected e = expected(c.figure, {rxbw, tbit}, {afc ? fsk_bw_hz(c.afcbw) : rxbw, tbit});
        const auto after_lock = [&](Picos t) { return double(t - lock) * 1e-12; };
        EXPECT_NEAR(after_lock(mode_ready), e.mode_ready, 1e-9) << "ModeReady";
        EXPECT_NEAR(after_lock(rx_ready), e.rx_ready, 1e-9) << "RxReady";
        if (e.afc_done >= 0) {
            EXPECT_NEAR(after_lock(afc_done), e.afc_done, 1e-9) << "AfcDone";
        }
        ASSERT_TRUE(enter(radio, Mode::Standby));
    }
}

// After RxReady: AfcStart to AfcDone TS_AFC = 4 Tbit, FeiStart to FeiDone TS_FEI = 4 Tbit,
// RssiStart to RssiDone one RSSI measurement, Trssi at RxBw.
struct Measurement {
    const char* name;
    std::uint8_t reg, start, done;
    double (*printed)(const StartupTerms& rx);
};

TEST_F(Datasheet, MeasurementsTakeThePrintedTimes) {
    const Measurement kMeasurements[] = {
        {"AFC", RegAfcFei, AfcStart, AfcDone, [](const StartupTerms& rx) { return 4 * rx.tbit; }},
        {"FEI", RegAfcFei, FeiStart, FeiDone, [](const StartupTerms& rx) { return 4 * rx.tbit; }},
        {"RSSI", RegRssiConfig, RssiStart, RssiDone, [](const StartupTerms& rx) { return rx.trssi(); }},
    };
    struct Setting {
        unsigned bitrate;
        std::uint8_t rxbw;
    };
    const Setting kSettings[] = {{0x0D0D, 0x82}, {0x1A0B, 0x86}, {0x0280, 0x49}, {0x0140, 0x52}};
    for (const Setting& set : kSettings) {
        m.write_all({{RegBitrateMsb, std::uint8_t(set.bitrate >> 8)}, {RegBitrateLsb, std::uint8_t(set.bitrate)},
                     {RegRxBw, set.rxbw}, {RegAfcFei, 0x00}});
        ASSERT_TRUE(enter(radio, Mode::Rx));
        const StartupTerms rx{fsk_bw_hz(set.rxbw), tbit_s(set.bitrate)};
        for (const Measurement& c : kMeasurements) {
            SCOPED_TRACE(std::string(c.name) + " at bit rate register " + std::to_string(set.bitrate));
            m.write(c.reg, c.start);
            EXPECT_EQ(m.read(c.reg) & c.done, 0) << "the flag clears at the start";
            const Picos took = time_to(radio, c.reg, c.done);
            ASSERT_NE(took, kNever);
            EXPECT_NEAR(double(took) * 1e-12, c.printed(rx), 1e-9);
        }
        ASSERT_TRUE(enter(radio, Mode::Standby));
    }
}

// What goes on the air, from the registers: carrier Frf x FSTEP, deviation Fdev x FSTEP
// (FSTEP = FXOSC / 2^19), bit rate FXOSC / BitRate, each bit 1 / bit rate; output power
// Pout = -18 + OutputPower with PA0 or PA1, -14 + OutputPower with PA1 and PA2, -11 +
// OutputPower with PA1 and PA2 at the high-power settings (RegTestPa1 0x5D, RegTestPa2 0x7C).
struct OnAirCase {
    const char* name;
    std::uint32_t frf;
    unsigned fdev, bitrate;
    std::uint8_t pa_level, test_pa1, test_pa2;
    double pout_dbm;
};

TEST_F(Datasheet, CarrierDeviationRatePowerAndTimeFromTheRegisters) {
    const OnAirCase kCases[] = {
        {"the firmware's", 0xD90000, 0x02E1, 0x0D0D, 0x92, 0x55, 0x70, -18 + 18},
        {"power-on", 0xE4C000, 0x0052, 0x1A0B, 0x9F, 0x55, 0x70, -18 + 31},
        {"PA1", 0xD91234, 0x0100, 0x0140, 0x40 | 5, 0x55, 0x70, -18 + 5},
        {"PA1 and PA2", 0x6C8000, 0x3FFF, 0x0280, 0x60 | 20, 0x55, 0x70, -14 + 20},
        {"PA1 and PA2, high power", 0xD90000, 0x0800, 0x0D0D, 0x60 | 31, 0x5D, 0x7C, -11 + 31},
    };
    const double fstep = kFxosc / std::pow(2.0, 19);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        m.write_all({{RegFrfMsb, std::uint8_t(c.frf >> 16)}, {RegFrfMid, std::uint8_t(c.frf >> 8)},
                     {RegFrfLsb, std::uint8_t(c.frf)}, {RegFdevMsb, std::uint8_t(c.fdev >> 8)},
                     {RegFdevLsb, std::uint8_t(c.fdev)}, {RegBitrateMsb, std::uint8_t(c.bitrate >> 8)},
                     {RegBitrateLsb, std::uint8_t(c.bitrate)}, {RegPaLevel, c.pa_level}, {RegTestPa1, c.test_pa1},
                     {RegTestPa2, c.test_pa2}, {RegPacketConfig1, 0x90}, {RegFifoThresh, TxStartCondition}});
        ASSERT_TRUE(send(radio, {0x03, 0x01, 0x02, 0x03}));
        const AirRecord& r = air.history().back();
        // 3 preamble bytes (power-on), 4 sync bytes (SyncSize 3 at power-on), length, 3 bytes, CRC
        ASSERT_EQ(r.bytes.size(), 3u + 4u + 1u + 3u + 2u);
        EXPECT_NEAR(r.carrier_hz, c.frf * fstep, 1e-3);
        EXPECT_NEAR(r.fdev_hz, c.fdev * fstep, 1e-6);
        EXPECT_NEAR(r.bitrate, kFxosc / c.bitrate, 1e-6);
        EXPECT_NEAR(double(r.end - r.start) * 1e-12, r.bytes.size() * 8 * tbit_s(c.bitrate), 1e-11);
        EXPECT_DOUBLE_EQ(r.level_dbm, c.pout_dbm - Air::kDefaultPathLossDb);
        ASSERT_TRUE(enter(radio, Mode::Standby));
    }
}

// The receiver takes a carrier whose deviated signal lies within RxBw (FSK: FXOSC /
// (RxBwMant x 2^(RxBwExp + 2))): the bandwidth as printed decides where a packet 100 Hz
// inside and 100 Hz outside the filter falls. (That the whole deviated carrier must fit is
// the model's rule; the bandwidth is the datasheet's.)
TEST_F(Datasheet, ReceiverBandwidthFromRegRxBw) {
    const std::uint8_t kRxBw[] = {0x82, 0x8A, 0x55, 0x40, 0x4B};
    const unsigned fdev_reg = 0x0052;  // 5.0 kHz, sender and receiver alike
    const double fstep = kFxosc / std::pow(2.0, 19), fdev = fdev_reg * fstep;
    m.write_all(duoradio_set());
    m.write_all({{RegFdevMsb, 0x00}, {RegFdevLsb, std::uint8_t(fdev_reg)}});
    for (std::uint8_t reg : kRxBw) {
        for (const double margin : {-100.0, 100.0}) {
            SCOPED_TRACE("RxBw " + std::to_string(reg) + (margin < 0 ? " inside" : " outside"));
            m.write(RegRxBw, reg);
            ASSERT_TRUE(enter(radio, Mode::Rx));  // entering RX empties the FIFO
            OutsidePacket p;
            p.at = sched.now() + kPicosPerMs;
            p.carrier_hz = 0xD90000 * fstep + fsk_bw_hz(reg) - fdev + margin;
            p.fdev_hz = fdev;
            p.bitrate = kFxosc / 0x0D0D;
            p.bytes = {0x01, 0x55};
            air.inject(p);
            run_for(50 * kPicosPerMs);
            ASSERT_FALSE(air.history().empty());
            EXPECT_STREQ(to_string(air.history().back().outcome("spi2")), margin < 0 ? "received" : "carrier");
            ASSERT_TRUE(enter(radio, Mode::Standby));
        }
    }
}

}  // namespace
}  // namespace radiotest
