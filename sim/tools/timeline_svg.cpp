// Timeline picture. Layout, top to bottom: title and a summary of where the time went,
// a legend, then the run with a linear time axis (scaled so that the run fits a page
// of a few thousand pixels). Busy spans closer than a pixel merge into one bar.
#include "sim/tools/timeline_svg.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace sim {
namespace {

constexpr double kTop = 190;        // where time 0 is drawn (lane names stand above)
constexpr double kAxisX = 64;       // time labels end here
constexpr double kLaneW = 16, kLaneGap = 6;
constexpr double kTextH = 13;       // console text line height
constexpr double kMaxHeight = 3200; // the run's height at most
constexpr double kPxPerMs = 0.5;    // at most: console lines of 27 ms stay 13 px apart
constexpr Picos kPauseMin = 50 * kPicosPerMs;
constexpr double kCharW = 6.7;          // advance of an 11 px DejaVu Sans Mono character
constexpr double kPacketPxPerMs = 8;    // packets beside their notes: at most this scale
constexpr double kPacketMaxW = 320;     // and the longest no wider

std::string fmt(const char* f, double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string num(double v) { return fmt("%.1f", v); }

double ms(Picos t) { return static_cast<double>(t) / static_cast<double>(kPicosPerMs); }

std::string duration(Picos t) {
    const double v = ms(t);
    if (v >= 1000) return fmt("%.2f s", v / 1000);
    if (v >= 1) return fmt("%.1f ms", v);
    return fmt("%.0f us", v * 1000);
}

// XML text: markup characters escaped, bytes a viewer cannot show as a middle dot.
std::string xml_text(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
            else out += "\xC2\xB7";
        }
    }
    return out;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

Picos ns(std::int64_t v) { return v < 0 ? 0 : static_cast<Picos>(v) * kPicosPerNs; }

// Spans merged where they touch or lie closer than `gap`.
std::vector<std::pair<Picos, Picos>> merge(std::vector<std::pair<Picos, Picos>> spans, Picos gap) {
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<Picos, Picos>> out;
    for (const auto& s : spans) {
        if (!out.empty() && s.first <= out.back().second + gap) out.back().second = std::max(out.back().second, s.second);
        else out.push_back(s);
    }
    return out;
}

// Time one pixel of the picture stands for, for a run that ends at `end`: never less than
// at kPxPerMs, and more once the run would be taller than kMaxHeight. Grows with `end`,
// so spans merged with the pixel of an earlier time stay merged in the final picture.
double scale_for(Picos end) { return std::min(kPxPerMs, kMaxHeight / std::max(ms(end), 1.0)); }
Picos pixel_for(Picos end) { return static_cast<Picos>(static_cast<double>(kPicosPerMs) / scale_for(end)); }

Picos total(const std::vector<std::pair<Picos, Picos>>& spans) {
    Picos t = 0;
    for (const auto& s : spans) t += s.second - s.first;
    return t;
}

}  // namespace

std::size_t TimelineSvg::spans_held() const {
    std::size_t n = 0;
    for (const auto& [port, spans] : spi_) n += spans.size();
    return n;
}

const char* TimelineSvg::mode_colour(const std::string& mode) {
    const std::string m = lower(mode);
    if (m == "sleep") return "#9e9e9e";
    if (m == "standby" || m == "stdby") return "#64b5f6";
    if (m == "fs") return "#ffb74d";
    if (m == "tx") return "#e53935";
    if (m == "rx") return "#43a047";
    return "#ce93d8";
}

void TimelineSvg::on_event(const Event& e) {
    if (const auto* spi = e.get<SpiCycle>()) return on_spi(e.board, *spi, e.time);
    const std::string& board = e.board;
    const std::string of = board.empty() ? std::string() : board + "/";
    if (const auto* cb = e.get<ConsoleByte>()) {
        Console& c = consoles_[board];
        const auto byte = static_cast<char>(cb->byte);
        if (!c.line_open) {
            c.line_open = true;
            c.open_begin = cb->frame_start;
            c.open_line.clear();
        }
        c.open_end = e.time;
        if (byte == '\n') {
            c.lines.push_back(Line{c.open_begin, c.open_end, c.open_line});
            c.line_open = false;
        } else if (byte != '\r') {
            c.open_line += byte;
        }
    } else if (const auto* m = e.get<RadioMode>()) {
        auto& modes = modes_[of + m->radio];
        if (modes.empty()) modes.push_back(ModeSpan{0, m->from});
        modes.push_back(ModeSpan{e.time, m->to});
    } else if (const auto* air = e.get<AirRecord>(); air && air->data) {
        Packet p;
        p.begin = air->start;
        p.end = air->end;
        p.sender = air->sender;
        p.length = static_cast<std::int64_t>(air->bytes.size());
        // Each other radio: "received" or why not.
        for (const auto& [radio, o] : air->rx) {
            if (!p.receivers.empty()) p.receivers += ", ";
            p.receivers += radio + " " + rfm::to_string(o);
            if (o == rfm::RxOutcome::Received) p.received = true;
        }
        packets_.push_back(p);
    }
}

// The busiest kind (a poll loop's cycles, each merged into the bar before it): its lane
// looked up only when it is another than the last.
void TimelineSvg::on_spi(const std::string& board, const SpiCycle& c, Picos at) {
    if (!last_lane_ || c.port != last_port_ || board != last_board_) {
        last_lane_ = &spi_[(board.empty() ? std::string() : board + "/") + c.port];
        last_port_ = c.port;
        last_board_ = board;
    }
    // Merged with the gap of a pixel at this time: no more than the final picture's
    // pixel, so what render() merges from here is what it would merge from every span.
    const Span sp{ns(c.start_ns), ns(c.end_ns)};
    auto& spans = *last_lane_;
    if (!spans.empty() && sp.begin >= spans.back().begin && sp.begin <= spans.back().end + pixel_for(at))
        spans.back().end = std::max(spans.back().end, sp.end);
    else
        spans.push_back(sp);
}

std::string TimelineSvg::render(Picos end) const {
    // Each board's console lines (the open one too), as "NAME: line" on a bench.
    std::vector<std::pair<std::string, std::vector<Line>>> consoles;
    std::vector<Line> lines;
    if (consoles_.empty()) consoles.emplace_back("console", std::vector<Line>{});
    for (const auto& [board, c] : consoles_) {
        std::vector<Line> own = c.lines;
        if (c.line_open) own.push_back(Line{c.open_begin, c.open_end, c.open_line});
        for (const auto& l : own) lines.push_back(Line{l.begin, l.end, board.empty() ? l.text : board + ": " + l.text});
        consoles.emplace_back(board.empty() ? "console" : board + " console", std::move(own));
    }
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.begin < b.begin; });
    for (const auto& l : lines) end = std::max(end, l.end);
    for (const auto& p : packets_) end = std::max(end, p.end);
    const double run_ms = std::max(ms(end), 1.0);
    const double scale = scale_for(end);  // px per ms
    auto y = [&](Picos t) { return kTop + ms(t) * scale; };
    const Picos px = pixel_for(end);  // one pixel of time

    // Lanes: console, each SPI port, each radio, the air.
    std::vector<std::pair<std::string, std::vector<std::pair<Picos, Picos>>>> busy;
    for (const auto& [name, own] : consoles) {
        std::vector<std::pair<Picos, Picos>> console;
        for (const auto& l : own) console.emplace_back(l.begin, l.end);
        busy.emplace_back(name, merge(console, px));
    }
    const std::size_t console_lanes = consoles.size();
    for (const auto& [port, spans] : spi_) {
        std::vector<std::pair<Picos, Picos>> s;
        for (const auto& sp : spans) s.emplace_back(sp.begin, sp.end);
        busy.emplace_back(port, merge(s, px));
    }
    std::vector<std::pair<Picos, Picos>> air;
    for (const auto& p : packets_) air.emplace_back(p.begin, p.end);

    const double lanes_x = kAxisX + 12;
    const std::size_t lane_count = busy.size() + modes_.size() + 1;
    const double text_x = lanes_x + static_cast<double>(lane_count) * (kLaneW + kLaneGap) + 24;

    // Text column: console lines, packets and pauses in time order, pushed down where
    // they would overlap, with a leader back to their time.
    struct Note {
        Picos t;
        std::string text;
        const char* cls;
        const Packet* packet = nullptr;  // drawn beside its note at its real duration
    };
    std::vector<Note> notes;
    for (const auto& l : lines)
        if (l.text.find_first_not_of(' ') != std::string::npos)
            notes.push_back(Note{l.begin, l.text, l.text.find("FAILED") != std::string::npos ? "cf" : "c"});
    for (const auto& p : packets_) {
        std::string t = "air: " + p.sender + " sends " + std::to_string(p.length) + " bytes, " + duration(p.end - p.begin);
        t += p.receivers.empty() ? "" : ": " + p.receivers;
        notes.push_back(Note{p.begin, t, p.received ? "a" : "f", &p});
    }
    // Pauses: stretches where nothing of the console, the SPI ports or the air is busy.
    std::vector<std::pair<Picos, Picos>> all = air;
    for (const auto& [name, spans] : busy) all.insert(all.end(), spans.begin(), spans.end());
    all = merge(all, 0);
    std::vector<std::pair<Picos, Picos>> pauses;
    Picos cursor = 0;
    for (const auto& s : all) {
        if (s.first > cursor + kPauseMin) pauses.emplace_back(cursor, s.first);
        cursor = std::max(cursor, s.second);
    }
    if (end > cursor + kPauseMin) pauses.emplace_back(cursor, end);
    for (const auto& p : pauses) notes.push_back(Note{p.first, "(" + duration(p.second - p.first) + " without console, SPI or air)", "p"});
    std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.t < b.t; });

    double next_y = 0;
    std::string text_svg;
    // Packets at one scale for all, whatever the run's: the longest 320 px, at most 8 px
    // per ms; each byte on the air a cell of the bar.
    double longest_ms = 1;
    for (const auto& p : packets_) longest_ms = std::max(longest_ms, ms(p.end - p.begin));
    const double packet_scale = std::min(kPacketPxPerMs, kPacketMaxW / longest_ms);
    double text_right = text_x;
    for (const auto& n : notes) {
        const double ty = y(n.t);
        const double at = std::max(ty, next_y);
        next_y = at + kTextH;
        if (at - ty > 1)
            text_svg += "<path class=\"lead\" d=\"M" + num(text_x - 18) + " " + num(ty) + "L" + num(text_x - 4) + " " +
                        num(at - 4) + "\"/>\n";
        text_svg += "<text class=\"" + std::string(n.cls) + "\" x=\"" + num(text_x) + "\" y=\"" + num(at) + "\">" +
                    xml_text(n.text) + "</text>\n";
        if (!n.packet) continue;
        const Packet& p = *n.packet;
        const double px0 = text_x + kCharW * static_cast<double>(n.text.size()) + 10;
        const double w = std::max(ms(p.end - p.begin) * packet_scale, 1.0);
        text_svg += "<rect class=\"pk\" x=\"" + num(px0) + "\" y=\"" + num(at - 9) + "\" width=\"" + num(w) +
                    "\" height=\"10\" fill=\"" + (p.received ? "#2e7d32" : "#c62828") + "\"/>\n";
        for (std::int64_t b = 1; b < p.length && w / static_cast<double>(p.length) >= 2; ++b) {
            const double bx = px0 + w * static_cast<double>(b) / static_cast<double>(p.length);
            text_svg += "<line class=\"byte\" x1=\"" + num(bx) + "\" y1=\"" + num(at - 9) + "\" x2=\"" + num(bx) +
                        "\" y2=\"" + num(at + 1) + "\"/>\n";
        }
        text_right = std::max(text_right, px0 + w);
    }
    const double height = std::max(y(end), next_y) + 40;
    const double width = std::max(text_x + 640, text_right + 16);

    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
         "\" viewBox=\"0 0 " + num(width) + " " + num(height) + "\">\n";
    s += "<style>\n"
         "text{font-family:'DejaVu Sans Mono',monospace;font-size:11px;white-space:pre;fill:#212121}\n"
         "text.h{font-family:'DejaVu Sans',sans-serif;font-size:16px;font-weight:bold}\n"
         "text.s{font-family:'DejaVu Sans',sans-serif;font-size:12px}\n"
         "text.a{fill:#1b5e20;font-weight:bold}\ntext.f{fill:#b71c1c;font-weight:bold}\n"
         "text.cf{fill:" + std::string(kFailedColour) + ";font-weight:bold}\n"
         "text.p{fill:#757575;font-style:italic}\ntext.l{font-size:10px;fill:#616161}\n"
         ".lead{stroke:#bdbdbd;stroke-width:0.6;fill:none}\n.grid{stroke:#eeeeee;stroke-width:1}\n"
         ".lane{fill:#fafafa;stroke:#e0e0e0}\n.byte{stroke:#ffffff;stroke-width:0.5}\n"
         "</style>\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";

    // Summary: where the time went.
    s += "<text class=\"h\" x=\"16\" y=\"26\">duoradio-sim run: " + duration(end) + " simulated</text>\n";
    std::string summary;
    for (std::size_t i = 0; i < busy.size(); ++i)
        summary += (i ? ", " : "") + busy[i].first + " busy " + duration(total(busy[i].second));
    summary += ", on air " + duration(total(merge(air, 0))) + ", pauses " + duration(total(pauses));
    s += "<text class=\"s\" x=\"16\" y=\"48\">" + xml_text(summary) + "</text>\n";

    // Legend of the radio modes.
    double lx = 16;
    s += "<text class=\"s\" x=\"16\" y=\"72\">radio modes:</text>\n";
    lx = 100;
    for (const char* m : {"sleep", "standby", "fs", "rx", "tx"}) {
        s += "<rect x=\"" + num(lx) + "\" y=\"62\" width=\"12\" height=\"12\" fill=\"" + mode_colour(m) + "\"/>\n";
        s += "<text class=\"s\" x=\"" + num(lx + 16) + "\" y=\"72\">" + m + "</text>\n";
        lx += 80;
    }
    s += "<text class=\"s\" x=\"16\" y=\"94\">bars: busy (console line, SPI chip-select cycle, packet on air);"
         " beside them the console lines at their times</text>\n";
    if (!packets_.empty())
        s += "<text class=\"s\" x=\"16\" y=\"114\">each packet beside its note at its real duration, " +
             fmt("%.2f", packet_scale) + " px per ms (a cell per byte on the air); FAILED console lines in red</text>\n";

    // Time axis with grid lines at a step of about 60 px.
    double step_ms = 1;
    for (double c : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 60000.0}) {
        step_ms = c;
        if (c * scale >= 60) break;
    }
    for (double t = 0; t <= run_ms + 1e-9; t += step_ms) {
        const double gy = kTop + t * scale;
        s += "<line class=\"grid\" x1=\"" + num(kAxisX) + "\" y1=\"" + num(gy) + "\" x2=\"" + num(width - 8) + "\" y2=\"" +
             num(gy) + "\"/>\n";
        const std::string label = step_ms >= 1000 ? fmt("%.0f s", t / 1000) : fmt("%.0f ms", t);
        s += "<text class=\"l\" x=\"" + num(kAxisX - 4) + "\" y=\"" + num(gy + 3) + "\" text-anchor=\"end\">" + label +
             "</text>\n";
    }

    // Lanes.
    double x = lanes_x;
    auto lane = [&](const std::string& name) {
        s += "<rect class=\"lane\" x=\"" + num(x) + "\" y=\"" + num(kTop) + "\" width=\"" + num(kLaneW) + "\" height=\"" +
             num(y(end) - kTop) + "\"/>\n";
        s += "<text class=\"l\" transform=\"translate(" + num(x + kLaneW / 2 + 3) + " " + num(kTop - 6) +
             ") rotate(-90)\">" + xml_text(name) + "</text>\n";
    };
    auto bar = [&](Picos b, Picos e2, const char* colour) {
        const double h = std::max(y(e2) - y(b), 1.0);
        s += "<rect x=\"" + num(x) + "\" y=\"" + num(y(b)) + "\" width=\"" + num(kLaneW) + "\" height=\"" + num(h) +
             "\" fill=\"" + colour + "\"/>\n";
    };
    for (std::size_t i = 0; i < busy.size(); ++i) {
        lane(busy[i].first);
        for (const auto& sp : busy[i].second) bar(sp.first, sp.second, i < console_lanes ? "#5c6bc0" : "#8d6e63");
        x += kLaneW + kLaneGap;
    }
    for (const auto& [radio, spans] : modes_) {
        lane("radio " + radio);
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const Picos e2 = i + 1 < spans.size() ? spans[i + 1].begin : end;
            if (e2 > spans[i].begin) bar(spans[i].begin, e2, mode_colour(spans[i].mode));
        }
        x += kLaneW + kLaneGap;
    }
    lane("air");
    for (const auto& p : packets_) bar(p.begin, p.end, p.received ? "#2e7d32" : "#c62828");

    s += text_svg;
    s += "</svg>\n";
    return s;
}

}  // namespace sim
