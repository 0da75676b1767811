// The guard loop in the test's own process, with short durations, against the
// simulated card: feeding, grace, the two actions, dry run, repairs, pause, startup
// grace, the boot loop, a card that goes and comes back, and the clean stop.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "guard/CheckRunner.h"
#include "guard/Drill.h"
#include "config/ConfigFile.h"
#include "guard/Guard.h"
#include "GuardFixture.h"

namespace merloxd {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class GuardTest : public GuardFixture {
 protected:
  void SetUp() override {
    GuardFixture::SetUp();
    fs::create_directories(folder_ / "state");
  }

  std::string Path(const char* name) const { return (folder_ / name).string(); }
  std::string StateDir() const { return (folder_ / "state").string(); }

  // A configuration with a file check on `watched` and whatever else is given.
  GuardConfig Config(const std::string& watchdogExtra, const std::string& checkExtra = "",
                     const std::string& more = "") {
    // No startup grace unless a test asks for one: most tests are about what follows.
    const std::string startup =
        watchdogExtra.find("startup_grace") == std::string::npos ? "startup_grace = \"0s\"\n" : "";
    const std::string text = kWatchdog + startup + watchdogExtra + "\n" + more +
                             "\n[[check]]\nname = \"f\"\n" + "type = \"file\"\npath = \"" +
                             Path("watched") + "\"\nmax_age = \"1h\"\ninterval = \"100ms\"\n" +
                             checkExtra + "\n";
    return ParseConfig(text, "guard.toml");
  }

  // The guard loop on a thread of its own until Finish.
  class GuardThread {
   public:
    GuardThread(GuardConfig config, const std::string& stateDir,
                Milliseconds pause = Milliseconds(0), bool rehearsal = false)
        : guard_(std::move(config), stateDir, log_) {
      if (pause.count() > 0) guard_.Pause(pause, "test");
      guard_.SetRehearsal(rehearsal);
      thread_ = std::thread([this] { result_ = guard_.Run(); });
    }
    ~GuardThread() {
      if (thread_.joinable()) Finish();
    }
    int Finish() {
      guard_.Stop();
      thread_.join();
      return result_;
    }
    std::string log() const { return log_.str(); }
    Guard& guard() { return guard_; }

   private:
    std::ostringstream log_;
    Guard guard_;
    std::thread thread_;
    int result_ = -1;
  };

  std::vector<std::string> JournalEvents() const { return GuardFixture::JournalEvents(StateDir()); }

  void Touch(const char* name) { std::ofstream(Path(name)) << "x"; }
};

TEST_F(GuardTest, FeedsWhileHealthyAndACleanStopDisarmsOrNot) {
  Touch("watched");
  for (const bool disarm : {true, false}) {
    SCOPED_TRACE(disarm ? "stop_disarms" : "stays armed");
    const unsigned before = Watchdog().pets;
    GuardThread guard(Config(disarm ? "" : "stop_disarms = false"), StateDir());
    ASSERT_TRUE(WaitFor([&] { return Watchdog().pets >= before + 5; }));
    EXPECT_TRUE(Watchdog().running);
    EXPECT_EQ(Watchdog().timeoutSeconds, 3);
    EXPECT_EQ(guard.Finish(), 0);
    EXPECT_EQ(Watchdog().running, !disarm);
    const LoadedState state =
        LoadState(StateDir() + "/state.json", merlox::common::UnixSecondsNow());
    ASSERT_TRUE(state.state) << state.problem;
    EXPECT_TRUE(state.state->cleanStop);
    EXPECT_EQ(state.state->armed, !disarm);
    EXPECT_FALSE(state.state->acted);
    EXPECT_THAT(guard.log(), HasSubstr("armed card 0 with a timeout of 3 s"));
  }
  EXPECT_THAT(JournalEvents(), Contains("stopped"));
}

TEST_F(GuardTest, AtShutdownTheCardStaysArmedAtTheShutdownTimeoutOrIsDisarmed) {
  Touch("watched");
  const struct {
    const char* setting;
    bool running;
    unsigned timeoutSeconds;
  } cases[] = {{"", true, 600},
               {"shutdown_timeout = \"2m\"", true, 120},
               {"shutdown_timeout = \"0s\"", false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const unsigned before = Watchdog().pets;
    GuardThread guard(Config(c.setting), StateDir());
    ASSERT_TRUE(WaitFor([&] { return Watchdog().pets >= before + 2; }));
    guard.guard().StopForShutdown();
    EXPECT_EQ(guard.Finish(), 0);
    EXPECT_EQ(Watchdog().running, c.running);
    EXPECT_EQ(Watchdog().timeoutSeconds, c.timeoutSeconds);
    EXPECT_THAT(guard.log(), HasSubstr("Windows shuts down: the watchdog"));
    WDG_Stop(0);
  }
}

// An upgrade: the guard ends with the card armed at upgrade_timeout and fed, the next
// guard takes it over (its own timeout) without a disarm or a gap; a dry run disarms
// what it was handed; a guard that acted keeps the card as it left it.
TEST_F(GuardTest, AHandoverLeavesTheCardArmedForTheNextGuardToTakeOver) {
  Touch("watched");
  for (const bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "the next guard is a dry run" : "the next guard guards");
    fs::remove_all(StateDir());
    const unsigned stops = Watchdog().stops;
    {
      GuardThread guard(Config("upgrade_timeout = \"2m\""), StateDir());
      const unsigned before = Watchdog().pets;
      ASSERT_TRUE(WaitFor([&] { return Watchdog().pets >= before + 3; }));
      ASSERT_EQ(guard.guard().HandOver(), "");
      EXPECT_THAT(guard.guard().HandOver(), HasSubstr("stopping already"));
      EXPECT_EQ(guard.Finish(), 0);
    }
    EXPECT_TRUE(Watchdog().running);
    EXPECT_EQ(Watchdog().timeoutSeconds, 120);
    EXPECT_LT(Watchdog().millisecondsSincePet, 1000u) << "fed as it ended";
    const LoadedState state =
        LoadState(StateDir() + "/state.json", merlox::common::UnixSecondsNow());
    ASSERT_TRUE(state.state && state.state->handover) << state.problem;
    EXPECT_TRUE(state.state->cleanStop && state.state->armed);
    EXPECT_EQ(state.state->handover->timeoutSeconds, 120);

    GuardThread next(Config(dryRun ? "dry_run = true" : ""), StateDir());
    ASSERT_TRUE(WaitFor([&] {
      const auto events = JournalEvents();
      return std::find(events.begin(), events.end(), "took_over") != events.end();
    }));
    EXPECT_EQ(Watchdog().running, !dryRun);
    if (!dryRun) {
      EXPECT_EQ(Watchdog().timeoutSeconds, 3) << "its own timeout";
      EXPECT_EQ(Watchdog().stops, stops) << "never disarmed";
      const unsigned pets = Watchdog().pets;
      EXPECT_TRUE(WaitFor([&] { return Watchdog().pets >= pets + 2; })) << "fed";
    }
    next.Finish();
    EXPECT_THAT(JournalEvents(), Not(Contains("started_after_reset")));
    EXPECT_THAT(next.log(), HasSubstr("handed the card over to the next merloxd"));
    WDG_Stop(0);
  }
}

// While the acting notice has its lead (the step waits up to notify_lead for it), the
// guard has acted already: a handover asked then is refused, as it is after.
TEST_F(GuardTest, AHandoverAskedWhileTheGuardActsIsRefused) {
  GuardThread guard(Config("grace = \"400ms\"", "",
                           "[[notify]]\nevents = [\"acting\"]\ncommand = \"sleep 30\"\n"),
                    StateDir());
  ASSERT_TRUE(WaitFor([&] {
    const auto events = JournalEvents();
    return std::find(events.begin(), events.end(), "acted") != events.end();
  }));
  EXPECT_THAT(guard.guard().HandOver(), HasSubstr("the guard has acted (reset: "));
  EXPECT_TRUE(guard.guard().Status().acted.has_value());
  EXPECT_FALSE(guard.guard().Status().feeding);
  guard.Finish();
  EXPECT_TRUE(Watchdog().running) << "left to reset the host";
  WDG_Stop(0);
}

TEST_F(GuardTest, AGuardThatActedRefusesAHandover) {
  GuardThread guard(Config("grace = \"400ms\""), StateDir());
  ASSERT_TRUE(WaitFor([&] { return guard.guard().Status().acted.has_value(); }));
  EXPECT_THAT(guard.guard().HandOver(), HasSubstr("the guard has acted (reset: "));
  const unsigned pets = Watchdog().pets;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Watchdog().pets, pets) << "still left unfed";
  EXPECT_EQ(Watchdog().timeoutSeconds, 3);
  guard.Finish();
  EXPECT_TRUE(Watchdog().running);
  WDG_Stop(0);
}

// After the guard acted, a watchdog that ran out while this host still runs is the card
// failing to reset it, not another program: said so, counted apart, and tried again
// (armed, left unfed). One stopped before its time is another program's doing. In a
// rehearsal, the simulated card that says it reset the simulated host did its work:
// recorded as that, never as a failed reset.
TEST_F(GuardTest, AWatchdogThatRanOutAfterActingIsAFailedResetNotTampering) {
  const struct {
    const char* name;
    bool runsOut;
    bool rehearsal;
    const char* event;
  } cases[] = {{"ran out", true, false, "watchdog_ran_out"},
               {"stopped early", false, false, "watchdog_tampered"},
               {"ran out in a rehearsal", true, true, "simulated_reset"},
               {"stopped early in a rehearsal", false, true, "watchdog_tampered"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(StateDir());
    GuardThread guard(Config("grace = \"400ms\""), StateDir(), Milliseconds(0), c.rehearsal);
    ASSERT_TRUE(WaitFor([&] { return guard.guard().Status().acted.has_value(); }));
    const unsigned pets = Watchdog().pets;
    const unsigned resets = Watchdog().hostResets;
    if (c.runsOut) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the card's 3 s, by the clock
      driver().AdvanceClock(3000);  // the simulated card runs out, and resets the host
      ASSERT_EQ(Watchdog().hostResets, resets + 1);
    } else {
      ASSERT_EQ(WDG_Stop(0), 0u);
    }
    ASSERT_TRUE(WaitFor([&] {
      const GuardStatus status = guard.guard().Status();
      return status.ranOut + status.tampered + status.simulatedResets == 1;
    }));
    const GuardStatus status = guard.guard().Status();
    EXPECT_EQ(status.ranOut, c.runsOut && !c.rehearsal ? 1u : 0u);
    EXPECT_EQ(status.simulatedResets, c.runsOut && c.rehearsal ? 1u : 0u);
    EXPECT_TRUE(WaitFor([&] { return Watchdog().running; })) << "armed again";
    EXPECT_EQ(Watchdog().pets, pets) << "and left unfed";
    guard.Finish();
    EXPECT_THAT(JournalEvents(), Contains(c.event));
    if (c.rehearsal) {
      EXPECT_THAT(JournalEvents(), Not(Contains("watchdog_ran_out")));
    }
    WDG_Stop(0);
  }
}

TEST_F(GuardTest, ACheckFailingPastItsGraceStopsTheFeeding) {
  GuardThread guard(Config("grace = \"400ms\""), StateDir());
  ASSERT_TRUE(WaitFor([&] {
    const auto events = JournalEvents();
    return std::find(events.begin(), events.end(), "acted") != events.end();
  }));
  const unsigned pets = Watchdog().pets;
  EXPECT_GE(pets, 2u) << "fed during the grace";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(Watchdog().pets, pets) << "fed after acting";
  EXPECT_TRUE(Watchdog().running) << "the card is left to reset the host";
  guard.Finish();
  EXPECT_TRUE(Watchdog().running) << "a clean stop after acting leaves the card armed";
  const LoadedState state = LoadState(StateDir() + "/state.json", merlox::common::UnixSecondsNow());
  ASSERT_TRUE(state.state);
  EXPECT_EQ(state.state->acted, "f failing past its grace");
  EXPECT_THAT(guard.log(), HasSubstr("check f failing: "));
}

// A check that only alerts is reported failing, never repaired nor acted on; a check
// that acts still does, although the other has failed for longer.
TEST_F(GuardTest, ACheckThatOnlyAlertsIsReportedAndNeverActedOn) {
  const std::string repair = "[repair]\ncommand = \"true\"\nmaximum = 1\n";
  const std::string acting = "[[check]]\nname = \"g\"\ntype = \"file\"\npath = \"" +
                             Path("watched-too") + "\"\nmax_age = \"1h\"\ninterval = \"100ms\"\n";
  Touch("watched-too");
  GuardThread guard(Config("grace = \"300ms\"", "on_failure = \"alert\"\n", repair + "\n" + acting),
                    StateDir());
  ASSERT_TRUE(WaitFor([&] { return Watchdog().running; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // 4 graces
  const unsigned pets = Watchdog().pets;
  ASSERT_TRUE(WaitFor([&] { return Watchdog().pets >= pets + 3; })) << "fed past the grace";
  const GuardStatus status = guard.guard().Status();
  ASSERT_EQ(status.checks.size(), 2u);
  // The configuration writes g first.
  EXPECT_EQ(status.checks[1].name, "f");
  EXPECT_EQ(status.checks[1].state, "failing");
  EXPECT_FALSE(status.checks[1].acts);
  EXPECT_TRUE(status.checks[0].acts);
  EXPECT_FALSE(status.acted);
  EXPECT_THAT(JournalEvents(), Contains("check_failing"));
  EXPECT_THAT(JournalEvents(), Not(Contains("repair")));

  fs::remove(Path("watched-too"));
  ASSERT_TRUE(WaitFor([&] { return guard.guard().Status().acted.has_value(); }));
  guard.Finish();
  EXPECT_THAT(guard.log(), HasSubstr("acting: g failing past its grace after 1 repair"));
}

TEST_F(GuardTest, StatusShowsTheCardTheFeedingTheChecksThePauseAndTheActions) {
  const int64_t start = UnixMillisecondsNow();
  GuardThread guard(Config("grace = \"300ms\""), StateDir());
  ASSERT_TRUE(WaitFor([&] { return guard.guard().Status().actions.count("reset") == 1; }));
  GuardStatus status = guard.guard().Status();
  EXPECT_TRUE(status.armed);
  EXPECT_EQ(status.cardNumber, 0);
  EXPECT_EQ(status.serial, kSerial);
  EXPECT_EQ(status.timeout, Milliseconds(3000));
  EXPECT_EQ(status.interval, Milliseconds(100));
  EXPECT_EQ(status.feeds, Watchdog().pets);
  EXPECT_EQ(status.lateness.samples, status.feeds);
  EXPECT_GT(status.lateness.max, 0.0);
  EXPECT_LT(status.lateness.max, 1000.0);
  ASSERT_TRUE(status.lastFeed);
  EXPECT_GE(*status.lastFeed, start);
  EXPECT_EQ(status.decision, "f failing past its grace");
  ASSERT_TRUE(status.acted);
  EXPECT_EQ(status.acted->action, "reset");
  EXPECT_EQ(status.acted->why, "f failing past its grace");
  EXPECT_FALSE(status.feeding);
  ASSERT_TRUE(status.resetDeadline) << "armed and unfed: the card resets the host then";
  EXPECT_NEAR(static_cast<double>(*status.resetDeadline),
              static_cast<double>(*status.lastFeed + 3000), 50.0);
  EXPECT_TRUE(status.previousRunClean) << "no run before this one";
  ASSERT_EQ(status.checks.size(), 1u);
  const CheckStatus& check = status.checks[0];
  EXPECT_EQ(check.name, "f");
  EXPECT_EQ(check.type, "file");
  EXPECT_FALSE(check.healthy);
  EXPECT_GE(check.failures, 2u) << "failed every 100 ms through the grace";
  ASSERT_TRUE(check.failingSince);
  EXPECT_GE(*check.failingSince, start - 50);
  EXPECT_LE(*check.failingSince, start + 1000);
  EXPECT_FALSE(status.paused);

  guard.guard().Pause(Milliseconds(60000), "maintenance");
  status = guard.guard().Status();
  EXPECT_TRUE(status.paused);
  EXPECT_EQ(status.pauseReason, "maintenance");
  ASSERT_TRUE(status.pausedUntil);
  EXPECT_NEAR(static_cast<double>(*status.pausedUntil - UnixMillisecondsNow()), 60000.0, 1000.0);
  const nlohmann::json json = StatusJson(status);
  EXPECT_EQ(json["serial"], "0x0000004D584F0A01");
  EXPECT_EQ(json["checks"][0]["healthy"], false);
  EXPECT_EQ(json["actions"]["reset"], 1);
  guard.Finish();
}

TEST_F(GuardTest, AnApplicationThatStopsPingingStopsTheFeeding) {
  Touch("watched");
  const std::string heartbeat =
      "[[check]]\nname = \"app\"\ntype = \"heartbeat\"\nany_client = true\ninterval = \"100ms\"\n"
      "grace = \"300ms\"\n";
  GuardThread guard(Config("", "", heartbeat), StateDir());
  Heartbeats& heartbeats = guard.guard().heartbeats();
  const HeartbeatOwner application{1, "1000"};
  ASSERT_EQ(heartbeats.Register("app", Milliseconds(200), Heartbeats::Clock::now(), application),
            "");
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(heartbeats.Ping("app", Heartbeats::Clock::now(), application), "");
  }
  EXPECT_THAT(JournalEvents(), Not(Contains("acted"))) << "fed while it pinged";
  EXPECT_GE(Watchdog().pets, 8u);
  ASSERT_TRUE(WaitFor([&] {
    const auto events = JournalEvents();
    return std::find(events.begin(), events.end(), "acted") != events.end();
  }));
  guard.Finish();
  EXPECT_THAT(guard.log(), HasSubstr("check app failing: no ping for"));
  EXPECT_THAT(guard.log(), HasSubstr("acting: app failing past its grace"));
}

TEST_F(GuardTest, RebootRequestsARestartWithTheBackstopArmed) {
  GuardThread guard(Config("on_failure = \"reboot\"\nreboot_backstop = \"2m\""), StateDir());
  ASSERT_TRUE(system().WaitForExitRequests(1, 5000));
  EXPECT_EQ(system().ExitRequests()[0].flags, 6u);  // restart by force
  EXPECT_EQ(Watchdog().timeoutSeconds, 120);
  EXPECT_TRUE(Watchdog().running);
  guard.Finish();
}

// Before Windows is asked to restart, the `acting` notice gets notify_lead to leave:
// one that takes a moment is out before the restart, one that hangs delays it by the
// lead and no more.
TEST_F(GuardTest, TheActingNoticeLeavesBeforeTheRestart) {
  const struct {
    const char* command;  // writes `out` once it has sent
    bool sentFirst;
    const char* log;  // in the log, "" for nothing
  } cases[] = {
      {"sleep 0.3; cat > $OUT", true, ""},
      {"sleep 30; cat > $OUT", false, "the acting notice did not go out within 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    system().Reset();
    fs::remove_all(StateDir());
    fs::create_directories(StateDir());
    const std::string out = Path("acting-notice");
    fs::remove(out);
    setenv("OUT", out.c_str(), 1);
    GuardThread guard(
        Config("on_failure = \"reboot\"\ngrace = \"400ms\"", "",
               std::string("[[notify]]\nevents = [\"acting\", \"drill\"]\ncommand = \"") +
                   c.command + "\"\n"),
        StateDir());
    ASSERT_TRUE(system().WaitForExitRequests(1, 10000));
    EXPECT_EQ(fs::exists(out), c.sentFirst) << "the notice left before the restart";
    guard.Finish();
    if (c.sentFirst) {
      const nlohmann::json body = nlohmann::json::parse(std::ifstream(out));
      EXPECT_EQ(body["event"], "acting");
      EXPECT_EQ(body["action"], "reboot");
      EXPECT_EQ(body["check"], "f") << "the check acted on";
      EXPECT_EQ(body["why"], "f failing past its grace");
    }
    if (*c.log != '\0') {
      EXPECT_THAT(guard.log(), HasSubstr(c.log));
    }
  }
}

// A run that ended with the card armed and no clean stop was ended by the card (or the
// restart the guard asked for): the next start sends `started_after_reset` with the
// previous run's last word, why it acted or else its last decision.
TEST_F(GuardTest, AStartAfterAResetTellsWhyThePreviousRunEnded) {
  const struct {
    bool armed, cleanStop;
    std::optional<std::string> acted, lastDecision;
    const char* why;                                  // nullptr: no notice
    std::optional<Handover> handover = std::nullopt;  // seconds before now, and timeout
  } cases[] = {
      {true, false, "f failing past its grace", "act: f failing past its grace",
       "f failing past its grace"},
      {true, false, std::nullopt, "feed: every check healthy", "feed: every check healthy"},
      {true, false, std::nullopt, std::nullopt, "no decision recorded"},
      {true, true, std::nullopt, "feed: every check healthy", nullptr},
      {false, false, std::nullopt, "feed: every check healthy", nullptr},
      // Handed over for an upgrade: taken over in time, or the card ran out first.
      {true, true, std::nullopt, "feed: every check healthy", nullptr, Handover{30, 600}},
      {true, true, std::nullopt, "feed: every check healthy",
       "it handed the card over for an upgrade, and no merloxd took it over within 600 s",
       Handover{700, 600}},
  };
  Touch("watched");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why == nullptr ? "no notice" : c.why);
    fs::remove_all(StateDir());
    fs::create_directories(StateDir());
    GuardState earlier;
    earlier.started = merlox::common::UnixSecondsNow() - 60;
    earlier.armed = c.armed;
    earlier.cleanStop = c.cleanStop;
    earlier.acted = c.acted;
    earlier.lastDecision = c.lastDecision;
    if (c.handover) {
      earlier.handover =
          Handover{merlox::common::UnixSecondsNow() - c.handover->at, c.handover->timeoutSeconds};
    }
    ASSERT_EQ(SaveState(StateDir() + "/state.json", earlier), "");
    const std::string out = Path("started-notice");
    fs::remove(out);
    setenv("OUT", out.c_str(), 1);
    {
      GuardThread guard(
          Config("", "",
                 "[[notify]]\nevents = [\"started_after_reset\"]\ncommand = \"cat > $OUT\"\n"),
          StateDir());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // The status counts what became of the notice.
      EXPECT_TRUE(
          WaitFor([&] { return guard.guard().Status().notices.sent == (c.why ? 1u : 0u); }));
      guard.Finish();
    }
    EXPECT_EQ(fs::exists(out), c.why != nullptr);
    const std::vector<std::string> events = JournalEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "started_after_reset"),
              c.why != nullptr ? 1 : 0);
    if (c.why != nullptr && fs::exists(out)) {
      const nlohmann::json body = nlohmann::json::parse(std::ifstream(out));
      EXPECT_EQ(body["event"], "started_after_reset");
      EXPECT_EQ(body["why"], c.why);
      EXPECT_EQ(body["previous_started"], earlier.started);
    }
    // This run's last decision is kept for the next start.
    const LoadedState state =
        LoadState(StateDir() + "/state.json", merlox::common::UnixSecondsNow());
    ASSERT_TRUE(state.state);
    EXPECT_THAT(state.state->lastDecision.value_or(""), ::testing::StartsWith("feed: "));
  }
}

TEST_F(GuardTest, ADryRunNeverArmsAndActsOnNothing) {
  GuardThread guard(Config("dry_run = true\non_failure = \"reboot\""), StateDir());
  ASSERT_TRUE(WaitFor([&] {
    const auto events = JournalEvents();
    return std::find(events.begin(), events.end(), "would_act") != events.end();
  }));
  guard.Finish();
  EXPECT_FALSE(Watchdog().running);
  EXPECT_EQ(Watchdog().pets, 0u);
  EXPECT_TRUE(system().ExitRequests().empty());
  EXPECT_THAT(guard.log(), HasSubstr("dry run: would restart Windows: f failing past its grace"));
  EXPECT_THAT(guard.log(),
              HasSubstr("started as a DRY RUN: nothing is armed and nothing is acted on; "))
      << "said from the first line";
}

TEST_F(GuardTest, ARepairThatHelpsKeepsFeeding) {
  const std::string repair = "[repair]\ncommand = \"touch " + Path("watched") + "\"\nmaximum = 2\n";
  GuardThread repaired(Config("", "", repair), StateDir());
  ASSERT_TRUE(WaitFor([&] {
    const auto events = JournalEvents();
    return std::find(events.begin(), events.end(), "check_recovered") != events.end();
  }));
  const unsigned pets = Watchdog().pets;
  ASSERT_TRUE(WaitFor([&] { return Watchdog().pets >= pets + 3; })) << "fed after the repair";
  repaired.Finish();
  EXPECT_THAT(JournalEvents(), Contains("repair"));
  EXPECT_THAT(JournalEvents(), Contains("repair_ended"));
  const LoadedState state = LoadState(StateDir() + "/state.json", merlox::common::UnixSecondsNow());
  ASSERT_TRUE(state.state);
  EXPECT_FALSE(state.state->acted);
}

TEST_F(GuardTest, RepairsThatDoNotHelpEndInTheAction) {
  GuardThread guard(Config("", "", "[repair]\ncommand = \"true\"\nmaximum = 2\n"), StateDir());
  ASSERT_TRUE(WaitFor([&] {
    const auto events = JournalEvents();
    return std::find(events.begin(), events.end(), "acted") != events.end();
  }));
  guard.Finish();
  const auto events = JournalEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), "repair"), 2);
  EXPECT_THAT(guard.log(), HasSubstr("acting: f failing past its grace after 2 repairs"));
}

TEST_F(GuardTest, APauseFeedsWhateverTheChecksSayUntilItEnds) {
  GuardThread guard(Config(""), StateDir(), Milliseconds(800));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_THAT(JournalEvents(), Not(Contains("acted")));
  EXPECT_GE(Watchdog().pets, 3u);
  ASSERT_TRUE(WaitFor([&] {
    const auto events = JournalEvents();
    return std::find(events.begin(), events.end(), "acted") != events.end();
  }));
  guard.Finish();
  EXPECT_THAT(JournalEvents(), Contains("resumed"));
}

TEST_F(GuardTest, FailuresDuringTheStartupGraceDoNotCount) {
  const auto begin = std::chrono::steady_clock::now();
  GuardThread guard(Config("startup_grace = \"700ms\""), StateDir());
  ASSERT_TRUE(WaitFor([&] {
    const auto events = JournalEvents();
    return std::find(events.begin(), events.end(), "acted") != events.end();
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(700));
  guard.Finish();
}

TEST_F(GuardTest, RunsThatKeepEndingBadlyPutTheGuardInSafeMode) {
  GuardState earlier;
  earlier.started = merlox::common::UnixSecondsNow() - 60;
  earlier.armed = true;  // and no clean stop
  earlier.badRuns = {merlox::common::UnixSecondsNow() - 600,
                     merlox::common::UnixSecondsNow() - 300};
  ASSERT_EQ(SaveState(StateDir() + "/state.json", earlier), "");
  GuardThread guard(Config("", "", "[boot_loop]\nmax_guard_boots = 3\nwindow = \"1h\"\n"),
                    StateDir());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  guard.Finish();
  const auto events = JournalEvents();
  EXPECT_THAT(events, Contains("safe_mode"));
  EXPECT_THAT(events, Not(Contains("acted")));
  EXPECT_GE(Watchdog().pets, 3u);
  EXPECT_THAT(guard.log(), HasSubstr("ended with the card armed and no clean stop"));
  const LoadedState state = LoadState(StateDir() + "/state.json", merlox::common::UnixSecondsNow());
  ASSERT_TRUE(state.state);
  EXPECT_EQ(state.state->lifetime.safeModeEntries, 1u);
}

// What the guard did outlives the run it ends: the next run on the machine starts
// from the counts in the state file and adds to them.
TEST_F(GuardTest, TheLifetimeCountsOutliveEachRun) {
  const int64_t start = merlox::common::UnixSecondsNow();
  GuardState earlier;  // a run that stopped cleanly, after a reset the day before
  earlier.started = start - 600;
  earlier.cleanStop = true;
  earlier.lifetime.CountAction({"reset", "f", start - 86400, "f failing past its grace"});
  earlier.lifetime.tamperings = 2;
  ASSERT_EQ(SaveState(StateDir() + "/state.json", earlier), "");
  Touch("watched");
  GuardThread guard(Config("grace = \"300ms\""), StateDir());
  ASSERT_TRUE(WaitFor([&] { return Watchdog().running; }));
  WDG_Stop(0);  // another program
  ASSERT_TRUE(WaitFor([&] { return guard.guard().Status().tampered == 1; }));
  fs::remove(Path("watched"));
  ASSERT_TRUE(WaitFor([&] { return guard.guard().Status().acted.has_value(); }));
  const Lifetime shown = guard.guard().Status().lifetime;
  EXPECT_EQ(shown.actions.at({"reset", "f"}).times, 2u);
  EXPECT_EQ(shown.tamperings, 3u);
  guard.Finish();

  const LoadedState state = LoadState(StateDir() + "/state.json", merlox::common::UnixSecondsNow());
  ASSERT_TRUE(state.state);
  const Lifetime& kept = state.state->lifetime;
  EXPECT_EQ(kept.actions.at({"reset", "f"}).times, 2u);
  EXPECT_GE(kept.actions.at({"reset", "f"}).last, start);
  EXPECT_EQ(kept.tamperings, 3u);
  ASSERT_TRUE(kept.lastAction);
  EXPECT_EQ(kept.lastAction->action, "reset");
  EXPECT_EQ(kept.lastAction->why, "f failing past its grace");
}

// Before the machine sleeps the card is disarmed, or left armed at the sleep timeout;
// nothing is fed or acted on while it sleeps; on waking the card is armed again at the
// guard's timeout and every check answers again before its failures count: a failure
// from before the sleep, past its grace by the clock, is not acted on at once.
TEST_F(GuardTest, AMachineThatSleepsIsNeitherResetNorJudgedOnWhatItSaidBefore) {
  const struct {
    const char* sleepTimeout;
    bool armedAsleep;
  } cases[] = {{"0s", false}, {"30s", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sleepTimeout);
    fs::remove_all(StateDir());
    fs::create_directories(StateDir());
    Touch("watched");
    GuardThread guard(
        Config("grace = \"1s\"\nsleep_timeout = \"" + std::string(c.sleepTimeout) + "\""),
        StateDir());
    ASSERT_TRUE(WaitFor([&] { return Watchdog().running && Watchdog().pets >= 2; }));
    fs::remove(Path("watched"));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // failing, within its grace

    ASSERT_TRUE(guard.guard().Suspend(Milliseconds(1500)));
    EXPECT_EQ(Watchdog().running, c.armedAsleep);
    if (c.armedAsleep) {
      EXPECT_EQ(Watchdog().timeoutSeconds, 30);
    }
    const unsigned pets = Watchdog().pets;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // past the grace by the clock
    EXPECT_EQ(Watchdog().pets, pets) << "fed while the machine sleeps";
    EXPECT_FALSE(guard.guard().Status().feeding);

    guard.guard().Woken();
    Touch("watched");  // the check's next answer, after the waking, is healthy
    ASSERT_TRUE(WaitFor([&] { return Watchdog().running && Watchdog().pets >= pets + 3; }))
        << "armed and fed again";
    EXPECT_EQ(Watchdog().timeoutSeconds, 3) << "the guard's own timeout again";
    guard.Finish();
    const auto events = JournalEvents();
    EXPECT_THAT(events, Contains("suspending"));
    EXPECT_THAT(events, Contains("woken"));
    EXPECT_THAT(events, Not(Contains("acted")));
  }
}

// A drill with simulated cards: the drill sees the card reset the (simulated) host and
// writes its verdict; the next start records it, counts it, and does not take the
// drill's unclean end for a run that ended badly. One that outlives the card's timeout
// (as the host would with a card that cannot reset it) fails, and leaves the card
// disarmed.
TEST_F(GuardTest, AFireDrillIsJudgedAndRecordedAtTheNextStart) {
  const struct {
    const char* name;
    bool simulated;   // false: waits for the restart of a real machine
    bool cardResets;  // the card's watchdog runs out
    int exitCode;
    const char* recorded;
    const char* why;
  } cases[] = {
      {"the card resets the host", true, true, 0, "drill_passed",
       "the simulated card reset the host"},
      {"the card never resets it", true, false, 1, "drill_failed", "the host still ran"},
      {"a real machine outlives the card's timeout", false, true, 1, "drill_failed",
       "the host still ran"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(StateDir());
    fs::create_directories(StateDir());
    Touch("watched");
    std::ostringstream out;
    const DrillSettings drill{Milliseconds(1000), c.simulated, Milliseconds(1500)};
    int exitCode = -1;
    std::thread drilling([&] { exitCode = RunDrill(Config(""), StateDir(), drill, out); });
    // The simulated card's time passes when the test says so.
    if (c.cardResets) {
      EXPECT_TRUE(WaitFor([&] { return Watchdog().running; }));
      driver().ExpireWatchdog(card_);
    }
    drilling.join();
    EXPECT_EQ(exitCode, c.exitCode) << out.str();
    EXPECT_THAT(out.str(), HasSubstr("fire drill: the card is armed with a timeout of 1 s"));
    EXPECT_EQ(Watchdog().running, false);
    EXPECT_THAT(JournalEvents(), Contains("drill_started"));

    GuardThread guard(Config("grace = \"2s\""), StateDir());
    // As published at the end of a step, once the card is armed.
    ASSERT_TRUE(WaitFor([&] { return guard.guard().Status().armed; }));
    const GuardStatus status = guard.guard().Status();
    guard.Finish();
    EXPECT_THAT(JournalEvents(), Contains(c.recorded));
    EXPECT_THAT(guard.log(), HasSubstr(c.why));
    EXPECT_EQ(status.lifetime.drillsPassed, c.exitCode == 0 ? 1u : 0u);
    EXPECT_EQ(status.lifetime.drillsFailed, c.exitCode == 0 ? 0u : 1u);
    EXPECT_TRUE(status.previousRunClean) << "a drill is meant to end so";
    const LoadedState state =
        LoadState(StateDir() + "/state.json", merlox::common::UnixSecondsNow());
    ASSERT_TRUE(state.state);
    EXPECT_TRUE(state.state->badRuns.empty()) << "a drill is no run that ended badly";
    EXPECT_FALSE(state.state->drill) << "recorded once";
  }
}

// At the start after a drill on a real machine: when the machine started, against the
// drill's last feed and the card's timeout.
TEST(DrillTest, TheNextStartJudgesByWhenTheMachineStarted) {
  const Drill drill{1'000'000, 30, std::nullopt};
  const struct {
    int64_t bootTime;
    bool passed;
    const char* says;
  } cases[] = {
      {1'000'000 - 3600, false, "has not restarted since the drill"},
      {1'000'000 + 10, false, "restarted 10 s after the last feed, before the card's timeout"},
      {1'000'000 + 29, true, "the card reset the host: the machine restarted 29 s after"},
      {1'000'000 + 95, true, "restarted 1 min 35 s after the last feed (the card's timeout: 30 s"},
      {1'000'000 + 3600, false, "long after the card's timeout of 30 s: the card did not reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bootTime - 1'000'000);
    const DrillVerdict verdict = JudgeDrill(drill, c.bootTime);
    EXPECT_EQ(verdict.passed, c.passed);
    EXPECT_THAT(verdict.what, HasSubstr(c.says));
  }
}

// A reload applies at the next step and never disarms: the new timeout reaches the
// card, a removed check goes, a new one starts unchecked, and a check whose settings
// did not change keeps its failure and since when. One the running guard cannot take
// is refused, and the guard goes on as it was.
TEST_F(GuardTest, AReloadAppliesWithoutDisarmingAndKeepsWhatUnchangedChecksSaid) {
  const std::string failing = "[[check]]\nname = \"f\"\ntype = \"file\"\npath = \"" +
                              Path("missing") + "\"\nmax_age = \"1h\"\ninterval = \"100ms\"\n";
  auto file = [&](const char* name) {
    return "[[check]]\nname = \"" + std::string(name) + "\"\ntype = \"file\"\npath = \"" +
           Path("watched") + "\"\nmax_age = \"1h\"\ninterval = \"100ms\"\n";
  };
  const std::string head = std::string(kWatchdog) + "startup_grace = \"0s\"\ngrace = \"1h\"\n";
  Touch("watched");
  GuardThread guard(ParseConfig(head + failing + file("g"), "guard.toml"), StateDir());
  ASSERT_TRUE(WaitFor([&] {
    const GuardStatus status = guard.guard().Status();
    return Watchdog().running && status.checks.size() == 2 && status.checks[0].failingSince;
  }));
  const int64_t failingSince = *guard.guard().Status().checks[0].failingSince;

  // Written in another order, with the card's timeout at 5 s.
  std::string reloaded = head + file("h") + failing;
  const std::string timeout = "timeout = \"3s\"";
  reloaded.replace(reloaded.find(timeout), timeout.size(), "timeout = \"5s\"");
  EXPECT_EQ(guard.guard().Reload(ParseConfig(reloaded, "guard.toml")), "");
  // The card takes the timeout within the step; the status is published at its end.
  ASSERT_TRUE(WaitFor([&] {
    return Watchdog().timeoutSeconds == 5 && guard.guard().Status().checks[0].name == "h";
  }));
  const GuardStatus status = guard.guard().Status();
  ASSERT_EQ(status.checks.size(), 2u);
  EXPECT_EQ(status.checks[0].name, "h");
  EXPECT_EQ(status.checks[1].name, "f");
  // Shown in wall-clock milliseconds from the steady clock: alike within a few.
  ASSERT_TRUE(status.checks[1].failingSince);
  EXPECT_NEAR(*status.checks[1].failingSince, failingSince, 20)
      << "f did not change: its past stays";
  const unsigned pets = Watchdog().pets;
  ASSERT_TRUE(WaitFor([&] { return Watchdog().pets >= pets + 3; })) << "fed on";
  EXPECT_TRUE(WaitFor([&] { return guard.guard().Status().checks[0].state == "healthy"; }));

  std::string otherCard = reloaded;
  otherCard.replace(otherCard.find("0x0000004D584F0A01"), 18, "0x0000004D584F0A02");
  EXPECT_THAT(guard.guard().Reload(ParseConfig(otherCard, "guard.toml")),
              HasSubstr("it names another card: that needs a restart"));
  guard.Finish();
  const auto events = JournalEvents();
  EXPECT_THAT(events, Contains("reloaded"));
  EXPECT_THAT(events, Contains("reload_refused"));
  EXPECT_THAT(events, Not(Contains("acted")));
  EXPECT_THAT(guard.log(), HasSubstr("timeout 3 s -> 5 s; checks added: h; checks removed: g"));
  EXPECT_EQ(Watchdog().timeoutSeconds, 5) << "the refused reload changed nothing";
}

// A reload ends a dry run (the card armed and fed at the next step) and begins one
// (the card disarmed at once), on the operator's word; a guard that has acted does not
// take a dry run, which would take its decided reset back.
TEST_F(GuardTest, AReloadEndsAndBeginsADryRunButNeverTakesBackAReset) {
  Touch("watched");
  GuardThread guard(Config("dry_run = true"), StateDir());
  ASSERT_TRUE(WaitFor([&] { return guard.guard().Status().checks[0].state == "healthy"; }));
  EXPECT_FALSE(Watchdog().running) << "a dry run arms nothing";
  ASSERT_EQ(guard.guard().Reload(Config("")), "");
  ASSERT_TRUE(WaitFor([&] { return Watchdog().running && Watchdog().pets >= 3; }))
      << "armed and fed once the dry run ended";
  EXPECT_FALSE(guard.guard().Status().dryRun);
  ASSERT_EQ(guard.guard().Reload(Config("dry_run = true")), "");
  ASSERT_TRUE(WaitFor([&] { return !Watchdog().running; })) << "disarmed into a dry run";
  const unsigned pets = Watchdog().pets;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Watchdog().pets, pets) << "and fed no more";
  EXPECT_TRUE(guard.guard().Status().dryRun);

  // Out of the dry run, a failing check makes the guard act; a dry run then is refused.
  ASSERT_EQ(guard.guard().Reload(Config("", "grace = \"0s\"\n")), "");
  ASSERT_TRUE(WaitFor([&] { return Watchdog().running; }));
  fs::remove(Path("watched"));
  ASSERT_TRUE(WaitFor([&] { return guard.guard().Status().acted.has_value(); }));
  ASSERT_EQ(guard.guard().Reload(Config("dry_run = true", "grace = \"0s\"\n")), "");
  ASSERT_TRUE(WaitFor([&] {
    const auto events = JournalEvents();
    return std::count(events.begin(), events.end(), "reload_refused") == 1;
  }));
  EXPECT_TRUE(Watchdog().running) << "the decided reset stands";
  EXPECT_FALSE(guard.guard().Status().dryRun);
  guard.Finish();
  const auto events = JournalEvents();
  EXPECT_THAT(events, Contains("dry_run_ended"));
  EXPECT_THAT(events, Contains("dry_run_began"));
  EXPECT_THAT(events, Contains("acted"));
}

// What became of the notices reaches the status, and so the metrics: one sent, one
// not sent after its retries.
TEST_F(GuardTest, TheStatusCountsTheNotices) {
  Touch("watched");
  const std::string notices =
      "[[notify]]\nevents = [\"paused\"]\ncommand = \"true\"\n"
      "[[notify]]\nevents = [\"paused\"]\ncommand = \"exit 3\"\nretries = 0\n";
  GuardThread guard(Config("", "", notices), StateDir());
  ASSERT_TRUE(WaitFor([&] { return Watchdog().pets >= 2; }));
  ASSERT_EQ(guard.guard().Pause(Milliseconds(60000), "test"), "");
  EXPECT_TRUE(WaitFor([&] {
    const NoticeCounts counts = guard.guard().Status().notices;
    return counts.sent == 1 && counts.failed == 1 && counts.dropped == 0;
  }));
  guard.Finish();
}

// The notices are the ones the guard started with: a reload that changes them is
// refused, one that only moves them in the file is taken.
TEST_F(GuardTest, AReloadThatChangesTheNoticesNeedsARestart) {
  Touch("watched");
  const std::string notice = "[[notify]]\nevents = [\"acting\"]\ncommand = \"true\"\n";
  GuardThread guard(Config("", "", notice), StateDir());
  ASSERT_TRUE(WaitFor([&] { return Watchdog().pets >= 2; }));
  EXPECT_THAT(guard.guard().Reload(Config("", "", "# moved\n\n" + notice)), "");
  std::string other = notice;
  other.replace(other.find("acting"), 6, "paused");
  EXPECT_THAT(guard.guard().Reload(Config("", "", other)),
              HasSubstr("the [[notify]] notices change: that needs a restart"));
  EXPECT_THAT(guard.guard().Reload(Config("", "", "")), HasSubstr("the [[notify]] notices change"));
  guard.Finish();
}

TEST_F(GuardTest, ACardThatGoesIsLookedForAndArmedAgainWhenItComesBack) {
  Touch("watched");
  GuardThread guard(Config(""), StateDir());
  ASSERT_TRUE(WaitFor([&] { return Watchdog().pets >= 2; }));
  driver().Unplug(card_);
  ASSERT_TRUE(WaitFor([&] {
    const auto events = JournalEvents();
    return std::find(events.begin(), events.end(), "card_lost") != events.end();
  }));
  card_ = driver().Replug(card_);
  ASSERT_TRUE(WaitFor([&] { return Watchdog().running && Watchdog().pets >= 2; }))
      << "armed and fed again";
  EXPECT_EQ(Watchdog().timeoutSeconds, 3);
  guard.Finish();
  const auto events = JournalEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), "armed"), 2);
}

// The percentiles of the last feeds only; the latest feed's own, and the worst since
// the start, which the ring going round does not forget.
TEST(LatenessRecordTest, PercentilesOfTheLastSamplesTheLatestAndTheWorstSinceTheStart) {
  LatenessRecord record;
  EXPECT_EQ(record.Summary().samples, 0u);
  EXPECT_EQ(record.Summary().last, 0.0);
  for (int i = 1; i <= 100; ++i) record.Add(i);
  record.Add(7.0);
  FeedLateness summary = record.Summary();
  EXPECT_EQ(summary.samples, 101u);
  EXPECT_EQ(summary.p50, 50.0);
  EXPECT_EQ(summary.p99, 99.0);
  EXPECT_EQ(summary.max, 100.0);
  EXPECT_EQ(summary.last, 7.0);
  EXPECT_EQ(summary.worst, 100.0);
  // A late feed long ago is forgotten by the percentiles once the ring has gone round.
  for (size_t i = 0; i < LatenessRecord::kSamples; ++i) record.Add(i % 2 ? 3.0 : 2.0);
  summary = record.Summary();
  EXPECT_EQ(summary.samples, LatenessRecord::kSamples);
  EXPECT_EQ(summary.max, 3.0);
  EXPECT_EQ(summary.last, 3.0);
  EXPECT_EQ(summary.worst, 100.0);
}

// A check that hangs counts as failed at its timeout, and never holds anything up.
TEST(CheckRunnerTest, ACheckThatDoesNotAnswerFailsAtItsTimeout) {
  struct Hanging : Check {
    CheckResult Run() override {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      return {true, "late"};
    }
  };
  CheckSettings settings;
  settings.name = "slow";
  settings.interval = Milliseconds(100);
  settings.timeout = Milliseconds(200);
  std::vector<CheckRunner::Entry> entries;
  entries.push_back({settings, std::make_unique<Hanging>()});
  CheckRunner runner(std::move(entries));
  const TimePoint start = Clock::now();
  runner.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(runner.Reports(Clock::now())[0].state.health, Health::kFailing) << "not late yet";
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const CheckReport late = runner.Reports(Clock::now())[0];
  EXPECT_EQ(late.state.health, Health::kFailing);
  EXPECT_EQ(late.detail, "no answer within 200 ms");
  EXPECT_GE(late.state.failingSince, start + Milliseconds(200));
  runner.Abandon(Milliseconds(1000));
}

}  // namespace
}  // namespace merloxd
