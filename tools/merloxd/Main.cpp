// merloxd: feeds a card's watchdog only while the machine is healthy. merloxd --help
// lists the commands.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <variant>

#include "Durations.h"
#include "guard/Commissioning.h"
#include "guard/Drill.h"
#include "config/ConfigFile.h"
#include "platform/Accounts.h"
#include "run/GuardRun.h"
#include "run/Simulation.h"
#include "Interrupt.h"
#include "records/OutputQueue.h"
#include "Threads.h"
#include "control/ControlChannel.h"
#include "merlox.h"
#include "control/ControlClient.h"

#if defined(_WIN32)
#include <windows.h>

#include "windows/ServiceInstall.h"
#include "windows/WindowsService.h"
#include "windows/WindowsSecurity.h"
#include "windows/WindowsServiceManager.h"
#endif

namespace {

constexpr int kExitUsage = 2;

std::string DefaultStateDir() {
#if defined(_WIN32)
  const char* data = std::getenv("ProgramData");
  return std::string(data != nullptr ? data : "C:\\ProgramData") + "\\MERLOX\\merloxd";
#else
  return "/var/lib/merloxd";
#endif
}

// The configuration, checked against the cards as well as in itself; exits 2 on a
// mistake.
std::optional<merloxd::GuardConfig> Configuration(const std::string& path) {
  try {
    merloxd::GuardConfig config = merloxd::LoadGuardConfig(path);
    const std::string missing = merloxd::MissingOtherCard(config);
    if (!missing.empty()) {
      std::cerr << "merloxd: " << missing << std::endl;
      return std::nullopt;
    }
    return config;
  } catch (const merloxd::ConfigError& error) {
    std::cerr << "merloxd: " << error.what() << std::endl;
    return std::nullopt;
  }
}

// Output that nobody reads any more (a pipe whose reader ended: a `| tee` gone with its
// terminal, an ssh session without a terminal that dropped) must not end the guard with
// its card armed: the writes fail instead, and the journal keeps the record.
void GuardOnWithoutOutput() {
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

int Run(const merloxd::GuardConfig& config, const std::string& stateDir, std::ostream& log,
        bool rehearsal) {
  merloxd::GuardRun guard(config, stateDir, log);
  guard.guard().SetRehearsal(rehearsal);
  merlox::common::CatchInterrupt();
  // Waits for a stop (Interrupt.h lists them) without waking the machine up now and then.
  merlox::common::Thread watcher;
  watcher.Start([&guard] {
    merlox::common::WaitForInterrupt();
    guard.Stop();
  });
  const int result = guard.Run();
  // A guard that could not run ends the watcher itself.
  merlox::common::RequestInterrupt();
  watcher.Join();
  MERLOX_CloseAll();
  // The card is left as it should be: a console that closed may end the process now.
  merlox::common::InterruptHandled();
  return result;
}

// The simulated cards of a run or a check: those of the shared simulator of this
// name, or ("") the rehearsal's cards in this process; chosen by --simulate, else by
// MERLOX_SIMULATOR.
struct SimulatedCards {
  std::string shared;
  std::optional<merlox::common::SimulatorRequest> variable;
};

// A choice on the command line wins over MERLOX_SIMULATOR; none, the real cards.
std::optional<SimulatedCards> ChooseCards(bool flag, const std::string& simulator) {
  if (flag) return SimulatedCards{simulator, std::nullopt};
  const auto variable = merlox::common::SimulatorVariable();
  if (!variable) return std::nullopt;
  return SimulatedCards{variable->InProcess() ? "" : variable->value, variable};
}

// False, having said why, when the simulated cards cannot start.
bool Simulate(const SimulatedCards& cards, std::ostream& out) {
  const merlox::tools::SimulatorStart start = merloxd::StartSimulation(
      cards.variable ? merlox::tools::SimulatorChoice::FromVariable(*cards.variable)
                     : merloxd::SimulateChoice(cards.shared));
  if (!start.problem.empty()) {
    std::cerr << "merloxd: " << start.problem << std::endl;
    return false;
  }
  out << "merloxd: " << start.Note() << std::endl;
  return true;
}

// What merloxd check and drill say to try when the guard's card is not there.
std::string WhenMissing(const std::optional<SimulatedCards>& simulated) {
  std::string service;
#if defined(_WIN32)
  if (!simulated) service = merloxd::ServiceSimulator(*merloxd::MakeWindowsServiceManager());
#endif
  return merloxd::MissingCardAdvice(simulated.has_value(), simulated ? simulated->shared : "",
                                    service);
}

// merloxd run. Everything it says, from its first line to its clean stop, goes through
// a queue that never waits on standard output (OutputQueue.h); standard output itself
// is never written through stdio, so that ending the process flushes nothing there.
int RunCommand(const std::string& configPath, const std::string& stateDir,
               const std::optional<SimulatedCards>& simulated) {
  // Before anything is written: the queue's thread writes with the system call.
  GuardOnWithoutOutput();
  // Never destroyed: a recording thread left stuck on a stalled disk at the stop may
  // still write to it after main returned.
  static merloxd::OutputQueue* const queue =
      new merloxd::OutputQueue(merloxd::OutputQueue::StandardOutput());
  merloxd::OutputQueue& output = *queue;
  int result = kExitUsage;
  if (!simulated || Simulate(*simulated, output.stream())) {
    const auto config = Configuration(configPath);
    if (config) result = Run(*config, stateDir, output.stream(), simulated.has_value());
  }
  // What the run said has a second to go out; a pipe nobody reads keeps the rest.
  output.Stop(std::chrono::seconds(1));
  return result;
}

#if defined(_WIN32)
// A full path, as the service's command line and the event source need one.
std::string FullPath(const std::string& path) {
  char full[MAX_PATH];
  const DWORD length = GetFullPathNameA(path.c_str(), sizeof(full), full, nullptr);
  return length > 0 && length < sizeof(full) ? std::string(full, length) : path;
}

// As the service refuses to start (event 15): a file of the guard's, or one a command
// runs, that someone else could change, or a command whose code cannot be seen.
bool SafeOrders(const merloxd::GuardConfig& config, const std::vector<std::string>& own) {
  const std::string unsafe = merloxd::UnsafeOrdersText(config, own);
  if (!unsafe.empty()) std::cerr << "merloxd: " << unsafe << std::endl;
  return unsafe.empty();
}

std::string OwnProgram() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
  return std::string(path, length);
}
#endif

// merloxd reload: asks the running guard, through its control channel, to read its
// configuration file again. 0 when it took it; 1, with its reason, when it refused it or
// could not be reached.
int AskReload(const std::string& stateDir) {
  const std::string refused =
      merloxd::AskGuard(merloxd::DefaultControlAddress(stateDir), "{\"op\":\"reload\"}");
  if (!refused.empty()) {
    std::cerr << "merloxd: reload: " << refused << std::endl;
    return 1;
  }
  std::cout << "merloxd: the guard took the configuration again; it applies at its next step"
            << std::endl;
  return 0;
}

// merloxd handover: the running guard ends with the card left armed at its
// upgrade_timeout, for the next merloxd to take over (what an installer does before
// it replaces the program). 0 once it has ended; 1, with why, when it refused or could
// not be reached, and goes on as it was.
int AskHandover(const std::string& stateDir) {
  const std::string failed =
      merloxd::HandOverCard(merloxd::DefaultControlAddress(stateDir), merloxd::kHandoverPatience);
  if (!failed.empty()) {
    std::cerr << "merloxd: handover: " << failed << std::endl;
    return 1;
  }
  std::cout << "merloxd: the guard handed the card over and ended: the card stays armed at its "
               "upgrade_timeout until the next merloxd takes it over"
            << std::endl;
  return 0;
}

// The drill's timeout: whole seconds (the card counts seconds), within the drill's
// range; nothing, having said why, otherwise.
std::optional<merloxd::Milliseconds> DrillTimeout(const std::string& text) {
  const auto parsed = merlox::common::ParseDuration(text, merlox::common::BareNumber::kRefused);
  if (!parsed || *parsed < static_cast<double>(merloxd::kShortestDrill.count()) ||
      *parsed > static_cast<double>(merloxd::kLongestDrill.count()) ||
      static_cast<int64_t>(*parsed) % 1000 != 0) {
    std::cerr << "merloxd: --timeout " << text << ": the drill takes whole seconds from "
              << merlox::common::DescribeDuration(merloxd::kShortestDrill) << " to "
              << merlox::common::DescribeDuration(merloxd::kLongestDrill) << std::endl;
    return std::nullopt;
  }
  return merloxd::Milliseconds(static_cast<int64_t>(*parsed));
}

// What ends merloxd run cleanly where it runs; the installed service is stopped through
// the service manager instead.
#if defined(_WIN32)
constexpr const char* kRunHelp =
    "guard in the foreground until Ctrl+C, Ctrl+Break or its console is closed (the "
    "installed service stops with sc stop merloxd)";
#else
constexpr const char* kRunHelp = "guard in the foreground until Ctrl+C or SIGTERM";
#endif

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"merloxd: feeds a card's watchdog only while the machine is healthy", "merloxd"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("merloxd ") + MERLOXD_VERSION);
  std::string configPath;
  std::string stateDir = DefaultStateDir();
  CLI::App* run = app.add_subcommand("run", kRunHelp);
  run->add_option("--config", configPath, "the configuration (TOML)")->required();
  run->add_option("--state-dir", stateDir, "where the state file and the journal go")
      ->capture_default_str();
  CLI::App* check = app.add_subcommand(
      "check", "check the configuration, find the cards, run every check once; arms nothing");
  check->add_option("--config", configPath, "the configuration (TOML)")->required();
  CLI::App* reload = app.add_subcommand(
      "reload",
      "ask the running guard to read its configuration file again and apply it without "
      "disarming; one it refuses leaves it as it was");
  CLI::App* handover = app.add_subcommand(
      "handover",
      "end the running guard with the card left armed at its upgrade_timeout, for the next "
      "merloxd to take over (before its program is replaced); a guard that has acted refuses");
  for (CLI::App* command : {reload, handover}) {
    command->add_option("--state-dir", stateDir, "the running guard's state directory")
        ->capture_default_str();
  }
  CLI::App* drill = app.add_subcommand(
      "drill",
      "fire drill: arm the card with a short timeout and stop feeding it, so that the card "
      "resets this machine; the next start records whether it did. Stop the guard first");
  drill->add_option("--config", configPath, "the configuration (TOML)")->required();
  drill->add_option("--state-dir", stateDir, "the guard's state directory")->capture_default_str();
  std::string drillTimeout = "30s";
  drill->add_option("--timeout", drillTimeout, "the card's timeout for the drill (5 s to 10 min)")
      ->capture_default_str();
  bool drillConfirmed = false;
  drill->add_flag("--yes", drillConfirmed, "go ahead: without it the drill only says what it does");
  std::string simulator;
  for (CLI::App* command : {run, check, drill}) {
    command
        ->add_option("--simulate", simulator,
                     "simulated cards instead of the driver: =NAME, the shared simulator of that "
                     "name (merloxsim serve); alone, the two cards merloxsim serve starts with, in "
                     "this process (serial numbers 0x0000004D584F0001 and 0x0000004D584F0002); "
                     "without it, MERLOX_SIMULATOR chooses: 1 or NAME")
        ->expected(0, 1);
  }
#if defined(_WIN32)
  CLI::App* install = app.add_subcommand(
      "install",
      "install the Windows service merloxd (automatic start, LocalSystem), its failure actions, "
      "its Event Log source and its state directory; needs an administrator");
  install->add_option("--config", configPath, "the configuration (TOML)")->required();
  install->add_option("--state-dir", stateDir, "where the state file and the journal go")
      ->capture_default_str();
  install
      ->add_option("--simulate", simulator,
                   "=NAME: the service uses the shared simulator of that name, for a rehearsal")
      ->expected(1);
  bool handOverService = false;
  handover->add_flag("--service", handOverService,
                     "the installed service's guard, when the service runs, and wait until the "
                     "service has stopped; nothing to do when it does not run (an installer's "
                     "step); needs an administrator");
  CLI::App* uninstall = app.add_subcommand(
      "uninstall", "stop the service (a clean stop) and remove it and its Event Log source");
  // What the service manager starts; not for people.
  CLI::App* serviceEntry = app.add_subcommand("service", "")->group("");
  serviceEntry->add_option("--config", configPath)->required();
  serviceEntry->add_option("--state-dir", stateDir);
  serviceEntry->add_option("--simulate", simulator)->expected(1);
#endif
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {
    return app.exit(done);
  } catch (const CLI::ParseError& error) {
    std::cerr << "merloxd: " << error.what() << "; merloxd --help shows the usage" << std::endl;
    return kExitUsage;
  }
#if defined(_WIN32)
  if (serviceEntry->parsed()) {
    return merloxd::RunService({OwnProgram(), FullPath(configPath), FullPath(stateDir), simulator});
  }
  if (uninstall->parsed()) {
    return merloxd::UninstallService(*merloxd::MakeWindowsServiceManager(), std::cout);
  }
  if (handover->parsed() && handOverService) {
    return merloxd::HandOverService(*merloxd::MakeWindowsServiceManager(), std::cout);
  }
  if (install->parsed()) {
    // MERLOX_SIMULATOR=NAME installs a rehearsal as --simulate=NAME does; the service
    // cannot use cards of a process of its own.
    const auto simulated = ChooseCards(install->count("--simulate") > 0, simulator);
    if (simulated && simulated->shared.empty()) {
      std::cerr << "merloxd: MERLOX_SIMULATOR=1: the service can only rehearse with a shared "
                   "simulator: set MERLOX_SIMULATOR=NAME or give --simulate=NAME"
                << std::endl;
      return kExitUsage;
    }
    // Refused as merloxd check would refuse it, before anything is installed.
    if (simulated && !Simulate(*simulated, std::cout)) return kExitUsage;
    if (simulated) simulator = simulated->shared;
    const auto config = Configuration(configPath);
    if (!config || !SafeOrders(*config, {FullPath(configPath)})) return kExitUsage;
    const merloxd::InstallSettings settings{OwnProgram(), FullPath(configPath), FullPath(stateDir),
                                            simulator};
    return merloxd::InstallService(settings, *merloxd::MakeWindowsServiceManager(), std::cout);
  }
#endif
  const auto simulated = ChooseCards(
      run->count("--simulate") + check->count("--simulate") + drill->count("--simulate") > 0,
      simulator);
  if (reload->parsed()) return AskReload(stateDir);
  if (handover->parsed()) return AskHandover(stateDir);
  if (drill->parsed()) {
    const auto timeout = DrillTimeout(drillTimeout);
    if (!timeout) return kExitUsage;
    if (simulated && !Simulate(*simulated, std::cout)) return kExitUsage;
    const auto config = Configuration(configPath);
    if (!config) return kExitUsage;
    merloxd::DrillSettings settings;
    settings.timeout = *timeout;
    settings.simulated = simulated.has_value();
    settings.whenMissing = WhenMissing(simulated);
    if (!drillConfirmed) {
      std::cout << merloxd::DescribeDrill(*config, settings) << std::endl;
      return kExitUsage;
    }
    const int result = merloxd::RunDrill(*config, stateDir, settings, std::cout);
    MERLOX_CloseAll();
    return result;
  }
  if (check->parsed()) {
    if (simulated && !Simulate(*simulated, std::cout)) return kExitUsage;
    const auto config = Configuration(configPath);
    if (!config) return kExitUsage;
#if defined(_WIN32)
    if (!SafeOrders(*config, {FullPath(configPath)})) return kExitUsage;
#endif
    const int result = merloxd::CheckOnce(*config, std::cout, WhenMissing(simulated));
    MERLOX_CloseAll();
    return result;
  }
  return RunCommand(configPath, stateDir, simulated);
}
