// merloxd install and uninstall against a service manager that records what it is
// asked: the values handed to each call (failure actions, preshutdown timeout, the
// service's command line), the order, idempotence, and a refusal without rights.
#include "windows/ServiceInstall.h"

#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace merloxd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives install, uninstall, an installer's handover and the service's own set-up against a fake
// service manager that keeps each call's argument in a public field and appends each call's name
// to calls, so a test checks both the values handed over and their order. Setting failAt to a
// call's name makes that call return "access denied" and skip its effect, so any single step can
// be made to fail and the test sees where the code under test stops and what it prints. The
// effects on exists and running carry over between runs on the same manager, which the
// repeat-install, upgrade and uninstall tests rely on. CommandLine reads back what was set, so
// ServiceSimulator can be checked against it. kSettings holds the paths every test installs with.
class RecordingManager : public ServiceManager {
 public:
  bool administrator = true;
  bool exists = false;
  bool running = false;
  // Compared against each name Call is given; every name passed is a non-empty literal, so leaving
  // this empty makes no call fail.
  std::string failAt;  // the call that fails, by name
  std::vector<std::string> calls;
  ServiceDefinition definition;
  // Filled only by SetCommandLine; CommandLine prefers it over the line given to CreateOrUpdate.
  std::string commandLine;  // as set alone
  FailureActions failureActions;
  uint32_t preshutdown = 0;
  bool onErrorExit = false;
  std::string messageFile, stateDir, description;

  bool IsAdministrator() override { return administrator; }
  bool Exists() override { return exists; }
  // exists turns true only when the create succeeds, so a failed create still leaves no service
  // behind for a later Exists or CommandLine.
  std::string CreateOrUpdate(const ServiceDefinition& d) override {
    definition = d;
    return Call("CreateOrUpdate", [this] { exists = true; });
  }
  std::string SetCommandLine(const std::string& line) override {
    commandLine = line;
    return Call("SetCommandLine");
  }
  std::string SetDescription(const std::string& text) override {
    description = text;
    return Call("SetDescription");
  }
  std::string SetFailureActions(const FailureActions& actions) override {
    failureActions = actions;
    return Call("SetFailureActions");
  }
  std::string SetFailureActionsOnErrorExit(bool on) override {
    onErrorExit = on;
    return Call("SetFailureActionsOnErrorExit");
  }
  std::string SetPreshutdownTimeout(uint32_t milliseconds) override {
    preshutdown = milliseconds;
    return Call("SetPreshutdownTimeout");
  }
  std::string AddEventSource(const std::string& file) override {
    messageFile = file;
    return Call("AddEventSource");
  }
  std::string MakeStateDirectory(const std::string& path) override {
    stateDir = path;
    return Call("MakeStateDirectory");
  }
  // With no service this gives an empty line, which ServiceSimulator reads as no simulator; a line
  // set by SetCommandLine wins over the one the service was created with.
  std::string CommandLine() override {
    if (!exists) return "";
    return commandLine.empty() ? definition.commandLine : commandLine;
  }
  bool IsRunning() override { return running; }
  // A successful handover stops the service; a refused one leaves running true, as a real refusal
  // leaves the guard running.
  std::string HandOver() override {
    return Call("HandOver", [this] { running = false; });
  }
  std::string Start() override {
    return Call("Start", [this] { running = true; });
  }
  // Clearing exists makes a second uninstall see no service, so it only removes the event source.
  std::string StopAndDelete() override {
    return Call("StopAndDelete", [this] { exists = false; });
  }
  std::string RemoveEventSource() override { return Call("RemoveEventSource"); }

 private:
  // The name is recorded before the failure check, so a failing call is still the last entry in
  // calls, which several tests check; its effect runs only when it succeeds.
  std::string Call(const std::string& name, const std::function<void()>& effect = {}) {
    calls.push_back(name);
    if (name == failAt) return "access denied";
    if (effect) effect();
    return "";
  }
};

// The state directory ends in a backslash, which the command-line check below expects doubled
// before the closing quote; the empty simulator stands for real cards.
const InstallSettings kSettings{"C:\\Program Files\\MERLOX\\bin\\merloxd.exe",
                                "C:\\ProgramData\\MERLOX\\guard.toml",
                                "C:\\ProgramData\\MERLOX\\merloxd\\", ""};

TEST(ServiceInstallTest, InstallHandsTheServiceManagerEveryValue) {
  RecordingManager manager;
  std::ostringstream out;
  // Exit codes as these tests use them: 0 when every step succeeded, 1 when a step failed, 2
  // without an administrator.
  ASSERT_EQ(InstallService(kSettings, manager, out), 0) << out.str();
  EXPECT_THAT(manager.calls, ElementsAre("MakeStateDirectory", "CreateOrUpdate", "SetDescription",
                                         "SetFailureActions", "SetFailureActionsOnErrorExit",
                                         "SetPreshutdownTimeout", "AddEventSource"));
  // Quoted as Windows splits a command line: a trailing backslash doubled before the quote.
  EXPECT_EQ(manager.definition.commandLine,
            "\"C:\\Program Files\\MERLOX\\bin\\merloxd.exe\" service --config "
            "\"C:\\ProgramData\\MERLOX\\guard.toml\" --state-dir "
            "\"C:\\ProgramData\\MERLOX\\merloxd\\\\\"");
  EXPECT_TRUE(manager.definition.automaticStart);
  EXPECT_EQ(manager.definition.account, "LocalSystem");
  // 86400 s is one day before the failure count resets; the three restarts wait 5, 30 and 60 s,
  // the same delays the failure message prints.
  EXPECT_EQ(manager.failureActions.resetAfterSeconds, 86400u);
  ASSERT_EQ(manager.failureActions.actions.size(), 3u);
  const uint32_t delays[] = {5000, 30000, 60000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(manager.failureActions.actions[i].kind, RecoveryStep::Kind::kRestart);
    EXPECT_EQ(manager.failureActions.actions[i].delayMilliseconds, delays[i]);
  }
  EXPECT_TRUE(manager.onErrorExit);
  EXPECT_EQ(manager.preshutdown, 30000u);
  EXPECT_EQ(manager.messageFile, kSettings.program);
  EXPECT_EQ(manager.stateDir, kSettings.stateDir);
  EXPECT_THAT(out.str(), HasSubstr("service merloxd created"));

  // Again: the same calls, the service updated rather than made twice.
  manager.calls.clear();
  ASSERT_EQ(InstallService(kSettings, manager, out), 0);
  // The second run finds the service existing but not running, so it makes the same seven calls
  // with no HandOver or Start around them.
  EXPECT_EQ(manager.calls.size(), 7u);
  EXPECT_THAT(out.str(), HasSubstr("service merloxd updated"));
}

// Over a service that runs, the card is handed over first and taken over last: the
// running guard is never stopped by a plain stop (which disarms), and the service is
// started again. A handover refused changes nothing; a failure after it says the card
// is counting down.
TEST(ServiceInstallTest, AnUpgradeHandsTheCardOverBeforeAnyChange) {
  const std::vector<std::string> changes = {"MakeStateDirectory",
                                            "CreateOrUpdate",
                                            "SetDescription",
                                            "SetFailureActions",
                                            "SetFailureActionsOnErrorExit",
                                            "SetPreshutdownTimeout",
                                            "AddEventSource"};
  RecordingManager manager;
  // A service that exists and runs takes the upgrade path: 1 HandOver, 7 changes and 1 Start, 9
  // calls in all.
  manager.exists = manager.running = true;
  std::ostringstream out;
  ASSERT_EQ(InstallService(kSettings, manager, out), 0) << out.str();
  std::vector<std::string> expected = {"HandOver"};
  expected.insert(expected.end(), changes.begin(), changes.end());
  expected.push_back("Start");
  EXPECT_EQ(manager.calls, expected);
  EXPECT_THAT(out.str(), HasSubstr("upgraded; the card stayed armed throughout"));

  // callsMade traced: a refused HandOver stops at 1 call; a failing CreateOrUpdate comes after
  // HandOver and MakeStateDirectory, so 3; a failing Start is the 9th. Once the handover
  // succeeded, each failure warns that the card stays armed.
  const struct {
    const char* failAt;
    size_t callsMade;
    const char* says;
  } failures[] = {
      {"HandOver", 1, "the service was left as it was"},
      {"CreateOrUpdate", 3, "WARNING: the card stays armed"},
      {"Start", 9, "WARNING: the card stays armed"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.failAt);
    RecordingManager failing;
    failing.exists = failing.running = true;
    failing.failAt = failure.failAt;
    std::ostringstream said;
    EXPECT_EQ(InstallService(kSettings, failing, said), 1);
    EXPECT_EQ(failing.calls.size(), failure.callsMade) << said.str();
    EXPECT_EQ(failing.calls.back(), failure.failAt);
    EXPECT_THAT(said.str(), HasSubstr(failure.says));
  }
}

// A service made by another installer gets, at its start, what install would have set:
// the same values (the service's own command line included, quoted), every step tried
// even after one failed, and nothing else (no service made, no event source).
TEST(ServiceInstallTest, TheServiceSetsOnItselfWhatInstallSets) {
  // The simulator puts --simulate=rehearsal into the command line, which the failure message
  // checked below must carry.
  InstallSettings rehearsal = kSettings;
  rehearsal.simulator = "rehearsal";
  RecordingManager installed, started;
  std::ostringstream out;
  ASSERT_EQ(InstallService(rehearsal, installed, out), 0) << out.str();
  // ConfigureOwnService returns one message per failed step, so an empty list means every step
  // succeeded; it sets the command line on an existing service instead of calling CreateOrUpdate,
  // and adds no event source.
  EXPECT_THAT(ConfigureOwnService(rehearsal, started), IsEmpty());
  EXPECT_THAT(started.calls, ElementsAre("MakeStateDirectory", "SetCommandLine", "SetDescription",
                                         "SetFailureActions", "SetFailureActionsOnErrorExit",
                                         "SetPreshutdownTimeout"));
  EXPECT_EQ(started.commandLine, installed.definition.commandLine);
  EXPECT_EQ(started.stateDir, installed.stateDir);
  EXPECT_EQ(started.description, installed.description);
  EXPECT_EQ(started.failureActions.resetAfterSeconds, installed.failureActions.resetAfterSeconds);
  ASSERT_EQ(started.failureActions.actions.size(), installed.failureActions.actions.size());
  for (size_t i = 0; i < started.failureActions.actions.size(); ++i) {
    EXPECT_EQ(started.failureActions.actions[i].delayMilliseconds,
              installed.failureActions.actions[i].delayMilliseconds);
  }
  EXPECT_EQ(started.onErrorExit, installed.onErrorExit);
  EXPECT_EQ(started.preshutdown, installed.preshutdown);

  RecordingManager failing;
  failing.failAt = "SetCommandLine";
  const std::vector<std::string> failures = ConfigureOwnService(rehearsal, failing);
  // Six calls even though the second failed: unlike install, self-configuration does not stop at a
  // failure.
  EXPECT_EQ(failing.calls.size(), 6u) << "the steps after a failure are still tried";
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], HasSubstr("not set: access denied"));
  EXPECT_THAT(failures[0], HasSubstr("--simulate=rehearsal"));
}

// What an installer runs before it replaces the program: the running service's guard
// hands its card over; a service that does not run has nothing to hand over; a refusal
// leaves it running.
TEST(ServiceInstallTest, AnInstallersHandoverAsksOnlyARunningService) {
  // Each case gives the manager's state, the call to fail, the expected exit code, the calls made
  // and a phrase of the output; HandOver is asked only of a service that runs.
  const struct {
    bool exists, running;
    std::string failAt;
    int result;
    std::vector<std::string> calls;
    const char* says;
  } cases[] = {
      {true, true, "", 0, {"HandOver"}, "handed the card over and stopped"},
      {true, false, "", 0, {}, "does not run: there is no card to hand over"},
      {false, false, "", 0, {}, "does not run"},
      {true, true, "HandOver", 1, {"HandOver"}, "the service runs on as it was"},
  };
  for (const auto& c : cases) {
    RecordingManager manager;
    manager.exists = c.exists;
    manager.running = c.running;
    manager.failAt = c.failAt;
    std::ostringstream out;
    EXPECT_EQ(HandOverService(manager, out), c.result) << out.str();
    EXPECT_EQ(manager.calls, c.calls);
    EXPECT_THAT(out.str(), HasSubstr(c.says));
  }
  // Running, but without an administrator: code 2 and no call at all, since IsAdministrator is not
  // recorded in calls.
  RecordingManager user;
  user.administrator = false;
  user.exists = user.running = true;
  std::ostringstream out;
  EXPECT_EQ(HandOverService(user, out), 2);
  EXPECT_THAT(user.calls, IsEmpty());
}

TEST(ServiceInstallTest, ARehearsalNamesItsSimulatorInTheCommandLine) {
  InstallSettings rehearsal = kSettings;
  rehearsal.simulator = "rehearsal";
  EXPECT_THAT(ServiceCommandLine(rehearsal), testing::EndsWith(" --simulate=rehearsal"));
  // What merloxd check and drill name when they find no real card: the simulator the
  // installed service rehearses with, read back from its command line.
  RecordingManager manager;
  std::ostringstream out;
  // A fresh manager has no service, so CommandLine is empty and no simulator is found.
  EXPECT_EQ(ServiceSimulator(manager), "") << "no service";
  ASSERT_EQ(InstallService(kSettings, manager, out), 0) << out.str();
  EXPECT_EQ(ServiceSimulator(manager), "") << "real cards";
  ASSERT_EQ(InstallService(rehearsal, manager, out), 0) << out.str();
  EXPECT_EQ(ServiceSimulator(manager), "rehearsal");
  // Setting commandLine directly overrides the created line, showing that an option after
  // --simulate does not end up in the name read back.
  manager.commandLine = ServiceCommandLine(rehearsal) + " --later-option";
  EXPECT_EQ(ServiceSimulator(manager), "rehearsal");
}

TEST(ServiceInstallTest, AFailedStepStopsTheRestAndSaysWhich) {
  RecordingManager manager;
  // A required step failing stops the install with code 1, so the failing call is also the last
  // one made.
  manager.failAt = "SetFailureActions";
  std::ostringstream out;
  EXPECT_EQ(InstallService(kSettings, manager, out), 1);
  EXPECT_EQ(manager.calls.back(), "SetFailureActions");
  EXPECT_THAT(out.str(), HasSubstr("failure actions: restart after 5 s, 30 s and 60 s"));
  EXPECT_THAT(out.str(), HasSubstr("FAILED: access denied"));
}

TEST(ServiceInstallTest, AServiceManagerWithoutTheErrorExitFlagIsWarnedOf) {
  RecordingManager manager;
  // This step only warns when it fails: the install goes on to AddEventSource and still returns 0.
  manager.failAt = "SetFailureActionsOnErrorExit";
  std::ostringstream out;
  EXPECT_EQ(InstallService(kSettings, manager, out), 0);
  EXPECT_EQ(manager.calls.back(), "AddEventSource") << "the install went on";
  EXPECT_THAT(out.str(), HasSubstr("WARNING: failure actions also when it stops with an error "
                                   "not set: access denied"));
}

TEST(ServiceInstallTest, WithoutAnAdministratorNothingIsAsked) {
  RecordingManager manager;
  manager.administrator = false;
  std::ostringstream out;
  // Both refuse with 2; the output names which command needed an administrator.
  EXPECT_EQ(InstallService(kSettings, manager, out), 2);
  EXPECT_EQ(UninstallService(manager, out), 2);
  EXPECT_THAT(manager.calls, IsEmpty());
  EXPECT_THAT(out.str(), HasSubstr("install needs an administrator"));
  EXPECT_THAT(out.str(), HasSubstr("uninstall needs an administrator"));
}

TEST(ServiceInstallTest, UninstallRemovesWhatIsThereAndMayRunTwice) {
  RecordingManager manager;
  manager.exists = true;
  std::ostringstream out;
  // The first uninstall stops and deletes the existing service and then removes the event source;
  // the second finds no service and only removes the event source, still returning 0.
  EXPECT_EQ(UninstallService(manager, out), 0);
  EXPECT_THAT(manager.calls, ElementsAre("StopAndDelete", "RemoveEventSource"));
  manager.calls.clear();
  EXPECT_EQ(UninstallService(manager, out), 0);
  EXPECT_THAT(manager.calls, ElementsAre("RemoveEventSource"));
  EXPECT_THAT(out.str(), HasSubstr("no service merloxd to remove"));
}

}  // namespace
}  // namespace merloxd
