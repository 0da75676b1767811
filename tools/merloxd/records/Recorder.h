// Everything the guard records, written by a thread of its own: the log (standard
// output), the Event Log (through the observer), the journal and the state file. The
// feeding thread only hands entries over, so a stalled disk, a full pipe or a slow
// Event Log never delays a feed.
//
// The queue is bounded. When it is full an entry is dropped and counted, and once
// there is room again a "records_dropped" entry says how many were lost. The state
// file is never dropped: a newer state replaces one not yet written.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "records/Journal.h"
#include "records/StateFile.h"
#include "Threads.h"
#include "config/Units.h"

namespace merloxd {

class Recorder {
 public:
  using Observer = std::function<void(const std::string& event, const nlohmann::json& fields,
                                      const std::string& text)>;
  static constexpr size_t kDefaultCapacity = 256;

  explicit Recorder(std::ostream& log, size_t capacity = kDefaultCapacity);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  // Before Start.
  void SetObserver(Observer observer);
  // The journal and the state file; "" for none (then only the log is written).
  void Start(const std::string& journalPath, uint64_t journalBytes, const std::string& statePath);

  // The milestones of earlier runs (the state file read at the start): every state
  // file this recorder writes keeps them, with this run's added (IsMilestone).
  void CarryMilestones(const Milestones& earlier);

  // From any thread; never waits on a write. A milestone is also kept for the state
  // file, which is written again with it.
  void Record(const std::string& event, nlohmann::json fields, const std::string& text);
  void SaveState(const GuardState& state);
  // Waits until everything handed over so far is written, at most `patience`: for
  // what must be on the disk before the machine restarts. False when it was not.
  bool Flush(Milliseconds patience);
  uint64_t dropped() const;

  // Writes what is queued, at most `patience`, then ends the thread; a thread stuck
  // in a write is left to finish alone and writes nothing more to the log.
  void Stop(Milliseconds patience);

 private:
  struct Entry {
    std::string time;
    std::string event;
    nlohmann::json fields;
    std::string text;
  };
  // Shared with the thread, which may outlive the recorder when a write never ends.
  struct Shared {
    std::ostream* log;
    size_t capacity;
    Observer observer;
    std::unique_ptr<Journal> journal;
    std::string statePath;
    // Never held across a write. Lock order: a leaf; nothing else is locked while it
    // is held (the guard records outside its own lock).
    merlox::common::Mutex mutex;
    merlox::common::Condition wake;
    std::deque<Entry> queue MERLOX_GUARDED_BY(mutex);
    std::optional<GuardState> state MERLOX_GUARDED_BY(mutex);
    // The last state handed over, written again when a milestone comes after it.
    std::optional<GuardState> lastState MERLOX_GUARDED_BY(mutex);
    Milestones milestones MERLOX_GUARDED_BY(mutex);
    uint64_t dropped MERLOX_GUARDED_BY(mutex) = 0;
    uint64_t droppedUnreported MERLOX_GUARDED_BY(mutex) = 0;
    uint64_t handedOver MERLOX_GUARDED_BY(mutex) = 0;
    uint64_t written MERLOX_GUARDED_BY(mutex) = 0;
    bool stopping MERLOX_GUARDED_BY(mutex) = false;
    bool abandoned MERLOX_GUARDED_BY(mutex) = false;
    bool finished MERLOX_GUARDED_BY(mutex) = false;
  };
  static void Loop(const std::shared_ptr<Shared>& shared);
  static void PendState(Shared& shared) MERLOX_REQUIRES(shared.mutex);
  // An entry as the journal writes it: its time, event and fields.
  static nlohmann::json JournalLine(const Entry& entry);
  static void Write(Shared& shared, const Entry& entry);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  merlox::common::Thread thread_;
};

}  // namespace merloxd
