// merloxctl guard status and pause in words: the guard's status document, as
// merloxd's control channel gives it (machine units, ISO 8601 times), said for a
// person, every time with how far it is from now ("in 42 s", "1 min 56 s ago").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Output.h"

namespace merloxctl {

// The moment an ISO 8601 time in UTC names ("2026-12-13T10:35:33Z", with or
// without milliseconds), in milliseconds since 1970; nothing for any other text.
std::optional<int64_t> ParseIsoTime(const std::string& text);

// nowMs: milliseconds since 1970, what the times are told against.
std::string GuardStatusText(const Json& status, int64_t nowMs);

// What an accepted pause does, from the guard's status read after it (null when it
// could not be read): a dry run feeds nothing, paused or not.
std::string PauseText(double milliseconds, const Json& status);

}  // namespace merloxctl
