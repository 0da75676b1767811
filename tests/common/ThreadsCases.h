// The waits and locks of common/Threads.h, on both builds: the host's run them over
// the standard library, the Wine tests over the Win32 primitives. Each case ends in
// a known state whatever the scheduler does: what a wait returns is checked against
// what the other thread did, never against how long it took.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "Threads.h"

namespace merlox::test {
namespace threads_cases {

using common::Condition;
using common::Mutex;
using common::MutexLock;
using common::Thread;
using std::chrono::milliseconds;

// What a waiter and a notifier share.
struct Shared {
  Mutex mutex;
  Condition changed;
  bool done = false;
  unsigned notifications = 0;
  bool stop = false;
};

// Notifies count times without making done true, then sets done to thenDone; stops
// early when told to. Each notification ends the waiter's wait early, as a spurious
// wake-up would. The waiter holds the lock from before this thread starts, so every
// notification comes while it waits.
void Pester(Shared& shared, unsigned count, bool thenDone) {
  for (unsigned i = 0; i < count; ++i) {
    {
      MutexLock lock(shared.mutex);
      if (shared.stop) return;
      ++shared.notifications;
      shared.changed.NotifyAll();
    }
    common::SleepMilliseconds(1);
  }
  MutexLock lock(shared.mutex);
  shared.done = thenDone;
  shared.changed.NotifyAll();
}

TEST(Threads, WaitUntilEndsWhenDoneAndNotAtANotification) {
  Shared shared;
  constexpr unsigned kNotifications = 20;
  Thread notifier;
  {
    MutexLock lock(shared.mutex);
    ASSERT_TRUE(notifier.Start([&] { Pester(shared, kNotifications, true); }));
    EXPECT_TRUE(
        common::WaitUntil(shared.mutex, shared.changed, 60000, [&] { return shared.done; }));
    EXPECT_EQ(shared.notifications, kNotifications) << "the wait ended before done held";
  }
  notifier.Join();
}

TEST(Threads, WaitUntilTimesOutOnTheClockWhileNotifiedAllTheTime) {
  Shared shared;
  Thread notifier;
  constexpr unsigned kTimeout = 200;
  bool result = true;
  uint64_t elapsed = 0;
  {
    MutexLock lock(shared.mutex);
    ASSERT_TRUE(notifier.Start([&] { Pester(shared, ~0u, false); }));
    const uint64_t start = common::MonotonicMilliseconds();
    result = common::WaitUntil(shared.mutex, shared.changed, kTimeout, [&] { return shared.done; });
    elapsed = common::MonotonicMilliseconds() - start;
    shared.stop = true;
  }
  notifier.Join();
  EXPECT_FALSE(result);
  EXPECT_GE(elapsed, kTimeout) << "ended early: the notifications were counted as time";
  EXPECT_GT(shared.notifications, 0u) << "never woken early, which this case is for";
}

TEST(Threads, WaitUntilOfWhatAlreadyHoldsDoesNotWait) {
  Shared shared;
  MutexLock lock(shared.mutex);
  EXPECT_TRUE(common::WaitUntil(shared.mutex, shared.changed, 0, [] { return true; }));
  EXPECT_FALSE(common::WaitUntil(shared.mutex, shared.changed, 0, [] { return false; }));
}

// A wait without timeout ends at a notification, with the lock held again: the
// waiter's write after it is seen by the thread that takes the lock next.
TEST(Threads, WaitWithoutTimeoutEndsWhenNotifiedAndHoldsTheLockAgain) {
  Shared shared;
  bool waiting = false;
  bool seen = false;
  Thread waiter;
  ASSERT_TRUE(waiter.Start([&] {
    MutexLock lock(shared.mutex);
    waiting = true;
    shared.changed.NotifyAll();
    while (!shared.done) shared.changed.Wait(shared.mutex);
    seen = true;
  }));
  {
    MutexLock lock(shared.mutex);
    while (!waiting) shared.changed.Wait(shared.mutex);
    shared.done = true;
    shared.changed.NotifyAll();
  }
  waiter.Join();
  MutexLock lock(shared.mutex);
  EXPECT_TRUE(seen);
}

// A deadline already past may come to WaitFor as a negative timeout, which must not
// become a wait forever (on Windows, -1 is INFINITE). The wait runs on a thread of
// its own, left behind with what it uses should it never end.
TEST(Threads, WaitForWithATimeoutBelowZeroEnds) {
  for (const milliseconds timeout : {milliseconds(0), milliseconds(-1), milliseconds(-5000)}) {
    SCOPED_TRACE(timeout.count());
    struct Waited {
      Shared waiter;
      Shared ended;
    };
    auto waited = std::make_shared<Waited>();
    Thread thread;
    ASSERT_TRUE(thread.Start([waited, timeout] {
      {
        MutexLock lock(waited->waiter.mutex);
        waited->waiter.changed.WaitFor(waited->waiter.mutex, timeout);
      }
      MutexLock lock(waited->ended.mutex);
      waited->ended.done = true;
      waited->ended.changed.NotifyAll();
    }));
    bool ended = false;
    {
      MutexLock lock(waited->ended.mutex);
      ended = common::WaitUntil(waited->ended.mutex, waited->ended.changed, 5000,
                                [&] { return waited->ended.done; });
    }
    EXPECT_TRUE(ended) << "the wait did not end";
    if (ended) {
      thread.Join();
    } else {
      thread.Detach();
    }
  }
}

TEST(Threads, MutexLockExcludesTheOtherThreads) {
  static Mutex global;  // constant-initialised, as a global one in the simulator is
  static uint64_t counter = 0;
  constexpr unsigned kThreads = 4;
  constexpr unsigned kIncrements = 20000;
  counter = 0;
  Thread threads[kThreads];
  for (Thread& thread : threads) {
    ASSERT_TRUE(thread.Start([] {
      for (unsigned i = 0; i < kIncrements; ++i) {
        MutexLock lock(global);
        const uint64_t seen = counter;
        counter = seen + 1;
      }
    }));
  }
  for (Thread& thread : threads) thread.Join();
  EXPECT_EQ(counter, uint64_t{kThreads} * kIncrements);
}

TEST(Threads, TheMonotonicClockAdvancesAcrossASleep) {
  const uint64_t start = common::MonotonicMilliseconds();
  common::SleepMicroseconds(50000);
  const uint64_t afterMicroseconds = common::MonotonicMilliseconds();
  common::SleepMilliseconds(50);
  const uint64_t afterMilliseconds = common::MonotonicMilliseconds();
  // A clock that moves in ticks (about 15.6 ms on Windows) may read 50 ms as a tick less.
  EXPECT_GE(afterMicroseconds - start, 34u);
  EXPECT_GE(afterMilliseconds - afterMicroseconds, 34u);
}

}  // namespace threads_cases
}  // namespace merlox::test
