// The shipped MERLOX.dll under Wine converts timeouts, reset durations, sensor
// counts and temperatures to the documented values whatever floating-point
// environment the calling thread has set on either unit, and returns with both
// units exactly as they were: the cases of FloatEnvironmentCases.h, which the host's
// tests run on the library linked in.
#include "FloatEnvironmentCases.h"
#include "MerloxDll.h"

namespace merlox::test {
namespace {

class FloatEnvironmentWineTest : public FloatEnvironmentCardCases<SimulatedCardsTest> {
 protected:
  FloatEnvironmentCalls Calls() override {
    return {Export<decltype(&::WDG_SetTimeout)>("WDG_SetTimeout"),
            Export<decltype(&::WDG_SetResetDuration)>("WDG_SetResetDuration"),
            Export<decltype(&::AI_ReadAll)>("AI_ReadAll"),
            Export<decltype(&::AI_Read1)>("AI_Read1"),
            Export<decltype(&::WDG_ReadTemp)>("WDG_ReadTemp"),
            Export<decltype(&::InPortB)>("InPortB")};
  }
};

TEST_P(FloatEnvironmentWineTest, TimeoutsAndResetDurationsReachTheCard) {
  ExpectTimeoutsAndResetDurationsReachTheCard();
}

TEST_P(FloatEnvironmentWineTest, SensorsTemperatureAndPortRegister) {
  ExpectSensorsTemperatureAndPortRegister();
}

INSTANTIATE_TEST_SUITE_P(Environments, FloatEnvironmentWineTest,
                         ::testing::ValuesIn(kCallerEnvironments), EnvironmentName);

}  // namespace
}  // namespace merlox::test
