// Shared pieces of the tool tests: the trace file read back into events, a VCD file read
// back into per-wire changes, sigrok-cli's decoder output, and events made up for a case.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "child.h"
#include "sim/core/events.h"

namespace tools_test {

// One line of the trace read back, keys and values as written:
// {"t_ns":123,"type":"spi","port":"spi3","mosi":[1,2],...}.
struct TraceLine {
    using Value = std::variant<std::int64_t, std::string, std::vector<std::int64_t>>;
    sim::Picos time = 0;
    std::string type;
    std::vector<std::pair<std::string, Value>> fields;  // after "type", in the line's order

    void add(std::string key, Value v) { fields.emplace_back(std::move(key), std::move(v)); }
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
        return v && std::holds_alternative<std::vector<std::int64_t>>(*v) ? std::get<std::vector<std::int64_t>>(*v)
                                                                          : std::vector<std::int64_t>{};
    }
};

inline TraceLine parse_trace_line(const std::string& line) {
    TraceLine e;
    std::size_t i = 0;
    auto skip = [&] { while (i < line.size() && (line[i] == ' ' || line[i] == ',' || line[i] == '{')) ++i; };
    auto str = [&] {
        std::string s;
        ++i;  // opening quote
        while (i < line.size() && line[i] != '"') {
            if (line[i] == '\\' && i + 1 < line.size()) {
                ++i;
                if (line[i] == 'u' && i + 4 < line.size()) {
                    s += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                } else {
                    s += line[i] == 'n' ? '\n' : line[i] == 'r' ? '\r' : line[i] == 't' ? '\t' : line[i];
                }
            } else {
                s += line[i];
            }
            ++i;
        }
        ++i;
        return s;
    };
    auto num = [&] {
        std::size_t used = 0;
        const long long v = std::stoll(line.substr(i), &used);
        i += used;
        return static_cast<std::int64_t>(v);
    };
    for (skip(); i < line.size() && line[i] == '"'; skip()) {
        const std::string key = str();
        ++i;  // ':'
        if (line[i] == '"') {
            const std::string v = str();
            if (key == "type") e.type = v;
            else e.add(key, v);
        } else if (line[i] == '[' && line[i + 1] == '"') {
            // A list of strings ("mosi_hex":["0x8104"]) as one string, comma-separated.
            std::string v;
            ++i;
            while (line[i] != ']') {
                if (line[i] == ',') v += line[i++];
                else v += str();
            }
            ++i;
            e.add(key, v);
        } else if (line[i] == '[') {
            std::vector<std::int64_t> v;
            ++i;
            while (line[i] != ']') {
                if (line[i] == ',') ++i;
                else v.push_back(num());
            }
            ++i;
            e.add(key, std::move(v));
        } else {
            const std::int64_t v = num();
            if (key == "t_ns") e.time = static_cast<sim::Picos>(v) * sim::kPicosPerNs;
            else e.add(key, v);
        }
    }
    return e;
}

inline std::vector<TraceLine> read_trace(const fs::path& p) {
    std::vector<TraceLine> events;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) events.push_back(parse_trace_line(line));
    return events;
}

// A VCD file as changes per wire name: (time in ns, level), with the header's timescale.
struct Vcd {
    std::string timescale;
    std::map<std::string, std::vector<std::pair<std::uint64_t, int>>> wires;
    bool stamps_increase = true;  // every #stamp later than the one before
    std::uint64_t first_stamp = 0, last_stamp = 0;

    // Level of a wire at time t (ns): the last change at or before t.
    int level(const std::string& wire, std::uint64_t t) const {
        int v = -1;
        for (const auto& [ct, cv] : wires.at(wire)) {
            if (ct > t) break;
            v = cv;
        }
        return v;
    }
};

inline Vcd read_vcd(const fs::path& p) {
    Vcd v;
    std::map<std::string, std::string> names;
    std::ifstream in(p);
    std::string tok;
    std::uint64_t now = 0;
    bool have_stamp = false;
    while (in >> tok) {
        if (tok == "$timescale") {
            in >> v.timescale;
        } else if (tok == "$var") {
            std::string kind, width, id, name;
            in >> kind >> width >> id >> name;
            names[id] = name;
            v.wires[name];
        } else if (tok[0] == '#') {
            const std::uint64_t t = std::stoull(tok.substr(1));
            if (have_stamp && t <= now) v.stamps_increase = false;
            if (!have_stamp) v.first_stamp = t;
            have_stamp = true;
            now = v.last_stamp = t;
        } else if ((tok[0] == '0' || tok[0] == '1') && names.count(tok.substr(1))) {
            v.wires[names[tok.substr(1)]].emplace_back(now, tok[0] - '0');
        }
    }
    return v;
}

// sigrok-cli on a VCD file: the annotation texts of one class, one per line.
inline std::vector<std::string> sigrok(const fs::path& vcd, const std::string& input_options,
                                       const std::string& decoder, const std::string& annotation) {
    std::string out, err;
    const int status = run_program({"sigrok-cli", "-I", "vcd" + input_options, "-i", vcd.string(), "-P", decoder, "-A",
                                    annotation},
                                   out, &err, 300s);
    EXPECT_EQ(status, 0) << "sigrok-cli failed: " << err;
    std::vector<std::string> texts;
    std::istringstream s(out);
    for (std::string line; std::getline(s, line);) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos) texts.push_back(line.substr(colon + 2));
    }
    return texts;
}

// Hex words of one line of the SPI decoder's transfer annotation ("2800 1A1A").
inline std::vector<std::int64_t> hex_words(const std::string& text) {
    std::vector<std::int64_t> words;
    std::istringstream s(text);
    for (std::string w; s >> w;) words.push_back(std::stoll(w, nullptr, 16));
    return words;
}

// A fixture with a folder of its own for each test, removed afterwards.
class DirTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = test_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

inline void require_program(const std::string& program) {
    ASSERT_TRUE(have_program(program)) << program << " is not installed: tools/setup.sh installs it";
}

}  // namespace tools_test
