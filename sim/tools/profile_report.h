// A cycle profile of the firmware in callgrind's format (events: Cycles Instructions,
// positions: source lines), what callgrind_annotate and KCachegrind read, from a run's
// execution counts (ExecutionCounts with profile on):
// - each function's own cycles and instructions per source line (inlined code under its
//   own file, fi=), functions being the image's symbols;
// - each call (cfn=, calls=) with the cycles and instructions spent inside it, a tail call
//   as a call from the function that jumped;
// - each exception as a root of its own ("exception 15 (SysTick)") holding its entry and
//   return cycles and calling its handler; a host-side call under the root "host call"; the
//   time system resets held the core under "reset (the core held)".
// A block's cycles go to its instructions by the cycle table; the cycles its APB accesses
// and divides added are shared among its instructions that can make them.
// Its total is every cycle the core counted while the counts were taken.
#pragma once
#include <string>
#include <string_view>

#include "sim/tools/execution_counts.h"

namespace sim {

std::string callgrind_text(const ExecutionCounts& counts, std::string_view command);

}  // namespace sim
