// Every sequence of events, breadth first, over two checks: each answers healthy,
// failing, late or not at all, and the first may declare itself failed (a heartbeat's
// trigger); time passes a step at a time; a pause starts and ends;
// the repair starts (when the policy says so) and ends; the card leaves and returns;
// the run stops. The real CheckTracker turns the answers into what the policy sees,
// and the real GuardPolicy decides. At every step the guard's rules are checked as
// invariants, written here on their own terms rather than as the policy computes
// them:
// - never feed while a check lacks a fresh verdict past its grace, unless paused, a
//   repair runs (within its budget), or the check is still within its one chance to
//   answer after a repair, a pause or the card's return;
// - never repair or act on a check still within its grace;
// - a check whose application declared it failed has no grace: it is acted on at the
//   step that sees it, as one past its grace is;
// - always act within a bound of a check going bad for good;
// - after a stop, nothing more is decided.
// States that are alike (their times relative to now, past a horizon all alike) are
// explored once; the test prints how many distinct states it visited. Every path
// that deep is a few seconds of the guard's time, shorter than the bound on acting;
// long random walks from a fixed seed reach past it, so that the bound is tried too.
#include <gtest/gtest.h>

#include <deque>
#include <iostream>
#include <random>
#include <unordered_set>

#include "guard/CheckRunner.h"
#include "guard/GuardPolicy.h"

namespace merloxd {
namespace {

using std::chrono::milliseconds;

constexpr Milliseconds kStep(500);  // the guard's interval, and how far time moves at once
constexpr Milliseconds kInterval(1000);
constexpr Milliseconds kTimeout(500);
constexpr Milliseconds kFreshness = kInterval + kTimeout;
constexpr Milliseconds kRepairBudget(1500);  // the repair command's timeout
constexpr unsigned kRepairs = 1;
constexpr Milliseconds kHorizon(12000);  // longer than every bound below
constexpr int kDepth = 9;                // events along one path at most
const Milliseconds kGraces[] = {Milliseconds(1000), Milliseconds(0)};

// Whatever the exploration tries, a check that stays bad is acted on within this of
// going bad: seen (its freshness), its grace, the step that sees it, the wait after
// the card's return, and per repair its budget, the wait after it and a step.
Milliseconds ActionBound(Milliseconds grace) {
  return kFreshness + grace + kStep + kFreshness + kStep +
         kRepairs * (kRepairBudget + kFreshness + kStep);
}

CheckSettings Settings(int index) {
  CheckSettings settings;
  settings.name = index == 0 ? "plain" : "card";
  settings.interval = kInterval;
  settings.timeout = kTimeout;
  settings.grace = kGraces[index];
  return settings;
}

enum class Move {
  kTick,
  kHealthy0,
  kFailing0,
  kDeclared0,
  kHealthy1,
  kFailing1,
  kPause,
  kCard,
  kRepairEnds,
  kStop
};
// For a failure's message: t a step, h/f/d the first check's answer (d: declared
// failed), H/F the second's,
// p a pause starting or ending, c the card leaving or returning, r the repair's end,
// s the stop.
constexpr const char* kMoveNames[] = {"t", "h", "f", "d", "H", "F", "p", "c", "r", "s"};
constexpr Move kMoves[] = {Move::kTick,       Move::kHealthy0, Move::kFailing0, Move::kDeclared0,
                           Move::kHealthy1,   Move::kFailing1, Move::kPause,    Move::kCard,
                           Move::kRepairEnds, Move::kStop};

// The world around the policy: what the guard loop and its checks would do.
struct World {
  World()
      : now(TimePoint() + std::chrono::hours(1)),
        policy(PolicySettings{now, Milliseconds(0), kRepairs, false}),
        trackers{CheckTracker(Settings(0), now), CheckTracker(Settings(1), now)} {}

  TimePoint now;
  GuardPolicy policy;
  std::vector<CheckTracker> trackers;
  TimePoint nextRun[2] = {now, now};
  bool paused = false;
  bool card = true;
  // As the policy saw them at the last step: a pause or an absence shorter than a
  // step goes unseen.
  bool pausedSeen = false;
  bool cardSeen = true;
  bool repairing = false;
  bool stopped = false;
  bool acted = false;
  TimePoint repairStarted{};
  TimePoint countFrom = now;             // the start, or the last pause's end
  std::optional<TimePoint> recheckFrom;  // a repair's or a pause's end
  std::optional<TimePoint> cardBack;
  TimePoint cardLeft{};
  std::optional<TimePoint> badSince[2];  // since when each check has not vouched for anything
  bool declared[2] = {false, false};     // its last answer declared it failed
  std::string path;                      // the events that led here, for a failure's message

  std::string Key() const {
    auto ago = [this](TimePoint when) {
      const Milliseconds age = std::chrono::duration_cast<Milliseconds>(now - when);
      return age > kHorizon ? std::string("old") : std::to_string(age.count());
    };
    auto agoIf = [&](const std::optional<TimePoint>& when) {
      return when ? ago(*when) : std::string("-");
    };
    std::string key = policy.Describe(now, kHorizon) + "|" + std::to_string(paused) +
                      std::to_string(card) + std::to_string(pausedSeen) + std::to_string(cardSeen) +
                      std::to_string(repairing) + std::to_string(stopped) + std::to_string(acted) +
                      ago(repairStarted) + "," + ago(countFrom) + "," + agoIf(recheckFrom) + "," +
                      agoIf(cardBack) + "," + ago(cardLeft);
    for (int i = 0; i < 2; ++i) {
      const CheckReport report = trackers[i].Report(now);
      key += "|" + std::to_string(trackers[i].running()) + ago(trackers[i].runStarted()) + "," +
             ago(nextRun[i]) + "," + std::to_string(static_cast<int>(report.state.health)) +
             ago(report.state.failingSince) + "," + ago(report.state.lastResult) + "," +
             agoIf(badSince[i]) + (declared[i] ? "d" : "");
    }
    return key;
  }
};

// What the invariants found wrong, or "".
using Finding = std::string;

Finding Answer(World& world, int index, bool healthy, bool declared = false) {
  CheckTracker& tracker = world.trackers[index];
  if (!tracker.running()) return "";
  const bool late = world.now > tracker.runStarted() + kTimeout;
  CheckResult result;
  result.healthy = healthy;
  result.declaredFailed = declared;
  world.declared[index] = declared;
  // The second check reads the card: without it, it cannot tell.
  result.unknown = index == 1 && !world.card;
  if (result.unknown) result.healthy = false;
  tracker.Answered(result, world.now);
  if ((healthy || result.unknown) && !late) {
    world.badSince[index].reset();
  } else if (!world.badSince[index]) {
    world.badSince[index] = world.now;
  }
  return "";
}

bool WithinGrace(const World& world, const CheckState& check, TimePoint since) {
  for (int i = 0; i < 2; ++i) {
    if (check.name == Settings(i).name && world.declared[i]) return false;
  }
  const TimePoint counted = since < world.countFrom ? world.countFrom : since;
  return world.now < counted + check.grace;
}

// Whether the check may still go unjudged: its one chance to answer again.
bool Waiting(const World& world, const CheckState& check, TimePoint since) {
  auto within = [&](TimePoint from) {
    return check.lastResult < from && world.now < from + check.freshness;
  };
  return (world.recheckFrom && within(*world.recheckFrom)) ||
         (world.cardBack && since >= world.cardLeft && within(*world.cardBack));
}

Finding Judge(World& world, const std::vector<CheckState>& states, const Decision& decision) {
  if (world.stopped) {
    return decision.verdict == Verdict::kStopped ? "" : "decided after the stop: " + decision.why;
  }
  if (decision.verdict == Verdict::kStopped) return "stopped without a stop";
  const bool feeding = decision.verdict == Verdict::kFeed || decision.verdict == Verdict::kRepair;
  // Feeding while the repair runs is the repair's time, and starting it is the reaction.
  const bool excused = world.paused || world.repairing || decision.verdict == Verdict::kRepair;
  for (const CheckState& check : states) {
    TimePoint since{};
    if (!GuardPolicy::FailingAt(world.now, check, &since)) continue;
    const bool pastGrace = !WithinGrace(world, check, since);
    if (feeding && pastGrace && !excused && !Waiting(world, check, since) && !world.acted) {
      return "fed while " + check.name + " is past its grace: " + decision.why;
    }
  }
  const bool newAction =
      decision.verdict == Verdict::kRepair || (decision.verdict == Verdict::kAct && !world.acted);
  if (newAction) {
    for (const CheckState& check : states) {
      if (check.name != decision.check) continue;
      TimePoint since{};
      if (!GuardPolicy::FailingAt(world.now, check, &since)) {
        return "acted on " + check.name + ", which is not failing";
      }
      if (WithinGrace(world, check, since)) return "acted on " + check.name + " within its grace";
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!world.badSince[i] || world.paused || world.acted || decision.verdict == Verdict::kAct) {
      continue;
    }
    if (world.now > *world.badSince[i] + ActionBound(kGraces[i])) {
      return "not acted on " + states[i].name + ", bad for " +
             std::to_string(
                 std::chrono::duration_cast<Milliseconds>(world.now - *world.badSince[i]).count()) +
             " ms: " + decision.why;
    }
  }
  return "";
}

// Time passes by one step: runs start at their interval, a repair ends at its budget,
// and the policy decides.
Finding Tick(World& world) {
  world.now += kStep;
  if (world.pausedSeen && !world.paused) {
    // The end of a pause: the grace counts afresh, and every check gets a chance.
    world.countFrom = world.now;
    world.recheckFrom = world.now;
    for (auto& since : world.badSince) {
      if (since && *since < world.countFrom) since = world.countFrom;
    }
  }
  if (world.cardSeen && !world.card) world.cardLeft = world.now;
  if (!world.cardSeen && world.card) world.cardBack = world.now;
  world.pausedSeen = world.paused;
  world.cardSeen = world.card;
  for (int i = 0; i < 2; ++i) {
    CheckTracker& tracker = world.trackers[i];
    if (tracker.running() && world.now >= tracker.runStarted() + kTimeout && !world.badSince[i]) {
      world.badSince[i] = tracker.runStarted() + kTimeout;  // hangs
    }
    if (!tracker.running() && world.now >= world.nextRun[i]) {
      tracker.Started(world.now);
      world.nextRun[i] = world.now + kInterval;
    }
  }
  if (world.repairing && world.now >= world.repairStarted + kRepairBudget) {
    world.repairing = false;
    world.policy.RepairEnded(world.now);
    world.recheckFrom = world.now;
  }
  std::vector<CheckState> states;
  for (const CheckTracker& tracker : world.trackers)
    states.push_back(tracker.Report(world.now).state);
  const Decision decision =
      world.policy.Decide(world.now, states, {world.paused, false, world.card});
  const Finding finding = Judge(world, states, decision);
  if (decision.verdict == Verdict::kRepair) {
    world.repairing = true;
    world.repairStarted = world.now;
  }
  if (decision.verdict == Verdict::kAct) world.acted = true;
  return finding;
}

Finding Apply(World& world, Move move) {
  switch (move) {
    case Move::kTick:
      return Tick(world);
    case Move::kHealthy0:
    case Move::kFailing0:
      return Answer(world, 0, move == Move::kHealthy0);
    case Move::kDeclared0:
      return Answer(world, 0, false, true);
    case Move::kHealthy1:
    case Move::kFailing1:
      return Answer(world, 1, move == Move::kHealthy1);
    case Move::kPause:
      world.paused = !world.paused;
      return "";
    case Move::kCard:
      world.card = !world.card;
      return "";
    case Move::kRepairEnds:
      if (!world.repairing) return "";
      world.repairing = false;
      world.policy.RepairEnded(world.now);
      world.recheckFrom = world.now;
      return "";
    case Move::kStop:
      world.stopped = true;
      world.policy.Stop();
      return "";
  }
  return "";
}

// Moves that change nothing are not explored.
bool Possible(const World& world, Move move) {
  switch (move) {
    case Move::kHealthy0:
    case Move::kFailing0:
    case Move::kDeclared0:
      return world.trackers[0].running();
    case Move::kHealthy1:
    case Move::kFailing1:
      return world.trackers[1].running();
    case Move::kRepairEnds:
      return world.repairing;
    case Move::kTick:
      return true;
    case Move::kPause:
    case Move::kCard:
    case Move::kStop:
      return !world.stopped;
  }
  return false;
}

TEST(GuardPolicyExhaustiveTest, EveryRuleHoldsInEveryStateWithinReach) {
  std::deque<std::pair<World, int>> queue;
  std::unordered_set<std::string> visited;
  queue.emplace_back(World(), 0);
  visited.insert(queue.front().first.Key());
  size_t transitions = 0;
  while (!queue.empty()) {
    const auto [world, depth] = queue.front();
    queue.pop_front();
    if (depth >= kDepth) continue;
    for (const Move move : kMoves) {
      if (!Possible(world, move)) continue;
      World next = world;
      const Finding finding = Apply(next, move);
      next.path += kMoveNames[static_cast<int>(move)];
      ++transitions;
      ASSERT_EQ(finding, "") << "after " << next.path;
      // A stopped world has one more step to show it decides nothing, then ends.
      if (world.stopped && move == Move::kTick) continue;
      if (visited.insert(next.Key()).second) queue.emplace_back(std::move(next), depth + 1);
    }
  }
  std::cout << "exhaustive policy test: " << visited.size() << " distinct states, " << transitions
            << " transitions, up to " << kDepth << " events deep" << std::endl;
  EXPECT_GT(visited.size(), 1000u) << "the exploration reached little: a broken model?";
}

// Walks far longer than the exhaustive depth, time moving at every other event, so
// that a check stays bad past the bound on acting and the action must have come.
TEST(GuardPolicyExhaustiveTest, EveryRuleHoldsAlongLongRandomWalks) {
  std::mt19937 random(20261213);  // fixed: every run walks the same paths
  constexpr int kWalks = 3000;
  constexpr int kLength = 120;
  size_t acted = 0;
  for (int walk = 0; walk < kWalks; ++walk) {
    World world;
    for (int event = 0; event < kLength; ++event) {
      Move move = Move::kTick;
      if (random() % 2 == 0) {
        // Rare pauses, card changes and stops, so that most walks run long.
        move = kMoves[1 + random() % 5];
        if (random() % 8 == 0) move = kMoves[6 + random() % 3];
        if (random() % 200 == 0) move = Move::kStop;
      }
      if (!Possible(world, move)) continue;
      const Finding finding = Apply(world, move);
      world.path += kMoveNames[static_cast<int>(move)];
      ASSERT_EQ(finding, "") << "after " << world.path;
    }
    acted += world.acted ? 1 : 0;
  }
  std::cout << "random walks: " << kWalks << " of " << kLength << " events, " << acted
            << " ended with the guard acting" << std::endl;
  EXPECT_GT(acted, 0u) << "no walk reached an action: the walks are too short to try the bound";
}

}  // namespace
}  // namespace merloxd
