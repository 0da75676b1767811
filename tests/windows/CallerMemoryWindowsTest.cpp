// The copies to and from a caller's memory over the vectored exception handler: the
// cases of CallerMemoryCases.h, and what only Windows has: the copy routine's own
// assembly for the Microsoft calling convention, and handlers registered after the
// guard.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "CallerMemoryCases.h"
#include "platform/CallerMemory.h"

namespace merlox::test {
namespace {

std::size_t PageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

const std::size_t kPage = PageSize();

// A guard that swallowed a fault it does not own would resume the faulting
// instruction forever. Each dying child starts a watchdog, so such a hang ends with
// an exit code of its own.
constexpr int kHung = 99;

class WindowsMemory {
 public:
  static constexpr int kRoundsPerThread = 2000;

  WindowsMemory() {
    base_ = static_cast<char*>(
        VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    if (base_ == nullptr || !VirtualProtect(bad(), kPage, PAGE_NOACCESS, &old)) std::abort();
    readOnly_ = VirtualAlloc(nullptr, kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
    reserved_ = VirtualAlloc(nullptr, kPage, MEM_RESERVE, PAGE_NOACCESS);
    if (readOnly_ == nullptr || reserved_ == nullptr) std::abort();
  }
  ~WindowsMemory() {
    VirtualFree(reserved_, 0, MEM_RELEASE);
    VirtualFree(readOnly_, 0, MEM_RELEASE);
    VirtualFree(base_, 0, MEM_RELEASE);
  }
  WindowsMemory(const WindowsMemory&) = delete;
  WindowsMemory& operator=(const WindowsMemory&) = delete;

  char* good() const { return base_; }
  char* bad() const { return base_ + kPage; }
  void* readOnly() const { return readOnly_; }
  std::vector<Unreadable> OtherUnreadable() const {
    return {{"read from reserved, uncommitted memory", reserved_}};
  }

  static void ArmHangDetector() {
    auto watchdog = [](void*) -> DWORD {
      Sleep(10000);
      TerminateProcess(GetCurrentProcess(), kHung);
      return 0;
    };
    CloseHandle(CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr));
  }
  static bool CrashedWithoutHanging(int status) { return status != 0 && status != kHung; }

 private:
  char* base_;
  void* readOnly_;
  void* reserved_;
};

using CallerMemoryWindowsTest = CallerMemoryCases<WindowsMemory>;

// The DLL's copy routine shuffles its arguments for the Microsoft calling
// convention, so the copy itself needs checking here and not only on the host.
TEST_F(CallerMemoryWindowsTest, CopiesAreByteExactAndStayInBounds) {
  ExpectCopiesAreByteExactAndStayInBounds();
}

TEST_F(CallerMemoryWindowsTest, ZeroLengthTouchesNothing) { ExpectZeroLengthTouchesNothing(); }

TEST_F(CallerMemoryWindowsTest, FaultsBecomeFailuresAndTheProcessGoesOn) {
  ExpectFaultsBecomeFailuresAndTheProcessGoesOn();
}

TEST_F(CallerMemoryWindowsTest, TypedHelpersCopyWholeValues) {
  ExpectTypedHelpersCopyWholeValues();
}

TEST_F(CallerMemoryWindowsTest, ManyThreadsFaultAtOnce) { ExpectManyThreadsFaultAtOnce(); }

// The routine saves and restores rdi and rsi, which belong to the caller under this calling
// convention. Values held in them across the call must survive both exits.
TEST_F(CallerMemoryWindowsTest, CallerRegistersSurviveSuccessAndFault) {
  WindowsMemory memory;
  char buffer[8] = {};
  std::uint64_t rdi = 0, rsi = 0;
  for (const void* source :
       {static_cast<const void*>(memory.good()), static_cast<const void*>(memory.bad())}) {
    asm volatile(
        "movabsq $0x1111222233334444, %%rdi\n\t"
        "movabsq $0x5555666677778888, %%rsi\n\t"
        "leaq %2, %%rcx\n\t"
        "movq %3, %%rdx\n\t"
        "movl $8, %%r8d\n\t"
        "subq $40, %%rsp\n\t"
        "call merlox_safe_copy\n\t"
        "addq $40, %%rsp\n\t"
        "movq %%rdi, %0\n\t"
        "movq %%rsi, %1"
        : "=r"(rdi), "=r"(rsi), "=m"(buffer)
        : "r"(source)
        : "rax", "rcx", "rdx", "rdi", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
    EXPECT_EQ(0x1111222233334444u, rdi);
    EXPECT_EQ(0x5555666677778888u, rsi);
  }
}

using CallerMemoryWindowsDeathTest = CallerMemoryWindowsTest;

TEST_F(CallerMemoryWindowsDeathTest, FaultOutsideTheCopyStillCrashes) {
  ExpectFaultOutsideTheCopyStillCrashes();
}

TEST_F(CallerMemoryWindowsDeathTest, WithoutTheGuardAFaultingCopyCrashes) {
  ExpectWithoutTheGuardAFaultingCopyCrashes();
}

// A handler registered after the guard sees only the faults the guard does not own.
constexpr int kDeliberateFault = 42;
constexpr int kUnexpectedFault = 43;
std::atomic<bool> expectingFault{false};

LONG CALLBACK ExitOnAccessViolation(EXCEPTION_POINTERS* exception) {
  if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  ExitProcess(expectingFault ? kDeliberateFault : kUnexpectedFault);
}

TEST_F(CallerMemoryWindowsDeathTest, OtherFaultsGoToLaterHandlers) {
  EXPECT_EXIT(
      {
        WindowsMemory::ArmHangDetector();
        AddVectoredExceptionHandler(0, ExitOnAccessViolation);
        WindowsMemory memory;
        char local;
        if (CopyFromCaller(&local, memory.bad(), 1)) ExitProcess(1);
        expectingFault = true;
        TouchInaccessibleMemory();
      },
      ::testing::ExitedWithCode(kDeliberateFault), "");
}

}  // namespace
}  // namespace merlox::test
