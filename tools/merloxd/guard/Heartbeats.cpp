#include "guard/Heartbeats.h"

#include <mutex>

namespace merloxd {

std::string Heartbeats::Known(const std::string& name) const {
  return names_.count(name) != 0 ? "" : "no heartbeat check is named \"" + name + "\"";
}

std::string Heartbeats::HeldBy(const std::string& name, const Entry& entry,
                               const HeartbeatOwner& by) {
  const HeartbeatOwner& holder = entry.holder;
  if (holder.connection != 0) {
    return holder.connection == by.connection
               ? ""
               : "\"" + name + "\" belongs to the connection that registered it, which is open";
  }
  return !holder.user.empty() && holder.user == by.user
             ? ""
             : "\"" + name + "\" belongs to another user";
}

std::string Heartbeats::Register(const std::string& name, Milliseconds timeout,
                                 Clock::time_point now, const HeartbeatOwner& by, bool forUser) {
  if (std::string unknown = Known(name); !unknown.empty()) return unknown;
  if (timeout < kMinimumTimeout || timeout > kMaximumTimeout) {
    return "a heartbeat's timeout is " + DescribeDuration(kMinimumTimeout) + " to " +
           DescribeDuration(kMaximumTimeout);
  }
  // Held by "" it would be no one's: not even its own script's next connection could ping it.
  if (forUser && by.user.empty()) {
    return "the guard cannot tell which user this is: register through a connection kept open";
  }
  merlox::common::MutexLock lock(mutex_);
  Entry& entry = entries_[name];
  // A name nobody holds (never registered, or unregistered) is free to take; one that
  // is registered is extended only by its holder.
  const bool extended = entry.phase == Entry::Phase::kRegistered;
  if (extended) {
    if (std::string refused = HeldBy(name, entry, by); !refused.empty()) return refused;
  }
  entry.phase = Entry::Phase::kRegistered;
  entry.holder = forUser ? HeartbeatOwner{0, by.user} : by;
  entry.timeout = timeout;
  // Registering counts as a sign of life; the pings are counted anew only for a new
  // registration, not for an application that registers again after a reconnect.
  entry.lastPing = now;
  if (!extended) entry.pings = 0;
  return "";
}

std::string Heartbeats::Ping(const std::string& name, Clock::time_point now,
                             const HeartbeatOwner& by) {
  if (std::string unknown = Known(name); !unknown.empty()) return unknown;
  merlox::common::MutexLock lock(mutex_);
  auto found = entries_.find(name);
  if (found == entries_.end() || found->second.phase != Entry::Phase::kRegistered) {
    return "\"" + name + "\" is not registered: register it with its timeout first";
  }
  if (std::string refused = HeldBy(name, found->second, by); !refused.empty()) return refused;
  found->second.lastPing = now;
  ++found->second.pings;
  return "";
}

std::string Heartbeats::Unregister(const std::string& name, const HeartbeatOwner& by) {
  if (std::string unknown = Known(name); !unknown.empty()) return unknown;
  merlox::common::MutexLock lock(mutex_);
  auto found = entries_.find(name);
  if (found == entries_.end() || found->second.phase != Entry::Phase::kRegistered) {
    return "\"" + name + "\" is not registered";
  }
  if (std::string refused = HeldBy(name, found->second, by); !refused.empty()) return refused;
  found->second.phase = Entry::Phase::kUnregistered;
  return "";
}

void Heartbeats::Release(uint64_t connection) {
  if (connection == 0) return;
  merlox::common::MutexLock lock(mutex_);
  for (auto& [name, entry] : entries_) {
    if (entry.holder.connection == connection) entry.holder.connection = 0;
  }
}

HeartbeatResult Heartbeats::Judge(const std::string& name, Clock::time_point now) {
  merlox::common::MutexLock lock(mutex_);
  auto found = entries_.find(name);
  if (found == entries_.end() || found->second.phase == Entry::Phase::kNever) {
    return {false, "no application has registered yet"};
  }
  const Entry& entry = found->second;
  if (entry.phase == Entry::Phase::kUnregistered) {
    return {true, "unregistered by its application; not watched until it registers again"};
  }
  const auto silent = std::chrono::duration_cast<Milliseconds>(now - entry.lastPing);
  const std::string pings = std::to_string(entry.pings) + (entry.pings == 1 ? " ping" : " pings");
  if (silent > entry.timeout) {
    return {false, "no ping for " + DescribeDuration(silent) + ", more than its timeout of " +
                       DescribeDuration(entry.timeout) + " (" + pings + " so far)"};
  }
  return {true, "last ping " + DescribeDuration(silent) + " ago (" + pings + ")"};
}

}  // namespace merloxd
