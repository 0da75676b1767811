// The copies to and from a caller's memory, on both builds: byte-exact within
// bounds, and a bad pointer a failure that leaves the process going, from any
// number of threads at once. The host's tests run them over its signal handler, the
// Windows tests over the vectored exception handler and the Microsoft calling
// convention, where the copy routine's own assembly differs.
//
// A build supplies Memory, memory the copies may and may not touch on its system:
//   Memory()                  two adjacent pages, the second with no access at all,
//                             and a page that may only be read;
//   char* good(), bad()       the first page and the inaccessible second one;
//   void* readOnly()          the page that may only be read;
//   OtherUnreadable()         what else faults when read on that system, by name;
//   kRoundsPerThread          the copies each thread makes when many fault at once;
//   ArmHangDetector(),        in a dying child: a hang (a guard that swallowed a fault
//   CrashedWithoutHanging()   it does not own resumes the faulting instruction
//                             forever) ends as a death these tell apart from a crash.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Threads.h"
#include "platform/CallerMemory.h"

namespace merlox::test {

// A read of memory that must fail, by what the memory is.
struct Unreadable {
  const char* name;
  const void* address;
};

template <class Memory>
class CallerMemoryCases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(InstallCallerMemoryGuard()); }

  static void ExpectCopiesAreByteExactAndStayInBounds() {
    constexpr std::size_t kSlack = 16;
    constexpr unsigned char kCanary = 0xA5;
    for (const std::size_t n : {0, 1, 7, 64, 4096 + 3}) {
      SCOPED_TRACE(n);
      std::vector<unsigned char> source(n);
      for (std::size_t i = 0; i < n; ++i) source[i] = static_cast<unsigned char>(i * 31 + 7);

      std::vector<unsigned char> in(n + kSlack, kCanary);
      ASSERT_TRUE(CopyFromCaller(in.data(), source.data(), n));
      std::vector<unsigned char> out(n + kSlack, kCanary);
      ASSERT_TRUE(CopyToCaller(out.data(), source.data(), n));

      // The copied bytes, then the untouched canaries.
      std::vector<unsigned char> expected = source;
      expected.resize(n + kSlack, kCanary);
      EXPECT_EQ(expected, in);
      EXPECT_EQ(expected, out);
    }
  }

  static void ExpectZeroLengthTouchesNothing() {
    Memory memory;
    char local = 0;
    EXPECT_TRUE(CopyFromCaller(nullptr, nullptr, 0));
    EXPECT_TRUE(CopyToCaller(nullptr, nullptr, 0));
    EXPECT_TRUE(CopyFromCaller(&local, memory.bad(), 0));
    EXPECT_TRUE(CopyToCaller(memory.bad(), &local, 0));
  }

  static void ExpectFaultsBecomeFailuresAndTheProcessGoesOn() {
    Memory memory;
    // A non-canonical address faults with a general protection fault rather than a
    // page fault.
    const auto* nonCanonical = reinterpret_cast<const char*>(std::uintptr_t{1} << 63);
    char buffer[64] = {};
    struct Case {
      const char* name;
      std::function<bool()> copy;
    };
    std::vector<Case> cases = {
        {"read from an inaccessible page",
         [&] { return CopyFromCaller(buffer, memory.bad(), 16); }},
        {"write to an inaccessible page", [&] { return CopyToCaller(memory.bad(), buffer, 16); }},
        {"read from null", [&] { return CopyFromCaller(buffer, nullptr, 16); }},
        {"write to null", [&] { return CopyToCaller(nullptr, buffer, 16); }},
        {"write to a read-only page", [&] { return CopyToCaller(memory.readOnly(), buffer, 16); }},
        {"read running off the end of a good page",
         [&] { return CopyFromCaller(buffer, memory.bad() - 8, 16); }},
        {"write running off the end of a good page",
         [&] { return CopyToCaller(memory.bad() - 8, buffer, 16); }},
        {"read from a non-canonical address",
         [&] { return CopyFromCaller(buffer, nonCanonical, 16); }},
    };
    for (const Unreadable& other : memory.OtherUnreadable()) {
      cases.push_back({other.name, [&buffer, address = other.address] {
                         return CopyFromCaller(buffer, address, 16);
                       }});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(c.copy());
      // The guard must leave everything as it was: the next good copy works.
      const char expected[] = "still alive";
      EXPECT_TRUE(CopyToCaller(memory.good(), expected, sizeof expected));
      EXPECT_STREQ(expected, memory.good());
    }
  }

  static void ExpectTypedHelpersCopyWholeValues() {
    struct Reading {
      std::uint32_t channel;
      double value;
    };
    Memory memory;
    auto* slot = reinterpret_cast<Reading*>(memory.bad() - sizeof(Reading));
    ASSERT_TRUE(WriteCaller(slot, Reading{3, 2.5}));
    Reading read{};
    ASSERT_TRUE(ReadCaller(static_cast<const Reading*>(slot), read));
    EXPECT_EQ(3u, read.channel);
    EXPECT_EQ(2.5, read.value);

    // One byte further and the value straddles the inaccessible page.
    auto* straddling = reinterpret_cast<Reading*>(memory.bad() - sizeof(Reading) + 1);
    EXPECT_FALSE(WriteCaller(straddling, Reading{}));
    EXPECT_FALSE(ReadCaller(static_cast<const Reading*>(straddling), read));
  }

  // Faults are delivered to the thread that caused them, so every thread must be
  // redirected with its own context, concurrently. Under ThreadSanitizer this also
  // proves that the sanitizer's signal interception hands the handler the live
  // context.
  static void ExpectManyThreadsFaultAtOnce() {
    constexpr int kThreads = 8;
    Memory memory;
    std::atomic<int> wrongResults{0};
    std::vector<std::unique_ptr<common::Thread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<common::Thread>());
      ASSERT_TRUE(threads.back()->Start([&, t] {
        // Racing installs must leave a single working guard.
        if (!InstallCallerMemoryGuard()) ++wrongResults;
        char local[32];
        for (int round = 0; round < Memory::kRoundsPerThread; ++round) {
          if (CopyFromCaller(local, memory.bad() - 8 - t, sizeof local)) ++wrongResults;
          const int value = t * Memory::kRoundsPerThread + round;
          int copied = -1;
          if (!CopyFromCaller(&copied, &value, sizeof value) || copied != value) ++wrongResults;
        }
      }));
    }
    for (auto& thread : threads) thread->Join();
    EXPECT_EQ(0, wrongResults.load());
  }

  // Death tests: each child arms the build's hang detector first.
  static void TouchInaccessibleMemory() {
    Memory memory;
    *reinterpret_cast<volatile char*>(memory.bad()) = 1;
  }

  static void ExpectFaultOutsideTheCopyStillCrashes() {
    EXPECT_EXIT(
        {
          Memory::ArmHangDetector();
          TouchInaccessibleMemory();
        },
        Memory::CrashedWithoutHanging, "");
  }

  static void ExpectWithoutTheGuardAFaultingCopyCrashes() {
    EXPECT_EXIT(
        {
          Memory::ArmHangDetector();
          RemoveCallerMemoryGuard();
          Memory memory;
          char local;
          CopyFromCaller(&local, memory.bad(), 1);
        },
        Memory::CrashedWithoutHanging, "");
  }
};

}  // namespace merlox::test
