/*
 * Keeps the table of event kinds, replays recorded events and turns events into JSON lines.
 * KindRegistration objects fill one shared table during static initialisation, and the lookups
 * read it afterwards. For a line, append_json writes time and type, then the record's write_trace
 * adds its own fields to the same buffer.
 */
#include "sim/core/events.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/core/trace_fields.h"

namespace sim {
namespace {

// Sorted by number; filled as the models' registrations are constructed, before main.
std::vector<Kind>& registry() {
    // Built on the first call, so registrations in different sources may run in any order.
    static std::vector<Kind> kinds;
    return kinds;
}

[[noreturn]] void clash(Kind a, Kind b) {
    std::fprintf(stderr, "duoradio: event kinds '%s' (%u) and '%s' (%u) share a number or a name\n", a.name(),
                 a.number(), b.name(), b.number());
    std::abort();
}

const KindRegistration registered{kind::clock, kind::gated, kind::stop,        kind::fault,
                                  kind::reset, kind::guest_error, kind::restore};

}  // namespace

KindRegistration::KindRegistration(std::initializer_list<Kind> kinds) {
    std::vector<Kind>& all = registry();
    for (Kind k : kinds) {
        const std::string_view name = k.name();
        bool known = false;
        for (Kind o : all) {
            const bool same_number = o == k, same_name = name == o.name();
            // Equality compares numbers only, so names are checked apart: {3, "spi"} against {3,
            // "adc"} clashes, while the identical kind registered again is merely skipped.
            if (same_number != same_name) clash(o, k);
            known = known || same_number;
        }
        if (!known) all.insert(std::upper_bound(all.begin(), all.end(), k, [](Kind a, Kind b) {
                                   return a.number() < b.number();
                               }), k);
    }
}

const std::vector<Kind>& all_kinds() { return registry(); }

std::optional<Kind> find_kind(std::string_view name) {
    for (Kind k : registry())
        if (name == k.name()) return k;
    return std::nullopt;
}

void ClockChange::write_trace(TraceFields& f) const {
    f.num("sysclk", sysclk).num("hclk", hclk).num("pclk1", pclk1).num("pclk2", pclk2);
}
void GatedAccess::write_trace(TraceFields& f) const {
    f.str("block", block).num("offset", offset).str("access", write ? "write" : "read");
}
void RunStop::write_trace(TraceFields& f) const {
    f.str("reason", reason).num("pc", pc).num("addr", addr).str("detail", detail);
}
void ChipReset::write_trace(TraceFields& f) const { f.str("cause", cause); }
void StateRestore::write_trace(TraceFields& f) const { f.num("from_ns", to_ns(from)); }
void GuestError::write_trace(TraceFields& f) const {
    if (!block.empty()) f.str("block", block);
    f.num("addr", addr).num("size", size).str("access", write ? "write" : "read").num("pc", pc);
}

// The shift comes before the emit and accumulates in place: an event at 50 with shift 100 and
// times 3 goes out at 150, 250 and 350. `events` must not be the vector set by record() or tap(),
// since emit() appends there during this iteration.
void EventBus::replay(std::vector<Event>& events, Picos shift, std::uint64_t times) const {
    for (std::uint64_t j = 0; j < times; ++j)
        for (Event& e : events) {
            e.shift(shift);
            emit(e);
        }
}

void append_json(TextBuffer& out, const Event& e) {
    out.put("{\"t_ns\":").dec(to_ns(e.time)).put(",\"type\":\"").put(name(e.kind)).put('"');
    TraceFields f(out);
    // An event without a board gets no "board" field at all.
    if (!e.board.empty()) f.str("board", e.board);
    e.write_trace(f);
    out.put('}');
}

std::string to_json(const Event& e) {
    TextBuffer out;
    append_json(out, e);
    return out.str();
}

}  // namespace sim
