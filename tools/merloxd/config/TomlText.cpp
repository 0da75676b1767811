#include "config/TomlText.h"

namespace merloxd {
namespace {

enum class Mode { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };

bool IsContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Where a string may begin: a key at a line's start, or after a dot or a table's
// bracket; a value after the equals sign, in an array or an inline table.
bool MayBeginString(char before) {
  return before == '\n' || before == '=' || before == '[' || before == ',' || before == '{' ||
         before == '.';
}

bool IsSpacing(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// How many times `quote` repeats from `at` on.
size_t RunOf(std::string_view text, size_t at, char quote) {
  size_t run = 0;
  while (at + run < text.size() && text[at + run] == quote) ++run;
  return run;
}

// Where the code after an opening quote continues: a run of three opens a
// multi-line string; two are an empty string.
Mode Open(std::string_view text, size_t& at, char quote) {
  const size_t run = RunOf(text, at, quote);
  const bool basic = quote == '"';
  if (run >= 3) {
    at += 2;
    return basic ? Mode::kMultiBasic : Mode::kMultiLiteral;
  }
  if (run == 2) {
    ++at;
    return Mode::kCode;
  }
  return basic ? Mode::kBasic : Mode::kLiteral;
}

// A multi-line string ends at three quotes; up to two more before them belong to
// the string.
bool Closes(std::string_view text, size_t& at, char quote) {
  const size_t run = RunOf(text, at, quote);
  if (run < 3) return false;
  at += run - 1;
  return true;
}

// The column of the character at `at`, counted in characters from the line's start.
size_t ColumnOf(std::string_view text, size_t lineStart, size_t at) {
  size_t column = 1;
  for (size_t i = lineStart; i < at; ++i) {
    if (!IsContinuationByte(static_cast<unsigned char>(text[i]))) ++column;
  }
  return column;
}

}  // namespace

std::optional<TextPlace> NonAsciiOutsideStrings(std::string_view text) {
  size_t line = 1;
  size_t lineStart = 0;
  Mode mode = Mode::kCode;
  char before = '\n';  // the code's last character but spacing, a line break at a line's start
  for (size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\n') {
      ++line;
      lineStart = at + 1;
      // A comment ends with its line, and so does a one-line string (an unclosed one
      // is the parser's to report).
      if (mode == Mode::kComment || mode == Mode::kBasic || mode == Mode::kLiteral) {
        mode = Mode::kCode;
      }
      if (mode == Mode::kCode) before = '\n';
      continue;
    }
    switch (mode) {
      case Mode::kCode:
        if (byte >= 0x80) return TextPlace{line, ColumnOf(text, lineStart, at)};
        if (byte == '#') mode = Mode::kComment;
        // A quote opens a string only where a key or a value may begin; elsewhere (a
        // value such as 5"a) the parser goes on reading code, and asks about what
        // follows as it does about code.
        if ((byte == '"' || byte == '\'') && MayBeginString(before)) {
          mode = Open(text, at, static_cast<char>(byte));
        }
        if (byte != ' ' && byte != '\t') before = static_cast<char>(byte);
        break;
      case Mode::kComment:
        break;
      case Mode::kBasic:
        if (byte == '\\') {
          ++at;  // the escaped character; a line break after it is the parser's to judge
          if (at < text.size() && text[at] == '\n') --at;
        } else if (byte == '"') {
          mode = Mode::kCode;
        }
        break;
      case Mode::kLiteral:
        if (byte == '\'') mode = Mode::kCode;
        break;
      case Mode::kMultiBasic:
        if (byte == '\\') {
          // After a backslash the parser asks whether whitespace follows (a
          // line-ending backslash) and skips it all: the first character it then
          // asks about must not be one outside ASCII, which it fails on as above.
          size_t next = at + 1;
          for (; next < text.size() && IsSpacing(text[next]); ++next) {
            if (text[next] == '\n') {
              ++line;
              lineStart = next + 1;
            }
          }
          if (next < text.size() && static_cast<unsigned char>(text[next]) >= 0x80) {
            return TextPlace{line, ColumnOf(text, lineStart, next)};
          }
          // Without spacing the escaped character is skipped; after it, the loop goes
          // on at the first character that is not spacing.
          at = next == at + 1 ? next : next - 1;
        } else if (Closes(text, at, '"')) {
          mode = Mode::kCode;
        }
        break;
      case Mode::kMultiLiteral:
        if (Closes(text, at, '\'')) mode = Mode::kCode;
        break;
    }
  }
  return std::nullopt;
}

}  // namespace merloxd
