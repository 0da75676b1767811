// MERLOX_SIMULATOR points an unchanged program at simulated cards, read by the tools
// as the language bindings read it: unset or empty, the real cards; "1", cards
// simulated in the program's own process; any other value, the shared simulator
// (merloxsim serve) of that name, which must run. A choice on the command line wins
// over the variable. The library itself reads no environment: each program decides
// for itself, and says which cards it uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace merlox::common {

constexpr const char* kSimulatorVariable = "MERLOX_SIMULATOR";

struct SimulatorRequest {
  std::string value;  // as set
  bool InProcess() const { return value == "1"; }
};

// The variable's request, or nothing when it is unset or empty.
std::optional<SimulatorRequest> SimulatorVariable();

// "MERLOX_SIMULATOR=VALUE", quoted when the value holds anything but the characters
// of a simulator's name, so that a message shows exactly what was set.
std::string DescribeSimulatorVariable(const std::string& value);

// Why the shared simulator the variable names cannot be used, from the status of
// the attempt: 87 no simulator name, 2 none of that name runs, or another error.
std::string SimulatorVariableProblem(const std::string& value, uint32_t status);

}  // namespace merlox::common
