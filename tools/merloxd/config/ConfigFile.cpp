/*
 * Turns the guard's TOML configuration into a GuardConfig, refusing each mistake with a
 * ConfigError that carries file, line and column. LoadConfig reads the file whole. ParseConfig
 * refuses non-ASCII outside strings and comments, parses with toml++, and turns its parse errors
 * into the same form. ReadConfig reads [watchdog] first, because the checks take their default
 * card, interval and grace from it. It then reads the optional tables, and after them the
 * [[check]] and [[notify]] arrays. Every table is read through a Section, which marks each key it
 * takes so RejectUnknown can refuse leftovers, and whose Fail never returns.
 */
#include "config/ConfigFile.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
// toml++ 3.3 asserts on some malformed documents (a table header that starts with a
// character no key starts with: "[|a]") where its release build reports the error it
// has words for. A configuration is anyone's text: its mistakes are refused with
// their place in every build, never end the guard. This is the only file that
// includes toml++, so the parser is the same one everywhere.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

#include "config/ListenAddress.h"
#include "config/TomlText.h"

namespace merloxd {
namespace {

// The floor for the feed interval and for every check's interval and timeout.
constexpr Milliseconds kShortestInterval{100};
constexpr Milliseconds kLongestCheckInterval{3600000};
// The card counts whole seconds, so card timeouts are capped at 65535 s, that is 65535000 ms.
constexpr int64_t kLongestTimeoutSeconds = 65535;  // what the card's watchdog can hold
// Matches the "1 to 64" that the name messages state.
constexpr size_t kLongestCheckName = 64;

// Wraps the text as it is, with no escaping, for messages only.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// One table of the configuration, read key by key. Every key read is marked known,
// so that whatever is left over can be refused as unknown: a misspelt key would
// otherwise leave a default in force without a word.
class Section {
 public:
  // Only references to file and table are held; both must outlive the Section.
  Section(const std::string& file, const toml::table& table, std::string what)
      : file_(file), table_(table), what_(std::move(what)) {}

  bool Has(const char* key) const { return table_.contains(key); }

  [[noreturn]] void Fail(const toml::node* node, const std::string& message) const {
    // A null node, as for a missing key, places the error at the start of the table itself.
    // Example: "cfg.toml:3:1" with "[watchdog]: card is missing".
    const toml::source_region& where = node != nullptr ? node->source() : table_.source();
    throw ConfigError(
        file_ + ":" + std::to_string(where.begin.line) + ":" + std::to_string(where.begin.column),
        what_ + ": " + message);
  }

  // Marks the key known even when it is absent. Callers also call it again on a key already read,
  // only to get its node back for Fail.
  const toml::node* Take(const char* key) {
    known_.insert(key);
    return table_.get(key);
  }

  // No fallback means the key is required. A fallback, even "", makes it optional with that value.
  // Emptiness of a written value is left to NonEmpty.
  std::string String(const char* key, std::optional<std::string> fallback = std::nullopt) {
    const toml::node* node = Take(key);
    if (node == nullptr) {
      if (!fallback) Fail(nullptr, std::string(key) + " is missing");
      return *fallback;
    }
    if (!node->is_string()) Fail(node, std::string(key) + " must be a string");
    return node->as_string()->get();
  }

  // A list of strings, each non-empty; none when the key is absent.
  std::vector<std::string> Strings(const char* key) {
    std::vector<std::string> strings;
    const toml::node* node = Take(key);
    // An absent key and an empty list [] both give no strings.
    if (node == nullptr) return strings;
    const toml::array* array = node->as_array();
    if (array == nullptr) Fail(node, std::string(key) + " must be a list of strings");
    for (const toml::node& item : *array) {
      if (!item.is_string() || item.as_string()->get().empty()) {
        Fail(&item, std::string(key) + " must be a list of non-empty strings");
      }
      strings.push_back(item.as_string()->get());
    }
    return strings;
  }

  // Bounds are inclusive. The fallback is returned without being checked against them.
  int64_t Integer(const char* key, int64_t lowest, int64_t highest,
                  std::optional<int64_t> fallback = std::nullopt) {
    const toml::node* node = Take(key);
    if (node == nullptr) {
      if (!fallback) Fail(nullptr, std::string(key) + " is missing");
      return *fallback;
    }
    // A TOML float such as 3.0 is refused even when whole.
    if (!node->is_integer()) Fail(node, std::string(key) + " must be a whole number");
    const int64_t value = node->as_integer()->get();
    if (value < lowest || value > highest) {
      Fail(node, std::string(key) + " " + std::to_string(value) + " is outside " +
                     std::to_string(lowest) + ".." + std::to_string(highest));
    }
    return value;
  }

  // Integers are widened, so min = 20 and min = 20.0 read alike. There is no fallback: absent
  // gives std::nullopt.
  std::optional<double> Number(const char* key) {
    const toml::node* node = Take(key);
    if (node == nullptr) return std::nullopt;
    if (node->is_integer()) return static_cast<double>(node->as_integer()->get());
    if (!node->is_floating_point()) Fail(node, std::string(key) + " must be a number");
    return node->as_floating_point()->get();
  }

  bool Boolean(const char* key, bool fallback) {
    const toml::node* node = Take(key);
    if (node == nullptr) return fallback;
    if (!node->is_boolean()) Fail(node, std::string(key) + " must be true or false");
    return node->as_boolean()->get();
  }

  Milliseconds Duration(const char* key, Milliseconds lowest, Milliseconds highest,
                        std::optional<Milliseconds> fallback = std::nullopt) {
    const toml::node* node = Take(key);
    if (node == nullptr) {
      if (!fallback) Fail(nullptr, std::string(key) + " is missing");
      return *fallback;
    }
    // A bare number is refused here too, so 30 is never taken as some unit.
    if (!node->is_string()) {
      Fail(node, std::string(key) + " must be a duration in quotes, such as \"30s\"");
    }
    const std::string text = node->as_string()->get();
    const auto value = ParseDuration(text);
    if (!value) {
      Fail(node, std::string(key) + " " + Quoted(text) +
                     " is not a duration: a number with ms, s, m or h, such as \"30s\"");
    }
    // Inclusive bounds. Example: interval "50ms" falls below the 100 ms floor and is refused, with
    // both bounds written out by DescribeDuration.
    if (*value < lowest || *value > highest) {
      Fail(node, std::string(key) + " " + Quoted(text) + " is outside " + DescribeDuration(lowest) +
                     " to " + DescribeDuration(highest));
    }
    return *value;
  }

  // Always required; apart from ParseSize's own limit, no range applies.
  uint64_t Size(const char* key) {
    const toml::node* node = Take(key);
    if (node == nullptr) Fail(nullptr, std::string(key) + " is missing");
    if (!node->is_string()) {
      Fail(node, std::string(key) + " must be a size in quotes, such as \"200MiB\"");
    }
    const std::string text = node->as_string()->get();
    const auto value = ParseSize(text);
    if (!value) {
      Fail(node, std::string(key) + " " + Quoted(text) +
                     " is not a size: a number with B, KiB, MiB, GiB or TiB, such as \"200MiB\"");
    }
    return *value;
  }

  CardName Card(const char* key, std::optional<CardName> fallback = std::nullopt) {
    const toml::node* node = Take(key);
    if (node == nullptr) {
      if (!fallback) Fail(nullptr, std::string(key) + " is missing");
      return *fallback;
    }
    // A number picks the card by its number and leaves the serial empty.
    if (node->is_integer()) {
      const int64_t number = node->as_integer()->get();
      if (number < 0 || number > 31) Fail(node, std::string(key) + " number is outside 0..31");
      return CardName{std::nullopt, static_cast<int32_t>(number)};
    }
    // A node that is neither an integer nor a string reads as "", which fails the prefix test and
    // gets the same message.
    const std::string text = node->is_string() ? node->as_string()->get() : std::string();
    const std::string prefix = "serial:0x";
    uint64_t serial = 0;
    const char* digits = text.data() + prefix.size();
    const char* end = text.data() + text.size();
    if (text.compare(0, prefix.size(), prefix) != 0 || digits == end ||
        std::from_chars(digits, end, serial, 16).ptr != end || serial == 0 || serial == ~0ull) {
      Fail(node,
           std::string(key) + " must be a card number 0..31 or a serial number \"serial:0x...\"");
    }
    return CardName{serial, 0};
  }

  // Must run after every key of the table has been taken. The first leftover key in table order is
  // refused at its own node.
  void RejectUnknown() const {
    for (const auto& [key, node] : table_) {
      if (known_.count(std::string(key.str())) == 0) {
        Fail(&node, "unknown key " + std::string(key.str()));
      }
    }
  }

 private:
  const std::string& file_;
  const toml::table& table_;
  std::string what_;
  std::set<std::string> known_;
};

// An absent table yields the caller's empty table, so every key reads as missing and defaults
// apply. A key that holds something other than a table is refused at its node.
const toml::table& TableAt(const std::string& file, const toml::table& root, const char* key,
                           const toml::table& empty) {
  const toml::node* node = root.get(key);
  if (node == nullptr) return empty;
  if (!node->is_table()) {
    Section(file, root, "configuration").Fail(node, std::string("[") + key + "] must be a table");
  }
  return *node->as_table();
}

// The floor for upgrade_timeout.
constexpr Milliseconds kShortestUpgrade{60000};

// A timeout the card is set to: whole seconds, from `shortest` to the longest it holds.
Milliseconds CardTimeout(Section& section, const char* key, Milliseconds shortest,
                         Milliseconds fallback) {
  const Milliseconds timeout =
      section.Duration(key, shortest, Milliseconds(kLongestTimeoutSeconds * 1000), fallback);
  // Checked after the range. Example: "90s" is 90000 and passes; "1.5s" is 1500 and is refused,
  // though it is in range.
  if (timeout.count() % 1000 != 0) {
    section.Fail(section.Take(key),
                 std::string(key) + " must be whole seconds: the card counts seconds");
  }
  return timeout;
}

WatchdogSettings ReadWatchdog(Section& section) {
  WatchdogSettings watchdog;
  watchdog.card = section.Card("card");
  // card has no fallback and is required. The timeout is at least 1 s, and the struct's default
  // stands when it is not written.
  watchdog.timeout = CardTimeout(section, "timeout", Milliseconds(1000), watchdog.timeout);
  // Three chances to feed within one timeout: one late feed never resets the host.
  const Milliseconds longestInterval = watchdog.timeout / 3;
  // The default is a quarter of the timeout, floored at 100 ms. Example: a 60 s timeout gives 15 s
  // against a 20 s longest. Since the timeout is at least 1 s, the default always stays under a
  // third; only a written interval can fail below.
  watchdog.interval = section.Duration("interval", kShortestInterval, Milliseconds::max(),
                                       std::max(kShortestInterval, watchdog.timeout / 4));
  if (watchdog.interval > longestInterval) {
    section.Fail(section.Take("interval"),
                 "interval " + DescribeDuration(watchdog.interval) +
                     " is too long for a timeout of " + DescribeDuration(watchdog.timeout) +
                     ": at most a third of it, " + DescribeDuration(longestInterval));
  }
  const Milliseconds day(24 * 3600 * 1000);
  // Left unset when absent, so each check gets its own DefaultGrace rather than one shared value.
  if (section.Has("grace")) watchdog.grace = section.Duration("grace", Milliseconds(0), day);
  watchdog.startupGrace =
      section.Duration("startup_grace", Milliseconds(0), day, watchdog.startupGrace);
  // "reset" leaves onFailure at the struct's default; only "reboot" changes it.
  const std::string action = section.String("on_failure", "reset");
  if (action == "reboot") {
    watchdog.onFailure = FailureAction::kReboot;
  } else if (action != "reset") {
    section.Fail(section.Take("on_failure"),
                 "on_failure " + Quoted(action) + " is neither \"reboot\" nor \"reset\"");
  }
  // Read as a plain duration from 1 s to the card's longest, without the whole-seconds test of
  // CardTimeout.
  watchdog.rebootBackstop =
      section.Duration("reboot_backstop", Milliseconds(1000),
                       Milliseconds(kLongestTimeoutSeconds * 1000), watchdog.rebootBackstop);
  watchdog.stopDisarms = section.Boolean("stop_disarms", watchdog.stopDisarms);
  // 0 disarms at shutdown; otherwise the card ends a shutdown that hangs.
  watchdog.shutdownTimeout =
      CardTimeout(section, "shutdown_timeout", Milliseconds(0), watchdog.shutdownTimeout);
  // 0 disarms while the machine sleeps; otherwise the card resets a machine that does
  // not wake within it.
  watchdog.sleepTimeout =
      CardTimeout(section, "sleep_timeout", Milliseconds(0), watchdog.sleepTimeout);
  // Time enough to stop one service and start the next, which takes the card over.
  watchdog.upgradeTimeout =
      CardTimeout(section, "upgrade_timeout", kShortestUpgrade, watchdog.upgradeTimeout);
  // The lead's default shrinks with a short timeout; one written is refused above it.
  const Milliseconds longestLead = watchdog.timeout / 3;
  // Example: a 3 s timeout caps notify_lead at 1 s, and the default shrinks to fit.
  watchdog.notifyLead = section.Duration("notify_lead", Milliseconds(0), Milliseconds::max(),
                                         std::min(watchdog.notifyLead, longestLead));
  if (watchdog.notifyLead > longestLead) {
    section.Fail(section.Take("notify_lead"),
                 "notify_lead " + DescribeDuration(watchdog.notifyLead) +
                     " is too long for a timeout of " + DescribeDuration(watchdog.timeout) +
                     ": at most a third of it, " + DescribeDuration(longestLead));
  }
  watchdog.dryRun = section.Boolean("dry_run", watchdog.dryRun);
  // Last, once every [watchdog] key has been taken.
  section.RejectUnknown();
  return watchdog;
}

// trusted = true lets a command run code the guard cannot see from its line; it needs a
// comment saying why, so that whoever reads the configuration later sees it was meant.
template <typename Command>
void ReadTrust(Section& section, Command& command) {
  // comment is read only when written. Without one, the comment stays as the command's default.
  command.trusted = section.Boolean("trusted", false);
  if (section.Has("comment")) command.comment = section.String("comment");
  // A comment of nothing but spaces and tabs counts as none; the error points at trusted.
  if (command.trusted && command.comment.find_first_not_of(" \t") == std::string::npos) {
    section.Fail(section.Take("trusted"), "trusted = true needs a comment saying why");
  }
}

RepairSettings ReadRepair(Section& section) {
  RepairSettings repair;
  repair.command = section.String("command");
  if (repair.command.empty()) section.Fail(section.Take("command"), "command is empty");
  // Read after command, so an empty command is refused before any trust question.
  ReadTrust(section, repair);
  repair.timeout =
      section.Duration("timeout", Milliseconds(1000), Milliseconds(3600000), repair.timeout);
  // maximum is 1 to 100.
  repair.maximum = static_cast<unsigned>(section.Integer("maximum", 1, 100, repair.maximum));
  section.RejectUnknown();
  return repair;
}

std::optional<BootLoopSettings> ReadBootLoop(Section& section) {
  BootLoopSettings bootLoop;
  // Only enabled is taken before returning. A switched-off table that also writes max_guard_boots
  // or window is therefore refused for unknown keys.
  if (!section.Boolean("enabled", true)) {
    section.RejectUnknown();
    return std::nullopt;
  }
  bootLoop.maxGuardBoots =
      static_cast<unsigned>(section.Integer("max_guard_boots", 1, 1000, bootLoop.maxGuardBoots));
  // The window runs from 1 min to 30 days.
  bootLoop.window = section.Duration("window", Milliseconds(60000),
                                     Milliseconds(30LL * 24 * 3600 * 1000), bootLoop.window);
  section.RejectUnknown();
  return bootLoop;
}

// Required, with no fallback, and refused when empty.
std::string NonEmpty(Section& section, const char* key) {
  std::string text = section.String(key);
  if (text.empty()) section.Fail(section.Take(key), std::string(key) + " is empty");
  return text;
}

HttpSettings ReadHttp(Section& section) {
  HttpSettings http;
  const std::string listen = section.String("listen", "127.0.0.1:9858");
  // The default is the loopback address on port 9858. Bracketed IPv6 such as "[::1]:9858" is also
  // accepted, as the message says.
  const auto address = ParseListenAddress(listen);
  if (!address) {
    section.Fail(section.Take("listen"),
                 "listen " + Quoted(listen) +
                     " is not an address and port, such as \"127.0.0.1:9858\" or \"[::1]:9858\"");
  }
  http.host = address->host;
  http.port = address->port;
  // textfile is optional, but when written it must not be empty.
  if (section.Has("textfile")) http.textfile = NonEmpty(section, "textfile");
  section.RejectUnknown();
  return http;
}

SensorCheck ReadSensor(Section& section, SensorCheck::Quantity quantity, const CardName& card) {
  SensorCheck sensor;
  sensor.quantity = quantity;
  // Defaults to the [watchdog] card, so a sensor check usually names none.
  sensor.card = section.Card("card", card);
  sensor.min = section.Number("min");
  sensor.max = section.Number("max");
  // At least one bound is needed. When both are written, equal bounds are refused too, for example
  // min 30 with max 30.
  if (!sensor.min && !sensor.max) section.Fail(nullptr, "min or max is missing");
  if (sensor.min && sensor.max && *sensor.min >= *sensor.max) {
    section.Fail(section.Take("max"), "max must be above min");
  }
  return sensor;
}

std::vector<AccountName> Accounts(Section& section, const char* key) {
  std::vector<AccountName> accounts;
  // Each name is paired with an empty second field.
  for (std::string& name : section.Strings(key)) accounts.push_back({std::move(name), ""});
  return accounts;
}

HeartbeatCheck ReadHeartbeat(Section& section) {
  HeartbeatCheck heartbeat;
  heartbeat.users = Accounts(section, "users");
  heartbeat.groups = Accounts(section, "groups");
  heartbeat.anyClient = section.Boolean("any_client", false);
  const bool named = !heartbeat.users.empty() || !heartbeat.groups.empty();
  // One test covers both mistakes. With nothing named and any_client false, who may hold the
  // heartbeat is missing, placed at the table. With both given, the error is placed at any_client.
  if (named == heartbeat.anyClient) {
    section.Fail(named ? section.Take("any_client") : nullptr,
                 named ? "any_client = true and users or groups: give one or the other"
                       : "say who may hold this heartbeat: users = [\"...\"] and/or groups = "
                         "[\"...\"], the accounts its application runs as (or any_client = "
                         "true: any client of the control channel, as in earlier versions)");
  }
  heartbeat.maxTimeout = section.Duration("max_timeout", kShortestHeartbeatTimeout,
                                          kLongestHeartbeatTimeout, heartbeat.maxTimeout);
  // max_extend may be 0; both maxima share the same heartbeat ceiling.
  heartbeat.maxExtend = section.Duration("max_extend", Milliseconds(0), kLongestHeartbeatTimeout,
                                         heartbeat.maxExtend);
  return heartbeat;
}

// The type-specific keys of a check.
CheckKind ReadKind(Section& section, const std::string& type, const WatchdogSettings& watchdog) {
  // Every branch returns or calls Fail. RejectUnknown is left to ReadCheck, which passes its named
  // Section here.
  if (type == "heartbeat") return ReadHeartbeat(section);
  if (type == "process") {
    ProcessCheck process;
    // Exactly one of image and pidfile; the other stays "".
    if (section.Has("image") == section.Has("pidfile")) {
      section.Fail(nullptr, "give either image or pidfile");
    }
    process.image = section.Has("image") ? NonEmpty(section, "image") : "";
    process.pidfile = section.Has("pidfile") ? NonEmpty(section, "pidfile") : "";
    return process;
  }
  if (type == "file") {
    // Braced initializers are evaluated left to right, so a path error is reported before a
    // max_age error. max_age is at least 1 s, with no upper bound.
    return FileCheck{NonEmpty(section, "path"),
                     section.Duration("max_age", Milliseconds(1000), Milliseconds::max())};
  }
  if (type == "command") {
    CommandCheck command;
    command.command = NonEmpty(section, "command");
    ReadTrust(section, command);
    return command;
  }
  if (type == "tcp") {
    // port is 1 to 65535, so the cast to uint16_t never truncates.
    return TcpCheck{NonEmpty(section, "host"),
                    static_cast<uint16_t>(section.Integer("port", 1, 65535))};
  }
  if (type == "memory") return MemoryCheck{section.Size("min_available")};
  if (type == "disk") return DiskCheck{NonEmpty(section, "path"), section.Size("min_free")};
  if (type == "temperature") {
    return ReadSensor(section, SensorCheck::Quantity::kTemperature, watchdog.card);
  }
  if (type == "humidity") {
    return ReadSensor(section, SensorCheck::Quantity::kHumidity, watchdog.card);
  }
  if (type == "input") {
    InputCheck input;
    input.card = section.Card("card", watchdog.card);
    // channel is 0 to 7, and healthy is 0 or 1.
    input.channel = static_cast<unsigned>(section.Integer("channel", 0, 7));
    input.healthy = static_cast<unsigned>(section.Integer("healthy", 0, 1));
    return input;
  }
  // Fail never returns, so no value follows it.
  section.Fail(section.Take("type"),
               "type " + Quoted(type) +
                   " is none of heartbeat, process, file, command, tcp, memory, disk, "
                   "temperature, humidity, input");
}

// Only ASCII letters, digits, '_', '-' and '.'. Example: "disk-c" passes, while "disk c" and ""
// are refused.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > kLongestCheckName) return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    if (!plain) return false;
  }
  return true;
}

CheckSettings ReadCheck(const std::string& file, const toml::table& table, size_t index,
                        const WatchdogSettings& watchdog) {
  // Until the name is known and valid, errors name the check by its 1-based position.
  Section section(file, table, "[[check]] " + std::to_string(index + 1));
  CheckSettings check;
  check.name = section.String("name");
  if (!ValidName(check.name)) {
    section.Fail(section.Take("name"), "name " + Quoted(check.name) +
                                           " must be 1 to 64 letters, digits, '_', '-' or '.'");
  }
  // The place of the table, which RiskyChoices puts at the head of its warnings.
  check.where = file + ":" + std::to_string(table.source().begin.line) + ":" +
                std::to_string(table.source().begin.column);
  // A second Section over the same table labels later errors by name. It takes "name" so that its
  // RejectUnknown accepts it.
  Section named(file, table, "[[check]] " + Quoted(check.name));
  named.Take("name");
  check.type = named.String("type");
  // interval defaults to the [watchdog] feed interval, within 100 ms to 1 h.
  check.interval =
      named.Duration("interval", kShortestInterval, kLongestCheckInterval, watchdog.interval);
  // A check that takes longer than its own interval has failed.
  check.timeout = named.Duration("timeout", kShortestInterval, kLongestCheckInterval,
                                 std::min(check.interval, Milliseconds(30000)));
  // A [watchdog] grace applies to every check when written. Otherwise DefaultGrace needs this
  // check's interval and timeout, which is why both are read first.
  check.grace = named.Duration("grace", Milliseconds(0), Milliseconds(24 * 3600 * 1000),
                               watchdog.grace.value_or(DefaultGrace(check, watchdog)));
  const std::string onFailure = named.String("on_failure", "act");
  if (onFailure == "alert") {
    check.onFailure = CheckFailure::kAlert;
  } else if (onFailure != "act") {
    named.Fail(named.Take("on_failure"),
               "on_failure " + Quoted(onFailure) + " is neither \"act\" nor \"alert\"");
  }
  // The type-specific keys are read last, then every leftover key is refused.
  check.kind = ReadKind(named, check.type, watchdog);
  named.RejectUnknown();
  return check;
}

std::vector<CheckSettings> ReadChecks(const std::string& file, const toml::table& root,
                                      const WatchdogSettings& watchdog) {
  std::vector<CheckSettings> checks;
  const toml::node* node = root.get("check");
  if (node == nullptr) return checks;
  Section top(file, root, "configuration");
  // A single [check] table is refused; each check must be an element of the array.
  if (!node->is_array_of_tables()) top.Fail(node, "check must be written [[check]]");
  // Maps each name to its index, so a duplicate is refused with the 1-based position of the first.
  // The error is placed at the start of the duplicate table.
  std::map<std::string, size_t> names;
  const toml::array& array = *node->as_array();
  for (size_t i = 0; i < array.size(); ++i) {
    // is_array_of_tables above ensures that each element is a table.
    CheckSettings check = ReadCheck(file, *array[i].as_table(), i, watchdog);
    if (names.count(check.name) > 0) {
      Section(file, *array[i].as_table(), "[[check]] " + Quoted(check.name))
          .Fail(nullptr, "a check of this name stands already at [[check]] " +
                             std::to_string(names[check.name] + 1));
    }
    names[check.name] = i;
    checks.push_back(std::move(check));
  }
  return checks;
}

// http://host[:port][/path]; https:// too on Windows, where WinHTTP speaks TLS and
// takes the system's proxy. The host build posts plain HTTP only.
bool ValidWebhook(const std::string& url) {
#ifdef _WIN32
  const char* schemes[] = {"http://", "https://"};
#else
  const char* schemes[] = {"http://"};
#endif
  // The first scheme that matches decides; a URL matching none is refused.
  for (const std::string scheme : schemes) {
    if (url.compare(0, scheme.size(), scheme) != 0) continue;
    const std::string rest = url.substr(scheme.size());
    const size_t hostEnd = rest.find_first_of(":/?#");
    return hostEnd != 0 && !rest.empty() && rest.find_first_of(" \t\r\n") == std::string::npos;
  }
  return false;
}

std::vector<std::string> ReadNoticeEvents(Section& section) {
  const toml::node* node = section.Take("events");
  // Required, and the list may not be empty.
  if (node == nullptr) section.Fail(nullptr, "events is missing");
  const toml::array* array = node->as_array();
  if (array == nullptr || array->empty()) {
    section.Fail(node, "events must be a list of event names, such as [\"acting\"]");
  }
  std::vector<std::string> events;
  for (const toml::node& element : *array) {
    // A non-string element reads as "" and is refused as an unknown event.
    const std::string name = element.is_string() ? element.as_string()->get() : "";
    if (std::find_if(std::begin(kNoticeEvents), std::end(kNoticeEvents),
                     [&](const char* known) { return name == known; }) == std::end(kNoticeEvents)) {
      // The message lists every known event, comma separated.
      std::string known;
      for (const char* event : kNoticeEvents)
        known += (known.empty() ? "" : ", ") + std::string(event);
      section.Fail(&element, "event " + Quoted(name) + " is none of " + known);
    }
    // Duplicate events are kept as written.
    events.push_back(name);
  }
  return events;
}

NoticeSettings ReadNotice(const std::string& file, const toml::table& table, size_t index) {
  // name is optional for a notice; until it passes, errors name the notice by position.
  Section numbered(file, table, "[[notify]] " + std::to_string(index + 1));
  NoticeSettings notice;
  if (numbered.Has("name")) {
    notice.name = numbered.String("name");
    if (!ValidName(notice.name)) {
      numbered.Fail(numbered.Take("name"), "name " + Quoted(notice.name) +
                                               " must be 1 to 64 letters, digits, '_', '-' or '.'");
    }
  }
  Section section(file, table,
                  notice.name.empty() ? "[[notify]] " + std::to_string(index + 1)
                                      : "[[notify]] " + Quoted(notice.name));
  // Marks name known even when absent, so RejectUnknown never trips on it.
  section.Take("name");
  notice.where = file + ":" + std::to_string(table.source().begin.line) + ":" +
                 std::to_string(table.source().begin.column);
  notice.events = ReadNoticeEvents(section);
  // Exactly one of command and webhook.
  if (section.Has("command") == section.Has("webhook")) {
    section.Fail(nullptr, "give either command or webhook");
  }
  if (section.Has("command")) {
    notice.command = NonEmpty(section, "command");
    ReadTrust(section, notice);
  } else {
    notice.webhook = section.String("webhook");
    if (!ValidWebhook(notice.webhook)) {
#ifdef _WIN32
      // The message names only the schemes this build's ValidWebhook accepts.
      const char* schemes = "http:// or https://";
#else
      const char* schemes = "http:// (https:// on Windows)";
#endif
      section.Fail(section.Take("webhook"),
                   "webhook " + Quoted(notice.webhook) + " is not a URL starting " + schemes);
    }
  }
  // timeout is 1 s to 5 min, and retries 0 to 10.
  notice.timeout =
      section.Duration("timeout", Milliseconds(1000), Milliseconds(300000), notice.timeout);
  notice.retries = static_cast<unsigned>(section.Integer("retries", 0, 10, notice.retries));
  section.RejectUnknown();
  return notice;
}

// Unlike ReadChecks, notices are not checked for duplicate names.
std::vector<NoticeSettings> ReadNotices(const std::string& file, const toml::table& root) {
  std::vector<NoticeSettings> notices;
  const toml::node* node = root.get("notify");
  if (node == nullptr) return notices;
  if (!node->is_array_of_tables()) {
    Section(file, root, "configuration").Fail(node, "notify must be written [[notify]]");
  }
  const toml::array& array = *node->as_array();
  for (size_t i = 0; i < array.size(); ++i) {
    notices.push_back(ReadNotice(file, *array[i].as_table(), i));
  }
  return notices;
}

}  // namespace

// Two full passes of the check plus one feed interval. Example: interval 10 s, timeout 10 s and
// feed interval 5 s give 2 × 20 + 5 = 45 s.
Milliseconds DefaultGrace(const CheckSettings& check, const WatchdogSettings& watchdog) {
  return 2 * (check.interval + check.timeout) + watchdog.interval;
}

// Warnings for choices that parse but are risky, each starting with its place; it never refuses
// anything.
std::vector<std::string> RiskyChoices(const GuardConfig& config) {
  std::vector<std::string> risks;
  bool heartbeats = false;
  for (const CheckSettings& check : config.checks) {
    // Records whether any check is a heartbeat, for the startup_grace warning below.
    heartbeats = heartbeats || std::holds_alternative<HeartbeatCheck>(check.kind);
    if (const auto* heartbeat = std::get_if<HeartbeatCheck>(&check.kind);
        heartbeat != nullptr && heartbeat->anyClient) {
      risks.push_back(check.where + ": [[check]] \"" + check.name +
                      "\": any_client = true: any member of [control] heartbeat_group may "
                      "register, trigger or unregister this heartbeat, and so make the guard act "
                      "on a healthy machine or stop watching its application; name the accounts "
                      "its application runs as (users, groups)");
    }
    // A failed answer is followed by the next within the check's interval + timeout,
    // and the guard sees it at its next step.
    const Milliseconds onePasses = check.interval + check.timeout + config.watchdog.interval;
    // Only checks that act are warned about. Example: with interval 10 s, timeout 10 s and feed 5
    // s, onePasses is 25 s, so the 45 s default grace passes and a written "20s" warns.
    if (check.onFailure == CheckFailure::kAct && check.grace < onePasses) {
      risks.push_back(check.where + ": [[check]] \"" + check.name + "\": a grace of " +
                      DescribeDuration(check.grace) +
                      " lets one failed answer make the guard act; at least " +
                      DescribeDuration(onePasses) + " lets one pass");
    }
  }
  // Warns only when heartbeat checks exist and startup_grace is exactly zero.
  if (heartbeats && config.watchdog.startupGrace.count() == 0) {
    risks.push_back(config.file +
                    ": [watchdog]: startup_grace \"0s\" with heartbeat checks: an application "
                    "that starts a little after the guard makes it act");
  }
  // Warns whenever bootLoop holds nothing, as enabled = false leaves it.
  if (!config.bootLoop) {
    risks.push_back(config.file +
                    ": [boot_loop] is switched off: a fault that returns at every boot makes "
                    "every boot end in a reset, for ever");
  }
  return risks;
}

namespace {

GuardConfig ReadConfig(const toml::table& root, const std::string& file) {
  GuardConfig config;
  config.file = file;
  Section top(file, root, "configuration");
  // Static so that the reference TableAt returns outlives the call.
  static const toml::table kEmpty;
  // Taken before the presence test, so "watchdog" is known to top; a missing table is refused at
  // the root's start.
  top.Take("watchdog");
  if (!root.contains("watchdog")) top.Fail(nullptr, "[watchdog] is missing");
  Section watchdog(file, TableAt(file, root, "watchdog", kEmpty), "[watchdog]");
  config.watchdog = ReadWatchdog(watchdog);
  // Take returns null for an absent table, and the GuardConfig defaults then stand.
  if (top.Take("repair") != nullptr) {
    Section repair(file, TableAt(file, root, "repair", kEmpty), "[repair]");
    config.repair = ReadRepair(repair);
  }
  if (top.Take("boot_loop") != nullptr) {
    Section bootLoop(file, TableAt(file, root, "boot_loop", kEmpty), "[boot_loop]");
    config.bootLoop = ReadBootLoop(bootLoop);
  }
  if (top.Take("control") != nullptr) {
    Section control(file, TableAt(file, root, "control", kEmpty), "[control]");
    // heartbeat_group defaults to "".
    config.control.heartbeatGroup = control.String("heartbeat_group", "");
    control.RejectUnknown();
  }
  if (top.Take("http") != nullptr) {
    Section http(file, TableAt(file, root, "http", kEmpty), "[http]");
    config.http = ReadHttp(http);
  }
  // Marked known here because ReadChecks and ReadNotices look the arrays up on root directly.
  top.Take("check");
  config.checks = ReadChecks(file, root, config.watchdog);
  top.Take("notify");
  config.notices = ReadNotices(file, root);
  // Last, so a misspelt or unknown top-level table or key is refused.
  top.RejectUnknown();
  return config;
}

}  // namespace

GuardConfig ParseConfig(std::string_view text, const std::string& name) {
  // Runs before toml++, so such a character is placed by this scan rather than by the parser.
  if (const auto place = NonAsciiOutsideStrings(text)) {
    throw ConfigError(
        name + ":" + std::to_string(place->line) + ":" + std::to_string(place->column),
        "a character outside ASCII may stand only in a string or a comment");
  }
  try {
    // The name becomes the source path, so parse errors carry it. A ConfigError from ReadConfig is
    // not a parse_error and passes through the catch unchanged.
    const toml::table root = toml::parse(text, name);
    return ReadConfig(root, name);
  } catch (const toml::parse_error& error) {
    const toml::source_position where = error.source().begin;
    throw ConfigError(name + ":" + std::to_string(where.line) + ":" + std::to_string(where.column),
                      std::string(error.description()));
  }
}

GuardConfig LoadConfig(const std::string& path) {
  // Binary mode hands the bytes to the parser exactly as written, with no newline translation.
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ConfigError(path, "cannot be read");
  std::ostringstream text;
  text << file.rdbuf();
  // A failed open and a failed read give the same message. An empty file yields an empty text,
  // which parses and is then refused for its missing [watchdog].
  if (file.bad()) throw ConfigError(path, "cannot be read");
  return ParseConfig(text.str(), path);
}

}  // namespace merloxd
