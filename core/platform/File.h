#pragma once
// Files through one small layer: every descriptor is opened close-on-exec, every
// call that an interrupting signal can cut short is retried here (and nowhere
// else), and short transfers become errors in one place. Locks are one mechanism
// too: open-file-description locks (advisory, held by the open file, so two
// descriptors of one process exclude each other as well, released when the holder
// dies). A folder cannot be opened for writing, so its lock is an flock, which has
// the same ownership rules.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/platform/ByteSlice.h"

namespace vistrel {

enum class TFileLockKind { Shared, Exclusive };

// How a file is opened (combine with |); close-on-exec always.
enum TFileOpenFlags : unsigned {
  kFileRead = 1,
  kFileWrite = 2,
  kFileReadWrite = kFileRead | kFileWrite,
  kFileCreate = 4,     // create when missing
  kFileExclusive = 8,  // with kFileCreate: fail when it exists
  kFileTruncate = 16,
  kFileNoFollow = 32,  // a final symbolic link is refused
  kFileNonBlock = 64,  // a FIFO or device does not block the open
};

// What identifies a file's content for a cache: a change of any field means that
// the file was replaced or written.
struct TFileInfo {
  bool Exists = false;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  int64_t CtimeNs = 0;
  unsigned Mode = 0;     // the permission bits
  bool Regular = false;  // a regular file (not a folder, pipe or device)
  bool operator==(const TFileInfo&) const = default;
};

using TFileSlice = TByteSlice;

class TFile {
 public:
  TFile() = default;
  explicit TFile(int fd) : fd_(fd) {}
  ~TFile();
  TFile(TFile&& other) noexcept : fd_(other.Release()) {}
  TFile& operator=(TFile&& other) noexcept;
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  // Opens with the flags (TFileOpenFlags) and the mode for a file that is created.
  // A failure raises EOSError with the context text.
  static TFile Open(const std::string& path, unsigned flags, unsigned mode, const std::string& context);
  // The same without raising: an invalid file, and errno as the call left it.
  static TFile TryOpen(const std::string& path, unsigned flags, unsigned mode = 0644);
  // A folder, for its lock or to flush a rename in it; invalid when it cannot be opened.
  static TFile OpenFolder(const std::string& path);

  bool Valid() const { return fd_ >= 0; }
  int Handle() const { return fd_; }
  int Release();
  void Close();
  // Closes and tells whether the system reported the data written (errno when not).
  bool CloseChecked();

  // Reads up to count bytes at the offset (at the file position for Read); fewer
  // only at the end of the file. Errors raise EOSError.
  int64_t ReadAt(void* buffer, int64_t count, int64_t offset) const;
  int64_t Read(void* buffer, int64_t count) const;
  // Writes all bytes or raises (a full disk gives ENOSPC).
  void WriteAt(const void* buffer, int64_t count, int64_t offset) const;
  void Write(const void* buffer, int64_t count) const;
  // Writes the slices one after another at the offset in as few calls as the
  // system allows (one writev for a frame header and its picture).
  void WriteAt(const TFileSlice* slices, int count, int64_t offset) const;
  int64_t Seek(int64_t offset, int whence) const;
  int64_t Size() const;
  TFileInfo Info() const;
  // The same without raising: false and errno as the call left it.
  bool TryInfo(TFileInfo& info) const;
  // chmod of the open file; false when refused.
  bool SetMode(unsigned mode) const;
  // The whole rest of the file from its position.
  std::string ReadAll() const;
  void Truncate(int64_t size) const;
  // fdatasync / fsync.
  void SyncData() const;
  void Sync() const;

  // Locks of the whole file without waiting; false when another open file holds
  // a conflicting one.
  bool TryLock(TFileLockKind kind) const;
  // Waits for the lock.
  void Lock(TFileLockKind kind) const;
  void Unlock() const;
  // Whether another open file holds a lock that conflicts with one of this kind;
  // takes nothing.
  bool IsLockedElsewhere(TFileLockKind kind) const;
  // The exclusive lock of a folder opened with OpenFolder; waits for it.
  void LockFolder() const;

 private:
  static TFile TryOpenRaw(const std::string& path, int flags, unsigned mode);

  int fd_ = -1;
  std::string context_;  // the text in front of error messages (the file name)
};

// Tests: a write to a descriptor for which the hook returns an errno value fails with
// it, as a full disk (ENOSPC) would, without filling one. An empty hook: none.
void SetFileWriteErrorForTests(std::function<int(int fd)> hook);

// Writes content as the whole new file: a temporary file of the mode in the same
// folder, flushed, renamed over the old one, and the folder flushed so that the
// rename survives a power failure too. A failure raises "Cannot write <file>: ..."
// and leaves the old file as it was.
void SaveFileAtomically(const std::string& fileName, const std::string& content, unsigned mode = 0600);

// The file's identity; false (and Exists false) when it cannot be asked, errno kept.
bool StatFile(const std::string& path, TFileInfo& info);
// Whether the path exists (without following a final link when noFollow).
bool FileExists(const std::string& path);
// Renames; a failure raises EOSError with the context.
void RenameFile(const std::string& from, const std::string& to, const std::string& context);
// Removes a file; false when it could not be removed.
bool RemoveFile(const std::string& path);
// The folder part of a path ("." when there is none).
std::string FolderOfPath(const std::string& path);

}  // namespace vistrel
