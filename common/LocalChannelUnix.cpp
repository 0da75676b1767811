// The local channel on Linux: a Unix stream socket. Every descriptor is made
// close-on-exec, so that a command merloxd runs never holds a client's connection
// open; every wait is a poll() bounded by the deadline, so that Shut (shutdown(),
// which wakes it) or the deadline ends it.
#if !defined(_WIN32)

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

#include "LocalChannel.h"

namespace merlox::common {
namespace {

int RemainingMilliseconds(StreamDeadline deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits until the socket can take `events` (or has ended, which the transfer then
// tells); false at the deadline.
bool Ready(int fd, short events, StreamDeadline deadline) {
  for (;;) {
    pollfd one{fd, events, 0};
    const int ready = poll(&one, 1, RemainingMilliseconds(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

bool Again() { return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK; }

LocalFailure Failed(LocalFailure::Kind kind, const std::string& text) {
  const int error = errno;
  return {kind, static_cast<uint32_t>(error), text + ": " + std::strerror(error)};
}

// The peer's groups as the kernel recorded them at connect(): its own group and its
// supplementary ones. None but its own when they cannot be read: a member is then
// refused what its group would allow, never granted what it would not.
std::vector<gid_t> PeerGroups(int fd, gid_t own) {
  std::vector<gid_t> groups{own};
  std::vector<gid_t> more(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto size = static_cast<socklen_t>(more.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, more.data(), &size) == 0) {
      groups.insert(groups.end(), more.begin(),
                    more.begin() + static_cast<std::ptrdiff_t>(size / sizeof(gid_t)));
      return groups;
    }
    if (errno != ERANGE) break;
    more.resize(size / sizeof(gid_t) + 1);
  }
  return groups;
}

class SocketStream : public LocalStream {
 public:
  // serverEnd: a listener's, whose Peer is the client.
  SocketStream(int fd, bool serverEnd) : fd_(fd), serverEnd_(serverEnd) {}
  ~SocketStream() override { close(fd_); }

  size_t ReadSome(uint8_t* data, size_t size, StreamDeadline deadline) override {
    while (Ready(fd_, POLLIN, deadline)) {
      const ssize_t got = recv(fd_, data, size, MSG_DONTWAIT);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0 || !Again()) break;
    }
    return 0;
  }

  bool WriteAll(const uint8_t* data, size_t size, StreamDeadline deadline) override {
    while (size > 0) {
      if (!Ready(fd_, POLLOUT, deadline)) return false;
      const ssize_t sent = send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && Again()) continue;
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<size_t>(sent);
    }
    return true;
  }

  void Shut() override { shutdown(fd_, SHUT_RDWR); }

  // As the kernel recorded it at connect().
  LocalPeer Peer() const override {
    if (!serverEnd_) return {};
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return {};
    LocalPeer peer{std::to_string(credentials.uid),
                   credentials.uid == 0 || credentials.uid == geteuid()};
    for (const gid_t group : PeerGroups(fd_, credentials.gid)) {
      peer.groups.push_back(std::to_string(group));
    }
    return peer;
  }

 private:
  const int fd_;
  const bool serverEnd_;
};

class SocketListener : public LocalListener {
 public:
  SocketListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~SocketListener() override {
    unlink(path_.c_str());
    close(fd_);
  }

  std::unique_ptr<LocalStream> Accept() override {
    while (!stopped_.load()) {
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        if (!stopped_.load()) return std::make_unique<SocketStream>(client, true);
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
  const int fd_;
  const std::string path_;
  std::atomic<bool> stopped_{false};
};

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::unique_ptr<LocalListener> ListenLocal(const std::string& address, const LocalAccess& access,
                                           LocalFailure* failure) {
  sockaddr_un socketAddress;
  if (!FillAddress(address, &socketAddress)) {
    *failure = {LocalFailure::Kind::kBadAddress, 0, address + " is too long for a socket"};
    return nullptr;
  }
  unlink(address.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failure = Failed(LocalFailure::Kind::kSystem, address + " cannot be made");
    return nullptr;
  }
  // Nobody can connect before listen(), so the file's access is settled in between:
  // the owner and the file's group, given to `access.group` when there is one. No
  // umask is changed, which would change it for the process's other threads too.
  std::string step = "cannot be made";
  bool ready =
      bind(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof(socketAddress)) == 0 &&
      chmod(address.c_str(), 0660) == 0;
  if (ready && access.group >= 0 &&
      chown(address.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(access.group)) != 0) {
    step = "cannot be given to group " + std::to_string(access.group);
    ready = false;
  }
  if (!ready || listen(fd, 64) != 0) {
    *failure = Failed(LocalFailure::Kind::kSystem, address + " " + step);
    close(fd);
    return nullptr;
  }
  *failure = {};
  return std::make_unique<SocketListener>(fd, address);
}

std::unique_ptr<LocalStream> ConnectLocal(const std::string& address, StreamDeadline,
                                          LocalFailure* failure) {
  sockaddr_un socketAddress;
  if (!FillAddress(address, &socketAddress)) {
    *failure = {LocalFailure::Kind::kBadAddress, 0, address + " is too long for a socket"};
    return nullptr;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failure = Failed(LocalFailure::Kind::kSystem, "no socket for " + address);
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof(socketAddress)) != 0) {
    *failure = Failed(LocalFailure::Kind::kNobodyServes, "nobody answers on " + address);
    close(fd);
    return nullptr;
  }
  *failure = {};
  return std::make_unique<SocketStream>(fd, false);
}

std::string OwnAccount() { return std::to_string(geteuid()); }

std::string AccountId(const std::string& name, AccountKind kind) {
  std::vector<char> buffer(16384);
  if (kind == AccountKind::kUser) {
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
      return "";
    }
    return std::to_string(found->pw_uid);
  }
  group entry{};
  group* found = nullptr;
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return "";
  }
  return std::to_string(found->gr_gid);
}

}  // namespace merlox::common

#endif
