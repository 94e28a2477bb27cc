// Linked into every test binary: under make coverage (DUORADIO_FIRMWARE_COVERAGE=DIR) every
// board a test loads counts the firmware's coverage, written to DIR when the binary exits.
#include <cerrno>

#include "sim/tools/coverage_session.h"

namespace {
const bool kCounting = sim::start_coverage_from_environment(program_invocation_short_name);
}  // namespace
