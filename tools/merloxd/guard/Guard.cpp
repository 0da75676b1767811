#include "guard/Guard.h"

#include <algorithm>

#include <filesystem>
#include <mutex>
#include <ostream>
#include <set>

#include "Clock.h"
#include "config/ConfigFile.h"
#include "platform/Accounts.h"
#include "guard/Commissioning.h"
#include "guard/WatchdogStatusByte.h"
#include "merlox.h"

namespace merloxd {
namespace {

constexpr uint64_t kJournalBytes = 1024 * 1024;
// The state file's last feed need not be to the second: writing it every interval
// would wear a disk for nothing.
constexpr int64_t kStateSaveSeconds = 60;
// Runs that ended badly are kept this long for the record when the boot-loop guard
// is switched off.
constexpr Milliseconds kBadRunHistory(30LL * 24 * 3600 * 1000);
// How long a stop gives the checks' threads once their commands are killed; one
// stuck where nothing can end it is left behind.
constexpr Milliseconds kCheckPatience(1000);
// How long a stop, and a restart of Windows, wait for the record to be written.
constexpr Milliseconds kRecordPatience(5000);
// How long a stop gives the notices' thread once their commands are killed; a webhook
// still waiting on its answer is left behind, and records nothing more.
constexpr Milliseconds kNoticePatience(100);

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kFeed:
      return "feed";
    case Verdict::kRepair:
      return "repair";
    case Verdict::kStopped:
      return "stopped";
    case Verdict::kAct:
      break;
  }
  return "act";
}

const char* HealthName(Health health) {
  switch (health) {
    case Health::kHealthy:
      return "healthy";
    case Health::kFailing:
      return "failing";
    case Health::kUnknown:
      break;
  }
  return "unknown";
}

Heartbeats::Rules HeartbeatRules(const GuardConfig& config) {
  Heartbeats::Rules rules;
  for (const CheckSettings& check : config.checks) {
    if (const auto* heartbeat = std::get_if<HeartbeatCheck>(&check.kind)) {
      rules.emplace(check.name, *heartbeat);
    }
  }
  return rules;
}

std::set<std::string> HeartbeatNames(const GuardConfig& config) {
  std::set<std::string> names;
  for (const auto& [name, rules] : HeartbeatRules(config)) names.insert(name);
  return names;
}

std::string Clock24(int64_t milliseconds) {
  return merlox::common::IsoTime(milliseconds, merlox::common::IsoPrecision::kSeconds);
}

}  // namespace

Guard::Guard(GuardConfig config, std::string stateDir, std::ostream& log)
    : config_(std::move(config)),
      configFile_(config_.file),
      stateDir_(std::move(stateDir)),
      log_(log),
      recorder_(log),
      notifier_(config_.notices,
                [this](const std::string& event, nlohmann::json fields, const std::string& text) {
                  Record(event, std::move(fields), text);
                }),
      heartbeats_(HeartbeatRules(config_)) {
  // An application's own word for its failure, with its reason, in the journal.
  // Within the clients' budget: a flood of triggers is counted, not written, so that
  // it cannot rotate the run's own entries out of the journal.
  heartbeats_.OnTrigger([this](const std::string& name, const std::string& reason) {
    if (!clientRecords_.Admit("heartbeat_triggered\n" + name + "\n" + reason, Clock::now())) {
      return;
    }
    Record("heartbeat_triggered", {{"check", name}, {"reason", reason}},
           "check " + name + ": its application declared itself failed: " + reason);
  });
  // What a status asked for before the first step shows.
  GuardStatus& published = shared_.published;
  published.card = CardText();
  published.dryRun = config_.watchdog.dryRun;
  published.timeout = config_.watchdog.timeout;
  for (const CheckSettings& check : config_.checks) {
    published.checks.push_back(
        {check.name, check.type, false, "unknown", {}, 0, "not checked yet"});
  }
}

Guard::~Guard() {
  commands_.Abandon();
  if (runner_) runner_->Abandon(kCheckPatience);
  repair_.Join();
}

void Guard::Stop() {
  {
    merlox::common::MutexLock lock(mutex_);
    shared_.stopping = true;
  }
  wake_.NotifyAll();
}

void Guard::StopForShutdown() {
  {
    merlox::common::MutexLock lock(mutex_);
    shared_.stopping = true;
    shared_.shuttingDown = true;
  }
  wake_.NotifyAll();
}

std::string Guard::HandOver() {
  {
    merlox::common::MutexLock lock(mutex_);
    if (shared_.stopping) return "the guard is stopping already";
    if (shared_.published.acted) {
      return "the guard has acted (" + shared_.published.acted->action + ": " +
             shared_.published.acted->why +
             "); the card stays as it left it. Pause the guard first to take that back, or "
             "stop the service (sc stop merloxd) and install again";
    }
    shared_.stopping = true;
    shared_.handingOver = true;
  }
  wake_.NotifyAll();
  return "";
}

std::string Guard::Pause(Milliseconds duration, const std::string& reason) {
  {
    merlox::common::MutexLock lock(mutex_);
    if (shared_.rebootRequested) {
      return "the guard asked Windows to restart at " + Clock24(*shared_.rebootRequested) +
             ": a pause cannot take that back";
    }
    shared_.pausedUntil = Clock::now() + duration;
    shared_.pauseReason = reason;
  }
  wake_.NotifyAll();
  Record("paused", {{"duration_ms", duration.count()}, {"reason", reason}},
         "paused for " + DescribeDuration(duration) + ": " + reason);
  return "";
}

void Guard::Resume() {
  {
    merlox::common::MutexLock lock(mutex_);
    shared_.pausedUntil.reset();
  }
  Record("resumed", {}, "resumed");
}

GuardStatus Guard::Status() {
  GuardStatus status;
  LatenessRecord lateness;
  {
    merlox::common::MutexLock lock(mutex_);
    status = shared_.published;
    lateness = shared_.lateness;  // summed up below, not under the lock the feeding takes
    status.controlProblem = shared_.controlProblem;
    status.monitoringProblem = shared_.monitoringProblem;
    status.monitoringUnserved = shared_.monitoringUnserved.Total(Clock::now());
    status.paused = shared_.pausedUntil.has_value();
    if (shared_.pausedUntil) {
      status.pausedUntil =
          UnixMillisecondsNow() +
          std::chrono::duration_cast<Milliseconds>(*shared_.pausedUntil - Clock::now()).count();
      status.pauseReason = shared_.pauseReason;
    }
  }
  status.lateness = lateness.Summary();
  status.recordsDropped = recorder_.dropped();
  status.notices = notifier_.counts();
  return status;
}

void Guard::SetControlProblem(const std::string& problem) {
  {
    merlox::common::MutexLock lock(mutex_);
    if (shared_.controlProblem == problem) return;
    shared_.controlProblem = problem;
  }
  // While the channel is not the guard's, no application can reach it: a heartbeat
  // that goes silent then is not its application's failure, and the guard must not
  // reset a healthy machine because another program holds its channel.
  heartbeats_.SetUnreachable(problem);
  if (problem.empty()) {
    Record("control_available", {}, "the control channel serves again");
  } else {
    Record("control_unavailable", {{"problem", problem}},
           "no control channel, guarding without it: " + problem);
  }
}

void Guard::SetEarlierControlProblem(const std::string& problem) {
  {
    merlox::common::MutexLock lock(mutex_);
    if (shared_.earlierControlProblem == problem) return;
    shared_.earlierControlProblem = problem;
  }
  if (problem.empty()) {
    Record("earlier_control_available", {},
           "the control channel serves under the name of earlier versions too");
  } else {
    Record("earlier_control_unavailable", {{"problem", problem}},
           "clients of earlier versions, which know only the earlier name, cannot reach the "
           "guard: " +
               problem);
  }
}

void Guard::SetMonitoringProblem(const std::string& problem) {
  Milliseconds unserved{0};
  {
    merlox::common::MutexLock lock(mutex_);
    if (shared_.monitoringProblem == problem) return;
    shared_.monitoringProblem = problem;
    shared_.monitoringUnserved.Mark(!problem.empty(), Clock::now());
    unserved = shared_.monitoringUnserved.over;
  }
  if (problem.empty()) {
    Record("monitoring_available", {{"unavailable_ms", unserved.count()}},
           "the metrics and status page are served now, after " + DescribeDuration(unserved) +
               " without them in this run");
  } else {
    Record("monitoring_unavailable", {{"problem", problem}},
           "no metrics or status page, guarding without them and trying again every interval "
           "(whatever answers there is not this guard): " +
               problem);
  }
}

Milliseconds Guard::ArmedTimeout() const {
  const bool rebooting = acted_ && acted_->action == "reboot";
  return rebooting ? config_.watchdog.rebootBackstop : config_.watchdog.timeout;
}

void Guard::Publish(TimePoint now, const std::vector<CheckReport>& reports) {
  GuardStatus status;
  status.card = CardText();
  status.cardNumber = card_;
  status.cardPresent = card_ >= 0;
  status.serial = serial_;
  status.armed = armedOnCard_;
  status.feeding = !asleep_ && guardArmed_ && armedOnCard_ && !acted_ && !config_.watchdog.dryRun &&
                   (lastVerdict_ == Verdict::kFeed || lastVerdict_ == Verdict::kRepair);
  // Asleep, a card left armed counts the sleep timeout it was set to.
  const Milliseconds counting = asleep_ && !acted_ ? config_.watchdog.sleepTimeout : ArmedTimeout();
  if (armedOnCard_ && lastKickMs_) status.resetDeadline = *lastKickMs_ + counting.count();
  status.acted = acted_;
  status.tampered = tampered_;
  status.ranOut = ranOut_;
  status.simulatedResets = simulatedResets_;
  status.dryRun = config_.watchdog.dryRun;
  status.timeout = config_.watchdog.timeout;
  status.interval = config_.watchdog.interval;
  status.feeds = feeds_;
  status.lastFeed = lastFeedMs_;
  status.safeMode = safeMode_;
  status.previousRunClean = previousRunClean_;
  status.decision = lastWhy_;
  status.actions = actions_;
  status.lifetime = state_.lifetime;
  const int64_t wallNow = UnixMillisecondsNow();
  for (size_t i = 0; i < reports.size(); ++i) {
    const CheckReport& report = reports[i];
    CheckStatus check;
    check.name = report.state.name;
    check.type = config_.checks[i].type;
    check.acts = config_.checks[i].onFailure == CheckFailure::kAct;
    check.failures = report.failures;
    check.detail = report.detail;
    TimePoint since{};
    const bool failing = GuardPolicy::FailingAt(now, report.state, &since);
    check.healthy = !failing && report.state.health == Health::kHealthy;
    check.state = failing ? "failing" : HealthName(report.state.health);
    if (failing) {
      check.failingSince = wallNow - std::chrono::duration_cast<Milliseconds>(now - since).count();
    }
    status.checks.push_back(std::move(check));
  }
  merlox::common::MutexLock lock(mutex_);
  shared_.published = std::move(status);
}

std::string Guard::CardText() const {
  const CardName& card = config_.watchdog.card;
  return card.serial ? "the card with serial number " + SerialText(*card.serial)
                     : "card " + std::to_string(card.number);
}

void Guard::SetObserver(Observer observer) { recorder_.SetObserver(std::move(observer)); }

namespace {

// The notice's name of each recorded event a notice may be asked for; every notice
// goes out from here, so that a notice and the journal never tell different stories.
const char* NoticeEventOf(const std::string& event) {
  static const std::map<std::string, const char*> kNoticeOf = {
      {"acted", "acting"},
      {"safe_mode", "safe_mode"},
      {"check_failing", "check_failing"},
      {"check_recovered", "check_recovered"},
      {"card_missing", "card_missing"},
      {"card_found", "card_found"},
      {"watchdog_tampered", "tampered"},
      {"paused", "paused"},
      {"resumed", "resumed"},
      {"started_after_reset", "started_after_reset"},
      {"drill_started", "drill"},
      {"drill_passed", "drill"},
      {"drill_failed", "drill"}};
  const auto found = kNoticeOf.find(event);
  return found == kNoticeOf.end() ? nullptr : found->second;
}

}  // namespace

void Guard::Record(const std::string& event, nlohmann::json fields, const std::string& text) {
  if (const char* notice = NoticeEventOf(event)) {
    nlohmann::json noticeFields = fields;
    noticeFields["recorded_as"] = event;
    notifier_.Send(notice, noticeFields, text);
  }
  recorder_.Record(event, std::move(fields), text);
}

void Guard::WaitForActingNotice() {
  if (!notifier_.Flush(config_.watchdog.notifyLead)) {
    log_ << merlox::common::IsoTimeNow(merlox::common::IsoPrecision::kSeconds)
         << " the acting notice did not go out within "
         << DescribeDuration(config_.watchdog.notifyLead) << std::endl;
  }
}

// The run before this one was a fire drill: whether the card reset the host.
void Guard::RecordDrill(const Drill& drill) {
  DrillVerdict verdict;
  if (drill.verdict) {
    verdict = *drill.verdict;
  } else if (const auto up = SecondsSinceBoot()) {
    verdict = JudgeDrill(drill, merlox::common::UnixSecondsNow() - *up);
  } else {
    verdict = {false, "when this machine started cannot be told"};
  }
  Lifetime& lifetime = state_.lifetime;
  if (verdict.passed) {
    ++lifetime.drillsPassed;
    lifetime.lastDrillPassed = drill.started;
  } else {
    ++lifetime.drillsFailed;
  }
  lifetime.lastDrill = Lifetime::LastDrill{drill.started, verdict.passed, verdict.what};
  Record(
      verdict.passed ? "drill_passed" : "drill_failed",
      {{"why", verdict.what}, {"drill_started", drill.started}},
      std::string(verdict.passed ? "fire drill passed: " : "FIRE DRILL FAILED: ") + verdict.what);
}

void Guard::CountForLifetime(const char* action, const Decision& decision) {
  state_.lifetime.CountAction(
      {action, decision.check.value_or(""), merlox::common::UnixSecondsNow(), decision.why});
}

void Guard::SaveState() {
  recorder_.SaveState(state_);
  lastStateSave_ = merlox::common::UnixSecondsNow();
}

bool Guard::Begin() {
  std::error_code error;
  std::filesystem::create_directories(stateDir_, error);
  if (error || !std::filesystem::is_directory(stateDir_)) {
    log_ << "merloxd: the state directory " << stateDir_ << " cannot be made: " << error.message()
         << std::endl;
    return false;
  }
  const std::string statePath = stateDir_ + "/state.json";
  recorder_.Start(stateDir_ + "/journal.jsonl", kJournalBytes, statePath);
  const int64_t now = merlox::common::UnixSecondsNow();
  const LoadedState previous = LoadState(statePath, now);
  if (previous.state) recorder_.CarryMilestones(previous.state->milestones);
  if (!previous.problem.empty()) {
    // Counted as a run that ended badly, so that a damaged file never hides a boot loop.
    Record("state_file_replaced", {{"problem", previous.problem}},
           "the state file is replaced: " + previous.problem +
               "; the previous run counts as one that did not stop cleanly");
  }
  // A handover no merloxd took over in time ended with the card's reset.
  const bool handoverRanOut =
      previous.state && previous.state->handover &&
      now - previous.state->handover->at > previous.state->handover->timeoutSeconds;
  if (previous.state && previous.state->handover && !handoverRanOut) {
    handedOver_ = previous.state->handover;
  }
  // A drill is meant to end with the card's reset; its own record says how it went.
  previousRunClean_ =
      !previous.state || previous.state->drill ||
      (previous.state->cleanStop && !previous.state->acted.has_value() && !handoverRanOut);
  Record("started",
         {{"card", CardText()},
          {"previous_run", DescribePreviousRun(previous.state)},
          {"previous_run_clean", previousRunClean_}},
         "started" +
             std::string(config_.watchdog.dryRun
                             ? " as a DRY RUN: nothing is armed and nothing is acted on"
                             : "") +
             "; " + DescribePreviousRun(previous.state));
  // Armed and no clean stop: the card reset the machine (or the guard restarted it).
  // Whoever is told learns why, from the last thing the previous run decided.
  if (previous.state && previous.state->armed && (!previous.state->cleanStop || handoverRanOut) &&
      !previous.state->drill) {
    const std::string why =
        handoverRanOut
            ? "it handed the card over for an upgrade, and no merloxd took it over within " +
                  std::to_string(previous.state->handover->timeoutSeconds) + " s"
            : previous.state->acted.value_or(
                  previous.state->lastDecision.value_or("no decision recorded"));
    Record("started_after_reset",
           {{"why", why},
            {"previous_acted", previous.state->acted.has_value()},
            {"previous_decision", previous.state->lastDecision.value_or("")},
            {"previous_started", previous.state->started}},
           "started after a run that ended armed without a clean stop; its last word: " + why);
  }
  if (previous.state) state_.lifetime = previous.state->lifetime;
  if (previous.state && previous.state->drill) RecordDrill(*previous.state->drill);
  const auto& bootLoop = config_.bootLoop;
  state_.badRuns = BadRunsWithin(previous.state, now, bootLoop ? bootLoop->window : kBadRunHistory);
  if (bootLoop && state_.badRuns.size() >= bootLoop->maxGuardBoots) {
    safeMode_ = true;
    ++state_.lifetime.safeModeEntries;
    Record("safe_mode", {{"bad_runs", state_.badRuns.size()}},
           "SAFE MODE: " + DescribeCount(state_.badRuns.size(), "run", "runs") +
               " in a row ended with the guard acting or without a clean stop; feeding "
               "whatever the checks say and acting on nothing");
  }
  state_.started = now;
  SaveState();

  runner_ = std::make_unique<CheckRunner>(CheckEntries());
  const std::optional<unsigned> repairs =
      config_.repair ? std::optional<unsigned>(config_.repair->maximum) : std::nullopt;
  policy_ = std::make_unique<GuardPolicy>(PolicySettings{
      Clock::now(), config_.watchdog.startupGrace, repairs, config_.watchdog.dryRun});
  return true;
}

bool Guard::HaveCard() {
  if (card_ >= 0) return true;
  // A card plugged in again comes back at a new number: look for it anew.
  GetNumCards();
  card_ = LocateCard(config_.watchdog.card);
  if (card_ < 0) {
    if (!missingReported_) {
      missingReported_ = true;
      Record("card_missing", {}, CardText() + " is not there; looking for it every interval");
    }
    return false;
  }
  missingReported_ = false;
  uint64_t serial = 0;
  serial_ = QueryCardSerialNumber(card_, &serial) == MERLOX_STATUS_SUCCESS
                ? std::optional<uint64_t>(serial)
                : std::nullopt;
  Record("card_found", {{"card", card_}}, CardText() + " found as card " + std::to_string(card_));
  return true;
}

void Guard::LoseCard(const std::string& what, uint32_t status) {
  missingReported_ = true;  // said here, with why
  Record("card_lost", {{"status", status}},
         CardText() + " " + what + ": " + MERLOX_StatusText(status) +
             "; looking for it every interval");
  // Frees its number for the card when it comes back.
  MERLOX_CloseCard(card_);
  card_ = -1;
  guardArmed_ = false;
  armedOnCard_ = false;
}

// Arms a card the guard has not armed yet: at the start, and a card that came back.
// After acting it is armed all the same (with the backstop after a restart was asked
// for), and left unfed.
void Guard::Arm() {
  if (config_.watchdog.dryRun || guardArmed_ || card_ < 0 || policy_->stopped()) return;
  const Milliseconds timeout = ArmedTimeout();
  double milliseconds = static_cast<double>(timeout.count());
  uint32_t status = WDG_SetTimeout(card_, &milliseconds);
  if (status == MERLOX_STATUS_SUCCESS) status = WDG_Start(card_);
  if (status != MERLOX_STATUS_SUCCESS) {
    LoseCard("could not be armed", status);
    return;
  }
  guardArmed_ = true;
  armedOnCard_ = true;
  lastKickMs_ = UnixMillisecondsNow();
  state_.armed = true;
  SaveState();
  const std::string left = acted_ ? "; the guard has acted: it is left unfed" : "";
  Record("armed", {{"card", card_}, {"timeout_ms", timeout.count()}, {"fed", !acted_}},
         "armed card " + std::to_string(card_) + " with a timeout of " + DescribeDuration(timeout) +
             left);
}

// After the guard acted, the card's watchdog stops of itself once its timeout has run
// out since the last feed: it reset the host, or tried to. Earlier, someone stopped it.
bool Guard::RanOut() const {
  if (!acted_ || !lastKickMs_) return false;
  // The card counts whole seconds, and the guard reads it back once an interval.
  const int64_t slack = 1000;
  return UnixMillisecondsNow() - *lastKickMs_ >= ArmedTimeout().count() - slack;
}

// Reads the watchdog's state back from the card; one stopped behind the guard's back
// is armed again at once, and so is one that ran out after the guard acted while this
// host still runs (left unfed: the reset is tried again). False when the card did not
// answer.
bool Guard::ReadBack() {
  int32_t watchdog = 0;
  const uint32_t status = WDG_ReadStatus(card_, &watchdog);
  if (status != MERLOX_STATUS_SUCCESS) {
    LoseCard("did not answer the status request", status);
    return false;
  }
  armedOnCard_ = (watchdog & kWatchdogRunning) != 0;
  if (!guardArmed_ || armedOnCard_) return true;
  if (RanOut()) {
    const int64_t seconds = (UnixMillisecondsNow() - *lastKickMs_) / 1000;
    const nlohmann::json fields = {
        {"card", card_}, {"status_byte", watchdog}, {"seconds", seconds}};
    if (rehearsal_ && SimulatedHostReset(watchdog)) {
      // The reset the guard decided, done as a rehearsal does it: nothing to alarm anyone.
      ++simulatedResets_;
      Record("simulated_reset", fields,
             "the simulated " + CardText() + " reset the simulated host " +
                 std::to_string(seconds) +
                 " s after the last feed, as the guard decided: in this rehearsal the host goes "
                 "on running (a real card restarts the machine here); arming it again, left "
                 "unfed");
    } else {
      ++ranOut_;
      Record("watchdog_ran_out", fields,
             "the watchdog of " + CardText() + " ran out " + std::to_string(seconds) +
                 " s after the last feed, and this host still runs: the card did not reset it "
                 "(is its reset wired to the machine?); arming it again, left unfed");
    }
  } else {
    ++tampered_;
    ++state_.lifetime.tamperings;  // saved with the arming that follows
    Record("watchdog_tampered", {{"card", card_}, {"status_byte", watchdog}},
           "the watchdog of " + CardText() +
               " was found stopped: another program stopped it; arming it again");
  }
  guardArmed_ = false;
  Arm();
  return card_ >= 0;
}

// One step's work on the card: feed it when the decision says so, and read its
// watchdog back either way.
void Guard::Keep(bool feed) {
  if (card_ < 0) return;
  if (feed && guardArmed_ && !config_.watchdog.dryRun) {
    // The guard's own punctuality: when it hands the feed to the driver. The transfer
    // itself is the driver's and the card's.
    const double late =
        std::chrono::duration<double, std::milli>(Clock::now() - scheduled_).count();
    const uint32_t status = WDG_Pet(card_);
    if (status != MERLOX_STATUS_SUCCESS) {
      LoseCard("did not take the feed", status);
      return;
    }
    ++feeds_;
    lastFeedMs_ = UnixMillisecondsNow();
    lastKickMs_ = lastFeedMs_;
    {
      merlox::common::MutexLock lock(mutex_);
      shared_.lateness.Add(late);
    }
    state_.lastFeed = merlox::common::UnixSecondsNow();
    if (*state_.lastFeed - lastStateSave_ >= kStateSaveSeconds) SaveState();
  }
  ReadBack();
}

void Guard::StartRepair(const Decision& decision) {
  repair_.Join();
  ++actions_["repair"];
  Record("repair", {{"check", decision.check.value_or("")}, {"command", config_.repair->command}},
         "repair: " + decision.why + ": running " + config_.repair->command);
  const RepairSettings repair = *config_.repair;
  repair_.Start([this, repair] {
    RestoreThreadPriority();
    const CommandOutcome outcome = RunCommand(repair.command, repair.timeout, &commands_);
    const std::string result = !outcome.failure.empty() ? outcome.failure
                               : outcome.abandoned      ? "killed: the guard stops"
                               : outcome.finished
                                   ? "exit code " + std::to_string(outcome.exitCode)
                                   : "killed after " + DescribeDuration(repair.timeout);
    Record("repair_ended", {{"result", result}}, "repair ended: " + result);
    {
      merlox::common::MutexLock lock(mutex_);
      shared_.repairEnded = true;
    }
    wake_.NotifyAll();
  });
}

void Guard::Act(const Decision& decision, bool cardPresent) {
  const bool reboot = config_.watchdog.onFailure == FailureAction::kReboot;
  const char* action = reboot ? "reboot" : "reset";
  if (config_.watchdog.dryRun) {
    Record("would_act", {{"why", decision.why}, {"action", action}},
           "dry run: would " + std::string(reboot ? "restart Windows" : "stop feeding") + ": " +
               decision.why);
    return;
  }
  if (reboot) {
    Reboot(decision, cardPresent);
    return;
  }
  acted_ = ActedStatus{action, decision.why, UnixMillisecondsNow()};
  PublishActed();
  state_.acted = decision.why;
  ++actions_[action];
  CountForLifetime(action, decision);
  SaveState();
  if (!cardPresent) {
    Record("acted",
           {{"why", decision.why},
            {"check", decision.check.value_or("")},
            {"action", "reset"},
            {"card_present", false}},
           "acting: " + decision.why + "; but " + CardText() +
               " is not there and cannot reset the host yet: it is armed and left unfed when "
               "it returns");
    return;
  }
  Record("acted",
         {{"why", decision.why}, {"check", decision.check.value_or("")}, {"action", "reset"}},
         "acting: " + decision.why + "; feeding stopped, the card resets the host within " +
             DescribeDuration(config_.watchdog.timeout));
  WaitForActingNotice();
}

// What the guard decided is told at once, not at the end of the step, which waits up
// to notify_lead for the acting notice: meanwhile a handover is refused (the next guard
// would feed the decided reset away), and the status says the guard acted.
void Guard::PublishActed() {
  merlox::common::MutexLock lock(mutex_);
  shared_.published.acted = acted_;
  shared_.published.feeding = false;
}

// A restart of Windows needs no card: it is asked for at once. The card, armed at the
// backstop, ends a restart that hangs; a card that is not there is armed so when it
// returns. What the guard did is on the disk before Windows is asked.
void Guard::Reboot(const Decision& decision, bool cardPresent) {
  const int64_t now = UnixMillisecondsNow();
  {
    merlox::common::MutexLock lock(mutex_);
    if (shared_.pausedUntil) {
      // An operator paused the guard while it decided: the operator wins.
      policy_->TakeBack();
      return;
    }
    shared_.rebootRequested = now;
  }
  acted_ = ActedStatus{"reboot", decision.why, now};
  PublishActed();
  state_.acted = decision.why;
  ++actions_["reboot"];
  CountForLifetime("reboot", decision);
  uint32_t backstop = MERLOX_STATUS_FILE_NOT_FOUND;
  if (cardPresent && guardArmed_) {
    double milliseconds = static_cast<double>(config_.watchdog.rebootBackstop.count());
    backstop = WDG_SetTimeout(card_, &milliseconds);
    // Counted from now: the full backstop for the restart.
    if (backstop == MERLOX_STATUS_SUCCESS) backstop = WDG_Pet(card_);
    if (backstop == MERLOX_STATUS_SUCCESS) lastKickMs_ = UnixMillisecondsNow();
  }
  SaveState();
  Record("acted",
         {{"why", decision.why},
          {"check", decision.check.value_or("")},
          {"action", "reboot"},
          {"backstop_status", backstop}},
         "acting: " + decision.why + "; asking Windows to restart, the watchdog armed at " +
             DescribeDuration(config_.watchdog.rebootBackstop) + " in case it hangs" +
             (cardPresent ? "" : " once the card returns") + "; feeding stopped");
  if (!recorder_.Flush(kRecordPatience)) {
    log_ << merlox::common::IsoTimeNow(merlox::common::IsoPrecision::kSeconds)
         << " the record of the restart could not be written in time" << std::endl;
  }
  WaitForActingNotice();
  const uint32_t restart = WDG_EmergencyReboot();
  Record("restart_requested", {{"status", restart}},
         "restart requested (status " + std::to_string(restart) + ")");
}

// An operator paused the guard after it acted with a reset: the card is fed again.
void Guard::TakeBack() {
  policy_->TakeBack();
  Record("taken_back", {{"acted", acted_->why}},
         "an operator paused the guard after it acted (" + acted_->why +
             "): feeding again; the checks are judged afresh when the pause ends");
  acted_.reset();
  state_.acted.reset();
  SaveState();
}

void Guard::ReportChecks(const std::vector<CheckReport>& reports) {
  for (const CheckReport& report : reports) {
    const std::string& name = report.state.name;
    const Health health = report.state.health;
    // By name: a reload may add, remove and reorder checks. None until its first answer.
    std::optional<Health>& last = lastHealth_[name];
    if (!last && report.detail == "not checked yet") continue;
    if (health == last) continue;
    const bool first = !last;
    last = health;
    switch (health) {
      case Health::kHealthy:
        // A first answer that is healthy is how a check starts, not a recovery: it is
        // logged, and no notice goes out for it.
        Record(first ? "check_healthy" : "check_recovered",
               {{"check", name}, {"detail", report.detail}},
               "check " + name + " healthy: " + report.detail);
        break;
      case Health::kFailing:
        Record("check_failing", {{"check", name}, {"detail", report.detail}},
               "check " + name + " failing: " + report.detail);
        break;
      case Health::kUnknown:
        Record("check_unknown", {{"check", name}, {"detail", report.detail}},
               "check " + name + " cannot tell: " + report.detail);
        break;
    }
  }
}

void Guard::Decide(TimePoint now, const std::vector<CheckReport>& reports, bool cardPresent) {
  // Only the checks whose failures are acted on are judged; the others are reported.
  std::vector<CheckState> states;
  for (size_t i = 0; i < reports.size(); ++i) {
    if (config_.checks[i].onFailure == CheckFailure::kAct) states.push_back(reports[i].state);
  }
  Surroundings around;
  around.safeMode = safeMode_;
  around.cardPresent = cardPresent;
  bool repairEnded = false;
  bool pauseOver = false;
  {
    merlox::common::MutexLock lock(mutex_);
    if (shared_.pausedUntil && now >= *shared_.pausedUntil) {
      shared_.pausedUntil.reset();
      pauseOver = true;
    }
    around.paused = shared_.pausedUntil.has_value();
    repairEnded = shared_.repairEnded;
    shared_.repairEnded = false;
  }
  if (pauseOver) Record("resumed", {}, "the pause is over");
  if (repairEnded) policy_->RepairEnded(now);
  if (around.paused && acted_ && acted_->action == "reset") TakeBack();
  const Decision decision = policy_->Decide(now, states, around);
  lastVerdict_ = decision.verdict;
  if (decision.why != lastWhy_) {
    lastWhy_ = decision.why;
    state_.lastDecision = std::string(VerdictName(decision.verdict)) + ": " + decision.why;
    SaveState();
    Record("decision", {{"verdict", VerdictName(decision.verdict)}, {"why", decision.why}},
           std::string(VerdictName(decision.verdict)) + ": " + decision.why);
  }
  switch (decision.verdict) {
    case Verdict::kRepair:
      StartRepair(decision);
      Keep(true);
      break;
    case Verdict::kAct:
      // A dry run says each new "would act"; a real action is taken once.
      if (config_.watchdog.dryRun || !acted_) Act(decision, cardPresent);
      Keep(false);
      break;
    case Verdict::kFeed:
      Keep(true);
      break;
    case Verdict::kStopped:
      break;
  }
}

std::vector<CheckRunner::Entry> Guard::CheckEntries() {
  std::vector<CheckRunner::Entry> entries;
  for (const CheckSettings& settings : config_.checks) {
    entries.push_back({settings, MakeCheck(settings, LocateCard, &heartbeats_, &commands_)});
  }
  return entries;
}

std::string Guard::Reload(GuardConfig next) {
  std::string refused;
  if (!(next.watchdog.card == config_.watchdog.card)) {
    refused = "it names another card";
  } else if (!(next.http == config_.http)) {
    refused = "[http] changes";
  } else if (!(next.control == config_.control)) {
    refused = "[control] changes";
  } else if (HeartbeatNames(next) != HeartbeatNames(config_)) {
    refused = "the heartbeat checks change";
  } else if (next.notices != config_.notices) {
    // The notifier's thread sends to the notices it started with.
    refused = "the [[notify]] notices change";
  }
  if (!refused.empty()) {
    refused += ": that needs a restart of the guard; it goes on with the configuration it has";
    Record("reload_refused", {{"file", next.file}, {"why", refused}},
           "reload of " + next.file + " refused: " + refused);
    return refused;
  }
  {
    merlox::common::MutexLock lock(mutex_);
    shared_.reloaded = std::move(next);
  }
  wake_.NotifyAll();
  return "";
}

namespace {

// A configuration the guard must not take: "" or why.
std::string Refusal(const std::string& file, const Guard::OrdersCheck& ordersCheck,
                    GuardConfig* next) {
  try {
    *next = LoadGuardConfig(file);
  } catch (const ConfigError& error) {
    return error.what();
  }
  std::string why = MissingOtherCard(*next);
  if (why.empty() && ordersCheck) why = ordersCheck(*next);
  return why;
}

// What changed, in words for the journal: "timeout 3 s -> 5 s; checks added: db".
std::string DescribeChanges(const GuardConfig& from, const GuardConfig& to) {
  std::vector<std::string> changes;
  if (from.watchdog.timeout != to.watchdog.timeout) {
    changes.push_back("timeout " + DescribeDuration(from.watchdog.timeout) + " -> " +
                      DescribeDuration(to.watchdog.timeout));
  }
  if (from.watchdog.interval != to.watchdog.interval) {
    changes.push_back("interval " + DescribeDuration(from.watchdog.interval) + " -> " +
                      DescribeDuration(to.watchdog.interval));
  }
  if (!(from.watchdog == to.watchdog) && changes.empty()) changes.push_back("[watchdog]");
  if (!(from.repair == to.repair)) changes.push_back("[repair]");
  auto names = [](const GuardConfig& config, const GuardConfig& other, bool changed) {
    std::string list;
    for (const CheckSettings& check : config.checks) {
      const auto same = std::find_if(other.checks.begin(), other.checks.end(),
                                     [&](const CheckSettings& c) { return c.name == check.name; });
      const bool listed =
          changed ? same != other.checks.end() && !(*same == check) : same == other.checks.end();
      if (listed) list += (list.empty() ? "" : ", ") + check.name;
    }
    return list;
  };
  const std::string added = names(to, from, false);
  const std::string removed = names(from, to, false);
  const std::string changed = names(to, from, true);
  if (!added.empty()) changes.push_back("checks added: " + added);
  if (!removed.empty()) changes.push_back("checks removed: " + removed);
  if (!changed.empty()) changes.push_back("checks changed: " + changed);
  if (changes.empty()) return "nothing changed";
  std::string text;
  for (const std::string& change : changes) text += (text.empty() ? "" : "; ") + change;
  return text;
}

}  // namespace

// On the feeding thread, at a step: the card keeps running throughout.
void Guard::ApplyReload() {
  std::optional<GuardConfig> next;
  {
    merlox::common::MutexLock lock(mutex_);
    next.swap(shared_.reloaded);
  }
  if (!next) return;
  // A dry run begun after the guard acted would take its decided reset back: only an
  // operator's pause does that, and says so. The rest of the reload applies.
  const bool keepActing = acted_ && next->watchdog.dryRun && !config_.watchdog.dryRun;
  if (keepActing) next->watchdog.dryRun = false;
  const std::string changes = DescribeChanges(config_, *next);
  const bool newTimeout = next->watchdog.timeout != config_.watchdog.timeout;
  const bool dryRunBegins = next->watchdog.dryRun && !config_.watchdog.dryRun;
  const bool dryRunEnds = !next->watchdog.dryRun && config_.watchdog.dryRun;
  config_ = std::move(*next);
  heartbeats_.SetRules(HeartbeatRules(config_));
  runner_->Replace(CheckEntries());
  policy_->SetRepairMaximum(config_.repair ? std::optional<unsigned>(config_.repair->maximum)
                                           : std::nullopt);
  uint32_t status = MERLOX_STATUS_SUCCESS;
  if (newTimeout && guardArmed_ && card_ >= 0 && !acted_) {
    double milliseconds = static_cast<double>(ArmedTimeout().count());
    status = WDG_SetTimeout(card_, &milliseconds);
    if (status != MERLOX_STATUS_SUCCESS) LoseCard("did not take the new timeout", status);
  }
  Record("reloaded", {{"file", config_.file}, {"changes", changes}, {"status", status}},
         "configuration reloaded from " + config_.file + ": " + changes);
  if (keepActing) {
    Record("reload_refused", {{"file", config_.file}, {"why", "dry_run after acting"}},
           "dry_run = true is not taken: the guard has acted, and a dry run would take its "
           "reset back; pause the guard to take it back");
  }
  if (dryRunBegins || dryRunEnds) ChangeDryRun(dryRunBegins);
}

// A reload begins or ends a dry run, on the operator's word. Ending it, the card is
// armed at this step, as at a start; beginning it, the card is disarmed now, since a
// dry run feeds nothing and an armed card would reset the host.
void Guard::ChangeDryRun(bool begins) {
  policy_->SetDryRun(begins);
  if (!begins) {
    // The step that applies the reload arms the card next, as it arms one at a start.
    Record("dry_run_ended", {}, "dry run ended by a reload: the card is armed and fed from now");
    return;
  }
  uint32_t status = MERLOX_STATUS_SUCCESS;
  if (guardArmed_ && card_ >= 0) status = WDG_Stop(card_);
  guardArmed_ = false;
  armedOnCard_ = false;
  state_.armed = false;
  SaveState();
  Record("dry_run_began", {{"status", status}},
         "dry run begun by a reload: the card is disarmed (status " + std::to_string(status) +
             "); the guard judges and says what it would do, and acts on nothing");
}

std::string Guard::ReloadFromFile() {
  GuardConfig next;
  const std::string why = Refusal(configFile_, ordersCheck_, &next);
  if (why.empty()) return Reload(std::move(next));
  Record("reload_refused", {{"file", configFile_}, {"why", why}},
         "reload of " + configFile_ + " refused: " + why +
             "; the guard goes on with the configuration it has");
  return why;
}

bool Guard::Suspend(Milliseconds patience) {
  merlox::common::MutexLock lock(mutex_);
  const uint64_t done = shared_.suspensions + 1;
  shared_.suspendAsked = true;
  wake_.NotifyAll();
  const TimePoint deadline = Clock::now() + patience;
  while (shared_.suspensions < done && !shared_.stopping && Clock::now() < deadline) {
    wake_.WaitFor(mutex_, std::chrono::ceil<Milliseconds>(deadline - Clock::now()));
  }
  return shared_.suspensions >= done;
}

void Guard::Woken() {
  {
    merlox::common::MutexLock lock(mutex_);
    shared_.wakeAsked = true;
  }
  wake_.NotifyAll();
}

// Before the machine sleeps: a card left at the guard's timeout would reset it in its
// sleep. Disarmed, or left armed at sleep_timeout, fed once, so that a machine that
// never wakes is still reset. Once the guard acted, the card stays as it is: the
// machine is not vouched for.
void Guard::GoToSleep() {
  asleep_ = true;
  const Milliseconds timeout = config_.watchdog.sleepTimeout;
  if (card_ < 0 || !guardArmed_ || acted_) {
    Record("suspending", {{"card_armed", guardArmed_}},
           std::string("the machine suspends: ") +
               (acted_ ? "the guard has acted; the card stays as it is" : "the card is not armed"));
    return;
  }
  const uint32_t status = KeepArmedAt(timeout);
  state_.armed = guardArmed_;
  SaveState();
  Record(
      "suspending", {{"timeout_ms", timeout.count()}, {"status", status}},
      timeout.count() == 0
          ? "the machine suspends: the watchdog is disarmed (status " + std::to_string(status) + ")"
          : "the machine suspends: the watchdog stays armed at " + DescribeDuration(timeout) +
                ", so that the card resets a machine that does not wake (status " +
                std::to_string(status) + ")");
}

// The machine woke: whatever the checks said before it slept vouches for nothing now.
void Guard::WakeUp(TimePoint now) {
  asleep_ = false;
  policy_->JudgeAfresh(now);
  if (guardArmed_ && card_ >= 0 && !acted_) {
    // Left armed at sleep_timeout: back to the guard's own.
    const uint32_t status = KeepArmedAt(ArmedTimeout());
    if (status != MERLOX_STATUS_SUCCESS) LoseCard("could not be set back to its timeout", status);
  }
  Record("woken", {}, "the machine woke: every check answers again before the guard judges");
}

// Suspensions and wakings asked by the service's handler, in that order; whether the
// machine sleeps now, when the step does nothing more.
bool Guard::Asleep(TimePoint now) {
  bool suspend = false;
  bool wake = false;
  {
    merlox::common::MutexLock lock(mutex_);
    std::swap(suspend, shared_.suspendAsked);
    std::swap(wake, shared_.wakeAsked);
  }
  if (suspend && !asleep_) GoToSleep();
  if (suspend) {
    {
      merlox::common::MutexLock lock(mutex_);
      ++shared_.suspensions;
    }
    wake_.NotifyAll();
  }
  if (wake && asleep_) WakeUp(now);
  return asleep_;
}

void Guard::Step(TimePoint now) {
  ApplyReload();
  if (const auto held = clientRecords_.TakeHeldBack(now)) {
    Record("client_records_held_back", {{"count", *held}},
           DescribeCount(*held, "entry", "entries") +
               " that heartbeat clients asked for were held back over the last minute: repeats "
               "of one already written, or past " +
               std::to_string(RecordBudget::kDefaultEntries) + " a minute");
  }
  if (Asleep(now)) {
    lastWhy_ = "the machine sleeps";
    Publish(now, runner_->Reports(now));
    return;
  }
  const std::vector<CheckReport> reports = runner_->Reports(now);
  ReportChecks(reports);
  // Decisions go on without the card: a repair or a restart needs none.
  const bool present = HaveCard();
  if (present) Arm();
  if (present) TakeOver();
  Decide(now, reports, card_ >= 0);
  Publish(now, reports);
}

// The card's watchdog set to `timeout` from now (a new timeout and a feed, so that the
// whole of it is left), or stopped when that is 0: what a shutdown, a suspension, a
// waking and a handover leave the card with. The card's status.
uint32_t Guard::KeepArmedAt(Milliseconds timeout) {
  if (timeout.count() == 0) {
    const uint32_t status = WDG_Stop(card_);
    guardArmed_ = armedOnCard_ = status != MERLOX_STATUS_SUCCESS;
    return status;
  }
  double milliseconds = static_cast<double>(timeout.count());
  uint32_t status = WDG_SetTimeout(card_, &milliseconds);
  if (status == MERLOX_STATUS_SUCCESS) status = WDG_Pet(card_);
  if (status == MERLOX_STATUS_SUCCESS) lastKickMs_ = UnixMillisecondsNow();
  return status;
}

void Guard::LeaveForShutdown() {
  const Milliseconds timeout = config_.watchdog.shutdownTimeout;
  const uint32_t status = KeepArmedAt(timeout);
  Record(
      "shutdown", {{"timeout_ms", timeout.count()}, {"status", status}},
      timeout.count() == 0
          ? "Windows shuts down: the watchdog is disarmed (status " + std::to_string(status) + ")"
          : "Windows shuts down: the watchdog stays armed at " + DescribeDuration(timeout) +
                ", so that the card ends a shutdown that hangs (status " + std::to_string(status) +
                ")");
}

// The card stays armed at the upgrade timeout, fed now so that the next merloxd has
// all of it; a card that does not take it keeps counting the guard's own timeout from
// the last feed, which the next merloxd has to beat.
void Guard::LeaveForHandover() {
  const Milliseconds timeout = config_.watchdog.upgradeTimeout;
  const uint32_t status = KeepArmedAt(timeout);
  const int64_t now = merlox::common::UnixSecondsNow();
  if (status == MERLOX_STATUS_SUCCESS) {
    state_.handover = Handover{now, timeout.count() / 1000};
  }
  Record("handed_over", {{"timeout_ms", timeout.count()}, {"status", status}},
         status == MERLOX_STATUS_SUCCESS
             ? "handed over for an upgrade: the watchdog stays armed at " +
                   DescribeDuration(timeout) +
                   ", fed now; the next merloxd takes it over, or the card resets the host by " +
                   Clock24(now * 1000 + timeout.count())
             : "handing over for an upgrade: the card did not take the upgrade timeout (" +
                   std::string(MERLOX_StatusText(status)) +
                   "); it stays armed at the guard's own timeout from its last feed");
}

// The first start after a handover: the card is the guard's from its first arming
// (a new timeout and a start, which restart the card's count). A dry run arms nothing,
// and would leave the card to reset the host: it disarms it instead.
void Guard::TakeOver() {
  if (!handedOver_ || card_ < 0) return;
  const int64_t since = merlox::common::UnixSecondsNow() - handedOver_->at;
  handedOver_.reset();
  const std::string after = std::to_string(since) + " s after it was handed over";
  if (config_.watchdog.dryRun) {
    const uint32_t status = WDG_Stop(card_);
    Record("took_over", {{"seconds", since}, {"dry_run", true}, {"status", status}},
           "a dry run arms no card: the watchdog left armed for an upgrade is disarmed, " + after +
               " (status " + std::to_string(status) + ")");
    return;
  }
  Record("took_over", {{"seconds", since}, {"dry_run", false}, {"armed", guardArmed_}},
         "took over the card " + after);
}

// The first thing a stop does, before anything that could wait.
void Guard::Disarm() {
  bool shuttingDown = false;
  bool handingOver = false;
  {
    merlox::common::MutexLock lock(mutex_);
    shuttingDown = shared_.shuttingDown;
    handingOver = shared_.handingOver;
  }
  // Once acted, the card stays armed: the machine is not vouched for.
  if (!guardArmed_ || acted_ || card_ < 0) return;
  if (shuttingDown) {
    LeaveForShutdown();
  } else if (handingOver) {
    LeaveForHandover();
  } else if (config_.watchdog.stopDisarms) {
    const uint32_t status = WDG_Stop(card_);
    guardArmed_ = status != MERLOX_STATUS_SUCCESS;
    armedOnCard_ = guardArmed_;
  }
}

void Guard::End() {
  policy_->Stop();
  Disarm();
  // Only now the checks and the repair: their commands are killed, not waited for.
  commands_.Abandon();
  runner_->Abandon(kCheckPatience);
  repair_.Join();
  notifier_.Stop(kNoticePatience);
  state_.armed = guardArmed_;
  state_.cleanStop = true;
  SaveState();
  Record("stopped", {{"armed", guardArmed_}},
         std::string("stopped cleanly; ") +
             (guardArmed_ ? "the watchdog stays armed: the card resets the host unless it is fed"
                          : "the watchdog is disarmed"));
  recorder_.Stop(kRecordPatience);
}

int Guard::Run() {
  if (!Begin()) return 1;
  runner_->Start();
  // The checks' threads started before: they keep the ordinary priority.
  const std::string priority = RaiseThreadPriority();
  if (!priority.empty()) Record("priority", {{"problem", priority}}, priority);
  TimePoint next = Clock::now();
  // Held but during a step, which talks to the card and must never wait on a reader
  // of the status: the lock and unlock are explicit, which the analysis follows.
  mutex_.lock();
  while (!shared_.stopping) {
    mutex_.unlock();
    scheduled_ = next;
    Step(Clock::now());
    mutex_.lock();
    next += config_.watchdog.interval;
    // After a stall the beat starts again from now rather than feeding in a burst.
    if (next < Clock::now()) next = Clock::now() + config_.watchdog.interval;
    // Rounded up, so that the wait ends at the beat, not just before it.
    // A suspension cannot wait for the beat: the machine sleeps within seconds.
    while (!shared_.stopping && !shared_.suspendAsked && Clock::now() < next) {
      wake_.WaitFor(mutex_, std::chrono::ceil<Milliseconds>(next - Clock::now()));
    }
  }
  mutex_.unlock();
  End();
  return 0;
}

}  // namespace merloxd
