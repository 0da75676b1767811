// The heartbeats applications send through the control channel. An application
// registers under the name of a heartbeat check, with a timeout of its own, and must
// ping within that timeout, from its own work loop: a ping from a thread of its own
// would only prove that the thread runs. The heartbeat check reads this register.
//
// A heartbeat check is failing until its application has registered (the startup
// grace is there for applications that start after the guard), and while the last
// ping is older than the timeout. An application that unregisters says it stops on
// purpose: its check is healthy until it registers again, so that stopping it
// cleanly does not restart the machine, while one that dies cannot unregister.
//
// Two more words an application may say:
// - trigger: it declares itself failed, with its reason. The check fails at once and
//   counts past its grace (the application knows better than any timeout), and stays
//   failed until the application registers again (it was restarted) or unregisters;
//   a ping does not clear it.
// - extend: a known busy phase. The next ping is due within a longer time, once, at
//   most the limit the registration allowed (none: it may not extend); the ping
//   after it brings the registration's own timeout back.
//
// A registration belongs to its application: see HeartbeatOwner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Threads.h"
#include "config/GuardConfig.h"
#include "config/Units.h"

namespace merloxd {

struct HeartbeatResult {
  bool healthy = false;
  std::string detail;
  // The application declared itself failed: its failure is past every grace.
  bool declaredFailed = false;
  // It cannot tell: its application could not have reached the guard (its control
  // channel is not the guard's), so silence is not the application's failure.
  bool unknown = false;
};

// Who holds a registration, and who asks to act on one. Only the accounts its check
// names may hold a heartbeat at all (HeartbeatCheck). Among them, a registration is
// held by the connection that made it while that connection stays open, and by its
// user once it has closed (or from the start, when it was registered for the user:
// scripts that connect anew for every ping). Only its holder may ping it, register it
// again or unregister it, so that no one else can silence or end an application's
// heartbeat; and a holder that went away leaves it watched, so that a dead application
// is still seen failing, until its user's next connection takes it over.
struct HeartbeatOwner {
  uint64_t connection = 0;  // 0: none, the registration is its user's
  std::string user;         // "" when the channel could not tell: it matches no one
  // The groups the user belonged to when it connected (gids, group SIDs).
  std::vector<std::string> groups{};
};

class Heartbeats {
 public:
  using Clock = std::chrono::steady_clock;

  // Each heartbeat check's name and rules (its accounts resolved: AccountName::id).
  using Rules = std::map<std::string, HeartbeatCheck>;
  explicit Heartbeats(Rules rules) : rules_(std::move(rules)) {}

  // A reload: the same names (adding or removing one needs a restart), with rules that
  // may have changed. They hold from the next request on; a registration held by an
  // account no longer named can no longer be pinged, and so is seen failing.
  void SetRules(Rules rules);

  // "" or why not: an unknown name, an account the check does not name, a timeout or
  // an extend limit out of range or above the check's, not registered, held by
  // another. `by` is who asks; a registration `forUser` is held by by.user alone.
  // extendLimit: the longest Extend it allows; 0 for none.
  std::string Register(const std::string& name, Milliseconds timeout, Clock::time_point now,
                       const HeartbeatOwner& by, bool forUser = false,
                       Milliseconds extendLimit = Milliseconds(0));
  std::string Ping(const std::string& name, Clock::time_point now, const HeartbeatOwner& by);
  std::string Unregister(const std::string& name, const HeartbeatOwner& by);
  // The application declares itself failed, for `reason` (already checked and bounded
  // by the caller).
  std::string Trigger(const std::string& name, const std::string& reason, const HeartbeatOwner& by);
  // The next ping is due within `timeout` of now instead of the registration's own.
  std::string Extend(const std::string& name, Milliseconds timeout, Clock::time_point now,
                     const HeartbeatOwner& by);
  // A number for a new connection, from 1, never given twice: on Windows the guard
  // serves two pipe names, each with a server of its own, and a registration one
  // connection holds must never be taken for another's.
  uint64_t NewConnection() { return ++lastConnection_; }
  // The connection has closed: what it held stays watched, held by its user now.
  void Release(uint64_t connection);
  // Why applications cannot reach the guard now ("" once they can): its control
  // channel could not be had. Meanwhile a heartbeat that is late, or not registered,
  // is judged unknown rather than failing; one its application declared failed stays
  // failed.
  void SetUnreachable(std::string why);

  HeartbeatResult Judge(const std::string& name, Clock::time_point now);

  // Told of each trigger, with its reason, outside the register's lock: the guard
  // records it in its journal. Set before the control channel serves.
  using TriggerObserver = std::function<void(const std::string& name, const std::string& reason)>;
  void OnTrigger(TriggerObserver observer) { onTrigger_ = std::move(observer); }

  static constexpr Milliseconds kMinimumTimeout = kShortestHeartbeatTimeout;
  static constexpr Milliseconds kMaximumTimeout = kLongestHeartbeatTimeout;

 private:
  struct Entry {
    enum class Phase { kNever, kRegistered, kUnregistered } phase = Phase::kNever;
    HeartbeatOwner holder;
    Milliseconds timeout{0};
    Milliseconds extendLimit{0};
    std::optional<Milliseconds> extended;  // the next ping's deadline, when extended
    std::optional<std::string> declared;   // why the application declared itself failed
    Clock::time_point lastPing{};
    unsigned pings = 0;
  };
  // "" when `by` may act on the heartbeat `name` at all, else why not; the check's
  // rules in `rules` when it may. Under mutex_.
  std::string Admitted(const std::string& name, const HeartbeatOwner& by, HeartbeatCheck* rules)
      MERLOX_REQUIRES(mutex_);
  // The registration `by` holds, or why not (the reason in `refusal`). Under mutex_.
  Entry* Held(const std::string& name, const HeartbeatOwner& by, std::string& refusal)
      MERLOX_REQUIRES(mutex_);
  // Runs `change` on the registration `by` holds, under the lock: "" or why not (the
  // name unknown, the registration not `by`'s, or what `change` answers).
  template <class Change>
  std::string OnHeld(const std::string& name, const HeartbeatOwner& by, Change change) {
    merlox::common::MutexLock lock(mutex_);
    std::string refusal = Admitted(name, by, nullptr);
    if (!refusal.empty()) return refusal;
    Entry* entry = Held(name, by, refusal);
    return entry == nullptr ? refusal : change(*entry);
  }
  // "" when `by` holds the registration, else why not. Under mutex_.
  static std::string HeldBy(const std::string& name, const Entry& entry, const HeartbeatOwner& by);

  TriggerObserver onTrigger_;
  std::atomic<uint64_t> lastConnection_{0};
  // Lock order: a leaf; nothing else is locked while it is held.
  merlox::common::Mutex mutex_;
  Rules rules_ MERLOX_GUARDED_BY(mutex_);
  std::map<std::string, Entry> entries_ MERLOX_GUARDED_BY(mutex_);
  std::string unreachable_ MERLOX_GUARDED_BY(mutex_);
  // The judgement of the entry, before the channel's state is taken into account.
  static HeartbeatResult JudgeEntry(const Entry* entry, Clock::time_point now);
};

}  // namespace merloxd
