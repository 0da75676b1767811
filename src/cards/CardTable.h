// The card table and the routines through which every operation reaches a card:
// card-number resolution, the presence check that yields a reference to the card's
// registration, and the steps that register and end cards. The lowest layer that
// knows about cards: it sends nothing itself, transport and everything above stand
// on it.
//
// A slot is free (it points to no registration), open (its registration is open)
// or removed (its registration ended because the card was found gone; the number
// answers 1617 until the application closes it). An operation's card check gives
// it a CardRef to the registration it found; every later step acts on that
// registration only (Registration.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Win32.h"
#include "cards/Registration.h"
#include "platform/Locks.h"

namespace merlox {

constexpr int kMaxCards = 32;

// Selectors accepted wherever a card number is.
constexpr int32_t kLowestOpenCard = -2;
constexpr int32_t kOnlyOpenCard = -3;

enum class SlotState : uint32_t { kFree = 0, kOpen = 1, kRemoved = 2 };

// One card slot: the registration it holds, if any. Set by a claim under the
// table's claim lock; cleared by the close that ends or frees its registration.
// Read without a lock: the record it points to is never freed while the library
// is loaded, and a reference is taken only through TryReference.
struct TDeviceData {
  std::atomic<TRegistration*> Current{nullptr};
};

// The table itself. Reached through Slot(); defined in CardTable.cpp.
extern TDeviceData CardTable[kMaxCards];
inline TDeviceData& Slot(int index) { return CardTable[index]; }

// The state of a slot as a presence check sees it.
SlotState StateOfSlot(int index);

DWORD ResolveCardNumber(int32_t& cardNum);
DWORD CardPresence(int index);
// Resolves and checks the card number; on 0 `cardNum` holds the slot index and
// `ref` the open registration found there.
DWORD CheckCard(int32_t& cardNum, CardRef& ref);
// A reference to whatever registration the slot holds, open or not; false for a
// free slot. The close uses it.
bool ReferenceSlot(int index, CardRef& ref);

// Discovery's view of the table. A path is reserved while a registration of it is
// open or closing: discovery registers it again only once the registration that
// had it has ended, so that the aborts of a close never reach the card found after
// it. ReservedPaths answers for a list of paths with one pass over the table.
bool IsPathReserved(const std::string& path);
std::vector<bool> ReservedPaths(const std::vector<std::string>& paths);
enum class ClaimResult { kRegistered, kAlreadyOpen, kTableFull };
// Registers a probed card in the lowest free slot (free -> open) with a new
// registration. The probing handle becomes the discovering thread's handle for the
// card; it is closed here when the card is not registered.
ClaimResult ClaimFreeSlot(const std::string& path, HANDLE probeHandle, uint16_t productId);

// The step that ends a registration: under its lock and only while it is open, it
// records why, leaves open and hands its handle entries to `detached` for the
// close to run down. A card the application closed leaves its slot at once (the
// number is free); a card found gone stays in its slot, which reads as removed.
bool EndCard(const CardRef& ref, CardEnd end, std::vector<THandleEntry*>& detached);
// removed -> free: the application takes back the number of a vanished card. False
// when the slot no longer holds that registration.
bool FreeRemovedSlot(const CardRef& ref);
// A handle of a closing registration was closed; the last one ends the
// registration and frees its path. The close itself holds one count while it runs
// the handles down and gives it back here too.
void HandleClosed(TRegistration& registration);

// Unload: empties the table and releases the registrations, their strings and
// handle lists, without closing handles or telling cards. No call and no thread of
// the library may still be running.
void ForgetCardTable();

// Taken by discovery to look up reserved paths and to claim a free slot, so that
// the check and the claim see one consistent table, and by the end of a
// registration to free its path. Never held across a driver request. Lock order:
// after the frame's start lock, before the registration pool's lock and any
// registration's own Lock. Named here only so that the start lock can state that
// it comes first; nothing outside CardTable.cpp takes it.
extern SlimLock TableClaimLock;

}  // namespace merlox
