// Durations and sizes as a configuration writes them: a number with its unit,
// "500ms", "30s", "10m", "2h", "200MiB", read by the one rule of Durations.h. A bare
// number is refused, so that nobody has to guess whether 30 meant seconds or
// milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Durations.h"

namespace merloxd {

using Milliseconds = std::chrono::milliseconds;

// Nothing for a text that is not a duration (Durations.h), or that is negative or
// longer than a year, far beyond any timeout, so that every sum of durations stays
// in range.
std::optional<Milliseconds> ParseDuration(const std::string& text);

// Bytes, from a number followed by B, KiB, MiB, GiB or TiB (or KB, MB, GB, TB, which
// count in thousands).
std::optional<uint64_t> ParseSize(const std::string& text);

// "1 min 30 s", "1.5 s", "250 ms", for messages and the journal.
using merlox::common::DescribeDuration;

// "512 B", "23.2 GiB": bytes in the binary unit that keeps the number below 1024,
// with one decimal, for the checks' details.
std::string DescribeSize(uint64_t bytes);

// A count with its noun in agreement: "1 failure", "2 failures", "0 failures".
std::string DescribeCount(uint64_t count, std::string_view one, std::string_view many);

}  // namespace merloxd
