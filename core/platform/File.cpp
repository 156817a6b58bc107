/*
 * Wraps a file descriptor in an owning object and adds path helpers, among them an atomic save.
 * Opening goes through TryOpenRaw, which stores the path as the context that later exceptions
 * carry. Reads and writes loop until the whole count is done, so callers see a short count only
 * from a read that met the end of the file. The writes first consult a process-wide test hook that
 * can make them fail. SaveFileAtomically combines these parts with a rename.
 */
#include "core/platform/File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/platform/Errors.h"

namespace vistrel {

namespace {

// Retries a call that an interrupting signal cut short.
template <class F>
auto NoEintr(F f) {
  for (;;) {
    auto r = f();
    // errno means something only after a failure, so the result is tested first.
    if (r >= 0 || errno != EINTR) return r;
  }
}

// A length of 0 reaches to the end of the file however far it grows. The zeroed l_pid is required
// by the F_OFD commands.
struct flock WholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

short LockType(TFileLockKind kind) { return kind == TFileLockKind::Shared ? F_RDLCK : F_WRLCK; }

std::mutex g_writeErrorLock;
std::function<int(int)> g_writeError;
// Lets writes skip the mutex while no hook is set.
std::atomic<bool> g_writeErrorSet{false};

// The hook is copied under the lock but called outside it, so a hook may replace or clear itself
// without deadlock.
void FailInjectedWrite(int fd, const std::string& context) {
  if (!g_writeErrorSet.load(std::memory_order_relaxed)) return;
  std::function<int(int)> hook;
  {
    std::lock_guard<std::mutex> g(g_writeErrorLock);
    hook = g_writeError;
  }
  // The hook may have been cleared between the flag test and the copy.
  if (!hook) return;
  if (const int code = hook(fd); code != 0) throw EOSError(code, context);
}

}  // namespace

void SetFileWriteErrorForTests(std::function<int(int fd)> hook) {
  std::lock_guard<std::mutex> g(g_writeErrorLock);
  g_writeErrorSet = static_cast<bool>(hook);
  g_writeError = std::move(hook);
}

TFile::~TFile() { Close(); }

// The old descriptor is closed before the new one is taken, and Release leaves the other object
// empty, so one object owns the descriptor. Without the self test, a self-move would close the
// file.
TFile& TFile::operator=(TFile&& other) noexcept {
  if (this != &other) {
    Close();
    context_ = std::move(other.context_);
    fd_ = other.Release();
  }
  return *this;
}

namespace {
int OpenFlags(unsigned flags) {
  int f = O_CLOEXEC;
  const unsigned rw = flags & kFileReadWrite;
  // Both bits must be compared together, as O_RDWR is not the combination of the other two; with
  // neither bit the file opens read-only.
  f |= rw == kFileReadWrite ? O_RDWR : rw == kFileWrite ? O_WRONLY : O_RDONLY;
  if (flags & kFileCreate) f |= O_CREAT;
  if (flags & kFileExclusive) f |= O_EXCL;
  if (flags & kFileTruncate) f |= O_TRUNC;
  if (flags & kFileNoFollow) f |= O_NOFOLLOW;
  if (flags & kFileNonBlock) f |= O_NONBLOCK;
  return f;
}
}  // namespace

TFile TFile::Open(const std::string& path, unsigned flags, unsigned mode, const std::string& context) {
  TFile f = TryOpen(path, flags, mode);
  if (!f.Valid()) EOSError::RaiseLast(context);
  return f;
}

TFile TFile::TryOpen(const std::string& path, unsigned flags, unsigned mode) {
  return TryOpenRaw(path, OpenFlags(flags), mode);
}

TFile TFile::TryOpenRaw(const std::string& path, int flags, unsigned mode) {
  TFile f(NoEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)); }));
  // Copying the path may allocate and change errno, which Open and other callers read after a
  // failure.
  const int e = errno;
  f.context_ = path;
  errno = e;
  return f;
}

TFile TFile::OpenFolder(const std::string& path) { return TryOpenRaw(path, O_RDONLY | O_DIRECTORY, 0); }

int TFile::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void TFile::Close() {
  // close is not retried: the descriptor is gone even when it reports EINTR.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Reports errors that surface only at close. The object forgets the descriptor even on failure,
// and an object without one counts as success.
bool TFile::CloseChecked() {
  if (fd_ < 0) return true;
  return ::close(Release()) == 0;
}

// Leaves the file position alone. In a 100-byte file, 64 bytes asked for at offset 80 return 20.
int64_t TFile::ReadAt(void* buffer, int64_t count, int64_t offset) const {
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = NoEintr([&] { return ::pread(fd_, p + done, static_cast<size_t>(count - done), offset + done); });
    if (n < 0) EOSError::RaiseLast(context_);
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t TFile::Read(void* buffer, int64_t count) const {
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = NoEintr([&] { return ::read(fd_, p + done, static_cast<size_t>(count - done)); });
    if (n < 0) EOSError::RaiseLast(context_);
    if (n == 0) break;
    done += n;
  }
  return done;
}

void TFile::WriteAt(const void* buffer, int64_t count, int64_t offset) const {
  const TFileSlice slice{buffer, static_cast<size_t>(count)};
  WriteAt(&slice, 1, offset);
}

void TFile::Write(const void* buffer, int64_t count) const {
  const auto* p = static_cast<const uint8_t*>(buffer);
  FailInjectedWrite(fd_, context_);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = NoEintr([&] { return ::write(fd_, p + done, static_cast<size_t>(count - done)); });
    if (n < 0) EOSError::RaiseLast(context_);
    // A write that makes no progress without an error would loop forever, so it becomes EIO.
    if (n == 0) throw EOSError(EIO, context_);
    done += n;
  }
}

void TFile::WriteAt(const TFileSlice* slices, int count, int64_t offset) const {
  FailInjectedWrite(fd_, context_);
  std::vector<iovec> iov;
  iov.reserve(static_cast<size_t>(count));
  // Empty slices are dropped: a call with nothing but empty ones would return 0 and be taken for
  // an I/O error.
  for (int i = 0; i < count; ++i)
    if (slices[i].Size > 0) iov.push_back({const_cast<void*>(slices[i].Data), slices[i].Size});
  size_t first = 0;
  while (first < iov.size()) {
    // One pwritev call accepts at most IOV_MAX entries; the rest go in later rounds.
    const int n = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    const ssize_t w = NoEintr([&] { return ::pwritev(fd_, iov.data() + first, n, offset); });
    if (w < 0) EOSError::RaiseLast(context_);
    if (w == 0) throw EOSError(EIO, context_);
    // A short write (a full disk, a file size limit) goes on where it stopped; the
    // next call reports the reason.
    offset += w;
    // Skips the finished slices and trims the one cut short. With slices of 10 and 20 bytes and 15
    // written, the first is passed over and the second starts 5 bytes in with 15 left.
    size_t left = static_cast<size_t>(w);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

int64_t TFile::Seek(int64_t offset, int whence) const {
  const off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) EOSError::RaiseLast(context_);
  return r;
}

int64_t TFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) EOSError::RaiseLast(context_);
  return st.st_size;
}

namespace {
TFileInfo InfoOf(const struct stat& st) {
  // Joins seconds and nanoseconds into one number: 2 s and 5 ns give 2000000005.
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return TFileInfo{true,
                   static_cast<uint64_t>(st.st_dev),
                   static_cast<uint64_t>(st.st_ino),
                   st.st_size,
                   ns(st.st_mtim),
                   ns(st.st_ctim),
                   st.st_mode & 07777u,
                   S_ISREG(st.st_mode)};
}
}  // namespace

TFileInfo TFile::Info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) EOSError::RaiseLast(context_);
  return InfoOf(st);
}

// Leaves info untouched on failure, whereas StatFile resets it.
bool TFile::TryInfo(TFileInfo& info) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  info = InfoOf(st);
  return true;
}

bool TFile::SetMode(unsigned mode) const { return ::fchmod(fd_, static_cast<mode_t>(mode)) == 0; }

// Starts at the current position, not at the beginning of the file.
std::string TFile::ReadAll() const {
  std::string content;
  char buf[8192];
  for (;;) {
    const int64_t n = Read(buf, sizeof buf);
    content.append(buf, static_cast<size_t>(n));
    // Read comes back short only at the end of the file. A file of exactly 8192 bytes takes a
    // second round that reads 0.
    if (n < static_cast<int64_t>(sizeof buf)) return content;
  }
}

bool StatFile(const std::string& path, TFileInfo& info) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    info = TFileInfo{};
    return false;
  }
  info = InfoOf(st);
  return true;
}

void TFile::Truncate(int64_t size) const {
  if (NoEintr([&] { return ::ftruncate(fd_, size); }) != 0) EOSError::RaiseLast(context_);
}

// fdatasync may leave out metadata, such as times, that is not needed to read the data back; Sync
// flushes that too.
void TFile::SyncData() const {
  if (NoEintr([&] { return ::fdatasync(fd_); }) != 0) EOSError::RaiseLast(context_);
}

void TFile::Sync() const {
  if (NoEintr([&] { return ::fsync(fd_); }) != 0) EOSError::RaiseLast(context_);
}

// The lock belongs to the open file description, so two separate opens conflict even within one
// process. False covers both a lock held elsewhere and a failed call.
bool TFile::TryLock(TFileLockKind kind) const {
  struct flock fl = WholeFile(LockType(kind));
  return NoEintr([&] { return ::fcntl(fd_, F_OFD_SETLK, &fl); }) == 0;
}

void TFile::Lock(TFileLockKind kind) const {
  struct flock fl = WholeFile(LockType(kind));
  if (NoEintr([&] { return ::fcntl(fd_, F_OFD_SETLKW, &fl); }) != 0) EOSError::RaiseLast(context_);
}

void TFile::Unlock() const {
  struct flock fl = WholeFile(F_UNLCK);
  ::fcntl(fd_, F_OFD_SETLK, &fl);
}

bool TFile::IsLockedElsewhere(TFileLockKind kind) const {
  struct flock fl = WholeFile(LockType(kind));
  // The kernel sets l_type to F_UNLCK when the lock could be placed; locks of this same
  // description do not count. A failed query reads as not locked.
  return ::fcntl(fd_, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

void TFile::LockFolder() const {
  // flock works on a descriptor opened read-only, the only way to open a folder; an exclusive
  // fcntl lock needs one open for writing.
  if (NoEintr([&] { return ::flock(fd_, LOCK_EX); }) != 0) EOSError::RaiseLast(context_);
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string FolderOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Readers of the name see either the old content or the whole new one. The data is synced before
// the rename, since otherwise a crash could leave the new name on incomplete content.
void SaveFileAtomically(const std::string& fileName, const std::string& content, unsigned mode) {
  // ".<name>.XXXXXX" beside the file.
  const size_t slash = fileName.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  // "/x/a.ini" becomes "/x/.a.ini.XXXXXX"; the same folder keeps the rename within one file
  // system.
  std::string tmp = fileName.substr(0, base) + "." + fileName.substr(base) + ".XXXXXX";
  TFile out(NoEintr([&] { return ::mkostemp(tmp.data(), O_CLOEXEC); }));  // mode 0600
  if (!out.Valid()) EOSError::RaiseLast("Cannot write " + fileName);
  try {
    // fchmod sets the mode exactly, without the umask.
    if (mode != 0600 && ::fchmod(out.Handle(), static_cast<mode_t>(mode)) != 0) EOSError::RaiseLast();
    out.Write(content.data(), static_cast<int64_t>(content.size()));
    out.Sync();
    // Release comes first, so that the handler below cannot close the descriptor a second time.
    if (::close(out.Release()) != 0) EOSError::RaiseLast();
    if (::rename(tmp.c_str(), fileName.c_str()) != 0) EOSError::RaiseLast();
  } catch (const EOSError& e) {
    out.Close();
    ::unlink(tmp.c_str());
    throw EOSError(e.Code(), "Cannot write " + fileName);
  }
  // The rename itself must reach the disk too.
  TFile dir = TFile::OpenFolder(FolderOfPath(fileName));
  // The new file is already in place here, so a failure to sync the folder is not reported.
  if (dir.Valid()) ::fsync(dir.Handle());
}

// access follows symbolic links, so a dangling link counts as missing, as does a path whose
// folders cannot be searched.
bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void RenameFile(const std::string& from, const std::string& to, const std::string& context) {
  if (std::rename(from.c_str(), to.c_str()) != 0) EOSError::RaiseLast(context);
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace vistrel
