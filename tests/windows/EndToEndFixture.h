// What the end-to-end tests of the shipped MERLOX.dll under Wine share: their
// fixtures, a card operation run on a thread of its own, and the sensor counts'
// values as an application must read them. One copy each, so that a fixture's
// clean-up or a conversion changed for one test file holds for all of them.
#pragma once

#include "MerloxDll.h"
#include "model/SimSystem.h"

namespace merlox::test {

// Simulated cards for the DLL, and its exports fetched by name the way the tests
// call them: a missing export fails the test (SimulatedCardsTest::Export).
class EndToEndTest : public SimulatedCardsTest {
 protected:
  template <class F>
  static F Get(const char* name) {
    return Export<F>(name);
  }
};

// The same, with the library's shutdown calls (the reaction's reboot, an emergency
// reboot) redirected to the simulated system, which only records them; the process
// tokens the library opened for them must all be closed when the test ends.
class ShutdownRedirectedTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    sim::System::Instance().Reset();
    ASSERT_TRUE(shutdown_.Attach(dll().module()));
  }

  void TearDown() override {
    EndToEndTest::TearDown();
    shutdown_.Detach();
    EXPECT_EQ(sim::System::Instance().OpenTokens(), 0u) << "process tokens left open";
  }

  sim::ShutdownRedirect shutdown_;
};

// A card operation (a wait, an abort) to run on a Windows thread of its own through
// RunCardCall: the thread's exit code is its status.
struct CardCall {
  uint32_t(MERLOX_API* function)(int32_t);
  int32_t card;
};

inline DWORD WINAPI RunCardCall(LPVOID parameter) {
  const auto* call = static_cast<const CardCall*>(parameter);
  return call->function(call->card);
}

// The sensors' raw counts as the library converts them: degrees Celsius, percent of
// relative humidity, millivolts of an analog input.
inline double Celsius(uint16_t count) {
  return static_cast<double>(count) * 175.72 / 65536 - 46.85;
}
inline double Humidity(uint16_t count) { return static_cast<double>(count) * 125 / 65536 - 6; }
inline double Analog(uint16_t count) { return static_cast<double>(count) * 1.25 / 32.767; }

}  // namespace merlox::test
