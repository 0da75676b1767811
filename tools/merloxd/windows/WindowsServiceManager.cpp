/*
 * Implements the ServiceManager interface on top of the Windows service control manager and the
 * registry. Each method opens its own manager and service handles through Handle and does one job.
 * It returns "" on success, or a sentence saying what failed, usually with GetLastError's code.
 * Configuration changes go through Change and Configure, which open the service with change-config
 * rights only. Waits go through WaitForState, which polls every 250 ms. HandOver asks the running
 * guard, over the control channel, to give up the card, and then only waits for the service to
 * stop by itself.
 */
#include "windows/WindowsServiceManager.h"

#include <windows.h>

#include <functional>
#include <vector>

#include "control/ControlChannel.h"
#include "control/ControlClient.h"
#include "windows/WindowsSecurity.h"

namespace merloxd {
namespace {

// The Application log's key for the source "merloxd", the name RegisterEventSourceA is given in
// WindowsService.cpp. AddEventSource makes it and RemoveEventSource deletes it.
constexpr const char* kEventSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\merloxd";
// The state directory: SYSTEM and Administrators, and what is made in it inherits that.
constexpr const char* kStateDirectorySddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Reads GetLastError when it is called, so it has to be called straight after the failing call. In
// the returns below it is evaluated before any Handle's destructor runs.
std::string Failed(const char* what) {
  return std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}

// Owns one SC_HANDLE and closes it once, when it goes out of scope. A null handle, which is what
// the Open and Create calls return on failure, is kept and never closed, so get() doubles as the
// success test.
class Handle {
 public:
  explicit Handle(SC_HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// The service's state, polled until it is `wanted` or `patience` has passed; the
// last state seen.
DWORD WaitForState(SC_HANDLE service, DWORD wanted, DWORD patience) {
  SERVICE_STATUS status = {};
  // waited grows by 250 each pass, so a patience of 60000 allows about 240 sleeps. The state is
  // always queried once before the first sleep. A failed query returns 0, which matches no service
  // state.
  for (DWORD waited = 0;; waited += 250) {
    if (!QueryServiceStatus(service, &status)) return 0;
    // On timeout it returns whatever state was last seen, so callers compare the result with what
    // they wanted.
    if (status.dwCurrentState == wanted || waited >= patience) return status.dwCurrentState;
    // A start that failed ends stopped: nothing more to wait for.
    if (wanted == SERVICE_RUNNING && status.dwCurrentState == SERVICE_STOPPED) {
      return status.dwCurrentState;
    }
    Sleep(250);
  }
}

class WindowsServiceManager : public ServiceManager {
 public:
  // Checks the calling thread's token (the null handle) against the well-known Administrators SID.
  // In a filtered, unelevated token the group is deny-only, so it does not count.
  bool IsAdministrator() override {
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(administrators);
    BOOL member = FALSE;
    return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) &&
           CheckTokenMembership(nullptr, administrators, &member) && member;
  }

  // True only when the service can be opened, so failing to open it for lack of rights also reads
  // as not existing.
  bool Exists() override {
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    Handle service(manager.get() ? OpenServiceA(manager.get(), kServiceName, SERVICE_QUERY_STATUS)
                                 : nullptr);
    return service.get() != nullptr;
  }

  // An existing service is reconfigured in place and given definition.account. A new one is
  // created with no account, so it runs as LocalSystem.
  std::string CreateOrUpdate(const ServiceDefinition& definition) override {
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.get()) return Failed("the service manager cannot be opened");
    const DWORD start = definition.automaticStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
    Handle existing(OpenServiceA(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
    if (existing.get()) {
      return ChangeServiceConfigA(existing.get(), SERVICE_WIN32_OWN_PROCESS, start,
                                  SERVICE_ERROR_NORMAL, definition.commandLine.c_str(), nullptr,
                                  nullptr, nullptr, definition.account.c_str(), nullptr,
                                  kServiceDisplayName)
                 ? ""
                 : Failed("ChangeServiceConfig");
    }
    Handle made(CreateServiceA(manager.get(), kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                               definition.commandLine.c_str(), nullptr, nullptr, nullptr, nullptr,
                               nullptr));
    return made.get() ? "" : Failed("CreateService");
  }

  // SERVICE_NO_CHANGE for the type, start and error control, and null for everything else, so only
  // the binary path is replaced.
  std::string SetCommandLine(const std::string& commandLine) override {
    return Change("the command line", [&commandLine](SC_HANDLE service) {
      return ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                  commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr);
    });
  }

  std::string CommandLine() override {
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    Handle service(manager.get() ? OpenServiceA(manager.get(), kServiceName, SERVICE_QUERY_CONFIG)
                                 : nullptr);
    if (!service.get()) return "";
    DWORD needed = 0;
    // This first call, with no buffer, only learns the size needed. The second fills a buffer
    // whose strings point into itself, so the path is copied out before the buffer goes away.
    QueryServiceConfigA(service.get(), nullptr, 0, &needed);
    if (needed == 0) return "";
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (!QueryServiceConfigA(service.get(), config, needed, &needed)) return "";
    return config->lpBinaryPathName ? config->lpBinaryPathName : "";
  }

  std::string SetDescription(const std::string& description) override {
    SERVICE_DESCRIPTIONA text = {const_cast<char*>(description.c_str())};
    return Configure(SERVICE_CONFIG_DESCRIPTION, &text, "the description");
  }

  // kRestart becomes SC_ACTION_RESTART and any other kind SC_ACTION_NONE, each with its delay.
  // failure points into steps, which stays alive until Configure returns. dwResetPeriod is in
  // seconds: after it passes, the failure count goes back to zero.
  std::string SetFailureActions(const FailureActions& actions) override {
    std::vector<SC_ACTION> steps;
    for (const RecoveryStep& action : actions.actions) {
      steps.push_back(
          {action.kind == RecoveryStep::Kind::kRestart ? SC_ACTION_RESTART : SC_ACTION_NONE,
           action.delayMilliseconds});
    }
    SERVICE_FAILURE_ACTIONSA failure = {};
    failure.dwResetPeriod = actions.resetAfterSeconds;
    failure.cActions = static_cast<DWORD>(steps.size());
    failure.lpsaActions = steps.data();
    return Configure(SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "failure actions");
  }

  // When the flag is set, the failure actions also apply when the service stops itself with a
  // nonzero exit code, as ServiceMain reports through ERROR_SERVICE_SPECIFIC_ERROR, and not only
  // when the process dies.
  std::string SetFailureActionsOnErrorExit(bool on) override {
    SERVICE_FAILURE_ACTIONS_FLAG flag = {on ? TRUE : FALSE};
    return Configure(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag, "the failure actions' flag");
  }

  // How long the service manager waits for the service after SERVICE_CONTROL_PRESHUTDOWN before
  // going on with the shutdown.
  std::string SetPreshutdownTimeout(uint32_t milliseconds) override {
    SERVICE_PRESHUTDOWN_INFO info = {milliseconds};
    return Configure(SERVICE_CONFIG_PRESHUTDOWN_INFO, &info, "the preshutdown timeout");
  }

  // RegCreateKeyExA opens the key if it already exists, so running this again overwrites both
  // values.
  std::string AddEventSource(const std::string& messageFile) override {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
      return Failed("the event source's registry key cannot be made");
    }
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // The size includes the terminating null, as a REG_EXPAND_SZ value needs.
    const bool written =
        RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                       reinterpret_cast<const BYTE*>(messageFile.c_str()),
                       static_cast<DWORD>(messageFile.size() + 1)) == ERROR_SUCCESS &&
        RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                       sizeof(types)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return written ? "" : Failed("the event source's values cannot be written");
  }

  // Searching from index 3 skips a drive root such as "C:\". For "C:\ProgramData\merloxd\state"
  // this makes "C:\ProgramData" and "C:\ProgramData\merloxd", ignoring their results because
  // folders that exist just fail, and then the path itself. An existing directory still gets its
  // access list set again.
  std::string MakeStateDirectory(const std::string& path) override {
    for (size_t slash = path.find_first_of("\\/", 3); slash != std::string::npos;
         slash = path.find_first_of("\\/", slash + 1)) {
      CreateDirectoryA(path.substr(0, slash).c_str(), nullptr);  // the folders above, as they come
    }
    if (!CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return Failed("it cannot be made");
    }
    // Protected: nothing inherited from the folder above, where users may write.
    const DWORD error = SetAccessList(path, kStateDirectorySddl, true);
    return error == ERROR_SUCCESS
               ? ""
               : "its access list cannot be set (error " + std::to_string(error) + ")";
  }

  // Any state but stopped counts as running, including the pending start and stop states.
  bool IsRunning() override {
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    Handle service(manager.get() ? OpenServiceA(manager.get(), kServiceName, SERVICE_QUERY_STATUS)
                                 : nullptr);
    SERVICE_STATUS status = {};
    return service.get() && QueryServiceStatus(service.get(), &status) &&
           status.dwCurrentState != SERVICE_STOPPED;
  }

  // No stop control is sent here. The guard stops the service after handing the card over, and
  // this waits up to 60 s for that to happen.
  std::string HandOver() override {
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    Handle service(manager.get() ? OpenServiceA(manager.get(), kServiceName, SERVICE_QUERY_STATUS)
                                 : nullptr);
    if (!service.get()) return Failed("the service cannot be opened");
    const std::string refused = HandOverCard(DefaultControlAddress(""), kHandoverPatience);
    if (!refused.empty()) return "the running guard did not hand the card over: " + refused;
    const DWORD state = WaitForState(service.get(), SERVICE_STOPPED, 60000);
    return state == SERVICE_STOPPED
               ? ""
               : "the guard handed the card over, but the service did not stop (state " +
                     std::to_string(state) + ")";
  }

  // WaitForState returns early when a start ends stopped. The final status then carries the codes
  // ServiceMain reported, such as kBadConfiguration as the service-specific code.
  std::string Start() override {
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    Handle service(manager.get() ? OpenServiceA(manager.get(), kServiceName,
                                                SERVICE_START | SERVICE_QUERY_STATUS)
                                 : nullptr);
    if (!service.get()) return Failed("the service cannot be opened");
    if (!StartServiceA(service.get(), 0, nullptr)) return Failed("StartService");
    if (WaitForState(service.get(), SERVICE_RUNNING, 60000) == SERVICE_RUNNING) return "";
    SERVICE_STATUS status = {};
    QueryServiceStatus(service.get(), &status);
    return "it did not start (exit code " + std::to_string(status.dwWin32ExitCode) +
           ", service-specific " + std::to_string(status.dwServiceSpecificExitCode) +
           "; the Event Log says why)";
  }

  // Deletion follows whether or not the stop could be sent, for example when the service was
  // already stopped. ERROR_SERVICE_MARKED_FOR_DELETE counts as done: the service goes once its
  // last handle closes.
  std::string StopAndDelete() override {
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.get()) return Failed("the service manager cannot be opened");
    Handle service(
        OpenServiceA(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service.get()) return Failed("the service cannot be opened");
    SERVICE_STATUS status = {};
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
      // A clean stop, which disarms the card as the configuration says.
      WaitForState(service.get(), SERVICE_STOPPED, 60000);
    }
    return DeleteService(service.get()) || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE
               ? ""
               : Failed("DeleteService");
  }

  std::string RemoveEventSource() override {
    // RegDeleteKeyA removes only a key without subkeys. A key that is already missing counts as
    // removed.
    const LSTATUS status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, kEventSourceKey);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND
               ? ""
               : "the event source's key cannot be removed (error " + std::to_string(status) + ")";
  }

 private:
  // One change to the service: "" or what failed.
  std::string Change(const char* what, const std::function<BOOL(SC_HANDLE)>& change) {
    // Opens the service with only SERVICE_CHANGE_CONFIG. What failed is reported as what plus "
    // cannot be set", with the error code.
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    Handle service(manager.get() ? OpenServiceA(manager.get(), kServiceName, SERVICE_CHANGE_CONFIG)
                                 : nullptr);
    if (!service.get()) return Failed("the service cannot be opened");
    return change(service.get()) ? "" : Failed((std::string(what) + " cannot be set").c_str());
  }

  // info is passed through as it is, so what it points to must stay valid until Change returns.
  // Every caller here passes a local of its own.
  std::string Configure(DWORD level, void* info, const char* what) {
    return Change(what, [level, info](SC_HANDLE service) {
      return ChangeServiceConfig2A(service, level, info);
    });
  }
};

}  // namespace

// The class sits in an anonymous namespace, so this is the only way code elsewhere gets one.
std::unique_ptr<ServiceManager> MakeWindowsServiceManager() {
  return std::make_unique<WindowsServiceManager>();
}

}  // namespace merloxd
