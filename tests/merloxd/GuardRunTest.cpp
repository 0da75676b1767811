// A guard that cannot have its control channel still guards: it arms and feeds the
// card, says in its status and its journal that it has no channel (once, not at every
// attempt), and takes the channel as soon as it can. A second guard that finds another
// one answering on the channel does not run at all.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/ConfigFile.h"
#include "run/GuardRun.h"
#include "GuardFixture.h"
#include "merloxd_client.h"

namespace merloxd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class GuardRunTest : public GuardFixture {
 protected:
  static GuardConfig Config(const std::string& control = "") {
    return ParseConfig(std::string(kWatchdog) + "startup_grace = \"0s\"\n" + control, "guard.toml");
  }

  unsigned Pets() { return Watchdog().pets; }
};

// The channel's address is in a folder that is not there yet: the guard cannot make
// it, as when another program holds the pipe's name, until the folder is made.
TEST_F(GuardRunTest, WithoutItsChannelTheGuardFeedsSaysSoAndTakesItLater) {
  const fs::path stateDir = folder_ / "state";
  const fs::path address = folder_ / "later" / "control.sock";
  std::ostringstream log;
  GuardRun run(Config(), stateDir.string(), log, address.string());
  int result = -1;
  std::thread running([&] { result = run.Run(); });

  const unsigned before = Pets();
  EXPECT_TRUE(WaitFor([&] { return Pets() >= before + 5; })) << "fed without a channel";
  const GuardStatus without = run.guard().Status();
  EXPECT_TRUE(without.armed);
  EXPECT_THAT(without.controlProblem, HasSubstr(address.string() + " cannot be made"));
  merloxd_client client;
  EXPECT_EQ(merloxd_connect(&client, address.c_str()), MERLOXD_NO_GUARD);
  // Several intervals pass, each trying again: the journal says it once.
  const unsigned tried = Pets();
  EXPECT_TRUE(WaitFor([&] { return Pets() >= tried + 5; }));

  fs::create_directories(address.parent_path());
  EXPECT_TRUE(WaitFor([&] { return merloxd_connect(&client, address.c_str()) == MERLOXD_OK; }))
      << "the channel is taken once it can be";
  char answer[65536];
  EXPECT_EQ(merloxd_request(&client, "{\"op\":\"status\"}", answer, sizeof(answer)), MERLOXD_OK);
  EXPECT_THAT(answer, HasSubstr("\"control_channel\":{\"available\":true,\"problem\":\"\"}"));
  merloxd_close(&client);
  EXPECT_EQ(run.guard().Status().controlProblem, "");

  run.Stop();
  running.join();
  EXPECT_EQ(result, 0);
  const std::vector<std::string> events = JournalEvents(stateDir);
  EXPECT_EQ(std::count(events.begin(), events.end(), "control_unavailable"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "control_available"), 1);
  EXPECT_THAT(log.str(), HasSubstr("no control channel, guarding without it"));
  EXPECT_THAT(log.str(), HasSubstr("control channel on " + address.string()));
}

// Another guard answers on the channel: it may be feeding the same card, so this one
// never arms it. Nor does one whose channel can never be made as configured.
TEST_F(GuardRunTest, AGuardBesideAnotherOrWithAChannelThatCannotBeDoesNotRun) {
  const fs::path address = folder_ / "control.sock";
  std::ostringstream firstLog;
  GuardRun first(Config(), (folder_ / "first").string(), firstLog, address.string());
  std::thread running([&] { first.Run(); });
  merloxd_client client;
  ASSERT_TRUE(WaitFor([&] { return merloxd_connect(&client, address.c_str()) == MERLOXD_OK; }));
  merloxd_close(&client);

  const struct {
    const char* name;
    std::string control;
    fs::path address;
    std::string said;
  } cases[] = {
      {"another guard", "", address, "another merloxd already listens on " + address.string()},
      {"no such group", "[control]\nheartbeat_group = \"merloxd-no-such-group\"\n",
       folder_ / "other.sock", "there is no group named merloxd-no-such-group"},
      {"an address too long for a socket", "", folder_ / std::string(200, 'x'),
       "is too long for a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream log;
    GuardRun second(Config(c.control), (folder_ / "second").string(), log, c.address.string());
    EXPECT_EQ(second.Run(), 1);
    EXPECT_THAT(log.str(), HasSubstr(c.said));
    EXPECT_FALSE(second.guard().Status().armed);
    EXPECT_EQ(second.guard().Status().feeds, 0u);
  }
  first.Stop();
  running.join();
}

}  // namespace
}  // namespace merloxd
