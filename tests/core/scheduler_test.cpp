// The clock's order and fence: events of one time fire in scheduling order, ranked ones after
// those by rank whatever order they came in; a fenced event waits until the fence has reached
// its time, and so does everything after it. A run with a hard bound stops before any block
// whose accesses could reach it, nothing at or after it fired, and going on from there gives
// the run that never stopped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/scheduler.h"

namespace {

using namespace sim;

TEST(Scheduler, RankedEventsFollowTheTimesOwnByRankWhateverTheirOrder) {
    Scheduler s;
    std::string fired;
    const auto mark = [&fired](char c) { return [&fired, c] { fired += c; }; };
    s.at(10, mark('c'), Scheduler::Order{7, false});
    s.at(10, mark('a'));
    s.at(10, mark('b'), Scheduler::Order{3, false});
    s.at(10, mark('d'), Scheduler::Order{7, false});
    s.at(5, mark('0'), Scheduler::Order{1, false});
    s.at(10, mark('e'));
    s.advance_to(10);
    EXPECT_EQ(fired, "0aebcd");
}

TEST(Scheduler, AFencedEventWaitsForTheFenceAndHoldsWhatComesAfter) {
    Scheduler s;
    std::vector<Picos> fired;
    const auto mark = [&] { fired.push_back(s.now()); };
    s.set_fence(15);
    s.at(10, mark, Scheduler::Order{0, true});
    s.at(20, mark, Scheduler::Order{0, true});
    s.at(20, mark);
    s.at(25, mark);
    EXPECT_EQ(s.next_fenced(), 20u);
    s.advance_to(30);
    EXPECT_EQ(fired, (std::vector<Picos>{10}));
    EXPECT_LT(s.now(), 20u) << "the clock stays before the event it holds";
    EXPECT_EQ(s.fenced_fired(), 1u);
    s.set_fence(20);
    EXPECT_EQ(s.next_fenced(), kNever);
    s.advance_to(30);
    EXPECT_EQ(fired, (std::vector<Picos>{10, 20, 20, 25}));
    EXPECT_EQ(s.fenced_fired(), 2u);
    EXPECT_EQ(s.fired(), 4u);
}

// duoradio's bring-up (console bytes, SPI frames, ticks: accesses inside blocks fire events)
// stopped at hard bounds here and there, against one run to the end.
TEST(HardBound, NothingAtOrAfterItFiresAndGoingOnChangesNothing) {
    const std::string image = std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf";
    Board plain, stepped;
    for (Board* b : {&plain, &stepped}) b->load(image);
    const Picos end = 1500 * kPicosPerMs;
    plain.run_until(end);
    std::vector<Picos> times;
    stepped.events().subscribe([&times](const Event& e) { times.push_back(e.time); });
    for (Picos bound = 37 * kPicosPerUs; bound < end; bound = bound * 3 + 11 * kPicosPerUs) {
        const std::size_t before = times.size();
        const StopInfo s = stepped.cpu().run(RunGoal{bound, {}, {}, true});
        ASSERT_EQ(s.reason, StopReason::TimeReached);
        EXPECT_LT(stepped.cpu().settled(), bound + 1) << "at " << bound;
        for (std::size_t k = before; k < times.size(); ++k) EXPECT_LT(times[k], bound) << "an event at the bound fired";
    }
    stepped.run_until(end);
    EXPECT_EQ(stepped.console(), plain.console());
    EXPECT_EQ(stepped.cpu().cycles(), plain.cpu().cycles());
    EXPECT_EQ(stepped.read_bytes(0x2000'0000, 16 * 1024), plain.read_bytes(0x2000'0000, 16 * 1024));
}

}  // namespace
