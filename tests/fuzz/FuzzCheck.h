// What the guard's fuzzers share: a failed expectation ends the run with the reason,
// so that libFuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace merlox::fuzz {

inline void Expect(bool holds, const std::string& what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz expectation failed: %s\n", what.c_str());
  std::abort();
}

}  // namespace merlox::fuzz
