// What a check's or the repair's command line runs as code: the program, the script an
// interpreter is given, and the lines whose code cannot be seen from the line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guard/CommandFiles.h"

namespace merloxd {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(CommandFilesTest, SplitsAsWindowsDoes) {
  const struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {R"(  C:\ops\probe.exe   -a  b )", {R"(C:\ops\probe.exe)", "-a", "b"}},
      // The program's own quotes end at the next quote; backslashes do not escape there.
      {R"("C:\Program Files\x\" y)", {R"(C:\Program Files\x\)", "y"}},
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a"b c"d)", {"p", "ab cd"}},
      {R"(p \"a\" \\"b c" \\\"d)", {"p", R"("a")", R"(\b c)", R"(\"d)"}},
      {R"(p C:\a\\b\ "")", {"p", R"(C:\a\\b\)", ""}},
      // Two quotes within quotes give one, and end the quoted part: the next quote starts one.
      {R"(p "a""b" c)", {"p", R"(a"b c)"}},
      {"p\t\"\"", {"p", ""}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_THAT(SplitCommandLine(c.line), ElementsAreArray(c.words));
  }
}

// The files as "path" for a program found through the PATH, "=path" for a file opened
// as written.
std::vector<std::string> Files(const CommandFiles& files) {
  std::vector<std::string> paths;
  for (const CommandFile& file : files.files)
    paths.push_back((file.searched ? "" : "=") + file.path);
  return paths;
}

TEST(CommandFilesTest, NamesEveryFileALineRunsAsCode) {
  const struct {
    const char* line;
    std::vector<std::string> files;
  } cases[] = {
      // The lines that once passed with only their program looked at.
      {R"(powershell -File C:\ops\c.ps1)", {"powershell", R"(=C:\ops\c.ps1)"}},
      {R"(python C:\ops\c.py)", {"python", R"(=C:\ops\c.py)"}},
      {R"(cmd /c C:\ops\r.bat)", {"cmd", R"(C:\ops\r.bat)"}},
      {R"(C:\ops\probe.exe)", {R"(C:\ops\probe.exe)"}},
      // The program quoted, with a blank in its folder, and its arguments.
      {R"("C:\Program Files\ops\probe.exe" --quick 3)", {R"(C:\Program Files\ops\probe.exe)"}},
      {R"(ping -n 1 127.0.0.1)", {"ping"}},
      // PowerShell: its options before the script, -Command naming only a script.
      {R"(powershell.exe -NoProfile -ExecutionPolicy Bypass -File "C:\o ps\c.ps1" -Quick)",
       {"powershell.exe", R"(=C:\o ps\c.ps1)"}},
      {R"(pwsh -nop -f C:\ops\c.ps1)", {"pwsh", R"(=C:\ops\c.ps1)"}},
      {R"(pwsh C:\ops\c.ps1 a)", {"pwsh", R"(=C:\ops\c.ps1)"}},
      {R"(powershell -Command "& 'C:\o ps\c.ps1' -Name x")", {"powershell", R"(=C:\o ps\c.ps1)"}},
      {R"(powershell -c C:\ops\c.ps1)", {"powershell", R"(=C:\ops\c.ps1)"}},
      {R"(powershell C:\ops\c.ps1)", {"powershell", R"(=C:\ops\c.ps1)"}},
      {R"(powershell -Command ". C:\ops\c.ps1")", {"powershell", R"(=C:\ops\c.ps1)"}},
      // Python: its options, the launcher's version, the first other word.
      {R"(C:\Python312\python.exe -u -X utf8 C:\ops\c.py --fast)",
       {R"(C:\Python312\python.exe)", R"(=C:\ops\c.py)"}},
      {R"(py -3.12 -W ignore C:\ops\c.py)", {"py", R"(=C:\ops\c.py)"}},
      {R"(pythonw -- C:\ops\-c.py)", {"pythonw", R"(=C:\ops\-c.py)"}},
      {R"(cscript //nologo //E:vbscript C:\ops\c.vbs)", {"cscript", R"(=C:\ops\c.vbs)"}},
      {R"(wscript C:\ops\c.js)", {"wscript", R"(=C:\ops\c.js)"}},
      {R"(bash -e -o pipefail C:/ops/c.sh x)", {"bash", "=C:/ops/c.sh"}},
      {R"(sh.exe C:\ops\c.sh)", {"sh.exe", R"(=C:\ops\c.sh)"}},
      // cmd: its options, a call, a cmd within a cmd, quotes as cmd strips them.
      {R"(cmd.exe /d /q /k call C:\ops\r.bat now)", {"cmd.exe", R"(C:\ops\r.bat)"}},
      {R"(call C:\ops\r.bat)", {R"(C:\ops\r.bat)"}},
      {R"(cmd /s /c ""C:\o ps\r.bat" x")", {"cmd", R"(C:\o ps\r.bat)"}},
      {R"(cmd /c cmd /c python C:\ops\c.py)", {"cmd", "cmd", "python", R"(=C:\ops\c.py)"}},
      // Quotes that cmd strips from the whole line change the program.
      {R"("C:\o ps\probe.exe" "a b")", {R"(C:\o)"}},
      {R"("C:\Program Files (x86)\p.exe")", {R"(C:\Program)"}},
      // start: its window title and options, then the program it leaves running.
      {R"(start "" C:\app\app.exe --service)", {R"(C:\app\app.exe)"}},
      {R"(start "app" /min /b "C:\a pp\app.exe")", {R"(C:\a pp\app.exe)"}},
      {R"(start /wait python C:\ops\c.py)", {"python", R"(=C:\ops\c.py)"}},
      // cmd's own commands that run nothing else name no file.
      {"exit 3", {}},
      {"echo checked", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const CommandFiles files = FilesOfCommand(c.line);
    EXPECT_EQ(files.unseen, "");
    EXPECT_THAT(Files(files), ElementsAreArray(c.files));
  }
}

TEST(CommandFilesTest, RefusesLinesWhoseCodeCannotBeSeen) {
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      // Inline code given to an interpreter.
      {R"(powershell -Command "Get-Process")", "inline"},
      {R"(powershell Get-Process)", "inline"},
      {R"(powershell -Command "& 'C:\ops\c.ps1'; Remove-Item x")", "inline"},
      {R"x(powershell -Command "& C:\ops\c.ps1 $(Get-Content x)")x", "inline"},
      {R"(powershell -Command "& \"$env:TEMP\c.ps1\"")", "inline"},
      {R"(powershell -Command "'C:\ops\c.ps1'")", "inline"},
      {R"(powershell -EncodedCommand ZQBjAGgAbwA=)", "-EncodedCommand"},
      {R"(powershell -ec ZQBjAGgAbwA=)", "-ec"},
      {R"(powershell -NoProfile)", "no script"},
      {R"(pwsh -File -)", "no script"},
      {R"(powershell -Unknown C:\ops\c.ps1)", "-Unknown"},
      {R"(python -c "import os")", "-c"},
      {R"(python -Ic "import os")", "-c"},
      {R"(python -m http.server)", "-m"},
      {R"(python)", "no script"},
      {R"(python -)", "no script"},
      {R"(bash -c "rm -rf /")", "inline"},
      {R"(sh -lc true)", "inline"},
      {R"(bash --rcfile C:\ops\rc C:\ops\c.sh)", "--rcfile"},
      {R"(cscript //nologo)", "no script"},
      // cmd given no file, or told to run more than one command.
      {R"(cmd /c echo)", "own commands"},
      {R"(cmd /c exit 0)", "own commands"},
      {R"(cmd)", "without /c"},
      {R"(cmd /v:on /c C:\ops\r.bat)", "/v"},
      {R"(start "C:\ops\probe.exe")", "start is given no program"},
      {R"(start /d C:\Users\u probe.exe)", "start /d"},
      {R"(for %f in (x) do x)", "variables"},
      {R"(if exist C:\x C:\ops\probe.exe)", "cmd's if"},
      {R"(call :label)", "no file"},
      {R"(C:\ops\probe.exe & C:\Users\u\own.exe)", "'&'"},
      {R"(C:\ops\probe.exe | C:\Users\u\own.exe)", "'|'"},
      {R"(C:\ops\probe.exe > C:\ops\out.txt)", "'>'"},
      {R"(cmd /c "C:\ops\r.bat & C:\Users\u\own.exe")", "'&'"},
      {R"(%TEMP%\probe.exe)", "variables"},
      {R"(C:\ops\probe.exe "%USERPROFILE%")", "variables"},
      {"C:\\ops\\probe.exe\nC:\\Users\\u\\own.exe", "more than one line"},
      {R"(C:\ops/probe.exe)", "program's name"},
      {R"(cmd /c "C:\ops\r.bat" "a b")", "program's name"},
      {"", "nothing to run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_THAT(FilesOfCommand(c.line).unseen, HasSubstr(c.why));
  }
}

TEST(CommandFilesTest, FullPathsNeedNoCurrentFolder) {
  const struct {
    const char* path;
    bool full;
  } cases[] = {
      {R"(C:\ops\c.ps1)", true},
      {"C:/ops/c.sh", true},
      {R"(\\server\share\c.py)", true},
      {"c.ps1", false},
      {R"(.\c.ps1)", false},
      {R"(ops\c.ps1)", false},
      {R"(\ops\c.ps1)", false},
      {R"(C:c.ps1)", false},
      {R"(\\\c.ps1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FullWindowsPath(c.path), c.full);
  }
}

}  // namespace
}  // namespace merloxd
