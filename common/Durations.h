// Durations as people write them, for every text a person reads (messages, the
// journal's words, merloxctl's status): "250 ms", "1.5 s", "42 s", "1 min 56 s",
// "18 h 12 min 15 s". Machine-readable output keeps its milliseconds.
#pragma once

#include <cstdint>
#include <string>

namespace merlox::common {

// Below a second in milliseconds; below a minute in seconds with at most one
// decimal; from a minute on in whole seconds, as hours, minutes and seconds without
// the parts that are 0. A whole number of seconds is always exact, so that a value
// from a configuration reads back as it was written. Negative counts as 0.
std::string DescribeDuration(int64_t milliseconds);

// A moment against now, both in milliseconds since 1970, rounded to the second:
// "1 min 56 s ago", "in 42 s", or "now" within half a second.
std::string DescribeRelative(int64_t moment, int64_t now);

}  // namespace merlox::common
