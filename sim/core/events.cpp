#include "sim/core/events.h"

#include <cstdio>

namespace sim {
namespace {

void append_string(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                // Bytes outside printable ASCII as \u00XX: the trace stays valid JSON
                // whatever a model puts into a string.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

}  // namespace

void EventBus::replay(std::vector<Event>& events, Picos shift, std::uint64_t times) const {
    const auto ns = static_cast<std::int64_t>(to_ns(shift));
    auto is_time = [](const std::string& key) { return key.size() >= 3 && key.compare(key.size() - 3, 3, "_ns") == 0; };
    // The time fields of each event, found once.
    std::vector<Event::Value*> moved;
    std::vector<std::size_t> first;
    for (Event& e : events) {
        first.push_back(moved.size());
        for (auto& [key, value] : e.fields)
            if (is_time(key)) moved.push_back(&value);
    }
    first.push_back(moved.size());
    for (std::uint64_t j = 0; j < times; ++j)
        for (std::size_t i = 0; i < events.size(); ++i) {
            Event& e = events[i];
            e.time += shift;
            for (std::size_t k = first[i]; k < first[i + 1]; ++k) {
                if (auto* n = std::get_if<std::int64_t>(moved[k])) *n += ns;
                else if (auto* list = std::get_if<std::vector<std::int64_t>>(moved[k]))
                    for (auto& v : *list) v += ns;
            }
            emit(e);
        }
}

std::string to_json(const Event& e) {
    std::string out = "{\"t_ns\":" + std::to_string(to_ns(e.time)) + ",\"type\":";
    append_string(out, e.type);
    for (const auto& [key, value] : e.fields) {
        out += ',';
        append_string(out, key);
        out += ':';
        if (auto* n = std::get_if<std::int64_t>(&value)) {
            out += std::to_string(*n);
        } else if (auto* s = std::get_if<std::string>(&value)) {
            append_string(out, *s);
        } else {
            const auto& list = std::get<std::vector<std::int64_t>>(value);
            out += '[';
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) out += ',';
                out += std::to_string(list[i]);
            }
            out += ']';
        }
    }
    out += '}';
    return out;
}

}  // namespace sim
