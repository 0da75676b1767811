#include "run/GuardRun.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "control/ControlServer.h"
#include "monitoring/MonitoringEndpoint.h"
#include "run/ListenerKeeper.h"
#include "Threads.h"
#include "platform/DirectoryLock.h"

namespace merloxd {
namespace {

// The control channel once the guard has it. A guard whose channel another program
// holds (its pipe name, taken while the guard was down) still guards: the channel is
// only how applications and administrators reach it. It says so, and tries again
// every interval until it has the channel.
class ControlKeeper {
 public:
  // report: told of the problem after every attempt, "" once the channel serves.
  ControlKeeper(Guard& guard, std::string address, std::ostream& log, ListenerKeeper::Report report)
      : guard_(guard),
        address_(std::move(address)),
        heartbeatGroup_(guard.config().control.heartbeatGroup),
        log_(log),
        keeper_(
            guard.config().watchdog.interval, [this] { return Listen(); }, std::move(report)) {}
  ControlKeeper(const ControlKeeper&) = delete;
  ControlKeeper& operator=(const ControlKeeper&) = delete;
  ~ControlKeeper() { Stop(); }

  // With the listener the guard got, or without one and why not.
  void Start(std::unique_ptr<ControlListener> listener, const std::string& problem) {
    if (listener) {
      Serve(std::move(listener));
      keeper_.Start("");
      return;
    }
    log_ << "merloxd: no control channel, guarding without it and trying again every interval: "
         << problem << std::endl;
    keeper_.Start(problem);
  }

  void Stop() {
    keeper_.Stop();
    if (server_) server_->Stop();
  }

 private:
  // On the keeper's thread; server_ is set once, there, and read by Stop after the
  // keeper has stopped.
  std::string Listen() {
    std::string problem;
    std::unique_ptr<ControlListener> listener =
        ListenForControl(address_, heartbeatGroup_, &problem);
    if (!listener) return problem.empty() ? "it cannot be made" : problem;
    Serve(std::move(listener));
    return "";
  }

  void Serve(std::unique_ptr<ControlListener> listener) {
    log_ << "merloxd: control channel on " << address_ << std::endl;
    server_ = std::make_unique<ControlServer>(std::move(listener), guard_);
    server_->Start();
  }

  Guard& guard_;
  const std::string address_;
  const std::string heartbeatGroup_;
  std::ostream& log_;
  std::unique_ptr<ControlServer> server_;
  ListenerKeeper keeper_;  // last: its thread ends before the server goes
};

}  // namespace

GuardRun::GuardRun(GuardConfig config, std::string stateDir, std::ostream& log,
                   std::string controlAddress)
    : stateDir_(stateDir),
      log_(log),
      controlAddress_(controlAddress.empty() ? DefaultControlAddress(stateDir)
                                             : std::move(controlAddress)),
      guard_(std::move(config), std::move(stateDir), log) {}

int GuardRun::Run() {
  // The host's control socket lives in the state directory.
  std::error_code ignored;
  std::filesystem::create_directories(stateDir_, ignored);
  std::string problem;
  const std::unique_ptr<DirectoryLock> lock = LockDirectory(stateDir_, &problem);
  if (!lock) {
    log_ << "merloxd: " << problem << std::endl;
    return 1;
  }
  // Another guard that answers on the channel may feed the same card: this one must
  // not run beside it; nor with a channel that can never be made. Whatever else keeps
  // the channel from this guard for now must not keep it from guarding.
  ControlRefusal refusal = ControlRefusal::kNone;
  std::unique_ptr<ControlListener> listener =
      ListenForControl(controlAddress_, guard_.config().control.heartbeatGroup, &problem, &refusal);
  if (refusal == ControlRefusal::kAnotherGuard || refusal == ControlRefusal::kMisconfigured) {
    log_ << "merloxd: " << problem << std::endl;
    return 1;
  }
  // Beside the default name, the one earlier versions listened on, for their clients:
  // an earlier guard that answers there must not run beside this one either.
  const std::string earlierAddress =
      controlAddress_ == DefaultControlAddress(stateDir_) ? EarlierControlAddress(stateDir_) : "";
  std::string earlierProblem;
  std::unique_ptr<ControlListener> earlierListener;
  if (!earlierAddress.empty()) {
    ControlRefusal earlierRefusal = ControlRefusal::kNone;
    earlierListener = ListenForControl(earlierAddress, guard_.config().control.heartbeatGroup,
                                       &earlierProblem, &earlierRefusal);
    if (earlierRefusal == ControlRefusal::kAnotherGuard) {
      log_ << "merloxd: " << earlierProblem << std::endl;
      return 1;
    }
  }
  ControlKeeper control(guard_, controlAddress_, log_,
                        [this](const std::string& why) { guard_.SetControlProblem(why); });
  control.Start(std::move(listener), problem);
  std::optional<ControlKeeper> earlier;
  if (!earlierAddress.empty()) {
    earlier.emplace(guard_, earlierAddress, log_,
                    [this](const std::string& why) { guard_.SetEarlierControlProblem(why); });
    earlier->Start(std::move(earlierListener), earlierProblem);
  }
  // The monitoring endpoint is kept as the channel is: a port another program listens
  // on first is tried again every interval, and said to be unserved until the guard
  // has it (else that program would answer scrapes in the guard's name unnoticed).
  MonitoringEndpoint monitoring(
      guard_.config().http, [this] { return guard_.Status(); }, log_);
  ListenerKeeper monitoringKeeper(
      guard_.config().watchdog.interval, [&monitoring] { return monitoring.Start(); },
      [this](const std::string& why) { guard_.SetMonitoringProblem(why); });
  monitoringKeeper.Start(monitoring.Start());
  const int result = guard_.Run();
  monitoringKeeper.Stop();
  monitoring.Stop();
  if (earlier) earlier->Stop();
  control.Stop();
  return result;
}

}  // namespace merloxd
