// The guard's end of its control channel: common/LocalChannel.h's stream (a Unix
// socket in the state directory on the host, named pipes on Windows), with the guard's policy on
// top (ControlChannelPosix.cpp, ControlChannelWindows.cpp): who may connect, and how another guard
// is told from another program. ControlServer reads the lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "LocalChannel.h"
#include "control/ControlProtocol.h"

namespace merloxd {

// The time by which a transfer must be done.
using ControlDeadline = std::chrono::steady_clock::time_point;

class ControlConnection {
 public:
  virtual ~ControlConnection() = default;
  // Some bytes, at most `size`; 0 when the client has gone, Shut was called, or
  // nothing came by the deadline.
  virtual size_t Read(char* data, size_t size, ControlDeadline deadline) = 0;
  // All of it; false when the client has gone or has not taken it by the deadline.
  virtual bool Write(const std::string& text, ControlDeadline deadline) = 0;
  // From another thread: a Read or Write waiting on this connection returns, and the
  // client sees the connection end.
  virtual void Shut() = 0;
  // Who the client is, and so what it may do.
  virtual ControlPeer peer() const = 0;
};

class ControlListener {
 public:
  virtual ~ControlListener() = default;
  // The next client; null once Stop was called.
  virtual std::unique_ptr<ControlConnection> Accept() = 0;
  virtual void Stop() = 0;
};

// A client on the local channel, as the guard sees it: who it is is settled once,
// when it is taken.
class LocalControlConnection : public ControlConnection {
 public:
  explicit LocalControlConnection(std::unique_ptr<merlox::common::LocalStream> stream)
      : stream_(std::move(stream)), peer_(PeerOf(stream_->Peer())) {}
  size_t Read(char* data, size_t size, ControlDeadline deadline) override {
    return stream_->ReadSome(reinterpret_cast<uint8_t*>(data), size, deadline);
  }
  bool Write(const std::string& text, ControlDeadline deadline) override {
    return stream_->WriteAll(reinterpret_cast<const uint8_t*>(text.data()), text.size(), deadline);
  }
  void Shut() override { stream_->Shut(); }
  ControlPeer peer() const override { return peer_; }

 private:
  // Administrators (root, SYSTEM) and the guard's own account may do everything;
  // anyone else the channel's access let in sends heartbeats and reads the status.
  static ControlPeer PeerOf(const merlox::common::LocalPeer& peer) {
    return {peer.account, peer.administrator ? ControlAccess::kFull : ControlAccess::kHeartbeats,
            peer.groups};
  }

  const std::unique_ptr<merlox::common::LocalStream> stream_;
  const ControlPeer peer_;
};

class LocalControlListener : public ControlListener {
 public:
  explicit LocalControlListener(std::unique_ptr<merlox::common::LocalListener> listener)
      : listener_(std::move(listener)) {}
  std::unique_ptr<ControlConnection> Accept() override {
    std::unique_ptr<merlox::common::LocalStream> stream = listener_->Accept();
    if (!stream) return nullptr;
    return std::make_unique<LocalControlConnection>(std::move(stream));
  }
  void Stop() override { listener_->Stop(); }

 private:
  const std::unique_ptr<merlox::common::LocalListener> listener_;
};

// Where the guard with this state directory listens by default.
std::string DefaultControlAddress(const std::string& stateDir);
// Where earlier versions listened, served too for their clients beside the default
// while no other program holds it; "" when it is the same (off Windows).
std::string EarlierControlAddress(const std::string& stateDir);

// Why a channel could not be had. A guard must not run beside another that answers
// on its channel, nor with a configuration the channel cannot be made from; it
// guards without a channel that is only unavailable for now.
enum class ControlRefusal { kNone, kAnotherGuard, kMisconfigured, kUnavailable };

// Null with *problem set, and *refusal when given, when another guard listens there
// already, the configuration is wrong (no such group, an address that can never
// be), or the channel cannot be had now: another program holds its name, or it
// cannot be made. Besides the administrators (and the account the guard runs as),
// members of heartbeatGroup ("" for none) may connect, to send heartbeats and read
// the status.
std::unique_ptr<ControlListener> ListenForControl(const std::string& address,
                                                  const std::string& heartbeatGroup,
                                                  std::string* problem,
                                                  ControlRefusal* refusal = nullptr);

#ifdef _WIN32
// The control pipe's access list, in SDDL: SYSTEM and Administrators may do
// everything, members of the heartbeat group (a SID, "" for none) read and write
// messages (heartbeats and the status; the server decides what each may ask) but
// never make instances of the pipe, and nobody else connects. extraFullSid: the
// account running a console guard, "" for none.
std::string ControlPipeSddl(const std::string& heartbeatGroupSid, const std::string& extraFullSid);
#endif

}  // namespace merloxd
