/*
 * Keeps a bounded queue of notices and sends them one at a time on a thread of its own, so that
 * callers never wait on a send. Send puts one Pending on the queue for each notice whose events
 * name the event, and Loop takes them off and has Deliver try each one, with retries. All state
 * the thread touches lives in Shared, held by a shared_ptr that the thread also holds, so a
 * detached thread can outlive the notifier. Flush waits on the handedOver and done counters, and
 * Stop raises stopping, ends any running command and then joins or detaches the thread.
 */
#include "notify/Notifier.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "notify/NoticeSend.h"

namespace merloxd {

// A capacity of 0 becomes 1, so the drop in Send always makes room. With no notices no thread
// starts, and Send then always returns false.
Notifier::Notifier(std::vector<NoticeSettings> notices, Record record, Milliseconds backoff,
                   size_t capacity) {
  shared_->notices = std::move(notices);
  shared_->record = std::move(record);
  shared_->backoff = backoff;
  shared_->capacity = std::max<size_t>(capacity, 1);
  if (shared_->notices.empty()) return;
  // The lambda captures its own copy of the pointer, so Shared stays alive for as long as the
  // thread runs.
  std::shared_ptr<Shared> shared = shared_;
  thread_.Start([shared] { Loop(shared); });
}

// With zero patience Stop does not wait: the thread is joined only if it has already finished, and
// is detached otherwise.
Notifier::~Notifier() { Stop(Milliseconds(0)); }

bool Notifier::Send(const std::string& event, const nlohmann::json& fields,
                    const std::string& text) {
  // Example: with notices A{x,y} and B{y}, the event y gives wanted = {0,1}. notices does not
  // change after the constructor, so it is read here without the lock.
  std::vector<size_t> wanted;
  for (size_t i = 0; i < shared_->notices.size(); ++i) {
    const std::vector<std::string>& events = shared_->notices[i].events;
    if (std::find(events.begin(), events.end(), event) != events.end()) wanted.push_back(i);
  }
  if (wanted.empty() || !thread_.started()) return false;
  const nlohmann::json body = NoticeBody(event, fields, text);
  {
    merlox::common::MutexLock lock(shared_->mutex);
    if (shared_->stopping) return false;
    for (const size_t notice : wanted) {
      // The oldest item is dropped to make room. It counts as done, so that a Flush whose target
      // includes it can still be met.
      if (shared_->queue.size() >= shared_->capacity) {
        shared_->queue.pop_front();
        ++shared_->counts.dropped;
        ++shared_->droppedUnreported;
        ++shared_->done;  // never to be sent: a flush does not wait for it
      }
      shared_->queue.push_back({notice, body});
      // handedOver counts every item queued, including items later dropped.
      ++shared_->handedOver;
    }
  }
  shared_->wake.NotifyAll();
  return true;
}

bool Notifier::Flush(Milliseconds patience) {
  merlox::common::MutexLock lock(shared_->mutex);
  // The target is taken once, so notices sent later do not lengthen the wait. Example: with
  // handedOver 5 and done 3, the wait lasts until done reaches 5.
  const uint64_t target = shared_->handedOver;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // finished means the thread has exited, and what is still queued will never go out. The check
  // below then gives false.
  while (shared_->done < target && !shared_->finished) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    shared_->wake.WaitFor(
        shared_->mutex,
        std::min(std::chrono::duration_cast<Milliseconds>(deadline - now), Milliseconds(10)));
  }
  return shared_->done >= target;
}

NoticeCounts Notifier::counts() const {
  merlox::common::MutexLock lock(shared_->mutex);
  return shared_->counts;
}

// stopping is set before Abandon, so that a command ended by the stop leads Deliver to kAbandoned
// rather than to a notice_failed record. NotifyAll then wakes Loop and any Rest.
void Notifier::Stop(Milliseconds patience) {
  if (!thread_.started()) return;
  {
    merlox::common::MutexLock lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->commands.Abandon();
  shared_->wake.NotifyAll();
  bool finished = false;
  {
    merlox::common::MutexLock lock(shared_->mutex);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!shared_->finished && std::chrono::steady_clock::now() < deadline) {
      shared_->wake.WaitFor(shared_->mutex, Milliseconds(10));
    }
    finished = shared_->finished;
  }
  // A detached thread keeps its own reference to Shared and ends by itself once its send returns.
  if (finished) {
    thread_.Join();
  } else {
    thread_.Detach();
  }
}

bool Notifier::Stopping(Shared& shared) {
  merlox::common::MutexLock lock(shared.mutex);
  return shared.stopping;
}

// Waits in 10 ms slices and returns early when a stop is seen, so a pending retry never holds Stop
// up for a whole backoff.
bool Notifier::Rest(Shared& shared, Milliseconds wait) {
  merlox::common::MutexLock lock(shared.mutex);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!shared.stopping && std::chrono::steady_clock::now() < deadline) {
    shared.wake.WaitFor(shared.mutex, Milliseconds(10));
  }
  return !shared.stopping;
}

// Example: with retries 2 and a backoff of 1000 ms, a notice that keeps failing gets 3 attempts,
// with waits of 1 s and then 2 s between them.
Notifier::Delivery Notifier::Deliver(Shared& shared, const Pending& pending) {
  const NoticeSettings& notice = shared.notices[pending.notice];
  const std::string event = pending.body.value("event", "");
  std::string failure;
  unsigned attempts = 0;
  for (;;) {
    ++attempts;
    failure = SendNotice(notice, pending.body, shared.commands);
    if (failure.empty() || attempts > notice.retries) break;
    // 1, 2, 3... backoffs: a listener that restarts gets a moment.
    if (!Rest(shared, shared.backoff * attempts)) break;
  }
  if (failure.empty()) return Delivery::kSent;
  // A stop ends the command: no failure of the notice's own, and the guard that would
  // record it may be gone.
  if (Stopping(shared)) return Delivery::kAbandoned;
  const std::string name = notice.name.empty() ? notice.where : notice.name;
  shared.record(
      "notice_failed",
      {{"notice", name}, {"notice_event", event}, {"attempts", attempts}, {"why", failure}},
      "notice " + name + " of " + event + " not sent after " + std::to_string(attempts) +
          (attempts == 1 ? " attempt: " : " attempts: ") + failure);
  return Delivery::kFailed;
}

// A stop takes precedence over a non-empty queue, so items still queued are left unsent and are
// not counted as done.
void Notifier::Loop(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    Pending pending;
    uint64_t dropped = 0;
    {
      merlox::common::MutexLock lock(shared->mutex);
      while (shared->queue.empty() && !shared->stopping) shared->wake.Wait(shared->mutex);
      if (shared->stopping) {
        shared->finished = true;
        shared->wake.NotifyAll();
        return;
      }
      pending = std::move(shared->queue.front());
      shared->queue.pop_front();
      // droppedUnreported is reset under the lock, so each drop is reported only once.
      dropped = std::exchange(shared->droppedUnreported, 0);
    }
    // record runs without the lock, as the Record contract requires.
    if (dropped > 0 && !Stopping(*shared)) {
      shared->record("notices_dropped", {{"dropped", dropped}},
                     std::to_string(dropped) + " notices dropped: more came than could be sent");
    }
    const Delivery delivery = Deliver(*shared, pending);
    {
      merlox::common::MutexLock lock(shared->mutex);
      // kAbandoned counts as neither sent nor failed, but still raises done so that Flush can
      // finish.
      if (delivery == Delivery::kSent) ++shared->counts.sent;
      if (delivery == Delivery::kFailed) ++shared->counts.failed;
      ++shared->done;
    }
    shared->wake.NotifyAll();
  }
}

}  // namespace merloxd
