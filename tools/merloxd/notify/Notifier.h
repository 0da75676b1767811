// Notices: the events the administrator asked for, sent by a thread of their own to
// commands and webhooks (NoticeSend.h), so that a slow webhook or a command that hangs
// never delays a feed.
//
// The queue is bounded: when it is full the oldest notice is dropped and counted, and
// the next one sent is preceded by a "notices_dropped" record. Each notice is sent
// within its timeout and, after a failure, again after a short wait that grows, at
// most its retries; one that never went out is recorded as "notice_failed". What
// became of them is counted (NoticeCounts).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Threads.h"
#include "config/GuardConfig.h"
#include "notify/NoticeCounts.h"
#include "platform/Probes.h"

namespace merloxd {

class Notifier {
 public:
  // How the notifier's own events reach the journal: the guard's Record. Called from
  // the notifier's thread, never with its lock held.
  using Record =
      std::function<void(const std::string& event, nlohmann::json fields, const std::string& text)>;
  static constexpr size_t kDefaultCapacity = 64;
  static constexpr Milliseconds kDefaultBackoff{1000};

  // The thread starts only when there are notices.
  Notifier(std::vector<NoticeSettings> notices, Record record,
           Milliseconds backoff = kDefaultBackoff, size_t capacity = kDefaultCapacity);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // From any thread; never waits on a send. The event goes to every notice that
  // names it; true when one does.
  bool Send(const std::string& event, const nlohmann::json& fields, const std::string& text);
  // Waits until every notice handed over so far has gone out or failed for good, at
  // most `patience`: so that the `acting` notice leaves before the machine restarts.
  // False when one is still pending.
  bool Flush(Milliseconds patience);
  // From any thread. A notice abandoned by a stop counts as neither sent nor failed.
  NoticeCounts counts() const;
  // Ends a running command at once and the thread within `patience`; a webhook still
  // waiting on its answer is left to end alone, and records nothing more.
  void Stop(Milliseconds patience);

 private:
  enum class Delivery { kSent, kFailed, kAbandoned };
  struct Pending {
    size_t notice;  // index into notices
    nlohmann::json body;
  };
  // Shared with the thread, which may outlive the notifier when a webhook never ends.
  struct Shared {
    std::vector<NoticeSettings> notices;
    Record record;
    Milliseconds backoff;
    size_t capacity;
    CommandStop commands;
    // Never held across a send. Lock order: a leaf.
    merlox::common::Mutex mutex;
    merlox::common::Condition wake;
    std::deque<Pending> queue MERLOX_GUARDED_BY(mutex);
    NoticeCounts counts MERLOX_GUARDED_BY(mutex);
    uint64_t droppedUnreported MERLOX_GUARDED_BY(mutex) = 0;
    uint64_t handedOver MERLOX_GUARDED_BY(mutex) = 0;
    uint64_t done MERLOX_GUARDED_BY(mutex) = 0;
    bool stopping MERLOX_GUARDED_BY(mutex) = false;
    bool finished MERLOX_GUARDED_BY(mutex) = false;
  };
  static void Loop(const std::shared_ptr<Shared>& shared);
  static Delivery Deliver(Shared& shared, const Pending& pending);
  static bool Stopping(Shared& shared);
  // Waits `wait` unless the notifier stops first; false when it stops.
  static bool Rest(Shared& shared, Milliseconds wait);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  merlox::common::Thread thread_;
};

}  // namespace merloxd
