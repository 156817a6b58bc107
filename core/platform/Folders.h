#pragma once
// Where things live. The home folder holds what Windows kept beside the program
// ($VISTREL_HOME, else the program's folder); the data folder replaces the shared
// temporary folder; the run folder holds lock files and sockets.
#include <string>
#include <vector>

namespace vistrel {

std::string ProgramPath();  // /proc/self/exe
std::string ProgramDir();   // its folder, no trailing "/"
std::string HomeDir();      // $VISTREL_HOME or ProgramDir()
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

// One entry of a folder, as a listing shows it.
struct TFolderEntry {
  std::string Name;
  bool Folder = false;    // a folder, or a link to one
  bool Regular = false;   // a regular file, or a link to one
  bool Writable = false;  // the owner's write bit
};
// The entries of a folder, without "." and "..", in the system's order. A link reads
// as what it points to, a broken link as the link itself; an entry that vanishes
// while it is read is left out. False when the folder cannot be opened.
bool ReadFolder(const std::string& folder, std::vector<TFolderEntry>& entries);

}  // namespace vistrel
