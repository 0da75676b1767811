// One card used by several threads at once while another thread closes it and runs
// discoveries, and another may unplug it: the cases of ChurnCases.h against the
// shipped MERLOX.dll under Wine, which the host's tests run on the library linked in.
#include "ChurnCases.h"
#include "MerloxDll.h"

namespace merlox::test {
namespace {

using churn_cases::ChurnCases;

class ChurnWineTest : public ChurnCases<SimulatedCardsTest> {
 protected:
  churn_cases::Calls LibraryCalls() override {
    return {dll().GetNumCards,
            dll().CloseCard,
            dll().CloseAll,
            dll().GenericVendorRead,
            Export<decltype(&::WDG_Pet)>("WDG_Pet"),
            Export<decltype(&::WDG_WaitForEvent)>("WDG_WaitForEvent"),
            Export<decltype(&::DI_WaitForCOS)>("DI_WaitForCOS"),
            Export<decltype(&::DI_AbortCOSRequest)>("DI_AbortCOSRequest")};
  }
  // Fewer than the host build runs: every cycle costs more under Wine.
  int Cycles() const override { return 300; }
  // The threads keep what they share; the DLL stays pointed at the simulator.
  void LeaveTheLibraryToThreadsStillInIt() override { redirect_.Forget(); }
};

TEST_P(ChurnWineTest, ACardClosedAndFoundAgainUnderLoadStaysItself) {
  ExpectACardClosedAndFoundAgainStaysItself();
}

INSTANTIATE_TEST_SUITE_P(Churn, ChurnWineTest, ::testing::ValuesIn(churn_cases::kCases),
                         churn_cases::CaseName);

}  // namespace
}  // namespace merlox::test
