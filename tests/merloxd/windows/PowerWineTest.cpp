// Power events as the Windows service's handler passes them (PassToGuard), to a guard
// running in this process on a simulated card: before the machine suspends the card
// is disarmed, or left armed at sleep_timeout, and nothing is fed; on waking it is
// armed at the guard's timeout again and judged afresh (a check that failed before the
// sleep, past its grace by the clock, is not acted on at once). A power event of
// another kind asks nothing. Wine's service manager cannot send a power event's type,
// so the test passes the controls itself.
// Usage: merloxd_power_test
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Threads.h"
#include "WineProcesses.h"
#include "config/ConfigFile.h"
#include "guard/Guard.h"
#include "merlox.h"
#include "merloxsim.h"
#include "windows/ServiceControls.h"

namespace {

using merloxd::Guard;
using merloxd::PassToGuard;
using wine_test::Expect;
using wine_test::Until;

constexpr uint64_t kSerial = 0x0000004D584F0A01ull;
int card = -1;  // the simulator's id of the one card

MERLOXSIM_WatchdogState Watchdog() {
  MERLOXSIM_WatchdogState state = {};
  MERLOXSIM_GetWatchdog(card, &state);
  return state;
}

// A file check on `watched` in the folder (a literal string: its path has backslashes),
// whose grace a suspension outlasts.
merloxd::GuardConfig Config(const std::string& folder, const std::string& sleepTimeout) {
  return merloxd::ParseConfig(
      "[watchdog]\ncard = \"serial:0x0000004D584F0A01\"\ntimeout = \"3s\"\n"
      "interval = \"200ms\"\ngrace = \"2s\"\nstartup_grace = \"0s\"\nsleep_timeout = \"" +
          sleepTimeout + "\"\n[[check]]\nname = \"f\"\ntype = \"file\"\npath = '" + folder +
          "\\watched'\nmax_age = \"1h\"\ninterval = \"100ms\"\n",
      "guard.toml");
}

std::vector<std::string> JournalEvents(const std::string& stateDir) {
  std::vector<std::string> events;
  std::ifstream journal(stateDir + "\\journal.jsonl");
  for (std::string line; std::getline(journal, line);) {
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    events.push_back(entry.is_object() ? entry.value("event", "") : "");
  }
  return events;
}

// How many times the journal holds the event.
int Count(const std::vector<std::string>& events, const char* event) {
  int count = 0;
  for (const std::string& each : events) count += each == event;
  return count;
}

// The guard loop on a thread of its own until Finish.
class GuardThread {
 public:
  GuardThread(merloxd::GuardConfig config, const std::string& stateDir)
      : guard_(std::move(config), stateDir, log_) {
    thread_.Start([this] { guard_.Run(); });
  }
  ~GuardThread() { Finish(); }
  GuardThread(const GuardThread&) = delete;
  GuardThread& operator=(const GuardThread&) = delete;
  void Finish() {
    if (!thread_.started()) return;
    guard_.Stop();
    thread_.Join();
  }
  Guard& guard() { return guard_; }

 private:
  std::ostringstream log_;
  Guard guard_;
  merlox::common::Thread thread_;
};

void SleepAndWake(const std::string& folder, const char* sleepTimeout, bool armedAsleep) {
  const std::string what = std::string("sleep_timeout ") + sleepTimeout + ": ";
  const std::string stateDir = folder + "\\state-" + sleepTimeout;
  DeleteFileA((stateDir + "\\journal.jsonl").c_str());
  DeleteFileA((stateDir + "\\state.json").c_str());
  std::ofstream(folder + "\\watched") << "x";
  const uint32_t before = Watchdog().Pets;
  GuardThread guard(Config(folder, sleepTimeout), stateDir);
  if (!Expect(Until([&] { return Watchdog().Running && Watchdog().Pets >= before + 2; }, 10000),
              what + "armed and fed")) {
    return;
  }
  DeleteFileA((folder + "\\watched").c_str());
  Sleep(1000);  // failing, within its grace

  PassToGuard(guard.guard(), SERVICE_CONTROL_POWEREVENT, PBT_APMPOWERSTATUSCHANGE);
  Expect(Watchdog().Running && Watchdog().TimeoutSeconds == 3,
         what + "another power event leaves the card as it was");
  PassToGuard(guard.guard(), SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND);
  const MERLOXSIM_WatchdogState asleep = Watchdog();
  Expect(asleep.Running == (armedAsleep ? 1u : 0u),
         what + (armedAsleep ? "left armed" : "disarmed") + " once the suspension returned");
  if (armedAsleep) {
    Expect(asleep.TimeoutSeconds == 30,
           what + "at the sleep timeout: " + std::to_string(asleep.TimeoutSeconds) + " s");
  }
  Sleep(1500);  // past the check's grace by the clock
  Expect(Watchdog().Pets == asleep.Pets, what + "not fed while the machine sleeps");
  Expect(!guard.guard().Status().feeding, what + "the status says it does not feed");

  PassToGuard(guard.guard(), SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC);
  Expect(Until([&] { return Watchdog().Running && Watchdog().Pets >= asleep.Pets + 3; }, 5000),
         what + "armed and fed again after the waking");
  Expect(Watchdog().TimeoutSeconds == 3, what + "at the guard's own timeout again");
  std::ofstream(folder + "\\watched") << "x";  // its next answer is healthy
  Expect(Until([&] { return guard.guard().Status().feeding; }, 5000), what + "feeding");
  guard.Finish();

  const std::vector<std::string> events = JournalEvents(stateDir);
  Expect(Count(events, "suspending") == 1 && Count(events, "woken") == 1,
         what + "the journal has the suspension and the waking");
  Expect(Count(events, "acted") == 0,
         what + "judged afresh: the failure from before the sleep was not acted on");
  MERLOX_CloseAll();
}

}  // namespace

int main() {
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  const std::string folder = std::string(temp) + "merloxd-power-test";
  CreateDirectoryA(folder.c_str(), nullptr);
  if (!Expect(MERLOXSIM_Attach(nullptr) == 0, "the simulator attached to MERLOX.dll")) return 1;
  card = MERLOXSIM_Plug(0x8080);
  Expect(card >= 0 && MERLOXSIM_SetSerialNumber(card, kSerial) == 0, "a simulated card");

  SleepAndWake(folder, "0s", false);
  SleepAndWake(folder, "30s", true);

  MERLOX_CloseAll();
  MERLOXSIM_Detach();
  if (wine_test::failures != 0) {
    std::printf("%d failures\n", wine_test::failures);
    return 1;
  }
  std::printf("merloxd power events under Wine: ok\n");
  return 0;
}
