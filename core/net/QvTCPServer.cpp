#include "core/net/QvTCPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/platform/MessageLoop.h"
#include "core/platform/PlatformLog.h"

namespace vistrel {

namespace {
constexpr int kListenBacklog = 5;
constexpr int kPeerCheckMs = 250;
}  // namespace

struct TQvServerShared {
  using PeerEvent = TQvTCPServer::PeerEvent;

  std::mutex mutex;
  TQvTCPServer* owner = nullptr;
  PeerEvent onConnect, onExecute, onDisconnect;

  std::mutex threadsMutex;
  std::vector<std::shared_ptr<TQvPeerThread>> threads;

  PeerEvent Handler(PeerEvent TQvServerShared::*which) {
    std::lock_guard<std::mutex> g(mutex);
    return this->*which;
  }
  void Remove(const TQvPeerThread* thread) {
    std::lock_guard<std::mutex> g(threadsMutex);
    threads.erase(std::remove_if(threads.begin(), threads.end(), [&](const auto& t) { return t.get() == thread; }),
                  threads.end());
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(threadsMutex);
    return threads.size();
  }
};

// ---- Connection ---------------------------------------------------------------------

TQvTCPServerConnection::TQvTCPServerConnection(std::shared_ptr<TQvServerShared> server) : server_(std::move(server)) {}

TQvTCPServer* TQvTCPServerConnection::GetServer() const {
  std::lock_guard<std::mutex> g(server_->mutex);
  return server_->owner;
}

void TQvTCPServerConnection::Accept(int fd) {
  AttachSocket(fd);
  TakePeerAddress();
}

// ---- Peer thread ----------------------------------------------------------------------

TQvPeerThread::TQvPeerThread(std::shared_ptr<TQvServerShared> server, std::shared_ptr<TQvTCPServerConnection> connection)
    : TThread("QvPeer"), server_(std::move(server)), connection_(std::move(connection)) {}

std::string TQvPeerThread::TerminatingException() const {
  std::lock_guard<std::mutex> g(mutex_);
  return terminatingException_;
}

void TQvPeerThread::SetTerminatingException(const std::string& text) {
  std::lock_guard<std::mutex> g(mutex_);
  terminatingException_ = text;
}

void TQvPeerThread::WakeUp() { connection_->Disconnect(); }

void TQvPeerThread::Execute() {
  bool run = true;
  try {
    if (auto h = server_->Handler(&TQvServerShared::onConnect)) h(*this);
  } catch (const std::exception& e) {
    SetTerminatingException(e.what());
    PlatformLog(std::string("Peer connect: ") + e.what());
    run = false;
  }
  while (run && !Terminated()) {
    try {
      auto h = server_->Handler(&TQvServerShared::onExecute);
      if (!h) throw EIdNoExecuteSpecified();
      h(*this);
    } catch (const ESocketError& e) {
      if (e.ErrorCode() == WSAECONNABORTED || e.ErrorCode() == WSAECONNRESET || connection_->SocketFailed()) {
        // A connection whose socket call failed cannot recover; left open, the
        // loop would call the handler again at once, forever.
        connection_->Disconnect();
      }
    } catch (const EQvClosedSocket&) {
    } catch (const EQvConnClosedGracefully& e) {
      SetTerminatingException(e.what());  // the peer's normal way out
      break;
    } catch (const std::exception& e) {
      SetTerminatingException(e.what());
      PlatformLog(std::string("Peer execute: ") + e.what());
      break;
    }
    if (!connection_->Connected()) break;
  }
  try {
    if (auto h = server_->Handler(&TQvServerShared::onDisconnect)) h(*this);
  } catch (const std::exception& e) {
    PlatformLog(std::string("Peer disconnect: ") + e.what());
  }
  try {
    connection_->Disconnect();
  } catch (const std::exception& e) {
    PlatformLog(std::string("Peer disconnect: ") + e.what());
  }
  server_->Remove(this);
}

// ---- Listener -------------------------------------------------------------------------

// The listening descriptors and the listener's wake-up, closed when the last of the
// server and its listener lets go.
struct ListenSockets {
  std::vector<int> fds;
  int wakeFd = -1;
  ~ListenSockets() {
    for (int fd : fds) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

class TQvTCPServer::ListenerThread : public TThread {
 public:
  ListenerThread(std::shared_ptr<TQvServerShared> server, std::shared_ptr<ListenSockets> sockets, int acceptWait)
      : TThread("QvListener"), server_(std::move(server)), sockets_(std::move(sockets)), acceptWait_(acceptWait) {}

 protected:
  void Execute() override {
    std::vector<pollfd> fds;
    for (int fd : sockets_->fds) fds.push_back({fd, POLLIN, 0});
    fds.push_back({sockets_->wakeFd, POLLIN, 0});
    while (!Terminated()) {
      for (auto& p : fds) p.revents = 0;
      const int r = ::poll(fds.data(), fds.size(), acceptWait_);
      if (r <= 0 || Terminated()) continue;
      for (size_t i = 0; i + 1 < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) AcceptOne(fds[i].fd);
      }
    }
  }
  void WakeUp() override {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(sockets_->wakeFd, &one, sizeof one);
  }

 private:
  // Errors while accepting one peer stay with that peer.
  void AcceptOne(int listenFd) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        PlatformLog(std::string("Accept: ") + ESocketError(WinSockErrorFromErrno(errno)).what());
      }
      return;
    }
    try {
      auto connection = std::make_shared<TQvTCPServerConnection>(server_);
      connection->Accept(fd);
      auto thread = std::make_shared<TQvPeerThread>(server_, connection);
      {
        std::lock_guard<std::mutex> g(server_->threadsMutex);
        server_->threads.push_back(thread);
      }
      try {
        thread->Start();
      } catch (...) {
        server_->Remove(thread.get());
        throw;
      }
    } catch (const std::exception& e) {
      PlatformLog(std::string("Accept: ") + e.what());
    }
  }

  std::shared_ptr<TQvServerShared> server_;
  std::shared_ptr<ListenSockets> sockets_;
  int acceptWait_;
};

// ---- Server ---------------------------------------------------------------------------

TQvTCPServer::TQvTCPServer() = default;

TQvTCPServer::~TQvTCPServer() {
  try {
    SetActive(false);
  } catch (const std::exception& e) {
    PlatformLog(std::string("Server deactivation: ") + e.what());
  }
}

void TQvTCPServer::SetOnConnect(PeerEvent e) {
  onConnect_ = std::move(e);
  if (shared_) {
    std::lock_guard<std::mutex> g(shared_->mutex);
    shared_->onConnect = onConnect_;
  }
}

void TQvTCPServer::SetOnExecute(PeerEvent e) {
  onExecute_ = std::move(e);
  if (shared_) {
    std::lock_guard<std::mutex> g(shared_->mutex);
    shared_->onExecute = onExecute_;
  }
}

void TQvTCPServer::SetOnDisconnect(PeerEvent e) {
  onDisconnect_ = std::move(e);
  if (shared_) {
    std::lock_guard<std::mutex> g(shared_->mutex);
    shared_->onDisconnect = onDisconnect_;
  }
}

size_t TQvTCPServer::PeerCount() const { return shared_ ? shared_->Count() : 0; }

void TQvTCPServer::SetActive(bool active) {
  if (active == active_) return;
  if (!active) {
    Deactivate();
    return;
  }
  if (bindings_.empty()) bindings_.push_back({"", defaultPort_});
  auto sockets = std::make_shared<ListenSockets>();
  for (auto& b : bindings_) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = b.IP.empty() ? htonl(INADDR_ANY) : ResolveHostIPv4(b.IP);
    addr.sin_port = htons(b.Port != 0 ? b.Port : defaultPort_);
    // Non-blocking: a peer that resets between the readiness and the accept must
    // not leave the listener blocked in accept, deaf to its stop. Accepted sockets
    // do not inherit it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) ESocketError::RaiseFromErrno(errno);
    sockets->fds.push_back(fd);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ESocketError::RaiseFromErrno(errno);
    if (::listen(fd, kListenBacklog) != 0) ESocketError::RaiseFromErrno(errno);
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) b.Port = ntohs(addr.sin_port);
  }
  sockets->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sockets->wakeFd < 0) EOSError::RaiseLast("eventfd");

  auto shared = std::make_shared<TQvServerShared>();
  shared->owner = this;
  shared->onConnect = onConnect_;
  shared->onExecute = onExecute_;
  shared->onDisconnect = onDisconnect_;
  auto listener = std::make_shared<ListenerThread>(shared, sockets, acceptWait_);
  listener->Start();
  shared_ = std::move(shared);
  listener_ = std::move(listener);
  active_ = true;
}

void TQvTCPServer::Deactivate() {
  active_ = false;
  if (listener_) {
    listener_->Stop();
    listener_.reset();  // with it go the listening sockets
  }
  auto shared = std::move(shared_);
  if (!shared) return;
  std::vector<std::shared_ptr<TQvPeerThread>> running;
  {
    std::lock_guard<std::mutex> g(shared->threadsMutex);
    running = shared->threads;
  }
  for (auto& t : running) t->Terminate();  // closes the peer's socket
  running.clear();

  const int checks = std::max(terminateWaitTime_, 0) / kPeerCheckMs;
  MessageLoop* loop = MessageLoop::CurrentIfAny();
  for (int i = 0; i < checks && shared->Count() > 0; ++i) {
    // A handler may be sending to this thread's windows: serve those sends.
    if (loop) {
      loop->WaitServingSends([&] { return shared->Count() == 0; }, kPeerCheckMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPeerCheckMs));
    }
  }
  const size_t left = shared->Count();
  if (left > 0) PlatformLog("TCP server: " + std::to_string(left) + " peer thread(s) did not end; left running");
  std::lock_guard<std::mutex> g(shared->mutex);
  shared->owner = nullptr;
}

}  // namespace vistrel
