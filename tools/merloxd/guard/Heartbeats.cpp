/*
 * Keeps the register of application heartbeats under one mutex. Ping, Unregister, Trigger and
 * Extend go through OnHeld, which runs Admitted, then Held and HeldBy, so only a registration's
 * holder changes it; Register runs Admitted and HeldBy itself because it may also take a name
 * nobody holds. Release hands a closed connection's registrations to their users. Judge reads an
 * entry back for the heartbeat check, and turns a silent or never-registered heartbeat into
 * unknown while SetUnreachable has a reason set.
 */
#include "guard/Heartbeats.h"

#include <mutex>

namespace merloxd {

namespace {

// An empty id matches no account, even one whose own id is empty, so an asker the channel could
// not identify is named by no check.
bool Names(const std::vector<AccountName>& accounts, const std::string& id) {
  for (const AccountName& account : accounts) {
    if (!id.empty() && account.id == id) return true;
  }
  return false;
}

// The asker may hold a heartbeat of this check when the check admits any client, names its user,
// or names any of the groups the user had on connecting.
bool MayHold(const HeartbeatCheck& rules, const HeartbeatOwner& by) {
  if (rules.anyClient || Names(rules.users, by.user)) return true;
  for (const std::string& group : by.groups) {
    if (Names(rules.groups, group)) return true;
  }
  return false;
}

}  // namespace

void Heartbeats::SetRules(Rules rules) {
  merlox::common::MutexLock lock(mutex_);
  rules_ = std::move(rules);
}

std::string Heartbeats::Admitted(const std::string& name, const HeartbeatOwner& by,
                                 HeartbeatCheck* rules) {
  const auto found = rules_.find(name);
  if (found == rules_.end()) return "no heartbeat check is named \"" + name + "\"";
  // The same answer whether or not the name exists would hide nothing worth hiding:
  // the configuration is readable by those who may connect.
  if (!MayHold(found->second, by)) {
    return "\"" + name + "\" answers only to the accounts its check names, and this is not one";
  }
  if (rules != nullptr) *rules = found->second;
  return "";
}

std::string Heartbeats::HeldBy(const std::string& name, const Entry& entry,
                               const HeartbeatOwner& by) {
  const HeartbeatOwner& holder = entry.holder;
  // A holder with an open connection admits only that same connection, even against another
  // connection of the same user; once Release has set it to 0, any connection of the holding user
  // matches.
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
                                 Clock::time_point now, const HeartbeatOwner& by, bool forUser,
                                 Milliseconds extendLimit) {
  merlox::common::MutexLock lock(mutex_);
  HeartbeatCheck rules;
  if (std::string refused = Admitted(name, by, &rules); !refused.empty()) return refused;
  // Bounded by the global minimum and the check's own max_timeout: with max_timeout 60 s, a 90 s
  // timeout is refused before any entry is made.
  if (timeout < kMinimumTimeout || timeout > rules.maxTimeout) {
    return "\"" + name + "\" takes a timeout of " + DescribeDuration(kMinimumTimeout) + " to " +
           DescribeDuration(rules.maxTimeout) + " (its check's max_timeout)";
  }
  if (extendLimit != Milliseconds(0) && rules.maxExtend == Milliseconds(0)) {
    return "\"" + name +
           "\" may not extend (its check has no max_extend): register it without an "
           "extend limit";
  }
  if (extendLimit != Milliseconds(0) &&
      (extendLimit < kMinimumTimeout || extendLimit > rules.maxExtend)) {
    return "\"" + name + "\" takes an extend limit of 0 (it may not extend) or " +
           DescribeDuration(kMinimumTimeout) + " to " + DescribeDuration(rules.maxExtend) +
           " (its check's max_extend)";
  }
  // Held by "" it would be no one's: not even its own script's next connection could ping it.
  if (forUser && by.user.empty()) {
    return "the guard cannot tell which user this is: register through a connection kept open";
  }
  // For a name registered for the first time, operator[] creates the entry in phase kNever, so
  // only a request that passed every check above leaves an entry behind.
  Entry& entry = entries_[name];
  // A name nobody holds (never registered, or unregistered) is free to take; one that
  // is registered is extended only by its holder.
  const bool again = entry.phase == Entry::Phase::kRegistered;
  // An unregistered entry is free to anyone the check admits; only a live registration is guarded
  // by HeldBy.
  if (again) {
    if (std::string refused = HeldBy(name, entry, by); !refused.empty()) return refused;
  }
  entry.phase = Entry::Phase::kRegistered;
  // A user registration starts with connection 0, so any later connection of that user holds it,
  // as after Release; otherwise the asking connection holds it until it closes.
  entry.holder = forUser ? HeartbeatOwner{0, by.user} : by;
  entry.timeout = timeout;
  entry.extendLimit = extendLimit;
  // Registering again is the application starting afresh: a failure it declared and a
  // busy phase it announced are over.
  entry.extended.reset();
  entry.declared.reset();
  // Registering counts as a sign of life; the pings are counted anew only for a new
  // registration, not for an application that registers again after a reconnect.
  entry.lastPing = now;
  if (!again) entry.pings = 0;
  return "";
}

Heartbeats::Entry* Heartbeats::Held(const std::string& name, const HeartbeatOwner& by,
                                    std::string& refusal) {
  auto found = entries_.find(name);
  if (found == entries_.end() || found->second.phase != Entry::Phase::kRegistered) {
    refusal = "\"" + name + "\" is not registered: register it with its timeout first";
    return nullptr;
  }
  refusal = HeldBy(name, found->second, by);
  return refusal.empty() ? &found->second : nullptr;
}

std::string Heartbeats::Ping(const std::string& name, Clock::time_point now,
                             const HeartbeatOwner& by) {
  // Restarts the silence from now and drops any extended deadline; a declared failure is left in
  // place.
  return OnHeld(name, by, [now](Entry& entry) {
    entry.lastPing = now;
    entry.extended.reset();  // the busy phase is over: the registration's timeout again
    ++entry.pings;
    return std::string();
  });
}

std::string Heartbeats::Unregister(const std::string& name, const HeartbeatOwner& by) {
  // Afterwards the name is free: the next Register, by anyone the check admits, counts as new and
  // starts the ping count at 0.
  return OnHeld(name, by, [](Entry& entry) {
    entry.phase = Entry::Phase::kUnregistered;
    entry.extended.reset();
    entry.declared.reset();
    return std::string();
  });
}

std::string Heartbeats::Trigger(const std::string& name, const std::string& reason,
                                const HeartbeatOwner& by) {
  // A refused trigger is neither stored nor reported; a later trigger replaces the earlier reason.
  const std::string refusal = OnHeld(name, by, [&reason](Entry& entry) {
    entry.declared = reason;
    return std::string();
  });
  // Told outside the lock: the guard records it.
  if (refusal.empty() && onTrigger_) onTrigger_(name, reason);
  return refusal;
}

std::string Heartbeats::Extend(const std::string& name, Milliseconds timeout, Clock::time_point now,
                               const HeartbeatOwner& by) {
  return OnHeld(name, by, [&](Entry& entry) -> std::string {
    if (entry.extendLimit == Milliseconds(0)) {
      return "\"" + name +
             "\" was registered without an extend limit: it may not extend (register it with "
             "extend_limit_ms)";
    }
    // Bounded by the limit given at registration: with a limit of 10 min, an Extend of 5 min
    // passes and one of 15 min is refused.
    if (timeout < kMinimumTimeout || timeout > entry.extendLimit) {
      return "\"" + name + "\" may extend by " + DescribeDuration(kMinimumTimeout) + " to " +
             DescribeDuration(entry.extendLimit) + ", its extend limit";
    }
    // The deadline runs from now: announcing the busy phase is a sign of life too.
    entry.lastPing = now;
    entry.extended = timeout;
    return std::string();
  });
}

void Heartbeats::Release(uint64_t connection) {
  if (connection == 0) return;
  merlox::common::MutexLock lock(mutex_);
  for (auto& [name, entry] : entries_) {
    // Only the holder changes: the entry stays registered with its deadline, so a dead
    // application's silence is still judged failing.
    if (entry.holder.connection == connection) entry.holder.connection = 0;
  }
}

void Heartbeats::SetUnreachable(std::string why) {
  merlox::common::MutexLock lock(mutex_);
  unreachable_ = std::move(why);
}

HeartbeatResult Heartbeats::Judge(const std::string& name, Clock::time_point now) {
  merlox::common::MutexLock lock(mutex_);
  const auto found = entries_.find(name);
  HeartbeatResult result = JudgeEntry(found == entries_.end() ? nullptr : &found->second, now);
  // Only a late ping or a name never registered becomes unknown; a declared failure stays a
  // failure, and healthy results stay healthy.
  if (!result.healthy && !result.declaredFailed && !unreachable_.empty()) {
    result.unknown = true;
    result.detail +=
        "; not counted against its application: it cannot reach the guard (" + unreachable_ + ")";
  }
  return result;
}

HeartbeatResult Heartbeats::JudgeEntry(const Entry* found, Clock::time_point now) {
  // No entry and an entry in kNever both fail without declaredFailed, so Judge may still mark them
  // unknown.
  if (found == nullptr || found->phase == Entry::Phase::kNever) {
    return {false, "no application has registered yet"};
  }
  const Entry& entry = *found;
  if (entry.phase == Entry::Phase::kUnregistered) {
    return {true, "unregistered by its application; not watched until it registers again"};
  }
  if (entry.declared) {
    return {false, "the application declared itself failed: " + *entry.declared, true};
  }
  const auto silent = std::chrono::duration_cast<Milliseconds>(now - entry.lastPing);
  const std::string pings = std::to_string(entry.pings) + (entry.pings == 1 ? " ping" : " pings");
  // Example: a 30 s timeout extended to 5 min, silent for 2 min, gives due 5 min, healthy, next
  // ping within 3 min; the first ping brings back 30 s.
  const Milliseconds due = entry.extended.value_or(entry.timeout);
  const std::string deadline = entry.extended ? "its extended deadline of " : "its timeout of ";
  if (silent > due) {
    return {false, "no ping for " + DescribeDuration(silent) + ", more than " + deadline +
                       DescribeDuration(due) + " (" + pings + " so far)"};
  }
  if (entry.extended) {
    return {true, "in an extended phase: the next ping is due within " + DescribeDuration(due) +
                      ", until " + DescribeDuration(due - silent) + " from now (" + pings + ")"};
  }
  return {true, "last ping " + DescribeDuration(silent) + " ago (" + pings + ")"};
}

}  // namespace merloxd
