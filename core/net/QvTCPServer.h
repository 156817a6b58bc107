#pragma once
// The listening TCP server of the services (remote consoles, event-log server,
// camera server): it listens on its bindings, accepts on a listener thread and runs
// every accepted connection on a peer thread of its own, which calls the owner's
// connect, execute and disconnect handlers.
//
// A peer thread owns, through shared_ptr, its connection and the server state it
// uses (handlers, the list of running peers), so a deactivation or destruction
// that gives up waiting for a stuck handler frees nothing under it. What a handler
// itself captures is its owner's business.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/QvTCPConnection.h"
#include "core/platform/Clock.h"
#include "core/platform/Thread.h"

namespace vistrel {

class TQvTCPServer;
class TQvPeerThread;

class EQvTCPServerError : public Exception {
 public:
  using Exception::Exception;
};

class EIdNoExecuteSpecified : public EQvTCPServerError {
 public:
  EIdNoExecuteSpecified() : EQvTCPServerError("No execute handler found.") {}
};

// A listening address; an empty IP means all addresses, port 0 the server's
// DefaultPort (after activation it holds the port really bound).
struct TQvSocketBinding {
  std::string IP;
  uint16_t Port = 0;
};

// Every accepted connection gets TCP keep-alive: a peer gone without a close is
// found within about two minutes of silence.
constexpr int kQvKeepAliveIdleS = 60;
constexpr int kQvKeepAliveIntervalS = 10;
constexpr int kQvKeepAliveProbes = 6;

// Shared state of one activation; peer threads keep it alive.
struct TQvServerShared;

// The connection of one accepted peer.
class TQvTCPServerConnection : public TQvTCPConnection {
 public:
  explicit TQvTCPServerConnection(std::shared_ptr<TQvServerShared> server);
  // The server that accepted it, or null once that server is gone.
  TQvTCPServer* GetServer() const;
  // Takes over an accepted socket.
  void Accept(TSocketHandle fd);

 private:
  std::shared_ptr<TQvServerShared> server_;
};

class TQvPeerThread : public TThread {
 public:
  TQvPeerThread(std::shared_ptr<TQvServerShared> server, std::shared_ptr<TQvTCPServerConnection> connection);
  TQvTCPServerConnection& Connection() const { return *connection_; }
  std::shared_ptr<TQvTCPServerConnection> ConnectionPtr() const { return connection_; }
  // The message of the error that ended the execute loop, if one did.
  std::string TerminatingException() const;

 protected:
  void Execute() override;
  // A stop request closes the socket, which wakes a handler blocked in a read.
  void WakeUp() override;

 private:
  void SetTerminatingException(const std::string& text);

  std::shared_ptr<TQvServerShared> server_;
  std::shared_ptr<TQvTCPServerConnection> connection_;
  mutable std::mutex mutex_;
  std::string terminatingException_;
};

class TQvTCPServer {
 public:
  using PeerEvent = std::function<void(TQvPeerThread& thread)>;
  // A status of a peer's connection with its text (QvStatusText), on the thread
  // that caused it.
  using StatusEvent =
      std::function<void(TQvTCPServerConnection& connection, TQvStatus status, const std::string& text)>;

  TQvTCPServer();
  // Deactivates (waiting for the peers as deactivation does).
  virtual ~TQvTCPServer();
  TQvTCPServer(const TQvTCPServer&) = delete;
  TQvTCPServer& operator=(const TQvTCPServer&) = delete;

  bool Active() const { return active_; }
  // Activation listens on every binding (address reuse, backlog 5) and starts the
  // listener; a bind or listen failure raises its socket error and leaves the
  // server inactive. Deactivation stops the listener, closes the listening sockets
  // and every peer's socket, and waits up to TerminateWaitTime for the peers.
  virtual void SetActive(bool active);

  const std::vector<TQvSocketBinding>& Bindings() const { return bindings_; }
  void SetBindings(const std::vector<TQvSocketBinding>& bindings) { bindings_ = bindings; }
  uint16_t DefaultPort() const { return defaultPort_; }
  void SetDefaultPort(uint16_t port) { defaultPort_ = port; }
  int TerminateWaitTime() const { return terminateWaitTime_; }
  void SetTerminateWaitTime(int ms) { terminateWaitTime_ = ms; }
  // How long the listener waits for a connection before it checks for a stop.
  int AcceptWait() const { return acceptWait_; }

  void SetOnConnect(PeerEvent e);
  void SetOnExecute(PeerEvent e);
  void SetOnDisconnect(PeerEvent e);
  void SetOnStatus(StatusEvent e);

  // Peer threads running now.
  size_t PeerCount() const;
  // Accepts of this activation refused for lack of descriptors. While they fail the
  // listener pauses between tries (50 ms doubling to 1 s), leaves the peers waiting
  // in the backlog and logs the error once a minute on the clock.
  int64_t AcceptFailures() const;
  // The clock of that minute (the real one unless set before activation).
  void SetClock(const Clock& clock) { clock_ = &clock; }

 private:
  class ListenerThread;
  void Deactivate();

  bool active_ = false;
  std::vector<TQvSocketBinding> bindings_;
  uint16_t defaultPort_ = 0;
  int terminateWaitTime_ = 5000;
  int acceptWait_ = 1000;
  const Clock* clock_ = &RealClock();
  PeerEvent onConnect_, onExecute_, onDisconnect_;
  StatusEvent onStatus_;
  std::shared_ptr<TQvServerShared> shared_;
  std::shared_ptr<ListenerThread> listener_;
};

}  // namespace vistrel
