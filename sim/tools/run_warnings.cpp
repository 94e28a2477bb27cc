#include "sim/tools/run_warnings.h"

#include <algorithm>
#include <cstdio>

namespace sim {

void RunWarnings::add(const std::string& key, Picos t, std::string text) {
    const auto [it, fresh] = index_.emplace(key, list_.size());
    if (fresh) list_.push_back(Warning{std::move(text), t, 0});
    ++list_[it->second].count;
}

void RunWarnings::absorb(const std::vector<std::string>& texts, const std::vector<Picos>& times) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (index_.count("board" + texts[i]) || has(texts[i])) continue;
        add("board" + texts[i], i < times.size() ? times[i] : 0, texts[i]);
    }
    // In the order they happened, whichever way they came.
    std::vector<std::size_t> order(list_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return list_[a].first < list_[b].first; });
    std::vector<Warning> sorted;
    std::vector<std::size_t> where(list_.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        where[order[i]] = i;
        sorted.push_back(list_[order[i]]);
    }
    for (auto& [key, at] : index_) at = where[at];
    list_ = std::move(sorted);
}

void RunWarnings::on_event(const Event& e) {
    const std::string& t = e.type;
    auto note = [&](const std::string& key, const Event& ev, std::string text) { add(key, ev.time, std::move(text)); };
    // "radio_note": the radios report those to the session directly (Rfm69::on_warning).
    if (t == "flash") {
        // The flash interface's own words (Board::warnings() carries them too).
        const std::string text = "flash: LATENCY " + std::to_string(e.num("latency")) + " with HCLK " +
                                 std::to_string(e.num("hclk")) + " Hz (needs " + std::to_string(e.num("needed")) + ")";
        note(t + text, e, text);
    } else if (t == "gated") {
        const std::string text = e.str("access") + " of " + e.str("block") + " while its clock is off";
        note(t + text, e, text);
    } else if (t == "spi_fault") {
        const std::string kind = e.str("kind");
        const char* what = kind == "overrun" ? "receive overrun (a frame arrived before the last was read)"
                           : kind == "tx_lost" ? "a write to DR found the TX FIFO full (frame lost)"
                           : kind == "modf"    ? "mode fault (NSS low while master)"
                                               : nullptr;
        note(t + e.str("port") + kind, e, e.str("port") + ": " + (what ? what : kind));
    } else if (t == "usart") {
        const std::string name = e.str("name");
        if (e.find("lost")) note(t + name + "lost", e, name + ": a write to TDR while it was full (byte lost)");
        if (e.find("unconnected")) note(t + name + "unc", e, name + ": a byte sent with TX not on its pin (not on the console)");
    }
}

std::vector<std::string> RunWarnings::lines() const {
    std::vector<std::string> out;
    for (const auto& w : list_) {
        const std::uint64_t ns = to_ns(w.first);
        char at[96];
        std::snprintf(at, sizeof at, ", first at %llu.%06llu s", static_cast<unsigned long long>(ns / 1000000000),
                      static_cast<unsigned long long>(ns % 1000000000 / 1000));
        std::string line = w.text + at;
        if (w.count > 1) line += " (" + std::to_string(w.count) + " times)";
        out.push_back(line);
    }
    return out;
}

bool RunWarnings::has(const std::string& text) const {
    for (const auto& w : list_)
        if (w.text == text) return true;
    return false;
}

}  // namespace sim
