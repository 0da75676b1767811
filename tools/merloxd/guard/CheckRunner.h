// Runs each check on a thread of its own, at its own interval, so that a check that
// hangs can never delay the feeding: the guard loop only ever reads the last results.
//
// What a check's answers mean is kept apart, in CheckTracker, so that it can be
// tested with made-up times:
// - a check still running past its timeout is failing from then on;
// - an answer that comes after the timeout is a failure, whatever it says;
// - a failure's start does not move while it lasts: only a healthy answer in time
//   ends it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "guard/Checks.h"
#include "guard/GuardPolicy.h"
#include "Threads.h"
#include "platform/Probes.h"

namespace merloxd {

// What the guard loop shows and records of a check, beside what the policy needs.
struct CheckReport {
  CheckState state;
  std::string detail;     // the last result's, or "no answer within ..."
  uint64_t failures = 0;  // failed results since the start
};

class CheckTracker {
 public:
  // watchedFrom: when the guard began to watch it; its first answer is due within
  // its interval + timeout of then.
  CheckTracker(const CheckSettings& settings, TimePoint watchedFrom);

  void Started(TimePoint when);
  void Answered(const CheckResult& result, TimePoint when);
  // How it stands now: a run past its timeout counts as a failed answer.
  CheckReport Report(TimePoint now) const;

  bool running() const { return running_; }
  TimePoint runStarted() const { return runStarted_; }

 private:
  void Fail(TimePoint since);

  Milliseconds timeout_;
  bool running_ = false;
  TimePoint runStarted_{};
  CheckReport report_;
};

class CheckRunner {
 public:
  struct Entry {
    CheckSettings settings;
    std::unique_ptr<Check> check;
  };
  explicit CheckRunner(std::vector<Entry> entries);
  CheckRunner(const CheckRunner&) = delete;
  CheckRunner& operator=(const CheckRunner&) = delete;
  ~CheckRunner();

  void Start();
  // Ends the threads without waiting on a check: commands are killed through
  // `commands` (abandoned by the caller first); a check stuck where nothing can end
  // it (a stalled network share) is left to finish alone, after `patience`.
  void Abandon(Milliseconds patience);
  std::vector<CheckReport> Reports(TimePoint now);
  // The checks of a new configuration, while the runner runs: a check whose settings
  // did not change keeps its thread and what it said (a failure and since when); one
  // that is gone ends after its current run, whose answer counts no more; a new or
  // changed one starts as not checked yet. The reports follow the new order.
  void Replace(std::vector<Entry> entries);

 private:
  // Shared with its thread, which may outlive the runner when it is left alone.
  struct Slot {
    explicit Slot(const CheckSettings& s, std::unique_ptr<Check> c, TimePoint start)
        : settings(s), check(std::move(c)), tracker(s, start) {}
    CheckSettings settings;
    std::unique_ptr<Check> check;
    merlox::common::Thread thread;
    // Under the shared mutex (of another object: the analysis cannot name it here).
    CheckTracker tracker;
    bool finished = false;
    bool retired = false;  // no longer configured: ends after its current run
  };
  struct Shared {
    // Never held while a check runs. Lock order: a leaf; nothing else is locked while
    // it is held.
    merlox::common::Mutex mutex;
    merlox::common::Condition wake;
    bool stopping MERLOX_GUARDED_BY(mutex) = false;
  };
  static void Loop(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Slot>& slot);

  void StartSlot(const std::shared_ptr<Slot>& slot);

  std::vector<std::shared_ptr<Slot>> slots_;
  std::vector<std::shared_ptr<Slot>> retired_;  // ended by a Replace, joined at the end
  bool started_ = false;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace merloxd
