#include "StartSimulator.h"

#include "merloxsim.h"

#if defined(MERLOX_WITH_SIMULATOR)
#include "model/SimDriver.h"
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace merlox::tools {
namespace {

// The simulator's functions that the tools use, once it is loaded.
struct Simulator {
  decltype(&::MERLOXSIM_Attach) attach = nullptr;
  decltype(&::MERLOXSIM_UseSharedSimulator) useShared = nullptr;
  decltype(&::MERLOXSIM_PlugRehearsalCards) plugRehearsalCards = nullptr;
  decltype(&::MERLOXSIM_SetInputs) setInputs = nullptr;
  decltype(&::MERLOXSIM_AdvanceClock) advanceClock = nullptr;
};
// Set before any thread of the tools uses the cards, never after.
Simulator simulator;

#if defined(MERLOX_WITH_SIMULATOR)
static_assert(kRehearsalCards == merlox::sim::Driver::kRehearsalCards,
              "a rehearsal plugs what merloxsim serve starts with");

// Linked in: "" .
std::string Load(const std::string&) {
  simulator = {&::MERLOXSIM_Attach, &::MERLOXSIM_UseSharedSimulator,
               &::MERLOXSIM_PlugRehearsalCards, &::MERLOXSIM_SetInputs, &::MERLOXSIM_AdvanceClock};
  return "";
}
#elif defined(_WIN32)
// False, with the name in *missing, when the DLL lacks the function.
template <class F>
bool Find(HMODULE module, const char* name, F& function, std::string* missing) {
  function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (function == nullptr && missing->empty()) *missing = name;
  return function != nullptr;
}

// MERLOXSIM.dll from beside the program: "" once its functions are found, else why not.
std::string Load(const std::string& program) {
  const HMODULE module = LoadLibraryA("MERLOXSIM.dll");
  if (module == nullptr) return "simulated cards need MERLOXSIM.dll beside " + program + ".exe";
  Simulator found;
  std::string missing;
  Find(module, "MERLOXSIM_Attach", found.attach, &missing);
  Find(module, "MERLOXSIM_UseSharedSimulator", found.useShared, &missing);
  Find(module, "MERLOXSIM_PlugRehearsalCards", found.plugRehearsalCards, &missing);
  Find(module, "MERLOXSIM_SetInputs", found.setInputs, &missing);
  Find(module, "MERLOXSIM_AdvanceClock", found.advanceClock, &missing);
  if (!missing.empty()) return "MERLOXSIM.dll lacks " + missing;
  simulator = found;
  return "";
}
#else
std::string Load(const std::string&) { return "this build has no simulator"; }
#endif

std::string Error(const std::string& what, uint32_t status) {
  return what + " (error " + std::to_string(status) + ")";
}

// The rehearsal's cards in this process: "" once plugged, else why not.
std::string PlugInProcess(std::vector<int>* cards) {
  // The program imports MERLOX.dll, so it is loaded (null finds it); no call has
  // reached it yet. The host's library always uses the simulator.
  uint32_t status = simulator.attach(nullptr);
  if (status != 0) return Error("MERLOXSIM.dll could not attach to MERLOX.dll", status);
  std::vector<int32_t> plugged(kRehearsalCards);
  status = simulator.plugRehearsalCards(kRehearsalCards, plugged.data());
  if (status != 0) return Error("MERLOXSIM.dll could not plug the simulated cards", status);
  cards->assign(plugged.begin(), plugged.end());
  return "";
}

void StartInProcess(SimulatorStart* start) {
  start->problem = PlugInProcess(&start->cards);
  start->where = kRehearsalCardsInWords;
}

// Why the shared simulator the command line named cannot be used.
std::string SharedProblem(const std::string& name, uint32_t status) {
  if (status == MERLOXSIM_STATUS_NO_SIMULATOR) {
    return "no shared simulator \"" + name + "\" runs (merloxsim serve --name " + name +
           " starts one)";
  }
  return Error("the shared simulator \"" + name + "\" cannot be used", status);
}

void StartShared(const SimulatorChoice& choice, SimulatorStart* start) {
  const uint32_t status = simulator.useShared(choice.name.c_str());
  if (status == 0) {
    start->where = "the shared simulator \"" + choice.name + "\"";
  } else if (choice.cards == SimulatorChoice::Cards::kSharedElseInProcess) {
    StartInProcess(start);
    start->why = "no shared simulator \"" + choice.name + "\" runs";
  } else {
    start->sharedStatus = status;
    start->problem = choice.variable.empty()
                         ? SharedProblem(choice.name, status)
                         : common::SimulatorVariableProblem(choice.variable, status);
  }
}

}  // namespace

SimulatorChoice SimulatorChoice::FromVariable(const common::SimulatorRequest& request) {
  SimulatorChoice choice = request.InProcess() ? InProcess() : Shared(request.value);
  choice.variable = request.value;
  return choice;
}

std::string SimulatorStart::Note() const {
  return "simulated cards: " + where + (why.empty() ? "" : " (" + why + ")");
}

SimulatorStart StartSimulator(const SimulatorChoice& choice, const std::string& program) {
  SimulatorStart start;
  start.problem = Load(program);
  if (start.problem.empty()) {
    if (choice.cards == SimulatorChoice::Cards::kInProcess) {
      StartInProcess(&start);
    } else {
      StartShared(choice, &start);
    }
  }
  if (choice.variable.empty()) return start;
  const std::string set = common::DescribeSimulatorVariable(choice.variable);
  // A shared simulator's refusal already says what was set.
  if (!start.problem.empty() && start.sharedStatus == 0) start.problem = set + ": " + start.problem;
  start.why = set;
  return start;
}

uint32_t SetSimulatedInputs(int card, uint8_t inputs) {
  return simulator.setInputs ? simulator.setInputs(card, inputs) : MERLOXSIM_STATUS_NO_SIMULATOR;
}

uint32_t AdvanceSimulatedClock(uint64_t milliseconds) {
  return simulator.advanceClock ? simulator.advanceClock(milliseconds)
                                : MERLOXSIM_STATUS_NO_SIMULATOR;
}

}  // namespace merlox::tools
