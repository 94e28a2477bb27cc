// The fault matrix under CTest: every scenario whose waits all end at once (absent radios
// reading 0xFF, a register reading back wrong, a busy channel, no HSE, faults the module
// never meets), against duoradio and zarvo, reaches recv within its bound and shows the
// fault. Scenarios whose waits run out take 8,000,000 reads each: the fault-matrix program
// (make faults) runs them all.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <mutex>
#include <string>

#include "tests/robustness/fault_matrix.h"

namespace {

struct MatrixCase {
    std::string image;
    const faults::Scenario* scenario;
};
void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.image << " " << c.scenario->name; }

std::string firmware(const std::string& name) { return std::string(DUORADIO_FIRMWARE_DIR) + "/" + name + ".elf"; }

// The run without faults, once per image.
const faults::Result& normal(const std::string& image) {
    static std::mutex m;
    static std::map<std::string, faults::Result> runs;
    std::lock_guard<std::mutex> lock(m);
    auto it = runs.find(image);
    if (it == runs.end()) it = runs.emplace(image, faults::run(firmware(image), faults::scenarios()[0], "")).first;
    return it->second;
}

// One read of each port's waits, as modelled, once per image.
const faults::Passes& passes(const std::string& image) {
    static std::mutex m;
    static std::map<std::string, faults::Passes> measured;
    std::lock_guard<std::mutex> lock(m);
    auto it = measured.find(image);
    if (it == measured.end()) it = measured.emplace(image, faults::measure_passes(firmware(image))).first;
    return it->second;
}

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(FaultMatrix, ReachesRecvWithinItsBoundAndShowsTheFault) {
    const faults::Scenario& s = *GetParam().scenario;
    const faults::Result& n = normal(GetParam().image);
    ASSERT_TRUE(n.reached) << n.stop;
    const faults::Result r = faults::run(firmware(GetParam().image), s, n.console);
    ASSERT_TRUE(r.reached) << r.stop;
    sim::Picos lower, upper;
    faults::bounds(s, n.at, static_cast<long>(r.console_at) - static_cast<long>(n.console_at),
                   s.waits_spi2 + s.waits_spi3 ? passes(GetParam().image) : faults::Passes{}, lower, upper);
    EXPECT_GE(r.at, lower);
    EXPECT_LE(r.at, upper) << "recv at " << r.at / 1e12 << " s";
    EXPECT_EQ(r.guard_trips, 0u);
    if (*s.shows) {
        EXPECT_NE(r.console.find(s.shows), std::string::npos) << r.console;
    }
    if (*s.absent) {
        EXPECT_EQ(r.console.find(s.absent), std::string::npos);
    }
    const std::string recv_start = "recv(): Starte Endlosschleife";
    const std::string after = r.console.substr(std::min(r.console.size(), r.console.find(recv_start)));
    ASSERT_NE(after.size(), 0u) << "recv never printed its first line";
    if (std::string(s.option) == "--channel-busy") {
        // The test packet collides with the carrier: nothing is received.
        EXPECT_EQ(after.find("receiving..."), std::string::npos);
    } else if (s.waits_spi2 + s.waits_spi3 == 0 && !*s.shows) {
        // Nothing to show: the same console as without the fault, the packet printed.
        EXPECT_EQ(r.new_lines, std::vector<std::string>{}) << r.console;
        EXPECT_NE(after.find("receiving endet"), std::string::npos);
    }
}

std::vector<MatrixCase> cases() {
    std::vector<MatrixCase> out;
    for (const char* image : {"duoradio", "zarvo"})
        for (const auto& s : faults::scenarios())
            if (s.waits_spi2 + s.waits_spi3 == 0 && &s != &faults::scenarios()[0]) out.push_back({image, &s});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Robustness, FaultMatrix, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string n = info.param.image + "_" + info.param.scenario->name;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

}  // namespace

namespace {

// The reads the bounds rest on: each more than its 16-bit frame (SPI2 at PCLK1 / 256, SPI3
// at PCLK1 / 2, PCLK1 36 MHz), for both images, and each the wait's own: a mean that took in
// other code between the reads would come out far longer than the frame and the loop.
TEST(FaultMatrixPasses, EachReadIsItsFrameAndTheLoop) {
    constexpr double kSpi2FramePs = 16 / (36e6 / 256) * 1e12, kSpi3FramePs = 16 / (36e6 / 2) * 1e12;
    constexpr double kLoopPs = 1000 / 72e6 * 1e12;  // far more than the loop's ~200 cycles
    for (const char* image : {"duoradio", "zarvo"}) {
        const faults::Passes& p = passes(image);
        EXPECT_GT(static_cast<double>(p.spi2), kSpi2FramePs) << image;
        EXPECT_GT(static_cast<double>(p.spi3), kSpi3FramePs) << image;
        EXPECT_LT(static_cast<double>(p.spi2), kSpi2FramePs + kLoopPs) << image;
        EXPECT_LT(static_cast<double>(p.spi3), kSpi3FramePs + kLoopPs) << image;
    }
}

}  // namespace
