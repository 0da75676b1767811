/*
 * Writes the whole text to a sibling file first and only then calls MoveIntoPlace, so a failed
 * write never touches the original path.
 */
#include "records/WholeFile.h"

#include <fstream>

#include "platform/Probes.h"

namespace merloxd {
namespace {

std::string WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Flushing first lets the stream check below catch a failed write.
  file.flush();
  return file ? "" : path + ": cannot be written";
}

}  // namespace

std::string ReplaceFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  const std::string written = WriteWhole(temporary, text);
  if (!written.empty()) return written;
  return MoveIntoPlace(temporary, path);
}

}  // namespace merloxd
