// merloxd --simulate: the guard against simulated cards instead of the driver, to
// rehearse a configuration. --simulate=NAME uses the shared simulator of that name
// (merloxsim serve), whose cards other programs see too; --simulate alone plugs the
// cards a rehearsal starts with into this process, those merloxsim serve and
// merloxctl --simulate start with: two cards, serial numbers 0x0000004D584F0001 and
// 0x0000004D584F0002, with the simulator's room readings (22.5 C, 45 %). A
// configuration rehearsed either way so finds the same card. Without --simulate,
// MERLOX_SIMULATOR chooses the same way (SimulatorVariable.h): 1 for the cards in
// this process, NAME for a shared simulator.
#pragma once

#include <optional>
#include <string>

#include "SimulatorVariable.h"

namespace merloxd {

// How many cards --simulate alone plugs, and the words that say so.
constexpr unsigned kInProcessCards = 2;
constexpr const char* kInProcessCardsInWords = "two in this process";

// "" once the cards are there, or why not.
std::string StartSimulation(const std::string& sharedName);
// The cards MERLOX_SIMULATOR asks for: "" once they are there, or why not, naming
// the variable.
std::string StartSimulation(const merlox::common::SimulatorRequest& request);

}  // namespace merloxd
