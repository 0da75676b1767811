// Bytes sent to the monitoring endpoint, read with the server's own parser and
// buffer and answered by the server's own decision (HttpExchange.h), from monitoring answers
// over one simulated card and a fixed status: request after request while the
// answers keep the connection open, as a session does. The first byte says how: bit
// 0, the server listens on the loopback (only loopback names in Host are answered);
// bit 1, small limits, so that the fuzzer reaches them; bits 2-4, how many bytes
// each read gets (a slow client sends a request in pieces).
//
// Every answer has a status of 200 to 599 and a body (a HEAD's only in its length),
// and is written out whole; a client's bytes never crash or hang the server.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <sstream>
#include <string>

#include "FuzzCheck.h"
#include "monitoring/HttpExchange.h"
#include "monitoring/MonitoringAnswers.h"
#include "model/SimDriver.h"
#include "model/SimSystem.h"
#include "merlox.h"
#include "platform/HostConfig.h"
#include "boundary/LibraryFrame.h"

namespace {

using merlox::fuzz::Expect;
using namespace merloxd;
namespace http = boost::beast::http;

// A client's bytes as a stream, handed out at most `piece` at a time, and then the
// end of the stream, as a client that closes its side.
class ClientBytes {
 public:
  ClientBytes(const uint8_t* data, size_t size, size_t piece)
      : data_(data), size_(size), piece_(piece) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& error) {
    error = {};
    if (offset_ == size_) {
      error = boost::asio::error::eof;
      return 0;
    }
    const size_t available = std::min(size_ - offset_, piece_);
    const size_t copied =
        boost::asio::buffer_copy(buffers, boost::asio::buffer(data_ + offset_, available));
    offset_ += copied;
    return copied;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code error;
    const size_t copied = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return copied;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t offset_ = 0;
};

GuardStatus FixedStatus() {
  GuardStatus status;
  status.card = "serial 0x0000004D584F0001";
  status.serial = 0x0000004D584F0001ull;
  status.armed = true;
  status.timeout = Milliseconds(60000);
  status.decision = "all healthy";
  status.checks.push_back({"app", "heartbeat", true, "healthy", {}, 3, "last ping 1 s ago"});
  return status;
}

// A fresh library and one simulated card for every input, so that an input that
// fails fails again alone; the library is left as the hostile-card fuzzer leaves it.
class SimulatedCard {
 public:
  SimulatedCard() {
    merlox::sim::Driver::Instance().Reset();
    merlox::sim::System::Instance().Reset();
    merlox::host::ResetHost();
    merlox::sim::Driver::Instance().Plug({0x8080, 0x0001, "", u"A", 0x0000004D584F0001ull});
  }
  ~SimulatedCard() {
    MERLOX_CloseAll();
    Expect(merlox::host::WaitForThreadsToEnd(10000), "the library's threads still run");
    merlox::LeaveLibrary();
    merlox::sim::Driver::Instance().Reset();
  }
};

void CheckAnswer(const HttpAnswer& answer) {
  const unsigned status = answer.reply.status;
  Expect(status >= 200 && status <= 599, "a status out of range: " + std::to_string(status));
  Expect(!answer.reply.body.empty(), "an answer without a body: " + std::to_string(status));
  const HttpResponse response = ComposeHttpResponse(answer);
  Expect(response.result_int() == status, "the response lost its status");
  Expect(response[http::field::content_length] == std::to_string(answer.reply.body.size()),
         "the response's length is not its body's");
  Expect(response.body().empty() == answer.head, "a HEAD answer with a body, or a GET without");
  std::ostringstream written;
  written << response;
  Expect(written.str().rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0,
         "the response does not begin with its status line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t how = data[0];
  HttpPolicy policy;
  SimulatedCard card;
  // The cards are read at the first request that shows them, and then kept.
  MonitoringAnswers answers([] { return FixedStatus(); }, Milliseconds(3600 * 1000));
  policy.get = [&answers](std::string_view target) { return answers.Get(target); };
  policy.loopbackOnly = (how & 1) != 0;
  if ((how & 2) != 0) {
    policy.limits.headerBytes = 256;
    policy.limits.headerFields = 4;
  }
  const size_t piece = (how >> 2 & 7) == 0 ? size : size_t{1} << (how >> 2 & 7);

  ClientBytes client(data + 1, size - 1, piece);
  boost::beast::flat_buffer buffer = HttpReadBuffer(policy.limits);
  std::optional<HttpRequestParser> parser;
  for (;;) {
    PrepareHttpParser(parser, policy.limits);
    boost::system::error_code error;
    http::read(client, buffer, *parser, error);
    const std::optional<HttpAnswer> answer = DecideHttpAnswer(error, *parser, policy);
    if (!answer) break;
    CheckAnswer(*answer);
    if (!answer->keepAlive) break;
  }
  return 0;
}
