#include "cards/HandleTable.h"

#include <algorithm>
#include <memory>
#include <new>

#include "platform/LibraryThread.h"
#include "platform/Locks.h"
#include "cards/CardTable.h"
#include "cards/DriverRequest.h"
#include "cards/RequestFailure.h"

namespace merlox {
namespace {

// A close asks the driver again and again to end the bulk transfers still pending
// on its card's handles: an abort that arrives just before the read it is meant for
// is lost. The first attempts follow each other at once, later ones a millisecond
// apart; a rundown left to the background slows down to one attempt in
// kPatientPause.
constexpr int kRundownSpinAttempts = 20;
constexpr DWORD kPatientPause = 100;

HANDLE OpenDevicePath(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

THandleEntry* FindThreadEntry(const std::vector<THandleEntry*>& table, DWORD threadId) {
  for (THandleEntry* entry : table) {
    if (entry->ThreadID == threadId) return entry;
  }
  return nullptr;
}

// Closes a handle the library no longer lists, keeping the thread's last-error
// value: the closing thread may be about to report an earlier failure. The last
// handle of a closing registration ends it.
void CloseEntry(THandleEntry* entry) {
  const DWORD lastError = GetLastError();
  CloseHandle(entry->hDevice);
  TRegistration& owner = *entry->Owner;
  delete entry;
  HandleClosed(owner);
  SetLastError(lastError);
}

// Adds a lease while the registration's lock is held, so that no close can take
// the entry in between.
void Lease(THandleEntry* entry, int32_t busyPipe, HandleLease& lease) {
  entry->Users.fetch_add(1, std::memory_order_relaxed);
  if (busyPipe != kNoPipe) entry->BusyPipe.store(busyPipe, std::memory_order_relaxed);
  lease.Adopt(entry);
}

// Files a handle the thread has just opened, unless the registration was closed
// meanwhile; the open itself ran without the lock.
DWORD FileThreadHandle(TRegistration& registration, std::unique_ptr<THandleEntry>& entry,
                       int32_t busyPipe, HandleLease& lease) {
  ExclusiveLock lock(registration.Lock);
  if (!registration.IsOpen()) return registration.EndStatus();
  registration.HandleTable.push_back(entry.get());
  registration.Outstanding.fetch_add(1, std::memory_order_relaxed);
  Lease(entry.release(), busyPipe, lease);
  return ERROR_SUCCESS;
}

DWORD OpenThreadHandle(const CardRef& ref, DWORD threadId, int32_t busyPipe, HandleLease& lease) {
  TRegistration& registration = *ref;
  // Everything that can fail for lack of memory happens before the open, so that
  // a failure leaves no handle behind.
  auto entry = std::make_unique<THandleEntry>();
  entry->ThreadID = threadId;
  entry->Owner = &registration;
  {
    ExclusiveLock lock(registration.Lock);
    registration.HandleTable.reserve(registration.HandleTable.size() + 1);
  }
  // Only this thread files a handle of its own, so none can appear meanwhile. The
  // path is reserved while the registration is open or closing: the open reaches
  // this registration's card or none.
  entry->hDevice = OpenDevicePath(registration.DevPath);
  if (entry->hDevice == INVALID_HANDLE_VALUE) {
    return RequestFailureStatus(GetLastError(), kReportUnlessEnded, &ref);
  }
  DWORD status = ERROR_SUCCESS;
  try {
    status = FileThreadHandle(registration, entry, busyPipe, lease);
  } catch (...) {
    CloseHandle(entry->hDevice);
    throw;
  }
  // Closed meanwhile: the handle never carried a request.
  if (status != ERROR_SUCCESS) CloseHandle(entry->hDevice);
  return status;
}

bool AnyBusy(const std::vector<THandleEntry*>& entries) {
  for (const THandleEntry* entry : entries) {
    if (entry->BusyPipe.load(std::memory_order_acquire) != kNoPipe) return true;
  }
  return false;
}

// The handle the close sends its aborts on: the closing thread's own, or any other
// of the registration that no request is using, as a request always goes out on a
// handle no other request is using at the time. None of them can be leased again.
HANDLE IdleHandle(const std::vector<THandleEntry*>& entries) {
  const DWORD threadId = GetCurrentThreadId();
  if (THandleEntry* own = FindThreadEntry(entries, threadId)) return own->hDevice;
  for (const THandleEntry* entry : entries) {
    if ((entry->Users.load() & ~kDetached) == 0) return entry->hDevice;
  }
  return INVALID_HANDLE_VALUE;
}

void AbortBusyPipes(const std::vector<THandleEntry*>& entries, HANDLE device) {
  uint32_t aborted[8] = {};  // one bit per pipe address
  for (const THandleEntry* entry : entries) {
    const int32_t pipe = entry->BusyPipe.load(std::memory_order_acquire);
    if (pipe == kNoPipe || (aborted[pipe / 32] >> (pipe % 32)) & 1) continue;
    aborted[pipe / 32] |= 1u << (pipe % 32);
    uint8_t pipeByte = static_cast<uint8_t>(pipe);
    DWORD ignored = 0;
    DeviceIoControl(device, IOCTL_ABORT_PIPE, &pipeByte, 1, nullptr, 0, &ignored, nullptr);
  }
}

DWORD PauseAfter(int attempt, bool patient) {
  if (attempt < kRundownSpinAttempts) return 0;
  if (!patient) return 1;
  return std::min<DWORD>(static_cast<DWORD>(1) << std::min(attempt - kRundownSpinAttempts, 7),
                         kPatientPause);
}

// Ends the bulk transfers still in flight on a closed registration's handles: a
// close does not wait for the card to send something, it asks the driver to end
// them until none is left or the deadline has passed. True when none is left.
bool EndBusyTransfers(const std::vector<THandleEntry*>& entries, const std::string& path,
                      CloseDeadline deadline, bool patient) {
  if (!AnyBusy(entries)) return true;
  const DWORD lastError = GetLastError();
  HANDLE device = IdleHandle(entries);
  HANDLE opened = INVALID_HANDLE_VALUE;
  for (int attempt = 0;; ++attempt) {
    // An idle handle may still be one of the card that was at this path before it
    // was plugged in again, while the transfer waits on a handle opened since: its
    // aborts would never reach that transfer. A handle of the close's own reaches
    // the card at the path now, and every handle busy leaves no other choice; an
    // open that fails is tried again at the next attempt.
    if (opened == INVALID_HANDLE_VALUE &&
        (device == INVALID_HANDLE_VALUE || attempt >= kRundownSpinAttempts)) {
      opened = OpenDevicePath(path);
      if (opened != INVALID_HANDLE_VALUE) device = opened;
    }
    if (device != INVALID_HANDLE_VALUE) AbortBusyPipes(entries, device);
    if (!AnyBusy(entries) || std::chrono::steady_clock::now() >= deadline) break;
    Sleep(PauseAfter(attempt, patient));
  }
  if (opened != INVALID_HANDLE_VALUE) CloseHandle(opened);
  SetLastError(lastError);
  return !AnyBusy(entries);
}

// Closes each detached handle nobody uses and leaves the others to their last
// user; then gives back the close's own count, so that the registration ends with
// its last handle.
void DetachEntries(TRegistration& registration, std::vector<THandleEntry*>& detached) {
  for (THandleEntry* entry : detached) {
    if (entry->Users.fetch_or(kDetached, std::memory_order_acq_rel) == 0) CloseEntry(entry);
  }
  detached.clear();
  HandleClosed(registration);
}

// The waits the close ended, and requests already with the driver, still hold
// their handles for a moment after the driver has let them go. The close waits for
// them, within its bound, so that a discovery right after it finds the card again.
void WaitForLastUsers(const TRegistration& registration, CloseDeadline deadline) {
  for (int attempt = 0; registration.State.load() != RegistrationState::kEnded; ++attempt) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    Sleep(PauseAfter(attempt, false));
  }
}

// A rundown that outlived its close's bound: it keeps asking, ever more patiently,
// until the driver has ended every transfer, then lets the registration end.
struct BackgroundRundown {
  CardRef ref;
  std::vector<THandleEntry*> detached;
};

void RunDownInBackground(void* argument) {
  std::unique_ptr<BackgroundRundown> rundown(static_cast<BackgroundRundown*>(argument));
  EndBusyTransfers(rundown->detached, rundown->ref->DevPath, CloseDeadline::max(), true);
  DetachEntries(*rundown->ref, rundown->detached);
}

bool ContinueInBackground(const CardRef& ref, std::vector<THandleEntry*>& detached) {
  auto rundown = std::unique_ptr<BackgroundRundown>(new (std::nothrow) BackgroundRundown);
  if (!rundown) return false;
  rundown->ref = ref;
  rundown->detached.swap(detached);
  if (StartLibraryThread(&RunDownInBackground, rundown.get())) {
    rundown.release();
    return true;
  }
  detached.swap(rundown->detached);
  return false;
}

}  // namespace

HandleLease& HandleLease::operator=(HandleLease&& other) noexcept {
  if (this != &other) {
    Release();
    entry_ = other.entry_;
    other.entry_ = nullptr;
  }
  return *this;
}

void HandleLease::CloseDetached(THandleEntry* entry) { CloseEntry(entry); }

DWORD GetThreadHandle(const CardRef& ref, HandleLease& lease, int32_t busyPipe) {
  TRegistration& registration = *ref;
  const DWORD threadId = GetCurrentThreadId();
  {
    // Steady state: the thread's handle is found under the shared lock, so threads
    // using one card never wait for each other here.
    SharedLock lock(registration.Lock);
    if (!registration.IsOpen()) return registration.EndStatus();
    if (THandleEntry* entry = FindThreadEntry(registration.HandleTable, threadId)) {
      Lease(entry, busyPipe, lease);
      return ERROR_SUCCESS;
    }
  }
  return OpenThreadHandle(ref, threadId, busyPipe, lease);
}

void AddThreadHandle(TRegistration& registration, HANDLE device) {
  auto entry = std::make_unique<THandleEntry>();
  entry->ThreadID = GetCurrentThreadId();
  entry->hDevice = device;
  entry->Owner = &registration;
  ExclusiveLock lock(registration.Lock);
  registration.HandleTable.reserve(registration.HandleTable.size() + 1);
  registration.HandleTable.push_back(entry.release());
  registration.Outstanding.fetch_add(1, std::memory_order_relaxed);
}

void RundownHandles(const CardRef& ref, std::vector<THandleEntry*>& detached,
                    CloseDeadline deadline) {
  if (!EndBusyTransfers(detached, ref->DevPath, deadline, false) &&
      ContinueInBackground(ref, detached)) {
    return;
  }
  // All ended, or no thread to go on with: the handles still in use are closed by
  // their last user, and the path stays reserved until then.
  DetachEntries(*ref, detached);
  WaitForLastUsers(*ref, deadline);
}

void ForgetHandles(std::vector<THandleEntry*>& entries) {
  for (THandleEntry* entry : entries) delete entry;
  entries.clear();
}

}  // namespace merlox
