/*
 * Turns a failed request's error into the status a call reports, applying the policy's steps in
 * the order FailurePolicy lists them.
 */
#include "cards/RequestFailure.h"

namespace merlox {

bool IsVanishedCardError(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_INVALID_HANDLE ||
         error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_DEVICE_REMOVED;
}

DWORD RequestFailureStatus(DWORD error, const FailurePolicy& policy, const CardRef* card) {
  // Dereferences card without testing it, so any policy with endStatusFirst needs a card.
  if (policy.endStatusFirst && !(*card)->IsOpen()) return (*card)->EndStatus();
  if (error == ERROR_SUCCESS) return ERROR_GEN_FAILURE;
  if (policy.closeGoneCard == nullptr || !IsVanishedCardError(error)) return error;
  if (policy.closeGoneCard(*card)) return ERROR_DEVICE_REMOVED;
  return (*card)->EndStatus();
}

}  // namespace merlox
