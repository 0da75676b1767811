// The one start-up of simulated cards for merloxctl and merloxd, whether --simulate
// or MERLOX_SIMULATOR asked for them: a shared simulator (merloxsim serve) of a name,
// or the cards a rehearsal starts with plugged in in this process, those merloxsim
// serve starts with. It speaks to the simulator only through its C interface
// (merloxsim.h): linked in on the host, from MERLOXSIM.dll beside the program on
// Windows, which points the loaded MERLOX.dll at itself or at the shared simulator's
// pipe. It lives with the tools, not in common/, because the simulator is built on
// common/: common/ calling into it would make the layers a circle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SimulatorVariable.h"

namespace merlox::tools {

// How many cards a rehearsal in this process plugs, and the words that say so.
constexpr unsigned kRehearsalCards = 2;
constexpr const char* kRehearsalCardsInWords = "two in this process";

// Which simulated cards a program asked for.
struct SimulatorChoice {
  enum class Cards {
    kInProcess,            // the rehearsal's cards in this process
    kShared,               // the shared simulator `name`, which must run
    kSharedElseInProcess,  // the shared simulator `name` when it runs, else in this process
  };
  Cards cards = Cards::kInProcess;
  std::string name;      // the shared simulator's
  std::string variable;  // "MERLOX_SIMULATOR=VALUE" when the variable chose, else ""

  static SimulatorChoice InProcess() { return {}; }
  static SimulatorChoice Shared(const std::string& name) { return {Cards::kShared, name, ""}; }
  static SimulatorChoice SharedElseInProcess(const std::string& name) {
    return {Cards::kSharedElseInProcess, name, ""};
  }
  // "1", the cards of this process; any other value, the shared simulator so named.
  static SimulatorChoice FromVariable(const common::SimulatorRequest& request);
};

// What came up, or why nothing did.
struct SimulatorStart {
  std::string problem;        // "" once the cards are there, else why not
  uint32_t sharedStatus = 0;  // the shared simulator's refusal, when that is the problem
  std::string where;          // "two in this process", "the shared simulator \"NAME\""
  std::string why;            // what chose them, for the note: the variable, or a fallback
  std::vector<int> cards;     // the simulator's ids of the cards plugged in here

  // "simulated cards: WHERE (WHY)", what a program says before it uses them.
  std::string Note() const;
};

// Brings the chosen cards up. program ("merloxctl") says where MERLOXSIM.dll is
// looked for. A problem the variable caused names it; a shared simulator that the
// command line named and that does not answer is said as "no shared simulator
// \"NAME\" runs (...)", with its status for a program that words it its own way.
SimulatorStart StartSimulator(const SimulatorChoice& choice, const std::string& program);

// The simulated cards of this process, after StartSimulator: their inputs, and the
// simulator's clock that their timestamps count. A status as merloxsim.h's.
uint32_t SetSimulatedInputs(int card, uint8_t inputs);
uint32_t AdvanceSimulatedClock(uint64_t milliseconds);

}  // namespace merlox::tools
