#include "Durations.h"

namespace merlox::common {
namespace {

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

std::string DescribeRelative(int64_t moment, int64_t now) {
  const int64_t distance = moment > now ? moment - now : now - moment;
  const int64_t seconds = RoundedSeconds(distance);
  if (seconds == 0) return "now";
  const std::string text = DescribeDuration(seconds * kSecond);
  return moment > now ? "in " + text : text + " ago";
}

}  // namespace merlox::common
