// ISO 8601 times in UTC as every tool writes them, to the second or to the millisecond.
#include <gtest/gtest.h>

#include "Clock.h"

namespace merlox::common {
namespace {

TEST(ClockTest, IsoTimesToTheSecondOrTheMillisecond) {
  const struct {
    int64_t milliseconds;
    const char* seconds;
    const char* precise;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {1'797'158'133'125, "2026-12-13T10:35:33Z", "2026-12-13T10:35:33.125Z"},
      {1'797'158'133'005, "2026-12-13T10:35:33Z", "2026-12-13T10:35:33.005Z"},
      // Cut to the second, not rounded: the last moment of a leap day stays on it.
      {1'709'251'199'999, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.999Z"},
      {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsoTime(c.milliseconds, IsoPrecision::kSeconds), c.seconds) << c.milliseconds;
    EXPECT_EQ(IsoTime(c.milliseconds, IsoPrecision::kMilliseconds), c.precise) << c.milliseconds;
  }
}

// Now is the wall clock's now: written between two readings of it (ISO times of one
// width sort as the moments they name).
TEST(ClockTest, NowIsTheWallClocks) {
  for (const auto precision : {IsoPrecision::kSeconds, IsoPrecision::kMilliseconds}) {
    const int64_t before = UnixMillisecondsNow();
    const std::string now = IsoTimeNow(precision);
    const int64_t after = UnixMillisecondsNow();
    EXPECT_LE(IsoTime(before, precision), now);
    EXPECT_GE(IsoTime(after, precision), now);
  }
  EXPECT_GT(UnixMillisecondsNow(), 1'700'000'000'000) << "not a clock since 1970";
}

}  // namespace
}  // namespace merlox::common
