#include "core/platform/CopyData.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "core/platform/Clock.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"
#include "core/platform/PlatformLog.h"
#include "core/platform/Thread.h"
#include "core/platform/UniqueFd.h"
#include "core/platform/internal/UnixSeqPacket.h"

namespace vistrel {

namespace {

// More waiting connections than this are closed at once: a peer cannot use up our
// descriptors by connecting without sending.
constexpr size_t kMaxConnections = 32;

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::string CopyDataSocketPath(uint32_t handle) { return RunDir() + "/wnd-" + std::to_string(handle) + ".sock"; }

// ---- Receiver -----------------------------------------------------------------------

struct TCopyDataReceiver::State : TUnixServeState {};

namespace {

struct Connection {
  int fd;
  pid_t pid;
  uid_t uid;
};

class TCopyDataThread : public TThread {
 public:
  explicit TCopyDataThread(std::shared_ptr<TCopyDataReceiver::State> state)
      : TThread("CopyData"), state_(std::move(state)) {}

 protected:
  void Execute() override {
    std::vector<Connection> connections;
    std::vector<uint8_t> buffer(4 + kMaxCopyDataBytes + 1);
    struct CloseAll {
      std::vector<Connection>& c;
      ~CloseAll() {
        for (auto& x : c) close(x.fd);
      }
    } closeAll{connections};
    while (!Terminated()) {
      std::vector<pollfd> fds;
      fds.push_back({state_->wakeFd, POLLIN, 0});
      fds.push_back({state_->listenFd, POLLIN, 0});
      for (auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        EOSError::RaiseLast("poll");
      }
      if (fds[0].revents) break;
      // Connections first: the indexes of fds follow the list as it was polled.
      std::vector<Connection> kept;
      for (size_t i = 0; i < connections.size(); ++i) {
        Connection& c = connections[i];
        if (fds[i + 2].revents == 0 || Serve(c, buffer)) {
          kept.push_back(c);
        } else {
          close(c.fd);
        }
      }
      connections.swap(kept);
      if (fds[1].revents & POLLIN) Accept(connections);
    }
  }

  void WakeUp() override {
    uint64_t one = 1;
    if (write(state_->wakeFd, &one, sizeof one) < 0) {
      // The eventfd counter cannot overflow from stops; nothing else can fail here.
    }
  }

 private:
  void Accept(std::vector<Connection>& connections) {
    const int fd = accept4(state_->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred cred{};
    // Same user only: a process of another user has no business with our windows.
    if (!UnixPeerCredentials(fd, cred) || cred.uid != geteuid() || connections.size() >= kMaxConnections) {
      close(fd);
      return;
    }
    connections.push_back({fd, cred.pid, cred.uid});
  }

  // One datagram of the connection; false when the connection is to be closed.
  bool Serve(const Connection& c, std::vector<uint8_t>& buffer) {
    const ssize_t n = recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    // End of the connection, a datagram without its dwData, or one too long to take.
    if (n < 4 || static_cast<size_t>(n) > 4 + kMaxCopyDataBytes) return false;
    TCopyDataStruct cds;
    cds.dwData = GetLe32(buffer.data());
    cds.cbData = static_cast<uint32_t>(n - 4);
    cds.lpData = buffer.data() + 4;
    cds.senderPid = c.pid;
    cds.senderUid = c.uid;
    const intptr_t result =
        SendMessage(state_->target, WM_COPYDATA, static_cast<uintptr_t>(c.pid), reinterpret_cast<intptr_t>(&cds));
    uint8_t reply[4];
    PutLe32(reply, static_cast<uint32_t>(result));
    return send(c.fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof reply);
  }

  std::shared_ptr<TCopyDataReceiver::State> state_;
};

}  // namespace

TCopyDataReceiver::TCopyDataReceiver(uint32_t handle, HWND target)
    : handle_(handle), path_(CopyDataSocketPath(handle)), state_(std::make_shared<State>()) {
  state_->target = target;
  // The handle is our process id, so a socket left at this path belongs to a process
  // that has ended: it is replaced. The run folder is private, so nobody else put it there.
  state_->Listen(path_, 16);
  thread_ = std::make_shared<TCopyDataThread>(state_);
  thread_->Start();
}

TCopyDataReceiver::~TCopyDataReceiver() {
  unlink(path_.c_str());  // no new sender finds us
  // The thread may be waiting for our thread to handle a message: Stop serves it.
  thread_->Stop();
}

// ---- Sender -------------------------------------------------------------------------

namespace {

// More answers owed than this: the receiver is stuck, the connection is made anew.
constexpr uint32_t kMaxOwedAnswers = 8;

}  // namespace

TCopyDataLink::TCopyDataLink(uint32_t handle) : handle_(handle) {}

TCopyDataLink::~TCopyDataLink() {
  std::lock_guard<std::mutex> lock(mutex_);
  DropLocked();
}

void TCopyDataLink::DropLocked() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  owed_ = 0;
}

bool TCopyDataLink::ConnectLocked(int64_t deadline) {
  if (fd_ >= 0) return true;
  sockaddr_un addr{};
  try {
    addr = UnixAddressOf(CopyDataSocketPath(handle_));
  } catch (const std::exception& e) {
    lastError_ = e.what();
    return false;
  }
  TUniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) {
    lastError_ = "socket: " + ErrnoText(errno);
    return false;
  }
  for (;;) {
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    // A full backlog: the receiver is busy; try again until the time is up.
    if (errno != EAGAIN || (deadline >= 0 && MonotonicMs() >= deadline)) {
      lastError_ = "connect: " + ErrnoText(errno);
      return false;
    }
    poll(nullptr, 0, 5);
  }
  ucred cred{};
  if (!UnixPeerCredentials(fd.Get(), cred) || cred.uid != geteuid()) {
    lastError_ = "the receiver is another user's";
    return false;
  }
  fd_ = fd.Release();
  owed_ = 0;
  return true;
}

bool TCopyDataLink::Connect(int timeoutMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ConnectLocked(timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs);
}

std::string TCopyDataLink::LastError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

bool TCopyDataLink::Send(uint32_t dwData, const void* data, size_t size, int32_t& result, int timeoutMs) {
  result = 0;
  if (size > kMaxCopyDataBytes || (size > 0 && data == nullptr)) return false;
  // A handler served while this thread waits for an answer sends again: the kept
  // connection is in use under it, so that message takes a connection of its own.
  if (sender_.load() == std::this_thread::get_id()) {
    TCopyDataLink own(handle_);
    return own.Send(dwData, data, size, result, timeoutMs);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  sender_ = std::this_thread::get_id();
  struct Clear {
    std::atomic<std::thread::id>& s;
    ~Clear() { s = std::thread::id(); }
  } clear{sender_};
  const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs;
  std::vector<uint8_t> datagram(4 + size);
  PutLe32(datagram.data(), dwData);
  if (size > 0) std::memcpy(datagram.data() + 4, data, size);
  if (owed_ > kMaxOwedAnswers) DropLocked();
  // A connection found broken is made again once: the receiver may have started anew.
  for (int attempt = 0;; ++attempt) {
    const bool fresh = fd_ < 0;
    if (!ConnectLocked(deadline)) return false;
    bool sent = false;
    for (;;) {
      const ssize_t n = send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(datagram.size())) {
        sent = true;
        break;
      }
      if (n >= 0 || (errno != EAGAIN && errno != EINTR)) break;
      if (!UnixWaitFd(fd_, POLLOUT, deadline)) {
        lastError_ = "no room to send within " + std::to_string(timeoutMs) + " ms";
        return false;
      }
    }
    if (!sent) {
      lastError_ = "send: " + ErrnoText(errno);
      DropLocked();
      if (fresh || attempt > 0) return false;
      continue;
    }
    // The answers owed to earlier sends come first on this connection.
    for (;;) {
      if (!UnixWaitFd(fd_, POLLIN, deadline)) {
        ++owed_;
        lastError_ = "no answer within " + std::to_string(timeoutMs) + " ms";
        return false;
      }
      uint8_t reply[8];
      const ssize_t n = recv(fd_, reply, sizeof reply, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n != 4) {
        // The receiver closed the connection (it ended) after taking the message: it is
        // not sent twice.
        lastError_ = n < 0 ? "recv: " + ErrnoText(errno) : "the receiver closed the connection";
        DropLocked();
        return false;
      }
      if (owed_ > 0) {
        --owed_;
        continue;
      }
      result = static_cast<int32_t>(GetLe32(reply));
      lastError_.clear();
      return true;
    }
  }
}

bool SendCopyData(uint32_t handle, uint32_t dwData, const void* data, size_t size, int32_t& result, int timeoutMs) {
  TCopyDataLink link(handle);
  return link.Send(dwData, data, size, result, timeoutMs);
}

// ---- Stale sockets --------------------------------------------------------------------

namespace {

// Whether a connect to the socket finds nobody listening (a receiver that was killed).
bool NobodyListens(const std::string& path) {
  sockaddr_un addr{};
  try {
    addr = UnixAddressOf(path);
  } catch (const std::exception&) {
    return false;
  }
  TUniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return false;
  int r;
  do {
    r = connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  return r != 0 && errno == ECONNREFUSED;
}

}  // namespace

int RemoveStaleCopyDataSockets() {
  const std::string dir = RunDir();
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::pair<std::string, pid_t>> candidates;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    constexpr const char* kPrefix = "wnd-";
    constexpr const char* kSuffix = ".sock";
    if (name.size() <= 9 || name.compare(0, 4, kPrefix) != 0 || name.compare(name.size() - 5, 5, kSuffix) != 0)
      continue;
    const std::string digits = name.substr(4, name.size() - 9);
    if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const unsigned long long pid = std::stoull(digits);
    if (pid == 0 || pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) continue;
    candidates.emplace_back(dir + "/" + name, static_cast<pid_t>(pid));
  }
  closedir(d);
  int removed = 0;
  for (const auto& [path, pid] : candidates) {
    // Both tests: a live process keeps its socket even while it is not listening yet,
    // and a socket that someone serves stays whatever its number.
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (!NobodyListens(path)) continue;
    if (unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace vistrel
