/*
 * Turns a GuardState into JSON and back, saves it by writing a new file whole and moving it over
 * the old one, and loads it with a fallback to the backup PATH.1. ToJson writes every key that
 * FromJson reads with at(), using null for an absent value. A missing key or a wrong type raises a
 * nlohmann exception, which ReadStateFile reports as corrupt, and LoadState then puts in a
 * conservative state instead. The remaining functions keep milestones and derive the log's
 * sentence and the boot-loop count from a loaded state.
 */
#include "records/StateFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Clock.h"
#include "platform/Probes.h"

namespace merloxd {
namespace {

using Json = nlohmann::json;

// A state file is a few hundred bytes: anything far larger is not one.
constexpr uint64_t kLargestStateFile = 64 * 1024;

// A moment of the state, in its seconds. One no clock reaches (a damaged file) reads
// as the furthest moment milliseconds hold instead of overflowing on the way there.
std::string IsoSeconds(int64_t unixSeconds) {
  // Clamping to INT64_MAX / 1000 seconds first keeps the product in range: a damaged start of
  // INT64_MAX reads as that limit times 1000 milliseconds instead of overflowing.
  constexpr int64_t kFurthest = INT64_MAX / 1000;
  return merlox::common::IsoTime(std::clamp(unixSeconds, -kFurthest, kFurthest) * 1000,
                                 merlox::common::IsoPrecision::kSeconds);
}

// The lifetime counts are only there in files from versions that keep them: a file
// without them starts them at zero.
Json DrillJson(const Drill& drill) {
  // A drill without a verdict writes verdict as null, which DrillFromJson reads back as none; the
  // key is always present because DrillFromJson reads it with at().
  Json verdict = nullptr;
  if (drill.verdict) verdict = {{"passed", drill.verdict->passed}, {"what", drill.verdict->what}};
  return {{"started", drill.started}, {"timeout_s", drill.timeoutSeconds}, {"verdict", verdict}};
}

Drill DrillFromJson(const Json& json) {
  Drill drill;
  drill.started = json.at("started").get<int64_t>();
  drill.timeoutSeconds = json.at("timeout_s").get<int64_t>();
  const Json& verdict = json.at("verdict");
  if (!verdict.is_null()) {
    drill.verdict =
        DrillVerdict{verdict.at("passed").get<bool>(), verdict.at("what").get<std::string>()};
  }
  return drill;
}

Lifetime LifetimeFromJson(const Json& json) {
  Lifetime lifetime;
  // Each entry is keyed by its action and check; a file that lists the same pair twice keeps the
  // later counts.
  for (const Json& entry : json.at("actions")) {
    lifetime
        .actions[{entry.at("action").get<std::string>(), entry.at("check").get<std::string>()}] = {
        entry.at("times").get<uint64_t>(), entry.at("last").get<int64_t>()};
  }
  const Json& last = json.at("last_action");
  if (!last.is_null()) {
    lifetime.lastAction =
        ActionTaken{last.at("action").get<std::string>(), last.at("check").get<std::string>(),
                    last.at("at").get<int64_t>(), last.at("why").get<std::string>()};
  }
  lifetime.safeModeEntries = json.at("safe_mode_entries").get<uint64_t>();
  lifetime.tamperings = json.at("tamperings").get<uint64_t>();
  // Drills came later than the other counts.
  lifetime.drillsPassed = json.value("drills_passed", uint64_t{0});
  lifetime.drillsFailed = json.value("drills_failed", uint64_t{0});
  if (json.contains("last_drill_passed") && !json.at("last_drill_passed").is_null()) {
    lifetime.lastDrillPassed = json.at("last_drill_passed").get<int64_t>();
  }
  if (json.contains("last_drill") && !json.at("last_drill").is_null()) {
    const Json& drill = json.at("last_drill");
    lifetime.lastDrill =
        Lifetime::LastDrill{drill.at("started").get<int64_t>(), drill.at("passed").get<bool>(),
                            drill.at("what").get<std::string>()};
  }
  return lifetime;
}

// last_feed and acted are written as null rather than left out, since FromJson reads them with
// at(); the lifetime's moments go in as plain seconds.
Json ToJson(const GuardState& state) {
  Json json = {{"armed", state.armed},     {"clean_stop", state.cleanStop},
               {"started", state.started}, {"bad_runs", state.badRuns},
               {"last_feed", nullptr},     {"acted", nullptr}};
  if (state.lastFeed) json["last_feed"] = *state.lastFeed;
  if (state.acted) json["acted"] = *state.acted;
  if (state.lastDecision) json["last_decision"] = *state.lastDecision;
  json["lifetime"] = LifetimeJson(state.lifetime, [](int64_t seconds) { return Json(seconds); });
  json["drill"] = state.drill ? DrillJson(*state.drill) : Json(nullptr);
  if (state.handover) {
    json["handover"] = {{"at", state.handover->at}, {"timeout_s", state.handover->timeoutSeconds}};
  }
  if (!state.milestones.empty()) json["milestones"] = state.milestones;
  return json;
}

// What a file holds of milestones, as far as it is well formed: a damaged list never
// costs the rest of the state.
Milestones MilestonesFromJson(const Json& json) {
  Milestones milestones;
  if (!json.is_object()) return milestones;
  for (const auto& [event, entries] : json.items()) {
    // Kinds that IsMilestone does not know, lists that are not arrays, and entries that are not
    // objects are all skipped; KeepMilestone trims each list.
    if (!IsMilestone(event) || !entries.is_array()) continue;
    for (const Json& entry : entries) {
      if (entry.is_object()) KeepMilestone(milestones, event, entry);
    }
  }
  return milestones;
}

// Any missing required key or value of the wrong type throws, and ReadStateFile turns that into a
// corrupt-file problem.
GuardState FromJson(const Json& json) {
  GuardState state;
  state.armed = json.at("armed").get<bool>();
  state.cleanStop = json.at("clean_stop").get<bool>();
  state.started = json.at("started").get<int64_t>();
  state.badRuns = json.at("bad_runs").get<std::vector<int64_t>>();
  if (!json.at("last_feed").is_null()) state.lastFeed = json.at("last_feed").get<int64_t>();
  if (!json.at("acted").is_null()) state.acted = json.at("acted").get<std::string>();
  if (json.contains("last_decision")) {
    state.lastDecision = json.at("last_decision").get<std::string>();
  }
  if (json.contains("lifetime")) state.lifetime = LifetimeFromJson(json.at("lifetime"));
  if (json.contains("drill") && !json.at("drill").is_null()) {
    state.drill = DrillFromJson(json.at("drill"));
  }
  if (json.contains("handover")) {
    state.handover = Handover{json.at("handover").at("at").get<int64_t>(),
                              json.at("handover").at("timeout_s").get<int64_t>()};
  }
  if (json.contains("milestones")) state.milestones = MilestonesFromJson(json.at("milestones"));
  return state;
}

bool EndedBadly(const GuardState& state) {
  if (state.drill) return false;  // a drill is meant to end with the card's reset
  // For example, a run that was armed with no clean stop ended badly, as did any run that acted;
  // an unarmed run that never acted did not.
  return state.acted.has_value() || (state.armed && !state.cleanStop);
}

// One file as it is: its state, or why it cannot be used.
LoadedState ReadStateFile(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // An error or a size over kLargestStateFile gives "not a state file"; only a size of zero read
  // without error gives "empty".
  if (error || size > kLargestStateFile || size == 0) {
    return {std::nullopt, path + (size == 0 && !error ? ": empty" : ": not a state file")};
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) return {std::nullopt, path + ": cannot be read"};
  try {
    // Parsing and every at() or get() in FromJson throw types derived from Json::exception, so a
    // malformed or incomplete file lands in the catch.
    return {FromJson(Json::parse(text.str())), ""};
  } catch (const Json::exception& bad) {
    return {std::nullopt, path + ": corrupt (" + std::string(bad.what()) + ")"};
  }
}

}  // namespace

// Each moment goes through time, so the same counts can be written as seconds or as ISO times;
// absent optionals become null.
Json LifetimeJson(const Lifetime& lifetime, const std::function<Json(int64_t)>& time) {
  Json actions = Json::array();
  for (const auto& [key, count] : lifetime.actions) {
    actions.push_back({{"action", key.first},
                       {"check", key.second},
                       {"times", count.times},
                       {"last", time(count.last)}});
  }
  Json last = nullptr;
  if (lifetime.lastAction) {
    const ActionTaken& taken = *lifetime.lastAction;
    last = {{"action", taken.action},
            {"check", taken.check},
            {"at", time(taken.at)},
            {"why", taken.why}};
  }
  Json drill = nullptr;
  if (lifetime.lastDrill) {
    drill = {{"started", time(lifetime.lastDrill->started)},
             {"passed", lifetime.lastDrill->passed},
             {"what", lifetime.lastDrill->what}};
  }
  return {{"actions", actions},
          {"last_action", last},
          {"safe_mode_entries", lifetime.safeModeEntries},
          {"tamperings", lifetime.tamperings},
          {"drills_passed", lifetime.drillsPassed},
          {"drills_failed", lifetime.drillsFailed},
          {"last_drill_passed",
           lifetime.lastDrillPassed ? time(*lifetime.lastDrillPassed) : Json(nullptr)},
          {"last_drill", drill}};
}

void Lifetime::CountAction(const ActionTaken& taken) {
  // operator[] creates a zero count for a pair not seen before, so the first action of its kind
  // ends with times 1.
  Count& count = actions[{taken.action, taken.check}];
  ++count.times;
  count.last = taken.at;
  lastAction = taken;
}

LoadedState LoadState(const std::string& path, int64_t now) {
  std::error_code error;
  const std::string backup = path + ".1";
  const bool present = std::filesystem::exists(path, error);
  if (!present && !std::filesystem::exists(backup, error)) return {};  // the first run
  LoadedState loaded =
      present ? ReadStateFile(path) : LoadedState{std::nullopt, path + ": missing"};
  if (loaded.problem.empty()) return loaded;
  // Whatever wrote the damaged file did not stop cleanly as far as anyone can tell:
  // its run counts as one that ended badly, on top of the backup's history.
  LoadedState fallback = ReadStateFile(backup);
  // Without a usable backup the guess starts at now. Because it is also forced armed and not
  // cleanly stopped, BadRunsWithin counts this moment as a run that ended badly.
  GuardState conservative;
  if (fallback.state) {
    conservative = *fallback.state;
  } else {
    conservative.started = now;
  }
  conservative.armed = true;
  conservative.cleanStop = false;
  loaded.state = conservative;
  if (fallback.state) loaded.problem += "; the history is taken from " + backup;
  return loaded;
}

std::string SaveState(const std::string& path, const GuardState& state) {
  const std::string temporary = path + ".new";
  // The new content is complete on disk under PATH.new before anything is moved, so a failure here
  // leaves the current file and its backup untouched.
  const std::string written = WriteDurably(temporary, ToJson(state).dump() + "\n");
  if (!written.empty()) return written;
  // The one it replaces stays as the backup, for a file damaged on a disk that lies.
  std::error_code error;
  if (std::filesystem::exists(path, error)) MoveIntoPlace(path, path + ".1");
  // Between these two moves PATH does not exist; a crash there leaves PATH.1, which LoadState then
  // reads as the fallback.
  const std::string moved = MoveIntoPlace(temporary, path);
  // The folder is synced so that the moves themselves reach the disk; the value returned is the
  // final move's result.
  SyncFolder(std::filesystem::path(path).parent_path().string());
  return moved;
}

std::string DescribePreviousRun(const std::optional<GuardState>& previous) {
  if (!previous) return "no earlier run on record";
  // The cases are checked in order: a drill comes before everything else, then an action, a
  // handover, a clean stop, and last whether the card was armed.
  if (previous->drill) return "the fire drill that began " + IsoSeconds(previous->drill->started);
  const std::string began = "the run that began " + IsoSeconds(previous->started);
  if (previous->acted) return began + " ended with the guard acting: " + *previous->acted;
  if (previous->handover) {
    return began + " handed the card over to the next merloxd at " +
           IsoSeconds(previous->handover->at) + ", armed for " +
           std::to_string(previous->handover->timeoutSeconds) + " s";
  }
  if (previous->cleanStop) return began + " stopped cleanly";
  if (previous->armed) {
    return began + " ended with the card armed and no clean stop" +
           (previous->lastFeed ? " (last feed " + IsoSeconds(*previous->lastFeed) + ")" : "");
  }
  return began + " ended without a clean stop, the card not armed";
}

std::vector<int64_t> BadRunsWithin(const std::optional<GuardState>& previous, int64_t now,
                                   Milliseconds window) {
  std::vector<int64_t> runs;
  if (!previous) return runs;
  // The window is truncated to whole seconds. For example, now 10000 with a window of 600000 ms
  // gives since 9400, so a run that began at 9400 is kept and one at 9399 is not.
  const int64_t since = now - std::chrono::duration_cast<std::chrono::seconds>(window).count();
  for (const int64_t run : previous->badRuns) {
    if (run >= since) runs.push_back(run);
  }
  // The previous run is judged by EndedBadly and added by its start time when that falls within
  // the window.
  if (EndedBadly(*previous) && previous->started >= since) runs.push_back(previous->started);
  return runs;
}

bool IsMilestone(const std::string& event) {
  // This is a linear scan over thirteen names; any event not listed is not a milestone.
  static const char* const kMilestones[] = {
      "started",           "started_after_reset", "acted",           "taken_back",  "safe_mode",
      "watchdog_tampered", "watchdog_ran_out",    "simulated_reset", "handed_over", "drill_started",
      "drill_passed",      "drill_failed",        "drill_reset"};
  for (const char* milestone : kMilestones) {
    if (event == milestone) return true;
  }
  return false;
}

void KeepMilestone(Milestones& milestones, const std::string& event, nlohmann::json entry) {
  // operator[] creates the list for a new kind. For example, with kMilestonesKept at 5, a sixth
  // entry makes the size 6 and the erase removes the first, keeping the newest five.
  std::vector<nlohmann::json>& kept = milestones[event];
  kept.push_back(std::move(entry));
  if (kept.size() > kMilestonesKept) {
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kMilestonesKept));
  }
}

}  // namespace merloxd
