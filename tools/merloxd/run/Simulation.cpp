/*
 * Maps the --simulate name to a simulator choice and starts it under the program name merloxd. It
 * also builds the advice printed when the guard's card is missing, which depends on whether cards
 * were simulated, which simulator was used, and the platform.
 */
#include "run/Simulation.h"

namespace merloxd {

using merlox::tools::SimulatorChoice;

SimulatorChoice SimulateChoice(const std::string& sharedName) {
  return sharedName.empty() ? SimulatorChoice::InProcess() : SimulatorChoice::Shared(sharedName);
}

merlox::tools::SimulatorStart StartSimulation(const SimulatorChoice& choice) {
  return merlox::tools::StartSimulator(choice, "merloxd");
}

std::string MissingCardAdvice(bool simulated, const std::string& shared,
                              const std::string& serviceSimulator) {
  // Simulated with no shared name: the cards plugged into this process.
  if (simulated && shared.empty()) {
    return "it was looked for among the rehearsal's simulated cards in this process (serial "
           "numbers 0x0000004D584F0001 and 0x0000004D584F0002); merloxctl --simulate list "
           "lists them";
  }
  if (simulated) {
    return "it was looked for among the cards of the shared simulator \"" + shared +
           "\"; merloxctl --simulator " + shared + " list lists them";
  }
  // Real cards were searched, but the installed service names a shared simulator: point to that
  // one instead.
  if (!serviceSimulator.empty()) {
    return "the installed service rehearses with the shared simulator \"" + serviceSimulator +
           "\": run this again with --simulate=" + serviceSimulator + "; merloxctl --simulator " +
           serviceSimulator + " list lists its cards";
  }
#if defined(_WIN32)
  // Without any simulator, this branch's advice is about a physical card and its driver.
  return "is the card plugged in, and its driver installed? merloxctl list lists the cards this "
         "machine sees; to rehearse without a card, add --simulate";
#else
  return "on Linux there are only simulated cards: add --simulate for the rehearsal's, or "
         "--simulate=NAME for those of merloxsim serve --name NAME; merloxctl --simulate list "
         "lists the rehearsal's";
#endif
}

}  // namespace merloxd
