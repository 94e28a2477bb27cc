// fuzz-air: the seeded fuzz run over the air as a program, for long runs (make fuzz).
#include <cerrno>
#include <chrono>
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
                 "radio and checks what the firmware prints; a progress line on stderr every 5 s.\n"
                 "Exit status 1 when a check failed, 2 for bad usage, 3 when the report cannot be written.\n");
}

// Every 5 s of wall time, a line on stderr: packets sent, accepted and printed so far (the
// console's ends of a received packet), the rate and the time left.
class ProgressLine {
public:
    // The marker is the text that ends a received packet on the target's console, which differs
    // between Duoradio and the two Paketprobe targets. It must match the firmware's output byte
    // for byte, or the printed count stays at 0.
    ProgressLine(fuzz::Target t, unsigned total)
        : marker_(t == fuzz::Target::Duoradio ? "receiving endet\r\n" : " bytes received.\r\n"), total_(total) {}

    void operator()(unsigned sent, unsigned accepted, const std::string& console, double simulated_s) {
        const auto now = Clock::now();
        // Calls within 5 s of the last line are dropped, except once the total is reached, so the
        // last batch still gets its line.
        if (now - last_ < std::chrono::seconds(5) && sent < total_) return;
        last_ = now;
        // The search resumes behind the last marker counted, so none counts twice. A marker cut
        // off at the end of the console is found on a later call, since scanned_ moves only past
        // whole ones.
        for (std::size_t at = console.find(marker_, scanned_); at != std::string::npos;
             at = console.find(marker_, at + marker_.size())) {
            ++printed_;
            scanned_ = at + marker_.size();
        }
        const double wall = std::chrono::duration<double>(now - start_).count();
        const double rate = wall > 0 ? sent / wall : 0;
        // Rounded to the nearest second: 300 of 1000 packets in 10 s is 30 per second, 700 / 30 =
        // 23.3, shown as 0:23. The subtraction is unsigned, so sent must not exceed total_.
        const long left = rate > 0 ? static_cast<long>((total_ - sent) / rate + 0.5) : 0;
        std::fprintf(stderr,
                     "fuzz-air: %u of %u packets sent, %u accepted, %u printed; %.0f packets/s, %.1f s simulated, "
                     "about %ld:%02ld left\n",
                     sent, total_, accepted, printed_, rate, simulated_s, left / 60, left % 60);
    }

private:
    using Clock = std::chrono::steady_clock;
    std::string marker_;
    unsigned total_;
    unsigned printed_ = 0;
    std::size_t scanned_ = 0;
    // last_ copies start_ and so must be declared after it.
    Clock::time_point start_ = Clock::now(), last_ = start_;
};

// Takes the whole string or fails: an empty string, trailing characters and overflow are all
// refused. Base 0 also reads 0x as hex and a leading 0 as octal, so "010" is 8. errno is cleared
// first because strtoull leaves it alone on success.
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
        // Null for the last argument; an option missing its value then matches no branch and ends
        // as a bad argument.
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
    // Chosen only after the loop, so that --target counts wherever it stands on the command line.
    if (o.image.empty()) o.image = std::string(DUORADIO_FIRMWARE_DIR) + "/" + fuzz::to_string(o.target) + ".elf";
    try {
        o.progress = ProgressLine(o.target, o.packets);
        const fuzz::Report r = fuzz::run(o);
        // stdout is buffered, so a write error may show only at the flush; both results are
        // needed.
        if (std::fputs(r.text().c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "fuzz-air: cannot write the report\n");
            return 3;
        }
        return r.ok() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz-air: %s\n", e.what());
        return 2;
    }
}
