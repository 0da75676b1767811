// What the tests of the guard loop (GuardTest) and of a whole run (GuardRunTest) stand
// on: a folder of their own, one simulated card with a known serial number that the
// configurations name, its watchdog as the card sees it, a wait for a condition, and
// the events the journal kept.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "LibraryFixture.h"

namespace merloxd {

class GuardFixture : public merlox::test::LibraryTest {
 protected:
  static constexpr uint64_t kSerial = 0x0000004D584F0A01ull;
  // The [watchdog] section that finds that card, fed every 100 ms; more settings of the
  // section may follow.
  static constexpr const char* kWatchdog =
      "[watchdog]\ncard = \"serial:0x0000004D584F0A01\"\ntimeout = \"3s\"\n"
      "interval = \"100ms\"\n";

  void SetUp() override {
    LibraryTest::SetUp();
    const std::string suite =
        ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    folder_ = std::filesystem::temp_directory_path() /
              ("merloxd-" + suite + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    card_ = driver().Plug({0x8080, 0x0001, "", u"A", kSerial});
    GetNumCards();
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    LibraryTest::TearDown();
  }

  merlox::sim::Card::Watchdog Watchdog() {
    return driver().WithCard(card_, [](merlox::sim::Card& card) { return card.watchdog(); });
  }

  // Polls every 10 ms; the guard's steps are 100 ms, so a few seconds is generous.
  template <class Condition>
  static bool WaitFor(Condition condition, int milliseconds = 5000) {
    for (int waited = 0; waited < milliseconds; waited += 10) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  // The journal's events in the state directory, oldest first.
  static std::vector<std::string> JournalEvents(const std::filesystem::path& stateDir) {
    std::vector<std::string> events;
    std::ifstream journal(stateDir / "journal.jsonl");
    for (std::string line; std::getline(journal, line);) {
      events.push_back(nlohmann::json::parse(line)["event"]);
    }
    return events;
  }

  std::filesystem::path folder_;
  int card_ = 0;
};

}  // namespace merloxd
