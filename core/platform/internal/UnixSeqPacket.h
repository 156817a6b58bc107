#pragma once
// What the local Unix-socket links (copy data, single-instance requests) share: the
// address of a socket path, the peer's credentials, and a bounded wait for readiness
// that serves sends addressed to the waiting thread.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

namespace vistrel {

// Raises EOSError (ENAMETOOLONG) for a path that does not fit.
sockaddr_un UnixAddressOf(const std::string& path);
// A listening SOCK_SEQPACKET socket at `path` (mode 0600), replacing a socket left
// there (callers own the path: a private run folder and a name only they serve), and
// an eventfd that wakes its serving thread. Raises EOSError; nothing is left behind.
struct TUnixListener {
  int listenFd = -1;
  int wakeFd = -1;
};
TUnixListener UnixListen(const std::string& path, int backlog);
// What a listener's serving thread shares with its owner: the listening socket, its
// wake-up and the message target that handles what arrives; both descriptors are
// closed with the last holder.
struct TUnixServeState {
  int listenFd = -1;
  int wakeFd = -1;
  uint32_t target = 0;  // HWND
  TUnixServeState() = default;
  TUnixServeState(const TUnixServeState&) = delete;
  TUnixServeState& operator=(const TUnixServeState&) = delete;
  ~TUnixServeState();
  // Takes over the descriptors of UnixListen(path, backlog).
  void Listen(const std::string& path, int backlog);
};
// The peer's process and user as the kernel saw them at connect (SO_PEERCRED).
bool UnixPeerCredentials(int fd, ucred& cred);
// Waits for `events` on fd up to the monotonic deadline (-1: none). With a message
// loop on the calling thread, sends addressed to it are served meanwhile, so two
// processes that ask each other at once cannot deadlock.
bool UnixWaitFd(int fd, short events, int64_t deadline);

}  // namespace vistrel
