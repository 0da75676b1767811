// Stopping merloxd.exe never waits on a check, under Wine against merloxsim.exe: while
// a command check hangs (a ping of a minute), Ctrl+C, Ctrl+Break, the console closed, a
// log-off, Windows shutting down, and the service's stop through the service manager
// each disarm the card within a second; the process then ends, and so does the ping.
// For the console's last three events Windows ends the process as soon as its handler
// returns: the test ends it then too, and the clean stop must be done by that time.
// Usage: merloxd_stop_test PATH\TO\merloxd.exe PATH\TO\merloxsim.exe PATH\TO\merloxctl.exe
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "WineProcesses.h"

namespace {

using wine_test::Expect;
using wine_test::Until;

const std::string kFolder = "C:\\merloxd-stop-test";
// What Windows gives as the exit code of a process it ends for a console event.
constexpr UINT kEndedByTheConsole = 0xC000013A;
// Longer than merloxd's handler holds the process for its clean stop.
constexpr DWORD kHandlerMilliseconds = 10000;

std::string merloxdExe;
wine_test::Simulator simulator;

void WriteConfig(const std::string& path) {
  std::ofstream file(path);
  file << "[watchdog]\ncard = \"serial:0x0000004D584F0001\"\ntimeout = \"3s\"\n"
          "interval = \"200ms\"\ngrace = \"500ms\"\n"
          "[[check]]\nname = \"stuck\"\ntype = \"command\"\n"
          "command = \"ping -n 60 127.0.0.1\"\ntimeout = \"30s\"\n";
}

// The pings the hanging check started that still run.
int Pings() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    count += _stricmp(entry.szExeFile, "ping.exe") == 0;
  }
  CloseHandle(snapshot);
  return count;
}

bool ArmedWithItsCheckHanging() { return Pings() > 0 && simulator.WatchdogRunning(); }

bool JournalSays(const std::string& stateDir, const std::string& event) {
  std::ifstream file(stateDir + "\\journal.jsonl");
  std::stringstream text;
  text << file.rdbuf();
  return text.str().find("\"event\":\"" + event + "\"") != std::string::npos;
}

// merloxd.exe run in a process group of its own, on this test's console, its output in
// a file.
PROCESS_INFORMATION StartGuard(const std::string& config, const std::string& stateDir) {
  return wine_test::StartWithLog("\"" + merloxdExe + "\" run --config \"" + config +
                                     "\" --state-dir \"" + stateDir +
                                     "\" --simulate=" + simulator.name,
                                 stateDir + ".log", CREATE_NEW_PROCESS_GROUP);
}

// Delivers a console event as Windows's console does: a thread started in the process
// at CtrlRoutine, which calls the process's handlers. Wine's console refuses Ctrl+Break
// for a process group and never sends the other three, so the test starts that thread
// itself. The thread (the handler's), or null.
HANDLE Deliver(const PROCESS_INFORMATION& process, DWORD event) {
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine")));
  if (routine == nullptr) return nullptr;
  return CreateRemoteThread(process.hProcess, nullptr, 0, routine,
                            reinterpret_cast<void*>(static_cast<DWORD_PTR>(event)), 0, nullptr);
}

bool Disarmed() { return simulator.WatchdogStopped(); }

// Reads the card on a thread of its own from the moment of a stop, while the test
// waits for the handler: whether it was read back disarmed within a second.
class DisarmWatch {
 public:
  DisarmWatch() : thread_(CreateThread(nullptr, 0, Watch, this, 0, nullptr)) {}
  DisarmWatch(const DisarmWatch&) = delete;
  DisarmWatch& operator=(const DisarmWatch&) = delete;
  ~DisarmWatch() { InTime(); }

  bool InTime() {
    if (thread_ != nullptr) {
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
      thread_ = nullptr;
    }
    return inTime_;
  }

 private:
  static DWORD WINAPI Watch(void* self) {
    static_cast<DisarmWatch*>(self)->inTime_ = Until(Disarmed, 1000);
    return 0;
  }

  bool inTime_ = false;
  HANDLE thread_;
};

struct ConsoleStop {
  const char* what;
  DWORD event;
  // Windows ends the process as soon as the handler returns (after Ctrl+C or
  // Ctrl+Break the process goes on).
  bool endedOnReturn;
};

// Sends the event; the thread that runs the handler when there is one, else null.
bool Send(const ConsoleStop& stop, const PROCESS_INFORMATION& process, HANDLE* handler) {
  if (stop.event == CTRL_C_EVENT) {
    // Through the console, as the keyboard's: the process group starts with Ctrl+C
    // ignored, which merloxd must turn on again.
    return GenerateConsoleCtrlEvent(CTRL_C_EVENT, process.dwProcessId) != 0;
  }
  *handler = Deliver(process, stop.event);
  return *handler != nullptr;
}

void StopOnTheConsole(const ConsoleStop& stop, const std::string& config, int run) {
  const std::string what = stop.what;
  const std::string stateDir = kFolder + "\\state-" + std::to_string(run);
  DeleteFileA((stateDir + "\\journal.jsonl").c_str());  // an earlier run's
  const PROCESS_INFORMATION process = StartGuard(config, stateDir);
  if (Expect(process.hProcess != nullptr, what + ": merloxd.exe run starts") &&
      Expect(Until(ArmedWithItsCheckHanging, 30000), what + ": armed, its check hanging")) {
    HANDLE handler = nullptr;
    Expect(Send(stop, process, &handler), what + ": sent");
    DisarmWatch watch;
    if (handler != nullptr && stop.endedOnReturn) {
      WaitForSingleObject(handler, kHandlerMilliseconds);
      TerminateProcess(process.hProcess, kEndedByTheConsole);  // as Windows does then
    }
    if (handler != nullptr) CloseHandle(handler);
    Expect(watch.InTime(), what + ": the card disarmed within a second");
    DWORD code = 1;
    const bool ended = WaitForSingleObject(process.hProcess, 5000) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(process.hProcess, &code);
    if (stop.endedOnReturn) {
      Expect(ended && Disarmed() && JournalSays(stateDir, "stopped"),
             what + ": the clean stop was done before the handler returned");
    } else {
      Expect(ended && code == 0,
             what + ": merloxd.exe exits with 0 (" + std::to_string(code) + ")");
    }
    Expect(Until([] { return Pings() == 0; }, 3000), what + ": the check's ping ended");
  }
  if (process.hProcess == nullptr) return;
  // One that did not stop leaves the next alone.
  TerminateProcess(process.hProcess, 1);
  WaitForSingleObject(process.hProcess, 10000);
  simulator.StopWatchdog();
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
}

void StopTheService(const std::string& config) {
  std::string output;
  wine_test::RunCapture("\"" + merloxdExe + "\" uninstall", &output);  // an earlier run's
  Expect(wine_test::SetAccess(config, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)"),
         "the configuration is the administrators' alone");
  const DWORD installed = wine_test::RunCapture(
      "\"" + merloxdExe + "\" install --config \"" + config + "\" --state-dir \"" + kFolder +
          "\\state-service\" --simulate=" + simulator.name,
      &output);
  wine_test::Service service;
  if (!Expect(installed == 0 && service.Open(), "merloxd install: " + output)) return;
  if (Expect(service.Start(), "the service started") &&
      Expect(Until(ArmedWithItsCheckHanging, 30000), "the service: armed, its check hanging")) {
    Expect(service.AskToStop(), "the service manager takes the stop");
    Expect(Until(Disarmed, 1000), "the service: the card disarmed within a second");
    Expect(Until([&] { return service.State() == SERVICE_STOPPED; }, 5000), "the service: stopped");
    Expect(Until([] { return Pings() == 0; }, 3000), "the service: the check's ping ended");
  }
  service.Close();
  Expect(wine_test::RunCapture("\"" + merloxdExe + "\" uninstall", &output) == 0, "uninstalled");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::printf("usage: merloxd_stop_test merloxd.exe merloxsim.exe merloxctl.exe\n");
    return 2;
  }
  merloxdExe = argv[1];
  simulator = {argv[3], "stop-test"};
  // Ctrl+C reaches a process group only through a console that the test and merloxd.exe
  // share, and under ctest the test has none. Its own output goes where it went.
  FreeConsole();
  Expect(AllocConsole() != 0, "a console of the test's own");
  SetConsoleCtrlHandler(nullptr, TRUE);  // no stop is the test's own
  CreateDirectoryA(kFolder.c_str(), nullptr);
  const std::string config = kFolder + "\\guard.toml";
  WriteConfig(config);

  const wine_test::ServedSimulator served(argv[2], simulator);
  if (!Expect(served.Serves(), "merloxsim.exe serves the simulated card")) return 1;
  const int resets = simulator.Count("host_reset");

  const ConsoleStop stops[] = {
      {"Ctrl+C", CTRL_C_EVENT, false},
      {"Ctrl+Break", CTRL_BREAK_EVENT, false},
      {"the console closed", CTRL_CLOSE_EVENT, true},
      {"a log-off", CTRL_LOGOFF_EVENT, true},
      {"Windows shutting down", CTRL_SHUTDOWN_EVENT, true},
  };
  int run = 0;
  for (const ConsoleStop& stop : stops) StopOnTheConsole(stop, config, run++);
  StopTheService(config);

  Sleep(3500);  // past the card's timeout: a card left armed has reset the host
  Expect(simulator.Count("host_reset") == resets, "no host reset followed a stop");
  std::printf(wine_test::failures == 0 ? "merloxd stops under Wine: ok\n" : "%d failures\n",
              wine_test::failures);
  return wine_test::failures == 0 ? 0 : 1;
}
