// The guard's decision on made-up times: grace, startup grace, stale answers, pause
// and safe mode, repairs that help or do not or are followed by a check that hangs,
// the card's absence, dry runs, and the action, which is final until an operator
// takes a reset back.
#include <gtest/gtest.h>

#include "guard/GuardPolicy.h"

namespace merloxd {
namespace {

const TimePoint kStart = TimePoint() + std::chrono::hours(1);
constexpr Milliseconds kFresh(10000);  // every check here answers within 10 s

TimePoint At(int seconds) { return kStart + std::chrono::seconds(seconds); }

CheckState Healthy(const std::string& name, int answeredAt = 0) {
  CheckState check;
  check.name = name;
  check.freshness = kFresh;
  check.lastResult = At(answeredAt);
  return check;
}

CheckState Failing(const std::string& name, int since, int graceSeconds, int answeredAt) {
  CheckState check = Healthy(name, answeredAt);
  check.health = Health::kFailing;
  check.failingSince = At(since);
  check.grace = std::chrono::seconds(graceSeconds);
  return check;
}

PolicySettings Settings(int startupGraceSeconds = 0, std::optional<unsigned> repairs = {},
                        bool dryRun = false) {
  return {kStart, std::chrono::seconds(startupGraceSeconds), repairs, dryRun};
}

const Surroundings kPlain{};
const Surroundings kPaused{true, false, true};
const Surroundings kSafe{false, true, true};
const Surroundings kNoCard{false, false, false};

// "all healthy" only when every check says so: at the start no check has answered yet,
// and a check whose card is gone cannot tell.
TEST(GuardPolicyTest, AllHealthyOnlyOnceEveryCheckHasSaidSo) {
  const auto unknown = [](const char* name) {
    CheckState check = Healthy(name, 5);
    check.health = Health::kUnknown;
    return check;
  };
  const struct {
    std::vector<CheckState> checks;
    std::string why;
  } cases[] = {
      {{Healthy("a", 5), Healthy("b", 5)}, "all healthy"},
      {{Healthy("a", 5), unknown("b")}, "no check failing; cannot tell yet: b"},
      {{unknown("a"), unknown("b")}, "no check failing; cannot tell yet: a, b"},
      {{unknown("a"), Failing("b", 4, 30, 5)}, "b failing, within its grace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    GuardPolicy policy(Settings());
    const Decision decision = policy.Decide(At(5), c.checks, kPlain);
    EXPECT_EQ(decision.verdict, Verdict::kFeed);
    EXPECT_EQ(decision.why, c.why);
  }
}

TEST(GuardPolicyTest, FeedsWhileFailuresStayWithinTheirGraceThenActsOnTheLongestFailing) {
  const struct {
    const char* name;
    int now;
    std::vector<CheckState> checks;
    Verdict verdict;
    std::optional<std::string> check;
  } cases[] = {
      {"all healthy", 5, {Healthy("a"), Healthy("b")}, Verdict::kFeed, std::nullopt},
      {"within grace", 50, {Healthy("a", 45), Failing("b", 30, 30, 50)}, Verdict::kFeed, "b"},
      {"grace just over", 60, {Healthy("a", 55), Failing("b", 30, 30, 60)}, Verdict::kAct, "b"},
      {"no grace", 30, {Failing("a", 30, 0, 30)}, Verdict::kAct, "a"},
      {"the longest failing past grace",
       100,
       {Failing("a", 80, 0, 100), Failing("b", 20, 10, 100)},
       Verdict::kAct,
       "b"},
      // Its last answer said healthy, 20 s ago: it vouches for nothing now.
      {"a stale answer is a failure", 20, {Healthy("a", 0)}, Verdict::kAct, "a"},
      {"an unknown answer is no failure",
       5,
       {[] {
         CheckState check = Healthy("sensor", 5);
         check.health = Health::kUnknown;
         return check;
       }()},
       Verdict::kFeed,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardPolicy policy(Settings());
    const Decision decision = policy.Decide(At(c.now), c.checks, kPlain);
    EXPECT_EQ(decision.verdict, c.verdict) << decision.why;
    EXPECT_EQ(decision.check, c.check);
  }
}

TEST(GuardPolicyTest, AStaleAnswerFailsFromWhenItWentStale) {
  GuardPolicy policy(Settings());
  CheckState quiet = Healthy("app", 0);
  quiet.grace = std::chrono::seconds(5);
  TimePoint since{};
  EXPECT_TRUE(GuardPolicy::FailingAt(At(12), quiet, &since));
  EXPECT_EQ(since, At(10));
  EXPECT_EQ(policy.Decide(At(12), {quiet}, kPlain).why, "app failing, within its grace");
  EXPECT_EQ(policy.Decide(At(15), {quiet}, kPlain).verdict, Verdict::kAct);
}

TEST(GuardPolicyTest, FailuresDuringTheStartupGraceCountFromItsEnd) {
  GuardPolicy policy(Settings(120));
  EXPECT_EQ(policy.Decide(At(100), {Failing("app", 0, 30, 100)}, kPlain).why,
            "app failing, within the startup grace");
  EXPECT_EQ(policy.Decide(At(140), {Failing("app", 0, 30, 140)}, kPlain).verdict, Verdict::kFeed);
  EXPECT_EQ(policy.Decide(At(150), {Failing("app", 0, 30, 150)}, kPlain).verdict, Verdict::kAct);
}

// An application that declares itself failed waives its check's grace and the startup
// grace; what is decided before the grace (a pause, safe mode, a dry run, the repair
// and the wait after it) still holds.
TEST(GuardPolicyTest, AFailureItsApplicationDeclaredIsPastEveryGrace) {
  CheckState declared = Failing("app", 10, 300, 20);
  declared.declaredFailed = true;
  const struct {
    const char* name;
    PolicySettings settings;
    CheckState check;
    Surroundings around;
    Verdict verdict;
    std::string why;
  } cases[] = {
      {"acts at once", Settings(120), declared, kPlain, Verdict::kAct,
       "app declared failed by its application"},
      {"repairs first", Settings(120, 1), declared, kPlain, Verdict::kRepair,
       "app declared failed by its application: repair 1 of 1"},
      {"not while paused", Settings(120), declared, kPaused, Verdict::kFeed, "paused"},
      {"not in safe mode", Settings(120), declared, kSafe, Verdict::kFeed,
       "safe mode: feeding whatever the checks say"},
      {"only said in a dry run", Settings(120, {}, true), declared, kPlain, Verdict::kAct,
       "app declared failed by its application"},
      {"a plain failure waits", Settings(120), Failing("app", 10, 300, 20), kPlain, Verdict::kFeed,
       "app failing, within the startup grace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardPolicy policy(c.settings);
    const Decision decision = policy.Decide(At(20), {Healthy("other", 20), c.check}, c.around);
    EXPECT_EQ(decision.verdict, c.verdict);
    EXPECT_EQ(decision.why, c.why);
  }
  // After the repair, the check gets its chance to answer again (its application may
  // have been restarted and registered again) before the guard acts.
  GuardPolicy policy(Settings(120, 1));
  ASSERT_EQ(policy.Decide(At(20), {declared}, kPlain).verdict, Verdict::kRepair);
  policy.RepairEnded(At(25));
  EXPECT_EQ(policy.Decide(At(26), {declared}, kPlain).why, "checking again before judging");
  CheckState still = Failing("app", 10, 300, 28);
  still.declaredFailed = true;
  const Decision acted = policy.Decide(At(28), {still}, kPlain);
  EXPECT_EQ(acted.verdict, Verdict::kAct);
  EXPECT_EQ(acted.why, "app declared failed by its application after 1 repair");
}

TEST(GuardPolicyTest, PauseAndSafeModeFeedWhateverTheChecksSay) {
  GuardPolicy policy(Settings());
  EXPECT_EQ(policy.Decide(At(100), {Failing("a", 0, 0, 100)}, kPaused).why, "paused");
  EXPECT_EQ(policy.Decide(At(100), {Failing("a", 0, 0, 100)}, kSafe).verdict, Verdict::kFeed);
}

// When a pause ends, failures from during it are judged only once their check has
// answered again, and their grace counts from the pause's end.
TEST(GuardPolicyTest, FailuresFromDuringAPauseAreNotActedOnBeforeTheCheckAnswersAgain) {
  GuardPolicy policy(Settings());
  EXPECT_EQ(policy.Decide(At(50), {Failing("a", 10, 5, 50)}, kPaused).why, "paused");
  EXPECT_EQ(policy.Decide(At(60), {Failing("a", 10, 5, 55)}, kPlain).why,
            "checking again before judging");
  EXPECT_EQ(policy.Decide(At(61), {Failing("a", 10, 5, 61)}, kPlain).why,
            "a failing, within its grace");
  EXPECT_EQ(policy.Decide(At(65), {Failing("a", 10, 5, 65)}, kPlain).verdict, Verdict::kAct);
}

TEST(GuardPolicyTest, ARepairThatHelpsClearsTheCount) {
  GuardPolicy policy(Settings(0, 2));
  const Decision repair = policy.Decide(At(10), {Failing("svc", 0, 5, 10)}, kPlain);
  EXPECT_EQ(repair.verdict, Verdict::kRepair);
  EXPECT_EQ(repair.why, "svc failing past its grace: repair 1 of 2");
  // Fed while it runs, whatever the checks say.
  EXPECT_EQ(policy.Decide(At(20), {Failing("svc", 0, 5, 20)}, kPlain).why, "repair running");
  policy.RepairEnded(At(25));
  // Not judged on what the check said before the repair ended.
  EXPECT_EQ(policy.Decide(At(26), {Failing("svc", 0, 5, 24)}, kPlain).why,
            "checking again before judging");
  EXPECT_EQ(policy.Decide(At(30), {Healthy("svc", 30)}, kPlain).why, "all healthy");
  EXPECT_EQ(policy.repairs(), 0u);
  // A later failure gets its repairs afresh.
  EXPECT_EQ(policy.Decide(At(100), {Failing("svc", 90, 5, 100)}, kPlain).why,
            "svc failing past its grace: repair 1 of 2");
}

TEST(GuardPolicyTest, RepairsThatDoNotHelpEndInTheAction) {
  GuardPolicy policy(Settings(0, 2));
  int now = 10;
  for (unsigned repair = 1; repair <= 2; ++repair) {
    SCOPED_TRACE(repair);
    EXPECT_EQ(policy.Decide(At(now), {Failing("svc", 0, 5, now)}, kPlain).verdict,
              Verdict::kRepair);
    policy.RepairEnded(At(now + 5));
    now += 10;
  }
  const Decision decision = policy.Decide(At(now), {Failing("svc", 0, 5, now)}, kPlain);
  EXPECT_EQ(decision.verdict, Verdict::kAct);
  EXPECT_EQ(decision.why, "svc failing past its grace after 2 repairs");
}

// A check that hangs after the repair gets its interval + timeout to answer, no more.
TEST(GuardPolicyTest, ACheckThatHangsAfterARepairIsJudgedWithinItsFreshness) {
  GuardPolicy policy(Settings(0, 1));
  EXPECT_EQ(policy.Decide(At(10), {Failing("pid", 0, 5, 10)}, kPlain).verdict, Verdict::kRepair);
  policy.RepairEnded(At(12));
  const CheckState hung = Failing("pid", 0, 5, 11);  // never answers again
  EXPECT_EQ(policy.Decide(At(21), {hung}, kPlain).verdict, Verdict::kFeed);
  const Decision decision = policy.Decide(At(22), {hung}, kPlain);
  EXPECT_EQ(decision.verdict, Verdict::kAct);
  EXPECT_EQ(decision.why, "pid failing past its grace after 1 repair");
}

// A repair or a restart needs no card; the guard loop arms a card that returns.
TEST(GuardPolicyTest, DecisionsGoOnWithoutTheCard) {
  GuardPolicy repairs(Settings(0, 1));
  EXPECT_EQ(repairs.Decide(At(10), {Failing("a", 0, 5, 10)}, kNoCard).verdict, Verdict::kRepair);
  GuardPolicy acts(Settings());
  EXPECT_EQ(acts.Decide(At(10), {Failing("a", 0, 5, 10)}, kNoCard).verdict, Verdict::kAct);
  // The card's return is a reason to look again, briefly, at what began to fail
  // while it was away; not at what failed before, or a card that comes and goes
  // would keep a hung check from being judged.
  GuardPolicy returns(Settings());
  EXPECT_EQ(returns.Decide(At(1), {Healthy("a", 1)}, kNoCard).verdict, Verdict::kFeed);
  EXPECT_EQ(returns.Decide(At(3), {Failing("a", 2, 0, 2)}, kPlain).why,
            "checking again before judging");
  EXPECT_EQ(returns.Decide(At(4), {Failing("a", 2, 0, 4)}, kPlain).verdict, Verdict::kAct);
  GuardPolicy before(Settings());
  EXPECT_EQ(before.Decide(At(1), {Failing("a", 0, 5, 1)}, kNoCard).verdict, Verdict::kFeed);
  EXPECT_EQ(before.Decide(At(5), {Failing("a", 0, 5, 4)}, kPlain).verdict, Verdict::kAct);
}

TEST(GuardPolicyTest, ActingIsFinalUntilAnOperatorTakesItBack) {
  GuardPolicy policy(Settings());
  const CheckState broken = Failing("a", 0, 0, 100);
  EXPECT_EQ(policy.Decide(At(100), {broken}, kPlain).verdict, Verdict::kAct);
  EXPECT_EQ(policy.Decide(At(101), {Healthy("a", 101)}, kPlain).verdict, Verdict::kAct);
  EXPECT_EQ(policy.Decide(At(101), {broken}, kPaused).why, "a failing past its grace");
  policy.TakeBack();
  EXPECT_EQ(policy.Decide(At(102), {broken}, kPaused).verdict, Verdict::kFeed);
  // Judged afresh when the pause ends: its grace counts from then.
  EXPECT_EQ(policy.Decide(At(110), {Failing("a", 0, 0, 110)}, kPlain).verdict, Verdict::kAct);
}

TEST(GuardPolicyTest, ADryRunSaysEachActionOnceAndKeepsJudging) {
  GuardPolicy policy(Settings(0, {}, true));
  EXPECT_EQ(policy.Decide(At(10), {Failing("a", 0, 5, 10)}, kPlain).verdict, Verdict::kAct);
  const Decision again = policy.Decide(At(11), {Failing("a", 0, 5, 11)}, kPlain);
  EXPECT_EQ(again.verdict, Verdict::kFeed);
  EXPECT_EQ(again.why, "dry run: would have acted: a failing past its grace");
  EXPECT_EQ(policy.Decide(At(12), {Healthy("a", 12)}, kPlain).why, "all healthy");
  EXPECT_EQ(policy.Decide(At(30), {Failing("a", 20, 5, 30)}, kPlain).verdict, Verdict::kAct)
      << "a new failure is said again";
}

TEST(GuardPolicyTest, AStoppedPolicyDecidesNothing) {
  GuardPolicy policy(Settings());
  policy.Stop();
  EXPECT_EQ(policy.Decide(At(10), {Failing("a", 0, 0, 10)}, kPlain).verdict, Verdict::kStopped);
  EXPECT_EQ(policy.Decide(At(11), {Healthy("a", 11)}, kPaused).verdict, Verdict::kStopped);
}

}  // namespace
}  // namespace merloxd
