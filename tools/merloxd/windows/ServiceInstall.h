// merloxd install and uninstall: what the service is made of, decided here, and done
// through a thin seam over the service manager, so that every value handed to it
// (the failure actions above all, which not every service manager reads back) is
// tested at the call itself.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace merloxd {

constexpr const char* kServiceName = "merloxd";
constexpr const char* kServiceDisplayName = "MERLOX guard";
constexpr const char* kServiceDescription =
    "Feeds the MERLOX card's watchdog only while this machine is healthy; when a configured "
    "check keeps failing, stops feeding it, so that the card resets the machine (or restarts "
    "Windows, with the card as a backstop, when so configured).";

struct ServiceDefinition {
  std::string commandLine;  // the program and its arguments, quoted as Windows reads them
  bool automaticStart = true;
  std::string account = "LocalSystem";
};

struct RecoveryStep {
  enum class Kind { kRestart, kNone } kind = Kind::kRestart;
  uint32_t delayMilliseconds = 0;
};

struct FailureActions {
  uint32_t resetAfterSeconds = 0;  // the failure count starts again after this long
  std::vector<RecoveryStep> actions;
};

// The calls install and uninstall make, one each; "" or what failed.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual bool IsAdministrator() = 0;
  virtual bool Exists() = 0;
  virtual std::string CreateOrUpdate(const ServiceDefinition& definition) = 0;
  // Only the program and its arguments, the rest left as it is.
  virtual std::string SetCommandLine(const std::string& commandLine) = 0;
  virtual std::string SetDescription(const std::string& description) = 0;
  virtual std::string SetFailureActions(const FailureActions& actions) = 0;
  // Whether a stop with an error counts as a failure too, not only a crash.
  virtual std::string SetFailureActionsOnErrorExit(bool on) = 0;
  virtual std::string SetPreshutdownTimeout(uint32_t milliseconds) = 0;
  virtual std::string AddEventSource(const std::string& messageFile) = 0;
  virtual std::string MakeStateDirectory(const std::string& path) = 0;
  // The installed service's command line; "" when there is none.
  virtual std::string CommandLine() = 0;
  // Whether the service runs now, or is starting.
  virtual bool IsRunning() = 0;
  // Asks the running guard to hand its card over and end (the card stays armed at its
  // upgrade_timeout), and waits for the service to have stopped.
  virtual std::string HandOver() = 0;
  // Starts the service and waits until it runs.
  virtual std::string Start() = 0;
  // Stops the service (waiting for it) when it runs, then deletes it.
  virtual std::string StopAndDelete() = 0;
  virtual std::string RemoveEventSource() = 0;
};

struct InstallSettings {
  std::string program;  // merloxd.exe's full path
  std::string config;   // full path
  std::string stateDir;
  std::string simulator;  // --simulate=NAME for a rehearsal, "" for the real cards
};

// How long the service may take over its preshutdown: enough to set the card's
// shutdown timeout and stop cleanly.
constexpr uint32_t kPreshutdownMilliseconds = 30000;

FailureActions GuardFailureActions();
// "merloxd.exe" service --config "..." --state-dir "..." [--simulate=NAME]
std::string ServiceCommandLine(const InstallSettings& settings);

// Over a service that runs (an upgrade, a new merloxd.exe), the card is never
// disarmed: the running guard hands it over first, armed at its upgrade_timeout; the
// service is then changed and started again, and the new guard takes the card over.
// A guard that refuses the handover (it has acted, or knows no handover) is left
// running as it was, and nothing is changed.
// 0 done, 1 failed (the message says what), 2 not an administrator.
int InstallService(const InstallSettings& settings, ServiceManager& manager, std::ostream& out);

// The shared simulator the installed service rehearses with (its --simulate=NAME), ""
// when it guards real cards or is not installed: what merloxd check and drill name when
// they do not find the card among the real ones.
std::string ServiceSimulator(ServiceManager& manager);

// What the service sets on itself each time it starts, as install sets it: its command
// line (the program quoted), its description, failure actions, preshutdown timeout and
// state directory. A service made by another installer (the MSI, which cannot write
// most of them) so ends up as merloxd install makes it. Each step is tried; what
// failed, one sentence each.
std::vector<std::string> ConfigureOwnService(const InstallSettings& settings,
                                             ServiceManager& manager);

int UninstallService(ServiceManager& manager, std::ostream& out);

// merloxd handover --service, what an installer runs before it replaces the program:
// when the service runs, its guard hands the card over and the service stops (install's
// first step); when it does not, there is nothing to hand over. 0 done, 1 refused or
// failed (the service runs on as it was), 2 not an administrator.
int HandOverService(ServiceManager& manager, std::ostream& out);

}  // namespace merloxd
