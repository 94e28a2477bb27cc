// fuzz-receive-replay: the libFuzzer target's entry point over a committed corpus, for
// CTest (and for any inputs libFuzzer saved). A failed check aborts; an empty corpus, or
// one in which no packet reaches the print path, fails too.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/robustness/fuzz_receive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    // A directory contributes only the regular files directly inside it, not those in
    // subdirectories.
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path p = argv[i];
        if (fs::is_directory(p)) {
            for (const auto& e : fs::directory_iterator(p))
                if (e.is_regular_file()) inputs.push_back(e.path());
        } else {
            // Taken as given, even when no such file exists; the open below then fails and ends
            // the replay with status 2.
            inputs.push_back(p);
        }
    }
    // directory_iterator gives no fixed order, and the inputs share one booted board, so sorting
    // keeps runs repeatable.
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: fuzz-receive-replay DIR|FILE...  (no inputs given)\n");
        return 2;
    }
    // The entry point feeds this same target, so its counts are visible through t after each call.
    const fuzz::ReceiveTarget& t = fuzz::shared_receive_target();
    for (const fs::path& p : inputs) {
        std::ifstream in(p, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The buffer iterators leave the stream's state alone, so this catches a file that did not
        // open. An empty file passes and is fed as zero bytes, which decode to one good packet.
        if (!in.eof() && in.fail()) {
            std::fprintf(stderr, "fuzz-receive-replay: cannot read %s\n", p.c_str());
            return 2;
        }
        // A copy, because the stats add up over the target's life; each line printed below is the
        // difference across one input.
        const fuzz::ReceiveStats before = t.stats();
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        std::string outcomes;
        for (const auto& [why, n] : t.stats().outcomes) {
            const auto was = before.outcomes.find(why);
            // A verdict not seen before counts from 0. One that went from 2 to 5 prints with "
            // x3", and one that did not change is left out.
            const unsigned d = n - (was == before.outcomes.end() ? 0 : was->second);
            if (d) outcomes += " " + why + (d > 1 ? " x" + std::to_string(d) : "");
        }
        std::printf("%-24s %3zu bytes, %u packet(s):%s\n", p.filename().c_str(), bytes.size(),
                    t.stats().packets - before.packets, outcomes.c_str());
    }
    std::printf("%u inputs, %u packets, %u received and printed as recv prints them\n", t.stats().inputs,
                t.stats().packets, t.stats().printed);
    // Without this, a corpus whose packets were all dropped would pass while never testing the
    // printed output.
    if (t.stats().printed == 0) {
        std::fprintf(stderr, "fuzz-receive-replay: no packet of the corpus reached the print path\n");
        return 1;
    }
    return 0;
}
