// Text that may reach a shell. A notice's command gets the event in environment
// variables, and a batch file that writes %MERLOXD_WHY% has cmd parse the value as
// part of its own line: `x & mkdir C:\somewhere` there runs as the system. So what a
// client sends (a trigger's or a pause's reason) is held to characters that no shell
// gives a meaning to in an expanded variable, at the protocol, and the variables
// carry nothing but such characters. The JSON on the notice's standard input carries
// the whole text, where no shell parses it.
#pragma once

#include <string>
#include <string_view>

namespace merloxd {

// Letters, digits, space and . , : _ - / \ + @ #: none of them starts a command,
// quotes, escapes, redirects or expands in cmd, PowerShell or a POSIX shell.
bool PlainCharacter(char c);

// `text` with every other byte (a UTF-8 sequence's bytes included) replaced by '_'.
std::string PlainText(std::string_view text);

}  // namespace merloxd
