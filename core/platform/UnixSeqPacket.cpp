/*
 * Opens local sequenced-packet sockets and waits on descriptors up to a deadline. A listener is
 * built under a guard that closes the socket if a later step throws; it then passes, with its
 * eventfd, to a serve state whose destructor closes both. The wait takes one of two routes,
 * depending on whether the calling thread has a message loop.
 */
#include "core/platform/internal/UnixSeqPacket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/platform/Clock.h"
#include "core/platform/Errors.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/UniqueFd.h"

namespace vistrel {

sockaddr_un UnixAddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path the longest path is 107
  // bytes.
  if (path.size() >= sizeof addr.sun_path) throw EOSError(ENAMETOOLONG, path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

TUnixListener UnixListen(const std::string& path, int backlog) {
  const sockaddr_un addr = UnixAddressOf(path);
  TUniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) EOSError::RaiseLast("socket");
  // bind fails with EADDRINUSE while the name exists. A missing file is no error here, so the
  // result is ignored.
  unlink(path.c_str());
  if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) EOSError::RaiseLast(path);
  chmod(path.c_str(), 0600);
  if (listen(fd.Get(), backlog) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int e = errno;
    unlink(path.c_str());
    throw EOSError(e, path);
  }
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    const int e = errno;
    unlink(path.c_str());
    throw EOSError(e, "eventfd");
  }
  return {fd.Release(), wakeFd};
}

bool UnixPeerCredentials(int fd, ucred& cred) {
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
}

bool UnixWaitFd(int fd, short events, int64_t deadline) {
  auto ready = [&] {
    pollfd p{fd, events, 0};
    // POLLERR and POLLHUP also count as ready, so true does not promise that the next read or
    // write succeeds.
    return poll(&p, 1, 0) == 1;
  };
  if (MessageLoop* loop = MessageLoop::CurrentIfAny()) {
    const int timeout = deadline < 0 ? INFINITE : static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMs()));
    return loop->WaitServingSends(ready, timeout, WatchFd{fd, events}) == WAIT_OBJECT_0;
  }
  for (;;) {
    int ms = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - MonotonicMs();
      if (left < 0) return false;
      ms = static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
    }
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, ms);
    if (r == 1) return true;
    if (r == 0) return false;
    // After a signal the time left is computed anew: with 1000 ms allowed and 400 gone, 600
    // remain.
    if (errno != EINTR) return false;
  }
}

TUnixServeState::~TUnixServeState() {
  if (listenFd >= 0) close(listenFd);
  if (wakeFd >= 0) close(wakeFd);
}

void TUnixServeState::Listen(const std::string& path, int backlog) {
  const TUnixListener listener = UnixListen(path, backlog);
  listenFd = listener.listenFd;
  wakeFd = listener.wakeFd;
}

}  // namespace vistrel
