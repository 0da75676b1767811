// The accounts a configuration names, as the system knows them. A heartbeat check
// names the users and groups its application runs as; the control channel reports
// who connects by id (a uid or gid, a SID), so the names are turned into ids once, at
// load, and a name the system does not know stops the configuration there, where an
// administrator reads the error, rather than refusing the application later.
#pragma once

#include <string>

#include "config/GuardConfig.h"

namespace merloxd {

// Fills in each AccountName's id; throws ConfigError naming the first account the
// system does not know.
void ResolveAccounts(GuardConfig& config);

// LoadConfig, then ResolveAccounts: the configuration a guard runs with.
GuardConfig LoadGuardConfig(const std::string& path);

// Who may hold a heartbeat, as `merloxd check` shows it: "users billing (1001);
// groups ops (1002)", or "any client of the control channel".
std::string DescribeHolders(const HeartbeatCheck& heartbeat);

}  // namespace merloxd
