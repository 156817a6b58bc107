/*
 * Wraps IPv4 TCP sockets, host lookup and waits built on poll. Addresses travel in network byte
 * order, ports in host order. Opening, binding, listening and connecting raise ESocketError, while
 * accept, receive and send hand the error number back to the caller. A server opens, binds,
 * listens, then waits and accepts; a client opens and connects. A wait can take a TSocketWake, an
 * event counter with which another thread ends it early and which stays signalled until Reset.
 */
#include "core/platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/platform/Clock.h"
#include "core/platform/Errors.h"

namespace vistrel {

namespace {

// The one place where a call interrupted by a signal is repeated.
template <class Call>
auto RetryOnEintr(Call call) {
  for (;;) {
    auto r = call();
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The address is in network order already; the port alone needs converting.
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

// poll on fds for up to timeoutMs (negative: no limit); EINTR waits on for the time
// that is left. Returns poll's count (0: time-out).
int PollFor(pollfd* fds, nfds_t count, int timeoutMs) {
  // Fixed once, so interruptions do not stretch the wait: 500 ms interrupted after 200 goes on for
  // 300.
  const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs;
  for (;;) {
    const int wait = deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>(deadline - MonotonicMs(), 0));
    const int r = ::poll(fds, count, wait);
    if (r >= 0) return r;
    if (errno != EINTR) ESocketError::RaiseFromErrno(errno);
  }
}

}  // namespace

// ---- Addresses ---------------------------------------------------------------------------

bool ParseIPv4(const std::string& text, uint32_t& addressNetworkOrder) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  addressNetworkOrder = a.s_addr;
  return true;
}

std::string FormatIPv4(uint32_t addressNetworkOrder) {
  in_addr a{};
  a.s_addr = addressNetworkOrder;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

uint32_t ResolveIPv4(const std::string& host) {
  uint32_t address = 0;
  if (ParseIPv4(host, address)) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // An empty host skips the resolver and fails with this code.
  int rc = EAI_NONAME;
  if (!host.empty()) {
    do {
      rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    } while (rc == EAI_SYSTEM && errno == EINTR);
  }
  if (rc != 0 || !list) {
    if (list) ::freeaddrinfo(list);
    // Every lookup failure carries the same error number; the text alone tells the resolver's
    // reason.
    throw ESocketError(WSAHOST_NOT_FOUND, rc != 0 ? ::gai_strerror(rc) : "Host not found");
  }
  // The hints ask for AF_INET, which makes this cast valid. The first address of the list is taken
  // and the others are not tried.
  address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(list);
  return address;
}

uint32_t IPv4Any() { return htonl(INADDR_ANY); }
uint32_t IPv4Loopback() { return htonl(INADDR_LOOPBACK); }

// ---- Sockets ---------------------------------------------------------------------------

TSocketHandle SockOpenTcp(bool nonBlocking) {
  // Close-on-exec is set in the same call, so a process started by another thread at this moment
  // cannot inherit the socket.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) ESocketError::RaiseFromErrno(errno);
  return fd;
}

void SockClose(TSocketHandle s) {
  // Not repeated on EINTR: Linux has released the descriptor already.
  if (s >= 0) ::close(s);
}

void SockShutdown(TSocketHandle s) {
  // Wakes a thread blocked on the socket but keeps the descriptor, so its number cannot be reused
  // while that thread still holds it.
  if (s >= 0) ::shutdown(s, SHUT_RDWR);
}

void SockSetReuseAddress(TSocketHandle s) {
  // Has to be set before SockBind to have an effect there.
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void SockSetNoDelay(TSocketHandle s, bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

void SockSetSendTimeout(TSocketHandle s, int ms) {
  timeval limit{};
  // 1500 ms becomes 1 s and 500000 us. Zero means no limit.
  limit.tv_sec = ms / 1000;
  limit.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void SockSetKeepAlive(TSocketHandle s, int idleSeconds, int intervalSeconds, int probes) {
  // A silent peer is given up after about idle + interval * probes seconds: 60, 10 and 3 make 90.
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void SockBind(TSocketHandle s, uint32_t address, uint16_t port) {
  const sockaddr_in a = MakeAddress(address, port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ESocketError::RaiseFromErrno(errno);
}

void SockListen(TSocketHandle s, int backlog) {
  if (::listen(s, backlog) != 0) ESocketError::RaiseFromErrno(errno);
}

// Tells which port the system chose after a bind to port 0. Returns 0 on failure.
uint16_t SockLocalPort(TSocketHandle s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
  return ntohs(a.sin_port);
}

bool SockPeerAddress(TSocketHandle s, std::string& ip, uint16_t& port) {
  // Large enough for either address family. On failure ip and port keep their old values.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

// The time-out needs a non-blocking socket: on a blocking one connect itself does the waiting.
// After a time-out the attempt may still be under way, so the caller should close the socket
// rather than use it again.
void SockConnect(TSocketHandle s, uint32_t address, uint16_t port, int timeoutMs) {
  const sockaddr_in peer = MakeAddress(address, port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    // An interrupted connect goes on in the background, as one in progress does.
    if (errno != EINPROGRESS && errno != EINTR) ESocketError::RaiseFromErrno(errno);
    pollfd p{s, POLLOUT, 0};
    if (PollFor(&p, 1, timeoutMs) == 0) throw ESocketError(WSAETIMEDOUT, "Connection timed out");
    // Writable means that the attempt has finished, not that it succeeded; SO_ERROR holds the
    // outcome.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) ESocketError::RaiseFromErrno(err);
  }
  // A connected socket is left in blocking mode, however it was opened. SendErrno relies on the
  // mode to recognise a send time-out.
  const int flags = ::fcntl(s, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
}

namespace {
std::atomic<bool> acceptShortage{false};
}  // namespace

void SetAcceptShortageForTests(bool on) { acceptShortage = on; }

TAcceptResult SockAccept(TSocketHandle listener) {
  TAcceptResult r;
  // Simulates a process out of descriptors; the listener is not touched, so waiting connections
  // stay queued.
  if (acceptShortage) {
    r.Status = TAcceptStatus::NoDescriptors;
    r.Error = EMFILE;
    return r;
  }
  // On Linux the new socket does not inherit O_NONBLOCK from the listener, so it starts out
  // blocking.
  const int fd = RetryOnEintr([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
  if (fd >= 0) {
    r.Status = TAcceptStatus::Accepted;
    r.Handle = fd;
    return r;
  }
  const int e = errno;
  r.Error = e;
  switch (e) {
    // The queue is empty or a connection died before it was taken. The listener still works, so
    // the caller can simply wait again.
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
      r.Status = TAcceptStatus::NothingPending;
      break;
    // The shortage can pass, so it is kept apart from Failed. A connection left in the queue keeps
    // the listener readable, and a caller that retries without a pause would spin.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      r.Status = TAcceptStatus::NoDescriptors;
      break;
    default:
      r.Status = TAcceptStatus::Failed;
      break;
  }
  return r;
}

// Returns 0 when the peer has closed its side. The error is written on failure alone, so test the
// result first.
int64_t SockRecv(TSocketHandle s, void* buffer, int64_t capacity, int& error) {
  const ssize_t n = RetryOnEintr([&] { return ::recv(s, buffer, static_cast<size_t>(capacity), 0); });
  if (n < 0) error = errno;
  return n;
}

namespace {

// A blocking socket reports its send time-out as EAGAIN: it is a time-out (10060).
int SendErrno(TSocketHandle s) {
  // Read before fcntl, which may overwrite it.
  const int e = errno;
  if (e != EAGAIN && e != EWOULDBLOCK) return e;
  const int flags = ::fcntl(s, F_GETFL);
  // On a non-blocking socket EAGAIN keeps its usual meaning, that the send buffer is full.
  return flags >= 0 && (flags & O_NONBLOCK) == 0 ? ETIMEDOUT : e;
}

}  // namespace

// May take fewer bytes than count; the caller sends the rest.
int64_t SockSend(TSocketHandle s, const void* bytes, int64_t count, int& error) {
  // MSG_NOSIGNAL: a peer that went away gives an error here, never SIGPIPE.
  const ssize_t n = RetryOnEintr([&] { return ::send(s, bytes, static_cast<size_t>(count), MSG_NOSIGNAL); });
  if (n < 0) error = SendErrno(s);
  return n;
}

int64_t SockSendv(TSocketHandle s, const TByteSlice* slices, int count, int& error) {
  iovec parts[16];
  // Slices past the sixteenth are left out: of 20, the first 16 are offered. The caller must go on
  // from the returned byte count, which may also end inside a slice.
  const int n = std::min(count, 16);
  for (int i = 0; i < n; ++i) parts[i] = {const_cast<void*>(slices[i].Data), slices[i].Size};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(n);
  const ssize_t sent = RetryOnEintr([&] { return ::sendmsg(s, &message, MSG_NOSIGNAL); });
  if (sent < 0) error = SendErrno(s);
  return sent;
}

// ---- Wake ----------------------------------------------------------------------------------

TSocketWake::TSocketWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) EOSError::RaiseLast("eventfd");
}

TSocketWake::~TSocketWake() { ::close(fd_); }

// The counter keeps the signal, so one given before the wait begins is not lost. Several signals
// before a Reset merge into one wake.
void TSocketWake::Signal() {
  const uint64_t one = 1;
  // Only a counter at its limit refuses, and that one wakes waits as well.
  [[maybe_unused]] const ssize_t w = RetryOnEintr([&] { return ::write(fd_, &one, sizeof one); });
}

void TSocketWake::Reset() {
  uint64_t drained;
  // One read takes the counter to zero and the next fails with EAGAIN, which ends the loop. This
  // needs EFD_NONBLOCK; a blocking descriptor would hang here.
  while (RetryOnEintr([&] { return ::read(fd_, &drained, sizeof drained); }) > 0) {
  }
}

// ---- Waits -----------------------------------------------------------------------------

TSockWait SockWaitReadable(TSocketHandle s, const TSocketWake* wake, int timeoutMs) {
  pollfd fds[2] = {{s, POLLIN, 0}, {wake ? wake->WaitHandle() : -1, POLLIN, 0}};
  if (PollFor(fds, wake ? 2 : 1, timeoutMs) == 0) return TSockWait::TimedOut;
  // Hang-ups and errors count as ready, so that the next receive reports them. The socket goes
  // before the wake: if both fired the result is Ready, and the wake, not being reset here, ends
  // the next wait.
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) return TSockWait::Ready;
  return wake && (fds[1].revents & POLLIN) ? TSockWait::Woken : TSockWait::TimedOut;
}

TSockWait SockWaitAnyReadable(const std::vector<TSocketHandle>& sockets, const TSocketWake* wake, int timeoutMs,
                              std::vector<TSocketHandle>& ready) {
  ready.clear();
  // One socket with a wake fits on the stack; larger sets use the vector.
  pollfd one[2];
  std::vector<pollfd> many;
  pollfd* fds = one;
  const size_t count = sockets.size() + (wake ? 1 : 0);
  if (count > 2) {
    many.resize(count);
    fds = many.data();
  }
  for (size_t i = 0; i < sockets.size(); ++i) fds[i] = {sockets[i], POLLIN, 0};
  // The wake goes last, so that entry i of fds belongs to sockets[i].
  if (wake) fds[sockets.size()] = {wake->WaitHandle(), POLLIN, 0};
  if (PollFor(fds, count, timeoutMs) == 0) return TSockWait::TimedOut;
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ready.push_back(sockets[i]);
  }
  // Sockets outrank the wake here too, and ready lists them in the caller's order.
  if (!ready.empty()) return TSockWait::Ready;
  return wake && (fds[sockets.size()].revents & POLLIN) ? TSockWait::Woken : TSockWait::TimedOut;
}

}  // namespace vistrel
