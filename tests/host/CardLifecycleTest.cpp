// A request only ever acts on the card it was checked against, and nothing done for
// a card that was closed ever reaches the card found after it. Each test holds a
// request inside the simulated driver while the application closes the card, finds
// it again, or the card vanishes and another takes its slot; the held request then
// ends, and nothing it does may reach or disturb the slot's new card.
#include <future>
#include <thread>

#include "AllocationFailure.h"
#include "LibraryFixture.h"

namespace merlox::test {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

constexpr DWORD kControlTransfer = 0x220020;
constexpr DWORD kBulkTransfer = 0x22004B;
constexpr uint8_t kWatchdogRequest = 0x40;
constexpr uint8_t kIoRequest = 0x10;
constexpr unsigned kHeldWithin = 5000;
constexpr uint16_t kEnableEventsIndex = 0x69;
// How long a close may take when the driver does not end a transfer: the bound
// merlox.h states, and room for a busy machine.
constexpr auto kCloseBoundAndSlack = kCloseBound + 500ms;

class CardLifecycleTest : public LibraryTest {
 protected:
  // Runs the operation on a thread of its own with the next matching request held
  // in the driver; returns once the request is held.
  std::future<uint32_t> StartHeld(std::function<uint32_t()> operation, int card,
                                  std::optional<DWORD> code, std::optional<uint8_t> request) {
    hold_ = driver().HoldRequest(card, code, request);
    auto result = std::async(std::launch::async, std::move(operation));
    EXPECT_TRUE(driver().WaitUntilHeld(hold_, kHeldWithin)) << "the request never arrived";
    return result;
  }
  uint32_t Release(std::future<uint32_t>& result) {
    driver().ReleaseRequest(hold_);
    return result.get();
  }

  // The card in slot 0 and a second card at another path, not yet registered.
  static int OtherCard() { return driver().Plug({0x8081, 0x0001, "other"}); }

  static bool WatchdogRunning(int card) {
    return driver().WithCard(card, [](sim::Card& c) { return c.watchdog().running; });
  }

  // The requests that a card received from threads other than the test's own.
  static std::vector<sim::RequestRecord> RequestsFromOtherThreads(int card) {
    std::vector<sim::RequestRecord> result;
    for (auto& r : driver().Requests(card)) {
      if (r.threadId != GetCurrentThreadId()) result.push_back(r);
    }
    return result;
  }

  uint64_t hold_ = 0;
};

// The card goes while a write is in the driver; the application closes its number
// and another card takes the slot. The write's late failure must not close the
// card now in the slot.
TEST_F(CardLifecycleTest, ALateFailureLeavesTheCardThatTookTheSlotAlone) {
  const int first = PlugCards(1)[0];
  auto pet = StartHeld([] { return WDG_Pet(0); }, first, kControlTransfer, kWatchdogRequest);
  driver().Unplug(first);
  EXPECT_EQ(Poke(0), 1617u) << "the application's own request finds the card gone";
  EXPECT_EQ(MERLOX_CloseCard(0), 0u);
  const int second = OtherCard();
  EXPECT_EQ(GetNumCards(), 1u);
  ASSERT_EQ(SlotPath(0), driver().InterfacePath(second));

  EXPECT_EQ(Release(pet), 1617u) << "the card the pet was checked against has gone";
  EXPECT_EQ(SlotState(0), State::kOpen);
  EXPECT_EQ(WDG_Pet(0), 0u);
  EXPECT_EQ(GetNumCards(), 1u) << "the card keeps number 0";
}

// The application closes the number while another thread's write is in the
// driver: the write completes on the card it was checked against, on a handle the
// close left to it, and the card is found again only once that write has ended.
TEST_F(CardLifecycleTest, AWriteOutlivingACloseEndsOnItsOwnHandle) {
  const int card = PlugCards(1)[0];
  auto pet = StartHeld([] { return WDG_Pet(0); }, card, kControlTransfer, kWatchdogRequest);
  const size_t handlesBefore = driver().OpenHandles(card);
  EXPECT_EQ(MERLOX_CloseCard(0), 0u);
  EXPECT_EQ(driver().OpenHandles(card), handlesBefore - 1) << "only the idle handle is closed";
  EXPECT_EQ(GetNumCards(), 0u) << "the path is reserved while the write is in the driver";

  EXPECT_EQ(Release(pet), 0u);
  EXPECT_EQ(driver().OpenHandles(card), 0u) << "the last user closed the old handle";
  EXPECT_EQ(GetNumCards(), 1u);
  EXPECT_EQ(SlotState(0), State::kOpen);
  EXPECT_EQ(Poke(0), 0u);
}

// A close for a card found gone sends the analog request first; the application
// closes the number meanwhile. The first close, resuming, must not mark the slot
// removed: the card is found again under its own number.
TEST_F(CardLifecycleTest, ACloseOvertakenByTheApplicationsCloseChangesNothing) {
  const int card = PlugCards(1)[0];
  TSensorRecord values;
  ASSERT_EQ(AI_ReadAll(0, &values), 0u);
  ASSERT_TRUE(AnalogEnabled(0));
  driver().InjectFault(sim::Fault::Fail(card, ERROR_DEVICE_NOT_CONNECTED).OnRequest(kIoRequest));
  auto write = StartHeld([] { return DO_WriteAll(0, 1); }, card, kControlTransfer, 0x40);
  EXPECT_EQ(MERLOX_CloseCard(0), 0u);

  EXPECT_EQ(Release(write), 2u) << "the application closed the card meanwhile";
  EXPECT_EQ(SlotState(0), State::kFree);
  EXPECT_EQ(GetNumCards(), 1u);
  EXPECT_EQ(SlotPath(0), driver().InterfacePath(card)) << "found again under number 0";
}

// Two closes of one number: the one that comes second, held in its analog request
// while the other closes the card and another card takes the number, returns 2 and
// leaves the new card open.
TEST_F(CardLifecycleTest, ACloseOvertakenByAnotherCloseLeavesTheCardFoundMeanwhile) {
  const int card = PlugCards(1)[0];
  MarkAnalogEnabled(0);
  auto late =
      StartHeld([] { return MERLOX_CloseCard(0); }, card, kControlTransfer, kWatchdogRequest);
  EXPECT_EQ(MERLOX_CloseCard(0), 0u) << "the second close closes the card";
  const int other = OtherCard();
  EXPECT_EQ(GetNumCards(), 1u);
  ASSERT_EQ(SlotPath(0), driver().InterfacePath(other));

  EXPECT_EQ(Release(late), 2u) << "overtaken: the card it meant was closed by the other";
  EXPECT_EQ(SlotState(0), State::kOpen) << "the card found meanwhile stays open";
  EXPECT_EQ(Poke(0), 0u);
}

// A thread checked card X; before its next request, X's slot holds card Y. None
// of the thread's later requests may reach Y.
TEST_F(CardLifecycleTest, NoRequestReachesACardThatTookTheSlotSinceTheCheck) {
  const int x = PlugCards(1)[0];
  // WDG_Start reads the configuration, sends the start command and writes the
  // configuration back: three requests on the card it checked.
  auto start = StartHeld([] { return WDG_Start(0); }, x, kControlTransfer, kWatchdogRequest);
  driver().Unplug(x);
  EXPECT_EQ(MERLOX_CloseCard(0), 0u);
  const int y = OtherCard();
  EXPECT_EQ(GetNumCards(), 1u);
  ASSERT_EQ(SlotPath(0), driver().InterfacePath(y));

  EXPECT_EQ(Release(start), 2u) << "the application closed the card that was checked";
  EXPECT_THAT(RequestsFromOtherThreads(y), IsEmpty());
  EXPECT_FALSE(WatchdogRunning(y));
}

// The analog inputs are marked as switched on for the registration the enabling
// write went to: an enabling that ends after its card was closed marks nothing of
// the card in the slot now, whose close then sends it nothing on their account.
TEST_F(CardLifecycleTest, ALateAnalogEnableLeavesTheNextCardUnmarked) {
  const int card = PlugCards(1)[0];
  auto read = StartHeld(
      [] {
        TSensorRecord values;
        return AI_ReadAll(0, &values);
      },
      card, kControlTransfer, 0x40);
  EXPECT_EQ(MERLOX_CloseCard(0), 0u);
  const int other = OtherCard();
  EXPECT_EQ(GetNumCards(), 1u);
  ASSERT_EQ(SlotPath(0), driver().InterfacePath(other));

  EXPECT_EQ(Release(read), 2u);
  EXPECT_FALSE(AnalogEnabled(0));
  driver().ClearRequests();
  EXPECT_EQ(MERLOX_CloseCard(0), 0u);
  EXPECT_THAT(ControlRequests(other), IsEmpty()) << "no analog request for the new card";
}

// WDG_HandleEvent whose enabling command is in the driver when the card is closed:
// the call reports the close and arms nothing. The card is found again only once
// the call has ended, and the reaction its new registration asks for (stop the
// watchdog, nothing else) is the one its event gets.
TEST_F(CardLifecycleTest, ALateHandleEventArmsNothingForTheCardFoundAfterIt) {
  const int card = PlugCards(1)[0];
  ASSERT_EQ(WDG_Start(0), 0u);
  auto late =
      StartHeld([] { return WDG_HandleEvent(0, 4); }, card, kControlTransfer, kWatchdogRequest);
  EXPECT_EQ(MERLOX_CloseCard(0), 0u);
  EXPECT_EQ(GetNumCards(), 0u) << "not found again while the late call is in the driver";

  EXPECT_EQ(Release(late), 2u) << "the card it was armed for was closed";
  EXPECT_EQ(host::LiveThreads(), 0u) << "no reaction thread for the closed card";
  EXPECT_EQ(GetNumCards(), 1u);
  ASSERT_EQ(WDG_HandleEvent(0, 1), 0u);
  ASSERT_TRUE(driver().WaitForPendingReads(card, 1, kHeldWithin));
  driver().AdvanceClock(60000);
  ASSERT_TRUE(host::WaitForThreadsToEnd(kHeldWithin));
  EXPECT_THAT(system().ExitRequests(), IsEmpty()) << "action 1 only stops the watchdog";
  EXPECT_FALSE(WatchdogRunning(card));
}

// A close does not wait for a waiting read to end on its own: it ends the reads
// pending on the card's handles and returns once they are done with the card, so
// that a discovery right after it finds the card again; the waiters report the
// close.
TEST_F(CardLifecycleTest, ACloseEndsThePendingWaitsPromptly) {
  const int card = PlugCards(1)[0];
  auto events = std::async(std::launch::async, [] { return WDG_WaitForEvent(0); });
  auto changes = std::async(std::launch::async, [] {
    uint8_t inputs = 0;
    return DI_WaitForCOS(0, &inputs);
  });
  ASSERT_TRUE(driver().WaitForPendingReads(card, 2, kHeldWithin));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(MERLOX_CloseCard(0), 0u);
  EXPECT_EQ(GetNumCards(), 1u) << "the waits it ended are done with the card: found again";
  ASSERT_EQ(events.wait_for(1s), std::future_status::ready);
  ASSERT_EQ(changes.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
  EXPECT_EQ(events.get(), 2u);
  EXPECT_EQ(changes.get(), 2u);
  EXPECT_EQ(driver().OpenHandles(card), 1u) << "only the probing handle of the card found again";
}

// A wait whose own handle is the only one the card has (the closing thread never
// used the card) is still ended: the close opens a handle for the abort, and asks
// again when that open is refused.
TEST_F(CardLifecycleTest, ACloseEndsAWaitEvenWhenEveryHandleIsBusy) {
  for (unsigned refused : {0u, 1u, 3u}) {
    SCOPED_TRACE(::testing::Message() << refused << " opens of the close refused");
    const int card = driver().Plug();
    // The waiter finds the card itself, so the card's only handle is the one it
    // waits on.
    auto wait = std::async(std::launch::async, [] {
      if (GetNumCards() != 1) return uint32_t{0xFFFF};
      return WDG_WaitForEvent(0);
    });
    ASSERT_TRUE(driver().WaitForPendingReads(card, 1, kHeldWithin));
    ASSERT_EQ(driver().OpenHandles(card), 1u);
    const unsigned opens = driver().SuccessfulOpens(card);
    driver().RefuseOpens(refused, ERROR_ACCESS_DENIED);
    EXPECT_EQ(MERLOX_CloseCard(0), 0u);
    ASSERT_EQ(wait.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(wait.get(), 2u);
    EXPECT_EQ(driver().SuccessfulOpens(card), opens + 1) << "a handle of the close's own";
    EXPECT_EQ(driver().OpenHandles(card), 0u);
    TearDown();
    SetUp();
  }
}

// A bulk read held before it reaches the driver's queue: the close's first abort
// finds nothing to end, so it must ask again until the read is gone.
TEST_F(CardLifecycleTest, ACloseAsksAgainForAReadThatArrivesAfterItsAbort) {
  const int card = PlugCards(1)[0];
  auto wait = StartHeld([] { return WDG_WaitForEvent(0); }, card, kBulkTransfer, std::nullopt);
  auto close = std::async(std::launch::async, [] { return MERLOX_CloseCard(0); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(close.wait_for(0s), std::future_status::timeout) << "the read is still to come";
  EXPECT_EQ(Release(wait), 2u);
  EXPECT_EQ(close.get(), 0u);
}

// A read the driver does not end within the close's bound (here: held before it
// reaches the queue, where no abort can find it): the close returns within its
// bound, the rundown goes on in the background, and the card's path stays reserved
// until the read has ended, which the background rundown then sees to.
TEST_F(CardLifecycleTest, AWaitThatOutlivesItsCloseKeepsThePathUntilItEnds) {
  const int card = PlugCards(1)[0];
  auto wait = StartHeld([] { return WDG_WaitForEvent(0); }, card, kBulkTransfer, std::nullopt);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(MERLOX_CloseCard(0), 0u);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, kCloseBound);
  EXPECT_LT(took, kCloseBoundAndSlack) << "the close is bounded";
  EXPECT_EQ(GetNumCards(), 0u) << "the path is reserved while the read is in the driver";
  EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);

  EXPECT_EQ(Release(wait), 2u) << "the background rundown ends the read once it is queued";
  ASSERT_TRUE(host::WaitForThreadsToEnd(kHeldWithin)) << "the rundown ends with the read";
  EXPECT_EQ(driver().OpenHandles(card), 0u);
  EXPECT_EQ(GetNumCards(), 1u) << "found again once the read has ended";
}

// MERLOX_CloseAll with a read held on each of two cards: one bound for both.
TEST_F(CardLifecycleTest, CloseAllWaitsOneBoundForAllItsCards) {
  const std::vector<int> cards = PlugCards(2);
  std::vector<uint64_t> holds;
  std::vector<std::future<uint32_t>> waits;
  for (int i = 0; i < 2; ++i) {
    holds.push_back(driver().HoldRequest(cards[i], kBulkTransfer));
    waits.push_back(std::async(std::launch::async, [i] { return WDG_WaitForEvent(i); }));
    ASSERT_TRUE(driver().WaitUntilHeld(holds.back(), kHeldWithin));
  }
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(MERLOX_CloseAll(), 6u) << "from slot 2, which is free";
  EXPECT_LT(std::chrono::steady_clock::now() - began, kCloseBoundAndSlack);
  for (int i = 0; i < 2; ++i) {
    driver().ReleaseRequest(holds[i]);
    EXPECT_EQ(waits[i].get(), 2u);
  }
}

// A close that has to leave its rundown to the background: its aborts, which go
// on until its own read has ended, never reach the card found after it. The card
// is registered again only once the old read has ended; a wait and an armed
// reaction of the new registration then get their event.
TEST_F(CardLifecycleTest, AClosesAbortsNeverReachTheCardFoundAfterIt) {
  const int card = PlugCards(1)[0];
  auto old = StartHeld([] { return WDG_WaitForEvent(0); }, card, kBulkTransfer, std::nullopt);
  EXPECT_EQ(MERLOX_CloseCard(0), 0u);
  std::atomic<bool> stop{false};
  // Discoveries on another thread all along, to take the card again the moment
  // its path is free.
  std::thread discoverer([&] {
    while (!stop) {
      GetNumCards();
      std::this_thread::sleep_for(100us);
    }
  });
  EXPECT_EQ(Release(old), 2u);
  for (int i = 0; i < 5000 && SlotState(0) != State::kOpen; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(SlotState(0), State::kOpen);
  ASSERT_EQ(WDG_Start(0), 0u);
  ASSERT_EQ(WDG_HandleEvent(0, 1), 0u);
  auto events = std::async(std::launch::async, [] { return WDG_WaitForEvent(0); });
  auto changes = std::async(std::launch::async, [] {
    uint8_t inputs = 0;
    return DI_WaitForCOS(0, &inputs);
  });
  ASSERT_TRUE(driver().WaitForPendingReads(card, 3, kHeldWithin));
  // Whatever the old close still had to do, it has had the time to do it.
  std::this_thread::sleep_for(kCloseBound);
  stop = true;
  discoverer.join();
  EXPECT_EQ(driver().PendingReads(card), 3u) << "no wait of the new registration was ended";

  driver().SetInputs(card, 0x01);
  EXPECT_EQ(changes.get(), 0u);
  driver().SendPacket(card, 0x82, std::vector<uint8_t>(5));
  driver().SendPacket(card, 0x82, std::vector<uint8_t>(5));
  EXPECT_EQ(events.get(), 0u);
  ASSERT_TRUE(host::WaitForThreadsToEnd(kHeldWithin));
  EXPECT_FALSE(WatchdogRunning(card)) << "the armed reaction ran";
}

// An abort asked for while nothing waits leaves its flag for the next wait of the
// same card only: the card closed and found again starts with clear flags.
TEST_F(CardLifecycleTest, AnAbortOfAClosedCardCostsTheNextCardNothing) {
  const int card = PlugCards(1)[0];
  ASSERT_EQ(WDG_AbortEventRequest(0), 0u);
  ASSERT_EQ(DI_AbortCOSRequest(0), 0u);
  EXPECT_EQ(MERLOX_CloseCard(0), 0u);
  EXPECT_EQ(GetNumCards(), 1u);
  driver().SendPacket(card, 0x82, std::vector<uint8_t>(5));
  EXPECT_EQ(WDG_WaitForEvent(0), 0u) << "the first event of the card found again";
  driver().SetInputs(card, 0x01);
  uint8_t inputs = 0;
  EXPECT_EQ(DI_WaitForCOS(0, &inputs), 0u);
  EXPECT_EQ(inputs, 0x01);
}

// A request of card A held while A vanishes, its number is closed, and card B takes
// the number and vanishes too: A's late failure still reports its own card gone.
TEST_F(CardLifecycleTest, ALateFailureReportsItsOwnCardGoneWhateverCameAfter) {
  const int a = PlugCards(1)[0];
  auto pet = StartHeld([] { return WDG_Pet(0); }, a, kControlTransfer, kWatchdogRequest);
  driver().Unplug(a);
  EXPECT_EQ(Poke(0), 1617u);
  EXPECT_EQ(MERLOX_CloseCard(0), 0u);
  const int b = OtherCard();
  EXPECT_EQ(GetNumCards(), 1u);
  driver().Unplug(b);
  EXPECT_EQ(Poke(0), 1617u);
  EXPECT_EQ(MERLOX_CloseCard(0), 0u);

  EXPECT_EQ(Release(pet), 1617u) << "A was found gone, not closed";
  EXPECT_EQ(SlotState(0), State::kFree);
}

// A reference to a closed card stays a reference to that card however many cards
// take its number afterwards: its record is never reused while it is held, and it
// never gets a handle or a request through.
TEST_F(CardLifecycleTest, AStaleReferenceOutlivesAnyNumberOfCardsInItsSlot) {
  PlugCards(1);
  CardRef stale;
  int32_t number = 0;
  ASSERT_EQ(CheckCard(number, stale), 0u);
  EXPECT_EQ(MERLOX_CloseCard(0), 0u);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(GetNumCards(), 1u);
    ASSERT_NE(Registration(0), &*stale) << "cycle " << i;
    ASSERT_EQ(MERLOX_CloseCard(0), 0u);
  }
  EXPECT_EQ(GetNumCards(), 1u);
  EXPECT_EQ(stale->EndStatus(), 2u);
  const size_t handles = driver().OpenHandles();
  std::thread([&] {
    HandleLease lease;
    EXPECT_EQ(GetThreadHandle(stale, lease), 2u);
  }).join();
  EXPECT_EQ(driver().OpenHandles(), handles);
}

// Allocation failure on the way to a request: the operation reports 8, nothing is
// left behind, and the next call works.
TEST_F(CardLifecycleTest, AnAllocationFailureIsAStatusAndLeaksNothing) {
  const int card = PlugCards(1)[0];
  for (int skip : {0, 1}) {
    SCOPED_TRACE(skip);
    std::thread([&] {
      const size_t handles = driver().OpenHandles(card);
      FailAllocationAfter(skip);
      const uint32_t status = WDG_Pet(0);
      const bool failed = AllocationFailed();
      StopFailingAllocations();
      ASSERT_TRUE(failed);
      EXPECT_EQ(status, 8u);
      EXPECT_EQ(driver().OpenHandles(card), handles) << "no handle opened";
      EXPECT_EQ(WDG_Pet(0), 0u);
    }).join();
  }
  EXPECT_EQ(SlotState(0), State::kOpen);
  EXPECT_THAT(HandleEntries(0), ::testing::SizeIs(3));
}

}  // namespace
}  // namespace merlox::test
