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

// A file's name without its folder and without .exe or .com, in lower case. Windows
// drops the dots and blanks that end a name, and opens a file's ::$DATA as the file:
// "rundll32.exe." and "rundll32.exe::$DATA" are rundll32 all the same.
std::string ProgramName(const std::string& path) {
  std::string full = Lower(path);
  const std::string stream = "::$data";
  if (full.size() > stream.size() &&
      full.compare(full.size() - stream.size(), stream.size(), stream) == 0) {
    full.resize(full.size() - stream.size());
  }
  while (!full.empty() && (full.back() == '.' || full.back() == ' ')) full.pop_back();
  const size_t slash = full.find_last_of("\\/:");
  std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
  for (const char* extension : {".exe", ".com"}) {
    const std::string suffix(extension);
    if (name.size() > suffix.size() && name.compare(name.size() - 4, 4, suffix) == 0) {
      name.resize(name.size() - 4);
    }
  }
  return name;
}

bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         std::string_view(text).substr(text.size() - suffix.size()) == suffix;
}

// A name made up by Windows for a long one (POWERS~1.EXE): which program it stands
// for cannot be told from the line.
bool ShortName(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t tilde = name.find('~');
  return tilde != std::string::npos && tilde + 1 < name.size() &&
         std::isdigit(static_cast<unsigned char>(name[tilde + 1]));
}

// "http://...", "javascript:...", "file:///...": an address, or code written after a
// scheme, rather than a file. A drive's letter is one character; a scheme is longer.
bool Address(std::string_view word) {
  const size_t colon = word.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  return std::all_of(
      word.begin(), word.begin() + static_cast<std::ptrdiff_t>(colon),
      [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// A library as LoadLibrary takes its name: without an extension it adds ".dll", and a
// name that ends with a dot is one without an extension.
std::string LibraryPath(const std::string& name) {
  const size_t slash = name.find_last_of("\\/");
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return name + ".dll";
  }
  if (dot + 1 == name.size()) return name.substr(0, dot);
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
  // Windows ends a command line at its first NUL: what runs is less than what is checked.
  if (line.find('\0') != std::string_view::npos) return "it holds a NUL character";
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

// The programs that run code given to them in their arguments: interpreters given a
// script, and Windows's own programs that load or run a file named to them, or run a
// command of theirs that the line cannot show. Any other program is checked as a
// program only: what it runs is its own.
enum class Runs {
  kCmd,
  kPowerShell,
  kPwsh,
  kPython,
  kScriptHost,
  kShell,
  kNode,
  kPerl,
  kRuby,
  kPhp,
  kJava,
  kDotnet,
  kRundll32,
  kMshta,
  kMsiexec,
  kRegsvr32,
  kAssemblies,
  kConhost,
  kWmic,
  kForfiles,
  kSchtasks,
  kWsl,
};

struct Runner {
  std::string_view name;  // as ProgramName gives it; ending in '*', every name it starts
  Runs runs;
};

constexpr Runner kRunners[] = {
    {"cmd", Runs::kCmd},
    {"powershell", Runs::kPowerShell},
    {"pwsh", Runs::kPwsh},
    {"py", Runs::kPython},
    {"pyw", Runs::kPython},
    {"python*", Runs::kPython},  // python3, python3.12, pythonw
    {"wscript", Runs::kScriptHost},
    {"cscript", Runs::kScriptHost},
    {"bash", Runs::kShell},
    {"sh", Runs::kShell},
    {"node", Runs::kNode},
    {"perl", Runs::kPerl},
    {"wperl", Runs::kPerl},
    {"ruby", Runs::kRuby},
    {"rubyw", Runs::kRuby},
    {"php", Runs::kPhp},
    {"php-cgi", Runs::kPhp},
    {"php-win", Runs::kPhp},
    {"java", Runs::kJava},
    {"javaw", Runs::kJava},
    {"dotnet", Runs::kDotnet},
    {"rundll32", Runs::kRundll32},
    {"mshta", Runs::kMshta},
    {"msiexec", Runs::kMsiexec},
    {"regsvr32", Runs::kRegsvr32},
    {"installutil", Runs::kAssemblies},
    {"regasm", Runs::kAssemblies},
    {"regsvcs", Runs::kAssemblies},
    {"conhost", Runs::kConhost},
    {"wmic", Runs::kWmic},
    {"forfiles", Runs::kForfiles},
    {"schtasks", Runs::kSchtasks},
    {"wsl", Runs::kWsl},
};

const Runner* RunnerOf(const std::string& name) {
  for (const Runner& runner : kRunners) {
    const bool prefix = runner.name.back() == '*';
    const std::string_view stem =
        prefix ? runner.name.substr(0, runner.name.size() - 1) : runner.name;
    if (prefix ? std::string_view(name).substr(0, stem.size()) == stem : name == stem) {
      return &runner;
    }
  }
  return nullptr;
}

// A line that nests more programs than this (cmd /c cmd /c ...) is not followed further.
constexpr int kMostPrograms = 16;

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
    if (++programs_ > kMostPrograms) {
      return Unseen("it runs more than " + std::to_string(kMostPrograms) +
                    " programs one within another");
    }
    const std::string& program = words[0].text;
    if (program.empty()) return Unseen("the program's name is empty");
    // cmd ends a program's name at these, or takes its quotes away, where
    // CommandLineToArgvW does not: what it would run is not what is checked.
    if (program.find_first_of(",;=/()\"") != std::string::npos) {
      return Unseen("cmd may not take the program's name as " + program);
    }
    if (ShortName(program)) {
      return Unseen("the program " + program +
                    " is named by a short name, which hides which it is");
    }
    result_.files.push_back({program, true});
    const Runner* runner = RunnerOf(ProgramName(program));
    if (runner == nullptr) return;
    const std::vector<Word> args(words.begin() + 1, words.end());
    switch (runner->runs) {
      case Runs::kCmd:
        return Cmd(line, args);
      case Runs::kPowerShell:
        return PowerShell(args, false);
      case Runs::kPwsh:
        return PowerShell(args, true);
      case Runs::kPython:
        return Python(args);
      case Runs::kScriptHost:
        return ScriptHost(args);
      case Runs::kShell:
        return Shell(args);
      case Runs::kNode:
        return Node(args);
      case Runs::kPerl:
        return Perl(args);
      case Runs::kRuby:
        return Ruby(args);
      case Runs::kPhp:
        return Php(args);
      case Runs::kJava:
        return Java(args);
      case Runs::kDotnet:
        return Dotnet(args);
      case Runs::kRundll32:
        return Rundll32(args);
      case Runs::kMshta:
        return Mshta(args);
      case Runs::kMsiexec:
        return Msiexec(args);
      case Runs::kRegsvr32:
        return Regsvr32(args);
      case Runs::kAssemblies:
        return Assemblies(ProgramName(program), args);
      case Runs::kConhost:
        return Conhost(line, args);
      case Runs::kWmic:
        return Wmic(args);
      case Runs::kForfiles:
        return Forfiles(args);
      case Runs::kSchtasks:
        return Schtasks(args);
      case Runs::kWsl:
        return Unseen("wsl runs Linux's programs, which the guard does not check");
    }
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

  void Script(const std::string& path) {
    if (path.empty()) return Unseen("a file it runs is named by an empty word");
    result_.files.push_back({path, false});
  }

  // A file a program loads or runs, named in its arguments. An address, or a scheme's
  // code, in its place (http://..., javascript:...) is nothing the guard can check.
  void File(const std::string& path, const std::string& who) {
    if (Address(path)) return Unseen(who + " is given " + path + ", not a file");
    Script(path);
  }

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

  void Node(const std::vector<Word>& args) {
    Interpreter(
        args, "node is given no script and reads its code from its input",
        [this](const std::string& arg, size_t&) {
          if (arg.size() < 2 || arg[0] != '-') return Before::kScript;
          const std::string key = arg.substr(0, arg.find('='));
          if (OneOf(key, {"-e", "--eval", "-p", "--print", "-i", "--interactive"})) {
            Unseen("node's " + key + " gives it code inline, not a script");
            return Before::kUnseen;
          }
          if (OneOf(key, {"-r", "--require", "--import", "--loader", "--experimental-loader",
                          "--env-file"})) {
            Unseen("node's " + key + " loads code the guard does not check");
            return Before::kUnseen;
          }
          // Anyone on the machine may connect to the inspector and run code in it.
          if (key.rfind("--inspect", 0) == 0) {
            Unseen("node's " + key + " lets anyone connected run code in it");
            return Before::kUnseen;
          }
          // An option the guard does not know may take the next word as its value,
          // and the script would be another word than the one checked.
          if (key.size() == arg.size() &&
              !OneOf(key, {"--no-warnings", "--no-deprecation", "--trace-warnings",
                           "--trace-deprecation", "--throw-deprecation", "--pending-deprecation",
                           "--enable-source-maps", "--expose-gc", "--preserve-symlinks",
                           "--preserve-symlinks-main", "--abort-on-uncaught-exception",
                           "--trace-uncaught", "--jitless", "--no-addons", "--use-strict"})) {
            Unseen("node's " + key + " is not an option the guard knows");
            return Before::kUnseen;
          }
          return Before::kOption;
        });
  }

  // Perl's and Ruby's switches come in clusters (-wle): a letter that runs code the
  // guard cannot see anywhere in one refuses the line; a letter that takes the rest of
  // the word as its value ends the cluster.
  void Perl(const std::vector<Word>& args) {
    Interpreter(
        args, "perl is given no script and reads its code from its input",
        [this](const std::string& arg, size_t&) {
          if (arg.size() < 2 || arg[0] != '-') return Before::kScript;
          if (arg[1] == '-') return Before::kOption;
          for (size_t c = 1; c < arg.size(); ++c) {
            const char letter = arg[c];
            if (letter == 'e' || letter == 'E') {
              Unseen("perl's -" + std::string(1, letter) + " gives it code inline, not a script");
              return Before::kUnseen;
            }
            if (std::string_view("MmIdS").find(letter) != std::string_view::npos) {
              Unseen("perl's -" + std::string(1, letter) +
                     " loads code from where the guard cannot see");
              return Before::kUnseen;
            }
            if (std::string_view("0liFCxDV").find(letter) != std::string_view::npos) break;
          }
          return Before::kOption;
        });
  }

  void Ruby(const std::vector<Word>& args) {
    Interpreter(args, "ruby is given no script and reads its code from its input",
                [this](const std::string& arg, size_t& i) {
                  if (arg.size() < 2 || arg[0] != '-') return Before::kScript;
                  if (arg[1] == '-') {
                    if (OneOf(arg, {"--encoding", "--external-encoding", "--internal-encoding"}))
                      ++i;
                    return Before::kOption;
                  }
                  for (size_t c = 1; c < arg.size(); ++c) {
                    const char letter = arg[c];
                    if (letter == 'e') {
                      Unseen("ruby's -e gives it code inline, not a script");
                      return Before::kUnseen;
                    }
                    if (letter == 'r' || letter == 'I' || letter == 'S') {
                      Unseen("ruby's -" + std::string(1, letter) +
                             " loads code from where the guard cannot see");
                      return Before::kUnseen;
                    }
                    if (letter == 'C' || letter == 'E') {
                      if (c + 1 == arg.size()) ++i;  // its value is the next word
                      break;
                    }
                    if (std::string_view("0xiFKWTl").find(letter) != std::string_view::npos) break;
                  }
                  return Before::kOption;
                });
  }

  // php [options] [-f] script [--] [arguments]: unlike the others, "--" with no script
  // before it has php read its code from its input.
  void Php(const std::vector<Word>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i].text;
      if (arg.size() < 2 || arg[0] != '-') return Script(arg);
      if (arg == "--") break;
      const std::string key = arg.substr(0, arg.find('='));
      if (OneOf(key, {"-f", "--file", "-F", "--process-file"})) {
        if (i + 1 == args.size()) break;
        return Script(args[i + 1].text);
      }
      if (OneOf(key, {"-r", "--run", "-B", "--process-begin", "-R", "--process-code", "-E",
                      "--process-end", "-a", "--interactive"})) {
        return Unseen("php's " + key + " gives it code inline, not a script");
      }
      if (OneOf(key, {"-c", "--php-ini", "-z", "--zend-extension", "-S", "--server"})) {
        return Unseen("php's " + key + " loads code from where the guard cannot see");
      }
      if (arg.rfind("-d", 0) == 0 || key == "--define") {
        // A setting may itself load code: a file run before every script, an extension.
        const bool attached = arg.size() > 2 && key != "--define";
        if (!attached && ++i == args.size()) break;
        const std::string setting = Lower(attached ? arg.substr(2) : args[i].text);
        for (const char* loads : {"prepend", "append", "extension", "include_path"}) {
          if (setting.find(loads) != std::string::npos) {
            return Unseen("php's setting " + setting + " loads code the guard does not check");
          }
        }
        continue;
      }
      if (!OneOf(key, {"-n", "--no-php-ini", "-q", "--no-header", "-H", "--hide-args", "-e",
                       "--profile-info", "-w", "--strip", "-s", "--syntax-highlight", "-l",
                       "--syntax-check"})) {
        return Unseen("php's " + key + " is not an option the guard knows");
      }
    }
    Unseen("php is given no script and reads its code from its input");
  }

  // java [options] -jar FILE.jar, or java [options] FILE.java; a class, or a module, is
  // found through a path the guard does not check.
  void Java(const std::vector<Word>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i].text;
      if (!arg.empty() && arg[0] == '@') {
        return Unseen("java reads more of its arguments from " + arg.substr(1));
      }
      if (arg.size() < 2 || arg[0] != '-') {
        if (EndsWith(Lower(arg), ".java")) return Script(arg);
        return Unseen("java runs the class " + arg +
                      ", found through a path the guard does not check");
      }
      if (arg == "-jar") {
        if (i + 1 == args.size()) break;
        return Script(args[i + 1].text);
      }
      const std::string key = Lower(arg.substr(0, arg.find('=')));
      const bool loads =
          OneOf(key, {"-m", "--module", "-p", "--module-path", "--upgrade-module-path",
                      "--add-modules", "--patch-module", "-xx:flags", "-xx:vmoptionsfile"}) ||
          key.rfind("-javaagent", 0) == 0 || key.rfind("-agent", 0) == 0 ||
          key.rfind("-xbootclasspath", 0) == 0;
      if (loads) return Unseen("java's " + arg + " loads code from where the guard cannot see");
      if (key.size() == arg.size() &&
          OneOf(key, {"-cp", "-classpath", "--class-path", "--limit-modules", "--add-opens",
                      "--add-exports", "--add-reads", "--enable-native-access", "--source"})) {
        ++i;  // its value is the next word
      }
    }
    Unseen("java is given no program to run");
  }

  // dotnet [host options] FILE.dll; anything else is the SDK's (run, test, a tool),
  // which builds or finds the code itself.
  void Dotnet(const std::vector<Word>& args) {
    size_t i = 0;
    if (i < args.size() && Lower(args[i].text) == "exec") ++i;
    for (; i < args.size(); ++i) {
      const std::string& arg = args[i].text;
      if (arg.size() < 2 || arg[0] != '-') break;
      const std::string key = Lower(arg.substr(0, arg.find('=')));
      if (OneOf(key, {"--fx-version", "--roll-forward", "--roll-forward-on-no-candidate-fx"})) {
        if (key.size() == arg.size()) ++i;  // its value is the next word
        continue;
      }
      if (OneOf(key, {"-d", "--diagnostics"})) continue;
      // The others name where assemblies are loaded from (--additionalprobingpath,
      // --depsfile, --runtimeconfig) or run no program at all.
      return Unseen("dotnet's " + arg + " is not an option whose effect the guard can check");
    }
    if (i == args.size()) return Unseen("dotnet is given no program to run");
    const std::string& program = args[i].text;
    const std::string lower = Lower(program);
    if (EndsWith(lower, ".dll") || EndsWith(lower, ".exe")) return Script(program);
    Unseen("dotnet " + program + " runs code the guard does not see (a project, a tool)");
  }

  // rundll32 LIBRARY,Entry [arguments]: the library is the first word up to its comma.
  void Rundll32(const std::vector<Word>& args) {
    if (args.empty()) return Unseen("rundll32 is given no library");
    const std::string& first = args[0].text;
    const std::string library = first.substr(0, first.find(','));
    if (library.empty()) return Unseen("rundll32 is given no library");
    if (Address(library)) return Unseen("rundll32 is given " + library + ", not a library");
    Script(LibraryPath(library));
  }

  void Mshta(const std::vector<Word>& args) {
    if (args.empty()) return Unseen("mshta is given no application");
    File(args[0].text, "mshta");
  }

  // msiexec runs the custom actions of the package it installs, repairs or removes, and
  // of the patches it applies.
  void Msiexec(const std::vector<Word>& args) {
    bool named = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i].text;
      const std::string lower = Lower(arg);
      if (lower.rfind("transforms=", 0) == 0 || lower.rfind("patch=", 0) == 0) {
        return Unseen("msiexec's " + arg.substr(0, arg.find('=')) +
                      " changes the package with files the guard does not check");
      }
      if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) continue;
      const std::string key = lower.substr(1);
      if (key == "t") return Unseen("msiexec's " + arg + " changes the package with a transform");
      const bool repair =
          key[0] == 'f' && key.find_first_not_of("fpoecdaumsv", 1) == std::string::npos;
      const bool package =
          repair || OneOf(key, {"i", "package", "a", "x", "uninstall", "j", "ju", "jm", "y", "z"});
      const bool patches = OneOf(key, {"p", "update"});
      if (!package && !patches) continue;
      // Another option in the package's place: msiexec's own reading of that is a guess.
      if (i + 1 == args.size() || args[i + 1].text.empty() || args[i + 1].text[0] == '/' ||
          args[i + 1].text[0] == '-') {
        return Unseen("msiexec's " + arg + " is given no package");
      }
      const std::string& value = args[++i].text;
      if (!value.empty() && value[0] == '{') {
        return Unseen("msiexec's " + arg + " " + value +
                      " runs an installed product's package, which the line does not name");
      }
      named = true;
      if (!patches) {
        File(value, "msiexec");
        continue;
      }
      size_t start = 0;
      for (size_t end; (end = value.find(';', start)) != std::string::npos; start = end + 1) {
        File(value.substr(start, end - start), "msiexec");
      }
      File(value.substr(start), "msiexec");
    }
    if (!named) Unseen("msiexec is given no package");
  }

  // regsvr32 [/u] [/s] [/n] [/i[:text]] LIBRARY...: each library's own code runs. With
  // /i, scrobj.dll runs the scriptlet its text names.
  void Regsvr32(const std::vector<Word>& args) {
    bool install = false;
    bool scriptlets = false;
    bool named = false;
    for (const Word& arg : args) {
      const std::string lower = Lower(arg.text);
      if (!lower.empty() && (lower[0] == '/' || lower[0] == '-')) {
        install = install || (lower.size() > 1 && lower[1] == 'i');
        continue;
      }
      named = true;
      if (Address(arg.text)) return Unseen("regsvr32 is given " + arg.text + ", not a library");
      const std::string library = LibraryPath(arg.text);
      scriptlets = scriptlets || ProgramName(library) == "scrobj.dll";
      Script(library);
    }
    if (!named) return Unseen("regsvr32 is given no library");
    if (install && scriptlets) {
      Unseen("regsvr32 /i with scrobj.dll runs a scriptlet the guard does not check");
    }
  }

  // installutil, regasm, regsvcs: each assembly named runs code of its own (its
  // installers, its registration functions).
  void Assemblies(const std::string& name, const std::vector<Word>& args) {
    bool named = false;
    for (const Word& arg : args) {
      if (!arg.text.empty() && arg.text[0] == '@') {
        return Unseen(name + " reads more of its arguments from " + arg.text.substr(1));
      }
      if (!arg.text.empty() && (arg.text[0] == '/' || arg.text[0] == '-')) continue;
      named = true;
      File(arg.text, name);
    }
    if (!named) Unseen(name + " is given no assembly");
  }

  // conhost [options] [--] command: the command is a program line of its own.
  void Conhost(std::string_view line, const std::vector<Word>& args) {
    size_t i = 0;
    for (; i < args.size(); ++i) {
      const std::string lower = Lower(args[i].text);
      if (lower == "--") {
        ++i;
        break;
      }
      if (OneOf(lower, {"--headless", "-forcev1"}) || lower.rfind("0x", 0) == 0) continue;
      if (OneOf(lower, {"--width", "--height", "--signal", "--server", "--feature"})) {
        ++i;  // its value is the next word
        continue;
      }
      if (!lower.empty() && lower[0] == '-') {
        return Unseen("conhost's " + args[i].text + " is not an option the guard knows");
      }
      break;
    }
    if (i >= args.size()) return Unseen("conhost is given no command, and starts a shell");
    Program(line, std::vector<Word>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()));
  }

  // wmic's queries run nothing; its methods do (process call create), and so do the
  // stylesheets of /format.
  void Wmic(const std::vector<Word>& args) {
    if (args.empty()) return Unseen("wmic without a command reads its commands from its input");
    for (const Word& arg : args) {
      const std::string lower = Lower(arg.text);
      if (lower == "call") {
        return Unseen(
            "wmic's call runs a method, such as process call create, the guard cannot "
            "check");
      }
      if (lower.find("/format") != std::string::npos) {
        return Unseen("wmic's /format runs a stylesheet's code the guard does not check");
      }
    }
  }

  void Forfiles(const std::vector<Word>& args) {
    for (const Word& arg : args) {
      const std::string lower = Lower(arg.text);
      if (lower.rfind("/c", 0) == 0 || lower.rfind("-c", 0) == 0) {
        return Unseen("forfiles /c runs a command of its own for each file");
      }
    }
  }

  void Schtasks(const std::vector<Word>& args) {
    for (const Word& arg : args) {
      const std::string lower = Lower(arg.text);
      if (lower.size() > 1 && (lower[0] == '/' || lower[0] == '-') &&
          OneOf(lower.substr(1), {"create", "change", "run"})) {
        return Unseen("schtasks " + arg.text + " schedules or starts a task's program, which " +
                      "the guard does not see");
      }
    }
  }

  CommandFiles& result_;
  int programs_ = 0;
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
