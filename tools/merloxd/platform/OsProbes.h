// What each platform's file (PosixProbes.cpp, WindowsProbes.cpp) gives the probes
// that are the same on both builds (Probes.cpp): the operating system's calls and
// nothing more, so that a rule of the probes (when a command counts as abandoned,
// which address is tried next) is written once and cannot drift between the two.
#pragma once

#include <memory>
#include <string>

#include "config/Units.h"
#include "platform/Probes.h"

struct addrinfo;

namespace merloxd::os {

// Whether the system's sockets can be used at all; otherwise why not.
bool SocketsReady(std::string& failure);

// The resolver's own words for a failed getaddrinfo.
std::string ResolverFailure(int code);

// Whether a TCP connection to this one address opens within the timeout; otherwise
// why not.
bool ConnectWithin(const addrinfo& address, Milliseconds timeout, std::string& failure);

// A command the system's shell runs, in a group of its own (a process group, a job
// object) that holds whatever it starts.
class StartedCommand {
 public:
  StartedCommand() = default;
  StartedCommand(const StartedCommand&) = delete;
  StartedCommand& operator=(const StartedCommand&) = delete;
  virtual ~StartedCommand() = default;
  // Whether it has ended, waiting at most `slice` for it.
  virtual bool EndedWithin(Milliseconds slice) = 0;
  // Kills the whole group and waits for the shell to end.
  virtual void KillGroup() = 0;
  // Once it has ended: its exit code (a signal's death as 128 + the signal).
  virtual int ExitCode() const = 0;
};

// The shell started on the command line, with the input on its standard input and the
// variables added to its environment; nothing, and why, when it cannot be.
std::unique_ptr<StartedCommand> StartCommand(const std::string& command, const CommandInput& input,
                                             std::string& failure);

}  // namespace merloxd::os
