/*
 * Builds merloxctl's command tree with CLI11, parses the command line and turns the one command it
 * names into an Action, a closure holding every checked value, which then runs against the
 * library, merloxd or the shared simulator. Each command is a Leaf whose CARD and word positionals
 * write into its slots; after parsing, Sort turns the filled slots into a card choice and an
 * ordered list of words, and the Leaf's bind parses and range-checks them into the Action. Options
 * of single commands are members of CommandLine: bind reads them when it runs, and the guard
 * actions read them again later through the captured this. Run first scans for --json to choose
 * how errors are printed, then parses and binds, then starts a simulation if --simulate,
 * --simulator or MERLOX_SIMULATOR asks for one, runs the action and closes the cards.
 */
#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <vector>

#include "Commands.h"
#include "Platform.h"
#include "shared/SimChannel.h"
#include "Values.h"
#include "merlox.h"

namespace merloxctl {
namespace {

// The durations the guard takes, as merloxd checks them: refused here too, so that a
// value it cannot hold is a bad command line like any other, and is never sent.
constexpr int64_t kShortestPauseMilliseconds = 1000;
// 24 h in milliseconds: 24 * 3600 * 1000 = 86,400,000; a pause must lie between 1 s and this.
constexpr int64_t kLongestPauseMilliseconds = 24LL * 3600 * 1000;
// Heartbeat timeouts, extend limits and extensions given to notify all share the range 100 ms to
// 24 h.
constexpr int64_t kShortestHeartbeatMilliseconds = 100;
constexpr int64_t kLongestHeartbeatMilliseconds = 24LL * 3600 * 1000;
// A pet every interval keeps the card's longest timeout from running out only when
// the interval is shorter than it; the card counts whole seconds.
constexpr int64_t kShortestIntervalMilliseconds = 100;
// One whole second below the card's longest timeout, kept in milliseconds, so that even the
// longest interval allowed is shorter than any timeout the card can hold; the help text states it
// as 65534 s.
constexpr int64_t kLongestIntervalMilliseconds = (kLongestTimeoutSeconds - 1) * 1000LL;
// 10^12 ms, about 31.7 years, is the most sim advance accepts in one step; its lowest value is 0.
constexpr int64_t kLongestAdvanceMilliseconds = 1'000'000'000'000;

// Shown in the top command's footer and in the footer of every command that takes a card, so the
// meaning of -2 and -3 is never more than one help page away.
constexpr const char* kCardHelp =
    "CARD is 0..31, -2 (the open card with the lowest number) or -3 (the only open card); "
    "-s/--serial SERIAL names a card by its serial number instead, which stays the same when "
    "the card is plugged in again.";
constexpr const char* kGlobalHelp =
    "--json, --simulate, --version and -h/--help may stand anywhere on the line; -- ends the "
    "options.";

// A command that does something, with everything it was given checked: running it
// is all that is left.
using Action = std::function<int(Output&)>;

// The words of a command line that are not options, sorted: the card (when the
// command names one) and the rest in order.
struct Words {
  // Left empty for commands that take no card, and for watch when the command line named none.
  std::optional<CardChoice> card;
  std::vector<std::string> values;
  // The value of word i, or nothing when the command line stopped before it.
  std::optional<std::string> at(size_t i) const {
    // Words are optional so that bind can tell an omitted optional word (the PRODUCT of sim plug)
    // from a given one; binds dereference required words directly, because Sort has already thrown
    // when fewer than the required count were given.
    return i < values.size() ? std::optional<std::string>(values[i]) : std::nullopt;
  }
};

// kRequired makes Sort refuse a command line without CARD or --serial; kOptional, used by watch,
// lets both be left out; kNone adds neither option.
enum class CardUse { kNone, kRequired, kOptional };

struct Positional {
  const char* name;
  const char* help;
};

// A command that does something (wdg timeout, do pwm): its place in the command
// line, the words it takes, and how they become an Action.
struct Leaf {
  CLI::App* app = nullptr;
  CardUse card = CardUse::kNone;
  std::vector<Positional> words;  // after CARD
  size_t required = 0;            // how many of the words must be given
  // A deque, so that the references CLI11 keeps to each slot stay valid while later slots are
  // emplaced. Slot 0 is CARD when the command takes one and the words follow in order, the same
  // order as the positional options, which Sort relies on to pair each slot with its option.
  std::deque<std::string> slots;  // what the command line put in CARD and the words
  // Written by -s/--serial, which is not a positional and so has no slot; Sort parses it only when
  // --serial was counted.
  std::string serial;
  // Called once, after parsing, with the sorted words; it throws UsageError for a bad value, so
  // every check happens before any card or simulator is touched.
  std::function<Action(const Words&)> bind;
};

// The usage line of each command as an operator writes it: CARD or --serial first.
class Formatter : public CLI::Formatter {
 public:
  // Keyed by each leaf's CLI::App, filled by Add; groups and the help command have no entry.
  std::map<const CLI::App*, std::string> usage;

  std::string make_usage(const CLI::App* app, std::string name) const override {
    const auto found = usage.find(app);
    // Groups and help fall back to CLI11's own usage line.
    if (found == usage.end()) return CLI::Formatter::make_usage(app, name);
    return "Usage: " + name + " " + found->second + "\n";
  }
};

// Example: do set, with a required card and two required words, gives "(CARD | -s SERIAL) OUTPUT
// STATE [OPTIONS]"; sim plug, with no card and none of its one word required, gives "[PRODUCT]
// [OPTIONS]".
std::string UsageOf(const Leaf& leaf) {
  std::string line;
  if (leaf.card == CardUse::kRequired) line = "(CARD | -s SERIAL)";
  if (leaf.card == CardUse::kOptional) line = "[CARD | -s SERIAL]";
  for (size_t i = 0; i < leaf.words.size(); ++i) {
    const std::string name = leaf.words[i].name;
    // Words at or past the required count are optional and shown in brackets.
    line += (line.empty() ? "" : " ") + (i < leaf.required ? name : "[" + name + "]");
  }
  return line + (line.empty() ? "" : " ") + "[OPTIONS]";
}

// The deepest command the command line named.
CLI::App* Chosen(CLI::App* app) {
  // Follows the parsed subcommand level by level; since every group requires exactly one
  // subcommand, at most one is parsed at each level.
  for (CLI::App* sub : app->get_subcommands()) {
    if (sub->parsed()) return Chosen(sub);
  }
  // An app without a parsed subcommand is the deepest chosen; after a failed parse this may be a
  // group or the top command itself.
  return app;
}

std::string CommandPath(const CLI::App* app) {
  std::string path;
  // Stops before the top command, so the path leaves out merloxctl: the timeout command under wdg
  // gives "wdg timeout", and the top command gives an empty string.
  for (; app != nullptr && app->get_parent() != nullptr; app = app->get_parent()) {
    path = app->get_name() + (path.empty() ? "" : " ") + path;
  }
  return path;
}

class CommandLine {
 public:
  CommandLine();
  int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

 private:
  Leaf& Add(CLI::App* parent, const char* name, const char* description, CardUse card,
            std::vector<Positional> words, size_t required);
  CLI::App* Group(const char* name, const char* description);
  void AddWatchdog();
  void AddInputsOutputs();
  void AddOthers();
  void AddGuard();
  void AddSimulator();
  std::string SimulatorName() const;
  Words Sort(Leaf& leaf) const;
  int Help(Output& output, std::ostream& out);
  int ParseFailure(const CLI::ParseError& error, Output& output);

  // The top command; every group and leaf is a subcommand of it, added in the constructor.
  CLI::App app_{"merloxctl: the USB watchdog and I/O cards from the command line.", "merloxctl"};
  // Installed on app_ in the constructor before any command is added, and shared, so that the
  // usage lines Add stores are the ones the help pages print.
  std::shared_ptr<Formatter> formatter_ = std::make_shared<Formatter>();
  // A deque, so that the Leaf references Add returns, and the slots and serial strings CLI11
  // writes into, stay where they are while later leaves are added.
  std::deque<Leaf> leaves_;
  bool json_ = false;
  bool simulate_ = false;
  // Set only by --simulator; it wins over MERLOX_SIMULATOR in both SimulatorName and Run.
  std::optional<std::string> simulator_;
  // MERLOX_SIMULATOR, when the command line chose no simulator.
  std::optional<merlox::common::SimulatorRequest> variable_;
  // A vector, so help takes a command path of several words, such as wdg timeout.
  std::vector<std::string> helpTopic_;
  // Compared with the chosen command in Run; help has no Leaf and no bind.
  CLI::App* help_ = nullptr;

  // Options of single commands.
  bool disableTimeout_ = false;
  bool yes_ = false;
  std::string interval_, keepaliveTimeout_;
  bool leaveArmed_ = false;
  std::string debounceInput_, debounceInputs_;
  std::string control_, pauseReason_, notifyTimeout_, notifyExtendLimit_, notifyExtend_,
      notifyReason_;
  bool notifyTrigger_ = false;
};

CommandLine::CommandLine() {
  // The shared formatter goes in before any subcommand exists.
  app_.formatter(formatter_);
  // Options given to a command are looked for in the commands above it too, so that
  // --json and --simulate may come after the command.
  app_.fallthrough();
  // Exactly one top-level command must be named; a bare merloxctl is a parse error.
  app_.require_subcommand(1);
  // CLI11 reports --version by throwing a Success exception, which Run passes to app_.exit.
  app_.set_version_flag("--version", std::string("merloxctl ") + MERLOX_VERSION_STRING);
  app_.add_flag("--json", json_,
                "print JSON: one document per command, one object per line for watch and the "
                "watchdog loops; errors as one object on the error stream");
  app_.add_flag("--simulate", simulate_, SimulationHelp());
  app_.add_option("--simulator", simulator_,
                  "the shared simulator (merloxsim serve --name NAME) that --simulate and the sim "
                  "commands use; it must run")
      ->type_name("NAME");
  // The exit codes listed here match what Output and the actions return: kExitOk, a library status
  // or no match, and a usage error.
  app_.footer(std::string(kCardHelp) +
              "\nExit codes: 0 success, 1 the library gave a status (printed with its meaning) "
              "or no card matched, 2 a bad command line.");
  AddWatchdog();
  AddInputsOutputs();
  AddOthers();
  AddGuard();
  AddSimulator();
}

std::string CommandLine::SimulatorName() const {
  // Order of precedence: --simulator, then a shared simulator named by MERLOX_SIMULATOR, then the
  // default name. variable_ is only set by Run, so this gives the right answer only when called
  // from an Action.
  if (simulator_) return *simulator_;
  // The shared simulator MERLOX_SIMULATOR names is the one the sim commands drive too.
  if (variable_ && !variable_->InProcess()) return variable_->value;
  return kDefaultSimulator;
}

// Registers a leaf under parent and returns it so the caller can add options and set bind. The
// returned reference stays valid because leaves_ is a deque.
Leaf& CommandLine::Add(CLI::App* parent, const char* name, const char* description, CardUse card,
                       std::vector<Positional> words, size_t required) {
  Leaf& leaf = leaves_.emplace_back();
  leaf.app = parent->add_subcommand(name, description);
  leaf.card = card;
  leaf.words = std::move(words);
  leaf.required = required;
  // CARD is added before the words so that it is the first positional and slots[0]; a name without
  // dashes makes it a positional in CLI11, and the empty type name keeps a type out of the help.
  if (card != CardUse::kNone) {
    leaf.app->add_option("CARD", leaf.slots.emplace_back(), "the card: 0..31, -2 or -3")
        ->type_name("");
    leaf.app->add_option("-s,--serial", leaf.serial, "the card with this serial number (0x...)")
        ->type_name("SERIAL");
  }
  for (const Positional& word : leaf.words) {
    leaf.app->add_option(word.name, leaf.slots.emplace_back(), word.help)->type_name("");
  }
  // Commands with a card get the card help before the global help; the rest get the global help
  // alone.
  leaf.app->footer(card != CardUse::kNone ? std::string(kCardHelp) + "\n" + kGlobalHelp
                                          : kGlobalHelp);
  // Computed now, after card and words are set, since UsageOf reads both.
  formatter_->usage[leaf.app] = UsageOf(leaf);
  return leaf;
}

CLI::App* CommandLine::Group(const char* name, const char* description) {
  CLI::App* group = app_.add_subcommand(name, description);
  // A group named without one of its commands, such as merloxctl wdg alone, fails parsing and goes
  // to ParseFailure.
  group->require_subcommand(1);
  group->footer(kGlobalHelp);
  return group;
}

void CommandLine::AddWatchdog() {
  CLI::App* wdg = Group("wdg",
                        "the watchdog: status, start, stop, pet, timeouts, reaction, "
                        "keep-alive loop");
  Add(wdg, "status", "read the watchdog's status", CardUse::kRequired, {}, 0).bind =
      [](const Words& words) -> Action {
    // Dereferencing card is safe: for kRequired commands Sort throws when neither CARD nor
    // --serial was given.
    return [card = *words.card](Output& out) { return WatchdogStatus(out, card); };
  };
  const std::pair<const char*, WatchdogVerb> verbs[] = {
      {"start", WatchdogVerb::kStart}, {"stop", WatchdogVerb::kStop}, {"pet", WatchdogVerb::kPet}};
  const char* const verbHelp[] = {"arm the watchdog", "disarm the watchdog",
                                  "feed the watchdog: its countdown starts again"};
  // 3 is the length of both verbs and verbHelp.
  for (size_t i = 0; i < 3; ++i) {
    const WatchdogVerb verb = verbs[i].second;
    Add(wdg, verbs[i].first, verbHelp[i], CardUse::kRequired, {}, 0).bind =
        [verb](const Words& words) -> Action {
      return [card = *words.card, verb](Output& out) { return WatchdogCommand(out, card, verb); };
    };
  }

  Leaf& timeout = Add(
      wdg, "timeout", "set how long the watchdog waits for a pet before it resets the host",
      CardUse::kRequired, {{"DURATION", "1 s to 65535 s: 90s, 10m, 1h, or plain milliseconds"}}, 0);
  timeout.app->add_flag("--disable-timeout", disableTimeout_,
                        "give the card a timeout of 0 (what 0 does is the card's: check it "
                        "before relying on it)");
  // Cases: "wdg timeout 0 90s" parses to 90,000 ms; "--disable-timeout" alone gives 0 ms; no
  // DURATION and no flag throws; the flag with a nonzero DURATION throws.
  timeout.bind = [this](const Words& words) -> Action {
    const auto text = words.at(0);
    if (!text && !disableTimeout_) throw UsageError("wdg timeout: DURATION is missing");
    const double milliseconds = text ? ParseDuration(*text, "timeout") : 0.0;
    // A DURATION of 0 together with --disable-timeout is accepted, since it asks for the same 0
    // the flag gives.
    if (disableTimeout_ && milliseconds != 0.0) {
      throw UsageError("--disable-timeout gives the card a timeout of 0: leave DURATION out");
    }
    const uint32_t seconds = TimeoutSeconds(milliseconds, disableTimeout_);
    return
        [card = *words.card, seconds](Output& out) { return WatchdogTimeout(out, card, seconds); };
  };

  Add(wdg, "reset-duration", "set how long the card holds the host in reset", CardUse::kRequired,
      {{"DURATION", "0, or 1 s to 255 s: 5s, or plain milliseconds"}}, 1)
      .bind = [](const Words& words) -> Action {
    // The dereference is safe: required is 1, so Sort has thrown if DURATION was left out.
    const uint32_t seconds = ResetDurationSeconds(ParseDuration(*words.at(0), "reset duration"));
    return [card = *words.card, seconds](Output& out) {
      return WatchdogResetDuration(out, card, seconds);
    };
  };

  Leaf& reaction =
      Add(wdg, "arm-reaction",
          "arm the library's reaction to the watchdog running out; it lives in this process, which "
          "runs until Ctrl+C disarms it. WARNING: the restart actions restart Windows.",
          CardUse::kRequired,
          {{"ACTION",
            "ignore (0), stop (1: stop the watchdog), restart (2: keep the watchdog at 90 s and "
            "restart Windows), stop-restart (3), force-restart (4), stop-force-restart (5)"}},
          1);
  reaction.app->add_flag("--yes", yes_, "confirm: the reaction may restart Windows");
  reaction.bind = [this](const Words& words) -> Action {
    // Names map to the library's reaction constants; any other text must be an integer 0..5, used
    // as the action as it stands.
    static const std::map<std::string, uint32_t> kActions = {
        {"ignore", MERLOX_REACT_IGNORE},
        {"stop", MERLOX_REACT_STOP},
        {"restart", MERLOX_REACT_RESTART},
        {"stop-restart", MERLOX_REACT_STOP | MERLOX_REACT_RESTART},
        {"force-restart", MERLOX_REACT_FORCE_RESTART},
        {"stop-force-restart", MERLOX_REACT_STOP | MERLOX_REACT_FORCE_RESTART}};
    const std::string text = *words.at(0);
    const auto named = kActions.find(text);
    const uint32_t action = named != kActions.end()
                                ? named->second
                                : static_cast<uint32_t>(ParseInteger(text, 0, 5, "action"));
    // The action is parsed before this check, so a bad ACTION is reported even without --yes;
    // --yes is required for every action, ignore included.
    if (!yes_) {
      throw UsageError(
          "wdg arm-reaction: when the watchdog runs out, the reaction acts on this "
          "machine (the restart actions restart Windows); add --yes to arm it");
    }
    return [card = *words.card, action](Output& out) {
      // Only actions carrying a restart bit warn: stop gives no warning, stop-restart does.
      if (action & (MERLOX_REACT_RESTART | MERLOX_REACT_FORCE_RESTART)) {
        out.Warning("when this card's watchdog runs out, Windows will be restarted");
      }
      return WatchdogArmReaction(out, card, action);
    };
  };

  Leaf& keepalive =
      Add(wdg, "keepalive",
          "arm the watchdog and pet it every interval until Ctrl+C or SIGTERM, then stop it",
          CardUse::kRequired, {}, 0);
  keepalive.app
      ->add_option("--interval", interval_,
                   "time between pets, 100 ms to 65534 s (5s, 500ms); shorter than the timeout")
      ->required()
      ->type_name("DURATION");
  keepalive.app
      ->add_option("--timeout", keepaliveTimeout_,
                   "set this timeout first (1 s to 65535 s); otherwise the card's own")
      ->type_name("DURATION");
  keepalive.app->add_flag("--leave-armed", leaveArmed_,
                          "leave the watchdog armed when the loop ends: the card then resets the "
                          "host unless something else pets it");
  // The interval is checked against the timeout only when --timeout is given; with the card's own
  // timeout nothing is compared here.
  keepalive.bind = [this](const Words& words) -> Action {
    KeepaliveSettings settings;
    settings.intervalMilliseconds = static_cast<double>(ParseMilliseconds(
        interval_, kShortestIntervalMilliseconds, kLongestIntervalMilliseconds, "interval"));
    settings.leaveArmed = leaveArmed_;
    if (!keepaliveTimeout_.empty()) {
      settings.timeoutSeconds = TimeoutSeconds(ParseDuration(keepaliveTimeout_, "timeout"), false);
      // Example: --interval 90s --timeout 90s gives 90,000 >= 90 * 1000, refused; --interval 500ms
      // --timeout 1s passes.
      if (settings.intervalMilliseconds >= *settings.timeoutSeconds * 1000.0) {
        throw UsageError("an interval of " +
                         DescribeSeconds(settings.intervalMilliseconds / 1000.0) +
                         " is not shorter than the timeout: the card would reset the host "
                         "between two pets");
      }
    }
    return [card = *words.card, settings](Output& out) {
      return WatchdogKeepalive(out, card, settings);
    };
  };
}

void CommandLine::AddInputsOutputs() {
  CLI::App* ai = Group("ai", "analog inputs");
  Add(ai, "read", "read analog inputs 0..3, in millivolts", CardUse::kRequired, {}, 0).bind =
      [](const Words& words) -> Action {
    return [card = *words.card](Output& out) { return AnalogRead(out, card); };
  };
  // One leaf each for enable and disable, sharing the same bind apart from the captured flag.
  for (const bool enable : {true, false}) {
    Add(ai, enable ? "enable" : "disable",
        enable ? "switch the analog inputs on" : "switch the analog inputs off (they read 0)",
        CardUse::kRequired, {}, 0)
        .bind = [enable](const Words& words) -> Action {
      return [card = *words.card, enable](Output& out) { return AnalogSwitch(out, card, enable); };
    };
  }

  CLI::App* di = Group("di", "digital inputs");
  Add(di, "read", "read inputs 0..7 and the changes latched since the last read",
      CardUse::kRequired, {}, 0)
      .bind = [](const Words& words) -> Action {
    return [card = *words.card](Output& out) { return DigitalRead(out, card); };
  };
  Leaf& debounce = Add(di, "debounce", "set the inputs' debounce (all of them unless --input(s))",
                       CardUse::kRequired, {{"SETTING", "0..255, in the card's unit"}}, 1);
  CLI::Option* one =
      debounce.app->add_option("--input", debounceInput_, "only this input, 0..7")->type_name("N");
  debounce.app
      ->add_option("--inputs", debounceInputs_, "only these inputs: bit k = input k, 1..255")
      ->type_name("MASK")
      ->excludes(one);
  debounce.bind = [this](const Words& words) -> Action {
    const auto setting =
        static_cast<uint8_t>(ParseInteger(*words.at(0), 0, 255, "debounce setting"));
    // 0xFF, every input, unless one of the options narrows it.
    uint8_t mask = 0xFF;
    // --input 3 gives 1 << 3 = 0x08; the range 0..7 keeps the shift inside a byte.
    if (!debounceInput_.empty()) mask = uint8_t(1u << ParseInteger(debounceInput_, 0, 7, "input"));
    if (!debounceInputs_.empty()) {
      // --inputs 0x05 selects inputs 0 and 2; 0 is refused, as a mask selecting no input.
      mask = static_cast<uint8_t>(ParseInteger(debounceInputs_, 1, 255, "input mask"));
    }
    return [card = *words.card, mask, setting](Output& out) {
      return DigitalDebounce(out, card, mask, setting);
    };
  };
  Add(di, "timestamp", "read the card's 16-bit timestamp (its unit is the card's)",
      CardUse::kRequired, {}, 0)
      .bind = [](const Words& words) -> Action {
    return [card = *words.card](Output& out) { return DigitalTimestamp(out, card); };
  };

  CLI::App* outputs = Group("do", "digital outputs");
  Add(outputs, "read", "read outputs 0..7 back from the card", CardUse::kRequired, {}, 0).bind =
      [](const Words& words) -> Action {
    return [card = *words.card](Output& out) { return OutputsRead(out, card); };
  };
  Add(outputs, "write", "set all eight outputs", CardUse::kRequired,
      {{"VALUE", "0..255, bit k = output k (0x.. for hexadecimal)"}}, 1)
      .bind = [](const Words& words) -> Action {
    const auto value = static_cast<uint8_t>(ParseInteger(*words.at(0), 0, 255, "output value"));
    return [card = *words.card, value](Output& out) { return OutputsWrite(out, card, value); };
  };
  Add(outputs, "set", "set one output, leaving the others", CardUse::kRequired,
      {{"OUTPUT", "0..7"}, {"STATE", "0 or 1"}}, 2)
      .bind = [](const Words& words) -> Action {
    const auto output = static_cast<uint32_t>(ParseInteger(*words.at(0), 0, 7, "output"));
    // STATE must be 0 or 1; only 1 switches the output on.
    const bool on = ParseInteger(*words.at(1), 0, 1, "state") == 1;
    return
        [card = *words.card, output, on](Output& out) { return OutputsSet(out, card, output, on); };
  };
  Add(outputs, "pwm", "set an output's PWM: the card's two bytes, as it interprets them",
      CardUse::kRequired, {{"OUTPUT", "0..7"}, {"LOW", "0..255"}, {"HIGH", "-1..254"}}, 3)
      .bind = [](const Words& words) -> Action {
    const auto output = static_cast<uint32_t>(ParseInteger(*words.at(0), 0, 7, "output"));
    const auto low = static_cast<uint8_t>(ParseInteger(*words.at(1), 0, 255, "PWM low byte"));
    // Kept as int32_t because the HIGH byte's range starts at -1, which does not fit a uint8_t.
    const auto high = static_cast<int32_t>(ParseInteger(*words.at(2), -1, 254, "PWM high byte"));
    return [card = *words.card, output, low, high](Output& out) {
      return OutputsPwm(out, card, output, low, high);
    };
  };
}

void CommandLine::AddOthers() {
  // A kNone command: Sort gives no card and ListCards acts on every card.
  Add(&app_, "list", "list the cards: number, product, name, serial number, watchdog, sensors",
      CardUse::kNone, {}, 0)
      .bind = [](const Words&) -> Action { return [](Output& out) { return ListCards(out); }; };
  Add(&app_, "sensors", "read temperature and relative humidity", CardUse::kRequired, {}, 0).bind =
      [](const Words& words) -> Action {
    return [card = *words.card](Output& out) { return Sensors(out, card); };
  };
  Add(&app_, "speaker", "set the speaker's frequency; 0 silences it", CardUse::kRequired,
      {{"FREQUENCY", "0..65279, in the card's unit"}}, 1)
      .bind = [](const Words& words) -> Action {
    const auto frequency = static_cast<int32_t>(ParseInteger(*words.at(0), 0, 65279, "frequency"));
    return [card = *words.card, frequency](Output& out) { return Speaker(out, card, frequency); };
  };
  Add(&app_, "watch",
      "print watchdog events (enabling them on the card) and input changes as they come, each "
      "with the time, until Ctrl+C",
      CardUse::kOptional, {}, 0)
      .bind = [](const Words& words) -> Action {
    // The card is captured as an optional without dereferencing, so Watch gets nothing when the
    // command line named no card.
    return [card = words.card](Output& out) { return Watch(out, card); };
  };
  // Not a Leaf: Run recognises help_ before binding and answers it with Help.
  help_ = app_.add_subcommand("help", "show the help of merloxctl or of a command");
  help_->add_option("COMMAND", helpTopic_, "a command, such as wdg timeout")->type_name("");
}

void CommandLine::AddGuard() {
  CLI::App* guard =
      Group("guard", "merloxd, the guard: its status, pause and resume, and its reload");
  // Adds the same --control option to each guard command and to notify; they all write control_,
  // and only one command is chosen per run.
  const auto control = [this](CLI::App* command) {
    command
        ->add_option("--control", control_,
                     "where merloxd listens: by default $MERLOXD_CONTROL, else "
                     "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\merloxd on Windows or "
                     "/var/lib/merloxd/control.sock")
        ->type_name("ADDRESS");
  };
  Leaf& status = Add(guard, "status", "how the guard stands: card, feeding, checks, pause",
                     CardUse::kNone, {}, 0);
  control(status.app);
  status.bind = [this](const Words&) -> Action {
    // control_ is read when the action runs, through this; an empty value is passed through as it
    // stands.
    return [this](Output& out) { return GuardStatus(out, control_); };
  };
  Leaf& pause = Add(guard, "pause",
                    "feed the watchdog whatever the checks say, for maintenance; it ends by itself",
                    CardUse::kNone, {{"DURATION", "1 s to 24 h: 30m, 2h"}}, 1);
  control(pause.app);
  pause.app->add_option("--reason", pauseReason_, "why, for the guard's journal")
      ->type_name("TEXT");
  pause.bind = [this](const Words& words) -> Action {
    // A pause must lie between 1 s and 24 h; 30m gives 1,800,000 ms.
    const auto milliseconds = static_cast<double>(ParseMilliseconds(
        *words.at(0), kShortestPauseMilliseconds, kLongestPauseMilliseconds, "pause"));
    return [this, milliseconds](Output& out) {
      // pauseReason_ may be empty when --reason was not given.
      return GuardPause(out, control_, milliseconds, pauseReason_);
    };
  };
  Leaf& resume = Add(guard, "resume", "end a pause now", CardUse::kNone, {}, 0);
  control(resume.app);
  resume.bind = [this](const Words&) -> Action {
    return [this](Output& out) { return GuardResume(out, control_); };
  };
  Leaf& reload = Add(guard, "reload",
                     "read the guard's configuration file again and apply it without disarming; "
                     "one it refuses leaves the guard as it was",
                     CardUse::kNone, {}, 0);
  control(reload.app);
  reload.bind = [this](const Words&) -> Action {
    return [this](Output& out) { return GuardReload(out, control_); };
  };

  // A top-level command, not one of the guard group, though Run treats it as a guard command by
  // its name.
  Leaf& notify = Add(
      &app_, "notify",
      "send merloxd the heartbeat of the check NAME (a ping, an extension or a trigger); with "
      "--timeout, register it first",
      CardUse::kNone, {{"NAME", "the name of a heartbeat check in the guard's configuration"}}, 1);
  control(notify.app);
  CLI::Option* timeout =
      notify.app
          ->add_option("--timeout", notifyTimeout_,
                       "register the heartbeat with this timeout (100 ms to 24 h): the guard "
                       "counts it failed when no ping follows within it")
          ->type_name("DURATION");
  notify.app
      ->add_option("--extend-limit", notifyExtendLimit_,
                   "with --timeout: let the heartbeat extend up to this (100 ms to 24 h)")
      ->type_name("DURATION")
      ->needs(timeout);
  CLI::Option* extend =
      notify.app
          ->add_option("--extend", notifyExtend_,
                       "instead of a ping: the next ping is due within this, once (a known busy "
                       "phase; at most the registration's extend limit)")
          ->type_name("DURATION");
  CLI::Option* trigger =
      notify.app
          ->add_flag("--trigger", notifyTrigger_,
                     "instead of a ping: declare the application failed; the guard repairs or "
                     "acts at once, until the heartbeat is registered again")
          ->excludes(extend);
  notify.app->add_option("--reason", notifyReason_, "with --trigger: why, for the guard's journal")
      ->type_name("TEXT")
      ->needs(trigger);
  notify.bind = [this](const Words& words) -> Action {
    // An empty string means the option was not given and leaves the field unset; otherwise the
    // value must lie between 100 ms and 24 h.
    auto duration = [](const std::string& text, const char* what) -> std::optional<double> {
      if (text.empty()) return std::nullopt;
      return static_cast<double>(ParseMilliseconds(text, kShortestHeartbeatMilliseconds,
                                                   kLongestHeartbeatMilliseconds, what));
    };
    NotifyRequest request;
    request.name = *words.at(0);
    request.timeoutMilliseconds = duration(notifyTimeout_, "timeout");
    request.extendLimitMilliseconds = duration(notifyExtendLimit_, "extend limit");
    request.extendMilliseconds = duration(notifyExtend_, "extend");
    // The reason is copied only with --trigger, which is also the only case CLI11 allows --reason
    // in.
    if (notifyTrigger_) request.triggerReason = notifyReason_;
    return [this, request](Output& out) { return Notify(out, control_, request); };
  };
}

void CommandLine::AddSimulator() {
  CLI::App* sim = Group("sim",
                        "drive the shared simulator (merloxsim serve): plug cards, set inputs and "
                        "sensors, let time pass, read its cards' state and its log. ID is the "
                        "simulator's card id (sim state lists them), not the library's card "
                        "number");
  // Only applied to required words, so dereferencing the text is safe; ids run from 0 to the
  // largest int32_t.
  auto id = [](const std::optional<std::string>& text) {
    return static_cast<int32_t>(ParseInteger(*text, 0, 0x7FFFFFFF, "simulator card id"));
  };
  Add(sim, "plug", "plug in a new card", CardUse::kNone,
      {{"PRODUCT", "its USB product id, 0..0xFFFF (0x8080 unless given)"}}, 0)
      .bind = [this](const Words& words) -> Action {
    const auto product = static_cast<uint32_t>(
        words.at(0) ? ParseInteger(*words.at(0), 0, 0xFFFF, "product id") : 0x8080);
    // SimulatorName is called inside the action, after Run has read MERLOX_SIMULATOR, so a name
    // the variable gives is used.
    return [this, product](Output& out) { return SimPlug(out, SimulatorName(), product); };
  };
  const std::pair<const char*, SimVerb> verbs[] = {
      {"unplug", SimVerb::kUnplug}, {"replug", SimVerb::kReplug}, {"expire", SimVerb::kExpire}};
  const char* const verbHelp[] = {
      "pull the card: requests on it fail as on a vanished card",
      "plug the card in again at the same path, in power-up state (it gets a new id)",
      "let exactly the time pass that the card's running watchdog has left"};
  // 3 is the length of both verbs and verbHelp; each leaf takes one required ID.
  for (size_t i = 0; i < 3; ++i) {
    const SimVerb verb = verbs[i].second;
    Add(sim, verbs[i].first, verbHelp[i], CardUse::kNone, {{"ID", "the simulator's card id"}}, 1)
        .bind = [this, verb, id](const Words& words) -> Action {
      const int32_t card = id(words.at(0));
      return [this, card, verb](Output& out) {
        return SimCardCommand(out, SimulatorName(), card, verb);
      };
    };
  }
  Add(sim, "inputs", "set the card's eight digital inputs as its terminals see them",
      CardUse::kNone, {{"ID", "the simulator's card id"}, {"VALUE", "0..255, bit k = input k"}}, 2)
      .bind = [this, id](const Words& words) -> Action {
    const int32_t card = id(words.at(0));
    const auto inputs = static_cast<uint8_t>(ParseInteger(*words.at(1), 0, 255, "inputs"));
    return
        [this, card, inputs](Output& out) { return SimInputs(out, SimulatorName(), card, inputs); };
  };
  Add(sim, "sensors", "set what the card measures", CardUse::kNone,
      {{"ID", "the simulator's card id"},
       {"CELSIUS", "temperature, -40..125"},
       {"HUMIDITY", "relative humidity in %, 0..100"},
       {"MV0", "analog input 0 in millivolts, 0..2500 (0 unless given)"},
       {"MV1", "analog input 1"},
       {"MV2", "analog input 2"},
       {"MV3", "analog input 3"}},
      3)
      .bind = [this, id](const Words& words) -> Action {
    const int32_t card = id(words.at(0));
    const double celsius = static_cast<double>(ParseInteger(*words.at(1), -40, 125, "temperature"));
    const double humidity = static_cast<double>(ParseInteger(*words.at(2), 0, 100, "humidity"));
    std::vector<double> millivolts;
    // MV0..MV3 are words 3..6 and optional (required 3), so millivolts always holds four values,
    // each 0 when not given.
    for (size_t i = 3; i < 7; ++i) {
      const auto text = words.at(i);
      millivolts.push_back(text ? static_cast<double>(ParseInteger(*text, 0, 2500, "millivolts"))
                                : 0.0);
    }
    // Converted when binding, so the action only sends the counts.
    const std::vector<uint16_t> counts = SimulatedSensorCounts(celsius, humidity, millivolts);
    return [this, card, counts](Output& out) {
      return SimSensors(out, SimulatorName(), card, counts);
    };
  };
  Add(sim, "serial", "give the card a serial number", CardUse::kNone,
      {{"ID", "the simulator's card id"}, {"SERIAL", "0x... (16 hexadecimal digits at most)"}}, 2)
      .bind = [this, id](const Words& words) -> Action {
    const int32_t card = id(words.at(0));
    // ParseSerialNumber is also how Sort reads --serial.
    const uint64_t serial = ParseSerialNumber(*words.at(1));
    return
        [this, card, serial](Output& out) { return SimSerial(out, SimulatorName(), card, serial); };
  };
  Add(sim, "advance", "let time pass on every card at once, beyond the real time that passes",
      CardUse::kNone, {{"DURATION", "90s, 10m, 1h, or plain milliseconds"}}, 1)
      .bind = [this](const Words& words) -> Action {
    // 0 is accepted: advancing by nothing is not an error here.
    const auto amount = static_cast<uint64_t>(
        ParseMilliseconds(*words.at(0), 0, kLongestAdvanceMilliseconds, "duration"));
    return [this, amount](Output& out) { return SimAdvance(out, SimulatorName(), amount); };
  };
  Add(sim, "state",
      "each card: plugged, serial number, watchdog running, timeout, pets, time left, stops, "
      "the longest it went unfed, host resets, open handles",
      CardUse::kNone, {}, 0)
      .bind = [this](const Words&) -> Action {
    return [this](Output& out) { return SimState(out, SimulatorName()); };
  };
  Add(sim, "log",
      "the host resets the cards caused, the shutdowns the library asked for, and the messages "
      "the simulator refused, with times",
      CardUse::kNone, {}, 0)
      .bind = [this](const Words&) -> Action {
    return [this](Output& out) { return SimLog(out, SimulatorName()); };
  };
}

// Puts the card and the words where they belong. The command line fills CARD first;
// with --serial the card is named already, so the words move up by one.
Words CommandLine::Sort(Leaf& leaf) const {
  // CLI11 returns the positionals in the order they were added, CARD first, which is the order of
  // leaf.slots, so positionals[i] describes slots[i].
  const auto positionals =
      leaf.app->get_options([](const CLI::Option* option) { return option->get_positional(); });
  std::vector<std::string> given;
  for (size_t i = 0; i < leaf.slots.size(); ++i) {
    // CLI11 fills positionals from the left, so given is the filled prefix of the slots.
    if (positionals[i]->count() > 0) given.push_back(leaf.slots[i]);
  }
  const std::string path = CommandPath(leaf.app);
  Words words;
  const bool bySerial = leaf.card != CardUse::kNone && leaf.app->count("--serial") > 0;
  // With --serial, whatever landed in CARD is really the first word. Example: "do set -s 0x1 3 1"
  // puts 3 in CARD and 1 in OUTPUT; given becomes ["3", "1"], read as OUTPUT 3 and STATE 1.
  if (bySerial) {
    words.card = CardChoice{std::nullopt, ParseSerialNumber(leaf.serial)};
  } else if (leaf.card != CardUse::kNone && !given.empty()) {
    words.card = CardChoice{ParseCardNumber(given.front()), std::nullopt};
    given.erase(given.begin());
  } else if (leaf.card == CardUse::kRequired) {
    throw UsageError(path + ": name a card: CARD (0..31, -2, -3) or --serial SERIAL");
  }
  // With --serial, one value more than the command has words means CARD was given as well.
  // Example: "wdg status 0 -s 0x1" leaves given ["0"] against no words.
  if (given.size() > leaf.words.size()) {
    throw UsageError(path + ": " +
                     (bySerial ? "give CARD or --serial, not both" : "unexpected " + given.back()));
  }
  // Names the first word left out: "do set 0 3" leaves given ["3"] against required 2, so STATE is
  // missing.
  if (given.size() < leaf.required) {
    throw UsageError(path + ": " + leaf.words[given.size()].name + " is missing");
  }
  words.values = std::move(given);
  return words;
}

int CommandLine::Help(Output& output, std::ostream& out) {
  const CLI::App* topic = &app_;
  // Walks the topic words down the tree: "help wdg timeout" goes from app_ to wdg to timeout; no
  // words leave the top command's help.
  for (const std::string& name : helpTopic_) {
    const auto named =
        topic->get_subcommands([&name](const CLI::App* sub) { return sub->get_name() == name; });
    // An unknown name anywhere in the path ends help with a usage error instead of a help page.
    if (named.empty()) return output.Usage("help: there is no command \"" + name + "\"");
    topic = named.front();
  }
  // Straight from the formatter: the top command's help() would show the help of the
  // command chosen on this line, which is help itself.
  const std::string path = CommandPath(topic);
  out << formatter_->make_help(topic, "merloxctl" + (path.empty() ? "" : " " + path),
                               CLI::AppFormatMode::Normal);
  return kExitOk;
}

int CommandLine::ParseFailure(const CLI::ParseError& error, Output& output) {
  std::string message = error.what();
  // CLI11's messages start with a capital; lowering it lets the message follow the path prefix
  // Output.Usage adds.
  if (!message.empty()) message[0] = static_cast<char>(std::tolower(message[0]));
  CLI::App* chosen = Chosen(&app_);
  const std::string path = CommandPath(chosen);
  // A word where a command was expected is a command that does not exist.
  const std::vector<std::string> extra = app_.remaining(true);
  // get_subcommands with an empty filter returns every subcommand, so this asks whether the
  // deepest parsed command is a group. Example: "merloxctl wdg frob" leaves frob unparsed under
  // wdg and gives: there is no command "wdg frob".
  if (!chosen->get_subcommands({}).empty() && !extra.empty()) {
    message = "there is no command \"" + (path.empty() ? "" : path + " ") + extra.front() + "\"";
  }
  // The hint names the deepest parsed command, so "wdg frob" points at merloxctl wdg --help.
  return output.Usage(message + "; merloxctl " + (path.empty() ? "" : path + " ") +
                      "--help shows the usage");
}

int CommandLine::Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // --json decides how a bad command line is reported, so it is looked for before
  // the command line is understood (up to a --, after which it would be a word).
  bool json = false;
  // Example: "merloxctl wdg status -- --json" stops at "--", so that --json is a word, not the
  // flag, and errors stay plain text.
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
    json = json || std::string(argv[i]) == "--json";
  Output output(json, out, err);
  try {
    app_.parse(argc, argv);
  } catch (const CLI::Success& done) {
    // Must be caught before ParseError, of which CLI11's Success is a subclass; in the other order
    // --help and --version would be reported as bad command lines.
    return app_.exit(done, out, err);  // --help, --version
  } catch (const CLI::ParseError& error) {
    return ParseFailure(error, output);
  }
  CLI::App* chosen = Chosen(&app_);
  // Help is answered before any simulation could start.
  if (chosen == help_) return Help(output, out);
  Action action;
  try {
    // Since every group requires a subcommand, a successful parse ends on a leaf or on help, so
    // exactly one leaf matches here.
    for (Leaf& leaf : leaves_) {
      // Sort and bind throw UsageError for anything wrong, so a bad value never starts a
      // simulation.
      if (leaf.app == chosen) action = leaf.bind(Sort(leaf));
    }
  } catch (const UsageError& error) {
    return output.Usage(error.what());
  }
  // The sim commands reach the shared simulator themselves, without the library.
  const std::string group = chosen->get_parent() != nullptr ? chosen->get_parent()->get_name() : "";
  const bool simCommand = group == "sim";
  // The guard's commands and notify talk to merloxd, never to a card: the cards
  // MERLOX_SIMULATOR would bring up are not theirs, and are neither started nor
  // announced for them.
  const bool guardCommand = group == "guard" || chosen->get_name() == "notify";
  // A choice on the command line wins over MERLOX_SIMULATOR.
  if (!simulate_ && !simulator_ && !guardCommand) variable_ = merlox::common::SimulatorVariable();
  // A variable that names a shared simulator must be a valid simulator name; an in-process request
  // is not checked here.
  if (variable_ && !variable_->InProcess() && !merlox::sim::ValidSimulatorName(variable_->value)) {
    return output.Usage(merlox::common::SimulatorVariableProblem(variable_->value, 87));
  }
  int started = kExitOk;
  // --simulate, or --simulator on a command outside the sim group, starts the simulation with the
  // name from the line, possibly none; sim commands with --simulator use the name only, through
  // SimulatorName.
  if (simulate_ || (simulator_ && !simCommand)) {
    started = StartSimulation(output, simulator_);
  } else if (variable_ && !simCommand) {
    started = StartSimulation(output, *variable_);
  }
  if (started != kExitOk) return started;
  // Tells Output that the cards it reports are simulated; sim commands are not, since they never
  // go through the library.
  output.SetCardsSimulated((simulate_ || simulator_ || variable_) && !simCommand);
  const int result = action(output);
  // Closes the cards' handles; 6 for the free slots is expected and not reported.
  MERLOX_CloseAll();
  return result;
}

}  // namespace

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // Clears any interrupt recorded earlier before this run can start a loop that watches for it.
  ClearInterrupt();
  // A fresh CommandLine per call, so option members and the CLI11 tree hold nothing from an
  // earlier Run.
  CommandLine line;
  return line.Run(argc, argv, out, err);
}

}  // namespace merloxctl
