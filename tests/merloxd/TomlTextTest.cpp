// Characters outside ASCII in a configuration: allowed in strings and comments,
// refused with their place anywhere else, before the TOML parser meets them (the
// one from Debian has undefined behaviour on many of them there).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/ConfigFile.h"
#include "config/TomlText.h"

namespace merloxd {
namespace {

using ::testing::HasSubstr;

TEST(TomlTextTest, OnlyStringsAndCommentsMayHoldCharactersOutsideAscii) {
  const struct {
    const char* text;
    bool refused;
    size_t line, column;
  } cases[] = {
      {"name = \"Prüfstand\"\n", false, 0, 0},
      {"name = 'Prüfstand'\n", false, 0, 0},
      {"# Prüfstand, Halle 3\nname = \"a\"\n", false, 0, 0},
      {"name = \"\"\"\nzwei Zeilen: ä\n\"\"\"\n", false, 0, 0},
      {"name = '''\nä ''' # ö\n", false, 0, 0},
      {"name = \"a \\\" ä\" # ö\n", false, 0, 0},
      {"name = \"\"\"a\"\"\"\"\" # ü\n", false, 0, 0},
      {"ä = 1\n", true, 1, 1},
      {"[watchdog]\ncard = 0 ä\n", true, 2, 10},
      {"name = \"a\" é\n", true, 1, 12},
      {"name = \"\" ü\n", true, 1, 11},
      {"name = 'a'\u00a0\n", true, 1, 11},
      {"# ü\n[wä]\n", true, 2, 3},
      {"name = \"unclosed ä\nb = ö\n", true, 2, 5},
      // After a backslash in a multi-line string the parser asks whether spacing
      // follows, and skips it: the character it asks about must be ASCII.
      {"name = \"\"\"a\\ ä\"\"\"\n", true, 1, 14},
      {"name = \"\"\"a\\ä\"\"\"\n", true, 1, 13},
      {"name = \"\"\"a\\\n\n  ä\"\"\"\n", true, 3, 3},
      {"name = \"\"\"a\\\\ ä\"\"\"\n", false, 0, 0},
      {"name = \"\"\"a\\\n  b ä\"\"\"\n", false, 0, 0},
      // A quote opens a string only where a key or a value may begin.
      {"name = 5\"bä\"\n", true, 1, 11},
      {"name = \"a\"\"ä\"\n", true, 1, 12},
      {"[\"wä\".'b'.\"ö\"]\nx = [ \"ä\",\n  'ö' ]\ny = { z = \"ü\" }\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto place = NonAsciiOutsideStrings(c.text);
    ASSERT_EQ(place.has_value(), c.refused);
    if (!place) continue;
    EXPECT_EQ(place->line, c.line);
    EXPECT_EQ(place->column, c.column);
  }
}

// Through the configuration's own parse: the mistake is reported with its place, and
// nothing of the text is taken.
TEST(TomlTextTest, AConfigurationWithSuchACharacterIsRefusedWithItsPlace) {
  try {
    ParseConfig("[watchdog]\ncard = 0\nä = 1\n", "g.toml");
    FAIL() << "accepted";
  } catch (const ConfigError& error) {
    EXPECT_THAT(error.what(), HasSubstr("g.toml:3:1"));
    EXPECT_THAT(error.what(), HasSubstr("outside ASCII"));
  }
}

}  // namespace
}  // namespace merloxd
