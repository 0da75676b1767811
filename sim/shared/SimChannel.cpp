#include "shared/SimChannel.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

#include "platform/Win32.h"

namespace merlox::sim {

// What holds a simulator's name while it runs. The system lets it go when the
// simulator ends, however it ends, so a simulator that died leaves no name behind.
#if defined(_WIN32)
// A mutex of the name: Wine lets a second server create instances of a pipe whatever
// FILE_FLAG_FIRST_PIPE_INSTANCE says, so the pipe alone does not tell. Global: pipe
// names are the same in every session of the machine.
class NameLock {
 public:
  explicit NameLock(HANDLE mutex) : mutex_(mutex) {}
  ~NameLock() { CloseHandle(mutex_); }
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

 private:
  const HANDLE mutex_;
};

namespace {

std::string Address(const std::string& name) { return "\\\\.\\pipe\\merloxsim-" + name; }

std::unique_ptr<NameLock> TakeName(const std::string& name, bool* running, std::string* problem) {
  const HANDLE mutex = CreateMutexA(nullptr, FALSE, ("Global\\merloxsim-" + name).c_str());
  const DWORD error = GetLastError();
  if (mutex != nullptr && error != ERROR_ALREADY_EXISTS) return std::make_unique<NameLock>(mutex);
  if (mutex != nullptr) CloseHandle(mutex);
  *running = mutex != nullptr || error == ERROR_ACCESS_DENIED;
  *problem = "cannot take the name: error " + std::to_string(error);
  return nullptr;
}

}  // namespace
#else
// A lock file beside the socket, in a folder of the user's own (XDG_RUNTIME_DIR, else
// /tmp/merloxsim-UID, which must then be the user's and closed to others).
class NameLock {
 public:
  explicit NameLock(int fd) : fd_(fd) {}
  ~NameLock() { close(fd_); }
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

 private:
  const int fd_;
};

namespace {

std::string Directory() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
    return std::string(runtime) + "/merloxsim";
  }
  return "/tmp/merloxsim-" + std::to_string(getuid());
}

std::string Address(const std::string& name) { return Directory() + "/" + name + ".sock"; }

// The folder, made if need be; one that another user made first, or left open to
// others, is refused: whoever can write there could stand in for the simulator.
bool OwnDirectory(std::string* problem) {
  const std::string directory = Directory();
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    *problem = "cannot make " + directory + ": " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != geteuid() || (status.st_mode & 0077) != 0) {
    *problem = directory + " is not a folder of this user's closed to others";
    return false;
  }
  return true;
}

std::unique_ptr<NameLock> TakeName(const std::string& name, bool* running, std::string* problem) {
  if (!OwnDirectory(problem)) return nullptr;
  const std::string path = Directory() + "/" + name + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_unique<NameLock>(fd);
  *running = fd >= 0;
  *problem = "cannot open " + path + ": " + std::strerror(errno);
  if (fd >= 0) close(fd);
  return nullptr;
}

}  // namespace
#endif

namespace {

// Windows: the pipe's buffers, for the largest messages; a connection finding every
// instance busy waits this long for a free one.
constexpr uint32_t kPipeBufferBytes = 64 * 1024;
constexpr auto kBusyWait = std::chrono::seconds(5);

}  // namespace

Listener::Listener(std::unique_ptr<NameLock> name, std::unique_ptr<common::LocalListener> listener)
    : name_(std::move(name)), listener_(std::move(listener)) {}

Listener::~Listener() { listener_.reset(); }

std::unique_ptr<Channel> Listener::Accept() {
  std::unique_ptr<common::LocalStream> stream = listener_->Accept();
  if (!stream) return nullptr;
  return std::make_unique<Channel>(std::move(stream));
}

std::string SimulatorAddress(const std::string& name) { return Address(name); }

std::unique_ptr<Channel> ConnectToSimulator(const std::string& name, uint32_t* error) {
  if (!ValidSimulatorName(name)) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  common::LocalFailure failure;
  auto stream =
      common::ConnectLocal(Address(name), std::chrono::steady_clock::now() + kBusyWait, &failure);
  switch (failure.kind) {
    case common::LocalFailure::Kind::kNone:
      *error = 0;
      return std::make_unique<Channel>(std::move(stream));
    case common::LocalFailure::Kind::kNobodyServes:
      *error = ERROR_FILE_NOT_FOUND;
      break;
    case common::LocalFailure::Kind::kBadAddress:
      *error = ERROR_INVALID_PARAMETER;
      break;
    default:
#if defined(_WIN32)
      *error = failure.error;
#else
      *error = ERROR_NOT_ENOUGH_MEMORY;
#endif
  }
  return nullptr;
}

std::unique_ptr<Listener> ListenAsSimulator(const std::string& name, std::string* problem) {
  if (!ValidSimulatorName(name)) {
    *problem = "a simulator name is 1 to 64 letters, digits, '-' or '_'";
    return nullptr;
  }
  const std::string running = "a simulator named \"" + name + "\" is already running";
  bool taken = false;
  std::unique_ptr<NameLock> lock = TakeName(name, &taken, problem);
  if (!lock) {
    if (taken) *problem = running;
    return nullptr;
  }
  // The name is ours: a socket at the address was left by a simulator that died.
  common::LocalAccess access;
  access.bufferBytes = kPipeBufferBytes;
  common::LocalFailure failure;
  auto listener = common::ListenLocal(Address(name), access, &failure);
  if (!listener) {
    *problem = failure.kind == common::LocalFailure::Kind::kTaken
                   ? running
                   : "cannot listen: " + failure.text;
    return nullptr;
  }
  return std::make_unique<Listener>(std::move(lock), std::move(listener));
}

bool ValidSimulatorName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '_') return false;
  }
  return true;
}

bool WriteMessage(Channel& channel, uint16_t kind, const std::vector<uint8_t>& payload) {
  if (payload.size() > wire::kMaxPayload) return false;
  // One block, so that a message is never interleaved with another writer's.
  std::vector<uint8_t> message = wire::EncodeHeader(kind, static_cast<uint32_t>(payload.size()));
  message.insert(message.end(), payload.begin(), payload.end());
  return channel.Send(message.data(), message.size());
}

std::optional<wire::Message> ReadMessage(Channel& channel, std::string* problem) {
  problem->clear();
  uint8_t header[wire::kHeaderSize];
  if (!channel.Receive(header, sizeof(header))) return std::nullopt;
  wire::Message message;
  uint32_t length = 0;
  if (auto wrong = wire::CheckHeader(header, &message.kind, &length)) {
    *problem = *wrong;
    return std::nullopt;
  }
  message.payload.resize(length);
  if (length != 0 && !channel.Receive(message.payload.data(), length)) {
    *problem = "message cut short";
    return std::nullopt;
  }
  return message;
}

}  // namespace merlox::sim
