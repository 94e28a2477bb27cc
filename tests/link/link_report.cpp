// Figures of the duoradio run, measured on the simulated board (not a test: it prints,
// it asserts nothing):
// - time from reset to the last received byte printed, against the least the console
//   allows: every character sent at 10 bit times of 9600 baud, the pauses (100 ms, two
//   500 ms, two 5 ms) and the test packet's 15.0 ms on the air;
// - flash and static RAM of the image, and the deepest stack reached (SRAM painted
//   before reset, read back after the run);
// - the simulator's speed on a 10 s run (make run): simulated seconds per wall second,
//   medians of three runs.
// Usage: link_report [IMAGE.elf]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/memory_map.h"

namespace {

constexpr double kCharacter = 10.0 / 9600.0;                      // s
constexpr double kPauses = 0.100 + 2 * 0.500 + 2 * 0.005;         // s
constexpr double kTestPacketOnAir = (3 + 2 + 1 + 10 + 2) * 835.25e-6;  // s
const std::string kLastByte = std::string(20, ' ') + "0x4a\r\n";

struct Timing {
    double seconds;    // reset to the last received byte printed
    std::size_t characters;
};

Timing time_to_last_byte(const std::string& image, bool hse) {
    sim::Board b(sim::BoardOptions{hse, true, {}});
    b.load(image);
    const sim::StopInfo stop = b.run_until_console(kLastByte, 60 * sim::kPicosPerSecond);
    if (stop.reason != sim::StopReason::Condition) std::printf("  run stopped: %s\n", stop.describe().c_str());
    return {static_cast<double>(b.now()) / sim::kPicosPerSecond, b.console().size()};
}

void report_timing(const std::string& image) {
    std::printf("Reset to the last received byte printed:\n");
    for (bool hse : {true, false}) {
        const Timing t = time_to_last_byte(image, hse);
        const double least = static_cast<double>(t.characters) * kCharacter + kPauses + kTestPacketOnAir;
        std::printf("  %s: %.4f s for %zu characters; least %.4f s; %+.2f%%\n", hse ? "HSE 72 MHz" : "HSI 8 MHz ",
                    t.seconds, t.characters, least, 100.0 * (t.seconds / least - 1.0));
    }
}

void report_memory(const std::string& image) {
    sim::Board b;
    b.load(image);
    std::uint32_t flash = 0;
    for (const auto& s : b.image().segments()) {
        if (s.address >= 0x08000000u && s.address < 0x08010000u) flash += static_cast<std::uint32_t>(s.bytes.size());
    }
    const std::uint32_t sdata = b.address_of("_sdata"), ebss = b.address_of("_ebss");
    const std::uint32_t top = b.address_of("_estack");
    // Paint everything above the static data; the start-up code touches only data and bss.
    constexpr std::uint32_t kPaint = 0xA5C3A5C3;
    for (std::uint32_t a = (ebss + 3) & ~3u; a < top; a += 4) b.write32(a, kPaint);
    const sim::StopInfo stop = b.run_until_console(kLastByte, 60 * sim::kPicosPerSecond);
    if (stop.reason != sim::StopReason::Condition) std::printf("  run stopped: %s\n", stop.describe().c_str());
    // A further second in the receive loop.
    b.run_for(sim::kPicosPerSecond);
    std::uint32_t deepest = top;
    for (std::uint32_t a = (ebss + 3) & ~3u; a < top; a += 4) {
        if (b.read32(a) != kPaint) {
            deepest = a;
            break;
        }
    }
    const std::uint32_t ram = ebss - sdata, stack = top - deepest;
    std::printf("Memory:\n  flash %u bytes (limit 12288)\n  static RAM %u bytes, deepest stack %u bytes: %u of 2048\n",
                flash, ram, stack, ram + stack);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Simulated seconds per wall second: from reset to the packet printed (bring-up, logging,
// configuration), then the receive loop polling SPI3 up to 10 s.
void report_speed(const std::string& image) {
    std::vector<double> to_packet, polling;
    for (int i = 0; i < 3; ++i) {
        sim::Board b;
        b.load(image);
        const auto start = std::chrono::steady_clock::now();
        b.run_until_console(kLastByte, 60 * sim::kPicosPerSecond);
        const auto printed = std::chrono::steady_clock::now();
        const double at = static_cast<double>(b.now()) / sim::kPicosPerSecond;
        b.run_until(10 * sim::kPicosPerSecond);
        const auto end = std::chrono::steady_clock::now();
        to_packet.push_back(at / std::chrono::duration<double>(printed - start).count());
        polling.push_back((10.0 - at) / std::chrono::duration<double>(end - printed).count());
    }
    std::printf("Simulator speed on a 10 s run, simulated s per wall s (median of 3):\n"
                "  reset to the packet printed %.2f, then polling in the receive loop %.2f\n",
                median(to_packet), median(polling));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string image = argc > 1 ? argv[1] : std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf";
    std::printf("%s\n", image.c_str());
    report_timing(image);
    report_memory(image);
    report_speed(image);
    return 0;
}
