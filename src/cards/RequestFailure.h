// The one rule by which a failed request becomes a status: a driver request, the
// open of a card's handle, or a system call an operation makes on a card's
// behalf. Each operation states what it makes of a failure through a policy
// (the policies used are listed below and in transport/CloseCard.h); the rule
// itself is one function, so that every operation reports the same failure the
// same way unless its policy says otherwise.
#pragma once

#include "cards/Registration.h"
#include "platform/Win32.h"

namespace merlox {

// What an operation makes of a failed request, applied in this order:
struct FailurePolicy {
  // A registration that is no longer open answers with its end status (2 when
  // the application closed it, 1617 when it was found gone): the failure was the
  // close's doing, not the card's.
  bool endStatusFirst;
  // Closes a card found gone (one of the four vanished-card codes) and answers
  // true when this call ended it, which then reports 1617; false when a close
  // overtook it, which reports the registration's end status. Null: the codes are
  // the driver's error like any other and the card stays open.
  bool (*closeGoneCard)(const CardRef& card);
};

// The driver's error as it is (31 when it gave none); the card stays open.
// Reads, the close's own request, the pipe abort, discovery's probe.
inline constexpr FailurePolicy kReportFailure{false, nullptr};
// As kReportFailure, unless the registration ended meanwhile: the open of a
// thread's handle for a card.
inline constexpr FailurePolicy kReportUnlessEnded{true, nullptr};

// The four codes with which the driver says a card has gone.
bool IsVanishedCardError(DWORD error);

// The status of a request that failed with `error` (a last-error value, or the
// status of a step that could not be had), by `policy`. `card` is the
// registration the request was for; a policy that looks at it needs one. A
// failure that set no error still fails: 0 becomes 31 (ERROR_GEN_FAILURE).
DWORD RequestFailureStatus(DWORD error, const FailurePolicy& policy, const CardRef* card = nullptr);

// The thread's last-error value after a failed call, by kReportFailure.
inline DWORD LastErrorStatus() { return RequestFailureStatus(GetLastError(), kReportFailure); }

}  // namespace merlox
