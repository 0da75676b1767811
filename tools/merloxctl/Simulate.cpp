// --simulate and MERLOX_SIMULATOR: merloxctl against simulated cards instead of the
// driver. With --simulate, a shared simulator (merloxsim serve) that runs under the
// name asked for (--simulator NAME, else "default") is used when there is one: its
// cards outlive the command. Otherwise the cards a rehearsal starts with, those
// merloxsim serve starts with, are plugged in in this process before the command
// runs. MERLOX_SIMULATOR says which it is itself (SimulatorVariable.h). The host
// build has the simulator linked in. The Windows build takes it from MERLOXSIM.dll,
// the simulator's companion DLL, which points the loaded MERLOX.dll at itself or at
// the shared simulator's pipe; without that DLL beside merloxctl.exe, --simulate
// says so.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "Platform.h"
#include "SimDriver.h"

#if defined(MERLOX_WITH_SIMULATOR)
#include "SimHostSeam.h"
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace merloxctl {
namespace {

using merlox::sim::Driver;

#if defined(MERLOX_WITH_SIMULATOR)
constexpr const char* kHelp =
    "run against simulated cards instead of the driver: those of the shared simulator "
    "(merloxsim serve) named by --simulator, else \"default\", when it runs; otherwise the two "
    "cards merloxsim serve starts with, in this process. Without --simulate and --simulator, "
    "MERLOX_SIMULATOR decides: 1 for cards in this process, NAME for that shared simulator";

bool LoadSimulator(Output&, const std::string&, int*) { return true; }
uint32_t UseShared(const std::string& name) { return merlox::sim::UseSharedSimulator(name); }
bool UseOwn(Output&, int*) { return true; }
std::vector<int> PlugOwn() { return Driver::Instance().PlugRehearsalCards(); }

void SetInputs(int card, uint8_t inputs) { Driver::Instance().SetInputs(card, inputs); }
void AdvanceClock(uint64_t milliseconds) { Driver::Instance().AdvanceClock(milliseconds); }
#elif defined(_WIN32)
// The functions of MERLOXSIM.dll that merloxctl uses (see include/merloxsim.h).
struct Companion {
  uint32_t(__stdcall* attach)(void*) = nullptr;
  uint32_t(__stdcall* useShared)(const char*) = nullptr;
  uint32_t(__stdcall* plugRehearsalCards)(uint32_t, int32_t*) = nullptr;
  uint32_t(__stdcall* setInputs)(int32_t, uint32_t) = nullptr;
  uint32_t(__stdcall* advanceClock)(uint64_t) = nullptr;
};
Companion companion;

template <class F>
void Find(HMODULE module, const char* name, F& function) {
  function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

constexpr const char* kHelp =
    "run against simulated cards instead of the driver (with MERLOXSIM.dll from beside "
    "merloxctl.exe): those of the shared simulator (merloxsim serve) named by --simulator, else "
    "\"default\", when it runs; otherwise the two cards merloxsim serve starts with, in this "
    "process. Without --simulate and --simulator, MERLOX_SIMULATOR decides: 1 for cards in this "
    "process, NAME for that shared simulator";

// what: what asked for simulated cards, the flag or the variable.
bool LoadSimulator(Output& out, const std::string& what, int* exitCode) {
  HMODULE module = LoadLibraryA("MERLOXSIM.dll");
  if (module == nullptr) {
    *exitCode = out.Usage(what + " needs MERLOXSIM.dll beside merloxctl.exe");
    return false;
  }
  Find(module, "MERLOXSIM_Attach", companion.attach);
  Find(module, "MERLOXSIM_UseSharedSimulator", companion.useShared);
  Find(module, "MERLOXSIM_PlugRehearsalCards", companion.plugRehearsalCards);
  Find(module, "MERLOXSIM_SetInputs", companion.setInputs);
  Find(module, "MERLOXSIM_AdvanceClock", companion.advanceClock);
  if (!companion.attach || !companion.useShared || !companion.plugRehearsalCards ||
      !companion.setInputs || !companion.advanceClock) {
    *exitCode = out.Usage("MERLOXSIM.dll lacks a function " + what + " needs");
    return false;
  }
  return true;
}

uint32_t UseShared(const std::string& name) { return companion.useShared(name.c_str()); }

bool UseOwn(Output& out, int* exitCode) {
  // merloxctl.exe imports MERLOX.dll, so it is loaded; no call has reached it yet.
  const uint32_t status = companion.attach(GetModuleHandleA("MERLOX.dll"));
  if (status != 0) {
    *exitCode =
        out.Usage("MERLOXSIM.dll could not attach to MERLOX.dll (" + std::to_string(status) + ")");
    return false;
  }
  return true;
}

std::vector<int> PlugOwn() {
  std::vector<int32_t> cards(Driver::kRehearsalCards);
  companion.plugRehearsalCards(static_cast<uint32_t>(cards.size()), cards.data());
  return std::vector<int>(cards.begin(), cards.end());
}

void SetInputs(int card, uint8_t inputs) { companion.setInputs(card, inputs); }
void AdvanceClock(uint64_t milliseconds) { companion.advanceClock(milliseconds); }
#else
constexpr const char* kHelp = "not in this build: it has no simulator";

bool LoadSimulator(Output& out, const std::string& what, int* exitCode) {
  *exitCode = out.Usage("this build has no simulator for " + what);
  return false;
}
uint32_t UseShared(const std::string&) { return 2; }
bool UseOwn(Output&, int*) { return false; }
std::vector<int> PlugOwn() { return {}; }
void SetInputs(int, uint8_t) {}
void AdvanceClock(uint64_t) {}
#endif

std::vector<int> simulated;  // the simulator's ids of the cards plugged in here
std::atomic<bool> activityStopping{false};
Thread activity;

// The rehearsal's cards in this process; why, for the note.
void StartOwn(Output& out, const std::string& why, int* exitCode) {
  if (!UseOwn(out, exitCode)) return;
  simulated = PlugOwn();
  static_assert(Driver::kRehearsalCards == 2, "the note counts the cards in words");
  out.Note("simulated cards: two in this process (" + why + ")");
}

// --simulate: a shared simulator is used when it runs; one named on the command
// line must run.
void StartFromFlag(Output& out, const std::string& name, bool named, int* exitCode) {
  if (!LoadSimulator(out, "--simulate", exitCode)) return;
  const uint32_t status = UseShared(name);
  if (status == 0) {
    out.Note("simulated cards: the shared simulator \"" + name + "\"");
  } else if (named) {
    *exitCode = NoSimulator(out, name, status);
  } else {
    StartOwn(out, "no shared simulator \"" + name + "\" runs", exitCode);
  }
}

// Input 0 of every simulated card changes state every 400 ms.
void Activity(void*) {
  uint8_t inputs = 0;
  while (!activityStopping.load()) {
    for (int i = 0; i < 8 && !activityStopping.load(); ++i) SleepMilliseconds(50);
    if (activityStopping.load()) break;
    inputs ^= 1;
    // The cards' timestamps count the simulator's milliseconds.
    AdvanceClock(400);
    for (const int card : simulated) SetInputs(card, inputs);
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
  simulated.clear();
  int exitCode = kExitOk;
  StartFromFlag(out, simulator.value_or(kDefaultSimulator), simulator.has_value(), &exitCode);
  return exitCode;
}

int StartSimulation(Output& out, const merlox::common::SimulatorRequest& request) {
  simulated.clear();
  int exitCode = kExitOk;
  const std::string set = merlox::common::DescribeSimulatorVariable(request.value);
  if (!LoadSimulator(out, set, &exitCode)) return exitCode;
  if (request.InProcess()) {
    StartOwn(out, set, &exitCode);
    return exitCode;
  }
  const uint32_t status = UseShared(request.value);
  if (status != 0)
    return out.Usage(merlox::common::SimulatorVariableProblem(request.value, status));
  out.Note("simulated cards: the shared simulator \"" + request.value + "\" (" + set + ")");
  return exitCode;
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
