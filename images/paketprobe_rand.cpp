// rand and srand for the packet driver experiment images (send's carrier-sense back-off).
// newlib-nano's rand allocates its state with malloc on the first call and pulls in
// assert and stdio; this one keeps the state in .data. Same generator, seed and RAND_MAX
// as newlib's, so the back-off sequence is the same.
#include <cstdint>
#include <cstdlib>

namespace {
std::uint64_t next = 1;
}

extern "C" void srand(unsigned int seed) { next = seed; }

extern "C" int rand(void) {
    next = next * 6364136223846793005ULL + 1;
    return static_cast<int>((next >> 32) & RAND_MAX);
}
