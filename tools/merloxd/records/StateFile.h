// The guard's state file, so that after a restart anyone can tell how the last run
// ended: a small file, replaced whole on every write so that a crash never leaves
// half of one, with the one before kept as a backup. It is never a reason not to
// guard: a state file that cannot be read or written is reported and the guard goes
// on. (The decisions themselves go to the journal, Journal.h.)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/Units.h"

namespace merloxd {

// Wall-clock times are seconds since 1970 (UTC): they must mean the same after a
// restart, which a steady clock's do not.

// One action the guard took (a reset or a restart of Windows), for one check.
struct ActionTaken {
  std::string action;  // "reset" or "reboot"
  std::string check;   // the check it acted on
  int64_t at = 0;
  std::string why;
};

// What the guard did over every run on this machine: the run a reset ends cannot
// count it, so the counts go from each state file to the next. An action counts when
// the guard takes it (a reset taken back by a pause included), as it does for the run.
// A fire drill: the guard armed the card with a short timeout and stopped feeding it,
// so that the card resets the host. The run after it records whether it did.
struct DrillVerdict {
  bool passed = false;
  std::string what;  // "the card reset the host 30 s after the last feed", or why not
};
struct Drill {
  int64_t started = 0;  // the drill's arming, its last feed: the card counts from it
  int64_t timeoutSeconds = 0;
  // Known already when the drill itself could tell (simulated cards, or a host still
  // running long after the card's timeout); else the next start judges.
  std::optional<DrillVerdict> verdict;
};

// The run ended by handing the card to the next merloxd (an upgrade): left armed at
// the upgrade timeout, fed as it ended. The next start takes it over; one that comes
// later than the timeout comes after the card reset the host.
struct Handover {
  int64_t at = 0;  // the last feed, when the card began counting
  int64_t timeoutSeconds = 0;
};

struct Lifetime {
  struct Count {
    uint64_t times = 0;
    int64_t last = 0;  // when it was last taken
  };
  std::map<std::pair<std::string, std::string>, Count> actions;  // by action, then check
  std::optional<ActionTaken> lastAction;
  uint64_t safeModeEntries = 0;  // runs that began in safe mode
  uint64_t tamperings = 0;       // the watchdog found stopped or changed by another program
  uint64_t drillsPassed = 0;
  uint64_t drillsFailed = 0;
  std::optional<int64_t> lastDrillPassed;  // when the last drill that passed began
  // The last drill, passed or not, with its verdict in words.
  struct LastDrill {
    int64_t started = 0;
    bool passed = false;
    std::string what;
  };
  std::optional<LastDrill> lastDrill;

  void CountAction(const ActionTaken& taken);
};

// The lifetime counts as JSON, each moment written by `time` (the state file keeps
// seconds since 1970; the status shows ISO times).
nlohmann::json LifetimeJson(const Lifetime& lifetime,
                            const std::function<nlohmann::json(int64_t)>& time);

// The entries that say what became of the machine (the guard started, acted, took a
// reset back, began in safe mode, found the watchdog tampered with, ran a drill),
// each kind's last few as the journal wrote them. The journal is bounded and any
// client may make the guard write to it; these are kept here, where nothing a client
// sends rotates them out.
using Milestones = std::map<std::string, std::vector<nlohmann::json>>;
inline constexpr size_t kMilestonesKept = 5;  // of each kind
bool IsMilestone(const std::string& event);
// Adds `entry` to its kind's list, dropping the oldest past kMilestonesKept.
void KeepMilestone(Milestones& milestones, const std::string& event, nlohmann::json entry);

struct GuardState {
  bool armed = false;
  std::optional<int64_t> lastFeed;
  std::optional<std::string> acted;  // why the guard acted, when it did
  // The last decision ("feed: every check healthy"): after a reset that the guard did
  // not ask for, the last thing it knew.
  std::optional<std::string> lastDecision;
  bool cleanStop = false;
  int64_t started = 0;  // when the run began
  // When earlier runs began that ended badly: the guard acted, or it was armed and
  // never stopped cleanly. The boot-loop rule counts them.
  std::vector<int64_t> badRuns;
  Lifetime lifetime;
  // The run was a fire drill: meant to end with the card resetting the host, so it
  // never counts as a run that ended badly.
  std::optional<Drill> drill;
  std::optional<Handover> handover;
  Milestones milestones;
};

struct LoadedState {
  std::optional<GuardState> state;  // none: no file, the first run
  // Why the file could not be used, when it could not. The state is then the
  // conservative guess: the backup's history (or none) with the run that wrote the
  // file counted as one that ended badly, so that a damaged file never hides a boot
  // loop.
  std::string problem;
};

// The state file, or when it is missing or damaged its backup (PATH.1, the state
// before the last write).
LoadedState LoadState(const std::string& path, int64_t now);
// Writes the file whole under another name, flushed to the disk, keeps the one it
// replaces as PATH.1, puts it in place and syncs the folder; "" or what failed.
std::string SaveState(const std::string& path, const GuardState& state);

// How the previous run ended, in a sentence for the log.
std::string DescribePreviousRun(const std::optional<GuardState>& previous);

// The runs that ended badly within the window before now, the previous run
// included when it ended badly; for the next state file.
std::vector<int64_t> BadRunsWithin(const std::optional<GuardState>& previous, int64_t now,
                                   Milliseconds window);

}  // namespace merloxd
