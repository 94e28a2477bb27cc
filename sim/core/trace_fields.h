// A record's fields on its trace line, each as ,"key":value after the event's "type": what
// every record's write_trace writes with (the line itself: sim/core/events.h, append_json).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/core/text_buffer.h"

namespace sim {

// A key written as it is: a constant checked at compile time to need no escaping.
struct PlainKey {
    template <std::size_t N>
    consteval PlainKey(const char (&k)[N]) : text(k, N - 1) {
        for (char c : text)
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') throw "a key JSON would escape";
    }
    std::string_view text;
};

class TraceFields {
public:
    explicit TraceFields(TextBuffer& out) : out_(out) {}
    TraceFields& key(PlainKey k) {
        out_.put(",\"").put(k.text).put("\":");
        return *this;
    }
    // A key of a constant prefix and a name ("rx_" and the radio's), the name escaped.
    TraceFields& key(PlainKey prefix, std::string_view name) {
        out_.put(",\"").put(prefix.text).json_chars(name).put("\":");
        return *this;
    }
    template <typename T>
    TraceFields& num(PlainKey k, T v) {
        key(k);
        out_.dec(v);
        return *this;
    }
    TraceFields& str(PlainKey k, std::string_view v) {
        key(k);
        out_.json_string(v);
        return *this;
    }
    template <typename List>
    TraceFields& list(PlainKey k, const List& v) {
        key(k);
        out_.put('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out_.put(',');
            out_.dec(static_cast<std::int64_t>(v[i]));
        }
        out_.put(']');
        return *this;
    }
    TextBuffer& out() { return out_; }

private:
    TextBuffer& out_;
};

}  // namespace sim
