// Durations as people write them and read them: the one rule merloxctl's command line
// and merloxd's configuration read them by, and the one text both tools write.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "Durations.h"

namespace merlox::common {
namespace {

// Each text read by both: as a configuration does (a bare number refused) and as
// merloxctl's command line does (a bare number in milliseconds). Values are returned
// unwrapped, negative and infinite ones too, for each caller's range to refuse.
TEST(DurationsTest, OneRuleForWhatADurationIs) {
  const std::string nines(400, '9');
  const std::optional<double> none;
  const struct {
    std::string text;
    std::optional<double> configured;
    std::optional<double> typed;
  } cases[] = {
      {"500ms", 500.0, 500.0},
      {"30s", 30000.0, 30000.0},
      {"1.5s", 1500.0, 1500.0},
      {"10m", 600000.0, 600000.0},
      {"2h", 7200000.0, 7200000.0},
      {"0.5ms", 0.5, 0.5},
      {"0s", 0.0, 0.0},
      {"-1s", -1000.0, -1000.0},
      {"2500", none, 2500.0},
      {"30", none, 30.0},
      {"-1", none, -1.0},
      {"18446744073709551616", none, 18446744073709551616.0},
      {nines + "s", HUGE_VAL, HUGE_VAL},
      {"-" + nines + "h", -HUGE_VAL, -HUGE_VAL},
      {nines, none, HUGE_VAL},
      {"0." + std::string(400, '0') + "1s", 0.0, 0.0},
      {"", none, none},
      {"s", none, none},
      {"ms", none, none},
      {"1d", none, none},
      {"90x", none, none},
      {"5S", none, none},
      {"5 s", none, none},
      {"5 min", none, none},
      {"+5s", none, none},
      {"1e3s", none, none},
      {"1e3", none, none},
      {"1.5.2s", none, none},
      {"infs", none, none},
      {"nan", none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text);
    EXPECT_EQ(ParseDuration(c.text, BareNumber::kRefused), c.configured);
    EXPECT_EQ(ParseDuration(c.text, BareNumber::kMilliseconds), c.typed);
  }
}

// The first unit whose suffix ends the text is the one read, so a table that lists a
// suffix before one it ends in reads "5ms" as a number followed by "m", not a duration.
TEST(DurationsTest, UnitsAreTriedInTheirOrder) {
  constexpr Unit kSizes[] = {{"KiB", 1024.0}, {"B", 1.0}};
  EXPECT_EQ(ParseScaled("2KiB", kSizes), 2048.0);
  EXPECT_EQ(ParseScaled("2B", kSizes), 2.0);
  EXPECT_EQ(ParseScaled("2", kSizes), std::nullopt);
  EXPECT_EQ(ParseScaled("2kib", kSizes), std::nullopt);
  constexpr Unit kWrongOrder[] = {{"s", 1000.0}, {"ms", 1.0}};
  EXPECT_EQ(ParseScaled("5ms", kWrongOrder), std::nullopt);
}

TEST(DurationsTest, ReadAsPeopleWriteThem) {
  const struct {
    int64_t milliseconds;
    const char* text;
  } durations[] = {
      {-5, "0 ms"},
      {0, "0 ms"},
      {250, "250 ms"},
      {999, "999 ms"},
      {1000, "1 s"},
      {1049, "1 s"},
      {1500, "1.5 s"},
      {33333, "33.3 s"},
      {59960, "1 min"},
      {90000, "1 min 30 s"},
      {116028, "1 min 56 s"},
      {3600400, "1 h"},
      {5400000, "1 h 30 min"},
      {65535000, "18 h 12 min 15 s"},
      {INT64_MAX, "2562047788015 h 12 min 56 s"},
  };
  for (const auto& d : durations) {
    EXPECT_EQ(DescribeDuration(d.milliseconds), d.text) << d.milliseconds;
    EXPECT_EQ(DescribeDuration(std::chrono::milliseconds(d.milliseconds)), d.text)
        << d.milliseconds;
  }
  const int64_t now = 1'800'000'000'000;
  const struct {
    int64_t moment;
    const char* text;
  } moments[] = {{now + 42'000, "in 42 s"},
                 {now - 116'028, "1 min 56 s ago"},
                 {now + 499, "now"},
                 {now - 500, "1 s ago"},
                 {now + 5'400'000, "in 1 h 30 min"}};
  for (const auto& m : moments) {
    EXPECT_EQ(DescribeRelative(m.moment, now), m.text) << m.moment - now;
  }
}

// What a configuration says reads back as it was written.
TEST(DurationsTest, AWrittenDurationReadsBackAsWritten) {
  const struct {
    const char* written;
    const char* read;
  } cases[] = {{"90s", "1 min 30 s"}, {"1.5s", "1.5 s"}, {"250ms", "250 ms"},
               {"2h", "2 h"},         {"10m", "10 min"}, {"65535s", "18 h 12 min 15 s"}};
  for (const auto& c : cases) {
    const auto milliseconds = ParseDuration(c.written, BareNumber::kRefused);
    ASSERT_TRUE(milliseconds) << c.written;
    EXPECT_EQ(DescribeDuration(static_cast<int64_t>(*milliseconds)), c.read) << c.written;
  }
}

}  // namespace
}  // namespace merlox::common
