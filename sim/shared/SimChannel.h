// The byte stream between a shared simulator and one connection of a process that
// uses it, and the listening end that takes new connections: common/LocalChannel.h's
// socket or pipe, with the simulator's policy on top. Simulators are found by name,
// which is restricted to letters, digits, '-' and '_' (at most 64), so that it is
// safe in a path or pipe name. The running simulator holds a lock of its name, so
// that a second one is refused and the socket of one that died is replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "LocalChannel.h"
#include "shared/SimWire.h"

namespace merlox::sim {

constexpr const char* kDefaultSimulatorName = "default";

// The simulator's calls wait as long as the other side lives: no deadline.
class Channel {
 public:
  explicit Channel(std::unique_ptr<common::LocalStream> stream) : stream_(std::move(stream)) {}
  // Whole blocks: false when the other side is gone.
  bool Send(const uint8_t* data, size_t size) {
    return stream_->WriteAll(data, size, common::kNoDeadline);
  }
  bool Receive(uint8_t* data, size_t size) {
    return stream_->ReadAll(data, size, common::kNoDeadline);
  }
  // Ends the stream in both directions; a Send or Receive blocked on it returns
  // false. The simulator shuts its ends; a client's end closes with the channel.
  void Shut() { stream_->Shut(); }

 private:
  const std::unique_ptr<common::LocalStream> stream_;
};

class NameLock;

class Listener {
 public:
  Listener(std::unique_ptr<NameLock> name, std::unique_ptr<common::LocalListener> listener);
  // The socket goes before the name is released.
  ~Listener();
  // The next connection; null once Stop was called.
  std::unique_ptr<Channel> Accept();
  void Stop() { listener_->Stop(); }

 private:
  std::unique_ptr<NameLock> name_;
  std::unique_ptr<common::LocalListener> listener_;
};

bool ValidSimulatorName(const std::string& name);
// Where the simulator of this name listens, for messages.
std::string SimulatorAddress(const std::string& name);

// Connects to the simulator of this name: null with *error set to a Win32 error
// (2: none runs under that name) when it cannot.
std::unique_ptr<Channel> ConnectToSimulator(const std::string& name, uint32_t* error);
// Listens under this name; null with *problem set when another simulator already
// has the name or the address cannot be made.
std::unique_ptr<Listener> ListenAsSimulator(const std::string& name, std::string* problem);

// One whole message each way. ReadMessage gives nothing when the stream ends
// (*problem empty) or the header is refused (*problem says why).
bool WriteMessage(Channel& channel, uint16_t kind, const std::vector<uint8_t>& payload);
std::optional<wire::Message> ReadMessage(Channel& channel, std::string* problem);

}  // namespace merlox::sim
