// merloxd --simulate: the guard against simulated cards instead of the driver, to
// rehearse a configuration. --simulate=NAME uses the shared simulator of that name
// (merloxsim serve), whose cards other programs see too; --simulate alone plugs the
// cards a rehearsal starts with into this process, those merloxsim serve and
// merloxctl --simulate start with: two cards, serial numbers 0x0000004D584F0001 and
// 0x0000004D584F0002, with the simulator's room readings (22.5 C, 45 %). A
// configuration rehearsed either way so finds the same card. Without --simulate,
// MERLOX_SIMULATOR chooses the same way (SimulatorVariable.h): 1 for the cards in
// this process, NAME for a shared simulator. merloxctl starts its cards the same way
// (StartSimulator.h).
#pragma once

#include <string>

#include "StartSimulator.h"

namespace merloxd {

// The cards of --simulate: those of the shared simulator sharedName, which must run,
// or ("") the rehearsal's in this process.
merlox::tools::SimulatorChoice SimulateChoice(const std::string& sharedName);

// Brings the chosen cards up: a problem (merloxd prints it after "merloxd: "), or the
// note that says which cards the guard uses.
merlox::tools::SimulatorStart StartSimulation(const merlox::tools::SimulatorChoice& choice);

// What to try when the guard's card is not there, as merloxd check and drill say it:
// which cards were looked at and how to list them. simulated: the cards of --simulate
// or MERLOX_SIMULATOR, those of the shared simulator `shared`, or ("") the rehearsal's
// in this process. serviceSimulator: the shared simulator the installed service
// rehearses with (Windows), "" for none.
std::string MissingCardAdvice(bool simulated, const std::string& shared,
                              const std::string& serviceSimulator);

}  // namespace merloxd
