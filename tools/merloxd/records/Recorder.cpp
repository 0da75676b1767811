/*
 * Callers on any thread hand entries and states over under the shared mutex, counting each one in
 * handedOver. Loop, on the recorder's own thread, takes one item at a time, writes it with the
 * mutex released and counts it in written. Flush waits for written to reach a snapshot of
 * handedOver. Each pass takes a report of dropped entries first, then the oldest queued entry,
 * then the pending state with the milestones attached. Shared sits in a shared_ptr that the thread
 * also holds, so a thread that Stop detaches can still use it.
 */
#include "records/Recorder.h"

#include <mutex>

#include "Clock.h"

namespace merloxd {

Recorder::Recorder(std::ostream& log, size_t capacity) {
  shared_->log = &log;
  shared_->capacity = capacity;
}

// Destruction waits at most a second for what is queued before it ends the thread.
Recorder::~Recorder() { Stop(Milliseconds(1000)); }

void Recorder::SetObserver(Observer observer) { shared_->observer = std::move(observer); }

void Recorder::Start(const std::string& journalPath, uint64_t journalBytes,
                     const std::string& statePath) {
  if (!journalPath.empty()) shared_->journal = std::make_unique<Journal>(journalPath, journalBytes);
  shared_->statePath = statePath;
  // The lambda holds its own copy of the pointer, so Shared outlives the recorder when Stop
  // detaches a thread stuck in a write.
  const std::shared_ptr<Shared> shared = shared_;
  thread_.Start([shared] { Loop(shared); });
}

void Recorder::CarryMilestones(const Milestones& earlier) {
  {
    merlox::common::MutexLock lock(shared_->mutex);
    // The earlier runs' milestones go first and this run's are added after them, so KeepMilestone
    // trims the oldest of each kind.
    Milestones merged = earlier;
    for (const auto& [event, entries] : shared_->milestones) {
      for (const nlohmann::json& entry : entries) KeepMilestone(merged, event, entry);
    }
    shared_->milestones = std::move(merged);
    PendState(*shared_);
  }
  shared_->wake.NotifyAll();
}

// The last state goes to the disk again, now with the milestones. Under the mutex.
void Recorder::PendState(Shared& shared) {
  // A pending state will be written with the milestones anyway, and with no state handed over
  // there is nothing to write again. Otherwise the state counts as one more item for Flush to wait
  // on.
  if (shared.state || !shared.lastState) return;
  shared.state = shared.lastState;
  ++shared.handedOver;
}

void Recorder::Record(const std::string& event, nlohmann::json fields, const std::string& text) {
  Entry entry{merlox::common::IsoTimeNow(merlox::common::IsoPrecision::kSeconds), event,
              std::move(fields), text};
  {
    merlox::common::MutexLock lock(shared_->mutex);
    // Kept apart from the queue, so that a milestone survives even a queue that is full.
    if (IsMilestone(event)) {
      nlohmann::json kept = JournalLine(entry);
      kept["text"] = text;  // the log's line: what a person reads back after a reset
      KeepMilestone(shared_->milestones, event, std::move(kept));
      PendState(*shared_);
    }
    // The milestone kept above survives even when the entry itself is dropped here.
    if (shared_->queue.size() >= shared_->capacity) {
      ++shared_->dropped;
      ++shared_->droppedUnreported;
      return;
    }
    shared_->queue.push_back(std::move(entry));
    ++shared_->handedOver;
  }
  shared_->wake.NotifyAll();
}

void Recorder::SaveState(const GuardState& state) {
  {
    merlox::common::MutexLock lock(shared_->mutex);
    // Only the newest state matters: one not written yet is replaced, not queued.
    if (!shared_->state) ++shared_->handedOver;
    shared_->state = state;
    shared_->lastState = state;
  }
  shared_->wake.NotifyAll();
}

bool Recorder::Flush(Milliseconds patience) {
  merlox::common::MutexLock lock(shared_->mutex);
  // Only what was handed over before this call is waited for. The 10 ms wait bounds how late the
  // deadline is noticed, and a finished thread writes nothing more.
  const uint64_t target = shared_->handedOver;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (shared_->written < target && !shared_->finished &&
         std::chrono::steady_clock::now() < deadline) {
    shared_->wake.WaitFor(shared_->mutex, Milliseconds(10));
  }
  return shared_->written >= target;
}

uint64_t Recorder::dropped() const {
  merlox::common::MutexLock lock(shared_->mutex);
  return shared_->dropped;
}

void Recorder::Stop(Milliseconds patience) {
  if (!thread_.started()) return;
  Flush(patience);
  bool finished = false;
  {
    merlox::common::MutexLock lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.NotifyAll();
  {
    merlox::common::MutexLock lock(shared_->mutex);
    const auto deadline = std::chrono::steady_clock::now() + Milliseconds(100);
    while (!shared_->finished && std::chrono::steady_clock::now() < deadline) {
      shared_->wake.WaitFor(shared_->mutex, Milliseconds(10));
    }
    finished = shared_->finished;
    // Stuck in a write: whatever it was writing to may be gone when the write ends.
    if (!finished) shared_->abandoned = true;
  }
  if (finished) {
    thread_.Join();
  } else {
    thread_.Detach();
  }
}

nlohmann::json Recorder::JournalLine(const Entry& entry) {
  nlohmann::json line = {{"time", entry.time}, {"event", entry.event}};
  if (entry.fields.is_object()) line.update(entry.fields);
  return line;
}

void Recorder::Write(Shared& shared, const Entry& entry) {
  *shared.log << entry.time << " " << entry.text << std::endl;
  if (shared.observer) shared.observer(entry.event, entry.fields, entry.text);
  if (!shared.journal) return;
  const std::string failed = shared.journal->Append(JournalLine(entry));
  if (!failed.empty())
    *shared.log << entry.time << " the journal cannot be written: " << failed << std::endl;
}

void Recorder::Loop(const std::shared_ptr<Shared>& shared) {
  // Held but while writing: the lock and unlock are explicit, which the analysis
  // follows as it cannot a holder released halfway.
  shared->mutex.lock();
  for (;;) {
    while (shared->queue.empty() && !shared->state && !shared->stopping) {
      shared->wake.WaitFor(shared->mutex, Milliseconds(1000));
    }
    // The loop gets here with an item to write or while stopping. Stopping with nothing left ends
    // the loop, and abandoned ends it at once.
    if (shared->abandoned || (shared->queue.empty() && !shared->state)) break;
    std::optional<Entry> entry;
    std::optional<GuardState> state;
    if (shared->droppedUnreported > 0) {
      // There is room again: say what was lost, before what came after it.
      const uint64_t count = shared->droppedUnreported;
      shared->droppedUnreported = 0;
      ++shared->handedOver;
      entry = Entry{merlox::common::IsoTimeNow(merlox::common::IsoPrecision::kSeconds),
                    "records_dropped",
                    {{"count", count}},
                    DescribeCount(count, "record was", "records were") +
                        " dropped: the journal or the log could not keep up"};
    } else if (!shared->queue.empty()) {
      entry = std::move(shared->queue.front());
      shared->queue.pop_front();
    } else {
      // The milestones are attached under the lock, so the state written carries every milestone
      // kept so far.
      state = std::move(shared->state);
      shared->state.reset();
      state->milestones = shared->milestones;
    }
    shared->mutex.unlock();
    if (entry) {
      Write(*shared, *entry);
    } else if (!shared->statePath.empty()) {
      const std::string failed = merloxd::SaveState(shared->statePath, *state);
      if (!failed.empty()) {
        Write(*shared, {merlox::common::IsoTimeNow(merlox::common::IsoPrecision::kSeconds),
                        "state_not_saved",
                        {{"problem", failed}},
                        "state file: " + failed});
      }
    }
    shared->mutex.lock();
    // Every pass counts one item, matching the single handedOver count each item got, which is
    // what Flush compares.
    ++shared->written;
    shared->wake.NotifyAll();
  }
  shared->finished = true;
  shared->wake.NotifyAll();
  shared->mutex.unlock();
}

}  // namespace merloxd
