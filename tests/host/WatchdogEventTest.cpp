// Waiting for watchdog events, aborting the wait, the background thread's reaction
// and the emergency restart. The shutdown calls only record what they were asked.
#include <thread>

#include "LibraryFixture.h"
#include "boundary/OsProbe.h"
#include "watchdog/BulkPseudoIRQThread.h"

namespace merlox::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// I/O control code that marks a request record as a bulk transfer; the wait test counts records
// carrying it to see how many reads the waits posted.
constexpr DWORD kBulkTransfer = 0x22004B;

// Pairs a host version with a label, so a SCOPED_TRACE names the system a failing case ran on.
struct OperatingSystem {
  const char* name;
  host::HostVersion version;
};
// The three systems cover both platform ids and both sides of NT 5.1. In the reaction cases kNT50
// and kWin98 expect the same exit flags, and only the NT platform ones expect the privilege steps.
const OperatingSystem kNT50 = {"NT 5.0", {VER_PLATFORM_WIN32_NT, 5, 0}};
const OperatingSystem kNT51 = {"NT 5.1", {VER_PLATFORM_WIN32_NT, 5, 1}};
const OperatingSystem kWin98 = {"Windows 4.10", {VER_PLATFORM_WIN32_WINDOWS, 4, 10}};

class WatchdogEventTest : public LibraryTest {
 protected:
  // Starts the library on the given system with one card whose watchdog runs.
  void StartOn(const OperatingSystem& os) {
    // The version is set before the card is started, because the reaction cases show that the exit
    // flags and the privilege steps depend on it.
    host::SetHostVersion(os.version);
    card_ = PlugCards(1)[0];
    ASSERT_EQ(WDG_Start(0), 0u);
    // Drops the start traffic, so later command checks see only what the test itself caused.
    driver().ClearRequests();
  }

  // Lets the card's watchdog expire and waits until every background thread ended.
  void ExpireWatchdogAndWait() {
    // Sixty seconds of simulated card time runs well past the 10-second timeout the card starts
    // with, so the watchdog expires. The wait then allows every background thread 10 s of real
    // time to finish its reaction.
    driver().AdvanceClock(60000);
    ASSERT_TRUE(host::WaitForThreadsToEnd(10000));
  }

  // The watchdog commands the card received (index and value), in order.
  std::vector<std::pair<uint16_t, uint16_t>> WatchdogCommands() {
    // Keeps only requests with request type 0x40 and request 0x40; the 0xC0 block and status reads
    // never appear here.
    std::vector<std::pair<uint16_t, uint16_t>> commands;
    for (const auto& request : ControlRequests(card_)) {
      const sim::SetupPacket setup = request.Setup();
      if (setup.bmRequestType == 0x40 && setup.bRequest == 0x40) {
        // Stored as (index, value), so a stop is {0x44, 0} and a 90-second timeout is {0x54, 90}.
        commands.emplace_back(setup.wIndex, setup.wValue);
      }
    }
    return commands;
  }

  // An empty result means no restart was asked for; every recorded request must also carry reason
  // 0.
  std::vector<UINT> ExitFlags() {
    std::vector<UINT> flags;
    for (const auto& request : system().ExitRequests()) {
      EXPECT_EQ(request.reason, 0u);
      flags.push_back(request.flags);
    }
    return flags;
  }

  // The privilege steps: one lookup of the shutdown privilege, a token opened for
  // adjusting privileges, one privilege enabled with a 16-byte record, and the
  // token closed again (the fixture checks that none is left open).
  void ExpectShutdownPrivilegeEnabled(size_t times) {
    // Each passes on an empty list, so with times 0 only the SizeIs checks prove that no privilege
    // step happened.
    EXPECT_THAT(system().PrivilegeLookups(),
                ::testing::Each(::testing::StrEq("SeShutdownPrivilege")));
    EXPECT_THAT(system().PrivilegeLookups(), SizeIs(times));
    // Only the rights of opened tokens are checked here. Their count is pinned by the lookup and
    // adjustment counts.
    EXPECT_THAT(system().TokenOpenRights(), ::testing::Each(0x20u));
    const auto adjustments = system().TokenAdjustments();
    // ASSERT, so the per-adjustment loop never runs over a list of the wrong length.
    ASSERT_THAT(adjustments, SizeIs(times));
    for (const auto& adjustment : adjustments) {
      EXPECT_FALSE(adjustment.disableAll);
      EXPECT_EQ(adjustment.privilegeCount, 1u);
      EXPECT_EQ(adjustment.attributes, 2u);
      EXPECT_EQ(adjustment.privilege, "SeShutdownPrivilege");
      EXPECT_EQ(adjustment.bufferLength, 16u);
      EXPECT_FALSE(adjustment.wantsPreviousState);
    }
  }

  int card_ = 0;
};

// ReactionFor is checked as a pure mapping, with no card. Odd actions stop the watchdog, even
// non-zero actions extend the timeout, and action 0 does neither.
TEST(EventReactionTest, ActionsMapToTheirReactions) {
  struct Case {
    uint32_t action;
    bool stop, extend;
    UINT flagsBefore51, flagsFrom51;
  };
  const Case cases[] = {
      {0, false, false, 0, 0}, {1, true, false, 0, 0}, {2, false, true, 1, 2},
      {3, true, false, 2, 2},  {4, false, true, 5, 6}, {5, true, false, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Each action runs through both version branches. Action 2 gives flags 1 before 5.1 and 2 from
    // 5.1 on, while action 3 gives 2 on both.
    for (bool nt51 : {false, true}) {
      const TEventReaction reaction = ReactionFor(c.action, nt51);
      EXPECT_EQ(reaction.stopWatchdog, c.stop);
      EXPECT_EQ(reaction.extendTimeout, c.extend);
      EXPECT_EQ(reaction.exitFlags, nt51 ? c.flagsFrom51 : c.flagsBefore51);
    }
  }
}

TEST_F(WatchdogEventTest, TheBackgroundThreadReactsOnceAsItsActionSays) {
  struct Case {
    uint32_t action;
    const OperatingSystem* os;
    std::vector<std::pair<uint16_t, uint16_t>> commands;  // after the wait
    std::vector<UINT> exitFlags;
    bool privilege;
  };
  // The timeout command has the same index-0x54 form as Out(0x54, seconds) in the timer test, here
  // carrying 90 seconds.
  const std::pair<uint16_t, uint16_t> stop{0x44, 0}, timeout90{0x54, 90};
  // Every case that expects exit flags also expects the privilege steps, except on Windows 4.10,
  // where the flags are requested without them.
  const Case cases[] = {
      {0, &kNT51, {}, {}, false},          {1, &kNT51, {stop}, {}, false},
      {2, &kNT51, {timeout90}, {2}, true}, {2, &kNT50, {timeout90}, {1}, true},
      {3, &kNT50, {stop}, {2}, true},      {4, &kNT50, {timeout90}, {5}, true},
      {4, &kNT51, {timeout90}, {6}, true}, {4, &kWin98, {timeout90}, {5}, false},
      {5, &kWin98, {stop}, {6}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "action " << c.action << " on " << c.os->name);
    StartOn(*c.os);
    // Arms the action and starts the background thread before the clock moves, so the thread is
    // already waiting when the watchdog expires.
    ASSERT_EQ(WDG_HandleEvent(0, c.action), 0u);
    const std::pair<uint16_t, uint16_t> enableEvents{0x69, 0};
    ExpireWatchdogAndWait();
    auto expected = c.commands;
    // Every expected list starts with the enable-events command {0x69, 0} that WDG_HandleEvent
    // sends itself, before any reaction command.
    expected.insert(expected.begin(), enableEvents);
    EXPECT_EQ(WatchdogCommands(), expected);
    EXPECT_EQ(ExitFlags(), c.exitFlags);
    ExpectShutdownPrivilegeEnabled(c.privilege ? 1 : 0);
    // Odd actions stop the watchdog, so after the reaction the card must report it as not running.
    if (c.action & 1) {
      EXPECT_FALSE(
          driver().WithCard(card_, [](sim::Card& card) { return card.watchdog().running; }));
    }
    // Resets the fixture between cases, so threads, recorded requests, exit requests and the host
    // version do not carry over.
    TearDown();
    SetUp();
  }
}

TEST_F(WatchdogEventTest, AThreadReadsTheActionWhenItsEventArrives) {
  StartOn(kNT51);
  ASSERT_EQ(WDG_HandleEvent(0, 0), 0u);
  // Waits until the first thread has posted its read, so the second call below meets a thread that
  // is already waiting.
  ASSERT_TRUE(driver().WaitForPendingReads(card_, 1, 5000));
  // A second call changes the action for the thread already waiting too.
  ASSERT_EQ(WDG_HandleEvent(0, 4), 0u);
  ASSERT_TRUE(driver().WaitForPendingReads(card_, 2, 5000));
  // The action lives in the shared registration, so the earlier thread, armed with 0, acts on 4
  // once woken.
  EXPECT_EQ(Registration(0)->WDGAction.load(), 4u);
  // A five-byte packet counts as the event; the four-byte packet in the next test does not.
  driver().SendPacket(card_, 0x82, {1, 2, 3, 4, 5});
  ASSERT_TRUE(system().WaitForExitRequests(1, 5000));
  // The woken thread ends just after its restart request.
  for (int i = 0; i < 5000 && host::LiveThreads() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(host::LiveThreads(), 1u) << "one event wakes one thread; the other goes on waiting";
  // Flags 6 are what action 4 gives on NT 5.1 in the reaction table.
  EXPECT_EQ(ExitFlags(), std::vector<UINT>{6});
}

TEST_F(WatchdogEventTest, AbortedOrFailedWaitsEndTheThreadWithoutAReaction) {
  struct Case {
    const char* what;
    std::function<void(int card)> end;
  };
  const Case cases[] = {
      {"abort", [](int) { EXPECT_EQ(WDG_AbortEventRequest(0), 0u); }},
      {"short packet",
       [](int card) {
         // One byte short of the five-byte event packet, so the wait ends without an event.
         driver().SendPacket(card, 0x82, {1, 2, 3, 4});
       }},
      {"unplug", [](int card) { driver().Unplug(card); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartOn(kNT51);
    ASSERT_EQ(WDG_HandleEvent(0, 5), 0u);
    ASSERT_TRUE(driver().WaitForPendingReads(card_, 1, 5000));
    // While the thread waits it holds one library reference, and that count must drop to 0 once
    // the thread ends.
    EXPECT_EQ(host::LibraryReferences(), 1) << "a waiting thread keeps the library loaded";
    c.end(card_);
    ASSERT_TRUE(host::WaitForThreadsToEnd(5000));
    // Only the enable-events command: action 5 would stop the watchdog, but no reaction ran.
    EXPECT_THAT(WatchdogCommands(), ElementsAre(std::make_pair(uint16_t{0x69}, uint16_t{0})));
    EXPECT_THAT(system().ExitRequests(), IsEmpty());
    EXPECT_EQ(host::LibraryReferences(), 0);
    TearDown();
    SetUp();
  }
}

TEST_F(WatchdogEventTest, HandleEventRefusesBadActionsBeforeAnythingElse) {
  StartOn(kNT51);
  // Actions above 5 are refused with 87 even on the out-of-range card 99, which shows that the
  // action check comes before the card check.
  for (uint32_t action : {6u, 0xFFFFFFFFu}) {
    EXPECT_EQ(WDG_HandleEvent(0, action), 87u);
    EXPECT_EQ(WDG_HandleEvent(99, action), 87u);
  }
  // With a valid action the card checks apply: 1413 for card 99 and 2 for the free slot 5,
  // matching the card-check test in the timer file.
  EXPECT_EQ(WDG_HandleEvent(99, 1), 1413u);
  EXPECT_EQ(WDG_HandleEvent(5, 1), 2u);
  // The fault fails the first request, the enable-events command, and its code 5 becomes the
  // call's result.
  driver().InjectFault(sim::Fault::Fail(card_, 5));
  EXPECT_EQ(WDG_HandleEvent(0, 1), 5u) << "the enable-events request failed";
  // After that failure nothing is armed: a single request was sent, the action is still 0 and no
  // thread was started.
  EXPECT_THAT(ControlRequests(), SizeIs(1));
  EXPECT_EQ(Registration(0)->WDGAction.load(), 0u);
  EXPECT_EQ(host::LiveThreads(), 0u);
}

// A reaction whose thread cannot be started does not exist: the call says so,
// the action stays as it was, and the thread, its object and its reference on the
// library are all given back.
TEST_F(WatchdogEventTest, AThreadThatCannotBeStartedArmsNothingAndLeaksNothing) {
  StartOn(kNT51);
  ASSERT_EQ(WDG_HandleEvent(0, 1), 0u);
  ASSERT_TRUE(driver().WaitForPendingReads(card_, 1, 5000));
  // The second thread is created but cannot be resumed; the call returns the injected resume error
  // as its result.
  host::FailNextThreadResume(ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(WDG_HandleEvent(0, 4), 8u);
  EXPECT_EQ(Registration(0)->WDGAction.load(), 1u) << "the armed action is kept";
  // The thread that never ran is ending by itself.
  for (int i = 0; i < 1000 && host::LiveThreads() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(host::LiveThreads(), 1u) << "only the thread armed first";
  EXPECT_EQ(host::LibraryReferences(), 1);
  // No thread handle stays open after the failed start.
  EXPECT_EQ(host::OpenThreadHandles(), 0u);
  // The first thread still reacts as it was armed to.
  driver().SendPacket(card_, 0x82, {1, 2, 3, 4, 5});
  EXPECT_TRUE(host::WaitForThreadsToEnd(5000));
  EXPECT_EQ(host::LibraryReferences(), 0);
}

TEST_F(WatchdogEventTest, WaitForEventReturnsOnAnEventOrAnAbort) {
  StartOn(kNT51);
  // A packet already queued makes the first wait return 0 without blocking.
  driver().SendPacket(card_, 0x82, {1, 2, 3, 4, 5});
  EXPECT_EQ(WDG_WaitForEvent(0), 0u);

  DWORD waited = 0;
  // With a single card plugged, kOnlyOpenCard selects it. When two cards are open, the card-check
  // test expects 52 for it instead.
  std::thread waiter([&] { waited = WDG_WaitForEvent(kOnlyOpenCard); });
  ASSERT_TRUE(driver().WaitForPendingReads(card_, 1, 5000));
  EXPECT_EQ(WDG_AbortEventRequest(0), 0u);
  waiter.join();
  // An aborted wait returns 995, not 0.
  EXPECT_EQ(waited, 995u);

  const auto bulk = driver().Requests(card_);
  const auto reads = std::count_if(bulk.begin(), bulk.end(), [](const sim::RequestRecord& r) {
    return r.ioControlCode == kBulkTransfer;
  });
  // Two bulk reads, one for each wait; the abort itself posts no bulk read.
  EXPECT_EQ(reads, 2);
  // The free slot 7 gives 2, and the abort on card -1 gives 1413, the same as the out-of-range
  // checks elsewhere.
  EXPECT_EQ(WDG_WaitForEvent(7), 2u);
  EXPECT_EQ(WDG_AbortEventRequest(-1), 1413u);
}

TEST_F(WatchdogEventTest, EmergencyRebootRestartsByForce) {
  struct Case {
    const OperatingSystem* os;
    bool privilege;
  };
  // Each system gets flags 6, unlike WDG_HandleEvent's action 4, which gives 5 before 5.1. Only
  // the NT platforms enable the privilege first.
  for (const Case& c : {Case{&kNT51, true}, Case{&kNT50, true}, Case{&kWin98, false}}) {
    SCOPED_TRACE(c.os->name);
    host::SetHostVersion(c.os->version);
    EXPECT_EQ(WDG_EmergencyReboot(), 0u);
    EXPECT_EQ(ExitFlags(), std::vector<UINT>{6});
    ExpectShutdownPrivilegeEnabled(c.privilege ? 1 : 0);
    TearDown();
    SetUp();
  }
}

TEST_F(WatchdogEventTest, EmergencyRebootReportsTheSystemsRefusal) {
  // A refusal with error code 5 is returned as 5. A refusal without an error code comes back as
  // 31, as other failures without a code do.
  system().FailNextExit(5);
  EXPECT_EQ(WDG_EmergencyReboot(), 5u);
  system().FailNextExit(0);
  EXPECT_EQ(WDG_EmergencyReboot(), 31u);
}

}  // namespace
}  // namespace merlox::test
