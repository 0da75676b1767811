/*
 * Admit and TakeHeldBack each lock the mutex and call Roll first, which closes a window once its
 * length has passed. The next Admit then opens a new window at its own time.
 */
#include "records/RecordBudget.h"

#include <mutex>

namespace merloxd {

void RecordBudget::Roll(Clock::time_point now) {
  if (windowStart_ && now - *windowStart_ < window_) return;
  heldBackOver_ += heldBack_;
  heldBack_ = 0;
  written_.clear();
  windowStart_.reset();
}

bool RecordBudget::Admit(const std::string& key, Clock::time_point now) {
  merlox::common::MutexLock lock(mutex_);
  Roll(now);
  if (!windowStart_) windowStart_ = now;
  // A key written already in this window is held back, and so is any key once entries_ keys have
  // been written.
  if (written_.size() >= entries_ || written_.count(key) != 0) {
    ++heldBack_;
    return false;
  }
  written_.insert(key);
  return true;
}

std::optional<uint64_t> RecordBudget::TakeHeldBack(Clock::time_point now) {
  merlox::common::MutexLock lock(mutex_);
  Roll(now);
  if (heldBackOver_ == 0) return std::nullopt;
  const uint64_t count = heldBackOver_;
  heldBackOver_ = 0;
  return count;
}

}  // namespace merloxd
