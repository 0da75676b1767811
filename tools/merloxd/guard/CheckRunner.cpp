/*
 * CheckTracker turns a check's start and answer times into a report, and CheckRunner gives each
 * configured check a Slot that it shares with that check's own thread. Each thread loops: it runs
 * the check with the shared mutex released, records the answer under the mutex, then waits out its
 * interval. Reports reads every tracker under that same mutex. Replace swaps slots, keeps the
 * unchanged ones and retires the rest. Abandon sets stopping, waits up to its patience, joins the
 * finished threads and detaches the others.
 */
#include "guard/CheckRunner.h"

#include <algorithm>
#include <mutex>

namespace merloxd {

CheckTracker::CheckTracker(const CheckSettings& settings, TimePoint watchedFrom)
    : timeout_(settings.timeout) {
  CheckState& state = report_.state;
  state.name = settings.name;
  state.grace = settings.grace;
  // Interval 10 s and timeout 5 s give 15 s, so the first answer is overdue 15 s after
  // watchedFrom.
  state.freshness = settings.interval + settings.timeout;
  // No evidence yet either way; stale, and so failing, once its first answer is overdue.
  state.health = Health::kUnknown;
  state.lastResult = watchedFrom;
  report_.detail = "not checked yet";
}

void CheckTracker::Started(TimePoint when) {
  running_ = true;
  runStarted_ = when;
}

// A failure begins once; it lasts until a healthy answer in time.
void CheckTracker::Fail(TimePoint since) {
  CheckState& state = report_.state;
  // Only a change into failing dates the failure, so repeated failures keep their first start.
  if (state.health != Health::kFailing) state.failingSince = since;
  state.health = Health::kFailing;
  ++report_.failures;
}

void CheckTracker::Answered(const CheckResult& result, TimePoint when) {
  running_ = false;
  report_.state.lastResult = when;
  // A healthy answer never counts as declared failed, whatever the flag says.
  report_.state.declaredFailed = result.declaredFailed && !result.healthy;
  const TimePoint overdue = runStarted_ + timeout_;
  // With the run started at 100 s and a timeout of 5 s, an answer at 106 s fails as of 105 s,
  // while one at exactly 105 s still counts.
  if (when > overdue) {
    // Too late to vouch for anything, whatever it says.
    Fail(overdue);
    report_.detail = "answered after its timeout of " + DescribeDuration(timeout_) + ": " +
                     (result.healthy ? "healthy" : result.detail);
    return;
  }
  report_.detail = result.detail;
  if (result.healthy) {
    report_.state.health = Health::kHealthy;
  } else if (result.unknown) {
    report_.state.health = Health::kUnknown;
  } else {
    // An answer in time that fails is dated from when its run began.
    Fail(runStarted_);
  }
}

CheckReport CheckTracker::Report(TimePoint now) const {
  // Works on a copy: report_ is left as it was, so a late answer is judged again by Answered.
  CheckReport report = report_;
  const TimePoint overdue = runStarted_ + timeout_;
  if (running_ && now >= overdue) {
    // It has not answered in time: failed since it should have answered.
    if (report.state.health != Health::kFailing) report.state.failingSince = overdue;
    report.state.health = Health::kFailing;
    report.detail = "no answer within " + DescribeDuration(timeout_);
  }
  return report;
}

CheckRunner::CheckRunner(std::vector<Entry> entries) {
  const TimePoint now = Clock::now();
  for (Entry& entry : entries) {
    slots_.push_back(std::make_shared<Slot>(entry.settings, std::move(entry.check), now));
  }
}

CheckRunner::~CheckRunner() { Abandon(Milliseconds(1000)); }

void CheckRunner::StartSlot(const std::shared_ptr<Slot>& slot) {
  // The thread holds its own references, so the Slot and the Shared state stay alive if the runner
  // is destroyed first.
  const std::shared_ptr<Shared> shared = shared_;
  const std::shared_ptr<Slot> owned = slot;
  slot->thread.Start([shared, owned] { Loop(shared, owned); });
}

void CheckRunner::Start() {
  started_ = true;
  for (const auto& slot : slots_) StartSlot(slot);
}

void CheckRunner::Replace(std::vector<Entry> entries) {
  const TimePoint now = Clock::now();
  std::vector<std::shared_ptr<Slot>> kept;
  std::vector<std::shared_ptr<Slot>> fresh;
  for (Entry& entry : entries) {
    const auto same = std::find_if(slots_.begin(), slots_.end(), [&](const auto& slot) {
      return slot && slot->settings == entry.settings;
    });
    if (same != slots_.end()) {
      kept.push_back(*same);
      // Emptying the match stops a second entry with equal settings from taking the same slot, so
      // that entry gets a new one.
      same->reset();  // taken: what is left in slots_ is retired below
    } else {
      kept.push_back(std::make_shared<Slot>(entry.settings, std::move(entry.check), now));
      fresh.push_back(kept.back());
    }
  }
  {
    merlox::common::MutexLock lock(shared_->mutex);
    for (const auto& slot : slots_) {
      if (!slot) continue;
      // Set under the mutex, where Loop tests it; the NotifyAll below cuts a waiting loop's sleep
      // short.
      slot->retired = true;
      retired_.push_back(slot);
    }
    slots_ = std::move(kept);
  }
  shared_->wake.NotifyAll();
  // Before Start, the new slots are already in slots_, and Start launches them.
  if (started_) {
    for (const auto& slot : fresh) StartSlot(slot);
  }
}

void CheckRunner::Abandon(Milliseconds patience) {
  shared_->mutex.lock();
  shared_->stopping = true;
  shared_->wake.NotifyAll();
  const TimePoint deadline = Clock::now() + patience;
  std::vector<std::shared_ptr<Slot>> all = slots_;
  all.insert(all.end(), retired_.begin(), retired_.end());
  auto allFinished = [&all] {
    for (const auto& slot : all) {
      // A slot whose thread never started has nothing to wait for.
      if (slot->thread.started() && !slot->finished) return false;
    }
    return true;
  };
  while (!allFinished() && Clock::now() < deadline) {
    // Polling in 10 ms steps keeps the deadline even when no thread notifies.
    shared_->wake.WaitFor(shared_->mutex, Milliseconds(10));
  }
  shared_->mutex.unlock();
  for (const auto& slot : all) {
    bool finished = false;
    {
      merlox::common::MutexLock lock(shared_->mutex);
      finished = slot->finished;
    }
    // The thread owns its slot and the shared state: leaving it alone is safe.
    if (finished) {
      slot->thread.Join();
    } else {
      slot->thread.Detach();
    }
  }
}

void CheckRunner::Loop(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Slot>& slot) {
  // Held but while the check runs, which may take long or hang: the lock and unlock
  // are explicit, which the analysis follows.
  shared->mutex.lock();
  while (!shared->stopping && !slot->retired) {
    const TimePoint started = Clock::now();
    slot->tracker.Started(started);
    shared->mutex.unlock();
    const CheckResult result = slot->check->Run();
    shared->mutex.lock();
    slot->tracker.Answered(result, Clock::now());
    // The next run is due one interval after this one started; a run longer than the interval
    // starts the next at once.
    const TimePoint next = started + slot->settings.interval;
    while (!shared->stopping && !slot->retired && Clock::now() < next) {
      shared->wake.WaitFor(
          shared->mutex,
          std::chrono::duration_cast<Milliseconds>(next - Clock::now()) + Milliseconds(1));
    }
  }
  slot->finished = true;
  shared->wake.NotifyAll();
  shared->mutex.unlock();
}

std::vector<CheckReport> CheckRunner::Reports(TimePoint now) {
  merlox::common::MutexLock lock(shared_->mutex);
  std::vector<CheckReport> reports;
  for (const auto& slot : slots_) reports.push_back(slot->tracker.Report(now));
  return reports;
}

}  // namespace merloxd
