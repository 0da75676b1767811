// merloxctl guard and notify: a client of merloxd's control channel, through the same
// header applications use (merloxd_client.h). The guard checks every value itself;
// merloxctl passes on what it says.
#include <sstream>
#include <vector>

#include "Clock.h"
#include "Commands.h"
#include "GuardText.h"
#include "Values.h"
#include "merloxd_client.h"

namespace merloxctl {
namespace {

// A status lists every check with its last result: ample room.
constexpr size_t kLongestAnswer = 256 * 1024;

// The guard's own reason for refusing, whole: the client's copy of it is cut short
// and leaves escapes as they were.
std::string Refusal(const std::vector<char>& buffer, const char* fallback) {
  const Json answer = Json::parse(buffer.data(), nullptr, false);
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
    return answer["error"].get<std::string>();
  }
  return fallback;
}

// Sends one request; kExitOk with the guard's answer, or the failure's exit code.
int Ask(Output& out, const std::string& address, const std::string& operation, const Json& request,
        Json* answer) {
  merloxd_client client;
  if (merloxd_connect(&client, address.empty() ? nullptr : address.c_str()) != MERLOXD_OK) {
    return out.Problem(operation, client.error);
  }
  std::vector<char> buffer(kLongestAnswer);
  const int code = merloxd_request(&client, request.dump().c_str(), buffer.data(), buffer.size());
  merloxd_close(&client);
  if (code == MERLOXD_REFUSED) return out.Problem(operation, Refusal(buffer, client.error));
  if (code != MERLOXD_OK) return out.Problem(operation, client.error);
  *answer = Json::parse(buffer.data(), nullptr, false);
  if (answer->is_discarded()) return out.Problem(operation, "merloxd's answer is not JSON");
  return kExitOk;
}

// The status after a pause, to say what the pause does; null when it cannot be read
// (the pause stands all the same).
Json StatusAfterPause(const std::string& address) {
  std::ostringstream ignored;
  Output quiet(true, ignored, ignored);
  Json answer;
  if (Ask(quiet, address, "guard status", {{"op", "status"}}, &answer) != kExitOk) return nullptr;
  return answer.is_object() && answer.contains("status") ? answer["status"] : Json();
}

}  // namespace

int GuardStatus(Output& out, const std::string& address) {
  Json answer;
  const int code = Ask(out, address, "guard status", {{"op", "status"}}, &answer);
  if (code != kExitOk) return code;
  out.Result(answer["status"],
             GuardStatusText(answer["status"], merlox::common::UnixMillisecondsNow()));
  return kExitOk;
}

// A pause the guard refuses (it asked Windows to restart already) is said with the
// guard's reason and fails the command: nothing was paused.
int GuardPause(Output& out, const std::string& address, double milliseconds,
               const std::string& reason) {
  Json answer;
  Json request = {{"op", "pause"}, {"duration_ms", static_cast<int64_t>(milliseconds)}};
  if (!reason.empty()) request["reason"] = reason;
  const int code = Ask(out, address, "guard pause", request, &answer);
  if (code != kExitOk) return code;
  out.Result({{"paused", true}, {"duration_ms", static_cast<int64_t>(milliseconds)}},
             PauseText(milliseconds, StatusAfterPause(address)));
  return kExitOk;
}

// A configuration the guard refuses is said with its reason, and fails the command:
// the guard goes on with the one it has.
int GuardReload(Output& out, const std::string& address) {
  Json answer;
  const int code = Ask(out, address, "guard reload", {{"op", "reload"}}, &answer);
  if (code != kExitOk) return code;
  out.Result({{"reloaded", true}},
             "guard reloaded its configuration: it applies at its next step, the card armed "
             "throughout\n");
  return kExitOk;
}

int GuardResume(Output& out, const std::string& address) {
  Json answer;
  const int code = Ask(out, address, "guard resume", {{"op", "resume"}}, &answer);
  if (code != kExitOk) return code;
  out.Result({{"paused", false}}, "guard resumed: the checks count again\n");
  return kExitOk;
}

namespace {

// The op a notify sends after registering, and what it says it did.
struct NotifyStep {
  Json request;
  Json result;
  std::string text;
};

NotifyStep NotifyOp(const NotifyRequest& notify) {
  const std::string& name = notify.name;
  if (notify.triggerReason) {
    Json request = {{"op", "trigger"}, {"name", name}};
    if (!notify.triggerReason->empty()) request["reason"] = *notify.triggerReason;
    return {request,
            {{"heartbeat", name}, {"triggered", true}},
            "heartbeat " + name +
                ": declared failed; the guard repairs or acts at its next step, until the "
                "heartbeat is registered again"};
  }
  if (notify.extendMilliseconds) {
    const auto milliseconds = static_cast<int64_t>(*notify.extendMilliseconds);
    return {{{"op", "extend"}, {"name", name}, {"timeout_ms", milliseconds}},
            {{"heartbeat", name}, {"extended_ms", milliseconds}},
            "heartbeat " + name + ": the next ping is due within " +
                DescribeSeconds(*notify.extendMilliseconds / 1000.0) + ", once"};
  }
  return {{{"op", "ping"}, {"name", name}},
          {{"heartbeat", name}, {"pinged", true}},
          "heartbeat " + name + ": pinged"};
}

}  // namespace

int Notify(Output& out, const std::string& address, const NotifyRequest& notify) {
  Json answer;
  if (notify.timeoutMilliseconds) {
    // Every notify connects anew: the heartbeat is the user's, not this connection's,
    // so that the next notify of the same user may ping it.
    Json request = {{"op", "register"},
                    {"name", notify.name},
                    {"timeout_ms", static_cast<int64_t>(*notify.timeoutMilliseconds)},
                    {"owner", "user"}};
    if (notify.extendLimitMilliseconds) {
      request["extend_limit_ms"] = static_cast<int64_t>(*notify.extendLimitMilliseconds);
    }
    const int code = Ask(out, address, "notify", request, &answer);
    if (code != kExitOk) return code;
  }
  const NotifyStep step = NotifyOp(notify);
  const int code = Ask(out, address, "notify", step.request, &answer);
  if (code != kExitOk) return code;
  out.Result(step.result, step.text +
                              (notify.timeoutMilliseconds
                                   ? " (registered with a timeout of " +
                                         DescribeSeconds(*notify.timeoutMilliseconds / 1000.0) + ")"
                                   : "") +
                              "\n");
  return kExitOk;
}

}  // namespace merloxctl
