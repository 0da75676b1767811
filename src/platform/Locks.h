// The library's lock and its scoped holders: a slim reader/writer lock, which
// uncontended costs no system call, annotated for clang's thread-safety analysis.
#pragma once

#include "annotations/ThreadSafety.h"
#include "platform/Win32.h"

namespace merlox {

// A slim reader/writer lock used in place at its own address, so it can be neither copied nor
// assigned.
class MERLOX_CAPABILITY("mutex") SlimLock {
 public:
  SlimLock() = default;
  SlimLock(const SlimLock&) = delete;
  SlimLock& operator=(const SlimLock&) = delete;

  // The lock is not recursive: a thread that takes it again while holding it waits on itself.
  void Lock() MERLOX_ACQUIRE() { AcquireSRWLockExclusive(&lock_); }
  void Unlock() MERLOX_RELEASE() { ReleaseSRWLockExclusive(&lock_); }
  void LockShared() MERLOX_ACQUIRE_SHARED() { AcquireSRWLockShared(&lock_); }
  void UnlockShared() MERLOX_RELEASE_SHARED() { ReleaseSRWLockShared(&lock_); }

 private:
  // SRWLOCK_INIT gives an unlocked lock with no set-up call.
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class MERLOX_SCOPED_CAPABILITY ExclusiveLock {
 public:
  // Blocks until the lock is held; the destructor releases it, so the hold lasts exactly as long
  // as this scope.
  explicit ExclusiveLock(SlimLock& lock) MERLOX_ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
  ~ExclusiveLock() MERLOX_RELEASE() { lock_.Unlock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SlimLock& lock_;
};

class MERLOX_SCOPED_CAPABILITY SharedLock {
 public:
  // Any number of SharedLock holders may hold the lock at once; an ExclusiveLock waits until all
  // of them release it.
  explicit SharedLock(SlimLock& lock) MERLOX_ACQUIRE_SHARED(lock) : lock_(lock) {
    lock_.LockShared();
  }
  ~SharedLock() MERLOX_RELEASE() { lock_.UnlockShared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SlimLock& lock_;
};

}  // namespace merlox
