// fuzz-air: the seeded fuzz run over the air as a program, for long runs (make fuzz).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/robustness/fuzz_air.h"

namespace {

void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: fuzz-air [--target duoradio|paketprobe1|paketprobe2] [--image ELF] [--seed N]\n"
                 "                [--packets N] [--no-guards]\n"
                 "Sends N seeded packets from outside transmitters (every first byte 0 to 255, random\n"
                 "payloads, bad and missing CRCs, sync words one bit off, other bit rates, carriers and\n"
                 "deviations, whitening, OOK, weak signals, collisions, bursts) to the target's receiving\n"
                 "radio and checks what the firmware prints. Exit status 1 when a check failed.\n");
}

bool number(const char* s, unsigned long long& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtoull(s, &end, 0);
    return end != s && *end == '\0' && errno == 0;
}

}  // namespace

int main(int argc, char** argv) {
    fuzz::Options o;
    o.packets = 100000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long n = 0;
        if (a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--no-guards") {
            o.guards = false;
        } else if (a == "--target" && v && fuzz::parse_target(v, o.target)) {
            ++i;
        } else if (a == "--image" && v) {
            o.image = v;
            ++i;
        } else if (a == "--seed" && v && number(v, n)) {
            o.seed = n;
            ++i;
        } else if (a == "--packets" && v && number(v, n) && n > 0 && n <= 10'000'000) {
            o.packets = static_cast<unsigned>(n);
            ++i;
        } else {
            std::fprintf(stderr, "fuzz-air: bad argument %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    if (o.image.empty()) o.image = std::string(DUORADIO_FIRMWARE_DIR) + "/" + fuzz::to_string(o.target) + ".elf";
    try {
        const fuzz::Report r = fuzz::run(o);
        std::fputs(r.text().c_str(), stdout);
        return r.ok() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz-air: %s\n", e.what());
        return 2;
    }
}
