/*
 * Gives network tests something to talk to on loopback. ScriptedPeer accepts connections one after
 * another on its own thread and passes each as a PeerSocket to the test's script, whose reads run
 * against a deadline for the whole call. DanteProxy runs a real SOCKS server as a child process,
 * and ListeningSocket is a bare listener whose accepted descriptors go to the caller. The free
 * functions set or query single properties of sockets, ports and files.
 */
#include "testsupport/ScriptedPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "core/platform/Clock.h"

// Declared outside the namespace, since inside it the name would mean a different variable from
// the C library's.
extern char** environ;

namespace vistrel::testing {

namespace {
// Waits for readability up to the deadline; true when readable.
bool WaitReadableUntil(int fd, int64_t deadline) {
  for (;;) {
    // Worked out again on each turn, so that interrupting signals do not lengthen the wait. With
    // no time left the answer is false without a poll, so a timeout of 0 fails even when data is
    // waiting.
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}
}  // namespace

PeerSocket::~PeerSocket() { Close(); }

void PeerSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void PeerSocket::Reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of 0 makes close drop unsent data and send a reset instead
  // of the normal end of stream.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool PeerSocket::WaitReadable(int timeoutMs) { return fd_ >= 0 && WaitReadableUntil(fd_, MonotonicMs() + timeoutMs); }

ssize_t PeerSocket::Receive(char* buf, size_t size) {
  const ssize_t r = recv(fd_, buf, size, 0);
  // Set for an orderly end (0) as well as for an error (negative).
  if (r <= 0) closed_ = true;
  return r;
}

std::string PeerSocket::Read(size_t n, int timeoutMs) {
  std::string out;
  const int64_t deadline = MonotonicMs() + timeoutMs;
  while (out.size() < n && fd_ >= 0) {
    if (!WaitReadableUntil(fd_, deadline)) break;
    char buf[4096];
    // Asks for no more than is missing, so that later bytes stay in the socket for the next read:
    // for n = 5000, at most 4096 and then the remaining 904. A timeout or a close returns what has
    // come so far.
    const ssize_t r = Receive(buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string PeerSocket::ReadUntilZero(int timeoutMs) {
  std::string out;
  const int64_t deadline = MonotonicMs() + timeoutMs;
  while (fd_ >= 0) {
    if (!WaitReadableUntil(fd_, deadline)) break;
    char c;
    // One byte at a time, so nothing after the zero is consumed. The zero is part of the result; a
    // result without it means a timeout or a close.
    if (Receive(&c, 1) != 1) break;
    out += c;
    if (c == '\0') break;
  }
  return out;
}

// Returns the same way at the peer's close and at the deadline; only a close or an error sets
// closed_.
std::string PeerSocket::ReadAll(int timeoutMs) {
  std::string out;
  const int64_t deadline = MonotonicMs() + timeoutMs;
  while (fd_ >= 0) {
    if (!WaitReadableUntil(fd_, deadline)) break;
    char buf[65536];
    const ssize_t r = Receive(buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

void PeerSocket::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size() && fd_ >= 0) {
    // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would end the
    // test program. The caller is not told of the failure.
    const ssize_t r = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return;
    done += static_cast<size_t>(r);
  }
}

// Reads and discards what still arrives, because the end of the stream shows only after the data
// before it. An error such as a reset counts as closed too.
bool PeerSocket::WaitClosed(int timeoutMs) {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  while (fd_ >= 0) {
    if (!WaitReadableUntil(fd_, deadline)) return false;
    char buf[4096];
    if (Receive(buf, sizeof buf) <= 0) return true;
  }
  return true;
}

ScriptedPeer::ScriptedPeer(Script script, int connections) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 8) != 0) {
    throw std::runtime_error("scripted peer: cannot listen");
  }
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, script = std::move(script), connections] {
    for (int i = 0; i < connections && !stop_; ++i) {
      const int64_t deadline = MonotonicMs() + 20000;
      bool ready = false;
      while (!stop_ && !ready && MonotonicMs() < deadline)
        ready = WaitReadableUntil(listenFd_, std::min(deadline, MonotonicMs() + 100));
      if (!ready) break;
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      // Lives for one turn of the loop, so the connection is closed when the script returns or
      // throws, before the next one is accepted.
      PeerSocket peer(fd);
      try {
        script(peer);
      } catch (...) {
      }
    }
    // Also reached when no client came in time or the script threw, so WaitDone returning true
    // does not prove that the script ran to its end.
    done_ = true;
  });
}

ScriptedPeer::~ScriptedPeer() {
  // Stops only the waiting for clients. A script that is running is joined to its end, so its own
  // waits must be bounded.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
}

bool ScriptedPeer::WaitDone(int timeoutMs) {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  while (!done_ && MonotonicMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done_;
}

std::string ScriptedPeer::Note() const {
  std::lock_guard<std::mutex> g(noteMutex_);
  return note_;
}

void ScriptedPeer::SetNote(const std::string& s) {
  std::lock_guard<std::mutex> g(noteMutex_);
  note_ = s;
}

// Each try is a real connection, closed at once, which the server sees as a client that sends
// nothing. Tried on a ScriptedPeer, it would use up one of its connections.
bool WaitForPort(uint16_t port, int timeoutMs) {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  while (MonotonicMs() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Problems are reported through error_ and not thrown. installed_ tells a machine without danted
// from one where the start failed.
DanteProxy::DanteProxy() {
  const char* candidates[] = {"/usr/sbin/danted", "/usr/local/sbin/danted"};
  std::string exe;
  for (const char* c : candidates) {
    if (access(c, X_OK) == 0) exe = c;
  }
  if (exe.empty()) {
    error_ = "danted is not installed (Debian package dante-server)";
    return;
  }
  installed_ = true;
  port_ = FreeTcpPort();
  const std::string conf = dir_.File("danted.conf");
  std::ofstream out(conf);
  out << "logoutput: " << dir_.File("danted.log") << "\n"
      << "internal: 127.0.0.1 port = " << port_ << "\n"
      << "external: 127.0.0.1\n"
      << "clientmethod: none\n"
      << "socksmethod: none\n";
  if (geteuid() == 0) out << "user.privileged: root\nuser.unprivileged: nobody\n";
  // One keyword a line inside a rule: dante reads "log:" after another keyword on the
  // same line as a syntax error. Any destination: SOCKS 4A and 5 name the host as
  // text, which an address rule does not match (the external side is loopback anyway).
  // Connects are logged, so a test can see that the proxy carried its session.
  out << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect\n}\n"
      << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n  log: connect\n}\n"
      << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
  // Closed before the start, so that the buffered text is in the file when danted reads it.
  out.close();
  const std::string pidFile = dir_.File("danted.pid");
  std::vector<std::string> args = {exe, "-f", conf, "-p", pidFile, "-N", "1"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change until the process has been
  // started.
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    error_ = "cannot start danted";
    return;
  }
  pid_ = pid;
  bool listening = false;
  // Up to 500 tries of about 20 ms, some 10 seconds in all. Checking for an ended child first
  // avoids waiting all that time for a port that will not open.
  for (int i = 0; i < 500 && !listening; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The process has been collected, so its number may be given to another one; -1 keeps the
      // destructor from signalling it.
      pid_ = -1;
      error_ = "danted ended at once: " + Log();
      return;
    }
    listening = WaitForPort(port_, 20);
  }
  if (!listening) {
    error_ = "danted did not start listening: " + Log();
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

DanteProxy::~DanteProxy() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // danted ends its helper processes when the main one ends; wait a bounded time.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached after about 2 seconds (200 times 10 ms). The blocking waitpid then collects the
    // child, so that no zombie remains.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string DanteProxy::Log() const { return ReadFileBytes(dir_.File("danted.log")); }

ListeningSocket::ListeningSocket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Lets the bind succeed on a port that still has old connections in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    // A failure leaves fd_ and port_ as they were and throws nothing; Accept then returns -1 if
    // fd_ is negative.
    return;
  }
  fd_ = fd;
  port_ = ntohs(a.sin_port);
}

ListeningSocket::~ListeningSocket() {
  if (fd_ >= 0) close(fd_);
}

// The caller owns the returned descriptor; the destructor closes only the listening one.
int ListeningSocket::Accept(int timeoutMs) {
  if (fd_ < 0 || !WaitReadable(fd_, timeoutMs)) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool IsCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

void SetResetOnClose(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

void SetSendTimeout(int fd, int ms) {
  // 1500 ms become 1 s and 500000 µs. A value of 0 means no limit to the kernel.
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void SetReceiveBufferSize(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

bool WaitReadable(int fd, int timeoutMs) { return WaitReadableUntil(fd, MonotonicMs() + timeoutMs); }

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace vistrel::testing
