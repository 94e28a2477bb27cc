// Guest errors: a load or store where a modelled block has no register (reads 0, store
// dropped) or where nothing is mapped (a bus fault), reported once per address with the PC
// of the instruction, as a warning and a "guest_error" event; --strict ends the run there.
#include <unicorn/unicorn.h>

#include <string>
#include <vector>

#include "core_fixture.h"
#include "sim/periph/rcc.h"

namespace {

using namespace core_test;

constexpr std::uint32_t kCode = 0x2000'3000;  // the snippet's place in SRAM
constexpr std::uint32_t kSpi2 = 0x4000'3800;
constexpr std::uint32_t kApb1enr = 0x4002'101C;

struct GuestCase {
    const char* name;
    std::uint32_t addr;  // what r1 points at
    bool clock_on;       // SPI2's clock
    bool strict;
    std::vector<std::string> warnings;
    std::vector<sim::GuestError> events;
    sim::StopReason stop;
};
void PrintTo(const GuestCase& c, std::ostream* os) { *os << c.name; }
class GuestErrors : public ::testing::TestWithParam<GuestCase> {};

// ldr r0, [r1]; str r0, [r1, #4]; ldr r0, [r1] (again: no second report); b .
TEST_P(GuestErrors, OncePerAddressWithThePc) {
    const GuestCase& c = GetParam();
    sim::BoardOptions o;
    o.strict = c.strict;
    sim::Board board(o);
    Recorder rec(board);
    board.load(firmware("duoradio"));
    if (c.clock_on) board.bus_write(kApb1enr, 1u << sim::rcc_reg::SPI2EN);
    const std::uint16_t code[] = {0x6808, 0x6048, 0x6808, 0xE7FE};
    board.write_bytes(kCode, code, sizeof code);
    board.cpu().set_reg(UC_ARM_REG_R1, c.addr);
    board.cpu().set_reg(UC_ARM_REG_PC, kCode | 1);
    const sim::StopInfo s = board.run_for(sim::kPicosPerMs);
    EXPECT_EQ(s.reason, c.stop) << s.describe();
    EXPECT_EQ(board.warnings(), c.warnings);
    EXPECT_EQ(rec.of<sim::GuestError>(), c.events);
    if (c.stop == sim::StopReason::Fault) {
        EXPECT_EQ(s.pc, kCode);
    }
}

const std::string kLoad = "guest error: load from SPI2+0x30 (4 bytes) at PC 0x20003000, where the block has no register: reads 0";
const std::string kStore = "guest error: store to SPI2+0x34 (4 bytes) at PC 0x20003002, where the block has no register: dropped";
const std::string kBus = "guest error: load from 0x50000000 (4 bytes) at PC 0x20003000, where nothing is mapped: bus fault";

INSTANTIATE_TEST_SUITE_P(
    Models, GuestErrors,
    ::testing::Values(
        GuestCase{"NoRegister", kSpi2 + 0x30, true, false, {kLoad, kStore},
                  {{"SPI2", kSpi2 + 0x30, kCode, 4, false}, {"SPI2", kSpi2 + 0x34, kCode + 2, 4, true}},
                  sim::StopReason::TimeReached},
        GuestCase{"NoRegisterStrict", kSpi2 + 0x30, true, true, {kLoad}, {{"SPI2", kSpi2 + 0x30, kCode, 4, false}},
                  sim::StopReason::Fault},
        // Clock off: the block does not answer at all (a "gated" event), no guest error.
        GuestCase{"ClockOff", kSpi2 + 0x30, false, true, {}, {}, sim::StopReason::TimeReached},
        // A register that is there: nothing to report.
        GuestCase{"Register", kSpi2 + 0x08, true, true, {}, {}, sim::StopReason::TimeReached},
        GuestCase{"NothingMapped", 0x5000'0000, true, false, {kBus}, {{"", 0x5000'0000, kCode, 4, false}},
                  sim::StopReason::Fault}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
