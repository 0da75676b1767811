// The host's control channel: a Unix stream socket. Its file is open to the owner
// and the group only; the kernel tells who each client is (SO_PEERCRED). A socket file left behind
// by a guard that died is replaced; one that a running guard answers on is not.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/ControlChannel.h"

namespace merloxd {
namespace {

int RemainingMilliseconds(ControlDeadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits until the socket can take `events` (or has ended, which the transfer then
// tells); false at the deadline.
bool Ready(int fd, short events, ControlDeadline deadline) {
  for (;;) {
    pollfd one{fd, events, 0};
    const int ready = poll(&one, 1, RemainingMilliseconds(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

bool Again() { return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK; }

// Who connected, as the kernel recorded it at connect(). Root and the user the guard
// runs as (the socket's owner) are administrators; anyone else the socket's mode let
// in is a member of [control] heartbeat_group, who sends heartbeats and reads.
ControlPeer PeerOf(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return {};
  const bool administrator = credentials.uid == 0 || credentials.uid == geteuid();
  return {std::to_string(credentials.uid),
          administrator ? ControlAccess::kFull : ControlAccess::kHeartbeats};
}

class SocketConnection : public ControlConnection {
 public:
  explicit SocketConnection(int fd) : fd_(fd), peer_(PeerOf(fd)) {}
  ~SocketConnection() override { close(fd_); }

  size_t Read(char* data, size_t size, ControlDeadline deadline) override {
    while (Ready(fd_, POLLIN, deadline)) {
      const ssize_t got = recv(fd_, data, size, MSG_DONTWAIT);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0 || !Again()) break;
    }
    return 0;
  }

  bool Write(const std::string& text, ControlDeadline deadline) override {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
      if (!Ready(fd_, POLLOUT, deadline)) return false;
      const ssize_t sent = send(fd_, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && Again()) continue;
      if (sent <= 0) return false;
      data += sent;
      left -= static_cast<size_t>(sent);
    }
    return true;
  }

  void Shut() override { shutdown(fd_, SHUT_RDWR); }
  ControlPeer peer() const override { return peer_; }

 private:
  int fd_;
  ControlPeer peer_;
};

class SocketListener : public ControlListener {
 public:
  SocketListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~SocketListener() override {
    unlink(path_.c_str());
    close(fd_);
  }

  std::unique_ptr<ControlConnection> Accept() override {
    while (!stopped_.load()) {
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        if (!stopped_.load()) return std::make_unique<SocketConnection>(client);
        close(client);
        break;
      }
      if (errno != EINTR && errno != ECONNABORTED) break;
    }
    return nullptr;
  }

  void Stop() override {
    stopped_.store(true);
    shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::string path_;
  std::atomic<bool> stopped_{false};
};

// Whether a guard answers on the socket file.
bool Answers(const sockaddr_un& address) {
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool answers =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(probe);
  return answers;
}

}  // namespace

std::string DefaultControlAddress(const std::string& stateDir) {
  return stateDir + "/control.sock";
}

std::unique_ptr<ControlListener> ListenForControl(const std::string& address,
                                                  const std::string& heartbeatGroup,
                                                  std::string* problem, ControlRefusal* refusal) {
  ControlRefusal ignored;
  ControlRefusal& why = refusal != nullptr ? *refusal : ignored;
  why = ControlRefusal::kMisconfigured;
  gid_t groupId = static_cast<gid_t>(-1);
  if (!heartbeatGroup.empty()) {
    const struct group* found = getgrnam(heartbeatGroup.c_str());
    if (found == nullptr) {
      *problem = "[control] heartbeat_group: there is no group named " + heartbeatGroup;
      return nullptr;
    }
    groupId = found->gr_gid;
  }
  sockaddr_un socketAddress;
  std::memset(&socketAddress, 0, sizeof(socketAddress));
  socketAddress.sun_family = AF_UNIX;
  if (address.size() >= sizeof(socketAddress.sun_path)) {
    *problem = "the control socket's path " + address + " is too long for a socket";
    return nullptr;
  }
  std::memcpy(socketAddress.sun_path, address.c_str(), address.size() + 1);
  if (Answers(socketAddress)) {
    *problem = "another merloxd already listens on " + address;
    why = ControlRefusal::kAnotherGuard;
    return nullptr;
  }
  why = ControlRefusal::kUnavailable;
  unlink(address.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Made with no access for others from the start, not narrowed afterwards.
  const mode_t previous = umask(007);
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&socketAddress),
                                     sizeof(socketAddress)) == 0;
  umask(previous);
  // The group's members may connect: the socket is the group's, which may write.
  if (bound && groupId != static_cast<gid_t>(-1) && chown(address.c_str(), -1, groupId) != 0) {
    *problem = "the control socket " + address + " cannot be given to group " + heartbeatGroup +
               ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  if (!bound || listen(fd, 16) != 0) {
    *problem = "the control socket " + address + " cannot be made: " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  why = ControlRefusal::kNone;
  return std::make_unique<SocketListener>(fd, address);
}

}  // namespace merloxd
