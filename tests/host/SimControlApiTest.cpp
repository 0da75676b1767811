// The simulator's C interface (merloxsim.h), as an application's test suite uses
// it: faults, observations and the request log, driven only through MERLOXSIM_*
// and the library's own operations.
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "LibraryFixture.h"
#include "merloxsim.h"

namespace merlox::test {
namespace {

// Each test starts with exactly one card, plugged with product id 0x8080. The library reaches it
// as card number 0, while card_ holds the simulator's own id for the MERLOXSIM_* calls; the two
// numberings are separate.
class SimControlApiTest : public LibraryTest {
 protected:
  // The ASSERTs end SetUp early if the plug fails or if the library's discovery through
  // GetNumCards does not see exactly the one card, so no test body runs against a missing card.
  void SetUp() override {
    LibraryTest::SetUp();
    card_ = MERLOXSIM_Plug(0x8080);
    ASSERT_GE(card_, 0);
    ASSERT_EQ(GetNumCards(), 1);
  }

  // Reads the newest log entry at index count minus one. With an empty log that index wraps as an
  // unsigned value, GetRequest fails the EXPECT, and the zeroed record is returned.
  static MERLOXSIM_Request LastRequest() {
    MERLOXSIM_Request record{};
    EXPECT_EQ(MERLOXSIM_GetRequest(MERLOXSIM_RequestCount() - 1, &record, nullptr, nullptr), 0u);
    return record;
  }

  // EXPECT rather than ASSERT, so a failed query still returns a zeroed state and the calling
  // check fails on its own.
  MERLOXSIM_CardState State() const {
    MERLOXSIM_CardState state{};
    EXPECT_EQ(MERLOXSIM_GetCardState(card_, &state), 0u);
    return state;
  }

  // Tests that replug the card reassign this, because each replug gives the card a new simulator
  // id.
  int32_t card_ = -1;
};

// The fourth argument of FailRequest is how many matching requests pass before the fault fires.
// With 1, the first WDG_Pet succeeds and the second fails. A chosen last error of 0 reaches the
// application as ERROR_GEN_FAILURE; any other value comes through unchanged.
TEST_F(SimControlApiTest, FailedRequestsCarryTheChosenLastError) {
  struct Case {
    uint32_t code;
    int32_t request;
    uint32_t lastError;
    uint32_t status;  // what the library makes of it
  };
  const Case cases[] = {
      {MERLOXSIM_CONTROL_TRANSFER, 0x40, 5, 5},
      {MERLOXSIM_CONTROL_TRANSFER, MERLOXSIM_ANY_REQUEST, 0, ERROR_GEN_FAILURE},
      {0, 0x40, 121, 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastError);
    ASSERT_EQ(MERLOXSIM_FailRequest(card_, c.code, c.request, 1, c.lastError), 0u);
    EXPECT_EQ(WDG_Pet(0), 0u) << "the first matching request is skipped";
    EXPECT_EQ(WDG_Pet(0), c.status);
    EXPECT_EQ(LastRequest().Error, c.lastError);
    // A fault that has fired is used up, so each case starts with no fault queued.
    EXPECT_EQ(MERLOXSIM_PendingFaults(), 0u);
  }
  // A fault for another request code waits for its request.
  ASSERT_EQ(MERLOXSIM_FailRequest(MERLOXSIM_ANY_CARD, 0, 0x10, 0, 5), 0u);
  // The queued fault matches only request 0x10, so the pet leaves it waiting and DO_WriteAll's
  // request is the one that fails with 5.
  EXPECT_EQ(WDG_Pet(0), 0u);
  EXPECT_EQ(MERLOXSIM_PendingFaults(), 1u);
  EXPECT_EQ(DO_WriteAll(0, 1), 5u);
  // 0x100 is refused as a request number.
  EXPECT_EQ(MERLOXSIM_FailRequest(card_, 0, 0x100, 0, 5), MERLOXSIM_STATUS_INVALID_PARAMETER);
}

// With a count of 2, two pets pass and the third request makes the card vanish. The log keeps the
// chosen error code, while the library's status is always 1617.
TEST_F(SimControlApiTest, ACardVanishesAtTheChosenRequestWithEachCode) {
  for (uint32_t code : {2u, 6u, 1167u, 1617u}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(MERLOXSIM_SetVanishedError(code), 0u);
    ASSERT_EQ(MERLOXSIM_VanishAtRequest(card_, MERLOXSIM_CONTROL_TRANSFER, 0x40, 2), 0u);
    EXPECT_EQ(WDG_Pet(0), 0u);
    EXPECT_EQ(WDG_Pet(0), 0u);
    EXPECT_EQ(WDG_Pet(0), 1617u) << "the library reports a vanished card as 1617";
    EXPECT_EQ(LastRequest().Error, code);
    EXPECT_EQ(State().Plugged, 0u);
    // The vanished card stays unplugged, so every handle is closed and the card is replugged under
    // a new id before the next code is tried.
    MERLOX_CloseAll();
    card_ = MERLOXSIM_Replug(card_);
    ASSERT_EQ(GetNumCards(), 1);
  }
  // 5 is not among the codes a vanish may carry.
  EXPECT_EQ(MERLOXSIM_SetVanishedError(5), MERLOXSIM_STATUS_INVALID_PARAMETER);
}

TEST_F(SimControlApiTest, RepliesCanBeShortLongOrMalformed) {
  // A status block cut to 10 bytes, and a count beyond the buffer.
  const uint8_t shortBlock[10] = {23, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The first byte, 23, is the block's own length, yet only 10 bytes are sent. The library's read
  // asks for 21 bytes and reports the 10 it received.
  ASSERT_EQ(MERLOXSIM_ReplyToRequest(card_, 0, 0x10, 0, shortBlock, sizeof(shortBlock), -1), 0u);
  uint32_t length = 21;
  uint8_t record[64] = {};
  EXPECT_EQ(MERLOX_GenericVendorRead(0, 0x10, 0, 0, &length, record), 0u);
  EXPECT_EQ(length, 10u);
  // No data, but a reported byte count of 538 (38 + 500), far beyond the 64-byte record. The log
  // keeps that count as given.
  ASSERT_EQ(MERLOXSIM_ReplyToRequest(card_, 0, 0x10, 0, nullptr, 0, 38 + 500), 0u);
  length = 21;
  EXPECT_EQ(MERLOX_GenericVendorRead(0, 0x10, 0, 0, &length, record), 0u);
  EXPECT_EQ(LastRequest().BytesReturned, 538u);

  // A 4-byte event: the library's wait reports invalid data.
  const uint8_t event[4] = {0xE0, 1, 3, 0};
  // Pipe 0x82 carries events; this packet is one byte shorter than the five-byte events the other
  // tests send there.
  ASSERT_EQ(MERLOXSIM_SendPacket(card_, 0x82, event, sizeof(event)), 0u);
  EXPECT_EQ(WDG_WaitForEvent(0), ERROR_INVALID_DATA);
  // 0x02 has the IN bit 0x80 clear, so the card cannot send a packet on it.
  EXPECT_EQ(MERLOXSIM_SendPacket(card_, 0x02, event, 4), MERLOXSIM_STATUS_INVALID_PARAMETER);
}

TEST_F(SimControlApiTest, AnAbortedReadCanEndWithAnErrorOnceReallyPending) {
  ASSERT_EQ(MERLOXSIM_SetAbortCompletion(995), 0u);
  auto wait = std::async(std::launch::async, [] { return WDG_WaitForEvent(0); });
  // The abort must wait until the read has actually reached the driver. An abort that arrived
  // first would leave no read to complete with the chosen error.
  ASSERT_EQ(MERLOXSIM_WaitForPendingReads(card_, 1, 10000), 0u);
  EXPECT_EQ(MERLOXSIM_PendingReads(MERLOXSIM_ANY_CARD), 1u);
  ASSERT_EQ(WDG_AbortEventRequest(0), 0u);
  EXPECT_EQ(wait.get(), 995u);
  MERLOXSIM_Request abort{};
  // The whole log is scanned, and the last abort-pipe entry is kept to check which pipe was
  // aborted.
  for (uint32_t i = 0; i < MERLOXSIM_RequestCount(); ++i) {
    MERLOXSIM_Request record{};
    ASSERT_EQ(MERLOXSIM_GetRequest(i, &record, nullptr, nullptr), 0u);
    if (record.IoControlCode == MERLOXSIM_ABORT_PIPE) abort = record;
  }
  EXPECT_EQ(abort.Pipe, 0x82u);
  // After the abort no read is pending, so waiting for one runs out its short timeout.
  EXPECT_EQ(MERLOXSIM_WaitForPendingReads(card_, 1, 50), MERLOXSIM_STATUS_TIMEOUT);
  EXPECT_EQ(MERLOXSIM_SetAbortCompletion(5), MERLOXSIM_STATUS_INVALID_PARAMETER);
}

TEST_F(SimControlApiTest, RefusedOpensAndSlowRequests) {
  ASSERT_EQ(MERLOXSIM_RefuseOpens(1, ERROR_ACCESS_DENIED), 0u);
  // The open that is refused is the one made by the new thread.
  auto other = std::async(std::launch::async, [] { return WDG_Pet(0); });
  EXPECT_EQ(other.get(), ERROR_ACCESS_DENIED) << "a new thread's open is refused";

  ASSERT_EQ(MERLOXSIM_SetRequestDelay(50000), 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WDG_Pet(0), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // The delay is set back to 0 before the test ends.
  ASSERT_EQ(MERLOXSIM_SetRequestDelay(0), 0u);
}

TEST_F(SimControlApiTest, IdentityLatchesAndTimestampAreSettable) {
  const uint16_t name[] = {'T', 'e', 's', 't'};
  ASSERT_EQ(MERLOXSIM_SetName(card_, name, 4), 0u);
  ASSERT_EQ(MERLOXSIM_SetLatches(card_, 0x0F, 0xF0), 0u);
  ASSERT_EQ(MERLOXSIM_SetTimestamp(card_, 0xFFFE), 0u);
  // 0xFFFE + 3 = 0x10001, which the 16-bit timestamp wraps to 1. The status block carries it
  // little-endian in bytes 2 and 3, with the rising and falling latches in bytes 7 and 8.
  ASSERT_EQ(MERLOXSIM_AdvanceClock(3), 0u);
  uint8_t status[21] = {};
  uint32_t length = sizeof(status);
  ASSERT_EQ(MERLOX_GenericVendorRead(0, 0x10, 0, 0, &length, status), 0u);
  EXPECT_EQ(status[2] | status[3] << 8, 1) << "the timestamp wraps at 0x10000";
  EXPECT_EQ(status[7], 0x0F);
  EXPECT_EQ(status[8], 0xF0);
  uint8_t descriptor[16] = {};
  length = sizeof(descriptor);
  // A standard USB GET_DESCRIPTOR request for string descriptor 2. The reply is 2 header bytes
  // plus 4 UTF-16 characters of 2 bytes each, 10 bytes in all, with the name starting at byte 2.
  ASSERT_EQ(MERLOX_GenericVendorRead(0, 6, 0x0302, 0, &length, descriptor), 0u);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(descriptor[2], 'T');
  EXPECT_EQ(MERLOXSIM_SetLatches(card_, 0x100, 0), MERLOXSIM_STATUS_INVALID_PARAMETER);
  // 99 is not a plugged card id.
  EXPECT_EQ(MERLOXSIM_SetTimestamp(99, 0), MERLOXSIM_STATUS_INVALID_PARAMETER);
}

// A card plugged without readings reads a room's, as the cards of merloxsim serve
// do, and keeps them across a replug; readings set by the test stay set.
TEST_F(SimControlApiTest, APluggedCardReadsARoomUntilToldOtherwise) {
  auto read = [](int32_t number) {
    TSensorRecord values{};
    EXPECT_EQ(AI_ReadAll(number, &values), 0u);
    return values;
  };
  // A fresh card reads 22.5 °C and 45 % humidity, and its analog inputs read 250, 500, 750 and
  // 1000.
  const TSensorRecord fresh = read(0);
  EXPECT_NEAR(fresh.Temperature, 22.5, 0.01);
  EXPECT_NEAR(fresh.Humidity, 45.0, 0.01);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(fresh.Analog[i], 250.0 * (i + 1), 0.1) << i;
  const uint16_t counts[6] = {0, 0, 0, 0, 0, 0x7FFF};
  // The sixth count, 0x7FFF, reads back as 1250 in Analog[3]. The zero counts read back as -46.85
  // °C.
  ASSERT_EQ(MERLOXSIM_SetSensorCounts(card_, counts), 0u);
  MERLOX_CloseAll();
  card_ = MERLOXSIM_Replug(card_);
  ASSERT_EQ(GetNumCards(), 1);
  const TSensorRecord replugged = read(0);
  EXPECT_NEAR(replugged.Temperature, -46.85, 0.01) << "the surroundings did not change";
  EXPECT_NEAR(replugged.Analog[3], 1250.0, 0.1);
}

// The rehearsal's cards: those merloxsim serve and merloxctl --simulate start with,
// with the serial numbers 0x...0001 upward whatever their card ids (the ones the
// documentation shows), and a room's readings.
TEST_F(SimControlApiTest, TheRehearsalCardsAreDefaultCardsOfTheWatchdogProduct) {
  // The -1 sentinels show that only as many ids as asked for are written. The fixture's card takes
  // library number 0, so the rehearsal cards are numbers 1 and 2.
  int32_t cards[3] = {-1, -1, -1};
  ASSERT_EQ(MERLOXSIM_PlugRehearsalCards(2, cards), 0u);
  EXPECT_EQ(cards[0], card_ + 1);
  EXPECT_EQ(cards[1], card_ + 2);
  EXPECT_EQ(cards[2], -1) << "only Count ids are written";
  ASSERT_EQ(GetNumCards(), 3);
  for (int32_t number = 1; number < 3; ++number) {
    SCOPED_TRACE(number);
    uint32_t product = 0;
    uint64_t serial = 0;
    ASSERT_EQ(QueryCardID(number, &product), 0u);
    ASSERT_EQ(QueryCardSerialNumber(number, &serial), 0u);
    EXPECT_EQ(product, 0x8080u);
    // Number 1 has serial ...0001 and number 2 has ...0002.
    EXPECT_EQ(serial, 0x0000004D584F0001ull + static_cast<uint32_t>(number - 1));
    double celsius = 0;
    ASSERT_EQ(AI_Read1(number, 0, &celsius), 0u);
    EXPECT_NEAR(celsius, 22.5, 0.01);
  }
  // Another rehearsal card takes 0x...0001 again; the card that had it gives way,
  // and no two cards share a serial number.
  EXPECT_EQ(MERLOXSIM_PlugRehearsalCards(1, nullptr), 0u);
  EXPECT_EQ(GetNumCards(), 4);
  std::set<uint64_t> serials;
  for (int32_t number = 0; number < 4; ++number) {
    uint64_t serial = 0;
    ASSERT_EQ(QueryCardSerialNumber(number, &serial), 0u);
    serials.insert(serial);
  }
  EXPECT_EQ(serials.size(), 4u);
  EXPECT_EQ(serials.count(0x0000004D584F0001ull), 1u);
  // A count of 33 is refused, and nothing is plugged.
  EXPECT_EQ(MERLOXSIM_PlugRehearsalCards(33, cards), MERLOXSIM_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(GetNumCards(), 4) << "a refused count plugs nothing";
}

TEST_F(SimControlApiTest, TheCardStateShowsWhatTheLibrarySet) {
  // Mask 0x81 selects inputs 0 and 7, so only Debounce[0] and Debounce[7] become 7.
  ASSERT_EQ(DI_SetDebounceSome(0, 0x81, 7), 0u);
  ASSERT_EQ(DO_WriteAll(0, 0x3C), 0u);
  ASSERT_EQ(DO_SetPWM(0, 2, 0x11, 0x22), 0u);
  ASSERT_EQ(AI_Enable(0), 0u);
  ASSERT_EQ(Speaker_SetFreq(0, 440), 0u);
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  uint32_t count = 0;
  ASSERT_EQ(MERLOX_GenericBulkOut(0, 0x02, const_cast<uint8_t*>(bytes), 5, &count), 0u);

  const MERLOXSIM_CardState state = State();
  EXPECT_EQ(state.Plugged, 1u);
  EXPECT_EQ(state.OpenHandles, 1u);
  EXPECT_EQ(state.Debounce[0], 7);
  EXPECT_EQ(state.Debounce[7], 7);
  EXPECT_EQ(state.Debounce[1], 0);
  EXPECT_EQ(state.Outputs, 0x3Cu);
  // Only channel 2 has a PWM setting, so bit 2 is set: 0x04.
  EXPECT_EQ(state.PwmSet, 0x04u);
  EXPECT_EQ(state.PwmLow[2], 0x11);
  EXPECT_EQ(state.PwmHigh[2], 0x22);
  EXPECT_EQ(state.AnalogOn, 1u);
  EXPECT_EQ(state.SpeakerFrequency, 440u);
  EXPECT_EQ(state.Configuration[0], 14);
  EXPECT_EQ(state.BulkOutCount, 1u);

  uint32_t pipe = 0, length = 0, capacity = 2;
  uint8_t data[8] = {};
  // A capacity of 2 is too small for the 5 bytes. The call fails and writes the needed size back
  // into capacity, which the second call then satisfies.
  EXPECT_EQ(MERLOXSIM_GetBulkOut(card_, 0, &pipe, &length, data, &capacity),
            MERLOXSIM_STATUS_INSUFFICIENT_BUFFER);
  EXPECT_EQ(capacity, 5u);
  capacity = sizeof(data);
  ASSERT_EQ(MERLOXSIM_GetBulkOut(card_, 0, &pipe, &length, data, &capacity), 0u);
  EXPECT_EQ(pipe, 0x02u);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(data[4], 5);
  // Only one bulk-out transfer was made, so index 1 is out of range.
  EXPECT_EQ(MERLOXSIM_GetBulkOut(card_, 1, nullptr, nullptr, nullptr, nullptr),
            MERLOXSIM_STATUS_INVALID_INDEX);
  EXPECT_EQ(LastRequest().Pipe, 0x02u);
  EXPECT_EQ(LastRequest().BytesReturned, 5u);

  const uint8_t hold = 1;
  // This vendor write holds the card's controller, which the card state then reports.
  ASSERT_EQ(MERLOX_GenericVendorWrite(0, 0xA0, 0xE600, 0, 1, &hold), 0u);
  EXPECT_EQ(State().ControllerHeld, 1u);
}

TEST_F(SimControlApiTest, TheRequestLogSwitchesAndKeepsItsCapacity) {
  ASSERT_EQ(MERLOXSIM_ClearRequests(), 0u);
  // While the log is switched off, requests are not recorded at all.
  ASSERT_EQ(MERLOXSIM_SetRequestLog(0), 0u);
  EXPECT_EQ(WDG_Pet(0), 0u);
  EXPECT_EQ(MERLOXSIM_RequestCount(), 0u);
  ASSERT_EQ(MERLOXSIM_SetRequestLog(1), 0u);
  // With a capacity of 2, the three writes keep only values 2 and 3, and index 0 is the older of
  // the two kept.
  ASSERT_EQ(MERLOXSIM_SetRequestLogCapacity(2), 0u);
  for (uint32_t value = 1; value <= 3; ++value) {
    ASSERT_EQ(MERLOX_GenericVendorWrite(0, 0x40, value, 0x54, 0, nullptr), 0u);
  }
  ASSERT_EQ(MERLOXSIM_RequestCount(), 2u);
  MERLOXSIM_Request first{};
  ASSERT_EQ(MERLOXSIM_GetRequest(0, &first, nullptr, nullptr), 0u);
  EXPECT_EQ(first.Value, 2u);
  EXPECT_EQ(first.BytesReturned, 38u);
  EXPECT_EQ(MERLOXSIM_GetRequest(2, &first, nullptr, nullptr), MERLOXSIM_STATUS_INVALID_INDEX);
  EXPECT_EQ(MERLOXSIM_SetRequestLogCapacity(0), MERLOXSIM_STATUS_INVALID_PARAMETER);
  MERLOX_CloseAll();
  // The reset removes the card as well, so the card is plugged again and card_ is updated. The
  // three pets then show the capacity is back above 2.
  ASSERT_EQ(MERLOXSIM_Reset(), 0u);
  card_ = MERLOXSIM_Plug(0x8080);
  ASSERT_EQ(GetNumCards(), 1);
  ASSERT_EQ(MERLOXSIM_ClearRequests(), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WDG_Pet(0), 0u);
  EXPECT_EQ(MERLOXSIM_RequestCount(), 3u) << "a reset restores the default capacity";
}

TEST_F(SimControlApiTest, ViolationsAreCountedAndDescribed) {
  EXPECT_EQ(MERLOXSIM_ViolationCount(), 0u);
  // The driver never opened this handle value, so the close is recorded as one violation.
  driver().Close(reinterpret_cast<HANDLE>(0x4D581000));
  ASSERT_EQ(MERLOXSIM_ViolationCount(), 1u);
  char text[8];
  uint32_t capacity = sizeof(text);
  // Eight bytes cannot hold the text. The call writes the size it needs into capacity, and the
  // string is sized from that.
  ASSERT_EQ(MERLOXSIM_GetViolation(0, text, &capacity), MERLOXSIM_STATUS_INSUFFICIENT_BUFFER);
  std::string full(capacity, '\0');
  ASSERT_EQ(MERLOXSIM_GetViolation(0, full.data(), &capacity), 0u);
  EXPECT_STREQ(full.c_str(), "CloseHandle on a device handle that is not open");
  EXPECT_EQ(MERLOXSIM_GetViolation(1, full.data(), &capacity), MERLOXSIM_STATUS_INVALID_INDEX);
  MERLOX_CloseAll();
  driver().Reset();
}

TEST_F(SimControlApiTest, TheWatchdogStateShowsTheEventAndTheTimeLeft) {
  ASSERT_EQ(WDG_Start(0), 0u);
  // Command 0x69 turns events on for the running watchdog.
  ASSERT_EQ(MERLOX_GenericVendorWrite(0, 0x40, 0, 0x69, 0, nullptr), 0u);
  ASSERT_EQ(MERLOXSIM_AdvanceClock(4000), 0u);
  MERLOXSIM_WatchdogState state{};
  ASSERT_EQ(MERLOXSIM_GetWatchdog(card_, &state), 0u);
  // 4000 ms after the start, 6000 ms of the 10 s timeout remain.
  EXPECT_EQ(state.MillisecondsLeft, 6000u);
  // With events on, the first expiry raises an event and leaves a reset pending. Only the second
  // expiry resets the host and stops the watchdog.
  ASSERT_EQ(MERLOXSIM_ExpireWatchdog(card_), 0u);
  ASSERT_EQ(MERLOXSIM_GetWatchdog(card_, &state), 0u);
  EXPECT_EQ(state.Events, 1u);
  EXPECT_EQ(state.ResetPending, 1u);
  EXPECT_EQ(state.HostResets, 0u);
  ASSERT_EQ(MERLOXSIM_ExpireWatchdog(card_), 0u);
  ASSERT_EQ(MERLOXSIM_GetWatchdog(card_, &state), 0u);
  EXPECT_EQ(state.HostResets, 1u);
  EXPECT_EQ(state.Running, 0u);
}

}  // namespace
}  // namespace merlox::test
