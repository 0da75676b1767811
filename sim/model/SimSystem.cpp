/*
 * Records the Windows shutdown and privilege calls instead of carrying them out, so tests can read
 * back exactly what was asked. One process-wide System, reached through Instance, keeps every log
 * under a single mutex. Each entry point appends to its log and returns TRUE, or returns FALSE
 * after SetLastError. Misuse such as a foreign process or an unopened token is added to
 * violations_. Tokens come from OpenToken as values in a fixed range, are checked by AdjustToken
 * and CloseToken, and are recognised by IsTokenHandle so SimCloseHandle can route them here.
 */
#include "model/SimSystem.h"

#include <algorithm>
#include <cstring>

namespace merlox::sim {
namespace {

constexpr uintptr_t kTokenBase = 0x4E000000;
// The span is 4 << 20 = 4,194,304 and values step by 4, so there are 1,048,576 distinct token
// values starting at kTokenBase; IsTokenHandle tests the same range.
constexpr uintptr_t kTokenSpan = uintptr_t{4} << 20;

// Privilege names with the locally unique identifiers the stand-in hands out.
const char* const kPrivileges[] = {"SeShutdownPrivilege", "SeRemoteShutdownPrivilege",
                                   "SeDebugPrivilege"};
// LookupPrivilege gives kPrivileges[i] the low part kFirstPrivilegeLuid + i, and AdjustToken
// subtracts it back: "SeDebugPrivilege" gets 21, and 21 maps back to index 2.
constexpr DWORD kFirstPrivilegeLuid = 19;

}  // namespace

// A function-local static, built once on first call with thread-safe initialisation; the private
// constructor leaves this as the only instance.
System& System::Instance() {
  static System system;
  return system;
}

// nextToken_ is not rewound, so token values keep advancing across resets; tokens still open are
// forgotten, and closing one later records a violation.
void System::Reset() {
  common::MutexLock lock(mutex_);
  exits_.clear();
  lookups_.clear();
  adjustments_.clear();
  tokenRights_.clear();
  openTokens_.clear();
  violations_.clear();
  failNextExit_ = false;
  exitError_ = 0;
}

// A one-shot setting: only the next RequestExit fails, and that call clears the flag.
void System::FailNextExit(DWORD lastError) {
  common::MutexLock lock(mutex_);
  failNextExit_ = true;
  exitError_ = lastError;
}

// The accessors return copies taken under the lock, so a test can inspect them while other threads
// keep recording.
std::vector<ExitRequest> System::ExitRequests() const {
  common::MutexLock lock(mutex_);
  return exits_;
}

std::vector<std::string> System::PrivilegeLookups() const {
  common::MutexLock lock(mutex_);
  return lookups_;
}

std::vector<TokenAdjustment> System::TokenAdjustments() const {
  common::MutexLock lock(mutex_);
  return adjustments_;
}

std::vector<DWORD> System::TokenOpenRights() const {
  common::MutexLock lock(mutex_);
  return tokenRights_;
}

size_t System::OpenTokens() const {
  common::MutexLock lock(mutex_);
  return openTokens_.size();
}

std::vector<std::string> System::Violations() const {
  common::MutexLock lock(mutex_);
  return violations_;
}

// Returns true at once if count requests are already logged; otherwise the predicate is rechecked
// each time RequestExit notifies exitsChanged_.
bool System::WaitForExitRequests(size_t count, unsigned timeoutMilliseconds) const {
  common::MutexLock lock(mutex_);
  // The analysis cannot tell that WaitUntil calls done with the lock held.
  return common::WaitUntil(mutex_, exitsChanged_, timeoutMilliseconds,
                           [&]()
                               MERLOX_NO_THREAD_SAFETY_ANALYSIS { return exits_.size() >= count; });
}

// The request is logged and waiters are woken before the failure check, so even a failed call
// shows up in ExitRequests.
BOOL System::RequestExit(UINT flags, DWORD reason) {
  common::MutexLock lock(mutex_);
  exits_.push_back({flags, reason});
  exitsChanged_.NotifyAll();
  if (failNextExit_) {
    failNextExit_ = false;
    SetLastError(exitError_);
    return FALSE;
  }
  return TRUE;
}

// A non-null systemName is only noted as a violation and the lookup still proceeds; a null name is
// logged as "" and fails with 1313. *luid is written only on success.
BOOL System::LookupPrivilege(LPCSTR systemName, LPCSTR name, PLUID luid) {
  common::MutexLock lock(mutex_);
  if (systemName != nullptr) violations_.push_back("privilege looked up on another system");
  lookups_.push_back(name ? name : "");
  for (DWORD i = 0; i < sizeof(kPrivileges) / sizeof(kPrivileges[0]); ++i) {
    if (name && std::strcmp(name, kPrivileges[i]) == 0) {
      luid->LowPart = kFirstPrivilegeLuid + i;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  SetLastError(1313);  // ERROR_NO_SUCH_PRIVILEGE
  return FALSE;
}

// A process other than the -1 pseudo-handle is noted as a violation but still gets a token; every
// requested access mask is logged in order.
BOOL System::OpenToken(HANDLE process, DWORD access, PHANDLE token) {
  common::MutexLock lock(mutex_);
  if (process != reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1))) {
    violations_.push_back("token opened for a process other than the current one");
  }
  tokenRights_.push_back(access);
  // The next value in the range that no open token has: after a wrap, a value
  // still open is never handed out twice.
  uintptr_t value = 0;
  // Each slot is tried at most once per call, and nextToken_ keeps counting past wraps: nextToken_
  // = 1,048,576 yields slot 0, kTokenBase, which is skipped while still open. std::find makes each
  // try linear in the number of open tokens.
  for (size_t tries = 0; tries < kTokenSpan / 4; ++tries) {
    const uintptr_t candidate = kTokenBase + 4 * (nextToken_++ % (kTokenSpan / 4));
    if (std::find(openTokens_.begin(), openTokens_.end(), candidate) == openTokens_.end()) {
      value = candidate;
      break;
    }
  }
  // Candidates are never 0 because kTokenBase is nonzero, so 0 here means all 1,048,576 slots are
  // open.
  if (value == 0) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  }
  openTokens_.push_back(value);
  *token = reinterpret_cast<HANDLE>(value);
  return TRUE;
}

// Only handles from OpenToken that are not yet closed are accepted. Only the first privilege entry
// is read; previousState is never written, and *returnLength is set to 0.
BOOL System::AdjustToken(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState,
                         DWORD bufferLength, PTOKEN_PRIVILEGES previousState, PDWORD returnLength) {
  common::MutexLock lock(mutex_);
  const auto value = reinterpret_cast<uintptr_t>(token);
  if (std::find(openTokens_.begin(), openTokens_.end(), value) == openTokens_.end()) {
    violations_.push_back("privileges adjusted on a token that is not open");
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  TokenAdjustment adjustment;
  adjustment.disableAll = disableAll != FALSE;
  adjustment.bufferLength = bufferLength;
  adjustment.wantsPreviousState = previousState != nullptr;
  adjustment.givesReturnLength = returnLength != nullptr;
  if (newState != nullptr) {
    adjustment.privilegeCount = newState->PrivilegeCount;
    adjustment.attributes = newState->Privileges[0].Attributes;
    // index is unsigned, so a LowPart below kFirstPrivilegeLuid wraps to a huge value and fails
    // the bound test, leaving privilege empty.
    const DWORD index = newState->Privileges[0].Luid.LowPart - kFirstPrivilegeLuid;
    if (index < sizeof(kPrivileges) / sizeof(kPrivileges[0])) {
      adjustment.privilege = kPrivileges[index];
    }
  }
  adjustments_.push_back(adjustment);
  if (returnLength != nullptr) *returnLength = 0;
  return TRUE;
}

BOOL System::CloseToken(HANDLE token) {
  common::MutexLock lock(mutex_);
  auto it = std::find(openTokens_.begin(), openTokens_.end(), reinterpret_cast<uintptr_t>(token));
  if (it == openTokens_.end()) {
    violations_.push_back("CloseHandle on a token that is not open");
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Erasing frees the value for reuse by OpenToken; a second close of the same value records a
  // violation.
  openTokens_.erase(it);
  return TRUE;
}

// A pure range test with no lock: it says a value is in the token range, not that it is still
// open.
bool System::IsTokenHandle(HANDLE handle) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  return value >= kTokenBase && value < kTokenBase + kTokenSpan;
}

// Each Sim* function keeps the Win32 signature and forwards to the singleton.
BOOL WINAPI SimExitWindowsEx(UINT uFlags, DWORD dwReason) {
  return System::Instance().RequestExit(uFlags, dwReason);
}

BOOL WINAPI SimLookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid) {
  return System::Instance().LookupPrivilege(lpSystemName, lpName, lpLuid);
}

BOOL WINAPI SimOpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  return System::Instance().OpenToken(ProcessHandle, DesiredAccess, TokenHandle);
}

BOOL WINAPI SimAdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges,
                                     PTOKEN_PRIVILEGES NewState, DWORD BufferLength,
                                     PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
  return System::Instance().AdjustToken(TokenHandle, DisableAllPrivileges, NewState, BufferLength,
                                        PreviousState, ReturnLength);
}

}  // namespace merlox::sim
