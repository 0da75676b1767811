// The log of `merloxd run` on its standard output, written so that no caller ever
// waits on it. A pipe nobody reads (a stalled log collector, a terminal stopped with
// Ctrl+S) blocks a write to it until someone reads: before the card is armed that
// leaves it to reset a healthy machine, and at exit the runtime's flush of a stuck
// stream keeps a stopped guard from ending.
//
// Lines written to stream() go to a bounded queue, which a thread of its own writes
// with the system call itself (write, WriteFile): not through stdio or std::cout, so
// that no lock of the C or C++ runtime is held while that thread is stuck. When the
// queue is full a line is dropped and counted, and a line says how many were lost
// once there is room again, where they were lost. Each thread's text is gathered into
// lines of its own, so that lines written at the same time by several threads never
// mix.
//
// merloxd's alone: merloxctl answers the person who waits for its answer, and the
// Windows service writes to the Event Log instead.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "Threads.h"
#include "config/Units.h"

namespace merloxd {

class OutputQueue {
 public:
#if defined(_WIN32)
  using Handle = void*;  // a HANDLE
#else
  using Handle = int;  // a file descriptor
#endif
  static constexpr size_t kDefaultCapacity = 1024;  // lines

  static Handle StandardOutput();

  // Starts the writing thread. The handle stays the caller's, open while the queue
  // lives, and the writing thread's after Stop left it stuck.
  explicit OutputQueue(Handle output, size_t capacity = kDefaultCapacity);
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;
  ~OutputQueue();

  // From any thread; a line goes out once its '\n' is written. Never waits on the
  // output.
  std::ostream& stream() { return stream_; }
  // Lines lost because the queue was full.
  uint64_t dropped() const;
  // Writes what is queued, at most `patience`, then leaves a thread stuck in a write
  // to finish alone. Lines written afterwards are dropped.
  void Stop(Milliseconds patience);

 private:
  // Shared with the thread, which outlives the queue when a write never ends.
  struct Shared {
    Handle output;
    size_t capacity;
    // Never held across a write. Lock order: a leaf; nothing else is locked while it
    // is held.
    merlox::common::Mutex mutex;
    merlox::common::Condition wake;
    // Each thread's line so far.
    std::map<uint64_t, std::string> unfinished MERLOX_GUARDED_BY(mutex);
    std::deque<std::string> queue MERLOX_GUARDED_BY(mutex);
    size_t writing MERLOX_GUARDED_BY(mutex) = 0;  // lines the thread took and is writing
    uint64_t dropped MERLOX_GUARDED_BY(mutex) = 0;
    uint64_t droppedUnreported MERLOX_GUARDED_BY(mutex) = 0;
    bool stopping MERLOX_GUARDED_BY(mutex) = false;
    bool abandoned MERLOX_GUARDED_BY(mutex) = false;
    bool finished MERLOX_GUARDED_BY(mutex) = false;

    void Add(const char* text, size_t size);
    void Push(std::string line) MERLOX_REQUIRES(mutex);
  };
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(Shared& shared) : shared_(shared) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize size) override;

   private:
    Shared& shared_;
  };
  static void Loop(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  Buffer buffer_{*shared_};
  std::ostream stream_{&buffer_};
  merlox::common::Thread thread_;
};

}  // namespace merloxd
