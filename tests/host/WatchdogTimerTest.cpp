// Arming, feeding and disarming the card's watchdog: the unit conversions, the
// exact vendor commands, the read-modify-write of the configuration block, the
// status byte, and the simulated watchdog those commands drive.
#include <sys/mman.h>
#include <unistd.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>

#include "LibraryFixture.h"

namespace merlox::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Inputs that the tables and the refusal test feed to the conversions: timeouts refuse infinities
// and NaN, while durations clamp infinities and refuse only NaN.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// -2^63 seconds, in milliseconds: the most negative count that still fits 64 bits.
constexpr double kLowestSeconds = -9223372036854775808000.0;

// The block the library starts from before it reads the card. It appears in the read request's
// buffer and, when the read fails, in the write-back.
const std::vector<uint8_t> kDefaultBlock = {0x0E, 0x01, 0xFF, 0x0A, 0x00, 0x01, 0x01,
                                            0x01, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00};

// A setup packet in a form whose mismatches read well: direction, request,
// value, index and length.
std::string Command(uint8_t requestType, uint16_t value, uint16_t index, uint16_t length) {
  char text[64];
  std::snprintf(text, sizeof(text), "%s 40 value %u index %02X length %u",
                requestType == 0xC0   ? "IN"
                : requestType == 0x40 ? "OUT"
                                      : "??",
                value, index, length);
  return text;
}
std::string Describe(const sim::RequestRecord& request) {
  const sim::SetupPacket setup = request.Setup();
  // Any other request prints only its number, so it can never match an expected vendor command.
  if (setup.bRequest != 0x40) return "request " + std::to_string(setup.bRequest);
  return Command(setup.bmRequestType, setup.wValue, setup.wIndex, setup.wLength);
}
// Value and length default to 0, so Out(0x50) is a pet that carries no data. In carries only a
// length, because the reads here use value 0 and index 0.
std::string Out(uint16_t index, uint16_t value = 0, uint16_t length = 0) {
  return Command(0x40, value, index, length);
}
std::string In(uint16_t length) { return Command(0xC0, 0, 0, length); }

// Milliseconds in, the seconds that reach the card, the milliseconds written back.
struct Conversion {
  double milliseconds;
  unsigned seconds;
  double effective;
};

// Timeouts are divided by 1000 and rounded half to even. A result of 0 becomes 1 unless the input
// was exactly ±0. Only the low 16 bits are kept, and 0 there becomes 1. For example, 3e12 ms is 3
// 000 000 000 s, which minus 45776 × 65536 leaves 24064. The value written back is seconds × 1000.
const Conversion kTimeouts[] = {
    {0.0, 0, 0.0},
    {-0.0, 0, 0.0},
    {1e-300, 1, 1000.0},  // rounds to 0 s, and only 0 itself means 0
    {400.0, 1, 1000.0},
    {500.0, 1, 1000.0},  // 0.5 s rounds to even 0, which becomes 1
    {1499.0, 1, 1000.0},
    {1500.0, 2, 2000.0},
    {2500.0, 2, 2000.0},  // halves go to even
    {3500.0, 4, 4000.0},
    {-500.0, 1, 1000.0},
    {-1000.0, 65535, 65535000.0},  // counts wrap modulo 65536
    {-1500.0, 65534, 65534000.0},
    {-2500.0, 65534, 65534000.0},
    {65535000.0, 65535, 65535000.0},
    {65536000.0, 1, 1000.0},  // low 16 bits are 0
    {65538000.0, 2, 2000.0},
    {3e12, 24064, 24064000.0},  // 3 000 000 000 s: only the low 16 bits count
    {kLowestSeconds, 1, 1000.0},
    // Quotients a directed rounding mode would push across a half.
    {std::nextafter(32500.0, kInfinity), 33, 33000.0},
    {std::nextafter(65500.0, -kInfinity), 65, 65000.0},
};

// Durations: a value ≤ 0 gives 0, and anything above 0 up to 1 ms gives 255. Otherwise the value
// is rounded half to even to seconds, 0 becomes 1, and results above 255 clamp to 255. So 254500
// ms (254.5 s) gives 254, while 254501 gives 255, and 1.5 ms gives 0 s, which becomes 1.
const Conversion kDurations[] = {
    {-kInfinity, 0, 0.0},
    {-5.0, 0, 0.0},
    {0.0, 0, 0.0},
    {5e-324, 255, 255000.0},  // anything above 0 up to 1 ms is the longest reset
    {0.5, 255, 255000.0},
    {1.0, 255, 255000.0},
    {1.5, 1, 1000.0},  // rounds to 0 s, which becomes 1
    {500.0, 1, 1000.0},
    {1500.0, 2, 2000.0},
    {2500.0, 2, 2000.0},
    {254500.0, 254, 254000.0},
    {254501.0, 255, 255000.0},
    {255000.0, 255, 255000.0},
    {1e9, 255, 255000.0},
    {1e300, 255, 255000.0},
    {kInfinity, 255, 255000.0},
    {std::nextafter(32500.0, kInfinity), 33, 33000.0},
    {std::nextafter(65500.0, -kInfinity), 65, 65000.0},
};

// Switches the calling thread to a rounding mode for one scope.
class RoundingMode {
 public:
  // Saves the current mode so the destructor restores it when the scope ends, including after a
  // failed ASSERT, leaving later tests in the mode they began with.
  explicit RoundingMode(int mode) : saved_(std::fegetround()) { std::fesetround(mode); }
  ~RoundingMode() { std::fesetround(saved_); }

 private:
  int saved_;
};

class WatchdogTimerTest : public LibraryTest {
 protected:
  // Each test starts with one card in slot 0 and an empty request log.
  void SetUp() override {
    LibraryTest::SetUp();
    card_ = PlugCards(1)[0];
    driver().ClearRequests();
  }

  std::vector<std::string> Commands() {
    std::vector<std::string> commands;
    for (const auto& request : ControlRequests(card_)) commands.push_back(Describe(request));
    return commands;
  }

  sim::Card::Watchdog Watchdog() {
    return driver().WithCard(card_, [](sim::Card& card) { return card.watchdog(); });
  }
  std::vector<uint8_t> CardBlock() {
    const sim::Card::Watchdog watchdog = Watchdog();
    return {std::begin(watchdog.configuration), std::end(watchdog.configuration)};
  }

  // Each conversion is checked three ways: the value written back, exactly one Out(0x54) command
  // carrying the seconds, and the simulated card's stored timeout.
  void CheckTimeouts() {
    for (const Conversion& c : kTimeouts) {
      SCOPED_TRACE(::testing::Message() << "timeout " << c.milliseconds);
      driver().ClearRequests();
      double timeout = c.milliseconds;
      EXPECT_EQ(WDG_SetTimeout(0, &timeout), 0u);
      EXPECT_EQ(timeout, c.effective);
      EXPECT_THAT(Commands(), ElementsAre(Out(0x54, static_cast<uint16_t>(c.seconds))));
      EXPECT_EQ(Watchdog().timeoutSeconds, c.seconds);
    }
  }

  // A duration travels inside the configuration block, so it always costs two requests, the read
  // and the write-back, and the seconds sit in byte 5.
  void CheckDurations() {
    for (const Conversion& c : kDurations) {
      SCOPED_TRACE(::testing::Message() << "duration " << c.milliseconds);
      driver().ClearRequests();
      double duration = c.milliseconds;
      EXPECT_EQ(WDG_SetResetDuration(0, &duration), 0u);
      EXPECT_EQ(duration, c.effective);
      const auto requests = ControlRequests(card_);
      ASSERT_THAT(requests, SizeIs(2));
      // at() throws rather than reading past a write that is shorter than six bytes.
      EXPECT_EQ(requests[1].Data().at(5), c.seconds);
      EXPECT_EQ(CardBlock()[5], c.seconds);
    }
  }

  // Puts a block on the card whose every byte differs from the defaults, so that
  // a write-back shows which bytes came from the card.
  void LoadDistinctBlock() {
    const std::vector<uint8_t> block = Distinct();
    // Written with the same request, value 0, index 0 and 14 bytes, that the write-backs use as
    // Out(0, 0, 14).
    ASSERT_EQ(MERLOX_GenericVendorWrite(0, 0x40, 0, 0, 14, block.data()), 0u);
    driver().ClearRequests();
  }
  // Returns a fresh copy on every call, so a test can change single bytes to build its expected
  // block.
  static std::vector<uint8_t> Distinct() {
    return {0x0E, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D};
  }

  int card_ = 0;
};

TEST_F(WatchdogTimerTest, TimeoutsReachTheCardAsWholeSeconds) { CheckTimeouts(); }

TEST_F(WatchdogTimerTest, ResetDurationsReachTheCardAsAByteOfSeconds) { CheckDurations(); }

// Applications may leave the processor in another rounding mode; the conversions
// must not follow it.
TEST_F(WatchdogTimerTest, ConversionsIgnoreTheCallersRoundingMode) {
  // The directed modes only; round-to-nearest is already covered by the two tests above.
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(::testing::Message() << "rounding mode " << mode);
    RoundingMode rounding(mode);
    CheckTimeouts();
    CheckDurations();
  }
}

TEST_F(WatchdogTimerTest, ValuesThatAreNoNumberOfSecondsAreRefusedUntouched) {
  struct Case {
    const char* what;
    std::function<uint32_t(int32_t, double*)> call;
    double milliseconds;
  };
  // +2^63 s is one past the largest count that 64 bits hold, so it is refused, while
  // kLowestSeconds still converts in the table.
  const Case cases[] = {
      {"timeout NaN", WDG_SetTimeout, kNaN},
      {"timeout +inf", WDG_SetTimeout, kInfinity},
      {"timeout -inf", WDG_SetTimeout, -kInfinity},
      {"timeout 1e300", WDG_SetTimeout, 1e300},
      {"timeout 2^63 s", WDG_SetTimeout, -kLowestSeconds},
      {"duration NaN", WDG_SetResetDuration, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Card 32 would otherwise fail with 1413, so an 87 on it proves the value check comes first.
    for (int32_t cardNum : {0, 32}) {
      double value = c.milliseconds;
      EXPECT_EQ(c.call(cardNum, &value), 87u) << "refused before the card check";
      // NaN never compares equal to itself, so an untouched NaN is recognized with isnan.
      if (std::isnan(c.milliseconds)) {
        EXPECT_TRUE(std::isnan(value));
      } else {
        EXPECT_EQ(value, c.milliseconds);
      }
    }
  }
  EXPECT_THAT(Commands(), IsEmpty());
  // The card still holds the 10 seconds it started with.
  EXPECT_EQ(Watchdog().timeoutSeconds, 10u);
}

// The conversion and its write-back happen before the card check: 1499 becomes 1000 although card
// 32 is refused, and 0.5 becomes 255000 although slot 5 is free.
TEST_F(WatchdogTimerTest, TheEffectiveValueIsWrittenBackEvenWhenTheCardCheckFails) {
  double timeout = 1499.0;
  EXPECT_EQ(WDG_SetTimeout(32, &timeout), 1413u);
  EXPECT_EQ(timeout, 1000.0);
  double duration = 0.5;
  EXPECT_EQ(WDG_SetResetDuration(5, &duration), 2u);
  EXPECT_EQ(duration, 255000.0);
  EXPECT_THAT(Commands(), IsEmpty());
}

TEST_F(WatchdogTimerTest, UnusableValuePointersSendNothing) {
  // Holds a value on a page that cannot be written, so a pointer to it is readable but not
  // writable.
  ReadOnlyPage readOnly(2500.0);
  EXPECT_EQ(WDG_SetTimeout(0, nullptr), 998u);
  EXPECT_EQ(WDG_SetTimeout(0, readOnly.as<double>()), 998u);
  EXPECT_EQ(WDG_SetResetDuration(0, nullptr), 998u);
  EXPECT_EQ(WDG_SetResetDuration(0, readOnly.as<double>()), 998u);
  EXPECT_EQ(WDG_ReadStatus(0, nullptr), 998u);
  EXPECT_EQ(WDG_ReadStatus(0, readOnly.as<int32_t>()), 998u);
  // The refused calls left the read-only value untouched.
  EXPECT_EQ(*readOnly.as<double>(), 2500.0);
  EXPECT_THAT(Commands(), IsEmpty());
}

TEST_F(WatchdogTimerTest, EachCommandIsOneVendorRequest) {
  struct Case {
    const char* what;
    std::function<uint32_t()> call;
    std::string command;
  };
  int32_t status = 0;
  double timeout = 7000.0;
  // 7000 ms becomes the 7 seconds in Out(0x54, 7). A status read is a single 23-byte IN request.
  const Case cases[] = {
      {"pet", [] { return WDG_Pet(0); }, Out(0x50)},
      {"stop", [] { return WDG_Stop(0); }, Out(0x44)},
      {"set timeout", [&] { return WDG_SetTimeout(0, &timeout); }, Out(0x54, 7)},
      {"read status", [&] { return WDG_ReadStatus(0, &status); }, In(23)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver().ClearRequests();
    EXPECT_EQ(c.call(), 0u);
    EXPECT_THAT(Commands(), ElementsAre(c.command));
  }
}

TEST_F(WatchdogTimerTest, StartReadsTheBlockStartsAndWritesItBackArmed) {
  LoadDistinctBlock();
  EXPECT_EQ(WDG_Start(0), 0u);
  // Reads 14 bytes, sends the start command 0x52, then writes the 14 bytes back.
  EXPECT_THAT(Commands(), ElementsAre(In(14), Out(0x52), Out(0, 0, 14)));
  const auto requests = ControlRequests(card_);
  EXPECT_THAT(requests[0].Data(), ElementsAreArray(kDefaultBlock))
      << "the block is read over the defaults";
  // The expected write is the card's own block with only byte 2 changed, to 0xFF.
  std::vector<uint8_t> armed = Distinct();
  armed[2] = 0xFF;
  EXPECT_THAT(requests[2].Data(), ElementsAreArray(armed));
  EXPECT_THAT(CardBlock(), ElementsAreArray(armed));
  EXPECT_TRUE(Watchdog().running);
}

TEST_F(WatchdogTimerTest, SetResetDurationChangesOnlyByteFiveOfTheBlock) {
  LoadDistinctBlock();
  double duration = 7400.0;
  // 7400 ms is 7.4 s, which rounds to 7, so 7000 is written back.
  EXPECT_EQ(WDG_SetResetDuration(0, &duration), 0u);
  EXPECT_EQ(duration, 7000.0);
  EXPECT_THAT(Commands(), ElementsAre(In(14), Out(0, 0, 14)));
  std::vector<uint8_t> expected = Distinct();
  expected[5] = 7;
  EXPECT_THAT(ControlRequests(card_)[1].Data(), ElementsAreArray(expected));
  EXPECT_THAT(CardBlock(), ElementsAreArray(expected));
  // No start command is sent, so the watchdog stays stopped.
  EXPECT_FALSE(Watchdog().running);
}

// The block read's outcome is never reported: whatever the card did not deliver
// keeps the library's default, and the write sends what the read delivered.
TEST_F(WatchdogTimerTest, TheWriteBackFollowsWhateverTheBlockReadGave) {
  struct Case {
    const char* what;
    std::optional<sim::Fault> readFault;
    std::vector<uint8_t> written;  // before the operation's own byte is set
  };
  const Case cases[] = {
      {"the card's block", std::nullopt, Distinct()},
      {"nothing", sim::Fault::Reply(card_, {}), {}},
      {"six bytes", sim::Fault::Reply(card_, {6, 9, 9, 9, 9, 9}), {6, 9, 9, 9, 9, 9}},
      {"a failed read", sim::Fault::Fail(card_, 5), kDefaultBlock},
      {"a vanished card's read", sim::Fault::Fail(card_, 1167), kDefaultBlock},
  };
  struct Operation {
    const char* what;
    std::function<uint32_t()> call;
    size_t byte;
    uint8_t value;
    std::vector<std::string> commands;
  };
  // 3000 ms is 3 s, the value that operation expects in byte 5.
  double duration = 3000.0;
  const Operation operations[] = {
      {"start", [] { return WDG_Start(0); }, 2, 0xFF, {In(14), Out(0x52), Out(0)}},
      {"reset duration",
       [&] { return WDG_SetResetDuration(0, &duration); },
       5,
       3,
       {In(14), Out(0)}},
  };
  for (const Operation& operation : operations) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << operation.what << " after " << c.what);
      LoadDistinctBlock();
      if (c.readFault) driver().InjectFault(*c.readFault);
      EXPECT_EQ(operation.call(), 0u);
      std::vector<uint8_t> written = c.written;
      // The operation's byte is set only if the delivered block reaches it. A six-byte reply gets
      // byte 2 or byte 5 set, and an empty reply is written back empty.
      if (operation.byte < written.size()) written[operation.byte] = operation.value;
      std::vector<std::string> commands = operation.commands;
      // The write's length follows the delivered block, for example Out(0, 0, 6) after a six-byte
      // reply.
      commands.back() = Out(0, 0, static_cast<uint16_t>(written.size()));
      EXPECT_THAT(Commands(), ElementsAreArray(commands));
      EXPECT_THAT(ControlRequests(card_).back().Data(), ElementsAreArray(written));
      // The card keeps whatever the write did not cover.
      std::vector<uint8_t> onCard = Distinct();
      // A short write covers only its own bytes, so the remaining card bytes keep their Distinct
      // values.
      std::copy(written.begin(), written.end(), onCard.begin());
      EXPECT_THAT(CardBlock(), ElementsAreArray(onCard));
    }
  }
}

TEST_F(WatchdogTimerTest, StartWritesTheBlockBackEvenWhenTheStartCommandFails) {
  // The fault lands on the start command, the second request, as the error recorded on requests[1]
  // confirms.
  driver().InjectFault(sim::Fault::Fail(card_, 5).OnRequest(0x40).After(1));
  EXPECT_EQ(WDG_Start(0), 0u);
  const auto requests = ControlRequests(card_);
  ASSERT_THAT(Commands(), ElementsAre(In(14), Out(0x52), Out(0, 0, 14)));
  EXPECT_EQ(requests[1].error, 5u);
  EXPECT_EQ(requests[2].error, 0u);
  EXPECT_FALSE(Watchdog().running);
  // The block was written armed and the call still returns 0, yet the watchdog is not running
  // because its start command failed.
  EXPECT_EQ(CardBlock()[2], 0xFF);
  EXPECT_EQ(SlotState(0), State::kOpen);
}

TEST_F(WatchdogTimerTest, OnlyTheWriteBacksStatusIsReported) {
  struct Case {
    const char* what;
    std::function<uint32_t()> call;
    unsigned writeAfter;  // requests before the write-back
  };
  double duration = 2000.0;
  const Case cases[] = {
      {"start", [] { return WDG_Start(0); }, 2},
      {"reset duration", [&] { return WDG_SetResetDuration(0, &duration); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every step before the write fails as well; only the write's status counts.
    for (unsigned step = 0; step < c.writeAfter; ++step) {
      // Faults are used one per request in the order they are injected: the expected 31 shows that
      // the final, code-less fault lands on the write-back.
      driver().InjectFault(sim::Fault::Fail(card_, 5).OnRequest(0x40));
    }
    driver().InjectFault(sim::Fault::Fail(card_, 0).OnRequest(0x40));
    EXPECT_EQ(c.call(), 31u);
    // Only the write-back fails this time, and its 87 is the result although the earlier steps
    // succeed.
    driver().InjectFault(sim::Fault::Fail(card_, 87).OnRequest(0x40).After(c.writeAfter));
    EXPECT_EQ(c.call(), 87u);
    EXPECT_EQ(SlotState(0), State::kOpen);
  }
}

TEST_F(WatchdogTimerTest, ReadStatusPassesOnByteSeventeenOfTheStatusBlock) {
  // 23 bytes is a full status reply, and 18 is the shortest reply that still reaches byte 17.
  std::vector<uint8_t> block(23, 0x11);
  block[17] = 0xAB;
  std::vector<uint8_t> justLongEnough(18, 0x11);
  justLongEnough[17] = 0x80;
  struct Case {
    const char* what;
    std::optional<sim::Fault> fault;
    DWORD status;
    int32_t value;
  };
  // Every failing case, whether the reply was short or the read failed, sets the value to 4096
  // instead of leaving the caller's -1.
  const Case cases[] = {
      {"the card's block", std::nullopt, 0, 0},
      {"a full block", sim::Fault::Reply(card_, block), 0, 0xAB},
      {"18 bytes", sim::Fault::Reply(card_, justLongEnough), 0, 0x80},
      {"17 bytes", sim::Fault::Reply(card_, std::vector<uint8_t>(17, 0x11)), 13, 4096},
      {"nothing", sim::Fault::Reply(card_, {}), 13, 4096},
      {"a failed read", sim::Fault::Fail(card_, 5), 5, 4096},
      {"a failure without error", sim::Fault::Fail(card_, 0), 31, 4096},
      {"a vanished card's read", sim::Fault::Fail(card_, 1167), 1167, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver().ClearRequests();
    if (c.fault) driver().InjectFault(*c.fault);
    int32_t value = -1;
    EXPECT_EQ(WDG_ReadStatus(0, &value), c.status);
    EXPECT_EQ(value, c.value);
    EXPECT_THAT(Commands(), ElementsAre(In(23)));
    EXPECT_EQ(SlotState(0), State::kOpen) << "a failed read leaves the card open";
  }
}

TEST_F(WatchdogTimerTest, WDGInitReportsTheCapabilityWithoutTraffic) {
  // WDGInit reads only PIDCaps.bCanWDGInit, returns 1349 once it is cleared, and sends no request.
  EXPECT_EQ(WDGInit(0), 0u);
  EXPECT_EQ(WDGInit(kOnlyOpenCard), 0u);
  Registration(0)->PIDCaps.bCanWDGInit = false;
  EXPECT_EQ(WDGInit(0), 1349u);
  EXPECT_EQ(WDG_Pet(0), 0u) << "the other operations do not consult the capability";
  EXPECT_THAT(Commands(), ElementsAre(Out(0x50)));
}

TEST_F(WatchdogTimerTest, CardCheckFailuresComeBeforeAnyTransfer) {
  // Slots 0 and 1 open, slot 2 removed, slot 3 and above free.
  const std::vector<int> more = PlugCards(2);
  driver().Unplug(more[1]);
  ASSERT_EQ(Poke(2), 1617u);
  driver().ClearRequests();

  double timeout = 1000.0;
  double duration = 1000.0;
  int32_t status = 0;
  const std::pair<const char*, std::function<uint32_t(int32_t)>> operations[] = {
      {"WDGInit", [](int32_t n) { return WDGInit(n); }},
      {"pet", [](int32_t n) { return WDG_Pet(n); }},
      {"start", [](int32_t n) { return WDG_Start(n); }},
      {"stop", [](int32_t n) { return WDG_Stop(n); }},
      {"set timeout", [&](int32_t n) { return WDG_SetTimeout(n, &timeout); }},
      {"reset duration", [&](int32_t n) { return WDG_SetResetDuration(n, &duration); }},
      {"read status",
       [&](int32_t n) {
         const uint32_t result = WDG_ReadStatus(n, &status);
         EXPECT_EQ(status, 4096);
         return result;
       }},
  };
  // Each card number fails its check before any transfer. kOnlyOpenCard gives 52 here because two
  // cards are open.
  const std::pair<int32_t, DWORD> cardNumbers[] = {
      {32, 1413}, {-1, 1413}, {5, 2}, {2, 1617}, {kOnlyOpenCard, 52}};
  for (const auto& [name, call] : operations) {
    for (const auto& [cardNum, expected] : cardNumbers) {
      SCOPED_TRACE(::testing::Message() << name << " on card " << cardNum);
      EXPECT_EQ(call(cardNum), expected);
    }
  }
  // Requests() without a card covers every card, so no operation reached any driver.
  EXPECT_THAT(driver().Requests(), IsEmpty());
}

TEST_F(WatchdogTimerTest, TransferFailuresArePassedOn) {
  driver().InjectFault(sim::Fault::Fail(card_, 5));
  EXPECT_EQ(WDG_Pet(0), 5u);
  // A failure without an error code is reported as 31, and it does not close the card.
  driver().InjectFault(sim::Fault::Fail(card_, 0));
  EXPECT_EQ(WDG_Stop(0), 31u);
  EXPECT_EQ(SlotState(0), State::kOpen);

  driver().Unplug(card_);
  double timeout = 3000.0;
  EXPECT_EQ(WDG_SetTimeout(0, &timeout), 1617u);
  EXPECT_EQ(timeout, 3000.0);
  // A transfer that finds the card gone marks the slot as removed and closes the card's handle.
  EXPECT_EQ(SlotState(0), State::kRemoved);
  EXPECT_EQ(driver().OpenHandles(card_), 0u) << "the vanished card is closed";
  const size_t sent = driver().Requests().size();
  int32_t status = 0;
  // Later calls fail the card check with 1617 without sending anything, and the status is still
  // set to 4096.
  EXPECT_EQ(WDG_ReadStatus(0, &status), 1617u);
  EXPECT_EQ(status, 4096);
  EXPECT_THAT(driver().Requests(), SizeIs(sent));
}

// The commands really drive the card: an armed watchdog that is fed in time keeps
// the host running, one that is left alone resets it, and a stopped one never does.
TEST_F(WatchdogTimerTest, TheCardsWatchdogResetsTheHostUnlessPetted) {
  double timeout = 2000.0;
  // 2000 ms is a 2-second timeout, and the 3000 ms duration below ends up as 3 in byte 5.
  ASSERT_EQ(WDG_SetTimeout(0, &timeout), 0u);
  double duration = 3000.0;
  ASSERT_EQ(WDG_SetResetDuration(0, &duration), 0u);
  EXPECT_EQ(CardBlock()[5], 3);
  int32_t status = -1;
  EXPECT_EQ(WDG_ReadStatus(0, &status), 0u);
  EXPECT_EQ(status, 0) << "idle";

  ASSERT_EQ(WDG_Start(0), 0u);
  EXPECT_EQ(WDG_ReadStatus(0, &status), 0u);
  EXPECT_EQ(status, 1) << "running";
  // A pet every 1.5 s stays under the 2-second timeout. After the third pet, 1999 ms leaves the
  // watchdog running, and one more millisecond reaches exactly 2 s, so it expires.
  for (int i = 0; i < 3; ++i) {
    driver().AdvanceClock(1500);
    ASSERT_EQ(WDG_Pet(0), 0u);
  }
  driver().AdvanceClock(1999);
  EXPECT_TRUE(Watchdog().running);
  EXPECT_EQ(Watchdog().hostResets, 0u);
  EXPECT_EQ(Watchdog().pets, 3u);

  driver().AdvanceClock(1);
  EXPECT_FALSE(Watchdog().running);
  EXPECT_EQ(Watchdog().hostResets, 1u);
  EXPECT_EQ(WDG_ReadStatus(0, &status), 0u);
  EXPECT_EQ(status, 4) << "stopped, has reset the host";

  ASSERT_EQ(WDG_Start(0), 0u);
  ASSERT_EQ(WDG_Stop(0), 0u);
  // A stopped watchdog never resets the host, however much time passes. The status stays 4 from
  // the earlier reset.
  driver().AdvanceClock(60000);
  EXPECT_EQ(Watchdog().hostResets, 1u);
  EXPECT_EQ(WDG_ReadStatus(0, &status), 0u);
  EXPECT_EQ(status, 4);
}

}  // namespace
}  // namespace merlox::test
