// Figure 6 on Windows, measured under Wine: WDG_Pet through the shipped MERLOX.dll,
// timed call by call, first with its imports redirected to the simulator in this
// process, then to a shared simulator whose server runs on a thread of this
// process: the same named pipe, framing and server thread a second process would
// use. Wine's pipes are served by its wineserver, so the figure says how the pipe
// path behaves, not what Windows itself would take.
//
// Figure 9 on Windows, also under Wine and in this process: MERLOX_CloseCard with a
// WDG_WaitForEvent pending on another thread, its read in the driver, the card found
// again after each close; the close's time until it returns and until the waiter
// has its answer, beside the close's bound.
//
//   merlox_wine_roundtrip [--quick]   (scripts/bench.sh runs it through scripts/wine-run.sh)
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attach/ImportPatch.h"
#include "MedianCallTime.h"
#include "model/SimDriver.h"
#include "shared/SimRemoteDriver.h"
#include "shared/SimServer.h"
#include "Threads.h"
#include "merlox.h"
#include "cards/HandleTable.h"

namespace {

using merlox::sim::Driver;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "merlox_wine_roundtrip: %s\n", why.c_str());
  std::exit(1);
}

template <class F>
F Operation(HMODULE module, const char* name) {
  const auto function =
      reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  if (function == nullptr) Fail(std::string("MERLOX.dll lacks ") + name);
  return function;
}

HMODULE LoadMerloxDll() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dllPath(path, length);
  dllPath.erase(dllPath.find_last_of(L"\\/") + 1);
  HMODULE module = LoadLibraryW((dllPath + L"MERLOX.dll").c_str());
  if (module == nullptr) Fail("cannot load MERLOX.dll from beside the program");
  return module;
}

using Clock = std::chrono::steady_clock;

// "Well within the bound": a tenth of it, as for the host build's figure. A close
// that needs more is waiting on something other than the driver ending one read.
constexpr double kWellWithinShare = 10.0;
// How long the benchmark waits for something that must happen before it fails.
constexpr DWORD kGiveUpMs = 5000;

struct Latency {
  double medianMs = 0, worstMs = 0;
};

Latency MedianAndWorst(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
}

double Milliseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct CloseFigures {
  Latency returned, waitEnded;
};

// Closes the card `rounds` times, each time with a WDG_WaitForEvent pending on a
// thread of its own, and finds it again. Both times run from the close's start; the
// waiter takes the moment it returned itself, so its thread's wake-up is part of the
// figure and the benchmark's own polling is not.
CloseFigures MeasureCloseWithWait(HMODULE module, int card, int rounds) {
  const auto getNumCards = Operation<decltype(&::GetNumCards)>(module, "GetNumCards");
  const auto closeCard = Operation<decltype(&::MERLOX_CloseCard)>(module, "MERLOX_CloseCard");
  const auto waitForEvent = Operation<decltype(&::WDG_WaitForEvent)>(module, "WDG_WaitForEvent");
  Driver& driver = Driver::Instance();
  const size_t violations = driver.ViolationCount();
  std::vector<double> returned, waitEnded;
  for (int r = 0; r < rounds; ++r) {
    // A close returns once the wait it ended is done with the card; the poll is
    // for a machine so busy that the waiter's thread has not let go yet.
    const DWORD looking = GetTickCount();
    while (getNumCards() != 1) {
      if (GetTickCount() - looking > kGiveUpMs) Fail("the closed card was not found again");
      Sleep(1);
    }
    std::atomic<bool> ended{false};
    uint32_t status = 0;
    Clock::time_point endedAt;
    merlox::common::Thread waiter;
    if (!waiter.Start([&] {
          status = waitForEvent(0);
          endedAt = Clock::now();
          ended.store(true);
        })) {
      Fail("cannot start the waiter's thread");
    }
    if (!driver.WaitForPendingReads(card, 1, kGiveUpMs)) Fail("the wait did not start");
    const Clock::time_point start = Clock::now();
    if (closeCard(0) != 0) Fail("MERLOX_CloseCard failed");
    const Clock::time_point closed = Clock::now();
    // A wait the close leaves pending fails the benchmark instead of hanging it.
    while (!ended.load()) {
      if (Milliseconds(closed, Clock::now()) > kGiveUpMs) Fail("the pending wait did not return");
      Sleep(0);
    }
    waiter.Join();
    // The application closed the card: the wait reports 2, not an abort or an event.
    if (status != 2) Fail("the wait ended by the close gave " + std::to_string(status));
    returned.push_back(Milliseconds(start, closed));
    waitEnded.push_back(Milliseconds(start, endedAt));
  }
  if (driver.ViolationCount() != violations) Fail("the simulated driver saw a violation");
  return {MedianAndWorst(std::move(returned)), MedianAndWorst(std::move(waitEnded))};
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int calls = quick ? 200 : 20000;
  HMODULE module = LoadMerloxDll();
  const auto getNumCards = Operation<decltype(&::GetNumCards)>(module, "GetNumCards");
  const auto pet = Operation<decltype(&::WDG_Pet)>(module, "WDG_Pet");
  const auto closeAll = Operation<decltype(&::MERLOX_CloseAll)>(module, "MERLOX_CloseAll");
  const auto timePets = [&](int batch) {
    if (getNumCards() != 1) Fail("the simulated card did not open");
    return merlox::bench::MedianMicroseconds(
        calls,
        [&] {
          if (pet(0) != 0) Fail("WDG_Pet failed");
        },
        batch);
  };

  merlox::sim::DriverRedirect redirect;
  if (!redirect.Attach(module)) Fail("cannot redirect MERLOX.dll's driver imports");
  Driver::Instance().SetRequestLog(false);
  merlox::sim::CardConfig config;
  config.productId = 0x8080;
  Driver::Instance().Plug(config);
  // A call in the process takes less than the clock's step: timed 100 at a time.
  const double inProcess = timePets(100);
  closeAll();
  Driver::Instance().Reset();
  Driver::Instance().SetRequestLog(false);

  const int closeRounds = quick ? 20 : 200;
  const CloseFigures close =
      MeasureCloseWithWait(module, Driver::Instance().Plug(config), closeRounds);
  closeAll();
  Driver::Instance().Reset();
  Driver::Instance().SetRequestLog(false);

  merlox::sim::Server server;
  std::string problem;
  const std::string name = "bench-" + std::to_string(GetCurrentProcessId());
  if (!server.Start(name, 1, &problem)) Fail(problem);
  merlox::common::Thread serving;
  if (!serving.Start([&server] { server.Run(); })) Fail("cannot start the server's thread");
  if (merlox::sim::SharedSimulator().Connect(name) != 0)
    Fail("the shared simulator did not answer");
  redirect.Retarget(merlox::sim::SharedDriverImports());
  const double shared = timePets(1);
  closeAll();
  redirect.Retarget(merlox::sim::DriverImports());
  merlox::sim::SharedSimulator().Disconnect();
  server.Stop();
  serving.Join();
  redirect.Detach();

  std::printf(
      "6. WDG_Pet through a shared simulator (merloxsim serve), measured under Wine, median of "
      "%d calls (goal < 100 us)\n   shared %.1f us, in-process %.2f us\n",
      calls, shared, inProcess);
  const double boundMs = std::chrono::duration<double, std::milli>(merlox::kCloseBound).count();
  const double wellWithinMs = boundMs / kWellWithinShare;
  const bool closeMet =
      close.returned.worstMs < wellWithinMs && close.waitEnded.worstMs < wellWithinMs;
  std::printf(
      "\n9. MERLOX_CloseCard with a WDG_WaitForEvent pending, measured under Wine, the card "
      "found again each time, %d closes (the close's bound %.0f ms; goal: worst well within "
      "it, under %.0f ms)\n"
      "   close returned:  median %.3f ms, worst %.3f ms\n"
      "   wait returned:   median %.3f ms, worst %.3f ms  %s\n",
      closeRounds, boundMs, wellWithinMs, close.returned.medianMs, close.returned.worstMs,
      close.waitEnded.medianMs, close.waitEnded.worstMs, closeMet ? "met" : "MISSED");
  return 0;
}
