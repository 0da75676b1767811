// The host build's answers: /proc, sockets, and a shell in a process group.
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/OsProbes.h"
#include "platform/Probes.h"

extern char** environ;

namespace merloxd {
namespace {

// A file descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The executable of a process: its file's name, or failing that (another user's
// process), the name the kernel keeps for it, which is cut at 15 characters.
std::string ImageOf(const std::string& pid) {
  char target[4096];
  const ssize_t length = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof(target) - 1);
  if (length > 0) return BaseName(std::string(target, static_cast<size_t>(length)));
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// A process that has ended but that its parent has not waited for yet (a zombie) keeps
// its entry in /proc, and its name, but runs nothing.
bool Ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

std::optional<uint64_t> AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kibibytes = 0;
  std::string unit;
  while (meminfo >> key >> kibibytes >> unit) {
    if (key == "MemAvailable:") return kibibytes * 1024;
  }
  return std::nullopt;
}

std::optional<int64_t> SecondsSinceBoot() {
  timespec since{};
  if (clock_gettime(CLOCK_BOOTTIME, &since) != 0) return std::nullopt;
  return since.tv_sec;
}

bool ProcessWithImageRuns(const std::string& image) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ImageOf(pid) == image && !Ended(pid)) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

bool ProcessRuns(uint64_t pid) {
  if (pid > static_cast<uint64_t>(INT32_MAX)) return false;
  // EPERM: it runs, as another user.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !Ended(std::to_string(pid));
}

namespace os {

bool SocketsReady(std::string&) { return true; }

std::string ResolverFailure(int code) { return gai_strerror(code); }

// Connects with a deadline: the socket is non-blocking, and poll waits for the
// connection to open or fail.
bool ConnectWithin(const addrinfo& address, Milliseconds timeout, std::string& failure) {
  Descriptor socketFd(socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             address.ai_protocol));
  if (socketFd.get() < 0) {
    failure = std::strerror(errno);
    return false;
  }
  if (connect(socketFd.get(), address.ai_addr, address.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) {
    failure = std::strerror(errno);
    return false;
  }
  pollfd waiting = {socketFd.get(), POLLOUT, 0};
  const int ready = poll(&waiting, 1, static_cast<int>(timeout.count()));
  if (ready == 0) {
    failure = "no answer within " + DescribeDuration(timeout);
    return false;
  }
  int error = 0;
  socklen_t size = sizeof(error);
  getsockopt(socketFd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
  if (ready < 0 || error != 0) {
    failure = std::strerror(ready < 0 ? errno : error);
    return false;
  }
  return true;
}

namespace {

// The shell in a process group of its own: the kill reaches what it started.
class PosixCommand : public StartedCommand {
 public:
  explicit PosixCommand(pid_t pid) : pid_(pid) {}

  bool EndedWithin(Milliseconds slice) override {
    if (Reaped()) return true;
    std::this_thread::sleep_for(slice);
    return Reaped();
  }

  void KillGroup() override {
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }

  int ExitCode() const override {
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

 private:
  bool Reaped() { return waitpid(pid_, &status_, WNOHANG) == pid_; }

  pid_t pid_;
  int status_ = 0;
};

// The guard's environment with the input's variables in place of any of their names.
std::vector<std::string> EnvironmentWith(const CommandInput& input) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    bool replaced = false;
    for (const auto& added : input.environment) replaced = replaced || added.first == name;
    if (!replaced) variables.push_back(variable);
  }
  for (const auto& [name, value] : input.environment) variables.push_back(name + "=" + value);
  return variables;
}

// A pipe that already holds the text, its write end closed, so that the command reads
// the text and then its end; -1 when no pipe can be made. The text must fit the pipe
// (64 KiB on Linux): what does not is left out rather than wait on a reader.
int PipeHolding(const std::string& text) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(ends[1], text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  close(ends[1]);
  // The reader blocks as any standard input does.
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) & ~O_NONBLOCK);
  return ends[0];
}

}  // namespace

std::unique_ptr<StartedCommand> StartCommand(const std::string& command, const CommandInput& input,
                                             std::string& failure) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that the kill at the timeout reaches what the shell started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  // Its output goes nowhere: the guard's own may be a pipe nobody reads, and a check
  // that blocks writing to it would fail for nothing.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const int reader = input.standardInput.empty() ? -1 : PipeHolding(input.standardInput);
  if (reader >= 0) {
    posix_spawn_file_actions_adddup2(&files, reader, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  const std::vector<std::string> variables = EnvironmentWith(input);
  std::vector<char*> environment;
  for (const std::string& variable : variables) {
    environment.push_back(const_cast<char*>(variable.c_str()));
  }
  environment.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/bin/sh", &files, &attributes,
                                  const_cast<char* const*>(argv), environment.data());
  if (reader >= 0) close(reader);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    failure = "cannot start /bin/sh: " + std::string(std::strerror(spawned));
    return nullptr;
  }
  return std::make_unique<PosixCommand>(pid);
}

}  // namespace os

}  // namespace merloxd

namespace merloxd {

std::string MoveIntoPlace(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return "";
  return to + ": " + std::strerror(errno);
}

std::string WriteDurably(const std::string& path, const std::string& text) {
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return path + ": " + std::strerror(errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(file, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const std::string failed = path + ": " + std::strerror(errno);
      close(file);
      return failed;
    }
    done += static_cast<size_t>(wrote);
  }
  const bool synced = fsync(file) == 0;
  const std::string failed = synced ? "" : path + ": " + std::strerror(errno);
  close(file);
  return failed;
}

void SyncFolder(const std::string& folder) {
  const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return;
  fsync(directory);
  close(directory);
}

}  // namespace merloxd

namespace merloxd {

std::string RaiseThreadPriority() {
  // The lowest real-time priority: the thread runs as soon as its wait ends, before
  // any ordinary program, and it waits almost all the time, so it takes nothing
  // from them. Without the right to it, a better nice value is the next best.
  sched_param lowest{};
  lowest.sched_priority = sched_get_priority_min(SCHED_RR);
  if (pthread_setschedparam(pthread_self(), SCHED_RR, &lowest) == 0) return "";
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10) == 0) return "";
  return std::string("the feeding thread keeps its priority: ") + std::strerror(errno);
}

void RestoreThreadPriority() {
  sched_param ordinary{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 0);
}

}  // namespace merloxd

namespace merloxd {

std::string HostName() {
  char name[256] = {};  // a host name is at most 255 bytes, and this keeps the NUL
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

}  // namespace merloxd
