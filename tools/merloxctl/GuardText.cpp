/*
 * Turns the guard's JSON status document, and the outcome of a pause, into the text merloxctl
 * prints. GuardStatusText assembles the status in a fixed order: card, what the guard did,
 * watchdog, feeding, host reset, feeds, decision, pause, trouble, actions, lifetime record, fire
 * drill, and then one line per check. Fields are read through At or Json::value with defaults, so
 * a missing field gives "never", a default or no line instead of an error. Times are shown by
 * When, which pairs each ISO stamp with its distance from the caller's current time, in
 * milliseconds since the Unix epoch.
 */
#include "GuardText.h"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "Durations.h"

namespace merloxctl {
namespace {

using merlox::common::DescribeDuration;
using merlox::common::DescribeRelative;

// A field of the document, or null when this guard does not send it: an older guard
// lacks the newer fields, and reading one must not fail.
const Json& At(const Json& object, const char* key) {
  // A static null gives the returned reference something to point at that outlives the call.
  static const Json kNothing;
  const auto found = object.find(key);
  return found == object.end() ? kNothing : *found;
}

std::string TextOf(const Json& value) {
  // Null reads as "never"; any other non-string is printed as JSON, so 42 becomes "42".
  return value.is_string() ? value.get<std::string>() : value.is_null() ? "never" : value.dump();
}

// "2026-12-13T10:35:33Z (1 min 56 s ago)".
std::string When(const Json& value, int64_t now) {
  // Stamps that are not strings, or that ParseIsoTime rejects, are printed as they are, so a null
  // stamp reads "never".
  if (!value.is_string()) return TextOf(value);
  const auto moment = ParseIsoTime(value.get<std::string>());
  if (!moment) return TextOf(value);
  return value.get<std::string>() + " (" + DescribeRelative(*moment, now) + ")";
}

// Times(1) is "once" and Times(3) is "3 times".
std::string Times(uint64_t count) { return count == 1 ? "once" : std::to_string(count) + " times"; }

// "1 failed result", "9 failed results".
std::string Counted(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string WatchdogLine(const Json& status) {
  std::string line = "watchdog: ";
  // A dry run is reported before the armed flag, whatever that flag says.
  line += status.value("dry_run", false) ? "dry run: never armed"
          : status.value("armed", false) ? "armed (as read back from the card)"
                                         : "NOT ARMED (as read back from the card)";
  return line + ", timeout " + DescribeDuration(status.value("timeout_ms", int64_t{0})) + "\n";
}

std::string FeedingLine(const Json& status) {
  std::string line = "feeding: ";
  // The branches run from most to least telling: feeding wins, then a guard that acted, then a dry
  // run, then a missing card, and only then a bare NO.
  if (status.value("feeding", false)) {
    line += status.value("paused", false) ? "yes, paused: whatever the checks say" : "yes";
  } else if (!At(status, "acted").is_null()) {
    line += "NO: the guard acted";
  } else if (status.value("dry_run", false)) {
    line += "no: dry run";
  } else if (!status.value("card_present", false)) {
    line += "NO: the card is not there";
  } else {
    line += "NO";
  }
  return line + "\n";
}

bool ResetComes(const Json& status) {
  // A reset is only announced when the card is armed and the guard sent a deadline as a string.
  return status.value("armed", false) && At(status, "reset_deadline").is_string();
}

std::string ResetLine(const Json& status, int64_t now) {
  if (!ResetComes(status)) return "host reset: none, the watchdog does not run\n";
  const std::string at = "host reset: at " + When(At(status, "reset_deadline"), now);
  return at +
         (status.value("feeding", false) ? " unless fed again\n" : ": NOTHING FEEDS THE CARD\n");
}

// After the guard acted: what it did, why and when, and what becomes of the host.
std::string ActedLine(const Json& status, int64_t now) {
  const Json& acted = At(status, "acted");
  if (acted.is_null()) return "";
  const std::string action = TextOf(At(acted, "action"));
  std::string line =
      "ACTED: " + action + " at " + When(At(acted, "at"), now) + ": " + TextOf(At(acted, "why"));
  // When the guard feeds again after acting, the line ends here and says nothing of a reset.
  if (status.value("feeding", false)) return line + "; it feeds the card again while paused\n";
  line += "; feeding stopped";
  if (action == "reboot") line += ", Windows asked to restart";
  if (ResetComes(status)) {
    return line + ", the card resets the host at " + When(At(status, "reset_deadline"), now) + "\n";
  }
  return line + ", the card's watchdog no longer runs: nothing resets the host\n";
}

// The metrics and status page, when the guard could not serve them at some time of
// this run: another program that listens on their port first answers in the guard's
// name, and what a scraper saw then was not the guard.
std::string MonitoringLine(const Json& status) {
  const Json& monitoring = At(status, "monitoring_endpoint");
  if (!monitoring.is_object()) return "";
  // "available" defaults to true, so an object without it is treated as served, and only a past
  // outage recorded in unavailable_ms is mentioned.
  if (!monitoring.value("available", true)) {
    return "NO METRICS OR STATUS PAGE: " + TextOf(At(monitoring, "problem")) +
           "; trying again every interval (whatever answers there is not this guard)\n";
  }
  const int64_t unserved = monitoring.value("unavailable_ms", int64_t{0});
  if (unserved <= 0) return "";
  return "metrics and status page: served, after " + DescribeDuration(unserved) +
         " without them in this run\n";
}

// Trouble the guard met on the way: shown only when there was some.
std::string TroubleLines(const Json& status) {
  std::string text;
  const uint64_t tampered = status.value("watchdog_tampered", uint64_t{0});
  if (tampered > 0) {
    text += "TAMPERED: the watchdog was found stopped or changed by another program " +
            Times(tampered) + "\n";
  }
  const uint64_t ranOut = status.value("watchdog_ran_out", uint64_t{0});
  if (ranOut > 0) {
    text += "RESET FAILED: after the guard acted the watchdog ran out " + Times(ranOut) +
            " and this host still ran: the card did not reset it (is its reset wired to the "
            "machine? merloxd drill tries it)\n";
  }
  const uint64_t simulated = status.value("simulated_resets", uint64_t{0});
  if (simulated > 0) {
    text += "rehearsal: the simulated card reset the simulated host " + Times(simulated) +
            ", as the guard decided (a real card restarts the machine there)\n";
  }
  const uint64_t dropped = status.value("records_dropped", uint64_t{0});
  if (dropped > 0) {
    text +=
        "RECORDS DROPPED: " + Counted(dropped, "journal or log entry", "journal and log entries") +
        ", storage stalled\n";
  }
  if (status.value("safe_mode", false)) {
    text += "SAFE MODE: runs kept ending badly; feeding regardless, acting on nothing\n";
  }
  // The default of true keeps this line away when the guard does not send the field.
  if (!status.value("previous_run_clean", true)) text += "the previous run did not stop cleanly\n";
  return text + MonitoringLine(status);
}

std::string ActionsLine(const Json& status) {
  std::string taken;
  // "actions" is an object that maps each action name to its count for this run; a missing object
  // iterates as empty, so no line is printed.
  for (const auto& [action, count] : At(status, "actions").items()) {
    if (!taken.empty()) taken += ", ";
    taken += action + " " + Times(count.get<uint64_t>());
  }
  return taken.empty() ? "" : "actions taken: " + taken + "\n";
}

// What the guard did over every run on this machine, when it ever acted.
std::string LifetimeLines(const Json& status, int64_t now) {
  const Json& lifetime = At(status, "lifetime");
  const Json& actions = At(lifetime, "actions");
  // When "lifetime" is absent, At returns null and the lookup of "actions" returns null as well,
  // so nothing is printed.
  if (!actions.is_array() || actions.empty()) return "";
  std::string taken;
  for (const Json& entry : actions) {
    if (!taken.empty()) taken += ", ";
    taken += TextOf(At(entry, "action")) + " " + Times(entry.value("times", uint64_t{0})) +
             " for " + TextOf(At(entry, "check"));
  }
  std::string text = "on this machine, over every run: " + taken + "\n";
  const Json& last = At(lifetime, "last_action");
  if (last.is_object()) {
    text += "last action: " + TextOf(At(last, "action")) + " at " + When(At(last, "at"), now) +
            ": " + TextOf(At(last, "why")) + "\n";
  }
  return text;
}

// The last fire drill, from every run on this machine: whether the card was ever seen
// to reset it.
std::string DrillLine(const Json& status, int64_t now) {
  const Json& lifetime = At(status, "lifetime");
  // With no lifetime record at all the drill line is left out, whereas a record without a drill
  // prompts the user to run one.
  if (!lifetime.is_object()) return "";
  const Json& drill = At(lifetime, "last_drill");
  if (!drill.is_object()) {
    return "fire drill: none yet (merloxd drill proves that the card resets this machine)\n";
  }
  return std::string(drill.value("passed", false) ? "last fire drill: passed"
                                                  : "LAST FIRE DRILL FAILED") +
         ", begun " + When(At(drill, "started"), now) + ": " + TextOf(At(drill, "what")) + "\n";
}

std::string CheckLine(const Json& check, int64_t now) {
  // A check that only alerts never makes the guard act, and says so.
  const bool alertOnly = check.value("on_failure", "act") == "alert";
  std::string line = "  " + TextOf(At(check, "name")) + " (" + TextOf(At(check, "type")) +
                     (alertOnly ? ", alert only" : "") + "): ";
  // The "unknown" state is tested before "healthy", so a check that has not been evaluated is
  // never reported as failing.
  if (check.value("state", "") == "unknown") {
    line += "unknown";  // the detail says why: not checked yet, its card not there
  } else if (check.value("healthy", false)) {
    line += "healthy";
  } else {
    line += "FAILING since " + When(At(check, "failing_since"), now);
  }
  line += ": " + TextOf(At(check, "detail"));
  const uint64_t failures = check.value("failures", uint64_t{0});
  if (failures > 0) line += " (" + Counted(failures, "failed result", "failed results") + ")";
  return line + "\n";
}

}  // namespace

std::optional<int64_t> ParseIsoTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, length = 0;
  // %n records how many characters the six fields took; requiring 19 rejects short fields, so
  // "2026-1-3T10:35:33Z" fails while "2026-12-13T10:35:33Z" passes.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &length) != 6 ||
      length != 19) {
    return std::nullopt;
  }
  std::string_view rest(text);
  rest.remove_prefix(19);
  int64_t milliseconds = 0;
  // The only fraction accepted is exactly three digits followed by Z, as in ".123Z"; any other
  // length leaves rest unequal to "Z" and fails below.
  if (rest.size() == 5 && rest[0] == '.') {
    for (const char digit : rest.substr(1, 3)) {
      if (digit < '0' || digit > '9') return std::nullopt;
      milliseconds = milliseconds * 10 + (digit - '0');
    }
    // Dropping the dot and the three digits leaves only the "Z" for the check below.
    rest.remove_prefix(4);
  }
  using namespace std::chrono;
  // year_month_day accepts any numbers, and date.ok() below then rejects impossible dates such as
  // February 30.
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (rest != "Z" || !date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // sys_days counts days since 1970-01-01, so the result is in Unix milliseconds, the same scale
  // as nowMs.
  const int64_t days = sys_days(date).time_since_epoch().count();
  // For example, "1970-01-02T00:00:01.500Z" gives days 1, so 24 hours make 86400000, and adding
  // 1000 and 500 gives 86401500.
  return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + milliseconds;
}

std::string GuardStatusText(const Json& status, int64_t nowMs) {
  std::string text = "guard: " + TextOf(At(status, "card"));
  // -1 stands for an absent card number, which is reported as "not there".
  const int64_t number = status.value("card_number", int64_t{-1});
  text += number >= 0 ? " (card " + std::to_string(number) + ")\n" : " (not there)\n";
  // The acted line comes right after the card so that it is the first thing read; it is empty when
  // the guard has not acted.
  text += ActedLine(status, nowMs);
  text += WatchdogLine(status) + FeedingLine(status) + ResetLine(status, nowMs);
  text += "fed " + Times(status.value("feeds", uint64_t{0})) + ", last " +
          When(At(status, "last_feed"), nowMs) + "\n";
  text += "decision: " + TextOf(At(status, "decision")) + "\n";
  // The pause line appears only while paused; otherwise paused_until and pause_reason are not
  // read.
  if (status.value("paused", false)) {
    text += "PAUSED until " + When(At(status, "paused_until"), nowMs) + ": " +
            TextOf(At(status, "pause_reason")) + "\n";
  }
  text += TroubleLines(status) + ActionsLine(status) + LifetimeLines(status, nowMs) +
          DrillLine(status, nowMs);
  text += "checks:\n";
  // A missing "checks" field is a null that iterates as empty, which leaves the "checks:" heading
  // with nothing under it.
  for (const Json& check : At(status, "checks")) text += CheckLine(check, nowMs);
  return text;
}

std::string PauseText(double milliseconds, const Json& status) {
  const std::string paused =
      "guard paused for " + DescribeDuration(static_cast<int64_t>(milliseconds)) + ": ";
  // A null status means the status after the pause could not be read, so the text claims nothing
  // about feeding.
  if (status.is_null()) return paused + "the checks do not count until then\n";
  // Under a dry run the guard feeds nothing, so the text must not promise to feed the watchdog.
  if (status.value("dry_run", false)) {
    return paused + "the checks do not count until then; a dry run feeds nothing\n";
  }
  return paused + "it feeds the watchdog whatever the checks say until then\n";
}

}  // namespace merloxctl
