// merloxd install over the running service, under Wine's service manager, against a
// shared simulator (merloxsim.exe): the running guard hands the card over armed at
// its upgrade_timeout, the service is changed and started again, and the new guard
// takes the card over. The card's own counts show it was never disarmed and never
// ran out; the journal shows the handover and the takeover. A guard that has acted
// refuses the handover, and the install then changes nothing.
// Usage: merloxd_upgrade_test PATH\TO\merloxd.exe PATH\TO\merloxsim.exe PATH\TO\merloxctl.exe
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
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

const std::string kSimulator = "upgrade-test";
const std::string kFolder = "C:\\merloxd-upgrade-test";
const std::string kState = kFolder + "\\state";
const std::string kWatched = kFolder + "\\watched";

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::printf("usage: merloxd_upgrade_test merloxd.exe merloxsim.exe merloxctl.exe\n");
    return 2;
  }
  const std::string merloxd = argv[1];
  const wine_test::Simulator sim{argv[3], kSimulator};
  CreateDirectoryA(kFolder.c_str(), nullptr);
  const std::string config = kFolder + "\\guard.toml";
  WriteFile(kWatched, "x");
  WriteFile(config,
            "[watchdog]\ncard = \"serial:0x0000004D584F0001\"\ntimeout = \"3s\"\n"
            "interval = \"200ms\"\ngrace = \"400ms\"\nstartup_grace = \"0s\"\n"
            "[[check]]\nname = \"watched\"\ntype = \"file\"\npath = \"" +
                std::string("C:\\\\merloxd-upgrade-test\\\\watched") +
                "\"\nmax_age = \"1h\"\ninterval = \"100ms\"\n");

  const wine_test::ServedSimulator served(argv[2], sim);
  if (!Expect(served.Serves(), "merloxsim.exe serves")) return 1;
  // Whatever an earlier run left behind goes first.
  std::string output;
  RunCapture("\"" + merloxd + "\" uninstall", &output);
  DeleteFileA((kState + "\\state.json").c_str());
  DeleteFileA((kState + "\\state.json.1").c_str());
  DeleteFileA((kState + "\\journal.jsonl").c_str());
  const std::string install = "\"" + merloxd + "\" install --config \"" + config +
                              "\" --state-dir \"" + kState + "\" --simulate=" + kSimulator;
  Service service;
  Expect(RunCapture(install, &output) == 0 && service.Open(), "installed: " + output);
  Expect(service.Start(), "started through the service manager");
  Expect(Until([&] { return sim.Card().value("pets", 0) >= 5; }, 20000), "the guard feeds");
  const DWORD before = service.ProcessId();

  // The upgrade: install again over the running service.
  const DWORD upgraded = RunCapture(install, &output);
  std::printf("%s", output.c_str());
  Expect(upgraded == 0 &&
             output.find("upgraded; the card stayed armed throughout") != std::string::npos,
         "install over the running service upgrades it");
  Expect(service.State() == SERVICE_RUNNING && service.ProcessId() != before, "a new guard runs");
  const int pets = sim.Card().value("pets", 0);
  Expect(Until([&] { return sim.Card().value("pets", 0) >= pets + 5; }, 20000),
         "the new guard feeds");
  const nlohmann::json card = sim.Card();
  Expect(card.value("watchdog_running", false) && card.value("timeout_s", 0) == 3,
         "armed at the guard's own timeout again: " + card.dump());
  Expect(card.value("watchdog_stops", -1) == 0, "the card was never disarmed");
  Expect(card.value("host_resets", -1) == 0, "nor did it run out");
  // The card's own measure of the gap: from the old guard's last feed to the new
  // guard's arming, within the install's few seconds, far from the upgrade timeout.
  std::printf("the longest the card went unfed: %d ms\n", card.value("longest_unfed_ms", -1));
  Expect(card.value("longest_unfed_ms", 1 << 30) < 30000, "no gap longer than the install");
  const std::vector<std::string> events = JournalEvents(kState);
  Expect(Count(events, "handed_over") == 1 && Count(events, "took_over") == 1 &&
             Count(events, "started_after_reset") == 0,
         "the journal has the handover and the takeover");

  // A guard that acted refuses: nothing is changed, the service runs on.
  DeleteFileA(kWatched.c_str());
  Expect(Until([&] { return Count(JournalEvents(kState), "acted") == 1; }, 10000),
         "the guard acted");
  const DWORD acting = service.ProcessId();
  const DWORD refused = RunCapture(install, &output);
  std::printf("%s", output.c_str());
  Expect(refused == 1 && output.find("the guard has acted") != std::string::npos &&
             output.find("the service was left as it was") != std::string::npos,
         "install refuses to hand over the card of a guard that acted");
  Expect(service.State() == SERVICE_RUNNING && service.ProcessId() == acting,
         "the guard that acted runs on");
  Expect(Until([&] { return sim.Card().value("host_resets", 0) == 1; }, 10000),
         "and the card resets the simulated host as it decided");

  Expect(service.Stop(), "stopped");
  service.Close();
  RunCapture("\"" + merloxd + "\" uninstall", &output);
  sim.StopWatchdog();
  std::printf(wine_test::failures == 0 ? "merloxd upgrade under Wine: ok\n" : "%d failures\n",
              wine_test::failures);
  return wine_test::failures == 0 ? 0 : 1;
}
