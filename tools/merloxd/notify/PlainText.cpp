/*
 * Replaces each byte outside a fixed set of letters, digits and punctuation with '_', keeping the
 * length of the text byte for byte.
 */
#include "notify/PlainText.h"

namespace merloxd {

bool PlainCharacter(char c) {
  const bool alphanumeric =
      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  switch (c) {
    case ' ':
    case '.':
    case ',':
    case ':':
    case '_':
    case '-':
    case '/':
    case '\\':
    case '+':
    case '@':
    case '#':
      return true;
    default:
      return alphanumeric;
  }
}

std::string PlainText(std::string_view text) {
  std::string plain(text);
  // Works byte by byte: a two-byte UTF-8 character such as "é" becomes "__".
  for (char& c : plain) {
    if (!PlainCharacter(c)) c = '_';
  }
  return plain;
}

}  // namespace merloxd
