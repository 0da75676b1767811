// The start-up of simulated cards that merloxctl and merloxd share, in the test's own
// process: which cards each choice brings up, what the note says, and that a shared
// simulator asked for by name is never replaced by cards of this process, which a
// guard would then feed while the cards it was meant to watch go unwatched. The
// shared simulator that runs is the subject of merloxsim_test.py and merloxd_test.py.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "LibraryFixture.h"
#include "StartSimulator.h"

namespace merlox::test {
namespace {

using merlox::tools::SimulatorChoice;
using merlox::tools::StartSimulator;

class StartSimulatorTest : public LibraryTest {};

const std::string kMissing = "nobody-" + std::to_string(getpid());

TEST_F(StartSimulatorTest, EachChoiceBringsUpItsCardsOrSaysWhyNot) {
  struct Case {
    const char* what;
    SimulatorChoice choice;
    unsigned cards;  // plugged in this process
    std::string problem;
    uint32_t sharedStatus;
    std::string note;
  };
  const common::SimulatorRequest variableOwn{"1"}, variableMissing{kMissing};
  const Case cases[] = {
      {"in this process", SimulatorChoice::InProcess(), 2, "", 0,
       "simulated cards: two in this process"},
      {"shared, else in this process", SimulatorChoice::SharedElseInProcess(kMissing), 2, "", 0,
       "simulated cards: two in this process (no shared simulator \"" + kMissing + "\" runs)"},
      {"shared by name", SimulatorChoice::Shared(kMissing), 0,
       "no shared simulator \"" + kMissing + "\" runs (merloxsim serve --name " + kMissing +
           " starts one)",
       2, ""},
      {"shared, not a name", SimulatorChoice::Shared("bad name!"), 0,
       "the shared simulator \"bad name!\" cannot be used (error 87)", 87, ""},
      {"MERLOX_SIMULATOR=1", SimulatorChoice::FromVariable(variableOwn), 2, "", 0,
       "simulated cards: two in this process (MERLOX_SIMULATOR=1)"},
      {"MERLOX_SIMULATOR=NAME", SimulatorChoice::FromVariable(variableMissing), 0,
       common::SimulatorVariableProblem(kMissing, 2), 2, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    driver().Reset();
    const tools::SimulatorStart start = StartSimulator(test.choice, "merloxctl");
    EXPECT_EQ(start.problem, test.problem);
    EXPECT_EQ(start.sharedStatus, test.sharedStatus);
    if (start.problem.empty()) {
      EXPECT_EQ(start.Note(), test.note);
    }
    ASSERT_EQ(start.cards.size(), test.cards);
    for (const int card : start.cards) EXPECT_TRUE(driver().IsPlugged(card)) << card;
    // What the library finds is what was plugged: nothing behind a refusal.
    EXPECT_EQ(GetNumCards(), test.cards);
    MERLOX_CloseAll();
  }
}

TEST_F(StartSimulatorTest, ThePluggedCardsAreThoseTheActivityDrives) {
  const tools::SimulatorStart start = StartSimulator(SimulatorChoice::InProcess(), "merloxd");
  ASSERT_EQ(start.problem, "");
  ASSERT_EQ(start.cards.size(), 2u);
  EXPECT_EQ(tools::SetSimulatedInputs(start.cards[1], 0x01), 0u);
  const uint8_t inputs =
      driver().WithCard(start.cards[1], [](auto& card) { return card.io().inputs; });
  EXPECT_EQ(inputs, 0x01);
}

}  // namespace
}  // namespace merlox::test
