// One stream of board events, each a typed record of what its model knows. The core holds
// the stream, the event kinds and the records of what the core itself reports; each model
// defines its own kinds and records beside it (an SPI cycle in sim/periph/spi.h, a
// transmission in sim/radio/air_record.h). The trace writer, VCD, timeline and test
// inspectors all observe the board through it.
#pragma once
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/core/sim_time.h"
#include "sim/core/subscription.h"
#include "sim/core/text_buffer.h"

namespace sim {

class TraceFields;  // sim/core/trace_fields.h: what a record writes its trace fields with

// A kind of event: its number, which is its bit in a Kinds set (a new kind takes the next
// free one), and its name, the trace's "type". The model that emits a kind defines it beside
// its record, in namespace sim::kind:
//     namespace kind { inline constexpr Kind spi{3, "spi"}; }
// and registers it in its source (KindRegistration) so that it can be found by its name.
class Kind {
public:
    static constexpr unsigned kMax = 32;  // a Kinds set has room for numbers 0 to 31
    consteval Kind(unsigned number, const char* name) : number_(static_cast<std::uint8_t>(number)), name_(name) {
        if (number >= kMax) throw "an event kind's number is below Kind::kMax";
    }
    constexpr unsigned number() const { return number_; }
    constexpr const char* name() const { return name_; }
    constexpr bool operator==(const Kind& o) const { return number_ == o.number_; }

private:
    std::uint8_t number_;
    const char* name_;
};
constexpr const char* name(Kind k) { return k.name(); }

// Makes kinds known by their names: one object at namespace scope in the source of the
// model that defines them, `const KindRegistration registered{kind::spi, kind::spi_fault};`.
// Two kinds of one number or of one name end the program as it starts, naming both.
class KindRegistration {
public:
    KindRegistration(std::initializer_list<Kind> kinds);
};
// The kinds registered, in number order.
const std::vector<Kind>& all_kinds();
// The kind of a trace "type" name; none for a name no kind has.
std::optional<Kind> find_kind(std::string_view name);

// A set of kinds (a subscription's).
class Kinds {
public:
    constexpr Kinds() = default;
    constexpr Kinds(std::initializer_list<Kind> kinds) {
        for (Kind k : kinds) add(k);
    }
    static constexpr Kinds all() { return Kinds(~std::uint32_t{0}); }
    constexpr Kinds& add(Kind k) { bits_ |= bit(k); return *this; }
    constexpr bool has(Kind k) const { return (bits_ & bit(k)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr Kinds operator|(Kinds o) const { return Kinds(bits_ | o.bits_); }
    constexpr bool operator==(const Kinds&) const = default;

private:
    constexpr explicit Kinds(std::uint32_t bits) : bits_(bits) {}
    static constexpr std::uint32_t bit(Kind k) { return 1u << k.number(); }
    std::uint32_t bits_ = 0;
    static_assert(Kind::kMax <= 32);
};

// What an event's record is: a value (copied, compared) that names its kind and writes its
// fields on the trace line. A record that holds times also moves them with a replayed event
// (`void shift(Picos)`) and names the earliest of them (`Picos earliest() const`).
template <typename R>
concept EventRecord = std::copy_constructible<R> && std::equality_comparable<R> &&
                      requires(const R& r, TraceFields& f) {
                          { r.kind() } -> std::same_as<Kind>;
                          r.write_trace(f);
                      };

class Event {
public:
    Picos time = 0;
    Kind kind;          // the record's, set when the event is made
    std::string board;  // on a bench: the board it came from (the trace's "board" field)

    template <EventRecord R>
    Event(Picos t, R r) : time(t), kind(r.kind()), record_(std::make_unique<Held<R>>(std::move(r))) {}
    Event(const Event& o) : time(o.time), kind(o.kind), board(o.board), record_(o.record_->clone()) {}
    Event(Event&&) noexcept = default;
    Event& operator=(const Event& o) { return *this = Event(o); }
    Event& operator=(Event&&) noexcept = default;

    // The record, when it is an R.
    template <typename R>
    const R* get() const { return record_->type() == tag<R>() ? &static_cast<const Held<R>&>(*record_).value : nullptr; }
    template <typename R>
    R* get() { return record_->type() == tag<R>() ? &static_cast<Held<R>&>(*record_).value : nullptr; }
    // Moves the event's time and every time its record holds.
    void shift(Picos by) {
        time += by;
        record_->shift(by);
    }
    // The earliest time the event names: its own or one its record holds.
    Picos earliest() const { return std::min(time, record_->earliest()); }
    // The record's fields on the trace line (append_json).
    void write_trace(TraceFields& f) const { record_->write_trace(f); }
    bool operator==(const Event& o) const {
        return time == o.time && kind == o.kind && board == o.board && record_->equals(*o.record_);
    }

private:
    template <typename R>
    static const void* tag() {
        static constexpr char t = 0;
        return &t;
    }
    struct Record {
        virtual ~Record() = default;
        virtual std::unique_ptr<Record> clone() const = 0;
        virtual const void* type() const = 0;
        virtual bool equals(const Record& o) const = 0;
        virtual void shift(Picos by) = 0;
        virtual Picos earliest() const = 0;
        virtual void write_trace(TraceFields& f) const = 0;
    };
    template <typename R>
    struct Held final : Record {
        explicit Held(R r) : value(std::move(r)) {}
        std::unique_ptr<Record> clone() const override { return std::make_unique<Held>(value); }
        const void* type() const override { return tag<R>(); }
        bool equals(const Record& o) const override {
            return o.type() == type() && value == static_cast<const Held&>(o).value;
        }
        void shift(Picos by) override {
            if constexpr (requires { value.shift(by); }) value.shift(by);
        }
        Picos earliest() const override {
            if constexpr (requires { value.earliest(); })
                return value.earliest();
            else
                return kNever;
        }
        void write_trace(TraceFields& f) const override { value.write_trace(f); }
        R value;
    };
    std::unique_ptr<Record> record_;
};

// Time fields of a replayed event (see EventBus::replay) move with its time: each record
// shifts its own (Event::shift).
class EventBus {
public:
    using Observer = std::function<void(const Event&)>;

    // An observer of every kind of event, or of the listed kinds only: the others never reach
    // it, and a stream of kinds nobody wants costs nothing (the CPU loop skips loops that make
    // them). An empty set wants nothing but is still an observer. subscribe() keeps the
    // observer as long as the bus lives; connect() until the token is destroyed (for an
    // observer that may go first). Either may be called from inside an observer, and a token
    // destroyed there too.
    void subscribe(Observer o) { subscribe(Kinds::all(), std::move(o)); }
    void subscribe(Kinds kinds, Observer o) { observers_.add({kinds, std::move(o)}); }
    [[nodiscard]] Subscription connect(Observer o) { return connect(Kinds::all(), std::move(o)); }
    [[nodiscard]] Subscription connect(Kinds kinds, Observer o) { return observers_.subscribe({kinds, std::move(o)}); }
    // Moves on with every subscription and unsubscription: what a loop's recorded pass took
    // may have changed.
    std::uint64_t generation() const { return observers_.changes(); }
    // Models build an Event only when someone takes its kind: if (bus.wants(kind::gpio)) bus.emit(...).
    bool active() const { return !observers_.empty(); }
    bool wants(Kind k) const { return wanted().has(k); }
    void emit(const Event& e) const {
        if (!wants(e.kind)) return;
        observers_.for_each([&](const Subscriber& s) {
            if (s.kinds.has(e.kind)) s.observer(e);
        });
        ++taken_;
        if (recording_) recording_->push_back(e);
        if (tap_) tap_->push_back(e);
    }
    // An event about the run rather than from it (a run's stop, a restored state): to the
    // observers only, never into a recorded pass, which fast-forward would replay with the
    // pass (a stop that ended a run in the middle of one appeared again a pass later).
    void announce(const Event& e) const {
        if (!wants(e.kind)) return;
        observers_.for_each([&](const Subscriber& s) {
            if (s.kinds.has(e.kind)) s.observer(e);
        });
    }
    // Events some observer took so far.
    std::uint64_t taken() const { return taken_; }

    // While set, every event some observer takes is also appended here (the CPU loop
    // records one pass of a loop this way); null stops.
    void record(std::vector<Event>* into) { recording_ = into; }
    // A second such recorder, set and cleared independently (the counted waits' passes).
    void tap(std::vector<Event>* into) { tap_ = into; }
    // Emits `events` `times` times over, each time `shift` later than the time before (a
    // whole number of nanoseconds), their records' times moved alike; the events are left
    // at their last times.
    void replay(std::vector<Event>& events, Picos shift, std::uint64_t times) const;

private:
    struct Subscriber {
        Kinds kinds;
        Observer observer;
    };
    // The kinds some observer takes, worked out again after each change of the list.
    Kinds wanted() const {
        if (wanted_at_ != observers_.changes()) {
            wanted_ = {};
            observers_.any([this](const Subscriber& s) {
                wanted_ = wanted_ | s.kinds;
                return false;
            });
            wanted_at_ = observers_.changes();
        }
        return wanted_;
    }
    Subscribers<Subscriber> observers_;
    mutable Kinds wanted_;
    mutable std::uint64_t wanted_at_ = 0;
    std::vector<Event>* recording_ = nullptr;
    std::vector<Event>* tap_ = nullptr;
    mutable std::uint64_t taken_ = 0;
};

// One JSON object per line, the record's fields in the trace's order:
// {"t_ns":123,"type":"console","byte":65}
std::string to_json(const Event& e);
// Appends the same line to out (a writer's buffer reused line after line).
void append_json(TextBuffer& out, const Event& e);

// The kinds the core reports and their records: the clock tree, a gated access, a run's end,
// a reset, a guest error, a restored state.
namespace kind {
inline constexpr Kind clock{11, "clock"}, gated{13, "gated"}, stop{14, "stop"}, fault{15, "fault"},
    reset{16, "reset"}, guest_error{17, "guest_error"}, restore{18, "restore"};
}  // namespace kind

// The clock tree changed.
struct ClockChange {
    std::uint64_t sysclk = 0, hclk = 0, pclk1 = 0, pclk2 = 0;
    Kind kind() const { return kind::clock; }
    void write_trace(TraceFields& f) const;
    bool operator==(const ClockChange&) const = default;
};

// An access to a peripheral whose clock is off.
struct GatedAccess {
    std::string block;  // "USART2"
    std::uint32_t offset = 0;
    bool write = false;
    Kind kind() const { return kind::gated; }
    void write_trace(TraceFields& f) const;
    bool operator==(const GatedAccess&) const = default;
};

// A run ended; a fault is a kind of its own.
struct RunStop {
    std::string reason;  // to_string(StopReason)
    bool fault = false;
    std::uint32_t pc = 0, addr = 0;
    std::string detail;
    Kind kind() const { return fault ? kind::fault : kind::stop; }
    void write_trace(TraceFields& f) const;
    bool operator==(const RunStop&) const = default;
};

// The chip was reset: "software" (SYSRESETREQ, a debugger's reset) or "pin" (NRST).
struct ChipReset {
    std::string cause;
    Kind kind() const { return kind::reset; }
    void write_trace(TraceFields& f) const;
    bool operator==(const ChipReset&) const = default;
};

// The firmware's first load or store at an address where no register is (inside a modelled
// block: reads 0, store dropped) or nothing is mapped (block empty: a bus fault).
struct GuestError {
    std::string block;  // "SPI2", or "" where nothing is mapped
    std::uint32_t addr = 0, pc = 0;
    unsigned size = 4;
    bool write = false;
    Kind kind() const { return kind::guest_error; }
    void write_trace(TraceFields& f) const;
    bool operator==(const GuestError&) const = default;
};

// The board was given back a snapshot's state: the event's time is the state's; `from` the
// time the board was at before (a jump, not a signal: a writer marks it, draws nothing).
struct StateRestore {
    Picos from = 0;
    Kind kind() const { return kind::restore; }
    void write_trace(TraceFields& f) const;
    bool operator==(const StateRestore&) const = default;
};

}  // namespace sim
