// The control channel: the heartbeat register's rules, what the protocol answers to
// every kind of mistake, and the server end to end through the C client header that
// applications use, on a real socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "config/ConfigFile.h"
#include "control/ControlServer.h"
#include "guard/Guard.h"
#include "merloxd_client.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace merloxd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using HeartbeatClock = Heartbeats::Clock;

// An application's connection.
const HeartbeatOwner kApplication{1, "1000"};

// Heartbeats any client may hold, with the widest limits: for the rules of the
// register itself.
Heartbeats::Rules Open(std::initializer_list<const char*> names) {
  Heartbeats::Rules rules;
  for (const char* name : names) {
    HeartbeatCheck open;
    open.anyClient = true;
    open.maxTimeout = open.maxExtend = kLongestHeartbeatTimeout;
    rules.emplace(name, open);
  }
  return rules;
}

TEST(HeartbeatsTest, AnApplicationMustRegisterAndThenPingWithinItsTimeout) {
  Heartbeats heartbeats(Open({"app"}));
  const auto t0 = HeartbeatClock::now();
  const auto at = [t0](int ms) { return t0 + Milliseconds(ms); };

  EXPECT_FALSE(heartbeats.Judge("app", t0).healthy) << "never registered";
  EXPECT_EQ(heartbeats.Judge("app", t0).detail, "no application has registered yet");
  EXPECT_THAT(heartbeats.Ping("app", t0, kApplication), HasSubstr("not registered"));

  ASSERT_EQ(heartbeats.Register("app", Milliseconds(1000), t0, kApplication), "");
  EXPECT_TRUE(heartbeats.Judge("app", at(1000)).healthy) << "registering is a sign of life";
  EXPECT_FALSE(heartbeats.Judge("app", at(1001)).healthy);
  EXPECT_THAT(heartbeats.Judge("app", at(1500)).detail,
              HasSubstr("no ping for 1.5 s, more than its timeout of 1 s"));

  ASSERT_EQ(heartbeats.Ping("app", at(1500), kApplication), "");
  EXPECT_TRUE(heartbeats.Judge("app", at(2000)).healthy) << "a late ping heals";
  EXPECT_FALSE(heartbeats.Judge("app", at(2600)).healthy);

  ASSERT_EQ(heartbeats.Unregister("app", kApplication), "");
  EXPECT_TRUE(heartbeats.Judge("app", at(100000)).healthy) << "stopped on purpose";
  EXPECT_THAT(heartbeats.Ping("app", at(100000), kApplication), HasSubstr("not registered"));
  EXPECT_THAT(heartbeats.Unregister("app", kApplication), HasSubstr("not registered"));
  ASSERT_EQ(heartbeats.Register("app", Milliseconds(200), at(100000), kApplication), "");
  EXPECT_FALSE(heartbeats.Judge("app", at(100300)).healthy) << "watched again";
}

TEST(HeartbeatsTest, RefusesUnknownNamesAndTimeoutsOutOfRange) {
  Heartbeats heartbeats(Open({"app"}));
  const auto now = HeartbeatClock::now();
  EXPECT_EQ(heartbeats.Register("other", Milliseconds(1000), now, kApplication),
            "no heartbeat check is named \"other\"");
  EXPECT_EQ(heartbeats.Ping("other", now, kApplication), "no heartbeat check is named \"other\"");
  for (const Milliseconds timeout : {Milliseconds(99), Milliseconds(24LL * 3600 * 1000 + 1)}) {
    EXPECT_EQ(heartbeats.Register("app", timeout, now, kApplication),
              "\"app\" takes a timeout of 100 ms to 24 h (its check's max_timeout)");
  }
  EXPECT_FALSE(heartbeats.Judge("app", now).healthy) << "a refused registration is none";
}

// A failure the application declares lasts until the application starts afresh: a ping
// does not clear it, registering again or unregistering does. The guard is told of it
// with its reason; only the registration's holder may declare it.
TEST(HeartbeatsTest, ATriggerFailsTheCheckAtOnceUntilTheApplicationRegistersAgain) {
  Heartbeats heartbeats(Open({"app"}));
  std::vector<std::string> told;
  heartbeats.OnTrigger([&told](const std::string& name, const std::string& reason) {
    told.push_back(name + ": " + reason);
  });
  const auto t0 = HeartbeatClock::now();
  const auto at = [t0](int ms) { return t0 + Milliseconds(ms); };
  const HeartbeatOwner other{2, "1001"};

  EXPECT_THAT(heartbeats.Trigger("app", "lost its database", kApplication),
              HasSubstr("not registered"));
  ASSERT_EQ(heartbeats.Register("app", Milliseconds(60000), t0, kApplication), "");
  EXPECT_EQ(heartbeats.Trigger("app", "forged", other),
            "\"app\" belongs to the connection that registered it, which is open");
  EXPECT_TRUE(heartbeats.Judge("app", at(10)).healthy) << "no one else can fail it";
  EXPECT_TRUE(told.empty());

  ASSERT_EQ(heartbeats.Trigger("app", "lost its database", kApplication), "");
  EXPECT_EQ(told, std::vector<std::string>{"app: lost its database"});
  const HeartbeatResult declared = heartbeats.Judge("app", at(20));
  EXPECT_FALSE(declared.healthy) << "at once, well within its timeout";
  EXPECT_TRUE(declared.declaredFailed);
  EXPECT_EQ(declared.detail, "the application declared itself failed: lost its database");
  ASSERT_EQ(heartbeats.Ping("app", at(30), kApplication), "");
  EXPECT_FALSE(heartbeats.Judge("app", at(40)).healthy) << "a ping does not clear it";

  ASSERT_EQ(heartbeats.Register("app", Milliseconds(60000), at(50), kApplication), "");
  EXPECT_TRUE(heartbeats.Judge("app", at(60)).healthy) << "restarted: registered again";
  EXPECT_FALSE(heartbeats.Judge("app", at(60)).declaredFailed);

  ASSERT_EQ(heartbeats.Trigger("app", "again", kApplication), "");
  ASSERT_EQ(heartbeats.Unregister("app", kApplication), "");
  EXPECT_TRUE(heartbeats.Judge("app", at(70)).healthy) << "stopped on purpose";
  ASSERT_EQ(heartbeats.Register("app", Milliseconds(60000), at(80), kApplication), "");
  EXPECT_TRUE(heartbeats.Judge("app", at(90)).healthy) << "the old trigger is not back";
}

// An extension moves the next ping's deadline once: the ping after it brings the
// registration's own timeout back.
// While applications cannot reach the guard (its channel is another program's), a
// heartbeat's silence is not its application's failure: unknown, neither health nor a
// failure toward its grace. What an application declared, and health, stand.
TEST(HeartbeatsTest, SilenceWhileTheChannelIsNotTheGuardsIsUnknown) {
  Heartbeats heartbeats(Open({"never", "late", "declared", "fresh"}));
  const auto t0 = HeartbeatClock::now();
  for (const char* name : {"late", "declared", "fresh"}) {
    ASSERT_EQ(heartbeats.Register(name, Milliseconds(1000), t0, kApplication), "");
  }
  ASSERT_EQ(heartbeats.Trigger("declared", "lost its database", kApplication), "");
  heartbeats.SetUnreachable("another program holds the pipe");
  ASSERT_EQ(heartbeats.Ping("fresh", t0 + Milliseconds(4500), kApplication), "");
  const auto now = t0 + Milliseconds(5000);
  const struct {
    const char* name;
    bool healthy, unknown, declared;
  } cases[] = {
      {"never", false, true, false},
      {"late", false, true, false},
      {"declared", false, false, true},
      {"fresh", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeartbeatResult result = heartbeats.Judge(c.name, now);
    EXPECT_EQ(result.healthy, c.healthy);
    EXPECT_EQ(result.unknown, c.unknown);
    EXPECT_EQ(result.declaredFailed, c.declared);
    if (c.unknown) {
      EXPECT_THAT(result.detail, HasSubstr("not counted against its application: it cannot "
                                           "reach the guard (another program holds the pipe)"));
    }
  }
  heartbeats.SetUnreachable("");
  EXPECT_FALSE(heartbeats.Judge("late", now).unknown) << "reachable again: late is failing";
}

TEST(HeartbeatsTest, AnExtensionGivesTheNextPingALongerDeadlineOnce) {
  Heartbeats heartbeats(Open({"app"}));
  const auto t0 = HeartbeatClock::now();
  const auto at = [t0](int ms) { return t0 + Milliseconds(ms); };
  ASSERT_EQ(
      heartbeats.Register("app", Milliseconds(1000), t0, kApplication, false, Milliseconds(60000)),
      "");
  ASSERT_EQ(heartbeats.Extend("app", Milliseconds(10000), at(500), kApplication), "");
  EXPECT_TRUE(heartbeats.Judge("app", at(10500)).healthy) << "due 10 s after the extension";
  EXPECT_EQ(heartbeats.Judge("app", at(4500)).detail,
            "in an extended phase: the next ping is due within 10 s, until 6 s from now (0 pings)");
  EXPECT_FALSE(heartbeats.Judge("app", at(10501)).healthy);
  EXPECT_THAT(heartbeats.Judge("app", at(11000)).detail,
              HasSubstr("more than its extended deadline of 10 s"));

  ASSERT_EQ(heartbeats.Ping("app", at(5000), kApplication), "");
  EXPECT_TRUE(heartbeats.Judge("app", at(6000)).healthy);
  EXPECT_FALSE(heartbeats.Judge("app", at(6001)).healthy) << "the ping ended the extension";

  // Registering again (a reconnect) ends an extension too.
  ASSERT_EQ(heartbeats.Extend("app", Milliseconds(60000), at(7000), kApplication), "");
  ASSERT_EQ(heartbeats.Register("app", Milliseconds(1000), at(7000), kApplication, false,
                                Milliseconds(60000)),
            "");
  EXPECT_FALSE(heartbeats.Judge("app", at(8001)).healthy);
}

TEST(HeartbeatsTest, AnExtensionStaysWithinTheRegistrationsLimit) {
  Heartbeats heartbeats(Open({"app", "fixed"}));
  const auto now = HeartbeatClock::now();
  ASSERT_EQ(
      heartbeats.Register("app", Milliseconds(1000), now, kApplication, false, Milliseconds(60000)),
      "");
  ASSERT_EQ(heartbeats.Register("fixed", Milliseconds(1000), now, kApplication), "");
  const struct {
    const char* name;
    Milliseconds timeout;
    std::string error;
  } cases[] = {
      {"fixed", Milliseconds(5000),
       "\"fixed\" was registered without an extend limit: it may not extend (register it with "
       "extend_limit_ms)"},
      {"app", Milliseconds(99), "\"app\" may extend by 100 ms to 1 min, its extend limit"},
      {"app", Milliseconds(60001), "\"app\" may extend by 100 ms to 1 min, its extend limit"},
      {"app", Milliseconds(60000), ""},
      {"app", Milliseconds(100), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.timeout.count()));
    EXPECT_EQ(heartbeats.Extend(c.name, c.timeout, now, kApplication), c.error);
  }
  EXPECT_FALSE(heartbeats.Judge("fixed", now + Milliseconds(1001)).healthy)
      << "a refused extension changes nothing";
  for (const Milliseconds limit : {Milliseconds(99), Milliseconds(24LL * 3600 * 1000 + 1)}) {
    EXPECT_EQ(heartbeats.Register("app", Milliseconds(1000), now, kApplication, false, limit),
              "\"app\" takes an extend limit of 0 (it may not extend) or 100 ms to 24 h (its "
              "check's max_extend)");
  }
}

// A guard loop that is not running: the protocol only needs its register, status and pause.
class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest() : guard_(TestConfig(), StateDir(), log_), protocol_(guard_) {}

  // "app" answers to the users alice, bob, root and nobody and the group ops, with the widest
  // limits; their ids are set here as the system would resolve them.
  static GuardConfig TestConfig() {
    GuardConfig config = ParseConfig(
        "[watchdog]\ncard = 0\ntimeout = \"60s\"\n[[check]]\nname = \"app\"\n"
        "type = \"heartbeat\"\nusers = [\"alice\", \"bob\", \"root\", \"nobody\"]\n"
        "groups = [\"ops\"]\n"
        "max_timeout = \"24h\"\nmax_extend = \"24h\"\n",
        "guard.toml");
    auto& app = std::get<HeartbeatCheck>(config.checks[0].kind);
    app.users[0].id = "1000";
    app.users[1].id = "1001";
    app.users[2].id = "0";
    app.users[3].id = "65534";
    app.groups[0].id = "2000";
    return config;
  }
  static std::string StateDir() {
    return (fs::temp_directory_path() / "merloxd-protocol-unused").string();
  }

  std::string Answer(const std::string& line, const ControlClient& client = kRoot) {
    return protocol_.Answer(line, client);
  }

  // Clients, each on a connection of its own: root, two applications of user 1000 and
  // one of user 1001, all in the heartbeat group.
  static inline const ControlClient kRoot{100, {"0", ControlAccess::kFull}};
  static inline const ControlClient kAlice{101, {"1000", ControlAccess::kHeartbeats}};
  static inline const ControlClient kAliceAgain{102, {"1000", ControlAccess::kHeartbeats}};
  static inline const ControlClient kBob{103, {"1001", ControlAccess::kHeartbeats}};

  std::ostringstream log_;
  Guard guard_;
  ControlProtocol protocol_;
};

TEST_F(ProtocolTest, EveryMistakeIsAnsweredWithItsReason) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"", "a message is one JSON object on one line"},
      {"ping app", "a message is one JSON object on one line"},
      {"[1,2]", "a message is one JSON object on one line"},
      {"{\"op\":\"ping\"", "a message is one JSON object on one line"},
      {"{\"name\":\"app\"}", "\\\"op\\\" is missing"},
      {"{\"op\":7}", "\\\"op\\\" must be a string"},
      {"{\"op\":\"reboot\"}",
       "unknown op \\\"reboot\\\": one of register, ping, unregister, trigger, extend, status, "
       "pause, resume, reload, handover"},
      {"{\"op\":\"ping\"}", "\\\"name\\\" is missing"},
      {"{\"op\":\"ping\",\"name\":[\"app\"]}", "\\\"name\\\" must be a string"},
      {"{\"op\":\"ping\",\"name\":\"" + std::string(65, 'a') + "\"}",
       "\\\"name\\\" is longer than 64 characters"},
      {"{\"op\":\"ping\",\"name\":\"nope\"}", "no heartbeat check is named \\\"nope\\\""},
      {"{\"op\":\"register\",\"name\":\"app\"}", "\\\"timeout_ms\\\" is missing"},
      {"{\"op\":\"register\",\"name\":\"app\",\"timeout_ms\":\"10s\"}",
       "\\\"timeout_ms\\\" must be a whole number of milliseconds"},
      {"{\"op\":\"register\",\"name\":\"app\",\"timeout_ms\":1.5}",
       "\\\"timeout_ms\\\" must be a whole number of milliseconds"},
      {"{\"op\":\"register\",\"name\":\"app\",\"timeout_ms\":-5}",
       "\\\"app\\\" takes a timeout of 100 ms to 24 h (its check's max_timeout)"},
      {"{\"op\":\"register\",\"name\":\"app\",\"timeout_ms\":18446744073709551615}",
       "\\\"app\\\" takes a timeout of 100 ms to 24 h (its check's max_timeout)"},
      {"{\"op\":\"register\",\"name\":\"app\",\"timeout_ms\":5000,\"owner\":\"me\"}",
       "\\\"owner\\\" is \\\"connection\\\" or \\\"user\\\""},
      {"{\"op\":\"register\",\"name\":\"app\",\"timeout_ms\":5000,\"extend_limit_ms\":\"1h\"}",
       "\\\"extend_limit_ms\\\" must be a whole number of milliseconds"},
      {"{\"op\":\"register\",\"name\":\"app\",\"timeout_ms\":5000,\"extend_limit_ms\":50}",
       "\\\"app\\\" takes an extend limit of 0 (it may not extend) or 100 ms to 24 h (its "
       "check's max_extend)"},
      {"{\"op\":\"extend\",\"name\":\"app\"}", "\\\"timeout_ms\\\" is missing"},
      {"{\"op\":\"extend\",\"timeout_ms\":5000}", "\\\"name\\\" is missing"},
      {"{\"op\":\"trigger\",\"name\":\"app\",\"reason\":\"" + std::string(201, 'r') + "\"}",
       "\\\"reason\\\" is longer than 200 characters"},
      {"{\"op\":\"trigger\",\"name\":\"app\",\"reason\":5}", "\\\"reason\\\" must be a string"},
      {"{\"op\":\"pause\"}", "\\\"duration_ms\\\" is missing"},
      {"{\"op\":\"pause\",\"duration_ms\":999}", "a pause lasts 1 s to 24 h"},
      {"{\"op\":\"pause\",\"duration_ms\":86400001}", "a pause lasts 1 s to 24 h"},
      {"{\"op\":\"pause\",\"duration_ms\":60000,\"reason\":\"" + std::string(201, 'r') + "\"}",
       "\\\"reason\\\" is longer than 200 characters"},
      {"{\"op\":\"status\",\"pad\":\"" + std::string(kMaximumControlLine, ' ') + "\"}",
       "the message is longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    EXPECT_EQ(Answer(c.line), "{\"ok\":false,\"error\":\"" + c.error + "\"}");
  }
  EXPECT_FALSE(guard_.Status().paused) << "no refused pause took effect";
}

TEST_F(ProtocolTest, HeartbeatClientsMayNotPauseOrResume) {
  for (const char* line : {"{\"op\":\"pause\",\"duration_ms\":60000}", "{\"op\":\"resume\"}",
                           "{\"op\":\"reload\"}", "{\"op\":\"handover\"}"}) {
    EXPECT_THAT(Answer(line, kAlice), HasSubstr("is for administrators"));
  }
  EXPECT_FALSE(guard_.Status().paused);
  EXPECT_EQ(Answer("{\"op\":\"register\",\"name\":\"app\",\"timeout_ms\":5000}", kAlice),
            "{\"ok\":true}");
  EXPECT_THAT(Answer("{\"op\":\"status\"}", kAlice), StartsWith("{\"ok\":true,\"status\":{"));
  EXPECT_THAT(Answer("{\"op\":\"reboot\"}", kAlice), HasSubstr("unknown op")) << "not hidden";
}

const std::string kRegister = "{\"op\":\"register\",\"name\":\"app\",\"timeout_ms\":5000}";
const std::string kPing = "{\"op\":\"ping\",\"name\":\"app\"}";
const std::string kUnregister = "{\"op\":\"unregister\",\"name\":\"app\"}";
const std::string kTrigger = "{\"op\":\"trigger\",\"name\":\"app\",\"reason\":\"forged\"}";
const std::string kExtend = "{\"op\":\"extend\",\"name\":\"app\",\"timeout_ms\":5000}";

std::string Refused(const std::string& why) { return "{\"ok\":false,\"error\":\"" + why + "\"}"; }
const std::string kHeldByConnection =
    Refused("\\\"app\\\" belongs to the connection that registered it, which is open");
const std::string kHeldByUser = Refused("\\\"app\\\" belongs to another user");

TEST_F(ProtocolTest, ARegistrationBelongsToItsConnectionThenToItsUser) {
  ASSERT_EQ(Answer(kRegister, kAlice), "{\"ok\":true}");
  // While the connection is open, no one else may touch it: not the same user on
  // another connection, not another user, not even an administrator.
  for (const ControlClient* other : {&kAliceAgain, &kBob, &kRoot}) {
    for (const std::string& line : {kPing, kRegister, kUnregister, kTrigger, kExtend}) {
      SCOPED_TRACE(other->peer.user + " " + line);
      EXPECT_EQ(Answer(line, *other), kHeldByConnection);
    }
  }
  EXPECT_EQ(Answer(kPing, kAlice), "{\"ok\":true}");
  EXPECT_TRUE(guard_.heartbeats().Judge("app", HeartbeatClock::now()).healthy)
      << "no one else's trigger took effect";

  // The application dies: its heartbeat stays watched, and fails.
  protocol_.Closed(kAlice.connection);
  EXPECT_FALSE(
      guard_.heartbeats().Judge("app", HeartbeatClock::now() + Milliseconds(5001)).healthy);
  for (const std::string& line : {kPing, kRegister, kUnregister, kTrigger, kExtend}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Answer(line, kBob), kHeldByUser);
  }
  // The same user's application, started again, takes it over.
  EXPECT_EQ(Answer(kRegister, kAliceAgain), "{\"ok\":true}");
  EXPECT_EQ(Answer(kPing, kAlice), kHeldByConnection) << "the old connection holds it no more";
  EXPECT_EQ(Answer(kPing, kAliceAgain), "{\"ok\":true}");
  EXPECT_EQ(Answer(kUnregister, kAliceAgain), "{\"ok\":true}");
  // Unregistered, the name is free for anyone who may send heartbeats.
  EXPECT_EQ(Answer(kRegister, kBob), "{\"ok\":true}");
}

// A heartbeat answers only to the accounts its check names, whatever state it is in:
// before its application registered, while it holds it, after it closed or
// unregistered. Anyone else who may connect (a member of the heartbeat group, an
// administrator not named) can neither make the guard act through it nor silence it.
TEST_F(ProtocolTest, AHeartbeatAnswersOnlyToTheAccountsItsCheckNames) {
  const ControlClient mallory{110, {"1002", ControlAccess::kHeartbeats, {"1002", "3000"}}};
  const ControlClient administrator{111, {"1003", ControlAccess::kFull, {"0"}}};
  const ControlClient carol{112, {"1004", ControlAccess::kHeartbeats, {"1004", "2000"}}};
  const std::string kNotNamed =
      Refused("\\\"app\\\" answers only to the accounts its check names, and this is not one");
  const auto refusedEverything = [&](const char* when) {
    for (const ControlClient* other : {&mallory, &administrator}) {
      for (const std::string& line : {kPing, kRegister, kUnregister, kTrigger, kExtend}) {
        SCOPED_TRACE(std::string(when) + ": " + other->peer.user + " " + line);
        EXPECT_EQ(Answer(line, *other), kNotNamed);
      }
    }
  };
  refusedEverything("never registered");
  EXPECT_FALSE(guard_.heartbeats().Judge("app", HeartbeatClock::now()).healthy);
  ASSERT_EQ(Answer(kRegister, kAlice), "{\"ok\":true}");
  refusedEverything("held by its connection");
  protocol_.Closed(kAlice.connection);
  refusedEverything("held by its user");
  ASSERT_EQ(Answer(kRegister, kAliceAgain), "{\"ok\":true}");
  ASSERT_EQ(Answer(kUnregister, kAliceAgain), "{\"ok\":true}");
  refusedEverything("unregistered");
  EXPECT_EQ(guard_.heartbeats().Judge("app", HeartbeatClock::now()).detail,
            "unregistered by its application; not watched until it registers again");
  // A member of a group it names may hold it, as a named user may.
  EXPECT_EQ(Answer(kRegister, carol), "{\"ok\":true}");
  EXPECT_EQ(Answer(kPing, carol), "{\"ok\":true}");
}

// The check bounds what even its own application may ask: a timeout or an extension
// longer than its limits would have the guard vouch for a hung application.
TEST(HeartbeatsTest, TheCheckBoundsTheTimeoutAndTheExtensionsItsApplicationAsks) {
  HeartbeatCheck rules;
  rules.users = {{"alice", "1000"}};
  rules.maxTimeout = Milliseconds(10000);
  rules.maxExtend = Milliseconds(60000);
  HeartbeatCheck fixed = rules;
  fixed.maxExtend = Milliseconds(0);
  Heartbeats heartbeats({{"app", rules}, {"fixed", fixed}});
  const auto now = HeartbeatClock::now();
  const struct {
    const char* name;
    Milliseconds timeout, extendLimit;
    std::string error;
  } cases[] = {
      {"app", Milliseconds(10001), Milliseconds(0),
       "\"app\" takes a timeout of 100 ms to 10 s (its check's max_timeout)"},
      {"app", Milliseconds(86400000), Milliseconds(0),
       "\"app\" takes a timeout of 100 ms to 10 s (its check's max_timeout)"},
      {"app", Milliseconds(5000), Milliseconds(60001),
       "\"app\" takes an extend limit of 0 (it may not extend) or 100 ms to 1 min (its check's "
       "max_extend)"},
      {"fixed", Milliseconds(5000), Milliseconds(1000),
       "\"fixed\" may not extend (its check has no max_extend): register it without an extend "
       "limit"},
      {"fixed", Milliseconds(10000), Milliseconds(0), ""},
      {"app", Milliseconds(10000), Milliseconds(60000), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.timeout.count()));
    EXPECT_EQ(heartbeats.Register(c.name, c.timeout, now, kApplication, false, c.extendLimit),
              c.error);
  }
  EXPECT_THAT(heartbeats.Extend("app", Milliseconds(60001), now, kApplication),
              HasSubstr("may extend by 100 ms to 1 min"));
  EXPECT_FALSE(heartbeats.Judge("fixed", now + Milliseconds(10001)).healthy);
}

TEST_F(ProtocolTest, AScriptRegistersForItsUserAndPingsFromAnyConnectionOfItsUser) {
  const std::string forUser =
      "{\"op\":\"register\",\"name\":\"app\",\"timeout_ms\":5000,\"owner\":\"user\"}";
  ASSERT_EQ(Answer(forUser, kAlice), "{\"ok\":true}");
  EXPECT_EQ(Answer(kPing, kAliceAgain), "{\"ok\":true}") << "notify connects anew every time";
  EXPECT_EQ(Answer(kPing, kBob), kHeldByUser);
  EXPECT_EQ(Answer(forUser, kBob), kHeldByUser);
  EXPECT_EQ(Answer(kUnregister, kBob), kHeldByUser);
  // A client whose user cannot be told (a member of ops) holds only what its connection
  // registered.
  const ControlClient unknown{104, {"", ControlAccess::kHeartbeats, {"2000"}}};
  ASSERT_EQ(Answer(kUnregister, kAliceAgain), "{\"ok\":true}");
  EXPECT_EQ(Answer(forUser, unknown),
            Refused("the guard cannot tell which user this is: register through a connection "
                    "kept open"));
  ASSERT_EQ(Answer(kRegister, unknown), "{\"ok\":true}");
  protocol_.Closed(unknown.connection);
  EXPECT_EQ(Answer(kRegister, ControlClient{105, {"", ControlAccess::kHeartbeats, {"2000"}}}),
            kHeldByUser)
      << "a closed connection's user it could not tell matches no one";
}

// What an application declares reaches the check on one line of plain characters,
// whatever it sent: a reason is recorded in the log, one entry a line, and may reach a
// notice's shell.
TEST_F(ProtocolTest, TriggerAndExtendReachTheHeartbeat) {
  ASSERT_EQ(Answer("{\"op\":\"register\",\"name\":\"app\",\"timeout_ms\":1000,"
                   "\"extend_limit_ms\":600000}",
                   kAlice),
            "{\"ok\":true}");
  EXPECT_EQ(Answer("{\"op\":\"extend\",\"name\":\"app\",\"timeout_ms\":600000}", kAlice),
            "{\"ok\":true}");
  EXPECT_TRUE(
      guard_.heartbeats().Judge("app", HeartbeatClock::now() + Milliseconds(599000)).healthy);
  EXPECT_EQ(Answer("{\"op\":\"extend\",\"name\":\"app\",\"timeout_ms\":600001}", kAlice),
            Refused("\\\"app\\\" may extend by 100 ms to 10 min, its extend limit"));

  const struct {
    std::string reason;  // as JSON
    std::string detail;
  } cases[] = {
      {"\"out of memory\"", "out of memory"},
      {"\"two\\nlines\\r\\tand a \\u0007\"", "two_lines__and a _"},
      // Nothing a shell expanding it would take for code: see PlainText.
      {"\"x & mkdir C:\\\\somewhere\"", "x _ mkdir C:\\somewhere"},
      {"\"%PATH% !x! | \\\"q\\\" $(id) `id` ^ < > ( ) ; '\"",
       "_PATH_ _x_ _ _q_ __id_ _id_ _ _ _ _ _ _ _"},
      {"\"caf\u00e9\"", "caf__"},
      {"\"\"", "no reason given"},
      {"", "no reason given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string field = c.reason.empty() ? "" : ",\"reason\":" + c.reason;
    ASSERT_EQ(Answer("{\"op\":\"trigger\",\"name\":\"app\"" + field + "}", kAlice),
              "{\"ok\":true}");
    EXPECT_EQ(guard_.heartbeats().Judge("app", HeartbeatClock::now()).detail,
              "the application declared itself failed: " + c.detail);
  }
}

TEST_F(ProtocolTest, PauseAndResumeReachTheGuard) {
  EXPECT_EQ(Answer("{\"op\":\"pause\",\"duration_ms\":60000,\"reason\":\"new disk\"}"),
            "{\"ok\":true}");
  EXPECT_TRUE(guard_.Status().paused);
  EXPECT_EQ(guard_.Status().pauseReason, "new disk");
  const nlohmann::json status = nlohmann::json::parse(Answer("{\"op\":\"status\"}"))["status"];
  EXPECT_EQ(status["paused"], true);
  EXPECT_EQ(status["pause_reason"], "new disk");
  EXPECT_EQ(Answer("{\"op\":\"resume\"}"), "{\"ok\":true}");
  EXPECT_FALSE(guard_.Status().paused);
}

// Who the test says the next clients are, in place of what the kernel says, and how
// many connections the server has taken so far.
struct Pretence {
  std::mutex mutex;
  std::optional<ControlPeer> peer;  // under mutex; none: as the kernel says
  std::atomic<int> accepted{0};
};

// A connection of the real socket, with the identity the test gave it.
class PretendedConnection : public ControlConnection {
 public:
  PretendedConnection(std::unique_ptr<ControlConnection> real, ControlPeer peer)
      : real_(std::move(real)), peer_(std::move(peer)) {}
  size_t Read(char* data, size_t size, ControlDeadline deadline) override {
    return real_->Read(data, size, deadline);
  }
  bool Write(const std::string& text, ControlDeadline deadline) override {
    return real_->Write(text, deadline);
  }
  void Shut() override { real_->Shut(); }
  ControlPeer peer() const override { return peer_; }

 private:
  std::unique_ptr<ControlConnection> real_;
  ControlPeer peer_;
};

class PretendingListener : public ControlListener {
 public:
  PretendingListener(std::unique_ptr<ControlListener> real, Pretence& pretence)
      : real_(std::move(real)), pretence_(pretence) {}
  std::unique_ptr<ControlConnection> Accept() override {
    std::unique_ptr<ControlConnection> connection = real_->Accept();
    if (!connection) return nullptr;
    std::optional<ControlPeer> peer;
    {
      std::lock_guard<std::mutex> lock(pretence_.mutex);
      peer = pretence_.peer;
    }
    ++pretence_.accepted;
    if (!peer) return connection;
    return std::make_unique<PretendedConnection>(std::move(connection), *peer);
  }
  void Stop() override { real_->Stop(); }

 private:
  std::unique_ptr<ControlListener> real_;
  Pretence& pretence_;
};

// The server on a socket of its own, reached through merloxd_client.h, with a short
// idle limit.
class ControlServerTest : public ProtocolTest {
 protected:
  static constexpr Milliseconds kIdle{400};

  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("merloxd-control-" + std::to_string(getpid()));
    fs::create_directories(folder_);
    address_ = (folder_ / "control.sock").string();
    Serve(guard_);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(folder_);
  }

  void Serve(Guard& guard, Milliseconds idleLimit = kIdle) {
    std::string problem;
    auto listener = ListenForControl(address_, "", &problem);
    ASSERT_TRUE(listener) << problem;
    server_ = std::make_unique<ControlServer>(
        std::make_unique<PretendingListener>(std::move(listener), pretence_), guard, idleLimit);
    server_->Start();
  }

  // The clients that connect from now on are `peer` (none: as the kernel says), once
  // the server has taken the `connected` ones before.
  void Pretend(std::optional<ControlPeer> peer, int connected) {
    ASSERT_TRUE(WaitForAccepted(connected));
    std::lock_guard<std::mutex> lock(pretence_.mutex);
    pretence_.peer = std::move(peer);
  }
  bool WaitForAccepted(int count) {
    for (int waited = 0; waited < 5000 && pretence_.accepted < count; waited += 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pretence_.accepted == count;
  }

  // A connection of the test's own, that sends what it likes.
  int Dial() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::snprintf(where.sun_path, sizeof(where.sun_path), "%s", address_.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)), 0);
    return fd;
  }

  // What the guard sent until it closed the connection, which it must within 5 s;
  // "(still open)" when it did not. The connection is closed afterwards.
  static std::string UntilClosed(int fd) {
    std::string text;
    pollfd one{fd, POLLIN, 0};
    for (;;) {
      if (poll(&one, 1, 5000) != 1) {
        text = "(still open)";
        break;
      }
      char buffer[4096];
      const ssize_t got = read(fd, buffer, sizeof(buffer));
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return text;
  }

  Pretence pretence_;
  fs::path folder_;
  std::string address_;
  std::unique_ptr<Guard> restarted_;  // a guard started again, for as long as its server
  std::unique_ptr<ControlServer> server_;
};

const ControlPeer kAlicesPeer{"1000", ControlAccess::kHeartbeats};
const ControlPeer kBobsPeer{"1001", ControlAccess::kHeartbeats};

TEST_F(ControlServerTest, TheCClientRegistersPingsAndReadsTheStatus) {
  merloxd_client client;
  ASSERT_EQ(merloxd_connect(&client, address_.c_str()), MERLOXD_OK) << client.error;
  EXPECT_EQ(merloxd_register(&client, "app", 5000), MERLOXD_OK) << client.error;
  EXPECT_EQ(merloxd_ping(&client, "app"), MERLOXD_OK) << client.error;
  EXPECT_TRUE(guard_.heartbeats().Judge("app", HeartbeatClock::now()).healthy);

  EXPECT_EQ(merloxd_ping(&client, "nope"), MERLOXD_REFUSED);
  EXPECT_STREQ(client.error, "no heartbeat check is named \"nope\"");
  EXPECT_EQ(merloxd_ping(&client, "bad name"), MERLOXD_BAD_ARGUMENT);
  EXPECT_EQ(merloxd_register(&client, "app", 10), MERLOXD_REFUSED);
  EXPECT_STREQ(client.error, "\"app\" takes a timeout of 100 ms to 24 h (its check's max_timeout)");

  char answer[4096];
  ASSERT_EQ(merloxd_request(&client, "{\"op\":\"status\"}", answer, sizeof(answer)), MERLOXD_OK);
  EXPECT_EQ(nlohmann::json::parse(answer)["status"]["checks"][0]["name"], "app");
  EXPECT_EQ(merloxd_unregister(&client, "app"), MERLOXD_OK);
  EXPECT_EQ(merloxd_request(&client, "{\"op\":\"status\"}", answer, 16), MERLOXD_BROKEN)
      << "an answer too long for the buffer";
  // The rest of that answer is never taken for the next one: the client connects anew.
  EXPECT_EQ(merloxd_request(&client, "{\"op\":\"status\"}", answer, sizeof(answer)), MERLOXD_OK);
  EXPECT_EQ(pretence_.accepted, 2);
  merloxd_close(&client);
}

// The heartbeat outlives the connection: the guard closing it for idling, the guard
// restarting (a new guard loop on the same socket, which never heard of it), and the
// guard forgetting it. Each time the client's next ping connects again, registers
// again with the name and timeout it had, and pings, with nothing asked of the
// application.
TEST_F(ControlServerTest, TheCClientConnectsAndRegistersAgainByItself) {
  merloxd_client client;
  ASSERT_EQ(merloxd_connect(&client, address_.c_str()), MERLOXD_OK);
  ASSERT_EQ(merloxd_register(&client, "app", 3000), MERLOXD_OK) << client.error;

  // Idle past the limit: the guard closes the connection.
  std::this_thread::sleep_for(kIdle * 2);
  EXPECT_EQ(merloxd_ping(&client, "app"), MERLOXD_OK) << client.error;
  EXPECT_EQ(pretence_.accepted, 2) << "connected again";
  EXPECT_THAT(guard_.heartbeats().Judge("app", HeartbeatClock::now()).detail, HasSubstr("(1 ping)"))
      << "the same registration, taken over";

  // The guard restarts.
  server_.reset();
  restarted_ = std::make_unique<Guard>(TestConfig(), StateDir(), log_);
  Serve(*restarted_);
  const auto before = HeartbeatClock::now();
  EXPECT_EQ(merloxd_ping(&client, "app"), MERLOXD_OK) << client.error;
  const auto after = HeartbeatClock::now();
  Heartbeats& heartbeats = restarted_->heartbeats();
  EXPECT_THAT(heartbeats.Judge("app", after).detail, HasSubstr("last ping"));
  EXPECT_TRUE(heartbeats.Judge("app", before + Milliseconds(2999)).healthy);
  EXPECT_FALSE(heartbeats.Judge("app", after + Milliseconds(3001)).healthy)
      << "registered again with its own timeout";

  // The guard forgets it on a connection that stays open: the restarted guard's first
  // connection unregisters it, as a script of the same user could.
  ASSERT_EQ(heartbeats.Unregister("app", {1, std::to_string(geteuid())}), "");
  EXPECT_EQ(merloxd_ping(&client, "app"), MERLOXD_OK) << client.error;
  EXPECT_THAT(heartbeats.Judge("app", HeartbeatClock::now()).detail, HasSubstr("last ping"));

  // Gone on purpose, it is not registered again behind the application's back.
  ASSERT_EQ(merloxd_unregister(&client, "app"), MERLOXD_OK);
  EXPECT_EQ(merloxd_ping(&client, "app"), MERLOXD_REFUSED);
  EXPECT_THAT(client.error, HasSubstr("is not registered"));
  merloxd_close(&client);
}

// The C client's extension survives a reconnect: it registers again with its extend
// limit. Its trigger carries any reason as JSON, cut to the longest the guard takes,
// and is not undone behind the application's back by the reconnect's registering again.
TEST_F(ControlServerTest, TheCClientExtendsAndTriggers) {
  merloxd_client client;
  ASSERT_EQ(merloxd_connect(&client, address_.c_str()), MERLOXD_OK);
  ASSERT_EQ(merloxd_register_extendable(&client, "app", 1000, 60000), MERLOXD_OK) << client.error;
  EXPECT_EQ(merloxd_extend(&client, "app", 60001), MERLOXD_REFUSED);
  EXPECT_STREQ(client.error, "\"app\" may extend by 100 ms to 1 min, its extend limit");
  std::this_thread::sleep_for(kIdle * 2);  // the guard closes the idle connection
  ASSERT_EQ(merloxd_extend(&client, "app", 30000), MERLOXD_OK) << client.error;
  EXPECT_EQ(pretence_.accepted, 2) << "connected again";
  Heartbeats& heartbeats = guard_.heartbeats();
  EXPECT_TRUE(heartbeats.Judge("app", HeartbeatClock::now() + Milliseconds(29000)).healthy);
  ASSERT_EQ(merloxd_ping(&client, "app"), MERLOXD_OK);
  EXPECT_FALSE(heartbeats.Judge("app", HeartbeatClock::now() + Milliseconds(1100)).healthy);

  const struct {
    std::string reason;
    std::string recorded;
  } cases[] = {
      {"disk \"data\" full\\", "disk _data_ full\\"},
      {"line\none\ttab", "line_one_tab"},
      {"caf\xc3\xa9 \xff\xc3 \xe2\x82", "caf__ __ __"},
      {std::string(199, 'r') + "\xc3\xa9", std::string(199, 'r')},
      {std::string(300, 'x'), std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    ASSERT_EQ(merloxd_trigger(&client, "app", c.reason.c_str()), MERLOXD_OK) << client.error;
    EXPECT_EQ(heartbeats.Judge("app", HeartbeatClock::now()).detail,
              "the application declared itself failed: " + c.recorded);
  }
  EXPECT_EQ(merloxd_trigger(&client, "app", NULL), MERLOXD_OK) << client.error;
  EXPECT_THAT(heartbeats.Judge("app", HeartbeatClock::now()).detail, HasSubstr("no reason given"));

  std::this_thread::sleep_for(kIdle * 2);
  ASSERT_EQ(merloxd_ping(&client, "app"), MERLOXD_OK) << client.error;
  EXPECT_TRUE(heartbeats.Judge("app", HeartbeatClock::now()).declaredFailed)
      << "a reconnect does not register it again";
  ASSERT_EQ(merloxd_register(&client, "app", 1000), MERLOXD_OK) << client.error;
  EXPECT_TRUE(heartbeats.Judge("app", HeartbeatClock::now()).healthy) << "started afresh";
  EXPECT_EQ(merloxd_extend(&client, "app", 5000), MERLOXD_REFUSED) << "registered without a limit";
  EXPECT_THAT(client.error, HasSubstr("without an extend limit"));
  merloxd_close(&client);
}

TEST_F(ControlServerTest, OnlyTheApplicationThatRegisteredAHeartbeatMayPingOrEndIt) {
  Pretend(kAlicesPeer, 0);
  merloxd_client alice;
  ASSERT_EQ(merloxd_connect(&alice, address_.c_str()), MERLOXD_OK);
  ASSERT_EQ(merloxd_register(&alice, "app", 5000), MERLOXD_OK) << alice.error;
  Pretend(kBobsPeer, 1);
  merloxd_client bob;
  ASSERT_EQ(merloxd_connect(&bob, address_.c_str()), MERLOXD_OK);
  EXPECT_EQ(merloxd_ping(&bob, "app"), MERLOXD_REFUSED);
  EXPECT_STREQ(bob.error, "\"app\" belongs to the connection that registered it, which is open");
  EXPECT_EQ(merloxd_unregister(&bob, "app"), MERLOXD_REFUSED);
  EXPECT_EQ(merloxd_register(&bob, "app", 100000), MERLOXD_REFUSED);

  // Alice's connection idles out: her registration is watched on, hers alone.
  std::this_thread::sleep_for(kIdle * 2);
  EXPECT_EQ(merloxd_register(&bob, "app", 100000), MERLOXD_REFUSED);
  EXPECT_STREQ(bob.error, "\"app\" belongs to another user");
  EXPECT_EQ(merloxd_unregister(&bob, "app"), MERLOXD_REFUSED);
  Pretend(kAlicesPeer, 3);  // bob's, and his second after the first idled out
  EXPECT_EQ(merloxd_ping(&alice, "app"), MERLOXD_OK) << alice.error;
  EXPECT_EQ(merloxd_unregister(&alice, "app"), MERLOXD_OK) << alice.error;
  merloxd_close(&alice);
  merloxd_close(&bob);
}

// The kernel tells the guard who connected: a member of the socket's group who is
// neither root nor the guard's own user sends heartbeats, and may not pause.
TEST_F(ControlServerTest, AHeartbeatGroupMemberMayNotPauseOrResume) {
  Pretend(kAlicesPeer, 0);
  merloxd_client member;
  ASSERT_EQ(merloxd_connect(&member, address_.c_str()), MERLOXD_OK);
  char answer[4096];
  for (const char* request : {"{\"op\":\"pause\",\"duration_ms\":60000}", "{\"op\":\"resume\"}"}) {
    EXPECT_EQ(merloxd_request(&member, request, answer, sizeof(answer)), MERLOXD_REFUSED);
    EXPECT_THAT(member.error, HasSubstr("is for administrators"));
  }
  EXPECT_FALSE(guard_.Status().paused);
  merloxd_close(&member);

  if (geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  Pretend(std::nullopt, 1);
  // A process of its own, as user nobody, still in root's group (the socket's).
  int answers[2];
  ASSERT_EQ(pipe(answers), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only what may run after fork in a process with threads.
    const char request[] =
        "{\"op\":\"pause\",\"duration_ms\":60000}\n"
        "{\"op\":\"register\",\"name\":\"app\",\"timeout_ms\":60000}\n";
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, address_.c_str(), address_.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (setuid(65534) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 ||
        write(fd, request, sizeof(request) - 1) != static_cast<ssize_t>(sizeof(request) - 1)) {
      _exit(1);
    }
    char buffer[512];
    int newlines = 0;
    while (newlines < 2) {
      const ssize_t got = read(fd, buffer, sizeof(buffer));
      if (got <= 0) _exit(2);
      for (ssize_t i = 0; i < got; ++i) newlines += buffer[i] == '\n';
      if (write(answers[1], buffer, static_cast<size_t>(got)) != got) _exit(3);
    }
    _exit(0);
  }
  close(answers[1]);
  const std::string said = UntilClosed(answers[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said,
            "{\"ok\":false,\"error\":\"\\\"pause\\\" is for administrators; this connection may "
            "send heartbeats and read the status only\"}\n{\"ok\":true}\n");
  EXPECT_FALSE(guard_.Status().paused);
  // Root is an administrator, and the heartbeat is nobody's, not root's.
  merloxd_client root;
  ASSERT_EQ(merloxd_connect(&root, address_.c_str()), MERLOXD_OK);
  EXPECT_EQ(merloxd_ping(&root, "app"), MERLOXD_REFUSED);
  EXPECT_EQ(
      merloxd_request(&root, "{\"op\":\"pause\",\"duration_ms\":60000}", answer, sizeof(answer)),
      MERLOXD_OK)
      << root.error;
  merloxd_close(&root);
}

// Connections that never send a line, more than the channel has: each user gets its
// share, administrators find the connections kept for them, and the idle ones are
// closed, after which the channel serves everyone again.
TEST_F(ControlServerTest, IdleConnectionsCannotLockTheChannel) {
  // Long enough for every connection to be made before the first idles out.
  server_.reset();
  Serve(guard_, Milliseconds(2000));
  std::vector<int> idle;
  int connected = 0;
  const auto connectAs = [&](const char* user, size_t count) {
    Pretend(ControlPeer{user, ControlAccess::kHeartbeats}, connected);
    for (size_t i = 0; i < count; ++i) idle.push_back(Dial());
    connected += static_cast<int>(count);
  };
  const auto refusedLast = [&](const std::string& why) {
    const std::string said = UntilClosed(idle.back());
    idle.pop_back();
    return said == "{\"ok\":false,\"error\":\"" + why + "\"}\n" ? "" : said;
  };
  connectAs("2001", ControlServer::kClientsPerUser);
  // One more of the same user is told so at once, and another user is served.
  connectAs("2001", 1);
  EXPECT_EQ(refusedLast("this user has 8 connections open already, the most one may"), "");
  Pretend(kAlicesPeer, connected++);
  merloxd_client alice;
  ASSERT_EQ(merloxd_connect(&alice, address_.c_str()), MERLOXD_OK);
  EXPECT_EQ(merloxd_register(&alice, "app", 60000), MERLOXD_OK) << alice.error;

  // Those who are not administrators hold 28 of the 32 at most, whoever they are:
  // with 8 + 1 + 8 + 8 open, the last user gets 3, and its 5 more are refused.
  for (const char* user : {"2002", "2003", "2004"}) connectAs(user, ControlServer::kClientsPerUser);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(refusedLast("too many clients at once; try again later"), "") << i;
  }
  Pretend(std::nullopt, connected++);
  merloxd_client root;
  ASSERT_EQ(merloxd_connect(&root, address_.c_str()), MERLOXD_OK);
  char answer[4096];
  EXPECT_EQ(merloxd_request(&root, "{\"op\":\"status\"}", answer, sizeof(answer)), MERLOXD_OK)
      << root.error;
  merloxd_close(&root);

  // None of the idle ones outlives the idle limit, and then the users are served again.
  for (int fd : idle) EXPECT_EQ(UntilClosed(fd), "");
  Pretend(kAlicesPeer, connected);
  EXPECT_EQ(merloxd_ping(&alice, "app"), MERLOXD_OK) << alice.error;
  merloxd_close(&alice);
}

// Sending something is not enough to hold a connection: a line dribbled out slower
// than the idle limit, and answers the client does not take, close it too.
TEST_F(ControlServerTest, ASlowClientIsClosedAtTheIdleLimit) {
  const int dribbling = Dial();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    closed = send(dribbling, "{", 1, MSG_NOSIGNAL) != 1;
    std::this_thread::sleep_for(kIdle / 8);
  }
  EXPECT_TRUE(closed) << "still open after dribbling for 2 s, five times the idle limit";
  EXPECT_EQ(UntilClosed(dribbling), "") << "no answer: the line never ended";

  // Asks for the status again and again and never reads: the guard's answers fill
  // the socket until it can write no more, and the connection is closed.
  const int deaf = Dial();
  std::string requests;
  for (int i = 0; i < 4000; ++i) requests += "{\"op\":\"status\"}\n";
  ASSERT_EQ(send(deaf, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  std::this_thread::sleep_for(kIdle * 3);
  const std::string answered = UntilClosed(deaf);
  EXPECT_LT(std::count(answered.begin(), answered.end(), '\n'), 4000);

  merloxd_client client;
  ASSERT_EQ(merloxd_connect(&client, address_.c_str()), MERLOXD_OK);
  EXPECT_EQ(merloxd_register(&client, "app", 5000), MERLOXD_OK) << client.error;
  merloxd_close(&client);
}

TEST_F(ControlServerTest, ASecondGuardOnTheSameChannelIsRefused) {
  std::string problem;
  EXPECT_FALSE(ListenForControl(address_, "", &problem));
  EXPECT_EQ(problem, "another merloxd already listens on " + address_);
  merloxd_client client;
  ASSERT_EQ(merloxd_connect(&client, address_.c_str()), MERLOXD_OK) << "the first still serves";
  EXPECT_EQ(merloxd_register(&client, "app", 5000), MERLOXD_OK);
  merloxd_close(&client);
}

TEST_F(ControlServerTest, NoGuardAndAChannelLeftBehindByOneThatDied) {
  merloxd_client client;
  const std::string elsewhere = (folder_ / "none.sock").string();
  EXPECT_EQ(merloxd_connect(&client, elsewhere.c_str()), MERLOXD_NO_GUARD);
  EXPECT_EQ(std::string(client.error), "no merloxd answers on " + elsewhere);
  // A socket file that a guard which died left behind is taken over.
  server_.reset();
  const int dead = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::snprintf(where.sun_path, sizeof(where.sun_path), "%s", address_.c_str());
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&where), sizeof(where)), 0);
  close(dead);
  ASSERT_TRUE(fs::exists(address_));
  std::string problem;
  EXPECT_TRUE(ListenForControl(address_, "", &problem)) << problem;
}

TEST_F(ControlServerTest, AnOverlongLineIsAnsweredAndTheClientClosed) {
  const int fd = Dial();
  const std::string flood(3 * kMaximumControlLine, 'x');
  ASSERT_EQ(send(fd, flood.data(), flood.size(), MSG_NOSIGNAL), static_cast<ssize_t>(flood.size()));
  EXPECT_EQ(UntilClosed(fd),
            "{\"ok\":false,\"error\":\"the message is longer than 4096 bytes\"}\n");
}

// Random bytes from several clients at once: each is answered or closed, and the
// channel still serves afterwards.
TEST_F(ControlServerTest, GarbageFromManyClientsLeavesTheChannelServing) {
  std::vector<std::thread> clients;
  for (int seed = 0; seed < 4; ++seed) {
    clients.emplace_back([this, seed] {
      std::mt19937 random(seed);
      for (int message = 0; message < 50; ++message) {
        merloxd_client client;
        if (merloxd_connect(&client, address_.c_str()) != MERLOXD_OK) continue;
        std::string junk(random() % 300 + 1, ' ');
        for (char& c : junk) c = static_cast<char>(random() % 255 + 1);
        for (char& c : junk) c = c == '\n' ? '{' : c;
        char answer[512];
        merloxd_request(&client, junk.c_str(), answer, sizeof(answer));
        merloxd_close(&client);
      }
    });
  }
  for (auto& client : clients) client.join();
  merloxd_client client;
  ASSERT_EQ(merloxd_connect(&client, address_.c_str()), MERLOXD_OK);
  EXPECT_EQ(merloxd_register(&client, "app", 5000), MERLOXD_OK) << client.error;
  merloxd_close(&client);
}

TEST_F(ControlServerTest, StopEndsClientsThatSendNothing) {
  merloxd_client idle;
  ASSERT_EQ(merloxd_connect(&idle, address_.c_str()), MERLOXD_OK);
  EXPECT_EQ(merloxd_ping(&idle, "nope"), MERLOXD_REFUSED) << "served before the stop";
  const auto begin = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(merloxd_ping(&idle, "app"), MERLOXD_NO_GUARD) << "ended, and no guard to connect to";
  merloxd_close(&idle);
}

}  // namespace
}  // namespace merloxd
