// The guard's decision, every interval: feed the watchdog, run the repair, or act.
// It only judges: it is told the time and what each check last said, and keeps the
// little state the decision needs (how many repairs were tried, whether it acted,
// when judgement last had to wait). The guard loop does what it decides, so every rule
// here can be tested on its own with made-up times, down to every sequence of events
// a few steps deep (GuardPolicyExhaustiveTest).
//
// The rules it keeps:
// - A feed needs fresh evidence. A check whose last answer is older than its
//   interval + timeout is failing, since the moment that answer went stale.
// - A check failing past its grace (counted from the end of the startup grace or of
//   the last pause, for failures that began before) is repaired while repairs are
//   left, then acted on. A check within its grace is never acted on, unless its
//   application declared itself failed: then there is no grace to wait for.
// - After a repair, a pause or the card's return, judgement waits, but a bounded
//   time: each check failing then gets one chance to answer again, until its own
//   interval + timeout has passed. Never longer.
// - Decisions do not need the card: a repair or a restart happens without it.
// - A dry run keeps judging after each "would act".
// - Once stopped, it decides nothing more.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/Units.h"

namespace merloxd {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

enum class Health {
  kHealthy,
  kFailing,
  // It could not tell: a check of a card that is not there. Neither a failure that
  // counts toward the grace nor health; a card that vanishes is its own state.
  kUnknown,
};

// What one check last said, as the check runner sees it.
struct CheckState {
  std::string name;
  Milliseconds grace{0};
  // How old its last answer may be: its interval + its timeout. Older, and the
  // check is failing whatever that answer said.
  Milliseconds freshness{0};
  Health health = Health::kHealthy;
  TimePoint failingSince{};  // when the current run of failures began, while failing
  TimePoint lastResult{};    // when it last answered in time (or when it was first run)
  // Its application declared itself failed: past its grace and the startup grace at
  // once. A pause, safe mode and the wait after a repair still hold.
  bool declaredFailed = false;
};

enum class Verdict {
  kFeed,     // feed the watchdog
  kRepair,   // start the repair command, and feed while it runs
  kAct,      // the configured action: stop feeding, or restart Windows
  kStopped,  // the run is over: nothing more is fed, repaired or acted on
};

struct Decision {
  Verdict verdict = Verdict::kFeed;
  // Why, in a few words, for the journal: "all healthy", "paused", "disk failing
  // within its grace", "disk failing past its grace".
  std::string why;
  // The check the decision is about, when one is failing: the one failing longest.
  std::optional<std::string> check;
  TimePoint since{};
};

struct PolicySettings {
  TimePoint start;                        // when the run began
  Milliseconds startupGrace{0};           // failures before start + this do not count
  std::optional<unsigned> repairMaximum;  // repairs to try before acting; none: act at once
  bool dryRun = false;                    // acting is only said; judging goes on
};

// What the guard's surroundings are at one step.
struct Surroundings {
  bool paused = false;    // feed whatever the checks say
  bool safeMode = false;  // the same, and never act
  bool cardPresent = true;
};

class GuardPolicy {
 public:
  explicit GuardPolicy(const PolicySettings& settings)
      : settings_(settings), countFrom_(settings.start + settings.startupGrace) {}

  Decision Decide(TimePoint now, const std::vector<CheckState>& checks, const Surroundings& around);

  // The repair command the last kRepair started has ended (whatever its exit code):
  // the checks get one chance to answer again before they are judged.
  void RepairEnded(TimePoint when);
  // An operator paused the guard after it acted with a reset: it feeds again, and
  // judges afresh once the pause is over. Only a reset can be taken back: the card
  // is still the guard's; a restart asked of Windows cannot.
  void TakeBack();
  // After a pause or the machine's sleep: what the checks said before vouches for
  // nothing. Failures from before count from now, and are judged only once their
  // checks have answered again (within their interval + timeout).
  void JudgeAfresh(TimePoint now);
  // A configuration reloaded: repairs to try from now on (those tried so far count).
  void SetRepairMaximum(std::optional<unsigned> maximum) { settings_.repairMaximum = maximum; }
  // A reload that begins or ends a dry run: the judging goes on as it was.
  void SetDryRun(bool dryRun) { settings_.dryRun = dryRun; }
  // The run ends: every later decision is kStopped.
  void Stop() { phase_ = Phase::kStopped; }

  bool repairing() const { return phase_ == Phase::kRepairing; }
  bool acted() const { return phase_ == Phase::kActed; }
  bool stopped() const { return phase_ == Phase::kStopped; }
  unsigned repairs() const { return repairs_; }

  // Whether the check is failing now, its answer gone stale included, and since when.
  static bool FailingAt(TimePoint now, const CheckState& check, TimePoint* since = nullptr);
  // When its failure starts to count: its start, or the end of the startup grace or
  // of the last pause when it began before.
  TimePoint Counted(TimePoint failingSince) const {
    return failingSince < countFrom_ ? countFrom_ : failingSince;
  }
  // Its memory, with times relative to now and those older than `horizon` alike: two
  // policies that describe themselves alike decide alike from here on, as long as
  // no check's grace or freshness reaches past the horizon. The exhaustive test keys
  // the states it has visited with it.
  std::string Describe(TimePoint now, Milliseconds horizon) const;

 private:
  enum class Phase { kWatching, kRepairing, kActed, kStopped };

  const CheckState* PastGrace(TimePoint now, const std::vector<CheckState>& checks) const;
  const CheckState* LongestFailing(TimePoint now, const std::vector<CheckState>& checks) const;
  bool Waiting(TimePoint now, const CheckState& check, TimePoint since) const;
  bool Rechecking(TimePoint now, const std::vector<CheckState>& checks) const;
  void Notice(TimePoint now, const Surroundings& around);
  Decision Failing(TimePoint now, const CheckState& culprit);
  Decision Watch(TimePoint now, const std::vector<CheckState>& checks);

  PolicySettings settings_;
  Phase phase_ = Phase::kWatching;
  unsigned repairs_ = 0;
  TimePoint countFrom_;
  // After a repair or a pause: every failing check gets a chance to answer again.
  std::optional<TimePoint> recheckFrom_;
  // After the card's return: the same, for the failures that began while it was
  // away (a card that comes and goes must not keep a hung check from being judged).
  std::optional<TimePoint> cardBack_;
  TimePoint cardLeft_{};
  bool wasPaused_ = false;
  bool hadCard_ = true;
  // In a dry run, the failure it last said it would act on: said once, not at every step.
  std::optional<std::pair<std::string, TimePoint>> wouldHaveActed_;
  std::string actedWhy_;  // why it acted, repeated while the run lasts
};

}  // namespace merloxd
