#include "core/platform/NamedMutex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/Errors.h"
#include "core/platform/Folders.h"

namespace vistrel {

namespace {

// Names may come from a command line: they name a file in the run folder and nothing else.
bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string LockPath(const std::string& name) { return RunDir() + "/" + name + ".lock"; }

flock WholeFile(short type) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however long
  lock.l_pid = 0;  // must be 0 for open-file-description locks
  return lock;
}

}  // namespace

std::unique_ptr<TNamedMutex> TNamedMutex::Create(const std::string& name, bool& alreadyExists) {
  alreadyExists = false;
  if (!ValidName(name)) throw Exception("Invalid mutex name: " + name);
  const std::string path = LockPath(name);
  // The file stays when the holder ends; only the lock on it counts.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) EOSError::RaiseLast(path);
  flock lock = WholeFile(F_WRLCK);
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    int e = errno;
    close(fd);
    if (e != EAGAIN && e != EACCES) throw EOSError(e, path);
    alreadyExists = true;
    return std::unique_ptr<TNamedMutex>(new TNamedMutex(-1, false));
  }
  return std::unique_ptr<TNamedMutex>(new TNamedMutex(fd, true));
}

bool TNamedMutex::Exists(const std::string& name) {
  if (!ValidName(name)) return false;
  int fd = open(LockPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;  // never created, so never held
  flock lock = WholeFile(F_WRLCK);
  // Asks whether a write lock could be taken; takes nothing.
  bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held;
}

TNamedMutex::~TNamedMutex() { Release(); }

void TNamedMutex::Release() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor of the description drops the lock
  fd_ = -1;
  owned_ = false;
}

}  // namespace vistrel
