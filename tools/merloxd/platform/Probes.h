// What the guard's checks ask of the operating system, one function each. The
// checks above are the same on both builds; below this line, the probes' own rules
// are Probes.cpp's, and the system's calls the platform's own file's (PosixProbes.cpp,
// WindowsProbes.cpp, through OsProbes.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/Units.h"

namespace merloxd {

// Physical memory available to programs, in bytes; nothing when it cannot be read.
std::optional<uint64_t> AvailableMemory();

// How long the system has run since it started, in seconds (time asleep included);
// nothing when it cannot be told.
std::optional<int64_t> SecondsSinceBoot();

// Whether a TCP connection to host:port opens within the timeout; otherwise why not.
bool TcpConnects(const std::string& host, uint16_t port, Milliseconds timeout,
                 std::string& failure);

// Whether a process with this executable file name runs ("app.exe", "postgres");
// Windows compares without regard to case.
bool ProcessWithImageRuns(const std::string& image);

// Whether the process with this id runs.
bool ProcessRuns(uint64_t pid);

struct CommandOutcome {
  bool finished = false;   // false: still running at the timeout (or abandoned), and killed
  bool abandoned = false;  // killed because the guard stops
  int exitCode = -1;
  std::string failure;  // why it could not be started
};

// What a command is given besides its line: a text on its standard input (small: it
// must fit the pipe at once, as a notice's event does) and variables added to the
// guard's own environment (replacing any of the same name).
struct CommandInput {
  std::string standardInput;
  std::vector<std::pair<std::string, std::string>> environment;
};

// Lets a stop end the commands the guard runs (checks, the repair) at once, rather
// than wait for them: once abandoned, a running command's group is killed within a
// few milliseconds, and no new command is started.
class CommandStop {
 public:
  void Abandon() { abandoned_.store(true); }
  bool abandoned() const { return abandoned_.load(); }

 private:
  std::atomic<bool> abandoned_{false};
};

// Runs a command line through the system's shell (/bin/sh -c, or cmd.exe /c) in a
// process group of its own, and kills that group at the timeout or when `stop` is
// abandoned, so that nothing it started lives on.
CommandOutcome RunCommand(const std::string& command, Milliseconds timeout,
                          const CommandStop* stop = nullptr, const CommandInput& input = {});

}  // namespace merloxd

namespace merloxd {

// Puts a file in place of another in one step, so that a reader sees the old file
// or the new one, never a mixture; "" or what failed.
std::string MoveIntoPlace(const std::string& from, const std::string& to);

// Writes a new file whole and waits until it is on the disk (fsync,
// FlushFileBuffers), so that a reset right after it cannot leave it empty; "" or
// what failed.
std::string WriteDurably(const std::string& path, const std::string& text);

// Waits until the folder's entries (a file renamed into it) are on the disk; Windows
// has no such call and needs none after MOVEFILE_WRITE_THROUGH.
void SyncFolder(const std::string& folder);

}  // namespace merloxd

namespace merloxd {

// Raises the calling thread's scheduling priority above that of ordinary programs,
// so that a busy machine delays its feeds as little as possible; "" or why not (on
// Linux it needs root or CAP_SYS_NICE for real-time or a better nice value).
std::string RaiseThreadPriority();
// Back to the ordinary priority, for a thread started by a raised one (Linux passes
// the raise on to new threads, and they to the programs they start).
void RestoreThreadPriority();

}  // namespace merloxd

namespace merloxd {

// This machine's name as the system gives it (gethostname, or Windows' DNS host
// name in UTF-8), for the status page; "" when it cannot be read.
std::string HostName();

}  // namespace merloxd
