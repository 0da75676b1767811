// The per-thread device handles of a registration and their rundown. Every request
// goes out on the calling thread's own handle, held through a lease for as long as
// the request is prepared and sent. A close takes the registration's handles; a
// handle nobody uses is closed at once, one still in use by its last user, so no
// request is ever sent on a closed handle, and the registration ends (its path is
// free again) once the last of its handles is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Win32.h"
#include "cards/Registration.h"

namespace merlox {

// No bulk transfer in flight on the entry.
constexpr int32_t kNoPipe = -1;

// One device handle of a registration. ThreadID, hDevice and Owner are fixed once
// the entry is filed; the registration's Lock guards the table that lists it, and
// Users and BusyPipe are atomics that its users and the close share. Every call
// writes Users twice: each entry has a cache line of its own, so that threads on
// different cards never write to one line.
struct alignas(kCacheLine) THandleEntry {
  DWORD ThreadID = 0;
  HANDLE hDevice = INVALID_HANDLE_VALUE;
  // The registration the handle belongs to; its Outstanding count includes this
  // handle until it is closed.
  TRegistration* Owner = nullptr;
  // Leases held on the handle, and kDetached once the card's close has taken the
  // entry: the lease that brings the count to zero then closes it.
  std::atomic<uint32_t> Users{0};
  // The pipe of a bulk transfer in flight on the handle, so that a close can end
  // it with the pipe abort instead of waiting for the card to send something.
  std::atomic<int32_t> BusyPipe{kNoPipe};
};

constexpr uint32_t kDetached = 0x80000000u;

// How long a close waits for the driver to end the bulk transfers still pending on
// its card's handles before it returns (merlox.h states it for MERLOX_CloseCard).
// Beyond it the rundown goes on in the background and the card's path stays
// reserved until the last transfer has ended.
constexpr std::chrono::milliseconds kCloseBound{250};
using CloseDeadline = std::chrono::steady_clock::time_point;
inline CloseDeadline CloseDeadlineFromNow() {
  return std::chrono::steady_clock::now() + kCloseBound;
}

// The calling thread's use of one handle. Moving it hands the use on; ending it
// closes the handle when the card was closed meanwhile and this was its last user.
// The user holds a reference to the handle's registration for at least as long.
class HandleLease {
 public:
  HandleLease() = default;
  explicit HandleLease(THandleEntry* entry) : entry_(entry) {}
  HandleLease(HandleLease&& other) noexcept : entry_(other.entry_) { other.entry_ = nullptr; }
  HandleLease& operator=(HandleLease&& other) noexcept;
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  ~HandleLease() { Release(); }

  HANDLE handle() const { return entry_->hDevice; }
  THandleEntry& entry() const { return *entry_; }
  // Ends the use; the handle is closed here when its card was closed meanwhile
  // and this was its last user.
  void Release() {
    if (entry_ == nullptr) return;
    if (entry_->Users.fetch_sub(1, std::memory_order_acq_rel) == (kDetached | 1)) {
      CloseDetached(entry_);
    }
    entry_ = nullptr;
  }
  // Takes a use the caller has already counted on the entry.
  void Adopt(THandleEntry* entry) {
    Release();
    entry_ = entry;
  }

 private:
  static void CloseDetached(THandleEntry* entry);

  THandleEntry* entry_ = nullptr;
};

// Leases the calling thread's handle for the card of `ref`, opening one on first
// use. 0 with the lease; the registration's end status when it is no longer open;
// otherwise the error of the refused open (the caller decides what it means). A
// bulk transfer names its pipe: the handle is marked busy on it under the same lock
// as the check, so a close that ends the card later sees the mark and ends the
// transfer. The caller clears the mark when the transfer is done.
DWORD GetThreadHandle(const CardRef& ref, HandleLease& lease, int32_t busyPipe = kNoPipe);

// Files the discovering thread's probing handle as the first entry of a
// registration being claimed. Allocates before it files, so a failure leaves the
// handle with the caller.
void AddThreadHandle(TRegistration& registration, HANDLE device);

// Ends a closed registration's handles: asks the driver to end the bulk transfers
// still pending on them, then closes each handle nobody uses and leaves the others
// to their last user. The aborts go out only on handles of this registration, or on
// one opened on its path, which no other registration can hold while the path is
// reserved. When the transfers have not ended by `deadline`, the rundown goes on
// on a thread of its own and this returns.
void RundownHandles(const CardRef& ref, std::vector<THandleEntry*>& detached,
                    CloseDeadline deadline);

// Frees the entries of a registration without closing their handles (library
// unload).
void ForgetHandles(std::vector<THandleEntry*>& entries);

}  // namespace merlox
