#pragma once
// The asynchronous client socket of the protocol clients: Open starts connecting in
// the background, and the socket's events (connect, read, disconnect, error) run on
// the thread that created it, through its hidden window, as window messages would.
// A reader thread receives into a buffer that the read event takes from; it pauses
// while the buffer holds kMaxPendingReceive bytes or more.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/platform/MessageLoop.h"

namespace vistrel {

// Received bytes the owner has not taken yet; above this the reader stops reading.
constexpr int64_t kMaxPendingReceive = 1024 * 1024;

enum class TErrorEvent { eeGeneral = 0, eeSend = 1, eeReceive = 2, eeConnect = 3, eeDisconnect = 4, eeAccept = 5 };

struct TClientSocketSession;

class TClientSocket {
 public:
  using NotifyEvent = std::function<void()>;
  // The handler may set the code to 0 to carry on; a code left set is logged.
  using ErrorEvent = std::function<void(TErrorEvent event, int& errorCode)>;

  TClientSocket();
  ~TClientSocket();
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

  void SetHost(const std::string& host);
  std::string Host() const;
  void SetPort(uint16_t port);
  uint16_t Port() const;
  void SetConnectTimeout(int ms);

  // Opening or open.
  bool Active() const;
  // Starts connecting; the connect (or error) event follows. Nothing when active.
  void Open();
  // Closes at once; when the socket was connected, the disconnect event runs now,
  // on the calling thread.
  void Close();
  bool Connected() const;
  // The peer's address while connected, and after a close the last peer's.
  std::string RemoteAddress() const;

  // Bytes received and not yet taken.
  int64_t ReceiveLength() const;
  // For tests: whether the reader came to wait for the owner to take what it holds
  // (nothing more is read meanwhile) within the time.
  bool WaitReaderHeld(int timeoutMs) const;
  int64_t ReceiveBuf(void* buffer, int64_t count);
  // Sends all bytes (blocking; any thread). Raises a socket error on failure and
  // "Disconnected." when not connected.
  void SendBuf(const void* bytes, int64_t count);

  void SetOnConnect(NotifyEvent e);
  void SetOnDisconnect(NotifyEvent e);
  void SetOnRead(NotifyEvent e);
  void SetOnError(ErrorEvent e);

 private:
  intptr_t HandleMessage(TMessage& m);
  std::shared_ptr<TClientSocketSession> Current() const;

  mutable std::mutex mutex_;
  std::string host_;
  uint16_t port_ = 0;
  int connectTimeout_;
  std::shared_ptr<TClientSocketSession> session_;
  uint32_t sessionNumber_ = 0;
  bool connected_ = false;
  std::string remoteAddress_;
  NotifyEvent onConnect_, onDisconnect_, onRead_;
  ErrorEvent onError_;
  MessageTarget window_;
};

}  // namespace vistrel
