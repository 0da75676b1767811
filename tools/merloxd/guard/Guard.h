// The guard itself: finds the card, arms it, and every interval asks the policy
// whether to feed, repair or act, and does it. Everything it decides goes to the
// recorder (log, journal, Event Log, state file), which writes on a thread of its
// own: the feeding thread never waits on storage.
//
// The card is the guard's, and it checks: every step reads the watchdog's state back
// from the card, and a watchdog found stopped by someone else is armed again at once
// and reported. A card that comes back is armed again; after the guard acted with a
// reset it is armed and left unfed, so that the reset still happens.
//
// Stopping never waits on a check or the repair: the card is disarmed (or set to its
// shutdown timeout, or left armed as configured) first, and only then are running
// checks and the repair killed and their threads ended.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "guard/CheckRunner.h"
#include "guard/Drill.h"
#include "records/StateFile.h"
#include "config/GuardConfig.h"
#include "guard/GuardPolicy.h"
#include "guard/GuardStatus.h"
#include "guard/Heartbeats.h"
#include "guard/LatenessRecord.h"
#include "records/RecordBudget.h"
#include "records/Recorder.h"
#include "notify/Notifier.h"
#include "Threads.h"
#include "platform/Probes.h"

namespace merloxd {

class Guard {
 public:
  Guard(GuardConfig config, std::string stateDir, std::ostream& log);
  ~Guard();

  // Guards until Stop. Returns 0 after a clean stop; 1 when it could not start (the
  // state directory cannot be made).
  int Run();
  // From any thread: the run ends at once, cleanly.
  void Stop();
  // From any thread, when Windows shuts down: the run ends, and the card stays armed
  // with the shutdown timeout (or is disarmed when that is 0), so that a shutdown
  // that hangs is still ended by the card.
  void StopForShutdown();
  // From any thread (merloxd install over a running service, through the control
  // channel): the run ends as a stop does, but the card stays armed at
  // upgrade_timeout, fed as the run ends, for the next merloxd (a new version) to take
  // over within that time: an upgrade never leaves the machine unguarded, and never
  // races the guard's own timeout. "" or why it is refused: a guard that has acted
  // keeps the card as it left it (a new version must not feed away a reset the guard
  // decided), and one that is stopping already has nothing to hand over.
  std::string HandOver();
  // Feed whatever the checks say until the pause ends, or until Resume. After the
  // guard acted with a reset, a pause takes that back: an operator stepped in. ""
  // or why the pause is refused (a restart of Windows was asked for already).
  std::string Pause(Milliseconds duration, const std::string& reason);
  void Resume();
  // From any thread (the service's handler), before the machine suspends or
  // hibernates: the guard disarms the card, or sets it to sleep_timeout, at once, and
  // then neither feeds nor judges until Woken. Waits for that at most `patience`;
  // false when it was not done in time (the card was not there to answer, or the
  // guard is stopping).
  bool Suspend(Milliseconds patience);
  // From any thread: the machine woke up. The guard arms the card again and judges
  // afresh: every check answers again before its failures count.
  void Woken();
  // From any thread: a configuration read and checked anew. What a running guard can
  // take it takes at its next step, without disarming: a new timeout (one request to
  // the card), interval, graces, repair, actions, and checks added, removed or changed
  // (a check whose settings did not change keeps what it said, its failure and since
  // when). "" when accepted, else why it is refused, and the guard goes on with what it
  // has: another card, dry_run, [http], [control], or the set of heartbeat checks need
  // a restart.
  std::string Reload(GuardConfig next);
  // From any thread: reads the guard's configuration file again, checks it as a start
  // would, and Reloads it; "" or why it is refused (recorded either way).
  std::string ReloadFromFile();
  // What else a configuration must pass before the guard takes it (on Windows: that
  // only administrators can change what it runs); "" or why not. Set before Run.
  using OrdersCheck = std::function<std::string(const GuardConfig&)>;
  void SetOrdersCheck(OrdersCheck check) { ordersCheck_ = std::move(check); }
  // The cards are simulated (a rehearsal): a watchdog that ran out after the guard
  // acted and says it reset the simulated host did what it was meant to, and is
  // recorded so, never as a card that failed to reset. Set before Run.
  void SetRehearsal(bool simulated) { rehearsal_ = simulated; }
  // From any thread: how the guard stood after its last step, and whether it is paused now.
  GuardStatus Status();
  // Told of everything the guard records, as the journal is (the Windows service
  // passes it on to the Event Log). Set before Run; called on the recording thread.
  using Observer = Recorder::Observer;
  void SetObserver(Observer observer);
  // From any thread: "" once the control channel serves, else why it does not. The
  // status shows it; a change is recorded (and reaches the Event Log).
  void SetControlProblem(const std::string& problem);
  // The same for the name earlier versions' clients use (Windows), which the guard
  // serves beside its own: only recorded, since every client of this version reaches
  // the guard by its own name.
  void SetEarlierControlProblem(const std::string& problem);
  // The same for the monitoring endpoint ([http] listen); the status also says how long
  // it went unserved.
  void SetMonitoringProblem(const std::string& problem);
  // What applications ping through the control channel; the heartbeat checks read it.
  Heartbeats& heartbeats() { return heartbeats_; }
  const GuardConfig& config() const { return config_; }

 private:
  // What the other threads ask of the feeding thread, and what they read of it.
  struct Shared {
    bool stopping = false;
    bool shuttingDown = false;
    bool handingOver = false;
    std::optional<TimePoint> pausedUntil;
    std::string pauseReason;
    bool repairEnded = false;
    std::optional<int64_t> rebootRequested;  // when, milliseconds since 1970
    GuardStatus published;
    LatenessRecord lateness;
    std::string controlProblem;
    std::string earlierControlProblem;
    std::string monitoringProblem;
    Unserved monitoringUnserved;
    bool suspendAsked = false;
    bool wakeAsked = false;
    uint64_t suspensions = 0;             // done by the feeding thread
    std::optional<GuardConfig> reloaded;  // accepted, for the next step
  };

  bool Begin();
  void Step(TimePoint now);
  bool Asleep(TimePoint now);
  void ChangeDryRun(bool begins);
  void ApplyReload();
  std::vector<CheckRunner::Entry> CheckEntries();
  void GoToSleep();
  void WakeUp(TimePoint now);
  void Decide(TimePoint now, const std::vector<CheckReport>& reports, bool cardPresent);
  void Publish(TimePoint now, const std::vector<CheckReport>& reports);
  bool HaveCard();
  void Arm();
  void Keep(bool feed);
  bool ReadBack();
  bool RanOut() const;
  void LoseCard(const std::string& what, uint32_t status);
  void Act(const Decision& decision, bool cardPresent);
  void PublishActed();
  void Reboot(const Decision& decision, bool cardPresent);
  void TakeBack();
  void StartRepair(const Decision& decision);
  void ReportChecks(const std::vector<CheckReport>& reports);
  void End();
  void Disarm();
  uint32_t KeepArmedAt(Milliseconds timeout);
  void LeaveForShutdown();
  void LeaveForHandover();
  void TakeOver();
  void Record(const std::string& event, nlohmann::json fields, const std::string& text);
  // Before the machine restarts: the `acting` notice gets at most notify_lead to leave.
  void WaitForActingNotice();
  // An action taken, in the counts that outlive the run.
  void CountForLifetime(const char* action, const Decision& decision);
  void RecordDrill(const Drill& drill);
  void SaveState();
  Milliseconds ArmedTimeout() const;
  std::string CardText() const;

  GuardConfig config_;
  const std::string configFile_;  // config_.file, for any thread
  OrdersCheck ordersCheck_;
  std::string stateDir_;
  std::ostream& log_;
  Recorder recorder_;
  Notifier notifier_;  // after the recorder: its failures are recorded
  Heartbeats heartbeats_;
  // What the heartbeat clients may make the guard record (their triggers).
  RecordBudget clientRecords_;
  CommandStop commands_;
  std::unique_ptr<CheckRunner> runner_;
  std::unique_ptr<GuardPolicy> policy_;

  // The feeding thread's own.
  GuardState state_;
  bool safeMode_ = false;
  int32_t card_ = -1;         // the card's number while it is there
  bool guardArmed_ = false;   // the guard armed the card and has not disarmed it
  bool armedOnCard_ = false;  // the watchdog runs, as last read back from the card
  bool missingReported_ = false;
  bool asleep_ = false;  // between a suspension and the machine's waking
  std::optional<ActedStatus> acted_;
  std::string lastWhy_;
  Verdict lastVerdict_ = Verdict::kFeed;
  // Each check's, as last recorded; none before its first answer.
  std::map<std::string, std::optional<Health>> lastHealth_;
  int64_t lastStateSave_ = 0;
  uint64_t feeds_ = 0;
  uint64_t tampered_ = 0;
  uint64_t ranOut_ = 0;  // the watchdog ran out after the guard acted, and the host still ran
  uint64_t simulatedResets_ = 0;  // ... and the simulated card reset the simulated host
  bool rehearsal_ = false;
  std::optional<int64_t> lastFeedMs_;
  std::optional<int64_t> lastKickMs_;  // the last feed or arming: the card counts from it
  TimePoint scheduled_{};              // when the current step was due
  std::optional<uint64_t> serial_;
  bool previousRunClean_ = true;
  // The card the previous merloxd handed over, until this one has taken it.
  std::optional<Handover> handedOver_;
  std::map<std::string, uint64_t> actions_;
  merlox::common::Thread repair_;

  // Guards shared_ only, never held across a request to the card or a write. Lock
  // order: a leaf; nothing else is locked while it is held.
  merlox::common::Mutex mutex_;
  merlox::common::Condition wake_;
  Shared shared_ MERLOX_GUARDED_BY(mutex_);
};

}  // namespace merloxd
