// One card used by several threads at once (control transfers, waits, aborts)
// while another thread closes it and runs discoveries, and, in the second case,
// another unplugs it and plugs it in again. Whatever the interleaving: a card
// that never vanished never reads as gone, the card ends open under its number,
// no request reaches a card other than the one checked or goes out on a closed
// handle (the fixture fails on that), no handle leaks and every waiter returns.
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "LibraryFixture.h"

namespace merlox::test {
namespace {

using namespace std::chrono_literals;

// Close-and-discover cycles of one run; the other threads work until they are done.
constexpr int kCycles = 400;

struct Case {
  const char* name;
  bool unplugs;
  // What an operation may report while the card is closed and found again (and,
  // with unplugs, while it vanishes under the call).
  std::set<uint32_t> explained;
  // What the change-of-state waits may report besides: they are aborted all along.
  std::set<uint32_t> aborted;
};

class ChurnTest : public LibraryTest, public ::testing::WithParamInterface<Case> {
 protected:
  void Problem(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (problems_.size() < 20) problems_.push_back(what);
  }
  void Expect(const char* operation, uint32_t status, bool wasAborted = false) {
    if (GetParam().explained.count(status)) return;
    if (wasAborted && GetParam().aborted.count(status)) return;
    Problem(std::string(operation) + " gave " + std::to_string(status));
  }

  std::mutex mutex_;
  std::vector<std::string> problems_;
};

TEST_P(ChurnTest, ACardClosedAndFoundAgainUnderLoadStaysItself) {
  const std::vector<int> cards = PlugCards(2);
  std::atomic<int> card{cards[0]};
  const int bystander = cards[1];
  const std::string path = driver().InterfacePath(card);
  std::atomic<int> cycles{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> stop{false};
  std::set<DWORD> workerThreads;

  std::vector<std::thread> threads;
  std::vector<std::thread> waiters;
  auto worker = [&](int seed) {
    {
      std::lock_guard lock(mutex_);
      workerThreads.insert(GetCurrentThreadId());
    }
    for (int i = 0; !stop; ++i, ++calls) {
      if ((i + seed) % 2) {
        Expect("WDG_Pet", WDG_Pet(0));
      } else {
        uint8_t data[8];
        uint32_t length = sizeof(data);
        Expect("GenericVendorRead", MERLOX_GenericVendorRead(0, 0xA2, 0x1DF8, 0, &length, data));
      }
    }
  };
  threads.emplace_back(worker, 0);
  threads.emplace_back(worker, 1);
  // Waits on both pipes, ended by packets and the closes; only the change-of-state
  // waits are aborted, so a watchdog-event wait that reports an abort (995) or an
  // empty packet (13) was ended by something meant for another registration.
  for (int pipe = 0; pipe < 2; ++pipe) {
    waiters.emplace_back([&, pipe] {
      {
        std::lock_guard lock(mutex_);
        workerThreads.insert(GetCurrentThreadId());
      }
      while (!stop) {
        uint8_t inputs = 0;
        const uint32_t status = pipe ? DI_WaitForCOS(0, &inputs) : WDG_WaitForEvent(0);
        Expect(pipe ? "change-of-state wait" : "watchdog-event wait", status, pipe != 0);
        if (status != 0) std::this_thread::sleep_for(50us);
      }
    });
  }
  threads.emplace_back([&] {
    {
      std::lock_guard lock(mutex_);
      workerThreads.insert(GetCurrentThreadId());
    }
    while (!stop) {
      Expect("abort", DI_AbortCOSRequest(0));
      std::this_thread::sleep_for(200us);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      const int current = card;
      driver().SendPacket(current, 0x82, std::vector<uint8_t>(5));
      driver().SendPacket(current, 0x88, std::vector<uint8_t>(27));
      std::this_thread::sleep_for(300us);
    }
  });
  // The application closes the number and finds the card again.
  threads.emplace_back([&] {
    for (; cycles < kCycles; ++cycles) {
      const uint32_t status = MERLOX_CloseCard(0);
      if (status != 0 && status != 6) Problem("close gave " + std::to_string(status));
      GetNumCards();
      std::this_thread::sleep_for(300us);
    }
  });
  if (GetParam().unplugs) {
    threads.emplace_back([&] {
      while (!stop) {
        card = driver().Replug(card);
        std::this_thread::sleep_for(2ms);
      }
    });
  }

  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (cycles < kCycles && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  ASSERT_EQ(cycles, kCycles) << "the closes stalled";
  for (std::thread& thread : threads) thread.join();
  // Nothing finds the card again now: a close ends the waits still pending, and a
  // wait that starts after it finds the card closed.
  MERLOX_CloseCard(0);
  for (std::thread& thread : waiters) thread.join();

  for (const std::string& p : problems_) ADD_FAILURE() << p;
  EXPECT_GT(calls.load(), uint64_t{kCycles}) << "the workers hardly ran";
  std::printf("churn: %d closes and discoveries, %llu calls\n", kCycles,
              static_cast<unsigned long long>(calls.load()));
  // The card ends open under its number: a vanished card's number is taken back
  // and the card found again in the lowest free slot, number 0.
  if (SlotState(0) != State::kOpen) MERLOX_CloseCard(0);
  GetNumCards();
  EXPECT_EQ(SlotState(0), State::kOpen);
  EXPECT_EQ(SlotPath(0), path);
  EXPECT_EQ(SlotState(1), State::kOpen) << "the other card was never touched";
  for (const sim::RequestRecord& request : driver().Requests(bystander)) {
    EXPECT_FALSE(workerThreads.count(request.threadId)) << "a request reached the other card";
  }
  // Every device handle still open is filed in a slot, where a close finds it.
  size_t filed = 0;
  for (int slot = 0; slot < kMaxCards; ++slot) filed += HandleEntries(slot).size();
  EXPECT_EQ(driver().OpenHandles(), filed);
}

INSTANTIATE_TEST_SUITE_P(
    Churn, ChurnTest,
    ::testing::Values(
        // Closed by the application only: never 1617, and no failed transfer. An
        // aborted wait reports 995, or 13 when the abort landed just after the read
        // it was meant for completed and so ended the next read of the same card
        // with no bytes (the abort protocol's known limit).
        Case{"CloseAndRediscover", false, {0, 2}, {13, 995}},
        // Unplugged too: the card is found gone (1617), a read meets it gone (1167).
        Case{"UnplugToo", true, {0, 2, 1167, 1617}, {13, 995}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace merlox::test
