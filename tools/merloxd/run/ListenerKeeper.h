// What the guard serves to others (its control channel, its monitoring endpoint)
// listens on an address another program may hold first: a pipe's name taken while the
// guard was down, a port someone listens on before it starts. The guard guards all the
// same: that is the card's business, not theirs. But while another program has the
// address it answers in the guard's name, so the keeper says what keeps the address
// from the guard, and tries again every interval until the guard has it; after that it
// has nothing more to do (a listener, once had, stays the guard's).
#pragma once

#include <functional>
#include <string>

#include "Threads.h"
#include "config/Units.h"

namespace merloxd {

class ListenerKeeper {
 public:
  // listen: one attempt, on the keeper's thread: "" once it listens (and serves),
  // else why not. report: the problem after every attempt, "" once it serves; it
  // records only a change. interval: between attempts, taken once: the guard's
  // configuration is the feeding thread's to change.
  using Listen = std::function<std::string()>;
  using Report = std::function<void(const std::string&)>;
  ListenerKeeper(Milliseconds interval, Listen listen, Report report)
      : interval_(interval), listen_(std::move(listen)), report_(std::move(report)) {}
  ListenerKeeper(const ListenerKeeper&) = delete;
  ListenerKeeper& operator=(const ListenerKeeper&) = delete;
  ~ListenerKeeper() { Stop(); }

  // After the first attempt, which the caller made (it may have to judge its failure
  // first): "" when that one serves already, else why not.
  void Start(const std::string& firstProblem) {
    report_(firstProblem);
    if (firstProblem.empty()) return;
    if (!retrier_.Start([this] { Retry(); })) {
      report_(firstProblem + "; and no thread could be started to try again");
    }
  }

  // Ends the attempts; the listener, once had, is its owner's to stop.
  void Stop() {
    {
      merlox::common::MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.NotifyAll();
    retrier_.Join();
  }

 private:
  void Retry() {
    for (;;) {
      {
        merlox::common::MutexLock lock(mutex_);
        if (!stopping_) wake_.WaitFor(mutex_, interval_);
        if (stopping_) return;
      }
      const std::string problem = listen_();
      report_(problem);
      if (problem.empty()) return;
    }
  }

  const Milliseconds interval_;
  const Listen listen_;
  const Report report_;
  // Lock order: a leaf; nothing else is locked while it is held.
  merlox::common::Mutex mutex_;
  merlox::common::Condition wake_;
  bool stopping_ MERLOX_GUARDED_BY(mutex_) = false;
  merlox::common::Thread retrier_;
};

}  // namespace merloxd
