// merloxctl's commands run in the test's own process against the simulated driver,
// so that each test sees what a command sent to the card, and that a refused
// command sent nothing at all.
#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "LibraryFixture.h"
#include "Platform.h"

namespace merlox::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The two serial numbers are distinct, so a command that resolves a card by serial can be told
// apart by the card number it prints. Output always shows them padded to 16 hex digits, while a
// shorter spelling such as 0x4D584F0A01 parses to the same value as kSerialA.
constexpr uint64_t kSerialA = 0x0000004D584F0A01ull;
constexpr uint64_t kSerialB = 0x0000004D584F0B02ull;
// Anchored at the start of the searched text: four-digit year, month and day, a 'T', hours,
// minutes and seconds with three-digit milliseconds, then 'Z' and a space. Without ^ it would also
// match a stamp in the middle of a line.
constexpr const char* kIsoTime =
    R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z )";

// code stays -1 until the command returns, so a -1 seen by a test means the command never
// finished. out and err hold everything written to stdout and stderr.
struct Result {
  int code = -1;
  std::string out, err;
};

// A stream that another thread may write while the test reads what it holds so far.
class SharedStream {
 public:
  // The background thread writes through this ostream. Every write reaches overflow or xsputn, and
  // both take mutex_.
  std::ostream& stream() { return stream_; }
  // Returns a copy taken under the lock, so the polling test thread never reads the string while
  // the command thread is appending to it.
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_.text;
  }

 private:
  // No put area is ever set with setp, so the base streambuf passes every character to overflow
  // and every block to xsputn. Each write therefore goes through the lock instead of a private
  // buffer that would be invisible to text().
  struct Buffer : std::streambuf {
    std::mutex* mutex = nullptr;
    std::string text;
    int_type overflow(int_type c) override {
      // overflow(eof) is a flush request, not a character; not_eof reports success without
      // appending anything.
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      std::lock_guard<std::mutex> lock(*mutex);
      text += traits_type::to_char_type(c);
      return c;
    }
    // A whole block is appended under one lock, so text written in one insertion never arrives to
    // the reader half done.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::mutex> lock(*mutex);
      text.append(s, static_cast<size_t>(n));
      return n;
    }
  };
  // mutex_ must be declared before buffer_, because buffer_'s initializer takes its address;
  // members are built in declaration order.
  std::mutex mutex_;
  // The lambda fills in the mutex pointer while the member is built, so the buffer is usable
  // before any write.
  Buffer buffer_ = [this] {
    Buffer b;
    b.mutex = &mutex_;
    return b;
  }();
  // Declared after buffer_, so the buffer exists when the ostream attaches to it.
  std::ostream stream_{&buffer_};
};

class MerloxctlTest : public LibraryTest {
 protected:
  // Two cards with their own serial numbers, found as cards 0 and 1.
  std::vector<int> PlugTwoCards() {
    // Plug returns the index used later with WithCard, Unplug and Replug. The two cards differ in
    // their first field, their name and their serial number.
    std::vector<int> cards = {driver().Plug({0x8080, 0x0001, "", u"A", kSerialA}),
                              driver().Plug({0x8081, 0x0001, "", u"B", kSerialB})};
    // Lets the library enumerate now, so the cards carry the numbers 0 and 1 that the expected
    // outputs print.
    GetNumCards();
    return cards;
  }

  // Runs merloxctl as a process of its own would: the library finds the cards first,
  // and the request log then holds exactly what the command sent. (Each command
  // closes every card when it ends.)
  static Result Run(std::vector<std::string> args) {
    // Enumeration happens before the request log is cleared, so its own traffic is not counted.
    // What remains afterwards is only what the command sent, which is what the no-request checks
    // rely on.
    GetNumCards();
    driver().ClearRequests();
    // argv[0] is the program name, as a real process would receive it.
    args.insert(args.begin(), "merloxctl");
    std::vector<const char*> argv;
    // The pointers point into args, which lives until Run returns, so argv stays valid for the
    // whole call.
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out, err;
    Result result;
    // Across these tests, 0 is success, 1 is a failure at the card or guard, and 2 is a refused
    // command line.
    result.code = merloxctl::Run(static_cast<int>(argv.size()), argv.data(), out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
  }

  // Runs on the simulated firmware and returns the watchdog state by value: a snapshot that does
  // not follow later changes.
  static sim::Card::Watchdog WatchdogOf(int card) {
    return driver().WithCard(card, [](sim::Card& firmware) { return firmware.watchdog(); });
  }

  // Runs a command that goes on until Ctrl+C on a thread of its own.
  class Background {
   public:
    // The thread captures this, so a Background must stay in place until it is joined. args_,
    // out_, err_ and code_ are all constructed before the body starts the thread. Unlike Run, the
    // request log is not cleared here.
    explicit Background(std::vector<std::string> args) : args_(std::move(args)) {
      GetNumCards();
      args_.insert(args_.begin(), "merloxctl");
      thread_ = std::thread([this] {
        std::vector<const char*> argv;
        for (const std::string& arg : args_) argv.push_back(arg.c_str());
        // code_ is atomic because it is written on the command thread and read by Stop.
        code_ = merloxctl::Run(static_cast<int>(argv.size()), argv.data(), out_.stream(),
                               err_.stream());
      });
    }
    // A joinable std::thread that is destroyed calls std::terminate. When an ASSERT leaves a test
    // early, this still interrupts the command and joins it.
    ~Background() {
      if (thread_.joinable()) Stop();
    }
    // Presses Ctrl+C and waits for the command to end.
    Result Stop() {
      // A process-wide interrupt flag, not a signal. The keepalive test clears it with
      // ClearInterrupt before it starts the next background command.
      merloxctl::RequestInterrupt();
      thread_.join();
      // code_ is read only after join, so it holds the command's exit code and not the initial -1.
      return {code_.load(), out_.text(), err_.text()};
    }
    // Checks only stdout, every 10 ms. The default 5000 ms gives at most 500 checks. It returns
    // false on timeout so the caller's ASSERT fails instead of hanging.
    bool WaitForOutput(const std::string& text, unsigned milliseconds = 5000) {
      for (unsigned waited = 0; waited < milliseconds; waited += 10) {
        if (out_.text().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    }

   private:
    std::vector<std::string> args_;
    SharedStream out_, err_;
    std::atomic<int> code_{-1};
    std::thread thread_;
  };
};

// A bad value is refused with exit code 2 and a message saying what is wrong,
// before anything reaches the card.
TEST_F(MerloxctlTest, BadCommandLinesAreRefusedBeforeAnythingIsSent) {
  // With real cards present, a refusal can only come from the command line, not from a missing
  // card.
  PlugTwoCards();
  // message is matched as a substring of stderr, not as the whole text.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"wdg", "status", "99999999999"}, "card number 99999999999 is outside -3..31"},
      {{"wdg", "status", "-1"}, "card number -1 is neither a card (0..31) nor a selector"},
      {{"wdg", "status", "zero"}, "card number \"zero\" is not a number"},
      {{"wdg", "status"}, "wdg status: name a card: CARD (0..31, -2, -3) or --serial SERIAL"},
      {{"wdg", "status", "-s", "0x0"}, "serial number 0x0 is not one a card can have"},
      {{"wdg", "status", "-s", "A01"}, "serial number \"A01\" is not a 64-bit number"},
      {{"wdg", "status", "0", "--serial", "0x4D"}, "give CARD or --serial, not both"},
      {{"wdg", "timeout", "0", "65536000"},
       "a watchdog timeout of 18 h 12 min 16 s is longer than the card can hold"},
      {{"wdg", "timeout", "0", "18.3h"}, "is longer than the card can hold"},
      {{"wdg", "timeout", "0", "0"}, "give --disable-timeout if 0 is what the card should get"},
      {{"wdg", "timeout", "0", "--", "-1s"}, "a watchdog timeout cannot be negative"},
      {{"wdg", "timeout", "0", "500ms"}, "0.5 s is shorter than its shortest, 1 s"},
      {{"wdg", "timeout", "0", "90x"}, "timeout \"90x\" is not a duration"},
      {{"wdg", "timeout", "0", "5s", "--disable-timeout"}, "leave DURATION out"},
      {{"wdg", "timeout", "0"}, "wdg timeout: DURATION is missing"},
      {{"wdg", "reset-duration", "0", "256s"}, "longer than the card can hold (255 s)"},
      {{"wdg", "arm-reaction", "0", "restart"}, "add --yes to arm it"},
      {{"wdg", "arm-reaction", "0", "reboot", "--yes"}, "action \"reboot\" is not a whole number"},
      {{"wdg", "arm-reaction", "0", "6", "--yes"}, "action 6 is outside 0..5"},
      {{"wdg", "keepalive", "0"}, "--interval is required"},
      {{"wdg", "keepalive", "0", "--interval", "50ms"}, "interval \"50ms\" is outside 100 ms"},
      {{"wdg", "keepalive", "0", "--interval", "10s", "--timeout", "10s"},
       "is not shorter than the timeout"},
      {{"wdg", "keepalive", "0", "--interval", "1s", "--timeout", "70000s"},
       "longer than the card can hold"},
      {{"do", "write", "0", "256"}, "output value 256 is outside 0..255"},
      {{"do", "set", "0", "8", "1"}, "output 8 is outside 0..7"},
      {{"do", "set", "0", "1"}, "do set: STATE is missing"},
      {{"do", "pwm", "0", "1", "0", "255"}, "PWM high byte 255 is outside -1..254"},
      {{"di", "debounce", "0", "5", "--input", "1", "--inputs", "3"}, "excludes"},
      {{"di", "debounce", "0", "5", "--input", "8"}, "input 8 is outside 0..7"},
      {{"speaker", "0", "70000"}, "frequency 70000 is outside 0..65279"},
      {{"sensors", "0", "1"}, "the following argument was not expected: 1"},
      {{"frobnicate"}, "there is no command \"frobnicate\""},
      {{"wdg", "frob", "0"}, "there is no command \"wdg frob\""},
      {{"--colour", "list"}, "--colour"},
      {{"wdg"}, "a subcommand is required; merloxctl wdg --help shows the usage"},
      {{"help", "wdg", "frob"}, "help: there is no command \"frob\""},
      {{"guard", "pause"}, "DURATION"},
      {{"guard", "pause", "10x"}, "pause \"10x\" is not a duration"},
      {{"guard", "frob"}, "frob"},
      {{"notify"}, "NAME"},
      {{"notify", "app", "--timeout", "5q"}, "timeout \"5q\" is not a duration"},
      {{"notify", "app", "--trigger", "--extend", "5s"}, "excludes"},
      {{"notify", "app", "--reason", "why"}, "--reason requires --trigger"},
      {{"notify", "app", "--extend-limit", "1h"}, "--extend-limit requires --timeout"},
      {{"notify", "app", "--extend", "soon"}, "extend \"soon\" is not a duration"},
  };
  // Every case must exit with 2, print nothing on stdout, prefix stderr with the program name, and
  // leave the request log empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result result = Run(c.args);
    EXPECT_EQ(result.code, 2);
    EXPECT_THAT(result.out, IsEmpty());
    EXPECT_THAT(result.err, StartsWith("merloxctl: "));
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_THAT(driver().Requests(), IsEmpty()) << "a refused command sent a request";
  }
  // Card 0 starts with a 10 s timeout. Still reading 10 after all the cases shows that none of
  // them changed the card, not even through an unlogged path.
  EXPECT_EQ(WatchdogOf(0).timeoutSeconds, 10) << "the card's timeout changed";
}

// Every duration is compared with what the card (or the guard, or the simulator)
// can hold before it becomes an integer: a value that would wrap round to a short
// one in 32 or 64 bits, or that no double holds, is a bad command line like any
// other, and nothing reaches the card.
TEST_F(MerloxctlTest, DurationsBeyondWhatTheyCanHoldAreRefusedNotWrapped) {
  // The card numbers returned by Plug are kept, because the checks at the end read the cards
  // through WithCard.
  const std::vector<int> cards = PlugTwoCards();
  // "1" followed by 400 zeros is 10^400, which is above the largest finite double (about 1.8e308),
  // so this text cannot be held as a double.
  const std::string noDouble = "1" + std::string(400, '0');
  // A control socket that does not exist. A guard or notify command that passes validation then
  // fails to connect and exits with 1, not 2.
  const std::vector<std::string> guard = {"--control", "/nonexistent/merloxctl-test.sock"};
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      // 2^32 s + 5 s, and 2^64 s as hours: 5 s and 0 once wrapped.
      {{"wdg", "timeout", "0", "4294967301s"}, "longer than the card can hold (65535 s"},
      {{"wdg", "timeout", "0", "5124095576030431h"}, "longer than the card can hold (65535 s"},
      {{"wdg", "timeout", "0", "4294967296000"}, "longer than the card can hold (65535 s"},
      {{"wdg", "timeout", "0", "65535.5s"}, "of 65535.5 s is longer than the card can hold"},
      {{"wdg", "timeout", "0", noDouble + "h"}, "longer than the card can hold (65535 s"},
      {{"wdg", "timeout", "0", "--", "-" + noDouble + "s"},
       "a watchdog timeout cannot be negative"},
      {{"wdg", "timeout", "0", "--", "-4294967295s"}, "a watchdog timeout cannot be negative"},
      {{"wdg", "reset-duration", "0", "4294967301s"}, "longer than the card can hold (255 s)"},
      {{"wdg", "reset-duration", "0", "4294967296s"}, "longer than the card can hold (255 s)"},
      {{"wdg", "reset-duration", "0", "255.5s"}, "of 255.5 s is longer than the card can hold"},
      {{"wdg", "reset-duration", "0", "--", "-4294967296s"}, "a reset duration cannot be negative"},
      {{"wdg", "keepalive", "0", "--interval", "65535s"},
       "interval \"65535s\" is outside 100 ms to 18 h 12 min 14 s"},
      {{"wdg", "keepalive", "0", "--interval", "4294967396ms"}, "is outside 100 ms to"},
      {{"wdg", "keepalive", "0", "--interval", "99.4ms"}, "is outside 100 ms to"},
      {{"wdg", "keepalive", "0", "--interval", "1s", "--timeout", "4294967301s"},
       "longer than the card can hold (65535 s"},
      {{"guard", "pause", "25h"}, "pause \"25h\" is outside 1 s to 24 h"},
      {{"guard", "pause", "86400001"}, "pause \"86400001\" is outside 1 s to 24 h"},
      {{"guard", "pause", "999.4ms"}, "is outside 1 s to 24 h"},
      {{"guard", "pause", "5124095576030431h"}, "is outside 1 s to 24 h"},
      {{"guard", "pause", noDouble}, "is outside 1 s to 24 h"},
      {{"notify", "app", "--timeout", "86400001"},
       "timeout \"86400001\" is outside 100 ms to 24 h"},
      {{"notify", "app", "--timeout", "99ms"}, "is outside 100 ms to 24 h"},
      {{"notify", "app", "--timeout", "18446744073709551616"}, "is outside 100 ms to 24 h"},
      {{"notify", "app", "--extend", "25h"}, "extend \"25h\" is outside 100 ms to 24 h"},
      {{"notify", "app", "--timeout", "1s", "--extend-limit", "99ms"},
       "extend limit \"99ms\" is outside 100 ms to 24 h"},
      {{"sim", "advance", "1000000000001"}, "duration \"1000000000001\" is outside 0 ms to"},
      {{"sim", "advance", "--", "-1"}, "duration \"-1\" is outside 0 ms to"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Only guard and notify commands get --control, so none of them ever talks to a real guard.
    if (args[0] == "guard" || args[0] == "notify")
      args.insert(args.end(), guard.begin(), guard.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const Result result = Run(args);
    EXPECT_EQ(result.code, 2);
    EXPECT_THAT(result.out, IsEmpty());
    EXPECT_THAT(result.err, StartsWith("merloxctl: "));
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_THAT(driver().Requests(), IsEmpty()) << "a refused duration reached the card";
  }
  // cards[0] is card 0, so this is the same 10 s check as in the test above.
  EXPECT_EQ(WatchdogOf(cards[0]).timeoutSeconds, 10) << "the card's timeout changed";

  // The longest each takes is taken: the card gets it, and the guard's values get as
  // far as the guard (which is not there: exit 1, not a bad command line).
  const struct {
    // These are values at the edge of each range. 65535.4 s is taken while 65535.5 s was refused,
    // 255.4 s is taken while 255.5 s was refused, and 99.5 ms and 999.5 ms are taken while 99.4 ms
    // and 999.4 ms were refused.
    std::vector<std::string> args;
    int code;
  } longest[] = {
      {{"wdg", "timeout", "0", "65535.4s"}, 0},
      {{"wdg", "reset-duration", "1", "255.4s"}, 0},
      {{"guard", "pause", "24h"}, 1},
      {{"guard", "pause", "999.5ms"}, 1},
      {{"notify", "app", "--timeout", "24h"}, 1},
      {{"notify", "app", "--timeout", "99.5ms"}, 1},
  };
  // The guard cases expect 1: the values pass validation, and only the missing socket stops them.
  for (const auto& c : longest) {
    std::vector<std::string> args = c.args;
    if (args[0] == "guard" || args[0] == "notify")
      args.insert(args.end(), guard.begin(), guard.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const Result result = Run(args);
    EXPECT_EQ(result.code, c.code) << result.err;
  }
  // The first case of the longest table wrote 65535 s to card 0.
  EXPECT_EQ(WatchdogOf(cards[0]).timeoutSeconds, 65535);
  driver().WithCard(cards[1], [](sim::Card& card) {
    // Byte 5 of the watchdog configuration holds the reset duration; the later test sets 5 s and
    // reads 5 from the same byte.
    EXPECT_EQ(card.watchdog().configuration[5], 255);
    return 0;
  });
}

// Each command must print the same help through "help WORDS", "--help" and "-h", all with exit 0.
TEST_F(MerloxctlTest, EveryCommandHasItsOwnHelpAndHelpSaysTheSame) {
  const char* const commands[] = {"list",
                                  "sensors",
                                  "speaker",
                                  "watch",
                                  "wdg",
                                  "wdg status",
                                  "wdg start",
                                  "wdg stop",
                                  "wdg pet",
                                  "wdg timeout",
                                  "wdg reset-duration",
                                  "wdg arm-reaction",
                                  "wdg keepalive",
                                  "guard",
                                  "guard status",
                                  "guard pause",
                                  "guard resume",
                                  "notify",
                                  "ai",
                                  "ai read",
                                  "ai enable",
                                  "ai disable",
                                  "di",
                                  "di read",
                                  "di debounce",
                                  "di timestamp",
                                  "do",
                                  "do read",
                                  "do write",
                                  "do set",
                                  "do pwm"};
  // Taken by value as a std::string, so it can be passed to SCOPED_TRACE, split and concatenated.
  for (const std::string command : commands) {
    SCOPED_TRACE(command);
    std::vector<std::string> words;
    std::istringstream split(command);
    // Splits on whitespace. For example, "wdg status" gives {"wdg","status"}, so help becomes
    // {"help","wdg","status"} and longFlag becomes {"wdg","status","--help"}.
    for (std::string word; split >> word;) words.push_back(word);
    std::vector<std::string> help = {"help"};
    help.insert(help.end(), words.begin(), words.end());
    std::vector<std::string> longFlag = words, shortFlag = words;
    longFlag.push_back("--help");
    shortFlag.push_back("-h");
    const Result viaCommand = Run(help);
    // ASSERT, because the comparisons below would be meaningless against the output of a failed
    // help command.
    ASSERT_EQ(viaCommand.code, 0) << viaCommand.err;
    // The trailing space requires the usage line to go on after the command's own words.
    EXPECT_THAT(viaCommand.out, HasSubstr("Usage: merloxctl " + command + " "));
    // Both flag forms must match the help command's output byte for byte.
    for (const auto& args : {longFlag, shortFlag}) {
      const Result viaFlag = Run(args);
      EXPECT_EQ(viaFlag.code, 0);
      EXPECT_EQ(viaFlag.out, viaCommand.out);
    }
  }
  const Result top = Run({"help"});
  EXPECT_EQ(top.code, 0);
  EXPECT_THAT(top.out, HasSubstr("Usage: merloxctl [OPTIONS] SUBCOMMAND"));
  // -h with no command prints the same top-level help as a bare "help".
  EXPECT_EQ(Run({"-h"}).out, top.out);
  // --version still works after a full subcommand. The regex requires the program name, three
  // dot-separated numbers and one newline, and nothing else.
  const Result version = Run({"wdg", "status", "--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_THAT(version.out, ContainsRegex("^merloxctl [0-9]+\\.[0-9]+\\.[0-9]+\n$"));
}

// Options go before or after the command, and -- makes a word of what follows.
TEST_F(MerloxctlTest, OptionsStandAnywhereAndDoubleDashEndsThem) {
  PlugTwoCards();
  // --json appears before, inside and after the command words, and also with "--" before the card
  // and with the full serial in place of a number. All five must give the same result.
  const std::vector<std::vector<std::string>> orders = {
      {"--json", "wdg", "status", "0"},
      {"wdg", "--json", "status", "0"},
      {"wdg", "status", "0", "--json"},
      {"wdg", "status", "--json", "--", "0"},
      {"wdg", "status", "--json", "-s", "0x0000004D584F0A01"},
  };
  for (const auto& args : orders) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Result result = Run(args);
    EXPECT_EQ(result.code, 0) << result.err;
    // Both sides are parsed, so key order and whitespace do not affect the comparison.
    EXPECT_EQ(nlohmann::json::parse(result.out),
              nlohmann::json::parse(R"({"card":0,"serial":"0x0000004D584F0A01","watchdog":
                  {"status":0,"running":false,"events_enabled":false,"has_reset_host":false}})"));
  }
  // Without "--", -2 would be read as an option. After it, -2 is a card word, and the output shows
  // it resolved to card 0.
  const Result selector = Run({"wdg", "start", "--", "-2"});
  EXPECT_EQ(selector.code, 0) << selector.err;
  EXPECT_EQ(selector.out, "card 0 (serial 0x0000004D584F0A01): watchdog started\n");
}

// What each command sends, as the card ends up; selectors and serial numbers are
// printed as the card they resolved to.
TEST_F(MerloxctlTest, CommandsReachTheCardTheyNameAndPrintItResolved) {
  // The cases run in order against the same two cards, so a later case can overwrite an earlier
  // one; the checks after the loop see only the final state.
  const std::vector<int> cards = PlugTwoCards();
  const struct {
    std::vector<std::string> args;
    const char* output;
  } cases[] = {
      {{"wdg", "timeout", "1", "90s"},
       "card 1 (serial 0x0000004D584F0B02): watchdog timeout 1 min 30 s\n"},
      {{"wdg", "timeout", "-s", "0x4D584F0A01", "65535s"},
       "card 0 (serial 0x0000004D584F0A01): watchdog timeout 18 h 12 min 15 s\n"},
      {{"wdg", "timeout", "0", "2500"},
       "card 0 (serial 0x0000004D584F0A01): watchdog timeout 2 s\n"},
      {{"wdg", "reset-duration", "1", "5s"},
       "card 1 (serial 0x0000004D584F0B02): holds the host in reset for 5 s\n"},
      {{"do", "write", "0", "0xA5"}, "card 0 (serial 0x0000004D584F0A01): outputs 7..0 10100101\n"},
      {{"do", "set", "1", "6", "1"}, "card 1 (serial 0x0000004D584F0B02): outputs 7..0 01000000\n"},
      {{"do", "pwm", "1", "3", "64", "-1"},
       "card 1 (serial 0x0000004D584F0B02): PWM of output 3 set to low 64, high -1\n"},
      {{"di", "debounce", "0", "7", "--inputs", "0x0C"},
       "card 0 (serial 0x0000004D584F0A01): debounce 7 for inputs 2,3\n"},
      {{"speaker", "1", "440"}, "card 1 (serial 0x0000004D584F0B02): speaker 440\n"},
  };
  // Each case must succeed and print exactly the line with the resolved card number and full
  // serial. For example, 65535 s is shown as 18 h 12 min 15 s: 64800 + 720 + 15.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result result = Run(c.args);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, c.output);
  }
  // The timeout is 2 and not 65535 because the unit-less "2500", read as milliseconds, ran after
  // the 65535 s case. 0xA5 shows as 10100101, most significant output first. The mask 0x0C selects
  // bits 2 and 3, so only those debounce entries hold 7.
  driver().WithCard(cards[0], [](sim::Card& card) {
    EXPECT_EQ(card.watchdog().timeoutSeconds, 2);
    EXPECT_EQ(card.Outputs(), 0xA5);
    EXPECT_THAT(card.io().debounce, ::testing::ElementsAre(0, 0, 7, 7, 0, 0, 0, 0));
    return 0;
  });
  // The PWM high value -1 is stored on the card as 0xFF, and the 5 s reset duration lands in
  // configuration byte 5.
  driver().WithCard(cards[1], [](sim::Card& card) {
    EXPECT_EQ(card.watchdog().timeoutSeconds, 90);
    EXPECT_EQ(card.watchdog().configuration[5], 5);
    EXPECT_EQ(card.PwmOf(3).value_or(sim::Card::Pwm{}).low, 64);
    EXPECT_EQ(card.PwmOf(3).value_or(sim::Card::Pwm{}).high, 0xFF);
    EXPECT_EQ(card.io().speakerFrequency, 440);
    return 0;
  });
  // Zero only when asked for in so many words.
  const Result disabled = Run({"wdg", "timeout", "0", "--disable-timeout"});
  EXPECT_EQ(disabled.code, 0) << disabled.err;
  EXPECT_EQ(WatchdogOf(cards[0]).timeoutSeconds, 0);
}

// Text and JSON output must round a measurement to the same two decimals and carry its unit.
TEST_F(MerloxctlTest, MeasurementsHaveOnePrecisionAndTheirUnits) {
  const std::vector<int> cards = PlugTwoCards();
  driver().WithCard(cards[0], [](sim::Card& card) {
    // 22.4475 C and 1000.053 mV as the card counts them.
    card.SetSensorCount(sim::kTemperatureCount, 25845);
    card.SetSensorCount(sim::kAnalog0, 26215);
    return 0;
  });
  const Result text = Run({"ai", "read", "0"});
  const Result json = Run({"ai", "read", "0", "--json"});
  ASSERT_EQ(text.code, 0) << text.err;
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_THAT(text.out, HasSubstr("analog input 0: 1000.05 mV\n"));
  EXPECT_EQ(nlohmann::json::parse(json.out)["analog"][0],
            nlohmann::json::parse(R"({"input":0,"millivolts":1000.05})"));
  const Result sensors = Run({"sensors", "0", "--json"});
  // Compared as the double 22.45, so the JSON value must already be rounded from 22.4475 before it
  // is written, not printed with a format.
  EXPECT_EQ(nlohmann::json::parse(sensors.out)["temperature_c"], 22.45);
  EXPECT_THAT(Run({"sensors", "0"}).out, HasSubstr(": 22.45 C ("));
}

// Card numbers change when a card is plugged in again; its serial number does not.
TEST_F(MerloxctlTest, ASerialNumberFindsTheCardUnderItsNewNumberAfterAReplug) {
  // Unplug and Replug give the card a new index, printed later as card 2.
  const std::vector<int> cards = PlugTwoCards();
  driver().Unplug(cards[0]);
  const int again = driver().Replug(cards[0]);
  // The replugged card is given kSerialA before the search, so a lookup by serial must find it
  // under its new number.
  driver().WithCard(again, [](sim::Card& card) {
    card.SetSerialNumber(kSerialA);
    return 0;
  });
  const Result bySerial = Run({"wdg", "start", "--serial", "0x0000004D584F0A01"});
  EXPECT_EQ(bySerial.code, 0) << bySerial.err;
  EXPECT_EQ(bySerial.out, "card 2 (serial 0x0000004D584F0A01): watchdog started\n");
  EXPECT_TRUE(WatchdogOf(again).running);

  // A serial that matches no card exits with 1, a failure and not a bad command line, and the
  // message shows it padded to 16 hex digits.
  const Result missing = Run({"wdg", "status", "-s", "0x1234"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "merloxctl: wdg status: no open card has serial number 0x0000000000001234; on Linux "
            "there are only simulated cards: add --simulate or set MERLOX_SIMULATOR=1 (merloxctl "
            "--simulate list lists them)\n");
  // With --json, the error is written to stderr as JSON, and nothing is written to stdout.
  const Result several = Run({"wdg", "status", "-3", "--json"});
  EXPECT_EQ(several.code, 1);
  EXPECT_THAT(several.out, IsEmpty());
  EXPECT_EQ(nlohmann::json::parse(several.err)["error"]["status"], 52);
}

TEST_F(MerloxctlTest, KeepalivePetsOnItsBeatAndStopsTheWatchdogWhenInterrupted) {
  const std::vector<int> cards = PlugTwoCards();
  // The same card is used twice: once with the watchdog stopped at the end, once with
  // --leave-armed.
  for (const bool leaveArmed : {false, true}) {
    SCOPED_TRACE(leaveArmed ? "--leave-armed" : "stops");
    // Pets are counted from this baseline, because the first round already petted card 1.
    const unsigned petsBefore = WatchdogOf(cards[1]).pets;
    std::vector<std::string> args = {"wdg",   "keepalive", "1", "--interval",
                                     "100ms", "--timeout", "1m"};
    if (leaveArmed) args.push_back("--leave-armed");
    Background keepalive(args);
    // The test waits for the "armed" line, so the running check below cannot happen before the
    // watchdog is started.
    ASSERT_TRUE(keepalive.WaitForOutput("watchdog armed"));
    EXPECT_TRUE(WatchdogOf(cards[1]).running);
    // At 100 ms, 550 ms allows about five pets; the bounds of 3 to 7 leave room for scheduling
    // delays.
    std::this_thread::sleep_for(std::chrono::milliseconds(550));
    const Result result = keepalive.Stop();
    EXPECT_EQ(result.code, 0) << result.err;
    const sim::Card::Watchdog watchdog = WatchdogOf(cards[1]);
    const unsigned pets = watchdog.pets - petsBefore;
    EXPECT_GE(pets, 3u);
    EXPECT_LE(pets, 7u);
    // --timeout 1m reaches the card as 60 s.
    EXPECT_EQ(watchdog.timeoutSeconds, 60);
    EXPECT_EQ(watchdog.running, leaveArmed);
    EXPECT_THAT(result.out, ContainsRegex(kIsoTime));
    EXPECT_THAT(result.out,
                HasSubstr("card 1 (serial 0x0000004D584F0B02): watchdog armed with a timeout of "
                          "1 min, petting every 0.1 s; Ctrl+C stops\n"));
    // The count printed at the end must equal what the card itself counted.
    EXPECT_THAT(result.out, HasSubstr(": petted " + std::to_string(pets) + " times; " +
                                      (leaveArmed ? "watchdog left armed" : "watchdog stopped")));
    // Without this, the still-set interrupt would end the second round's command at once.
    merloxctl::ClearInterrupt();
  }
}

TEST_F(MerloxctlTest, KeepaliveReportsAPetThatFailedAndTheCardItLost) {
  const std::vector<int> cards = PlugTwoCards();
  // No --timeout is given here, so the command arms the card with whatever timeout it chooses.
  Background keepalive({"wdg", "keepalive", "0", "--interval", "100ms", "--json"});
  // The JSON armed line shows the loop is running before the card is pulled.
  ASSERT_TRUE(keepalive.WaitForOutput("\"armed\":true"));
  // Unplugging card 0 makes the next pet fail, and the loop ends by itself with exit 1.
  driver().Unplug(cards[0]);
  // The loop ends by itself on the failed pet; the interrupt only covers a loop that did not.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const Result result = keepalive.Stop();
  EXPECT_EQ(result.code, 1);
  EXPECT_THAT(result.err, HasSubstr("\"operation\":\"wdg keepalive: pet\""));
  EXPECT_THAT(result.err, HasSubstr("\"status\":1617"));
  // The first line is the armed report and the second is the summary. 0 pets shows that the unplug
  // came before the first pet, and stopping the lost card's watchdog is reported as failed.
  std::istringstream lines(result.out);
  std::string first, last;
  std::getline(lines, first);
  std::getline(lines, last);
  EXPECT_EQ(nlohmann::json::parse(last)["pets"], 0);
  EXPECT_EQ(nlohmann::json::parse(last)["watchdog"], "stop failed");
}

TEST_F(MerloxctlTest, WatchEnablesWatchdogEventsAndStampsEachLine) {
  const std::vector<int> cards = PlugTwoCards();
  // The watchdog on card 1 is started directly through the library, so it can run out during the
  // watch.
  ASSERT_EQ(WDG_Start(1), 0u);
  Background watch({"watch", "1"});
  // Waits until two reads are pending on card 1, so the command is listening before any input or
  // clock change.
  ASSERT_TRUE(driver().WaitForPendingReads(cards[1], 2, 5000));
  EXPECT_TRUE(WatchdogOf(cards[1]).eventsEnabled);
  EXPECT_FALSE(WatchdogOf(cards[0]).eventsEnabled) << "a card not watched was touched";
  // The inputs start at 0, so setting 0x05 changes exactly bits 0 and 2, printed as 00000101 in
  // both places.
  driver().SetInputs(cards[1], 0x05);
  // 11000 ms passes the card's 10 s timeout.
  driver().AdvanceClock(11000);  // the watchdog runs out
  ASSERT_TRUE(watch.WaitForOutput("watchdog ran out"));
  ASSERT_TRUE(watch.WaitForOutput("inputs 7..0"));
  const Result result = watch.Stop();
  EXPECT_EQ(result.code, 0) << result.err;
  std::istringstream lines(result.out);
  // Every line must start with a timestamp; the appended space lets a line that ends right after
  // the 'Z' still match.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line + " ", ContainsRegex(kIsoTime));
  }
  EXPECT_THAT(result.out,
              HasSubstr("Z card 1 (serial 0x0000004D584F0B02): watchdog events enabled\n"));
  EXPECT_THAT(result.out, HasSubstr("inputs 7..0 00000101 (changed 00000101)"));
  EXPECT_THAT(result.out, HasSubstr("Z stopped\n"));
}

TEST_F(MerloxctlTest, ArmReactionWarnsAndReactsToTheEventWhileItRuns) {
  const std::vector<int> cards = PlugTwoCards();
  // The watchdog is started first, so the advanced clock makes it run out.
  ASSERT_EQ(WDG_Start(0), 0u);
  Background reaction({"wdg", "arm-reaction", "0", "restart", "--yes"});
  // The reaction is listening before the clock moves; otherwise the event could pass unseen.
  ASSERT_TRUE(driver().WaitForPendingReads(cards[0], 1, 5000));
  driver().AdvanceClock(11000);
  // system() records exit requests instead of acting on them, so the restart can be checked
  // without one happening.
  ASSERT_TRUE(system().WaitForExitRequests(1, 5000));
  EXPECT_EQ(system().ExitRequests()[0].flags, 2u);  // restart
  const Result result = reaction.Stop();
  EXPECT_EQ(result.code, 0) << result.err;
  // The warning goes to stderr, yet the command still exits with 0; the command's own lines go to
  // stdout.
  EXPECT_EQ(result.err,
            "merloxctl: warning: when this card's watchdog runs out, Windows will be "
            "restarted\n");
  EXPECT_THAT(result.out, HasSubstr("reaction \"restart\" armed"));
  EXPECT_THAT(result.out, HasSubstr("reaction disarmed"));
}

}  // namespace
}  // namespace merlox::test
