// Serves the control channel beside the guard loop: a thread takes the clients, and
// each client has a thread of its own that reads its lines and writes the answers,
// so that a client that sends nothing holds up only itself.
//
// No client can take the channel from the others: a connection that has not sent a
// whole line within the idle limit of its start or of its last answer, or does not
// take an answer within it, is closed (clients connect again); each user has a share
// of the connections; and some are kept for administrators, so that they can always
// pause the guard. One connection more is told why and closed.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "control/ControlProtocol.h"
#include "Threads.h"
#include "config/Units.h"
#include "control/ControlChannel.h"

namespace merloxd {

class ControlServer {
 public:
  static constexpr size_t kMaximumClients = 32;
  static constexpr size_t kClientsPerUser = 8;
  // Of kMaximumClients, those only administrators may take.
  static constexpr size_t kKeptForAdministrators = 4;
  static constexpr Milliseconds kIdleLimit{5000};

  ControlServer(std::unique_ptr<ControlListener> listener, Guard& guard,
                Milliseconds idleLimit = kIdleLimit);
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  ~ControlServer();

  void Start();
  // Closes the channel and every client, and waits for their threads.
  void Stop();

 private:
  struct Client {
    std::unique_ptr<ControlConnection> connection;
    ControlClient identity;
    merlox::common::Thread thread;
    bool done = false;  // under the server's mutex_
  };
  void AcceptLoop();
  // "" when a client like `peer` may connect now, else why not.
  std::string Admission(const ControlPeer& peer) const MERLOX_REQUIRES(mutex_);
  void Serve(Client& client);
  void ReapFinished();

  std::unique_ptr<ControlListener> listener_;
  ControlProtocol protocol_;
  const Milliseconds idleLimit_;
  merlox::common::Thread acceptor_;
  // Never held across a read or write of a connection. Lock order: nothing of the
  // guard's is locked while it is held (a client's requests reach the guard's locks
  // outside it).
  mutable merlox::common::Mutex mutex_;
  std::list<Client> clients_ MERLOX_GUARDED_BY(mutex_);
  bool stopping_ MERLOX_GUARDED_BY(mutex_) = false;
};

}  // namespace merloxd
