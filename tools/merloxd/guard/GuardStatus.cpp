/*
 * Turns a GuardStatus into the JSON form of the status. Times become ISO text at seconds
 * precision, or null when absent, and the card's serial becomes fixed-width hex. Each check, the
 * action taken, the notices and the lateness figures become nested objects. Unserved adds up how
 * long something went unserved across separate spells, which the status reports as unavailable_ms.
 */
#include "guard/GuardStatus.h"

#include "Clock.h"

namespace merloxd {
namespace {

// An absent time becomes JSON null rather than a made-up date, so readers can tell "never" from a
// real moment.
nlohmann::json Time(const std::optional<int64_t>& milliseconds) {
  if (!milliseconds) return nullptr;
  return merlox::common::IsoTime(*milliseconds, merlox::common::IsoPrecision::kSeconds);
}

// The state file keeps seconds.
nlohmann::json SecondsTime(int64_t seconds) {
  // Scaled to milliseconds for IsoTime: 90 seconds are passed as 90000.
  return merlox::common::IsoTime(seconds * 1000, merlox::common::IsoPrecision::kSeconds);
}

nlohmann::json SerialJson(const std::optional<uint64_t>& serial) {
  if (!serial) return nullptr;
  return SerialText(*serial);
}

}  // namespace

// Only the first unserved mark sets since, so repeated marks do not move the start. A served mark
// closes the spell: unserved at 10 s and served at 13 s adds 3000 ms to over. Marks that change
// nothing are ignored.
void Unserved::Mark(bool unserved, TimePoint now) {
  if (unserved && !since) since = now;
  if (!unserved && since) {
    over += std::chrono::duration_cast<Milliseconds>(now - *since);
    since.reset();
  }
}

// Counts a spell still open up to now without closing it, so asking never changes the state.
Milliseconds Unserved::Total(TimePoint now) const {
  return over + (since ? std::chrono::duration_cast<Milliseconds>(now - *since) : Milliseconds(0));
}

std::string SerialText(uint64_t serial) {
  char text[32];
  // Always 16 upper-case digits, zero-padded: 255 gives "0x00000000000000FF", 18 characters, well
  // within the 32-byte buffer.
  std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(serial));
  return text;
}

nlohmann::json StatusJson(const GuardStatus& status) {
  nlohmann::json checks = nlohmann::json::array();
  for (const CheckStatus& check : status.checks) {
    checks.push_back({{"name", check.name},
                      {"type", check.type},
                      {"on_failure", check.acts ? "act" : "alert"},
                      {"healthy", check.healthy},
                      {"state", check.state},
                      {"failing_since", Time(check.failingSince)},
                      {"failures", check.failures},
                      {"detail", check.detail}});
  }
  // Stays null while the guard has not acted.
  nlohmann::json acted = nullptr;
  if (status.acted) {
    acted = {{"action", status.acted->action},
             {"why", status.acted->why},
             {"at", Time(status.acted->at)}};
  }
  // Each "available" is derived from its problem text being empty. The lifetime counts take
  // SecondsTime because they are kept in seconds.
  return {{"card", status.card},
          {"card_number", status.cardNumber},
          {"serial", SerialJson(status.serial)},
          {"card_present", status.cardPresent},
          {"armed", status.armed},
          {"feeding", status.feeding},
          {"reset_deadline", Time(status.resetDeadline)},
          {"acted", acted},
          {"watchdog_tampered", status.tampered},
          {"watchdog_ran_out", status.ranOut},
          {"simulated_resets", status.simulatedResets},
          {"records_dropped", status.recordsDropped},
          {"notices",
           {{"sent", status.notices.sent},
            {"failed", status.notices.failed},
            {"dropped", status.notices.dropped}}},
          {"control_channel",
           {{"available", status.controlProblem.empty()}, {"problem", status.controlProblem}}},
          {"monitoring_endpoint",
           {{"available", status.monitoringProblem.empty()},
            {"problem", status.monitoringProblem},
            {"unavailable_ms", status.monitoringUnserved.count()}}},
          {"dry_run", status.dryRun},
          {"timeout_ms", status.timeout.count()},
          {"interval_ms", status.interval.count()},
          {"feeds", status.feeds},
          {"last_feed", Time(status.lastFeed)},
          {"feed_lateness_ms",
           {{"samples", status.lateness.samples},
            {"p50", status.lateness.p50},
            {"p99", status.lateness.p99},
            {"max", status.lateness.max},
            {"last", status.lateness.last},
            {"worst", status.lateness.worst}}},
          {"paused", status.paused},
          {"paused_until", Time(status.pausedUntil)},
          {"pause_reason", status.pauseReason},
          {"safe_mode", status.safeMode},
          {"previous_run_clean", status.previousRunClean},
          {"decision", status.decision},
          {"actions", status.actions},
          {"lifetime", LifetimeJson(status.lifetime, SecondsTime)},
          {"checks", checks}};
}

}  // namespace merloxd
