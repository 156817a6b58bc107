#pragma once
// Where things live. The home folder holds what Windows kept beside the program
// ($VISTREL_HOME, else the program's folder); the data folder replaces the shared
// temporary folder; the run folder holds lock files and sockets.
#include <string>

namespace vistrel {

std::string ProgramPath();    // /proc/self/exe
std::string ProgramDir();     // its folder, no trailing "/"
std::string HomeDir();        // $VISTREL_HOME or ProgramDir()
// <home>/data, created with mode 0700; the owner is checked ("Unsafe folder: <path>" otherwise).
std::string DataDir();
// $XDG_RUNTIME_DIR/vistrel, else /tmp/vistrel-<uid>; mode 0700, owner checked.
std::string RunDir();
// The user's configuration folder: $XDG_CONFIG_HOME when it is absolute (a relative
// value counts as unset), else <home>/.config of $HOME or, without one, of the
// user's account.
std::string UserConfigDir();
// Creates the folder (and parents) with the mode when missing; raises EOSError.
void ForceDirectories(const std::string& path, unsigned mode = 0755);
// Creates a private folder: mode 0700, owned by us, not a link; raises otherwise.
void EnsurePrivateDir(const std::string& path);

}  // namespace vistrel
