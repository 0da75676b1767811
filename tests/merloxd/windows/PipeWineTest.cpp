// Who may serve and use the guard's control pipe, under Wine against a shared simulator
// (merloxsim.exe): clients (the C header, and merloxctl.exe through it) refuse a pipe
// that a program other than the guard's account made; a guard started while another
// program holds the pipe's name arms and feeds the card all the same, says it has no
// channel, judges the heartbeats no application could send unknown rather than failed,
// and takes the pipe once the name is let go (its own, then the earlier versions' name
// beside it); the access list read back from
// the running guard's pipe lets the heartbeat group read and write but never make an
// instance of the pipe.
//
// Wine runs every program as one user, so a server "of another account" is made here
// as a pipe that belongs to another account: Wine keeps the owner as written, where
// Windows lets only SYSTEM, an administrator or the user themselves be a pipe's owner.
// Usage: merloxd_pipe_test PATH\TO\merloxd.exe PATH\TO\merloxsim.exe PATH\TO\merloxctl.exe
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "WineProcesses.h"
#include "merloxd_client.h"

namespace {

using wine_test::Expect;
using wine_test::RunCapture;
using wine_test::Until;

// The guard's own name, and the one earlier versions served. Wine does not keep the
// protected prefix to administrators, as Windows does, so a test can take that name too.
const char kGuardPipe[] = MERLOXD_PIPE;
const char kEarlierPipe[] = MERLOXD_SHARED_PIPE;
const char kStranger[] = "S-1-5-21-1-2-3-1001";
const std::string kSimulator = "pipe-test";

// A pipe server that is not the guard: a few instances, the first made first, with
// the owner the SDDL gives, waiting for clients (and answering nothing). A few, so
// that the guard's own look at who holds its name does not leave a test's client
// without one.
class Impostor {
 public:
  Impostor(const std::string& name, const std::string& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                         nullptr);
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
    for (Instance& instance : instances_) {
      const DWORD first = &instance == &instances_[0] ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
      instance.pipe =
          CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
                           PIPE_TYPE_BYTE, kInstances, 512, 512, 0, &attributes);
      instance.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    LocalFree(descriptor);
    Listen();
  }
  ~Impostor() { LetGo(); }
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;

  bool made() const { return instances_[0].pipe != INVALID_HANDLE_VALUE; }
  // Every instance takes a client again, after clients came and went.
  void Listen() {
    for (Instance& instance : instances_) {
      if (instance.pipe == INVALID_HANDLE_VALUE) continue;
      CancelIoEx(instance.pipe, &instance.overlapped);
      DisconnectNamedPipe(instance.pipe);
      instance.overlapped = {};
      instance.overlapped.hEvent = instance.event;
      ConnectNamedPipe(instance.pipe, &instance.overlapped);
    }
  }
  void LetGo() {
    for (Instance& instance : instances_) {
      if (instance.pipe != INVALID_HANDLE_VALUE) {
        CancelIoEx(instance.pipe, &instance.overlapped);
        CloseHandle(instance.pipe);
      }
      if (instance.event != nullptr) CloseHandle(instance.event);
      instance = Instance{};
    }
  }

 private:
  static constexpr DWORD kInstances = 4;
  struct Instance {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped = {};
  };
  Instance instances_[kInstances];
};

// The C client against servers whose pipe belongs to each account in turn: the guard's
// own accounts are taken, another user's is refused with the reason.
void ClientsCheckTheServer(const std::string& merloxctl) {
  struct Case {
    const char* owner;  // SDDL owner; "" for the default, this program's user
    int code;
    std::string error;
  };
  const Case cases[] = {
      {"", MERLOXD_OK, ""},
      {"SY", MERLOXD_OK, ""},
      {"BA", MERLOXD_OK, ""},
      {kStranger, MERLOXD_NOT_THE_GUARD,
       std::string("the control pipe is not served by merloxd: the pipe belongs to ") + kStranger},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "\\\\.\\pipe\\merloxd-pipe-test-" +
                             std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n++);
    const std::string owner = c.owner[0] == '\0' ? "" : std::string("O:") + c.owner;
    Impostor server(name, owner + "D:P(A;;GA;;;WD)");
    if (!Expect(server.made(), "a pipe owned by " + std::string(c.owner) + " is made")) continue;
    merloxd_client client;
    const int code = merloxd_connect(&client, name.c_str());
    Expect(code == c.code && client.error == c.error, "a pipe owned by '" + std::string(c.owner) +
                                                          "': " + std::to_string(code) + " " +
                                                          client.error);
    merloxd_close(&client);
    if (c.code == MERLOXD_OK) continue;
    server.Listen();
    std::string output;
    const DWORD exit = RunCapture("\"" + merloxctl + "\" guard status --control " + name, &output);
    Expect(exit != 0 && output.find(c.error) != std::string::npos,
           "merloxctl refuses it too: " + output);
  }
}

void WriteConfig(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "w");
  std::fputs(
      "[watchdog]\ncard = \"serial:0x0000004D584F0001\"\ntimeout = \"3s\"\n"
      "interval = \"200ms\"\nstartup_grace = \"1s\"\n"
      "[control]\nheartbeat_group = \"Users\"\n"
      "[[check]]\nname = \"app\"\ntype = \"heartbeat\"\nany_client = true\ngrace = \"1s\"\n",
      file);
  std::fclose(file);
}

// merloxd.exe run with its output in a file; the process, or null.
HANDLE StartGuard(const std::string& command, const std::string& output) {
  const PROCESS_INFORMATION process = wine_test::StartWithLog(command, output);
  if (process.hThread != nullptr) CloseHandle(process.hThread);
  return process.hProcess;
}

std::string ReadFile(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "r");
  char buffer[4096];
  size_t got = 0;
  while (file != nullptr && (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    text.append(buffer, got);
  }
  if (file != nullptr) std::fclose(file);
  return text;
}

int Pets(const wine_test::Simulator& sim) {
  const nlohmann::json card = sim.Card();
  return card.is_object() ? card.value("pets", -1) : -1;
}

// The access list of the pipe a client holds, as SDDL.
std::string PipeSddl(HANDLE pipe) {
  BYTE buffer[4096];
  DWORD needed = 0;
  char* text = nullptr;
  if (!GetKernelObjectSecurity(pipe, DACL_SECURITY_INFORMATION, buffer, sizeof(buffer), &needed) ||
      !ConvertSecurityDescriptorToStringSecurityDescriptorA(
          buffer, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "(unreadable)";
  }
  std::string sddl(text);
  LocalFree(text);
  return sddl;
}

// The rights the access list gives Users (BU), or -1 when it has no entry for them.
long long UsersRights(const std::string& sddl) {
  const size_t entry = sddl.find(";;;BU)");
  if (entry == std::string::npos) return -1;
  const size_t rights = sddl.rfind("(A;;", entry);
  if (rights == std::string::npos) return -1;
  return std::strtoll(sddl.substr(rights + 4, entry - rights - 4).c_str(), nullptr, 0);
}

void GuardWithoutItsPipe(const std::string& merloxd, const wine_test::Simulator& sim) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof(temp), temp);
  const std::string base = std::string(temp) + "merloxd-pipe-test";
  CreateDirectoryA(base.c_str(), nullptr);
  const std::string config = base + "\\guard.toml";
  const std::string state = base + "\\state";
  const std::string log = base + "\\guard.log";
  // An earlier run's history of killed guards must not put this one in safe mode.
  DeleteFileA((state + "\\state.json").c_str());
  DeleteFileA((state + "\\state.json.1").c_str());
  WriteConfig(config);

  Impostor holder(kGuardPipe, std::string("O:") + kStranger + "D:P(A;;GA;;;WD)");
  if (!Expect(holder.made(), "another program holds the guard's pipe name")) return;
  Impostor earlier(kEarlierPipe, std::string("O:") + kStranger + "D:P(A;;GA;;;WD)");
  if (!Expect(earlier.made(), "and the earlier name")) return;
  const HANDLE guard = StartGuard("\"" + merloxd + "\" run --config \"" + config +
                                      "\" --state-dir \"" + state + "\" --simulate=" + kSimulator,
                                  log);
  if (!Expect(guard != nullptr, "merloxd.exe starts")) return;
  Expect(Until([&] { return sim.WatchdogRunning(); }, 20000),
         "the guard arms the card without its pipe");
  const int pets = Pets(sim);
  Expect(Until([&] { return Pets(sim) >= pets + 5; }, 10000) &&
             WaitForSingleObject(guard, 0) == WAIT_TIMEOUT,
         "and feeds it");
  Expect(ReadFile(log).find("no control channel, guarding without it") != std::string::npos,
         "it says it has no control channel");
  // Its heartbeat check, which no application could reach, is not failed past its
  // grace: the guard feeds on and acts on nothing.
  Sleep(3000);
  const int later = Pets(sim);
  Expect(Until([&] { return Pets(sim) >= later + 5; }, 10000), "it feeds on past the grace");
  Expect(ReadFile(log).find("it cannot reach the guard") != std::string::npos &&
             ReadFile(log).find("acting:") == std::string::npos,
         "the unreachable heartbeat is unknown, not acted on");
  merloxd_client client;
  holder.Listen();
  Expect(merloxd_connect(&client, nullptr) == MERLOXD_NOT_THE_GUARD,
         std::string("a client refuses the program holding the name: ") + client.error);

  holder.LetGo();
  Expect(Until([&] { return merloxd_connect(&client, nullptr) == MERLOXD_OK; }, 10000),
         "the guard takes its pipe once the name is let go");
  Expect(merloxd_register(&client, "app", 60000) == MERLOXD_OK, "its application registers");
  Expect(ReadFile(log).find("clients of earlier versions") != std::string::npos,
         "it says clients of earlier versions cannot reach it while the earlier name is held");
  earlier.LetGo();
  merloxd_client old;
  Expect(Until([&] { return merloxd_connect(&old, kEarlierPipe) == MERLOXD_OK; }, 10000),
         "the guard serves the earlier name too once it is let go");
  Expect(merloxd_ping(&old, "app") == MERLOXD_REFUSED,
         "a connection by the earlier name is another connection: it may not ping what the first "
         "holds");
  merloxd_close(&old);
  static char answer[65536];
  const bool answered =
      merloxd_request(&client, "{\"op\":\"status\"}", answer, sizeof(answer)) == MERLOXD_OK;
  const nlohmann::json status = nlohmann::json::parse(answered ? answer : "{}", nullptr, false);
  Expect(status.is_object() && status.contains("status") &&
             status["status"]["control_channel"]["available"] == true &&
             status["status"]["armed"] == true,
         std::string("its status: channel available, armed: ") + (answered ? "" : client.error));
  Expect(ReadFile(log).find(std::string("control channel on ") + kGuardPipe) != std::string::npos,
         "it says it has the channel");

  const std::string sddl = PipeSddl(client.pipe);
  const long long users = UsersRights(sddl);
  Expect(users == (FILE_GENERIC_READ | FILE_WRITE_DATA),
         "the heartbeat group reads and writes messages: " + sddl);
  Expect(users >= 0 && (users & FILE_CREATE_PIPE_INSTANCE) == 0 && (users & GENERIC_WRITE) == 0,
         "and never makes an instance of the pipe");
  merloxd_close(&client);

  TerminateProcess(guard, 9);
  WaitForSingleObject(guard, 10000);
  CloseHandle(guard);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::printf("usage: merloxd_pipe_test merloxd.exe merloxsim.exe merloxctl.exe\n");
    return 2;
  }
  const wine_test::Simulator sim = {argv[3], kSimulator};
  ClientsCheckTheServer(argv[3]);

  const wine_test::ServedSimulator served(argv[2], sim);
  if (Expect(served.Serves(), "merloxsim.exe serves the simulated card")) {
    GuardWithoutItsPipe(argv[1], sim);
    sim.StopWatchdog();
  }
  std::printf(wine_test::failures == 0 ? "merloxd pipe under Wine: ok\n" : "%d failures\n",
              wine_test::failures);
  return wine_test::failures == 0 ? 0 : 1;
}
