// The host build's webhooks: plain HTTP through Boost.Beast, every step under one
// deadline (a listener that accepts and never answers fails at the timeout).
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "notify/NoticeSend.h"

namespace merloxd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The port "80" and the path "/" are used when the URL leaves them out.
struct Target {
  std::string host, port = "80", path = "/";
};

// http://host[:port][/path]: the configuration has checked the scheme and the host.
Target ParseTarget(const std::string& url) {
  Target target;
  const std::string rest = url.substr(std::string("http://").size());
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) target.path = rest.substr(slash);
  const size_t colon = authority.rfind(':');
  target.host = authority.substr(0, colon);
  if (colon != std::string::npos) target.port = authority.substr(colon + 1);
  return target;
}

}  // namespace

std::string PostWebhook(const std::string& url, const std::string& json, Milliseconds timeout) {
  const Target target = ParseTarget(url);
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  // 11 is Beast's number for HTTP/1.1.
  http::request<http::string_body> request(http::verb::post, target.path, 11);
  request.set(http::field::host, target.host);
  request.set(http::field::user_agent, "merloxd");
  request.set(http::field::content_type, "application/json");
  request.body() = json;
  // Sets Content-Length from the body.
  request.prepare_payload();
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  std::string failure = "no answer within " + DescribeDuration(timeout);
  bool done = false;
  // Sets done, so the timeout message below does not overwrite the step's own error.
  auto fail = [&](const char* step, const beast::error_code& error) {
    failure = std::string(step) + ": " + error.message();
    done = true;
  };
  // Each handler starts the next step of the chain. The handlers capture locals by reference, and
  // this works because run_for runs them all inside this function.
  resolver.async_resolve(target.host, target.port, [&](beast::error_code resolved, auto results) {
    if (resolved) return fail("resolve", resolved);
    stream.async_connect(results, [&](beast::error_code connected, auto) {
      if (connected) return fail("connect", connected);
      http::async_write(stream, request, [&](beast::error_code sent, size_t) {
        if (sent) return fail("send", sent);
        http::async_read(stream, buffer, response, [&](beast::error_code answered, size_t) {
          if (answered) return fail("answer", answered);
          const unsigned status = response.result_int();
          // Any 2xx status counts as success: 204 gives "", and 500 gives "HTTP status 500".
          failure = status / 100 == 2 ? "" : "HTTP status " + std::to_string(status);
          done = true;
        });
      });
    });
  });
  // A single deadline covers resolve, connect, send and read together. If the chain has not
  // finished when it passes, done is still false.
  io.run_for(timeout);
  if (!done) failure = "no answer within " + DescribeDuration(timeout);
  return failure;
}

}  // namespace merloxd
