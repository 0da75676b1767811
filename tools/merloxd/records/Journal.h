// The guard's journal of decisions, one JSON object a line, in its state directory,
// so that after a restart anyone can tell what the guard did and why. Its size is
// bounded: a guard running for years never fills the disk with it. Like the state
// file it is never a reason not to guard: a failed write is reported and the guard
// goes on.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace merloxd {

// When the file would grow past maxBytes it becomes FILE.1 (replacing the one
// before), so at most twice that is kept.
class Journal {
 public:
  Journal(std::string path, uint64_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {}
  // "" or what failed; the journal stays usable after a failure.
  std::string Append(const nlohmann::json& entry);

 private:
  std::string path_;
  uint64_t maxBytes_;
};

}  // namespace merloxd
