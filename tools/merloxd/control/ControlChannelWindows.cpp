// Windows's control channel: the named pipe
// \\.\pipe\ProtectedPrefix\Administrators\merloxd, which Windows lets only
// administrators make, so that no other program can take it while the guard is down;
// and \\.\pipe\merloxd, the name of earlier versions, for their clients
// (common/LocalChannel.h). Each name's first instance is made with
// FILE_FLAG_FIRST_PIPE_INSTANCE, so that the guard never shares it with a second guard
// or with a program that made it first; the access list lets nobody but SYSTEM and
// the administrators make further instances, and the heartbeat group's members connect.
#if defined(_WIN32)

#include "control/ControlChannel.h"

#include <windows.h>

#include <algorithm>

#include "merloxd_client.h"

namespace merloxd {
namespace {

constexpr uint32_t kBufferBytes = 4096;
// How long a pipe whose instances are all busy is waited for, to tell who serves it.
constexpr unsigned long long kProbeMilliseconds = 1000;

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
  // This name exactly: a program holding the earlier name must not pass for this one.
  const int code = merloxd_open_named_(&probe, merloxd_now_() + kProbeMilliseconds, 0);
  *why = probe.error;
  merloxd_disconnect_(&probe);
  if (code == MERLOXD_OK) return Holder::kGuard;
  return code == MERLOXD_NOT_THE_GUARD ? Holder::kOther : Holder::kNobody;
}

}  // namespace

std::string DefaultControlAddress(const std::string&) { return MERLOXD_PIPE; }

std::string EarlierControlAddress(const std::string&) { return MERLOXD_SHARED_PIPE; }

std::unique_ptr<ControlListener> ListenForControl(const std::string& address,
                                                  const std::string& heartbeatGroup,
                                                  std::string* problem, ControlRefusal* refusal) {
  using merlox::common::LocalFailure;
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
    groupSid = merlox::common::SidOfAccount(heartbeatGroup);
    if (groupSid.empty()) {
      *problem = "[control] heartbeat_group: there is no local group named " + heartbeatGroup;
      refused = ControlRefusal::kMisconfigured;
      return nullptr;
    }
  }
  // The guard's own account may do everything too: it is SYSTEM for the service, and
  // the administrator or developer who runs merloxd run in a console.
  const std::string own = merlox::common::OwnAccount();
  merlox::common::LocalAccess access;
  access.sddl = ControlPipeSddl(groupSid, own == "S-1-5-18" ? "" : own);
  access.bufferBytes = kBufferBytes;
  LocalFailure failure;
  auto listener = merlox::common::ListenLocal(address, access, &failure);
  if (!listener) {
    // Not a guard that answers: a program that holds the name without serving it,
    // or a guard that is just going away. Either way the name is to be taken again
    // later.
    *problem =
        failure.kind == LocalFailure::Kind::kTaken
            ? "another program holds " + address + " (error " + std::to_string(failure.error) + ")"
            : "the control pipe " + failure.text;
    return nullptr;
  }
  refused = ControlRefusal::kNone;
  return std::make_unique<LocalControlListener>(std::move(listener));
}

std::string ControlPipeSddl(const std::string& heartbeatGroupSid, const std::string& extraFullSid) {
  // Protected (P): nothing is inherited from elsewhere. GA for the administrators.
  // The heartbeat group gets what a client needs to read and write messages,
  // FILE_GENERIC_READ | FILE_WRITE_DATA (0x12008b), and no more: generic write would
  // carry FILE_CREATE_PIPE_INSTANCE (the pipe's FILE_APPEND_DATA), with which a
  // member could serve instances of the guard's pipe itself and take other
  // applications' heartbeats and administrators' connections.
  std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
  if (!extraFullSid.empty()) sddl += "(A;;GA;;;" + extraFullSid + ")";
  if (!heartbeatGroupSid.empty()) sddl += "(A;;0x12008b;;;" + heartbeatGroupSid + ")";
  return sddl;
}

}  // namespace merloxd

#endif
