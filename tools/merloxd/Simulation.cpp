/*
 * Starts simulated cards for the guard, either inside this process or by pointing at a named
 * shared simulator, and turns each outcome into "" or a sentence saying why not. The build picks
 * the backend. With the simulator linked in, calls go straight to its driver. On Windows without
 * it, MERLOXSIM.dll is loaded from beside the executable and its exports are looked up by name.
 * Elsewhere both ways refuse. UseShared signals "could not even ask" with std::nullopt plus a
 * problem text, and otherwise returns the simulator's status, which Explain or the variable's own
 * wording turns into text.
 */
#include "Simulation.h"

#include <cstdint>

#if defined(MERLOX_WITH_SIMULATOR)
#include "SimDriver.h"
#include "SimHostSeam.h"
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace merloxd {
namespace {

// "" for a shared simulator reached, else why not.
std::string Explain(const std::string& name, uint32_t status) {
  // Status 0 means the simulator was reached. Status 2 gets a hint naming the command that starts
  // one. Any other status is quoted as an error number.
  if (status == 0) return "";
  return status == 2 ? "no shared simulator \"" + name + "\" runs (merloxsim serve --name " + name +
                           " starts one)"
                     : "the shared simulator \"" + name + "\" cannot be used (error " +
                           std::to_string(status) + ")";
}

#if defined(MERLOX_WITH_SIMULATOR)
// The linked-in simulator always yields a status, never std::nullopt, so the problem out-parameter
// is left untouched.
std::optional<uint32_t> UseShared(const std::string& name, std::string*) {
  return merlox::sim::UseSharedSimulator(name);
}

// The rehearsal's cards, through the one function that plugs them wherever they are
// started for a person.
static_assert(kInProcessCards == merlox::sim::Driver::kRehearsalCards,
              "--simulate alone plugs what merloxsim serve starts with");
// Plugging into the linked-in driver reports nothing back, so this always answers "".
std::string InProcess() {
  merlox::sim::Driver::Instance().PlugRehearsalCards();
  return "";
}
#elif defined(_WIN32)
template <class F>
bool Find(HMODULE module, const char* name, F& function) {
  // The cast through void* turns GetProcAddress's generic procedure pointer into the typed pointer
  // F. F is null when the export is absent.
  function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return function != nullptr;
}

// MERLOXSIM.dll, from beside merloxd.exe, points the loaded MERLOX.dll at itself or,
// for a shared simulator, at that simulator's pipe.
HMODULE Companion(std::string* problem) {
  // On failure the problem is set and the null handle returned, for each caller to test before
  // going on.
  HMODULE module = LoadLibraryA("MERLOXSIM.dll");
  if (module == nullptr) *problem = "simulated cards need MERLOXSIM.dll beside merloxd.exe";
  return module;
}

std::optional<uint32_t> UseShared(const std::string& name, std::string* problem) {
  const HMODULE module = Companion(problem);
  if (module == nullptr) return std::nullopt;
  uint32_t(__stdcall * useShared)(const char*) = nullptr;
  if (!Find(module, "MERLOXSIM_UseSharedSimulator", useShared)) {
    *problem = "MERLOXSIM.dll lacks MERLOXSIM_UseSharedSimulator";
    return std::nullopt;
  }
  // Only reached once the export was found, so the std::optional always holds the simulator's own
  // status here.
  return useShared(name.c_str());
}

// The rehearsal's cards, those merloxsim serve starts with, plugged by MERLOXSIM.dll.
std::string InProcess() {
  std::string problem;
  const HMODULE module = Companion(&problem);
  if (module == nullptr) return problem;
  uint32_t(__stdcall * attach)(void*) = nullptr;
  uint32_t(__stdcall * plugRehearsalCards)(uint32_t, int32_t*) = nullptr;
  if (!Find(module, "MERLOXSIM_Attach", attach) ||
      !Find(module, "MERLOXSIM_PlugRehearsalCards", plugRehearsalCards)) {
    return "MERLOXSIM.dll lacks a function --simulate needs";
  }
  // The companion is pointed at the MERLOX.dll this process already has loaded; GetModuleHandleA
  // never loads it.
  uint32_t status = attach(GetModuleHandleA("MERLOX.dll"));
  if (status != 0) {
    return "MERLOXSIM.dll could not attach to MERLOX.dll (error " + std::to_string(status) + ")";
  }
  // Only reached after a successful attach. The count is the same kInProcessCards that the linked
  // build checks against the driver with its static_assert.
  status = plugRehearsalCards(kInProcessCards, nullptr);
  if (status != 0) {
    return "MERLOXSIM.dll could not plug the simulated cards (error " + std::to_string(status) +
           ")";
  }
  return "";
}
#else
// Builds without any simulator refuse both ways with the same words.
std::optional<uint32_t> UseShared(const std::string&, std::string* problem) {
  *problem = "this build has no simulator";
  return std::nullopt;
}
std::string InProcess() { return "this build has no simulator"; }
#endif

// A failure to reach the simulator gives the problem text; a status, zero or not, goes through
// Explain.
std::string Shared(const std::string& name) {
  std::string problem;
  const std::optional<uint32_t> status = UseShared(name, &problem);
  return status ? Explain(name, *status) : problem;
}

}  // namespace

std::string StartSimulation(const std::string& sharedName) {
  // An empty name means the cards inside this process; any other name is a shared simulator.
  return sharedName.empty() ? InProcess() : Shared(sharedName);
}

std::string StartSimulation(const merlox::common::SimulatorRequest& request) {
  // The variable's description prefixes every failure, so the message says where the request came
  // from.
  const std::string set = merlox::common::DescribeSimulatorVariable(request.value);
  std::string problem;
  if (request.InProcess()) {
    problem = InProcess();
    return problem.empty() ? "" : set + ": " + problem;
  }
  const std::optional<uint32_t> status = UseShared(request.value, &problem);
  if (!status) return set + ": " + problem;
  // A nonzero status is worded by SimulatorVariableProblem rather than Explain, so the advice fits
  // a variable rather than a command-line option.
  return *status == 0 ? "" : merlox::common::SimulatorVariableProblem(request.value, *status);
}

}  // namespace merloxd
