// perf-report: duoradio's flash and static RAM and its deepest stack; the time from reset
// to the last received byte printed against the least the console allows; and the
// simulator's simulated seconds per wall second (median of several runs) on make run's
// run, on the PacketSent fault, on the fuzz run and on a bench of eight boards. Figures,
// not a test (make bench).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sim/board/bench.h"
#include "sim/board/board.h"
#include "sim/core/memory_guard.h"
#include "sim/radio/radio_scenario.h"
#include "tests/robustness/fuzz_air.h"

namespace {

using sim::Picos;

const std::string kImage = std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf";
const std::string kLastLine = std::string(20, ' ') + "0x4a\r\n";  // the test packet's last byte

constexpr double kBitS = 1.0 / 9600;
// The pauses of the bring-up (100 ms), of listener_init and beacon_init (500 ms each) and of
// both configuration sequences (5 ms each), and the test packet's 18 bytes on the air.
constexpr double kPausesS = 0.100 + 2 * 0.500 + 2 * 0.005;
constexpr double kOnAirS = 18 * 8 / (32e6 / 0x0D0D);

struct Speed {
    double simulated_s, wall_s;
    double ratio() const { return wall_s > 0 ? simulated_s / wall_s : 0; }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
Speed timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    const double simulated = f();
    return {simulated, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

std::string speeds(const std::vector<Speed>& runs) {
    std::vector<double> r;
    std::string each;
    char buf[64];
    for (const auto& s : runs) {
        r.push_back(s.ratio());
        std::snprintf(buf, sizeof buf, "%s%.1f", each.empty() ? "" : ", ", s.ratio());
        each += buf;
    }
    std::snprintf(buf, sizeof buf, "%.1fx real time", median(r));
    return std::string(buf) + " (runs: " + each + "; " + std::to_string(runs.size()) + " runs, " +
           std::to_string(runs.front().simulated_s).substr(0, 8) + " s simulated each)";
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned repeats = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 3;
    const unsigned fuzz_packets = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 300;

    // Sizes from the ELF's symbols: flash holds code, constants and the .data image.
    {
        sim::Board b;
        b.load(kImage);
        const std::uint32_t sdata = b.address_of("_sdata"), edata = b.address_of("_edata"),
                            ebss = b.address_of("_ebss"), sidata = b.address_of("_sidata");
        const std::uint32_t flash = sidata - 0x0800'0000 + (edata - sdata), ram = ebss - sdata;
        std::uint32_t deepest = 0;
        Picos last = 0;
        std::size_t bytes = 0;
        b.on_console([&](std::uint8_t) {
            const std::string& c = b.console();
            if (c.size() >= kLastLine.size() && c.compare(c.size() - kLastLine.size(), kLastLine.size(), kLastLine) == 0 &&
                last == 0) {
                last = b.now();
                bytes = c.size();
            }
        });
        b.run_until_console(kLastLine, 10 * sim::kPicosPerSecond);
        b.run_for(sim::kPicosPerSecond);  // recv polling after the packet
        deepest = b.guard().deepest_stack().value_or(0);
        std::printf("duoradio: flash %u bytes (target 8192), static RAM %u bytes + deepest stack %u bytes = %u bytes "
                    "(target 1536)\n",
                    flash, ram, deepest, ram + deepest);
        const double lower = static_cast<double>(bytes) * 10 * kBitS + kPausesS + kOnAirS;
        const double t = static_cast<double>(last) / 1e12;
        std::printf("reset to the last received byte printed: %.6f s simulated; the console's lower bound %.6f s "
                    "(%zu bytes x 10 bits at 9600 baud + %.3f s of pauses + %.4f s on the air): ratio %.4f (target 1.01)\n",
                    t, lower, bytes, kPausesS, kOnAirS, t / lower);
    }

    std::vector<Speed> run, packet_sent, fuzz_runs, eight;
    std::string eight_console;
    bool eight_same = true;
    for (unsigned i = 0; i < repeats; ++i) {
        // make run: the program's 10 s (memory guards off, as duoradio-sim runs by default).
        run.push_back(timed([] {
            sim::Board b;
            b.guard().set_watch(false);
            b.load(kImage);
            b.run_until(10 * sim::kPicosPerSecond);
            return static_cast<double>(b.now()) / 1e12;
        }));
        // A transmitting radio that never raises PacketSent: 8,000,000 reads on SPI2, then recv.
        packet_sent.push_back(timed([] {
            sim::BoardOptions o;
            std::string err;
            sim::parse_radio_option("--radio", "spi2:no-packet-sent", o.radio, err);
            sim::Board b(o);
            b.guard().set_watch(false);
            b.load(kImage);
            b.run_until_symbol("recv", 2000 * sim::kPicosPerSecond);
            return static_cast<double>(b.now()) / 1e12;
        }));
        fuzz::Options fo;
        fo.image = kImage;
        fo.packets = fuzz_packets;
        fo.seed = 1;
        const fuzz::Report fr = fuzz::run(fo);
        fuzz_runs.push_back({fr.simulated_s, fr.wall_s});
        // Eight duoradio boards powered 0.5 s apart on one air, 10 s: every listener prints
        // the packets it can take; the consoles must be the same from run to run.
        std::string consoles;
        eight.push_back(timed([&consoles] {
            std::vector<sim::BenchBoard> boards;
            for (unsigned k = 0; k < 8; ++k) {
                sim::BenchBoard b{std::string(1, static_cast<char>('a' + k)), {}};
                b.options.power_on = k * sim::kPicosPerSecond / 2;
                boards.push_back(std::move(b));
            }
            sim::Bench bench(std::move(boards));
            for (unsigned k = 0; k < 8; ++k) {
                bench.board(k).guard().set_watch(false);
                bench.board(k).load(kImage);
            }
            bench.run_until(10 * sim::kPicosPerSecond);
            for (unsigned k = 0; k < 8; ++k) consoles += bench.board(k).console();
            return static_cast<double>(bench.now()) / 1e12;
        }));
        if (i == 0) eight_console = consoles;
        eight_same = eight_same && consoles == eight_console;
    }
    std::printf("simulator on make run (duoradio, 10 s): %s (target 50x)\n", speeds(run).c_str());
    std::printf("simulator on the PacketSent fault (--radio spi2:no-packet-sent, reset to recv): %s\n",
                speeds(packet_sent).c_str());
    std::printf("simulator on the fuzz run (duoradio, %u packets, seed 1, guards on): %s\n", fuzz_packets,
                speeds(fuzz_runs).c_str());
    std::printf("simulator on a bench of 8 duoradio boards (0.5 s apart, 10 s): %s (target 10x); consoles %s\n",
                speeds(eight).c_str(), eight_same ? "the same in every run" : "DIFFER between runs");
    return eight_same ? 0 : 1;
}
