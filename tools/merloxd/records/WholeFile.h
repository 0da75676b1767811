// A file that readers outside the guard pick up while it is rewritten (the metrics'
// text file): they must see the old text or the new one, never half of one.
#pragma once

#include <string>

namespace merloxd {

// Writes text whole to PATH.new and puts it in place of path; "" or what failed.
std::string ReplaceFile(const std::string& path, const std::string& text);

}  // namespace merloxd
