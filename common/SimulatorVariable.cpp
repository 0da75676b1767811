/*
 * Reads the simulator variable from the environment and turns its value into text for messages:
 * DescribeSimulatorVariable shows the setting, quoted unless every character could belong to a
 * simulator's name, and SimulatorVariableProblem builds each explanation of a failed attempt on
 * that description.
 */
#include "SimulatorVariable.h"

#include <algorithm>
#include <cstdlib>

namespace merlox::common {
namespace {

bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<SimulatorRequest> SimulatorVariable() {
  const char* value = std::getenv(kSimulatorVariable);
  // An empty value counts as unset, so it selects the real cards just as no variable does.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return SimulatorRequest{value};
}

std::string DescribeSimulatorVariable(const std::string& value) {
  // Example: "lab-2" stays bare as MERLOX_SIMULATOR=lab-2, while "my sim" is quoted because of the
  // space; an empty value passes all_of and shows bare.
  const bool plain = std::all_of(value.begin(), value.end(), NameCharacter);
  return std::string(kSimulatorVariable) + "=" + (plain ? value : "\"" + value + "\"");
}

std::string SimulatorVariableProblem(const std::string& value, uint32_t status) {
  const std::string set = DescribeSimulatorVariable(value);
  if (status == 87) {
    return set +
           " names no simulator: set it to 1 for simulated cards in this process, or to the "
           "name of a shared simulator (1 to 64 letters, digits, '-' or '_')";
  }
  if (status == 2) {
    return set + ", but no shared simulator named \"" + value +
           "\" runs: start one with merloxsim serve --name " + value + ", or unset " +
           kSimulatorVariable + " for the real cards";
  }
  return set + ", but the shared simulator \"" + value + "\" cannot be used (error " +
         std::to_string(status) + ")";
}

}  // namespace merlox::common
