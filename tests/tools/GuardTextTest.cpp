// merloxctl guard status and pause: the status said for a person (what the guard
// feeds, the watchdog as read back, when the card resets the host, what it did once
// it acted, checks that cannot say), and a pause the guard refuses failing with the
// guard's own reason. A fake guard on a socket of the test's own answers merloxctl
// as merloxd's control channel does, whatever a real engine would do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "GuardText.h"

namespace merloxctl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// ParseIsoTime turns a UTC time into milliseconds since the epoch and gives std::nullopt for
// anything else. The wrong forms below cover a space in place of the T, a missing Z, a day past
// the month's end, hour 24, a one-digit fraction and trailing characters.
TEST(GuardTextTest, IsoTimesReadBackToTheMillisecond) {
  EXPECT_EQ(ParseIsoTime("1970-01-01T00:00:00Z"), 0);
  // Whole seconds come back as a multiple of 1000. The next line's ".125" adds exactly 125 to the
  // same instant, so a three-digit fraction is read as milliseconds.
  EXPECT_EQ(ParseIsoTime("2026-12-13T10:35:33Z"), 1'797'158'133'000);
  EXPECT_EQ(ParseIsoTime("2026-12-13T10:35:33.125Z"), 1'797'158'133'125);
  // A day that exists only in a leap year parses. A day past the end of a shorter month is in the
  // wrong list, so the day check follows the month and the year.
  EXPECT_EQ(ParseIsoTime("2024-02-29T23:59:59Z"), 1'709'251'199'000);
  for (const char* wrong :
       {"", "never", "2026-12-13 10:35:33Z", "2026-12-13T10:35:33", "2026-02-30T10:35:33Z",
        "2026-12-13T24:00:00Z", "2026-12-13T10:35:33.1Z", "2026-12-13T10:35:33Zz"}) {
    // Every rejected form must give no value at all, not a partial one. The streamed string names
    // the case that failed.
    EXPECT_EQ(ParseIsoTime(wrong), std::nullopt) << wrong;
  }
}

// A guard's status as merloxd sends it, at kNow: armed, fed, one healthy check.
constexpr int64_t kNow = 1'797'156'000'000;  // 2026-12-13T10:00:00Z

// This is the baseline that the text tests merge their changes into. Its reset_deadline is 28 s
// after kNow and last_feed is 2 s before it, which is why the expected text reads "(in 28 s)" and
// "(2 s ago)".
Json HealthyStatus() {
  return Json::parse(R"({
    "card": "the card with serial number 0x0000004D584F0001", "card_number": 0,
    "serial": "0x0000004D584F0001", "card_present": true, "armed": true, "feeding": true,
    "reset_deadline": "2026-12-13T10:00:28Z", "acted": null, "watchdog_tampered": 0,
    "records_dropped": 0, "dry_run": false, "timeout_ms": 30000, "feeds": 12,
    "last_feed": "2026-12-13T09:59:58Z", "paused": false, "paused_until": null,
    "pause_reason": "", "safe_mode": false, "previous_run_clean": true,
    "decision": "all healthy", "actions": {},
    "checks": [{"name": "db", "type": "tcp", "healthy": true, "state": "healthy",
                "failing_since": null, "failures": 0, "detail": "connected"}]})");
}

// Each case merges its own keys over the healthy status, erases the keys it names, and renders the
// result at kNow. The rendered text must contain every shown substring and none of the notShown
// ones.
TEST(GuardTextTest, TheStatusSaysWhatTheGuardDoesAndWhenTheCardResetsTheHost) {
  // Several cases share this action. Its time is 116 s before kNow, so the text shows it as "1 min
  // 56 s ago".
  const Json acted = {
      {"action", "reset"}, {"why", "app failing past its grace"}, {"at", "2026-12-13T09:58:04Z"}};
  // Checking substrings rather than whole text lets a case check just the sentences its change
  // should alter or suppress.
  const struct {
    const char* name;
    Json change;  // merged into the healthy status
    std::vector<std::string> shown, notShown;
    // This defaults to empty, so most cases give only four fields. The last case uses it to stand
    // for a guard that sends none of the newer keys.
    std::vector<const char*> removed = {};  // left out of it
  } cases[] = {
      {"armed and fed",
       Json::object(),
       {"guard: the card with serial number 0x0000004D584F0001 (card 0)\n",
        "watchdog: armed (as read back from the card), timeout 30 s\n", "feeding: yes\n",
        "host reset: at 2026-12-13T10:00:28Z (in 28 s) unless fed again\n",
        "fed 12 times, last 2026-12-13T09:59:58Z (2 s ago)\n", "  db (tcp): healthy: connected\n"},
       {"ACTED", "NOT", "NO"}},
      {"acted: the card resets the host at its deadline",
       {{"acted", acted}, {"feeding", false}, {"reset_deadline", "2026-12-13T10:00:12Z"}},
       {"ACTED: reset at 2026-12-13T09:58:04Z (1 min 56 s ago): app failing past its grace; "
        "feeding stopped, the card resets the host at 2026-12-13T10:00:12Z (in 12 s)\n",
        "watchdog: armed (as read back from the card)", "feeding: NO: the guard acted\n",
        "host reset: at 2026-12-13T10:00:12Z (in 12 s): NOTHING FEEDS THE CARD\n"},
       {"unless fed"}},
      {"acted, and the card reports its watchdog stopped: a deadline left over means nothing",
       {{"acted", acted}, {"feeding", false}, {"armed", false}},
       {"feeding stopped, the card's watchdog no longer runs: nothing resets the host\n",
        "watchdog: NOT ARMED (as read back from the card), timeout 30 s\n",
        "host reset: none, the watchdog does not run\n"},
       {"10:00:28"}},
      {"acted with a restart of Windows",
       {{"acted", {{"action", "reboot"}, {"why", "disk full"}, {"at", "2026-12-13T09:59:50Z"}}},
        {"feeding", false},
        {"reset_deadline", "2026-12-13T10:04:50Z"}},
       {"ACTED: reboot at 2026-12-13T09:59:50Z (10 s ago): disk full; feeding stopped, Windows "
        "asked to restart, the card resets the host at 2026-12-13T10:04:50Z (in 4 min 50 s)\n"},
       {}},
      {"paused after acting: fed again",
       {{"acted", acted},
        {"paused", true},
        {"paused_until", "2026-12-13T10:00:59Z"},
        {"pause_reason", "new disk"}},
       {"; it feeds the card again while paused\n",
        "feeding: yes, paused: whatever the checks say\n",
        "PAUSED until 2026-12-13T10:00:59Z (in 59 s): new disk\n"},
       {"feeding stopped", "NOTHING FEEDS"}},
      {"dry run",
       {{"dry_run", true}, {"armed", false}, {"feeding", false}, {"reset_deadline", nullptr}},
       {"watchdog: dry run: never armed, timeout 30 s\n", "feeding: no: dry run\n",
        "host reset: none, the watchdog does not run\n"},
       {"NOT ARMED", "ACTED"}},
      {"the card is gone",
       {{"card_number", -1},
        {"card_present", false},
        {"armed", false},
        {"feeding", false},
        {"reset_deadline", nullptr}},
       {" (not there)\n", "feeding: NO: the card is not there\n"},
       {}},
      {"checks failing and unknown, tampering, dropped records, actions",
       {{"watchdog_tampered", 2},
        {"records_dropped", 5},
        {"timeout_ms", 90500},
        {"actions", {{"repair", 1}, {"reset", 2}}},
        {"checks",
         {{{"name", "app"},
           {"type", "heartbeat"},
           {"healthy", false},
           {"state", "failing"},
           {"failing_since", "2026-12-13T09:58:04Z"},
           {"failures", 9},
           {"detail", "no ping for 1 min 56 s"}},
          {{"name", "cabinet"},
           {"type", "temperature"},
           {"on_failure", "alert"},
           {"healthy", false},
           {"state", "unknown"},
           {"failing_since", nullptr},
           {"failures", 0},
           {"detail", "card 1 is not there"}}}}},
       {"  app (heartbeat): FAILING since 2026-12-13T09:58:04Z (1 min 56 s ago): no ping for 1 "
        "min 56 s (9 failed results)\n",
        "  cabinet (temperature, alert only): unknown: card 1 is not there\n",
        "TAMPERED: the watchdog was found stopped or changed by another program 2 times\n",
        "RECORDS DROPPED: 5 journal and log entries, storage stalled\n",
        "actions taken: repair once, reset 2 times\n", "timeout 1 min 31 s\n"},
       {"cabinet (temperature): FAILING", " ms"}},
      {"counts of one",
       {{"feeds", 1},
        {"records_dropped", 1},
        {"checks",
         {{{"name", "db"},
           {"type", "tcp"},
           {"healthy", true},
           {"state", "healthy"},
           {"failures", 1},
           {"detail", "127.0.0.1:5432 accepts connections"}}}}},
       {"  db (tcp): healthy: 127.0.0.1:5432 accepts connections (1 failed result)\n",
        "RECORDS DROPPED: 1 journal or log entry, storage stalled\n", "fed once, last "},
       {"results", "entries", "1 times"}},
      {"what the guard did on this machine over every run",
       {{"lifetime",
         {{"actions",
           {{{"action", "reset"}, {"check", "app"}, {"times", 3}, {"last", "2026-12-13T09:58:04Z"}},
            {{"action", "reboot"},
             {"check", "disk"},
             {"times", 1},
             {"last", "2026-12-01T08:00:00Z"}}}},
          {"last_action",
           {{"action", "reset"},
            {"check", "app"},
            {"at", "2026-12-13T09:58:04Z"},
            {"why", "app failing past its grace"}}},
          {"safe_mode_entries", 0},
          {"tamperings", 0}}}},
       {"on this machine, over every run: reset 3 times for app, reboot once for disk\n",
        "last action: reset at 2026-12-13T09:58:04Z (1 min 56 s ago): app failing past its "
        "grace\n"},
       {}},
      {"after acting, the watchdog ran out and the host still ran; a failed drill",
       {{"acted", acted},
        {"feeding", false},
        {"watchdog_ran_out", 2},
        {"lifetime",
         {{"actions", Json::array()},
          {"last_drill",
           {{"started", "2026-12-13T09:00:00Z"},
            {"passed", false},
            {"what", "the card did not reset it"}}}}}},
       {"RESET FAILED: after the guard acted the watchdog ran out 2 times and this host still "
        "ran: the card did not reset it",
        "LAST FIRE DRILL FAILED, begun 2026-12-13T09:00:00Z (1 h ago): the card did not reset "
        "it\n"},
       {"rehearsal", "fire drill: none yet"}},
      {"a rehearsal's reset, a drill that passed",
       {{"acted", acted},
        {"feeding", false},
        {"simulated_resets", 1},
        {"watchdog_ran_out", 0},
        {"lifetime",
         {{"actions", Json::array()},
          {"last_drill",
           {{"started", "2026-12-13T09:59:00Z"},
            {"passed", true},
            {"what", "the simulated card reset the host 5 s after the last feed"}}}}}},
       {"rehearsal: the simulated card reset the simulated host once, as the guard decided",
        "last fire drill: passed, begun 2026-12-13T09:59:00Z (1 min ago): the simulated card "
        "reset the host 5 s after the last feed\n"},
       {"RESET FAILED", "FIRE DRILL FAILED"}},
      {"never a drill",
       {{"lifetime", {{"actions", Json::array()}, {"last_drill", nullptr}}}},
       {"fire drill: none yet (merloxd drill proves that the card resets this machine)\n"},
       {"last fire drill"}},
      {"a guard that sends none of the newer fields",
       Json::object(),
       {"watchdog: NOT ARMED", "feeding: NO: the card is not there\n", "host reset: none"},
       {"ACTED", "over every run"},
       {"card_present", "armed", "feeding", "reset_deadline", "acted", "watchdog_tampered",
        "records_dropped", "lifetime"}},
  };
  // All cases start from a fresh copy of HealthyStatus, so no change leaks from one case into the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json status = HealthyStatus();
    // Each top-level key is replaced whole, not merged deeply. A case that sets "checks" or
    // "lifetime" therefore supplies the entire array or object.
    for (const auto& [key, value] : c.change.items()) status[key] = value;
    // Erasing runs after merging, so a key listed in removed is absent even if change had set it.
    for (const char* key : c.removed) status.erase(key);
    // The fixed kNow is passed in so that every relative phrase, such as "in 12 s" or "1 h ago",
    // comes out the same on every run.
    const std::string text = GuardStatusText(status, kNow);
    for (const std::string& shown : c.shown) EXPECT_THAT(text, HasSubstr(shown));
    for (const std::string& hidden : c.notShown) EXPECT_THAT(text, Not(HasSubstr(hidden)));
  }
}

// merloxd's control channel as merloxctl meets it: a socket that answers every
// request with the answer the test gave for its op, and keeps the requests.
class FakeGuard {
 public:
  // The path carries the process id, so parallel test processes do not share a socket. unlink
  // clears a file left behind by an earlier run, which would otherwise make bind fail.
  explicit FakeGuard(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    path_ = ::testing::TempDir() + "merloxctl-guard-" + std::to_string(getpid()) + ".sock";
    unlink(path_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sockaddr_un was zero-initialised, and one byte is held back from the copy, so sun_path
    // always ends in a null even if the path is cut short.
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Connections that arrive before the serving thread reaches accept wait in this backlog of
    // four, so merloxctl can connect as soon as the constructor returns.
    EXPECT_EQ(listen(listener_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // join runs before close, so the serving thread never touches a descriptor that has already been
  // closed. unlink then removes the socket file, which lets the next FakeGuard in a loop reuse the
  // same path.
  ~FakeGuard() {
    shutdown(listener_, SHUT_RDWR);  // ends the accept
    thread_.join();
    close(listener_);
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // This returns a copy taken under the lock, because the serving thread may still be appending
  // while a test reads.
  std::vector<std::string> ops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ops_;
  }

 private:
  // It serves one request per connection: read one line, record its op, write one answer line,
  // then close.
  void Serve() {
    for (;;) {
      const int client = accept(listener_, nullptr, nullptr);
      // accept fails only once the destructor has shut the listener down. That is the one way this
      // loop ends.
      if (client < 0) return;
      std::string line;
      char c = 0;
      while (read(client, &c, 1) == 1 && c != '\n') line += c;
      // Passing false to parse stops malformed JSON from throwing. A request with no "op" member
      // is recorded as the empty string.
      const std::string op = nlohmann::json::parse(line, nullptr, false).value("op", "");
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The op is recorded before the answer goes out, so ops() lists every request, including
        // ones the test gave no answer for.
        ops_.push_back(op);
      }
      const auto found = answers_.find(op);
      // An op the test did not expect gets an ok:false answer instead of silence. merloxctl then
      // fails visibly rather than waiting.
      const std::string answer =
          (found == answers_.end() ? R"({"ok":false,"error":"not in this test"})" : found->second) +
          "\n";
      EXPECT_EQ(write(client, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
      close(client);
    }
  }

  // answers_ maps each op to one complete JSON line without its newline, and is only read after
  // construction. ops_ is the only member shared with callers and is guarded by mutex_.
  std::map<std::string, std::string> answers_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> ops_;
};

// code stays -1 unless Run returns.
struct Result {
  int code = -1;
  std::string out, err;
};

// The program name goes in as argv[0], as a shell would pass it. The argv pointers point into
// args, which outlives the Run call. Output goes to string streams rather than the process's
// stdout.
Result Merloxctl(std::vector<std::string> args) {
  args.insert(args.begin(), "merloxctl");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out, err;
  const int code = merloxctl::Run(static_cast<int>(argv.size()), argv.data(), out, err);
  return {code, out.str(), err.str()};
}

// This wraps a status in the {"ok":true,"status":...} envelope that a status request answers with.
std::string StatusAnswer(const Json& status) {
  return Json{{"ok", true}, {"status", status}}.dump();
}

// The guard asked Windows to restart already: a pause would feed a host that is
// going down. The refusal is the command's failure, with the guard's reason whole
// (the reason carries the check's detail, which may be long and quoted).
TEST(GuardCommandTest, APauseTheGuardRefusesFailsWithItsReason) {
  // The reason is over 300 characters long and contains quotes, so any cutting or re-escaping in
  // merloxctl's error output would break the exact comparisons below.
  const std::string reason = "Windows was asked to restart at 2026-12-13T09:59:50Z for \"disk\": " +
                             std::string(300, 'x') + "; a pause cannot stop that";
  FakeGuard guard({{"pause", Json{{"ok", false}, {"error", reason}}.dump()},
                   {"status", StatusAnswer(HealthyStatus())}});
  const Result text = Merloxctl({"guard", "pause", "10m", "--control", guard.path()});
  EXPECT_EQ(text.code, 1);
  EXPECT_THAT(text.out, IsEmpty());
  // In text mode the guard's reason is printed whole after the command's prefix, and nothing goes
  // to stdout.
  EXPECT_EQ(text.err, "merloxctl: guard pause: " + reason + "\n");
  const Result json = Merloxctl({"--json", "guard", "pause", "10m", "--control", guard.path()});
  EXPECT_EQ(json.code, 1);
  EXPECT_THAT(json.out, IsEmpty());
  // With --json the error is a JSON document on stderr, and the reason survives a round trip
  // through its message field.
  EXPECT_EQ(Json::parse(json.err)["error"]["message"], reason);
  // A status answer was offered, but a refused pause never asks for it. Only the pause requests
  // reach the guard.
  EXPECT_THAT(guard.ops(), ElementsAre("pause", "pause")) << "nothing said to have paused";
}

// A pause the guard takes says what it does, as the guard stands: a dry run feeds
// nothing, paused or not; a guard whose status cannot be read is not guessed at.
TEST(GuardCommandTest, APauseSaysWhatItDoes) {
  // Only the dry_run flag differs from the armed case, so any difference in the sentence comes
  // from that flag alone.
  Json dryRun = HealthyStatus();
  dryRun["dry_run"] = true;
  const struct {
    const char* name;
    std::string status;
    const char* text;
  } cases[] = {
      {"armed", StatusAnswer(HealthyStatus()),
       "guard paused for 10 min: it feeds the watchdog whatever the checks say until then\n"},
      {"dry run", StatusAnswer(dryRun),
       "guard paused for 10 min: the checks do not count until then; a dry run feeds nothing\n"},
      {"no status", R"({"ok":false,"error":"busy"})",
       "guard paused for 10 min: the checks do not count until then\n"},
  };
  // Each case gets a new FakeGuard on the same path, which the previous guard's destructor
  // unlinked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGuard guard({{"pause", R"({"ok":true})"}, {"status", c.status}});
    const Result result = Merloxctl({"guard", "pause", "10m", "--control", guard.path()});
    // Even when the status request fails, as in the "no status" case, the pause itself succeeded,
    // so the exit code is 0 and only the generic sentence is printed.
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, c.text);
    // A successful pause is followed by exactly one status request, which is what picks the
    // sentence.
    EXPECT_THAT(guard.ops(), ElementsAre("pause", "status"));
  }
}

// The same answer is rendered twice. The text form goes through the wording, while --json must
// reproduce the guard's status object unchanged.
TEST(GuardCommandTest, StatusInWordsAndAsTheGuardSentIt) {
  Json status = HealthyStatus();
  status["acted"] = {{"action", "reset"}, {"why", "app failing"}, {"at", "2026-12-13T09:58:04Z"}};
  status["feeding"] = false;
  FakeGuard guard({{"status", StatusAnswer(status)}});
  const Result text = Merloxctl({"guard", "status", "--control", guard.path()});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("ACTED: reset at 2026-12-13T09:58:04Z ("));
  EXPECT_THAT(text.out, HasSubstr("feeding: NO: the guard acted\n"));
  const Result json = Merloxctl({"--json", "guard", "status", "--control", guard.path()});
  EXPECT_EQ(json.code, 0) << json.err;
  // Comparing parsed JSON instead of strings ignores key order and spacing, but not values or
  // units such as timeout_ms.
  EXPECT_EQ(Json::parse(json.out), status) << "machine units, as the guard sent them";
}

}  // namespace
}  // namespace merloxctl
