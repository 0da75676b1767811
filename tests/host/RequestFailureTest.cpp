// The one rule by which a failed request becomes a status, and the policies the
// operations apply through it. The rule's order matters: a registration that ended
// answers before a failure without error is made 31, and only a policy with a
// closer ever takes a card out, reporting 1617 only when it was the one to end it.
#include <thread>

#include "LibraryFixture.h"
#include "cards/RequestFailure.h"
#include "transport/BulkTransfer.h"
#include "transport/CloseCard.h"

namespace merlox::test {
namespace {

using State = ::merlox::SlotState;

// A closer that counts its calls and says whether it ended the card, so that the
// rule's table sees exactly when a policy closes.
struct CountingCloser {
  static inline int calls = 0;
  static inline bool ends = true;
  static bool Close(const CardRef&) {
    ++calls;
    return ends;
  }
};

constexpr FailurePolicy kCountedClose{false, &CountingCloser::Close};
constexpr FailurePolicy kCountedCloseUnlessEnded{true, &CountingCloser::Close};

class RequestFailureTest : public LibraryTest {
 protected:
  CardRef CheckedCard() {
    int32_t cardNum = 0;
    CardRef ref;
    EXPECT_EQ(CheckCard(cardNum, ref), 0u);
    return ref;
  }
};

TEST_F(RequestFailureTest, OneRuleForEveryPolicy) {
  PlugCards(1);
  const CardRef open = CheckedCard();
  PlugCards(1);
  int32_t second = 1;
  CardRef closed;
  ASSERT_EQ(CheckCard(second, closed), 0u);
  ASSERT_EQ(MERLOX_CloseCard(1), 0u);
  ASSERT_EQ(closed->EndStatus(), 2u);

  enum class Card { kOpen, kClosed };
  struct Case {
    const char* what;
    DWORD error;
    const FailurePolicy& policy;
    Card card;
    bool closerEnds;
    DWORD status;
    int closes;
  };
  const Case cases[] = {
      {"reported as it is", 5, kReportFailure, Card::kOpen, true, 5, 0},
      {"no error is still a failure", 0, kReportFailure, Card::kOpen, true, 31, 0},
      {"a gone card's code, reported", 1167, kReportFailure, Card::kOpen, true, 1167, 0},
      {"reported even on an ended card", 5, kReportFailure, Card::kClosed, true, 5, 0},
      {"ended first", 5, kReportUnlessEnded, Card::kClosed, true, 2, 0},
      {"ended before no error", 0, kReportUnlessEnded, Card::kClosed, true, 2, 0},
      {"not ended", 0, kReportUnlessEnded, Card::kOpen, true, 31, 0},
      {"file not found closes", 2, kCountedClose, Card::kOpen, true, 1617, 1},
      {"invalid handle closes", 6, kCountedClose, Card::kOpen, true, 1617, 1},
      {"not connected closes", 1167, kCountedClose, Card::kOpen, true, 1617, 1},
      {"removed closes", 1617, kCountedClose, Card::kOpen, true, 1617, 1},
      {"a close overtook it", 1167, kCountedClose, Card::kClosed, false, 2, 1},
      {"other codes never close", 5, kCountedClose, Card::kOpen, true, 5, 0},
      {"nor does no error", 0, kCountedClose, Card::kOpen, true, 31, 0},
      {"an aborted read never closes", 995, kCountedClose, Card::kOpen, true, 995, 0},
      {"ended before closing", 1167, kCountedCloseUnlessEnded, Card::kClosed, true, 2, 0},
      {"open, so closed", 1167, kCountedCloseUnlessEnded, Card::kOpen, true, 1617, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingCloser::calls = 0;
    CountingCloser::ends = c.closerEnds;
    const CardRef& card = c.card == Card::kOpen ? open : closed;
    EXPECT_EQ(RequestFailureStatus(c.error, c.policy, &card), c.status);
    EXPECT_EQ(CountingCloser::calls, c.closes);
  }
  EXPECT_EQ(SlotState(0), State::kOpen) << "the rule itself closes nothing";
}

// The rows the other tables leave out: a bulk transfer and a pipe abort whose
// thread cannot open its handle for the card. The transfer takes a card that has
// gone out, like every write; the abort only reports, like a read. (A refused open
// before a read or a write is CardTableTest's.)
TEST_F(RequestFailureTest, ARefusedHandleIsReportedByTheOperationsPolicy) {
  struct Case {
    const char* what;
    bool bulk;
    DWORD refusal;
    DWORD status;
    State after;
  };
  const Case cases[] = {
      {"bulk transfer, access denied", true, 5, 5, State::kOpen},
      {"bulk transfer, card gone", true, 1167, 1617, State::kRemoved},
      {"abort, access denied", false, 5, 5, State::kOpen},
      {"abort, card gone", false, 1167, 1167, State::kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlugCards(1);
    // A thread of its own, which has no handle for the card yet.
    std::thread([&] {
      driver().RefuseOpens(1, c.refusal);
      if (c.bulk) {
        uint8_t buffer[4] = {};
        uint32_t count = 0;
        EXPECT_EQ(MERLOX_GenericBulkOut(0, 0x02, buffer, 4, &count), c.status);
      } else {
        EXPECT_EQ(RequestPipeAbort(0, kChangeOfStatePipe), c.status);
      }
    }).join();
    EXPECT_EQ(SlotState(0), c.after);
    MERLOX_CloseAll();
    driver().Reset();
  }
}

}  // namespace
}  // namespace merlox::test
