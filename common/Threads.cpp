/*
 * Wraps threads, a mutex, a condition variable, a monotonic clock and sleeps over two back ends:
 * Win32 calls on Windows, the standard library elsewhere. Thread keeps an opaque handle_ that is
 * null or live; Join and Detach each give it up and null it, so a second call or the destructor
 * afterwards does nothing. Condition waits take the caller's locked Mutex and return with it
 * locked again.
 */
#include "Threads.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <thread>
#endif

namespace merlox::common {

#if defined(_WIN32)
namespace {

// The new thread owns the heap copy of the body that Start made and deletes it once the body
// returns.
DWORD WINAPI ThreadMain(LPVOID parameter) {
  auto* body = static_cast<std::function<void()>*>(parameter);
  (*body)();
  delete body;
  return 0;
}

}  // namespace

// The casts of state_ below treat it as an SRWLOCK or CONDITION_VARIABLE, so both must be
// pointer-sized.
static_assert(sizeof(SRWLOCK) == sizeof(void*));
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*));

bool Thread::Start(std::function<void()> body) {
  auto* owned = new std::function<void()>(std::move(body));
  handle_ = CreateThread(nullptr, 0, ThreadMain, owned, 0, nullptr);
  // When CreateThread fails, ThreadMain never runs, so the body is freed here instead of leaking.
  if (handle_ == nullptr) delete owned;
  return handle_ != nullptr;
}

void Thread::Join() {
  if (handle_ == nullptr) return;
  WaitForSingleObject(handle_, INFINITE);
  CloseHandle(handle_);
  handle_ = nullptr;
}

void Thread::Detach() {
  if (handle_ == nullptr) return;
  CloseHandle(handle_);
  handle_ = nullptr;
}

void Mutex::lock() { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }
void Mutex::unlock() { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }

namespace {

// INFINITE is a timeout of its own: a wait of 49.7 days or more ends one short of it.
DWORD WaitMilliseconds(std::chrono::milliseconds timeout) {
  // Example: zero or a negative timeout polls without waiting; 5000 ms waits 5000.
  if (timeout.count() <= 0) return 0;
  if (timeout.count() >= static_cast<int64_t>(INFINITE)) return INFINITE - 1;
  return static_cast<DWORD>(timeout.count());
}

}  // namespace

void Condition::Wait(Mutex& mutex) {
  SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&state_),
                            reinterpret_cast<PSRWLOCK>(&mutex.state_), INFINITE, 0);
}
void Condition::WaitFor(Mutex& mutex, std::chrono::milliseconds timeout) {
  SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&state_),
                            reinterpret_cast<PSRWLOCK>(&mutex.state_), WaitMilliseconds(timeout),
                            0);
}
void Condition::NotifyAll() {
  WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&state_));
}

uint64_t MonotonicMilliseconds() { return GetTickCount64(); }

void SleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }
// Rounds up to whole milliseconds: 1 µs sleeps 1 ms, 1500 µs sleeps 2 ms, and 0 becomes Sleep(0).
void SleepMicroseconds(unsigned microseconds) { Sleep((microseconds + 999) / 1000); }
#else
bool Thread::Start(std::function<void()> body) {
  try {
    // Either new or std::thread's constructor may throw when no thread can start; both become
    // false, as on Windows.
    handle_ = new std::thread(std::move(body));
  } catch (...) {
    return false;
  }
  return true;
}

void Thread::Join() {
  if (handle_ == nullptr) return;
  auto* thread = static_cast<std::thread*>(handle_);
  thread->join();
  delete thread;
  handle_ = nullptr;
}

void Thread::Detach() {
  if (handle_ == nullptr) return;
  auto* thread = static_cast<std::thread*>(handle_);
  thread->detach();
  delete thread;
  handle_ = nullptr;
}

void Mutex::lock() { mutex_.lock(); }
void Mutex::unlock() { mutex_.unlock(); }

// The waits adopt the mutex the caller holds and hand it back held.
void Condition::Wait(Mutex& mutex) {
  std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
  condition_.wait(lock);
  // release() gives up ownership without unlocking, so the caller still holds the mutex, just as
  // adopt_lock took it without locking.
  lock.release();
}
void Condition::WaitFor(Mutex& mutex, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
  // The wait may end early or spuriously and its result is dropped, so callers must recheck what
  // they wait for.
  condition_.wait_for(lock, timeout);
  lock.release();
}
void Condition::NotifyAll() { condition_.notify_all(); }

// The steady clock's epoch is unspecified; only differences between two readings mean anything.
uint64_t MonotonicMilliseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void SleepMilliseconds(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
void SleepMicroseconds(unsigned microseconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}
#endif

// Joining rather than detaching means a running body always finishes before its Thread is gone,
// blocking the owner until then.
Thread::~Thread() { Join(); }

}  // namespace merlox::common
