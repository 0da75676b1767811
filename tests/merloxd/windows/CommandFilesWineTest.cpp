// Every file a command line runs as code, checked as the service checks it before it
// starts: the program found through the PATH, the script an interpreter is given, and
// the folders above them, each of which must exist and be the administrators' alone.
// Wine keeps no access list of its own: it shows one made from the Unix permissions, and
// turns a list set on a file into those. So the one writer other than the administrators
// it can show is Everyone (the Unix "others"), and every file belongs to its one user.
// The interpreters are empty files in a folder put first in the PATH, never run.
// Usage: merloxd_command_files_test
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

#include "windows/WindowsSecurity.h"

namespace {

int failures = 0;

void Expect(bool condition, const std::string& what) {
  std::printf("%s: %s\n", condition ? "ok" : "FAILED", what.c_str());
  if (!condition) ++failures;
}

enum class Writers { kAdministrators, kEveryone };

// Made as any file is under Wine: its user, an administrator there, owns it and others
// read it. Anyone may write to it once its list lets Everyone do everything (Wine takes
// no list at creation, and turns any other entry into the Unix "others" too).
bool Make(const std::string& path, Writers writers, bool folder) {
  bool made = false;
  if (folder) {
    made = CreateDirectoryA(path.c_str(), nullptr) != 0;
  } else {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    made = file != INVALID_HANDLE_VALUE;
    if (made) CloseHandle(file);
  }
  if (!made || writers == Writers::kAdministrators) return made;
  return merloxd::SetAccessList(path, "D:P(A;OICI;FA;;;WD)", false) == ERROR_SUCCESS;
}

std::string Describe(const std::optional<merloxd::UnsafePath>& unsafe) {
  return unsafe ? unsafe->path + " by " + unsafe->who : std::string("accepted");
}

struct Tree {
  std::string root;
  std::string bin;    // the interpreters, first in the PATH
  std::string ops;    // the administrators' scripts
  std::string users;  // a folder anyone may write to
};

// A fresh tree under the temporary folder; false when Wine would not make it.
bool MakeTree(Tree& tree) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof(temp), temp);
  tree.root = std::string(temp) + "merloxd-commands-" + std::to_string(GetCurrentProcessId());
  tree.bin = tree.root + "\\bin";
  tree.ops = tree.root + "\\ops";
  tree.users = tree.root + "\\users";
  bool made = Make(tree.root, Writers::kAdministrators, true) &&
              Make(tree.bin, Writers::kAdministrators, true) &&
              Make(tree.ops, Writers::kAdministrators, true) &&
              Make(tree.users, Writers::kEveryone, true);
  for (const char* program :
       {"powershell.exe", "python.exe", "cmd.exe", "rundll32.exe", "mshta.exe", "wmic.exe"}) {
    made = made && Make(tree.bin + "\\" + program, Writers::kAdministrators, false);
  }
  for (const char* script : {"c.ps1", "c.py", "r.bat", "probe.exe", "x.dll", "x.hta"}) {
    made = made && Make(tree.ops + "\\" + script, Writers::kAdministrators, false) &&
           Make(tree.users + "\\" + script, Writers::kEveryone, false);
  }
  // The administrators' own files, in a folder anyone may write to, and one further down.
  made = made && Make(tree.users + "\\own.ps1", Writers::kAdministrators, false) &&
         Make(tree.users + "\\inner", Writers::kAdministrators, true) &&
         Make(tree.users + "\\inner\\probe.exe", Writers::kAdministrators, false);
  // The current folder is searched for a program first: this one, not wherever the test
  // was started.
  if (!made || !SetCurrentDirectoryA(tree.root.c_str())) return false;
  char path[32767];
  const DWORD length = GetEnvironmentVariableA("PATH", path, sizeof(path));
  const std::string rest = length > 0 && length < sizeof(path) ? ";" + std::string(path) : "";
  return SetEnvironmentVariableA("PATH", (tree.bin + rest).c_str()) != 0;
}

void RemoveTree(const Tree& tree) {
  SetCurrentDirectoryA("C:\\");
  DeleteFileA((tree.users + "\\inner\\probe.exe").c_str());
  RemoveDirectoryA((tree.users + "\\inner").c_str());
  for (const std::string& folder : {tree.bin, tree.ops, tree.users}) {
    for (const char* name :
         {"powershell.exe", "python.exe", "cmd.exe", "rundll32.exe", "mshta.exe", "wmic.exe",
          "c.ps1", "c.py", "r.bat", "probe.exe", "late.exe", "own.ps1", "x.dll", "x.hta"}) {
      DeleteFileA((folder + "\\" + name).c_str());
    }
    RemoveDirectoryA(folder.c_str());
  }
  RemoveDirectoryA((tree.root + "\\late").c_str());
  RemoveDirectoryA(tree.root.c_str());
}

// The lines that passed when only their first word was looked at, each refused with the
// file that others could change, or that anyone could still create.
void CheckRefused(const Tree& tree) {
  const struct {
    std::string line;
    std::string path;  // what the refusal names
    const char* who;   // a part of who else could change it
  } cases[] = {
      {"powershell -File " + tree.users + "\\c.ps1", tree.users + "\\c.ps1", "Everyone"},
      {"python " + tree.users + "\\c.py", tree.users + "\\c.py", "Everyone"},
      {"cmd /c " + tree.users + "\\r.bat", tree.users + "\\r.bat", "Everyone"},
      // A file only the administrators may change, in a folder anyone may add files to or
      // replace them in; and further down, where the folder above can be replaced.
      {"powershell -File " + tree.users + "\\own.ps1", tree.users, "Everyone"},
      {tree.users + "\\inner\\probe.exe", tree.users, "Everyone"},
      {tree.root + "\\late\\probe.exe", tree.root + "\\late\\probe.exe", "does not exist"},
      {"powershell -File " + tree.root + "\\late\\c.ps1", tree.root + "\\late\\c.ps1",
       "does not exist"},
      // A script named relative to the folder the guard happens to run in.
      {"python ops\\c.py", "ops\\c.py", "full path"},
      // Inline code: the line itself, unless it is marked trusted.
      {"powershell -Command Get-Process", "powershell -Command Get-Process", "cannot see"},
      // Programs that run a file they are given: the file is checked as a script is.
      {"rundll32 " + tree.users + "\\x.dll,Main", tree.users + "\\x.dll", "Everyone"},
      {"rundll32 " + tree.root + "\\late\\x.dll,Main", tree.root + "\\late\\x.dll",
       "does not exist"},
      {"mshta " + tree.users + "\\x.hta", tree.users + "\\x.hta", "Everyone"},
      {"wmic process call create calc", "wmic process call create calc", "cannot see"},
  };
  for (const auto& c : cases) {
    const auto unsafe = merloxd::UnsafeCommand(c.line, false);
    const bool right = unsafe && _stricmp(unsafe->path.c_str(), c.path.c_str()) == 0 &&
                       unsafe->who.find(c.who) != std::string::npos;
    Expect(right, c.line + " -> " + Describe(unsafe));
  }
  // A script any user may change stays refused when the line is marked trusted: the
  // mark vouches only for code the guard cannot see.
  const std::string userScript = "python " + tree.users + "\\c.py";
  Expect(merloxd::UnsafeCommand(userScript, true).has_value(),
         "trusted does not cover a script others may change");
}

void CheckAccepted(const Tree& tree) {
  const std::string accepted[] = {
      "powershell -NoProfile -File " + tree.ops + "\\c.ps1",
      "python -u " + tree.ops + "\\c.py --quick",
      "cmd /c call " + tree.ops + "\\r.bat",
      "\"" + tree.ops + "\\probe.exe\" --quick",
      "powershell -Command \"& '" + tree.ops + "\\c.ps1'\"",
      "rundll32 " + tree.ops + "\\x.dll,Main",
      "mshta " + tree.ops + "\\x.hta",
  };
  for (const std::string& line : accepted) {
    const auto unsafe = merloxd::UnsafeCommand(line, false);
    Expect(!unsafe, line + " -> " + Describe(unsafe));
  }
  const auto trusted = merloxd::UnsafeCommand("powershell -Command Get-Process", true);
  Expect(!trusted, "inline code marked trusted -> " + Describe(trusted));
  // The PATH's own folder found first: the program is the one in bin.
  const std::string found = merloxd::ProgramOf("python " + tree.ops + "\\c.py");
  Expect(_stricmp(found.c_str(), (tree.bin + "\\python.exe").c_str()) == 0,
         "python is found through the PATH as " + found);
}

// A program looked for through the PATH is refused when a folder searched before the
// one it is in lets others add a file: theirs would run instead.
void CheckSearchOrder(const Tree& tree) {
  char path[32767];
  const DWORD length = GetEnvironmentVariableA("PATH", path, sizeof(path));
  const std::string saved(path, length < sizeof(path) ? length : 0);
  const struct {
    std::string first;    // put first in the PATH
    std::string refused;  // the folder the refusal names, "" for none
  } cases[] = {
      {tree.users, tree.users},
      // Missing, in a folder anyone may make it in.
      {tree.users + "\\missing", tree.users},
      // The administrators' own, in a folder where anyone may replace it.
      {tree.users + "\\inner", tree.users},
      {tree.ops + "\\missing", ""},
      {tree.ops, ""},
  };
  for (const auto& c : cases) {
    SetEnvironmentVariableA("PATH", (c.first + ";" + tree.bin + ";" + saved).c_str());
    const auto unsafe = merloxd::UnsafeCommand("python " + tree.ops + "\\c.py", false);
    const bool right = c.refused.empty()
                           ? !unsafe
                           : unsafe && _stricmp(unsafe->path.c_str(), c.refused.c_str()) == 0 &&
                                 unsafe->who.find("instead of") != std::string::npos;
    Expect(right, "python searched first in " + c.first + " -> " + Describe(unsafe));
  }
  SetEnvironmentVariableA("PATH", saved.c_str());
}

// A program refused before its folder exists is accepted once the administrators made
// it: what is refused is the path, not the line.
void CheckMadeLater(const Tree& tree) {
  const std::string line = tree.root + "\\late\\late.exe";
  Expect(merloxd::UnsafeCommand(line, false).has_value(), "refused before it exists");
  Make(tree.root + "\\late", Writers::kAdministrators, true);
  Make(line, Writers::kAdministrators, false);
  const auto unsafe = merloxd::UnsafeCommand(line, false);
  Expect(!unsafe, "accepted once the administrators made it -> " + Describe(unsafe));
  DeleteFileA(line.c_str());
}

}  // namespace

int main() {
  Tree tree;
  if (!MakeTree(tree)) {
    std::printf("FAILED: the test's folders could not be made (error %lu)\n", GetLastError());
    RemoveTree(tree);
    return 1;
  }
  CheckRefused(tree);
  CheckAccepted(tree);
  CheckSearchOrder(tree);
  CheckMadeLater(tree);
  RemoveTree(tree);
  std::printf(failures == 0 ? "command files: ok\n" : "%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
