// The application's closes: of one card number, and of all of them.
#include "boundary/ExportBoundary.h"
#include "cards/CardTable.h"
#include "cards/HandleTable.h"
#include "merlox.h"
#include "transport/CloseCard.h"

namespace merlox {
namespace {

// The close of a card number: an open card is closed, a removed slot becomes free.
// A close that another close overtook (or that finds the number free) changes
// nothing: it acts only on the registration the number held when it looked.
DWORD CloseCardNumber(int32_t cardNum, CloseDeadline deadline) {
  const DWORD status = ResolveCardNumber(cardNum);
  if (status != ERROR_SUCCESS) return status;
  CardRef card;
  if (!ReferenceSlot(cardNum, card)) return ERROR_INVALID_HANDLE;
  if (CloseCard(card, CardEnd::kClosed, deadline)) return ERROR_SUCCESS;
  // A card that has gone keeps its number until the application closes it; the
  // number it found may have been taken back by another close meanwhile.
  if (card->End.load() == CardEnd::kVanished && FreeRemovedSlot(card)) return ERROR_SUCCESS;
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace
}  // namespace merlox

extern "C" uint32_t MERLOX_API MERLOX_CloseCard(int32_t CardNum) {
  return merlox::ExportStatus(
      [&] { return merlox::CloseCardNumber(CardNum, merlox::CloseDeadlineFromNow()); });
}

extern "C" uint32_t MERLOX_API MERLOX_CloseAll(void) {
  return merlox::ExportStatus([] {
    DWORD first = ERROR_SUCCESS;
    // One bound for all the cards: a card whose transfers outlive it leaves its
    // rundown to the background at once, so the whole close takes no longer than
    // the close of one card.
    const merlox::CloseDeadline deadline = merlox::CloseDeadlineFromNow();
    for (int32_t card = 0; card < merlox::kMaxCards; ++card) {
      // Every card number is closed, whatever happened to the ones before.
      const DWORD status =
          merlox::GuardedStatus([&] { return merlox::CloseCardNumber(card, deadline); });
      if (first == ERROR_SUCCESS) first = status;
    }
    return first;
  });
}
