// Notices: what a command is given (the event on its standard input and in its
// environment), which notices an event goes to, retries and the record of a failure,
// the bounded queue, and that neither a hanging command nor a silent webhook delays
// the caller.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "notify/NoticeSend.h"
#include "notify/Notifier.h"
#include "notify/PlainText.h"

namespace merloxd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest()
      : folder_(fs::temp_directory_path() /
                ("merloxd-notify-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::create_directories(folder_);
  }
  ~NotifierTest() override { fs::remove_all(folder_); }

  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  static std::string Read(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream text(Read(path));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  static NoticeSettings Command(std::vector<std::string> events, std::string command,
                                unsigned retries = 0) {
    NoticeSettings notice;
    notice.where = "g.toml:9:1";
    notice.events = std::move(events);
    notice.command = std::move(command);
    notice.retries = retries;
    return notice;
  }

  // What the notifier records, as the guard's journal would get it.
  struct Recorded {
    std::string event;
    nlohmann::json fields;
    std::string text;
  };
  Notifier::Record Recording() {
    return [this](const std::string& event, nlohmann::json fields, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      recorded_.push_back({event, std::move(fields), text});
    };
  }
  std::vector<Recorded> recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }

  fs::path folder_;
  std::mutex mutex_;
  std::vector<Recorded> recorded_;
};

// The shell is given the text on its standard input and the variables in its
// environment, one of them in place of the guard's own of that name.
TEST_F(NotifierTest, ACommandGetsItsInputAndItsVariables) {
  setenv("MERLOXD_TEST_REPLACED", "the guard's", 1);
  setenv("MERLOXD_TEST_KEPT", "kept", 1);
  CommandInput input;
  input.standardInput = "line one\nline two\n";
  input.environment = {{"MERLOXD_TEST_REPLACED", "the command's"}, {"MERLOXD_TEST_NEW", "new"}};
  const std::string out = Path("out");
  const CommandOutcome outcome = RunCommand(
      "cat > " + out +
          "; echo \"$MERLOXD_TEST_REPLACED/$MERLOXD_TEST_NEW/$MERLOXD_TEST_KEPT\" >> " + out +
          // The environment as the shell was given it: each name once (a program that
          // reads the first of two would see the guard's value).
          "; tr '\\0' '\\n' < /proc/$$/environ | grep -c '^MERLOXD_TEST_REPLACED=' >> " + out,
      Milliseconds(5000), nullptr, input);
  ASSERT_TRUE(outcome.finished) << outcome.failure;
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(Read(out), "line one\nline two\nthe command's/new/kept\n1\n");
  // Without input the command reads an empty standard input and ends.
  const CommandOutcome none = RunCommand("cat > " + out, Milliseconds(5000));
  ASSERT_TRUE(none.finished);
  EXPECT_EQ(Read(out), "");
  unsetenv("MERLOXD_TEST_REPLACED");
  unsetenv("MERLOXD_TEST_KEPT");
}

// An event goes to the notices that name it, and only to them, as JSON on the
// command's input and in MERLOXD_* variables.
TEST_F(NotifierTest, AnEventGoesToTheNoticesThatNameIt) {
  const std::string acting = Path("acting"), other = Path("other");
  Notifier notifier({Command({"check_failing", "acting"},
                             "cat > " + acting +
                                 "; printf '%s|%s|%s|%s\\n' \"$MERLOXD_EVENT\" \"$MERLOXD_CHECK\" "
                                 "\"$MERLOXD_WHY\" \"$MERLOXD_TIME\" >> " +
                                 acting),
                     Command({"drill"}, "touch " + other)},
                    Recording());
  EXPECT_FALSE(notifier.Send("decision", {{"why", "x"}}, "not a notice's event"));
  EXPECT_TRUE(notifier.Send(
      "acting", {{"check", "app"}, {"why", "no heartbeat for 40 s"}, {"n", 7}}, "ACTING: reset"));
  ASSERT_TRUE(notifier.Flush(Milliseconds(10000)));
  const std::vector<std::string> lines = Lines(acting);
  ASSERT_EQ(lines.size(), 2u) << Read(acting);
  const nlohmann::json body = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(body["event"], "acting");
  EXPECT_EQ(body["check"], "app");
  EXPECT_EQ(body["why"], "no heartbeat for 40 s");
  EXPECT_EQ(body["text"], "ACTING: reset");
  EXPECT_EQ(body["n"], 7);
  EXPECT_EQ(body["host"], HostName());
  const std::string time = body["time"];
  EXPECT_EQ(lines[1], "acting|app|no heartbeat for 40 s|" + time);
  EXPECT_FALSE(fs::exists(other)) << "a notice of other events ran";
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(notifier.counts().sent, 1u) << "one notice named the event";
}

// What a client wrote (a trigger's reason, in the event's why) reaches the command's
// variables only as plain text: a shell that parses them as part of its own line, as
// cmd does with %MERLOXD_WHY%, finds nothing to run. The whole text is on standard input.
TEST_F(NotifierTest, AClientsWordsReachTheVariablesAsPlainTextOnly) {
  const std::string out = Path("out"), input = Path("input"), ran = Path("ran");
  const std::string why = "x & touch " + ran + "1; touch " + ran + "2 | $(touch " + ran +
                          "3) `touch " + ran + "4` \"q\" 'q' %PATH% !x! ^ < > ( ) * ? ~ =";
  Notifier notifier(
      {Command({"check_failing"}, "cat > " + input + "; eval \"echo $MERLOXD_WHY\" >> " + out)},
      Recording());
  notifier.Send("check_failing", {{"check", "app"}, {"why", why}}, "check app failing");
  ASSERT_TRUE(notifier.Flush(Milliseconds(10000)));
  for (const char* n : {"1", "2", "3", "4"}) EXPECT_FALSE(fs::exists(ran + n)) << n;
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 1u) << Read(out);
  for (const char c : lines[0]) EXPECT_TRUE(PlainCharacter(c)) << lines[0];
  EXPECT_EQ(nlohmann::json::parse(Read(input))["why"], why) << "the input carries it whole";
}

// A notice that fails is sent again, at most its retries, and then recorded with why
// and counted as failed; one sent at a retry counts as sent.
TEST_F(NotifierTest, AFailedNoticeIsRetriedThenRecorded) {
  const struct {
    unsigned retries;
    const char* command;  // appends a line per attempt to `tries`
    size_t attempts;
    const char* why;  // nullptr: sent
  } cases[] = {
      {0, "exit 3", 1, "exit code 3"},
      {2, "exit 3", 3, "exit code 3"},
      // Sent at the second attempt: nothing to record.
      {4, "test -e $TRIES.ok && exit 0; touch $TRIES.ok; exit 1", 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    recorded_.clear();
    const std::string tries = Path("tries-" + std::to_string(c.retries));
    setenv("TRIES", tries.c_str(), 1);
    {
      Notifier notifier(
          {Command({"tampered"}, "echo x >> $TRIES; " + std::string(c.command), c.retries)},
          Recording(), Milliseconds(10));
      notifier.Send("tampered", {{"why", "stopped by another program"}}, "TAMPERED");
      ASSERT_TRUE(notifier.Flush(Milliseconds(10000)));
      const NoticeCounts counts = notifier.counts();
      EXPECT_EQ(counts.sent, c.why == nullptr ? 1u : 0u);
      EXPECT_EQ(counts.failed, c.why == nullptr ? 0u : 1u);
      EXPECT_EQ(counts.dropped, 0u);
    }
    EXPECT_EQ(Lines(tries).size(), c.attempts);
    const std::vector<Recorded> records = recorded();
    if (c.why == nullptr) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "notice_failed");
    EXPECT_EQ(records[0].fields["notice"], "g.toml:9:1");
    EXPECT_EQ(records[0].fields["notice_event"], "tampered");
    EXPECT_EQ(records[0].fields["attempts"], c.attempts);
    EXPECT_EQ(records[0].fields["why"], c.why);
  }
}

// Full: the oldest waiting notice is dropped and counted, and the next one sent is
// preceded by a record of how many were lost; those sent are counted apart. The
// caller never waits on a command.
TEST_F(NotifierTest, AFullQueueDropsTheOldestAndNeverWaits) {
  const std::string gate = Path("gate"), started = Path("started"), sent = Path("sent");
  Notifier notifier({Command({"paused"}, "touch " + started + "; while [ ! -e " + gate +
                                             " ]; do sleep 0.01; done; cat >> " + sent)},
                    Recording(), Milliseconds(10), 2);
  notifier.Send("paused", {{"n", 1}}, "1");
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!fs::exists(started) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(started));
  const auto before = Clock::now();
  for (int n = 2; n <= 5; ++n) notifier.Send("paused", {{"n", n}}, std::to_string(n));
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_EQ(notifier.counts().dropped, 2u);
  EXPECT_FALSE(notifier.Flush(Milliseconds(100))) << "the first still waits on its gate";
  std::ofstream(gate).put('x');
  ASSERT_TRUE(notifier.Flush(Milliseconds(10000)));
  std::vector<int> numbers;
  for (const std::string& line : Lines(sent)) numbers.push_back(nlohmann::json::parse(line)["n"]);
  EXPECT_THAT(numbers, ::testing::ElementsAre(1, 4, 5));
  const NoticeCounts counts = notifier.counts();
  EXPECT_EQ(counts.sent, 3u);
  EXPECT_EQ(counts.dropped, 2u);
  EXPECT_EQ(counts.failed, 0u);
  const std::vector<Recorded> records = recorded();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event, "notices_dropped");
  EXPECT_EQ(records[0].fields["dropped"], 2);
}

// A stop ends a command that hangs at once, and neither records nor counts a failure
// of it.
TEST_F(NotifierTest, AStopEndsAHangingCommand) {
  Notifier notifier({Command({"resumed"}, "sleep 30")}, Recording());
  notifier.Send("resumed", {}, "resumed");
  EXPECT_FALSE(notifier.Flush(Milliseconds(200)));
  const auto before = Clock::now();
  notifier.Stop(Milliseconds(5000));
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(notifier.counts().failed, 0u);
  EXPECT_EQ(notifier.counts().sent, 0u);
}

// A webhook fails with why: nobody listening, or a listener that never answers (at its
// timeout, not later).
TEST(WebhookTest, AFailedPostSaysWhy) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t size = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
  // Bound and not listening: refused.
  EXPECT_THAT(PostWebhook(silent, "{}", Milliseconds(2000)), HasSubstr("connect"));
  // Listening and never accepting: the connection opens, the answer never comes.
  ASSERT_EQ(listen(listener, 4), 0);
  const auto before = Clock::now();
  EXPECT_EQ(PostWebhook(silent, "{}", Milliseconds(300)), "no answer within 300 ms");
  const auto took = Clock::now() - before;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  close(listener);
}

}  // namespace
}  // namespace merloxd
