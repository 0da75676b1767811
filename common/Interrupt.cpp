#include "Interrupt.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#endif

namespace merlox::common {
namespace {

// Written by the handler, read by the program; a lock-free atomic is safe to store
// to from a signal handler.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

#if defined(_WIN32)
HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// Set with the flag, so that a thread can wait for a stop without polling.
HANDLE Signalled() {
  static const HANDLE event = NewEvent();
  return event;
}

// Set by InterruptHandled.
HANDLE Handled() {
  static const HANDLE event = NewEvent();
  return event;
}

void Raise() {
  interrupted.store(true);
  SetEvent(Signalled());
}

// Runs on a thread that Windows starts in the process for the event.
BOOL WINAPI ConsoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      Raise();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process as soon as this returns: a guard ended now would
      // leave its card armed, to reset the host a timeout later.
      Raise();
      WaitForSingleObject(Handled(), kCleanStopBoundMilliseconds);
      return TRUE;
    default:
      return FALSE;
  }
}
#else
// A pipe the handler writes a byte to, so that a thread can wait for the signal
// without polling: write() is safe in a signal handler, a condition variable is not.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      read = ends[0];
      write = ends[1];
    }
  }
};

const Pipe& Signalled() {
  static const Pipe pipe;
  return pipe;
}
std::atomic<int> signalWrite{-1};

void Raise() {
  interrupted.store(true);
  const int fd = signalWrite.load();
  if (fd >= 0) {
    const int saved = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(fd, "x", 1);  // full: one is there already
    errno = saved;
  }
}

void SignalHandler(int) { Raise(); }
#endif

}  // namespace

#if defined(_WIN32)
void CatchInterrupt() {
  Signalled();
  Handled();
  // A process started in a process group of its own begins with Ctrl+C ignored; the
  // operator's Ctrl+C must still stop it cleanly.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

void WaitForInterrupt() {
  while (!interrupted.load()) WaitForSingleObject(Signalled(), INFINITE);
}

void InterruptHandled() { SetEvent(Handled()); }

void ClearInterrupt() {
  interrupted.store(false);
  ResetEvent(Signalled());
  ResetEvent(Handled());
}
#else
void CatchInterrupt() {
  signalWrite.store(Signalled().write);
  struct sigaction action = {};
  action.sa_handler = SignalHandler;
  sigemptyset(&action.sa_mask);
  // SIGHUP: the terminal closed, which must not end a guard with its card armed.
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signalNumber, &action, nullptr);
  }
}

void WaitForInterrupt() {
  signalWrite.store(Signalled().write);
  while (!interrupted.load()) {
    pollfd ready = {Signalled().read, POLLIN, 0};
    if (ready.fd < 0) return;  // no pipe to be had: nothing can wake the wait
    poll(&ready, 1, -1);
  }
}

// Nothing here ends the process when the handler returns.
void InterruptHandled() {}

void ClearInterrupt() {
  interrupted.store(false);
  char drained[64];
  while (Signalled().read >= 0 && ::read(Signalled().read, drained, sizeof(drained)) > 0) {
  }
}
#endif

bool Interrupted() { return interrupted.load(); }
void RequestInterrupt() { Raise(); }

}  // namespace merlox::common
