// The copies to and from a caller's memory over the host's signal handler: the
// cases of CallerMemoryCases.h, and how the guard shares the fault signals with the
// handlers that were there before it, which only a POSIX system has.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "CallerMemoryCases.h"
#include "platform/CallerMemory.h"

namespace merlox::test {
namespace {

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// A fresh anonymous page with the given protection.
void* MapPage(int protection) {
  void* page = mmap(nullptr, kPage, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::abort();
  return page;
}

// A guard that swallowed a fault it does not own would resume the faulting
// instruction forever: each dying child arms an alarm, so such a hang ends as a
// death by SIGALRM.
void ArmHangAlarm() { alarm(10); }

class HostMemory {
 public:
  static constexpr int kRoundsPerThread = 10000;

  HostMemory()
      : base_(static_cast<char*>(
            mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {
    if (base_ == MAP_FAILED || mprotect(bad(), kPage, PROT_NONE) != 0) std::abort();
    readOnly_ = MapPage(PROT_READ);
    // Touching a file mapping beyond the end of its (empty) file raises SIGBUS, not
    // SIGSEGV.
    emptyFile_ = memfd_create("caller-memory-test", 0);
    if (emptyFile_ < 0) std::abort();
    beyondFile_ = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, emptyFile_, 0);
    if (beyondFile_ == MAP_FAILED) std::abort();
  }
  ~HostMemory() {
    munmap(beyondFile_, kPage);
    close(emptyFile_);
    munmap(readOnly_, kPage);
    munmap(base_, 2 * kPage);
  }
  HostMemory(const HostMemory&) = delete;
  HostMemory& operator=(const HostMemory&) = delete;

  char* good() const { return base_; }
  char* bad() const { return base_ + kPage; }
  void* readOnly() const { return readOnly_; }
  std::vector<Unreadable> OtherUnreadable() const {
    return {{"read beyond the end of a mapped file", beyondFile_}};
  }

  static void ArmHangDetector() { ArmHangAlarm(); }
  static bool CrashedWithoutHanging(int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) != SIGALRM : WEXITSTATUS(status) != 0;
  }

 private:
  char* base_;
  void* readOnly_;
  int emptyFile_;
  void* beyondFile_;
};

using CallerMemoryTest = CallerMemoryCases<HostMemory>;

TEST_F(CallerMemoryTest, CopiesAreByteExactAndStayInBounds) {
  ExpectCopiesAreByteExactAndStayInBounds();
}

TEST_F(CallerMemoryTest, ZeroLengthTouchesNothing) { ExpectZeroLengthTouchesNothing(); }

TEST_F(CallerMemoryTest, FaultsBecomeFailuresAndTheProcessGoesOn) {
  ExpectFaultsBecomeFailuresAndTheProcessGoesOn();
}

TEST_F(CallerMemoryTest, TypedHelpersCopyWholeValues) { ExpectTypedHelpersCopyWholeValues(); }

TEST_F(CallerMemoryTest, ManyThreadsFaultAtOnce) { ExpectManyThreadsFaultAtOnce(); }

// Death tests run in a re-executed child, which is safe even with sanitizer threads around.
class CallerMemoryDeathTest : public CallerMemoryTest {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CallerMemoryDeathTest, FaultOutsideTheCopyStillCrashes) {
  ExpectFaultOutsideTheCopyStillCrashes();
}

TEST_F(CallerMemoryDeathTest, WithoutTheGuardAFaultingCopyCrashes) {
  ExpectWithoutTheGuardAFaultingCopyCrashes();
}

constexpr int kPreviousHandlerExit = 42;

void ExitFromSigaction(int, siginfo_t*, void*) { _exit(kPreviousHandlerExit); }
void ExitFromHandler(int) { _exit(kPreviousHandlerExit); }

// Replaces whatever handled SIGSEGV before the guard (the default action, or a sanitizer's
// handler) with `previous`, then installs the guard on top of it.
void InstallGuardOver(const struct sigaction& previous) {
  ArmHangAlarm();
  RemoveCallerMemoryGuard();
  if (sigaction(SIGSEGV, &previous, nullptr) != 0) _exit(1);
  // Twice: a repeated install must not take the guard itself for the previous handler.
  if (!InstallCallerMemoryGuard() || !InstallCallerMemoryGuard()) _exit(1);
  // The guard sits in front of the previous handler and still catches its own faults.
  HostMemory memory;
  char local;
  if (CopyFromCaller(&local, memory.bad(), 1)) _exit(1);
}

TEST_F(CallerMemoryDeathTest, OtherFaultsGoToThePreviousHandler) {
  struct sigaction withInfo {};
  withInfo.sa_sigaction = ExitFromSigaction;
  withInfo.sa_flags = SA_SIGINFO;
  struct sigaction plain {};
  plain.sa_handler = ExitFromHandler;
  for (const struct sigaction& previous : {withInfo, plain}) {
    EXPECT_EXIT(
        {
          InstallGuardOver(previous);
          TouchInaccessibleMemory();
        },
        ::testing::ExitedWithCode(kPreviousHandlerExit), "");
  }
}

TEST_F(CallerMemoryDeathTest, OtherFaultsGetTheDefaultActionWhenNobodyElseHandlesThem) {
  for (const auto disposition : {SIG_DFL, SIG_IGN}) {
    struct sigaction previous {};
    previous.sa_handler = disposition;
    EXPECT_EXIT(
        {
          InstallGuardOver(previous);
          TouchInaccessibleMemory();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
  }
}

}  // namespace
}  // namespace merlox::test
