// The wall clock as the tools write it: milliseconds since 1970 for what a program
// reads back, ISO 8601 times in UTC for what a person or a log reads.
#pragma once

#include <cstdint>
#include <string>

namespace merlox::common {

// How finely an ISO time is written: the guard's journal and state speak in whole
// seconds, merloxctl's events in milliseconds.
enum class IsoPrecision { kSeconds, kMilliseconds };

// Now on the wall clock (not a steady one: it may step), in milliseconds since 1970.
int64_t UnixMillisecondsNow();
// The same in whole seconds, the unit of the guard's state file, which must mean the
// same after a restart.
int64_t UnixSecondsNow();

// "2026-12-13T10:35:33Z" or "2026-12-13T10:35:33.125Z" for a moment in milliseconds
// since 1970; to whole seconds the milliseconds are cut, not rounded,
// so that a time never reads as later than it was.
std::string IsoTime(int64_t unixMilliseconds, IsoPrecision precision);
std::string IsoTimeNow(IsoPrecision precision);

}  // namespace merlox::common
