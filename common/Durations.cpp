#include "Durations.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace merlox::common {
namespace {

constexpr Unit kDurationUnits[] = {{"ms", 1.0}, {"s", 1000.0}, {"m", 60000.0}, {"h", 3600000.0}};

// The whole text as a number. One too large for a double is still a number, and reads
// as infinite with its sign so that the caller's range refuses it; one too small for
// a double reads as 0.
std::optional<double> ReadNumber(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  double value = 0.0;
  const auto [end, error] = std::from_chars(first, last, value, std::chars_format::fixed);
  if (first == last || end != last) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    const size_t point = std::min(text.find('.'), text.size());
    const bool large = text.find_first_of("123456789") < point;
    return std::copysign(large ? HUGE_VAL : 0.0, text[0] == '-' ? -1.0 : 1.0);
  }
  if (error != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;

// To the nearest second, half a second up; without a sum that could overflow for the
// longest duration there is.
int64_t RoundedSeconds(int64_t milliseconds) {
  return milliseconds / kSecond + (milliseconds % kSecond >= kSecond / 2 ? 1 : 0);
}

// Whole seconds as hours, minutes and seconds, leaving out the parts that are 0.
std::string Parts(int64_t seconds) {
  std::string text;
  const auto part = [&text](int64_t amount, const char* unit) {
    if (amount == 0) return;
    if (!text.empty()) text += ' ';
    text += std::to_string(amount);
    text += unit;
  };
  part(seconds / 3600, " h");
  part(seconds / 60 % 60, " min");
  part(seconds % 60, " s");
  return text;
}

}  // namespace

std::optional<double> ParseScaled(std::string_view text, std::span<const Unit> units) {
  for (const Unit& unit : units) {
    if (text.size() <= unit.suffix.size() || !text.ends_with(unit.suffix)) continue;
    const auto number = ReadNumber(text.substr(0, text.size() - unit.suffix.size()));
    if (!number) return std::nullopt;
    return *number * unit.scale;
  }
  return std::nullopt;
}

std::optional<double> ParseDuration(std::string_view text, BareNumber bare) {
  if (const auto milliseconds = ParseScaled(text, kDurationUnits)) return milliseconds;
  if (bare == BareNumber::kMilliseconds) return ReadNumber(text);
  return std::nullopt;
}

std::string DescribeDuration(int64_t milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  if (milliseconds < kSecond) return std::to_string(milliseconds) + " ms";
  if (milliseconds % kSecond == 0) return Parts(milliseconds / kSecond);
  if (milliseconds < kMinute) {
    // Rounded to a tenth; one that rounds to a whole second reads as one.
    const int64_t tenths = (milliseconds + 50) / 100;
    if (tenths % 10 != 0) {
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
    }
    return Parts(tenths / 10);
  }
  return Parts(RoundedSeconds(milliseconds));
}

std::string DescribeDuration(std::chrono::milliseconds duration) {
  return DescribeDuration(static_cast<int64_t>(duration.count()));
}

std::string DescribeRelative(int64_t moment, int64_t now) {
  const int64_t distance = moment > now ? moment - now : now - moment;
  const int64_t seconds = RoundedSeconds(distance);
  if (seconds == 0) return "now";
  const std::string text = DescribeDuration(seconds * kSecond);
  return moment > now ? "in " + text : text + " ago";
}

}  // namespace merlox::common
