#include "control/ControlProtocol.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "guard/Guard.h"
#include "notify/PlainText.h"

namespace merloxd {
namespace {

constexpr Milliseconds kShortestPause{1000};
constexpr Milliseconds kLongestPause{24LL * 3600 * 1000};

// A request that cannot be served, with the answer's reason.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const nlohmann::json& Field(const nlohmann::json& request, const char* name) {
  const auto found = request.find(name);
  if (found == request.end()) throw Refusal(std::string("\"") + name + "\" is missing");
  return *found;
}

std::string Text(const nlohmann::json& request, const char* name, size_t longest) {
  const nlohmann::json& value = Field(request, name);
  if (!value.is_string()) throw Refusal(std::string("\"") + name + "\" must be a string");
  const std::string text = value.get<std::string>();
  if (text.size() > longest) {
    throw Refusal(std::string("\"") + name + "\" is longer than " + std::to_string(longest) +
                  " characters");
  }
  return text;
}

Milliseconds Duration(const nlohmann::json& request, const char* name) {
  const nlohmann::json& value = Field(request, name);
  if (!value.is_number_integer()) {
    throw Refusal(std::string("\"") + name + "\" must be a whole number of milliseconds");
  }
  // Whatever its size, it is compared in range before it is used.
  if (value.is_number_unsigned()) {
    const uint64_t unsigned_value = value.get<uint64_t>();
    return Milliseconds(static_cast<int64_t>(std::min<uint64_t>(unsigned_value, INT64_MAX)));
  }
  return Milliseconds(value.get<int64_t>());
}

// Applications send heartbeats and read the status; every other op changes what the
// guard does, and is for administrators only: root or the user the guard runs as on
// the host, SYSTEM, Administrators or the guard's own account on Windows. A member of
// [control] heartbeat_group is neither, whatever the channel's permissions let it do.
struct Op {
  const char* name;
  bool forApplications;
};
constexpr Op kOps[] = {{"register", true}, {"ping", true},    {"unregister", true},
                       {"trigger", true},  {"extend", true},  {"status", true},
                       {"pause", false},   {"resume", false}, {"reload", false},
                       {"handover", false}};

// The op a request names, once its client may ask for it.
std::string AllowedOp(const nlohmann::json& request, ControlAccess access) {
  const std::string op = Text(request, "op", 32);
  std::string names;
  for (const Op& known : kOps) {
    if (op != known.name) {
      names += std::string(names.empty() ? "" : ", ") + known.name;
      continue;
    }
    if (!known.forApplications && access != ControlAccess::kFull) {
      throw Refusal("\"" + op +
                    "\" is for administrators; this connection may send heartbeats "
                    "and read the status only");
    }
    return op;
  }
  throw Refusal("unknown op \"" + op + "\": one of " + names);
}

// Who the registration is for: the connection (the default) or its user.
bool ForUser(const nlohmann::json& request) {
  if (!request.contains("owner")) return false;
  const std::string owner = Text(request, "owner", 16);
  if (owner != "connection" && owner != "user") {
    throw Refusal("\"owner\" is \"connection\" or \"user\"");
  }
  return owner == "user";
}

// A reason a client gives, as the guard records it: bounded, and plain (PlainText: any
// other character becomes '_'), so that it cannot forge lines of the log, break the
// Event Log's text, or mean anything to the shell of a notice it reaches. It is
// changed rather than refused: an application declaring its failure must be heard
// whatever words it chose.
std::string Reason(const nlohmann::json& request) {
  const std::string reason =
      request.contains("reason") ? PlainText(Text(request, "reason", kMaximumReasonLength)) : "";
  return reason.empty() ? "no reason given" : reason;
}

// The longest a registration may extend: 0 (or absent) for none.
Milliseconds ExtendLimit(const nlohmann::json& request) {
  return request.contains("extend_limit_ms") ? Duration(request, "extend_limit_ms")
                                             : Milliseconds(0);
}

// "ok" comes first, so that a client as small as a C header can tell at a glance.
const std::string kSuccess = "{\"ok\":true}";

// Replaces what is not UTF-8 (a path in a check's detail) instead of throwing.
std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void RefuseIfAny(const std::string& problem) {
  if (!problem.empty()) throw Refusal(problem);
}

}  // namespace

std::string ControlProtocol::Answer(const std::string& line, const ControlClient& client) {
  try {
    if (line.size() > kMaximumControlLine) {
      throw Refusal("the message is longer than " + std::to_string(kMaximumControlLine) + " bytes");
    }
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      throw Refusal("a message is one JSON object on one line");
    }
    const std::string op = AllowedOp(request, client.peer.access);
    const auto now = Heartbeats::Clock::now();
    Heartbeats& heartbeats = guard_.heartbeats();
    const HeartbeatOwner by{client.connection, client.peer.user, client.peer.groups};
    if (op == "register") {
      RefuseIfAny(heartbeats.Register(Text(request, "name", 64), Duration(request, "timeout_ms"),
                                      now, by, ForUser(request), ExtendLimit(request)));
    } else if (op == "ping") {
      RefuseIfAny(heartbeats.Ping(Text(request, "name", 64), now, by));
    } else if (op == "unregister") {
      RefuseIfAny(heartbeats.Unregister(Text(request, "name", 64), by));
    } else if (op == "trigger") {
      RefuseIfAny(heartbeats.Trigger(Text(request, "name", 64), Reason(request), by));
    } else if (op == "extend") {
      RefuseIfAny(
          heartbeats.Extend(Text(request, "name", 64), Duration(request, "timeout_ms"), now, by));
    } else if (op == "status") {
      return "{\"ok\":true,\"status\":" + Dump(StatusJson(guard_.Status())) + "}";
    } else if (op == "pause") {
      const Milliseconds duration = Duration(request, "duration_ms");
      if (duration < kShortestPause || duration > kLongestPause) {
        throw Refusal("a pause lasts " + DescribeDuration(kShortestPause) + " to " +
                      DescribeDuration(kLongestPause));
      }
      RefuseIfAny(guard_.Pause(duration, Reason(request)));
    } else if (op == "reload") {
      RefuseIfAny(guard_.ReloadFromFile());
    } else if (op == "handover") {
      RefuseIfAny(guard_.HandOver());
    } else {  // resume
      guard_.Resume();
    }
    return kSuccess;
  } catch (const Refusal& refusal) {
    return "{\"ok\":false,\"error\":" + Dump(refusal.what()) + "}";
  } catch (const std::exception& error) {
    return "{\"ok\":false,\"error\":" + Dump(std::string("not served: ") + error.what()) + "}";
  }
}

void ControlProtocol::Closed(uint64_t connection) { guard_.heartbeats().Release(connection); }

uint64_t ControlProtocol::NewConnection() { return guard_.heartbeats().NewConnection(); }

}  // namespace merloxd
