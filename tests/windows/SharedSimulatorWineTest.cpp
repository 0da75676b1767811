// The shared simulator on Windows, under Wine: its named pipe alone, then a
// simulator served from this test's process, to which MERLOXSIM.dll points the
// shipped MERLOX.dll (MERLOXSIM_UseSharedSimulator), so that every library call
// crosses the pipe. Other processes are connections of sessions of their own, as
// in the host's tests; whole processes (merloxsim.exe, merloxctl.exe, one of them
// killed) are in tests/tools/merloxsim_test.py --wine.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Companion.h"
#include "MerloxDll.h"
#include "SharedSimulatorCases.h"
#include "shared/SimServer.h"
#include "shared/SimSharedControl.h"
#include "Threads.h"

namespace merlox::test {
namespace {

using sim::SimEvent;
using common::Thread;

// The process id keeps pipe names apart between concurrent test processes, and the pre-incremented
// counter, starting at 1, keeps them apart between the tests of one run.
std::string UniqueName() {
  static int counter = 0;
  return "wine-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

// A listener and the connection it took.
struct Connected {
  std::unique_ptr<sim::Listener> listener;
  std::unique_ptr<sim::Channel> server;
  std::unique_ptr<sim::Channel> client;
};

// Accept blocks until a client arrives, so it runs on a thread while this thread connects. The
// thread is joined before server is read. error starts at 1, so the check proves
// ConnectToSimulator wrote 0. If listening fails, all three members come back null.
Connected Connect(const std::string& name) {
  Connected ends;
  std::string problem;
  ends.listener = sim::ListenAsSimulator(name, &problem);
  EXPECT_NE(ends.listener, nullptr) << problem;
  if (!ends.listener) return ends;
  Thread accepting;
  EXPECT_TRUE(accepting.Start([&] { ends.server = ends.listener->Accept(); }));
  uint32_t error = 1;
  ends.client = sim::ConnectToSimulator(name, &error);
  EXPECT_EQ(error, 0u);
  accepting.Join();
  EXPECT_NE(ends.server, nullptr);
  return ends;
}

TEST(SimPipeTest, WholeMessagesGoBothWaysEvenOnesLargerThanThePipeHolds) {
  Connected ends = Connect(UniqueName());
  ASSERT_TRUE(ends.server && ends.client);
  std::vector<uint8_t> big(300000);
  // Each byte depends on i / 256 as well as on i, so the 256-byte blocks differ from one another
  // and a block that is repeated or shifted would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 256);
  // The pipe holds far less: the sender waits for the reader, on a thread of its own.
  bool sent = false;
  Thread sending;
  ASSERT_TRUE(sending.Start([&] { sent = sim::WriteMessage(*ends.client, 7, big); }));
  std::string problem;
  const auto received = sim::ReadMessage(*ends.server, &problem);
  sending.Join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(received) << problem;
  EXPECT_EQ(received->kind, 7u);
  EXPECT_TRUE(received->payload == big);
  // The reply carries the request's kind with kReplyBit set and travels the other way, from the
  // server end to the client end.
  ASSERT_TRUE(sim::WriteMessage(*ends.server, 7 | sim::wire::kReplyBit, {1, 2, 3}));
  const auto reply = sim::ReadMessage(*ends.client, &problem);
  ASSERT_TRUE(reply) << problem;
  EXPECT_EQ(reply->payload, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(SimPipeTest, StopEndsAnAcceptAndShutEndsAReceiveAtBothEnds) {
  std::string problem;
  auto listener = sim::ListenAsSimulator(UniqueName(), &problem);
  ASSERT_NE(listener, nullptr) << problem;
  // Starts true, so a false after the join proves the accepting thread wrote it.
  bool accepted = true;
  Thread accepting;
  ASSERT_TRUE(accepting.Start([&] { accepted = listener->Accept() != nullptr; }));
  // The pause gives Accept time to block, so that Stop ends an accept already waiting.
  Sleep(100);
  listener->Stop();
  accepting.Join();
  EXPECT_FALSE(accepted);

  Connected ends = Connect(UniqueName());
  ASSERT_TRUE(ends.server && ends.client);
  bool received = true;
  uint8_t byte = 0;
  Thread receiving;
  ASSERT_TRUE(receiving.Start([&] { received = ends.server->Receive(&byte, 1); }));
  Sleep(100);
  ends.server->Shut();
  receiving.Join();
  EXPECT_FALSE(received);
  // The client still holds its channel, yet its Receive fails at once after the server end was
  // shut.
  EXPECT_FALSE(ends.client->Receive(&byte, 1)) << "the client's end stays open";

  // A client that goes away ends the simulator's Receive too.
  Connected gone = Connect(UniqueName());
  ASSERT_TRUE(gone.server && gone.client);
  // Destroying the client's channel is enough to end the server's Receive.
  gone.client.reset();
  EXPECT_FALSE(gone.server->Receive(&byte, 1));
}

TEST(SimPipeTest, NamesAreCheckedAndTakenOnlyOnce) {
  const std::string name = UniqueName();
  std::string problem;
  auto first = sim::ListenAsSimulator(name, &problem);
  ASSERT_NE(first, nullptr) << problem;
  // A second listener on a name already held is refused, with "already running" in the problem
  // text.
  EXPECT_EQ(sim::ListenAsSimulator(name, &problem), nullptr);
  EXPECT_NE(problem.find("already running"), std::string::npos) << problem;
  uint32_t error = 0;
  EXPECT_EQ(sim::ConnectToSimulator("nobody-serves-this", &error), nullptr);
  EXPECT_EQ(error, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  // The rejected forms are empty, a backslash, "..", a space and 65 characters. Both the
  // connecting side and the listening side refuse them, and ConnectToSimulator reports
  // ERROR_INVALID_PARAMETER rather than ERROR_FILE_NOT_FOUND.
  for (const std::string& bad :
       std::vector<std::string>{"", "a\\b", "..", "with space", std::string(65, 'a')}) {
    EXPECT_EQ(sim::ConnectToSimulator(bad, &error), nullptr) << bad;
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_INVALID_PARAMETER)) << bad;
    EXPECT_EQ(sim::ListenAsSimulator(bad, &problem), nullptr) << bad;
  }
  // The name is free again once its simulator is gone.
  first.reset();
  EXPECT_NE(sim::ListenAsSimulator(name, &problem), nullptr) << problem;
}

// Returns null for a missing export without failing the test, unlike the fixture's Export.
template <class F>
F Operation(const char* name) {
  return MerloxDll::Get().Function<F>(name);
}

// A simulator of two cards served from this process, the shipped MERLOX.dll
// pointed at it by MERLOXSIM.dll. Teardown closes the cards through it and puts
// MERLOX.dll back as it was.
class SharedSimulatorWineTest : public ::testing::Test {
 protected:
  // The order matters. The server must be listening and running before the companion points
  // MERLOX.dll at it, because a name nobody serves gives MERLOXSIM_STATUS_NO_SIMULATOR. The
  // operator connects last, and its first watch supplies the ids of the two cards.
  void SetUp() override {
    ASSERT_EQ(dll().error(), "");
    ASSERT_EQ(companion().error(), "");
    driver().Reset();
    name_ = UniqueName();
    std::string problem;
    ASSERT_TRUE(server_.Start(name_, 2, &problem)) << problem;
    ASSERT_TRUE(serving_.Start([this] { server_.Run(); }));
    ASSERT_EQ(companion().UseSharedSimulator(name_.c_str()), MERLOXSIM_STATUS_SUCCESS);
    ASSERT_EQ(operator_.Connect(name_), 0u);
    for (const auto& card : Watch().state()) ids_.push_back(card.card);
    ASSERT_EQ(ids_.size(), 2u);
  }

  // Teardown runs setup's steps in reverse. Cards are closed through the shared simulator while it
  // still serves, the companion goes back to its own simulator and detaches, and Stop comes before
  // the Join that waits for Run to return.
  void TearDown() override {
    dll().CloseAll();
    EXPECT_EQ(companion().UseInProcessSimulator(), MERLOXSIM_STATUS_SUCCESS);
    EXPECT_EQ(companion().Detach(), MERLOXSIM_STATUS_SUCCESS);
    operator_.Disconnect();
    server_.Stop();
    serving_.Join();
    EXPECT_TRUE(driver().Violations().empty()) << Joined(driver().Violations());
    driver().Reset();
  }

  static const MerloxDll& dll() { return MerloxDll::Get(); }
  static const Companion& companion() { return Companion::Get(); }
  static sim::Driver& driver() { return sim::Driver::Instance(); }

  LibraryCalls Calls() const {
    return {dll().GetNumCards,
            Operation<decltype(&::WDG_SetTimeout)>("WDG_SetTimeout"),
            Operation<decltype(&::WDG_Start)>("WDG_Start"),
            pet_,
            Operation<decltype(&::WDG_Stop)>("WDG_Stop"),
            Operation<decltype(&::DI_WaitForCOS)>("DI_WaitForCOS")};
  }
  ServerWatch Watch() {
    // The check given to the watch pets library card 0 and counts as success only when WDG_Pet
    // returns 0.
    return WatchServer(server_, operator_, [this] { return pet_(0) == 0; });
  }

  std::string name_;
  sim::Server server_;
  Thread serving_;
  sim::RemoteClient operator_;  // merloxctl sim, as it were
  std::vector<int> ids_;        // the simulator's ids of library cards 0 and 1
  // This is resolved when the fixture is constructed, before SetUp. MerloxDll::Get loads the DLL
  // on its first use.
  const decltype(&::WDG_Pet) pet_ = Operation<decltype(&::WDG_Pet)>("WDG_Pet");
};

TEST_F(SharedSimulatorWineTest, ConnectingChecksTheNameAndGoingBackUsesTheProcesssOwnCards) {
  EXPECT_EQ(dll().GetNumCards(), 2u);
  dll().CloseAll();
  EXPECT_EQ(companion().UseInProcessSimulator(), MERLOXSIM_STATUS_SUCCESS);
  // The in-process simulator has no card. Each failed UseSharedSimulator call that follows leaves
  // the library there, so the count stays 0 until the valid name is given again.
  EXPECT_EQ(dll().GetNumCards(), 0u) << "the companion's own simulator has no card";
  EXPECT_EQ(companion().UseSharedSimulator("nobody-serves-this"), MERLOXSIM_STATUS_NO_SIMULATOR);
  for (const char* bad : {static_cast<const char*>(nullptr), "", "a/b", "with space"}) {
    EXPECT_EQ(companion().UseSharedSimulator(bad), MERLOXSIM_STATUS_INVALID_PARAMETER)
        << (bad ? bad : "null");
  }
  EXPECT_EQ(dll().GetNumCards(), 0u);
  ASSERT_EQ(companion().UseSharedSimulator(name_.c_str()), MERLOXSIM_STATUS_SUCCESS);
  EXPECT_EQ(dll().GetNumCards(), 2u);
}

TEST_F(SharedSimulatorWineTest, AbortFromAnotherProcessEndsAWaitWhileOtherRequestsGoOn) {
  ExpectAbortFromAnotherProcessEndsAWait(name_, ids_, Calls());
}

TEST_F(SharedSimulatorWineTest, ProcessGoneMidWaitLeavesNoHandleAndOthersCarryOn) {
  ExpectGoneProcessCleanedUp(name_, ids_, Calls());
}

TEST_F(SharedSimulatorWineTest, UnfedWatchdogResetsOnceAtItsTimeoutAndAFedOneNever) {
  ExpectUnfedResetsOnceAndFedNever(Calls(), ids_, Watch());
}

TEST_F(SharedSimulatorWineTest, RestartTheLibraryAsksForIsRecordedByTheSimulator) {
  ASSERT_EQ(dll().GetNumCards(), 2u);
  const auto start = Operation<decltype(&::WDG_Start)>("WDG_Start");
  const auto handleEvent = Operation<decltype(&::WDG_HandleEvent)>("WDG_HandleEvent");
  ASSERT_EQ(start(0), 0u);
  ASSERT_EQ(handleEvent(0, 4), 0u);  // force-restart
  // A pending read on the card shows the force-restart reaction is armed before the watchdog is
  // made to expire.
  ASSERT_TRUE(driver().WaitForPendingReads(ids_[0], 1, 5000));
  ASSERT_EQ(sim::SharedControl(operator_).ExpireWatchdog(ids_[0]), 0u);
  // The server records the shutdown event on its own schedule, so the test polls for it. The
  // checks then demand exactly one shutdown event and no host-reset event.
  ASSERT_TRUE(Eventually([&] { return !Watch().events(SimEvent::Kind::kShutdown).empty(); }));
  const auto shutdowns = Watch().events(SimEvent::Kind::kShutdown);
  ASSERT_EQ(shutdowns.size(), 1u);
  EXPECT_EQ(shutdowns[0].flags, 6u);  // EWX_REBOOT | EWX_FORCE
  EXPECT_TRUE(Watch().events(SimEvent::Kind::kHostReset).empty());
}

TEST_F(SharedSimulatorWineTest, MalformedMessagesAreRefusedAndLoggedAndNothingElseIsHurt) {
  ASSERT_EQ(dll().GetNumCards(), 2u);
  ExpectMalformedMessagesRefused(name_, Watch());
}

TEST_F(SharedSimulatorWineTest, FuzzedMessagesNeverStopTheServer) {
  ASSERT_EQ(dll().GetNumCards(), 2u);
  // More than five fuzzed messages must be handled within the second.
  EXPECT_GT(FuzzMessages(name_, Watch(), std::chrono::seconds(1)), 5);
  // Random requests that reached the driver broke its rules on purpose.
  dll().CloseAll();
  EXPECT_TRUE(Eventually([&] { return driver().OpenHandles() == 0; }));
  // Reset drops the violations recorded from the random requests, which TearDown's check would
  // otherwise report. The wait above lets the handles close first.
  driver().Reset();
}

}  // namespace
}  // namespace merlox::test
