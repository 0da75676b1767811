// How the guard stands right now, as the guard loop publishes it after every step: what
// `merloxctl guard status`, the metrics and the status page show. A copy, so that
// whoever reads it never holds up the feeding. Wall-clock times are milliseconds
// since 1970 (UTC), since a reader in another process cannot use a steady clock's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Clock.h"
#include "config/Units.h"
#include "notify/NoticeCounts.h"
#include "records/StateFile.h"

namespace merloxd {

struct CheckStatus {
  std::string name;
  std::string type;  // as the configuration writes it: "disk", "heartbeat"
  bool healthy = true;
  // "healthy", "failing", or "unknown": a check of a card that is not there cannot
  // say, and that neither counts as a failure nor as health.
  std::string state = "healthy";
  std::optional<int64_t> failingSince;  // when the current run of failures began
  uint64_t failures = 0;                // failed results since the guard started
  std::string detail;                   // the last result, in words
  // Its failure is acted on (on_failure = "act"); false: it is only reported ("alert").
  bool acts = true;
};

// How late the feeds came against their schedule, over the last ones (at most
// kLatenessSamples): what the feeding thread's priority is for. Milliseconds.
struct FeedLateness {
  size_t samples = 0;
  double p50 = 0, p99 = 0, max = 0;
  double last = 0;   // the latest feed's
  double worst = 0;  // the worst since the guard started, beyond the kept ones
};

// What the guard did when it acted: the run's last word, shown until it ends.
struct ActedStatus {
  std::string action;  // "reset" or "reboot"
  std::string why;
  int64_t at = 0;  // milliseconds since 1970
};

// How long something the guard serves (its monitoring endpoint) went unserved in this
// run, on the steady clock: setting the wall clock makes no spell longer or shorter.
struct Unserved {
  using TimePoint = std::chrono::steady_clock::time_point;
  Milliseconds over{0};            // the spells that ended
  std::optional<TimePoint> since;  // when the current one began
  // A spell begins (unserved) or ends; nothing when it has already.
  void Mark(bool unserved, TimePoint now);
  Milliseconds Total(TimePoint now) const;
};

struct GuardStatus {
  std::string card;                // the card as configured, in words
  int32_t cardNumber = -1;         // while it is there
  std::optional<uint64_t> serial;  // the card's serial number, once it was found
  bool cardPresent = false;
  // The watchdog runs, as read back from the card at the last step (not what the
  // guard asked for: another program may have stopped it).
  bool armed = false;
  // The guard feeds the card at every step now: false before it is armed, in a dry
  // run, and once it has acted.
  bool feeding = false;
  // While armed: when the card resets the host unless it is fed again (milliseconds
  // since 1970).
  std::optional<int64_t> resetDeadline;
  std::optional<ActedStatus> acted;
  uint64_t tampered = 0;  // times the watchdog was found stopped or changed by another program
  // Times the watchdog ran out after the guard acted while this host still ran: the
  // card did not reset it.
  uint64_t ranOut = 0;
  // In a rehearsal with simulated cards: times the watchdog ran out after the guard
  // acted and the simulated card reset the simulated host, as it was meant to.
  uint64_t simulatedResets = 0;
  uint64_t recordsDropped = 0;  // journal and log entries dropped because storage stalled
  NoticeCounts notices;         // sent, failed after their retries, dropped from a full queue
  // "" while the control channel serves; else why the guard has not got it (another
  // program holds its name): it guards all the same and tries again every interval.
  std::string controlProblem;
  // The same for the monitoring endpoint: "" while it serves, else why the guard has
  // not got its [http] port (another program listens on it). Whatever answered there
  // meanwhile was not the guard.
  std::string monitoringProblem;
  Milliseconds monitoringUnserved{0};  // how long it went unserved in this run, so far
  bool dryRun = false;
  Milliseconds timeout{0};
  // How often the guard feeds. A feed is due at its beat, interval after the one
  // before: one later than timeout - interval after its beat (the one before on
  // its beat) comes when the card has reset the host already.
  Milliseconds interval{0};
  uint64_t feeds = 0;
  std::optional<int64_t> lastFeed;
  FeedLateness lateness;
  bool paused = false;
  std::optional<int64_t> pausedUntil;
  std::string pauseReason;
  bool safeMode = false;
  bool previousRunClean = true;  // the run before this one stopped cleanly (or there was none)
  std::string decision;          // the last decision's reason: "all healthy", "paused"
  std::map<std::string, uint64_t> actions;  // "repair", "reset", "reboot": how often
  Lifetime lifetime;                        // what the guard did over every run on this machine
  std::vector<CheckStatus> checks;
};

nlohmann::json StatusJson(const GuardStatus& status);

// A serial number as every output writes it: 0x0000004D584F0001.
std::string SerialText(uint64_t serial);

// Milliseconds since 1970, now.
using merlox::common::UnixMillisecondsNow;

}  // namespace merloxd
