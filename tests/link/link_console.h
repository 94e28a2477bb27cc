// The console lines the radio link is to produce, built from its register table and
// messages: the configuration's read-back checks, the entry points' lines, the received
// packet.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link_board.h"

namespace linktest {

// ---- what the radio link is to do ----------------------------------------------------------

inline const std::string kIndent(20, ' ');
inline std::string line(const std::string& text) { return text + "\r\n"; }

// A read-back check's console line: reg and the value read, against the value expected.
inline std::string check_line(unsigned reg, unsigned actual, unsigned expected) {
    char buf[96];
    if (actual == expected) {
        std::snprintf(buf, sizeof buf, "reg %2x = %2x", reg, actual);
    } else {
        std::snprintf(buf, sizeof buf, "reg %2x = %2x  expected %2x    FAILED", reg, actual, expected);
    }
    return line(kIndent + buf);
}

// One step of a radio's traffic and logging.
struct Step {
    enum Kind { Write, Check, Wait, Say } kind;
    std::uint8_t reg = 0;
    std::uint8_t value = 0;  // Write: written; Check: expected
    std::string text;        // Say
};

// The configuration sequence of one side, from power-up to receive mode.
inline std::vector<Step> configuration(bool receiver) {
    const std::string margin = receiver ? kIndent : "";
    std::vector<Step> s;
    auto row = [&s](std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> writes,
                    std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> checks) {
        for (auto [r, v] : writes) s.push_back({Step::Write, r, v, {}});
        for (auto [r, v] : checks) s.push_back({Step::Check, r, v, {}});
    };
    row({{0x01, 0x04}}, {{0x01, 0x04}});
    row({{0x02, 0x00}}, {{0x02, 0x00}});
    s.push_back({Step::Say, 0, 0, margin + "rfm_setbit() start"});
    row({{0x05, 0x02}, {0x06, 0xE1}, {0x06, 0xE1}, {0x06, 0xE1}, {0x06, 0xE1}, {0x06, 0xE1}},
        {{0x05, 0x02}, {0x06, 0xE1}});
    row({{0x03, 0x0D}, {0x04, 0x0D}}, {{0x03, 0x0D}, {0x04, 0x0D}});
    row({{0x19, 0x82}}, {{0x19, 0x82}});
    s.push_back({Step::Say, 0, 0, margin + "rfm_setbit() ende"});
    row({{0x13, 0x1B}}, {{0x13, 0x1B}});
    row({{0x25, 0x00}, {0x26, 0x07}}, {{0x25, 0x00}, {0x26, 0x07}});
    row({{0x07, 0xD9}, {0x08, 0x00}, {0x09, 0x00}}, {{0x07, 0xD9}, {0x08, 0x00}, {0x09, 0x00}});
    row({{0x37, 0x90}, {0x38, 0x1E}, {0x3C, 0x80}, {0x3D, 0x12}}, {{0x37, 0x90}, {0x38, 0x1E}, {0x3C, 0x80}, {0x3D, 0x12}});
    row({{0x2C, 0x00}, {0x2D, 0x03}}, {{0x2C, 0x00}, {0x2D, 0x03}});
    row({{0x2E, 0x88}, {0x2F, 0x2D}, {0x30, 0xD4}}, {{0x2E, 0x88}, {0x2F, 0x2D}, {0x30, 0xD4}});
    row({{0x18, 0x00}, {0x58, 0x2D}, {0x6F, 0x30}, {0x29, 0xDC}, {0x1E, 0x2D}},
        {{0x18, 0x08}, {0x58, 0x2D}, {0x6F, 0x30}, {0x29, 0xDC}, {0x1E, 0x1C}});
    s.push_back({Step::Wait, 0x1E, 0, {}});
    s.push_back({Step::Say, 0, 0, margin + "Nach while1"});
    row({{0x11, 0x92}}, {{0x11, 0x92}});
    s.push_back({Step::Write, 0x0A, 0x80, {}});
    s.push_back({Step::Wait, 0x0A, 0, {}});
    s.push_back({Step::Say, 0, 0, margin + "Nach while2"});
    // rfm_rxon: RX, ModeReady, (receiver: RegOpMode checked), RxReady.
    s.push_back({Step::Write, 0x01, 0x10, {}});
    s.push_back({Step::Wait, 0x27, 0, {}});
    if (receiver) s.push_back({Step::Check, 0x01, 0x10, {}});
    s.push_back({Step::Wait, 0x27, 0, {}});
    if (receiver) s.push_back({Step::Say, 0, 0, kIndent + "Nach rxon()"});
    return s;
}

// What a check reads: by default the value expected.
using Readback = std::function<unsigned(unsigned reg, unsigned expected)>;
inline unsigned as_expected(unsigned, unsigned expected) { return expected; }

inline std::string console_of(const std::vector<Step>& steps, const Readback& read = as_expected) {
    std::string out;
    for (const auto& s : steps) {
        if (s.kind == Step::Check) out += check_line(s.reg, read(s.reg, s.value), s.value);
        if (s.kind == Step::Say) out += line(s.text);
    }
    return out;
}

// The console lines of the entry points around the shared paths.
struct Entries {
    std::vector<std::string> receiver_start, receiver_end;        // around its configuration
    std::vector<std::string> transmitter_start, transmitter_end;  // around its configuration
    std::string recv_first;
};

inline const Entries kDuoradioEntries{
    {kIndent + "listener_init(): Start", kIndent + "zarvo1_receiver: init() startet"},
    {kIndent + "zarvo1_receiver: init() endet", kIndent + "listener_init(): Ende"},
    {"beacon_init(): Start", "rfm_init_zarvo() startet"},
    {"rfm_init_zarvo() endet", "beacon_init() endet"},
    kIndent + "recv(): Starte Endlosschleife"};

inline const Entries kZarvoEntries{
    {kIndent + "meinversuch_zarvo1_receiver(): Start", kIndent + "zarvo1_receiver: init() startet"},
    {kIndent + "zarvo1_receiver: init() endet"},
    {"meinversuch1(): Start", "zarvo1: init() startet"},
    {"zarvo1: init() endet"},
    kIndent + "zarvo1 recv(): Starte Endlosschleife"};

inline std::string lines(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += line(t);
    return out;
}

inline const std::string kBringUp =
    "\r\n\r\nWelcome to Nucleo F302R8\r\n"
    "Initialisieren GPIOB...\r\n"
    "Initialisieren GPIOB...fertig\r\n";

// The receiver's lines for one packet whose length byte is `length`; `rx_mode` is the
// value the RegOpMode check after it reads.
inline std::string received_lines(unsigned length, const std::vector<std::uint8_t>& payload, unsigned rx_mode = 0x10) {
    std::string out = line(kIndent + "receiving...");
    out += line(kIndent + "rfm_fifo_wnr(): Empfange " + std::to_string(length) + " bytes");
    out += check_line(0x01, rx_mode, 0x10);
    for (std::size_t i = 0; i < payload.size() && i < 29; ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x", payload[i]);
        out += line(kIndent + buf);
    }
    return out + line(kIndent + "receiving endet");
}

inline const std::vector<std::uint8_t> kTestPacket{0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A};

// The whole console of an image from power-up to the test packet printed.
inline std::string expected_console(const Entries& e, const Readback& rx = as_expected,
                                    const Readback& tx = as_expected,
                                    const std::string& sent = "rfm_transmit(): wait for package sent abgeschlossen") {
    return kBringUp + lines(e.receiver_start) + console_of(configuration(true), rx) + lines(e.receiver_end) +
           lines(e.transmitter_start) + console_of(configuration(false), tx) + lines(e.transmitter_end) +
           "\r\n\r\n\r\n" + line("sendzarvo1() startet") + line(sent) + line("sendzarvo1() endet") +
           line(e.recv_first);
}

}  // namespace linktest
