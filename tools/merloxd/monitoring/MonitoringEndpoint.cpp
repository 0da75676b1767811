/*
 * Puts MonitoringAnswers behind an HTTP server. The constructor routes every request to Get and
 * schedules Tick every kMonitoringTick. Start only makes the server listen, and it may be called
 * again after a failure. Start and Tick each log a problem only when it differs from the last one
 * they logged.
 */
#include "monitoring/MonitoringEndpoint.h"

#include <ostream>

#include "Clock.h"
#include "config/ListenAddress.h"

namespace merloxd {
namespace {

std::string Url(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

}  // namespace

// answers_ is declared before server_, so it exists before the handler that captures this and
// calls it is built.
MonitoringEndpoint::MonitoringEndpoint(const HttpSettings& settings,
                                       MonitoringAnswers::StatusSource status, std::ostream& log)
    : settings_(settings),
      log_(log),
      answers_(std::move(status), kCardReadInterval, settings.textfile),
      server_([this](std::string_view target) { return answers_.Get(target); }) {
  server_.Every(kMonitoringTick, [this] { Tick(); });
}

std::string MonitoringEndpoint::Start() {
  // A nonzero port means the server already listens, so another Start changes nothing.
  if (server_.Port() != 0) return "";
  const std::string time = merlox::common::IsoTimeNow(merlox::common::IsoPrecision::kSeconds);
  const std::string failed = server_.Start(settings_.host, settings_.port);
  if (!failed.empty()) {
    // Retries that fail the same way log once; a different message is logged anew.
    if (failed != listenProblem_) {
      log_ << time << " no metrics or status page: " << failed << "; trying again" << std::endl;
    }
    listenProblem_ = failed;
    return failed;
  }
  log_ << time << " metrics and status page at " << Url(settings_.host, server_.Port())
       << std::endl;
  if (!IsLoopback(settings_.host)) {
    log_ << time << " the metrics and status page are exposed: " << settings_.host
         << " is reachable from other machines, without authentication" << std::endl;
  }
  return "";
}

void MonitoringEndpoint::Tick() {
  const std::string problem = answers_.Tick();
  // Only a change is logged: the first failure, a new message, or "written again" once a failing
  // file succeeds. A file that never fails logs nothing.
  if (problem == textfileProblem_) return;
  textfileProblem_ = problem;
  log_ << merlox::common::IsoTimeNow(merlox::common::IsoPrecision::kSeconds)
       << " metrics text file: " << (problem.empty() ? "written again" : problem) << std::endl;
}

}  // namespace merloxd
