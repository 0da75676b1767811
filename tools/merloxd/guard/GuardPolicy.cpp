#include "guard/GuardPolicy.h"

namespace merloxd {

bool GuardPolicy::FailingAt(TimePoint now, const CheckState& check, TimePoint* since) {
  // An answer older than the check's interval + timeout vouches for nothing: the
  // check is failing from the moment it went stale, whatever it said.
  const TimePoint stale = check.lastResult + check.freshness;
  if (check.health == Health::kFailing) {
    if (since != nullptr) *since = check.failingSince;
    return true;
  }
  if (now < stale) return false;
  if (since != nullptr) *since = stale;
  return true;
}

// The check failing longest past its grace, if any, among those not waiting for
// their chance to answer again.
const CheckState* GuardPolicy::PastGrace(TimePoint now,
                                         const std::vector<CheckState>& checks) const {
  const CheckState* culprit = nullptr;
  TimePoint culpritSince{};
  for (const CheckState& check : checks) {
    TimePoint since{};
    if (!FailingAt(now, check, &since)) continue;
    if (!check.declaredFailed && now < Counted(since) + check.grace) continue;
    if (Waiting(now, check, since)) continue;
    if (culprit == nullptr || since < culpritSince) {
      culprit = &check;
      culpritSince = since;
    }
  }
  return culprit;
}

const CheckState* GuardPolicy::LongestFailing(TimePoint now,
                                              const std::vector<CheckState>& checks) const {
  const CheckState* longest = nullptr;
  TimePoint longestSince{};
  for (const CheckState& check : checks) {
    TimePoint since{};
    if (!FailingAt(now, check, &since)) continue;
    if (longest == nullptr || since < longestSince) {
      longest = &check;
      longestSince = since;
    }
  }
  return longest;
}

// After a repair, a pause or the card's return, a check that was failing gets one
// chance to answer again: until it has, or until its own interval + timeout is over.
bool GuardPolicy::Waiting(TimePoint now, const CheckState& check, TimePoint since) const {
  auto within = [&](TimePoint from) {
    return check.lastResult < from && now < from + check.freshness;
  };
  return (recheckFrom_ && within(*recheckFrom_)) ||
         (cardBack_ && since >= cardLeft_ && within(*cardBack_));
}

bool GuardPolicy::Rechecking(TimePoint now, const std::vector<CheckState>& checks) const {
  for (const CheckState& check : checks) {
    TimePoint since{};
    if (FailingAt(now, check, &since) && Waiting(now, check, since)) return true;
  }
  return false;
}

std::string GuardPolicy::Describe(TimePoint now, Milliseconds horizon) const {
  auto ago = [now, horizon](TimePoint when) {
    const Milliseconds age = std::chrono::duration_cast<Milliseconds>(now - when);
    return age > horizon ? std::string("old") : std::to_string(age.count());
  };
  auto agoIf = [&](const std::optional<TimePoint>& when) {
    return when ? ago(*when) : std::string("-");
  };
  std::string text = std::to_string(static_cast<int>(phase_)) + "/" + std::to_string(repairs_) +
                     "/" + ago(countFrom_) + "/" + agoIf(recheckFrom_) + "/" + agoIf(cardBack_) +
                     "/" + ago(cardLeft_) + "/" + (wasPaused_ ? "p" : "") + (hadCard_ ? "c" : "");
  if (wouldHaveActed_) text += "/" + wouldHaveActed_->first + ago(wouldHaveActed_->second);
  return text;
}

void GuardPolicy::Notice(TimePoint now, const Surroundings& around) {
  if (wasPaused_ && !around.paused) JudgeAfresh(now);
  if (hadCard_ && !around.cardPresent) cardLeft_ = now;
  if (!hadCard_ && around.cardPresent) cardBack_ = now;
  wasPaused_ = around.paused;
  hadCard_ = around.cardPresent;
}

void GuardPolicy::JudgeAfresh(TimePoint now) {
  if (countFrom_ < now) countFrom_ = now;
  recheckFrom_ = now;
}

void GuardPolicy::RepairEnded(TimePoint when) {
  if (phase_ != Phase::kRepairing) return;
  phase_ = Phase::kWatching;
  recheckFrom_ = when;
}

void GuardPolicy::TakeBack() {
  if (phase_ != Phase::kActed) return;
  phase_ = Phase::kWatching;
  repairs_ = 0;
}

// A check has failed past its grace: repair while repairs are left, then act.
Decision GuardPolicy::Failing(TimePoint now, const CheckState& culprit) {
  Decision decision;
  decision.check = culprit.name;
  FailingAt(now, culprit, &decision.since);
  const std::string what =
      culprit.name +
      (culprit.declaredFailed ? " declared failed by its application" : " failing past its grace");
  if (settings_.repairMaximum && repairs_ < *settings_.repairMaximum) {
    ++repairs_;
    phase_ = Phase::kRepairing;
    decision.verdict = Verdict::kRepair;
    decision.why = what + ": repair " + std::to_string(repairs_) + " of " +
                   std::to_string(*settings_.repairMaximum);
    return decision;
  }
  decision.why =
      what +
      (settings_.repairMaximum ? " after " + DescribeCount(repairs_, "repair", "repairs") : "");
  if (settings_.dryRun) {
    // Said once for each failure, and judging goes on: a commissioning run shows
    // every decision it would have taken.
    const std::pair<std::string, TimePoint> failure{culprit.name, decision.since};
    if (wouldHaveActed_ == failure) {
      decision.why = "dry run: would have acted: " + decision.why;
      return decision;
    }
    wouldHaveActed_ = failure;
    decision.verdict = Verdict::kAct;
    return decision;
  }
  phase_ = Phase::kActed;
  actedWhy_ = decision.why;
  decision.verdict = Verdict::kAct;
  return decision;
}

Decision GuardPolicy::Watch(TimePoint now, const std::vector<CheckState>& checks) {
  Decision decision;
  if (const CheckState* culprit = PastGrace(now, checks)) return Failing(now, *culprit);
  if (Rechecking(now, checks)) {
    decision.why = "checking again before judging";
    return decision;
  }
  // Nothing past its grace: a repair that was tried has done its work.
  repairs_ = 0;
  if (const CheckState* failing = LongestFailing(now, checks)) {
    decision.check = failing->name;
    FailingAt(now, *failing, &decision.since);
    const bool starting = now < settings_.start + settings_.startupGrace;
    decision.why = failing->name +
                   (starting ? " failing, within the startup grace" : " failing, within its grace");
    return decision;
  }
  // A check that cannot tell yet (not checked yet, its card not there) is not health:
  // "all healthy" is said only once every check says so.
  std::string unknown;
  for (const CheckState& check : checks) {
    if (check.health != Health::kUnknown) continue;
    unknown += (unknown.empty() ? "" : ", ") + check.name;
  }
  decision.why = unknown.empty() ? "all healthy" : "no check failing; cannot tell yet: " + unknown;
  return decision;
}

Decision GuardPolicy::Decide(TimePoint now, const std::vector<CheckState>& checks,
                             const Surroundings& around) {
  Decision decision;
  if (phase_ == Phase::kStopped) {
    decision.verdict = Verdict::kStopped;
    decision.why = "stopped";
    return decision;
  }
  Notice(now, around);
  if (phase_ == Phase::kActed) {
    // Once acted, the run feeds no more: the card or Windows ends it.
    decision.verdict = Verdict::kAct;
    decision.why = actedWhy_;
    return decision;
  }
  if (around.safeMode || around.paused) {
    decision.why = around.safeMode ? "safe mode: feeding whatever the checks say" : "paused";
    return decision;
  }
  if (phase_ == Phase::kRepairing) {
    decision.why = "repair running";
    return decision;
  }
  return Watch(now, checks);
}

}  // namespace merloxd
