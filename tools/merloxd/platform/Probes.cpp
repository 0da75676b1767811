// The probes' own rules, the same on both builds; the operating system's calls they
// make are each platform's (OsProbes.h).
// getaddrinfo is one call on both systems, declared in different headers.
#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <string>

#include "platform/OsProbes.h"
#include "platform/Probes.h"

namespace merloxd {
namespace {

// How long a running command is waited for between two looks at the stop, so that a
// stop ends it at once rather than at its timeout.
constexpr Milliseconds kCommandSlice{10};

bool Abandoned(const CommandStop* stop) { return stop != nullptr && stop->abandoned(); }

}  // namespace

bool TcpConnects(const std::string& host, uint16_t port, Milliseconds timeout,
                 std::string& failure) {
  if (!os::SocketsReady(failure)) return false;
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
  if (resolved != 0) {
    failure = os::ResolverFailure(resolved);
    return false;
  }
  // Each address in turn (a name may stand for IPv6 and IPv4): the first that opens
  // answers, and the last one's failure says why none did.
  bool connected = false;
  for (const addrinfo* address = addresses; address != nullptr && !connected;
       address = address->ai_next) {
    connected = os::ConnectWithin(*address, timeout, failure);
  }
  freeaddrinfo(addresses);
  return connected;
}

CommandOutcome RunCommand(const std::string& command, Milliseconds timeout, const CommandStop* stop,
                          const CommandInput& input) {
  CommandOutcome outcome;
  if (Abandoned(stop)) {
    outcome.abandoned = true;
    outcome.failure = "not started: the guard stops";
    return outcome;
  }
  const std::unique_ptr<os::StartedCommand> started =
      os::StartCommand(command, input, outcome.failure);
  if (!started) return outcome;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!started->EndedWithin(kCommandSlice)) {
    const bool abandoned = Abandoned(stop);
    if (abandoned || std::chrono::steady_clock::now() >= deadline) {
      started->KillGroup();
      outcome.abandoned = abandoned;
      return outcome;
    }
  }
  outcome.finished = true;
  outcome.exitCode = started->ExitCode();
  return outcome;
}

}  // namespace merloxd
