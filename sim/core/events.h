// One stream of board events (console bytes, pin changes, SPI cycles, radio events).
// The trace writer, VCD, timeline and test inspectors all observe the board through it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sim/core/sim_time.h"

namespace sim {

struct Event {
    using Value = std::variant<std::int64_t, std::string, std::vector<std::int64_t>>;

    Picos time = 0;
    std::string type;                                   // "console", "gpio", "spi", ...
    std::vector<std::pair<std::string, Value>> fields;  // in the order written to the trace

    Event& add(std::string key, std::int64_t v) { fields.emplace_back(std::move(key), v); return *this; }
    Event& add(std::string key, std::string v) { fields.emplace_back(std::move(key), std::move(v)); return *this; }
    Event& add(std::string key, const char* v) { fields.emplace_back(std::move(key), std::string(v)); return *this; }
    Event& add(std::string key, std::vector<std::int64_t> v) { fields.emplace_back(std::move(key), std::move(v)); return *this; }

    const Value* find(const std::string& key) const {
        for (auto& f : fields) if (f.first == key) return &f.second;
        return nullptr;
    }
    std::int64_t num(const std::string& key, std::int64_t fallback = 0) const {
        auto* v = find(key);
        return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : fallback;
    }
    std::string str(const std::string& key) const {
        auto* v = find(key);
        return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : std::string();
    }
    std::vector<std::int64_t> list(const std::string& key) const {
        auto* v = find(key);
        return v && std::holds_alternative<std::vector<std::int64_t>>(*v)
                   ? std::get<std::vector<std::int64_t>>(*v) : std::vector<std::int64_t>{};
    }
};

// Fields whose key ends in "_ns" hold simulated times in nanoseconds (start_ns, end_ns,
// frame_start_ns ...): a replayed event (see EventBus::replay) has them moved with its time.
class EventBus {
public:
    using Observer = std::function<void(const Event&)>;

    // An observer of every kind of event.
    void subscribe(Observer o) {
        observers_.push_back({{}, std::move(o)});
        ++generation_;
    }
    // An observer of the listed kinds only (Event::type): the others never reach it, and a
    // stream of kinds nobody wants costs nothing (the CPU loop skips loops that make them).
    void subscribe(std::vector<std::string> kinds, Observer o) {
        if (kinds.empty()) kinds.push_back({});  // wants nothing, but still subscribed
        observers_.push_back({std::move(kinds), std::move(o)});
        ++generation_;
    }
    // Moves on with every subscription: what a loop's recorded pass took may have changed.
    std::uint64_t generation() const { return generation_; }
    // Models build an Event only when someone listens: if (bus.wants("gpio")) bus.emit(...).
    bool active() const { return !observers_.empty(); }
    bool wants(std::string_view type) const {
        for (const auto& s : observers_)
            if (s.takes(type)) return true;
        return false;
    }
    void emit(const Event& e) const {
        bool taken = false;
        for (const auto& s : observers_)
            if (s.takes(e.type)) {
                s.observer(e);
                taken = true;
            }
        if (!taken) return;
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
    // whole number of nanoseconds), with their *_ns fields moved alike; the events are
    // left at their last times.
    void replay(std::vector<Event>& events, Picos shift, std::uint64_t times) const;

private:
    std::uint64_t generation_ = 0;
    struct Subscriber {
        std::vector<std::string> kinds;  // empty: every kind
        Observer observer;
        bool takes(std::string_view type) const {
            if (kinds.empty()) return true;
            for (const auto& k : kinds)
                if (k == type) return true;
            return false;
        }
    };
    std::vector<Subscriber> observers_;
    std::vector<Event>* recording_ = nullptr;
    std::vector<Event>* tap_ = nullptr;
    mutable std::uint64_t taken_ = 0;
};

// One JSON object per line: {"t_ns":123,"type":"console","byte":65}
std::string to_json(const Event& e);

}  // namespace sim
