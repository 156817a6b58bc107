#include "core/net/QvTCPServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/platform/Clock.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/PlatformLog.h"
#include "core/platform/Socket.h"

namespace vistrel {

namespace {
constexpr int kListenBacklog = 5;
constexpr int kPeerCheckMs = 250;
// While no descriptor is free, the listener leaves its pending peers in the backlog
// and looks again after a pause that doubles up to the limit.
constexpr int kAcceptPauseFirstMs = 50;
constexpr int kAcceptPauseMaxMs = 1000;
constexpr int64_t kAcceptLogIntervalMs = 60000;
}  // namespace

struct TQvServerShared {
  using PeerEvent = TQvTCPServer::PeerEvent;

  std::mutex mutex;
  TQvTCPServer* owner = nullptr;
  PeerEvent onConnect, onExecute, onDisconnect;
  TQvTCPServer::StatusEvent onStatus;

  std::mutex threadsMutex;
  std::vector<std::shared_ptr<TQvPeerThread>> threads;

  std::atomic<int64_t> acceptFailures{0};

  PeerEvent Handler(PeerEvent TQvServerShared::*which) {
    std::lock_guard<std::mutex> g(mutex);
    return this->*which;
  }
  TQvTCPServer::StatusEvent StatusHandler() {
    std::lock_guard<std::mutex> g(mutex);
    return onStatus;
  }
  void Remove(const TQvPeerThread* thread) {
    std::lock_guard<std::mutex> g(threadsMutex);
    threads.erase(std::remove_if(threads.begin(), threads.end(), [&](const auto& t) { return t.get() == thread; }),
                  threads.end());
    // A stop waits for the count to reach zero.
    MessageLoop::WakeWaiters();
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

void TQvTCPServerConnection::Accept(TSocketHandle fd) {
  // A peer that vanishes without a close (power cut, cable, NAT drop) would keep a
  // read, and with it the peer's thread and slot, waiting for ever.
  SockSetKeepAlive(fd, kQvKeepAliveIdleS, kQvKeepAliveIntervalS, kQvKeepAliveProbes);
  AttachSocket(fd);
  TakePeerAddress();
}

// ---- Peer thread ----------------------------------------------------------------------

TQvPeerThread::TQvPeerThread(std::shared_ptr<TQvServerShared> server,
                             std::shared_ptr<TQvTCPServerConnection> connection)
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

// The listening sockets and the listener's wake-up, closed when the last of the
// server and its listener lets go.
struct ListenSockets {
  std::vector<TSocketHandle> fds;
  TSocketWake wake;
  ~ListenSockets() {
    for (TSocketHandle fd : fds) SockClose(fd);
  }
};

class TQvTCPServer::ListenerThread : public TThread {
 public:
  ListenerThread(std::shared_ptr<TQvServerShared> server, std::shared_ptr<ListenSockets> sockets, int acceptWait,
                 const Clock& clock)
      : TThread("QvListener"),
        server_(std::move(server)),
        sockets_(std::move(sockets)),
        acceptWait_(acceptWait),
        clock_(clock) {}

 protected:
  void Execute() override {
    std::vector<TSocketHandle> ready;
    int pauseMs = 0;
    while (!Terminated()) {
      if (pauseMs > 0) {
        // Only a stop ends the pause early.
        SockWaitAnyReadable({}, &sockets_->wake, pauseMs, ready);
        if (Terminated()) break;
      }
      if (SockWaitAnyReadable(sockets_->fds, &sockets_->wake, acceptWait_, ready) != TSockWait::Ready || Terminated()) {
        continue;
      }
      bool exhausted = false;
      for (TSocketHandle fd : ready) exhausted = !AcceptOne(fd) || exhausted;
      if (exhausted) {
        pauseMs = pauseMs == 0 ? kAcceptPauseFirstMs : std::min(pauseMs * 2, kAcceptPauseMaxMs);
      } else {
        if (pauseMs > 0 && reported_ > 0) PlatformLog("Accept: descriptors are available again");
        pauseMs = 0;
        reported_ = 0;
      }
    }
  }
  void WakeUp() override { sockets_->wake.Signal(); }

 private:
  // Errors while accepting one peer stay with that peer. False when no descriptor
  // was left for it (the peer waits in the backlog).
  bool AcceptOne(TSocketHandle listenFd) {
    // The connection first: its abort wake-up needs a descriptor too, and without
    // one the peer had better wait in the backlog than be taken and dropped.
    std::shared_ptr<TQvTCPServerConnection> connection;
    try {
      connection = std::make_shared<TQvTCPServerConnection>(server_);
    } catch (const EOSError& e) {
      NoDescriptors(e.Code());
      return false;
    } catch (const std::exception& e) {
      PlatformLog(std::string("Accept: ") + e.what());
      return false;
    }
    const TAcceptResult accepted = SockAccept(listenFd);
    if (accepted.Status == TAcceptStatus::NoDescriptors) {
      NoDescriptors(accepted.Error);
      return false;
    }
    if (accepted.Status == TAcceptStatus::Failed) {
      PlatformLog(std::string("Accept: ") + ESocketError(WinSockErrorFromErrno(accepted.Error)).what());
    }
    if (accepted.Status != TAcceptStatus::Accepted) return true;
    const TSocketHandle fd = accepted.Handle;
    try {
      // The connection holds its server weakly: a peer left running must not keep it.
      std::weak_ptr<TQvServerShared> weak = server_;
      TQvTCPServerConnection* raw = connection.get();
      connection->SetOnStatus([weak, raw](TQvStatus status, const std::string& text) {
        auto shared = weak.lock();
        if (!shared) return;
        if (auto h = shared->StatusHandler()) h(*raw, status, QvStatusText(status, text));
      });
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
    return true;
  }

  // A listener that cannot accept for lack of descriptors would otherwise be woken
  // again at once by the same pending peer: it pauses instead, and says so once a
  // minute, not once a try.
  void NoDescriptors(int err) {
    ++server_->acceptFailures;
    ++failuresSinceReport_;
    const int64_t now = clock_.NowMs();
    if (reported_ > 0 && now - lastReportMs_ < kAcceptLogIntervalMs) return;
    std::string line = std::string("Accept: ") + ESocketError(WinSockErrorFromErrno(err)).what();
    if (reported_ > 0) line += " (" + std::to_string(failuresSinceReport_) + " times in the last minute)";
    PlatformLog(line);
    ++reported_;
    lastReportMs_ = now;
    failuresSinceReport_ = 0;
  }

  std::shared_ptr<TQvServerShared> server_;
  std::shared_ptr<ListenSockets> sockets_;
  int acceptWait_;
  const Clock& clock_;
  int reported_ = 0;  // reports of the current shortage
  int64_t lastReportMs_ = 0;
  int64_t failuresSinceReport_ = 0;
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

void TQvTCPServer::SetOnStatus(StatusEvent e) {
  onStatus_ = std::move(e);
  if (shared_) {
    std::lock_guard<std::mutex> g(shared_->mutex);
    shared_->onStatus = onStatus_;
  }
}

size_t TQvTCPServer::PeerCount() const { return shared_ ? shared_->Count() : 0; }

int64_t TQvTCPServer::AcceptFailures() const { return shared_ ? shared_->acceptFailures.load() : 0; }

void TQvTCPServer::SetActive(bool active) {
  if (active == active_) return;
  if (!active) {
    Deactivate();
    return;
  }
  if (bindings_.empty()) bindings_.push_back({"", defaultPort_});
  auto sockets = std::make_shared<ListenSockets>();
  for (auto& b : bindings_) {
    const uint32_t address = b.IP.empty() ? IPv4Any() : ResolveHostIPv4(b.IP);
    // Non-blocking: a peer that resets between the readiness and the accept must
    // not leave the listener blocked in accept, deaf to its stop. Accepted sockets
    // do not inherit it.
    const TSocketHandle fd = SockOpenTcp(true);
    sockets->fds.push_back(fd);
    SockSetReuseAddress(fd);
    SockBind(fd, address, b.Port != 0 ? b.Port : defaultPort_);
    SockListen(fd, kListenBacklog);
    if (const uint16_t bound = SockLocalPort(fd)) b.Port = bound;
  }

  auto shared = std::make_shared<TQvServerShared>();
  shared->owner = this;
  shared->onConnect = onConnect_;
  shared->onExecute = onExecute_;
  shared->onDisconnect = onDisconnect_;
  shared->onStatus = onStatus_;
  auto listener = std::make_shared<ListenerThread>(shared, sockets, acceptWait_, *clock_);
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

  // Each peer that ends wakes the wait. Its limit is whole checks of kPeerCheckMs,
  // as before.
  const int limit = std::max(terminateWaitTime_, 0) / kPeerCheckMs * kPeerCheckMs;
  const auto none = [&] { return shared->Count() == 0; };
  if (MessageLoop* loop = MessageLoop::CurrentIfAny()) {
    // A handler may be sending to this thread's windows: serve those sends.
    loop->WaitServingSends(none, limit);
  } else {
    MessageLoop::WaitWithoutLoop(none, limit);
  }
  const size_t left = shared->Count();
  if (left > 0) PlatformLog("TCP server: " + std::to_string(left) + " peer thread(s) did not end; left running");
  std::lock_guard<std::mutex> g(shared->mutex);
  shared->owner = nullptr;
}

}  // namespace vistrel
