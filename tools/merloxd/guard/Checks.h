// The checks of the guard: each looks at one thing once and says whether it is
// healthy, and if not, why. A check may block (a command, a connection); the guard loop
// runs each on a thread of its own and counts one that does not answer in time as
// failed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/GuardConfig.h"
#include "guard/Heartbeats.h"
#include "platform/Probes.h"

namespace merloxd {

struct CheckResult {
  bool healthy = false;
  std::string detail;  // "45.2 C, above 45 C", "exit code 1"
  // It could not tell: the card it reads is not there. The card's absence is its own
  // state, reported as such; it is no failure of what the check watches.
  bool unknown = false;
  // Its application declared itself failed (a heartbeat's trigger): a failure that
  // needs no grace to be believed.
  bool declaredFailed = false;
};

class Check {
 public:
  virtual ~Check() = default;
  virtual CheckResult Run() = 0;
};

// The card number a configured card name stands for now: a serial number is looked
// up afresh every time, since a card plugged in again gets another number. A
// negative number when no open card has it.
using CardLocator = std::function<int32_t(const CardName&)>;
// The locator the guard uses: the library's own look-up, nothing else, so that a
// check's thread that outlives its guard (stuck at a stop) may still call it.
int32_t LocateCard(const CardName& card);

// A check of the configured type. A heartbeat check reads what applications sent to
// the register; without one (a check run once, for commissioning) it has none. A
// command check's command is killed when `stop` is abandoned.
std::unique_ptr<Check> MakeCheck(const CheckSettings& settings, const CardLocator& locate,
                                 Heartbeats* heartbeats = nullptr,
                                 const CommandStop* stop = nullptr);

}  // namespace merloxd
