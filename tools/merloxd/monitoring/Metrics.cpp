/*
 * Renders the guard's status and the cards' readings as Prometheus metrics text. MetricsText
 * passes one Exposition through a writer for each group: cards, watchdog, checks, the guard
 * itself, feed lateness and build info. Each writer names a family with its type and help text and
 * then adds its labelled samples, so a family's samples always come right after its Family call. A
 * card that is down appears only in merlox_up and merlox_card_info. Values the guard may not have
 * yet, such as a last feed, a deadline, lateness or an action, leave their family out, while
 * counters over a fixed set of labels are written even at 0.
 */
#include "monitoring/Metrics.h"

#include <algorithm>
#include <cstdio>

#include "monitoring/Exposition.h"
#include "merlox.h"

namespace merloxd {
namespace {

using Type = Exposition::Type;

// Two levels are needed so the argument is expanded before # turns it into text:
// MERLOXD_NUMBER(__GNUC__) gives the compiler's number as a string, where MERLOXD_TEXT(__GNUC__)
// alone would give the macro's name.
#define MERLOXD_TEXT(x) #x
#define MERLOXD_NUMBER(x) MERLOXD_TEXT(x)

// What merloxd_build_info says of the build, as exporters say it of theirs.
#if defined(_WIN32)
constexpr const char* kOs = "windows";
#elif defined(__linux__)
// Each of kOs, kArch and kCompiler falls back to "unknown" when no branch matches, so the
// build_info labels are never empty.
constexpr const char* kOs = "linux";
#else
constexpr const char* kOs = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif
#if defined(__clang__)
// String literals placed next to each other are joined at compile time, so kCompiler is one
// constant such as "clang <major>.<minor>.<patch>".
constexpr const char* kCompiler = "clang " MERLOXD_NUMBER(__clang_major__) "." MERLOXD_NUMBER(
    __clang_minor__) "." MERLOXD_NUMBER(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr const char* kCompiler = "gcc " MERLOXD_NUMBER(__GNUC__) "." MERLOXD_NUMBER(
    __GNUC_MINOR__) "." MERLOXD_NUMBER(__GNUC_PATCHLEVEL__);
#else
constexpr const char* kCompiler = "unknown";
#endif

// The actions the guard can take, shown at 0 before it took any, so that an alert
// on their increase has a series to look at from the start.
constexpr const char* kActions[] = {"repair", "reset", "reboot"};

// Formats a USB product ID for the card_info label as 0x and at least four upper-case hex digits:
// 0x12 becomes "0x0012" and 0x1A2B becomes "0x1A2B".
std::string Hex16(uint32_t value) {
  char text[16];
  // The 16 bytes hold "0x", the eight hex digits of any uint32_t and the terminator, so snprintf
  // never truncates here.
  std::snprintf(text, sizeof(text), "0x%04X", value);
  return text;
}

// One sample per card that is up, from what its reading holds.
template <class Value>
void PerCard(Exposition& out, const std::vector<CardReading>& cards, Value value) {
  // A card that is down contributes no sample, so its family shows no stale or zero reading for
  // it.
  for (const CardReading& card : cards) {
    if (card.up) out.Sample({{"card", card.label}}, value(card));
  }
}

// One sample per channel of every card that is up.
template <class Value>
void PerChannel(Exposition& out, const std::vector<CardReading>& cards, unsigned channels,
                Value value) {
  // value is called with the card and a channel index in [0, channels), so the caller's count must
  // not exceed the size of the array it reads.
  for (const CardReading& card : cards) {
    if (!card.up) continue;
    for (unsigned channel = 0; channel < channels; ++channel) {
      // Channels are labelled from "0": the analog families get "0" to "3" and the digital ones
      // "0" to "7".
      out.Sample({{"card", card.label}, {"channel", std::to_string(channel)}},
                 value(card, channel));
    }
  }
}

void CardFamilies(Exposition& out, const std::vector<CardReading>& cards) {
  out.Family("merlox_up", Type::kGauge, "1 if the last read of the card succeeded, else 0.");
  // Unlike PerCard, this writes every card, down ones included, so merlox_up is 0 for them rather
  // than missing.
  for (const CardReading& card : cards) out.Sample({{"card", card.label}}, card.up ? 1 : 0);
  // Also written for every card, so a card that is down still shows its number and product ID.
  out.Family("merlox_card_info", Type::kGauge,
             "Always 1: the card's number (the last it had) and USB product ID.");
  for (const CardReading& card : cards) {
    out.Sample({{"card", card.label},
                {"number", std::to_string(card.number)},
                {"product", Hex16(card.productId)}},
               1);
  }
  out.Family("merlox_temperature_celsius", Type::kGauge, "The card's temperature sensor.");
  PerCard(out, cards, [](const CardReading& card) { return card.temperature; });
  out.Family("merlox_humidity_ratio", Type::kGauge,
             "The card's relative humidity sensor, 0 to 1 (not clamped: the sensor may read "
             "slightly outside).");
  // The reading is a percentage: 45.5 becomes 0.455.
  PerCard(out, cards, [](const CardReading& card) { return card.humidity / 100.0; });
  out.Family("merlox_analog_input_volts", Type::kGauge,
             "Analog input in volts: count x 1.25 / 32767 (1.25 V at count 32767).");
  // card.analog holds millivolts, which the deprecated family writes unchanged, so dividing by
  // 1000 gives volts: 1250 becomes 1.25.
  PerChannel(out, cards, 4,
             [](const CardReading& card, unsigned c) { return card.analog[c] / 1000.0; });
  out.Family("merlox_analog_input", Type::kGauge,
             "Deprecated, removed in 1.2: merlox_analog_input_volts says the same in volts. "
             "Analog input in millivolts: count x 1.25 / 32.767 (1250 mV at count 32767).");
  PerChannel(out, cards, 4, [](const CardReading& card, unsigned c) { return card.analog[c]; });
  out.Family("merlox_digital_input", Type::kGauge, "Digital input state, 0 or 1.");
  // Channel c is bit c of the input mask: with inputs 0b101, channels 0 and 2 read 1 and the rest
  // read 0.
  PerChannel(out, cards, 8,
             [](const CardReading& card, unsigned c) { return (card.inputs >> c) & 1; });
  out.Family("merlox_digital_output", Type::kGauge, "Digital output state as read back, 0 or 1.");
  PerChannel(out, cards, 8,
             [](const CardReading& card, unsigned c) { return (card.outputs >> c) & 1; });
}

// Seconds since 1970, as Prometheus writes a moment.
double Seconds(int64_t unixMilliseconds) { return static_cast<double>(unixMilliseconds) / 1000.0; }

void WatchdogFamilies(Exposition& out, const GuardStatus& guard) {
  // Every watchdog sample carries this one card label, built from the guard's serial and card
  // number.
  const Labels card = {{"card", CardLabel(guard.serial, guard.cardNumber)}};
  out.Family("merlox_watchdog_armed", Type::kGauge,
             "1 while the card's watchdog runs, as read back from the card at the guard's last "
             "step; 0 once the card reports it stopped, whoever stopped it.");
  out.Sample(card, guard.armed ? 1 : 0);
  out.Family("merlox_watchdog_timeout_seconds", Type::kGauge,
             "The watchdog timeout the guard arms the card with.");
  // timeout counts milliseconds: 30000 becomes 30 seconds.
  out.Sample(card, static_cast<double>(guard.timeout.count()) / 1000.0);
  out.Family("merlox_watchdog_feeds_total", Type::kCounter,
             "Feeds of the watchdog since the guard started.");
  out.Sample(card, static_cast<double>(guard.feeds));
  // Before the first feed there is no timestamp family at all, not a 0 that would read as the
  // epoch.
  if (guard.lastFeed) {
    out.Family("merlox_watchdog_last_feed_timestamp_seconds", Type::kGauge,
               "When the guard last fed the watchdog, seconds since 1970.");
    out.Sample(card, Seconds(*guard.lastFeed));
  }
  // A deadline of a watchdog that no longer runs would promise a reset that will not
  // come: there is none then.
  if (guard.armed && guard.resetDeadline) {
    // Written only when both armed and resetDeadline hold; either alone leaves the family out.
    out.Family("merlox_watchdog_reset_deadline_timestamp_seconds", Type::kGauge,
               "While the watchdog runs: when the card resets the host unless it is fed "
               "again, seconds since 1970.");
    out.Sample(card, Seconds(*guard.resetDeadline));
  }
  out.Family("merlox_watchdog_tampered_total", Type::kCounter,
             "Times the guard found the watchdog stopped or changed by another program since "
             "it started.");
  out.Sample(card, static_cast<double>(guard.tampered));
  out.Family("merlox_watchdog_ran_out_total", Type::kCounter,
             "Times the watchdog ran out after the guard acted while this host still ran: the "
             "card did not reset it.");
  out.Sample(card, static_cast<double>(guard.ranOut));
  out.Family("merlox_watchdog_simulated_resets_total", Type::kCounter,
             "In a rehearsal with simulated cards: times the watchdog ran out after the guard "
             "acted and the simulated card reset the simulated host, as it was meant to.");
  out.Sample(card, static_cast<double>(guard.simulatedResets));
}

// What a check says now, one of "healthy", "failing", "unknown". A check that cannot
// say (not checked yet, its card not there) is neither healthy nor failing, whatever
// else it holds.
bool Unknown(const CheckStatus& check) { return check.state == "unknown"; }
// A check whose state is "unknown" counts as not healthy even when its healthy flag is set, so
// healthy and unknown are never both 1 for the same check.
bool Healthy(const CheckStatus& check) { return !Unknown(check) && check.healthy; }

// nowMs is the caller's time in milliseconds since 1970, used only to measure how long checks have
// failed.
void CheckFamilies(Exposition& out, const GuardStatus& guard, int64_t nowMs) {
  out.Family("merlox_guard_check_healthy", Type::kGauge,
             "1 if the check's last result was healthy; 0 while failing or unknown.");
  for (const CheckStatus& check : guard.checks) {
    out.Sample({{"check", check.name}}, Healthy(check) ? 1 : 0);
  }
  out.Family("merlox_guard_check_acts", Type::kGauge,
             "1 if a failure of the check past its grace is repaired and acted on "
             "(on_failure = \"act\"); 0 if it is only reported (\"alert\").");
  for (const CheckStatus& check : guard.checks) {
    out.Sample({{"check", check.name}}, check.acts ? 1 : 0);
  }
  out.Family("merlox_guard_check_unknown", Type::kGauge,
             "1 while the check cannot say (not checked yet, or its card is not there): neither "
             "healthy nor failing.");
  for (const CheckStatus& check : guard.checks) {
    out.Sample({{"check", check.name}}, Unknown(check) ? 1 : 0);
  }
  out.Family("merlox_guard_check_failing_seconds", Type::kGauge,
             "How long the check has been failing without a break; 0 while healthy or unknown.");
  for (const CheckStatus& check : guard.checks) {
    // A healthy or unknown check, or a failing one with no failingSince, gets since = nowMs and so
    // shows 0. With failingSince 1000 and nowMs 4500 it shows 3.5 seconds.
    const int64_t since =
        Healthy(check) || Unknown(check) ? nowMs : check.failingSince.value_or(nowMs);
    // The max keeps the value from going negative when failingSince is later than nowMs.
    out.Sample({{"check", check.name}},
               static_cast<double>(std::max<int64_t>(nowMs - since, 0)) / 1000.0);
  }
  out.Family("merlox_guard_check_failures_total", Type::kCounter,
             "Failed results of the check since the guard started.");
  for (const CheckStatus& check : guard.checks) {
    out.Sample({{"check", check.name}}, static_cast<double>(check.failures));
  }
}

// How late the feeds come against their beat, and how late one may come: the card
// resets the host at timeout after a feed, and the next is due interval after it.
void LatenessFamilies(Exposition& out, const GuardStatus& guard) {
  // The lateness values appear only after at least one feed has been measured, so a 0 is never
  // shown before anything was measured; the limit below is written in every case.
  if (guard.lateness.samples > 0) {
    out.Family("merlox_guard_feed_lateness_seconds", Type::kGauge,
               "How late the latest feed came after its beat.");
    // last and worst are divided by 1000 like the millisecond values elsewhere, giving seconds.
    out.Sample(guard.lateness.last / 1000.0);
    out.Family("merlox_guard_feed_lateness_max_seconds", Type::kGauge,
               "The worst lateness of a feed after its beat since the guard started.");
    out.Sample(guard.lateness.worst / 1000.0);
  }
  out.Family("merlox_guard_feed_lateness_limit_seconds", Type::kGauge,
             "How late a feed may come after its beat before the card's timeout: the timeout "
             "less the interval.");
  // With a timeout of 60000 ms and an interval of 15000 ms, a feed may come 45 seconds after its
  // beat.
  out.Sample(static_cast<double>((guard.timeout - guard.interval).count()) / 1000.0);
}

// One constant sample whose labels carry the build facts, so a query can join on it.
void BuildInfo(Exposition& out) {
  out.Family("merloxd_build_info", Type::kGauge,
             "Always 1: the version of merloxd, the system and processor it is built for, and "
             "its compiler.");
  out.Sample(
      {{"version", MERLOX_VERSION_STRING}, {"os", kOs}, {"arch", kArch}, {"compiler", kCompiler}},
      1);
}

// What the guard did over every run on this machine, from its state file: a reset
// ends the run that took it, so the per-run counts never show one.
void LifetimeFamilies(Exposition& out, const Lifetime& lifetime) {
  // Both families keyed by action and check appear only when the state file records at least one
  // action; the other lifetime families are always written.
  if (!lifetime.actions.empty()) {
    out.Family("merlox_guard_lifetime_actions_total", Type::kCounter,
               "Resets and restarts of Windows the guard took on this machine, over every run, "
               "by the check it acted on.");
    for (const auto& [key, count] : lifetime.actions) {
      // The key is an (action, check) pair, giving one series for each combination; count.times is
      // its total.
      out.Sample({{"action", key.first}, {"check", key.second}}, static_cast<double>(count.times));
    }
    out.Family("merlox_guard_last_action_timestamp_seconds", Type::kGauge,
               "When the guard last took this action for this check, over every run, seconds "
               "since 1970.");
    for (const auto& [key, count] : lifetime.actions) {
      // count.last is written as it is stored, not passed through Seconds as the per-run
      // timestamps are.
      out.Sample({{"action", key.first}, {"check", key.second}}, static_cast<double>(count.last));
    }
  }
  out.Family("merlox_guard_lifetime_safe_mode_entries_total", Type::kCounter,
             "Runs of the guard on this machine that began in safe mode after a boot loop.");
  out.Sample(static_cast<double>(lifetime.safeModeEntries));
  out.Family("merlox_guard_lifetime_drills_total", Type::kCounter,
             "Fire drills on this machine, by result: passed (the card reset the host at its "
             "timeout) or failed.");
  // Both results are always written, a 0 included, so each series exists before any drill.
  out.Sample({{"result", "passed"}}, static_cast<double>(lifetime.drillsPassed));
  out.Sample({{"result", "failed"}}, static_cast<double>(lifetime.drillsFailed));
  // Written as it is stored, like count.last above, and only once a drill has passed.
  if (lifetime.lastDrillPassed) {
    out.Family("merlox_guard_last_drill_timestamp_seconds", Type::kGauge,
               "When the last fire drill that passed began, seconds since 1970.");
    out.Sample(static_cast<double>(*lifetime.lastDrillPassed));
  }
  out.Family("merlox_guard_lifetime_tampered_total", Type::kCounter,
             "Times the guard found the watchdog stopped or changed by another program, over "
             "every run on this machine.");
  out.Sample(static_cast<double>(lifetime.tamperings));
}

// What became of the notices, one count per notice an event went to: a notice that
// fails or is dropped is an alert that never arrived.
void NoticeFamilies(Exposition& out, const NoticeCounts& notices) {
  // Each of the three notice counters is a single sample without labels.
  out.Family("merlox_guard_notices_sent_total", Type::kCounter,
             "Notices sent to their command or webhook since the guard started.");
  out.Sample(static_cast<double>(notices.sent));
  out.Family("merlox_guard_notices_failed_total", Type::kCounter,
             "Notices not sent after their retries since the guard started (each journalled as "
             "notice_failed).");
  out.Sample(static_cast<double>(notices.failed));
  out.Family("merlox_guard_notices_dropped_total", Type::kCounter,
             "Notices dropped unsent since the guard started: more came than its queue of 64 "
             "could hold.");
  out.Sample(static_cast<double>(notices.dropped));
}

void GuardFamilies(Exposition& out, const GuardStatus& guard) {
  out.Family("merlox_guard_feeding", Type::kGauge,
             "1 while the guard feeds the watchdog at every step; 0 before it is armed, in a "
             "dry run, and once it has acted.");
  out.Sample(guard.feeding ? 1 : 0);
  out.Family("merlox_guard_paused", Type::kGauge,
             "1 while the guard is paused: it feeds whatever the checks say.");
  out.Sample(guard.paused ? 1 : 0);
  out.Family("merlox_guard_safe_mode", Type::kGauge,
             "1 while the guard is in safe mode after a boot loop: it acts on nothing.");
  out.Sample(guard.safeMode ? 1 : 0);
  out.Family("merlox_guard_acted", Type::kGauge,
             "1 once the guard acted in this run (reset or reboot).");
  out.Sample(guard.acted ? 1 : 0);
  // acted holds the action and its time only once the guard acted; the action name becomes a label
  // on its timestamp.
  if (guard.acted) {
    out.Family("merlox_guard_acted_timestamp_seconds", Type::kGauge,
               "When the guard acted in this run, seconds since 1970.");
    out.Sample({{"action", guard.acted->action}}, Seconds(guard.acted->at));
  }
  out.Family("merlox_guard_actions_total", Type::kCounter,
             "Actions the guard took since it started: repair, reset, reboot.");
  // Always exactly these three series, 0 for an action not in guard.actions; any other key in that
  // map is not written here.
  for (const char* action : kActions) {
    const auto taken = guard.actions.find(action);
    out.Sample({{"action", action}},
               taken == guard.actions.end() ? 0.0 : static_cast<double>(taken->second));
  }
  out.Family("merlox_guard_last_run_clean", Type::kGauge,
             "1 if the guard's previous run stopped cleanly (or there was none).");
  out.Sample(guard.previousRunClean ? 1 : 0);
  out.Family("merlox_guard_records_dropped_total", Type::kCounter,
             "Journal and log entries dropped because storage stalled, since the guard started.");
  out.Sample(static_cast<double>(guard.recordsDropped));
  NoticeFamilies(out, guard.notices);
  out.Family("merlox_guard_control_channel_available", Type::kGauge,
             "1 while the guard serves its control channel; 0 while another program holds it.");
  // An empty controlProblem means the guard holds its control channel.
  out.Sample(guard.controlProblem.empty() ? 1 : 0);
  // Scraped, the endpoint serves: what it can say of its own trouble is how long it did
  // not. Whatever was scraped from its port in that time was not this guard.
  out.Family("merlox_guard_monitoring_unavailable_seconds_total", Type::kCounter,
             "Seconds of this run the guard could not serve its metrics and status page "
             "(another program held the [http] port); what answered there meanwhile was not "
             "the guard.");
  // Converts the duration, whatever its unit, to fractional seconds.
  out.Sample(std::chrono::duration<double>(guard.monitoringUnserved).count());
  LifetimeFamilies(out, guard.lifetime);
}

}  // namespace

// Families are added in this order: cards, watchdog, checks, the guard with its notices and
// lifetime, lateness, build info.
std::string MetricsText(const GuardStatus& guard, const std::vector<CardReading>& cards,
                        int64_t nowMs) {
  Exposition out;
  CardFamilies(out, cards);
  WatchdogFamilies(out, guard);
  CheckFamilies(out, guard, nowMs);
  GuardFamilies(out, guard);
  LatenessFamilies(out, guard);
  BuildInfo(out);
  return out.Text();
}

}  // namespace merloxd
