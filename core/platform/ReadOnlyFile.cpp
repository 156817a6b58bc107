/*
 * Opens a regular file and serves it as a read-only stream over one descriptor, owned from
 * construction to destruction. The type is checked on the open descriptor and not on the name, so
 * the file cannot be exchanged between check and use. Read and Write report trouble through their
 * count, while the other operations raise.
 */
#include "core/platform/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/Errors.h"

namespace vistrel {

TNoFollowReadStream::TNoFollowReadStream(const std::string& fileName) : name_(fileName) {
  fd_ = ::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // Saved at once, because later calls may overwrite errno.
  int e = errno;
  if (fd_ >= 0) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      e = errno;
    } else if (!S_ISREG(st.st_mode)) {
      e = EINVAL;
    } else {
      // Regular files ignore O_NONBLOCK; it only kept a FIFO from blocking the open.
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
      return;
    }
    ::close(fd_);
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here.
    fd_ = -1;
  }
  throw EOSError(e, "Cannot open file \"" + fileName + "\"");
}

TNoFollowReadStream::~TNoFollowReadStream() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t TNoFollowReadStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < count) {
    const ssize_t n = ::read(fd_, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, so a short count does not tell which it was.
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TNoFollowReadStream::Write(const void*, int64_t) { return 0; }

int64_t TNoFollowReadStream::Seek(int64_t offset, SeekOrigin origin) {
  const int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) EOSError::RaiseLast("Seek \"" + name_ + "\"");
  return r;
}

int64_t TNoFollowReadStream::GetSize() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) EOSError::RaiseLast("Size of \"" + name_ + "\"");
  return st.st_size;
}

void TNoFollowReadStream::SetSize(int64_t) { throw EOSError(EBADF, "File \"" + name_ + "\" is read-only"); }

}  // namespace vistrel
