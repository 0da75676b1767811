#include "cards/CardTable.h"

#include <memory>

#include "cards/HandleTable.h"

namespace merlox {

TDeviceData CardTable[kMaxCards];
// Lock order: after the start lock, before the registration pool's lock and any
// registration's own Lock (Registration.h).
SlimLock TableClaimLock;

namespace {

// The registrations whose path is reserved: open or closing.
std::vector<TRegistration*> LiveRegistrations MERLOX_GUARDED_BY(TableClaimLock);

bool HasPath(const std::vector<TRegistration*>& registrations, const std::string& path) {
  for (const TRegistration* registration : registrations) {
    if (registration->DevPath == path) return true;
  }
  return false;
}

int LowestFreeSlot() {
  for (int i = 0; i < kMaxCards; ++i) {
    if (CardTable[i].Current.load(std::memory_order_acquire) == nullptr) return i;
  }
  return -1;
}

// Takes a reference to the registration the slot points to, and makes sure the slot
// still points to it once the reference is held.
TRegistration* ReferenceCurrent(TDeviceData& slot) {
  for (;;) {
    TRegistration* registration = slot.Current.load(std::memory_order_acquire);
    if (registration == nullptr) return nullptr;
    if (!TryReference(*registration)) continue;
    if (slot.Current.load(std::memory_order_seq_cst) == registration) return registration;
    ReleaseReference(*registration);
  }
}

}  // namespace

SlotState StateOfSlot(int index) {
  // The record may be one the slot has just let go of: it is never freed, and its
  // state words are atomics, so reading them without a reference is safe; the
  // answer is as current as the slot's own pointer.
  const TRegistration* registration = CardTable[index].Current.load(std::memory_order_acquire);
  if (registration == nullptr) return SlotState::kFree;
  if (registration->IsOpen()) return SlotState::kOpen;
  return registration->End.load() == CardEnd::kVanished ? SlotState::kRemoved : SlotState::kFree;
}

DWORD ResolveCardNumber(int32_t& cardNum) {
  if (cardNum != kLowestOpenCard && cardNum != kOnlyOpenCard) {
    return (cardNum < 0 || cardNum >= kMaxCards) ? ERROR_INVALID_INDEX : ERROR_SUCCESS;
  }
  // Walk the open slots: the first one satisfies -2 at once; -3 must find no second.
  const bool wantsOnlyCard = cardNum == kOnlyOpenCard;
  bool found = false;
  for (int i = 0; i < kMaxCards; ++i) {
    if (StateOfSlot(i) != SlotState::kOpen) continue;
    if (found) return ERROR_DUP_NAME;
    cardNum = i;
    found = true;
    if (!wantsOnlyCard) return ERROR_SUCCESS;
  }
  return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

DWORD CardPresence(int index) {
  switch (StateOfSlot(index)) {
    case SlotState::kOpen:
      return ERROR_SUCCESS;
    case SlotState::kRemoved:
      return ERROR_DEVICE_REMOVED;
    default:
      return ERROR_FILE_NOT_FOUND;
  }
}

DWORD CheckCard(int32_t& cardNum, CardRef& ref) {
  const DWORD status = ResolveCardNumber(cardNum);
  if (status != ERROR_SUCCESS) return status;
  TRegistration* registration = ReferenceCurrent(CardTable[cardNum]);
  if (registration == nullptr) return ERROR_FILE_NOT_FOUND;
  CardRef found = CardRef::Adopt(*registration);
  if (!found->IsOpen()) return found->EndStatus();
  ref = std::move(found);
  return ERROR_SUCCESS;
}

bool ReferenceSlot(int index, CardRef& ref) {
  TRegistration* registration = ReferenceCurrent(CardTable[index]);
  if (registration == nullptr) return false;
  ref = CardRef::Adopt(*registration);
  return true;
}

bool IsPathReserved(const std::string& path) {
  SharedLock claim(TableClaimLock);
  return HasPath(LiveRegistrations, path);
}

std::vector<bool> ReservedPaths(const std::vector<std::string>& paths) {
  std::vector<bool> reserved(paths.size(), false);
  SharedLock claim(TableClaimLock);
  for (size_t i = 0; i < paths.size(); ++i) reserved[i] = HasPath(LiveRegistrations, paths[i]);
  return reserved;
}

ClaimResult ClaimFreeSlot(const std::string& path, HANDLE probeHandle, uint16_t productId) {
  TRegistration* registration = nullptr;
  try {
    registration = &NewRegistration();
    registration->DevPath = path;
    registration->PID = productId;
    registration->PIDCaps = TPIDCaps{0.0, true, true};
    // The open token, and the probing handle below.
    registration->Outstanding.store(1, std::memory_order_relaxed);
    AddThreadHandle(*registration, probeHandle);
  } catch (...) {
    if (registration) DiscardRegistration(*registration);
    CloseHandle(probeHandle);
    throw;
  }
  ClaimResult result = ClaimResult::kRegistered;
  {
    ExclusiveLock claim(TableClaimLock);
    const int index = LowestFreeSlot();
    // Another discovery may have registered this path while ours was probing, or a
    // close of it may still be running down.
    if (HasPath(LiveRegistrations, path)) {
      result = ClaimResult::kAlreadyOpen;
    } else if (index < 0) {
      result = ClaimResult::kTableFull;
    } else if (LiveRegistrations.size() == LiveRegistrations.capacity()) {
      // Grown here so that ending a registration never has to allocate.
      LiveRegistrations.reserve(LiveRegistrations.size() * 2 + kMaxCards);
    }
    if (result == ClaimResult::kRegistered) {
      LiveRegistrations.push_back(registration);
      registration->Index = index;
      registration->State.store(RegistrationState::kOpen, std::memory_order_relaxed);
      // The slot's reference; the record is published with it.
      registration->Refs.store(1, std::memory_order_release);
      CardTable[index].Current.store(registration, std::memory_order_seq_cst);
    }
  }
  if (result != ClaimResult::kRegistered) {
    {
      ExclusiveLock lock(registration->Lock);
      ForgetHandles(registration->HandleTable);
    }
    DiscardRegistration(*registration);
    CloseHandle(probeHandle);
  }
  return result;
}

bool EndCard(const CardRef& ref, CardEnd end, std::vector<THandleEntry*>& detached) {
  TRegistration& registration = *ref;
  {
    ExclusiveLock lock(registration.Lock);
    if (!registration.IsOpen()) return false;
    // Recorded before the state changes, so that any call that sees the change
    // also sees why.
    registration.End.store(end, std::memory_order_seq_cst);
    registration.State.store(RegistrationState::kClosing, std::memory_order_seq_cst);
    detached.swap(registration.HandleTable);
  }
  // A card the application closed gives its number back at once; the slot's
  // reference goes with it. A card found gone keeps the number until the
  // application closes it.
  if (end == CardEnd::kClosed) FreeRemovedSlot(ref);
  return true;
}

bool FreeRemovedSlot(const CardRef& ref) {
  TRegistration* expected = &*ref;
  if (!CardTable[ref.index()].Current.compare_exchange_strong(expected, nullptr)) return false;
  ReleaseReference(*ref);
  return true;
}

void HandleClosed(TRegistration& registration) {
  if (registration.Outstanding.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  ExclusiveLock claim(TableClaimLock);
  for (auto it = LiveRegistrations.begin(); it != LiveRegistrations.end(); ++it) {
    if (*it == &registration) {
      LiveRegistrations.erase(it);
      break;
    }
  }
  registration.State.store(RegistrationState::kEnded, std::memory_order_seq_cst);
}

void ForgetCardTable() {
  {
    ExclusiveLock claim(TableClaimLock);
    std::vector<TRegistration*>().swap(LiveRegistrations);
  }
  for (TDeviceData& slot : CardTable) slot.Current.store(nullptr);
  ForgetRegistrations();
}

}  // namespace merlox
