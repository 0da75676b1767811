// A look at a configuration's text before the TOML parser sees it. TOML allows
// characters outside ASCII only in strings and comments; the parser from Debian
// (toml++ 3.3) reaches a point it marks unreachable, undefined behaviour, when it
// meets some of them where a key, a value or spacing is due (most accented letters
// among them), and where it asks the same after a backslash in a multi-line string.
// Such text is refused here, with its place, before it can.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace merloxd {

struct TextPlace {
  size_t line = 1;    // from 1
  size_t column = 1;  // from 1, in characters
};

// The first character outside ASCII that stands neither in a string nor in a
// comment; none when there is no such character.
std::optional<TextPlace> NonAsciiOutsideStrings(std::string_view text);

}  // namespace merloxd
