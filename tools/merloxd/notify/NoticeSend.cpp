/*
 * Builds a notice's JSON body and delivers it once. It is either posted to a webhook, or given to
 * a command on its standard input, with some fields also passed as environment variables.
 */
#include "notify/NoticeSend.h"

#include "Clock.h"
#include "notify/PlainText.h"

namespace merloxd {
namespace {

// A missing or non-string field becomes "", so each variable is set even for events that have no
// check.
std::string StringField(const nlohmann::json& body, const char* key) {
  const auto found = body.find(key);
  return found != body.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

nlohmann::json NoticeBody(const std::string& event, const nlohmann::json& fields,
                          const std::string& text) {
  // Fields that are not an object are discarded. Event, time, host and text then overwrite any
  // fields of the same name, while why keeps the fields' own value when one is given.
  nlohmann::json body = fields.is_object() ? fields : nlohmann::json::object();
  body["event"] = event;
  body["time"] = merlox::common::IsoTimeNow(merlox::common::IsoPrecision::kSeconds);
  body["host"] = HostName();
  body["text"] = text;
  if (!body.contains("why")) body["why"] = text;
  return body;
}

std::string SendNotice(const NoticeSettings& notice, const nlohmann::json& body,
                       const CommandStop& stop) {
  const std::string json = body.dump();
  // A configured webhook takes precedence, and the command is then not run.
  if (!notice.webhook.empty()) return PostWebhook(notice.webhook, json, notice.timeout);
  CommandInput input;
  input.standardInput = json + "\n";
  // Only plain text in the variables (PlainText.h): a batch file expands them into its
  // own lines. The event's whole text, a client's reason included, is on standard input.
  input.environment = {{"MERLOXD_EVENT", PlainText(StringField(body, "event"))},
                       {"MERLOXD_CHECK", PlainText(StringField(body, "check"))},
                       {"MERLOXD_WHY", PlainText(StringField(body, "why"))},
                       {"MERLOXD_TIME", PlainText(StringField(body, "time"))}};
  const CommandOutcome outcome = RunCommand(notice.command, notice.timeout, &stop, input);
  // The outcome is tested in this order: a failure to run, abandonment through stop, a timeout,
  // then a nonzero exit code.
  if (!outcome.failure.empty()) return outcome.failure;
  if (outcome.abandoned) return "ended: the guard stops";
  if (!outcome.finished) return "still running after " + DescribeDuration(notice.timeout);
  if (outcome.exitCode != 0) return "exit code " + std::to_string(outcome.exitCode);
  return "";
}

}  // namespace merloxd
