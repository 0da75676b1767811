#include "boundary/LibraryFrame.h"

#include <atomic>

#include "boundary/OsProbe.h"
#include "boundary/WinUSB.h"
#include "cards/CardTable.h"
#include "platform/CallerMemory.h"
#include "platform/Locks.h"
#include "platform/Win32.h"

namespace merlox {
namespace {

// Serialises the first entries into the library; held across the first discovery
// (see EnterLibrary), the one lock ever held across driver requests. Lock order:
// the outermost of the library's locks, before the table's claim lock.
SlimLock StartLock MERLOX_ACQUIRED_BEFORE(TableClaimLock);

// Start-up state: 0 not started, 1 started.
std::atomic<int> LibraryStarted{0};

}  // namespace

void EnterLibrary() {
  if (LibraryStarted.load(std::memory_order_acquire)) return;
  const DWORD callersLastError = GetLastError();
  {
    ExclusiveLock lock(StartLock);
    if (!LibraryStarted.load(std::memory_order_relaxed)) {
      // This work would belong in the DLL entry point, but Windows forbids loading
      // libraries there (SetupAPI does), so it runs on the first call instead.
      // Cards present at load are still usable by that first call, and by every
      // call that arrives meanwhile: the start lock is the one lock held across
      // driver requests (the descriptor reads of this discovery), once per load,
      // and only the first calls ever wait for it.
      InstallCallerMemoryGuard();
      BindWinUsb();
      if (OperatingSystemClass() == 0) ProbeOperatingSystem();
      RunFirstDiscovery();
      LibraryStarted.store(1, std::memory_order_release);
    }
  }
  // The caller's first call must leave its last-error value as a later call does.
  SetLastError(callersLastError);
}

void PrepareCallerMemory() {
  if (!LibraryStarted.load(std::memory_order_acquire)) InstallCallerMemoryGuard();
}

void LeaveLibrary() {
  ExclusiveLock lock(StartLock);
  ForgetCardTable();
  ForgetOperatingSystem();
  UnbindWinUsb();
  RemoveCallerMemoryGuard();
  LibraryStarted.store(0, std::memory_order_release);
}

}  // namespace merlox
