// What the guard answers on its control channel: one JSON object a line each way.
//
//   {"op":"register","name":"app","timeout_ms":10000}   an application's heartbeat
//   {"op":"register","name":"app","timeout_ms":10000,"owner":"user"}
//                                                       the same, for scripts
//   {"op":"ping","name":"app"}
//   {"op":"register","name":"app","timeout_ms":10000,"extend_limit_ms":3600000}
//                                                       the same, allowed to extend
//   {"op":"unregister","name":"app"}
//   {"op":"trigger","name":"app","reason":"..."}      the application declares itself failed
//   {"op":"extend","name":"app","timeout_ms":600000}  the next ping is due within this, once
//   {"op":"status"}                                     how the guard stands
//   {"op":"pause","duration_ms":600000,"reason":"..."}  feed regardless of the checks
//   {"op":"resume"}
//   {"op":"reload"}                                     read the configuration file again
//   {"op":"handover"}                                   end, the card left armed for the next
//                                                       merloxd (an upgrade)
//
// A registration belongs to the connection that made it while that stays open, then
// to its user (the uid on the host, the SID on Windows); only its owner may ping it,
// register it again, unregister, trigger or extend it. With "owner":"user" it belongs to its user
// from the start, so that a script that connects anew for every ping (merloxctl notify) can go on
// pinging it.
//
// Every answer is {"ok":true,...} or {"ok":false,"error":"why"}. A line that is not
// such an object, or is too long, is answered with an error like any other mistake:
// nothing a client sends can stop the guard loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace merloxd {

class Guard;

// What a connection may do. Applications only send heartbeats and read; everything
// else is for administrators.
enum class ControlAccess { kHeartbeats, kFull };

// Who is at the other end of a connection, as the operating system tells it.
struct ControlPeer {
  std::string user;  // the uid on the host, the SID on Windows; "" when unknown
  ControlAccess access = ControlAccess::kHeartbeats;
  std::vector<std::string> groups{};  // its groups' gids or SIDs when it connected
};

// Where a line came from: the connection (numbered from 1 for the guard's run) and who
// is at its other end.
struct ControlClient {
  uint64_t connection = 0;
  ControlPeer peer;
};

constexpr size_t kMaximumControlLine = 4096;
constexpr size_t kMaximumReasonLength = 200;

class ControlProtocol {
 public:
  explicit ControlProtocol(Guard& guard) : guard_(guard) {}

  // The answer to one line (without its newline), itself without a newline.
  std::string Answer(const std::string& line, const ControlClient& client);
  // The connection has closed: its registrations are its user's now, still watched.
  void Closed(uint64_t connection);
  // A new connection's number (see Heartbeats::NewConnection).
  uint64_t NewConnection();

 private:
  Guard& guard_;
};

}  // namespace merloxd
