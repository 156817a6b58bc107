#include "core/base/FileTools.h"

#include <algorithm>
#include <cerrno>

#include "core/base/StringTools.h"
#include "core/platform/Errors.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"

namespace vistrel {

namespace {

bool FileNameMatches(const std::string& name, const std::string& pattern) {
  if (pattern == "*" || pattern == "*.*") return true;
  const std::string n = UpperCaseAscii(name);
  const std::string p = UpperCaseAscii(pattern);
  if (MatchesWildcard(n, p)) return true;
  // "abc.*" also finds "abc", as the system's file search does.
  return p.size() >= 2 && p.compare(p.size() - 2, 2, ".*") == 0 && n.find('.') == std::string::npos &&
         MatchesWildcard(n, p.substr(0, p.size() - 2));
}

}  // namespace

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

void ListFiles(const std::string& mask, int attributes, TFileList& list) {
  list.clear();
  const size_t slash = mask.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : mask.substr(0, slash));
  const std::string pattern = slash == std::string::npos ? mask : mask.substr(slash + 1);
  std::vector<TFolderEntry> entries;
  if (!ReadFolder(folder, entries)) return;
  // Kinds that are listed only on request.
  const int excluded = ~attributes & (faHidden | faSysFile | faVolumeID | faDirectory);
  for (const TFolderEntry& e : entries) {
    if (!FileNameMatches(e.Name, pattern)) continue;
    int attr = 0;
    if (e.Folder)
      attr |= faDirectory;
    else if (e.Regular)
      attr |= faArchive;
    else
      attr |= faSysFile;
    if (e.Name[0] == '.') attr |= faHidden;
    if (!e.Writable) attr |= faReadOnly;
    if (attr & excluded) continue;
    list.push_back({e.Name, attr});
  }
  std::sort(list.begin(), list.end(), [](const TFileListItem& a, const TFileListItem& b) { return a.Name < b.Name; });
}

int64_t FileSizeByName(const std::string& fileName) {
  // Non-blocking, so that a named pipe without a writer cannot hold the caller forever
  // (regular files read the same either way).
  const TFile fd = TFile::TryOpen(fileName, kFileRead | kFileNonBlock);
  TFileInfo st;
  if (!fd.Valid() || !fd.TryInfo(st)) EOSError::RaiseLast();
  return st.Size;
}

void CopyFileChecked(const std::string& source, const std::string& target, int overwrite) {
  // Non-blocking for the same reason as above; only a regular file is copied.
  const TFile in = TFile::TryOpen(source, kFileRead | kFileNonBlock);
  TFileInfo st;
  if (!in.Valid() || !in.TryInfo(st)) EOSError::RaiseLast();
  if (!st.Regular) throw EOSError(EISDIR);
  TFileInfo existing;
  const bool targetExisted = StatFile(target, existing);
  // Copying a file onto itself would truncate it first.
  if (targetExisted && existing.Device == st.Device && existing.Inode == st.Inode) throw EOSError(EINVAL);
  TFile out =
      TFile::TryOpen(target, kFileWrite | kFileCreate | (overwrite == 1 ? kFileTruncate : kFileExclusive), st.Mode);
  if (!out.Valid()) EOSError::RaiseLast();
  auto fail = [&](int code) {
    out.Close();
    if (!targetExisted) RemoveFile(target);
    throw EOSError(code);
  };
  char buf[65536];
  for (;;) {
    int64_t n = 0;
    try {
      n = in.Read(buf, sizeof buf);
      out.Write(buf, n);
    } catch (const EOSError& e) {
      fail(e.Code());
    }
    if (n < static_cast<int64_t>(sizeof buf)) break;
  }
  // Mode bits are a courtesy; the data is there.
  out.SetMode(st.Mode);
  if (!out.CloseChecked()) fail(errno);
}

std::string GetTempDir() { return DataDir() + "/"; }

}  // namespace vistrel
