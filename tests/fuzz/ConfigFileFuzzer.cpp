// A configuration file as an administrator, or a mistake, may write it: ParseConfig
// from the TOML parse through every check's validation. Either a configuration comes
// back, and what `merloxd check` says of it can be said, or the error names the file,
// and the line and column where one applies, and says what is wrong. Nothing else may
// come out of it: no other exception, no crash, no hang. Characters outside ASCII
// where the parser would meet them as code (on which toml++ 3.3 has undefined
// behaviour) are refused before it sees them, so the fuzzer gives them too.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/ConfigFile.h"
#include "FuzzCheck.h"

namespace {

using merlox::fuzz::Expect;

// Far beyond what a guard's configuration is; larger inputs only slow the search.
constexpr size_t kLargestConfiguration = 64 * 1024;

void CheckRefusal(const merloxd::ConfigError& error) {
  const std::string what = error.what();
  Expect(what.rfind("fuzz.toml", 0) == 0, "an error that does not name the file: " + what);
  const size_t reason = what.find(": ");
  Expect(reason != std::string::npos && reason + 2 < what.size(),
         "an error that does not say what is wrong: " + what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kLargestConfiguration) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const merloxd::GuardConfig config = merloxd::ParseConfig(text, "fuzz.toml");
    for (const merloxd::CheckSettings& check : config.checks) {
      Expect(merloxd::DefaultGrace(check, config.watchdog).count() >= 0,
             "a negative default grace for " + check.name);
    }
    for (const std::string& risk : merloxd::RiskyChoices(config)) {
      Expect(!risk.empty(), "a risky choice without its sentence");
    }
  } catch (const merloxd::ConfigError& error) {
    CheckRefusal(error);
  }
  // Any other exception escapes: libFuzzer reports it as the crash it is for the guard.
  return 0;
}
