// The shipped MERLOX.dll under Wine with one card used by several threads at once
// (transfers, waits on both pipes, aborts of the change-of-state waits, packets
// arriving) while another thread closes the card and runs discoveries, and, in the
// second case, another unplugs it and plugs it in again. Whatever the interleaving:
// a card that never vanished never reads as gone, the card ends open under its
// number, no request reaches the other card or goes out on a closed handle, no
// handle leaks and every waiter returns. The Windows compiler here has no
// std::thread or std::mutex: the threads are Windows threads and the lock is the
// simulator's.
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "MerloxDll.h"
#include "Threads.h"

namespace merlox::test {
namespace {

using CardFn = decltype(&::WDG_Pet);
using WaitForCosFn = decltype(&::DI_WaitForCOS);

// Close-and-discover cycles of one run; the other threads work until they are done.
// Fewer than the host build runs: every cycle costs more under Wine.
constexpr int kCycles = 300;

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

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The operations the threads call, resolved by name from the shipped DLL.
struct Operations {
  CardFn pet = nullptr;
  CardFn waitForEvent = nullptr;
  WaitForCosFn waitForCos = nullptr;
  CardFn abortCos = nullptr;
};

// What the threads share. It lives on the heap and every thread holds it, so a
// thread that never ends (the fault this test looks for) cannot outlive it.
struct Churn {
  Operations op;
  std::set<uint32_t> explained;
  std::set<uint32_t> aborted;
  std::atomic<int> card{0};
  std::atomic<int> cycles{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> transferred{0};  // transfers that reached the card
  std::atomic<bool> stop{false};
  common::Mutex mutex;
  std::vector<std::string> problems;
  std::map<uint32_t, unsigned> waitEnds;  // how the waits ended, for the summary

  void Problem(const std::string& what) {
    common::MutexLock lock(mutex);
    if (problems.size() < 20) problems.push_back(what);
  }
  void Expect(const char* operation, uint32_t status, bool wasAborted = false) {
    if (explained.count(status)) return;
    if (wasAborted && aborted.count(status)) return;
    Problem(std::string(operation) + " gave " + std::to_string(status));
  }
  void WaitEnded(uint32_t status) {
    common::MutexLock lock(mutex);
    ++waitEnds[status];
  }
};

DWORD WINAPI RunBody(LPVOID parameter) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(parameter));
  (*body)();
  return 0;
}

// A Windows thread running body; its id goes to *id when asked for.
HANDLE Start(std::function<void()> body, DWORD* id = nullptr) {
  auto* owned = new std::function<void()>(std::move(body));
  HANDLE thread = CreateThread(nullptr, 0, &RunBody, owned, 0, id);
  if (thread == nullptr) delete owned;
  return thread;
}

// Waits for every thread until the deadline; false when one is still running. The
// handles of the threads that ended are closed.
bool JoinAll(std::vector<HANDLE>& threads, DWORD deadline) {
  bool all = true;
  for (HANDLE& thread : threads) {
    const DWORD now = GetTickCount();
    const DWORD left = static_cast<int32_t>(deadline - now) > 0 ? deadline - now : 0;
    if (WaitForSingleObject(thread, left) != WAIT_OBJECT_0) {
      all = false;
      continue;
    }
    CloseHandle(thread);
    thread = nullptr;
  }
  std::erase(threads, nullptr);
  return all;
}

class ChurnWineTest : public SimulatedCardsTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    SimulatedCardsTest::SetUp();
    op_.pet = Get<CardFn>("WDG_Pet");
    op_.waitForEvent = Get<CardFn>("WDG_WaitForEvent");
    op_.waitForCos = Get<WaitForCosFn>("DI_WaitForCOS");
    op_.abortCos = Get<CardFn>("DI_AbortCOSRequest");
  }

  template <class F>
  F Get(const char* name) {
    const F function = dll().Function<F>(name);
    EXPECT_NE(function, nullptr) << name;
    return function;
  }

  Operations op_;
};

TEST_P(ChurnWineTest, ACardClosedAndFoundAgainUnderLoadStaysItself) {
  ASSERT_FALSE(HasFailure());
  const std::vector<int> cards = PlugCards(2);
  const int bystander = cards[1];

  auto churn = std::make_shared<Churn>();
  churn->op = op_;
  churn->explained = GetParam().explained;
  churn->aborted = GetParam().aborted;
  churn->card = cards[0];

  std::vector<HANDLE> threads;
  std::vector<HANDLE> waiters;
  std::set<DWORD> workerThreads;
  auto start = [&](std::vector<HANDLE>& into, std::function<void()> body, bool worker) {
    DWORD id = 0;
    HANDLE thread = Start(std::move(body), &id);
    ASSERT_NE(thread, nullptr);
    into.push_back(thread);
    if (worker) workerThreads.insert(id);
  };

  // Transfers on card 0: the watchdog pet and a vendor read, alternating.
  for (int seed = 0; seed < 2; ++seed) {
    start(
        threads,
        [churn, seed] {
          for (int i = 0; !churn->stop; ++i, ++churn->calls) {
            uint32_t status;
            const char* operation;
            if ((i + seed) % 2) {
              operation = "WDG_Pet";
              status = churn->op.pet(0);
            } else {
              operation = "GenericVendorRead";
              uint8_t data[8];
              uint32_t length = sizeof(data);
              status = dll().GenericVendorRead(0, 0xA2, 0x1DF8, 0, &length, data);
            }
            churn->Expect(operation, status);
            if (status == 0) ++churn->transferred;
          }
        },
        true);
  }
  // Waits on both pipes, ended by packets and the closes; only the change-of-state
  // waits are aborted, so a watchdog-event wait that reports an abort (995) or an
  // empty packet (13) was ended by something meant for another registration.
  for (int pipe = 0; pipe < 2; ++pipe) {
    start(
        waiters,
        [churn, pipe] {
          while (!churn->stop) {
            uint8_t inputs = 0;
            const uint32_t status =
                pipe ? churn->op.waitForCos(0, &inputs) : churn->op.waitForEvent(0);
            churn->Expect(pipe ? "DI_WaitForCOS" : "WDG_WaitForEvent", status, pipe != 0);
            churn->WaitEnded(status);
            if (status != 0) Sleep(0);
          }
        },
        true);
  }
  start(
      threads,
      [churn] {
        while (!churn->stop) {
          churn->Expect("DI_AbortCOSRequest", churn->op.abortCos(0));
          Sleep(1);
        }
      },
      true);
  // The card sends events and input changes to whichever instance is plugged.
  start(
      threads,
      [churn] {
        while (!churn->stop) {
          const int current = churn->card;
          driver().SendPacket(current, kEventPipe, std::vector<uint8_t>(5));
          driver().SendPacket(current, kCosPipe, std::vector<uint8_t>(27));
          Sleep(1);
        }
      },
      false);
  // The application closes the number and finds the card again.
  start(
      threads,
      [churn] {
        for (; churn->cycles < kCycles && !churn->stop; ++churn->cycles) {
          const uint32_t status = dll().CloseCard(0);
          if (status != 0 && status != 6) churn->Problem("close gave " + std::to_string(status));
          dll().GetNumCards();
          Sleep(1);
        }
      },
      false);
  if (GetParam().unplugs) {
    start(
        threads,
        [churn] {
          while (!churn->stop) {
            churn->card = driver().Replug(churn->card);
            Sleep(2);
          }
        },
        false);
  }
  const DWORD started = GetTickCount();

  while (churn->cycles < kCycles && GetTickCount() - started < 60000) Sleep(10);
  churn->stop = true;
  EXPECT_EQ(churn->cycles.load(), kCycles) << "the closes stalled";
  const bool churnEnded = JoinAll(threads, GetTickCount() + 20000);
  // Nothing finds the card again now: a close ends the waits still pending, and a
  // wait that starts after it finds the card closed.
  dll().CloseCard(0);
  const bool waitersEnded = JoinAll(waiters, GetTickCount() + 20000);
  const DWORD elapsed = GetTickCount() - started;
  if (!churnEnded || !waitersEnded) {
    // The threads keep what they share; the library is left as it is, for a thread
    // still inside it.
    redirect_.Forget();
    FAIL() << (churnEnded ? "" : "a transfer, abort or close never returned; ")
           << (waitersEnded ? "" : "a wait never returned");
  }

  for (const std::string& p : churn->problems) ADD_FAILURE() << p;
  EXPECT_GT(churn->calls.load(), uint64_t{kCycles}) << "the workers hardly ran";
  EXPECT_GT(churn->transferred.load(), uint64_t{kCycles})
      << "the transfers hardly reached the card";
  std::string ends;
  for (const auto& [status, count] : churn->waitEnds) {
    ends += " " + std::to_string(status) + ":" + std::to_string(count);
  }
  std::printf(
      "churn: %d closes and discoveries, %llu calls (%llu transferred), waits ended%s, %lu ms\n",
      kCycles, static_cast<unsigned long long>(churn->calls.load()),
      static_cast<unsigned long long>(churn->transferred.load()), ends.c_str(),
      static_cast<unsigned long>(elapsed));

  for (const sim::RequestRecord& request : driver().Requests(bystander)) {
    EXPECT_FALSE(workerThreads.count(request.threadId)) << "a request reached the other card";
  }
  // The card ends open under its number: the close above freed number 0 (whether
  // the card was open or found gone), and the card, plugged in at its path, is
  // found again in the lowest free slot. Each number's requests reach its own card.
  EXPECT_EQ(dll().GetNumCards(), 2u);
  const int card = churn->card;
  for (const auto& [number, instance] : {std::pair{0, card}, std::pair{1, bystander}}) {
    driver().ClearRequests();
    uint8_t data[8];
    uint32_t length = sizeof(data);
    EXPECT_EQ(dll().GenericVendorRead(number, 0xA2, 0x1DF8, 0, &length, data), 0u) << number;
    const std::vector<sim::RequestRecord> requests = driver().Requests();
    ASSERT_FALSE(requests.empty()) << number;
    for (const sim::RequestRecord& request : requests) {
      EXPECT_EQ(request.card, instance) << "card number " << number << " reached another card";
    }
  }
  // Every device handle still open was filed where a close finds it.
  dll().CloseAll();
  EXPECT_EQ(driver().OpenHandles(), 0u) << "device handles leaked";
  EXPECT_TRUE(driver().Violations().empty()) << Joined(driver().Violations());
}

const Case kCases[] = {
    // Closed by the application only: never 1617, and no failed transfer. An aborted
    // wait reports 995, or 13 when the abort landed just after the read it was meant
    // for completed and so ended the next read of the same card with no bytes.
    {"CloseAndRediscover", false, {0, 2}, {13, 995}},
    // Unplugged too: the card is found gone (1617), a read meets it gone (1167). A
    // card going mid-transfer ends its pending reads with the driver's vanished-card
    // error, never with a short packet: only an abort ends a wait with no bytes, so
    // 13 stays with the aborted waits.
    {"UnplugToo", true, {0, 2, 1167, 1617}, {13, 995}},
};

INSTANTIATE_TEST_SUITE_P(Churn, ChurnWineTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace merlox::test
