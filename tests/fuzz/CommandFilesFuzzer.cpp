// A command line of a check, of the repair or of a notice, as an administrator (or a
// mistake) may write it: FilesOfCommand reads what it runs as the system. Whatever the
// line, the reader returns, in bounded time and stack. And a line it accepts (nothing
// unseen) names every file that runs as code: for each program below that the line
// runs, the file it is given is among the files, and a program whose code cannot be
// named never passes.
//
// The expectation is this fuzzer's own reading, simpler than the reader's: only lines
// without quotes, where a word is what lies between blanks, and only what must hold
// whatever the options around it.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "guard/CommandFiles.h"

namespace {

using merlox::fuzz::Expect;
using merloxd::CommandFile;
using merloxd::CommandFiles;

// Far beyond a command line anyone writes; larger inputs only slow the search.
constexpr size_t kLongestLine = 64 * 1024;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::vector<std::string> Blanks(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

// "C:\Windows\System32\RUNDLL32.exe" -> "rundll32".
std::string NameOf(const std::string& word) {
  const size_t slash = word.find_last_of('\\');
  std::string name = Lower(slash == std::string::npos ? word : word.substr(slash + 1));
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
    name.resize(name.size() - 4);
  return name;
}

bool Named(const CommandFiles& files, const std::string& path, bool searched) {
  return std::any_of(files.files.begin(), files.files.end(), [&](const CommandFile& file) {
    return file.searched == searched && file.path == path;
  });
}

bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && Lower(text).substr(text.size() - suffix.size()) == suffix;
}

// A library as written, or as LoadLibrary completes it.
bool LibraryNamed(const CommandFiles& files, const std::string& library) {
  if (Named(files, library, false) || Named(files, library + ".dll", false)) return true;
  return !library.empty() && library.back() == '.' &&
         Named(files, library.substr(0, library.size() - 1), false);
}

// Some word among the program's arguments, ending as asked, is a file it runs.
bool SomeArgumentNamed(const CommandFiles& files, const std::vector<std::string>& args,
                       std::initializer_list<std::string_view> endings) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
    const bool ends = endings.size() == 0 ||
                      std::any_of(endings.begin(), endings.end(),
                                  [&](std::string_view ending) { return EndsWith(arg, ending); });
    return ends && Named(files, arg, false);
  });
}

bool AnyArgument(const std::vector<std::string>& args, bool (*matches)(const std::string&)) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& arg) { return matches(Lower(arg)); });
}

// What must hold of an accepted line for the program `name` run with `args`.
void CheckProgram(const std::string& line, const std::string& name,
                  const std::vector<std::string>& args, const CommandFiles& files) {
  const std::string what = name + " in an accepted line: " + line;
  if (name == "rundll32") {
    Expect(!args.empty() && LibraryNamed(files, args[0].substr(0, args[0].find(','))),
           "the library not named for " + what);
  } else if (name == "regsvr32") {
    bool any = false;
    for (const std::string& arg : args) {
      if (arg[0] == '/' || arg[0] == '-') continue;
      any = true;
      Expect(LibraryNamed(files, arg), "the library " + arg + " not named for " + what);
    }
    Expect(any, "no library for " + what);
  } else if (name == "mshta") {
    Expect(!args.empty() && Named(files, args[0], false), "the application not named for " + what);
  } else if (name == "msiexec") {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      const std::string option = Lower(args[i]);
      for (const char* package : {"/i", "-i", "/package", "-package", "/a", "-a", "/x", "-x"}) {
        if (option == package) {
          Expect(Named(files, args[i + 1], false), "the package not named for " + what);
        }
      }
    }
    Expect(std::count_if(files.files.begin(), files.files.end(),
                         [](const CommandFile& file) { return !file.searched; }) > 0,
           "no package for " + what);
  } else if (name == "java" || name == "javaw") {
    if (args.size() >= 2 && args[0] == "-jar") {
      Expect(Named(files, args[1], false), "the jar not named for " + what);
    }
    Expect(SomeArgumentNamed(files, args, {}), "no jar or source for " + what);
  } else if (name == "dotnet") {
    Expect(SomeArgumentNamed(files, args, {".dll", ".exe"}), "no assembly for " + what);
  } else if (name == "node" || name == "perl" || name == "ruby" || name == "php" ||
             name == "python" || name == "py") {
    Expect(SomeArgumentNamed(files, args, {}), "no script for " + what);
  } else if (name == "conhost") {
    Expect(std::any_of(args.begin(), args.end(),
                       [&](const std::string& arg) { return Named(files, arg, true); }),
           "no program for " + what);
  } else if (name == "wsl") {
    Expect(false, "Linux code is never seen, yet passed: " + line);
  } else if (name == "wmic") {
    Expect(!args.empty() && !AnyArgument(args,
                                         [](const std::string& arg) {
                                           return arg == "call" ||
                                                  arg.find("/format") != std::string::npos;
                                         }),
           "a method, a stylesheet or the input passed for " + what);
  } else if (name == "schtasks") {
    Expect(!AnyArgument(args,
                        [](const std::string& arg) {
                          return arg == "/create" || arg == "/change" || arg == "/run" ||
                                 arg == "-create" || arg == "-change" || arg == "-run";
                        }),
           "a scheduled task passed for " + what);
  } else if (name == "forfiles") {
    Expect(!AnyArgument(args,
                        [](const std::string& arg) {
                          return arg.rfind("/c", 0) == 0 || arg.rfind("-c", 0) == 0;
                        }),
           "a command of forfiles passed for " + what);
  }
}

// The programs the line runs: its first word, and every later word that the reader
// took for a program (those it names as searched for, in the order of the line).
void CheckAccepted(const std::string& line, const CommandFiles& files) {
  for (const CommandFile& file : files.files) {
    Expect(!file.path.empty(), "an empty file in an accepted line: " + line);
  }
  if (line.find('"') != std::string::npos) return;
  const std::vector<std::string> words = Blanks(line);
  if (words.empty()) return;
  std::vector<size_t> programs = {0};
  size_t next = 0;
  for (const CommandFile& file : files.files) {
    if (!file.searched) continue;
    while (next < words.size() && words[next] != file.path) ++next;
    if (next == words.size()) break;
    if (next > 0) programs.push_back(next);
    ++next;
  }
  for (const size_t at : programs) {
    CheckProgram(
        line, NameOf(words[at]),
        std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end()),
        files);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kLongestLine) return 0;
  const std::string line(reinterpret_cast<const char*>(data), size);
  merloxd::SplitCommandLine(line);
  const CommandFiles files = merloxd::FilesOfCommand(line);
  if (files.unseen.empty()) CheckAccepted(line, files);
  return 0;
}
