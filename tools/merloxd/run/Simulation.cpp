#include "run/Simulation.h"

namespace merloxd {

using merlox::tools::SimulatorChoice;

SimulatorChoice SimulateChoice(const std::string& sharedName) {
  return sharedName.empty() ? SimulatorChoice::InProcess() : SimulatorChoice::Shared(sharedName);
}

merlox::tools::SimulatorStart StartSimulation(const SimulatorChoice& choice) {
  return merlox::tools::StartSimulator(choice, "merloxd");
}

}  // namespace merloxd
