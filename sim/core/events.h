// One stream of board events (console bytes, pin changes, SPI cycles, radio events), each
// a typed record of what its model knows. The trace writer, VCD, timeline and test
// inspectors all observe the board through it.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sim/core/air_record.h"
#include "sim/core/sim_time.h"
#include "sim/core/subscription.h"
#include "sim/core/text_buffer.h"

namespace sim {

// The kinds of event, in the order the trace documentation lists them; each one's name is
// the trace's "type".
enum class Kind : std::uint8_t {
    Console, Usart, Gpio, Spi, SpiFault, RadioMode, RadioFlag, RadioNote,
    Air, AirCarrier, Rcc, Clock, Flash, Gated, Stop, Fault, Reset, GuestError,
};
inline constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::GuestError) + 1;
const char* name(Kind k);
// The kind of a trace "type" name; false for a name that is none.
bool parse_kind(std::string_view text, Kind& out);

// A set of kinds (a subscription's).
class Kinds {
public:
    constexpr Kinds() = default;
    constexpr Kinds(std::initializer_list<Kind> kinds) {
        for (Kind k : kinds) add(k);
    }
    static constexpr Kinds all() { return Kinds((1u << kKindCount) - 1); }
    constexpr Kinds& add(Kind k) { bits_ |= bit(k); return *this; }
    constexpr bool has(Kind k) const { return (bits_ & bit(k)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr Kinds operator|(Kinds o) const { return Kinds(bits_ | o.bits_); }
    constexpr bool operator==(const Kinds&) const = default;

private:
    constexpr explicit Kinds(std::uint32_t bits) : bits_(bits) {}
    static constexpr std::uint32_t bit(Kind k) { return 1u << static_cast<unsigned>(k); }
    std::uint32_t bits_ = 0;
    static_assert(kKindCount <= 32);
};

// A byte that left USART2 on PA2: its frame from the start bit's falling edge to the end
// of the stop bit(s). The event's time is the frame's end.
struct ConsoleByte {
    std::uint8_t byte = 0;
    Picos frame_start = 0, frame_end = 0;
    Kind kind() const { return Kind::Console; }
    bool operator==(const ConsoleByte&) const = default;
    void shift(Picos by) { frame_start += by, frame_end += by; }
};

// A byte a USART did not put on the line: TDR written while full, or TX not on its pin.
struct UsartDrop {
    enum class Why : std::uint8_t { Lost, Unconnected };
    std::string name;  // "USART2"
    Why why = Why::Lost;
    std::uint8_t byte = 0;
    Kind kind() const { return Kind::Usart; }
    bool operator==(const UsartDrop&) const = default;
};

// An output pin changed level (also when it becomes an output).
struct GpioLevel {
    char port = 'A';  // 'A', 'B'
    unsigned pin = 0;
    unsigned level = 0;
    Kind kind() const { return Kind::Gpio; }
    bool operator==(const GpioLevel&) const = default;
};

// One chip-select cycle, reported when the chip select rises. Times in whole nanoseconds,
// as the port records them.
struct SpiCycle {
    std::string port;  // "spi2", "spi3"
    std::int64_t start_ns = 0, end_ns = 0;  // chip select falling and rising edge
    std::uint64_t sck_hz = 0;               // bit clock of the first frame
    unsigned frame_bits = 16;               // DS + 1 of the first frame
    bool lsb_first = false;                 // LSBFIRST of the first frame
    std::vector<std::int64_t> mosi, miso;   // frames as DR holds them, in order
    std::vector<std::int64_t> frame_start_ns;  // when each frame's first bit was clocked
    std::int64_t cut = -1;  // >= 0: the chip select rose after this many bits of the last frame
    Kind kind() const { return Kind::Spi; }
    bool operator==(const SpiCycle&) const = default;
    void shift(Picos by);
};

// What an SPI port lost.
struct SpiFault {
    enum class What : std::uint8_t { Modf, TxLost, Overrun };
    std::string port;
    What what = What::Modf;
    std::int64_t frame = -1;  // the frame lost (none for a mode fault)
    Kind kind() const { return Kind::SpiFault; }
    bool operator==(const SpiFault&) const = default;
};
const char* name(SpiFault::What w);

// A radio's mode changed ("sleep", "standby", "fs", "tx", "rx").
struct RadioMode {
    std::string radio, from, to;
    Kind kind() const { return Kind::RadioMode; }
    bool operator==(const RadioMode&) const = default;
};

// An IRQ flag of RegIrqFlags1/2 set or cleared.
struct RadioFlag {
    std::string radio, flag;
    bool value = false;
    Kind kind() const { return Kind::RadioFlag; }
    bool operator==(const RadioFlag&) const = default;
};

// A condition the part would not tolerate.
struct RadioNote {
    enum class Cause : std::uint8_t { Sck };  // SCK above its rating (value: the rate in Hz)
    std::string radio;
    Cause cause = Cause::Sck;
    std::int64_t value = 0;
    std::string text;
    Kind kind() const { return Kind::RadioNote; }
    bool operator==(const RadioNote&) const = default;
};

const char* name(RadioNote::Cause c);

// RCC: an oscillator became ready ("HSE", "PLL").
struct OscReady {
    std::string osc;
    Kind kind() const { return Kind::Rcc; }
    bool operator==(const OscReady&) const = default;
};

// RCC: a clock went above the part's limit.
struct ClockLimit {
    std::string clock;  // "SYSCLK", "HCLK", "PCLK1", "PCLK2"
    std::uint64_t hz = 0, max = 0;
    Kind kind() const { return Kind::Rcc; }
    bool operator==(const ClockLimit&) const = default;
};

// The clock tree changed.
struct ClockChange {
    std::uint64_t sysclk = 0, hclk = 0, pclk1 = 0, pclk2 = 0;
    Kind kind() const { return Kind::Clock; }
    bool operator==(const ClockChange&) const = default;
};

// HCLK runs with too few flash wait states.
struct FlashLatency {
    unsigned latency = 0;
    std::uint64_t hclk = 0;
    unsigned needed = 0;
    Kind kind() const { return Kind::Flash; }
    bool operator==(const FlashLatency&) const = default;
};

// An access to a peripheral whose clock is off.
struct GatedAccess {
    std::string block;  // "USART2"
    std::uint32_t offset = 0;
    bool write = false;
    Kind kind() const { return Kind::Gated; }
    bool operator==(const GatedAccess&) const = default;
};

// A run ended; a fault is a kind of its own.
struct RunStop {
    std::string reason;  // to_string(StopReason)
    bool fault = false;
    std::uint32_t pc = 0, addr = 0;
    std::string detail;
    Kind kind() const { return fault ? Kind::Fault : Kind::Stop; }
    bool operator==(const RunStop&) const = default;
};

// The chip was reset: "software" (SYSRESETREQ, a debugger's reset) or "pin" (NRST).
struct ChipReset {
    std::string cause;
    Kind kind() const { return Kind::Reset; }
    bool operator==(const ChipReset&) const = default;
};

// The firmware's first load or store at an address where no register is (inside a modelled
// block: reads 0, store dropped) or nothing is mapped (block empty: a bus fault).
struct GuestError {
    std::string block;  // "SPI2", or "" where nothing is mapped
    std::uint32_t addr = 0, pc = 0;
    unsigned size = 4;
    bool write = false;
    Kind kind() const { return Kind::GuestError; }
    bool operator==(const GuestError&) const = default;
};

// AirRecord (sim/core/air_record.h): "air", or "air_carrier" for a carrier without data.
inline Kind kind_of(const AirRecord& r) { return r.data ? Kind::Air : Kind::AirCarrier; }
template <typename R>
Kind kind_of(const R& r) { return r.kind(); }

using Record = std::variant<ConsoleByte, UsartDrop, GpioLevel, SpiCycle, SpiFault, RadioMode, RadioFlag, RadioNote,
                            AirRecord, OscReady, ClockLimit, ClockChange, FlashLatency, GatedAccess, RunStop,
                            ChipReset, GuestError>;

struct Event {
    Picos time = 0;
    Record record;
    Kind kind = Kind::Console;  // the record's, set when the event is made
    std::string board;  // on a bench: the board it came from (the trace's "board" field)

    Event() = default;
    template <typename R, typename = std::enable_if_t<!std::is_same_v<std::decay_t<R>, Event>>>
    Event(Picos t, R&& r) : time(t), record(std::forward<R>(r)), kind(kind_of(std::get<std::decay_t<R>>(record))) {}

    template <typename R>
    const R* get() const { return std::get_if<R>(&record); }
    template <typename R>
    R* get() { return std::get_if<R>(&record); }
    // Moves the event's time and every time its record holds.
    void shift(Picos by);
    // The earliest time the event names: its own or one its record holds.
    Picos earliest() const;
    bool operator==(const Event&) const = default;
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
    // Models build an Event only when someone takes its kind: if (bus.wants(Kind::Gpio)) bus.emit(...).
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

}  // namespace sim
