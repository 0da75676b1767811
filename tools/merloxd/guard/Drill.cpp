/*
 * Runs the fire drill and judges it. RunDrill locks the state directory, saves the drill with no
 * verdict, arms the card and starts the journal. Watch then polls the card until a simulated card
 * reports a reset or the timeout plus patience has passed. A real card that works resets the host
 * during Watch, so its verdict stays empty on the disk, and JudgeDrill decides it at the next
 * start from the boot time. A drill that could not arm the card, or that the host outlived, stores
 * its own failing verdict.
 */
#include "guard/Drill.h"

#include <chrono>
#include <filesystem>
#include <ostream>
#include <thread>

#include "Clock.h"
#include "guard/Checks.h"
#include "guard/WatchdogStatusByte.h"
#include "merlox.h"
#include "platform/DirectoryLock.h"
#include "records/Recorder.h"

namespace merloxd {
namespace {

constexpr uint64_t kJournalBytes = 1024 * 1024;
constexpr Milliseconds kRecordPatience{5000};
constexpr Milliseconds kPoll{200};
// A machine may restart a little before the card's timeout by the system's clock (a
// boot time is known to the second); after it, the restart includes the machine's own
// start: its firmware, its disks.
constexpr int64_t kEarlySeconds = 2;
constexpr int64_t kStartAllowanceSeconds = 600;

std::string Seconds(int64_t seconds) { return DescribeDuration(Milliseconds(seconds * 1000)); }

// Waits, with simulated cards, until the card says it reset the host; with real ones
// until the time is over, which a card that works never lets happen. The verdict the
// drill can give itself.
DrillVerdict Watch(int32_t card, const Drill& drill, const DrillSettings& settings) {
  // With the defaults of 30 s timeout and 60 s patience, the wait ends 90 s after this call.
  // drill.started was set just before arming, so `after` counts from the arming.
  const auto deadline = std::chrono::steady_clock::now() + settings.timeout + settings.patience;
  int32_t status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    // A failed read is skipped, not fatal. status keeps the last value read (0 if no read
    // succeeded), and its low byte is what the failure text shows in hex.
    if (WDG_ReadStatus(card, &status) != MERLOX_STATUS_SUCCESS) continue;
    // Only a simulated card can end the loop early. With a real card the host should reset before
    // the deadline, so reaching the deadline means it did not.
    if (settings.simulated && SimulatedHostReset(status)) {
      const int64_t after = merlox::common::UnixSecondsNow() - drill.started;
      return DrillVerdict{
          true, "the simulated card reset the host " + Seconds(after) + " after the last feed"};
    }
  }
  char byte[8];
  std::snprintf(byte, sizeof(byte), "0x%02X", static_cast<unsigned>(status & 0xFF));
  return DrillVerdict{false, "the host still ran " +
                                 DescribeDuration(settings.timeout + settings.patience) +
                                 " after the last feed, past the card's timeout of " +
                                 DescribeDuration(settings.timeout) +
                                 ": the card did not reset it (status byte " + byte + ")"};
}

}  // namespace

std::string DescribeDrill(const GuardConfig& config, const DrillSettings& settings) {
  return "merloxd drill arms " +
         std::string(config.watchdog.card.serial
                         ? "the guard's card"
                         : "card " + std::to_string(config.watchdog.card.number)) +
         " with a timeout of " + DescribeDuration(settings.timeout) +
         " and stops feeding it: the card resets this machine then, without shutting anything "
         "down. At its next start merloxd records whether the drill passed. Stop the guard "
         "first; run it again with --yes to go ahead.";
}

DrillVerdict JudgeDrill(const Drill& drill, int64_t bootTime) {
  // Negative when this system's boot time precedes the drill, i.e. the machine has run since
  // before the drill began.
  const int64_t after = bootTime - drill.started;
  const std::string timeout = Seconds(drill.timeoutSeconds);
  if (after < 0) return {false, "this machine has not restarted since the drill"};
  const std::string restarted = "the machine restarted " + Seconds(after) + " after the last feed";
  // With a 30 s timeout, a restart 28 s after the drill passes and one at 27 s is too early. At
  // the other end, 630 s passes and 631 s is too late.
  if (after < drill.timeoutSeconds - kEarlySeconds) {
    return {false, restarted + ", before the card's timeout of " + timeout +
                       ": something else restarted it"};
  }
  if (after > drill.timeoutSeconds + kStartAllowanceSeconds) {
    return {false, restarted + ", long after the card's timeout of " + timeout +
                       ": the card did not reset it"};
  }
  return {true, "the card reset the host: " + restarted + " (the card's timeout: " + timeout +
                    ", then the machine's own start)"};
}

int RunDrill(const GuardConfig& config, const std::string& stateDir, const DrillSettings& settings,
             std::ostream& out) {
  std::error_code ignored;
  std::filesystem::create_directories(stateDir, ignored);
  std::string problem;
  const std::unique_ptr<DirectoryLock> lock = LockDirectory(stateDir, &problem);
  // Returns 2: the state directory is held by another process, such as a running guard.
  if (!lock) {
    out << "merloxd: " << problem << "; stop the guard before the drill" << std::endl;
    return 2;
  }
  const std::string statePath = stateDir + "/state.json";
  GetNumCards();
  const int32_t card = LocateCard(config.watchdog.card);
  if (card < 0) {
    out << "merloxd: the drill needs the guard's card, and it is not there; "
        << settings.whenMissing << std::endl;
    return 1;
  }
  // The drill is on the disk before the card is armed: whatever happens next, the next
  // start knows the reset was meant.
  const int64_t now = merlox::common::UnixSecondsNow();
  const LoadedState previous = LoadState(statePath, now);
  GuardState state = previous.state.value_or(GuardState{});
  // Bad runs are carried over within the boot-loop window, or within one day (86,400,000 ms) when
  // no boot-loop guard is configured.
  state.badRuns = BadRunsWithin(previous.state, now,
                                config.bootLoop ? config.bootLoop->window : Milliseconds(86400000));
  state.started = now;
  state.lastFeed = now;
  state.armed = true;
  state.cleanStop = false;
  state.acted.reset();
  // Stored in whole seconds, truncated: a 5,500 ms timeout is saved as 5. The verdict stays empty
  // until Watch or the next start fills it.
  state.drill = Drill{now, settings.timeout.count() / 1000, std::nullopt};
  const std::string saved = SaveState(statePath, state);
  if (!saved.empty()) {
    out << "merloxd: the drill cannot be written to the state file, so it does not start: " << saved
        << std::endl;
    return 1;
  }
  double milliseconds = static_cast<double>(settings.timeout.count());
  uint32_t status = WDG_SetTimeout(card, &milliseconds);
  if (status == MERLOX_STATUS_SUCCESS) status = WDG_Start(card);
  Recorder recorder(out);
  recorder.CarryMilestones(state.milestones);
  recorder.Start(stateDir + "/journal.jsonl", kJournalBytes, statePath);
  // An arming failure becomes the drill's own verdict, with armed cleared. The next start then
  // records that failure instead of judging a reset that could never come.
  if (status != MERLOX_STATUS_SUCCESS) {
    state.armed = false;
    state.drill->verdict = DrillVerdict{
        false, "the card could not be armed: " + std::string(MERLOX_StatusText(status))};
    recorder.SaveState(state);
    recorder.Record("drill_failed", {{"why", state.drill->verdict->what}},
                    "fire drill failed: " + state.drill->verdict->what);
    recorder.Stop(kRecordPatience);
    return 1;
  }
  recorder.Record("drill_started", {{"timeout_ms", settings.timeout.count()}},
                  "fire drill: the card is armed with a timeout of " +
                      DescribeDuration(settings.timeout) +
                      " and no longer fed: it resets this machine at " +
                      merlox::common::IsoTime((now + settings.timeout.count() / 1000) * 1000,
                                              merlox::common::IsoPrecision::kSeconds) +
                      "; the next start records whether the drill passed");
  // Flushed before the wait, so the drill's start is on disk before the card can reset the host.
  recorder.Flush(kRecordPatience);
  const DrillVerdict verdict = Watch(card, *state.drill, settings);
  state.drill->verdict = verdict;
  if (!verdict.passed) {
    // A card that did not reset the host leaves it unguarded, not about to reset.
    WDG_Stop(card);
    state.armed = false;
    state.cleanStop = true;
  }
  // With a real card this is reached only on failure; with a simulated one, on either outcome. The
  // verdict is saved so the next start records it instead of judging the boot time.
  recorder.SaveState(state);
  recorder.Record(
      verdict.passed ? "drill_reset" : "drill_failed", {{"why", verdict.what}},
      std::string(verdict.passed ? "fire drill: " : "fire drill failed: ") + verdict.what);
  recorder.Stop(kRecordPatience);
  return verdict.passed ? 0 : 1;
}

}  // namespace merloxd
