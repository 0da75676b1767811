// Durations as people write them and read them. Written: a number with its unit,
// "500ms", "1.5s", "10m", "2h", one rule for merloxctl's command line and merloxd's
// configuration alike. Read: "250 ms", "1.5 s", "42 s", "1 min 56 s", "18 h 12 min
// 15 s", for every text a person reads (messages, the journal's words, merloxctl's
// status). Machine-readable output keeps its milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace merlox::common {

// A unit a number may carry, and how many of the base unit one of it counts.
struct Unit {
  std::string_view suffix;
  double scale;
};

// The whole text as a decimal number (no exponent, no plus sign) directly followed by
// one of the units, times its scale. Units are tried in order, so one whose suffix
// ends another ("ms" before "s", "MiB" before "B") must come first. A negative
// number is read, so that each caller can say why it refuses it; nothing is wrapped:
// a number too large even for a double reads as infinite with its sign, one too
// small as 0. Nothing for any other text.
std::optional<double> ParseScaled(std::string_view text, std::span<const Unit> units);

// What a number without a unit is. A configuration refuses it, so that nobody has to
// guess whether 30 meant seconds; merloxctl's command line has always read it as
// milliseconds, and scripts rely on that.
enum class BareNumber { kRefused, kMilliseconds };

// Milliseconds from a number with ms, s, m or h ("500ms", "1.5s", "10m", "2h"), or
// from a bare number where bare allows it, by ParseScaled's rules: negative and
// infinite values are returned for the caller's range to refuse.
std::optional<double> ParseDuration(std::string_view text, BareNumber bare);

// Below a second in milliseconds; below a minute in seconds with at most one
// decimal; from a minute on in whole seconds, as hours, minutes and seconds without
// the parts that are 0. A whole number of seconds is always exact, so that a value
// from a configuration reads back as it was written. Negative counts as 0.
std::string DescribeDuration(int64_t milliseconds);
std::string DescribeDuration(std::chrono::milliseconds duration);

// A moment against now, both in milliseconds since 1970, rounded to the second:
// "1 min 56 s ago", "in 42 s", or "now" within half a second.
std::string DescribeRelative(int64_t moment, int64_t now);

}  // namespace merlox::common
