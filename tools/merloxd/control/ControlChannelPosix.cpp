// The host's control channel: a Unix stream socket (common/LocalChannel.h). Its file
// is open to the owner and the group only, the heartbeat group's when there is one;
// the kernel tells who each client is. A socket file left behind by a guard that
// died is replaced; one that a running guard answers on is not.
#if !defined(_WIN32)

#include "control/ControlChannel.h"

#include <grp.h>

namespace merloxd {

std::string DefaultControlAddress(const std::string& stateDir) {
  return stateDir + "/control.sock";
}

std::string EarlierControlAddress(const std::string&) { return ""; }

std::unique_ptr<ControlListener> ListenForControl(const std::string& address,
                                                  const std::string& heartbeatGroup,
                                                  std::string* problem, ControlRefusal* refusal) {
  using merlox::common::LocalFailure;
  ControlRefusal ignored;
  ControlRefusal& why = refusal != nullptr ? *refusal : ignored;
  why = ControlRefusal::kMisconfigured;
  merlox::common::LocalAccess access;
  if (!heartbeatGroup.empty()) {
    const struct group* found = getgrnam(heartbeatGroup.c_str());
    if (found == nullptr) {
      *problem = "[control] heartbeat_group: there is no group named " + heartbeatGroup;
      return nullptr;
    }
    access.group = static_cast<long>(found->gr_gid);
  }
  LocalFailure failure;
  if (merlox::common::ConnectLocal(address, {}, &failure)) {
    *problem = "another merloxd already listens on " + address;
    why = ControlRefusal::kAnotherGuard;
    return nullptr;
  }
  if (failure.kind == LocalFailure::Kind::kBadAddress) {
    *problem = "the control socket's path " + address + " is too long for a socket";
    return nullptr;
  }
  why = ControlRefusal::kUnavailable;
  auto listener = merlox::common::ListenLocal(address, access, &failure);
  if (!listener) {
    *problem = "the control socket " + failure.text;
    return nullptr;
  }
  why = ControlRefusal::kNone;
  return std::make_unique<LocalControlListener>(std::move(listener));
}

}  // namespace merloxd

#endif
