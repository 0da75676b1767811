// The fire drill: proves once, on the real machine, that the card resets it. The drill
// writes itself into the state file, arms the card with a short timeout and stops
// feeding it; the card resets the host. The guard's next start finds the drill in the
// state file and records whether it passed: whether the machine restarted when the
// card's timeout ran out after the drill's arming, no earlier (someone else restarted
// it) and not much later (the card did not; the machine was restarted by hand).
//
// With simulated cards nothing restarts: the drill waits for the simulated card to
// say it reset the host, and writes that as the verdict the next start records.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "config/GuardConfig.h"
#include "records/StateFile.h"

namespace merloxd {

struct DrillSettings {
  Milliseconds timeout{30000};
  bool simulated = false;   // the cards are simulated: nothing restarts
  // How long after the card's timeout a host still running means the card did not
  // reset it.
  Milliseconds patience{60000};
  std::string whenMissing = "";  // what to try when the guard's card is not there
};

// The drill's shortest and longest timeouts: long enough for the card to be armed and
// the drill to be written, short enough that nobody mistakes it for guarding.
constexpr Milliseconds kShortestDrill{5000};
constexpr Milliseconds kLongestDrill{600000};

// What the drill is about to do, in words, for the operator to confirm.
std::string DescribeDrill(const GuardConfig& config, const DrillSettings& settings);

// Runs the drill: 0 once the card is left to reset the host (with simulated cards, once
// it says it did), 1 when the drill could not start or the host outlived the card's
// timeout, 2 when the state directory is another guard's.
int RunDrill(const GuardConfig& config, const std::string& stateDir, const DrillSettings& settings,
             std::ostream& out);

// Judged at the start after a drill that could not judge itself: `bootTime` is when this
// system started (seconds since 1970).
DrillVerdict JudgeDrill(const Drill& drill, int64_t bootTime);

}  // namespace merloxd
