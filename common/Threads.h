// Threads, locks and waits for the tools (merloxctl, merloxd, merloxsim) and the
// simulator. MinGW's win32 thread model has no std::thread or std::mutex, so the
// Windows build uses the Win32 API; the host build uses the standard library.
//
// The lock is annotated for clang's thread-safety analysis with the library's own
// macros (src/annotations, on common/'s include path): the header has no includes and
// no code, so sharing it keeps one definition without making the library depend on
// anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "ThreadSafety.h"

#if !defined(_WIN32)
#include <condition_variable>
#include <mutex>
#endif

namespace merlox::common {

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Runs body on a new thread; false when none could be started.
  bool Start(std::function<void()> body);
  bool Start(void (*body)(void*), void* argument) {
    return Start([body, argument] { body(argument); });
  }
  void Join();
  // Lets the thread run on alone: for one stuck where nothing can end it (a read of
  // a stalled network share), which must not hold up a program that is stopping. Its
  // body must own everything it touches.
  void Detach();
  bool started() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

// A lock with lock() and unlock(), for MutexLock, std::lock_guard and
// std::unique_lock. It is ready from constant initialisation on both builds, so a
// global one may be used by other globals' constructors and until the process ends.
class MERLOX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() MERLOX_ACQUIRE();
  void unlock() MERLOX_RELEASE();

 private:
  friend class Condition;
#if defined(_WIN32)
  void* state_ = nullptr;  // an SRWLOCK, which is one pointer and starts as 0
#else
  std::mutex mutex_;
#endif
};

// Holds a mutex for its scope; the analysis knows what it holds, which it does not
// for the standard library's holders.
class MERLOX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) MERLOX_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() MERLOX_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Waits with the mutex held, until notified or the time is up (a wait may also end
// for no reason: callers check what they wait for, or use WaitUntil).
class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  void Wait(Mutex& mutex) MERLOX_REQUIRES(mutex);
  // A timeout below zero waits not at all.
  void WaitFor(Mutex& mutex, std::chrono::milliseconds timeout) MERLOX_REQUIRES(mutex);
  void NotifyAll();

 private:
#if defined(_WIN32)
  void* state_ = nullptr;  // a CONDITION_VARIABLE, one pointer starting as 0
#else
  std::condition_variable condition_;
#endif
};

// A monotonic clock in milliseconds: for deadlines, never for the time of day.
uint64_t MonotonicMilliseconds();

// Waits on condition (mutex held) until done() holds or the timeout has passed,
// measured on the clock rather than counted in waits, which end early for no reason
// or at every notification, and last longer than asked on a busy machine (about
// 15.6 ms at the least on Windows). Returns done().
template <class Done>
bool WaitUntil(Mutex& mutex, Condition& condition, unsigned timeoutMilliseconds, Done done)
    MERLOX_REQUIRES(mutex) {
  const uint64_t deadline = MonotonicMilliseconds() + timeoutMilliseconds;
  while (!done()) {
    const uint64_t now = MonotonicMilliseconds();
    if (now >= deadline) return false;
    condition.WaitFor(mutex, std::chrono::milliseconds(deadline - now));
  }
  return true;
}

void SleepMilliseconds(unsigned milliseconds);
// Whole milliseconds on Windows, rounded up.
void SleepMicroseconds(unsigned microseconds);

}  // namespace merlox::common
