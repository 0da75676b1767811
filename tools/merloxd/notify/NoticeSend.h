// How one notice goes out, once: a command given the event, or a webhook posted it.
// The notifier (Notifier.h) decides when, and how often after a failure.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "config/GuardConfig.h"
#include "platform/Probes.h"

namespace merloxd {

// The event as a notice carries it: its name, when, the machine, the guard's line about
// it, and the fields the journal records with it.
nlohmann::json NoticeBody(const std::string& event, const nlohmann::json& fields,
                          const std::string& text);

// Sends the body once, within the notice's timeout; "" or why it failed. A command
// gets the body on its standard input, and MERLOXD_EVENT, MERLOXD_CHECK, MERLOXD_WHY
// and MERLOXD_TIME as plain text (PlainText.h), and fails unless it exits with 0; a
// webhook fails unless it answers 2xx. `stop` ends a running command at once.
std::string SendNotice(const NoticeSettings& notice, const nlohmann::json& body,
                       const CommandStop& stop);

// POSTs the JSON text to an http:// URL (and https:// on Windows), within the timeout;
// "" or why it failed. Each build's own file: WebhookPosix.cpp, WebhookWindows.cpp.
std::string PostWebhook(const std::string& url, const std::string& json, Milliseconds timeout);

}  // namespace merloxd
