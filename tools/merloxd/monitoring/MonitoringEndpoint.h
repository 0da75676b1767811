// The monitoring endpoint as merloxd run starts it: the HTTP server over the
// MonitoringAnswers, where the configuration says ([http] listen), and the text file.
// It never stands in the guard's way: a port that cannot be had (another program
// listens on it first) is reported, the guard runs on, and whoever started it tries
// again; the text file and the plot's samples go on meanwhile.
#pragma once

#include <iosfwd>
#include <string>

#include "config/GuardConfig.h"
#include "monitoring/HttpServer.h"
#include "monitoring/MonitoringAnswers.h"

namespace merloxd {

class MonitoringEndpoint {
 public:
  MonitoringEndpoint(const HttpSettings& settings, MonitoringAnswers::StatusSource status,
                     std::ostream& log);

  // Starts the endpoint's thread (the text file, the plot) and tries to listen: ""
  // once it serves, else why not. Again after a failure to try again (from one thread
  // at a time, never beside Stop). Logs where it listens, that it is exposed when that
  // is beyond this machine, or why it cannot listen (once, until that changes).
  std::string Start();
  void Stop() { server_.Stop(); }
  uint16_t Port() const { return server_.Port(); }

 private:
  void Tick();

  HttpSettings settings_;
  std::ostream& log_;
  MonitoringAnswers answers_;
  HttpServer server_;
  std::string textfileProblem_;  // the last one logged, so that it is logged once
  std::string listenProblem_;    // the same for listening, on Start's thread
};

// How often the cards are read at most, however often the endpoint is asked.
constexpr Milliseconds kCardReadInterval{1000};

}  // namespace merloxd
