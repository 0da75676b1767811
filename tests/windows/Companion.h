// MERLOXSIM.dll as an application's test suite loads it: from beside the test
// program, its functions resolved by name, the same way MERLOX.dll is. Its
// simulator is its own, not the one the test program links.
#pragma once

#include <windows.h>

#include <string>

#include "MerloxDll.h"
#include "merloxsim.h"

namespace merlox::test {

// The companion's functions, resolved by name as an application would.
class Companion : public LoadedDll {
 public:
  // Each pointer starts null and is set only by Resolve in the private constructor, found by
  // export name. Its type comes from the declaration in merloxsim.h, so a changed signature there
  // changes the type here.
  decltype(&::MERLOXSIM_Attach) Attach = nullptr;
  decltype(&::MERLOXSIM_Detach) Detach = nullptr;
  decltype(&::MERLOXSIM_UseSharedSimulator) UseSharedSimulator = nullptr;
  decltype(&::MERLOXSIM_UseInProcessSimulator) UseInProcessSimulator = nullptr;
  decltype(&::MERLOXSIM_Reset) Reset = nullptr;
  decltype(&::MERLOXSIM_Plug) Plug = nullptr;
  decltype(&::MERLOXSIM_Unplug) Unplug = nullptr;
  decltype(&::MERLOXSIM_SetInputs) SetInputs = nullptr;
  decltype(&::MERLOXSIM_GetWatchdog) GetWatchdog = nullptr;
  decltype(&::MERLOXSIM_ExpireWatchdog) ExpireWatchdog = nullptr;
  decltype(&::MERLOXSIM_RequestCount) RequestCount = nullptr;
  decltype(&::MERLOXSIM_GetRequest) GetRequest = nullptr;
  decltype(&::MERLOXSIM_ViolationCount) ViolationCount = nullptr;
  decltype(&::MERLOXSIM_ShutdownCount) ShutdownCount = nullptr;
  decltype(&::MERLOXSIM_GetShutdown) GetShutdown = nullptr;
  decltype(&::MERLOXSIM_WaitForShutdowns) WaitForShutdowns = nullptr;
  decltype(&::MERLOXSIM_AdvanceClock) AdvanceClock = nullptr;
  decltype(&::MERLOXSIM_FailRequest) FailRequest = nullptr;
  decltype(&::MERLOXSIM_VanishAtRequest) VanishAtRequest = nullptr;
  decltype(&::MERLOXSIM_SetVanishedError) SetVanishedError = nullptr;
  decltype(&::MERLOXSIM_GetCardState) GetCardState = nullptr;
  decltype(&::MERLOXSIM_WaitForPendingReads) WaitForPendingReads = nullptr;

  // The function-local static builds one companion on the first call, so the DLL is loaded and its
  // names resolved once per process. Every test therefore shares one module and one simulator
  // state, which is why CompanionTest resets the simulator in set-up.
  static const Companion& Get() {
    static const Companion companion;
    return companion;
  }

 private:
  // The constructor is private, so Get is the only way to obtain the companion. Each Resolve pairs
  // a member with the export of the same name: a function added to merloxsim.h needs both a member
  // above and a line here.
  Companion() : LoadedDll(L"MERLOXSIM.dll", "MERLOXSIM.dll") {
    Resolve(Attach, "MERLOXSIM_Attach");
    Resolve(Detach, "MERLOXSIM_Detach");
    Resolve(UseSharedSimulator, "MERLOXSIM_UseSharedSimulator");
    Resolve(UseInProcessSimulator, "MERLOXSIM_UseInProcessSimulator");
    Resolve(Reset, "MERLOXSIM_Reset");
    Resolve(Plug, "MERLOXSIM_Plug");
    Resolve(Unplug, "MERLOXSIM_Unplug");
    Resolve(SetInputs, "MERLOXSIM_SetInputs");
    Resolve(GetWatchdog, "MERLOXSIM_GetWatchdog");
    Resolve(ExpireWatchdog, "MERLOXSIM_ExpireWatchdog");
    Resolve(RequestCount, "MERLOXSIM_RequestCount");
    Resolve(GetRequest, "MERLOXSIM_GetRequest");
    Resolve(ViolationCount, "MERLOXSIM_ViolationCount");
    Resolve(ShutdownCount, "MERLOXSIM_ShutdownCount");
    Resolve(GetShutdown, "MERLOXSIM_GetShutdown");
    Resolve(WaitForShutdowns, "MERLOXSIM_WaitForShutdowns");
    Resolve(AdvanceClock, "MERLOXSIM_AdvanceClock");
    Resolve(FailRequest, "MERLOXSIM_FailRequest");
    Resolve(VanishAtRequest, "MERLOXSIM_VanishAtRequest");
    Resolve(SetVanishedError, "MERLOXSIM_SetVanishedError");
    Resolve(GetCardState, "MERLOXSIM_GetCardState");
    Resolve(WaitForPendingReads, "MERLOXSIM_WaitForPendingReads");
  }
};

}  // namespace merlox::test
