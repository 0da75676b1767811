// The guard's configuration: what a complete file gives, the defaults of a short
// one, and every kind of mistake refused with the line and column where it stands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/ConfigFile.h"
#include "config/ListenAddress.h"
#include "platform/Accounts.h"

namespace merloxd {
namespace {

using ::testing::HasSubstr;

// Each duration needs one of the units ms, s, m or h, and a fraction such as 1.5s is taken. A bare
// number, a minus sign, a unit alone, a day unit, exponent notation and 9000h are all refused.
// Sizes need their unit too, written in its exact case: MiB counts by 1024 and GB by 1000.
TEST(UnitsTest, DurationsAndSizesNeedTheirUnit) {
  const struct {
    // Text handed to ParseDuration.
    const char* text;
    // Expected count of milliseconds; nullopt means the text must be refused.
    std::optional<int64_t> milliseconds;
  } durations[] = {{"500ms", 500},          {"30s", 30000},        {"1.5s", 1500},
                   {"10m", 600000},         {"2h", 7200000},       {"30", std::nullopt},
                   {"-1s", std::nullopt},   {"s", std::nullopt},   {"1d", std::nullopt},
                   {"9000h", std::nullopt}, {"1e3s", std::nullopt}};
  for (const auto& d : durations) {
    // Names the failing text in any failure message, since every case runs through these same
    // lines.
    SCOPED_TRACE(d.text);
    const auto value = ParseDuration(d.text);
    // Accepting versus refusing is checked first, so a text parsed when it should have been
    // refused fails here even though no value is compared.
    EXPECT_EQ(value.has_value(), d.milliseconds.has_value());
    // Values are compared only when both sides have one; a wrongly refused text has already failed
    // above.
    if (value && d.milliseconds) {
      EXPECT_EQ(value->count(), *d.milliseconds);
    }
  }
  // 200 binary megabytes: 200 × 1,048,576 = 209,715,200 bytes.
  EXPECT_EQ(ParseSize("200MiB"), 200u * 1024 * 1024);
  // A decimal unit: 2 × 10^9 bytes, unlike 2GiB's 2,147,483,648.
  EXPECT_EQ(ParseSize("2GB"), 2000000000u);
  EXPECT_EQ(ParseSize("512B"), 512u);
  EXPECT_EQ(ParseSize("200"), std::nullopt);
  // Lowercase mib is refused rather than read as MiB.
  EXPECT_EQ(ParseSize("200mib"), std::nullopt);
}

// Sizes for people: the unit that keeps the number below 1024 once it is rounded to
// its one decimal, and a size written in the configuration reads back as it was.
TEST(UnitsTest, SizesReadInTheUnitThatFits) {
  // Binary steps of 1024, each built from the one before.
  constexpr uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024, kTiB = kGiB * 1024;
  const struct {
    // Byte count given to DescribeSize.
    uint64_t bytes;
    // The exact text it must return: one decimal from KiB upward, none for plain bytes.
    const char* text;
  } sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {kMiB - 1, "1.0 MiB"},  // 1023.999 KiB would read 1024.0 KiB
      {200 * kMiB, "200.0 MiB"},
      {static_cast<uint64_t>(23756.8 * kMiB), "23.2 GiB"},
      {1023 * kMiB + 1023 * kKiB, "1.0 GiB"},
      {2 * kGiB, "2.0 GiB"},
      {1023 * kGiB, "1023.0 GiB"},
      {3 * kTiB + kTiB / 2, "3.5 TiB"},
      {~0ull, "16.0 EiB"},
  };
  // Worked rows: 23756.8 MiB / 1024 ≈ 23.2 GiB; 1023 MiB + 1023 KiB is about 1023.999 MiB, which
  // would round to 1024.0 MiB and so reads 1.0 GiB; ~0ull is 2^64 − 1 bytes, just under 16 EiB,
  // which rounds to 16.0. The byte count is streamed so that a failure names its row.
  for (const auto& s : sizes) EXPECT_EQ(DescribeSize(s.bytes), s.text) << s.bytes;
  // A size parsed from configuration text reads back in the unit it was written in: 2GiB is
  // 2,147,483,648 bytes and prints as 2.0 GiB.
  EXPECT_EQ(DescribeSize(*ParseSize("2GiB")), "2.0 GiB");
}

// DescribeCount takes the singular only for exactly one, and zero takes the plural; the nouns may
// carry a verb, so the whole phrase agrees.
TEST(UnitsTest, CountsAgreeWithTheirNoun) {
  EXPECT_EQ(DescribeCount(0, "failure", "failures"), "0 failures");
  EXPECT_EQ(DescribeCount(1, "failure", "failures"), "1 failure");
  EXPECT_EQ(DescribeCount(2, "record was", "records were"), "2 records were");
  EXPECT_EQ(DescribeCount(1, "record was", "records were"), "1 record was");
}

constexpr const char* kComplete = R"(
[watchdog]
card = "serial:0x0000004D584F0A01"
timeout = "90s"
interval = "10s"
grace = "30s"
startup_grace = "2m"
on_failure = "reboot"
reboot_backstop = "10m"
stop_disarms = false
dry_run = true

[repair]
command = "net start MyService"
timeout = "45s"
maximum = 2

[boot_loop]
max_guard_boots = 4
window = "2h"

[http]
listen = "[::1]:9100"
textfile = "C:\\metrics\\merloxd.prom"

[[check]]
name = "app"
type = "heartbeat"
users = ["svc-app", "OPS\\billing"]
groups = ["app-operators"]
max_timeout = "1m"
max_extend = "2h"

[[check]]
name = "db"
type = "tcp"
host = "127.0.0.1"
port = 5432
interval = "5s"
timeout = "2s"
grace = "1m"

[[check]]
name = "cabinet"
type = "temperature"
max = 45
on_failure = "alert"

[[check]]
name = "door"
type = "input"
card = 1
channel = 3
healthy = 0

[[check]]
name = "data-disk"
type = "disk"
path = "D:\\"
min_free = "2GiB"
)";

// Reads the complete text and checks that each given value arrives in its typed form: durations as
// milliseconds, the card as a serial number, and on_failure as an enumeration.
TEST(ConfigFileTest, ACompleteConfigurationIsReadWhole) {
  const GuardConfig config = ParseConfig(kComplete, "guard.toml");
  const WatchdogSettings& w = config.watchdog;
  // A card written as "serial:0x..." is held by its serial number. The door check below shows that
  // card = 1 is held by number instead.
  EXPECT_EQ(w.card.serial, 0x0000004D584F0A01ull);
  EXPECT_EQ(w.timeout, Milliseconds(90000));
  EXPECT_EQ(w.interval, Milliseconds(10000));
  EXPECT_EQ(w.grace, Milliseconds(30000));
  // "2m" is 2 × 60,000 = 120,000 ms.
  EXPECT_EQ(w.startupGrace, Milliseconds(120000));
  EXPECT_EQ(w.onFailure, FailureAction::kReboot);
  EXPECT_EQ(w.rebootBackstop, Milliseconds(600000));
  EXPECT_FALSE(w.stopDisarms);
  EXPECT_TRUE(w.dryRun);
  // repair and bootLoop are optional and are present here because their tables are given. ASSERT
  // ends the test before an empty one could be dereferenced.
  ASSERT_TRUE(config.repair);
  EXPECT_EQ(config.repair->command, "net start MyService");
  EXPECT_EQ(config.repair->timeout, Milliseconds(45000));
  EXPECT_EQ(config.repair->maximum, 2u);
  ASSERT_TRUE(config.bootLoop);
  EXPECT_EQ(config.bootLoop->maxGuardBoots, 4u);
  EXPECT_EQ(config.bootLoop->window, Milliseconds(7200000));
  // The brackets around an IPv6 address are stripped from the host, and the port is read after the
  // closing bracket.
  EXPECT_EQ(config.http.host, "::1");
  EXPECT_EQ(config.http.port, 9100);
  EXPECT_EQ(config.http.textfile, "C:\\metrics\\merloxd.prom");
  // ASSERT rather than EXPECT, because the lines below index checks 0 to 4.
  ASSERT_EQ(config.checks.size(), 5u);

  // Checks keep the order of their [[check]] tables in the file.
  const CheckSettings& app = config.checks[0];
  EXPECT_EQ(app.type, "heartbeat");
  // kind is a variant over the check types; std::get throws if it holds another type, which fails
  // the test.
  const auto& heartbeat = std::get<HeartbeatCheck>(app.kind);
  // Each AccountName pairs the written name with an id, and ParseConfig leaves that id empty;
  // ResolveAccounts fills it in later.
  EXPECT_EQ(heartbeat.users, (std::vector<AccountName>{{"svc-app", ""}, {"OPS\\billing", ""}}))
      << "resolved at load, not by the parser";
  EXPECT_EQ(heartbeat.groups, (std::vector<AccountName>{{"app-operators", ""}}));
  // any_client is not given, so it stays false. The mistakes table shows that it cannot be
  // combined with users or groups.
  EXPECT_FALSE(heartbeat.anyClient);
  EXPECT_EQ(heartbeat.maxTimeout, Milliseconds(60000));
  EXPECT_EQ(heartbeat.maxExtend, Milliseconds(7200000));
  // app gives no interval or grace, so both come from [watchdog]: 10 s and 30 s.
  EXPECT_EQ(app.interval, w.interval) << "a check's interval is the guard's unless given";
  EXPECT_EQ(app.grace, w.grace);
  const CheckSettings& db = config.checks[1];
  EXPECT_EQ(std::get<TcpCheck>(db.kind).host, "127.0.0.1");
  EXPECT_EQ(std::get<TcpCheck>(db.kind).port, 5432);
  // db gives its own interval, timeout and grace, and these replace the guard's.
  EXPECT_EQ(db.interval, Milliseconds(5000));
  EXPECT_EQ(db.timeout, Milliseconds(2000));
  EXPECT_EQ(db.grace, Milliseconds(60000));
  const auto& cabinet = std::get<SensorCheck>(config.checks[2].kind);
  EXPECT_EQ(cabinet.quantity, SensorCheck::Quantity::kTemperature);
  // A sensor check names no card of its own; it carries the [watchdog] card.
  EXPECT_EQ(cabinet.card.serial, w.card.serial) << "a sensor check reads the guard's card";
  // Only max is given, so min stays empty. One bound is enough, though the mistakes table shows
  // that at least one is required.
  EXPECT_EQ(cabinet.min, std::nullopt);
  EXPECT_EQ(cabinet.max, 45.0);
  // A check's on_failure takes "act" or "alert", never the guard's "reboot" or "reset"; "alert"
  // maps to kAlert.
  EXPECT_EQ(config.checks[2].onFailure, CheckFailure::kAlert);
  EXPECT_EQ(config.checks[1].onFailure, CheckFailure::kAct) << "a check acts unless told";
  const auto& door = std::get<InputCheck>(config.checks[3].kind);
  // card = 1 is a card number, so serial stays empty.
  EXPECT_EQ(door.card.serial, std::nullopt);
  EXPECT_EQ(door.card.number, 1);
  EXPECT_EQ(door.channel, 3u);
  EXPECT_EQ(door.healthy, 0u);
  const auto& disk = std::get<DiskCheck>(config.checks[4].kind);
  EXPECT_EQ(disk.path, "D:\\");
  // "2GiB" is 2 << 30 = 2,147,483,648 bytes.
  EXPECT_EQ(disk.minFree, 2ull << 30);
}

// Only card, timeout and one heartbeat check are given; everything else comes from defaults.
TEST(ConfigFileTest, AShortConfigurationTakesTheDefaults) {
  const GuardConfig config = ParseConfig(
      "[watchdog]\ncard = 0\ntimeout = \"60s\"\n[[check]]\nname = \"app\"\ntype = "
      "\"heartbeat\"\nusers = [\"app\"]\n",
      "g.toml");
  const WatchdogSettings& w = config.watchdog;
  // card = 0 is card number 0, so number is set where the complete file set a serial.
  EXPECT_EQ(w.card.number, 0);
  // With a timeout of 60 s the default interval is 15 s. That is within the limit the mistakes
  // table enforces, a third of the timeout, 20 s.
  EXPECT_EQ(w.interval, Milliseconds(15000));
  // The guard-level grace stays empty when not given, yet the check still gets a computed grace: 2
  // × (15,000 + 15,000) + 15,000 = 75,000 ms. That is above the 45 s RiskyChoices asks for, so the
  // check below finds no risk.
  EXPECT_FALSE(w.grace);
  // Safe defaults: one failed answer and a slow start pass; a boot loop ends in safe mode.
  EXPECT_EQ(config.checks[0].grace, Milliseconds(2 * (15000 + 15000) + 15000));
  // 300,000 ms is 5 minutes.
  EXPECT_EQ(w.startupGrace, Milliseconds(300000));
  // Boot-loop protection is on even without a [boot_loop] table: 3 guard boots within 3,600,000
  // ms, one hour.
  ASSERT_TRUE(config.bootLoop);
  EXPECT_EQ(config.bootLoop->maxGuardBoots, 3u);
  EXPECT_EQ(config.bootLoop->window, Milliseconds(3600000));
  EXPECT_TRUE(RiskyChoices(config).empty());
  // Without on_failure the guard resets rather than reboots; stop_disarms defaults to true and
  // dry_run to false.
  EXPECT_EQ(w.onFailure, FailureAction::kReset);
  EXPECT_TRUE(w.stopDisarms);
  EXPECT_FALSE(w.dryRun);
  // repair stays empty without a [repair] table.
  EXPECT_FALSE(config.repair);
  EXPECT_EQ(config.http.host, "127.0.0.1") << "loopback unless configured otherwise";
  // The default listen port is 9858, and there is no textfile.
  EXPECT_EQ(config.http.port, 9858);
  EXPECT_EQ(config.http.textfile, "");
  const auto& heartbeat = std::get<HeartbeatCheck>(config.checks[0].kind);
  // By default a heartbeat may ask for a timeout of up to 600,000 ms, 10 minutes. It may not
  // extend at all unless max_extend is given.
  EXPECT_EQ(heartbeat.maxTimeout, Milliseconds(600000));
  EXPECT_EQ(heartbeat.maxExtend, Milliseconds(0)) << "it may not extend unless allowed";
}

// The accounts a heartbeat names become the ids the control channel reports, at load;
// a name the system does not know stops the configuration there, with its place.
TEST(ConfigFileTest, AHeartbeatsAccountsAreResolvedAtLoad) {
  const std::string head =
      "[watchdog]\ncard = 0\ntimeout = \"60s\"\n[[check]]\nname = \"app\"\n"
      "type = \"heartbeat\"\n";
  // root must resolve to id "0" both as a user and as a group.
  GuardConfig config = ParseConfig(head + "users = [\"root\"]\ngroups = [\"root\"]\n", "g.toml");
  // ResolveAccounts changes the config in place by filling each AccountName's id, which is why
  // config is not const.
  ResolveAccounts(config);
  const auto& app = std::get<HeartbeatCheck>(config.checks[0].kind);
  EXPECT_EQ(app.users[0].id, "0");
  EXPECT_EQ(app.groups[0].id, "0");
  // DescribeHolders lists users and then groups, each name followed by its id in parentheses, with
  // a semicolon between the two lists.
  EXPECT_EQ(DescribeHolders(app), "users root (0); groups root (0)");
  // An unknown name is refused both when it follows a known one in users and when it stands alone
  // in groups.
  for (const char* accounts :
       {"users = [\"root\", \"no-such-account\"]\n", "groups = [\"no-such-account\"]\n"}) {
    SCOPED_TRACE(accounts);
    // Parsing alone accepts the unknown name; only resolution refuses it.
    GuardConfig unknown = ParseConfig(head + accounts, "g.toml");
    try {
      ResolveAccounts(unknown);
      // Reached only if ResolveAccounts returned without throwing.
      ADD_FAILURE() << "an unknown account was taken";
    } catch (const ConfigError& error) {
      // The place given is the check's header, 4:1, not the key that holds the name.
      EXPECT_THAT(error.what(), HasSubstr("g.toml:4:1"));
      EXPECT_THAT(error.what(), HasSubstr("named \"no-such-account\""));
    }
  }
}

// What the guard takes but may reset a healthy machine for: `merloxd check` warns.
TEST(ConfigFileTest, RiskyChoicesAreNamed) {
  // A minimal [watchdog] whose 60 s timeout gives the default 15 s interval.
  const std::string head = "[watchdog]\ncard = 0\ntimeout = \"60s\"\n";
  const std::string heartbeat =
      "[[check]]\nname = \"app\"\ntype = \"heartbeat\"\nusers = [\"app\"]\n";
  const struct {
    std::string text;
    const char* warning;  // nullptr: none
  } cases[] = {
      {head + heartbeat, nullptr},
      {head + "grace = \"0s\"\n" + heartbeat,
       "g.toml:5:1: [[check]] \"app\": a grace of 0 ms lets one failed answer make the guard act; "
       "at least 45 s lets one pass"},
      {head + heartbeat + "grace = \"45s\"\n", nullptr},
      // A check that only alerts never makes the guard act, whatever its grace.
      {head + "grace = \"0s\"\n" + heartbeat + "on_failure = \"alert\"\n", nullptr},
      {head + "startup_grace = \"0s\"\n" + heartbeat,
       "g.toml: [watchdog]: startup_grace \"0s\" with heartbeat checks: an application that "
       "starts a little after the guard makes it act"},
      {head + "[[check]]\nname = \"app\"\ntype = \"heartbeat\"\nany_client = true\n",
       "g.toml:4:1: [[check]] \"app\": any_client = true: any member of [control] heartbeat_group "
       "may register, trigger or unregister this heartbeat, and so make the guard act on a healthy "
       "machine or stop watching its application; name the accounts its application runs as "
       "(users, groups)"},
      {head + "[boot_loop]\nenabled = false\n",
       "g.toml: [boot_loop] is switched off: a fault that returns at every boot makes every boot "
       "end in a reset, for ever"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> risks = RiskyChoices(ParseConfig(c.text, "g.toml"));
    if (c.warning == nullptr) {
      // The streamed risks[0] is evaluated only when the expectation fails, which means risks is
      // not empty, so it does not index an empty vector.
      EXPECT_TRUE(risks.empty()) << risks[0];
    } else {
      // ElementsAre demands exactly one warning, equal to the expected text.
      EXPECT_THAT(risks, ::testing::ElementsAre(c.warning));
    }
  }
  // enabled = false leaves bootLoop empty rather than present with a flag.
  EXPECT_FALSE(ParseConfig(head + "[boot_loop]\nenabled = false\n", "g.toml").bootLoop);
}

// Only numeric addresses with a port from 1 to 65535 are taken. The cases refuse localhost, a
// missing or zero port, IPv6 without brackets, IPv4 in brackets, an empty host and an octet over
// 255.
TEST(ConfigFileTest, ListenAddressesTakeAnIpAddressAndAPort) {
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:9858", "127.0.0.1", 9858, true}, {"127.1.2.3:80", "127.1.2.3", 80, true},
      {"0.0.0.0:9858", "0.0.0.0", 9858, false},    {"192.168.1.20:1", "192.168.1.20", 1, false},
      {"[::1]:9858", "::1", 9858, true},           {"[::]:65535", "::", 65535, false},
      {"localhost:9858", nullptr, 0, false},       {"127.0.0.1", nullptr, 0, false},
      {"127.0.0.1:0", nullptr, 0, false},          {"127.0.0.1:65536", nullptr, 0, false},
      {"127.0.0.1:98x", nullptr, 0, false},        {"::1:9858", nullptr, 0, false},
      {"[127.0.0.1]:9858", nullptr, 0, false},     {":9858", nullptr, 0, false},
      {"256.0.0.1:9858", nullptr, 0, false},       {"", nullptr, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = ParseListenAddress(c.text);
    // A wrong verdict ends the whole test here, before any host or port is compared.
    ASSERT_EQ(address.has_value(), c.host != nullptr);
    // A refused text has nothing more to check.
    if (!address) continue;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(IsLoopback(address->host), c.loopback);
  }
}

// A command that runs code the guard cannot see is the administrator's to vouch for:
// trusted = true, with a comment saying why, kept for the check and for the repair.
TEST(ConfigFileTest, TrustedCommandsKeepTheirComment) {
  // trusted = true is refused without a non-blank comment, so both trusted entries carry one; the
  // last check gives a comment without trusted. Inside the TOML string, \" puts literal quotes
  // into the command.
  const GuardConfig config = ParseConfig(R"(
[watchdog]
card = 0
[repair]
command = "powershell -Command Restart-Service app"
trusted = true
comment = "restarts the application's service; nothing else"
[[check]]
name = "inline"
type = "command"
command = "python -c \"import app; app.probe()\""
trusted = true
comment = "the probe module is installed for all users by the administrators"
[[check]]
name = "script"
type = "command"
command = "python C:\\ops\\c.py"
comment = "a note alone trusts nothing"
)",
                                         "g.toml");
  ASSERT_TRUE(config.repair);
  EXPECT_TRUE(config.repair->trusted);
  EXPECT_EQ(config.repair->comment, "restarts the application's service; nothing else");
  ASSERT_EQ(config.checks.size(), 2u);
  // The trailing underscore is there because inline is a C++ keyword.
  const auto& inline_ = std::get<CommandCheck>(config.checks[0].kind);
  EXPECT_TRUE(inline_.trusted);
  EXPECT_THAT(inline_.comment, HasSubstr("installed for all users"));
  const auto& script = std::get<CommandCheck>(config.checks[1].kind);
  // A comment without trusted = true leaves trusted false.
  EXPECT_FALSE(script.trusted);
  EXPECT_EQ(script.comment, "a note alone trusts nothing");
}

// Notices: each with its events and either a command or a webhook, timeout and retries
// defaulted; the lead before acting defaults to 5 s and shrinks with a short timeout.
TEST(ConfigFileTest, NoticesAreReadWithTheirDefaults) {
  // notify_lead is set to 2 s with a timeout of 60 s. The first notice has no name and a webhook;
  // the second has a name and a command with its own timeout and retries.
  const GuardConfig config = ParseConfig(R"(
[watchdog]
card = 0
timeout = "60s"
notify_lead = "2s"
[[notify]]
events = ["acting", "started_after_reset"]
webhook = "http://127.0.0.1:8080/hook?x=1"
[[notify]]
name = "pager"
events = ["check_failing", "check_recovered", "drill"]
command = "/usr/local/bin/page"
timeout = "30s"
retries = 0
)",
                                         "g.toml");
  EXPECT_EQ(config.watchdog.notifyLead, Milliseconds(2000));
  ASSERT_EQ(config.notices.size(), 2u);
  const NoticeSettings& hook = config.notices[0];
  // An unnamed notice keeps an empty name, and where still gives its place.
  EXPECT_EQ(hook.name, "");
  EXPECT_EQ(hook.where, "g.toml:6:1");
  EXPECT_THAT(hook.events, ::testing::ElementsAre("acting", "started_after_reset"));
  EXPECT_EQ(hook.webhook, "http://127.0.0.1:8080/hook?x=1");
  EXPECT_EQ(hook.command, "");
  // Defaults when not given: a 10 s timeout and 3 retries.
  EXPECT_EQ(hook.timeout, Milliseconds(10000));
  EXPECT_EQ(hook.retries, 3u);
  const NoticeSettings& pager = config.notices[1];
  EXPECT_EQ(pager.name, "pager");
  EXPECT_EQ(pager.command, "/usr/local/bin/page");
  EXPECT_EQ(pager.webhook, "");
  EXPECT_EQ(pager.timeout, Milliseconds(30000));
  // retries = 0 is taken as written, not replaced by the default of 3.
  EXPECT_EQ(pager.retries, 0u);

  const struct {
    const char* timeout;
    Milliseconds lead;
  } leads[] = {
      {"60s", Milliseconds(5000)}, {"15s", Milliseconds(5000)}, {"9s", Milliseconds(3000)}};
  for (const auto& c : leads) {
    SCOPED_TRACE(c.timeout);
    // Builds a [watchdog] with only card and the row's timeout, so the lead comes from the
    // default.
    const std::string text = std::string("[watchdog]\ncard = 0\ntimeout = \"") + c.timeout + "\"\n";
    EXPECT_EQ(ParseConfig(text, "g.toml").watchdog.notifyLead, c.lead);
  }
}

// Each mistake with where it stands (line:column) and what the message says.
TEST(ConfigFileTest, MistakesAreRefusedWithTheirPlace) {
  const std::string head = "[watchdog]\ncard = 0\ntimeout = \"60s\"\n";
  const struct {
    // Columns count from 1 and point at the value: in timeout = 60 it starts at column 11, and in
    // card = 40 at column 8. A missing key points at its table's header, as [repair] does at 4:1.
    // The unterminated "60s points at 3:15, the end of its line.
    std::string text;
    // Expected start of the message, file:line:column.
    const char* where;
    // A fragment the message must contain. The bound 18 h 12 min 15 s is 65,535 s, so 65536s is
    // one second too long. Interval 21 s exceeds a third of 60 s, which is 20 s.
    const char* message;
  } cases[] = {
      {"[watchdog]\ncard = 0\ntimeout = \"60s\n", "g.toml:3:15", "Error while parsing string"},
      {"[check]\n", "g.toml:1:1", "[watchdog] is missing"},
      {"[|a]\n" + head, "g.toml:1:2", "expected bare key starting character"},
      {head + "[[|]]\n", "g.toml:4:3", "expected bare key starting character"},
      {"[watchdog]\ntimeout = \"60s\"\n", "g.toml:1:1", "[watchdog]: card is missing"},
      {head + "tiemout = \"30s\"\n", "g.toml:4:1", "[watchdog]: unknown key tiemout"},
      {head + "[extra]\n", "g.toml:4:1", "configuration: unknown key extra"},
      {"[watchdog]\ncard = 40\n", "g.toml:2:8", "card number is outside 0..31"},
      {"[watchdog]\ncard = \"0x4D\"\n", "g.toml:2:8", "\"serial:0x...\""},
      {"[watchdog]\ncard = 0\ntimeout = 60\n", "g.toml:3:11",
       "timeout must be a duration in quotes"},
      {"[watchdog]\ncard = 0\ntimeout = \"60\"\n", "g.toml:3:11", "\"60\" is not a duration"},
      {"[watchdog]\ncard = 0\ntimeout = \"65536s\"\n", "g.toml:3:11",
       "timeout \"65536s\" is outside 1 s to 18 h 12 min 15 s"},
      {"[watchdog]\ncard = 0\ntimeout = \"1500ms\"\n", "g.toml:3:11", "whole seconds"},
      {head + "interval = \"21s\"\n", "g.toml:4:12",
       "interval 21 s is too long for a timeout of 1 min: at most a third of it, 20 s"},
      {head + "interval = \"50ms\"\n", "g.toml:4:12", "outside 100 ms"},
      {head + "on_failure = \"halt\"\n", "g.toml:4:14", "neither \"reboot\" nor \"reset\""},
      {head + "shutdown_timeout = \"90500ms\"\n", "g.toml:4:20", "whole seconds"},
      {head + "shutdown_timeout = \"19h\"\n", "g.toml:4:20", "outside 0 ms to 18 h 12 min 15 s"},
      {head + "upgrade_timeout = \"30s\"\n", "g.toml:4:19", "outside 1 min to 18 h 12 min 15 s"},
      {head + "dry_run = \"yes\"\n", "g.toml:4:11", "dry_run must be true or false"},
      {head + "[repair]\ntimeout = \"1m\"\n", "g.toml:4:1", "[repair]: command is missing"},
      {head + "[repair]\ncommand = \"x\"\nmaximum = 0\n", "g.toml:6:11",
       "maximum 0 is outside 1..100"},
      {head + "[repair]\ncommand = \"x\"\ntrusted = true\n", "g.toml:6:11",
       "[repair]: trusted = true needs a comment saying why"},
      {head + "[repair]\ncommand = \"x\"\ntrusted = true\ncomment = \" \"\n", "g.toml:6:11",
       "trusted = true needs a comment"},
      {head + "[[check]]\nname = \"x\"\ntype = \"command\"\ncommand = \"y\"\ntrusted = true\n",
       "g.toml:8:11", "[[check]] \"x\": trusted = true needs a comment saying why"},
      {head + "[[check]]\nname = \"x\"\ntype = \"command\"\ncommand = \"y\"\ntrusted = 1\n",
       "g.toml:8:11", "trusted must be true or false"},
      {head + "[[check]]\nname = \"x\"\ntype = \"disk\"\npath = \"/\"\nmin_free = \"1B\"\n"
              "trusted = true\n",
       "g.toml:9:11", "[[check]] \"x\": unknown key trusted"},
      {head + "[boot_loop]\nwindow = \"10s\"\n", "g.toml:5:10", "window \"10s\" is outside 1 min"},
      {head + "[[check]]\ntype = \"disk\"\n", "g.toml:4:1", "[[check]] 1: name is missing"},
      {head + "[[check]]\nname = \"a b\"\ntype = \"disk\"\n", "g.toml:5:8",
       "name \"a b\" must be 1 to 64 letters"},
      {head + "[[check]]\nname = \"x\"\ntype = \"ping\"\n", "g.toml:6:8",
       "[[check]] \"x\": type \"ping\" is none of heartbeat"},
      {head + "[[check]]\nname = \"x\"\ntype = \"disk\"\npath = \"/\"\n", "g.toml:4:1",
       "[[check]] \"x\": min_free is missing"},
      {head + "[[check]]\nname = \"x\"\ntype = \"disk\"\npath = \"/\"\nmin_free = \"2XB\"\n",
       "g.toml:8:12", "\"2XB\" is not a size"},
      {head + "[[check]]\nname = \"x\"\ntype = \"tcp\"\nhost = \"h\"\nport = 70000\n", "g.toml:8:8",
       "port 70000 is outside 1..65535"},
      {head + "[[check]]\nname = \"x\"\ntype = \"process\"\n", "g.toml:4:1",
       "give either image or pidfile"},
      {head + "[[check]]\nname = \"x\"\ntype = \"humidity\"\nmin = 60\nmax = 40\n", "g.toml:8:7",
       "max must be above min"},
      {head + "[[check]]\nname = \"x\"\ntype = \"temperature\"\n", "g.toml:4:1",
       "min or max is missing"},
      {head + "[[check]]\nname = \"x\"\ntype = \"input\"\nchannel = 8\nhealthy = 1\n",
       "g.toml:7:11", "channel 8 is outside 0..7"},
      {head + "[[check]]\nname = \"x\"\ntype = \"heartbeat\"\non_failure = \"reset\"\n",
       "g.toml:7:14", "[[check]] \"x\": on_failure \"reset\" is neither \"act\" nor \"alert\""},
      {head + "[[check]]\nname = \"x\"\ntype = \"heartbeat\"\nany_client = true\ncolour = 1\n",
       "g.toml:8:1", "[[check]] \"x\": unknown key colour"},
      {head + "[[check]]\nname = \"x\"\ntype = \"heartbeat\"\nany_client = true\n[[check]]\n"
              "name = \"x\"\ntype = \"heartbeat\"\nany_client = true\n",
       "g.toml:8:1", "a check of this name stands already at [[check]] 1"},
      // A heartbeat says who may hold it, in lists of names, and bounds what it may ask.
      {head + "[[check]]\nname = \"x\"\ntype = \"heartbeat\"\n", "g.toml:4:1",
       "[[check]] \"x\": say who may hold this heartbeat: users = [\"...\"] and/or groups"},
      {head + "[[check]]\nname = \"x\"\ntype = \"heartbeat\"\nusers = [\"a\"]\nany_client = true\n",
       "g.toml:8:14", "any_client = true and users or groups: give one or the other"},
      {head + "[[check]]\nname = \"x\"\ntype = \"heartbeat\"\nusers = \"a\"\n", "g.toml:7:9",
       "users must be a list of strings"},
      {head + "[[check]]\nname = \"x\"\ntype = \"heartbeat\"\ngroups = [\"a\", \"\"]\n",
       "g.toml:7:16", "groups must be a list of non-empty strings"},
      {head + "[[check]]\nname = \"x\"\ntype = \"heartbeat\"\nusers = [\"a\"]\n"
              "max_timeout = \"25h\"\n",
       "g.toml:8:15", "max_timeout \"25h\" is outside 100 ms to 24 h"},
      {"check = 1\n" + head, "g.toml:1:9", "check must be written [[check]]"},
      {head + "[http]\nlisten = \"localhost:9858\"\n", "g.toml:5:10",
       "[http]: listen \"localhost:9858\" is not an address and port"},
      {head + "[http]\nlisten = 9858\n", "g.toml:5:10", "[http]: listen must be a string"},
      {head + "[http]\ntextfile = \"\"\n", "g.toml:5:12", "[http]: textfile is empty"},
      {head + "[http]\nport = 9858\n", "g.toml:5:8", "[http]: unknown key port"},
      {"http = \"on\"\n" + head, "g.toml:1:8", "[http] must be a table"},
      {head + "notify_lead = \"21s\"\n", "g.toml:4:15",
       "notify_lead 21 s is too long for a timeout of 1 min: at most a third of it, 20 s"},
      {head + "[[notify]]\ncommand = \"x\"\n", "g.toml:4:1", "[[notify]] 1: events is missing"},
      {head + "[[notify]]\nevents = []\ncommand = \"x\"\n", "g.toml:5:10",
       "events must be a list of event names"},
      {head + "[[notify]]\nevents = \"acting\"\ncommand = \"x\"\n", "g.toml:5:10",
       "events must be a list of event names"},
      {head + "[[notify]]\nname = \"n\"\nevents = [\"acting\", \"rebooted\"]\ncommand = \"x\"\n",
       "g.toml:6:21", "[[notify]] \"n\": event \"rebooted\" is none of acting, safe_mode"},
      {head + "[[notify]]\nevents = [\"acting\"]\n", "g.toml:4:1",
       "give either command or webhook"},
      {head + "[[notify]]\nevents = [\"acting\"]\ncommand = \"x\"\nwebhook = \"http://h/\"\n",
       "g.toml:4:1", "give either command or webhook"},
      {head + "[[notify]]\nevents = [\"acting\"]\ncommand = \"\"\n", "g.toml:6:11",
       "command is empty"},
      {head + "[[notify]]\nevents = [\"acting\"]\ncommand = \"x\"\ntrusted = true\n", "g.toml:7:11",
       "trusted = true needs a comment saying why"},
      {head + "[[notify]]\nevents = [\"acting\"]\nwebhook = \"ftp://h/\"\n", "g.toml:6:11",
       "webhook \"ftp://h/\" is not a URL starting http://"},
      {head + "[[notify]]\nevents = [\"acting\"]\nwebhook = \"http:///path\"\n", "g.toml:6:11",
       "is not a URL"},
      {head + "[[notify]]\nevents = [\"acting\"]\nwebhook = \"http://h/a b\"\n", "g.toml:6:11",
       "is not a URL"},
#ifndef _WIN32
      {head + "[[notify]]\nevents = [\"acting\"]\nwebhook = \"https://h/\"\n", "g.toml:6:11",
       "(https:// on Windows)"},
#endif
      {head + "[[notify]]\nevents = [\"acting\"]\ncommand = \"x\"\ntimeout = \"6m\"\n",
       "g.toml:7:11", "timeout \"6m\" is outside 1 s to 5 min"},
      {head + "[[notify]]\nevents = [\"acting\"]\ncommand = \"x\"\nretries = 11\n", "g.toml:7:11",
       "retries 11 is outside 0..10"},
      {head + "[[notify]]\nevents = [\"acting\"]\ncommand = \"x\"\nurl = \"y\"\n", "g.toml:7:7",
       "[[notify]] 1: unknown key url"},
      {head + "[[notify]]\nname = \"a b\"\nevents = [\"acting\"]\ncommand = \"x\"\n", "g.toml:5:8",
       "name \"a b\" must be 1 to 64"},
      {"notify = 1\n" + head, "g.toml:1:10", "notify must be written [[notify]]"},
  };
  // Every text must be refused with a ConfigError; one that parses is reported as accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseConfig(c.text, "g.toml");
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& error) {
      // StartsWith pins the place to the very front of the message.
      EXPECT_THAT(error.what(), ::testing::StartsWith(c.where));
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
  }
}

// A path that cannot be opened is refused with a ConfigError that names the path and gives no line
// or column.
TEST(ConfigFileTest, AFileThatCannotBeReadIsNamed) {
  try {
    LoadConfig("/nonexistent/guard.toml");
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError& error) {
    // The whole message is compared exactly.
    EXPECT_STREQ(error.what(), "/nonexistent/guard.toml: cannot be read");
  }
}

}  // namespace
}  // namespace merloxd
