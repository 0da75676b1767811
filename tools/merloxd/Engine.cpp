/*
 * Runs the guard that feeds a watchdog card while its checks stay healthy. Run calls Begin, which
 * prepares the state directory, journal, saved state, check runner and policy. It then calls Step
 * once per interval until Stop or StopForShutdown, and finishes with End. Each Step gathers the
 * check reports, records health changes, finds and arms the card, and lets GuardPolicy choose
 * between feeding, repairing and acting. It then publishes a status that Status() copies for other
 * threads. mutex_ guards the published status, the pause, the stop flags, repairEnded_ and
 * lateness_; recordMutex_ serialises the log, the observer and the journal.
 */
#include "Engine.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <ostream>

#include "merlox.h"
#include "platform/Probes.h"

namespace merloxd {
namespace {

constexpr uint64_t kJournalBytes = 1024 * 1024;
// The state file's last feed need not be to the second: writing it every interval
// would wear a disk for nothing.
constexpr int64_t kStateSaveSeconds = 60;
// Runs that ended badly are kept this long for the record when no boot-loop rule
// asks for a window of its own.
constexpr Milliseconds kBadRunHistory(30LL * 24 * 3600 * 1000);

// Any value that is not kFeed or kRepair falls through to "act".
const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kFeed:
      return "feed";
    case Verdict::kRepair:
      return "repair";
    case Verdict::kAct:
      break;
  }
  return "act";
}

std::string Hex(uint64_t value) {
  char text[32];
  // Zero-padded to 16 hex digits: 0xAB becomes "0x00000000000000AB".
  std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(value));
  return text;
}

// Only checks whose kind is HeartbeatCheck contribute a name. Begin hands the resulting set to
// every check by address.
std::set<std::string> HeartbeatNames(const GuardConfig& config) {
  std::set<std::string> names;
  for (const CheckSettings& check : config.checks) {
    if (std::holds_alternative<HeartbeatCheck>(check.kind)) names.insert(check.name);
  }
  return names;
}

}  // namespace

// heartbeats_ is built from the member config_, because the parameter has already been moved from.
Engine::Engine(GuardConfig config, std::string stateDir, std::ostream& log)
    : config_(std::move(config)),
      stateDir_(std::move(stateDir)),
      log_(log),
      heartbeats_(HeartbeatNames(config_)) {
  // What a status asked for before the first step shows.
  published_.card = CardText();
  published_.dryRun = config_.watchdog.dryRun;
  published_.timeout = config_.watchdog.timeout;
  for (const CheckSettings& check : config_.checks) {
    // Each check starts as healthy with no failures until the first Publish replaces the whole
    // status.
    published_.checks.push_back({check.name, check.type, true, {}, 0, "not checked yet"});
  }
}

// The repair thread's lambda captures this, so the destructor joins it before the engine goes
// away.
Engine::~Engine() {
  if (runner_) runner_->Stop();
  repair_.Join();
}

void Engine::Stop() {
  {
    std::lock_guard<merlox::tools::Mutex> lock(mutex_);
    // Set under mutex_, which Run holds while testing stopping_ and waiting, so the notify cannot
    // fall between Run's test and its wait.
    stopping_ = true;
  }
  wake_.NotifyAll();
}

void Engine::StopForShutdown() {
  {
    std::lock_guard<merlox::tools::Mutex> lock(mutex_);
    stopping_ = true;
    // End reads shuttingDown_ to choose LeaveForShutdown over the ordinary disarm.
    shuttingDown_ = true;
  }
  wake_.NotifyAll();
}

std::string Engine::Pause(Milliseconds duration, const std::string& reason) {
  {
    std::lock_guard<merlox::tools::Mutex> lock(mutex_);
    // A steady-clock deadline that Decide clears once it passes. A second Pause replaces the
    // first.
    pausedUntil_ = Clock::now() + duration;
    pauseReason_ = reason;
  }
  Record("paused", {{"duration_ms", duration.count()}, {"reason", reason}},
         "paused for " + DescribeDuration(duration) + ": " + reason);
  return "";
}

void Engine::Resume() {
  {
    std::lock_guard<merlox::tools::Mutex> lock(mutex_);
    pausedUntil_.reset();
  }
  Record("resumed", {}, "resumed");
}

GuardStatus Engine::Status() {
  GuardStatus status;
  LatenessRecord lateness;
  {
    std::lock_guard<merlox::tools::Mutex> lock(mutex_);
    status = published_;
    lateness = lateness_;  // summed up below, not under the lock the feeding takes
    status.paused = pausedUntil_.has_value();
    if (pausedUntil_) {
      // Turns the steady time left into wall-clock milliseconds: 90 s left at wall time 1000000
      // gives 1090000.
      status.pausedUntil =
          UnixMillisecondsNow() +
          std::chrono::duration_cast<Milliseconds>(*pausedUntil_ - Clock::now()).count();
      status.pauseReason = pauseReason_;
    }
  }
  status.lateness = lateness.Summary();
  return status;
}

// The status is built without the lock, and mutex_ is taken only for the swap, so Status() never
// copies a half-built one.
void Engine::Publish(TimePoint now, const std::vector<CheckReport>& reports) {
  GuardStatus status;
  status.card = CardText();
  status.cardNumber = card_;
  status.serial = serial_;
  status.armed = armed_;
  status.dryRun = config_.watchdog.dryRun;
  status.timeout = config_.watchdog.timeout;
  status.feeds = feeds_;
  status.lastFeed = lastFeedMs_;
  status.safeMode = safeMode_;
  status.previousRunClean = previousRunClean_;
  status.decision = lastWhy_;
  status.actions = actions_;
  const int64_t wallNow = UnixMillisecondsNow();
  // reports[i] is matched with config_.checks[i], because Begin hands the runner its entries in
  // configuration order.
  for (size_t i = 0; i < reports.size(); ++i) {
    const CheckReport& report = reports[i];
    CheckStatus check{report.state.name, config_.checks[i].type, report.state.healthy, {},
                      report.failures,   report.detail};
    if (!check.healthy) {
      // Turns the steady-clock start of the failure into wall-clock milliseconds: failing for 5 s
      // gives wallNow minus 5000.
      check.failingSince =
          wallNow -
          std::chrono::duration_cast<Milliseconds>(now - report.state.failingSince).count();
    }
    status.checks.push_back(std::move(check));
  }
  std::lock_guard<merlox::tools::Mutex> lock(mutex_);
  published_ = std::move(status);
}

std::string Engine::CardText() const {
  const CardName& card = config_.watchdog.card;
  return card.serial ? "the card with serial number " + Hex(*card.serial)
                     : "card " + std::to_string(card.number);
}

void Engine::SetObserver(Observer observer) { observer_ = std::move(observer); }

// Writes go to the log, then the observer, then the journal, which is null until Begin makes it.
// update lets a field named time or event overwrite the entry's own.
void Engine::Record(const std::string& event, nlohmann::json fields, const std::string& text) {
  // A lock of its own: a slow disk holds up other records, never the feeding.
  std::lock_guard<merlox::tools::Mutex> lock(recordMutex_);
  const std::string time = IsoTime(UnixNow());
  log_ << time << " " << text << std::endl;
  if (observer_) observer_(event, fields, text);
  if (!journal_) return;
  nlohmann::json entry = {{"time", time}, {"event", event}};
  if (fields.is_object()) entry.update(fields);
  const std::string failed = journal_->Append(entry);
  if (!failed.empty()) log_ << time << " the journal cannot be written: " << failed << std::endl;
}

void Engine::SaveStateNow() {
  // lastStateSave_ advances even when saving fails, so Feed retries a failing disk only every
  // kStateSaveSeconds.
  const std::string failed = SaveState(stateDir_ + "/state.json", state_);
  if (!failed.empty()) Record("state_not_saved", {{"problem", failed}}, "state file: " + failed);
  lastStateSave_ = UnixNow();
}

bool Engine::Begin() {
  std::error_code error;
  std::filesystem::create_directories(stateDir_, error);
  // The error_code overload does not throw, and is_directory also refuses a path that exists but
  // is not a directory.
  if (error || !std::filesystem::is_directory(stateDir_)) {
    log_ << "merloxd: the state directory " << stateDir_ << " cannot be made: " << error.message()
         << std::endl;
    return false;
  }
  {
    std::lock_guard<merlox::tools::Mutex> lock(recordMutex_);
    journal_ = std::make_unique<Journal>(stateDir_ + "/journal.jsonl", kJournalBytes);
  }
  const LoadedState previous = LoadState(stateDir_ + "/state.json");
  if (!previous.problem.empty()) {
    Record("state_file_replaced", {{"problem", previous.problem}},
           "the state file is replaced: " + previous.problem);
  }
  // The previous run counts as clean when there was no earlier state, or when it stopped cleanly
  // without acting.
  previousRunClean_ =
      !previous.state || (previous.state->cleanStop && !previous.state->acted.has_value());
  Record("started",
         {{"card", CardText()},
          {"previous_run", DescribePreviousRun(previous.state)},
          {"previous_run_clean", previousRunClean_}},
         "started; " + DescribePreviousRun(previous.state));
  const int64_t now = UnixNow();
  const auto& bootLoop = config_.bootLoop;
  // The boot-loop rule's window is used if there is one, else 30 days.
  state_.badRuns = BadRunsWithin(previous.state, now, bootLoop ? bootLoop->window : kBadRunHistory);
  // With maxGuardBoots 3, three bad runs within the window put the guard in safe mode for this
  // whole run.
  if (bootLoop && state_.badRuns.size() >= bootLoop->maxGuardBoots) {
    safeMode_ = true;
    Record("safe_mode", {{"bad_runs", state_.badRuns.size()}},
           "SAFE MODE: " + std::to_string(state_.badRuns.size()) +
               " runs in a row ended with the guard acting or without a clean stop; feeding "
               "whatever the checks say and acting on nothing");
  }
  state_.started = now;
  // Saved before any feed, so the file holds this run's start and bad runs even when the run never
  // reaches End, which is where cleanStop is set.
  SaveStateNow();

  std::vector<CheckRunner::Entry> entries;
  for (const CheckSettings& settings : config_.checks) {
    auto check = MakeCheck(
        settings, [this](const CardName& card) { return Locate(card); }, &heartbeats_);
    entries.push_back({settings, std::move(check)});
  }
  runner_ = std::make_unique<CheckRunner>(std::move(entries));
  // The policy gets a repair limit only when a repair is configured.
  const std::optional<unsigned> repairs =
      config_.repair ? std::optional<unsigned>(config_.repair->maximum) : std::nullopt;
  policy_ = std::make_unique<GuardPolicy>(
      PolicySettings{Clock::now(), config_.watchdog.startupGrace, repairs});
  return true;
}

int32_t Engine::Locate(const CardName& card) {
  if (card.serial) return GetCardBySerialNumber(*card.serial);
  uint32_t pid = 0;
  // A card named by number exists only when QueryCardID succeeds; otherwise -1 means not found.
  return QueryCardID(card.number, &pid) == MERLOX_STATUS_SUCCESS ? card.number : -1;
}

bool Engine::HaveCard() {
  // card_ stays valid until Arm or Feed sets it to -1 after a failure.
  if (card_ >= 0) return true;
  // A card plugged in again comes back at a new number: look for it anew.
  GetNumCards();
  card_ = Locate(config_.watchdog.card);
  if (card_ < 0) {
    // lastWhy_ makes a missing card recorded once per absence. It also makes the next decision
    // differ, so Decide records it when the card returns.
    if (lastWhy_ != "no card") {
      lastWhy_ = "no card";
      Record("card_missing", {}, CardText() + " is not there; looking for it every interval");
    }
    return false;
  }
  uint64_t serial = 0;
  // serial_ is empty when the card cannot report its serial number.
  serial_ = QueryCardSerialNumber(card_, &serial) == MERLOX_STATUS_SUCCESS
                ? std::optional<uint64_t>(serial)
                : std::nullopt;
  Record("card_found", {{"card", card_}}, CardText() + " found as card " + std::to_string(card_));
  return true;
}

void Engine::Arm() {
  // A dry run never arms. Arming happens once per found card and never after the policy has acted.
  if (config_.watchdog.dryRun || armed_ || policy_->acted()) return;
  double timeout = static_cast<double>(config_.watchdog.timeout.count());
  uint32_t status = WDG_SetTimeout(card_, &timeout);
  if (status == MERLOX_STATUS_SUCCESS) status = WDG_Start(card_);
  if (status != MERLOX_STATUS_SUCCESS) {
    Record("card_lost", {{"status", status}},
           "arming " + CardText() + " failed: " + MERLOX_StatusText(status));
    // With card_ at -1, Step skips Decide this interval and HaveCard searches for the card at the
    // next one.
    card_ = -1;
    return;
  }
  armed_ = true;
  state_.armed = true;
  SaveStateNow();
  Record("armed", {{"card", card_}, {"timeout_ms", config_.watchdog.timeout.count()}},
         "armed card " + std::to_string(card_) + " with a timeout of " +
             DescribeDuration(config_.watchdog.timeout));
}

void Engine::Feed() {
  if (config_.watchdog.dryRun) return;
  // The guard's own punctuality: when it hands the feed to the driver. The transfer
  // itself is the driver's and the card's.
  const double late = std::chrono::duration<double, std::milli>(Clock::now() - scheduled_).count();
  const uint32_t status = WDG_Pet(card_);
  if (status != MERLOX_STATUS_SUCCESS) {
    Record("card_lost", {{"status", status}},
           CardText() + " did not take the feed: " + MERLOX_StatusText(status) +
               "; looking for it every interval");
    // Frees its number for the card when it comes back.
    MERLOX_CloseCard(card_);
    card_ = -1;
    // Cleared so that Arm arms the card again once HaveCard finds it.
    armed_ = false;
    return;
  }
  ++feeds_;
  lastFeedMs_ = UnixMillisecondsNow();
  {
    std::lock_guard<merlox::tools::Mutex> lock(mutex_);
    lateness_.Add(late);
  }
  state_.lastFeed = UnixNow();
  // At a 1 s interval, this saves the state file about once a minute rather than at every feed.
  if (*state_.lastFeed - lastStateSave_ >= kStateSaveSeconds) SaveStateNow();
}

void Engine::StartRepair(const Decision& decision) {
  // Waits for any earlier repair, so at most one repair thread runs; this blocks the loop until it
  // ends.
  repair_.Join();
  ++actions_["repair"];
  Record("repair", {{"check", decision.check.value_or("")}, {"command", config_.repair->command}},
         "repair: " + decision.why + ": running " + config_.repair->command);
  // The settings are copied into the thread's lambda.
  const RepairSettings repair = *config_.repair;
  repair_.Start([this, repair] {
    RestoreThreadPriority();
    const CommandOutcome outcome = RunCommand(repair.command, repair.timeout);
    const std::string result = !outcome.failure.empty() ? outcome.failure
                               : outcome.finished
                                   ? "exit code " + std::to_string(outcome.exitCode)
                                   : "killed after " + DescribeDuration(repair.timeout);
    Record("repair_ended", {{"result", result}}, "repair ended: " + result);
    // The next Decide picks up this flag under mutex_ and tells the policy the repair has ended.
    std::lock_guard<merlox::tools::Mutex> lock(mutex_);
    repairEnded_ = true;
  });
}

void Engine::Act(const Decision& decision) {
  const bool reboot = config_.watchdog.onFailure == FailureAction::kReboot;
  if (config_.watchdog.dryRun) {
    Record("would_act", {{"why", decision.why}, {"action", reboot ? "reboot" : "reset"}},
           "dry run: would " + std::string(reboot ? "restart Windows" : "stop feeding") + ": " +
               decision.why);
    return;
  }
  // Saved before acting, so the next Begin finds acted set and counts this run as unclean even
  // when the restart never returns.
  state_.acted = decision.why;
  ++actions_[reboot ? "reboot" : "reset"];
  SaveStateNow();
  // A reset acts only by stopping the feeds: Decide never feeds on kAct, so the card times out.
  if (!reboot) {
    Record("acted", {{"why", decision.why}, {"action", "reset"}},
           "acting: " + decision.why + "; feeding stopped, the card resets the host within " +
               DescribeDuration(config_.watchdog.timeout));
    return;
  }
  // In case the restart hangs, the card ends it at the backstop.
  double backstop = static_cast<double>(config_.watchdog.rebootBackstop.count());
  // Without a card the backstop is not set, and MERLOX_STATUS_FILE_NOT_FOUND is recorded in its
  // place.
  const uint32_t armed =
      card_ >= 0 ? WDG_SetTimeout(card_, &backstop) : MERLOX_STATUS_FILE_NOT_FOUND;
  const uint32_t restart = WDG_EmergencyReboot();
  Record("acted",
         {{"why", decision.why},
          {"action", "reboot"},
          {"backstop_status", armed},
          {"restart_status", restart}},
         "acting: " + decision.why + "; restart requested (status " + std::to_string(restart) +
             "), watchdog armed at " + DescribeDuration(config_.watchdog.rebootBackstop) +
             " in case it hangs; feeding stopped");
}

void Engine::ReportChecks(const std::vector<CheckReport>& reports) {
  // New entries start as healthy, so a check that begins healthy records nothing.
  lastHealthy_.resize(reports.size(), true);
  for (size_t i = 0; i < reports.size(); ++i) {
    const CheckReport& report = reports[i];
    // Only changes of health are recorded, not every report.
    if (report.state.healthy == lastHealthy_[i]) continue;
    lastHealthy_[i] = report.state.healthy;
    Record(report.state.healthy ? "check_recovered" : "check_failing",
           {{"check", report.state.name}, {"detail", report.detail}},
           "check " + report.state.name +
               (report.state.healthy ? " healthy again: " : " failing: ") + report.detail);
  }
}

void Engine::Decide(TimePoint now, const std::vector<CheckReport>& reports) {
  std::vector<CheckState> states;
  for (const CheckReport& report : reports) states.push_back(report.state);
  bool paused = false;
  bool repairEnded = false;
  bool pauseOver = false;
  {
    std::lock_guard<merlox::tools::Mutex> lock(mutex_);
    // The pause ends here on the loop thread, under the same lock that Pause and Resume take.
    if (pausedUntil_ && now >= *pausedUntil_) {
      pausedUntil_.reset();
      pauseOver = true;
    }
    paused = pausedUntil_.has_value();
    repairEnded = repairEnded_;
    // Consumed once, so the policy hears of each ended repair a single time.
    repairEnded_ = false;
  }
  if (pauseOver) Record("resumed", {}, "the pause is over");
  if (repairEnded) policy_->RepairEnded(now);
  // Taken before Decide, so only the first act verdict calls Act. Later ones neither act again nor
  // feed.
  const bool actedBefore = policy_->acted();
  const Decision decision = policy_->Decide(now, states, paused, safeMode_);
  if (decision.why != lastWhy_) {
    lastWhy_ = decision.why;
    Record("decision", {{"verdict", VerdictName(decision.verdict)}, {"why", decision.why}},
           std::string(VerdictName(decision.verdict)) + ": " + decision.why);
  }
  switch (decision.verdict) {
    case Verdict::kRepair:
      // The card is still fed while the repair command runs.
      StartRepair(decision);
      Feed();
      break;
    case Verdict::kAct:
      if (!actedBefore) Act(decision);
      break;
    case Verdict::kFeed:
      Feed();
      break;
  }
}

void Engine::Step(TimePoint now) {
  // Reports are taken and published even without a card, so health changes are still recorded.
  const std::vector<CheckReport> reports = runner_->Reports(now);
  ReportChecks(reports);
  if (HaveCard()) {
    Arm();
    // Arm sets card_ to -1 when arming fails.
    if (card_ >= 0) Decide(now, reports);
  }
  Publish(now, reports);
}

void Engine::LeaveForShutdown() {
  const Milliseconds timeout = config_.watchdog.shutdownTimeout;
  uint32_t status = 0;
  // A shutdown timeout of 0 disarms the card. armed_ stays true if WDG_Stop fails.
  if (timeout.count() == 0) {
    status = WDG_Stop(card_);
    armed_ = status != MERLOX_STATUS_SUCCESS;
  } else {
    double milliseconds = static_cast<double>(timeout.count());
    status = WDG_SetTimeout(card_, &milliseconds);
    // The pet after the new timeout starts the full shutdown time counting from now.
    if (status == MERLOX_STATUS_SUCCESS) status = WDG_Pet(card_);  // the full time from now
  }
  Record(
      "shutdown", {{"timeout_ms", timeout.count()}, {"status", status}},
      timeout.count() == 0
          ? "Windows shuts down: the watchdog is disarmed (status " + std::to_string(status) + ")"
          : "Windows shuts down: the watchdog stays armed at " + DescribeDuration(timeout) +
                ", so that the card ends a shutdown that hangs (status " + std::to_string(status) +
                ")");
}

void Engine::End() {
  // The runner is stopped and the repair joined before the final state is saved.
  runner_->Stop();
  repair_.Join();
  const bool acted = state_.acted.has_value();
  bool shuttingDown = false;
  {
    std::lock_guard<merlox::tools::Mutex> lock(mutex_);
    shuttingDown = shuttingDown_;
  }
  // After acting the card is left as it is. Otherwise a shutdown takes precedence over
  // stopDisarms.
  if (armed_ && !acted && card_ >= 0 && shuttingDown) {
    LeaveForShutdown();
  } else if (armed_ && !acted && card_ >= 0 && config_.watchdog.stopDisarms) {
    const uint32_t status = WDG_Stop(card_);
    armed_ = status != MERLOX_STATUS_SUCCESS;
  }
  state_.armed = armed_;
  state_.cleanStop = true;
  SaveStateNow();
  Record("stopped", {{"armed", armed_}},
         std::string("stopped cleanly; ") +
             (armed_ ? "the watchdog stays armed: the card resets the host unless it is fed"
                     : "the watchdog is disarmed"));
}

int Engine::Run() {
  // Begin failing returns before any check thread starts.
  if (!Begin()) return 1;
  runner_->Start();
  // The checks' threads started before: they keep the ordinary priority.
  const std::string priority = RaiseThreadPriority();
  if (!priority.empty()) Record("priority", {{"problem", priority}}, priority);
  TimePoint next = Clock::now();
  // The lock is held only while testing stopping_ and waiting; Step runs without it.
  std::unique_lock<merlox::tools::Mutex> lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    scheduled_ = next;
    Step(Clock::now());
    lock.lock();
    // With a 1000 ms interval and a Step that took 2500 ms, next lands in the past, so it becomes
    // now + 1000.
    next += config_.watchdog.interval;
    // After a stall the beat starts again from now rather than feeding in a burst.
    if (next < Clock::now()) next = Clock::now() + config_.watchdog.interval;
    // Rounded up, so that the wait ends at the beat, not just before it.
    while (!stopping_ && Clock::now() < next) {
      // 0.4 ms left waits 1 ms rather than 0, which would spin.
      wake_.WaitFor(mutex_, std::chrono::ceil<Milliseconds>(next - Clock::now()));
    }
  }
  lock.unlock();
  End();
  return 0;
}

}  // namespace merloxd
