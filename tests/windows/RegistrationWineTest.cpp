// The shipped MERLOX.dll under Wine, closing a card while a call is still inside the
// driver. Each test holds a request of the card in the simulated driver, closes the
// card, and then lets the request go: whatever the late call does must stay with
// the card it checked, and the card is found again only once that call has ended.
// The calls that block run on Windows threads of their own (the compiler here has
// no std::thread); every check runs on the test's thread, as GoogleTest is not
// thread-safe in this build.
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "EndToEndFixture.h"
#include "cards/HandleTable.h"

namespace merlox::test {
namespace {

using CardFn = decltype(&::WDG_WaitForEvent);
using HandleEventFn = decltype(&::WDG_HandleEvent);
using WaitForCosFn = decltype(&::DI_WaitForCOS);

constexpr DWORD kControlTransfer = 0x220020;
constexpr DWORD kBulkTransfer = 0x22004B;
constexpr DWORD kAbortPipe = 0x220044;
constexpr uint8_t kWatchdogRequest = 0x40;
constexpr uint8_t kEventPipe = 0x82;
// How long something that must happen may take under Wine on a busy machine.
constexpr DWORD kWithin = 10000;
// A close's bound, and the room Wine's thread scheduling needs beyond it.
constexpr DWORD kCloseBoundMs = static_cast<DWORD>(kCloseBound.count());
constexpr DWORD kCloseBoundAndSlackMs = kCloseBoundMs + 2000;

DWORD WINAPI RunOperation(LPVOID parameter) {
  const std::unique_ptr<std::function<uint32_t()>> operation(
      static_cast<std::function<uint32_t()>*>(parameter));
  return (*operation)();
}

class RegistrationWineTest : public ShutdownRedirectedTest {
 protected:
  void SetUp() override {
    ShutdownRedirectedTest::SetUp();
    waitForEvent_ = Get<CardFn>("WDG_WaitForEvent");
    start_ = Get<CardFn>("WDG_Start");
    handleEvent_ = Get<HandleEventFn>("WDG_HandleEvent");
    waitForCos_ = Get<WaitForCosFn>("DI_WaitForCOS");
  }

  // A failing test may leave a request held and a call inside the library: the
  // holds are let go and every card closed, which ends every wait, before the
  // calls are joined. A call that still does not return keeps the simulator.
  void TearDown() override {
    for (uint64_t hold : holds_) driver().ReleaseRequest(hold);
    dll().CloseAll();
    bool ended = true;
    for (HANDLE call : calls_) {
      if (WaitForSingleObject(call, kWithin) == WAIT_OBJECT_0) {
        CloseHandle(call);
      } else {
        ended = false;
      }
    }
    if (!ended) {
      redirect_.Forget();
      shutdown_.Forget();
      FAIL() << "a call never returned";
    }
    ShutdownRedirectedTest::TearDown();
  }

  // Runs the operation on a thread of its own; Join gives its status.
  HANDLE StartCall(std::function<uint32_t()> operation) {
    auto* owned = new std::function<uint32_t()>(std::move(operation));
    HANDLE thread = CreateThread(nullptr, 0, &RunOperation, owned, 0, nullptr);
    if (thread == nullptr) {
      delete owned;
      ADD_FAILURE() << "CreateThread failed with " << GetLastError();
      return nullptr;
    }
    calls_.push_back(thread);
    return thread;
  }

  // Starts the operation with the card's next matching request held in the driver
  // and returns once the request is held.
  HANDLE StartHeld(std::function<uint32_t()> operation, int card, DWORD code,
                   std::optional<uint8_t> request = std::nullopt) {
    holds_.push_back(driver().HoldRequest(card, code, request));
    HANDLE call = StartCall(std::move(operation));
    EXPECT_TRUE(driver().WaitUntilHeld(holds_.back(), kWithin)) << "the request never arrived";
    return call;
  }
  void ReleaseHeld() { driver().ReleaseRequest(holds_.back()); }

  // Closes card 0 on a thread of its own, so that a close that does not keep its
  // bound fails the test instead of hanging it.
  uint32_t CloseWithinBound() {
    HANDLE close = StartCall([] { return dll().CloseCard(0); });
    if (WaitForSingleObject(close, kCloseBoundAndSlackMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the close did not return within its bound";
      return 0xFFFFFFFF;
    }
    return Join(close);
  }

  static bool StillRunning(HANDLE call) { return WaitForSingleObject(call, 0) == WAIT_TIMEOUT; }

  // The call's status once it has returned; 0xFFFFFFFF when it does not return.
  uint32_t Join(HANDLE call) {
    if (WaitForSingleObject(call, kWithin) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the call did not return";
      return 0xFFFFFFFF;
    }
    DWORD status = 0xFFFFFFFF;
    GetExitCodeThread(call, &status);
    CloseHandle(call);
    std::erase(calls_, call);
    return status;
  }

  // Discovery registers a closed card again once its registration has ended; the
  // rundown of a close that outlived its bound ends it a little after its last
  // transfer, on a thread of the library's own.
  static bool FoundAgain() {
    const DWORD started = GetTickCount();
    while (dll().GetNumCards() != 1) {
      if (GetTickCount() - started > kWithin) return false;
      Sleep(1);
    }
    return true;
  }

  static bool WatchdogRunning(int card) {
    return driver().WithCard(card, [](sim::Card& c) { return c.watchdog().running; });
  }

  static bool WatchdogStopsWithin(int card, DWORD milliseconds) {
    const DWORD started = GetTickCount();
    while (WatchdogRunning(card)) {
      if (GetTickCount() - started > milliseconds) return false;
      Sleep(1);
    }
    return true;
  }

  static size_t AbortRequests(int card) {
    size_t aborts = 0;
    for (const sim::RequestRecord& record : driver().Requests(card)) {
      if (record.ioControlCode == kAbortPipe) ++aborts;
    }
    return aborts;
  }

  CardFn waitForEvent_ = nullptr;
  CardFn start_ = nullptr;
  HandleEventFn handleEvent_ = nullptr;
  WaitForCosFn waitForCos_ = nullptr;
  std::vector<uint64_t> holds_;
  std::vector<HANDLE> calls_;
};

// A wait's read held before the driver queues it, where no abort can reach it: the
// close gives up after its bound and leaves its aborts to a background rundown,
// which goes on until the read has ended. None of those aborts may reach the
// registration that finds the card afterwards, however early discovery takes the
// card again: its armed reaction and its waits stay pending until the card itself
// answers them.
TEST_F(RegistrationWineTest, AClosesAbortsNeverEndAWaitOfTheCardFoundAfterIt) {
  ASSERT_FALSE(HasFailure());
  const int card = PlugCards(1)[0];
  HANDLE old = StartHeld([this] { return waitForEvent_(0); }, card, kBulkTransfer);
  ASSERT_EQ(CloseWithinBound(), 0u);
  // Discoveries from now on, until one finds the card; the new registration then
  // arms its reaction (stop the watchdog) at once.
  HANDLE arming = StartCall([this] {
    if (!FoundAgain()) return uint32_t{ERROR_TIMEOUT};
    const uint32_t started = start_(0);
    return started != 0 ? started : handleEvent_(0, 1);
  });
  Sleep(100);
  EXPECT_TRUE(StillRunning(arming)) << "found again while the old read is in the driver";

  ReleaseHeld();
  EXPECT_EQ(Join(old), 2u) << "the background rundown ends the read once it is queued";
  ASSERT_EQ(Join(arming), 0u);
  driver().ClearRequests();
  HANDLE events = StartCall([this] { return waitForEvent_(0); });
  HANDLE changes = StartCall([this] {
    uint8_t inputs = 0;
    return waitForCos_(0, &inputs);
  });
  ASSERT_TRUE(driver().WaitForPendingReads(card, 3, kWithin));
  // Whatever the old close still had to do, it has had the time to do it.
  Sleep(kCloseBoundMs);
  EXPECT_EQ(driver().PendingReads(card), 3u) << "a wait of the new registration was ended";
  EXPECT_EQ(AbortRequests(card), 0u) << "an abort reached the card found again";

  driver().SetInputs(card, 0x01);
  EXPECT_EQ(Join(changes), 0u);
  // One packet for the waiter, one for the reaction, whichever reads first.
  driver().SendPacket(card, kEventPipe, std::vector<uint8_t>(5));
  driver().SendPacket(card, kEventPipe, std::vector<uint8_t>(5));
  EXPECT_EQ(Join(events), 0u);
  EXPECT_TRUE(WatchdogStopsWithin(card, kWithin)) << "the armed reaction did not run";
  EXPECT_TRUE(sim::System::Instance().ExitRequests().empty()) << "action 1 only stops it";
}

// WDG_HandleEvent whose enabling command is in the driver when the card is closed:
// it reports the close (2) and arms nothing. Its handle keeps the card's path
// reserved, so the card is found again only after the call has ended, and the
// event of the new registration gets the reaction that registration asked for:
// the late call's forced exit (4) never runs.
TEST_F(RegistrationWineTest, ALateHandleEventArmsNothingForTheCardFoundAfterIt) {
  ASSERT_FALSE(HasFailure());
  const int card = PlugCards(1)[0];
  HANDLE late =
      StartHeld([this] { return handleEvent_(0, 4); }, card, kControlTransfer, kWatchdogRequest);
  ASSERT_EQ(CloseWithinBound(), 0u);
  EXPECT_EQ(dll().GetNumCards(), 0u) << "found again while the late call is in the driver";

  ReleaseHeld();
  EXPECT_EQ(Join(late), 2u) << "the card it was armed for was closed";
  ASSERT_EQ(dll().GetNumCards(), 1u) << "the late call's end frees the path";
  ASSERT_EQ(start_(0), 0u);
  ASSERT_EQ(handleEvent_(0, 1), 0u);
  ASSERT_TRUE(driver().WaitForPendingReads(card, 1, kWithin));
  // Only the new registration's reaction waits for the event.
  Sleep(50);
  EXPECT_EQ(driver().PendingReads(card), 1u);

  ASSERT_TRUE(driver().ExpireWatchdog(card));
  EXPECT_TRUE(WatchdogStopsWithin(card, kWithin)) << "action 1 stops the watchdog";
  EXPECT_TRUE(sim::System::Instance().ExitRequests().empty()) << "no Windows exit was asked for";
}

// A close returns within its bound even when the driver does not end a wait's
// read; the wait goes on meanwhile, the card's path stays reserved while the read
// is in the driver, and once it is let go the wait reports the close and the card
// is found again.
TEST_F(RegistrationWineTest, ACloseReturnsWithinItsBoundWhileAWaitOutlivesIt) {
  ASSERT_FALSE(HasFailure());
  const int card = PlugCards(1)[0];
  HANDLE wait = StartHeld([this] { return waitForEvent_(0); }, card, kBulkTransfer);
  ASSERT_EQ(CloseWithinBound(), 0u);
  EXPECT_TRUE(StillRunning(wait)) << "the held read ends only when let go";
  EXPECT_EQ(dll().GetNumCards(), 0u) << "the path is reserved while the read is in the driver";

  ReleaseHeld();
  EXPECT_EQ(Join(wait), 2u) << "the application closed the card";
  EXPECT_TRUE(FoundAgain()) << "the path is freed once the read has ended";
}

}  // namespace
}  // namespace merlox::test
