// Windows only: who may change what the guard runs (who may talk to it is the
// control channel's access list, control/ControlChannel.h). The
// guard runs as the system; a file it reads its orders from, or a program it runs,
// that anyone else can change would let that person run code as the system.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "config/GuardConfig.h"

namespace merloxd {

// Sets the access list of a file or folder from SDDL ("D:(A;;FA;;;SY)..."); protected,
// it no longer inherits from the folder above. ERROR_SUCCESS, or the error (that of
// the SDDL's reading when the text is not one).
DWORD SetAccessList(const std::string& path, const char* sddl, bool protect);

// Whom, besides SYSTEM, Administrators, TrustedInstaller and the users who are
// administrators, the descriptor lets change the object: its owner, or a trustee with a write,
// delete or permissions right. "Everyone" for a descriptor without an access list. Nothing when no
// one.
std::optional<std::string> WritableByOthers(PSECURITY_DESCRIPTOR descriptor);

struct UnsafePath {
  std::string path;  // the file, or the folder it is in
  std::string who;   // who else can change it, or why that cannot be told
};

// The same for a file or folder by its path, that must exist, and for every folder
// above it up to the root: the folder it is in may be changed by nobody else (who can
// add a file beside a program can put a library there that it loads), those further up
// replaced by nobody else. Links and junctions are followed, and where they lead is
// checked the same way. Nothing when only they can.
std::optional<UnsafePath> CheckOnlyAdministratorsWrite(const std::string& path);

// The file the program of a command line is, as cmd finds it (CommandFiles.h): in
// the current folder and then the PATH when it names no folder, with PATHEXT's
// extensions. "" when not found.
std::string ProgramOf(const std::string& commandLine);

// The first file a command line of a check or of the repair runs that someone else
// could change (the program, as found through the PATH, and the script or batch file
// an interpreter is given, each of which must exist), or the line itself when some of
// the code it runs cannot be seen from it and the administrator did not mark it
// trusted. Nothing when only the administrators can change what it runs.
std::optional<UnsafePath> UnsafeCommand(const std::string& commandLine, bool trusted);

// The first of the guard's own files (its configuration, its state directory) and
// of what its checks and repair run that someone else could change; nothing when
// none.
std::optional<UnsafePath> UnsafeOrders(const GuardConfig& config,
                                       const std::vector<std::string>& ownPaths);
// The same in a sentence: "" when none.
std::string UnsafeOrdersText(const GuardConfig& config, const std::vector<std::string>& ownPaths);

}  // namespace merloxd
