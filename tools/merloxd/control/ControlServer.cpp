#include "control/ControlServer.h"

#include <mutex>

namespace merloxd {
namespace {

// Reads the lines of one client. A line longer than the protocol allows is answered
// with an error, and the client is closed: what follows could not be trusted to
// start a message.
class LineReader {
 public:
  explicit LineReader(ControlConnection& connection) : connection_(connection) {}

  // The next line, without its newline; false when the client has gone, or has not
  // finished the line by the deadline.
  bool Next(std::string& line, ControlDeadline deadline) {
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      if (pending_.size() > kMaximumControlLine) {
        line = std::move(pending_);  // the protocol refuses it for its length
        pending_.clear();
        tooLong_ = true;
        return true;
      }
      char buffer[1024];
      const size_t got = connection_.Read(buffer, sizeof(buffer), deadline);
      if (got == 0) return false;
      pending_.append(buffer, got);
    }
  }
  bool tooLong() const { return tooLong_; }

 private:
  ControlConnection& connection_;
  std::string pending_;
  bool tooLong_ = false;
};

std::string RefusalLine(const std::string& why) {
  return "{\"ok\":false,\"error\":\"" + why + "\"}\n";
}

}  // namespace

ControlServer::ControlServer(std::unique_ptr<ControlListener> listener, Guard& guard,
                             Milliseconds idleLimit)
    : listener_(std::move(listener)), protocol_(guard), idleLimit_(idleLimit) {}

ControlServer::~ControlServer() { Stop(); }

void ControlServer::Start() {
  acceptor_.Start([this] { AcceptLoop(); });
}

void ControlServer::Stop() {
  {
    merlox::common::MutexLock lock(mutex_);
    stopping_ = true;
    for (Client& client : clients_) client.connection->Shut();
  }
  listener_->Stop();
  acceptor_.Join();
  // No client is added after the acceptor has ended. A client's thread still marks
  // itself done under the lock, on its node, which the splice leaves where it is.
  std::list<Client> ending;
  {
    merlox::common::MutexLock lock(mutex_);
    ending.splice(ending.end(), clients_);
  }
  for (Client& client : ending) client.thread.Join();
}

void ControlServer::ReapFinished() {
  std::list<Client> finished;
  {
    merlox::common::MutexLock lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), clients_, it);
      it = next;
    }
  }
  for (Client& client : finished) client.thread.Join();
}

// Each user has kClientsPerUser connections at most, so that one cannot lock the
// others out, and those who are not administrators leave kKeptForAdministrators of
// the connections free, so that an administrator always finds one to pause the guard
// with, whatever the applications hold. Connections that idle are closed after the
// idle limit, so no one holds a share for longer without using it.
std::string ControlServer::Admission(const ControlPeer& peer) const {
  size_t open = 0;
  size_t theirs = 0;
  for (const Client& client : clients_) {
    if (client.done) continue;
    ++open;
    if (client.identity.peer.user == peer.user) ++theirs;
  }
  if (theirs >= kClientsPerUser) {
    return "this user has " + std::to_string(kClientsPerUser) +
           " connections open already, the most one may";
  }
  const size_t room = peer.access == ControlAccess::kFull
                          ? kMaximumClients
                          : kMaximumClients - kKeptForAdministrators;
  return open < room ? "" : "too many clients at once; try again later";
}

void ControlServer::AcceptLoop() {
  while (std::unique_ptr<ControlConnection> connection = listener_->Accept()) {
    ReapFinished();
    const ControlPeer peer = connection->peer();
    std::string refusal;
    {
      merlox::common::MutexLock lock(mutex_);
      if (stopping_) return;
      refusal = Admission(peer);
      if (refusal.empty()) {
        clients_.emplace_back();
        Client& client = clients_.back();
        client.connection = std::move(connection);
        client.identity = {protocol_.NewConnection(), peer};
        if (!client.thread.Start([this, &client] { Serve(client); })) clients_.pop_back();
        continue;
      }
    }
    connection->Write(RefusalLine(refusal), std::chrono::steady_clock::now() + idleLimit_);
  }
}

void ControlServer::Serve(Client& client) {
  ControlConnection& connection = *client.connection;
  LineReader reader(connection);
  std::string line;
  // The idle limit runs from the start and from each answer: a client that sends
  // nothing, or dribbles a line out slower than that, holds a connection no longer.
  auto deadline = std::chrono::steady_clock::now() + idleLimit_;
  while (reader.Next(line, deadline)) {
    if (line.empty()) continue;
    const std::string answer = protocol_.Answer(line, client.identity) + "\n";
    if (!connection.Write(answer, std::chrono::steady_clock::now() + idleLimit_)) break;
    if (reader.tooLong()) break;
    deadline = std::chrono::steady_clock::now() + idleLimit_;
  }
  // What the connection registered stays watched, its user's now; released before the
  // client can see the connection end, so that an application that connects again at
  // once finds its registration free to take over.
  protocol_.Closed(client.identity.connection);
  connection.Shut();
  merlox::common::MutexLock lock(mutex_);
  client.done = true;
}

}  // namespace merloxd
