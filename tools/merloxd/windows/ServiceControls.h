// Windows only: what the service manager's controls for power and for a new
// configuration ask of the running guard. The service's handler passes them here, so
// that a test program can pass them too: Wine's service manager cannot deliver a
// power event's type to a service.
#pragma once

#include <windows.h>

#include "guard/Guard.h"

namespace merloxd {

// SERVICE_CONTROL_POWEREVENT with PBT_APMSUSPEND: the card disarmed (or set to its
// sleep timeout) before the machine sleeps, waited for at most 1.5 s; with
// PBT_APMRESUMEAUTOMATIC: armed again and judged afresh. SERVICE_CONTROL_PARAMCHANGE:
// the configuration file read, checked and taken, or its refusal recorded. Any other
// control or power event asks nothing of the guard.
void PassToGuard(Guard& guard, DWORD control, DWORD eventType);

}  // namespace merloxd
