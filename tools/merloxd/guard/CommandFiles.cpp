#include "guard/CommandFiles.h"

#include <algorithm>
#include <cctype>

namespace merloxd {
namespace {

struct Word {
  std::string text;
  size_t end = 0;       // where the word ends in the line: what follows is the rest of the line
  bool quoted = false;  // written starting with a quote
};

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The first word is the program's: a quote runs to the next quote, with no escapes.
Word FirstWord(std::string_view line, size_t start) {
  if (line[start] == '"') {
    const size_t close = line.find('"', start + 1);
    if (close == std::string_view::npos) {
      return {std::string(line.substr(start + 1)), line.size(), true};
    }
    return {std::string(line.substr(start + 1, close - start - 1)), close + 1, true};
  }
  size_t end = start;
  while (end < line.size() && !Blank(line[end])) ++end;
  return {std::string(line.substr(start, end - start)), end, false};
}

// Any later word: backslashes before a quote escape it, 2n of them stand for n.
Word NextWord(std::string_view line, size_t i) {
  const bool startsQuoted = line[i] == '"';
  std::string text;
  bool quoted = false;
  while (i < line.size() && (quoted || !Blank(line[i]))) {
    if (line[i] == '\\') {
      size_t count = 0;
      while (i < line.size() && line[i] == '\\') ++count, ++i;
      const bool beforeQuote = i < line.size() && line[i] == '"';
      text.append(beforeQuote ? count / 2 : count, '\\');
      if (beforeQuote && count % 2 == 1) text += line[i++];
      continue;
    }
    if (line[i] == '"') {
      // Two quotes within quotes are one quote, and end the quoted part.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        text += '"';
        quoted = false;
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    text += line[i++];
  }
  return {text, i, startsQuoted};
}

std::vector<Word> Words(std::string_view line) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < line.size() && Blank(line[i])) ++i;
  if (i == line.size()) return words;
  words.push_back(FirstWord(line, i));
  for (i = words.back().end;;) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i == line.size()) return words;
    words.push_back(NextWord(line, i));
    i = words.back().end;
  }
}

// A file's name without its folder and without .exe or .com, in lower case.
std::string ProgramName(const std::string& path) {
  const size_t slash = path.find_last_of("\\/:");
  std::string name = Lower(slash == std::string::npos ? path : path.substr(slash + 1));
  for (const char* extension : {".exe", ".com"}) {
    const std::string suffix(extension);
    if (name.size() > suffix.size() && name.compare(name.size() - 4, 4, suffix) == 0) {
      name.resize(name.size() - 4);
    }
  }
  return name;
}

bool OneOf(const std::string& word, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* name) { return word == name; });
}

// How cmd /c takes the rest of its line: a line that starts with a quote keeps its
// quotes only when it has two of them around one name with a blank in it; otherwise
// cmd takes away the first quote and the last (always, with /s).
std::string AsCmdTakesIt(std::string_view line, bool alwaysStrip) {
  size_t start = 0;
  while (start < line.size() && Blank(line[start])) ++start;
  std::string text(line.substr(start));
  if (text.empty() || text[0] != '"') return text;
  const size_t quotes = static_cast<size_t>(std::count(text.begin(), text.end(), '"'));
  const size_t close = text.find('"', 1);
  const std::string inside = text.substr(1, close == std::string::npos ? 0 : close - 1);
  const bool keep = !alwaysStrip && quotes == 2 &&
                    inside.find_first_of(" \t") != std::string::npos &&
                    inside.find_first_of("&<>()@^|") == std::string::npos;
  if (keep) return text;
  text.erase(text.rfind('"'), 1);
  text.erase(0, 1);
  return text;
}

// What in a line cmd would act on before any program sees it: another command joined
// on, a redirection, a variable put in when it runs.
std::string CmdSyntaxUnseen(std::string_view line) {
  if (line.find_first_of("%!") != std::string_view::npos) {
    return "cmd puts in variables (% or !) when it runs, which can change what runs";
  }
  if (line.find_first_of("\r\n") != std::string_view::npos) return "it has more than one line";
  bool quoted = false;
  for (const char c : line) {
    if (c == '"') quoted = !quoted;
    if (!quoted && std::string_view("&|<>^").find(c) != std::string_view::npos) {
      return std::string("cmd joins or redirects commands at its '") + c + "'";
    }
  }
  return "";
}

// cmd's own commands. Those that run another command cannot be followed; the others
// run nothing but cmd itself.
constexpr std::initializer_list<const char*> kCmdRunners = {"for", "if", "goto"};
constexpr std::initializer_list<const char*> kCmdOwn = {
    "assoc", "break",  "cd",    "chdir",    "cls", "color",  "copy",   "date",    "del",  "dir",
    "echo",  "erase",  "exit",  "ftype",    "md",  "mkdir",  "mklink", "move",    "path", "pause",
    "popd",  "prompt", "pushd", "rd",       "rem", "ren",    "rename", "rmdir",   "set",  "shift",
    "time",  "title",  "type",  "setlocal", "ver", "verify", "vol",    "endlocal"};

class Reader {
 public:
  explicit Reader(CommandFiles& result) : result_(result) {}

  // A line cmd runs, as cmd takes it. named: cmd was named in the line, and given it
  // to run instead of a file.
  void ByCmd(const std::string& text, bool named) {
    const std::string syntax = CmdSyntaxUnseen(text);
    if (!syntax.empty()) return Unseen(syntax);
    const std::vector<Word> words = Words(text);
    if (words.empty()) return Unseen("there is nothing to run");
    const std::string first = Lower(words[0].text);
    if (first == "call") {
      if (words.size() < 2 || words[1].text.rfind(':', 0) == 0) {
        return Unseen("call is given no file");
      }
      return Program(text, std::vector<Word>(words.begin() + 1, words.end()));
    }
    if (first == "start") return Start(text, words);
    if (OneOf(first, kCmdRunners)) return Unseen("cmd's " + first + " runs commands of its own");
    if (OneOf(first, kCmdOwn)) {
      if (named) Unseen("cmd is given its own commands, not a file");
      return;
    }
    Program(text, words);
  }

 private:
  // Keeps the first reason why some code cannot be seen.
  void Unseen(const std::string& why) {
    if (result_.unseen.empty()) result_.unseen = why;
  }

  void Program(std::string_view line, const std::vector<Word>& words) {
    const std::string& program = words[0].text;
    // cmd ends a program's name at these, or takes its quotes away, where
    // CommandLineToArgvW does not: what it would run is not what is checked.
    if (program.find_first_of(",;=/()\"") != std::string::npos) {
      return Unseen("cmd may not take the program's name as " + program);
    }
    result_.files.push_back({program, true});
    const std::string name = ProgramName(program);
    const std::vector<Word> args(words.begin() + 1, words.end());
    if (name == "cmd") return Cmd(line, args);
    if (name == "powershell" || name == "pwsh") return PowerShell(args, name == "pwsh");
    if (name == "py" || name == "pyw" || name.rfind("python", 0) == 0) return Python(args);
    if (name == "wscript" || name == "cscript") return ScriptHost(args);
    if (name == "bash" || name == "sh") return Shell(args);
  }

  // start ["title"] [/options] program [arguments]: the program, as cmd finds it.
  void Start(const std::string& text, const std::vector<Word>& words) {
    size_t i = 1;
    if (i < words.size() && words[i].quoted) ++i;  // the window's title
    for (; i < words.size() && words[i].text.rfind('/', 0) == 0; ++i) {
      // Another folder to start in: a program named without one would be looked for there.
      if (Lower(words[i].text).rfind("/d", 0) == 0) return Unseen("start /d runs elsewhere");
    }
    if (i == words.size()) return Unseen("start is given no program, and starts another cmd");
    Program(text, std::vector<Word>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end()));
  }

  void Script(const std::string& path) { result_.files.push_back({path, false}); }

  void Cmd(std::string_view line, const std::vector<Word>& args) {
    bool strip = false;
    for (const Word& arg : args) {
      const std::string option = Lower(arg.text);
      if (option == "/c" || option == "/k") {
        // The rest of the line, as it stands: cmd takes it whole, quotes and all.
        return ByCmd(AsCmdTakesIt(line.substr(arg.end), strip), true);
      }
      if (option == "/s") strip = true;
      if (option.rfind("/v", 0) == 0) return Unseen("cmd's /v puts in variables when it runs");
      if (option.empty() || option[0] != '/') break;
    }
    Unseen("cmd without /c or /k reads its commands from its input");
  }

  enum class PowerShellOption { kFlag, kValue, kFile, kCommand, kUnseen };

  static PowerShellOption Kind(const std::string& key) {
    const struct {
      const char* full;
      size_t shortest;
      PowerShellOption kind;
    } options[] = {
        {"file", 1, PowerShellOption::kFile},
        {"command", 1, PowerShellOption::kCommand},
        {"executionpolicy", 2, PowerShellOption::kValue},
        {"ep", 2, PowerShellOption::kValue},
        {"encodedcommand", 1, PowerShellOption::kUnseen},
        {"ec", 2, PowerShellOption::kUnseen},
        {"encodedarguments", 4, PowerShellOption::kUnseen},
        {"psconsolefile", 2, PowerShellOption::kUnseen},
        {"windowstyle", 1, PowerShellOption::kValue},
        {"workingdirectory", 2, PowerShellOption::kValue},
        {"wd", 2, PowerShellOption::kValue},
        {"version", 1, PowerShellOption::kValue},
        {"inputformat", 2, PowerShellOption::kValue},
        {"outputformat", 1, PowerShellOption::kValue},
        {"configurationname", 4, PowerShellOption::kValue},
        {"settingsfile", 3, PowerShellOption::kValue},
        {"noprofile", 3, PowerShellOption::kFlag},
        {"noninteractive", 4, PowerShellOption::kFlag},
        {"nologo", 3, PowerShellOption::kFlag},
        {"noexit", 3, PowerShellOption::kFlag},
        {"sta", 3, PowerShellOption::kFlag},
        {"mta", 3, PowerShellOption::kFlag},
    };
    for (const auto& option : options) {
      if (key.size() >= option.shortest &&
          std::string_view(option.full).substr(0, key.size()) == key) {
        return option.kind;
      }
    }
    return PowerShellOption::kUnseen;
  }

  // Given after -Command, a script named alone: "& 'C:\x.ps1'", ". C:\x.ps1", "C:\x.ps1",
  // with plain arguments at most. "" for anything else.
  static std::string ScriptOfPowerShellCommand(std::string_view text) {
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string_view::npos) return "";
    const bool invoked = (text[i] == '&' || text[i] == '.') && i + 1 < text.size() &&
                         (Blank(text[i + 1]) || text[i + 1] == '\'' || text[i + 1] == '"');
    if (invoked) i = text.find_first_not_of(" \t", i + 1);
    if (i == std::string_view::npos) return "";
    std::string path;
    size_t end = 0;
    if (text[i] == '\'' || text[i] == '"') {
      const size_t close = text.find(text[i], i + 1);
      // A quoted name alone is a string, not a call.
      if (!invoked || close == std::string_view::npos) return "";
      path = std::string(text.substr(i + 1, close - i - 1));
      end = close + 1;
      // Double quotes put in variables and expressions.
      if (text[i] == '"' && path.find_first_of("$`") != std::string::npos) return "";
    } else {
      end = i;
      while (end < text.size() && !Blank(text[end])) ++end;
      path = std::string(text.substr(i, end - i));
    }
    if (path.size() < 5 || Lower(path.substr(path.size() - 4)) != ".ps1") return "";
    const std::string_view rest = text.substr(end);
    const bool plain = std::all_of(rest.begin(), rest.end(), [](unsigned char c) {
      return std::isalnum(c) ||
             std::string_view(" \t-_.:\\/=,+").find(static_cast<char>(c)) != std::string_view::npos;
    });
    if (!plain || path.find_first_of("$`;|&(){}@'\"") != std::string::npos) return "";
    return path;
  }

  void PowerShellCommand(const std::vector<Word>& args, size_t from) {
    std::string text;
    for (size_t i = from; i < args.size(); ++i) text += (i == from ? "" : " ") + args[i].text;
    if (text == "-") return Unseen("powershell reads its commands from its input");
    const std::string script = ScriptOfPowerShellCommand(text);
    if (script.empty()) return Unseen("powershell is given code inline, not a script");
    Script(script);
  }

  void PowerShell(const std::vector<Word>& args, bool pwsh) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i].text;
      if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) {
        // A first plain word: a command to powershell, a script to pwsh.
        if (!pwsh) return PowerShellCommand(args, i);
        return Script(arg);
      }
      const std::string key =
          Lower(arg.substr(arg[0] == '-' && arg.size() > 1 && arg[1] == '-' ? 2 : 1));
      switch (Kind(key)) {
        case PowerShellOption::kFlag:
          continue;
        case PowerShellOption::kValue:
          ++i;
          continue;
        case PowerShellOption::kFile:
          if (i + 1 == args.size() || args[i + 1].text == "-") {
            return Unseen("powershell -File is given no script");
          }
          return Script(args[i + 1].text);
        case PowerShellOption::kCommand:
          return PowerShellCommand(args, i + 1);
        case PowerShellOption::kUnseen:
          return Unseen("powershell's " + arg + " gives it code the guard cannot read");
      }
    }
    Unseen("powershell is given no script and reads its commands from its input");
  }

  // What an interpreter's word before its script is, to Interpreter below.
  enum class Before { kOption, kScript, kUnseen };

  // An interpreter's words up to its script, the same rule for every interpreter:
  // "--" makes the next word the script, and "-" (or no script at all) has the code
  // read from the input, which the guard cannot see. `judge` tells the other words
  // apart (stepping `i` over an option's value, reporting with Unseen what the
  // guard cannot read).
  template <typename Judge>
  void Interpreter(const std::vector<Word>& args, const std::string& fromInput, Judge judge) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i].text;
      if (arg == "--") {
        if (i + 1 < args.size()) return Script(args[i + 1].text);
        break;
      }
      if (arg == "-") break;
      switch (judge(arg, i)) {
        case Before::kOption:
          continue;
        case Before::kScript:
          return Script(arg);
        case Before::kUnseen:
          return;
      }
    }
    Unseen(fromInput);
  }

  void Python(const std::vector<Word>& args) {
    Interpreter(
        args, "python is given no script and reads its code from its input",
        [this](const std::string& arg, size_t& i) {
          if (arg.size() < 2 || arg[0] != '-') return Before::kScript;
          // The launcher's choice of a version: -3, -3.12, -V:3.12.
          if (std::isdigit(static_cast<unsigned char>(arg[1])) || arg.rfind("-V:", 0) == 0) {
            return Before::kOption;
          }
          if (arg[1] == '-') return Before::kOption;  // --version and the like
          for (size_t c = 1; c < arg.size(); ++c) {
            if (arg[c] == 'c') {
              Unseen("python -c is given code inline, not a script");
              return Before::kUnseen;
            }
            if (arg[c] == 'm') {
              Unseen("python -m runs a module found where the guard cannot see");
              return Before::kUnseen;
            }
            if (arg[c] == 'W' || arg[c] == 'X') {
              if (c + 1 == arg.size()) ++i;  // its value is the next word
              break;
            }
          }
          return Before::kOption;
        });
  }

  void ScriptHost(const std::vector<Word>& args) {
    for (const Word& arg : args) {
      if (arg.text.rfind("//", 0) != 0) return Script(arg.text);
    }
    Unseen("the script host is given no script");
  }

  void Shell(const std::vector<Word>& args) {
    Interpreter(args, "the shell is given no script and reads its commands from its input",
                [this](const std::string& arg, size_t& i) {
                  if (arg.rfind("--rcfile", 0) == 0 || arg.rfind("--init-file", 0) == 0) {
                    Unseen("the shell's " + arg + " reads code the guard does not check");
                    return Before::kUnseen;
                  }
                  if (arg.rfind("--", 0) == 0) return Before::kOption;
                  if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '+')) return Before::kScript;
                  if (arg[0] == '-' && arg.find_first_of("cs", 1) != std::string::npos) {
                    Unseen("the shell's " + arg + " gives it code inline, not a script");
                    return Before::kUnseen;
                  }
                  if (arg.find_first_of("oO", 1) != std::string::npos)
                    ++i;  // its value is the next word
                  return Before::kOption;
                });
  }

  CommandFiles& result_;
};

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  for (Word& word : Words(line)) words.push_back(std::move(word.text));
  return words;
}

CommandFiles FilesOfCommand(std::string_view line) {
  CommandFiles result;
  Reader(result).ByCmd(AsCmdTakesIt(line, false), false);
  return result;
}

bool FullWindowsPath(std::string_view path) {
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                     path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  const bool share = path.size() >= 3 && (path[0] == '\\' || path[0] == '/') &&
                     (path[1] == '\\' || path[1] == '/') && path[2] != '\\' && path[2] != '/';
  return drive || share;
}

}  // namespace merloxd
