#include "run/GuardRun.h"

#include <filesystem>
#include <mutex>

#include "control/ControlServer.h"
#include "monitoring/MonitoringEndpoint.h"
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
  ControlKeeper(Guard& guard, std::string address, std::ostream& log)
      : guard_(guard), address_(std::move(address)), log_(log) {}
  ControlKeeper(const ControlKeeper&) = delete;
  ControlKeeper& operator=(const ControlKeeper&) = delete;
  ~ControlKeeper() { Stop(); }

  // With the listener the guard got, or without one and why not.
  void Start(std::unique_ptr<ControlListener> listener, const std::string& problem) {
    if (listener) {
      Serve(std::move(listener));
      return;
    }
    Unavailable(problem);
    retrier_.Start([this] { Retry(); });
  }

  void Stop() {
    {
      merlox::common::MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.NotifyAll();
    retrier_.Join();
    if (server_) server_->Stop();
  }

 private:
  void Serve(std::unique_ptr<ControlListener> listener) {
    log_ << "merloxd: control channel on " << address_ << std::endl;
    server_ = std::make_unique<ControlServer>(std::move(listener), guard_);
    server_->Start();
    guard_.SetControlProblem("");
  }

  void Unavailable(const std::string& problem) {
    log_ << "merloxd: no control channel, guarding without it and trying again every interval: "
         << problem << std::endl;
    guard_.SetControlProblem(problem);
  }

  // On the retrier's thread; server_ is set once, here, and read by Stop after Join.
  void Retry() {
    for (;;) {
      {
        merlox::common::MutexLock lock(mutex_);
        if (!stopping_) wake_.WaitFor(mutex_, guard_.config().watchdog.interval);
        if (stopping_) return;
      }
      std::string problem;
      std::unique_ptr<ControlListener> listener =
          ListenForControl(address_, guard_.config().control.heartbeatGroup, &problem);
      if (listener) {
        Serve(std::move(listener));
        return;
      }
      guard_.SetControlProblem(problem);
    }
  }

  Guard& guard_;
  const std::string address_;
  std::ostream& log_;
  // Lock order: a leaf; nothing else is locked while it is held.
  merlox::common::Mutex mutex_;
  merlox::common::Condition wake_;
  bool stopping_ MERLOX_GUARDED_BY(mutex_) = false;
  std::unique_ptr<ControlServer> server_;
  merlox::common::Thread retrier_;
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
  ControlKeeper control(guard_, controlAddress_, log_);
  control.Start(std::move(listener), problem);
  MonitoringEndpoint monitoring(
      guard_.config().http, [this] { return guard_.Status(); }, log_);
  monitoring.Start();
  const int result = guard_.Run();
  monitoring.Stop();
  control.Stop();
  return result;
}

}  // namespace merloxd
