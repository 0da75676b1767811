#include "windows/WindowsSecurity.h"

#include <aclapi.h>
#include <lm.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "guard/CommandFiles.h"

namespace merloxd {
namespace {

constexpr const char* kTrustedSids[] = {
    "S-1-5-18",      // SYSTEM
    "S-1-5-32-544",  // Administrators
    // TrustedInstaller, which owns Windows's own programs.
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
};

constexpr ACCESS_MASK kChanging = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                  FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER |
                                  GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
// On a folder further up than the one a file is in: what would let someone put another
// folder in place of the one below (deleting or renaming it, or taking the folder over).
// Making new folders there does not: the path below exists already.
constexpr ACCESS_MASK kReplacing =
    DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;
// On a folder searched for a program before the one it was found in: adding a file (or,
// when the folder is missing, a folder) there, or replacing it, would put another
// program in its place.
constexpr ACCESS_MASK kAdding = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | DELETE | WRITE_DAC |
                                WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "an unknown account";
  std::string result(text);
  LocalFree(text);
  return result;
}

// Whether the account is a user in the local Administrators group: an administrator
// who owns a file can change it anyway.
bool AdministratorAccount(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLength = 256;
  DWORD domainLength = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use) ||
      use != SidTypeUser) {
    return false;
  }
  // The group's name as this machine spells it (it is translated).
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(administrators);
  wchar_t groupName[256];
  wchar_t groupDomain[256];
  DWORD groupLength = 256;
  DWORD groupDomainLength = 256;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) ||
      !LookupAccountSidW(nullptr, administrators, groupName, &groupLength, groupDomain,
                         &groupDomainLength, &use)) {
    return false;
  }
  LPBYTE buffer = nullptr;
  DWORD read = 0;
  DWORD total = 0;
  if (NetUserGetLocalGroups(nullptr, name, 0, LG_INCLUDE_INDIRECT, &buffer, MAX_PREFERRED_LENGTH,
                            &read, &total) != NERR_Success) {
    return false;
  }
  bool member = false;
  const auto* groups = reinterpret_cast<LOCALGROUP_USERS_INFO_0*>(buffer);
  for (DWORD i = 0; i < read && !member; ++i)
    member = _wcsicmp(groups[i].lgrui0_name, groupName) == 0;
  NetApiBufferFree(buffer);
  return member;
}

bool Trusted(PSID sid) {
  const std::string text = SidText(sid);
  for (const char* trusted : kTrustedSids) {
    if (text == trusted) return true;
  }
  return AdministratorAccount(sid);
}

// DOMAIN\name when Windows knows the account, else its SID.
std::string Describe(PSID sid) {
  char name[256];
  char domain[256];
  DWORD nameLength = sizeof(name);
  DWORD domainLength = sizeof(domain);
  SID_NAME_USE use;
  if (LookupAccountSidA(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
    return domain[0] != '\0' ? std::string(domain) + "\\" + name : std::string(name);
  }
  return SidText(sid);
}

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos || slash == 0) return "";
  // "C:\" stays itself: the drive's root is the last to look at.
  if (slash == 2 && path[1] == ':') return path.substr(0, 3) == path ? "" : path.substr(0, 3);
  return path.substr(0, slash);
}

std::optional<std::string> OthersWith(PSECURITY_DESCRIPTOR descriptor, ACCESS_MASK rights) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner != nullptr &&
      !Trusted(owner)) {
    return Describe(owner) + " (its owner)";
  }
  BOOL present = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted))
    return "an unreadable access list";
  if (!present || acl == nullptr) return std::string("Everyone (it has no access list)");
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(acl, i, &entry)) continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    // Entries for what is made inside a folder do not apply to the folder itself.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    PSID trustee = &allowed->SidStart;
    if ((allowed->Mask & rights) != 0 && !Trusted(trustee)) return Describe(trustee);
  }
  return std::nullopt;
}

// Who else has one of the rights on the file or folder at path, or why that cannot be told.
std::optional<std::string> OthersOf(const std::string& path, ACCESS_MASK rights) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    return std::string("whoever creates it first: it does not exist");
  }
  if (error != ERROR_SUCCESS) {
    return "whoever may: its permissions cannot be read (error " + std::to_string(error) + ")";
  }
  std::optional<std::string> who = OthersWith(descriptor, rights);
  LocalFree(descriptor);
  return who;
}

std::string FullPathOf(const std::string& path) {
  char full[MAX_PATH];
  const DWORD length = GetFullPathNameA(path.c_str(), sizeof(full), full, nullptr);
  return length > 0 && length < sizeof(full) ? std::string(full, length) : path;
}

// Where the path leads once links and junctions are followed; "" when it cannot be opened.
std::string FinalPathOf(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "";
  char final[MAX_PATH];
  const DWORD length = GetFinalPathNameByHandleA(file, final, sizeof(final), VOLUME_NAME_DOS);
  CloseHandle(file);
  if (length == 0 || length >= sizeof(final)) return "";
  std::string text(final, length);
  if (text.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + text.substr(8);
  if (text.rfind("\\\\?\\", 0) == 0) return text.substr(4);
  return text;
}

// The path and every folder above it: the file and its own folder may be changed by
// nobody else (someone who may add files beside a program can put a library there that
// it loads), the folders further up replaced by nobody else.
std::optional<UnsafePath> CheckChain(const std::string& path) {
  int depth = 0;
  for (std::string current = path; !current.empty(); current = Parent(current), ++depth) {
    if (auto who = OthersOf(current, depth < 2 ? kChanging : kReplacing)) {
      return UnsafePath{current, *who};
    }
  }
  return std::nullopt;
}

std::string Environment(const char* name) {
  std::string value(32767, '\0');
  const DWORD length =
      GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
  value.resize(length < value.size() ? length : 0);
  return value;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find(';', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A program as cmd finds it: in its folder when it names one, else in the current
// folder and then in each of the PATH's; as written when it has an extension, then
// with each of PATHEXT's.
struct FoundProgram {
  std::string path;                 // the file, "" when none
  std::vector<std::string> before;  // the folders searched before the one it is in
};

FoundProgram FindProgram(const std::string& name) {
  FoundProgram found;
  std::vector<std::string> folders;
  if (name.find_first_of("\\/:") != std::string::npos) {
    if (!FullWindowsPath(name)) return found;
    folders.push_back("");
  } else {
    folders.push_back(FullPathOf("."));
    for (std::string folder : Split(Environment("PATH"))) {
      folder.erase(std::remove(folder.begin(), folder.end(), '"'), folder.end());
      if (!folder.empty()) folders.push_back(folder);
    }
  }
  std::string extensions = Environment("PATHEXT");
  if (extensions.empty()) extensions = ".COM;.EXE;.BAT;.CMD";
  const size_t dot = name.find_last_of('.');
  const bool hasExtension =
      dot != std::string::npos && name.find_first_of("\\/", dot) == std::string::npos;
  for (const std::string& folder : folders) {
    const std::string base =
        folder.empty() ? name : folder + (folder.back() == '\\' ? "" : "\\") + name;
    if (hasExtension && IsFile(base)) return {FullPathOf(base), found.before};
    for (const std::string& extension : Split(extensions)) {
      if (!extension.empty() && IsFile(base + extension)) {
        return {FullPathOf(base + extension), found.before};
      }
    }
    if (!folder.empty()) found.before.push_back(folder);
  }
  found.before.clear();
  return found;
}

// Whether someone else may add a file to the folder, make it when it is missing, or
// replace it.
std::optional<UnsafePath> OthersMayAdd(const std::string& folder) {
  std::string current = FullPathOf(folder);
  // A missing folder is made by whoever may make folders in the first one above it.
  while (!current.empty() && GetFileAttributesA(current.c_str()) == INVALID_FILE_ATTRIBUTES) {
    current = Parent(current);
  }
  for (ACCESS_MASK rights = kAdding; !current.empty(); current = Parent(current)) {
    if (auto who = OthersOf(current, rights)) return UnsafePath{current, *who};
    rights = kReplacing;
  }
  return std::nullopt;
}

std::optional<UnsafePath> UnsafeFile(const CommandFile& file) {
  if (!file.searched) {
    if (!FullWindowsPath(file.path)) {
      return UnsafePath{file.path,
                        "whoever may write in the folder it is run from: a script needs its full "
                        "path, such as C:\\ops\\check.ps1"};
    }
    return CheckOnlyAdministratorsWrite(file.path);
  }
  const FoundProgram found = FindProgram(file.path);
  if (found.path.empty()) {
    return UnsafePath{
        file.path,
        FullWindowsPath(file.path) || file.path.find_first_of("\\/:") == std::string::npos
            ? "whoever puts it first where it is looked for: it does not exist"
            : "whoever may write in the folder it is run from: a relative path"};
  }
  for (const std::string& folder : found.before) {
    if (auto unsafe = OthersMayAdd(folder)) {
      unsafe->who += ", and " + file.path + " there would run instead of " + found.path;
      return unsafe;
    }
  }
  return CheckOnlyAdministratorsWrite(found.path);
}

}  // namespace

DWORD SetAccessList(const std::string& path, const char* sddl, bool protect) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return GetLastError();
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | (protect ? PROTECTED_DACL_SECURITY_INFORMATION : 0);
  const DWORD error = SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT, what,
                                            nullptr, nullptr, acl, nullptr);
  LocalFree(descriptor);
  return error;
}

std::optional<std::string> WritableByOthers(PSECURITY_DESCRIPTOR descriptor) {
  return OthersWith(descriptor, kChanging);
}

std::optional<UnsafePath> CheckOnlyAdministratorsWrite(const std::string& path) {
  const std::string full = FullPathOf(path);
  if (auto unsafe = CheckChain(full)) return unsafe;
  // A link or junction on the way: where it leads must be as safe as the way to it.
  const std::string target = FinalPathOf(full);
  if (!target.empty() && _stricmp(target.c_str(), full.c_str()) != 0) return CheckChain(target);
  return std::nullopt;
}

std::string ProgramOf(const std::string& commandLine) {
  const CommandFiles files = FilesOfCommand(commandLine);
  return files.files.empty() ? "" : FindProgram(files.files[0].path).path;
}

std::optional<UnsafePath> UnsafeCommand(const std::string& commandLine, bool trusted) {
  const CommandFiles files = FilesOfCommand(commandLine);
  if (!files.unseen.empty() && !trusted) {
    return UnsafePath{commandLine, "whoever wrote the code it runs, which the guard cannot see (" +
                                       files.unseen +
                                       "); mark the command trusted = true, with a comment, if "
                                       "that is meant"};
  }
  for (const CommandFile& file : files.files) {
    if (auto unsafe = UnsafeFile(file)) return unsafe;
  }
  return std::nullopt;
}

std::optional<UnsafePath> UnsafeOrders(const GuardConfig& config,
                                       const std::vector<std::string>& ownPaths) {
  for (const std::string& path : ownPaths) {
    if (auto unsafe = CheckOnlyAdministratorsWrite(path)) return unsafe;
  }
  for (const CheckSettings& check : config.checks) {
    if (const auto* command = std::get_if<CommandCheck>(&check.kind)) {
      if (auto unsafe = UnsafeCommand(command->command, command->trusted)) return unsafe;
    }
  }
  // A notice's command runs as the service does, as a check's.
  for (const NoticeSettings& notice : config.notices) {
    if (notice.command.empty()) continue;
    if (auto unsafe = UnsafeCommand(notice.command, notice.trusted)) return unsafe;
  }
  if (config.repair) return UnsafeCommand(config.repair->command, config.repair->trusted);
  return std::nullopt;
}

std::string UnsafeOrdersText(const GuardConfig& config, const std::vector<std::string>& ownPaths) {
  const auto unsafe = UnsafeOrders(config, ownPaths);
  return unsafe ? unsafe->path + " can be changed by " + unsafe->who +
                      "; anyone who can change it could run a program as the system"
                : "";
}

}  // namespace merloxd
