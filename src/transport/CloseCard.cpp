#include "transport/CloseCard.h"

#include <vector>

#include "transport/ControlTransfer.h"

namespace merlox {
namespace {

// The request with which the library switched the analog inputs on; the close
// sends it again to hand them back to the card's own mode.
constexpr uint8_t kAnalogRequest = 0x40;
constexpr uint16_t kAnalogCloseValue = 1;
constexpr uint16_t kAnalogCloseIndex = 1;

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

bool CloseGoneCard(const CardRef& ref) {
  return CloseCard(ref, CardEnd::kVanished, CloseDeadlineFromNow());
}

}  // namespace merlox
