// inject-loop: the injection loop of perf/inject_loop.py through the C++ API, to weigh the
// Python module against: boots duoradio to its printed test packet, then puts packets on
// the air one at a time, each once the last has been printed. Writes the loop's wall and
// CPU seconds to stdout and the whole console to CONSOLE_FILE (the script compares the two
// consoles, so both ran the same loop). Figures, not a test.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/board/board.h"
#include "sim/board/board_radios.h"

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

const std::string kEnd = std::string(20, ' ') + "receiving endet\r\n";

int fail(const char* msg, int status) {
    std::fprintf(stderr, "inject-loop: %s\n", msg);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: inject-loop PACKETS CONSOLE_FILE", 2);
    char* end = nullptr;
    const long packets = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || packets < 1 || packets > 100000) return fail("PACKETS: 1 to 100000", 2);

    sim::Board board;
    board.load(std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf");
    if (board.run_until_console(kEnd, 10 * sim::kPicosPerSecond).reason != sim::StopReason::Condition)
        return fail("the test packet was not printed", 1);

    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    for (long i = 0; i < packets; ++i) {
        sim::OutsidePacket p;
        p.at = board.now();
        p.bytes = {10};
        for (unsigned k = 0; k < 10; ++k) p.bytes.push_back(static_cast<std::uint8_t>(i + k));
        board.radios().inject(p);
        if (board.run_until_console(kEnd, board.now() + sim::kPicosPerSecond).reason != sim::StopReason::Condition)
            return fail("an injected packet was not printed", 1);
    }
    const double cpu = cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f) return fail("cannot write the console file", 3);
    const std::string& c = board.console();
    const bool written = std::fwrite(c.data(), 1, c.size(), f) == c.size();
    if (std::fclose(f) != 0 || !written) return fail("cannot write the console file", 3);
    if (std::printf("%.6f %.6f\n", wall, cpu) < 0 || std::fflush(stdout) != 0) return fail("cannot write stdout", 3);
    return 0;
}
