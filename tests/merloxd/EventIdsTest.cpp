// What the Event Log gets of the journal: the fixed IDs, their severities, and the
// insertion strings each text expects.
#include "records/EventIds.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace merloxd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each case feeds one journal event and its fields to EventsFor and expects exactly one Event Log
// entry: its fixed ID and its insertion strings, in order. Where a case expects "TEXT", the third
// argument has been passed through as that string.
TEST(EventIdsTest, JournalEntriesBecomeTheirEvents) {
  const struct {
    std::string event;
    nlohmann::json fields;
    // IDs are not one per event: card_lost and card_missing both map to kEventCardLost, and three
    // different events map to kEventProblem.
    EventId id;
    std::vector<std::string> strings;
  } cases[] = {
      {"check_failing",
       {{"check", "db"}, {"detail", "refused"}},
       kEventCheckFailed,
       {"db", "refused"}},
      {"check_recovered",
       {{"check", "db"}, {"detail", "open"}},
       kEventCheckRecovered,
       {"db", "open"}},
      {"repair",
       {{"check", "db"}, {"command", "net start db"}},
       kEventRepairRun,
       {"db", "net start db"}},
      {"acted",
       {{"action", "reboot"}, {"why", "db failing"}},
       kEventActionTaken,
       {"reboot", "TEXT"}},
      {"would_act", {{"action", "reset"}}, kEventActionTaken, {"dry run, would reset", "TEXT"}},
      // The text goes on "in a row ended": the count carries its noun.
      {"safe_mode", {{"bad_runs", 3}}, kEventSafeMode, {"3 runs"}},
      {"safe_mode", {{"bad_runs", 1}}, kEventSafeMode, {"1 run"}},
      {"card_lost", {{"status", 1167}}, kEventCardLost, {"TEXT"}},
      {"card_missing", {}, kEventCardLost, {"TEXT"}},
      {"card_found", {{"card", 2}}, kEventCardBack, {"TEXT"}},
      {"paused",
       {{"duration_ms", 1800000}, {"reason", "disk swap"}},
       kEventPaused,
       {"30 min", "disk swap"}},
      {"resumed", {}, kEventResumed, {"TEXT"}},
      {"stopped", {{"armed", false}}, kEventStopped, {"TEXT"}},
      {"shutdown", {{"timeout_ms", 600000}}, kEventShutdown, {"TEXT"}},
      {"state_file_replaced", {{"problem", "not JSON"}}, kEventProblem, {"TEXT"}},
      {"control_unavailable", {{"problem", "another program holds it"}}, kEventProblem, {"TEXT"}},
      {"control_available", {}, kEventProblem, {"TEXT"}},
      {"suspending", {{"timeout_ms", 0}, {"status", 0}}, kEventSleep, {"TEXT"}},
      {"woken", {}, kEventSleep, {"TEXT"}},
      {"reloaded", {{"changes", "nothing changed"}}, kEventReloaded, {"TEXT"}},
      {"reload_refused", {{"why", "it names another card"}}, kEventReloadRefused, {"TEXT"}},
      {"started_after_reset",
       {{"why", "app failing past its grace"}},
       kEventStartedAfterReset,
       {"app failing past its grace"}},
      {"notice_failed", {{"notice", "ops"}, {"attempts", 3}}, kEventNoticeFailed, {"TEXT"}},
      {"notices_dropped", {{"dropped", 5}}, kEventNoticeFailed, {"TEXT"}},
      {"handed_over", {{"timeout_ms", 600000}}, kEventHandover, {"TEXT"}},
      {"took_over", {{"seconds", 3}}, kEventHandover, {"TEXT"}},
      {"watchdog_ran_out", {{"seconds", 3}}, kEventResetFailed, {"TEXT"}},
      {"simulated_reset", {{"seconds", 3}}, kEventSimulatedReset, {"TEXT"}},
      {"drill_started", {{"timeout_ms", 30000}}, kEventDrillStarted, {"TEXT"}},
      {"drill_passed",
       {{"why", "the card reset the host"}},
       kEventDrillPassed,
       {"the card reset the host"}},
      {"drill_failed",
       {{"why", "something else restarted it"}},
       kEventDrillFailed,
       {"something else restarted it"}},
  };
  for (const auto& c : cases) {
    // Tags each failure with the event name, since every case runs through the same assertions.
    SCOPED_TRACE(c.event);
    const auto entries = EventsFor(c.event, c.fields, "TEXT");
    // ASSERT stops the case here, so entries[0] below is only read when exactly one entry came
    // out.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, c.id);
    EXPECT_EQ(entries[0].strings, c.strings);
    // The number of strings must match what KindOf records for the ID, so a text never refers to a
    // string that was not supplied.
    EXPECT_EQ(entries[0].strings.size(), KindOf(c.id).strings) << "as many as its text uses";
  }
  // Events such as "decision", or a name EventsFor does not know, give no entry at all, even with
  // empty fields.
  for (const char* chatty : {"decision", "armed", "repair_ended", "anything"}) {
    EXPECT_THAT(EventsFor(chatty, {}, "TEXT"), IsEmpty()) << chatty;
  }
}

// With previous_run_clean true, "started" gives one entry holding the card and previous_run; with
// it false, a second entry follows.
TEST(EventIdsTest, AStartAfterAnUncleanRunIsTwoEvents) {
  const nlohmann::json clean = {
      {"card", "card 0"}, {"previous_run", "stopped cleanly"}, {"previous_run_clean", true}};
  auto entries = EventsFor("started", clean, "TEXT");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].strings, ElementsAre("card 0", "stopped cleanly"));

  // Copies the clean fields so that only previous_run and previous_run_clean differ between the
  // two calls.
  nlohmann::json unclean = clean;
  unclean["previous_run"] = "ended with the card armed and no clean stop";
  unclean["previous_run_clean"] = false;
  entries = EventsFor("started", unclean, "TEXT");
  ASSERT_EQ(entries.size(), 2u);
  // The extra entry comes second, after the ordinary start entry, and carries only previous_run.
  EXPECT_EQ(entries[1].id, kEventPreviousRunUnclean);
  EXPECT_THAT(entries[1].strings, ElementsAre("ended with the card armed and no clean stop"));
}

TEST(EventIdsTest, MessageIdsCarryTheSeverityInTheirTopBits) {
  // The low bits keep the plain ID and the top two bits hold the severity: ID 1 gets 0x4..., ID 4
  // gets 0x8..., and ID 7 gets 0xC....
  EXPECT_EQ(MessageId(kEventStarted), 0x40000001u);
  EXPECT_EQ(MessageId(kEventCheckFailed), 0x80000004u);
  EXPECT_EQ(MessageId(kEventActionTaken), 0xC0000007u);
  // Entry i of kEventKinds must hold ID i + 1, so the IDs start at 1 and run without gaps in table
  // order.
  for (size_t i = 0; i < kEventKinds.size(); ++i) EXPECT_EQ(kEventKinds[i].id, i + 1);
}

}  // namespace
}  // namespace merloxd
