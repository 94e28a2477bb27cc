// SPI2 and SPI3 on the simulated board: clock gating and reset through the RCC, chip
// selects from PB6 and PA10, and register accesses to the radios behind the ports.
#include <gtest/gtest.h>

#include <vector>

#include "sim/core/board.h"
#include "sim/periph/gpio.h"
#include "sim/periph/rcc.h"
#include "sim/periph/spi.h"
#include "sim/radio/board_radios.h"

namespace {

using namespace sim;
namespace sr = sim::spi_reg;

struct LinkCase {
    const char* name;
    unsigned spi;
    std::uint32_t base;
    unsigned enable_bit;       // APB1ENR / APB1RSTR
    std::uint32_t gpio_base;   // chip-select port
    unsigned gpio_enable_bit;  // AHBENR
    unsigned cs_pin;
    unsigned other_enable_bit;
};

const LinkCase kSpi2{"spi2", 2, chip::kSpi2Base, rcc_reg::SPI2EN, chip::kGpioBBase, rcc_reg::GPIOBEN, 6,
                     rcc_reg::SPI3EN};
const LinkCase kSpi3{"spi3", 3, chip::kSpi3Base, rcc_reg::SPI3EN, chip::kGpioABase, rcc_reg::GPIOAEN, 10,
                     rcc_reg::SPI2EN};

class BoardLink : public ::testing::TestWithParam<LinkCase> {
protected:
    explicit BoardLink(BoardOptions o = {}) : board(std::move(o)) {
        board.events().subscribe([this](const Event& e) {
            if (e.type == "spi" || e.type == "spi_fault") events.push_back(e);
        });
    }
    void rcc_set(std::uint32_t reg, unsigned bit) {
        const std::uint32_t a = chip::kRccBase + reg;
        board.bus_write(a, board.bus_read(a) | (1u << bit));
    }
    void rcc_clear(std::uint32_t reg, unsigned bit) {
        const std::uint32_t a = chip::kRccBase + reg;
        board.bus_write(a, board.bus_read(a) & ~(1u << bit));
    }
    std::uint32_t spi_read(std::uint32_t off) { return board.bus_read(GetParam().base + off, 2); }
    void spi_write(std::uint32_t off, std::uint32_t v) { board.bus_write(GetParam().base + off, v, 2); }
    // Chip-select pin as a push-pull output, driven through BSRR.
    void cs_output() {
        const auto& c = GetParam();
        rcc_set(rcc_reg::AHBENR, c.gpio_enable_bit);
        const std::uint32_t moder = c.gpio_base + Gpio::MODER;
        board.bus_write(moder, (board.bus_read(moder) & ~(3u << (2 * c.cs_pin))) | (1u << (2 * c.cs_pin)));
    }
    void cs(bool high) {
        const auto& c = GetParam();
        board.bus_write(c.gpio_base + Gpio::BSRR, 1u << (c.cs_pin + (high ? 0 : 16)));
    }
    // The firmware's set-up: 16-bit frames, master, software NSS with SSI, given prescaler.
    void enable_master(unsigned br) {
        rcc_set(rcc_reg::APB1ENR, GetParam().enable_bit);
        spi_write(sr::CR2, 15u << sr::DS_SHIFT);
        spi_write(sr::CR1, sr::MSTR | sr::SSM | sr::SSI | (br << sr::BR_SHIFT) | sr::SPE);
    }
    // One frame as the firmware's transfer() makes it: wait TXE, write, wait RXNE, read.
    std::uint16_t transfer(std::uint16_t frame) {
        auto& sched = board.scheduler();
        while (!(spi_read(sr::SR) & sr::TXE)) sched.advance_to(sched.next_due());
        spi_write(sr::DR, frame);
        while (!(spi_read(sr::SR) & sr::RXNE)) sched.advance_to(sched.next_due());
        return static_cast<std::uint16_t>(spi_read(sr::DR));
    }
    Spi& port() { return board.radios().port(GetParam().spi); }

    Board board;
    std::vector<Event> events;
};

// While its APB1ENR bit is clear the port does not answer: reads 0, writes dropped.
TEST_P(BoardLink, ClockGatedByItsOwnEnableBit) {
    const auto& c = GetParam();
    EXPECT_EQ(spi_read(sr::CR2), 0u);
    EXPECT_EQ(spi_read(sr::SR), 0u);
    spi_write(sr::CR1, sr::MSTR);
    rcc_set(rcc_reg::APB1ENR, c.other_enable_bit);
    EXPECT_EQ(spi_read(sr::SR), 0u) << "the other port's bit does not clock this one";
    rcc_set(rcc_reg::APB1ENR, c.enable_bit);
    EXPECT_EQ(spi_read(sr::CR1), 0u) << "the write while gated was dropped";
    EXPECT_EQ(spi_read(sr::CR2), sr::kCr2Reset);
    EXPECT_EQ(spi_read(sr::SR), sr::TXE);
    spi_write(sr::CR1, sr::MSTR);
    EXPECT_EQ(spi_read(sr::CR1), sr::MSTR);
    rcc_clear(rcc_reg::APB1ENR, c.enable_bit);
    EXPECT_EQ(spi_read(sr::CR1), 0u);
}

TEST_P(BoardLink, Apb1ResetRestoresThePort) {
    const auto& c = GetParam();
    rcc_set(rcc_reg::APB1ENR, c.enable_bit);
    spi_write(sr::CR1, sr::MSTR | sr::SSM | sr::SSI | (7u << sr::BR_SHIFT));
    spi_write(sr::CR2, 15u << sr::DS_SHIFT);
    rcc_set(rcc_reg::APB1RSTR, c.enable_bit);
    rcc_clear(rcc_reg::APB1RSTR, c.enable_bit);
    EXPECT_EQ(spi_read(sr::CR1), 0u);
    EXPECT_EQ(spi_read(sr::CR2), sr::kCr2Reset);
}

// The chip-select pin drives the port's device; a cycle is traced when it rises.
TEST_P(BoardLink, ChipSelectPinFramesACycle) {
    const auto& c = GetParam();
    enable_master(0);
    cs_output();
    cs(true);
    EXPECT_TRUE(port().chip_select_high());
    events.clear();
    cs(false);
    EXPECT_FALSE(port().chip_select_high());
    transfer(0x1000);
    cs(true);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "spi");
    EXPECT_EQ(events[0].str("port"), c.name);
    EXPECT_EQ(events[0].list("mosi"), (std::vector<std::int64_t>{0x1000}));
}

INSTANTIATE_TEST_SUITE_P(Ports, BoardLink, ::testing::Values(kSpi2, kSpi3),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
