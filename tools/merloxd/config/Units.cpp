/*
 * Turns written durations and sizes into milliseconds and bytes, refusing anything out of range,
 * and writes sizes and counts back as text for messages. The parsing itself is left to the
 * merlox::common helpers; this code adds the units, the bounds and the rounding.
 */
#include "config/Units.h"

#include <cmath>
#include <cstdio>

namespace merloxd {

using merlox::common::Unit;

std::optional<Milliseconds> ParseDuration(const std::string& text) {
  const auto milliseconds =
      merlox::common::ParseDuration(text, merlox::common::BareNumber::kRefused);
  // The upper bound is one year in milliseconds; a negative or longer duration is refused.
  if (!milliseconds || *milliseconds < 0.0 || *milliseconds > 365.0 * 24 * 3600e3) {
    return std::nullopt;
  }
  return Milliseconds(std::llround(*milliseconds));
}

std::optional<uint64_t> ParseSize(const std::string& text) {
  static constexpr Unit kUnits[] = {
      {"KiB", 1024.0}, {"MiB", 1048576.0}, {"GiB", 1073741824.0}, {"TiB", 1099511627776.0},
      {"KB", 1e3},     {"MB", 1e6},        {"GB", 1e9},           {"TB", 1e12},
      {"B", 1.0}};
  const auto bytes = merlox::common::ParseScaled(text, kUnits);
  // Below 9.2e18 the value still fits the long long that llround returns, just under 2^63.
  if (!bytes || *bytes < 0.0 || *bytes >= 9.2e18) return std::nullopt;
  return static_cast<uint64_t>(std::llround(*bytes));
}

std::string DescribeSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // 1536 bytes give 1.5 KiB; 1073741824 starts at 1048576 KiB and is divided twice, to 1.0 GiB.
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
