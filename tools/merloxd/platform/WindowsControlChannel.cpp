// Windows's control channel: the named pipe \\.\pipe\merloxd. The first instance is
// made with FILE_FLAG_FIRST_PIPE_INSTANCE, so that the guard never shares the name
// with a second guard or with a program that made it first; the access list lets
// nobody but SYSTEM and the administrators make further instances. A new instance is made as soon
// as a client takes one, so a client never finds the name missing between two accepts. All
// transfers are overlapped, so that Stop and Shut can end a wait from another thread.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "merloxd_client.h"
#include "platform/ControlChannel.h"
#include "windows/WindowsSecurity.h"

namespace merloxd {
namespace {

constexpr DWORD kBufferBytes = 4096;
// How long a pipe whose instances are all busy is waited for, to tell who serves it.
constexpr unsigned long long kProbeMilliseconds = 1000;

// An event that the handle owner closes.
class Event {
 public:
  Event() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

DWORD RemainingMilliseconds(ControlDeadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  return static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, INFINITE - 1));
}

// Waits for an overlapped transfer on `pipe`, for `shut`, or `patience` milliseconds;
// false when shut, out of time, or when the transfer failed. A transfer given up is
// cancelled and waited for, so that its OVERLAPPED is free again before it goes out
// of scope.
bool Complete(HANDLE pipe, OVERLAPPED& overlapped, HANDLE shut, DWORD* done,
              DWORD patience = INFINITE) {
  const HANDLE events[2] = {overlapped.hEvent, shut};
  const DWORD woke = WaitForMultipleObjects(2, events, FALSE, patience);
  if (woke != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    GetOverlappedResult(pipe, &overlapped, done, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, done, FALSE) != FALSE;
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

HANDLE MakeInstance(const std::string& name, bool first, PipeSecurity& security) {
  const DWORD flags = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                      static_cast<DWORD>(first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return CreateNamedPipeA(
      name.c_str(), flags,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0, security.attributes());
}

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

// The account this process runs as.
std::string OwnSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  const std::string sid = UserOf(token);
  CloseHandle(token);
  return sid;
}

// Who the client at the other end is, and what it may do: everything for an
// administrator, SYSTEM or the guard's own account; heartbeats and the status for
// anyone else the pipe's access list let in.
ControlPeer PeerOf(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return {};
  HANDLE token = nullptr;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  RevertToSelf();
  if (!opened) return {};
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(administrators);
  BOOL member = FALSE;
  const bool administrator =
      CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) &&
      CheckTokenMembership(token, administrators, &member) && member;
  const std::string user = UserOf(token);
  CloseHandle(token);
  const bool full = administrator || user == "S-1-5-18" || (!user.empty() && user == OwnSid());
  return {user, full ? ControlAccess::kFull : ControlAccess::kHeartbeats};
}

class PipeConnection : public ControlConnection {
 public:
  explicit PipeConnection(HANDLE pipe) : pipe_(pipe), peer_(PeerOf(pipe)) {}
  ~PipeConnection() override {
    DisconnectNamedPipe(pipe_);
    CloseHandle(pipe_);
  }

  size_t Read(char* data, size_t size, ControlDeadline deadline) override {
    OVERLAPPED overlapped{};
    overlapped.hEvent = io_.get();
    ResetEvent(io_.get());
    DWORD done = 0;
    if (!ReadFile(pipe_, data, static_cast<DWORD>(size), nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
      return 0;
    }
    return Complete(pipe_, overlapped, shut_.get(), &done, RemainingMilliseconds(deadline)) ? done
                                                                                            : 0;
  }

  bool Write(const std::string& text, ControlDeadline deadline) override {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = io_.get();
      ResetEvent(io_.get());
      DWORD done = 0;
      if (!WriteFile(pipe_, data, static_cast<DWORD>(left), nullptr, &overlapped) &&
          GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
      if (!Complete(pipe_, overlapped, shut_.get(), &done, RemainingMilliseconds(deadline)) ||
          done == 0) {
        return false;
      }
      data += done;
      left -= done;
    }
    return true;
  }

  // The pipe is disconnected here, not when the connection is destroyed after its
  // thread is reaped: a client whose connection the guard closed for idling must see
  // it closed at its next request, and connect again, rather than wait for an answer.
  void Shut() override {
    SetEvent(shut_.get());
    DisconnectNamedPipe(pipe_);
  }
  ControlPeer peer() const override { return peer_; }

 private:
  HANDLE pipe_;
  ControlPeer peer_;
  Event io_;
  Event shut_;
};

class PipeListener : public ControlListener {
 public:
  PipeListener(std::string name, std::unique_ptr<PipeSecurity> security, HANDLE first)
      : name_(std::move(name)), security_(std::move(security)), waiting_(first) {}
  ~PipeListener() override {
    if (waiting_ != INVALID_HANDLE_VALUE) CloseHandle(waiting_);
  }

  std::unique_ptr<ControlConnection> Accept() override {
    while (!stopped_.load()) {
      if (waiting_ == INVALID_HANDLE_VALUE) {
        // No instance could be made after the last client (out of resources): try
        // again now and then rather than give up the channel for good.
        waiting_ = MakeInstance(name_, false, *security_);
        if (waiting_ == INVALID_HANDLE_VALUE) {
          WaitForSingleObject(stop_.get(), 1000);
          continue;
        }
      }
      if (Connect(waiting_)) {
        const HANDLE connected = waiting_;
        waiting_ = MakeInstance(name_, false, *security_);
        return std::make_unique<PipeConnection>(connected);
      }
      if (stopped_.load()) break;
      // A client that came and went before it was taken: the instance is reused.
      DisconnectNamedPipe(waiting_);
    }
    return nullptr;
  }

  void Stop() override {
    stopped_.store(true);
    SetEvent(stop_.get());
  }

 private:
  bool Connect(HANDLE pipe) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = io_.get();
    ResetEvent(io_.get());
    if (ConnectNamedPipe(pipe, &overlapped)) return true;
    switch (GetLastError()) {
      case ERROR_PIPE_CONNECTED:
        return true;
      case ERROR_IO_PENDING: {
        DWORD ignored = 0;
        return Complete(pipe, overlapped, stop_.get(), &ignored);
      }
      default:
        // Nothing to wait for: do not spin on a pipe that keeps failing.
        WaitForSingleObject(stop_.get(), 100);
        return false;
    }
  }

  std::string name_;
  std::unique_ptr<PipeSecurity> security_;
  HANDLE waiting_;  // the instance the next client takes
  Event io_;
  Event stop_;
  std::atomic<bool> stopped_{false};
};

// Who answers on the pipe now. FILE_FLAG_FIRST_PIPE_INSTANCE alone does not tell
// a second guard, which must not run, from a program that took the name while the
// guard was down, which must not keep the guard from guarding: the client's own check
// of the server does (merloxd_client.h), with a short wait for a busy pipe.
enum class Holder { kNobody, kGuard, kOther };

Holder WhoAnswers(const std::string& address, std::string* why) {
  merloxd_client probe{};
  probe.pipe = INVALID_HANDLE_VALUE;
  if (address.size() > MERLOXD_LONGEST_ADDRESS) return Holder::kNobody;
  std::copy(address.begin(), address.end(), probe.address);
  probe.address[address.size()] = '\0';
  const int code = merloxd_open_(&probe, merloxd_now_() + kProbeMilliseconds);
  *why = probe.error;
  merloxd_disconnect_(&probe);
  if (code == MERLOXD_OK) return Holder::kGuard;
  return code == MERLOXD_NOT_THE_GUARD ? Holder::kOther : Holder::kNobody;
}

}  // namespace

std::string DefaultControlAddress(const std::string&) { return "\\\\.\\pipe\\merloxd"; }

std::unique_ptr<ControlListener> ListenForControl(const std::string& address,
                                                  const std::string& heartbeatGroup,
                                                  std::string* problem, ControlRefusal* refusal) {
  ControlRefusal ignored;
  ControlRefusal& refused = refusal != nullptr ? *refusal : ignored;
  std::string why;
  refused = ControlRefusal::kUnavailable;
  switch (WhoAnswers(address, &why)) {
    case Holder::kGuard:
      *problem = "another merloxd already listens on " + address;
      refused = ControlRefusal::kAnotherGuard;
      return nullptr;
    case Holder::kOther:
      *problem = "another program holds " + address + " (" + why + ")";
      return nullptr;
    case Holder::kNobody:
      break;
  }
  std::string groupSid;
  if (!heartbeatGroup.empty()) {
    groupSid = SidOfAccount(heartbeatGroup);
    if (groupSid.empty()) {
      *problem = "[control] heartbeat_group: there is no local group named " + heartbeatGroup;
      refused = ControlRefusal::kMisconfigured;
      return nullptr;
    }
  }
  // The guard's own account may do everything too: it is SYSTEM for the service, and
  // the administrator or developer who runs merloxd run in a console.
  const std::string own = OwnSid();
  auto security =
      std::make_unique<PipeSecurity>(ControlPipeSddl(groupSid, own == "S-1-5-18" ? "" : own));
  if (!security->valid()) {
    *problem = "the control pipe's access list cannot be made (error " +
               std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  const HANDLE first = MakeInstance(address, true, *security);
  if (first == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Not a guard that answers: a program that holds the name without serving it,
    // or a guard that is just going away. Either way the name is to be taken again
    // later.
    *problem = error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY
                   ? "another program holds " + address + " (error " + std::to_string(error) + ")"
                   : "the control pipe " + address + " cannot be made (error " +
                         std::to_string(error) + ")";
    return nullptr;
  }
  refused = ControlRefusal::kNone;
  return std::make_unique<PipeListener>(address, std::move(security), first);
}

}  // namespace merloxd
