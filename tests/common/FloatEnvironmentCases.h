// The exported conversions against a simulated card, on both builds: timeouts,
// reset durations, sensor counts and temperatures give the documented values
// whatever floating-point environment the calling thread has set on either unit,
// and every call returns with both units exactly as they were. The host's tests
// call the library linked in, the Wine tests the shipped MERLOX.dll, where the x87
// unit matters as much as SSE: MinGW's runtime rounds doubles to integers with x87
// instructions.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "CallerFloatEnvironment.h"
#include "ExpectedConversions.h"
#include "model/SimDriver.h"
#include "merlox.h"

namespace merlox::test {

// Milliseconds in, the seconds the card must get. Each one goes wrong in some
// environment: a directed division turns the doubles next to 32500 and 65500 into
// exact halves, denormals-are-zero makes the tiniest timeout compare equal to 0,
// and a directed integer rounding moves the halves.
struct Milliseconds {
  double milliseconds;
  unsigned timeoutSeconds;
  unsigned durationSeconds;
};
inline const Milliseconds kMilliseconds[] = {
    {std::numeric_limits<double>::denorm_min(), 1, 255},
    {-std::numeric_limits<double>::denorm_min(), 1, 0},
    {2500.0, 2, 2},
    {3500.0, 4, 4},
    {1499.9999999999998, 1, 1},
    {std::nextafter(32500.0, std::numeric_limits<double>::infinity()), 33, 33},
    {std::nextafter(65500.0, -std::numeric_limits<double>::infinity()), 65, 65},
    {254500.0, 254, 254},
    {-1000.0, 65535, 0},
};

// The operations the cases call, as the test program reaches them: linked in on
// the host, resolved by name from the loaded MERLOX.dll under Wine.
struct FloatEnvironmentCalls {
  decltype(&::WDG_SetTimeout) setTimeout;
  decltype(&::WDG_SetResetDuration) setResetDuration;
  decltype(&::AI_ReadAll) readAll;
  decltype(&::AI_Read1) read1;
  decltype(&::WDG_ReadTemp) readTemp;
  decltype(&::InPortB) inPortB;
};

inline std::string EnvironmentName(const ::testing::TestParamInfo<CallerEnvironment>& info) {
  return info.param.name;
}

// One simulated card with known sensor counts behind the library, for each caller
// environment. Cards is the build's fixture (a fresh library and driver, checked
// for leftovers at teardown); the build's test supplies Calls() and names the
// cases with TEST_P.
template <class Cards>
class FloatEnvironmentCardCases : public Cards,
                                  public ::testing::WithParamInterface<CallerEnvironment> {
 protected:
  static constexpr uint16_t kCounts[6] = {26000, 30000, 9, 32767, 50000, 65535};

  virtual FloatEnvironmentCalls Calls() = 0;

  void SetUp() override {
    Cards::SetUp();
    if (this->HasFatalFailure()) return;
    card_ = this->PlugCards(1)[0];
    SetCounts(kCounts);
  }

  void SetCounts(const uint16_t (&counts)[6]) {
    Cards::driver().WithCard(card_, [&](sim::Card& c) {
      for (int i = 0; i < 6; ++i) c.SetSensorCount(static_cast<sim::SensorCount>(i), counts[i]);
    });
  }

  sim::Card::Watchdog Watchdog() {
    return Cards::driver().WithCard(card_, [](sim::Card& c) { return c.watchdog(); });
  }

  // Runs call() in this test's environment and checks that both units are left
  // as they were.
  template <class Call>
  void InCallersEnvironment(const char* what, Call&& call) {
    EXPECT_EQ(CallIn(this->GetParam(), call), RegistersFor(this->GetParam())) << what;
  }

  void ExpectTimeoutsAndResetDurationsReachTheCard() {
    const FloatEnvironmentCalls calls = Calls();
    ASSERT_FALSE(this->HasFailure());
    for (const Milliseconds& m : kMilliseconds) {
      SCOPED_TRACE(::testing::Message() << m.milliseconds << " ms");
      double timeout = m.milliseconds;
      double duration = m.milliseconds;
      uint32_t statuses[2] = {1, 1};
      InCallersEnvironment("WDG_SetTimeout", [&] { statuses[0] = calls.setTimeout(0, &timeout); });
      InCallersEnvironment("WDG_SetResetDuration",
                           [&] { statuses[1] = calls.setResetDuration(0, &duration); });
      EXPECT_EQ(statuses[0], 0u);
      EXPECT_EQ(statuses[1], 0u);
      EXPECT_EQ(Watchdog().timeoutSeconds, m.timeoutSeconds);
      EXPECT_EQ(Watchdog().configuration[5], m.durationSeconds);
      EXPECT_EQ(timeout, m.timeoutSeconds * 1000.0);
      EXPECT_EQ(duration, m.durationSeconds * 1000.0);
    }
  }

  void ExpectSensorsTemperatureAndPortRegister() {
    const FloatEnvironmentCalls calls = Calls();
    ASSERT_FALSE(this->HasFailure());
    TSensorRecord values{};
    double channel3 = 0.0;
    double fahrenheit = 0.0;
    uint16_t port = 0;
    uint32_t statuses[3] = {1, 1, 1};
    InCallersEnvironment("AI_ReadAll", [&] { statuses[0] = calls.readAll(0, &values); });
    InCallersEnvironment("AI_Read1", [&] { statuses[1] = calls.read1(0, 3, &channel3); });
    InCallersEnvironment("WDG_ReadTemp", [&] { statuses[2] = calls.readTemp(0, &fahrenheit); });
    InCallersEnvironment("InPortB", [&] { port = calls.inPortB(0x05); });
    for (uint32_t status : statuses) EXPECT_EQ(status, 0u);
    EXPECT_EQ(values.Temperature, Celsius(kCounts[0]));
    EXPECT_EQ(values.Humidity, Humidity(kCounts[1]));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(values.Analog[i], Analog(kCounts[2 + i])) << i;
    EXPECT_EQ(values.Analog[1], 1249.9999999999998);
    EXPECT_EQ(values.Analog[3], 2500.038148136845);
    EXPECT_EQ(channel3, 1249.9999999999998);
    EXPECT_EQ(fahrenheit, Fahrenheit(kCounts[0]));
    EXPECT_EQ(port, Scaled(Fahrenheit(kCounts[0])));

    // Counts whose scaled temperature lies close to either side of a whole number,
    // so that rounding it any way but to nearest shows; and the documented edges:
    // count 0 is -52.33 F, which scales to -80.9 (0xFFAF), count 65535 is
    // 263.96 F, which scales to 350.
    struct Case {
      uint16_t count;
      double fahrenheit;
      uint16_t port;
    };
    const Case cases[] = {
        {0, -52.33, 0xFFAF},
        {17000, Fahrenheit(17000), Scaled(Fahrenheit(17000))},
        {26796, Fahrenheit(26796), Scaled(Fahrenheit(26796))},
        {26797, Fahrenheit(26797), Scaled(Fahrenheit(26797))},
        {65535, 263.9611737060547, 350},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.count);
      SetCounts({c.count, 0, 0, 0, 0, 0});
      InCallersEnvironment("WDG_ReadTemp", [&] { calls.readTemp(0, &fahrenheit); });
      InCallersEnvironment("InPortB", [&] { port = calls.inPortB(0x05); });
      EXPECT_EQ(fahrenheit, c.fahrenheit);
      EXPECT_EQ(port, c.port);
    }
  }

  int card_ = 0;
};

}  // namespace merlox::test
