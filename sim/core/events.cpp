#include "sim/core/events.h"

#include <charconv>
#include <cstdio>

namespace sim {
namespace {

void append_string(std::string& out, const std::string& s) {
    out += '"';
    std::size_t run = 0;  // start of the bytes that go out as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            // Bytes outside printable ASCII as \u00XX: the trace stays valid JSON
            // whatever a model puts into a string.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
        }
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

template <typename T>
void append_number(std::string& out, T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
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
    std::string out;
    out.reserve(64 + 24 * e.fields.size());
    out += "{\"t_ns\":";
    append_number(out, to_ns(e.time));
    out += ",\"type\":";
    append_string(out, e.type);
    for (const auto& [key, value] : e.fields) {
        out += ',';
        append_string(out, key);
        out += ':';
        if (auto* n = std::get_if<std::int64_t>(&value)) {
            append_number(out, *n);
        } else if (auto* str = std::get_if<std::string>(&value)) {
            append_string(out, *str);
        } else {
            const auto& list = std::get<std::vector<std::int64_t>>(value);
            out += '[';
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) out += ',';
                append_number(out, list[i]);
            }
            out += ']';
        }
    }
    out += '}';
    return out;
}

}  // namespace sim
