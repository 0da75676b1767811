// The conversions give the documented results whatever floating-point environment
// the calling thread has set on either unit, and leave that environment exactly
// as it was: the guard that switches to the default environment and the conversion
// routines over every count, which only the host's tests reach (MERLOX.dll exports
// neither), and the exported operations against a simulated card, whose cases
// (FloatEnvironmentCases.h) the Wine tests run on the shipped DLL too.
#include <cmath>
#include <limits>
#include <vector>

#include "LibraryFixture.h"
#include "io/SensorRecord.h"
#include "platform/FloatEnvironment.h"
#include "CallerFloatEnvironment.h"
#include "ExpectedConversions.h"
#include "FloatEnvironmentCases.h"
#include "watchdog/PortRegisters.h"
#include "watchdog/WatchdogUnits.h"

namespace merlox::test {
namespace {

TEST(DefaultFloatEnvironmentTest, SwitchesToTheDefaultsAndRestoresEveryBit) {
  for (const CallerEnvironment& environment : kCallerEnvironments) {
    SCOPED_TRACE(environment.name);
    const FloatRegisters callers = RegistersFor(environment);
    FloatRegisters inside;
    volatile double third = 0.0;
    const FloatRegisters after = CallIn(environment, [&] {
      const DefaultFloatEnvironment guard;
      inside = CurrentFloatRegisters();
      volatile double one = 1.0;
      third = FloatFence(FloatFence(one) / 3.0);  // raises the inexact flag
    });
    EXPECT_EQ(after, callers);
    EXPECT_EQ(third, 1.0 / 3.0);
    // Round to nearest, every exception masked, the x87 precision kept.
    EXPECT_EQ(inside.x87, (callers.x87 & ~0x0C00) | 0x003F);
    // No denormals-are-zero or flush-to-zero either; the flags are the caller's.
    EXPECT_EQ(inside.mxcsr, 0x1F80u);
  }
}

TEST(DefaultFloatEnvironmentTest, NestedGuardsGiveBackTheCallersEnvironment) {
  const CallerEnvironment environment = {"BothUpward", kUpward, kUpward, kFlushToZero};
  FloatRegisters between;
  const FloatRegisters after = CallIn(environment, [&] {
    const DefaultFloatEnvironment outer;
    { const DefaultFloatEnvironment inner; }
    between = CurrentFloatRegisters();
  });
  EXPECT_EQ(between.mxcsr, 0x1F80u);
  EXPECT_EQ(between.x87 & 0x0C00, 0);
  EXPECT_EQ(after, RegistersFor(environment));
}

class CallerFloatEnvironmentTest : public LibraryTest,
                                   public ::testing::WithParamInterface<CallerEnvironment> {
 protected:
  // Runs call() in this test's environment and checks that both units are left
  // as they were.
  template <class Call>
  void InCallersEnvironment(const char* what, Call&& call) {
    EXPECT_EQ(CallIn(GetParam(), call), RegistersFor(GetParam())) << what;
  }
};

// Every count through every routine, against results computed beforehand.
TEST_P(CallerFloatEnvironmentTest, ConversionRoutinesOverEveryCount) {
  struct Results {
    double celsius, humidity, analog, fahrenheit;
    uint16_t scaled;
  };
  std::vector<Results> expected(65536), actual(65536);
  for (uint32_t count = 0; count < 65536; ++count) {
    const auto c = static_cast<uint16_t>(count);
    expected[count] = {Celsius(c), Humidity(c), Analog(c), Fahrenheit(c), Scaled(Fahrenheit(c))};
  }
  InCallersEnvironment("routines", [&] {
    for (uint32_t count = 0; count < 65536; ++count) {
      const auto c = static_cast<uint16_t>(count);
      const double celsius = RawToCelsius(c);
      const double fahrenheit = CelsiusToFahrenheit(celsius);
      actual[count] = {celsius, RawToHumidity(c), RawToAnalog(c), fahrenheit,
                       ScaledTemperature(fahrenheit)};
    }
  });
  int mismatches = 0;
  for (uint32_t count = 0; count < 65536 && mismatches < 10; ++count) {
    const Results& e = expected[count];
    const Results& a = actual[count];
    if (a.celsius == e.celsius && a.humidity == e.humidity && a.analog == e.analog &&
        a.fahrenheit == e.fahrenheit && a.scaled == e.scaled) {
      continue;
    }
    ++mismatches;
    ADD_FAILURE() << "count " << count << ": " << a.celsius << " " << a.humidity << " " << a.analog
                  << " " << a.fahrenheit << " " << a.scaled;
  }
  // The documented points, so that the reference formulas cannot drift with them.
  EXPECT_EQ(actual[32767].analog, 1249.9999999999998);
  EXPECT_EQ(actual[65535].analog, 2500.038148136845);
  EXPECT_EQ(actual[0].fahrenheit, -52.33);

  uint16_t scaled77 = 0;
  double fahrenheit0 = 0.0;
  double fahrenheit100 = 0.0;
  InCallersEnvironment("scaling", [&] {
    scaled77 = ScaledTemperature(77.0);
    fahrenheit0 = CelsiusToFahrenheit(0.0);
    fahrenheit100 = CelsiusToFahrenheit(100.0);
  });
  EXPECT_EQ(scaled77, 95);
  EXPECT_EQ(fahrenheit0, 32.0);
  EXPECT_EQ(fahrenheit100, 212.0);
}

TEST_P(CallerFloatEnvironmentTest, MillisecondsToSecondsRoutines) {
  for (const Milliseconds& m : kMilliseconds) {
    SCOPED_TRACE(::testing::Message() << m.milliseconds << " ms");
    std::optional<uint16_t> timeout;
    std::optional<uint8_t> duration;
    InCallersEnvironment("seconds", [&] {
      timeout = TimeoutToSeconds(m.milliseconds);
      duration = DurationToSeconds(m.milliseconds);
    });
    EXPECT_EQ(timeout, m.timeoutSeconds);
    EXPECT_EQ(duration, m.durationSeconds);
  }
}

class CallerFloatEnvironmentCardTest : public FloatEnvironmentCardCases<LibraryTest> {
 protected:
  FloatEnvironmentCalls Calls() override {
    return {WDG_SetTimeout, WDG_SetResetDuration, AI_ReadAll, AI_Read1, WDG_ReadTemp, InPortB};
  }
};

TEST_P(CallerFloatEnvironmentCardTest, TimeoutsAndResetDurationsReachTheCard) {
  ExpectTimeoutsAndResetDurationsReachTheCard();
}

TEST_P(CallerFloatEnvironmentCardTest, SensorsTemperatureAndPortRegister) {
  ExpectSensorsTemperatureAndPortRegister();
}

INSTANTIATE_TEST_SUITE_P(Environments, CallerFloatEnvironmentTest,
                         ::testing::ValuesIn(kCallerEnvironments), EnvironmentName);
INSTANTIATE_TEST_SUITE_P(Environments, CallerFloatEnvironmentCardTest,
                         ::testing::ValuesIn(kCallerEnvironments), EnvironmentName);

}  // namespace
}  // namespace merlox::test
