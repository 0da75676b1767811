// One registration per card found: everything the library keeps about a card from
// the discovery that registered it to the end of its close. A slot of the card table
// only points to its current registration. A call holds a reference to the
// registration it checked and acts on that registration alone, so nothing done for a
// card that was closed or found gone (a late failure, a late reaction, an abort, an
// analog mark) can ever reach a card registered after it, in the same slot or at the
// same path, however many come and go meanwhile.
//
// Lock order: the start lock, then the table's claim lock, then the registration
// pool's lock, then a registration's own Lock, which is the innermost: nothing else
// is taken while it is held. No lock is ever held across a driver request, an open
// or a close of a device handle, with one exception: the first call's discovery
// under the start lock (see EnterLibrary).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Locks.h"
#include "annotations/ThreadSafety.h"
#include "platform/Win32.h"

namespace merlox {

struct TPIDCaps {
  double RootClock = 0.0;
  bool bGetName = false;
  bool bCanWDGInit = false;
};

// open: calls may use the card. closing: a close has taken the card's handles and
// ends the transfers still pending on them; the card's path stays reserved, so that
// no abort of the close can reach a card registered there later. ended: every
// handle of the registration is closed; the path is free again.
enum class RegistrationState : uint32_t { kOpen, kClosing, kEnded };

// Why a registration stopped being open: the application closed it, or a request
// found the card gone. Calls that checked the card report 2 and 1617 respectively.
enum class CardEnd : uint32_t { kNone, kClosed, kVanished };

struct THandleEntry;

constexpr size_t kCacheLine = 64;

struct alignas(kCacheLine) TRegistration {
  // --- Hot: every call on the card reads or writes these, on lines of this
  // registration's own, so that threads working on different cards share nothing.

  // References that keep this record from being reused for another card: one
  // while a slot points here, one per call that checked the card, one per
  // watchdog-event thread, one for a rundown going on in the background. Taken
  // only through TryReference while the count is not zero; the record goes back
  // to the pool when it reaches zero.
  std::atomic<uint32_t> Refs{0};
  // Leaves open under Lock, so that no handle is leased once a close has taken the
  // table; becomes ended under the table's claim lock, once the last handle of the
  // registration is closed.
  std::atomic<RegistrationState> State{RegistrationState::kEnded};
  // Guards HandleTable and the step from open to closing. Held only while the table
  // is searched, extended or taken, never across a driver request or an open.
  // Lock order: the innermost of the library's locks; nothing is taken under it.
  SlimLock Lock;
  // The card's device handles, at most one per thread that has used the card.
  std::vector<THandleEntry*> HandleTable MERLOX_GUARDED_BY(Lock);

  // --- Fixed from the claim on: written before the registration is published in
  // its slot, read without a lock afterwards.
  int Index = -1;
  std::string DevPath;
  uint32_t PID = 0;
  TPIDCaps PIDCaps;

  // --- Cold: the Parts that own them touch these atomically, and a registration
  // starts with all of them clear.

  // Abort flags of the waiting reads, by endpoint number: 1 from an abort request
  // until a waiter takes it. Touched only by atomic exchanges.
  alignas(kCacheLine) std::atomic<uint32_t> EndpointAbort[32] = {};
  // The reaction of the card's watchdog-event threads, read by a thread only once
  // its event has arrived.
  std::atomic<uint32_t> WDGAction{0};
  // Identifies the most recently started watchdog-event thread. Nothing reads it.
  std::atomic<DWORD> BulkPseudoIRQThread{0};
  // The library itself switched the card's analog inputs on; its close switches
  // them back.
  std::atomic<bool> AIEnabled{false};
  // Written once, before State leaves open.
  std::atomic<CardEnd> End{CardEnd::kNone};
  // Handles of the registration not yet closed, plus one while it is open: whoever
  // brings it to zero ends the registration and frees its path.
  std::atomic<uint32_t> Outstanding{0};

  TRegistration() = default;
  TRegistration(const TRegistration&) = delete;
  TRegistration& operator=(const TRegistration&) = delete;

  bool IsOpen() const { return State.load(std::memory_order_seq_cst) == RegistrationState::kOpen; }
  // The status of a call whose registration is no longer open: 1617 when the card
  // was found gone, 2 when the application closed it.
  DWORD EndStatus() const {
    return End.load(std::memory_order_seq_cst) == CardEnd::kVanished ? ERROR_DEVICE_REMOVED
                                                                     : ERROR_FILE_NOT_FOUND;
  }
};

// Takes a reference unless the count is zero, i.e. unless the record is in the pool
// or on its way there. Records are never freed while the library is loaded, only
// reused, so a pointer read from a slot may always be tried; the caller then checks
// that the slot still points to it.
inline bool TryReference(TRegistration& registration) {
  uint32_t refs = registration.Refs.load(std::memory_order_relaxed);
  do {
    if (refs == 0) return false;
  } while (!registration.Refs.compare_exchange_weak(refs, refs + 1, std::memory_order_acquire,
                                                    std::memory_order_relaxed));
  return true;
}

// Drops a reference; the last one returns the record to the pool.
void ReleaseReference(TRegistration& registration);

// A counted reference to one registration: what a call holds from its card check
// on. Copying takes another reference.
class CardRef {
 public:
  CardRef() = default;
  CardRef(const CardRef& other) : registration_(other.registration_) {
    if (registration_) registration_->Refs.fetch_add(1, std::memory_order_relaxed);
  }
  CardRef(CardRef&& other) noexcept : registration_(other.registration_) {
    other.registration_ = nullptr;
  }
  CardRef& operator=(CardRef other) noexcept {
    std::swap(registration_, other.registration_);
    return *this;
  }
  ~CardRef() { Reset(); }

  // Takes over a reference the caller has already counted.
  static CardRef Adopt(TRegistration& registration) {
    CardRef ref;
    ref.registration_ = &registration;
    return ref;
  }
  void Reset() {
    if (registration_) ReleaseReference(*registration_);
    registration_ = nullptr;
  }

  explicit operator bool() const { return registration_ != nullptr; }
  TRegistration* operator->() const { return registration_; }
  TRegistration& operator*() const { return *registration_; }
  int index() const { return registration_->Index; }

 private:
  TRegistration* registration_ = nullptr;
};

// A clean record from the pool (or a new one), with no references, for a claim to
// fill in and publish. Throws std::bad_alloc.
TRegistration& NewRegistration();
// Gives back a record that was never published (its claim failed).
void DiscardRegistration(TRegistration& registration);
// Library unload: frees every record and the handle entries they hold, without
// closing handles or telling cards.
void ForgetRegistrations();

}  // namespace merlox
