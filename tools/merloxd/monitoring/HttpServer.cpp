#include "monitoring/HttpServer.h"

// Asio needs <utility> before it with GCC 12 in C++20 (a known header bug of Boost 1.74).
#include <utility>
//
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <iterator>
#include <list>
#include <optional>

#include "monitoring/HttpExchange.h"
#include "config/ListenAddress.h"
#include "Threads.h"

namespace merloxd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

class Session;

// What the sessions share with the server: how requests are answered, and the open
// connections in the order their waits began, the longest waiting first (kept on the
// server's one thread).
struct Shared {
  HttpPolicy policy;
  std::list<Session*> open;
};

HttpReply Refusal(unsigned status, const char* text) {
  return {status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}

bool IsParseError(const ErrorCode& error) {
  return error.category() == http::make_error_code(http::error::bad_target).category();
}

// A request without a Host field, which no browser sends, names nothing else.
bool Addressed(const http::request<http::empty_body>& request, const HttpPolicy& policy) {
  if (!policy.loopbackOnly) return true;
  const auto host = request.find(http::field::host);
  if (host == request.end()) return true;
  return IsLoopbackHostField(std::string_view(host->value().data(), host->value().size()));
}

HttpReply Reply(beast::string_view target, const HttpPolicy& policy) {
  try {
    return policy.get(std::string_view(target.data(), target.size()));
  } catch (const std::exception& failure) {
    return Refusal(500, failure.what());
  }
}

// A request that was read in full: its header's limits, where it was addressed, its
// method, and then the monitoring answers.
HttpAnswer DecideRequest(const http::request<http::empty_body>& request, const HttpPolicy& policy) {
  const bool keepAlive = request.keep_alive();
  const auto fields = static_cast<size_t>(std::distance(request.begin(), request.end()));
  if (fields > policy.limits.headerFields) {
    return {Refusal(431, "too many header fields")};
  }
  if (!Addressed(request, policy)) {
    return {Refusal(421,
                    "this endpoint answers requests to localhost, 127.0.0.1 or "
                    "[::1] only")};
  }
  const bool head = request.method() == http::verb::head;
  if (!head && request.method() != http::verb::get) {
    return {Refusal(405, "only GET and HEAD"), false, keepAlive};
  }
  return {Reply(request.target(), policy), head, keepAlive};
}

// One connection: requests read one after another (keep-alive), each answered in full
// before the next is read.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& shared)
      : stream_(std::move(socket)),
        shared_(shared),
        place_(shared_.open.insert(shared_.open.end(), this)) {}
  ~Session() { Leave(); }

  void ReadRequest() {
    Waits();
    PrepareHttpParser(parser_, shared_.policy.limits);
    stream_.expires_after(shared_.policy.limits.readTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](ErrorCode error, size_t) { self->OnRead(error); });
  }

  // Also to make room for another connection: its pending read or write ends, aborted,
  // and it is gone once that handler has run.
  void Close() {
    Leave();
    ErrorCode ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

 private:
  void OnRead(const ErrorCode& error) {
    std::optional<HttpAnswer> answer = DecideHttpAnswer(error, *parser_, shared_.policy);
    if (!answer) return Close();
    Write(std::move(*answer));
  }

  void Write(HttpAnswer answer) {
    Waits();
    const bool keepAlive = answer.keepAlive;
    response_.emplace(ComposeHttpResponse(std::move(answer)));
    stream_.expires_after(shared_.policy.limits.writeTimeout);
    http::async_write(stream_, *response_,
                      [self = shared_from_this(), keepAlive](ErrorCode error, size_t) {
                        if (error || !keepAlive) return self->Close();
                        self->ReadRequest();
                      });
  }

  // A wait for the client begins (to send its request, or to take its answer): the
  // connection goes to the back of the line.
  void Waits() {
    if (listed_) shared_.open.splice(shared_.open.end(), shared_.open, place_);
  }

  void Leave() {
    if (!listed_) return;
    shared_.open.erase(place_);
    listed_ = false;
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  std::list<Session*>::iterator place_;  // in shared_.open while listed_
  bool listed_ = true;
  beast::flat_buffer buffer_ = HttpReadBuffer(shared_.policy.limits);
  std::optional<HttpRequestParser> parser_;
  std::optional<HttpResponse> response_;
};

}  // namespace

beast::flat_buffer HttpReadBuffer(const HttpLimits& limits) {
  return beast::flat_buffer(limits.headerBytes + 1024);
}

void PrepareHttpParser(std::optional<HttpRequestParser>& parser, const HttpLimits& limits) {
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(limits.headerBytes));
  parser->body_limit(0);  // nothing the endpoint serves takes a body
}

std::optional<HttpAnswer> DecideHttpAnswer(const ErrorCode& readError,
                                           const HttpRequestParser& parser,
                                           const HttpPolicy& policy) {
  if (readError == http::error::header_limit || readError == http::error::buffer_overflow) {
    return HttpAnswer{Refusal(431, "request header fields too large")};
  }
  if (readError == http::error::body_limit || readError == http::error::unexpected_body) {
    return HttpAnswer{Refusal(413, "a request to this endpoint has no body")};
  }
  if (IsParseError(readError) && readError != http::error::end_of_stream) {
    return HttpAnswer{Refusal(400, "bad request")};
  }
  // The client went, or took too long (the stream is closed then).
  if (readError) return std::nullopt;
  return DecideRequest(parser.get(), policy);
}

HttpResponse ComposeHttpResponse(HttpAnswer answer) {
  HttpReply& reply = answer.reply;
  HttpResponse response(static_cast<http::status>(reply.status), 11);
  response.set(http::field::content_type, reply.contentType);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  if (reply.status == 405) response.set(http::field::allow, "GET, HEAD");
  // A HEAD answer says how long the body would be, and has none.
  response.content_length(reply.body.size());
  if (!answer.head) response.body() = std::move(reply.body);
  response.keep_alive(answer.keepAlive);
  return response;
}

struct HttpServer::Impl {
  Shared shared;  // before the context: the sessions it destroys take themselves out
  asio::io_context io{1};
  // The thread runs until Stop, listening or not: the periodic task needs no client.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer timer{io};
  asio::steady_timer pause{io};
  std::atomic<uint16_t> port{0};
  Milliseconds period{0};
  std::function<void()> task;
  merlox::common::Thread thread;

  void Accept() {
    acceptor.async_accept([this](ErrorCode error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (error) {
        // Out of sockets or memory for now: try again a little later, not in a loop.
        pause.expires_after(std::chrono::milliseconds(100));
        pause.async_wait([this](ErrorCode waited) {
          if (!waited) Accept();
        });
        return;
      }
      Admit();
      std::make_shared<Session>(std::move(socket), shared)->ReadRequest();
      Accept();
    });
  }

  // Makes room for a new connection. At the limit the one that has waited longest
  // (for its request to be whole, or for its answer to be taken) is closed, never the
  // newcomer: a client that holds every place with connections that say nothing (or
  // trickle a header) loses each place to the next scrape, which sends its request at
  // once and is answered before that many more connections come. Refusing newcomers
  // instead would let it keep every scraper out for as long as it likes; a place costs
  // a socket and at most one header's buffer, so the limit bounds memory either way.
  void Admit() {
    while (!shared.open.empty() && shared.open.size() >= shared.policy.limits.connections) {
      shared.open.front()->Close();
    }
  }

  void Tick() {
    task();
    timer.expires_after(period);
    timer.async_wait([this](ErrorCode error) {
      if (!error) Tick();
    });
  }

  void Serve() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception&) {
        // A handler that threw loses its connection; the server goes on.
      }
    }
  }
};

HttpServer::HttpServer(Get get, HttpLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->shared.policy.get = std::move(get);
  impl_->shared.policy.limits = limits;
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Every(Milliseconds period, std::function<void()> task) {
  impl_->period = period;
  impl_->task = std::move(task);
}

std::string HttpServer::Start(const std::string& host, uint16_t port) {
  if (impl_->port != 0) return "";
  ErrorCode error;
  const auto address = asio::ip::make_address(host, error);
  if (error) return host + " is not an IP address";
  if (!impl_->thread.started()) {
    if (impl_->task) asio::post(impl_->io, [this] { impl_->Tick(); });
    if (!impl_->thread.Start([this] { impl_->Serve(); }))
      return "no thread could be started for it";
  }
  // The server's thread leaves the acceptor alone until it is told to accept (below):
  // until then this thread has it to itself.
  const tcp::endpoint endpoint(address, port);
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), error);
#if !defined(_WIN32)
  // A restarted guard gets its port back at once; on Windows the same option would let
  // another process take a port in use, so there the default stays.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  uint16_t bound = 0;
  if (!error) bound = acceptor.local_endpoint(error).port();
  if (error) {
    ErrorCode ignored;
    acceptor.close(ignored);
    return "cannot listen on " + host + ":" + std::to_string(port) + ": " + error.message();
  }
  impl_->shared.policy.loopbackOnly = address.is_loopback();
  impl_->port = bound;
  asio::post(impl_->io, [this] { impl_->Accept(); });
  return "";
}

uint16_t HttpServer::Port() const { return impl_->port; }

void HttpServer::Stop() {
  if (!impl_->thread.started()) return;
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.Join();
  // The thread has ended: nobody else touches the acceptor now.
  ErrorCode ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace merloxd
