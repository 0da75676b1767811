// The metrics text: every family introduced by its # HELP and # TYPE before any of
// its samples and only once, names and labels as the format allows them, label
// values escaped, and the values the guard and the cards stand at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "monitoring/Exposition.h"
#include "monitoring/Metrics.h"
#include "merlox.h"

namespace merloxd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds the text by hand through the Exposition writer and checks the exact bytes. In HELP text a
// backslash is doubled and a newline becomes \n. In label values a double quote is escaped as
// well. A Sample with no labels prints the bare family name, under the Family called just before
// it.
TEST(ExpositionTest, LabelValuesAreEscapedAndValuesReadBack) {
  Exposition out;
  out.Family("merlox_x", Exposition::Type::kGauge, "a \\ in\nhelp");
  out.Sample({{"check", "a\"b\\c\nd"}, {"channel", "0"}}, 0.1);
  out.Family("merlox_y_total", Exposition::Type::kCounter, "counted");
  out.Sample(3);
  EXPECT_EQ(out.Text(),
            "# HELP merlox_x a \\\\ in\\nhelp\n"
            "# TYPE merlox_x gauge\n"
            "merlox_x{check=\"a\\\"b\\\\c\\nd\",channel=\"0\"} 0.1\n"
            "# HELP merlox_y_total counted\n"
            "# TYPE merlox_y_total counter\n"
            "merlox_y_total 3\n");
  // These cases fix how SampleValue spells numbers. 22.45 stays 22.45, 1.0/3 prints sixteen
  // threes, and 1e21 switches to exponent form. NaN and the infinities take the words NaN, +Inf
  // and -Inf.
  const struct {
    double value;
    const char* text;
  } values[] = {
      {22.45, "22.45"}, {-0.5, "-0.5"},     {1e21, "1e+21"},     {0, "0"},
      {NAN, "NaN"},     {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {1.0 / 3, "0.3333333333333333"}};
  for (const auto& v : values) EXPECT_EQ(SampleValue(v.value), v.text);
}

// What ReadFamilies learns of one family: its TYPE word (empty until a TYPE line comes), whether
// its HELP was seen, and how many sample lines followed its header.
struct Family {
  std::string type;
  bool help = false;
  int samples = 0;
};

// The text read as a scraper reads it; fails the test on any line out of place.
std::map<std::string, Family> ReadFamilies(const std::string& text,
                                           std::map<std::string, double>* samples) {
  // Group 1 is HELP or TYPE, group 2 the metric name, and group 3 the rest of the line, which is
  // kept as the type. A name that breaks the character rules, such as one with a dash or a leading
  // digit, falls through to the failure branch.
  static const std::regex comment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+))");
  // Group 1 is the name, group 2 the whole brace block and group 5 the value after the single
  // space. A label value may hold any character but a quote, backslash or newline, or else a
  // backslash pair, so an unescaped quote or a raw newline makes the line fail to match. Label
  // names, unlike metric names, allow no colon.
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*",?)*\})? (\S+))");
  std::map<std::string, Family> families;
  // The name of the family whose HELP or TYPE came last. Every sample must carry exactly this
  // name, so a family's samples cannot follow another family's header.
  std::string current;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, comment)) {
      // operator[] creates the entry on first sight. A TYPE line for a name not seen before
      // therefore makes a family whose help is still false, and the TYPE check below fails.
      Family& family = families[match[2]];
      // HELP must open its family: a second HELP, or a HELP after samples of that name, is
      // reported.
      if (match[1] == "HELP") {
        EXPECT_FALSE(family.help) << "a second HELP: " << line;
        EXPECT_EQ(family.samples, 0) << line;
        family.help = true;
      } else {
        EXPECT_TRUE(family.help) << "TYPE before HELP: " << line;
        EXPECT_TRUE(family.type.empty()) << "a second TYPE: " << line;
        // match[3] is everything after the name, such as gauge or counter, and the tests compare
        // it exactly.
        family.type = match[3];
      }
      current = match[2];
    } else if (std::regex_match(line, match, sample)) {
      // The sample name must equal the family name exactly, so no suffixed series can hide inside
      // a family.
      EXPECT_EQ(match[1], current) << "a sample outside its family: " << line;
      ++families[current].samples;
      // The series key is the line up to its last space: name and labels as printed, escapes kept.
      // That is why the tests' raw-string keys include the backslash before an escaped quote.
      const std::string series = line.substr(0, line.rfind(' '));
      // The same name and labels twice is one series printed twice; without this check the later
      // value would silently replace the earlier one in the map.
      EXPECT_EQ(samples->count(series), 0u) << "the same series twice: " << line;
      (*samples)[series] = std::stod(match[5]);
    } else {
      // Blank lines also land here, so the text must contain no empty line.
      ADD_FAILURE() << "not a line of the format: " << line;
    }
  }
  return families;
}

// A guard that acted (reset) and was paused afterwards, which feeds the card again:
// every family there is has a sample.
GuardStatus SomeStatus() {
  GuardStatus guard;
  guard.serial = 0x0000004D584F0A01ull;
  guard.cardNumber = 0;
  guard.cardPresent = true;
  guard.armed = true;
  guard.feeding = true;
  // Absolute time in milliseconds. The now passed with this status is 1'700'000'000'000, so the
  // deadline lies 90.5 s ahead.
  guard.resetDeadline = 1'700'000'090'500;
  // An acted record is what brings in merlox_guard_acted_timestamp_seconds. Without one, the later
  // test expects that family to be absent altogether.
  guard.acted = ActedStatus{"reset", "db failing past its grace", 1'699'999'990'000};
  guard.tampered = 1;
  guard.recordsDropped = 3;
  guard.notices = {7, 2, 1};  // sent, failed, dropped
  // Any non-empty problem text reads back as merlox_guard_control_channel_available 0; the empty
  // default reads back as 1.
  guard.controlProblem = "another program holds \\\\.\\pipe\\merloxd";
  // Timeout less interval is the lateness limit: 90000 - 15000 = 75000 ms, read back as 75 s. The
  // timeout alone reads back as merlox_watchdog_timeout_seconds 90.
  guard.timeout = Milliseconds(90000);
  guard.interval = Milliseconds(15000);
  // Lateness is kept in milliseconds: last 1.5 reads back as 0.0015 s and worst 250 as 0.25 s. A
  // non-zero sample count is what lets both series appear.
  guard.lateness.samples = 42;
  guard.lateness.last = 1.5;
  guard.lateness.worst = 250;
  guard.feeds = 42;
  // 1'700'000'000'500 ms reads back as the last feed timestamp 1700000000.5 s.
  guard.lastFeed = 1'700'000'000'500;
  guard.paused = true;
  guard.previousRunClean = false;
  // Only repair and reset have counts, yet the expected values include reboot at 0. So the actions
  // family also lists that action when it has no count.
  guard.actions = {{"repair", 2}, {"reset", 1}};
  // Earlier runs on this machine: two resets for db, a restart for app, and this run's.
  guard.lifetime.CountAction({"reset", "db", 1'600'000'000, "db failing past its grace"});
  guard.lifetime.CountAction({"reboot", "app", 1'650'000'000, "app failing past its grace"});
  guard.lifetime.CountAction({"reset", "db", 1'699'999'990, "db failing past its grace"});
  guard.lifetime.safeModeEntries = 1;
  guard.lifetime.tamperings = 4;
  guard.lifetime.drillsPassed = 2;
  guard.lifetime.drillsFailed = 1;
  guard.lifetime.lastDrillPassed = 1'690'000'000;
  // The second name holds a double quote to exercise label escaping. Its failing time is 75 000 ms
  // before the now of 1'700'000'000'000 and reads back as 75 failing seconds. The db check's
  // std::nullopt reads back as 0.
  guard.checks = {
      {"db", "tcp", true, "healthy", std::nullopt, 1, "connected"},
      {"dis\"k", "disk", false, "failing", 1'700'000'000'000 - 75'000, 9, "full", false}};
  return guard;
}

std::vector<CardReading> Cards() {
  CardReading up;
  up.label = "0x0000004D584F0A01";
  up.number = 0;
  up.serial = 0x0000004D584F0A01ull;
  up.productId = 0x8080;
  up.up = true;
  // Humidity is a percentage here and reads back as a ratio: 50.0 becomes 0.5.
  up.temperature = 22.45;
  up.humidity = 50.0;
  // Analog values are millivolts: channel 3's 1000.0 reads back as 1000 under merlox_analog_input.
  up.analog = {250.0, 500.0, 750.0, 1000.0};
  // Inputs and outputs are bit masks, bit n for channel n. 0x81 sets bits 0 and 7, so channels 0
  // and 7 read 1 and channel 6 reads 0. Outputs 0x02 sets only channel 1.
  up.inputs = 0x81;
  up.outputs = 0x02;
  // The copy keeps every reading of the up card. So when a card that is not up shows only
  // merlox_up and merlox_card_info, that proves its readings are dropped because it is down, not
  // because the values are empty.
  CardReading gone = up;
  gone.label = "0x0000004D584F0B02";
  gone.number = 3;
  gone.productId = 0x8081;
  gone.up = false;
  return {up, gone};
}

// Reads the text of the full status and both cards, then holds every family to the header rules,
// to at least one sample, and to a type decided by its name.
TEST(MetricsTest, EveryFamilyIsIntroducedOnceAndNamedByTheConventions) {
  std::map<std::string, double> samples;
  const auto families =
      ReadFamilies(MetricsText(SomeStatus(), Cards(), 1'700'000'000'000), &samples);
  const std::set<std::string> expected = {"merlox_up",
                                          "merlox_card_info",
                                          "merlox_temperature_celsius",
                                          "merlox_humidity_ratio",
                                          "merlox_analog_input",
                                          "merlox_analog_input_volts",
                                          "merlox_digital_input",
                                          "merlox_digital_output",
                                          "merlox_watchdog_armed",
                                          "merlox_watchdog_timeout_seconds",
                                          "merlox_watchdog_feeds_total",
                                          "merlox_watchdog_last_feed_timestamp_seconds",
                                          "merlox_watchdog_reset_deadline_timestamp_seconds",
                                          "merlox_watchdog_tampered_total",
                                          "merlox_watchdog_ran_out_total",
                                          "merlox_watchdog_simulated_resets_total",
                                          "merlox_guard_check_healthy",
                                          "merlox_guard_check_acts",
                                          "merlox_guard_check_unknown",
                                          "merlox_guard_check_failing_seconds",
                                          "merlox_guard_check_failures_total",
                                          "merlox_guard_feeding",
                                          "merlox_guard_paused",
                                          "merlox_guard_safe_mode",
                                          "merlox_guard_acted",
                                          "merlox_guard_acted_timestamp_seconds",
                                          "merlox_guard_actions_total",
                                          "merlox_guard_last_run_clean",
                                          "merlox_guard_records_dropped_total",
                                          "merlox_guard_notices_sent_total",
                                          "merlox_guard_notices_failed_total",
                                          "merlox_guard_notices_dropped_total",
                                          "merlox_guard_control_channel_available",
                                          "merlox_guard_monitoring_unavailable_seconds_total",
                                          "merlox_guard_lifetime_actions_total",
                                          "merlox_guard_last_action_timestamp_seconds",
                                          "merlox_guard_lifetime_safe_mode_entries_total",
                                          "merlox_guard_lifetime_tampered_total",
                                          "merlox_guard_lifetime_drills_total",
                                          "merlox_guard_last_drill_timestamp_seconds",
                                          "merlox_guard_feed_lateness_seconds",
                                          "merlox_guard_feed_lateness_max_seconds",
                                          "merlox_guard_feed_lateness_limit_seconds",
                                          "merloxd_build_info"};
  std::set<std::string> names;
  for (const auto& [name, family] : families) {
    SCOPED_TRACE(name);
    names.insert(name);
    EXPECT_TRUE(family.help);
    EXPECT_GT(family.samples, 0);
    // The size check keeps a name that is only _total from counting. For example,
    // merlox_guard_notices_sent_total must be a counter and merloxd_build_info a gauge.
    const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
    EXPECT_EQ(family.type, total ? "counter" : "gauge");
  }
  // Set equality catches both a family that vanished and one added without being listed here.
  EXPECT_EQ(names, expected);
}

// Spot checks only: series not listed here are left to other tests, but each listed one must occur
// exactly once.
TEST(MetricsTest, ValuesOfTheCardsAndTheGuard) {
  std::map<std::string, double> samples;
  ReadFamilies(MetricsText(SomeStatus(), Cards(), 1'700'000'000'000), &samples);
  const std::map<std::string, double> expected = {
      {R"(merlox_up{card="0x0000004D584F0A01"})", 1},
      {R"(merlox_up{card="0x0000004D584F0B02"})", 0},
      {R"(merlox_card_info{card="0x0000004D584F0B02",number="3",product="0x8081"})", 1},
      {R"(merlox_temperature_celsius{card="0x0000004D584F0A01"})", 22.45},
      {R"(merlox_humidity_ratio{card="0x0000004D584F0A01"})", 0.5},
      {R"(merlox_analog_input{card="0x0000004D584F0A01",channel="3"})", 1000.0},
      {R"(merlox_digital_input{card="0x0000004D584F0A01",channel="0"})", 1},
      {R"(merlox_digital_input{card="0x0000004D584F0A01",channel="6"})", 0},
      {R"(merlox_digital_input{card="0x0000004D584F0A01",channel="7"})", 1},
      {R"(merlox_digital_output{card="0x0000004D584F0A01",channel="1"})", 1},
      {R"(merlox_watchdog_armed{card="0x0000004D584F0A01"})", 1},
      {R"(merlox_watchdog_timeout_seconds{card="0x0000004D584F0A01"})", 90},
      {R"(merlox_watchdog_feeds_total{card="0x0000004D584F0A01"})", 42},
      {R"(merlox_watchdog_last_feed_timestamp_seconds{card="0x0000004D584F0A01"})", 1700000000.5},
      {R"(merlox_guard_check_healthy{check="db"})", 1},
      {R"(merlox_guard_check_healthy{check="dis\"k"})", 0},
      {R"(merlox_guard_check_acts{check="db"})", 1},
      {R"(merlox_guard_check_acts{check="dis\"k"})", 0},
      {R"(merlox_guard_check_failing_seconds{check="db"})", 0},
      {R"(merlox_guard_check_failing_seconds{check="dis\"k"})", 75},
      {R"(merlox_guard_check_failures_total{check="dis\"k"})", 9},
      {"merlox_guard_paused", 1},
      {"merlox_guard_safe_mode", 0},
      {R"(merlox_guard_actions_total{action="repair"})", 2},
      {R"(merlox_guard_actions_total{action="reboot"})", 0},
      {"merlox_guard_last_run_clean", 0},
      {R"(merlox_watchdog_tampered_total{card="0x0000004D584F0A01"})", 1},
      {"merlox_guard_records_dropped_total", 3},
      {"merlox_guard_notices_sent_total", 7},
      {"merlox_guard_notices_failed_total", 2},
      {"merlox_guard_notices_dropped_total", 1},
      {"merlox_guard_control_channel_available", 0},
      {R"(merlox_guard_lifetime_actions_total{action="reset",check="db"})", 2},
      {R"(merlox_guard_lifetime_actions_total{action="reboot",check="app"})", 1},
      {R"(merlox_guard_last_action_timestamp_seconds{action="reset",check="db"})", 1699999990},
      {R"(merlox_guard_last_action_timestamp_seconds{action="reboot",check="app"})", 1650000000},
      {"merlox_guard_lifetime_safe_mode_entries_total", 1},
      {"merlox_guard_lifetime_tampered_total", 4},
      {R"(merlox_guard_lifetime_drills_total{result="passed"})", 2},
      {R"(merlox_guard_lifetime_drills_total{result="failed"})", 1},
      {"merlox_guard_last_drill_timestamp_seconds", 1690000000},
      {"merlox_guard_feed_lateness_seconds", 0.0015},
      {"merlox_guard_feed_lateness_max_seconds", 0.25},
      {"merlox_guard_feed_lateness_limit_seconds", 75},
  };
  for (const auto& [series, value] : expected) {
    SCOPED_TRACE(series);
    // ASSERT stops the test before samples[series] could insert a 0 and report a misleading value.
    ASSERT_EQ(samples.count(series), 1u);
    EXPECT_DOUBLE_EQ(samples[series], value);
  }
  // A card that is not up has no readings, only that it is not up and what it was.
  for (const auto& [series, value] : samples) {
    // The label of the card that is not up marks all its series. Only merlox_up and
    // merlox_card_info may carry it, even though its reading still holds temperature, analog and
    // input values.
    if (series.find("0x0000004D584F0B02") == std::string::npos) continue;
    EXPECT_THAT(series, ::testing::AnyOf(::testing::StartsWith("merlox_up{"),
                                         ::testing::StartsWith("merlox_card_info{")));
  }
}

// The guard as it stands, each case a status the guard loop publishes: what it feeds,
// the watchdog as read back, the deadline only while the card counts towards it,
// what it did once it acted, and checks that cannot say as neither healthy nor
// failing. absent: series that must not be there.
TEST(MetricsTest, TheGuardAsItStands) {
  // Now in milliseconds since the epoch, as passed to MetricsText; the series read back in
  // seconds.
  constexpr int64_t kNow = 1'700'000'000'000;
  // Builds a status that is armed, fed and present, with a reset deadline 28 s ahead; each case
  // then applies its own change.
  const auto status = [](auto change) {
    GuardStatus guard;
    guard.serial = 0x0000004D584F0A01ull;
    guard.cardNumber = 0;
    guard.cardPresent = true;
    guard.armed = true;
    guard.feeding = true;
    // kNow + 28 000 ms reads back as the deadline timestamp 1'700'000'028 s, but only while the
    // card is armed.
    guard.resetDeadline = kNow + 28'000;
    change(guard);
    return guard;
  };
  // kNow - 116 028 ms reads back as 1'699'999'883.972 s: the acted timestamp, labelled with its
  // action.
  const ActedStatus acted{"reset", "app failing past its grace", kNow - 116'028};
  const std::string card = R"({card="0x0000004D584F0A01"})";
  const struct {
    const char* name;
    GuardStatus guard;
    std::map<std::string, double> expected;
    std::vector<std::string> absent;
  } cases[] = {
      {"armed and fed",
       status([](GuardStatus&) {}),
       {{"merlox_watchdog_armed" + card, 1},
        {"merlox_guard_feeding", 1},
        {"merlox_watchdog_reset_deadline_timestamp_seconds" + card, 1'700'000'028},
        {"merlox_guard_acted", 0},
        {"merlox_guard_control_channel_available", 1},
        // At 0 before any notice failed, so that an alert on an increase has a series.
        {"merlox_guard_notices_failed_total", 0},
        {"merlox_guard_notices_dropped_total", 0}},
       {"merlox_guard_acted_timestamp_seconds"}},
      {"acted: not fed, the card resets the host at its deadline",
       status([&](GuardStatus& g) {
         g.feeding = false;
         g.acted = acted;
       }),
       {{"merlox_watchdog_armed" + card, 1},
        {"merlox_guard_feeding", 0},
        {"merlox_watchdog_reset_deadline_timestamp_seconds" + card, 1'700'000'028},
        {"merlox_guard_acted", 1},
        {R"(merlox_guard_acted_timestamp_seconds{action="reset"})", 1'699'999'883.972}},
       {}},
      {"acted, and the card reports its watchdog stopped: no deadline, though one was left",
       status([&](GuardStatus& g) {
         g.feeding = false;
         // Not armed, with the deadline field still set: the deadline series must be absent, so it
         // follows armed rather than the field.
         g.armed = false;
         g.acted = acted;
         g.ranOut = 1;
         g.simulatedResets = 2;
       }),
       {{"merlox_watchdog_armed" + card, 0},
        {"merlox_guard_feeding", 0},
        {"merlox_watchdog_ran_out_total" + card, 1},
        {"merlox_watchdog_simulated_resets_total" + card, 2},
        {"merlox_watchdog_tampered_total" + card, 0},
        {"merlox_guard_acted", 1}},
       {"merlox_watchdog_reset_deadline_timestamp_seconds"}},
      {"stopped by another program, found at the last step",
       status([](GuardStatus& g) {
         g.armed = false;
         g.feeding = false;
         // Here the deadline field itself is cleared as well.
         g.resetDeadline.reset();
         g.tampered = 2;
       }),
       {{"merlox_watchdog_armed" + card, 0},
        {"merlox_guard_feeding", 0},
        {"merlox_watchdog_tampered_total" + card, 2},
        {"merlox_guard_acted", 0}},
       {"merlox_watchdog_reset_deadline_timestamp_seconds"}},
      {"a check whose card is missing is unknown, whatever else it holds",
       status([](GuardStatus& g) {
         // The cabinet check's own fields say healthy and the door check has a failing time, yet
         // both are unknown. Healthy reads 0, and the door's failing seconds read 0 rather than
         // 30. The failing disk keeps 75 s and reads unknown 0.
         g.checks = {{"cabinet", "temperature", true, "unknown", std::nullopt, 0, "card 1 is gone"},
                     {"door", "input", false, "unknown", kNow - 30'000, 4, "card 1 is gone"},
                     {"disk", "disk", false, "failing", kNow - 75'000, 9, "full"}};
         g.recordsDropped = 12;
       }),
       {{R"(merlox_guard_check_healthy{check="cabinet"})", 0},
        {R"(merlox_guard_check_unknown{check="cabinet"})", 1},
        {R"(merlox_guard_check_healthy{check="door"})", 0},
        {R"(merlox_guard_check_unknown{check="door"})", 1},
        {R"(merlox_guard_check_failing_seconds{check="door"})", 0},
        {R"(merlox_guard_check_healthy{check="disk"})", 0},
        {R"(merlox_guard_check_unknown{check="disk"})", 0},
        {R"(merlox_guard_check_failing_seconds{check="disk"})", 75},
        {"merlox_guard_records_dropped_total", 12}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, double> samples;
    // No cards are passed, yet the guard's series still carry the card label built from its
    // serial.
    const std::string text = MetricsText(c.guard, {}, kNow);
    ReadFamilies(text, &samples);
    for (const auto& [series, value] : c.expected) {
      SCOPED_TRACE(series);
      ASSERT_EQ(samples.count(series), 1u) << text;
      EXPECT_DOUBLE_EQ(samples[series], value);
    }
    // Absent names are sought in the whole text, so the family's HELP and TYPE lines must be gone
    // too, not just its samples.
    for (const std::string& name : c.absent) EXPECT_THAT(text, Not(HasSubstr(name)));
  }
}

// The analog inputs in volts, and in millivolts under the old name for one more
// version: the same reading in both, channel by channel, and the old one says it goes.
TEST(MetricsTest, AnalogInputsInVoltsAndTheDeprecatedMillivolts) {
  std::vector<CardReading> cards = Cards();
  // Millivolt readings, including a fraction: 0.038 must read back as 0.000038 volts and 1250 as
  // 1.25.
  cards[0].analog = {0.0, 0.038, 625.0, 1250.0};
  std::map<std::string, double> samples;
  const std::string text = MetricsText(SomeStatus(), cards, 1'700'000'000'000);
  ReadFamilies(text, &samples);
  const std::string card = R"(card="0x0000004D584F0A01",channel=")";
  for (unsigned channel = 0; channel < 4; ++channel) {
    SCOPED_TRACE(channel);
    const std::string labels = "{" + card + std::to_string(channel) + "\"}";
    ASSERT_EQ(samples.count("merlox_analog_input_volts" + labels), 1u) << text;
    ASSERT_EQ(samples.count("merlox_analog_input" + labels), 1u) << text;
    // The volts series is the millivolt reading divided by 1000; the old family keeps the raw
    // millivolts.
    EXPECT_DOUBLE_EQ(samples["merlox_analog_input_volts" + labels],
                     cards[0].analog[channel] / 1000);
    EXPECT_DOUBLE_EQ(samples["merlox_analog_input" + labels], cards[0].analog[channel]);
  }
  EXPECT_DOUBLE_EQ(samples["merlox_analog_input_volts{" + card + "3\"}"], 1.25);
  EXPECT_THAT(text, HasSubstr("# HELP merlox_analog_input Deprecated, removed in 1.2: "
                              "merlox_analog_input_volts"));
}

TEST(MetricsTest, BuildInfoNamesTheVersionAndTheSystem) {
  // The build info is written even for an empty status, no cards and a now of 0.
  const std::string text = MetricsText(GuardStatus{}, {}, 0);
  // Version, os and arch may be empty, but compiler may not. The newline on each side pins the
  // match to a whole line that is not the first.
  const std::regex info(
      R"re(\nmerloxd_build_info\{version="([^"]*)",os="([^"]*)",arch="([^"]*)",compiler="([^"]+)"\} 1\n)re");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, info)) << text;
  EXPECT_EQ(match[1], MERLOX_VERSION_STRING);
  EXPECT_EQ(match[2], "linux");  // this build; the Windows build's is tested under Wine
  EXPECT_EQ(match[3], "amd64");
}

// How late the feeds came, and how late one may come: nothing of the feeds' lateness
// before the first (a 0 would claim a punctual feed), the limit always.
TEST(MetricsTest, FeedLatenessAndItsLimit) {
  // Lateness, timeout and interval are all in milliseconds; the expected limit is (timeout -
  // interval) / 1000.
  const auto status = [](size_t samples, double last, double worst, int64_t timeout,
                         int64_t interval) {
    GuardStatus guard;
    guard.lateness.samples = samples;
    guard.lateness.last = last;
    guard.lateness.worst = worst;
    guard.timeout = Milliseconds(timeout);
    guard.interval = Milliseconds(interval);
    return guard;
  };
  // In the second case a last lateness of 0.4 ms reads 0.0004 s, a worst of 31250 ms reads 31.25
  // s, and 60000 - 15000 ms gives a 45 s limit. In the third, 1000 - 100 ms gives 0.9.
  const struct {
    const char* name;
    GuardStatus guard;
    std::optional<double> last, worst;
    double limit;
  } cases[] = {
      {"before the first feed", status(0, 0, 0, 60000, 15000), std::nullopt, std::nullopt, 45},
      {"a punctual feed after a late one", status(9, 0.4, 31250, 60000, 15000), 0.0004, 31.25, 45},
      {"a short interval", status(1, 12, 12, 1000, 100), 0.012, 0.012, 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, double> samples;
    const std::string text = MetricsText(c.guard, {}, 0);
    ReadFamilies(text, &samples);
    for (const auto& [series, value] :
         {std::pair{"merlox_guard_feed_lateness_seconds", c.last},
          std::pair{"merlox_guard_feed_lateness_max_seconds", c.worst}}) {
      // With a sample count of 0, neither lateness series is written, so the count here must be 0.
      ASSERT_EQ(samples.count(series), value ? 1u : 0u) << series;
      if (value) {
        EXPECT_DOUBLE_EQ(samples[series], *value) << series;
      }
    }
    EXPECT_DOUBLE_EQ(samples["merlox_guard_feed_lateness_limit_seconds"], c.limit);
  }
}

// With only a card number set, the card label falls back to the number: cardNumber 2 gives
// number-2, and the default status reads as not armed.
TEST(MetricsTest, AGuardWhoseCardWasNeverFoundIsLabelledByNumber) {
  GuardStatus guard;
  guard.cardNumber = 2;
  const std::string text = MetricsText(guard, {}, 0);
  EXPECT_THAT(text, HasSubstr("merlox_watchdog_armed{card=\"number-2\"} 0\n"));
  // A status that never fed has no last feed time, so that family is left out entirely.
  EXPECT_THAT(text, Not(HasSubstr("merlox_watchdog_last_feed_timestamp_seconds")));
}

}  // namespace
}  // namespace merloxd
