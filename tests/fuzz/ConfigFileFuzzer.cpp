// A configuration file as an administrator, or a mistake, may write it: ParseConfig
// from the TOML parse through every check's validation. Either a configuration comes
// back, and what `merloxd check` says of it can be said, or the error names the file,
// and the line and column where one applies, and says what is wrong. Nothing else may
// come out of it: no other exception, no crash, no hang.
#include <cstdint>
#include <string>
#include <string_view>

#include <toml++/impl/version.h>

#include "ConfigFile.h"
#include "FuzzCheck.h"

namespace {

using merlox::fuzz::Expect;

// Far beyond what a guard's configuration is; larger inputs only slow the search.
constexpr size_t kLargestConfiguration = 64 * 1024;

#if TOML_LIB_MAJOR == 3 && TOML_LIB_MINOR == 3
// toml++ 3.3 reaches a point it marks unreachable (undefined behaviour) when it asks
// whether one of these characters is whitespace, which it does where a key, a value or
// the space between them is expected: a document wrong anyway, but one the guard
// cannot refuse cleanly while it builds with this version. Inputs with them are left
// out, so that the fuzzer looks for everything else.
constexpr struct {
  char32_t first, last;
} kTomlWhitespaceFault[] = {{0xA1, 0x499}, {0x2C5E, 0x2FFF}, {0x3001, 0x3057}, {0xFB26, 0xFEFE}};

bool ReachesTomlWhitespaceFault(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
    char32_t c = 0;
    if ((byte(i) & 0xE0) == 0xC0 && i + 1 < text.size()) {
      c = char32_t(byte(i) & 0x1F) << 6 | (byte(i + 1) & 0x3F);
    } else if ((byte(i) & 0xF0) == 0xE0 && i + 2 < text.size()) {
      c = char32_t(byte(i) & 0x0F) << 12 | char32_t(byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F);
    }
    for (const auto& range : kTomlWhitespaceFault) {
      if (c >= range.first && c <= range.last) return true;
    }
  }
  return false;
}
#else
bool ReachesTomlWhitespaceFault(std::string_view) { return false; }
#endif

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
  if (ReachesTomlWhitespaceFault(text)) return 0;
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
