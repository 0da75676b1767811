/*
 * Turns the guard's journal entries into Windows Event Log entries and gives each event's message
 * identifier. kEventKinds holds each event's severity and insertion-string count, and KindOf finds
 * an entry by ID minus one, so the table must stay in ID order with no gaps. EventsFor chooses
 * entries by journal event name and fills their strings from the entry's fields or its text, using
 * the helpers below.
 */
#include "records/EventIds.h"

#include "config/Units.h"

namespace merloxd {
namespace {

// "" when fields is not an object or lacks the name; a string is used as is, any other JSON value
// as its dump, e.g. 3 gives "3" and true gives "true".
std::string Field(const nlohmann::json& fields, const char* name) {
  if (!fields.is_object() || !fields.contains(name)) return "";
  const nlohmann::json& value = fields.at(name);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Only an integer count of milliseconds is described; a float, a string or a missing field gives
// "".
std::string Duration(const nlohmann::json& fields, const char* name) {
  if (!fields.is_object() || !fields.contains(name) || !fields.at(name).is_number_integer()) {
    return "";
  }
  return DescribeDuration(Milliseconds(fields.at(name).get<int64_t>()));
}

// "1 run", "3 runs": the text says "... in a row ended", whatever the count.
std::string BadRuns(const nlohmann::json& fields) {
  // A missing or non-integer bad_runs gives "", so the safe-mode event still gets its one string.
  if (!fields.is_object() || !fields.contains("bad_runs") ||
      !fields.at("bad_runs").is_number_integer()) {
    return "";
  }
  return DescribeCount(fields.at("bad_runs").get<uint64_t>(), "run", "runs");
}

}  // namespace

// Position i holds ID i + 1: an entry out of order or left out would make KindOf return another
// event's kind.
const std::vector<EventKind> kEventKinds = {
    {kEventStarted, EventSeverity::kInformational, 2},
    {kEventStopped, EventSeverity::kInformational, 1},
    {kEventConfigurationRefused, EventSeverity::kError, 1},
    {kEventCheckFailed, EventSeverity::kWarning, 2},
    {kEventCheckRecovered, EventSeverity::kInformational, 2},
    {kEventRepairRun, EventSeverity::kWarning, 2},
    {kEventActionTaken, EventSeverity::kError, 2},
    {kEventSafeMode, EventSeverity::kError, 1},
    {kEventCardLost, EventSeverity::kWarning, 1},
    {kEventCardBack, EventSeverity::kInformational, 1},
    {kEventPaused, EventSeverity::kWarning, 2},
    {kEventResumed, EventSeverity::kInformational, 1},
    {kEventPreviousRunUnclean, EventSeverity::kWarning, 1},
    {kEventShutdown, EventSeverity::kInformational, 1},
    {kEventUnsafePermissions, EventSeverity::kError, 2},
    {kEventProblem, EventSeverity::kWarning, 1},
    {kEventSleep, EventSeverity::kInformational, 1},
    {kEventDrillStarted, EventSeverity::kWarning, 1},
    {kEventDrillPassed, EventSeverity::kInformational, 1},
    {kEventDrillFailed, EventSeverity::kError, 1},
    {kEventReloaded, EventSeverity::kInformational, 1},
    {kEventReloadRefused, EventSeverity::kWarning, 1},
    {kEventStartedAfterReset, EventSeverity::kWarning, 1},
    {kEventNoticeFailed, EventSeverity::kWarning, 1},
    {kEventHandover, EventSeverity::kInformational, 1},
    {kEventResetFailed, EventSeverity::kError, 1},
    {kEventSimulatedReset, EventSeverity::kWarning, 1},
};

// at() throws std::out_of_range for 0, which wraps to the largest size_t, and for any ID past the
// table's end.
const EventKind& KindOf(EventId id) { return kEventKinds.at(static_cast<size_t>(id) - 1); }

// The severity sits in the top two bits above the 16-bit ID: kEventCheckFailed (4, warning 2)
// gives (2 << 30) | 4 = 0x80000004.
uint32_t MessageId(EventId id) { return (static_cast<uint32_t>(KindOf(id).severity) << 30) | id; }

std::vector<EventEntry> EventsFor(const std::string& event, const nlohmann::json& fields,
                                  const std::string& text) {
  if (event == "started") {
    std::vector<EventEntry> entries = {
        {kEventStarted, {Field(fields, "card"), Field(fields, "previous_run")}}};
    // A missing previous_run_clean counts as clean, so only an explicit false adds the second
    // event.
    if (fields.value("previous_run_clean", true) == false) {
      entries.push_back({kEventPreviousRunUnclean, {Field(fields, "previous_run")}});
    }
    return entries;
  }
  if (event == "stopped") return {{kEventStopped, {text}}};
  if (event == "check_failing") {
    return {{kEventCheckFailed, {Field(fields, "check"), Field(fields, "detail")}}};
  }
  if (event == "check_recovered") {
    return {{kEventCheckRecovered, {Field(fields, "check"), Field(fields, "detail")}}};
  }
  if (event == "repair")
    return {{kEventRepairRun, {Field(fields, "check"), Field(fields, "command")}}};
  if (event == "acted") return {{kEventActionTaken, {Field(fields, "action"), text}}};
  // A dry run reuses the action event, marked in its first string: action "reset" gives "dry run,
  // would reset".
  if (event == "would_act") {
    return {{kEventActionTaken, {"dry run, would " + Field(fields, "action"), text}}};
  }
  if (event == "safe_mode") return {{kEventSafeMode, {BadRuns(fields)}}};
  // Several journal names can share one event ID, which then tells only the kind; the text says
  // which one happened.
  if (event == "card_missing" || event == "card_lost") return {{kEventCardLost, {text}}};
  if (event == "card_found") return {{kEventCardBack, {text}}};
  if (event == "paused") {
    return {{kEventPaused, {Duration(fields, "duration_ms"), Field(fields, "reason")}}};
  }
  if (event == "resumed") return {{kEventResumed, {text}}};
  if (event == "shutdown") return {{kEventShutdown, {text}}};
  if (event == "suspending" || event == "woken") return {{kEventSleep, {text}}};
  if (event == "drill_started") return {{kEventDrillStarted, {text}}};
  if (event == "reloaded") return {{kEventReloaded, {text}}};
  if (event == "reload_refused") return {{kEventReloadRefused, {text}}};
  if (event == "started_after_reset") return {{kEventStartedAfterReset, {Field(fields, "why")}}};
  if (event == "notice_failed" || event == "notices_dropped") {
    return {{kEventNoticeFailed, {text}}};
  }
  if (event == "handed_over" || event == "took_over") return {{kEventHandover, {text}}};
  if (event == "watchdog_ran_out") return {{kEventResetFailed, {text}}};
  if (event == "simulated_reset") return {{kEventSimulatedReset, {text}}};
  if (event == "drill_passed") return {{kEventDrillPassed, {Field(fields, "why")}}};
  if (event == "drill_failed") return {{kEventDrillFailed, {Field(fields, "why")}}};
  // These entries all become the generic problem event, carrying only the entry's text.
  if (event == "state_file_replaced" || event == "state_not_saved" || event == "priority" ||
      event == "control_unavailable" || event == "control_available" ||
      event == "earlier_control_unavailable" || event == "earlier_control_available" ||
      event == "monitoring_unavailable" || event == "monitoring_available") {
    return {{kEventProblem, {text}}};
  }
  // Any other event name, such as each decision or feed state, stays in the journal only.
  return {};
}

}  // namespace merloxd
