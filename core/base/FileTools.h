#pragma once
// Files by name: paths, listings with the class library's attributes, sizes, checked
// copies and the private temporary folder.
#include <cstdint>
#include <string>
#include <vector>

namespace vistrel {

// folder + "/" + name; no separator after an empty folder or one that ends in "/".
std::string JoinPath(const std::string& folder, const std::string& name);
// Attribute bits of listed files, as the class library numbers them. On Linux a name
// that begins with "." is hidden, a file without the owner's write right is read-only,
// and anything that is neither a folder nor a regular file counts as a system file.
constexpr int faReadOnly = 0x01;
constexpr int faHidden = 0x02;
constexpr int faSysFile = 0x04;
constexpr int faVolumeID = 0x08;
constexpr int faDirectory = 0x10;
constexpr int faArchive = 0x20;
constexpr int faAnyFile = 0x3F;

struct TFileListItem {
  std::string Name;  // without the folder
  int Attr = 0;
};
using TFileList = std::vector<TFileListItem>;

// Clears the list, then adds every entry of the mask's folder whose name matches the
// mask's name part ("*" and "?", ASCII case ignored; "*" and "*.*" match every name)
// and that the attribute filter lets through: entries that are hidden, system files
// or folders are listed only when attributes asks for that kind. Sorted by name;
// "." and ".." are never listed. A folder that cannot be read gives an empty list.
void ListFiles(const std::string& mask, int attributes, TFileList& list);
// The size of the file; failure raises EOSError.
int64_t FileSizeByName(const std::string& fileName);
// Copies the file with its permission bits; an existing target is replaced only when
// overwrite is exactly 1. Failure raises EOSError and leaves no partial new target.
void CopyFileChecked(const std::string& source, const std::string& target, int overwrite);

// The folder that took the place of the shared temporary folder (the private data
// folder), with its trailing "/".
std::string GetTempDir();

}  // namespace vistrel
