// A small read-only HTTP/1.1 server (Boost.Beast over Boost.Asio) for the monitoring
// endpoint. It answers GET and HEAD through one function and refuses every other
// method. Everything a client sends is bounded (header bytes and fields, no body,
// time to send a request, connections at once), so that no client can make the
// guard's process hold more than a little memory or a thread, and no number of
// clients that connect and say nothing keeps a scraper from being answered. All its
// work, the periodic task included, runs on one thread of its own: whatever it calls
// needs no lock against itself. Bound to a loopback address, it answers only requests
// whose Host names the loopback (421 for others): see IsLoopbackHostField.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/Units.h"

namespace merloxd {

struct HttpReply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

struct HttpLimits {
  size_t headerBytes = 8 * 1024;  // the request line and header fields together
  size_t headerFields = 64;
  // A request must be whole (its header: it has no body) within this of the connection
  // opening, or of the answer before it on a kept-alive connection, however it
  // trickles in: a client that never finishes its header holds a connection no longer.
  Milliseconds readTimeout{5000};
  Milliseconds writeTimeout{10000};
  // Open at once. A connection past the limit is still taken, and the one that has
  // waited longest for its request or its answer is closed instead (see Admit in
  // HttpServer.cpp): refusing the newcomer would let whoever holds the places first
  // keep every scraper out.
  size_t connections = 64;
};

class HttpServer {
 public:
  // get answers a GET or HEAD of a target ("/metrics", "/status.json?x=1").
  using Get = std::function<HttpReply(std::string_view target)>;

  explicit HttpServer(Get get, HttpLimits limits = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Before Start: task runs on the server's thread at once and then every period.
  void Every(Milliseconds period, std::function<void()> task);
  // Listens on host (an IP address) and port (0: one the system picks) and serves
  // on a thread of its own. "" or why it cannot listen. The thread and its periodic
  // task run from the first call on, listening or not; a call after a failure tries
  // to listen again (from one thread at a time; "" at once when it listens already).
  std::string Start(const std::string& host, uint16_t port);
  // The port it listens on, 0 until it does. From any thread.
  uint16_t Port() const;
  // Closes every connection and ends the thread; also at destruction.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace merloxd
