// One stream of board events (console bytes, pin changes, SPI cycles, radio events).
// The trace writer, VCD, timeline and test inspectors all observe the board through it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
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

class EventBus {
public:
    using Observer = std::function<void(const Event&)>;

    void subscribe(Observer o) { observers_.push_back(std::move(o)); }
    // Models build an Event only when someone listens: if (bus.active()) bus.emit(...).
    bool active() const { return !observers_.empty(); }
    void emit(const Event& e) const { for (auto& o : observers_) o(e); }

private:
    std::vector<Observer> observers_;
};

// One JSON object per line: {"t_ns":123,"type":"console","byte":65}
std::string to_json(const Event& e);

}  // namespace sim
