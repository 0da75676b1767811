/*
 * Reads the wall clock as milliseconds or whole seconds since 1970, and writes a moment in
 * milliseconds as a UTC ISO 8601 time, to the second or to the millisecond. IsoTimeNow joins the
 * two.
 */
#include "Clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace merlox::common {

int64_t UnixMillisecondsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Division truncates toward zero, so a moment before 1970 gives the later whole second.
int64_t UnixSecondsNow() { return UnixMillisecondsNow() / 1000; }

std::string IsoTime(int64_t unixMilliseconds, IsoPrecision precision) {
  // Before 1970 the division rounds towards 0: the second is the one below.
  const int64_t below = unixMilliseconds % 1000 < 0 ? 1 : 0;
  const auto seconds = static_cast<std::time_t>(unixMilliseconds / 1000 - below);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[96];  // room for any int the fields could hold
  const int length =
      std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                    utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (precision == IsoPrecision::kMilliseconds) {
    // For -1500 ms, seconds is -2 and this field is -500 + 1000 = 500, giving
    // 1969-12-31T23:59:58.500Z.
    std::snprintf(text + length, sizeof(text) - static_cast<size_t>(length), ".%03dZ",
                  static_cast<int>(unixMilliseconds % 1000 + below * 1000));
  } else {
    std::snprintf(text + length, sizeof(text) - static_cast<size_t>(length), "Z");
  }
  return text;
}

std::string IsoTimeNow(IsoPrecision precision) { return IsoTime(UnixMillisecondsNow(), precision); }

}  // namespace merlox::common
