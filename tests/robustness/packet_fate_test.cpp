// The fuzz run's verdict on accepted packets: taken or rightly lost by the FIFO traffic
// after each one, printed packets matched to the taken ones by order, every failure kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/robustness/fuzz_air.h"
#include "tests/robustness/packet_fate.h"

namespace {

using fuzz::Accepted;
using fuzz::Fate;
using fuzz::FifoAccess;
using fuzz::Printed;
using Kind = FifoAccess::Kind;

// In ascending time, as fate_of's binary search needs. The kinds alternate, so picking a
// neighbouring entry gives a different fate.
const std::vector<FifoAccess> kLog = {{10, Kind::Read}, {20, Kind::Clear}, {30, Kind::Read}};

struct FateCase {
    sim::Picos arrival;
    Fate fate;
};
// GoogleTest finds this overload by argument type and uses it to show the case in a failure.
void PrintTo(const FateCase& c, std::ostream* os) { *os << "arrival " << c.arrival << " fate " << static_cast<int>(c.fate); }

class FateOf : public ::testing::TestWithParam<FateCase> {};

// The first access after the packet decides; one at its very end came before it.
TEST_P(FateOf, FirstFifoAccessAfterTheArrivalDecides) {
    EXPECT_EQ(fuzz::fate_of(kLog, GetParam().arrival), GetParam().fate);
}

// Arrivals lie before, on and between the accesses. Arrival 10 falls on the first read, which no
// longer counts, so the clear at 20 decides; arrival 30 falls on the last access and leaves none
// to decide.
INSTANTIATE_TEST_SUITE_P(Robustness, FateOf,
                         ::testing::Values(FateCase{5, Fate::Taken}, FateCase{10, Fate::Cleared},
                                           FateCase{15, Fate::Cleared}, FateCase{20, Fate::Taken},
                                           FateCase{25, Fate::Taken}, FateCase{30, Fate::Untouched},
                                           FateCase{35, Fate::Untouched}));

// The pointers lead into `v`, so pass a vector that lives longer than the result, never a
// temporary.
std::vector<const Accepted*> all(const std::vector<Accepted>& v) {
    std::vector<const Accepted*> out;
    for (const auto& a : v) out.push_back(&a);
    return out;
}

// Reduces failures to their check names in the order reported, so the tests do not depend on the
// wording of the details.
std::vector<std::string> checks(const std::vector<fuzz::Failure>& f) {
    std::vector<std::string> out;
    for (const auto& x : f) out.push_back(x.check);
    return out;
}

// A packet cleared unread is lost, and a later packet with the same bytes is still the one
// printed: matching goes by order, not by content.
TEST(PacketFate, LostPacketDoesNotTakeTheMatchOfALaterOne) {
    // The clear at 20 loses a, the read at 40 takes b, which ended at 30, and the read at 60 takes
    // c. Since a and b hold equal bytes, only the name shows which one was kept.
    const std::vector<Accepted> accepted = {{"a", 10, {3, 1, 2, 3}}, {"b", 30, {3, 1, 2, 3}}, {"c", 50, {1, 9}}};
    const std::vector<FifoAccess> log = {{20, Kind::Clear}, {40, Kind::Read}, {60, Kind::Read}};
    const fuzz::Fates f = fuzz::judge_fates(accepted, log, 100);
    EXPECT_TRUE(f.failures.empty());
    EXPECT_EQ(f.lost, 1u);
    ASSERT_EQ(f.taken.size(), 2u);
    EXPECT_EQ(f.taken[0]->name, "b");
    unsigned matched = 0;
    EXPECT_TRUE(fuzz::match_printed(f.taken, {{0, {3, 1, 2, 3}}, {40, {1, 9}}}, 64, matched).empty());
    EXPECT_EQ(matched, 2u);
}

// A packet the firmware neither read nor cleared is a failure of its own.
TEST(PacketFate, UntouchedPacketFails) {
    const std::vector<Accepted> accepted = {{"a", 10, {1, 7}}, {"b", 30, {1, 8}}};
    // The read at 20 takes a. Packet b ends at 30 with no access after it, so it stays untouched.
    const fuzz::Fates f = fuzz::judge_fates(accepted, {{20, Kind::Read}}, 100);
    EXPECT_EQ(f.taken.size(), 1u);
    EXPECT_EQ(checks(f.failures), std::vector<std::string>{"never read"});
}

// `failures` lists the expected check names in the order match_printed reports them, and `matched`
// the prints that found their packet.
struct MatchCase {
    const char* name;
    std::vector<Printed> printed;
    std::vector<std::string> failures;
    unsigned matched;
};
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

// The two differ in length and content, so no full print of one can pass for the other. At
// namespace scope they also outlive the pointers all() returns.
const std::vector<Accepted> kTaken = {{"a", 10, {2, 0x41, 0x42}}, {"b", 20, {3, 1, 2, 3}}};

class MatchPrinted : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchPrinted, PrintedPacketsAreTheTakenOnesInOrder) {
    const MatchCase& c = GetParam();
    unsigned matched = 0;
    EXPECT_EQ(checks(fuzz::match_printed(all(kTaken), c.printed, 64, matched)), c.failures);
    EXPECT_EQ(matched, c.matched);
}

// In "swapped" the first print matches b, which reports a as not printed and leaves no packet for
// the second print, hence "printed unread". The short print {3, 1} passes because it is the last
// one, while {2, 0x41} in "first_cut_short" has another after it and counts as wrong. After a
// wrong or malformed first print, b must still match.
INSTANTIATE_TEST_SUITE_P(
    Robustness, MatchPrinted,
    ::testing::Values(
        MatchCase{"both", {{0, {2, 0x41, 0x42}}, {9, {3, 1, 2, 3}}}, {}, 2},
        MatchCase{"last_cut_by_the_end", {{0, {2, 0x41, 0x42}}, {9, {3, 1}}}, {}, 2},
        MatchCase{"swapped", {{0, {3, 1, 2, 3}}, {9, {2, 0x41, 0x42}}}, {"not printed", "printed unread"}, 1},
        MatchCase{"first_missing", {{0, {3, 1, 2, 3}}}, {"not printed"}, 1},
        MatchCase{"first_other_bytes", {{0, {2, 0x41, 0x43}}, {9, {3, 1, 2, 3}}}, {"printed wrong"}, 1},
        MatchCase{"first_cut_short", {{0, {2, 0x41}}, {9, {3, 1, 2, 3}}}, {"printed wrong"}, 1},
        MatchCase{"one_byte_more", {{0, {2, 0x41, 0x42, 0}}, {9, {3, 1, 2, 3}}}, {"printed wrong"}, 1},
        MatchCase{"second_missing", {{0, {2, 0x41, 0x42}}}, {"not printed"}, 1},
        MatchCase{"one_more_than_read",
                  {{0, {2, 0x41, 0x42}}, {9, {3, 1, 2, 3}}, {20, {1, 5}}},
                  {"printed unread"},
                  2},
        MatchCase{"malformed", {{0, {2, 0x41, 0x42}, false}, {9, {3, 1, 2, 3}}}, {"printed malformed"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The receive buffer holds 64 bytes: a longer FIFO prints its first 64.
TEST(PacketFate, PrintedPacketIsTheFifoUpToTheBuffer) {
    // The length byte 64 plus 64 data bytes make 65, one more than the buffer, so a correct print
    // lacks the last data byte.
    std::vector<std::uint8_t> fifo(65, 0x33);
    fifo[0] = 64;
    const std::vector<Accepted> taken = {{"long", 10, fifo}};
    unsigned matched = 0;
    const std::vector<std::uint8_t> first64(fifo.begin(), fifo.begin() + 64);
    EXPECT_TRUE(fuzz::match_printed(all(taken), {{0, first64}}, 64, matched).empty());
    EXPECT_EQ(matched, 1u);
    // The wanted size is min(64, 65) = 64. A print of 65 bytes is neither equal to that nor
    // shorter, so it fails although it equals the whole FIFO.
    EXPECT_EQ(checks(fuzz::match_printed(all(taken), {{0, fifo}}, 64, matched)), std::vector<std::string>{"printed wrong"});
}

// The report shows every failure and their count, however many.
TEST(PacketFate, ReportShowsEveryFailureWithItsCount) {
    std::vector<Accepted> taken;
    for (unsigned i = 0; i < 25; ++i) taken.push_back({"p" + std::to_string(i), sim::Picos{i}, {1, 0}});
    fuzz::Report r;
    unsigned matched = 0;
    // With nothing printed, the loop over the prints never runs and the closing loop reports all
    // 25 packets.
    r.failures = fuzz::match_printed(all(taken), {}, 64, matched);
    r.failures.push_back({"polling", "the receive loop stopped"});
    const std::string text = r.text();
    std::size_t lines = 0;
    // Searching on from at + 1 keeps the same hit from being found again.
    for (std::size_t at = text.find("FAILED: "); at != std::string::npos; at = text.find("FAILED: ", at + 1)) ++lines;
    // One heading line with the totals, and one line for each of the 25 unprinted packets and the
    // polling failure.
    EXPECT_EQ(lines, 1u + 26u) << text;
    EXPECT_NE(text.find("FAILED: 26 checks: not printed 25 polling 1\n"), std::string::npos) << text;
    // p24 is the last packet, so it would be missing from a list cut short.
    EXPECT_NE(text.find("packet p24 "), std::string::npos) << text;
}

}  // namespace
