// Reads a guard configuration (TOML) and checks every value before anything is
// armed. A configuration that is wrong in any way is refused as a whole, with the
// file, line and column of what is wrong: a guard that half understood its
// configuration would guard something else than what its administrator meant.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/GuardConfig.h"

namespace merloxd {

class ConfigError : public std::runtime_error {
 public:
  // where: "guard.toml:12:5", or the file alone when no place in it applies.
  ConfigError(const std::string& where, const std::string& message)
      : std::runtime_error(where + ": " + message) {}
};

GuardConfig LoadConfig(const std::string& path);

// A check's grace when neither it nor [watchdog] sets one: long enough for one failed
// answer to be followed by a healthy one before the guard judges (twice the check's
// interval and timeout, and the guard's interval for the step that sees it), so that
// one unlucky answer never resets a healthy machine.
Milliseconds DefaultGrace(const CheckSettings& check, const WatchdogSettings& watchdog);

// What the guard accepts but may reset a healthy machine for, in sentences for
// `merloxd check`: a grace too short to let one failed answer pass, no startup grace
// with heartbeat checks, the boot-loop guard switched off.
std::vector<std::string> RiskyChoices(const GuardConfig& config);
// The same for a text already in memory; name stands for the file in messages.
GuardConfig ParseConfig(std::string_view text, const std::string& name);

}  // namespace merloxd
