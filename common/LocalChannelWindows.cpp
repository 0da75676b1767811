// The local channel on Windows: a named pipe in byte mode, local clients only, with
// overlapped I/O, so that Stop and Shut (an event) or the deadline can end an
// Accept, a read or a write that another thread waits in. The first instance is
// made with FILE_FLAG_FIRST_PIPE_INSTANCE, so that a name another process holds is
// refused; a new instance waits for the next client as soon as one is taken, so a
// client never finds the name missing between two accepts. No handle is inheritable.
#if defined(_WIN32)

#include <windows.h>
// after windows.h
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "LocalChannel.h"

namespace merlox::common {
namespace {

// A transfer moves at most this much at once; WriteAll and ReadAll go on from there.
constexpr DWORD kChunkBytes = 64 * 1024;
// An Accept that cannot make the next instance (out of resources) tries again after
// this long, rather than give up the channel for good or spin.
constexpr DWORD kRetryMilliseconds = 100;

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() { Reset(nullptr); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE handle) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }
  HANDLE Release() {
    const HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HANDLE handle_;
};

HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

DWORD RemainingMilliseconds(StreamDeadline deadline) {
  if (deadline == kNoDeadline) return INFINITE;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  return static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, INFINITE - 1));
}

// Waits for an overlapped operation, for `stop`, or until the deadline. One given up
// is cancelled and waited for, so that its OVERLAPPED is free before it goes out of
// scope; what it moved before the cancel took is still reported, never lost.
bool Finish(HANDLE file, OVERLAPPED* overlapped, HANDLE stop, StreamDeadline deadline,
            DWORD* done) {
  const HANDLE waits[2] = {overlapped->hEvent, stop};
  if (WaitForMultipleObjects(2, waits, FALSE, RemainingMilliseconds(deadline)) != WAIT_OBJECT_0) {
    CancelIoEx(file, overlapped);
  }
  return GetOverlappedResult(file, overlapped, done, TRUE) != 0;
}

std::string ErrorText(DWORD error) { return "error " + std::to_string(error); }

// The SID of the account a token stands for, in SDDL form; "" when unknown.
std::string UserOf(HANDLE token) {
  alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD length = 0;
  if (!GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &length)) return "";
  char* text = nullptr;
  if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return "";
  std::string sid(text);
  LocalFree(text);
  return sid;
}

// The SIDs of the groups a token's account acts as a member of, in SDDL form: the
// enabled ones only, never those kept for deny-only checks.
std::vector<std::string> GroupsOf(HANDLE token) {
  std::vector<std::string> groups;
  DWORD length = 0;
  GetTokenInformation(token, TokenGroups, nullptr, 0, &length);
  if (length == 0) return groups;
  std::vector<unsigned char> buffer(length);
  if (!GetTokenInformation(token, TokenGroups, buffer.data(), length, &length)) return groups;
  const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& group = list->Groups[i];
    if ((group.Attributes & SE_GROUP_ENABLED) == 0 ||
        (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0) {
      continue;
    }
    char* text = nullptr;
    if (!ConvertSidToStringSidA(group.Sid, &text)) continue;
    groups.emplace_back(text);
    LocalFree(text);
  }
  return groups;
}

bool IsAdministrator(HANDLE token) {
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(administrators);
  BOOL member = FALSE;
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) &&
         CheckTokenMembership(token, administrators, &member) && member;
}

constexpr const char* kSystemSid = "S-1-5-18";

class PipeStream : public LocalStream {
 public:
  // serverEnd: a listener's, which Shut disconnects so that the client sees the
  // stream end at once, not when the stream is destroyed after its thread is reaped.
  PipeStream(HANDLE pipe, bool serverEnd)
      : pipe_(pipe),
        serverEnd_(serverEnd),
        shut_(NewEvent()),
        read_(NewEvent()),
        write_(NewEvent()) {}
  ~PipeStream() override { Disconnect(); }

  bool ready() const { return shut_.valid() && read_.valid() && write_.valid(); }

  size_t ReadSome(uint8_t* data, size_t size, StreamDeadline deadline) override {
    DWORD done = 0;
    if (!Transfer(false, data, size, deadline, &done)) return 0;
    return done;
  }

  bool WriteAll(const uint8_t* data, size_t size, StreamDeadline deadline) override {
    while (size > 0) {
      DWORD done = 0;
      if (!Transfer(true, const_cast<uint8_t*>(data), size, deadline, &done)) return false;
      data += done;
      size -= done;
    }
    return true;
  }

  void Shut() override {
    SetEvent(shut_.get());
    Disconnect();
  }

  LocalPeer Peer() const override {
    if (!serverEnd_ || !ImpersonateNamedPipeClient(pipe_.get())) return {};
    HANDLE token = nullptr;
    const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    RevertToSelf();
    if (!opened) return {};
    Handle owned(token);
    const std::string user = UserOf(token);
    const bool full =
        IsAdministrator(token) || user == kSystemSid || (!user.empty() && user == OwnAccount());
    return {user, full, GroupsOf(token)};
  }

 private:
  // One read or write of up to a chunk; false, with nothing moved, when shut, out of
  // time, or when the other end has gone. A pipe moves no empty blocks: nothing
  // moved means the other end is gone.
  bool Transfer(bool write, uint8_t* data, size_t size, StreamDeadline deadline, DWORD* done) {
    if (Signalled(shut_.get())) return false;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = write ? write_.get() : read_.get();
    ResetEvent(overlapped.hEvent);
    const auto chunk = static_cast<DWORD>(std::min<size_t>(size, kChunkBytes));
    const BOOL started = write ? WriteFile(pipe_.get(), data, chunk, nullptr, &overlapped)
                               : ReadFile(pipe_.get(), data, chunk, nullptr, &overlapped);
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    return Finish(pipe_.get(), &overlapped, shut_.get(), deadline, done) && *done != 0;
  }

  void Disconnect() {
    if (serverEnd_ && !disconnected_.exchange(true)) DisconnectNamedPipe(pipe_.get());
  }

  Handle pipe_;
  const bool serverEnd_;
  std::atomic<bool> disconnected_{false};
  Handle shut_;
  Handle read_;  // one event per direction: a read and a write may overlap
  Handle write_;
};

std::unique_ptr<LocalStream> MakeStream(HANDLE pipe, bool serverEnd) {
  auto stream = std::make_unique<PipeStream>(pipe, serverEnd);
  if (!stream->ready()) return nullptr;
  return stream;
}

// Every instance of the pipe gets the same access list.
class PipeSecurity {
 public:
  explicit PipeSecurity(const std::string& sddl) {
    ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                         &descriptor_, nullptr);
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~PipeSecurity() { LocalFree(descriptor_); }
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;
  bool valid() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

HANDLE MakeInstance(const std::string& name, bool first, DWORD bufferBytes,
                    PipeSecurity& security) {
  const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                         static_cast<DWORD>(first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return CreateNamedPipeA(
      name.c_str(), openMode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, bufferBytes, bufferBytes, 0, security.attributes());
}

class PipeListener : public LocalListener {
 public:
  PipeListener(std::string name, DWORD bufferBytes, std::unique_ptr<PipeSecurity> security,
               HANDLE first)
      : name_(std::move(name)),
        bufferBytes_(bufferBytes),
        security_(std::move(security)),
        waiting_(first),
        stop_(NewEvent()),
        connected_(NewEvent()) {}

  bool ready() const { return stop_.valid() && connected_.valid(); }

  std::unique_ptr<LocalStream> Accept() override {
    while (!stopped_.load()) {
      if (!waiting_.valid()) {
        waiting_.Reset(MakeInstance(name_, false, bufferBytes_, *security_));
        if (!waiting_.valid()) WaitForSingleObject(stop_.get(), kRetryMilliseconds);
        continue;
      }
      if (!Connect()) continue;
      if (stopped_.load()) break;
      auto stream = MakeStream(waiting_.Release(), true);
      waiting_.Reset(MakeInstance(name_, false, bufferBytes_, *security_));
      if (stream) return stream;
    }
    return nullptr;
  }

  void Stop() override {
    stopped_.store(true);
    SetEvent(stop_.get());
  }

 private:
  // Whether a client connected to the waiting instance; false after Stop, or when the
  // client left before it was taken (the instance is made ready again).
  bool Connect() {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = connected_.get();
    ResetEvent(connected_.get());
    if (ConnectNamedPipe(waiting_.get(), &overlapped)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;
    DWORD ignored = 0;
    if (error == ERROR_IO_PENDING &&
        Finish(waiting_.get(), &overlapped, stop_.get(), kNoDeadline, &ignored)) {
      return true;
    }
    if (error != ERROR_IO_PENDING && error != ERROR_NO_DATA) {
      // Nothing to wait for: do not spin on a pipe that keeps failing.
      WaitForSingleObject(stop_.get(), kRetryMilliseconds);
    }
    DisconnectNamedPipe(waiting_.get());
    return false;
  }

  const std::string name_;
  const DWORD bufferBytes_;
  const std::unique_ptr<PipeSecurity> security_;
  Handle waiting_;  // the instance the next client takes
  Handle stop_;
  Handle connected_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<LocalListener> ListenLocal(const std::string& address, const LocalAccess& access,
                                           LocalFailure* failure) {
  const std::string sddl = !access.sddl.empty() ? access.sddl
                                                : std::string("D:P(A;;GA;;;SY)(A;;GA;;;BA)") +
                                                      "(A;;GA;;;" + OwnAccount() + ")";
  auto security = std::make_unique<PipeSecurity>(sddl);
  if (!security->valid()) {
    const DWORD error = GetLastError();
    *failure = {LocalFailure::Kind::kSystem, error,
                address + "'s access list cannot be made (" + ErrorText(error) + ")"};
    return nullptr;
  }
  const HANDLE first = MakeInstance(address, true, access.bufferBytes, *security);
  if (first == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const bool taken = error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY;
    *failure = {taken                         ? LocalFailure::Kind::kTaken
                : error == ERROR_INVALID_NAME ? LocalFailure::Kind::kBadAddress
                                              : LocalFailure::Kind::kSystem,
                error,
                address + (taken ? " is held by another process (" : " cannot be made (") +
                    ErrorText(error) + ")"};
    return nullptr;
  }
  auto listener =
      std::make_unique<PipeListener>(address, access.bufferBytes, std::move(security), first);
  if (!listener->ready()) {
    const DWORD error = GetLastError();
    *failure = {LocalFailure::Kind::kSystem, error,
                address + "'s events cannot be made (" + ErrorText(error) + ")"};
    return nullptr;
  }
  *failure = {};
  return listener;
}

std::unique_ptr<LocalStream> ConnectLocal(const std::string& address, StreamDeadline busyDeadline,
                                          LocalFailure* failure) {
  for (;;) {
    // Identification only: the server has no business acting as its client.
    const HANDLE pipe = CreateFileA(
        address.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      auto stream = MakeStream(pipe, false);
      *failure = stream ? LocalFailure{}
                        : LocalFailure{LocalFailure::Kind::kSystem, ERROR_NOT_ENOUGH_MEMORY,
                                       "no events for " + address};
      return stream;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= busyDeadline) {
      const bool nobody = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
      *failure = {nobody                        ? LocalFailure::Kind::kNobodyServes
                  : error == ERROR_INVALID_NAME ? LocalFailure::Kind::kBadAddress
                                                : LocalFailure::Kind::kSystem,
                  error, "nobody answers on " + address + " (" + ErrorText(error) + ")"};
      return nullptr;
    }
    // Never 0, which would be the pipe's default wait.
    WaitNamedPipeA(address.c_str(), std::clamp<DWORD>(RemainingMilliseconds(busyDeadline), 1, 200));
  }
}

std::string OwnAccount() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  Handle owned(token);
  return UserOf(token);
}

namespace {

// The SID of an account by name, in SDDL form, and what kind of account it is.
std::string LookUpAccount(const std::string& name, SID_NAME_USE* use) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidLength = sizeof(sid);
  char domain[256];
  DWORD domainLength = sizeof(domain);
  if (!LookupAccountNameA(nullptr, name.c_str(), sid, &sidLength, domain, &domainLength, use)) {
    return "";
  }
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "";
  std::string result(text);
  LocalFree(text);
  return result;
}

}  // namespace

std::string SidOfAccount(const std::string& name) {
  SID_NAME_USE use;
  return LookUpAccount(name, &use);
}

std::string AccountId(const std::string& name, AccountKind kind) {
  SID_NAME_USE use = SidTypeUnknown;
  const std::string sid = LookUpAccount(name, &use);
  // Well-known accounts (SYSTEM, LOCAL SERVICE) and well-known groups (Users) share
  // one kind: either may be named.
  const bool fits = kind == AccountKind::kUser ? use == SidTypeUser || use == SidTypeWellKnownGroup
                                               : use == SidTypeGroup || use == SidTypeAlias ||
                                                     use == SidTypeWellKnownGroup;
  return fits ? sid : "";
}

}  // namespace merlox::common

#endif
