// The monitoring endpoint's HTTP server over real sockets on 127.0.0.1, with a plain
// client that sends exactly the bytes each case needs: GET and HEAD, every other
// method refused, requests too large or with a body, a client too slow, too many
// connections (slow ones never keep a scrape out), keep-alive, a periodic task on the
// server's thread, and a port taken by another program, had once it is free.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "monitoring/HttpServer.h"
#include "LoopbackClient.h"

namespace merloxd {
namespace {

using merlox::test::LoopbackClient;

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Request(const std::string& method, const std::string& target,
                    const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Another program's socket listening on a port of 127.0.0.1, which it never answers
// on: what keeps the endpoint from its port until it closes.
class PortHolder {
 public:
  PortHolder() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 4) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no port to hold");
    }
    port_ = ntohs(address.sin_port);
  }
  ~PortHolder() { Release(); }
  uint16_t port() const { return port_; }
  void Release() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }

 private:
  int socket_;
  uint16_t port_ = 0;
};

bool Eventually(const std::function<bool()>& condition) {
  for (int tries = 0; tries < 500; ++tries) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Serve(HttpLimits limits = {}) {
    server_ = std::make_unique<HttpServer>(
        [](std::string_view target) -> HttpReply {
          if (target == "/throws") throw std::runtime_error("broken");
          return {target == "/" ? 200u : 404u, "text/plain",
                  "you asked for " + std::string(target)};
        },
        limits);
    ASSERT_EQ(server_->Start("127.0.0.1", 0), "");
    ASSERT_NE(server_->Port(), 0);
  }
  uint16_t port() const { return server_->Port(); }

  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, GetAndHeadAnswerAndOtherMethodsAreRefused) {
  Serve();
  const struct {
    std::string request;
    const char* statusLine;
    const char* body;  // the body exactly, or nullptr for none at all
    const char* header;
  } cases[] = {
      {Request("GET", "/", "Connection: close\r\n"), "HTTP/1.1 200 OK", "you asked for /",
       "Content-Length: 15"},
      {Request("HEAD", "/", "Connection: close\r\n"), "HTTP/1.1 200 OK", nullptr,
       "Content-Length: 15"},
      {Request("GET", "/elsewhere?a=1", "Connection: close\r\n"), "HTTP/1.1 404 Not Found",
       "you asked for /elsewhere?a=1", "Cache-Control: no-store"},
      {Request("POST", "/", "Content-Length: 0\r\nConnection: close\r\n"),
       "HTTP/1.1 405 Method Not Allowed", "only GET and HEAD\n", "Allow: GET, HEAD"},
      {Request("DELETE", "/", "Connection: close\r\n"), "HTTP/1.1 405 Method Not Allowed",
       "only GET and HEAD\n", "Allow: GET, HEAD"},
      {Request("GET", "/throws", "Connection: close\r\n"), "HTTP/1.1 500 Internal Server Error",
       "broken\n", "Content-Type: text/plain; charset=utf-8"},
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n", "Connection: close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    LoopbackClient client(port());
    ASSERT_TRUE(client.Send(c.request));
    const std::string reply = client.Receive();
    EXPECT_TRUE(client.closed()) << "the connection stays open";
    EXPECT_THAT(reply, StartsWith(std::string(c.statusLine) + "\r\n"));
    EXPECT_THAT(reply, HasSubstr(std::string(c.header) + "\r\n"));
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, c.body != nullptr ? c.body : "");
  }
}

// Bound to the loopback, the endpoint answers only requests addressed to it by a
// loopback name: a web page that made its own name resolve to 127.0.0.1 (DNS
// rebinding) sends that name, and gets 421 with nothing of the guard's.
TEST_F(HttpServerTest, OnTheLoopbackOnlyRequestsToALoopbackNameAreAnswered) {
  Serve();
  const std::string port = std::to_string(this->port());
  const struct {
    std::string host;  // the Host line, "" for none
    bool answered;
  } cases[] = {
      {"Host: 127.0.0.1:" + port, true},
      {"Host: 127.0.0.1", true},
      {"Host: localhost:" + port, true},
      {"Host: LocalHost", true},
      {"Host: [::1]:" + port, true},
      {"Host: [::1]", true},
      {"Host: 127.0.0.2:" + port, true},
      {"", true},
      {"Host: attacker.example:" + port, false},
      {"Host: attacker.example", false},
      {"Host: localhost.attacker.example", false},
      {"Host: 127.0.0.1.attacker.example", false},
      {"Host: 10.0.0.1:" + port, false},
      {"Host: [::2]", false},
      {"Host: ::1", false},
      {"Host: 127.0.0.1:notaport", false},
      {"Host: [::1", false},
      {"Host: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    LoopbackClient client(this->port());
    const std::string hostLine = c.host.empty() ? "" : c.host + "\r\n";
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n" + hostLine + "Connection: close\r\n\r\n"));
    const std::string reply = client.Receive();
    if (c.answered) {
      EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
    } else {
      EXPECT_THAT(reply, StartsWith("HTTP/1.1 421 Misdirected Request\r\n"));
      EXPECT_THAT(reply, Not(HasSubstr("you asked for")));
      EXPECT_TRUE(client.closed());
    }
  }
}

TEST_F(HttpServerTest, KeptAliveConnectionsServeOneRequestAfterAnother) {
  Serve();
  LoopbackClient client(port());
  ASSERT_TRUE(client.Send(Request("GET", "/") + Request("HEAD", "/") + Request("GET", "/x")));
  const std::string replies = client.Receive(500);
  EXPECT_FALSE(client.closed());
  EXPECT_THAT(replies, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(replies, HasSubstr("you asked for /HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(replies, EndsWith("\r\n\r\nyou asked for /x"));
}

TEST_F(HttpServerTest, RequestsBeyondTheLimitsAreRefusedAndTheConnectionClosed) {
  HttpLimits limits;
  limits.headerBytes = 1024;
  limits.headerFields = 8;
  Serve(limits);
  std::string manyFields;
  for (int i = 0; i < 9; ++i) manyFields += "X-" + std::to_string(i) + ": 1\r\n";
  const struct {
    std::string request;
    const char* statusLine;
  } cases[] = {
      {Request("GET", "/", "X-Big: " + std::string(2000, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {Request("GET", "/" + std::string(2000, 'a')),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {Request("GET", "/", manyFields), "HTTP/1.1 431 Request Header Fields Too Large"},
      {Request("GET", "/", "Content-Length: 5\r\n") + "hello", "HTTP/1.1 413 Payload Too Large"},
      {Request("GET", "/", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    LoopbackClient client(port());
    client.Send(c.request);
    const std::string reply = client.Receive();
    EXPECT_THAT(reply, StartsWith(std::string(c.statusLine) + "\r\n"));
    EXPECT_TRUE(client.closed());
  }
  // Exactly at the limit is still served.
  std::string fields;
  for (int i = 0; i < 6; ++i) fields += "X-" + std::to_string(i) + ": 1\r\n";  // and Host: 7
  LoopbackClient client(port());
  client.Send(Request("GET", "/", fields + "Connection: close\r\n"));
  EXPECT_THAT(client.Receive(), StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(HttpServerTest, AClientTooSlowIsCutOff) {
  HttpLimits limits;
  limits.readTimeout = Milliseconds(300);
  Serve(limits);
  // Half a request, then nothing: closed at the read timeout, unanswered.
  LoopbackClient slow(port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.Receive(5000), "");
  EXPECT_TRUE(slow.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(HttpServerTest, AtTheLimitTheConnectionWaitingLongestMakesRoomForANewOne) {
  HttpLimits limits;
  limits.connections = 2;
  Serve(limits);
  // Two kept-alive connections, answered and idle, take the places: the first has
  // waited longer for its next request.
  LoopbackClient first(port());
  LoopbackClient second(port());
  ASSERT_TRUE(first.Send(Request("GET", "/")));
  ASSERT_THAT(first.Receive(200), StartsWith("HTTP/1.1 200 OK"));
  ASSERT_TRUE(second.Send(Request("GET", "/")));
  ASSERT_THAT(second.Receive(200), StartsWith("HTTP/1.1 200 OK"));
  // A third is answered; the first is closed for it, the second stays.
  LoopbackClient third(port());
  ASSERT_TRUE(third.Send(Request("GET", "/", "Connection: close\r\n")));
  EXPECT_THAT(third.Receive(), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_EQ(first.Receive(), "");
  EXPECT_TRUE(first.closed());
  ASSERT_TRUE(second.Send(Request("GET", "/x")));
  EXPECT_THAT(second.Receive(200), HasSubstr("you asked for /x"));
  EXPECT_FALSE(second.closed());
}

// Clients that connect and never finish a request (nothing at all, or half a header)
// hold every place and more; the deadline is far off, so only the way places are given
// can let a scrape in. Each new connection closes the one waiting longest: the
// scrape is answered, the oldest of the slow ones are gone, the youngest still wait.
TEST_F(HttpServerTest, SlowClientsHoldingEveryPlaceNeverKeepAScrapeOut) {
  const struct {
    const char* name;
    size_t limit;
    size_t slow;
    const char* sends;
  } cases[] = {
      {"16 silent, the default limit", HttpLimits{}.connections, 16, ""},
      {"as many as the default limit, half a header each", HttpLimits{}.connections,
       HttpLimits{}.connections, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"three times a small limit, silent", 4, 12, ""},
      {"three times a small limit, half a header each", 4, 12, "GET / HTTP/1.1\r\nX-Slow: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpLimits limits;
    limits.connections = c.limit;
    limits.readTimeout = Milliseconds(60000);
    Serve(limits);
    std::vector<std::unique_ptr<LoopbackClient>> slow;
    for (size_t i = 0; i < c.slow; ++i) {
      slow.push_back(std::make_unique<LoopbackClient>(port()));
      ASSERT_TRUE(*c.sends == '\0' || slow.back()->Send(c.sends));
    }
    // Connections are taken in the order they came: the scrape comes last.
    LoopbackClient scrape(port());
    const std::string answer = scrape.Get("/");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, EndsWith("you asked for /"));
    // Beside the scrape, limit - 1 places: the youngest slow ones keep them.
    const size_t kept = std::min(c.slow, c.limit - 1);
    for (size_t i = 0; i < c.slow; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(slow[i]->Receive(i < c.slow - kept ? 2000 : 50), "");
      EXPECT_EQ(slow[i]->closed(), i < c.slow - kept);
    }
    server_.reset();
  }
}

// However a request trickles in, it must be whole within the deadline: a byte at a
// time never buys more time, and nor does saying nothing, or idling after an answer.
TEST_F(HttpServerTest, ARequestNotWholeByTheDeadlineIsClosedUnanswered) {
  HttpLimits limits;
  limits.readTimeout = Milliseconds(300);
  Serve(limits);
  const struct {
    const char* name;
    std::string first;     // sent at once, and answered when it is a whole request
    std::string trickled;  // then one byte every 50 ms
  } cases[] = {
      {"nothing at all", "", ""},
      {"a header a byte at a time", "", "GET / HTTP/1.1\r\nX-Pad: " + std::string(150, 'a')},
      {"idle after an answer on a kept-alive connection", Request("GET", "/"), ""},
      {"the next request trickled after an answer", Request("GET", "/"),
       "GET / HTTP/1.1\r\nX-Pad: " + std::string(150, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(port());
    if (!c.first.empty()) {
      ASSERT_TRUE(client.Send(c.first));
      ASSERT_THAT(client.Receive(200), StartsWith("HTTP/1.1 200 OK"));
    }
    // The trickle would last 8 s and more, far past the deadline: it is cut off first.
    std::string said;
    for (size_t sent = 0; !client.closed() && sent < c.trickled.size(); ++sent) {
      client.Send(c.trickled.substr(sent, 1));
      said += client.Receive(50);
    }
    if (!client.closed()) said += client.Receive(5000);
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(said, "");
  }
}

TEST_F(HttpServerTest, ThePeriodicTaskRunsAtOnceAndThenEveryPeriod) {
  std::atomic<int> runs{0};
  HttpServer server([](std::string_view) { return HttpReply{}; });
  server.Every(Milliseconds(50), [&runs] { ++runs; });
  ASSERT_EQ(server.Start("127.0.0.1", 0), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(275));
  server.Stop();
  const int counted = runs.load();
  EXPECT_GE(counted, 3);
  EXPECT_LE(counted, 7);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(runs.load(), counted) << "it ran after Stop";
}

// Another program listens on the port first. The server says so, runs its periodic
// task all the same (the metrics' text file goes on), and has the port once it is free.
TEST_F(HttpServerTest, APortTakenIsHadWhenAskedAgainOnceFreeTheTaskRunningMeanwhile) {
  auto holder = std::make_unique<PortHolder>();
  const uint16_t taken = holder->port();
  std::atomic<int> runs{0};
  HttpServer server([](std::string_view target) {
    return HttpReply{200, "text/plain", "you asked for " + std::string(target)};
  });
  server.Every(Milliseconds(20), [&runs] { ++runs; });
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THAT(server.Start("127.0.0.1", taken),
                StartsWith("cannot listen on 127.0.0.1:" + std::to_string(taken) + ": "));
    EXPECT_EQ(server.Port(), 0);
  }
  EXPECT_TRUE(Eventually([&runs] { return runs.load() >= 2; })) << "the task waited for the port";
  holder.reset();
  EXPECT_EQ(server.Start("127.0.0.1", taken), "");
  EXPECT_EQ(server.Port(), taken);
  EXPECT_EQ(server.Start("127.0.0.1", taken), "") << "once it listens, asking again is nothing";
  LoopbackClient client(taken);
  EXPECT_THAT(client.Get("/metrics"), EndsWith("you asked for /metrics"));
}

TEST_F(HttpServerTest, APortInUseOrANameInsteadOfAnAddressIsReported) {
  Serve();
  HttpServer second([](std::string_view) { return HttpReply{}; });
  EXPECT_THAT(second.Start("127.0.0.1", port()),
              StartsWith("cannot listen on 127.0.0.1:" + std::to_string(port()) + ": "));
  HttpServer named([](std::string_view) { return HttpReply{}; });
  EXPECT_EQ(named.Start("localhost", 0), "localhost is not an IP address");
}

}  // namespace
}  // namespace merloxd
