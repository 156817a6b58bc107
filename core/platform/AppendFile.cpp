/*
 * Opens, writes and closes within one call, and holds back a write error until the descriptor is
 * closed before raising it with the path.
 */
#include "core/platform/AppendFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/Errors.h"

namespace vistrel {

void AppendToFile(const std::string& path, const std::string& bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) EOSError::RaiseLast(path);
  const char* data = bytes.data();
  size_t left = bytes.size();
  int error = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // Without this a write that takes nothing would repeat for ever, so it counts as a full disk.
    if (n == 0) {
      error = ENOSPC;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) throw EOSError(error, path);
}

}  // namespace vistrel
