// How much of the record the guard's clients may cause. An application's trigger is
// worth a journal entry; a client that sends thousands a second must not push the
// run's own entries out of the bounded journal, nor fill the recorder's queue so that
// the guard's entries are dropped. Within each window a bounded number of entries is
// written; an entry the same as one written already in the window (the same trigger,
// the same reason) is counted instead, and what was held back is said once, with the
// count, when the window is over.
//
// Pure: the caller gives the time (the monotonic clock), so a test can walk it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "Threads.h"
#include "config/Units.h"

namespace merloxd {

class RecordBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kDefaultEntries = 20;
  static constexpr Milliseconds kDefaultWindow{60000};

  explicit RecordBudget(size_t entries = kDefaultEntries, Milliseconds window = kDefaultWindow)
      : entries_(entries), window_(window) {}

  // Whether an entry with this key (what makes two entries the same) is written now;
  // one not written is counted as held back.
  bool Admit(const std::string& key, Clock::time_point now);

  // How many were held back in a window that is over, once; nothing when none were
  // or the window still runs.
  std::optional<uint64_t> TakeHeldBack(Clock::time_point now);

 private:
  // A window that is over is closed, its held-back count left to be taken.
  void Roll(Clock::time_point now) MERLOX_REQUIRES(mutex_);

  const size_t entries_;
  const Milliseconds window_;
  // Called from the control channel's threads and the feeding thread. Lock order: a
  // leaf; nothing else is locked while it is held.
  merlox::common::Mutex mutex_;
  std::optional<Clock::time_point> windowStart_ MERLOX_GUARDED_BY(mutex_);
  std::set<std::string> written_ MERLOX_GUARDED_BY(mutex_);  // keys written in the window
  uint64_t heldBack_ MERLOX_GUARDED_BY(mutex_) = 0;          // in the window
  uint64_t heldBackOver_ MERLOX_GUARDED_BY(mutex_) = 0;      // in windows over, not taken
};

}  // namespace merloxd
