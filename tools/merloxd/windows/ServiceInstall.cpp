/*
 * Carries out install, upgrade, handover and uninstall of the merloxd service through the
 * ServiceManager seam, printing one line per step. InstallService checks for an administrator and
 * hands the card over when a running service is upgraded. It then creates or updates the service
 * and applies the SettingSteps in order, stopping at the first required step that fails, while
 * optional steps only warn. ConfigureOwnService applies the same SettingSteps without stopping and
 * collects the failures instead. After a failed upgrade the card is still armed, so WarnArmed says
 * how to recover.
 */
#include "windows/ServiceInstall.h"

#include <functional>

namespace merloxd {
namespace {

// Windows's own rule for one argument: quotes around it, a backslash doubled before a
// quote, and a quote inside written \".
std::string Quoted(const std::string& argument) {
  std::string quoted = "\"";
  size_t backslashes = 0;
  // A run of backslashes is only counted here; how many are written depends on the character that
  // follows.
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n held-back backslashes become 2n+1, so the argument a\"b becomes a\\\"b;
    // before any other character they are written unchanged.
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

// Returns whether the step succeeded, so steps can be chained with && and stop at the first
// failure.
bool Step(std::ostream& out, const std::string& what, const std::string& failure) {
  if (failure.empty()) {
    out << "merloxd: " << what << std::endl;
    return true;
  }
  out << "merloxd: " << what << " FAILED: " << failure << std::endl;
  return false;
}

// A step the service works without: said, and the install goes on.
bool Warn(std::ostream& out, const std::string& what, const std::string& failure) {
  // A success prints like any step; a failure prints a warning but still returns true.
  if (failure.empty()) return Step(out, what, failure);
  out << "merloxd: WARNING: " << what << " not set: " << failure
      << "; the service is still restarted after a crash" << std::endl;
  return true;
}

bool RequireAdministrator(ServiceManager& manager, std::ostream& out, const char* command) {
  if (manager.IsAdministrator()) return true;
  out << "merloxd: " << command
      << " needs an administrator: run it from a command prompt opened with \"Run as "
         "administrator\""
      << std::endl;
  return false;
}

// After the handover, until a guard runs again, the card counts down.
void WarnArmed(std::ostream& out) {
  out << "merloxd: WARNING: the card stays armed at the upgrade_timeout of the guard that "
         "handed it over, and resets this machine when that runs out unless merloxd runs: fix "
         "what failed and start it (sc start merloxd), or disarm the card (merloxctl wdg stop)"
      << std::endl;
}

// One service setting: the line printed, the call that applies it ("" or the failure), and whether
// a failure only warns.
struct SettingStep {
  std::string what;
  std::function<std::string(ServiceManager&)> set;
  bool optional;  // the service works without it: said, and the install goes on
};

// The running guard's handover, the first step of an upgrade: install's, and an
// installer's (handover --service).
bool HandedOver(ServiceManager& manager, std::ostream& out) {
  // An empty result from HandOver counts as handed over; anything else returns false, and the
  // caller changes nothing.
  return Step(out,
              "the running guard handed the card over and stopped: the card stays armed at its "
              "upgrade_timeout until the new guard takes it over",
              manager.HandOver());
}

// The settings beyond those the service is created with, in the order they are set.
std::vector<SettingStep> SettingSteps() {
  // Only the on-error-exit flag is optional; a failure of the description, failure actions or
  // preshutdown timeout stops an install.
  return {
      {"description set",
       [](ServiceManager& manager) { return manager.SetDescription(kServiceDescription); }, false},
      {"failure actions: restart after 5 s, 30 s and 60 s, counted afresh after a day",
       [](ServiceManager& manager) { return manager.SetFailureActions(GuardFailureActions()); },
       false},
      {"failure actions also when it stops with an error",
       [](ServiceManager& manager) { return manager.SetFailureActionsOnErrorExit(true); }, true},
      {"preshutdown timeout: " + std::to_string(kPreshutdownMilliseconds / 1000) + " s",
       [](ServiceManager& manager) {
         return manager.SetPreshutdownTimeout(kPreshutdownMilliseconds);
       },
       false},
  };
}

}  // namespace

FailureActions GuardFailureActions() {
  FailureActions actions;
  // 24 × 3600 = 86400 s, so the failure count starts over after a day.
  actions.resetAfterSeconds = 24 * 3600;
  // Three restarts at 5000, 30000 and 60000 ms, the delays the step text in SettingSteps states.
  actions.actions = {{RecoveryStep::Kind::kRestart, 5000},
                     {RecoveryStep::Kind::kRestart, 30000},
                     {RecoveryStep::Kind::kRestart, 60000}};
  return actions;
}

std::string ServiceCommandLine(const InstallSettings& settings) {
  // The paths are quoted, but the simulator name is appended bare; ServiceSimulator reads it back
  // as everything after --simulate= up to the next space.
  std::string line = Quoted(settings.program) + " service --config " + Quoted(settings.config) +
                     " --state-dir " + Quoted(settings.stateDir);
  if (!settings.simulator.empty()) line += " --simulate=" + settings.simulator;
  return line;
}

std::string ServiceSimulator(ServiceManager& manager) {
  const std::string line = manager.CommandLine();
  const std::string option = " --simulate=";
  const size_t at = line.find(option);
  if (at == std::string::npos) return "";
  const size_t from = at + option.size();
  // When no space follows, find gives npos, so the length is huge and substr takes the rest: ...
  // --simulate=lab yields lab.
  return line.substr(from, line.find(' ', from) - from);
}

int InstallService(const InstallSettings& settings, ServiceManager& manager, std::ostream& out) {
  if (!RequireAdministrator(manager, out, "install")) return 2;
  const bool existed = manager.Exists();
  // It counts as an upgrade only when the service both exists and runs; a stopped or absent
  // service is set up without a handover.
  const bool upgrade = existed && manager.IsRunning();
  // A failed handover comes before any change, so the running guard keeps its card untouched.
  if (upgrade && !HandedOver(manager, out)) {
    out << "merloxd: the service was left as it was; to install without a handover, stop it "
           "first (sc stop merloxd) and install again"
        << std::endl;
    return 1;
  }
  ServiceDefinition definition;
  definition.commandLine = ServiceCommandLine(settings);
  // The service is created or updated only after the state directory was made.
  bool done =
      Step(out, "state directory " + settings.stateDir + " (SYSTEM and Administrators only)",
           manager.MakeStateDirectory(settings.stateDir)) &&
      Step(out,
           std::string(existed ? "service merloxd updated" : "service merloxd created") +
               ": automatic start, LocalSystem, " + definition.commandLine,
           manager.CreateOrUpdate(definition));
  for (const SettingStep& step : SettingSteps()) {
    // Once a step fails, the remaining settings are skipped.
    if (!done) break;
    const std::string failure = step.set(manager);
    // Warn returns true, so an optional step's failure does not stop the install.
    done = step.optional ? Warn(out, step.what, failure) : Step(out, step.what, failure);
  }
  // The Event Log source is added only when every earlier step succeeded.
  done = done && Step(out, "Event Log source merloxd (Application), texts in " + settings.program,
                      manager.AddEventSource(settings.program));
  if (!done) {
    // Only after a handover is the card armed with no guard to take it, hence the warning.
    if (upgrade) WarnArmed(out);
    return 1;
  }
  // A fresh install is left stopped; an upgrade must start the new guard so it takes the card
  // over.
  if (!upgrade) {
    out << "merloxd: installed; start it with: sc start merloxd" << std::endl;
    return 0;
  }
  if (!Step(out, "service merloxd started again: the new guard takes the card over",
            manager.Start())) {
    WarnArmed(out);
    return 1;
  }
  out << "merloxd: upgraded; the card stayed armed throughout" << std::endl;
  return 0;
}

int HandOverService(ServiceManager& manager, std::ostream& out) {
  if (!RequireAdministrator(manager, out, "handover --service")) return 2;
  // A service that is absent or not running has no card to hand over, which counts as done (0).
  if (!manager.Exists() || !manager.IsRunning()) {
    out << "merloxd: the service merloxd does not run: there is no card to hand over" << std::endl;
    return 0;
  }
  if (!HandedOver(manager, out)) {
    out << "merloxd: the service runs on as it was" << std::endl;
    return 1;
  }
  return 0;
}

std::vector<std::string> ConfigureOwnService(const InstallSettings& settings,
                                             ServiceManager& manager) {
  std::vector<std::string> failures;
  // Only non-empty failures are recorded, and nothing returns early, so every step is tried
  // whatever failed before.
  const auto note = [&failures](const std::string& what, const std::string& failure) {
    if (!failure.empty()) failures.push_back(what + " not set: " + failure);
  };
  note("the state directory " + settings.stateDir + " (SYSTEM and Administrators only)",
       manager.MakeStateDirectory(settings.stateDir));
  // An installer may leave the program's path unquoted, which Windows would read as
  // C:\Program.exe first.
  note("the command line " + ServiceCommandLine(settings),
       manager.SetCommandLine(ServiceCommandLine(settings)));
  // Unlike install, optional settings are reported as failures here too, since note makes no
  // distinction.
  for (const SettingStep& step : SettingSteps()) note(step.what, step.set(manager));
  return failures;
}

int UninstallService(ServiceManager& manager, std::ostream& out) {
  if (!RequireAdministrator(manager, out, "uninstall")) return 2;
  if (manager.Exists()) {
    // If removal fails, this returns at once and the event source is left in place.
    if (!Step(out, "service merloxd stopped and removed", manager.StopAndDelete())) return 1;
  } else {
    out << "merloxd: no service merloxd to remove" << std::endl;
  }
  // The event source is removed whether or not the service existed.
  if (!Step(out, "Event Log source merloxd removed", manager.RemoveEventSource())) return 1;
  out << "merloxd: uninstalled; the state directory and its journal are kept" << std::endl;
  return 0;
}

}  // namespace merloxd
