// Settings the firmware's configuration fixes and nothing else would show: the GPIO
// registers after each step of the bring-up (mode, output type, speed, pull and alternate
// function of every pin it sets, every other pin as at reset), and each row of
// rfm_setbit's deviation and bandwidth table on the radio's registers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "link_board.h"
#include "link_console.h"
#include "sim/radio/rfm69.h"

namespace linktest {
namespace {

// The peripheral library's codes, as GPIO_Init writes them into each pin's field.
constexpr unsigned kModeOut = 0x01, kModeAf = 0x02;     // GPIO_Mode_OUT, GPIO_Mode_AF
constexpr unsigned kSpeed2 = 0x02, kSpeed3 = 0x03;      // GPIO_Speed_Level_2, GPIO_Speed_Level_3
constexpr unsigned kNoPull = 0x00, kPullUp = 0x01;      // GPIO_PuPd_NOPULL, GPIO_PuPd_UP
constexpr unsigned kPushPull = 0x00;                    // GPIO_OType_PP

struct PinSetting {
    char port;
    unsigned pin;
    unsigned mode, speed, pull, af;  // af: only for kModeAf
};

// Who sets what, in main's order.
const std::vector<PinSetting> kGpioInit = {{'A', 2, kModeAf, kSpeed2, kNoPull, 7}, {'A', 3, kModeAf, kSpeed2, kNoPull, 7}};
const std::vector<PinSetting> kGpiobInit = {{'B', 6, kModeOut, kSpeed2, kPullUp, 0}};
const std::vector<PinSetting> kListenerInit = {{'B', 3, kModeAf, kSpeed3, kNoPull, 6}, {'B', 5, kModeAf, kSpeed3, kNoPull, 6},
                                               {'B', 4, kModeAf, kSpeed3, kNoPull, 6}, {'A', 10, kModeOut, kSpeed2, kPullUp, 0}};
const std::vector<PinSetting> kBeaconInit = {{'B', 13, kModeAf, kSpeed3, kNoPull, 5}, {'B', 15, kModeAf, kSpeed3, kNoPull, 5},
                                             {'B', 14, kModeAf, kSpeed3, kNoPull, 5}, {'B', 6, kModeOut, kSpeed2, kPullUp, 0}};

struct PortRegisters {
    std::uint32_t moder, otyper, ospeedr, pupdr, afrl, afrh;
};

PortRegisters read_port(sim::Board& b, char port) {
    const std::uint32_t base = port == 'A' ? 0x4800'0000u : 0x4800'0400u;
    return {b.bus_read(base + 0x00), b.bus_read(base + 0x04), b.bus_read(base + 0x08),
            b.bus_read(base + 0x0C), b.bus_read(base + 0x20), b.bus_read(base + 0x24)};
}

// `reset` with the fields of each pin of `pins` replaced by its setting (later ones win).
PortRegisters expected_port(PortRegisters r, char port, const std::vector<PinSetting>& pins) {
    for (const PinSetting& p : pins) {
        if (p.port != port) continue;
        const unsigned two = 2 * p.pin;
        r.moder = (r.moder & ~(3u << two)) | p.mode << two;
        r.otyper = (r.otyper & ~(1u << p.pin)) | kPushPull << p.pin;
        r.ospeedr = (r.ospeedr & ~(3u << two)) | p.speed << two;
        r.pupdr = (r.pupdr & ~(3u << two)) | p.pull << two;
        if (p.mode == kModeAf) {
            std::uint32_t& afr = p.pin < 8 ? r.afrl : r.afrh;
            const unsigned four = 4 * (p.pin % 8);
            afr = (afr & ~(0xFu << four)) | p.af << four;
        }
    }
    return r;
}

// At the entry of each function main calls after a bring-up step, the pins set so far
// hold their settings and every other pin its reset state. PB6 is set twice (gpiob_init,
// beacon_init): the first is seen before the second.
TEST(Settings, GpioRegistersAfterEachBringUpStep) {
    sim::Board fresh;
    fresh.load(image_path("duoradio"));
    // The GPIO blocks are clocked by rcc_init, the first thing main does.
    ASSERT_EQ(fresh.run_until_symbol("SysTick_Init", kPicosPerSecond).reason, sim::StopReason::PcReached);
    const PortRegisters reset_a = read_port(fresh, 'A'), reset_b = read_port(fresh, 'B');

    const struct {
        const char* at;  // main's next call after the step
        std::vector<const std::vector<PinSetting>*> set;
    } steps[] = {
        {"uart_init", {&kGpioInit}},
        {"listener_init", {&kGpioInit, &kGpiobInit}},
        {"beacon_init", {&kGpioInit, &kGpiobInit, &kListenerInit}},
        {"send_testdata", {&kGpioInit, &kGpiobInit, &kListenerInit, &kBeaconInit}},
    };
    sim::Board b;
    b.load(image_path("duoradio"));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        ASSERT_EQ(b.run_until_symbol(step.at, 10 * kPicosPerSecond).reason, sim::StopReason::PcReached);
        std::vector<PinSetting> pins;
        for (const auto* s : step.set) pins.insert(pins.end(), s->begin(), s->end());
        for (const char port : {'A', 'B'}) {
            SCOPED_TRACE(std::string("GPIO") + port);
            const PortRegisters want = expected_port(port == 'A' ? reset_a : reset_b, port, pins);
            const PortRegisters got = read_port(b, port);
            EXPECT_EQ(got.moder, want.moder);
            EXPECT_EQ(got.otyper, want.otyper);
            EXPECT_EQ(got.ospeedr, want.ospeedr);
            EXPECT_EQ(got.pupdr, want.pupdr);
            EXPECT_EQ(got.afrl, want.afrl);
            EXPECT_EQ(got.afrh, want.afrh);
        }
    }
}

// rfm_setbit(bitrate) on the transmitting radio, called through the link test image's
// probe once the board is in its receive loop: each row's deviation (in FXOSC/2^19 steps,
// the kHz of the table from the datasheet's Fdev = Fstep x Fdev(15:0)), the fixed bit
// rate and RegRxBw; its console lines with the five checks held; the deviation's six
// writes (one MSB, five LSB) before any read.
TEST(Settings, RfmSetbitEachRowOfItsTable) {
    const struct {
        std::uint32_t bitrate;
        std::uint8_t fdev_msb, fdev_lsb;
        double deviation_khz;
        std::uint8_t rxbw;
    } rows[] = {
        {38400, 0x05, 0xC3, 90.03, 0x81}, {9600, 0x02, 0xE1, 44.98, 0x82},  {57600, 0x05, 0xC3, 90.03, 0x81},
        {115200, 0x07, 0xAE, 120.00, 0x88}, {0, 0x02, 0xE1, 44.98, 0x82},   {38400, 0x05, 0xC3, 90.03, 0x81},
        {19200, 0x02, 0xE1, 44.98, 0x82},   {115200, 0x07, 0xAE, 120.00, 0x88}, {0xFFFF'FFFF, 0x02, 0xE1, 44.98, 0x82},
    };
    LinkBoard b("link_probes");
    ASSERT_TRUE(b.run_until_console(kIndent + "receiving endet\r\n", 30 * kPicosPerSecond));
    sim::Rfm69& radio = b.board().radios().radio(2);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bitrate);
        const std::size_t console_from = b.console().size();
        const std::size_t spi_from = b.spi(2).runs().size();
        const sim::CallResult c = b.board().call("probe_rfm_setbit", {r.bitrate});
        ASSERT_TRUE(c.returned) << c.stop.describe();
        b.board().run_for(5 * kPicosPerMs);  // the last line's CR LF leaves the USART
        EXPECT_EQ(radio.peek(sim::rfm::RegFdevMsb), r.fdev_msb);
        EXPECT_EQ(radio.peek(sim::rfm::RegFdevLsb), r.fdev_lsb);
        const double khz = ((r.fdev_msb << 8) | r.fdev_lsb) * 32e6 / (1 << 19) / 1e3;
        EXPECT_NEAR(khz, r.deviation_khz, 0.005);
        EXPECT_EQ(radio.peek(sim::rfm::RegBitrateMsb), 0x0D);
        EXPECT_EQ(radio.peek(sim::rfm::RegBitrateLsb), 0x0D);
        EXPECT_EQ(radio.peek(sim::rfm::RegRxBw), r.rxbw);
        const std::string checks = check_line(sim::rfm::RegFdevMsb, r.fdev_msb, r.fdev_msb) +
                                   check_line(sim::rfm::RegFdevLsb, r.fdev_lsb, r.fdev_lsb) +
                                   check_line(sim::rfm::RegBitrateMsb, 0x0D, 0x0D) +
                                   check_line(sim::rfm::RegBitrateLsb, 0x0D, 0x0D) +
                                   check_line(sim::rfm::RegRxBw, r.rxbw, r.rxbw);
        EXPECT_EQ(b.console().substr(console_from), line("rfm_setbit() start") + checks + line("rfm_setbit() ende"));
        // The deviation's writes: one frame to RegFdevMsb, five to RegFdevLsb (a run of
        // identical cycles), then the first read-back.
        const auto& runs = b.spi(2).runs();
        ASSERT_GE(runs.size(), spi_from + 3);
        EXPECT_EQ(runs[spi_from].mosi, std::vector<std::uint16_t>{static_cast<std::uint16_t>(0x8500 | r.fdev_msb)});
        EXPECT_EQ(runs[spi_from].count, 1u);
        EXPECT_EQ(runs[spi_from + 1].mosi, std::vector<std::uint16_t>{static_cast<std::uint16_t>(0x8600 | r.fdev_lsb)});
        EXPECT_EQ(runs[spi_from + 1].count, 5u);
        EXPECT_EQ(runs[spi_from + 2].mosi[0] & 0x8000, 0) << "a read follows";
    }
}

}  // namespace
}  // namespace linktest
