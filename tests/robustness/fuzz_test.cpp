// A short seeded fuzz run over the air against each receive path (the long run is the
// fuzz-air program, make fuzz): no guard trip, no fault, the loop still polling, every
// accepted packet printed as received or cleared unread by a send, every drop explained
// by the air's trace. The longer runs of the experiment images have packets that arrive
// while a send waits for PacketSent with the radio in RX, lost to its FIFO clear.
#include <gtest/gtest.h>

#include <string>

#include "tests/robustness/fuzz_air.h"

namespace {

struct FuzzCase {
    fuzz::Target target;
    unsigned packets;
    std::uint64_t seed = 1;
};
void PrintTo(const FuzzCase& c, std::ostream* os) { *os << fuzz::to_string(c.target) << ", " << c.packets << " packets"; }

fuzz::Options options(const FuzzCase& c, std::uint64_t seed) {
    fuzz::Options o;
    o.target = c.target;
    o.image = std::string(DUORADIO_FIRMWARE_DIR) + "/" + fuzz::to_string(c.target) + ".elf";
    o.packets = c.packets;
    o.seed = seed;
    return o;
}

class ShortFuzz : public ::testing::TestWithParam<FuzzCase> {};

TEST_P(ShortFuzz, EveryCheckHolds) {
    const fuzz::Report r = fuzz::run(options(GetParam(), GetParam().seed));
    std::printf("%s", r.text().c_str());
    EXPECT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(r.sent, GetParam().packets);
    EXPECT_EQ(r.guard_trips, 0u);
    EXPECT_TRUE(r.stop.empty()) << r.stop;
    EXPECT_TRUE(r.polling);
    EXPECT_GT(r.accepted, 0u) << "nothing reached the receive path";
    EXPECT_EQ(r.accepted, r.printed + r.lost);
    unsigned dropped = 0;
    for (const auto& [why, n] : r.dropped) dropped += n;
    EXPECT_EQ(r.accepted + dropped, r.sent) << "a packet without a verdict on the air";
}

INSTANTIATE_TEST_SUITE_P(Robustness, ShortFuzz,
                         ::testing::Values(FuzzCase{fuzz::Target::Duoradio, 256}, FuzzCase{fuzz::Target::Paketprobe1, 300},
                                           FuzzCase{fuzz::Target::Paketprobe2, 300},
                                           FuzzCase{fuzz::Target::Paketprobe1, 3000, 1},
                                           FuzzCase{fuzz::Target::Paketprobe2, 1000, 7}),
                         [](const auto& info) {
                             return std::string(fuzz::to_string(info.param.target)) + "_" +
                                    std::to_string(info.param.packets) + "_seed" + std::to_string(info.param.seed);
                         });

// The length sweep covers every byte in the first 256 packets.
TEST(Fuzz, FirstPacketsSendEveryLengthByte) {
    const fuzz::Report r = fuzz::run(options({fuzz::Target::Paketprobe2, 256}, 7));
    EXPECT_EQ(r.lengths_sent, 256u);
}

// Same seed, same run; another seed, another run.
TEST(Fuzz, RunsFollowTheSeed) {
    const FuzzCase c{fuzz::Target::Paketprobe1, 80};
    const fuzz::Report a = fuzz::run(options(c, 11)), b = fuzz::run(options(c, 11)), other = fuzz::run(options(c, 12));
    EXPECT_EQ(a.kinds, b.kinds);
    EXPECT_EQ(a.dropped, b.dropped);
    EXPECT_EQ(a.accepted, b.accepted);
    EXPECT_EQ(a.simulated_s, b.simulated_s);
    EXPECT_NE(a.kinds, other.kinds);
}

}  // namespace
