// What a guard configuration holds once it has been read and checked: every value
// in range, every default filled in. Durations are milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/Units.h"

namespace merloxd {

// A card as the configuration names it: by serial number, which stays with the card
// when it is plugged in again, or by number.
struct CardName {
  std::optional<uint64_t> serial;
  int32_t number = 0;  // when no serial number is given
  bool operator==(const CardName&) const = default;
};

enum class FailureAction { kReset, kReboot };

struct WatchdogSettings {
  CardName card;
  Milliseconds timeout{60000};
  Milliseconds interval{15000};  // a quarter of the timeout unless given
  // Each check's grace unless it sets its own; none: each check's default, which lets
  // one failed answer pass (DefaultGrace).
  std::optional<Milliseconds> grace;
  // Failures in this first part of a run do not count: time for the applications the
  // guard watches to start after it at boot.
  Milliseconds startupGrace{300000};
  FailureAction onFailure = FailureAction::kReset;
  Milliseconds rebootBackstop{300000};
  bool stopDisarms = true;
  // While Windows shuts down: the watchdog's timeout then, or 0 to disarm.
  Milliseconds shutdownTimeout{600000};
  // While the machine sleeps or hibernates: the watchdog's timeout then, or 0 to
  // disarm (a card left at the guard's own timeout would reset a sleeping machine).
  Milliseconds sleepTimeout{0};
  // While one merloxd hands the card to the next (an upgrade): the watchdog's timeout
  // then. The card stays armed throughout, and resets the host should the next one
  // not take it over within this time.
  Milliseconds upgradeTimeout{600000};
  // How long the guard waits, before a reboot or a reset, for the `acting` notice to
  // leave the machine; at most a third of the timeout, so the card is fed meanwhile.
  Milliseconds notifyLead{5000};
  bool dryRun = false;
  bool operator==(const WatchdogSettings&) const = default;
};

struct RepairSettings {
  std::string command;
  // The administrator's word that the command may run code the guard cannot see
  // from its line (code given inline to an interpreter), and why.
  bool trusted = false;
  std::string comment{};  // why
  Milliseconds timeout{60000};
  unsigned maximum = 3;
  bool operator==(const RepairSettings&) const = default;
};

// On unless the configuration switches it off: without it, an application that never
// starts would make every boot end in a reset, for ever.
struct BootLoopSettings {
  unsigned maxGuardBoots = 3;
  Milliseconds window{3600000};
  bool operator==(const BootLoopSettings&) const = default;
};

// What each type of check looks at.

// What a heartbeat's application may ask for its timeout and its extensions.
inline constexpr Milliseconds kShortestHeartbeatTimeout{100};
inline constexpr Milliseconds kLongestHeartbeatTimeout{24LL * 3600 * 1000};

// An account a heartbeat names, as written and as the system knows it.
struct AccountName {
  std::string name;  // as written: "billing", "OPS\\billing"
  std::string id;    // the uid or gid on the host, the SID on Windows: filled in at load
  bool operator==(const AccountName&) const = default;
};

// A heartbeat answers to its application alone: only the accounts it names (a user,
// or a member of a group) may register, ping, extend, trigger or unregister it. Any
// other member of [control] heartbeat_group could otherwise make the guard act on a
// healthy machine, or vouch for a hung application. anyClient keeps the old rule (any
// client of the channel), only when written out.
struct HeartbeatCheck {
  std::vector<AccountName> users;
  std::vector<AccountName> groups;
  bool anyClient = false;
  // The longest timeout a registration may ask for, and the longest extension (0: it
  // may not extend), so that even its own application cannot be vouched for all day.
  Milliseconds maxTimeout{600000};
  Milliseconds maxExtend{0};
  bool operator==(const HeartbeatCheck&) const = default;
};
struct ProcessCheck {
  std::string image;    // an executable's file name, or
  std::string pidfile;  // a file holding a process id
  bool operator==(const ProcessCheck&) const = default;
};
struct FileCheck {
  std::string path;
  Milliseconds maxAge{0};
  bool operator==(const FileCheck&) const = default;
};
struct CommandCheck {
  std::string command;
  bool trusted = false;   // as the repair's
  std::string comment{};  // why
  bool operator==(const CommandCheck&) const = default;
};
struct TcpCheck {
  std::string host;
  uint16_t port = 0;
  bool operator==(const TcpCheck&) const = default;
};
struct MemoryCheck {
  uint64_t minAvailable = 0;
  bool operator==(const MemoryCheck&) const = default;
};
struct DiskCheck {
  std::string path;
  uint64_t minFree = 0;
  bool operator==(const DiskCheck&) const = default;
};
// temperature (degrees Celsius) and humidity (percent); either bound may be open.
struct SensorCheck {
  enum class Quantity { kTemperature, kHumidity } quantity = Quantity::kTemperature;
  CardName card;
  std::optional<double> min, max;
  bool operator==(const SensorCheck&) const = default;
};
struct InputCheck {
  CardName card;
  unsigned channel = 0;
  unsigned healthy = 1;
  bool operator==(const InputCheck&) const = default;
};

using CheckKind = std::variant<HeartbeatCheck, ProcessCheck, FileCheck, CommandCheck, TcpCheck,
                               MemoryCheck, DiskCheck, SensorCheck, InputCheck>;

// What a check's failure past its grace leads to: the repair and then the guard's
// action, or only a report (the status, the metrics, the journal): a check that matters
// for a dashboard, never for the machine.
enum class CheckFailure { kAct, kAlert };

struct CheckSettings {
  std::string name;
  std::string where;  // "guard.toml:12:1", for messages about the check found later
  std::string type;   // as written: "disk", "temperature"
  Milliseconds interval{0};
  Milliseconds timeout{0};
  Milliseconds grace{0};
  CheckFailure onFailure = CheckFailure::kAct;
  CheckKind kind;
  // The same check: everything but where the file writes it.
  bool operator==(const CheckSettings& other) const {
    return name == other.name && type == other.type && interval == other.interval &&
           timeout == other.timeout && grace == other.grace && onFailure == other.onFailure &&
           kind == other.kind;
  }
};

struct ControlSettings {
  // A local group whose members may send heartbeats and read the status through
  // the control channel, besides the administrators; "" for none.
  std::string heartbeatGroup;
  bool operator==(const ControlSettings&) const = default;
};

// The monitoring endpoint: metrics and the status page over HTTP. Loopback unless
// the administrator writes another address: what the guard knows about the machine
// is nobody else's business by default.
struct HttpSettings {
  std::string host = "127.0.0.1";  // an IP address, never a name to look up
  uint16_t port = 9858;
  std::string textfile;  // the metrics also written to this file, "" for none
  bool operator==(const HttpSettings&) const = default;
};

// The events a notice may be sent for, by their names in the configuration.
inline constexpr const char* kNoticeEvents[] = {
    "acting",   "safe_mode", "check_failing", "check_recovered",     "card_missing", "card_found",
    "tampered", "paused",    "resumed",       "started_after_reset", "drill"};

// A notice: the events it is sent for, and where to, a command (the event as JSON on
// its standard input and in environment variables) or a webhook (an HTTP POST of the
// same JSON).
struct NoticeSettings {
  std::string name;   // "" unless given
  std::string where;  // "guard.toml:12:1"
  std::vector<std::string> events;
  std::string command;    // either this
  bool trusted = false;   // as the repair's
  std::string comment{};  // why
  std::string webhook;    // or this URL
  Milliseconds timeout{10000};
  unsigned retries = 3;  // sends after the first that failed
  // The same notice: everything but where the file writes it.
  bool operator==(const NoticeSettings& other) const {
    return name == other.name && events == other.events && command == other.command &&
           trusted == other.trusted && comment == other.comment && webhook == other.webhook &&
           timeout == other.timeout && retries == other.retries;
  }
};

struct GuardConfig {
  std::string file;  // where it was read from, for messages
  WatchdogSettings watchdog;
  HttpSettings http;
  std::optional<RepairSettings> repair;
  std::optional<BootLoopSettings> bootLoop = BootLoopSettings{};  // none: switched off
  ControlSettings control;
  std::vector<CheckSettings> checks;
  std::vector<NoticeSettings> notices;
};

}  // namespace merloxd
