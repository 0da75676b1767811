// What a command line of a check or of the repair runs as code. The guard runs
// these lines as the system, so every file among them must be the administrators'
// alone; this finds the files, and says when some of the code cannot be found from
// the line at all (code written inline for an interpreter, commands joined by cmd).
// Pure text work: deciding whether the files are safe is the platform's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace merloxd {

// A command line's words as Windows' CommandLineToArgvW splits them.
std::vector<std::string> SplitCommandLine(std::string_view line);

struct CommandFile {
  std::string path;  // as written in the line
  // Found as a program is: through the PATH when it names no folder. A script
  // given to an interpreter is not: it is opened as written.
  bool searched = false;
};

struct CommandFiles {
  std::vector<CommandFile> files;  // the program first, then the script it is given
  std::string unseen;              // why some code it runs cannot be seen; "" when all can
};

// What a line runs when the guard runs it as it does, through cmd.exe /d /c.
CommandFiles FilesOfCommand(std::string_view line);

// Whether a Windows path names its file without any current folder or drive:
// "C:\ops\x.ps1" or "\\server\share\x.ps1", not "x.ps1", ".\x.ps1", "\x.ps1", "C:x.ps1".
bool FullWindowsPath(std::string_view path);

}  // namespace merloxd
