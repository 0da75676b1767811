// The Windows build's answers: the memory status, Winsock, the process snapshot, and
// cmd.exe in a job object.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// after windows.h
#include <timeapi.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/OsProbes.h"
#include "platform/Probes.h"

namespace merloxd {
namespace {

// A kernel handle that closes itself.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

std::string SystemMessage(DWORD error) {
  char text[256] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, text, sizeof(text), nullptr);
  std::string message(text, length);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "Windows error " + std::to_string(error) : message;
}

// Winsock is started once for the process and left running.
bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

std::optional<uint64_t> AvailableMemory() {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return status.ullAvailPhys;
}

std::optional<int64_t> SecondsSinceBoot() {
  return static_cast<int64_t>(GetTickCount64() / 1000);  // counts through sleep
}

bool ProcessWithImageRuns(const std::string& image) {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return false;
  PROCESSENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32First(snapshot.get(), &entry); more;
       more = Process32Next(snapshot.get(), &entry)) {
    if (lstrcmpiA(entry.szExeFile, image.c_str()) == 0) return true;
  }
  return false;
}

bool ProcessRuns(uint64_t pid) {
  if (pid > 0xFFFFFFFFull) return false;
  Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // Access denied: it runs, under an account the guard may not open.
  if (!process.valid()) return GetLastError() == ERROR_ACCESS_DENIED;
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

static std::string SystemCmd() {
  char folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "cmd.exe";
  return std::string(folder, length) + "\\cmd.exe";
}

namespace os {

bool SocketsReady(std::string& failure) {
  if (WinsockReady()) return true;
  failure = "Winsock could not be started";
  return false;
}

std::string ResolverFailure(int code) { return SystemMessage(static_cast<DWORD>(code)); }

bool ConnectWithin(const addrinfo& address, Milliseconds timeout, std::string& failure) {
  SOCKET socketHandle = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (socketHandle == INVALID_SOCKET) {
    failure = SystemMessage(static_cast<DWORD>(WSAGetLastError()));
    return false;
  }
  u_long nonBlocking = 1;
  ioctlsocket(socketHandle, FIONBIO, &nonBlocking);
  bool connected =
      connect(socketHandle, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0;
  if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socketHandle, &writable);
    FD_SET(socketHandle, &failed);
    timeval wait = {static_cast<long>(timeout.count() / 1000),
                    static_cast<long>(timeout.count() % 1000 * 1000)};
    const int ready = select(0, nullptr, &writable, &failed, &wait);
    connected = ready > 0 && FD_ISSET(socketHandle, &writable);
    if (ready == 0) failure = "no answer within " + DescribeDuration(timeout);
    if (ready > 0 && !connected) {
      int error = 0;
      int size = sizeof(error);
      getsockopt(socketHandle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
      failure = SystemMessage(static_cast<DWORD>(error));
    }
  } else if (!connected) {
    failure = SystemMessage(static_cast<DWORD>(WSAGetLastError()));
  }
  closesocket(socketHandle);
  return connected;
}

namespace {

// cmd.exe in a job object, which holds whatever the command starts, so that the kill
// at the timeout (or at a stop) leaves nothing behind. The job kills nothing when it
// closes: what a command that returned in time started on purpose (a repair that
// restarts an application with `start`) keeps running.
class WindowsCommand : public StartedCommand {
 public:
  WindowsCommand(HANDLE job, const PROCESS_INFORMATION& process)
      : job_(job), process_(process.hProcess), thread_(process.hThread) {}

  bool EndedWithin(Milliseconds slice) override {
    return WaitForSingleObject(process_.get(), static_cast<DWORD>(slice.count())) == WAIT_OBJECT_0;
  }

  void KillGroup() override {
    TerminateJobObject(job_.get(), 1);
    WaitForSingleObject(process_.get(), INFINITE);
  }

  HANDLE job() const { return job_.get(); }

  int ExitCode() const override {
    DWORD exitCode = 0;
    GetExitCodeProcess(process_.get(), &exitCode);
    return static_cast<int>(exitCode);
  }

 private:
  Handle job_;
  Handle process_;
  Handle thread_;
};

// The guard's environment block with the input's variables in place of any of their
// names (Windows compares names without regard to case); empty: the guard's own.
std::string EnvironmentBlockWith(const CommandInput& input) {
  if (input.environment.empty()) return "";
  std::string block;
  char* strings = GetEnvironmentStringsA();
  for (const char* entry = strings; entry != nullptr && *entry != '\0';
       entry += std::strlen(entry) + 1) {
    const std::string variable = entry;
    const std::string name = variable.substr(0, variable.find('=', 1));
    bool replaced = false;
    for (const auto& added : input.environment) {
      replaced = replaced || CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, added.first.c_str(),
                                            -1, name.c_str(), -1) == CSTR_EQUAL;
    }
    if (!replaced) block += variable + '\0';
  }
  if (strings != nullptr) FreeEnvironmentStringsA(strings);
  for (const auto& [name, value] : input.environment) block += name + "=" + value + '\0';
  return block + '\0';
}

// The standard handles of a command given a text on its input: a pipe that already
// holds it (sized for it, so that writing never waits on the reader) and NUL for its
// output, as a command without input has none to block on.
struct InputHandles {
  InputHandles() = default;
  InputHandles(const InputHandles&) = delete;
  InputHandles& operator=(const InputHandles&) = delete;
  ~InputHandles() {
    for (const HANDLE handle : {reader, nul}) {
      if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
  }
  HANDLE reader = nullptr;
  HANDLE nul = nullptr;
};

bool PrepareInput(const std::string& text, InputHandles& handles, STARTUPINFOA& startup) {
  SECURITY_ATTRIBUTES inherited = {sizeof(inherited), nullptr, TRUE};
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  if (!CreatePipe(&reader, &writer, &inherited, static_cast<DWORD>(text.size() + 4096))) {
    return false;
  }
  handles.reader = reader;
  Handle writing(writer);
  SetHandleInformation(writer, HANDLE_FLAG_INHERIT, 0);
  DWORD wrote = 0;
  WriteFile(writer, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  handles.nul =
      (CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr));
  startup.dwFlags |= STARTF_USESTDHANDLES;
  startup.hStdInput = reader;
  startup.hStdOutput = handles.nul;
  startup.hStdError = handles.nul;
  return true;
}

}  // namespace

std::unique_ptr<StartedCommand> StartCommand(const std::string& command, const CommandInput& input,
                                             std::string& failure) {
  Handle job(CreateJobObjectA(nullptr, nullptr));
  // cmd.exe by its full path: a bare name would be looked for in the guard's own
  // folder and the current one first.
  std::string line = "\"" + SystemCmd() + "\" /d /c " + command;
  STARTUPINFOEXA startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  InputHandles handles;
  // Only a command given input inherits handles, and only the pipe's end and NUL (the
  // list below): never the guard's sockets or pipes, which Windows would otherwise
  // hand to every inheriting child.
  HANDLE inherited[2] = {};
  std::vector<char> attributes;
  bool inherits = !input.standardInput.empty() &&
                  PrepareInput(input.standardInput, handles, startup.StartupInfo);
  if (inherits) {
    inherited[0] = handles.reader;
    inherited[1] = handles.nul;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    inherits =
        InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) &&
        UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                  inherited, sizeof(inherited), nullptr, nullptr);
    if (!inherits) {
      failure = "cannot hand the command its input: " + SystemMessage(GetLastError());
      return nullptr;
    }
  }
  std::string environment = EnvironmentBlockWith(input);
  PROCESS_INFORMATION process = {};
  const BOOL created = CreateProcessA(
      nullptr, line.data(), nullptr, nullptr, inherits ? TRUE : FALSE,
      CREATE_SUSPENDED | CREATE_NO_WINDOW | (inherits ? EXTENDED_STARTUPINFO_PRESENT : 0),
      environment.empty() ? nullptr : environment.data(), nullptr, &startup.StartupInfo, &process);
  if (inherits) DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!created) {
    failure = "cannot start cmd.exe: " + SystemMessage(GetLastError());
    return nullptr;
  }
  auto started = std::make_unique<WindowsCommand>(job.release(), process);
  // Suspended until it is in the job, so that nothing it starts escapes the kill.
  AssignProcessToJobObject(started->job(), process.hProcess);
  ResumeThread(process.hThread);
  return started;
}

}  // namespace os

}  // namespace merloxd

namespace merloxd {

std::string MoveIntoPlace(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return "";
  }
  return to + ": " + SystemMessage(GetLastError());
}

std::string WriteDurably(const std::string& path, const std::string& text) {
  Handle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return path + ": " + SystemMessage(GetLastError());
  DWORD wrote = 0;
  if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) ||
      wrote != text.size() || !FlushFileBuffers(file.get())) {
    return path + ": " + SystemMessage(GetLastError());
  }
  return "";
}

void SyncFolder(const std::string&) {}

}  // namespace merloxd

namespace merloxd {

std::string RaiseThreadPriority() {
  // Windows ends timed waits on its timer's tick, 15.6 ms unless a program asks for
  // a finer one: 1 ms keeps the feeds on their beat. It holds until the process ends.
  timeBeginPeriod(1);
  if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL)) {
    return "the feeding thread keeps its priority (error " + std::to_string(GetLastError()) + ")";
  }
  return "";
}

// Windows gives a new thread the normal priority whatever its creator's.
void RestoreThreadPriority() {}

}  // namespace merloxd

namespace merloxd {

std::string HostName() {
  wchar_t name[256] = {};
  DWORD length = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return "";
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(std::max(size, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), text.data(), size, nullptr,
                      nullptr);
  return text;
}

}  // namespace merloxd
