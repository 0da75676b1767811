/*
 * Reads the text an operator types on merloxctl's command line into the numbers a card takes, and
 * throws UsageError with the text and the accepted range when it cannot. The integer readers share
 * ReadWhole and add an optional 0x prefix and an inclusive range check. Durations come from the
 * shared parser in milliseconds and stay doubles until their range is checked. The watchdog
 * timeout and reset duration are then rounded to the card's whole seconds, and DescribeSeconds
 * words seconds for these messages.
 */
#include "Values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Durations.h"

namespace merloxctl {
namespace {

// -1 lies inside kLowestSelector..kHighestCardNumber, so ParseCardNumber refuses it separately
// after the range check.
constexpr int32_t kHighestCardNumber = 31;
constexpr int32_t kLowestSelector = -3;
// Compared with the rounded double in ResetDurationSeconds, before any cast to an integer.
constexpr uint32_t kLongestResetSeconds = 255;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The whole text as a number of type T in the given base, or false.
template <class T>
bool ReadWhole(const std::string& text, T& value, int base = 10) {
  const char* first = text.data();
  const char* last = first + text.size();
  // "+5" reads as 5. "+" alone leaves first == last, so it fails below. For an unsigned T,
  // from_chars itself refuses a leading '-'.
  if (first != last && *first == '+') ++first;  // from_chars takes no plus sign
  const auto [end, error] = std::from_chars(first, last, value, base);
  // All three must hold: "12x" fails because end stops at 'x', and a number too large for T fails
  // with result_out_of_range.
  return first != last && error == std::errc() && end == last;
}

// Whole seconds as the card counts them: the nearest, halves to even. Still a
// double, so that it is compared with the card's range before it becomes an integer.
double WholeSeconds(double milliseconds) { return std::nearbyint(milliseconds / 1000.0); }

}  // namespace

int32_t ParseCardNumber(const std::string& text) {
  int64_t value = 0;
  if (!ReadWhole(text, value)) {
    // A number too long for 64 bits is still a number: say so rather than "not a number".
    const bool digits =
        !text.empty() && text.find_first_not_of("-+0123456789") == std::string::npos;
    if (!digits) {
      throw UsageError("card number " + Quoted(text) + " is not a number (0..31, -2 or -3)");
    }
    // Text made only of digits and signs that still does not parse, such as a 20-digit number,
    // becomes the largest value, so the range check below reports it as outside -3..31.
    value = std::numeric_limits<int64_t>::max();
  }
  if (value < kLowestSelector || value > kHighestCardNumber) {
    throw UsageError("card number " + text + " is outside -3..31");
  }
  if (value == -1) {
    throw UsageError(
        "card number -1 is neither a card (0..31) nor a selector (-2 the lowest "
        "open card, -3 the only open card)");
  }
  // The range check above keeps the value within -3..31, so it fits an int32_t.
  return static_cast<int32_t>(value);
}

uint64_t ParseSerialNumber(const std::string& text) {
  uint64_t value = 0;
  // "0x" alone is only two characters, so it is read as decimal and refused. "0x1F" reads "1F" in
  // base 16, which is 31.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (!(hex ? ReadWhole(text.substr(2), value, 16) : ReadWhole(text, value))) {
    throw UsageError("serial number " + Quoted(text) +
                     " is not a 64-bit number (hexadecimal with 0x, or decimal)");
  }
  if (value == 0 || value == std::numeric_limits<uint64_t>::max()) {
    // The library never matches these: they stand for "no serial number".
    throw UsageError("serial number " + text + " is not one a card can have");
  }
  return value;
}

int64_t ParseInteger(const std::string& text, int64_t lowest, int64_t highest,
                     const std::string& what) {
  int64_t value = 0;
  // The same 0x rule as serial numbers: "0x10" is 16, then checked against the inclusive bounds
  // below.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (!(hex ? ReadWhole(text.substr(2), value, 16) : ReadWhole(text, value))) {
    throw UsageError(what + " " + Quoted(text) + " is not a whole number");
  }
  if (value < lowest || value > highest) {
    throw UsageError(what + " " + text + " is outside " + std::to_string(lowest) + ".." +
                     std::to_string(highest));
  }
  return value;
}

double ParseDuration(const std::string& text, const std::string& what) {
  // A bare number counts as milliseconds, so "2500" is 2500 ms.
  const auto milliseconds =
      merlox::common::ParseDuration(text, merlox::common::BareNumber::kMilliseconds);
  if (milliseconds) return *milliseconds;
  throw UsageError(what + " " + Quoted(text) +
                   " is not a duration: a number with ms, s, m or h (90s, 10m, 1h), or a plain "
                   "number of milliseconds");
}

int64_t ParseMilliseconds(const std::string& text, int64_t shortest, int64_t longest,
                          const std::string& what) {
  // Rounded and compared as a double, so an infinite value fails the comparison instead of
  // overflowing the cast. A NaN fails it too, because the test is written as !(in range). "2.5"
  // becomes 3.
  const double milliseconds = std::round(ParseDuration(text, what));
  if (!(milliseconds >= static_cast<double>(shortest) &&
        milliseconds <= static_cast<double>(longest))) {
    throw UsageError(what + " " + Quoted(text) + " is outside " +
                     merlox::common::DescribeDuration(shortest) + " to " +
                     merlox::common::DescribeDuration(longest));
  }
  return static_cast<int64_t>(milliseconds);
}

// Checks run in order: negative, zero, below 1 s, then rounding. 1499 ms gives 1 s, 1500 ms gives
// 2 s and 2500 ms gives 2 s.
uint32_t TimeoutSeconds(double milliseconds, bool allowZero) {
  if (milliseconds < 0.0) throw UsageError("a watchdog timeout cannot be negative");
  if (milliseconds == 0.0) {
    if (allowZero) return 0;
    throw UsageError(
        "a watchdog timeout of 0 is not a timeout; give --disable-timeout if 0 is "
        "what the card should get");
  }
  // Tested before rounding, so 999 ms is refused even though it would round to 1 s.
  if (milliseconds < 1000.0) {
    throw UsageError("the card counts its timeout in whole seconds: " +
                     DescribeSeconds(milliseconds / 1000.0) + " is shorter than its shortest, 1 s");
  }
  const double seconds = WholeSeconds(milliseconds);
  // 65535400 ms rounds to 65535 and is kept. 65535500 ms rounds to the even 65536 and is refused.
  if (seconds > kLongestTimeoutSeconds) {
    throw UsageError("a watchdog timeout of " + DescribeSeconds(milliseconds / 1000.0) +
                     " is longer than the card can hold (65535 s, 18 h 12 min 15 s)");
  }
  return static_cast<uint32_t>(seconds);
}

uint32_t ResetDurationSeconds(double milliseconds) {
  if (milliseconds < 0.0) throw UsageError("a reset duration cannot be negative");
  // Unlike a timeout, 0 is a valid reset duration whatever the caller passes.
  if (milliseconds == 0.0) return 0;
  if (milliseconds < 1000.0) {
    throw UsageError("the card holds the reset for whole seconds: " +
                     DescribeSeconds(milliseconds / 1000.0) + " is neither 0 nor 1 s to 255 s");
  }
  const double seconds = WholeSeconds(milliseconds);
  // 254.5 s rounds to 254 and is kept. 255.5 s rounds to 256 and is refused.
  if (seconds > kLongestResetSeconds) {
    throw UsageError("a reset duration of " + DescribeSeconds(milliseconds / 1000.0) +
                     " is longer than the card can hold (255 s)");
  }
  return static_cast<uint32_t>(seconds);
}

std::string DescribeSeconds(double seconds) {
  char text[96];
  // Above 10^12 s (some 30000 years) whole hours would no longer read as a duration,
  // and beyond 9.2 * 10^15 s they would not fit the milliseconds they are counted in.
  if (seconds < 60.0 || seconds != std::floor(seconds) || !(seconds < 1e12)) {
    std::snprintf(text, sizeof(text), "%g s", seconds);
    return text;
  }
  return merlox::common::DescribeDuration(static_cast<int64_t>(seconds) * 1000);
}

}  // namespace merloxctl
