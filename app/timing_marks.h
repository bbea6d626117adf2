// Timing marks for the benchmarks: where the environment variable QM_TIMING_MARKS names a file,
// each mark appends one line to it, "MICROSECONDS NAME" on the steady clock (the same clock in
// every thread of the program), so that a bench can see where a click's time goes. Without the
// variable a mark costs one test of a flag.
#pragma once

#include <string_view>

namespace qm {

// One mark, its name `name` followed by `more`.
void timing_mark(std::string_view name, std::string_view more = {});

}  // namespace qm
