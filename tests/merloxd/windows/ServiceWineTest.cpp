// merloxd.exe as a real service under Wine's service manager, against a shared
// simulator (merloxsim.exe): install, read the service back, start it, keep it fed
// with heartbeats over its pipe, stop them and see the restart it asks for, stop it
// through the service manager (disarmed), send it a new configuration (taken, or
// refused and recorded), kill its process (the card resets the simulated host at its
// timeout), uninstall.
// Usage: merloxd_service_test PATH\TO\merloxd.exe PATH\TO\merloxsim.exe PATH\TO\merloxctl.exe
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "WineProcesses.h"
#include "merloxd_client.h"

namespace {

using wine_test::Expect;
using wine_test::RunCapture;
using wine_test::Service;
using wine_test::SetAccess;
using wine_test::Until;

std::string merloxdExe, merloxsim;
const std::string kSimulator = "service-test";
wine_test::Simulator sim;  // the shared simulator, as merloxctl.exe sees it

// The guard's status over its pipe, registering and pinging "app" on the way.
struct Heartbeat {
  merloxd_client client = {};
  bool connected = false;
  bool Connect() {
    connected = Until([this] { return merloxd_connect(&client, nullptr) == MERLOXD_OK; }, 20000);
    return connected && merloxd_register(&client, "app", 1500) == MERLOXD_OK;
  }
  bool Ping() { return merloxd_ping(&client, "app") == MERLOXD_OK; }
  nlohmann::json Status() {
    static char answer[65536];
    if (merloxd_request(&client, "{\"op\":\"status\"}", answer, sizeof(answer)) != MERLOXD_OK) {
      return nullptr;
    }
    return nlohmann::json::parse(answer, nullptr, false)["status"];
  }
  void Close() {
    if (connected) merloxd_close(&client);
    connected = false;
  }
};

// Rewritten in place, so that the file keeps its access list.
void WriteConfig(const std::string& path, const std::string& timeout = "3s",
                 const std::string& card = "serial:0x0000004D584F0001") {
  FILE* file = std::fopen(path.c_str(), "w");
  const std::string watchdog =
      "[watchdog]\ncard = \"" + card + "\"\ntimeout = \"" + timeout + "\"\n";
  std::fputs(watchdog.c_str(), file);
  std::fputs(
      "interval = \"200ms\"\ngrace = \"500ms\"\nstartup_grace = \"4s\"\n"
      "on_failure = \"reboot\"\nreboot_backstop = \"2s\"\n"
      "[[check]]\nname = \"app\"\ntype = \"heartbeat\"\nany_client = true\ninterval = \"100ms\"\n",
      file);
  std::fclose(file);
}

// How many times the journal in the state directory holds the event.
int JournalCount(const std::string& stateDir, const std::string& event) {
  std::ifstream journal(stateDir + "\\journal.jsonl");
  int count = 0;
  for (std::string line; std::getline(journal, line);) {
    // The last line may be half written.
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    count += entry.is_object() && entry.value("event", "") == event;
  }
  return count;
}

// Whether the condition held in time, the application pinging meanwhile so that the
// guard stays healthy.
bool PingingUntil(Heartbeat& heartbeat, const std::function<bool()>& condition, int milliseconds) {
  return Until(
      [&] {
        heartbeat.Ping();
        return condition();
      },
      milliseconds);
}

// The guard's feeds as its status says; 0 when it does not answer.
uint64_t Feeds(Heartbeat& heartbeat) {
  const nlohmann::json status = heartbeat.Status();
  return status.is_object() ? status.value("feeds", uint64_t{0}) : 0;
}

bool Control(Service& service, DWORD control) {
  SERVICE_STATUS status = {};
  return ControlService(service.handle, control, &status) != 0;
}

// One of the card's numbers as the simulator reports it; -1 when it cannot be read.
int CardValue(const char* name) {
  const nlohmann::json card = sim.Card();
  return card.is_object() ? card.value(name, -1) : -1;
}
int CardTimeout() { return CardValue("timeout_s"); }

// A new configuration through the service manager (PARAMCHANGE) is taken without
// disarming; one naming another card is refused and recorded, and the guard goes on
// guarding with the one it has.
void ReloadThroughTheServiceManager(Service& service, const std::string& config,
                                    const std::string& state) {
  Heartbeat heartbeat;
  Expect(service.Start() && heartbeat.Connect() && heartbeat.Ping(), "started for a reload");
  Expect(PingingUntil(
             heartbeat, [] { return sim.WatchdogRunning(); }, 5000),
         "armed");
  const int stops = CardValue("watchdog_stops");
  const int reloaded = JournalCount(state, "reloaded");
  const int refused = JournalCount(state, "reload_refused");
  WriteConfig(config, "5s");
  Expect(Control(service, SERVICE_CONTROL_PARAMCHANGE), "PARAMCHANGE with a new timeout");
  Expect(PingingUntil(
             heartbeat, [] { return CardTimeout() == 5; }, 10000),
         "the card's timeout is the new one: " + std::to_string(CardTimeout()) + " s");
  Expect(PingingUntil(
             heartbeat, [&] { return JournalCount(state, "reloaded") == reloaded + 1; }, 5000),
         "the journal says reloaded");
  const nlohmann::json taken = heartbeat.Status();
  Expect(taken.is_object() && taken.value("timeout_ms", 0) == 5000 && taken.value("armed", false) &&
             CardValue("watchdog_stops") == stops,
         "the status has it, armed all along: " + (taken.is_object() ? taken.dump() : "none"));

  WriteConfig(config, "4s", "serial:0x0000004D584F0009");
  Expect(Control(service, SERVICE_CONTROL_PARAMCHANGE), "PARAMCHANGE with another card");
  Expect(
      PingingUntil(
          heartbeat, [&] { return JournalCount(state, "reload_refused") == refused + 1; }, 10000),
      "the journal says reload_refused");
  const uint64_t feeds = Feeds(heartbeat);
  Expect(PingingUntil(
             heartbeat, [&] { return Feeds(heartbeat) >= feeds + 5; }, 5000),
         "still fed");
  const nlohmann::json kept = heartbeat.Status();
  Expect(kept.is_object() && kept.value("timeout_ms", 0) == 5000 && kept.value("feeding", false) &&
             CardTimeout() == 5 && sim.WatchdogRunning(),
         "guarding with the configuration it had: " + (kept.is_object() ? kept.dump() : "none"));
  heartbeat.Close();
  Expect(service.Stop() && sim.WatchdogStopped(), "stopped after the reloads");
  WriteConfig(config);
}

void CheckInstalled(Service& service, const std::string& config) {
  char buffer[8192];
  DWORD needed = 0;
  auto* settings = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
  Expect(QueryServiceConfigA(service.handle, settings, sizeof(buffer), &needed) != 0,
         "QueryServiceConfig");
  Expect(settings->dwStartType == SERVICE_AUTO_START, "it starts with Windows");
  const std::string line = settings->lpBinaryPathName ? settings->lpBinaryPathName : "";
  Expect(line.find("service --config \"" + config + "\"") != std::string::npos &&
             line.find("--simulate=" + kSimulator) != std::string::npos,
         "its command line: " + line);
  SERVICE_PRESHUTDOWN_INFO preshutdown = {};
  const bool read =
      QueryServiceConfig2A(service.handle, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                           reinterpret_cast<BYTE*>(&preshutdown), sizeof(preshutdown), &needed);
  Expect(read && preshutdown.dwPreshutdownTimeout == 30000,
         "its preshutdown timeout: " + std::to_string(preshutdown.dwPreshutdownTimeout) + " ms");
  // Wine's service manager takes failure actions but does not keep them (it answers
  // ERROR_INVALID_LEVEL); install's own test checks what it hands over.
  if (!QueryServiceConfig2A(service.handle, SERVICE_CONFIG_FAILURE_ACTIONS,
                            reinterpret_cast<BYTE*>(buffer), sizeof(buffer), &needed)) {
    std::printf("note: failure actions not readable here (error %lu)\n", GetLastError());
  } else {
    const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(buffer);
    Expect(actions->cActions == 3 && actions->lpsaActions[0].Delay == 5000 &&
               actions->dwResetPeriod == 86400,
           "its failure actions");
  }
  HKEY key = nullptr;
  Expect(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                       "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\merloxd", 0,
                       KEY_READ, &key) == ERROR_SUCCESS,
         "its Event Log source");
  if (key) RegCloseKey(key);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::printf("usage: merloxd_service_test merloxd.exe merloxsim.exe merloxctl.exe\n");
    return 2;
  }
  merloxdExe = argv[1];
  merloxsim = argv[2];
  sim = {argv[3], kSimulator};
  const std::string folder = "C:\\merloxd-service-test";
  CreateDirectoryA(folder.c_str(), nullptr);
  const std::string config = folder + "\\guard.toml";
  const std::string state = folder + "\\state";
  WriteConfig(config);

  const wine_test::ServedSimulator served(merloxsim, sim);
  if (!Expect(served.Serves(), "merloxsim.exe serves the simulated card")) return 1;

  // Whatever an earlier run left behind goes first; its state file too, whose history
  // of killed guards would put this run's guard in safe mode.
  DeleteFileA((state + "\\state.json").c_str());
  DeleteFileA((state + "\\state.json.1").c_str());
  std::string output;
  RunCapture("\"" + merloxdExe + "\" uninstall", &output);
  const DWORD installed =
      RunCapture("\"" + merloxdExe + "\" install --config \"" + config + "\" --state-dir \"" +
                     state + "\" --simulate=" + kSimulator,
                 &output);
  std::printf("%s", output.c_str());
  Service service;
  if (!Expect(installed == 0 && service.Open(), "merloxd install")) return 1;
  Expect(RunCapture("\"" + merloxdExe + "\" install --config \"" + config + "\" --state-dir \"" +
                        state + "\" --simulate=" + kSimulator,
                    &output) == 0 &&
             output.find("service merloxd updated") != std::string::npos,
         "install again updates it");
  CheckInstalled(service, config);

  // A configuration anyone may change would let anyone run a program as the system:
  // the service refuses to start.
  Expect(SetAccess(config, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)"),
         "the configuration opened up");
  StartServiceA(service.handle, 0, nullptr);
  Expect(Until([&] { return service.State() == SERVICE_STOPPED; }, 20000),
         "the service refuses to start with it");
  SERVICE_STATUS refused = {};
  QueryServiceStatus(service.handle, &refused);
  Expect(refused.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR &&
             refused.dwServiceSpecificExitCode == 2,
         "its exit code says why: " + std::to_string(refused.dwServiceSpecificExitCode));
  Expect(SetAccess(config, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)"), "closed again");

  // Fed while the application pings; the restart asked for once it stops.
  Heartbeat heartbeat;
  Expect(service.Start(), "started through the service manager");
  Expect(heartbeat.Connect(), "the application registers its heartbeat");
  const int shutdowns = sim.Count("shutdown");
  for (int i = 0; i < 20; ++i) {
    Sleep(200);
    heartbeat.Ping();
  }
  const nlohmann::json fed = heartbeat.Status();
  Expect(fed.is_object() && fed.value("feeds", 0) >= 10 && sim.WatchdogRunning(),
         "fed while the application pings: " + (fed.is_object() ? fed.dump() : "no status"));
  Expect(Until([] { return sim.Count("shutdown") >= 0; }, 1) && sim.Count("shutdown") == shutdowns,
         "no restart asked for while it pings");
  Expect(Until([&] { return sim.Count("shutdown") == shutdowns + 1; }, 10000),
         "the pings stopped: the guard asked for a restart");
  const nlohmann::json acted = heartbeat.Status();
  Expect(acted.is_object() && acted["actions"].value("reboot", 0) == 1, "the status says so");
  heartbeat.Close();
  Expect(service.Stop(), "stopped through the service manager");
  sim.StopWatchdog();

  // A healthy guard stopped through the service manager disarms the card.
  Expect(service.Start() && heartbeat.Connect() && heartbeat.Ping(), "started again");
  Expect(Until([] { return sim.WatchdogRunning(); }, 5000), "armed");
  heartbeat.Ping();
  heartbeat.Close();
  Expect(service.Stop() && sim.WatchdogStopped(), "a stop through the service manager disarms");

  ReloadThroughTheServiceManager(service, config, state);

  // Its process killed: the card stays armed and resets the host at its timeout.
  Expect(service.Start() && heartbeat.Connect() && heartbeat.Ping(), "started once more");
  Expect(Until([] { return sim.WatchdogRunning(); }, 5000), "armed again");
  heartbeat.Ping();
  heartbeat.Close();
  const int resets = sim.Count("host_reset");
  const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, service.ProcessId());
  Expect(process != nullptr && TerminateProcess(process, 9), "the service's process killed");
  if (process) CloseHandle(process);
  Expect(Until([&] { return sim.Count("host_reset") == resets + 1; }, 10000),
         "the card reset the simulated host at its timeout");
  Until([&] { return service.State() == SERVICE_STOPPED; }, 10000);
  service.Close();

  const DWORD removed = RunCapture("\"" + merloxdExe + "\" uninstall", &output);
  std::printf("%s", output.c_str());
  Expect(removed == 0 && !service.Open(), "merloxd uninstall removes the service");
  HKEY key = nullptr;
  Expect(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                       "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\merloxd", 0,
                       KEY_READ, &key) != ERROR_SUCCESS,
         "and its Event Log source");
  Expect(RunCapture("\"" + merloxdExe + "\" uninstall", &output) == 0,
         "uninstall again is harmless");

  std::printf(wine_test::failures == 0 ? "merloxd service under Wine: ok\n" : "%d failures\n",
              wine_test::failures);
  return wine_test::failures == 0 ? 0 : 1;
}
