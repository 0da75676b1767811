// One request to the monitoring endpoint and its answer, apart from the sockets: how
// a request is read (the parser and its limits) and what is answered to it, or to the
// failure to read it. The server's sessions and the request fuzzer both go through
// these, so that what the fuzzer finds is what a client could reach.
#pragma once

// Asio needs <utility> before it with GCC 12 in C++20 (a known header bug of Boost 1.74).
#include <utility>
//
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "monitoring/HttpServer.h"

namespace merloxd {

using HttpRequestParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// What requests are answered from: the monitoring answers and the limits.
struct HttpPolicy {
  HttpServer::Get get;
  HttpLimits limits;
  // Listening on a loopback address: only requests addressed to a loopback name are
  // answered, so that a web page cannot read the endpoint through a name of its own
  // that it made resolve to 127.0.0.1 (DNS rebinding).
  bool loopbackOnly = false;
};

// An answer and how it is sent: a HEAD leaves the body out but says how long it would
// be; without keepAlive the connection closes once it is sent.
struct HttpAnswer {
  HttpReply reply;
  bool head = false;
  bool keepAlive = false;
};

// The buffer a connection reads into: a request line and header fields that do not
// fit are refused (431), whatever the parser would make of them.
boost::beast::flat_buffer HttpReadBuffer(const HttpLimits& limits);
// Readies a parser for the next request on a connection.
void PrepareHttpParser(std::optional<HttpRequestParser>& parser, const HttpLimits& limits);
// After a request was read, or failed to be: what is answered, or nothing when the
// client went or took too long, and the connection is only closed.
std::optional<HttpAnswer> DecideHttpAnswer(const boost::system::error_code& readError,
                                           const HttpRequestParser& parser,
                                           const HttpPolicy& policy);
// The response as it is written.
HttpResponse ComposeHttpResponse(HttpAnswer answer);

}  // namespace merloxd
