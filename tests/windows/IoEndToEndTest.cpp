// The identity queries, digital and analog inputs, temperature and port registers
// of the shipped MERLOX.dll under Wine, against a simulated card: what an
// application reads about a card and from it, and unusable output pointers that
// must come back as statuses instead of ending the process.
#include <cmath>
#include <cstring>
#include <string>

#include "EndToEndFixture.h"

namespace merlox::test {
namespace {

// Every byte of the serial differs from the others, so a byte swapped, dropped or misordered on
// the way back changes the value the query returns.
constexpr uint64_t kSerial = 0x0123456789ABCDEFull;
// Entry i goes to sensor count i; the checks below read entry 0 as the temperature, entry 1 as the
// humidity and entries 2 to 5 as the four analog channels.
constexpr uint16_t kCounts[6] = {26000, 30000, 100, 32767, 50000, 65535};

class IoEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    // A card with default settings is plugged first, so the IO-CARD8 plugged next is the one the
    // tests address as library card 1.
    driver().Plug();
    card_ = driver().Plug({0x8081, 0x0001, "", u"IO-CARD8", kSerial});
    // One discovery registers both plugged cards with the library before any test calls it.
    dll().GetNumCards();
    driver().WithCard(card_, [](sim::Card& c) {
      // The inputs go from 0 to 0xF0 and then to 0x96, so the latched bits hold both changes.
      // Rising is 0xF0 from the first change plus 0x06 from the second, giving 0xF6; falling is
      // 0xF0 & ~0x96, giving 0x60.
      c.SetInputs(0xF0);
      c.SetInputs(0x96);
      for (int i = 0; i < 6; ++i) c.SetSensorCount(static_cast<sim::SensorCount>(i), kCounts[i]);
    });
    // Any read or write of this page faults, which makes it an output pointer the library cannot
    // write through.
    noAccess_ = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    ASSERT_NE(noAccess_, nullptr);
  }

  void TearDown() override {
    VirtualFree(noAccess_, 0, MEM_RELEASE);
    EndToEndTest::TearDown();
  }

  int card_ = 0;
  void* noAccess_ = nullptr;
};

TEST_F(IoEndToEndTest, AnApplicationReadsACardsIdentityInputsAndSensors) {
  const auto queryCardInfo = Get<decltype(&::QueryCardInfo)>("QueryCardInfo");
  const auto querySerial = Get<decltype(&::QueryCardSerialNumber)>("QuerySerialNumber");
  const auto readAll = Get<decltype(&::DI_ReadAll)>("DI_ReadAll");
  const auto readLatched = Get<decltype(&::DI_ReadLatched)>("DI_ReadLatched");
  const auto aiReadAll = Get<decltype(&::AI_ReadAll)>("AI_ReadAll");
  const auto readTemp = Get<decltype(&::WDG_ReadTemp)>("WDGReadTemp");
  const auto inPortB = Get<decltype(&::InPortB)>("InPortB");
  const auto vbInPortB = Get<decltype(&::InPortB)>("VBInPortB");
  // Stops the test before an export that is missing would be called through a null pointer.
  ASSERT_FALSE(HasFailure());

  uint32_t pid = 0;
  int32_t base = 0;
  uint32_t nameSize = 64;
  char name[64];
  // The '#' fill shows how far the library wrote. nameSize comes back as 8, the length without the
  // terminator, and the check reads 10 bytes: the eight characters, one NUL and an untouched '#'.
  std::memset(name, '#', sizeof(name));
  EXPECT_EQ(queryCardInfo(1, &pid, &base, &nameSize, name), 0u);
  EXPECT_EQ(pid, 0x8081u);
  EXPECT_EQ(base, 16);
  EXPECT_EQ(nameSize, 8u);
  EXPECT_EQ(std::string(name, 10), std::string("IO-CARD8\0#", 10));

  uint64_t serial = 0;
  EXPECT_EQ(querySerial(1, &serial), 0u);
  EXPECT_EQ(serial, kSerial);

  uint8_t inputs = 0;
  EXPECT_EQ(readAll(1, &inputs), 0u);
  EXPECT_EQ(inputs, 0x96);
  uint8_t rising = 0;
  uint8_t falling = 0;
  EXPECT_EQ(readLatched(1, &rising, &falling), 0u);
  EXPECT_EQ(rising, 0xF6);   // 0 -> F0 -> 96: bits that rose at some point
  EXPECT_EQ(falling, 0x60);  // and those that fell

  TSensorRecord values{};
  EXPECT_EQ(aiReadAll(1, &values), 0u);
  EXPECT_EQ(values.Temperature, Celsius(kCounts[0]));
  EXPECT_EQ(values.Humidity, Humidity(kCounts[1]));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(values.Analog[i], Analog(kCounts[2 + i])) << i;
  // Exact doubles for counts 32767 and 65535, so the conversion must match to the last bit and not
  // just within a tolerance.
  EXPECT_EQ(values.Analog[1], 1249.9999999999998);
  EXPECT_EQ(values.Analog[3], 2500.038148136845);

  double fahrenheit = 0.0;
  EXPECT_EQ(readTemp(1, &fahrenheit), 0u);
  EXPECT_EQ(fahrenheit, Celsius(kCounts[0]) * 1.8 + 32.0);
  // The expected port 0x15 value is (F - 7) * 15/11, rounded to nearest by llrint and narrowed to
  // 16 bits. VBInPortB must return the same value as InPortB.
  const auto scaled = static_cast<uint16_t>(std::llrint((fahrenheit - 7.0) * (15.0 / 11.0)));
  EXPECT_EQ(inPortB(0x15), scaled);
  EXPECT_EQ(vbInPortB(0x15), scaled);
}

TEST_F(IoEndToEndTest, UnusableOutputPointersGiveStatusesAndTheProcessGoesOn) {
  const auto readAll = Get<decltype(&::DI_ReadAll)>("DI_ReadAll");
  const auto read1 = Get<decltype(&::DI_Read1)>("VBDI_Read1");
  const auto aiReadAll = Get<decltype(&::AI_ReadAll)>("_AI_ReadAll");
  const auto readTemp = Get<decltype(&::WDG_ReadTemp)>("WDG_ReadTemp");
  const auto querySerial = Get<decltype(&::QueryCardSerialNumber)>("QueryCardSerialNumber");
  const auto queryCardName = Get<decltype(&::QueryCardName)>("QueryCardName");
  ASSERT_FALSE(HasFailure());
  // Clearing the requests here means the check below sees only requests made by the four reads
  // that follow.
  driver().ClearRequests();

  EXPECT_EQ(readAll(1, static_cast<uint8_t*>(noAccess_)), MERLOX_STATUS_NOACCESS);
  EXPECT_EQ(read1(1, 2, static_cast<int32_t*>(noAccess_)), MERLOX_STATUS_NOACCESS);
  EXPECT_EQ(aiReadAll(1, static_cast<TSensorRecord*>(noAccess_)), MERLOX_STATUS_NOACCESS);
  EXPECT_EQ(readTemp(1, static_cast<double*>(noAccess_)), MERLOX_STATUS_NOACCESS);
  // No control request went out, so each of these reads refused the pointer before it asked the
  // card anything.
  EXPECT_TRUE(ControlRequests().empty()) << "a request went out for an unusable output";
  EXPECT_EQ(querySerial(1, static_cast<uint64_t*>(noAccess_)), MERLOX_STATUS_NOACCESS);
  EXPECT_EQ(querySerial(1, nullptr), MERLOX_STATUS_NOACCESS);
  // The name query guards its body and reports the fault as an internal error.
  uint32_t nameSize = 64;
  EXPECT_EQ(queryCardName(1, &nameSize, static_cast<char*>(noAccess_)),
            MERLOX_STATUS_INTERNAL_ERROR);

  // The card is still there and answers.
  uint8_t inputs = 0;
  // After the faults, the same card still returns the inputs that SetUp gave it.
  EXPECT_EQ(readAll(1, &inputs), 0u);
  EXPECT_EQ(inputs, 0x96);
}

TEST_F(IoEndToEndTest, PortFailuresLeaveTheirStatusInTheThreadsLastError) {
  const auto relInPortB = Get<decltype(&::RelInPortB)>("RelInPortB");
  const auto outPortB = Get<decltype(&::OutPortB)>("OutPortB");
  const auto eepromByte = Get<decltype(&::GetCardByEEPROMByte)>("GetDeviceByEEPROMByte");
  ASSERT_FALSE(HasFailure());

  // The last error is cleared first, so a value left over from an earlier call cannot pass the
  // check.
  SetLastError(0);
  EXPECT_EQ(relInPortB(5, 4), 0xAA55);
  EXPECT_EQ(GetLastError(), MERLOX_STATUS_FILE_NOT_FOUND);
  // A marker value goes in first, which shows that an OutPortB returning 0 leaves the last error
  // untouched.
  SetLastError(4321);
  EXPECT_EQ(outPortB(0x12, 0), 0);
  EXPECT_EQ(GetLastError(), 4321u);
  EXPECT_EQ(eepromByte(), -1);
  EXPECT_EQ(GetLastError(), MERLOX_STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace merlox::test
