// What the monitoring endpoint answers: /metrics (Prometheus), / (the status page)
// and /status.json (what the page shows, refreshed every few seconds). The guard's
// state comes as a copy from the guard loop, so no answer ever holds the guard loop's
// lock while it reads a card; the cards are read here, through the cache, on the
// endpoint's own thread.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "monitoring/CardCache.h"
#include "guard/GuardStatus.h"
#include "monitoring/HttpServer.h"
#include "monitoring/SensorHistory.h"

namespace merloxd {

class MonitoringAnswers {
 public:
  using StatusSource = std::function<GuardStatus()>;

  // cacheInterval: how old the cards' readings may be; textfile: "" or where Tick
  // writes the metrics.
  MonitoringAnswers(StatusSource status, Milliseconds cacheInterval, std::string textfile = "");

  HttpReply Get(std::string_view target);
  // Every few seconds: the plot's history gets a sample and the text file is
  // written. "" or what went wrong with the file.
  std::string Tick();

  std::string Metrics();
  nlohmann::json StatusDocument();

 private:
  const std::vector<CardReading>& Cards();

  StatusSource status_;
  CardCache cache_;
  SensorHistory history_;
  std::string textfile_;
};

// How often Tick runs, which is also the plot's spacing.
constexpr Milliseconds kMonitoringTick{5000};

}  // namespace merloxd
