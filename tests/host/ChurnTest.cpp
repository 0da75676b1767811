// One card used by several threads at once while another thread closes it and runs
// discoveries, and another may unplug it: the cases of ChurnCases.h against the
// library linked in, which the Wine tests run on the shipped MERLOX.dll too. Here
// the library's own tables are checked besides.
#include <string>

#include "ChurnCases.h"
#include "LibraryFixture.h"

namespace merlox::test {
namespace {

using churn_cases::ChurnCases;

class ChurnTest : public ChurnCases<LibraryTest> {
 protected:
  churn_cases::Calls LibraryCalls() override {
    return {GetNumCards, MERLOX_CloseCard, MERLOX_CloseAll, MERLOX_GenericVendorRead,
            WDG_Pet,     WDG_WaitForEvent, DI_WaitForCOS,   DI_AbortCOSRequest};
  }
  int Cycles() const override { return 400; }

  // Only the host's tests reach the card table, which lives inside MERLOX.dll on
  // Windows: both cards open, the churned one under its own path, and every device
  // handle still open filed in a slot, where a close finds it.
  void ExpectTablesAfterChurn(const std::string& path) override {
    EXPECT_EQ(SlotState(0), State::kOpen);
    EXPECT_EQ(SlotPath(0), path);
    EXPECT_EQ(SlotState(1), State::kOpen) << "the other card was never touched";
    size_t filed = 0;
    for (int slot = 0; slot < kMaxCards; ++slot) filed += HandleEntries(slot).size();
    EXPECT_EQ(driver().OpenHandles(), filed);
  }
};

TEST_P(ChurnTest, ACardClosedAndFoundAgainUnderLoadStaysItself) {
  ExpectACardClosedAndFoundAgainStaysItself();
}

INSTANTIATE_TEST_SUITE_P(Churn, ChurnTest, ::testing::ValuesIn(churn_cases::kCases),
                         churn_cases::CaseName);

}  // namespace
}  // namespace merlox::test
