/*
 * Appends one JSON entry as a line to the journal, first moving the file to path.1 when the line
 * would take it past maxBytes.
 */
#include "records/Journal.h"

#include <filesystem>
#include <fstream>

#include "platform/Probes.h"

namespace merloxd {

std::string Journal::Append(const nlohmann::json& entry) {
  const std::string line = entry.dump() + "\n";
  std::error_code error;
  const uint64_t size =
      std::filesystem::exists(path_, error) ? std::filesystem::file_size(path_, error) : 0;
  // An empty file is never moved, so a single line longer than maxBytes is still written; a failed
  // size check skips the move.
  if (!error && size > 0 && size + line.size() > maxBytes_) {
    const std::string moved = MoveIntoPlace(path_, path_ + ".1");
    if (!moved.empty()) return moved;
  }
  std::ofstream file(path_, std::ios::binary | std::ios::app);
  file << line;
  file.flush();
  return file ? "" : path_ + ": cannot be written";
}

}  // namespace merloxd
