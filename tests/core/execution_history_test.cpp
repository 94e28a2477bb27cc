// The core's history of execution records, which the ring keeps as codes into a table of
// the different ones: every record and repeat comes back as given, with where it began.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/core/execution_observer.h"

namespace {

using sim::Executed;
using sim::ExecutionHistory;

Executed block(std::uint32_t addr, std::uint64_t cycles, std::uint64_t at) {
    Executed e;
    e.kind = Executed::Kind::Block;
    e.size = 6;
    e.instructions = 3;
    e.addr = addr;
    e.next = addr + 6;
    e.cycles = cycles;
    e.at = at;
    return e;
}

bool same_but_at(const Executed& a, const Executed& b) {
    return a.kind == b.kind && a.exception == b.exception && a.size == b.size && a.instructions == b.instructions &&
           a.addr == b.addr && a.next == b.next && a.cycles == b.cycles;
}

// Records that follow each other, begin later than the one before ended (a sleep's wake
// given back), earlier (a state restored), with an instruction record of no cycles, and
// repeats of them, one inside another's pass; over more than the ring's first size, so
// that the oldest are dropped as the latest come.
TEST(ExecutionHistory, GivesEachRecordBackWithWhereItBegan) {
    ExecutionHistory h;
    h.restart(7);
    struct Given {
        std::uint64_t seq, at;
        Executed e;
        bool repeat;
        std::uint64_t first, times;
    };
    std::vector<Given> given;
    std::uint64_t t = 1000;
    const auto add = [&](Executed e) {
        e.at = t;
        given.push_back({h.end(), t, e, false, 0, 0});
        h.add(e);
        t += e.cycles;
    };
    const auto repeat = [&](std::uint64_t first, std::uint64_t times) {
        const std::uint64_t pass = t - h.at(first), cycles = pass * times;
        given.push_back({h.end(), t, {}, true, first, times});
        h.add_repeat(first, times, t, cycles);
        t += cycles;
    };
    for (unsigned k = 0; k < 1500; ++k) {
        const std::uint64_t from = h.end();
        add(block(0x0800'0100, 9, 0));
        Executed i;
        i.kind = Executed::Kind::Instruction;
        i.addr = 0x0800'0102;
        add(i);
        add(block(0x0800'0106, 4 + k % 3, 0));
        const std::uint64_t inner = h.end();
        add(block(0x0800'0200, 5, 0));
        repeat(inner, 3 + k % 2);  // a poll inside the pass
        if (k % 5 == 0) t += 1234;  // the next begins later
        if (k % 7 == 0) t -= 20;    // or earlier
        add(block(0x0800'0300, 11, 0));
        if (k % 4 == 0) repeat(from, 2 + k);
    }
    ASSERT_GT(given.size(), ExecutionHistory::kStart);
    for (const Given& g : given) {
        if (g.seq < h.end() - ExecutionHistory::kStart) continue;  // dropped
        SCOPED_TRACE(g.seq);
        EXPECT_EQ(h.at(g.seq), g.at);
        const Executed e = h.get(g.seq);
        if (!g.repeat) {
            EXPECT_TRUE(same_but_at(e, g.e));
            EXPECT_EQ(e.at, 0u);
            continue;
        }
        EXPECT_EQ(e.kind, Executed::Kind::Repeat);
        EXPECT_EQ(h.repeat_of(g.seq), std::make_pair(g.first, g.times));
    }
    // What a repeat stands for: its pass's records, those of the poll inside it as often as
    // the poll repeated them, all as often as asked.
    const std::uint64_t pass = h.end();
    add(block(0x0800'0100, 9, 0));
    const std::uint64_t inner = h.end();
    add(block(0x0800'0200, 5, 0));
    repeat(inner, 4);
    add(block(0x0800'0300, 11, 0));
    repeat(pass, 2);
    const Given& last = given.back();
    EXPECT_EQ(h.at(last.seq), last.at);
    std::uint64_t polls = 0, blocks = 0;
    h.expand(last.first, last.seq, 3, [&](const Executed& e, std::uint64_t n) {
        if (e.kind != Executed::Kind::Block) return;
        blocks += n;
        if (e.addr == 0x0800'0200) polls += n;
    });
    EXPECT_EQ(polls, 3u * (1 + 4));
    EXPECT_EQ(blocks, 3u * (1 + 1 + 4 + 1));
    EXPECT_TRUE(h.keeps(last.first));
}

// Code that runs ever new ways fills the table: the history starts afresh, a skip of what
// came before is refused, and what comes after is given back as given.
TEST(ExecutionHistory, AFullTableStartsAfresh) {
    ExecutionHistory h;
    h.restart(0);
    std::uint64_t t = 0;
    for (std::uint64_t k = 0; k < ExecutionHistory::kMaxDistinct + 10; ++k) {
        h.add(block(0x0800'0000, k + 1, t));
        t += k + 1;
    }
    EXPECT_FALSE(h.keeps(0));
    EXPECT_FALSE(h.keeps(h.end() - 20));  // from before the table started afresh
    const std::uint64_t from = h.end() - 3;
    EXPECT_TRUE(h.keeps(from));
    for (std::uint64_t s = from; s < h.end(); ++s) {
        const std::uint64_t k = s;  // numbered from 0, one record each
        EXPECT_EQ(h.get(s).cycles, k + 1);
        EXPECT_EQ(h.at(s), k * (k + 1) / 2);
    }
    // One seen before it started afresh is entered anew, and keeps its meaning as others come.
    const std::uint64_t again = h.end();
    h.add(block(0x0800'0000, 101, t));
    for (std::uint64_t k = 0; k < 200; ++k) h.add(block(0x0800'0400, k + 1, 0));
    EXPECT_EQ(h.get(again).cycles, 101u);
    EXPECT_EQ(h.get(again).addr, 0x0800'0000u);
}

// A pass is kept only with what the repeats inside it stand for: once the records a repeat
// inside it repeated are dropped, a skip of the pass is refused and the ring grows.
TEST(ExecutionHistory, APassWhoseRepeatStandsForDroppedRecordsIsNotKept) {
    ExecutionHistory h;
    h.restart(0);
    std::uint64_t t = 0;
    const auto add = [&](std::uint32_t addr) {
        h.add(block(addr, 4, t));
        t += 4;
    };
    for (unsigned k = 0; k < 3000; ++k) add(0x0800'0000 + 8 * (k % 16));
    const std::uint64_t pass = h.end();
    add(0x0800'1000);
    h.add_repeat(0, 1, t, t);  // all so far once more
    t *= 2;
    for (unsigned k = 0; k < 500; ++k) add(0x0800'2000);
    EXPECT_TRUE(h.keeps(pass));
    for (unsigned k = 0; k < 1000; ++k) add(0x0800'2000);
    ASSERT_GT(h.end() - ExecutionHistory::kStart, 0u);  // record 0 dropped, the pass kept
    ASSERT_LT(h.end() - ExecutionHistory::kStart, pass);
    EXPECT_FALSE(h.keeps(pass));
    EXPECT_GE(h.capacity(), 2 * h.end());  // room for the next such stretch and what it repeats
}

}  // namespace
