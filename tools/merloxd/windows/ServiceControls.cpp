#include "windows/ServiceControls.h"

namespace merloxd {
namespace {

// Windows lets a machine sleep about two seconds after it told services it will.
constexpr Milliseconds kSuspendPatience{1500};

}  // namespace

void PassToGuard(Guard& guard, DWORD control, DWORD eventType) {
  if (control == SERVICE_CONTROL_PARAMCHANGE) {
    // The file is read and checked here (it is small); a refusal is recorded and the
    // guard goes on with what it has.
    guard.ReloadFromFile();
  } else if (control == SERVICE_CONTROL_POWEREVENT && eventType == PBT_APMSUSPEND) {
    // The card must be disarmed (or set to its sleep timeout) before Windows lets the
    // machine sleep: wait for the guard that long at most.
    guard.Suspend(kSuspendPatience);
  } else if (control == SERVICE_CONTROL_POWEREVENT && eventType == PBT_APMRESUMEAUTOMATIC) {
    guard.Woken();
  }
}

}  // namespace merloxd
