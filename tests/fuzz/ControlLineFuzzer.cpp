// A line on the control channel, from a client that may only send heartbeats or from
// an administrator. The first byte says who (bit 0: full access), on which connection
// (bits 1-2) and whether the client reconnects after each line (bit 3: the
// connection closes and the next line comes on a new one); the rest are the lines,
// split at newlines as the channel splits them.
//
// Whatever comes: every answer is one JSON object on one line with "ok" true or false
// (and an "error" when false); a refused line changes nothing, neither the guard's
// status nor any heartbeat; and a client that may only send heartbeats never pauses
// or resumes the guard, whatever it was answered.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "config/ConfigFile.h"
#include "control/ControlProtocol.h"
#include "guard/Guard.h"
#include "FuzzCheck.h"
#include "guard/GuardStatus.h"

namespace {

using merlox::fuzz::Expect;
using namespace merloxd;

// Enough for any exchange a client has with the guard; more lines only make each
// input slower (every line's answer and the status are JSON, twice).
constexpr int kLinesPerInput = 16;

const GuardConfig& Config() {
  static const GuardConfig config = ParseConfig(
      "[watchdog]\ncard = 0\ntimeout = \"60s\"\n"
      "[[check]]\nname = \"app\"\ntype = \"heartbeat\"\nany_client = true\n"
      "[[check]]\nname = \"db\"\ntype = \"heartbeat\"\nany_client = true\n",
      "fuzz.toml");
  return config;
}

// What a line could change: the status (the pause's end moves with the clock, so only
// whether and why the guard is paused counts) and how each heartbeat stands at one
// moment.
struct Snapshot {
  bool paused = false;
  std::string pauseReason;
  std::string status;
  std::string heartbeats;

  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(Guard& guard, Heartbeats::Clock::time_point at) {
  GuardStatus status = guard.Status();
  Snapshot snapshot{status.paused, status.pauseReason, {}, {}};
  status.pausedUntil.reset();
  snapshot.status =
      StatusJson(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (const char* name : {"app", "db"}) {
    const HeartbeatResult result = guard.heartbeats().Judge(name, at);
    snapshot.heartbeats +=
        std::string(name) + (result.healthy ? " healthy: " : " failing: ") + result.detail + "\n";
  }
  return snapshot;
}

// Whether the answer is one JSON object on one line with "ok", and "ok" itself.
bool CheckAnswer(const std::string& answer) {
  Expect(answer.find('\n') == std::string::npos, "an answer spans lines: " + answer);
  const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
  Expect(parsed.is_object(), "an answer is not a JSON object: " + answer);
  const auto ok = parsed.find("ok");
  Expect(ok != parsed.end() && ok->is_boolean(), "an answer without \"ok\": " + answer);
  if (!ok->get<bool>()) {
    const auto error = parsed.find("error");
    Expect(error != parsed.end() && error->is_string() && !error->get<std::string>().empty(),
           "a refusal without its reason: " + answer);
  }
  return ok->get<bool>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::ostringstream log;
  Guard guard(Config(), "/nonexistent/merloxd-fuzz-state", log);
  ControlProtocol protocol(guard);

  const uint8_t who = data[0];
  ControlClient client;
  client.peer.access = (who & 1) != 0 ? ControlAccess::kFull : ControlAccess::kHeartbeats;
  client.peer.user = (who & 1) != 0 ? "0" : "1000";
  client.connection = 1 + ((who >> 1) & 3);
  const bool reconnects = (who & 8) != 0;
  // Heartbeats are judged well after anything this input does, at one moment for all.
  const auto judged = Heartbeats::Clock::now() + std::chrono::hours(1);

  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  Snapshot before = Take(guard, judged);
  for (int lines = 0; lines < kLinesPerInput; ++lines) {
    const size_t end = rest.find('\n');
    const std::string line(rest.substr(0, end));
    const bool ok = CheckAnswer(protocol.Answer(line, client));
    Snapshot after = Take(guard, judged);
    if (!ok) Expect(before == after, "a refused line changed the guard: " + line);
    if (client.peer.access == ControlAccess::kHeartbeats) {
      Expect(before.paused == after.paused && before.pauseReason == after.pauseReason,
             "a heartbeat client paused or resumed the guard: " + line);
    }
    before = std::move(after);
    if (reconnects) {
      protocol.Closed(client.connection);
      client.connection += 4;
      before = Take(guard, judged);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  protocol.Closed(client.connection);
  return 0;
}
