// Every operation given what an application should never pass, on both builds:
// card numbers at and beyond the edges of int32_t, null, unmapped and read-only
// pointers, numbers out of range. Each gives the status its header comment
// promises, sends nothing where it promises that, and nothing crashes. The host's
// tests call the library linked in, the Wine tests the shipped MERLOX.dll.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model/SimDriver.h"
#include "merlox.h"

namespace merlox::test {
namespace bad_input_cases {

// A failure naming the requests that went out, by their control codes, when any did.
inline void ExpectNoRequest(const std::vector<sim::RequestRecord>& requests) {
  // The codes are gathered before the check, each after a space, so a failure message names every
  // request that went out. An empty list leaves the string empty and the expectation passes.
  std::string codes;
  for (const sim::RequestRecord& request : requests) {
    codes.append(" ").append(std::to_string(request.ioControlCode));
  }
  EXPECT_TRUE(requests.empty()) << "requests went out:" << codes;
}

// The numbers 0..31 of the card table, as merlox.h documents them.
constexpr int32_t kCardNumbers = 32;

// The operations the cases call, each under its own name.
#define MERLOX_BAD_INPUT_OPERATIONS(X) \
  X(MERLOX_CloseCard)                  \
  X(MERLOX_CloseAll)                   \
  X(MERLOX_GenericVendorRead)          \
  X(MERLOX_GenericVendorWrite)         \
  X(MERLOX_ResetChip)                  \
  X(MERLOX_GenericBulkIn)              \
  X(MERLOX_GenericBulkOut)             \
  X(WDGInit)                           \
  X(WDG_SetTimeout)                    \
  X(WDG_SetResetDuration)              \
  X(WDG_Pet)                           \
  X(WDG_Start)                         \
  X(WDG_Stop)                          \
  X(WDG_ReadStatus)                    \
  X(WDG_WaitForEvent)                  \
  X(WDG_AbortEventRequest)             \
  X(WDG_HandleEvent)                   \
  X(WDG_ReadTemp)                      \
  X(DO_WriteAll)                       \
  X(DO_Write1)                         \
  X(DO_ReadbackAll)                    \
  X(DO_SetPWM)                         \
  X(QueryCardInfo)                     \
  X(QueryCardID)                       \
  X(QueryCardName)                     \
  X(QueryCardSerialNumber)             \
  X(GetCardBySerialNumber)             \
  X(GetCardByEEPROMByte)               \
  X(GetCardByEEPROMData)               \
  X(CustomEEPROMRead)                  \
  X(CustomEEPROMWrite)                 \
  X(DI_ReadAll)                        \
  X(DI_PeekAll)                        \
  X(DI_Read1)                          \
  X(DI_Peek1)                          \
  X(DI_ReadLatched)                    \
  X(DI_SetDebounceAll)                 \
  X(DI_SetDebounce1)                   \
  X(DI_SetDebounceSome)                \
  X(DI_WaitForCOS)                     \
  X(DI_WaitForCOSMulti)                \
  X(DI_AbortCOSRequest)                \
  X(DI_ReadTimestamp)                  \
  X(AI_Enable)                         \
  X(AI_Disable)                        \
  X(AI_ReadAll)                        \
  X(AI_Read1)                          \
  X(Speaker_SetFreq)                   \
  X(InPortB)                           \
  X(OutPortB)                          \
  X(RelInPortB)                        \
  X(RelOutPortB)

// The operations as the test program reaches them: linked in on the host, resolved
// by name from the loaded MERLOX.dll under Wine.
struct Operations {
// Expands to one member per listed operation, typed by decltype as a pointer to the function
// merlox.h declares. Each starts null, so a name the build never resolves stays null and its call
// crashes rather than reaching some other function.
#define MERLOX_OPERATION_POINTER(name) decltype(&::name) name = nullptr;
  MERLOX_BAD_INPUT_OPERATIONS(MERLOX_OPERATION_POINTER)
#undef MERLOX_OPERATION_POINTER
};

// The port-style operations give 0xAA55 on failure and leave the status in the
// thread's last-error value; success leaves it alone.
inline uint32_t PortStatus(uint16_t result) { return result == 0xAA55 ? GetLastError() : 0; }

// Every operation that takes a card number, called with that number and
// otherwise valid arguments.
struct CardCall {
  // Used in SCOPED_TRACE and to pick out MERLOX_CloseCard, whose status for a free slot differs
  // from the others'.
  const char* name;
  // Takes only the card number; every other argument is fixed inside the lambda, and a port-style
  // result is turned into a status by PortStatus.
  std::function<uint32_t(int32_t)> call;
};

// Every operation with an argument, but for:
// not exercised here: GetNumCards (takes no argument)
// not exercised here: WDG_EmergencyReboot (takes no argument)
inline std::vector<CardCall> CardCalls(const Operations& ops) {
  // Static, so the buffers outlive the returned vector and the pointers the lambdas pass stay
  // valid. Every lambda shares them. 64 bytes covers the 40-byte name capacity and the 8-byte
  // reads. The lambdas capture ops by reference, so ops must outlive the vector.
  static uint8_t bytes[64];
  static double number;
  return {
      {"MERLOX_CloseCard", [&ops](int32_t c) { return ops.MERLOX_CloseCard(c); }},
      {"MERLOX_GenericVendorRead",
       [&ops](int32_t c) {
         // Set inside the lambda on each call, because the length is passed by pointer and the
         // read may change it.
         uint32_t length = 8;
         return ops.MERLOX_GenericVendorRead(c, 0xA2, 0x1DF8, 0, &length, bytes);
       }},
      {"MERLOX_GenericVendorWrite",
       [&ops](int32_t c) { return ops.MERLOX_GenericVendorWrite(c, 0xA0, 0xE600, 0, 1, bytes); }},
      {"MERLOX_ResetChip", [&ops](int32_t c) { return ops.MERLOX_ResetChip(c); }},
      {"MERLOX_GenericBulkIn",
       [&ops](int32_t c) {
         uint32_t count = 0;
         return ops.MERLOX_GenericBulkIn(c, 0x81, bytes, 8, &count);
       }},
      {"MERLOX_GenericBulkOut",
       [&ops](int32_t c) {
         uint32_t count = 0;
         return ops.MERLOX_GenericBulkOut(c, 0x02, bytes, 8, &count);
       }},
      {"WDGInit", [&ops](int32_t c) { return ops.WDGInit(c); }},
      {"WDG_SetTimeout",
       [&ops](int32_t c) {
         // Reset before each call: WDG_SetTimeout writes the effective value back into the same
         // shared double, and other cases also write into it.
         number = 30000;
         return ops.WDG_SetTimeout(c, &number);
       }},
      {"WDG_SetResetDuration",
       [&ops](int32_t c) {
         number = 2000;
         return ops.WDG_SetResetDuration(c, &number);
       }},
      {"WDG_Pet", [&ops](int32_t c) { return ops.WDG_Pet(c); }},
      {"WDG_Start", [&ops](int32_t c) { return ops.WDG_Start(c); }},
      {"WDG_Stop", [&ops](int32_t c) { return ops.WDG_Stop(c); }},
      {"WDG_ReadStatus",
       [&ops](int32_t c) {
         int32_t status = 0;
         return ops.WDG_ReadStatus(c, &status);
       }},
      {"WDG_WaitForEvent", [&ops](int32_t c) { return ops.WDG_WaitForEvent(c); }},
      {"WDG_AbortEventRequest", [&ops](int32_t c) { return ops.WDG_AbortEventRequest(c); }},
      {"WDG_HandleEvent", [&ops](int32_t c) { return ops.WDG_HandleEvent(c, 1); }},
      {"DO_WriteAll", [&ops](int32_t c) { return ops.DO_WriteAll(c, 0xFF); }},
      {"DO_Write1", [&ops](int32_t c) { return ops.DO_Write1(c, 7, 1); }},
      {"DO_ReadbackAll", [&ops](int32_t c) { return ops.DO_ReadbackAll(c, bytes); }},
      {"DO_SetPWM", [&ops](int32_t c) { return ops.DO_SetPWM(c, 1, 0, 254); }},
      {"QueryCardInfo",
       [&ops](int32_t c) {
         // A capacity of 40 fits within the 64-byte shared buffer the name goes to.
         uint32_t pid = 0, size = 40;
         int32_t base = 0;
         return ops.QueryCardInfo(c, &pid, &base, &size, reinterpret_cast<char*>(bytes));
       }},
      {"QueryCardID",
       [&ops](int32_t c) {
         uint32_t pid = 0;
         return ops.QueryCardID(c, &pid);
       }},
      {"QueryCardName",
       [&ops](int32_t c) {
         uint32_t size = 40;
         return ops.QueryCardName(c, &size, reinterpret_cast<char*>(bytes));
       }},
      {"QueryCardSerialNumber",
       [&ops](int32_t c) {
         uint64_t serial = 0;
         return ops.QueryCardSerialNumber(c, &serial);
       }},
      {"DI_ReadAll", [&ops](int32_t c) { return ops.DI_ReadAll(c, bytes); }},
      {"DI_PeekAll", [&ops](int32_t c) { return ops.DI_PeekAll(c, bytes); }},
      {"DI_Read1",
       [&ops](int32_t c) {
         int32_t value = 0;
         return ops.DI_Read1(c, 7, &value);
       }},
      {"DI_Peek1",
       [&ops](int32_t c) {
         int32_t value = 0;
         return ops.DI_Peek1(c, 0, &value);
       }},
      {"DI_ReadLatched", [&ops](int32_t c) { return ops.DI_ReadLatched(c, bytes, bytes + 1); }},
      {"DI_SetDebounceAll", [&ops](int32_t c) { return ops.DI_SetDebounceAll(c, 3); }},
      {"DI_SetDebounce1", [&ops](int32_t c) { return ops.DI_SetDebounce1(c, 2, 3); }},
      {"DI_SetDebounceSome", [&ops](int32_t c) { return ops.DI_SetDebounceSome(c, 0x81, 3); }},
      {"AI_Enable", [&ops](int32_t c) { return ops.AI_Enable(c); }},
      {"AI_Disable", [&ops](int32_t c) { return ops.AI_Disable(c); }},
      {"AI_ReadAll",
       [&ops](int32_t c) {
         // Left uninitialised because the operation only writes it.
         TSensorRecord values;
         return ops.AI_ReadAll(c, &values);
       }},
      {"AI_Read1", [&ops](int32_t c) { return ops.AI_Read1(c, 5, &number); }},
      {"Speaker_SetFreq", [&ops](int32_t c) { return ops.Speaker_SetFreq(c, 65279); }},
      {"DI_WaitForCOS", [&ops](int32_t c) { return ops.DI_WaitForCOS(c, bytes); }},
      {"DI_WaitForCOSMulti",
       [&ops](int32_t c) {
         uint32_t timestamp = 0;
         TSensorRecord values;
         return ops.DI_WaitForCOSMulti(c, &timestamp, 7, bytes, &values);
       }},
      {"DI_AbortCOSRequest", [&ops](int32_t c) { return ops.DI_AbortCOSRequest(c); }},
      {"DI_ReadTimestamp",
       [&ops](int32_t c) {
         uint16_t timestamp = 0;
         return ops.DI_ReadTimestamp(c, &timestamp);
       }},
      {"WDG_ReadTemp", [&ops](int32_t c) { return ops.WDG_ReadTemp(c, &number); }},
      {"RelInPortB", [&ops](int32_t c) { return PortStatus(ops.RelInPortB(c, 4)); }},
      {"RelOutPortB", [&ops](int32_t c) { return PortStatus(ops.RelOutPortB(c, 1, 0)); }},
  };
}

// Selects which of a PointerCase's three expected statuses applies, and which pointer the test
// passes.
enum class Pointer { kNull, kUnmapped, kReadOnly };

// One pointer argument of an operation on an open card, and the statuses for a
// null, an unmapped and a read-only pointer. A null name buffer only asks for the
// name's length, whatever capacity comes with it.
struct PointerCase {
  // Names the argument under test in the trace, for example "QueryCardInfo pBase".
  const char* name;
  std::function<uint32_t(void*)> call;
  // 998 is ERROR_NOACCESS, which the library gives when it cannot read or write the caller's
  // memory. A 0 means that kind of pointer is acceptable for that argument.
  uint32_t null, unmapped, readOnly;
  // Checked only when the expected status is nonzero; a call that succeeds may send what it likes.
  bool sendsNothing;  // for every failing kind
};

// Every case acts on card 0, the single card the pointer test plugs in. The length is shared and
// reset before each call that reads it.
inline std::vector<PointerCase> PointerCases(const Operations& ops) {
  static uint8_t bytes[64];
  static uint32_t length;
  // Casts the untyped test pointer for the uint32_t* arguments; it captures nothing, so the
  // lambdas copy it freely.
  auto u32 = [](void* p) { return static_cast<uint32_t*>(p); };
  // The expected statuses follow from how each argument is used. A read-only pointer succeeds only
  // where the operation just reads through it (GenericVendorWrite Data gives 0). Optional outputs
  // such as QueryCardInfo's accept null with 0, but still refuse memory they cannot write.
  return {
      {"GenericVendorRead Length",
       [&ops, u32](void* p) {
         // The length pointer itself is under test here, so the shared buffer is only the data
         // destination.
         return ops.MERLOX_GenericVendorRead(0, 0xA2, 0x1DF8, 0, u32(p), bytes);
       },
       998, 998, 998, false},
      {"GenericVendorRead Data",
       [&ops](void* p) {
         // Reset to 8 on each call, since an earlier read may have rewritten the shared length.
         length = 8;
         return ops.MERLOX_GenericVendorRead(0, 0xA2, 0x1DF8, 0, &length, p);
       },
       998, 998, 998, false},
      {"GenericVendorWrite Data",
       [&ops](void* p) { return ops.MERLOX_GenericVendorWrite(0, 0xA0, 0xE600, 0, 1, p); }, 998,
       998, 0, false},
      {"GenericBulkIn BytesTransferred",
       [&ops, u32](void* p) { return ops.MERLOX_GenericBulkIn(0, 0x81, bytes, 8, u32(p)); }, 998,
       998, 998, true},
      {"GenericBulkOut BytesTransferred",
       [&ops, u32](void* p) { return ops.MERLOX_GenericBulkOut(0, 0x02, bytes, 8, u32(p)); }, 998,
       998, 998, true},
      {"WDG_SetTimeout", [&ops](void* p) { return ops.WDG_SetTimeout(0, static_cast<double*>(p)); },
       998, 998, 998, true},
      {"WDG_SetResetDuration",
       [&ops](void* p) { return ops.WDG_SetResetDuration(0, static_cast<double*>(p)); }, 998, 998,
       998, true},
      {"WDG_ReadStatus",
       [&ops](void* p) { return ops.WDG_ReadStatus(0, static_cast<int32_t*>(p)); }, 998, 998, 998,
       true},
      {"DO_ReadbackAll",
       [&ops](void* p) { return ops.DO_ReadbackAll(0, static_cast<uint8_t*>(p)); }, 998, 998, 998,
       true},
      {"QueryCardInfo pPID",
       [&ops, u32](void* p) { return ops.QueryCardInfo(0, u32(p), nullptr, nullptr, nullptr); }, 0,
       1359, 1359, false},
      {"QueryCardInfo pBase",
       [&ops](void* p) {
         // The other three outputs are null, so only the pointer under test decides the status.
         return ops.QueryCardInfo(0, nullptr, static_cast<int32_t*>(p), nullptr, nullptr);
       },
       0, 1359, 1359, false},
      {"QueryCardInfo pNameSize",
       [&ops, u32](void* p) { return ops.QueryCardInfo(0, nullptr, nullptr, u32(p), nullptr); }, 0,
       1359, 1359, false},
      {"QueryCardInfo pName",
       [&ops](void* p) {
         // A capacity of 40 goes with the name pointer under test.
         length = 40;
         return ops.QueryCardInfo(0, nullptr, nullptr, &length, static_cast<char*>(p));
       },
       0, 1359, 1359, false},
      {"QueryCardID", [&ops, u32](void* p) { return ops.QueryCardID(0, u32(p)); }, 12, 1359, 1359,
       true},
      {"QueryCardName pNameSize",
       [&ops, u32](void* p) {
         // Unlike QueryCardInfo, a null size pointer is refused here, with 12 rather than 0.
         return ops.QueryCardName(0, u32(p), reinterpret_cast<char*>(bytes));
       },
       12, 1359, 1359, false},
      {"QueryCardName pName",
       [&ops](void* p) {
         length = 40;
         return ops.QueryCardName(0, &length, static_cast<char*>(p));
       },
       0, 1359, 1359, false},
      {"QueryCardSerialNumber",
       [&ops](void* p) { return ops.QueryCardSerialNumber(0, static_cast<uint64_t*>(p)); }, 998,
       998, 998, false},
      {"DI_ReadAll", [&ops](void* p) { return ops.DI_ReadAll(0, static_cast<uint8_t*>(p)); }, 998,
       998, 998, true},
      {"DI_PeekAll", [&ops](void* p) { return ops.DI_PeekAll(0, static_cast<uint8_t*>(p)); }, 998,
       998, 998, true},
      {"DI_Read1", [&ops](void* p) { return ops.DI_Read1(0, 1, static_cast<int32_t*>(p)); }, 998,
       998, 998, true},
      {"DI_Peek1", [&ops](void* p) { return ops.DI_Peek1(0, 1, static_cast<int32_t*>(p)); }, 998,
       998, 998, true},
      {"DI_ReadLatched pLatchA",
       [&ops](void* p) { return ops.DI_ReadLatched(0, static_cast<uint8_t*>(p), bytes); }, 998, 998,
       998, true},
      {"DI_ReadLatched pLatchB",
       [&ops](void* p) { return ops.DI_ReadLatched(0, bytes, static_cast<uint8_t*>(p)); }, 998, 998,
       998, true},
      {"AI_ReadAll", [&ops](void* p) { return ops.AI_ReadAll(0, static_cast<TSensorRecord*>(p)); },
       998, 998, 998, true},
      {"AI_Read1", [&ops](void* p) { return ops.AI_Read1(0, 2, static_cast<double*>(p)); }, 998,
       998, 998, true},
      {"DI_WaitForCOS", [&ops](void* p) { return ops.DI_WaitForCOS(0, static_cast<uint8_t*>(p)); },
       998, 998, 998, true},
      {"DI_WaitForCOSMulti pTimestamp",
       [&ops, u32](void* p) { return ops.DI_WaitForCOSMulti(0, u32(p), 7, bytes, nullptr); }, 0,
       998, 998, false},
      {"DI_WaitForCOSMulti pData",
       [&ops](void* p) {
         // The other two outputs are null, so only the data pointer is exercised.
         return ops.DI_WaitForCOSMulti(0, nullptr, 7, static_cast<uint8_t*>(p), nullptr);
       },
       0, 998, 998, false},
      {"DI_WaitForCOSMulti pValues",
       [&ops](void* p) {
         // Passes 0 and a null data buffer along with the record pointer under test.
         return ops.DI_WaitForCOSMulti(0, nullptr, 0, nullptr, static_cast<TSensorRecord*>(p));
       },
       0, 998, 998, false},
      {"DI_ReadTimestamp",
       [&ops](void* p) { return ops.DI_ReadTimestamp(0, static_cast<uint16_t*>(p)); }, 998, 998,
       998, true},
      {"WDG_ReadTemp", [&ops](void* p) { return ops.WDG_ReadTemp(0, static_cast<double*>(p)); },
       998, 998, 998, true},
  };
}

// Cards is the build's fixture (a fresh library and driver, checked for leftovers
// at teardown); the build's test supplies the operations and names the cases with
// TEST_F.
template <class Cards>
class BadInputCases : public Cards {
 protected:
  // Each build supplies the operations its own way; an unresolved name should fail the test, and
  // the callers stop on that failure before calling anything.
  virtual Operations Library() = 0;
  // What a build can check of the library's own table once the bad calls are over:
  // card 0 is still open.
  virtual void ExpectCardZeroStillOpen() {}

  // Nothing crashed, and the card is still there and answers.
  void ExpectCardZeroStillAnswers(const Operations& ops) {
    // Starts at -1 so the check proves the call wrote the value and did not leave it alone.
    int32_t status = -1;
    EXPECT_EQ(ops.WDG_ReadStatus(0, &status), 0u);
    // A status byte of 0 is what the simulated card reports after all the bad calls.
    EXPECT_EQ(status, 0);
    ExpectCardZeroStillOpen();
  }

  // Numbers that name no slot give 1413 whatever the operation, free slots 2 (a
  // close: 6), and a selector with no card or several cards 2 or 52; none of them
  // sends a request.
  void ExpectCardNumbersOutsideTheTableAreRefused() {
    // Stops at once if Library() failed, since the null pointers it would leave would crash the
    // calls below.
    const Operations ops = Library();
    ASSERT_FALSE(this->HasFailure());
    // Both edges of int32_t, small negatives, and the first numbers past the 32-slot table.
    const int32_t outside[] = {INT32_MIN,        INT32_MIN + 1, -4,       -1, kCardNumbers,
                               kCardNumbers + 1, INT32_MAX - 1, INT32_MAX};
    // Two cards fill slots 0 and 1, so 5 and 31 are free slots and the only-open-card selector
    // finds more than one card.
    const std::vector<int> cards = this->PlugCards(2);
    // Clears what plugging in the cards sent, so only the refused calls are checked.
    driver().ClearRequests();
    for (const CardCall& op : CardCalls(ops)) {
      SCOPED_TRACE(op.name);
      // Closing a free slot gives 6 rather than the 2 every other operation gives.
      const bool isClose = std::string(op.name) == "MERLOX_CloseCard";
      for (int32_t cardNum : outside) EXPECT_EQ(op.call(cardNum), 1413u) << cardNum;
      EXPECT_EQ(op.call(5), isClose ? 6u : 2u);
      EXPECT_EQ(op.call(kCardNumbers - 1), isClose ? 6u : 2u);
      EXPECT_EQ(op.call(MERLOX_ONLY_OPEN_CARD), 52u);
      // Checked inside the loop so that a stray request is reported under the operation that sent
      // it.
      ExpectNoRequest(driver().Requests());
    }
    // The 6 comes from the free slots, yet afterwards card 0 is no longer open, as the port checks
    // below rely on.
    ASSERT_EQ(ops.MERLOX_CloseAll(), 6u) << "slots 2..31 are free";
    // Unplugging leaves the simulator with no cards, so neither selector can find one.
    for (int card : cards) driver().Unplug(card);
    for (const CardCall& op : CardCalls(ops)) {
      SCOPED_TRACE(op.name);
      // With no card open, both selectors give 2 rather than 52.
      EXPECT_EQ(op.call(MERLOX_LOWEST_OPEN_CARD), 2u);
      EXPECT_EQ(op.call(MERLOX_ONLY_OPEN_CARD), 2u);
    }
    ExpectNoRequest(Cards::ControlRequests());
    // Addresses: from 512 up everything falls on card 0, which is not open now.
    for (uint32_t address : {512u + 4, 0xFFFFFFF4u, 5u * 16 + 4}) {
      EXPECT_EQ(PortStatus(ops.InPortB(address)), 2u) << address;
      EXPECT_EQ(PortStatus(ops.OutPortB(address - 3, 0)), 2u) << address;
    }
  }

  // unmapped: memory the process may not touch; readOnly: memory it may only read,
  // holding a double of 30000.
  void ExpectUnusablePointersGiveTheirStatus(void* unmapped, void* readOnly) {
    const Operations ops = Library();
    ASSERT_FALSE(this->HasFailure());

    // One card, so every pointer case runs against card 0.
    const int card = this->PlugCards(1)[0];
    for (const PointerCase& c : PointerCases(ops)) {
      for (Pointer kind : {Pointer::kNull, Pointer::kUnmapped, Pointer::kReadOnly}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", pointer kind " << static_cast<int>(kind));
        // The pointer and the expected status are picked from the same kind, keeping them in step.
        void* p = kind == Pointer::kNull       ? nullptr
                  : kind == Pointer::kUnmapped ? unmapped
                                               : readOnly;
        const uint32_t expected = kind == Pointer::kNull       ? c.null
                                  : kind == Pointer::kUnmapped ? c.unmapped
                                                               : c.readOnly;
        // The waits and bulk reads find a packet ready, so a call that goes ahead
        // does not block.
        driver().SendPacket(card, 0x88, std::vector<uint8_t>(27, 1));
        // Eight bytes, matching the 8-byte bulk read the cases make.
        driver().SendPacket(card, 0x81, std::vector<uint8_t>(8, 1));
        // Cleared after the packets are queued, so only requests made by the call under test are
        // counted.
        driver().ClearRequests();
        EXPECT_EQ(c.call(p), expected);
        // A kind whose expected status is 0 is allowed to send requests, even in a case marked as
        // sending nothing.
        if (c.sendsNothing && expected != 0) {
          ExpectNoRequest(driver().Requests());
        }
      }
      // Finishes all three kinds of a case before stopping, so one broken argument does not flood
      // the output with later cases.
      if (this->HasFailure()) break;
    }
    // Confirms that no bad pointer left card 0 closed or unresponsive.
    ExpectCardZeroStillAnswers(ops);
  }

  // Numbers out of range, in the order the header says they are checked: the
  // range checks that come before the card number hold even for a bad one.
  void ExpectNumbersOutOfRangeGiveTheirStatus() {
    const Operations ops = Library();
    ASSERT_FALSE(this->HasFailure());

    // Card 0 is open, so a status other than the card's own can come only from a range check.
    this->PlugCards(1);
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    static uint8_t bytes[64];
    struct Case {
      std::string name;
      std::function<uint32_t()> call;
      uint32_t expected;
      bool sendsNothing;
    };
    // A refused value must not be written back; any change to it is turned into status 1 so the
    // case fails. NaN never equals itself, hence the isnan test.
    auto timeout = [&ops](double ms) {
      return [&ops, ms] {
        double value = ms;
        const uint32_t status = ops.WDG_SetTimeout(0, &value);
        // Nothing is written back when the value is refused.
        return status == 87 && !(value == ms || (std::isnan(value) && std::isnan(ms))) ? 1u
                                                                                       : status;
      };
    };
    // No write-back check here; infinite durations are accepted (status 0) while NaN is refused.
    auto duration = [&ops](double ms) {
      return [&ops, ms] {
        double value = ms;
        return ops.WDG_SetResetDuration(0, &value);
      };
    };
    // Shared by the two vendor-read cases, each of which sets it before its call.
    uint32_t length = 0;
    const std::vector<Case> cases = {
        {"vendor read of 4 GiB - 38",
         [&] {
           // 0xFFFFFFFF - 37 = 4294967258, which the case name calls 4 GiB - 38.
           length = 0xFFFFFFFFu - 37;
           return ops.MERLOX_GenericVendorRead(0, 0xA2, 0x1DF8, 0, &length, bytes);
         },
         87, true},
        {"vendor read of 4 GiB - 1",
         [&] {
           length = 0xFFFFFFFFu;
           return ops.MERLOX_GenericVendorRead(0, 0xA2, 0x1DF8, 0, &length, bytes);
         },
         87, true},
        {"vendor write of 4 GiB - 1",
         [&ops] { return ops.MERLOX_GenericVendorWrite(0, 0xA0, 0xE600, 0, 0xFFFFFFFFu, bytes); },
         87, true},
        {"vendor write of nothing from null",
         [&ops] { return ops.MERLOX_GenericVendorWrite(0, 0x40, 0, 0x50, 0, nullptr); }, 0, false},
        {"timeout NaN", timeout(kNaN), 87, true},
        {"timeout +inf", timeout(kInf), 87, true},
        {"timeout -inf", timeout(-kInf), 87, true},
        {"timeout 1e300", timeout(1e300), 87, true},
        {"timeout -1e300", timeout(-1e300), 87, true},
        {"timeout largest double", timeout(std::numeric_limits<double>::max()), 87, true},
        {"timeout 65535 s", timeout(65535000.0), 0, false},
        {"reset duration NaN", duration(kNaN), 87, true},
        {"reset duration +inf", duration(kInf), 0, false},
        {"reset duration -inf", duration(-kInf), 0, false},
        {"handle event action 6", [&ops] { return ops.WDG_HandleEvent(0, 6); }, 87, true},
        {"handle event action 2^32-1", [&ops] { return ops.WDG_HandleEvent(0, UINT32_MAX); }, 87,
         true},
        {"output channel 8", [&ops] { return ops.DO_Write1(0, 8, 1); }, 1413, true},
        {"output channel 2^32-1", [&ops] { return ops.DO_Write1(0, UINT32_MAX, 1); }, 1413, true},
        {"output channel 0x100 (low byte 0)", [&ops] { return ops.DO_Write1(0, 0x100, 1); }, 0,
         false},
        {"PWM high byte -2, bad card", [&ops] { return ops.DO_SetPWM(INT32_MIN, 0, 0, -2); }, 87,
         true},
        {"PWM high byte 255, bad card", [&ops] { return ops.DO_SetPWM(32, 0, 0, 255); }, 87, true},
        {"PWM high byte INT32_MIN", [&ops] { return ops.DO_SetPWM(0, 0, 0, INT32_MIN); }, 87, true},
        {"PWM high byte INT32_MAX", [&ops] { return ops.DO_SetPWM(0, 0, 0, INT32_MAX); }, 87, true},
        {"PWM extreme channel and low byte",
         [&ops] { return ops.DO_SetPWM(0, INT32_MIN, UINT32_MAX, -1); }, 0, false},
        {"input channel 8, bad card",
         [&ops] {
           // Both the card number and the channel are out of range, and 1413 is expected either
           // way.
           int32_t value = 0;
           return ops.DI_Read1(INT32_MAX, 8, &value);
         },
         1413, true},
        {"peek channel 2^32-1",
         [&ops] {
           int32_t value = 0;
           return ops.DI_Peek1(0, UINT32_MAX, &value);
         },
         1413, true},
        {"analog channel 6, bad card",
         [&ops] {
           double value = 0;
           return ops.AI_Read1(-1000, 6, &value);
         },
         1413, true},
        {"analog channel 2^32-1",
         [&ops] {
           double value = 0;
           return ops.AI_Read1(0, UINT32_MAX, &value);
         },
         1413, true},
        {"speaker -1, bad card", [&ops] { return ops.Speaker_SetFreq(INT32_MIN, -1); }, 87, true},
        {"speaker 65280", [&ops] { return ops.Speaker_SetFreq(0, 65280); }, 87, true},
        {"speaker INT32_MIN", [&ops] { return ops.Speaker_SetFreq(0, INT32_MIN); }, 87, true},
        {"speaker INT32_MAX", [&ops] { return ops.Speaker_SetFreq(0, INT32_MAX); }, 87, true},
        {"debounce channel 2^32-1 (names none)",
         [&ops] { return ops.DI_SetDebounce1(0, UINT32_MAX, UINT32_MAX); }, 0, false},
        {"debounce mask and value 2^32-1",
         [&ops] { return ops.DI_SetDebounceSome(0, UINT32_MAX, UINT32_MAX); }, 0, false},
        {"outputs 2^32-1", [&ops] { return ops.DO_WriteAll(0, UINT32_MAX); }, 0, false},
        {"serial number 0 never matches",
         [&ops] { return ops.GetCardBySerialNumber(0) == -1 ? 0u : 1u; }, 0, false},
        {"serial number all ones never matches",
         [&ops] { return ops.GetCardBySerialNumber(UINT64_MAX) == -1 ? 0u : 1u; }, 0, false},
        {"relative register INT32_MIN",
         [&ops] { return ops.RelInPortB(0, INT32_MIN) == 0x00FF ? 0u : 1u; }, 0, true},
        {"relative register 16",
         [&ops] { return ops.RelOutPortB(0, 16, UINT32_MAX) == 0 ? 0u : 1u; }, 0, true},
        {"address 2^32-1 (card 0, register 15)",
         [&ops] { return ops.InPortB(UINT32_MAX) == 0x00FF ? 0u : 1u; }, 0, true},
    };
    // Every case runs even after an earlier one fails, each under its own trace name.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Cleared before each case, so a stray request is charged to the case that sent it.
      driver().ClearRequests();
      EXPECT_EQ(c.call(), c.expected);
      if (c.sendsNothing) {
        ExpectNoRequest(driver().Requests());
      }
    }
    // Confirms that no out-of-range number disturbed card 0.
    ExpectCardZeroStillAnswers(ops);

    // Not provided: their answers whatever the arguments.
    SetLastError(0);
    EXPECT_EQ(ops.GetCardByEEPROMByte(), -1);
    EXPECT_EQ(GetLastError(), 50u);
    SetLastError(0);
    EXPECT_EQ(ops.GetCardByEEPROMData(), -1);
    EXPECT_EQ(GetLastError(), 50u);
    // These two give 50 as their return value rather than through the last-error value.
    EXPECT_EQ(ops.CustomEEPROMRead(), 50u);
    EXPECT_EQ(ops.CustomEEPROMWrite(), 50u);
  }

 private:
  // The single simulated driver that every case plugs cards into, queues packets on and reads the
  // request log from.
  static sim::Driver& driver() { return sim::Driver::Instance(); }
};

}  // namespace bad_input_cases
}  // namespace merlox::test
