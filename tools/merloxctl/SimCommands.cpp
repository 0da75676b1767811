// merloxctl sim: the shared simulator's cards driven from the command line, as an
// operator rehearsing without hardware would: plug and pull cards, set inputs and
// sensors, let time pass, and read back what the cards and the simulator saw. Each
// command is a connection of its own to the simulator, beside the library: on
// Windows, merloxctl.exe has the client side of the simulator linked in.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Clock.h"
#include "Commands.h"
#include "shared/SimRemoteClient.h"
#include "shared/SimRemoteDriver.h"
#include "shared/SimSharedControl.h"

namespace merloxctl {
namespace {

using merlox::sim::SharedControl;

// Runs body on the simulator's control; its status becomes the exit code.
template <class Body>
int WithSimulator(Output& out, const std::string& name, const std::string& operation,
                  std::optional<int32_t> card, Body body) {
  // Each call opens its own client and drops it on return, so no connection outlives one command.
  merlox::sim::RemoteClient client;
  const uint32_t connected = client.Connect(name);
  // A failed connect never reaches body, and NoSimulator turns its status into the message.
  if (connected != 0) return NoSimulator(out, name, connected);
  // The control works through this client, which must stay connected while body runs.
  SharedControl control(client);
  const uint32_t status = body(control);
  // The simulator went away during the command: that gets the same report as a failed connect.
  if (status == merlox::sim::kSimulatorGone) return NoSimulator(out, name, status);
  // Status 87 is read as a missing card only when the command named a card; without one it falls
  // through to the generic refusal below.
  if (status == 87 && card) {
    return out.Problem(operation, "the simulator has no card " + std::to_string(*card));
  }
  // Likewise, status 1 means a watchdog that is not running only for a card command, such as sim
  // expire.
  if (status == 1 && card) {
    return out.Problem(operation,
                       "card " + std::to_string(*card) + ": the watchdog is not running");
  }
  // Any other nonzero status is given as its bare number.
  if (status != 0)
    return out.Problem(operation, "the simulator refused (" + std::to_string(status) + ")");
  // On success nothing is printed here; the caller writes its own result, using values the body
  // filled in.
  return kExitOk;
}

Json CardDocument(int32_t card) { return Json{{"card", card}}; }

// The simulator's clock in seconds with two decimals, "4.33 s", and not in
// DescribeDuration's words ("4.3 s", "1 min 5 s"): a test steps that clock by a few
// milliseconds and reads the time left and an event's moment to the hundredth, as
// the documented output (docs/testing-applications.md) shows them; the figure is
// Fixed's, the one every measurement merloxctl prints carries.
std::string Seconds(uint64_t milliseconds) {
  // The count goes to seconds before Fixed rounds it, so 1500 ms gives "1.50 s" and 4 ms gives
  // "0.00 s".
  return Fixed(static_cast<double>(milliseconds) / 1000.0) + " s";
}

}  // namespace

// It reads the status of a connect, or a kSimulatorGone returned mid-command, and turns it into a
// Problem that names the simulator, so it always returns kExitFailed.
int NoSimulator(Output& out, const std::string& name, uint32_t status) {
  // Here 87 is blamed on the name's form, unlike in WithSimulator, where it is blamed on a card.
  if (status == 87) {
    return out.Problem("simulator", "\"" + name +
                                        "\" is no simulator name: 1 to 64 letters, digits, "
                                        "'-' or '_'");
  }
  if (status == merlox::sim::kSimulatorGone) {
    return out.Problem("simulator", "the shared simulator \"" + name + "\" stopped answering");
  }
  // Only status 2 gets the advice to start a simulator; any other unknown status is shown as a
  // number.
  if (status != 2) {
    return out.Problem("simulator", "cannot reach the shared simulator \"" + name + "\" (error " +
                                        std::to_string(status) + ")");
  }
  return out.Problem("simulator", "no shared simulator named \"" + name +
                                      "\" runs: start one with merloxsim serve --name " + name);
}

int SimPlug(Output& out, const std::string& simulator, uint32_t productId) {
  // It stays -1 unless Plug fills it, and it is printed only after a successful exit code.
  int32_t card = -1;
  const int code =
      WithSimulator(out, simulator, "sim plug", std::nullopt,
                    [&](SharedControl& control) { return control.Plug(productId, &card); });
  if (code != kExitOk) return code;
  out.Result(Json{{"card", card}, {"product", Hex(productId, 4)}},
             "plugged in card " + std::to_string(card) + " (product " + Hex(productId, 4) + ")\n");
  return kExitOk;
}

int SimCardCommand(Output& out, const std::string& simulator, int32_t card, SimVerb verb) {
  // The array is indexed by the verb's integer value, so its order has to follow SimVerb's:
  // unplug, replug, expire.
  static const char* const kNames[] = {"sim unplug", "sim replug", "sim expire"};
  const char* name = kNames[static_cast<int>(verb)];
  // Only kReplug fills it and only kReplug reports it; the other verbs leave it at -1.
  int32_t newCard = -1;
  const int code = WithSimulator(out, simulator, name, card, [&](SharedControl& control) {
    switch (verb) {
      case SimVerb::kUnplug:
        return control.Unplug(card);
      case SimVerb::kReplug:
        return control.Replug(card, &newCard);
      case SimVerb::kExpire:
        return control.ExpireWatchdog(card);
    }
    // This is reached only for a verb outside the three cases, and it gives the lambda a status on
    // every path.
    return 87u;
  });
  // Each error was already reported by WithSimulator, so only its code goes back.
  if (code != kExitOk) return code;
  const std::string id = "card " + std::to_string(card);
  switch (verb) {
    case SimVerb::kUnplug:
      out.Result(Json{{"card", card}, {"plugged", false}}, id + " unplugged\n");
      break;
    case SimVerb::kReplug:
      out.Result(Json{{"card", card}, {"new_card", newCard}},
                 id + " plugged in again as card " + std::to_string(newCard) + "\n");
      break;
    case SimVerb::kExpire:
      out.Result(Json{{"card", card}, {"expired", true}}, id + ": the watchdog ran out\n");
      break;
  }
  return kExitOk;
}

namespace {

// One thing of a card set through `set`, the command `operation`, and reported as
// {"card": card, key: value} and "card N: text".
template <class Set>
int SetOnCard(Output& out, const std::string& simulator, const char* operation, int32_t card,
              Set set, const char* key, Json value, const std::string& text) {
  // set is passed straight on as the body, and because card is given, statuses 87 and 1 get their
  // per-card messages.
  const int code = WithSimulator(out, simulator, operation, card, set);
  if (code != kExitOk) return code;
  Json document = CardDocument(card);
  // The value is moved in, since nothing reads it after this point.
  document[key] = std::move(value);
  out.Result(document, "card " + std::to_string(card) + ": " + text + "\n");
  return kExitOk;
}

}  // namespace

int SimInputs(Output& out, const std::string& simulator, int32_t card, uint8_t inputs) {
  // JSON gets the inputs as a number, and the text shows them as bits: 5 gives "inputs 00000101".
  return SetOnCard(
      out, simulator, "sim inputs", card,
      [&](SharedControl& control) { return control.SetInputs(card, inputs); }, "inputs", inputs,
      "inputs " + Bits(inputs));
}

int SimSensors(Output& out, const std::string& simulator, int32_t card,
               const std::vector<uint16_t>& counts) {
  // Only the vector's data pointer goes to the simulator, while the JSON gets the whole vector as
  // an array under "counts".
  return SetOnCard(
      out, simulator, "sim sensors", card,
      [&](SharedControl& control) { return control.SetSensorCounts(card, counts.data()); },
      "counts", counts, "sensors set");
}

int SimSerial(Output& out, const std::string& simulator, int32_t card, uint64_t serial) {
  // The serial shows as 16 hex digits in both outputs, matching how DescribeCard and CardJson show
  // serials.
  return SetOnCard(
      out, simulator, "sim serial", card,
      [&](SharedControl& control) { return control.SetSerialNumber(card, serial); }, "serial",
      Hex(serial, 16), "serial number " + Hex(serial, 16));
}

int SimAdvance(Output& out, const std::string& simulator, uint64_t milliseconds) {
  const int code =
      WithSimulator(out, simulator, "sim advance", std::nullopt,
                    [&](SharedControl& control) { return control.AdvanceClock(milliseconds); });
  if (code != kExitOk) return code;
  // JSON keeps the exact milliseconds, while the text rounds them through Seconds: 250 gives "0.25
  // s".
  out.Result(Json{{"advanced_ms", milliseconds}},
             "the cards' clocks moved on " + Seconds(milliseconds) + "\n");
  return kExitOk;
}

int SimState(Output& out, const std::string& simulator) {
  // State fills this only when it succeeds, and it is read only after kExitOk.
  std::vector<merlox::sim::SharedCardState> cards;
  const int code = WithSimulator(out, simulator, "sim state", std::nullopt,
                                 [&](SharedControl& control) { return control.State(&cards); });
  if (code != kExitOk) return code;
  Json documents = Json::array();
  std::string text;
  for (const auto& card : cards) {
    // There is one object per card, with its keys in the order written here, since Json keeps
    // insertion order.
    documents.push_back(Json{{"card", card.card},
                             {"plugged", card.plugged},
                             {"serial", Hex(card.serialNumber, 16)},
                             {"watchdog_running", card.running},
                             {"timeout_s", card.timeoutSeconds},
                             {"pets", card.pets},
                             {"time_left_ms", card.millisecondsLeft},
                             {"host_resets", card.hostResets},
                             {"watchdog_stops", card.stops},
                             {"longest_unfed_ms", card.longestUnfedMilliseconds},
                             {"open_handles", card.openHandles}});
    // The time left is shown only for a running watchdog; a stopped one reads just "stopped".
    text +=
        "card " + std::to_string(card.card) + ": " + (card.plugged ? "plugged in" : "unplugged") +
        ", serial " + Hex(card.serialNumber, 16) + "\n  watchdog " +
        (card.running ? "running, " + Seconds(card.millisecondsLeft) + " left"
                      : std::string("stopped")) +
        ", timeout " + std::to_string(card.timeoutSeconds) + " s, " + std::to_string(card.pets) +
        " pets, " + std::to_string(card.stops) + " stops, " + "longest unfed " +
        Seconds(card.longestUnfedMilliseconds) + ", " + std::to_string(card.hostResets) +
        " host resets, " + std::to_string(card.openHandles) + " open handles\n";
  }
  // The JSON keeps its empty "cards" array, and only the text is replaced.
  if (cards.empty()) text = "no cards\n";
  out.Result(Json{{"simulator", simulator}, {"cards", documents}}, text);
  return kExitOk;
}

int SimLog(Output& out, const std::string& simulator) {
  std::vector<merlox::sim::SimEvent> events;
  const int code = WithSimulator(out, simulator, "sim log", std::nullopt,
                                 [&](SharedControl& control) { return control.Log(&events); });
  if (code != kExitOk) return code;
  using Kind = merlox::sim::SimEvent::Kind;
  Json documents = Json::array();
  std::string text;
  for (const auto& event : events) {
    // The event's wall-clock moment, in Unix milliseconds, is written as an ISO 8601 time to the
    // millisecond, the same form Line uses.
    const std::string time = merlox::common::IsoTime(static_cast<int64_t>(event.unixMilliseconds),
                                                     merlox::common::IsoPrecision::kMilliseconds);
    Json document{{"time", time}, {"uptime_ms", event.uptimeMilliseconds}};
    std::string what;
    // Host resets and shutdowns are matched by kind, and every other kind is reported as a refused
    // message, with its text.
    if (event.kind == Kind::kHostReset) {
      document["event"] = "host_reset";
      document["card"] = event.card;
      what = "card " + std::to_string(event.card) + " reset the host";
    } else if (event.kind == Kind::kShutdown) {
      document["event"] = "shutdown";
      document["flags"] = event.flags;
      document["reason"] = event.reason;
      // Flags print as 2 hex digits and the reason as 8, both with "0x" in front.
      what = "the library asked for a shutdown or restart (flags " + Hex(event.flags, 2) +
             ", reason " + Hex(event.reason, 8) + ")";
    } else {
      document["event"] = "refused";
      document["why"] = event.text;
      what = "refused a message: " + event.text;
    }
    documents.push_back(document);
    // For example "<time> (+4.33 s) card 0 reset the host", where the part in brackets is the
    // uptime through Seconds.
    text += time + " (+" + Seconds(event.uptimeMilliseconds) + ") " + what + "\n";
  }
  // An empty log still produces a result, with an empty "events" array in JSON.
  if (events.empty()) text = "nothing happened yet\n";
  out.Result(Json{{"simulator", simulator}, {"events", documents}}, text);
  return kExitOk;
}

}  // namespace merloxctl
