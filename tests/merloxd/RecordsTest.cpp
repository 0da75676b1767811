// What the guard leaves in its state directory, the state file and the journal: what
// survives a restart, what a bad file does (nothing but a report), the journal's
// bound, and the runs the boot-loop rule counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "records/Journal.h"
#include "records/RecordBudget.h"
#include "records/Recorder.h"
#include "records/StateFile.h"

namespace merloxd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("merloxd-records-" + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    fs::permissions(folder_, fs::perms::owner_all);
    fs::remove_all(folder_);
  }
  std::string Path(const char* name) const { return (folder_ / name).string(); }

  fs::path folder_;
};

TEST_F(RecordsTest, TheStateSurvivesARestartWhole) {
  GuardState state;
  state.armed = true;
  state.lastFeed = 1765454400;
  state.acted = "disk failing past its grace";
  state.started = 1765450000;
  state.badRuns = {1765440000};
  state.lifetime.CountAction({"reset", "disk", 1765000000, "disk failing past its grace"});
  state.lifetime.CountAction({"reboot", "app", 1765100000, "app failing past its grace"});
  state.lifetime.CountAction({"reset", "disk", 1765454400, "disk failing past its grace"});
  state.lifetime.safeModeEntries = 2;
  state.lifetime.tamperings = 5;
  ASSERT_EQ(SaveState(Path("state.json"), state), "");
  EXPECT_FALSE(fs::exists(Path("state.json.new"))) << "the new file was put in place";
  const LoadedState loaded = LoadState(Path("state.json"), 0);
  ASSERT_TRUE(loaded.state) << loaded.problem;
  EXPECT_TRUE(loaded.state->armed);
  EXPECT_EQ(loaded.state->lastFeed, state.lastFeed);
  EXPECT_EQ(loaded.state->acted, state.acted);
  EXPECT_FALSE(loaded.state->cleanStop);
  EXPECT_EQ(loaded.state->started, state.started);
  EXPECT_EQ(loaded.state->badRuns, state.badRuns);
  const Lifetime& lifetime = loaded.state->lifetime;
  ASSERT_EQ(lifetime.actions.size(), 2u);
  EXPECT_EQ(lifetime.actions.at({"reset", "disk"}).times, 2u);
  EXPECT_EQ(lifetime.actions.at({"reset", "disk"}).last, 1765454400);
  EXPECT_EQ(lifetime.actions.at({"reboot", "app"}).times, 1u);
  ASSERT_TRUE(lifetime.lastAction);
  EXPECT_EQ(lifetime.lastAction->check, "disk");
  EXPECT_EQ(lifetime.lastAction->at, 1765454400);
  EXPECT_EQ(lifetime.lastAction->why, "disk failing past its grace");
  EXPECT_EQ(lifetime.safeModeEntries, 2u);
  EXPECT_EQ(lifetime.tamperings, 5u);

  // A file from a version without the lifetime counts: they start at zero.
  std::ofstream(Path("state.json"), std::ios::trunc)
      << R"({"armed":true,"clean_stop":true,"started":1,"bad_runs":[],"last_feed":null,)"
      << R"("acted":null})";
  const LoadedState older = LoadState(Path("state.json"), 0);
  ASSERT_TRUE(older.state) << older.problem;
  EXPECT_TRUE(older.state->lifetime.actions.empty());
  EXPECT_FALSE(older.state->lifetime.lastAction);
}

// A damaged state file is reported and never a reason not to guard; and it never
// reads as a clean previous run: the run that wrote it counts as one that ended
// badly, on top of the history its backup keeps, so a boot loop stays seen.
TEST_F(RecordsTest, ADamagedStateFileCountsAsARunThatEndedBadly) {
  const int64_t now = 1765454400;
  const struct {
    const char* name;
    std::string contents;
    const char* problem;
  } cases[] = {
      {"empty, as a reset right after a write may leave it", "", "empty"},
      {"truncated", "{\"armed\": tr", "corrupt"},
      {"wrong types",
       R"({"armed":1,"clean_stop":true,"started":0,"bad_runs":[],"last_feed":null,"acted":null})",
       "corrupt"},
      {"missing keys", "{}", "corrupt"},
      {"huge", std::string(100000, ' '), "not a state file"},
  };
  GuardState history;  // three runs the guard ended, as the backup remembers them
  history.started = now - 300;
  history.cleanStop = true;
  history.acted = "app failing past its grace";
  history.badRuns = {now - 1200, now - 900, now - 600};
  history.lifetime.CountAction({"reset", "app", now - 300, "app failing past its grace"});
  history.lifetime.tamperings = 3;
  for (const bool backup : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (backup ? ", with a backup" : ", no backup"));
      fs::remove(Path("state.json.1"));
      if (backup) {
        ASSERT_EQ(SaveState(Path("state.json.1"), history), "");
      }
      std::ofstream(Path("state.json"), std::ios::trunc) << c.contents;
      const LoadedState loaded = LoadState(Path("state.json"), now);
      EXPECT_THAT(loaded.problem, HasSubstr(c.problem));
      ASSERT_TRUE(loaded.state);
      EXPECT_FALSE(loaded.state->cleanStop);
      const auto bad = BadRunsWithin(loaded.state, now, Milliseconds(3600000));
      EXPECT_EQ(bad.size(), backup ? 4u : 1u) << "the boot-loop history survives";
      EXPECT_EQ(loaded.state->lifetime.tamperings, backup ? 3u : 0u) << "so do the counts";
      EXPECT_EQ(loaded.state->lifetime.actions.size(), backup ? 1u : 0u);
      EXPECT_THAT(DescribePreviousRun(loaded.state), Not(HasSubstr("stopped cleanly")));
    }
  }
  // The next write replaces it, and keeps the file it replaced as the backup.
  ASSERT_EQ(SaveState(Path("state.json"), history), "");
  ASSERT_EQ(SaveState(Path("state.json"), GuardState{}), "");
  EXPECT_EQ(LoadState(Path("state.json"), now).problem, "");
  EXPECT_EQ(LoadState(Path("state.json.1"), now).state->badRuns, history.badRuns);
  // A reset between the two renames leaves only the backup: not a first run.
  fs::remove(Path("state.json"));
  EXPECT_THAT(LoadState(Path("state.json"), now).problem, HasSubstr("missing"));
  fs::remove(Path("state.json.1"));
  EXPECT_EQ(LoadState(Path("state.json"), now).problem, "") << "no file is the first run";
  EXPECT_FALSE(LoadState(Path("state.json"), now).state);
  if (geteuid() != 0) {  // root writes anywhere
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THAT(SaveState(Path("state.json"), GuardState{}), HasSubstr("state.json.new"));
  }
  EXPECT_THAT(SaveState((folder_ / "no" / "such" / "state.json").string(), GuardState{}),
              HasSubstr("state.json.new"));
}

TEST_F(RecordsTest, HowThePreviousRunEnded) {
  GuardState run;
  run.started = 1765454400;  // 2025-12-11T12:00:00Z
  EXPECT_EQ(DescribePreviousRun(std::nullopt), "no earlier run on record");
  run.cleanStop = true;
  EXPECT_EQ(DescribePreviousRun(run), "the run that began 2025-12-11T12:00:00Z stopped cleanly");
  // Handed over to the next merloxd: kept through the file, and said.
  run.armed = true;
  run.handover = Handover{1765454520, 600};
  ASSERT_EQ(SaveState(Path("state.json"), run), "");
  const LoadedState handedOver = LoadState(Path("state.json"), run.started);
  ASSERT_TRUE(handedOver.state && handedOver.state->handover) << handedOver.problem;
  EXPECT_EQ(handedOver.state->handover->at, 1765454520);
  EXPECT_EQ(DescribePreviousRun(handedOver.state),
            "the run that began 2025-12-11T12:00:00Z handed the card over to the next merloxd at "
            "2025-12-11T12:02:00Z, armed for 600 s");
  EXPECT_TRUE(BadRunsWithin(handedOver.state, run.started, Milliseconds(3600000)).empty());
  run.handover.reset();
  run.cleanStop = false;
  run.armed = true;
  run.lastFeed = 1765454460;
  EXPECT_EQ(DescribePreviousRun(run),
            "the run that began 2025-12-11T12:00:00Z ended with the card armed and no clean stop "
            "(last feed 2025-12-11T12:01:00Z)");
  run.acted = "app failing past its grace";
  EXPECT_EQ(DescribePreviousRun(run),
            "the run that began 2025-12-11T12:00:00Z ended with the guard acting: app failing "
            "past its grace");
  // A state file that lies about its times is still described, without overflowing.
  for (const int64_t lie : {INT64_MAX, INT64_MIN}) {
    run.started = lie;
    run.lastFeed = lie;
    EXPECT_THAT(DescribePreviousRun(run), HasSubstr("the run that began ")) << lie;
  }
}

TEST_F(RecordsTest, TheBootLoopCountsRunsThatEndedBadlyWithinTheWindow) {
  const int64_t now = 1765454400;
  const Milliseconds hour(3600000);
  GuardState previous;
  previous.started = now - 600;
  previous.badRuns = {now - 7200, now - 1800, now - 900};  // the first is out of the window
  previous.armed = true;  // and never stopped cleanly: it counts too
  EXPECT_THAT(BadRunsWithin(previous, now, hour), ElementsAre(now - 1800, now - 900, now - 600));
  previous.cleanStop = true;
  EXPECT_THAT(BadRunsWithin(previous, now, hour), ElementsAre(now - 1800, now - 900));
  previous.acted = "app failing";
  EXPECT_EQ(BadRunsWithin(previous, now, hour).size(), 3u);
  EXPECT_TRUE(BadRunsWithin(std::nullopt, now, hour).empty());
}

TEST_F(RecordsTest, TheJournalKeepsItsBound) {
  Journal journal(Path("journal.jsonl"), 1000);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(journal.Append({{"decision", "feed"}, {"n", i}}), "");
  }
  EXPECT_LE(fs::file_size(Path("journal.jsonl")), 1000u);
  EXPECT_LE(fs::file_size(Path("journal.jsonl.1")), 1000u);
  // The newest entry is the last line of the journal.
  std::ifstream file(Path("journal.jsonl"));
  std::string line, last;
  while (std::getline(file, line)) last = line;
  EXPECT_EQ(nlohmann::json::parse(last)["n"], 99);
}

// A flood of entries rotates the journal, and fills the recorder's queue: the run's
// milestones, and those of earlier runs, are still in the state file afterwards.
TEST_F(RecordsTest, MilestonesSurviveAFloodInTheStateFile) {
  const std::string state = Path("state.json"), journal = Path("journal.jsonl");
  std::ostringstream log;
  {
    Recorder recorder(log, 64);
    recorder.Start(journal, 4096, state);
    GuardState earlier;
    KeepMilestone(earlier.milestones, "acted", {{"event", "acted"}, {"why", "app failed"}});
    recorder.CarryMilestones(earlier.milestones);
    recorder.SaveState(GuardState{});
    recorder.Record("started", {{"card", "card 0"}}, "started");
    for (int i = 0; i < 20000; ++i) {
      recorder.Record("heartbeat_triggered", {{"n", i}}, "a client's flood");
    }
    for (int i = 0; i < 7; ++i) recorder.Record("taken_back", {{"n", i}}, "taken back");
    ASSERT_TRUE(recorder.Flush(Milliseconds(20000)));
    recorder.Stop(Milliseconds(1000));
  }
  std::ifstream file(journal);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, Not(HasSubstr("\"started\""))) << "the flood rotated it out of the journal";
  const LoadedState loaded = LoadState(state, 0);
  ASSERT_TRUE(loaded.state) << loaded.problem;
  const Milestones& kept = loaded.state->milestones;
  ASSERT_EQ(kept.count("acted"), 1u);
  EXPECT_EQ(kept.at("acted").at(0)["why"], "app failed") << "the earlier run's";
  ASSERT_EQ(kept.count("started"), 1u);
  EXPECT_EQ(kept.at("started").at(0)["card"], "card 0");
  EXPECT_EQ(kept.at("started").at(0)["text"], "started");
  EXPECT_EQ(kept.count("heartbeat_triggered"), 0u) << "not a milestone";
  ASSERT_EQ(kept.at("taken_back").size(), kMilestonesKept) << "each kind's last few";
  EXPECT_EQ(kept.at("taken_back").back()["n"], 6);
}

// A state file's milestones are read as far as they are well formed.
TEST_F(RecordsTest, DamagedMilestonesCostNothingElse) {
  std::ofstream(Path("state.json"))
      << R"({"armed":true,"clean_stop":false,"started":5,"bad_runs":[],"last_feed":null,)"
         R"("acted":null,"milestones":{"acted":[{"why":"x"},7],"no_such_kind":[{}],"started":3}})";
  const LoadedState loaded = LoadState(Path("state.json"), 10);
  ASSERT_TRUE(loaded.state) << loaded.problem;
  EXPECT_TRUE(loaded.state->armed);
  ASSERT_EQ(loaded.state->milestones.size(), 1u);
  EXPECT_EQ(loaded.state->milestones.at("acted").size(), 1u);
}

// Within a window a client's entries are written up to the budget, each repeat counted
// instead; what was held back is said once, after the window.
TEST(RecordBudgetTest, RepeatsAndAFloodAreCountedNotWritten) {
  RecordBudget budget(3, Milliseconds(60000));
  const auto t0 = RecordBudget::Clock::now();
  const auto at = [t0](int ms) { return t0 + Milliseconds(ms); };
  const struct {
    int at;
    const char* key;
    bool written;
  } steps[] = {
      {0, "a", true},      {1, "a", false},     {2, "b", true},     {3, "c", true},
      {4, "d", false},     {59999, "e", false}, {60000, "a", true},  // a new window
      {60001, "a", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.at) + " " + step.key);
    if (step.at == 60000) {
      EXPECT_FALSE(budget.TakeHeldBack(at(59999))) << "the window still runs";
    }
    EXPECT_EQ(budget.Admit(step.key, at(step.at)), step.written);
  }
  EXPECT_EQ(budget.TakeHeldBack(at(60001)), std::optional<uint64_t>(3)) << "the first window's";
  EXPECT_EQ(budget.TakeHeldBack(at(60002)), std::nullopt) << "said once";
  EXPECT_EQ(budget.TakeHeldBack(at(120000)), std::optional<uint64_t>(1)) << "the second's";
  EXPECT_EQ(budget.TakeHeldBack(at(200000)), std::nullopt);
}

}  // namespace
}  // namespace merloxd
