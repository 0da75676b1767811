/*
 * Records a simulator's events, each stamped with its uptime and wall-clock time, in a
 * mutex-guarded vector holding the newest kKept; Events returns a copy of it.
 */
#include "shared/SimEventLog.h"

#include <chrono>

namespace merlox::sim {

EventLog::EventLog() : start_(common::MonotonicMilliseconds()) {}

void EventLog::Record(SimEvent event) {
  // Both times are read before locking and overwrite any the caller set.
  event.uptimeMilliseconds = common::MonotonicMilliseconds() - start_;
  event.unixMilliseconds =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  common::MutexLock lock(mutex_);
  // When full, the oldest event is dropped from the front.
  if (events_.size() == kKept) events_.erase(events_.begin());
  events_.push_back(std::move(event));
}

std::vector<SimEvent> EventLog::Events() const {
  common::MutexLock lock(mutex_);
  return events_;
}

}  // namespace merlox::sim
