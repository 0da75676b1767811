/*
 * Turns the user and group names of each heartbeat check into the system's account ids after
 * loading, and the load fails on the first unknown name. It also formats those accounts for
 * display. Only heartbeat checks carry accounts, and other kinds of check pass through unchanged.
 */
#include "platform/Accounts.h"

#include <variant>

#include "LocalChannel.h"
#include "config/ConfigFile.h"

namespace merloxd {
namespace {

using merlox::common::AccountKind;

// Throws on the first name whose AccountId comes back empty, e.g. `[[check]] "web": users: there
// is no user named "bob"`. Ids already filled in before that name stay set.
void Resolve(const CheckSettings& check, const char* key, AccountKind kind,
             std::vector<AccountName>& accounts) {
  for (AccountName& account : accounts) {
    account.id = merlox::common::AccountId(account.name, kind);
    if (account.id.empty()) {
      throw ConfigError(check.where, "[[check]] \"" + check.name + "\": " + key + ": there is no " +
                                         (kind == AccountKind::kUser ? "user" : "group") +
                                         " named \"" + account.name + "\"");
    }
  }
}

// An empty list gives "", so the caller can leave it out. Otherwise the result looks like "users a
// (1), b (2)".
std::string List(const char* what, const std::vector<AccountName>& accounts) {
  if (accounts.empty()) return "";
  std::string text = what;
  for (size_t i = 0; i < accounts.size(); ++i) {
    text += (i == 0 ? " " : ", ") + accounts[i].name + " (" + accounts[i].id + ")";
  }
  return text;
}

}  // namespace

void ResolveAccounts(GuardConfig& config) {
  for (CheckSettings& check : config.checks) {
    if (auto* heartbeat = std::get_if<HeartbeatCheck>(&check.kind)) {
      Resolve(check, "users", AccountKind::kUser, heartbeat->users);
      Resolve(check, "groups", AccountKind::kGroup, heartbeat->groups);
    }
  }
}

GuardConfig LoadGuardConfig(const std::string& path) {
  GuardConfig config = LoadConfig(path);
  ResolveAccounts(config);
  return config;
}

std::string DescribeHolders(const HeartbeatCheck& heartbeat) {
  if (heartbeat.anyClient) return "any client of the control channel";
  const std::string users = List("users", heartbeat.users);
  const std::string groups = List("groups", heartbeat.groups);
  // The "; " goes in only when both parts are present. Users alone give "users a (1)", and no
  // accounts at all give "".
  return users + (users.empty() || groups.empty() ? "" : "; ") + groups;
}

}  // namespace merloxd
