// What the Wine tests that run merloxd.exe against a shared simulator share: an
// expectation that counts its failures, the program's own path, a fresh temporary file, waiting for
// a condition, starting a program with its output in a file or running one to its end, the
// simulated card as merloxctl.exe reads it and merloxsim.exe serving it, the service merloxd
// through the service manager, the events of a guard's journal, and a file's access list set from
// SDDL.
#pragma once

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "windows/WindowsSecurity.h"

namespace wine_test {

inline int failures = 0;

inline bool Expect(bool condition, const std::string& what) {
  std::printf("%s: %s\n", condition ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!condition) ++failures;
  return condition;
}

// This program's own path, for a test that runs itself in another role.
inline std::string SelfPath() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

// A file of this name in the temporary folder, removed if an earlier run left it.
inline std::string TempFile(const char* name) {
  char folder[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, folder);
  const std::string path = std::string(folder) + name;
  DeleteFileA(path.c_str());
  return path;
}

// Whether the condition held before the time ran out (asked once more at the end); the
// time is the clock's, however long each asking takes.
inline bool Until(const std::function<bool()>& condition, int milliseconds) {
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  while (GetTickCount64() < deadline) {
    if (condition()) return true;
    Sleep(100);
  }
  return condition();
}

// Starts a command line with its standard output and error on `output` (inheritable),
// with the creation flags given; the process, or null handles when it did not start.
inline PROCESS_INFORMATION StartWithOutput(const std::string& commandLine, HANDLE output,
                                           DWORD flags = 0) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process = {};
  std::string line = commandLine;
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup, &process)) {
    return {};
  }
  return process;
}

// Starts a command line whose output goes to the file at `path`, made anew.
inline PROCESS_INFORMATION StartWithLog(const std::string& commandLine, const std::string& path,
                                        DWORD flags = 0) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  const HANDLE log = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                 CREATE_ALWAYS, 0, nullptr);
  const PROCESS_INFORMATION process = StartWithOutput(commandLine, log, flags);
  CloseHandle(log);
  return process;
}

// Runs a command line to its end; its exit code, and its output in *output.
inline DWORD RunCapture(const std::string& commandLine, std::string* output) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  CreatePipe(&read, &write, &inherit, 0);
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  const PROCESS_INFORMATION process = StartWithOutput(commandLine, write);
  const bool started = process.hProcess != nullptr;
  CloseHandle(write);
  output->clear();
  char buffer[4096];
  DWORD got = 0;
  while (started && ReadFile(read, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    output->append(buffer, got);
  }
  CloseHandle(read);
  if (!started) return 9999;
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return code;
}

// The shared simulator of this name (merloxsim.exe serve), as merloxctl.exe sees it.
struct Simulator {
  std::string merloxctl;
  std::string name;

  nlohmann::json Json(const char* what) const {
    std::string output;
    RunCapture("\"" + merloxctl + "\" --simulator " + name + " --json sim " + what, &output);
    const size_t start = output.find('{');
    return nlohmann::json::parse(start == std::string::npos ? "{}" : output.substr(start), nullptr,
                                 false);
  }

  // How many of the simulator's log entries are of this kind; -1 when it cannot be read.
  int Count(const char* event) const {
    int count = 0;
    const nlohmann::json log = Json("log");
    if (!log.is_object() || !log.contains("events")) return -1;
    for (const auto& entry : log["events"]) count += entry.value("event", "") == event;
    return count;
  }

  // The plugged card, or null.
  nlohmann::json Card() const {
    const nlohmann::json state = Json("state");
    if (!state.is_object() || !state.contains("cards")) return nullptr;
    for (const auto& card : state["cards"]) {
      if (card.value("plugged", false)) return card;
    }
    return nullptr;
  }

  bool WatchdogRunning() const {
    const nlohmann::json card = Card();
    return card.is_object() && card.value("watchdog_running", false);
  }

  // Read back as stopped: a simulator that cannot be read says neither.
  bool WatchdogStopped() const {
    const nlohmann::json card = Card();
    return card.is_object() && !card.value("watchdog_running", true);
  }

  // What a test that failed leaves armed must not reset the host during the next one.
  void StopWatchdog() const {
    std::string output;
    RunCapture("\"" + merloxctl + "\" --simulator " + name + " wdg stop 0", &output);
  }
};

// merloxsim.exe serving one simulated card under the simulator's name for as long as
// the object lives, its output in a temporary file. Detached: the console events a test
// sends reach no simulator.
class ServedSimulator {
 public:
  ServedSimulator(const std::string& merloxsim, const Simulator& sim)
      : process_(StartWithLog("\"" + merloxsim + "\" serve --name " + sim.name + " --cards 1",
                              TempFile(("merloxsim-" + sim.name + ".log").c_str()),
                              DETACHED_PROCESS)) {
    serves_ =
        process_.hProcess != nullptr && Until([&sim] { return sim.Card().is_object(); }, 20000);
  }
  ~ServedSimulator() {
    if (process_.hProcess == nullptr) return;
    TerminateProcess(process_.hProcess, 0);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
  }
  ServedSimulator(const ServedSimulator&) = delete;
  ServedSimulator& operator=(const ServedSimulator&) = delete;

  // Whether it started and its card can be read.
  bool Serves() const { return serves_; }

 private:
  PROCESS_INFORMATION process_;
  bool serves_ = false;
};

// The service merloxd, once installed.
struct Service {
  SC_HANDLE manager = nullptr;
  SC_HANDLE handle = nullptr;
  bool Open() {
    manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    handle = manager ? OpenServiceA(manager, "merloxd", SERVICE_ALL_ACCESS) : nullptr;
    return handle != nullptr;
  }
  SERVICE_STATUS_PROCESS Status() {
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    QueryServiceStatusEx(handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof(status), &needed);
    return status;
  }
  DWORD State() { return Status().dwCurrentState; }
  DWORD ProcessId() { return Status().dwProcessId; }
  bool Start() {
    return StartServiceA(handle, 0, nullptr) &&
           Until([this] { return State() == SERVICE_RUNNING; }, 30000);
  }
  // Asks for the stop; false when the service manager refused it.
  bool AskToStop() {
    SERVICE_STATUS status = {};
    return ControlService(handle, SERVICE_CONTROL_STOP, &status) != 0;
  }
  bool Stop() {
    return AskToStop() && Until([this] { return State() == SERVICE_STOPPED; }, 30000);
  }
  void Close() {
    if (handle) CloseServiceHandle(handle);
    if (manager) CloseServiceHandle(manager);
    handle = manager = nullptr;
  }
};

// The events of the journal in the state directory, in order.
inline std::vector<std::string> JournalEvents(const std::string& stateDir) {
  std::vector<std::string> events;
  std::ifstream journal(stateDir + "\\journal.jsonl");
  for (std::string line; std::getline(journal, line);) {
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object()) events.push_back(entry.value("event", ""));
  }
  return events;
}

inline int Count(const std::vector<std::string>& events, const char* event) {
  int count = 0;
  for (const std::string& seen : events) count += seen == event;
  return count;
}

// Sets a file's access list from SDDL, inheriting nothing.
inline bool SetAccess(const std::string& path, const char* sddl) {
  return merloxd::SetAccessList(path, sddl, true) == ERROR_SUCCESS;
}

}  // namespace wine_test
