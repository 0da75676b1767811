/*
 * Serves the monitoring requests and ticks from three sources: a function that returns a copy of
 * the guard's status, a cache over the card readings, and a ten-minute sensor history. Get picks
 * an answer by the path alone. Tick samples the history and rewrites the metrics text file when
 * one is set. Every card reading goes through Cards(), so the cache interval caps how often the
 * cards are really read.
 */
#include "monitoring/MonitoringAnswers.h"

#include <cstdio>

#include "records/WholeFile.h"
#include "monitoring/Metrics.h"
#include "monitoring/StatusPage.h"
#include "platform/Probes.h"

namespace merloxd {
namespace {

// Ten minutes, the same span the status page's script plots, so the history holds just what the
// plot can show.
constexpr Milliseconds kPlotWindow{10 * 60 * 1000};

// Channel 0 comes first: 0x05 gives [1,0,1,0,0,0,0,0].
nlohmann::json Bits(uint8_t value) {
  nlohmann::json bits = nlohmann::json::array();
  for (unsigned channel = 0; channel < 8; ++channel) bits.push_back((value >> channel) & 1);
  return bits;
}

nlohmann::json CardJson(const CardReading& card) {
  char product[16];
  // Zero-padded to at least four hex digits: a product id of 0x1A2 becomes "0x01A2".
  std::snprintf(product, sizeof(product), "0x%04X", card.productId);
  nlohmann::json json = {
      {"card", card.label}, {"number", card.number}, {"product", product}, {"up", card.up}};
  // A card that is down carries only its identity and up=false, with no stale readings; the page
  // shows it as not read.
  if (!card.up) return json;
  json["temperature_c"] = card.temperature;
  json["humidity_percent"] = card.humidity;
  json["analog_mv"] = card.analog;
  json["inputs"] = Bits(card.inputs);
  json["outputs"] = Bits(card.outputs);
  return json;
}

// The path alone: a query string changes nothing here.
std::string_view Path(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

MonitoringAnswers::MonitoringAnswers(StatusSource status, Milliseconds cacheInterval,
                                     std::string textfile)
    : status_(std::move(status)),
      cache_(cacheInterval),
      history_(kPlotWindow, kMonitoringTick - Milliseconds(500)),
      textfile_(std::move(textfile)) {}

const std::vector<CardReading>& MonitoringAnswers::Cards() { return cache_.Read(Clock::now()); }

std::string MonitoringAnswers::Metrics() {
  const GuardStatus guard = status_();
  return MetricsText(guard, Cards(), UnixMillisecondsNow());
}

nlohmann::json MonitoringAnswers::StatusDocument() {
  nlohmann::json cards = nlohmann::json::array();
  for (const CardReading& card : Cards()) cards.push_back(CardJson(card));
  return {{"now", UnixMillisecondsNow()},
          {"guard", StatusJson(status_())},
          {"cards", cards},
          {"history", history_.Json()}};
}

HttpReply MonitoringAnswers::Get(std::string_view target) {
  const std::string_view path = Path(target);
  if (path == "/metrics") {
    return {200, "text/plain; version=0.0.4; charset=utf-8", Metrics()};
  }
  if (path == "/status.json") {
    // Check details may hold whatever a command printed: bytes that are not UTF-8
    // are replaced, not a reason to fail.
    return {200, "application/json",
            StatusDocument().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
  if (path == "/") return {200, "text/html; charset=utf-8", StatusPage(HostName())};
  // Anything else gets this 404, including "/metrics/", because the comparison is exact.
  return {404, "text/plain; charset=utf-8", "not found: /, /metrics and /status.json are here\n"};
}

// The sample is taken even when there is no text file. The file's "" or error goes back to the
// caller, which logs it.
std::string MonitoringAnswers::Tick() {
  history_.Add(UnixMillisecondsNow(), Cards());
  if (textfile_.empty()) return "";
  return ReplaceFile(textfile_, Metrics());
}

}  // namespace merloxd
