#include "windows/WindowsService.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <variant>

#include "guard/Commissioning.h"
#include "config/ConfigFile.h"
#include "platform/Accounts.h"
#include "records/EventIds.h"
#include "run/GuardRun.h"
#include "run/Simulation.h"
#include "Threads.h"
#include "merlox.h"
#include "windows/ServiceControls.h"
#include "windows/ServiceInstall.h"
#include "windows/WindowsServiceManager.h"
#include "windows/WindowsSecurity.h"

namespace merloxd {
namespace {

constexpr DWORD kStartHintMilliseconds = 30000;
constexpr DWORD kStopHintMilliseconds = 30000;
// The service-specific exit codes, as merloxd run's.
constexpr DWORD kCouldNotRun = 1;
constexpr DWORD kBadConfiguration = 2;

class EventLog {
 public:
  EventLog() : source_(RegisterEventSourceA(nullptr, "merloxd")) {}
  ~EventLog() {
    if (source_ != nullptr) DeregisterEventSource(source_);
  }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void Report(EventId id, const std::vector<std::string>& strings) {
    if (source_ == nullptr) return;
    std::vector<const char*> pointers;
    for (const std::string& text : strings) pointers.push_back(text.c_str());
    const EventSeverity severity = KindOf(id).severity;
    const WORD type = severity == EventSeverity::kError     ? EVENTLOG_ERROR_TYPE
                      : severity == EventSeverity::kWarning ? EVENTLOG_WARNING_TYPE
                                                            : EVENTLOG_INFORMATION_TYPE;
    ReportEventA(source_, type, 0, MessageId(id), nullptr, static_cast<WORD>(pointers.size()), 0,
                 pointers.data(), nullptr);
  }

 private:
  HANDLE source_;
};

// The one service of this process: what ServiceMain and the control handler share.
struct Service {
  ServiceOptions options;
  SERVICE_STATUS_HANDLE handle = nullptr;
  merlox::common::Mutex mutex;
  // Lock order: a leaf but for the guard's own locks, which Stop and StopForShutdown
  // take under it (they never take this one).
  SERVICE_STATUS status MERLOX_GUARDED_BY(mutex) = {};
  GuardRun* run MERLOX_GUARDED_BY(mutex) = nullptr;  // while it runs
  DWORD checkPoint = 0;
};
Service service;

void Report(DWORD state, DWORD hint = 0, DWORD specificExit = 0) {
  merlox::common::MutexLock lock(service.mutex);
  SERVICE_STATUS& status = service.status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING
                                  ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN |
                                        SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_PARAMCHANGE
                                  : 0;
  status.dwWin32ExitCode = specificExit != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  status.dwServiceSpecificExitCode = specificExit;
  status.dwWaitHint = hint;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? ++service.checkPoint : 0;
  SetServiceStatus(service.handle, &status);
}

// Never blocks but for a suspension (PassToGuard): it only asks the guard to stop, and
// the guard's thread reports.
DWORD WINAPI Handler(DWORD control, DWORD event, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN: {
      Report(SERVICE_STOP_PENDING, kStopHintMilliseconds);
      merlox::common::MutexLock lock(service.mutex);
      if (service.run != nullptr) {
        if (control == SERVICE_CONTROL_PRESHUTDOWN) {
          service.run->guard().StopForShutdown();
        } else {
          service.run->Stop();
        }
      }
      return NO_ERROR;
    }
    case SERVICE_CONTROL_POWEREVENT:
    case SERVICE_CONTROL_PARAMCHANGE: {
      // Before the machine suspends the handler waits for the guard to disarm the card
      // (PassToGuard: at most 1.5 s, as Windows lets the machine sleep about two seconds
      // after it told services), holding the service's lock: a stop asked meanwhile
      // waits as long.
      merlox::common::MutexLock lock(service.mutex);
      if (service.run != nullptr) PassToGuard(service.run->guard(), control, event);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The configuration, or nothing after its event.
std::optional<GuardConfig> Configuration(EventLog& events) {
  try {
    GuardConfig config = LoadGuardConfig(service.options.config);
    const std::string missing = MissingOtherCard(config);
    if (!missing.empty()) throw ConfigError(service.options.config, missing);
    // The configuration, its file, the state directory and everything its commands run
    // must be the administrators' alone: anyone else who could change one could run a
    // program as the system.
    const std::vector<std::string> own = {service.options.config, service.options.stateDir};
    if (const auto unsafe = UnsafeOrders(config, own)) {
      events.Report(kEventUnsafePermissions, {unsafe->path, unsafe->who});
      return std::nullopt;
    }
    return config;
  } catch (const ConfigError& error) {
    events.Report(kEventConfigurationRefused, {error.what()});
    return std::nullopt;
  }
}

// Keeps the pages the feeding goes through in memory: a machine short of memory must
// not page the guard out just when it matters.
void KeepResident() {
  SetProcessWorkingSetSizeEx(GetCurrentProcess(), 16 * 1024 * 1024, 64 * 1024 * 1024,
                             QUOTA_LIMITS_HARDWS_MIN_ENABLE | QUOTA_LIMITS_HARDWS_MAX_DISABLE);
}

// The service's settings, its command line and its state directory, as merloxd install
// makes them, before anything else: an installer that could not write them (the MSI)
// leaves a service that gets them at its first start, and a service that then stops
// with an error is restarted as its failure actions say.
void ConfigureItself(EventLog& events) {
  const ServiceOptions& options = service.options;
  const InstallSettings settings{options.program, options.config, options.stateDir,
                                 options.simulator};
  for (const std::string& failure : ConfigureOwnService(settings, *MakeWindowsServiceManager())) {
    events.Report(kEventProblem, {"The service merloxd: " + failure});
  }
}

// The guard's run, from its configuration to its end: the service's exit code (0 a
// clean stop). Its threads, the state directory's lock, the journal, the control pipe
// and the monitoring port are let go before it returns.
DWORD RunGuard(EventLog& events) {
  if (!service.options.simulator.empty()) {
    const std::string problem = StartSimulation(SimulateChoice(service.options.simulator)).problem;
    if (!problem.empty()) {
      events.Report(kEventConfigurationRefused,
                    {"--simulate=" + service.options.simulator + ": " + problem});
      return kBadConfiguration;
    }
  }
  std::optional<GuardConfig> config = Configuration(events);
  if (!config) return kBadConfiguration;
  KeepResident();
  int result = 0;
  {
    // The journal and the Event Log hold what happens; the console's log goes nowhere.
    std::ostream nowhere(nullptr);
    GuardRun run(std::move(*config), service.options.stateDir, nowhere);
    // A reload must pass what the start passed: only administrators can change what the
    // guard runs.
    const std::vector<std::string> own = {service.options.config, service.options.stateDir};
    run.guard().SetRehearsal(!service.options.simulator.empty());
    run.guard().SetOrdersCheck(
        [own](const GuardConfig& next) { return UnsafeOrdersText(next, own); });
    run.guard().SetObserver(
        [&events](const std::string& event, const nlohmann::json& fields, const std::string& text) {
          for (const EventEntry& entry : EventsFor(event, fields, text)) {
            events.Report(entry.id, entry.strings);
          }
        });
    {
      merlox::common::MutexLock lock(service.mutex);
      service.run = &run;
    }
    Report(SERVICE_RUNNING);
    result = run.Run();
    merlox::common::MutexLock lock(service.mutex);
    service.run = nullptr;
  }
  if (result != 0) {
    events.Report(kEventConfigurationRefused, {"the state directory " + service.options.stateDir +
                                               " cannot be used, or another merloxd runs"});
  }
  return result == 0 ? 0 : kCouldNotRun;
}

// SERVICE_STOPPED is the last thing the service says: whoever waits for it (an
// installer that then replaces or removes merloxd.exe, a restart whose new guard takes
// the state directory's lock, the card and the control pipe) must find all of them
// let go. So it is reported only after the run, the cards and the Event Log source are
// gone; all that is left then is the process's own exit.
void WINAPI ServiceMain(DWORD, char**) {
  service.handle = RegisterServiceCtrlHandlerExA("merloxd", Handler, nullptr);
  if (service.handle == nullptr) return;
  Report(SERVICE_START_PENDING, kStartHintMilliseconds);
  DWORD exitCode = 0;
  {
    EventLog events;
    ConfigureItself(events);
    exitCode = RunGuard(events);
  }
  MERLOX_CloseAll();
  Report(SERVICE_STOPPED, 0, exitCode);
}

}  // namespace

int RunService(const ServiceOptions& options) {
  service.options = options;
  char name[] = "merloxd";
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) return 1;
  return static_cast<int>(service.status.dwServiceSpecificExitCode);
}

}  // namespace merloxd
