// What merloxd's own commands ask the guard that runs (merloxd reload, merloxd
// handover, merloxd install over a running service): through its control channel,
// as any client would, so that they need no other way in.
#pragma once

#include <string>

#include "config/Units.h"

namespace merloxd {

// Sends one request; "" when the guard took it, else why not: its own refusal, or
// that it could not be reached.
std::string AskGuard(const std::string& address, const std::string& request);

// How long a guard asked for a handover may take to end: its stop waits a few
// seconds at most for checks, notices and records.
constexpr Milliseconds kHandoverPatience{60000};

// Asks the guard to hand its card over and end (an upgrade); "" once its channel has
// closed, which it does only after the card is left armed, within `patience`; else
// why not.
std::string HandOverCard(const std::string& address, Milliseconds patience);

}  // namespace merloxd
