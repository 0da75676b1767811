// The Windows installer under Wine's msiexec, in a fresh prefix. First the plain
// install as the documentation gives it (msiexec /i MERLOX-<version>-x64.msi /qn),
// which MsiTest.cmake runs as the prefix's very first command, exactly as written:
// the example configuration, the service guarding nothing on the real cards (Wine has
// none), a stopped service that has let go of everything it held. Then, against a
// shared simulator (merloxsim.exe): a quiet install (files, PATH, the service and its
// Event Log source, the example configuration), the service as merloxd install makes
// it, the guard guarding; an upgrade to a package with a higher version, during which
// the card's own counts show it never disarmed and never ran out, with the
// configuration untouched; an upgrade a guard that has acted refuses, which changes
// nothing; an uninstall that keeps %ProgramData%\MERLOX, and one with PURGE=1 that
// removes it; a configuration the guard refuses stops the service, not the install;
// STARTSERVICE=0, and the example configuration, which arms nothing. Every install
// puts merloxctl's folder on the system PATH once, and every uninstall leaves the
// PATH byte for byte as it was before the install.
// Usage: merloxd_msi_test OLD.msi NEW.msi NEWER.msi merloxd.exe merloxsim.exe merloxctl.exe
//        EVENTS
//   (merloxd.exe from the build, for the service merloxd install makes; EVENTS, Wine's
//   trace of the events reported in this session)
#include <windows.h>
// After windows.h.
#include <msi.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "WineProcesses.h"

namespace {

using wine_test::Count;
using wine_test::Expect;
using wine_test::JournalEvents;
using wine_test::RunCapture;
using wine_test::Service;
using wine_test::Until;

const std::string kSimulator = "msi-test";
const std::string kInstalled = "C:\\Program Files\\MERLOX";
const std::string kData = "C:\\ProgramData\\MERLOX";
const std::string kState = kData + "\\merloxd";
const std::string kFolder = "C:\\merloxd-msi-test";
const std::string kConfig = kFolder + "\\guard.toml";
const std::string kWatched = kFolder + "\\watched";

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// msiexec, quiet, with a verbose log for when a step fails; its exit code (0 done).
DWORD Msiexec(const std::string& arguments) {
  static int run = 0;
  const std::string log = kFolder + "\\msiexec-" + std::to_string(++run) + ".log";
  std::string output;
  const DWORD code = RunCapture("msiexec " + arguments + " /qn /l*v \"" + log + "\"", &output);
  std::printf("msiexec %s: %lu (log: %s)\n", arguments.c_str(), code, log.c_str());
  return code;
}

std::string RegistryText(HKEY root, const char* key, const char* name) {
  char value[4096] = {};
  DWORD size = sizeof(value);
  if (RegGetValueA(root, key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                   value, &size) != ERROR_SUCCESS) {
    return "(none)";
  }
  return value;
}

bool KeyExists(const char* key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

constexpr const char* kEventSource =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\merloxd";

std::string SystemPath() {
  return RegistryText(HKEY_LOCAL_MACHINE,
                      "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "Path");
}

// The system PATH an install of MERLOX leaves, given the one before it: merloxctl's
// folder first, once, and the rest untouched.
std::string PathWithMerlox(const std::string& before) { return kInstalled + "\\;" + before; }

// What the installed text file points to that is not installed: each link of a
// Markdown page (relative to its folder, its #anchor aside), or each path under the
// program folder or %ProgramData%\MERLOX another file (guard.toml) names. "" when all
// are there; *pointers counts what it pointed to.
std::string MissingPointer(const std::string& file, int* pointers) {
  const std::string text = Read(file);
  const std::string folder = file.substr(0, file.find_last_of('\\'));
  std::vector<std::string> targets;
  const std::regex link(R"(\]\(([^)#: ]+)[)#])");
  const std::regex path(R"((C:\\Program Files\\MERLOX|%ProgramData%\\MERLOX)(\\[\w.\\-]+))");
  const bool page = file.size() > 3 && file.compare(file.size() - 3, 3, ".md") == 0;
  for (std::sregex_iterator at(text.begin(), text.end(), page ? link : path), end; at != end;
       ++at) {
    std::string target;
    if (page) {
      target = folder + "\\" + (*at)[1].str();
      for (char& c : target) c = c == '/' ? '\\' : c;
    } else {
      target = ((*at)[1].str() == kInstalled ? kInstalled : kData) + (*at)[2].str();
    }
    targets.push_back(target);
  }
  *pointers = static_cast<int>(targets.size());
  for (const std::string& target : targets) {
    if (!Exists(target)) return target;
  }
  return "";
}

// Stops the service and, the moment the service manager says it stopped, opens the
// guard's lock file shared with nobody: a guard that said it had stopped while its
// run still held the state directory would make that open fail, as it would the next
// guard's start (and an installer's removal of merloxd.exe).
bool StopsLettingGo(Service& service, const std::string& stateDir) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, service.ProcessId());
  if (process == nullptr || !service.AskToStop()) {
    if (process != nullptr) CloseHandle(process);
    return false;
  }
  const DWORD until = GetTickCount() + 30000;
  while (service.State() != SERVICE_STOPPED && static_cast<LONG>(GetTickCount() - until) < 0) {
    Sleep(1);
  }
  const HANDLE lock =
      CreateFileA((stateDir + "\\merloxd.lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD lockError = lock == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
  // All that may be left after SERVICE_STOPPED is the process's own exit.
  const bool exited = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  CloseHandle(process);
  if (service.State() != SERVICE_STOPPED || lockError != 0 || !exited) {
    std::printf("after SERVICE_STOPPED: state %lu, the lock file's open error %lu, %s\n",
                service.State(), lockError,
                exited ? "the process exited" : "the process still runs 5 s later");
    return false;
  }
  return true;
}

// Everything the service manager keeps of the service, and its Event Log source, in
// one text, with the program's path written <merloxd.exe>: what two installers must
// leave alike. Failure actions where the service manager gives them back (Wine's does
// not; install's unit test checks what is handed over).
std::string ServiceRecord(Service& service, const std::string& program) {
  std::ostringstream record;
  char buffer[8192];
  DWORD needed = 0;
  auto* settings = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
  if (!QueryServiceConfigA(service.handle, settings, sizeof(buffer), &needed)) return "(unread)";
  std::string line = settings->lpBinaryPathName ? settings->lpBinaryPathName : "";
  for (size_t at = line.find(program); at != std::string::npos; at = line.find(program)) {
    line.replace(at, program.size(), "<merloxd.exe>");
  }
  record << "type " << settings->dwServiceType << ", start " << settings->dwStartType << ", errors "
         << settings->dwErrorControl << ", account "
         << (settings->lpServiceStartName ? settings->lpServiceStartName : "") << ", name "
         << (settings->lpDisplayName ? settings->lpDisplayName : "") << "\n  command line " << line
         << "\n";
  if (QueryServiceConfig2A(service.handle, SERVICE_CONFIG_DESCRIPTION,
                           reinterpret_cast<BYTE*>(buffer), sizeof(buffer), &needed)) {
    const auto* description = reinterpret_cast<SERVICE_DESCRIPTIONA*>(buffer);
    record << "  description "
           << (description->lpDescription ? description->lpDescription : "(none)") << "\n";
  }
  SERVICE_PRESHUTDOWN_INFO preshutdown = {};
  if (QueryServiceConfig2A(service.handle, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                           reinterpret_cast<BYTE*>(&preshutdown), sizeof(preshutdown), &needed)) {
    record << "  preshutdown " << preshutdown.dwPreshutdownTimeout << " ms\n";
  }
  if (QueryServiceConfig2A(service.handle, SERVICE_CONFIG_FAILURE_ACTIONS,
                           reinterpret_cast<BYTE*>(buffer), sizeof(buffer), &needed)) {
    const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(buffer);
    record << "  failure actions reset " << actions->dwResetPeriod << " s:";
    for (DWORD i = 0; i < actions->cActions; ++i) {
      record << " " << actions->lpsaActions[i].Type << "/" << actions->lpsaActions[i].Delay;
    }
    record << "\n";
  }
  std::string messages = RegistryText(HKEY_LOCAL_MACHINE, kEventSource, "EventMessageFile");
  if (messages == program) messages = "<merloxd.exe>";
  DWORD types = 0;
  DWORD size = sizeof(types);
  RegGetValueA(HKEY_LOCAL_MACHINE, kEventSource, "TypesSupported", RRF_RT_REG_DWORD, nullptr,
               &types, &size);
  record << "  event source " << messages << ", types " << types;
  return record.str();
}

// The simulator's plugged card; an empty object when there is none to read.
nlohmann::json CardOf(const wine_test::Simulator& sim) {
  const nlohmann::json card = sim.Card();
  return card.is_object() ? card : nlohmann::json::object();
}

// Whether Wine's trace of reported events has the event with this in its text: a line
// "ReportEventA (source,type,category,ID,...)", the ID with its severity in the top
// bits, then the text on a line with "ReportEventW L\"".
bool EventReported(const std::string& trace, unsigned id, const std::string& text) {
  std::istringstream lines(Read(trace));
  bool reported = false;
  for (std::string line; std::getline(lines, line);) {
    const size_t call = line.find("ReportEventA (");
    if (call != std::string::npos) {
      std::istringstream fields(line.substr(call + 14));
      std::string field;
      for (int i = 0; i < 4; ++i) std::getline(fields, field, ',');
      reported = (std::stoul(field, nullptr, 16) & 0xFFFF) == id;
    } else if (reported && line.find("ReportEventW L\"") != std::string::npos &&
               line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The version of the installed MERLOX, as Windows Installer has it; "" when none.
std::string InstalledVersion() {
  char product[39] = {};
  if (MsiEnumRelatedProductsA("{78C4BF53-E9AD-4781-85C4-480F941F3D16}", 0, 0, product) !=
      ERROR_SUCCESS) {
    return "";
  }
  char version[64] = {};
  DWORD size = sizeof(version);
  MsiGetProductInfoA(product, INSTALLPROPERTY_VERSIONSTRING, version, &size);
  return version;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::printf(
        "usage: merloxd_msi_test OLD.msi NEW.msi NEWER.msi merloxd.exe merloxsim.exe "
        "merloxctl.exe EVENTS\n");
    return 2;
  }
  const std::string oldPackage = argv[1];
  const std::string newPackage = argv[2];
  const std::string newerPackage = argv[3];
  const std::string builtMerloxd = argv[4];
  const std::string eventTrace = argv[7];
  const wine_test::Simulator sim{argv[6], kSimulator};
  CreateDirectoryA(kFolder.c_str(), nullptr);
  Write(kWatched, "x");
  const std::string guarding =
      "[watchdog]\ncard = \"serial:0x0000004D584F0001\"\ntimeout = \"3s\"\n"
      "interval = \"200ms\"\ngrace = \"400ms\"\nstartup_grace = \"0s\"\n"
      "[[check]]\nname = \"watched\"\ntype = \"file\"\n"
      "path = \"C:\\\\merloxd-msi-test\\\\watched\"\nmax_age = \"1h\"\ninterval = \"100ms\"\n";
  Write(kConfig, guarding);
  const wine_test::ServedSimulator served(argv[5], sim);
  if (!Expect(served.Serves(), "merloxsim.exe serves")) return 1;

  Service service;
  // The plain install, which MsiTest.cmake ran as this prefix's first command: the
  // example configuration, and a service that guards nothing on the real cards, of
  // which Wine has none.
  const std::string plainExample = Read(kData + "\\guard.toml");
  Expect(plainExample.find("\ndry_run = true") != std::string::npos,
         "the plain install: the example configuration, which arms nothing");
  Expect(service.Open(), "the plain install's service is there");
  Expect(Until([&] { return service.State() == SERVICE_RUNNING; }, 20000),
         "and runs (else: state " + std::to_string(service.State()) + ", its exit code " +
             std::to_string(service.Status().dwServiceSpecificExitCode) + ")");
  Expect(Until(
             [&] {
               const std::vector<std::string> events = JournalEvents(kState);
               return Count(events, "started") == 1 && Count(events, "card_missing") >= 1;
             },
             20000),
         "its guard started and looks for the card");
  // A stopped service has let go of the state directory, the card and its program:
  // the next start, or an installer that replaces merloxd.exe, finds them free.
  for (int stop = 1; stop <= 3; ++stop) {
    Expect(StopsLettingGo(service, kState) && service.Start(),
           "stopped, all let go, and started again (" + std::to_string(stop) + ")");
  }
  const std::string plainPath = SystemPath();
  const std::string entry = kInstalled + "\\;";
  Expect(plainPath.rfind(entry, 0) == 0 && plainPath.find(kInstalled, 1) == std::string::npos,
         "merloxctl's folder first on the system PATH, once: " + plainPath);
  // What the PATH was before any install: every later one adds the folder to it, and
  // every uninstall gives it back byte for byte.
  const std::string pristine = plainPath.substr(plainPath.rfind(entry, 0) == 0 ? entry.size() : 0);
  service.Close();
  Expect(Msiexec("/x \"" + oldPackage + "\" PURGE=1") == 0, "the plain install uninstalls");
  Expect(SystemPath() == pristine, "the PATH as it was: " + SystemPath());
  Expect(!Exists(kInstalled), "the program folder is gone");
  Expect(!Exists(kData), "and, with PURGE=1, %ProgramData%\\MERLOX");

  // A quiet install: everything in its place, the service started and guarding.
  Expect(
      Msiexec("/i \"" + oldPackage + "\" CONFIG=\"" + kConfig + "\" SIMULATE=" + kSimulator) == 0,
      "the package installs");
  for (const char* file :
       {"MERLOX.dll", "merloxctl.exe", "merloxd.exe", "README.txt", "LICENSE.txt", "CHANGELOG.md",
        "monitoring\\alerts.yaml", "monitoring\\rules.yaml", "monitoring\\README.md",
        "monitoring\\runbooks.md", "docs\\merloxd.md", "docs\\images\\status-page.png",
        "monitoring\\dashboards\\merloxd-fleet.json", "include\\merlox.h",
        "include\\merloxd_client.h", "lib\\MERLOX.lib", "lib\\libMERLOX.dll.a"}) {
    Expect(Exists(kInstalled + "\\" + file), std::string("installed: ") + file);
  }
  Expect(Exists(kInstalled + "\\MERLOXSIM.dll") && Exists(kInstalled + "\\merloxsim.exe"),
         "a rehearsal installs the simulated cards");
  const std::string example = Read(kData + "\\guard.toml");
  Expect(example.find("\ndry_run = true") != std::string::npos,
         "the example configuration, which arms nothing");
  Expect(example == plainExample, "the same example as the plain install's");
  // What the installed guard.toml, the monitoring folder's README and the runbooks
  // point an operator to is installed too.
  for (const std::string& file :
       {kData + "\\guard.toml", kInstalled + "\\monitoring\\README.md",
        kInstalled + "\\monitoring\\runbooks.md", kInstalled + "\\docs\\merloxd.md"}) {
    int pointers = 0;
    const std::string missing = MissingPointer(file, &pointers);
    Expect(missing.empty() && pointers > 0, file + " points to " + std::to_string(pointers) +
                                                " files, all installed; not: " + missing);
  }
  Expect(SystemPath() == PathWithMerlox(pristine),
         "merloxctl's folder first on the system PATH, once: " + SystemPath());
  Expect(service.Open(), "the service merloxd is there");
  Expect(Until([&] { return service.State() == SERVICE_RUNNING; }, 20000),
         "and runs (else: state " + std::to_string(service.State()) + ", its exit code " +
             std::to_string(service.Status().dwServiceSpecificExitCode) + ")");
  Expect(Until([&] { return CardOf(sim).value("pets", 0) >= 5; }, 20000), "the guard feeds");
  Expect(CardOf(sim).value("timeout_s", 0) == 3, "armed at its timeout");
  // At its first start the service set on itself what the package could not: compared
  // at the end with what merloxd install makes.
  const std::string program = kInstalled + "\\merloxd.exe";
  Expect(Until(
             [&] {
               return ServiceRecord(service, program).find("preshutdown 30000") !=
                      std::string::npos;
             },
             10000),
         "the service set itself up at its first start");
  const std::string packaged = ServiceRecord(service, program);

  // The upgrade: the configuration the operator edited stays as it is.
  Write(kData + "\\guard.toml", example + "# edited by the operator\n");
  const std::string edited = Read(kData + "\\guard.toml");
  const DWORD before = service.ProcessId();
  Expect(Msiexec("/i \"" + newPackage + "\"") == 0, "the newer package installs over it");
  Expect(InstalledVersion() != "" && oldPackage.find(InstalledVersion()) == std::string::npos,
         "the newer version is installed: " + InstalledVersion());
  service.Close();
  Expect(service.Open() && Until([&] { return service.State() == SERVICE_RUNNING; }, 20000) &&
             service.ProcessId() != before,
         "a new guard runs");
  const int pets = CardOf(sim).value("pets", 0);
  Expect(Until([&] { return CardOf(sim).value("pets", 0) >= pets + 5; }, 20000),
         "the new guard feeds");
  const nlohmann::json card = CardOf(sim);
  Expect(card.value("watchdog_running", false) && card.value("timeout_s", 0) == 3,
         "armed at the guard's own timeout again: " + card.dump());
  Expect(card.value("watchdog_stops", -1) == 0, "the card was never disarmed");
  Expect(card.value("host_resets", -1) == 0, "nor did it run out");
  std::printf("the longest the card went unfed during the upgrade: %d ms\n",
              card.value("longest_unfed_ms", -1));
  Expect(card.value("longest_unfed_ms", 1 << 30) < 60000,
         "no gap near the handover's timeout (10 min)");
  const std::vector<std::string> events = JournalEvents(kState);
  Expect(Count(events, "handed_over") == 1 && Count(events, "took_over") == 1,
         "the journal has the handover and the takeover");
  Expect(Read(kData + "\\guard.toml") == edited && Read(kConfig) == guarding,
         "the configuration untouched");
  Expect(ServiceRecord(service, program) == packaged, "the service as it was");
  Expect(SystemPath() == PathWithMerlox(pristine), "the PATH as the first install left it");

  // A guard that has acted refuses the handover: the upgrade stops with nothing changed,
  // and the card resets the simulated host as the guard decided.
  DeleteFileA(kWatched.c_str());
  Expect(Until([&] { return Count(JournalEvents(kState), "acted") == 1; }, 10000),
         "the guard acted");
  const DWORD acting = service.ProcessId();
  const std::string upgraded = InstalledVersion();
  Expect(Msiexec("/i \"" + newerPackage + "\"") != 0, "the guard that acted refuses an upgrade");
  Expect(InstalledVersion() == upgraded, "which changed nothing: " + InstalledVersion());
  Expect(service.State() == SERVICE_RUNNING && service.ProcessId() == acting,
         "the guard that acted runs on");
  Expect(Until([&] { return CardOf(sim).value("host_resets", 0) == 1; }, 10000),
         "and the card resets the simulated host as it decided");
  // After the reset, a healthy machine and a new guard again.
  Write(kWatched, "x");
  Expect(service.Stop() && service.Start(), "the service started again after the reset");
  const int fed = CardOf(sim).value("pets", 0);
  Expect(Until([&] { return CardOf(sim).value("pets", 0) >= fed + 5; }, 20000), "and guarding");

  // Uninstall: a clean stop (the card disarmed), everything gone but ProgramData.
  service.Close();
  Expect(Msiexec("/x \"" + newPackage + "\"") == 0, "the package uninstalls");
  Expect(sim.WatchdogStopped(), "the guard stopped cleanly: the card is disarmed");
  Expect(!service.Open(), "the service is gone");
  Expect(!KeyExists(kEventSource), "and its Event Log source");
  Expect(!Exists(kInstalled + "\\merloxd.exe") && !Exists(kInstalled),
         "the program files are gone");
  Expect(SystemPath() == pristine, "and the PATH is as it was: " + SystemPath());
  Expect(Read(kData + "\\guard.toml") == edited && Exists(kState + "\\journal.jsonl"),
         "the configuration and the journal are kept");

  // A configuration the guard refuses: the install goes through, the service stops with
  // the code that goes with event 3.
  Write(kConfig, "[watchdog]\ncard = \"nonsense\"\n");
  Expect(
      Msiexec("/i \"" + oldPackage + "\" CONFIG=\"" + kConfig + "\" SIMULATE=" + kSimulator) == 0,
      "a refused configuration does not fail the install");
  service.Close();
  Expect(service.Open(), "the service is there");
  Expect(Until(
             [&] {
               const SERVICE_STATUS_PROCESS status = service.Status();
               return status.dwCurrentState == SERVICE_STOPPED &&
                      status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR &&
                      status.dwServiceSpecificExitCode == 2;
             },
             20000),
         "the service stopped: a bad configuration");
  Expect(Until([&] { return EventReported(eventTrace, 3, "card"); }, 10000), "event 3 says why");
  service.Close();

  // PURGE=1 takes the configuration and the journal too.
  Expect(SystemPath() == PathWithMerlox(pristine), "the folder on the PATH, once");
  Expect(Msiexec("/x \"" + oldPackage + "\" PURGE=1") == 0, "uninstalled with PURGE=1");
  Expect(SystemPath() == pristine, "the PATH as it was: " + SystemPath());
  Expect(!Exists(kData), "%ProgramData%\\MERLOX is gone");
  Expect(InstalledVersion() == "", "nothing of MERLOX is installed");

  // STARTSERVICE=0 leaves the service stopped; started, a guard with the example
  // configuration, written afresh, arms nothing.
  Expect(Msiexec("/i \"" + oldPackage + "\" STARTSERVICE=0 SIMULATE=" + kSimulator) == 0,
         "installed with STARTSERVICE=0");
  Expect(service.Open(), "the service is there");
  Sleep(2000);
  Expect(service.State() == SERVICE_STOPPED, "and stopped");
  Expect(Read(kData + "\\guard.toml") == example, "the example configuration, afresh");
  const int petsBefore = CardOf(sim).value("pets", -1);
  Expect(service.Start(), "started by hand");
  Expect(Until([&] { return JournalEvents(kState).size() > 0; }, 10000), "it runs its checks");
  Sleep(2000);
  Expect(sim.WatchdogStopped() && CardOf(sim).value("pets", -1) == petsBefore,
         "and never arms or feeds the card: " + CardOf(sim).dump());
  service.Close();
  Expect(SystemPath() == PathWithMerlox(pristine), "the folder on the PATH, once again");
  Expect(Msiexec("/x \"" + oldPackage + "\" PURGE=1") == 0 && !Exists(kData), "removed again");
  Expect(SystemPath() == pristine, "the PATH as it was, again: " + SystemPath());

  // The service merloxd install makes, where the package's was (Wine keeps what it can of
  // a deleted service, so the package's went first, into a fresh prefix).
  Write(kConfig, guarding);
  std::string output;
  const std::string settings =
      " --config \"" + kConfig + "\" --state-dir \"" + kState + "\" --simulate=" + kSimulator;
  Expect(RunCapture("\"" + builtMerloxd + "\" install" + settings, &output) == 0 && service.Open(),
         "merloxd install: " + output);
  const std::string installed = ServiceRecord(service, builtMerloxd);
  Expect(installed == packaged, "the package's service as merloxd install makes it:\n  package " +
                                    packaged + "\n  install " + installed);
  std::printf("the service:\n  %s\n", installed.c_str());
  service.Close();
  Expect(RunCapture("\"" + builtMerloxd + "\" uninstall", &output) == 0, "merloxd uninstall");

  sim.StopWatchdog();
  std::printf(wine_test::failures == 0 ? "msi under Wine: ok\n" : "%d failures\n",
              wine_test::failures);
  return wine_test::failures == 0 ? 0 : 1;
}
