// --simulate and MERLOX_SIMULATOR: merloxctl against simulated cards instead of the
// driver. With --simulate, a shared simulator (merloxsim serve) that runs under the
// name asked for (--simulator NAME, else "default") is used when there is one: its
// cards outlive the command. Otherwise the cards a rehearsal starts with, those
// merloxsim serve starts with, are plugged in in this process before the command
// runs. MERLOX_SIMULATOR says which it is itself (SimulatorVariable.h). merloxd
// starts its simulated cards the same way (StartSimulator.h); merloxctl keeps its
// wording, its help and the activity of watch mode.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "Platform.h"
#include "StartSimulator.h"

namespace merloxctl {
namespace {

using merlox::tools::SimulatorChoice;

#if defined(MERLOX_WITH_SIMULATOR)
constexpr const char* kHelp =
    "run against simulated cards instead of the driver: those of the shared simulator "
    "(merloxsim serve) named by --simulator, else \"default\", when it runs; otherwise the two "
    "cards merloxsim serve starts with, in this process. Without --simulate and --simulator, "
    "MERLOX_SIMULATOR decides: 1 for cards in this process, NAME for that shared simulator";
#elif defined(_WIN32)
constexpr const char* kHelp =
    "run against simulated cards instead of the driver (with MERLOXSIM.dll from beside "
    "merloxctl.exe): those of the shared simulator (merloxsim serve) named by --simulator, else "
    "\"default\", when it runs; otherwise the two cards merloxsim serve starts with, in this "
    "process. Without --simulate and --simulator, MERLOX_SIMULATOR decides: 1 for cards in this "
    "process, NAME for that shared simulator";
#else
constexpr const char* kHelp = "not in this build: it has no simulator";
#endif

std::vector<int> simulated;  // the simulator's ids of the cards plugged in here
std::atomic<bool> activityStopping{false};
Thread activity;

// The chosen cards, and the note that says which; a shared simulator named on the
// command line that does not answer is said as the sim commands say it.
int Start(Output& out, const SimulatorChoice& choice) {
  simulated.clear();
  const merlox::tools::SimulatorStart start = merlox::tools::StartSimulator(choice, "merloxctl");
  if (start.sharedStatus != 0 && choice.variable.empty()) {
    return NoSimulator(out, choice.name, start.sharedStatus);
  }
  if (!start.problem.empty()) return out.Usage(start.problem);
  simulated = start.cards;
  out.Note(start.Note());
  return kExitOk;
}

// Input 0 of every simulated card changes state every 400 ms.
void Activity(void*) {
  uint8_t inputs = 0;
  while (!activityStopping.load()) {
    for (int i = 0; i < 8 && !activityStopping.load(); ++i) SleepMilliseconds(50);
    if (activityStopping.load()) break;
    inputs ^= 1;
    // The cards' timestamps count the simulator's milliseconds.
    merlox::tools::AdvanceSimulatedClock(400);
    for (const int card : simulated) merlox::tools::SetSimulatedInputs(card, inputs);
  }
}

}  // namespace

std::vector<uint16_t> SimulatedSensorCounts(double celsius, double humidity,
                                            const std::vector<double>& millivolts) {
  auto count = [](double value) { return static_cast<uint16_t>(value + 0.5); };
  std::vector<uint16_t> counts = {count((celsius + 46.85) * 65536.0 / 175.72),
                                  count((humidity + 6.0) * 65536.0 / 125.0)};
  for (const double value : millivolts) counts.push_back(count(value * 32.767 / 1.25));
  return counts;
}

int StartSimulation(Output& out, const std::optional<std::string>& simulator) {
  // --simulate: a shared simulator is used when it runs; one named on the command
  // line must run.
  return Start(out, simulator ? SimulatorChoice::Shared(*simulator)
                              : SimulatorChoice::SharedElseInProcess(kDefaultSimulator));
}

int StartSimulation(Output& out, const merlox::common::SimulatorRequest& request) {
  return Start(out, SimulatorChoice::FromVariable(request));
}

void StartSimulatedActivity() {
  if (simulated.empty()) return;
  activityStopping.store(false);
  activity.Start(Activity, nullptr);
}

void StopSimulatedActivity() {
  activityStopping.store(true);
  activity.Join();
}

const char* SimulationHelp() { return kHelp; }

}  // namespace merloxctl
