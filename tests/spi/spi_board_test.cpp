// SPI2 and SPI3 on the simulated board: clock gating and reset through the RCC, chip
// selects from PB6 and PA10, and register accesses to the radios behind the ports.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

#include "sim/board/board.h"
#include "sim/periph/gpio.h"
#include "sim/periph/rcc.h"
#include "sim/periph/spi.h"
#include "sim/radio/air.h"
#include "sim/board/board_radios.h"

namespace {

using namespace sim;
namespace sr = sim::spi_reg;

// Drives a board through bus accesses alone and checks what the two SPI ports and the radios
// behind them answer. A LinkCase holds what differs between the ports, so one test body serves
// both; BoardFixture turns it into register sequences and collects the SPI events. BoardLink tests
// the port itself, BoardScenario each pairing of port and radio scenario, and the last test looks
// at the air directly. A port needs its clock bit before its registers answer, and its chip-select
// pin must be an output before cs() can frame a cycle.
struct LinkCase {
    const char* name;
    unsigned spi;
    std::uint32_t base;
    unsigned enable_bit;       // APB1ENR / APB1RSTR
    std::uint32_t gpio_base;   // chip-select port
    unsigned gpio_enable_bit;  // AHBENR
    unsigned cs_pin;
    // Enable bit of the other port, used to show that it does not clock this one.
    unsigned other_enable_bit;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

const LinkCase kSpi2{"spi2", 2, chip::kSpi2Base, rcc_reg::SPI2EN, chip::kGpioBBase, rcc_reg::GPIOBEN, 6,
                     rcc_reg::SPI3EN};
const LinkCase kSpi3{"spi3", 3, chip::kSpi3Base, rcc_reg::SPI3EN, chip::kGpioABase, rcc_reg::GPIOAEN, 10,
                     rcc_reg::SPI2EN};

// A board without an image, driven through its bus as the firmware would drive it.
class BoardFixture {
protected:
    BoardFixture(const LinkCase& c, const RadioScenario& scenario = {}) : link(c), board(options(scenario)) {
        // Only SPI cycles and faults are collected, so a fault would also upset the event counts
        // the tests expect. The callback holds this, so a fixture must not be copied or moved.
        board.events().subscribe({kind::spi, kind::spi_fault}, [this](const Event& e) { events.push_back(e); });
    }
    // Static because the constructor calls it in its initialiser list, before board exists.
    static BoardOptions options(const RadioScenario& scenario) {
        BoardOptions o;
        o.radio = scenario;
        return o;
    }
    void rcc_set(std::uint32_t reg, unsigned bit) {
        const std::uint32_t a = chip::kRccBase + reg;
        // Read, change, write back: bits set earlier in the register stay set.
        board.bus_write(a, board.bus_read(a) | (1u << bit));
    }
    void rcc_clear(std::uint32_t reg, unsigned bit) {
        const std::uint32_t a = chip::kRccBase + reg;
        board.bus_write(a, board.bus_read(a) & ~(1u << bit));
    }
    // The last argument is the access size: two bytes, so that one DR access moves one 16-bit
    // frame.
    std::uint32_t spi_read(std::uint32_t off) { return board.bus_read(link.base + off, 2); }
    void spi_write(std::uint32_t off, std::uint32_t v) { board.bus_write(link.base + off, v, 2); }
    // Chip-select pin as a push-pull output, driven through BSRR.
    void cs_output() {
        rcc_set(rcc_reg::AHBENR, link.gpio_enable_bit);
        const std::uint32_t moder = link.gpio_base + Gpio::MODER;
        // MODER has two bits per pin, and 01 means output. For pin 6 this clears 0x3000 and sets
        // 0x1000; the other pins keep their modes.
        board.bus_write(moder, (board.bus_read(moder) & ~(3u << (2 * link.cs_pin))) | (1u << (2 * link.cs_pin)));
    }
    // The low half of BSRR sets pins and the high half resets them, so no read is needed. Pin 6
    // goes high with 1 << 6 and low with 1 << 22.
    void cs(bool high) { board.bus_write(link.gpio_base + Gpio::BSRR, 1u << (link.cs_pin + (high ? 0 : 16))); }
    // The firmware's set-up: 16-bit frames, master, software NSS with SSI, given prescaler.
    void enable_master(unsigned br) {
        rcc_set(rcc_reg::APB1ENR, link.enable_bit);
        // The frame size goes in before CR1 sets SPE, so the port does not start with another
        // size. The field holds the size less one: 15 for 16 bits.
        spi_write(sr::CR2, 15u << sr::DS_SHIFT);
        // SCK is PCLK1 / 2^(br + 1): 0 divides by 2, 7 by 256. SSI keeps the internal select high;
        // without it a master with SSM would see a mode fault.
        spi_write(sr::CR1, sr::MSTR | sr::SSM | sr::SSI | (br << sr::BR_SHIFT) | sr::SPE);
    }
    // One frame as the firmware's transfer() makes it: wait TXE, write, wait RXNE, read.
    std::uint16_t transfer(std::uint16_t frame) {
        // Each wait jumps to the next scheduled event instead of stepping time. The port must be
        // clocked and enabled first: a gated one reads SR as 0, and TXE would not be seen.
        auto& sched = board.scheduler();
        while (!(spi_read(sr::SR) & sr::TXE)) sched.advance_to(sched.next_due());
        spi_write(sr::DR, frame);
        while (!(spi_read(sr::SR) & sr::RXNE)) sched.advance_to(sched.next_due());
        // Reading DR also clears RXNE, so the next transfer waits for its own frame.
        return static_cast<std::uint16_t>(spi_read(sr::DR));
    }
    // A register read in a chip-select cycle of its own, returning the whole frame.
    std::uint16_t read_register(std::uint8_t reg) {
        cs(false);
        // The address goes in the high byte and a filler of 0 in the low one: 0x10 becomes 0x1000.
        // The register's value comes back in the low byte, which is why callers mask with 0xFF.
        const std::uint16_t v = transfer(static_cast<std::uint16_t>(reg << 8));
        cs(true);
        return v;
    }
    Spi& port() { return board.radios().port(link.spi); }

    LinkCase link;
    Board board;
    std::vector<Event> events;
};

class BoardLink : public BoardFixture, public ::testing::TestWithParam<LinkCase> {
protected:
    // GoogleTest sets the parameter before it builds the fixture, so GetParam() can be used here.
    BoardLink() : BoardFixture(GetParam()) {}
};

// While its APB1ENR bit is clear the port does not answer: reads 0, writes dropped.
TEST_P(BoardLink, ClockGatedByItsOwnEnableBit) {
    const auto& c = link;
    EXPECT_EQ(spi_read(sr::CR2), 0u);
    // An idle port that is clocked shows TXE, as checked below, so 0 means that it does not
    // answer.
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
    // CR1 has just read back MSTR, so the 0 that follows comes from the gate closing again.
    rcc_clear(rcc_reg::APB1ENR, c.enable_bit);
    EXPECT_EQ(spi_read(sr::CR1), 0u);
}

TEST_P(BoardLink, Apb1ResetRestoresThePort) {
    const auto& c = link;
    rcc_set(rcc_reg::APB1ENR, c.enable_bit);
    spi_write(sr::CR1, sr::MSTR | sr::SSM | sr::SSI | (7u << sr::BR_SHIFT));
    spi_write(sr::CR2, 15u << sr::DS_SHIFT);
    // Both registers were changed first, or the checks would prove nothing. The reset bit is set
    // and then cleared by hand, as the port stays in reset while it is set.
    rcc_set(rcc_reg::APB1RSTR, c.enable_bit);
    rcc_clear(rcc_reg::APB1RSTR, c.enable_bit);
    EXPECT_EQ(spi_read(sr::CR1), 0u);
    EXPECT_EQ(spi_read(sr::CR2), sr::kCr2Reset);
}

// The chip-select pin drives the port's device; a cycle is traced when it rises.
TEST_P(BoardLink, ChipSelectPinFramesACycle) {
    const auto& c = link;
    enable_master(0);
    cs_output();
    cs(true);
    EXPECT_TRUE(port().chip_select_high());
    // Drops whatever the set-up traced, so the count below is of this cycle alone.
    events.clear();
    cs(false);
    EXPECT_FALSE(port().chip_select_high());
    transfer(0x1000);
    cs(true);
    ASSERT_EQ(events.size(), 1u);
    const auto* cycle = events[0].get<SpiCycle>();
    // get gives null for an event of another type, so this comes before the fields are read.
    ASSERT_NE(cycle, nullptr);
    // The name of the case is compared with the port name in the trace, so it is more than a
    // label.
    EXPECT_EQ(cycle->port, c.name);
    EXPECT_EQ(cycle->mosi, (std::vector<std::int64_t>{0x1000}));
}

// RegVersion (0x10) reads 0x24 over each port at the firmware's prescaler (SPI2 /256,
// SPI3 /2), at the 8 MHz reset clock and at the 36 MHz PCLK1 of the PLL set-up.
TEST_P(BoardLink, ReadsRegVersionFromItsRadio) {
    cs_output();
    cs(true);
    enable_master(link.spi == 2 ? 7 : 0);
    EXPECT_EQ(read_register(0x10) & 0xFF, 0x24);
    ClockTree t = board.clocks().tree();
    t.pclk1 = 36'000'000;
    // Replaces the tree with a copy in which only pclk1 differs. The port is not set up again, so
    // the second read shows that it follows the new clock with its old prescaler.
    board.clocks().set(t);
    EXPECT_EQ(read_register(0x10) & 0xFF, 0x24);
    ASSERT_EQ(events.size(), 2u);
    const auto* cycle = events[1].get<SpiCycle>();
    ASSERT_NE(cycle, nullptr);
    // 36 MHz / 256 is 140,625 Hz and 36 MHz / 2 is 18 MHz. events[1] is the second read, made
    // after the clock change.
    EXPECT_EQ(cycle->sck_hz, link.spi == 2 ? 140'625u : 18'000'000u);
    EXPECT_EQ(cycle->mosi, (std::vector<std::int64_t>{0x1000}));
    ASSERT_EQ(cycle->miso.size(), 1u);
    EXPECT_EQ(cycle->miso[0] & 0xFF, 0x24);
}

INSTANTIATE_TEST_SUITE_P(Ports, BoardLink, ::testing::Values(kSpi2, kSpi3),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The scenario reaches the radios, the ports and the air -----------------------------

struct ScenarioCase {
    const char* name;
    // Gets the number of the port under test, so one row can put its fault on that port or on the
    // other one.
    std::function<void(RadioScenario&, unsigned spi)> set;
    // 0x00FF where only the register's byte matters; 0xFFFF for an absent radio, where both bytes
    // must show the level of the line.
    std::uint16_t version_frame_mask;
    std::uint16_t version_frame;  // RegVersion read, masked
    std::uint16_t deselected_frame;  // a frame clocked with the chip select high
};
void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.name; }

class BoardScenario : public BoardFixture,
                      public ::testing::TestWithParam<std::tuple<LinkCase, ScenarioCase>> {
protected:
    BoardScenario() : BoardFixture(std::get<0>(GetParam()), scenario()) {}
    static RadioScenario scenario() {
        RadioScenario s;
        // Runs while the base is being built, so the board is made with the faults already in its
        // options.
        std::get<1>(GetParam()).set(s, std::get<0>(GetParam()).spi);
        return s;
    }
};

TEST_P(BoardScenario, PortReadsWhatTheScenarioSays) {
    const auto& c = std::get<1>(GetParam());
    cs_output();
    cs(true);
    enable_master(0);
    EXPECT_EQ(read_register(0x10) & c.version_frame_mask, c.version_frame);
    // read_register has left the chip select high, so the same frame now reaches no selected radio
    // and reads the idle level.
    EXPECT_EQ(transfer(0x1000), c.deselected_frame);
}

// Two ports by six scenarios make twelve tests. idle_high changes only the deselected frame, while
// other_radio_absent expects the same values as present, which shows that the ports are
// independent.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, BoardScenario,
    ::testing::Combine(
        ::testing::Values(kSpi2, kSpi3),
        ::testing::Values(
            ScenarioCase{"present", [](RadioScenario&, unsigned) {}, 0x00FF, 0x0024, 0x0000},
            ScenarioCase{"absent", [](RadioScenario& s, unsigned spi) {
                             s.slot(spi).presence = RadioFaults::Presence::AbsentLow;
                         }, 0xFFFF, 0x0000, 0x0000},
            ScenarioCase{"absent_high", [](RadioScenario& s, unsigned spi) {
                             s.slot(spi).presence = RadioFaults::Presence::AbsentHigh;
                         }, 0xFFFF, 0xFFFF, 0xFFFF},
            ScenarioCase{"register_reads_back_wrong", [](RadioScenario& s, unsigned spi) {
                             s.slot(spi).reg_reads.push_back({0x10, 0x23});
                         }, 0x00FF, 0x0023, 0x0000},
            ScenarioCase{"idle_high", [](RadioScenario& s, unsigned) { s.spi_idle_high = true; }, 0x00FF, 0x0024,
                         0xFFFF},
            ScenarioCase{"other_radio_absent", [](RadioScenario& s, unsigned spi) {
                             s.slot(spi == 2 ? 3 : 2).presence = RadioFaults::Presence::AbsentHigh;
                         }, 0x00FF, 0x0024, 0x0000})),
    [](const auto& info) {
        // Joined with an underscore, as in spi2_absent_high, since test names may not hold a dash.
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

TEST(BoardAir, ScenarioTransmissionsAndPathLossReachTheAir) {
    RadioScenario s;
    OutsidePacket p;
    p.at = 2 * kPicosPerMs;
    p.bytes = {0x01, 0x41};
    p.name = "intruder";
    s.injections.push_back(p);
    CarrierHold busy;
    busy.at = 30 * kPicosPerMs;
    busy.duration = 10 * kPicosPerMs;
    busy.level_dbm = -70.0;
    s.busy.push_back(busy);
    s.path_loss_db = 55;
    BoardOptions o;
    o.radio = s;
    Board board(o);
    Air& air = board.radios().air();
    EXPECT_EQ(air.path_loss_db(), 55.0);
    auto& sched = board.scheduler();
    // Runs past the end of both transmissions, the later being the hold from 30 to 40 ms. No image
    // is loaded to make the radios send, so the history holds exactly these two.
    sched.advance_to(50 * kPicosPerMs);
    ASSERT_EQ(air.history().size(), 2u);
    const AirRecord& r = air.history()[0];
    EXPECT_EQ(r.sender, "intruder");
    EXPECT_EQ(r.start, p.at);
    EXPECT_NEAR(r.carrier_hz, p.carrier_hz, 1e-6);
    EXPECT_NEAR(r.level_dbm, p.level_dbm, 1e-9);
    // A held carrier has no packet in it, which tells its record from that of the injected one.
    EXPECT_FALSE(air.history()[1].data);
    EXPECT_EQ(air.history()[1].start, 30 * kPicosPerMs);
    EXPECT_EQ(air.history()[1].end, 40 * kPicosPerMs);
    EXPECT_NEAR(air.history()[1].level_dbm, -70.0, 1e-9);
}

}  // namespace
