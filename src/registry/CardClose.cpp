#include "registry/CardClose.h"

#include <string>
#include <vector>

#include "exports/ExportBoundary.h"
#include "merlox.h"
#include "registry/HandleTable.h"
#include "transport/ControlTransfer.h"

namespace merlox {
namespace {

// The request with which the library switched the analog inputs on; the close
// sends it again to hand them back to the card's own mode.
constexpr uint8_t kAnalogRequest = 0x40;
constexpr uint16_t kAnalogCloseValue = 1;
constexpr uint16_t kAnalogCloseIndex = 1;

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

bool CloseCard(const CardRef& ref, CardEnd end, CloseDeadline deadline) {
  // Taken before the request goes out, and only for this registration: two closes
  // of it send the request once, and a registration found later starts unmarked.
  if (ref->AIEnabled.exchange(false)) {
    ControlOutUntranslated(ref, kAnalogRequest, kAnalogCloseValue, kAnalogCloseIndex, 0, nullptr);
  }
  std::vector<THandleEntry*> detached;
  if (!EndCard(ref, end, detached)) return false;
  RundownHandles(ref, detached, deadline);
  return true;
}

DWORD TranslateIoFailure(const CardRef& ref, DWORD error) {
  if (error == ERROR_SUCCESS) return ERROR_GEN_FAILURE;
  if (!IsVanishedCardError(error)) return error;
  if (CloseCard(ref, CardEnd::kVanished, CloseDeadlineFromNow())) return ERROR_DEVICE_REMOVED;
  return ref->EndStatus();
}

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
