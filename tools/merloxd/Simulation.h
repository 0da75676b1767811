// merloxd --simulate: the guard against simulated cards instead of the driver, to
// rehearse a configuration. --simulate=NAME uses the shared simulator of that name
// (merloxsim serve), whose cards other programs see too; --simulate alone plugs one
// card into this process: serial number 0x0000004D584F0A01, with the simulator's
// room readings (22.5 C, 45 %). Without --simulate, MERLOX_SIMULATOR chooses the
// same way (SimulatorVariable.h): 1 for the card in this process, NAME for a shared
// simulator.
#pragma once

#include <optional>
#include <string>

#include "SimulatorVariable.h"

namespace merloxd {

constexpr unsigned long long kSimulatedSerial = 0x0000004D584F0A01ull;

// "" once the cards are there, or why not.
std::string StartSimulation(const std::string& sharedName);
// The cards MERLOX_SIMULATOR asks for: "" once they are there, or why not, naming
// the variable.
std::string StartSimulation(const merlox::tools::SimulatorRequest& request);

}  // namespace merloxd
