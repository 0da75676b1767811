// One card used by several threads at once (transfers, waits on both pipes, aborts
// of the change-of-state waits, packets arriving) while another thread closes the
// card and runs discoveries, and, in the second case, another unplugs it and plugs
// it in again; on both builds, the host's against the library linked in, the Wine
// tests' against the shipped MERLOX.dll. Whatever the interleaving: a card that
// never vanished never reads as gone, the card ends open under its number, no
// request reaches the other card or goes out on a closed handle (the fixtures fail
// on that), no handle leaks and every waiter returns.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/SimDriver.h"  // and the Win32 seam, for GetCurrentThreadId on the host
#include "Threads.h"
#include "merlox.h"

namespace merlox::test {
namespace churn_cases {

constexpr uint8_t kEventPipe = 0x82;
constexpr uint8_t kCosPipe = 0x88;

struct Case {
  const char* name;
  bool unplugs;
  // What an operation may report while the card is closed and found again (and,
  // with unplugs, while it vanishes under the call).
  std::set<uint32_t> explained;
  // What the change-of-state waits may report besides: they are aborted all along.
  std::set<uint32_t> aborted;
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline const Case kCases[] = {
    // Closed by the application only: never 1617, and no failed transfer. An aborted
    // wait reports 995, or 13 when the abort landed just after the read it was meant
    // for completed and so ended the next read of the same card with no bytes (the
    // abort protocol's known limit).
    {"CloseAndRediscover", false, {0, 2}, {13, 995}},
    // Unplugged too: the card is found gone (1617), a read meets it gone (1167). A
    // card going mid-transfer ends its pending reads with the driver's vanished-card
    // error, never with a short packet: only an abort ends a wait with no bytes, so
    // 13 stays with the aborted waits.
    {"UnplugToo", true, {0, 2, 1167, 1617}, {13, 995}},
};

inline std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// The operations the threads call, as the test program reaches them: linked in on
// the host, resolved by name from the loaded MERLOX.dll under Wine.
struct Calls {
  decltype(&::GetNumCards) getNumCards;
  decltype(&::MERLOX_CloseCard) closeCard;
  decltype(&::MERLOX_CloseAll) closeAll;
  decltype(&::MERLOX_GenericVendorRead) vendorRead;
  decltype(&::WDG_Pet) pet;
  decltype(&::WDG_WaitForEvent) waitForEvent;
  decltype(&::DI_WaitForCOS) waitForCos;
  decltype(&::DI_AbortCOSRequest) abortCos;
};

// What the threads share. It lives on the heap and every thread holds it, so a
// thread that never ends (the fault these cases look for) cannot outlive it.
struct Churn {
  Calls calls{};
  Case churnCase;
  int cycles = 0;  // close-and-discover cycles of one run
  std::atomic<int> card{0};
  std::atomic<int> cyclesDone{0};
  std::atomic<uint64_t> attempts{0};     // transfers tried
  std::atomic<uint64_t> transferred{0};  // transfers that reached the card
  std::atomic<bool> stop{false};

  common::Mutex mutex;
  std::vector<std::string> problems;
  std::map<uint32_t, unsigned> waitEnds;  // how the waits ended, for the summary
  std::set<DWORD> workerThreads;          // the threads that call card 0

  void Problem(const std::string& what) {
    common::MutexLock lock(mutex);
    if (problems.size() < 20) problems.push_back(what);
  }
  void Expect(const char* operation, uint32_t status, bool wasAborted = false) {
    if (churnCase.explained.count(status)) return;
    if (wasAborted && churnCase.aborted.count(status)) return;
    Problem(std::string(operation) + " gave " + std::to_string(status));
  }
  void WaitEnded(uint32_t status) {
    common::MutexLock lock(mutex);
    ++waitEnds[status];
  }
};

// Threads that each say when they end, so that a test waits for them with a
// deadline: one that never returns from the library fails the test instead of
// hanging it, and is left to run on alone.
class Threads {
 public:
  explicit Threads(std::shared_ptr<Churn> churn) : churn_(std::move(churn)) {}
  // A test that stops early stops its threads too.
  ~Threads() {
    churn_->stop = true;
    EndedBy(20000);
  }

  const std::shared_ptr<Churn>& churn() const { return churn_; }

  // worker: the thread calls card 0, and no request of it may reach another card.
  bool Start(std::function<void()> body, bool worker) {
    {
      common::MutexLock lock(running_->mutex);
      ++running_->count;
    }
    auto thread = std::make_unique<common::Thread>();
    const bool started =
        thread->Start([churn = churn_, running = running_, body = std::move(body), worker] {
          if (worker) {
            common::MutexLock lock(churn->mutex);
            churn->workerThreads.insert(GetCurrentThreadId());
          }
          body();
          running->Ended();
        });
    if (!started) {
      running_->Ended();
      return false;
    }
    threads_.push_back(std::move(thread));
    return true;
  }

  // Whether every thread ended before the deadline; those that did are joined, the
  // others detached.
  bool EndedBy(unsigned timeoutMilliseconds) {
    bool ended = false;
    {
      common::MutexLock lock(running_->mutex);
      ended = common::WaitUntil(running_->mutex, running_->changed, timeoutMilliseconds,
                                [&] { return running_->count == 0; });
    }
    for (auto& thread : threads_) {
      if (ended) {
        thread->Join();
      } else {
        thread->Detach();
      }
    }
    threads_.clear();
    return ended;
  }

 private:
  // How many of the threads are still running; held by each of them too.
  struct Running {
    common::Mutex mutex;
    common::Condition changed;
    unsigned count = 0;

    void Ended() {
      common::MutexLock lock(mutex);
      --count;
      changed.NotifyAll();
    }
  };

  std::shared_ptr<Churn> churn_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
  std::vector<std::unique_ptr<common::Thread>> threads_;
};

// Two simulated cards behind the library, one churned, one a bystander. Cards is
// the build's fixture (a fresh library and driver, checked for leftovers at
// teardown); the build's test supplies the calls and the number of cycles, and
// names the case with TEST_P.
template <class Cards>
class ChurnCases : public Cards, public ::testing::WithParamInterface<Case> {
 protected:
  virtual Calls LibraryCalls() = 0;
  // Close-and-discover cycles of one run; the other threads work until they are done.
  virtual int Cycles() const = 0;
  // What a build can check of the library's own tables once the churn is over and
  // both cards are open again; path is the churned card's.
  virtual void ExpectTablesAfterChurn(const std::string& /*path*/) {}
  // For a thread that never returned: the library is left as it is, for it.
  virtual void LeaveTheLibraryToThreadsStillInIt() {}

  static sim::Driver& driver() { return sim::Driver::Instance(); }

  void ExpectACardClosedAndFoundAgainStaysItself() {
    auto churn = std::make_shared<Churn>();
    churn->calls = LibraryCalls();
    ASSERT_FALSE(this->HasFailure());
    churn->churnCase = this->GetParam();
    churn->cycles = Cycles();
    const std::vector<int> cards = this->PlugCards(2);
    churn->card = cards[0];
    const int bystander = cards[1];
    const std::string path = driver().InterfacePath(cards[0]);
    const uint64_t started = common::MonotonicMilliseconds();

    Threads threads(churn);
    Threads waiters(churn);
    StartTransfers(threads);
    StartWaits(waiters);
    StartAbortsPacketsAndCloses(threads);
    if (churn->churnCase.unplugs) {
      ASSERT_TRUE(threads.Start(
          [churn] {
            while (!churn->stop) {
              churn->card = driver().Replug(churn->card);
              common::SleepMilliseconds(2);
            }
          },
          false));
    }

    while (churn->cyclesDone < churn->cycles &&
           common::MonotonicMilliseconds() - started < 120000) {
      common::SleepMilliseconds(10);
    }
    churn->stop = true;
    EXPECT_EQ(churn->cyclesDone.load(), churn->cycles) << "the closes stalled";
    const bool churnEnded = threads.EndedBy(20000);
    // Nothing finds the card again now: a close ends the waits still pending, and a
    // wait that starts after it finds the card closed.
    churn->calls.closeCard(0);
    const bool waitersEnded = waiters.EndedBy(20000);
    if (!churnEnded || !waitersEnded) {
      LeaveTheLibraryToThreadsStillInIt();
      FAIL() << (churnEnded ? "" : "a transfer, abort or close never returned; ")
             << (waitersEnded ? "" : "a wait never returned");
    }
    ExpectOutcome(*churn, bystander, path, common::MonotonicMilliseconds() - started);
  }

 private:
  // Transfers on card 0: the watchdog pet and a vendor read, alternating.
  static void StartTransfers(Threads& threads) {
    for (int seed = 0; seed < 2; ++seed) {
      ASSERT_TRUE(threads.Start([churn = threads.churn(), seed] { Transfer(*churn, seed); }, true));
    }
  }

  static void Transfer(Churn& churn, int seed) {
    for (int i = 0; !churn.stop; ++i, ++churn.attempts) {
      uint32_t status;
      const char* operation;
      if ((i + seed) % 2) {
        operation = "WDG_Pet";
        status = churn.calls.pet(0);
      } else {
        operation = "GenericVendorRead";
        uint8_t data[8];
        uint32_t length = sizeof(data);
        status = churn.calls.vendorRead(0, 0xA2, 0x1DF8, 0, &length, data);
      }
      churn.Expect(operation, status);
      if (status == 0) ++churn.transferred;
    }
  }

  // Waits on both pipes, ended by packets and the closes; only the change-of-state
  // waits are aborted, so a watchdog-event wait that reports an abort (995) or an
  // empty packet (13) was ended by something meant for another registration.
  static void StartWaits(Threads& waiters) {
    for (int pipe = 0; pipe < 2; ++pipe) {
      ASSERT_TRUE(waiters.Start(
          [churn = waiters.churn(), pipe] {
            while (!churn->stop) {
              uint8_t inputs = 0;
              const uint32_t status =
                  pipe ? churn->calls.waitForCos(0, &inputs) : churn->calls.waitForEvent(0);
              churn->Expect(pipe ? "DI_WaitForCOS" : "WDG_WaitForEvent", status, pipe != 0);
              churn->WaitEnded(status);
              if (status != 0) common::SleepMicroseconds(50);
            }
          },
          true));
    }
  }

  static void StartAbortsPacketsAndCloses(Threads& threads) {
    const std::shared_ptr<Churn> churn = threads.churn();
    ASSERT_TRUE(threads.Start(
        [churn] {
          while (!churn->stop) {
            churn->Expect("DI_AbortCOSRequest", churn->calls.abortCos(0));
            common::SleepMicroseconds(200);
          }
        },
        true));
    // The card sends events and input changes to whichever instance is plugged.
    ASSERT_TRUE(threads.Start(
        [churn] {
          while (!churn->stop) {
            const int current = churn->card;
            driver().SendPacket(current, kEventPipe, std::vector<uint8_t>(5));
            driver().SendPacket(current, kCosPipe, std::vector<uint8_t>(27));
            common::SleepMicroseconds(300);
          }
        },
        false));
    // The application closes the number and finds the card again.
    ASSERT_TRUE(threads.Start(
        [churn] {
          for (; churn->cyclesDone < churn->cycles && !churn->stop; ++churn->cyclesDone) {
            const uint32_t status = churn->calls.closeCard(0);
            if (status != 0 && status != 6) churn->Problem("close gave " + std::to_string(status));
            churn->calls.getNumCards();
            common::SleepMicroseconds(300);
          }
        },
        false));
  }

  void ExpectOutcome(Churn& churn, int bystander, const std::string& path, uint64_t elapsed) {
    for (const std::string& p : churn.problems) ADD_FAILURE() << p;
    const uint64_t cycles = static_cast<uint64_t>(churn.cycles);
    EXPECT_GT(churn.attempts.load(), cycles) << "the workers hardly ran";
    EXPECT_GT(churn.transferred.load(), cycles) << "the transfers hardly reached the card";
    std::string ends;
    for (const auto& [status, count] : churn.waitEnds) {
      ends.append(" ").append(std::to_string(status)).append(":").append(std::to_string(count));
    }
    std::printf(
        "churn: %d closes and discoveries, %llu calls (%llu transferred), waits ended%s, "
        "%llu ms\n",
        churn.cycles, static_cast<unsigned long long>(churn.attempts.load()),
        static_cast<unsigned long long>(churn.transferred.load()), ends.c_str(),
        static_cast<unsigned long long>(elapsed));

    for (const sim::RequestRecord& request : driver().Requests(bystander)) {
      EXPECT_FALSE(churn.workerThreads.count(request.threadId))
          << "a request reached the other card";
    }
    // The card ends open under its number: the close above freed number 0 (whether
    // the card was open or found gone), and the card, plugged in at its path, is
    // found again in the lowest free slot. Each number's requests reach its own card.
    EXPECT_EQ(churn.calls.getNumCards(), 2u);
    const int card = churn.card;
    EXPECT_EQ(driver().InterfacePath(card), path);
    for (const auto& [number, instance] : {std::pair{0, card}, std::pair{1, bystander}}) {
      driver().ClearRequests();
      uint8_t data[8];
      uint32_t length = sizeof(data);
      EXPECT_EQ(churn.calls.vendorRead(number, 0xA2, 0x1DF8, 0, &length, data), 0u) << number;
      const std::vector<sim::RequestRecord> requests = driver().Requests();
      ASSERT_FALSE(requests.empty()) << number;
      for (const sim::RequestRecord& request : requests) {
        EXPECT_EQ(request.card, instance) << "card number " << number << " reached another card";
      }
    }
    ExpectTablesAfterChurn(path);
    // Every device handle still open was filed where a close finds it.
    churn.calls.closeAll();
    EXPECT_EQ(driver().OpenHandles(), 0u) << "device handles leaked";
    EXPECT_TRUE(driver().Violations().empty()) << ::testing::PrintToString(driver().Violations());
  }
};

}  // namespace churn_cases
}  // namespace merlox::test
