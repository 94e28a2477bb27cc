#include "tests/robustness/fault_matrix.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sim/board/board.h"
#include "sim/core/memory_guard.h"
#include "sim/periph/spi_events.h"
#include "sim/radio/radio_scenario.h"

namespace faults {

namespace {

constexpr std::uint64_t kReads = 8'000'000;  // each bounded wait of the radio link
constexpr double kSpi2Hz = 36e6 / 256, kSpi3Hz = 36e6 / 2;  // PCLK1 36 MHz, prescalers 256 and 2
constexpr double kFrameBits = 16;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

}  // namespace

// The waits that run out, from the radio link's sequence: the configuration waits for
// AfcDone, RcCalDone, then rfm_rxon's ModeReady and RxReady; the transmitter then waits in
// rfm_rxoff (ModeReady), rfm_txon (ModeReady, TxReady), for PacketSent and in rfm_rxon.
// MISO 0x00 reads every flag clear, 0xFF every flag set. Without ModeReady the model still
// changes modes, so RxReady, TxReady and PacketSent come.
const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> table = {
        {"none", "", "", 0, 0, "", ""},
        {"--radio spi2:absent", "--radio", "spi2:absent", 10, 0, "reg  1 =  0  expected  4    FAILED", ""},
        {"--radio spi2:absent-high", "--radio", "spi2:absent-high", 0, 0, "reg  1 = ff  expected  4    FAILED", ""},
        {"--radio spi2:no-mode-ready", "--radio", "spi2:no-mode-ready", 4, 0, "", ""},
        {"--radio spi2:no-packet-sent", "--radio", "spi2:no-packet-sent", 1, 0,
         "rfm_transmit(): wait for package sent FAILED", "wait for package sent abgeschlossen"},
        {"--radio spi2:no-rc-cal", "--radio", "spi2:no-rc-cal", 1, 0, "", ""},
        {"--radio spi2:no-afc", "--radio", "spi2:no-afc", 1, 0, "reg 1e =  c  expected 1c    FAILED", ""},
        {"--radio spi2:reg=0x18:0x00", "--radio", "spi2:reg=0x18:0x00", 0, 0, "reg 18 =  0  expected  8    FAILED", ""},
        {"--radio spi3:absent", "--radio", "spi3:absent", 0, 4, "reg  1 =  0  expected  4    FAILED", ""},
        {"--radio spi3:absent-high", "--radio", "spi3:absent-high", 0, 0, "reg  1 = ff  expected  4    FAILED", ""},
        {"--radio spi3:no-mode-ready", "--radio", "spi3:no-mode-ready", 0, 1, "", ""},
        {"--radio spi3:no-packet-sent", "--radio", "spi3:no-packet-sent", 0, 0, "", ""},
        {"--radio spi3:no-rc-cal", "--radio", "spi3:no-rc-cal", 0, 1, "", ""},
        {"--radio spi3:no-afc", "--radio", "spi3:no-afc", 0, 1, "reg 1e =  c  expected 1c    FAILED", ""},
        {"--radio spi3:reg=0x18:0x00", "--radio", "spi3:reg=0x18:0x00", 0, 0, "reg 18 =  0  expected  8    FAILED", ""},
        {"--channel-busy at=0,for=10", "--channel-busy", "at=0,for=10", 0, 0, "", ""},
        {"--no-hse", "--no-hse", "", 0, 0, "", ""},
    };
    return table;
}

// A read of a wait is the frame plus the loop around it (select, TXE wait, DR write, RXNE
// wait, DR read, unselect, flag test, count) and the SysTick handler once a millisecond:
// measured, not assumed, as the board runs the image with the spiN radio absent (MISO low,
// so the wait on the first flag reads to its end). The mean over 100 ms of reads once 16
// identical register reads in a row show the wait has begun.
Passes measure_passes(const std::string& image) {
    Passes p;
    for (const char* port : {"spi2", "spi3"}) {
        sim::BoardOptions o;
        sim::parse_radio(std::string(port) + ":absent", o.radio);
        sim::Board b(o);
        std::vector<std::int64_t> last;
        unsigned same = 0;
        std::uint64_t reads = 0;
        sim::Picos first = 0, at = 0;
        b.events().subscribe({sim::kind::spi}, [&](const sim::Event& e) {
            const auto* c = e.get<sim::SpiCycle>();
            if (c->port != port) return;
            std::vector<std::int64_t> mosi = c->mosi;
            same = mosi == last ? same + 1 : 0;
            last = std::move(mosi);
            if (first == 0 && same == 16) first = e.time;
            if (first != 0 && same >= 16) {
                at = e.time;
                ++reads;
            }
        });
        b.load(image);
        constexpr sim::Picos kWindow = 100 * sim::kPicosPerMs;
        while ((first == 0 || at < first + kWindow) && b.now() < 60 * sim::kPicosPerSecond)
            if (b.run_for(10 * sim::kPicosPerMs).reason != sim::StopReason::TimeReached) break;
        const sim::Picos pass = reads > 1 ? (at - first) / (reads - 1) : 0;
        (std::string(port) == "spi2" ? p.spi2 : p.spi3) = pass;
    }
    return p;
}

void bounds(const Scenario& s, sim::Picos t_normal, long extra_bytes, const Passes& passes, sim::Picos& lower,
            sim::Picos& upper) {
    const double low = kReads * (s.waits_spi2 * kFrameBits / kSpi2Hz + s.waits_spi3 * kFrameBits / kSpi3Hz);
    const double high = kReads * (s.waits_spi2 * static_cast<double>(passes.spi2) +
                                  s.waits_spi3 * static_cast<double>(passes.spi3)) / 1e12;
    lower = static_cast<sim::Picos>(low * 1e12);
    // The run without faults, with 10% for the slower clock of a board without HSE, the
    // console's time for the extra bytes (10 bits at 9600 baud each), plus the waits.
    const double console = extra_bytes > 0 ? extra_bytes * 10 / 9600.0 : 0;
    upper = t_normal + t_normal / 10 + static_cast<sim::Picos>((high + console) * 1e12);
}

std::string short_name(const Scenario& s) {
    const std::string option = s.option;
    if (option.empty()) return "none";
    if (option == "--radio") return s.value;
    return option.substr(2);
}

Result run(const std::string& image, const Scenario& s, const std::string& normal_console,
           std::atomic<sim::Picos>* progress) {
    Result r;
    r.image = image;
    r.scenario = s.name;
    sim::BoardOptions o;
    if (std::string(s.option) == "--no-hse") {
        o.hse = false;
    } else if (*s.option) {
        const auto parse = std::string(s.option) == "--channel-busy" ? sim::parse_channel_busy : sim::parse_radio;
        try {
            parse(s.value, o.radio);
        } catch (const std::invalid_argument& e) {
            r.stop = std::string("bad scenario: ") + e.what();
            return r;
        }
    }
    const auto wall0 = std::chrono::steady_clock::now();
    sim::Board b(o);
    b.load(image);
    // Far beyond any bound: the test compares the time with the bound. The progress line's
    // slices are long against the spans a tick is folded over (6.9 s with the cycle model
    // in SPI2's waits): each slice learns its span afresh.
    constexpr sim::Picos kLimit = 20'000 * sim::kPicosPerSecond, kStep = 1000 * sim::kPicosPerSecond;
    sim::StopInfo st = b.run_until_symbol("recv", progress ? std::min(kStep, kLimit) : kLimit);
    if (progress) {
        while (st.reason == sim::StopReason::TimeReached && b.now() < kLimit) {
            progress->store(b.now(), std::memory_order_relaxed);
            st = b.run_until_symbol("recv", std::min(b.now() + kStep, kLimit));
        }
    }
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    r.reached = st.reason == sim::StopReason::PcReached;
    r.at = b.now();
    r.console_at = b.console().size();
    if (!r.reached) r.stop = st.describe();
    // A little further: what recv does first (the test packet's 15 lines, if it came).
    b.run_for(700 * sim::kPicosPerMs);
    r.console = b.console();
    r.guard_trips = static_cast<unsigned>(b.guard().trips().size());
    const auto normal = lines(normal_console);
    const std::set<std::string> known(normal.begin(), normal.end());
    std::set<std::string> shown;
    for (const auto& l : lines(r.console))
        if (!known.count(l) && shown.insert(l).second) r.new_lines.push_back(l);
    return r;
}

}  // namespace faults
