// Owned timers and subscriptions: a destroyed timer never fires, a re-armed one fires once
// at its new time, tokens unsubscribe when destroyed (also from inside a call), and the
// models that own them leave nothing behind in the scheduler or the clock tree.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/clocks.h"
#include "sim/core/events.h"
#include "sim/core/scheduler.h"
#include "sim/periph/flash_iface.h"
#include "sim/periph/gpio_events.h"
#include "sim/periph/spi.h"
#include "sim/periph/systick.h"
#include "sim/radio/air.h"
#include "sim/radio/rfm69.h"

namespace {

using namespace sim;

// Runs every pending event.
void drain(Scheduler& s) {
    while (s.next_due() != kNever) s.advance_to(s.next_due());
}

TEST(Timer, DestroyedOrCancelledBeforeItsTimeNeverFires) {
    Scheduler s;
    std::vector<int> fired;
    {
        Timer t(s);
        t.at(10, [&] { fired.push_back(1); });
        EXPECT_TRUE(t.pending());
    }
    Timer c(s);
    c.at(10, [&] { fired.push_back(2); });
    c.cancel();
    EXPECT_FALSE(c.pending());
    EXPECT_EQ(s.pending(), 0u);
    drain(s);
    EXPECT_TRUE(fired.empty());
}

TEST(Timer, ReArmedFiresOnceAtItsNewTime) {
    Scheduler s;
    std::vector<Picos> fired;
    Timer t(s);
    t.at(100, [&] { fired.push_back(s.now()); });
    t.at(40, [&] { fired.push_back(s.now()); });    // earlier
    s.advance_to(50);
    t.after(200, [&] { fired.push_back(s.now()); });  // again after firing: 250
    t.after(30, [&] { fired.push_back(s.now()); });   // again before it fired: 80, not 250
    drain(s);
    EXPECT_EQ(fired, (std::vector<Picos>{40, 80}));
    EXPECT_FALSE(t.pending());
}

TEST(Timer, DestroyedOrReArmedFromInsideItsOwnCallback) {
    Scheduler s;
    auto t = std::make_unique<Timer>(s);
    bool fired = false;
    t->at(5, [&] {
        fired = true;
        t.reset();  // the holder drops it while it runs
    });
    drain(s);
    EXPECT_TRUE(fired);
    EXPECT_EQ(t, nullptr);

    std::vector<Picos> ticks;
    Timer tick(s);
    std::function<void()> again = [&] {
        ticks.push_back(s.now());
        if (ticks.size() < 3) tick.after(10, again);
    };
    tick.after(10, again);
    drain(s);
    EXPECT_EQ(ticks, (std::vector<Picos>{15, 25, 35}));
}

TEST(Timer, MovedTheEventGoesWithIt) {
    Scheduler s;
    std::vector<int> fired;
    std::optional<Timer> a(std::in_place, s), b(std::in_place, s);
    a->at(10, [&] { fired.push_back(1); });
    b->at(20, [&] { fired.push_back(2); });
    *b = std::move(*a);  // b's own event is cancelled, a's is now b's
    a.reset();           // the moved-from timer owns nothing
    EXPECT_TRUE(b->pending());
    Timer c(std::move(*b));
    b.reset();
    drain(s);
    EXPECT_EQ(fired, (std::vector<int>{1}));
}

TEST(TimerGroup, EveryPendingOneFiresUntilClearedOrDestroyed) {
    Scheduler s;
    std::vector<Picos> fired;
    TimerGroup g(s);
    // Far more than the group keeps before it drops fired ones, interleaved with firing.
    for (Picos t = 1; t <= 200; ++t) {
        g.at(t * 10, [&] { fired.push_back(s.now()); });
        s.advance_to(t * 5);
    }
    EXPECT_EQ(fired.size(), 100u);
    EXPECT_EQ(s.pending(), 100u);
    drain(s);
    ASSERT_EQ(fired.size(), 200u);
    for (std::size_t i = 0; i < fired.size(); ++i) EXPECT_EQ(fired[i], static_cast<Picos>(i + 1) * 10);

    fired.clear();
    g.after(5, [&] { fired.push_back(1); });
    g.clear();
    {
        TimerGroup gone(s);
        gone.after(5, [&] { fired.push_back(2); });
    }
    EXPECT_EQ(s.pending(), 0u);
    drain(s);
    EXPECT_TRUE(fired.empty());
}

struct Recorder {
    std::vector<std::string> got;
    EventBus::Observer as(std::string name) {
        return [this, name](const Event& e) { got.push_back(name + ":" + sim::name(e.kind)); };
    }
};

// An event of the kind named: a pin change ("gpio") or a run's stop ("stop").
Event ev(const char* type) {
    if (std::string(type) == "gpio") return Event{0, sim::GpioLevel{}};
    return Event{0, sim::RunStop{}};
}

TEST(Subscription, DestroyedTokenTakesItsObserverOff) {
    EventBus bus;
    Recorder r;
    const std::uint64_t g0 = bus.generation();
    {
        Subscription s = bus.connect({sim::kind::gpio}, r.as("a"));
        EXPECT_TRUE(bus.wants(sim::kind::gpio));
        EXPECT_NE(bus.generation(), g0);
        bus.emit(ev("gpio"));
        Subscription moved = std::move(s);
        EXPECT_FALSE(s.active());
        bus.emit(ev("gpio"));
    }
    const std::uint64_t g1 = bus.generation();
    EXPECT_FALSE(bus.active());
    EXPECT_FALSE(bus.wants(sim::kind::gpio));
    bus.emit(ev("gpio"));
    EXPECT_EQ(r.got, (std::vector<std::string>{"a:gpio", "a:gpio"}));
    EXPECT_EQ(bus.taken(), 2u);

    Subscription later = bus.connect(r.as("b"));
    later.reset();
    EXPECT_NE(bus.generation(), g1) << "an unsubscription moves the generation on";
}

// Observers a, b, c in that order; during the first event one of them unsubscribes
// (itself or another) or subscribes a new one. Second event: who is left.
struct DuringEmit {
    const char* name;
    int actor;   // 0 a, 1 b, 2 c: the one that acts on the first event
    int target;  // the token it resets, or -1: it subscribes "d"
    std::vector<std::string> got;
};
void PrintTo(const DuringEmit& c, std::ostream* os) { *os << c.name; }

class SubscribeDuringEmit : public ::testing::TestWithParam<DuringEmit> {};

TEST_P(SubscribeDuringEmit, TakesEffectFromTheNextCallOn) {
    const DuringEmit& c = GetParam();
    EventBus bus;
    Recorder r;
    std::vector<Subscription> tokens(3);
    std::optional<Subscription> added;
    bool acted = false;
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        tokens[i] = bus.connect([&, i, name = std::string(names[i])](const Event& e) {
            r.got.push_back(name + ":" + sim::name(e.kind));
            if (i != c.actor || acted) return;
            acted = true;
            if (c.target < 0) added = bus.connect(r.as("d"));
            else tokens[c.target].reset();
        });
    }
    bus.emit(ev("gpio"));
    bus.emit(ev("stop"));
    EXPECT_EQ(r.got, c.got);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubscribeDuringEmit,
    ::testing::Values(
        DuringEmit{"itself", 1, 1, {"a:gpio", "b:gpio", "c:gpio", "a:stop", "c:stop"}},
        DuringEmit{"an_earlier_one", 2, 0, {"a:gpio", "b:gpio", "c:gpio", "b:stop", "c:stop"}},
        DuringEmit{"a_later_one_before_its_turn", 0, 2, {"a:gpio", "b:gpio", "a:stop", "b:stop"}},
        DuringEmit{"subscribes_another", 1, -1, {"a:gpio", "b:gpio", "c:gpio", "a:stop", "b:stop", "c:stop", "d:stop"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Subscription, ClockListenerOffWithItsToken) {
    Clocks clocks;
    int heard = 0;
    Subscription s = clocks.connect([&](const ClockTree&, const ClockTree&) {
        ++heard;
        s.reset();  // from inside its own call
    });
    ClockTree t = clocks.tree();
    t.pclk1 = 36'000'000;
    clocks.set(t);
    t.pclk1 = 18'000'000;
    clocks.set(t);
    EXPECT_EQ(heard, 1);
}

// A model destroyed with callbacks pending cancels them: the scheduler holds none of its
// events afterwards and runs on without calling into it (ASan would see a use after free).
TEST(ModelTeardown, LeavesNoEventsAndNoListenersBehind) {
    Scheduler sched;
    Clocks clocks;
    EventBus bus;
    {
        Spi port("spi2", sched, clocks, bus);
        using namespace spi_reg;
        port.write(CR1, 2, MSTR | SSM | SSI | SPE | (7u << BR_SHIFT));
        port.write(DR, 2, 0xA5A5);  // a frame in flight
        EXPECT_GT(sched.pending(), 0u);
    }
    EXPECT_EQ(sched.pending(), 0u);
    ClockTree t = clocks.tree();
    t.pclk1 = 36'000'000;
    clocks.set(t);  // the port's clock listener is gone

    {
        Rfm69 radio("spi3", sched, bus);
        radio.set_nss(false);
        radio.exchange(0x80 | rfm::RegOpMode, 1'000'000);
        radio.exchange(0x10, 1'000'000);  // to RX: the sequencer's chain is pending
        radio.set_nss(true);
        EXPECT_GT(sched.pending(), 0u);
    }
    EXPECT_EQ(sched.pending(), 0u);

    {
        Air air(sched, bus);
        OutsidePacket p;
        p.at = 10 * kPicosPerMs;
        p.bytes = {0x01, 0x41};
        air.inject(p);
        CarrierHold c;
        c.at = 20 * kPicosPerMs;
        c.duration = kPicosPerMs;
        air.hold_carrier(c);
        EXPECT_EQ(sched.pending(), 2u);
    }
    EXPECT_EQ(sched.pending(), 0u);
    drain(sched);
}

// SysTick and the flash interface listen to the clock tree; gone before it, they hear no
// more changes: HCLK raised past the wait states' limit reports nothing.
TEST(ModelTeardown, ClockListenersGoWithTheirModels) {
    Scheduler sched;
    Clocks clocks;
    EventBus bus;
    std::vector<Event> flash;
    bus.subscribe({kind::flash}, [&](const Event& e) { flash.push_back(e); });
    ClockTree t = clocks.tree();
    {
        SysTick tick(sched, clocks, [] {});
        FlashInterface fi(sched, clocks, bus);
        t.hclk = 72'000'000;
        clocks.set(t);
        ASSERT_EQ(flash.size(), 1u) << "0 wait states at 72 MHz, heard while it lives";
        t.hclk = 8'000'000;
        clocks.set(t);
    }
    t.hclk = 72'000'000;
    clocks.set(t);
    EXPECT_EQ(flash.size(), 1u);
}

// On a bench, another board's transmission is judged at its end on the receiver's own
// clock; the air going first takes those pending judgements with it.
TEST(ModelTeardown, TheAirTakesItsPendingJudgementsWithIt) {
    Scheduler air_clock, radio_clock, sender_clock;
    EventBus bus;
    Rfm69 rx("spi3", radio_clock, bus);
    Rfm69 tx("spi2", sender_clock, bus);
    {
        Air air(air_clock, bus);
        air.set_bench();
        air.attach(tx, 0, "a/spi2");
        air.attach(rx, 1, "b/spi3");
        air.begin(tx, {0xAA, 0xAA});
        EXPECT_EQ(radio_clock.pending(), 0u) << "not known to board b before it is published";
        air.publish();
        EXPECT_EQ(radio_clock.pending(), 1u);
    }
    EXPECT_EQ(radio_clock.pending(), 0u);
    drain(radio_clock);
}

}  // namespace
