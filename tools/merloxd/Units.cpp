#include "Units.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>

#include "Durations.h"

namespace merloxd {
namespace {

struct Unit {
  const char* suffix;
  double scale;
};

// The number before a known suffix, scaled; suffixes are tried longest first so
// that "ms" is not read as "m" and "MiB" not as "B".
std::optional<double> ScaledNumber(const std::string& text, const Unit* units, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::string suffix = units[i].suffix;
    if (text.size() <= suffix.size() ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const char* first = text.data();
    const char* last = first + text.size() - suffix.size();
    double value = 0.0;
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (error != std::errc() || end != last || !std::isfinite(value) || value < 0.0) {
      return std::nullopt;
    }
    return value * units[i].scale;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Milliseconds> ParseDuration(const std::string& text) {
  static constexpr Unit kUnits[] = {{"ms", 1.0}, {"s", 1e3}, {"m", 60e3}, {"h", 3600e3}};
  const auto milliseconds = ScaledNumber(text, kUnits, std::size(kUnits));
  // A year is far beyond any timeout, and keeps every sum of durations in range.
  if (!milliseconds || *milliseconds > 365.0 * 24 * 3600e3) return std::nullopt;
  return Milliseconds(std::llround(*milliseconds));
}

std::optional<uint64_t> ParseSize(const std::string& text) {
  static constexpr Unit kUnits[] = {
      {"KiB", 1024.0}, {"MiB", 1048576.0}, {"GiB", 1073741824.0}, {"TiB", 1099511627776.0},
      {"KB", 1e3},     {"MB", 1e6},        {"GB", 1e9},           {"TB", 1e12},
      {"B", 1.0}};
  const auto bytes = ScaledNumber(text, kUnits, std::size(kUnits));
  if (!bytes || *bytes >= 9.2e18) return std::nullopt;
  return static_cast<uint64_t>(std::llround(*bytes));
}

std::string DescribeDuration(Milliseconds duration) {
  return merlox::common::DescribeDuration(duration.count());
}

std::string DescribeSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Rounded as it is written: 1023.96 MiB reads 1024.0 MiB, so it is 1.0 GiB.
  while (std::round(value * 10.0) >= 10240.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string DescribeCount(uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace merloxd
