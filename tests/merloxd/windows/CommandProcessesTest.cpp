// What a command of the guard (a check or the repair) starts: a command that returns
// in time leaves what it started on purpose running (a repair that restarts an
// application with `start`); a command still running at its timeout is ended with
// everything it started. The lingering process is this program itself, started with
// --linger, which writes its process id to a file and waits to be killed.
// Usage: merloxd_command_processes_test
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "WineProcesses.h"
#include "platform/Probes.h"

namespace {

using namespace std::chrono_literals;

using wine_test::Expect;
using wine_test::SelfPath;
using wine_test::TempFile;

// The process id a lingering process wrote, once it has; 0 when none came.
uint64_t LingeringProcess(const std::string& pidFile) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream file(pidFile);
    uint64_t pid = 0;
    if (file >> pid && pid != 0) return pid;
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

bool EndsWithin(uint64_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (merloxd::ProcessRuns(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void Kill(uint64_t pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  CloseHandle(process);
}

std::string Linger(const std::string& pidFile) {
  return "\"" + SelfPath() + "\" --linger \"" + pidFile + "\"";
}

void WhatARepairStartsOutlivesIt() {
  const std::string pidFile = TempFile("merloxd-linger-started.pid");
  const merloxd::CommandOutcome outcome =
      merloxd::RunCommand("start \"\" " + Linger(pidFile), merloxd::Milliseconds(20000));
  Expect(outcome.finished && outcome.exitCode == 0, "a repair that starts an application returns");
  const uint64_t pid = LingeringProcess(pidFile);
  Expect(pid != 0, "the application it started came up");
  std::this_thread::sleep_for(500ms);
  Expect(pid != 0 && merloxd::ProcessRuns(pid),
         "the application the repair started runs on after the repair returned");
  if (pid != 0) Kill(pid);
}

void ACommandAtItsTimeoutEndsWithAllItStarted() {
  const std::string started = TempFile("merloxd-linger-child.pid");
  const std::string own = TempFile("merloxd-linger-own.pid");
  // Starts one lingering process and then lingers itself: it never returns.
  const merloxd::CommandOutcome outcome = merloxd::RunCommand(
      "start \"\" " + Linger(started) + " & " + Linger(own), merloxd::Milliseconds(3000));
  Expect(!outcome.finished, "a command still running at its timeout is not finished");
  const uint64_t child = LingeringProcess(started);
  const uint64_t itself = LingeringProcess(own);
  Expect(child != 0 && EndsWithin(child, 5000ms), "what it started is ended with it");
  Expect(itself != 0 && EndsWithin(itself, 5000ms), "the command itself is ended");
  if (child != 0) Kill(child);
  if (itself != 0) Kill(itself);
}

int LingerUntilKilled(const char* pidFile) {
  {
    std::ofstream file(pidFile);
    file << GetCurrentProcessId() << "\n";
  }
  Sleep(60000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--linger") return LingerUntilKilled(argv[2]);
  WhatARepairStartsOutlivesIt();
  ACommandAtItsTimeoutEndsWithAllItStarted();
  if (wine_test::failures != 0) return 1;
  std::printf("command processes: ok\n");
  return 0;
}
