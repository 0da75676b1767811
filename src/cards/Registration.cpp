#include "cards/Registration.h"

#include <memory>

#include "cards/HandleTable.h"

namespace merlox {
namespace {

// Every record ever made, and those free for the next claim. A record is reused
// only once nothing refers to it any more; it is freed only at unload, so that a
// pointer read from a slot stays safe to try (TryReference) whatever happened to
// the registration meanwhile.
struct Pool {
  std::vector<std::unique_ptr<TRegistration>> All;
  std::vector<TRegistration*> Free;
};

// Guards the pool's lists. Lock order: after the table's claim lock, before any
// registration's own Lock (taken inside it when the unload frees the records).
SlimLock PoolLock;

// Never destroyed with the other statics: a reaction thread may still be giving
// its record back while the process exits (it holds the library, not the
// process), and must find the pool where it was.
Pool& ThePool() MERLOX_REQUIRES(PoolLock) {
  static Pool* const pool = new Pool;
  return *pool;
}

// Clears what a previous card left in the record. Nothing refers to it, so no
// other thread reads its plain fields; its atomics may still be read by a thread
// that loaded the pointer from a slot long ago and will find the count at zero.
void Clean(TRegistration& registration) {
  {
    ExclusiveLock lock(registration.Lock);
    registration.HandleTable.clear();
  }
  registration.Index = -1;
  registration.DevPath.clear();
  registration.PID = 0;
  registration.PIDCaps = TPIDCaps{};
  for (auto& flag : registration.EndpointAbort) flag.store(0, std::memory_order_relaxed);
  registration.WDGAction.store(0, std::memory_order_relaxed);
  registration.BulkPseudoIRQThread.store(0, std::memory_order_relaxed);
  registration.AIEnabled.store(false, std::memory_order_relaxed);
  registration.End.store(CardEnd::kNone, std::memory_order_relaxed);
  registration.Outstanding.store(0, std::memory_order_relaxed);
  registration.State.store(RegistrationState::kEnded, std::memory_order_release);
}

void ReturnToPool(TRegistration& registration) {
  ExclusiveLock lock(PoolLock);
  // Room for every record was reserved when it was made: this cannot throw.
  ThePool().Free.push_back(&registration);
}

}  // namespace

void ReleaseReference(TRegistration& registration) {
  if (registration.Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) ReturnToPool(registration);
}

TRegistration& NewRegistration() {
  ExclusiveLock lock(PoolLock);
  Pool& pool = ThePool();
  if (pool.Free.empty()) {
    pool.All.reserve(pool.All.size() + 1);
    pool.Free.reserve(pool.All.size() + 1);
    pool.All.push_back(std::make_unique<TRegistration>());
    pool.Free.push_back(pool.All.back().get());
  }
  TRegistration& registration = *pool.Free.back();
  pool.Free.pop_back();
  Clean(registration);
  return registration;
}

void DiscardRegistration(TRegistration& registration) { ReturnToPool(registration); }

void ForgetRegistrations() {
  ExclusiveLock lock(PoolLock);
  Pool& pool = ThePool();
  for (const auto& registration : pool.All) {
    ExclusiveLock entries(registration->Lock);
    ForgetHandles(registration->HandleTable);
  }
  std::vector<TRegistration*>().swap(pool.Free);
  std::vector<std::unique_ptr<TRegistration>>().swap(pool.All);
}

}  // namespace merlox
