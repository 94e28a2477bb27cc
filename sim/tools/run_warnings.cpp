/*
 * Gathers warnings so that a repeated condition becomes one entry with its first time and a count.
 * The entries are in list_, and index_ maps each key to a position there, so the two must change
 * together. Events and outside reports go in through add(); absorb() then merges the board's list
 * and sorts by time. It belongs after the events, because on_event does not look for a text that
 * absorb() has already taken in.
 */
#include "sim/tools/run_warnings.h"

#include <algorithm>
#include <cstdio>

namespace sim {

void RunWarnings::add(const std::string& key, Picos t, std::string text, std::string why) {
    // emplace leaves a known key alone, so the first text, time and reason stay and only the count
    // grows: reports at 5, 9 and 12 give first 5, count 3.
    const auto [it, fresh] = index_.emplace(key, list_.size());
    if (fresh) list_.push_back(Warning{std::move(text), t, 0, std::move(why)});
    ++list_[it->second].count;
}

void RunWarnings::absorb(const std::vector<std::string>& texts, const std::vector<Picos>& times) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The key stops a text from counting again when the same list is absorbed twice; has()
        // catches one that came as an event under another key. A text without a time gets 0 and
        // sorts to the front.
        if (index_.count("board" + texts[i]) || has(texts[i])) continue;
        add("board" + texts[i], i < times.size() ? times[i] : 0, texts[i]);
    }
    // In the order they happened, whichever way they came.
    std::vector<std::size_t> order(list_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return list_[a].first < list_[b].first; });
    std::vector<Warning> sorted;
    // The inverse of `order`, from old position to new. First times 30, 10, 20 give order 1, 2, 0
    // and where 2, 0, 1; without it the keys in index_ would point at the wrong warnings after the
    // sort.
    std::vector<std::size_t> where(list_.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        where[order[i]] = i;
        sorted.push_back(list_[order[i]]);
    }
    for (auto& [key, at] : index_) at = where[at];
    list_ = std::move(sorted);
}

void RunWarnings::on_event(const Event& e) {
    // "radio_note": the radios report those to the session directly (Rfm69::on_warning).
    const std::string kind = name(e.kind);
    // The kind in front keeps equal keys of different kinds apart.
    auto note = [&](const std::string& key, std::string text) { add(kind + key, e.time, std::move(text)); };
    if (const auto* f = e.get<FlashLatency>()) {
        // The flash interface's own words (Board::warnings() carries them too).
        const std::string text = "flash: LATENCY " + std::to_string(f->latency) + " with HCLK " +
                                 std::to_string(f->hclk) + " Hz (needs " + std::to_string(f->needed) + ")";
        // The text is also the key, so another latency or clock makes a separate warning.
        note(text, text);
    } else if (const auto* g = e.get<GatedAccess>()) {
        const std::string text = std::string(g->write ? "write" : "read") + " of " + g->block + " while its clock is off";
        note(text, text);
    } else if (const auto* s = e.get<SpiFault>()) {
        const char* what = s->what == SpiFault::What::Overrun ? "receive overrun (a frame arrived before the last was read)"
                           : s->what == SpiFault::What::TxLost ? "a write to DR found the TX FIFO full (frame lost)"
                                                               : "mode fault (NSS low while master)";
        note(s->port + name(s->what), s->port + ": " + what);
    } else if (const auto* u = e.get<UsartDrop>()) {
        if (u->why == UsartDrop::Why::Lost) note(u->name + "lost", u->name + ": a write to TDR while it was full (byte lost)");
        else note(u->name + "unc", u->name + ": a byte sent with TX not on its pin (not on the console)");
    }
}

std::vector<std::string> RunWarnings::lines() const {
    std::vector<std::string> out;
    for (const auto& w : list_) {
        const std::uint64_t ns = to_ns(w.first);
        char at[96];
        // Microseconds, cut off rather than rounded: 1234567890 ns prints as 1.234567 s.
        std::snprintf(at, sizeof at, ", first at %llu.%06llu s", static_cast<unsigned long long>(ns / 1000000000),
                      static_cast<unsigned long long>(ns % 1000000000 / 1000));
        std::string line = w.text + at;
        if (w.count > 1) line += " (" + std::to_string(w.count) + " times)";
        if (!w.why.empty()) line += " (" + w.why + ")";
        out.push_back(line);
    }
    return out;
}

// Compares the text alone, whatever key it was added under.
bool RunWarnings::has(const std::string& text) const {
    for (const auto& w : list_)
        if (w.text == text) return true;
    return false;
}

}  // namespace sim
