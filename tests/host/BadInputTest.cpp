// Every operation given what an application should never pass: the cases of
// BadInputCases.h against the library linked in, which the Wine tests run on the
// shipped MERLOX.dll too. Here the library's card table is checked besides.
#include "BadInputCases.h"
#include "LibraryFixture.h"

namespace merlox::test {
namespace {

using bad_input_cases::BadInputCases;
using bad_input_cases::Operations;

class BadInputTest : public BadInputCases<LibraryTest> {
 protected:
  Operations Library() override {
    Operations ops;
#define MERLOX_LINKED(name) ops.name = &::name;
    MERLOX_BAD_INPUT_OPERATIONS(MERLOX_LINKED)
#undef MERLOX_LINKED
    return ops;
  }
  // Only the host's tests reach the card table, which lives inside MERLOX.dll on
  // Windows.
  void ExpectCardZeroStillOpen() override { EXPECT_EQ(SlotState(0), State::kOpen); }
};

TEST_F(BadInputTest, CardNumbersOutsideTheTableAreRefused) {
  ExpectCardNumbersOutsideTheTableAreRefused();
}

TEST_F(BadInputTest, UnusablePointersGiveTheirStatus) {
  NoAccessPage unmapped;
  const double timeout = 30000.0;
  ReadOnlyPage readOnly(timeout);
  ExpectUnusablePointersGiveTheirStatus(unmapped.as<void>(), readOnly.as<void>());
}

TEST_F(BadInputTest, NumbersOutOfRangeGiveTheirStatus) { ExpectNumbersOutOfRangeGiveTheirStatus(); }

}  // namespace
}  // namespace merlox::test
