// The host's simulator channel: a Unix stream socket in a directory of the user's
// own (XDG_RUNTIME_DIR, else /tmp/merloxsim-UID), beside a lock file that the
// running simulator holds, so that a second one of the same name is refused and a
// socket left behind by one that died is replaced.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/SimChannel.h"
#include "platform/Win32.h"

namespace merlox::sim {
namespace {

// Gives "$XDG_RUNTIME_DIR/merloxsim" when that variable is set and not empty, else a per-user
// directory under /tmp: for uid 1000, "/tmp/merloxsim-1000".
std::string Directory() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
    return std::string(runtime) + "/merloxsim";
  }
  return "/tmp/merloxsim-" + std::to_string(getuid());
}

// Owns the connected socket descriptor and closes it when destroyed.
class SocketChannel : public Channel {
 public:
  explicit SocketChannel(int fd) : fd_(fd) {}
  ~SocketChannel() override { close(fd_); }

  // Loops because send may take only part of the block. MSG_NOSIGNAL makes a write to a closed
  // peer fail with false instead of raising SIGPIPE. EINTR is retried; any other error, or a zero
  // count, gives false.
  bool Send(const uint8_t* data, size_t size) override {
    while (size > 0) {
      const ssize_t sent = send(fd_, data, size, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<size_t>(sent);
    }
    return true;
  }

  // A recv of 0 means the peer closed, so this gives false; bytes already read stay in the buffer.
  bool Receive(uint8_t* data, size_t size) override {
    while (size > 0) {
      const ssize_t got = recv(fd_, data, size, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      data += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }

  // Uses shutdown rather than close, so a Send or Receive blocked on this descriptor in another
  // thread returns while the descriptor stays valid until the destructor.
  void Shut() override { shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

class SocketListener : public Listener {
 public:
  SocketListener(int fd, int lock, std::string path) : fd_(fd), lock_(lock), path_(path) {}
  ~SocketListener() override {
    // The path is unlinked while the lock is still held. Otherwise a new simulator could take the
    // lock and bind its own socket, and this unlink would then remove that new socket.
    unlink(path_.c_str());
    close(fd_);
    close(lock_);  // releases the name only after the socket is gone
  }

  // EINTR and ECONNABORTED (a client that left before it was taken) are retried; other errors end
  // the loop with null. A connection accepted just as Stop ran is closed rather than returned.
  std::unique_ptr<Channel> Accept() override {
    while (!stopped_.load()) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client >= 0) {
        if (stopped_.load()) {
          close(client);
          break;
        }
        return std::make_unique<SocketChannel>(client);
      }
      if (errno != EINTR && errno != ECONNABORTED) break;
    }
    return nullptr;
  }

  // The flag is set before the shutdown, so an accept woken by the shutdown finds it set and gives
  // null.
  void Stop() override {
    stopped_.store(true);
    shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  int lock_;
  std::string path_;
  // Set by Stop and read by Accept, which may run on different threads.
  std::atomic<bool> stopped_{false};
};

// Zeroes the whole address first. A path whose length, plus its terminating NUL, does not fit
// sun_path is refused: a path exactly sizeof(sun_path) long gives false.
bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string SimulatorAddress(const std::string& name) { return Directory() + "/" + name + ".sock"; }

// Every failure is mapped to a Win32 code: a bad name or a path too long gives
// ERROR_INVALID_PARAMETER, a failed socket call gives ERROR_NOT_ENOUGH_MEMORY, and any connect
// failure gives ERROR_FILE_NOT_FOUND.
std::unique_ptr<Channel> ConnectToSimulator(const std::string& name, uint32_t* error) {
  sockaddr_un address;
  if (!ValidSimulatorName(name) || !FillAddress(SimulatorAddress(name), &address)) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  // A missing socket file and a stale socket with no listener both fail here.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  *error = 0;
  return std::make_unique<SocketChannel>(fd);
}

std::unique_ptr<Listener> ListenAsSimulator(const std::string& name, std::string* problem) {
  sockaddr_un address;
  const std::string path = SimulatorAddress(name);
  if (!ValidSimulatorName(name)) {
    *problem = "a simulator name is 1 to 64 letters, digits, '-' or '_'";
    return nullptr;
  }
  if (!FillAddress(path, &address)) {
    *problem = "the socket's path is too long: " + path;
    return nullptr;
  }
  const std::string directory = Directory();
  // An existing directory is accepted; its mode is not checked.
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    *problem = "cannot make " + directory + ": " + std::strerror(errno);
    return nullptr;
  }
  const std::string lockPath = Directory() + "/" + name + ".lock";
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // LOCK_NB refuses at once instead of waiting. The kernel drops a flock when its holder dies, so
  // the lock of a dead simulator is free. A failed open is reported as "already running" too.
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (lock >= 0) close(lock);
    *problem = "a simulator named \"" + name + "\" is already running";
    return nullptr;
  }
  // The lock is ours: a socket at the path was left by a simulator that died.
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 64) != 0) {
    *problem = "cannot listen at " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    close(lock);
    return nullptr;
  }
  // The listener now owns both descriptors.
  return std::make_unique<SocketListener>(fd, lock, path);
}

}  // namespace merlox::sim
