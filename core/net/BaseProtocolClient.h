#pragma once
// The client side of the packet protocol, base of the relay client and the
// remote-console client. It owns the socket and the protocol object, sends the
// hello when the connection comes up, moves every send and every received packet
// through its own background dispatcher "BPC", and hands received packets to the
// derived class on that worker or, with posting on, on the main thread through its
// hidden window (message 3023).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/BgdRequestsDispatcher.h"
#include "core/base/LogCallback.h"
#include "core/net/BaseCommunicationProtocol.h"
#include "core/net/ClientSocket.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Sync.h"

namespace vistrel {

class TBaseProtocolClient;

// The window message that carries a received packet to the main thread.
constexpr uint32_t kMsgProtocolPacket = 3023;

// Request kinds of the "BPC" dispatcher.
constexpr int32_t kBpcRequestSend = 288;
constexpr int32_t kBpcRequestDeliver = 289;

class TBaseProtocolBgdRequestData : public TBgdRequestData {
 public:
  uint32_t Command = 0;
  int32_t AnswerId = -1;
  std::unique_ptr<TStream> Payload;
  std::optional<TPacketHeader> Header;  // received packets only
};

class TBaseProtocolBgdDispatcher : public TBgdRequestsDispatcher {
 public:
  TBaseProtocolBgdDispatcher(TBaseProtocolClient* client, TCameraLogCallback log, Clock& clock = RealClock(),
                             int stopTimeoutMs = kThreadStopTimeoutMs);
  // The client is going: no request and no log line reaches it after this returns.
  void Detach();
  // Lines reach the client's log only while it is attached: a worker given up after
  // a stop may still write its last line after the client is gone.
  void Log(const std::string& text, TCameraLogAdvancedInfo kind) override;

 protected:
  void Execute(TBgdRequest& request) override;

 private:
  TCriticalSection clientLock_;
  TBaseProtocolClient* client_;
  // Separate from clientLock_, which a long request holds: a stop that logs must
  // not wait for the request it is giving up on.
  TCriticalSection logLock_;
  bool logAttached_ = true;
  TMemoryStream sendScratch_;  // the worker's own, so a send holds no lock of the client
};

class TBaseProtocolClient {
 public:
  using ClientEvent = std::function<void(TBaseProtocolClient& client)>;

  // postToMainThread: received packets reach HandlePacket on the main thread (the
  // client must be created there) instead of on the "BPC" worker.
  TBaseProtocolClient(void* owner, bool postToMainThread, int dispatcherStopTimeoutMs = kThreadStopTimeoutMs);
  virtual ~TBaseProtocolClient();
  TBaseProtocolClient(const TBaseProtocolClient&) = delete;
  TBaseProtocolClient& operator=(const TBaseProtocolClient&) = delete;

  // A received packet. header is null when posted to the main thread; the stream is
  // the caller's and is freed after the call.
  virtual void HandlePacket(uint32_t command, const TPacketHeader* header, bool posted, TMemoryStream& payload) = 0;
  virtual TSyncId GetSyncId() = 0;
  // Host and port of the transport; the password is kept scrambled; the user name
  // is the derived class's to keep.
  virtual void SetConnection(const std::string& host, const std::string& user, const std::string& password,
                             uint16_t port);
  virtual bool IsConnected();
  // Starts connecting when the socket is inactive; DoConnect follows on success.
  virtual void Connect();
  // Stops the dispatcher (queued sends and deliveries are dropped), then closes the
  // socket. The client can connect again.
  virtual void Disconnect();
  virtual void Send(uint32_t command, TStream& data) = 0;
  virtual int32_t SendWithAnswer(uint32_t command, TStream& data, tAnswList::AnswerHandler handler) = 0;

  std::string GetHost();
  uint16_t GetPort();
  std::string GetPassword();

  // Queues a send with answer id -1 (the stream is copied from position 0, or taken).
  void PostSend(uint32_t command, TStream& stream);
  void PostSend(uint32_t command, std::unique_ptr<TStream> stream);
  // Reserves an answer slot with the handler, then queues a send carrying its id.
  int32_t PostSendWithAnswer(uint32_t command, TStream& stream, tAnswList::AnswerHandler handler);
  int32_t PostSendWithAnswer(uint32_t command, std::unique_ptr<TStream> stream, tAnswList::AnswerHandler handler);

  void SetOnConnect(ClientEvent e);
  void SetOnDisconnect(ClientEvent e);
  // (camera, text, kind); the client passes no camera.
  void SetOnLog(TCameraLogCallback log);
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  void* Owner() const { return owner_; }
  bool PostsToMainThread() const { return postToMainThread_; }

  // Detaches the socket from this client and closes it, then stops the dispatcher
  // and detaches it. Derived classes call it first in their destructors, so that no packet
  // reaches a half-destroyed object; the base destructor calls it too.
  void Shutdown();

  TBaseCommunicationProtocol& Protocol();
  TClientSocket& Socket() { return *socket_; }
  HWND WindowHandle();
  TBaseProtocolBgdDispatcher& Dispatcher() { return *dispatcher_; }

 protected:
  // The socket's connect event: logs, sends the hello, calls OnConnect.
  virtual void DoConnect();
  // The socket's disconnect event: logs, calls OnDisconnect.
  virtual void DoDisconnect();
  void Log(const std::string& text, TCameraLogAdvancedInfo kind);

 private:
  friend class TBaseProtocolBgdDispatcher;
  void EnsureProtocol();
  void DoRead();
  void DoError(TErrorEvent event, int& code);
  void PacketReceived(const TPacketHeader& header, TMemoryStream& payload);
  void QueueSend(uint32_t command, std::unique_ptr<TStream> stream, int32_t answerId);
  void ExecuteDeliver(TBaseProtocolBgdRequestData& data);
  intptr_t WindowProc(TMessage& m);

  void* owner_;
  bool postToMainThread_;
  TCriticalSection lock_;
  std::shared_ptr<TClientSocket> socket_;
  std::unique_ptr<TCommunicationProtocol> protocol_;
  TMemoryStream scratch_;
  bool connected_ = false;
  std::string scrambledPassword_;
  std::string host_;
  uint16_t port_ = 0;
  ClientEvent onConnect_, onDisconnect_;
  TCameraLogCallback onLog_;
  std::shared_ptr<TBaseProtocolBgdDispatcher> dispatcher_;
  std::unique_ptr<MessageTarget> window_;
};

// The client's own lock for one scope.
class TProtocolClientLock {
 public:
  explicit TProtocolClientLock(TBaseProtocolClient& client) : client_(client) { client_.Lock(); }
  ~TProtocolClientLock() { client_.Unlock(); }
  TProtocolClientLock(const TProtocolClientLock&) = delete;
  TProtocolClientLock& operator=(const TProtocolClientLock&) = delete;

 private:
  TBaseProtocolClient& client_;
};

}  // namespace vistrel
