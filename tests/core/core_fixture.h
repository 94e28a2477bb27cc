// Helpers the core tests share: image paths, an event recorder, booting to a known point.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/board.h"
#include "tests/recorded_events.h"

namespace core_test {

inline std::string firmware(const std::string& name) { return std::string(DUORADIO_FIRMWARE_DIR) + "/" + name + ".elf"; }

inline sim::BoardOptions board_options(bool hse, bool fast_forward = true) {
    sim::BoardOptions o;
    o.hse = hse;
    o.fast_forward = fast_forward;
    return o;
}

// The console text from power-up up to the radio sides.
inline const std::string kBootText =
    "\r\n\r\nWelcome to Nucleo F302R8\r\n"
    "Initialisieren GPIOB...\r\n"
    "Initialisieren GPIOB...fertig\r\n";

// Every event of a board, in order.
struct Recorder {
    explicit Recorder(sim::Board& b) {
        b.events().subscribe([this](const sim::Event& e) { events.push_back(e); });
    }
    template <typename R>
    std::vector<R> of() const { return sim_test::records_of<R>(events); }
    std::vector<sim::Event> of(sim::Kind k) const { return sim_test::of_kind(events, k); }
    std::vector<sim::Event> events;
};

// The spine image that carries all of `symbols`: duoradio itself, or an image that links
// the same src/main and src/timer beside a module that calls them (the linker drops
// functions nothing calls). Empty when none has them.
inline std::string spine_image_with(const std::vector<std::string>& symbols) {
    for (const char* name : {"duoradio", "paketprobe1"}) {
        try {
            const auto img = sim::ElfImage::load(firmware(name));
            bool all = true;
            for (const auto& s : symbols) all = all && img.find(s).has_value();
            if (all) return firmware(name);
        } catch (const sim::ElfError&) {
        }
    }
    return {};
}

}  // namespace core_test
