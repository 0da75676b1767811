// A byte stream between two processes of this machine, and the listening end that
// takes new ones: a Unix stream socket on Linux (LocalChannelUnix.cpp), a named pipe
// on Windows (LocalChannelWindows.cpp). The shared simulator and merloxd's control
// channel both stand on it; each keeps only its own policy: where it listens, who
// may connect, and how a second server of its kind is told apart.
//
// Every wait ends at its deadline or when the stream is shut from another thread,
// so that no caller can be held by a client that connects and says nothing. No
// handle or descriptor is inherited by a child process: merloxd runs commands.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace merlox::common {

using StreamDeadline = std::chrono::steady_clock::time_point;
// For the sides that wait as long as the other end lives (the simulator's calls).
inline constexpr StreamDeadline kNoDeadline = StreamDeadline::max();

// Who is at the other end of a stream a listener took, as the system tells it.
struct LocalPeer {
  std::string account;         // the user id on Unix, the SID on Windows; "" when unknown
  bool administrator = false;  // root or an administrator, SYSTEM, or this process's account
  // The groups it belonged to when it connected: group ids on Unix (its own and its
  // supplementary ones), the enabled group SIDs of its token on Windows.
  std::vector<std::string> groups{};
};

class LocalStream {
 public:
  virtual ~LocalStream() = default;
  // Some bytes, at most `size`; 0 when the other end has gone, Shut was called, or
  // nothing came by the deadline.
  virtual size_t ReadSome(uint8_t* data, size_t size, StreamDeadline deadline) = 0;
  // All of it; false when the other end has gone, Shut was called, or it was not
  // all taken by the deadline.
  virtual bool WriteAll(const uint8_t* data, size_t size, StreamDeadline deadline) = 0;
  // Ends the stream in both directions, from any thread: a read or write waiting on
  // it returns, and the other end sees the stream end at once.
  virtual void Shut() = 0;
  // Who connected; only a listener's streams know.
  virtual LocalPeer Peer() const = 0;

  // Exactly `size` bytes; false as ReadSome's 0.
  bool ReadAll(uint8_t* data, size_t size, StreamDeadline deadline) {
    while (size > 0) {
      const size_t got = ReadSome(data, size, deadline);
      if (got == 0) return false;
      data += got;
      size -= got;
    }
    return true;
  }
};

class LocalListener {
 public:
  virtual ~LocalListener() = default;
  // The next stream; null once Stop was called.
  virtual std::unique_ptr<LocalStream> Accept() = 0;
  // From any thread: Accept returns null, now and from then on.
  virtual void Stop() = 0;
};

// Who besides this process's own account may connect.
struct LocalAccess {
  // Unix: the socket file is open to its owner and its group (mode 0660): this
  // group's, when not -1, else the process's own.
  long group = -1;
  // Windows: the pipe's access list in SDDL, which must name everyone who may
  // connect; "" for SYSTEM, the Administrators and this process's account.
  std::string sddl;
  // Windows: each pipe instance's buffer in each direction.
  uint32_t bufferBytes = 4096;
};

// Why a listener or a connection could not be had.
struct LocalFailure {
  enum class Kind {
    kNone,
    kBadAddress,    // no socket or pipe can have this address
    kNobodyServes,  // connecting: nobody listens there
    kTaken,         // listening: Windows: another process holds the pipe's name
    kSystem,        // anything else the system refused
  };
  Kind kind = Kind::kNone;
  uint32_t error = 0;  // errno on Unix, GetLastError() on Windows
  std::string text;    // for people: the address, and what went wrong
};

// Listens at `address`: a socket file's path (a file left there is replaced: the
// caller has made sure nobody it should defer to answers there) or a pipe's name
// (\\.\pipe\...; its first instance, so a name another process holds is refused).
std::unique_ptr<LocalListener> ListenLocal(const std::string& address, const LocalAccess& access,
                                           LocalFailure* failure);
// Connects to whoever listens at `address`. On Windows, a pipe whose instances are
// all taken is waited for until `busyDeadline`; the server learns who connects but
// cannot act as this process.
std::unique_ptr<LocalStream> ConnectLocal(const std::string& address, StreamDeadline busyDeadline,
                                          LocalFailure* failure);

// The account this process runs as: the user id on Unix, the SID on Windows; ""
// when it cannot be read.
std::string OwnAccount();

// The id a peer's account or one of its groups is reported by (LocalPeer), for the
// account or group of this name: the uid or gid on Unix, the SID on Windows; "" when
// there is none of that kind.
enum class AccountKind { kUser, kGroup };
std::string AccountId(const std::string& name, AccountKind kind);

#ifdef _WIN32
// The SID of a local group or account by name, in SDDL form; "" when there is none.
std::string SidOfAccount(const std::string& name);
#endif

}  // namespace merlox::common
