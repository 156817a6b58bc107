/*
 * Runs a TCP connection on a reader thread and turns what happens there into events on the thread
 * that handles the socket's window messages. Open creates a session and starts the reader, which
 * connects, collects bytes in the session and posts numbered messages; HandleMessage matches the
 * number and calls the owner's handlers, which fetch the bytes with ReceiveBuf. Close calls the
 * disconnect handler directly on its caller's thread. The socket's mutex_ guards the settings,
 * handlers and current session, and the session's own mutex guards its buffer and flags. Handlers
 * run with neither held, so they may call back into the socket.
 */
#include "core/net/ClientSocket.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "core/net/QvTCPClient.h"
#include "core/platform/PlatformLog.h"
#include "core/platform/Thread.h"

namespace vistrel {

namespace {
// These messages carry the session number in wParam; kMsgError also brings a SocketError payload.
constexpr uint32_t kMsgConnected = WM_USER + 1;
constexpr uint32_t kMsgRead = WM_USER + 2;
constexpr uint32_t kMsgDisconnected = WM_USER + 3;
constexpr uint32_t kMsgError = WM_USER + 4;

struct SocketError {
  TErrorEvent event;
  int code;
};
}  // namespace

// One connection attempt and what it received. The reader thread holds it, so a
// Close that does not wait for the reader frees nothing under it.
struct TClientSocketSession {
  uint32_t number = 0;
  TQvTCPClient client;
  std::mutex mutex;
  std::condition_variable drained;  // received fell below the limit, or closed
  TQvBuffer received;
  // Set by Close under mutex; the reader checks it after connecting and after storing a block.
  bool closed = false;
  bool readerHeld = false;              // the reader waits for the owner to take bytes
  std::condition_variable heldChanged;  // for WaitReaderHeld
};

TClientSocket::TClientSocket()
    : connectTimeout_(kQvDefaultConnectTimeout), window_([this](TMessage& m) { return HandleMessage(m); }) {}

// The handlers go first, so that Close does not call into an owner that may be going away.
TClientSocket::~TClientSocket() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    onConnect_ = nullptr;
    onDisconnect_ = nullptr;
    onRead_ = nullptr;
    onError_ = nullptr;
  }
  Close();
}

void TClientSocket::SetHost(const std::string& host) {
  std::lock_guard<std::mutex> g(mutex_);
  host_ = host;
}

std::string TClientSocket::Host() const {
  std::lock_guard<std::mutex> g(mutex_);
  return host_;
}

void TClientSocket::SetPort(uint16_t port) {
  std::lock_guard<std::mutex> g(mutex_);
  port_ = port;
}

uint16_t TClientSocket::Port() const {
  std::lock_guard<std::mutex> g(mutex_);
  return port_;
}

void TClientSocket::SetConnectTimeout(int ms) {
  std::lock_guard<std::mutex> g(mutex_);
  connectTimeout_ = ms;
}

void TClientSocket::SetOnConnect(NotifyEvent e) {
  std::lock_guard<std::mutex> g(mutex_);
  onConnect_ = std::move(e);
}

void TClientSocket::SetOnDisconnect(NotifyEvent e) {
  std::lock_guard<std::mutex> g(mutex_);
  onDisconnect_ = std::move(e);
}

void TClientSocket::SetOnRead(NotifyEvent e) {
  std::lock_guard<std::mutex> g(mutex_);
  onRead_ = std::move(e);
}

void TClientSocket::SetOnError(ErrorEvent e) {
  std::lock_guard<std::mutex> g(mutex_);
  onError_ = std::move(e);
}

// Hands out a shared pointer, so the session outlives a Close on another thread while the caller
// still uses it.
std::shared_ptr<TClientSocketSession> TClientSocket::Current() const {
  std::lock_guard<std::mutex> g(mutex_);
  return session_;
}

// True from Open on, even while connecting; Connected turns true when the connect message is
// handled.
bool TClientSocket::Active() const { return Current() != nullptr; }

bool TClientSocket::Connected() const {
  std::lock_guard<std::mutex> g(mutex_);
  return connected_;
}

std::string TClientSocket::RemoteAddress() const {
  std::lock_guard<std::mutex> g(mutex_);
  return remoteAddress_;
}

void TClientSocket::Open() {
  auto s = std::make_shared<TClientSocketSession>();
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (session_) return;
    // Tells late messages apart: after connection 1 is closed and reopened as 2, a queued message
    // with wParam 1 no longer matches and is ignored.
    s->number = ++sessionNumber_;
    s->client.SetHost(host_);
    s->client.SetPort(port_);
    s->client.SetConnectTimeout(connectTimeout_);
    session_ = s;
  }
  const HWND window = window_.Handle();
  // Captures the session and the window handle but not the socket object, which may be destroyed
  // while the reader is still finishing.
  TFunctionThread::StartNew("BPCSocket", [s, window](TThread&) {
    const uint32_t n = s->number;
    auto fail = [&](TErrorEvent event, int code) {
      PostMessage(window, kMsgError, n, 0, MakePayload(SocketError{event, code}));
    };
    try {
      s->client.Connect();
    } catch (const ESocketError& e) {
      fail(TErrorEvent::eeConnect, e.ErrorCode());
      return;
    } catch (const std::exception&) {
      // This failure has no socket code of its own, and zero would count as handled in
      // HandleMessage, so it gets a nonzero one.
      fail(TErrorEvent::eeConnect, WSAECONNABORTED);
      return;
    }
    {
      std::lock_guard<std::mutex> g(s->mutex);
      // Close may have come while Connect was still running; then the connection is dropped
      // without being announced.
      if (s->closed) {
        s->client.Disconnect();
        return;
      }
    }
    PostMessage(window, kMsgConnected, n);
    for (;;) {
      int got = 0;
      try {
        got = s->client.ReadFromStack(false, kQvNoTimeout);
      } catch (const ESocketError& e) {
        fail(TErrorEvent::eeReceive, e.ErrorCode());
        break;
      } catch (const std::exception&) {
        // No error event here; the disconnect message after the loop still tells the owner.
        break;
      }
      if (got > 0) {
        {
          std::lock_guard<std::mutex> g(s->mutex);
          s->received.Append(s->client.InputBuffer().Data(), s->client.InputBufferSize());
        }
        // Emptied so that the next round does not store the same bytes again.
        s->client.InputBuffer().Clear();
        // Posted before the wait below, since the owner has to be told to read or nothing would
        // drain the buffer.
        PostMessage(window, kMsgRead, n);
        // While the owner's thread is behind, the rest waits in the socket, so a
        // fast peer slows down instead of filling this process's memory.
        std::unique_lock<std::mutex> lk(s->mutex);
        // Tested after the append, so one read may overshoot the limit: at one byte under it the
        // reader goes on, and a read of 4096 bytes leaves the buffer 4095 over before the reader
        // is held.
        const auto drainedOrClosed = [&] { return s->closed || s->received.Size() < kMaxPendingReceive; };
        if (!drainedOrClosed()) {
          s->readerHeld = true;
          s->heldChanged.notify_all();
          s->drained.wait(lk, drainedOrClosed);
          s->readerHeld = false;
        }
        if (s->closed) break;
      }
      if (!s->client.Connected()) break;
    }
    s->client.Disconnect();
    PostMessage(window, kMsgDisconnected, n);
  });
}

// Moving the session out under the lock makes a second or concurrent Close return early, so the
// disconnect handler is not called twice.
void TClientSocket::Close() {
  std::shared_ptr<TClientSocketSession> s;
  bool wasConnected;
  NotifyEvent onDisconnect;
  {
    std::lock_guard<std::mutex> g(mutex_);
    s = std::move(session_);
    wasConnected = connected_;
    connected_ = false;
    onDisconnect = onDisconnect_;
  }
  if (!s) return;
  {
    std::lock_guard<std::mutex> g(s->mutex);
    // Changed under the session's mutex, so the reader cannot miss it between testing its
    // condition and starting to wait.
    s->closed = true;
  }
  s->drained.notify_all();
  s->client.Disconnect();  // wakes the reader, which then ends by itself
  if (wasConnected && onDisconnect) onDisconnect();
}

int64_t TClientSocket::ReceiveLength() const {
  auto s = Current();
  if (!s) return 0;
  std::lock_guard<std::mutex> g(s->mutex);
  return s->received.Size();
}

// Returns at once when the reader is already held, and false on timeout or without a session.
bool TClientSocket::WaitReaderHeld(int timeoutMs) const {
  auto s = Current();
  if (!s) return false;
  std::unique_lock<std::mutex> g(s->mutex);
  return s->heldChanged.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return s->readerHeld; });
}

// Takes bytes from the front and wakes a held reader. With 500 waiting and a count of 200 it
// returns 200 and leaves 300, for which no new read event is posted.
int64_t TClientSocket::ReceiveBuf(void* buffer, int64_t count) {
  auto s = Current();
  if (!s || count <= 0) return 0;
  std::lock_guard<std::mutex> g(s->mutex);
  const int64_t n = std::min(count, s->received.Size());
  std::memcpy(buffer, s->received.Data(), static_cast<size_t>(n));
  s->received.Remove(n);
  s->drained.notify_all();
  return n;
}

// Writes on the caller's thread, and throws until the connect message has been handled, even if
// the connection itself is already up.
void TClientSocket::SendBuf(const void* bytes, int64_t count) {
  auto s = Current();
  if (!s || !Connected()) throw EQvClosedSocket();
  s->client.WriteBuffer(bytes, count, true);
}

intptr_t TClientSocket::HandleMessage(TMessage& m) {
  auto s = Current();
  if (!s || m.wParam != s->number) return 0;  // an event of a connection closed since
  try {
    switch (m.msg) {
      case kMsgConnected: {
        NotifyEvent e;
        {
          std::lock_guard<std::mutex> g(mutex_);
          connected_ = true;
          remoteAddress_ = s->client.PeerIP();
          e = onConnect_;
        }
        if (e) e();
        break;
      }
      case kMsgRead: {
        NotifyEvent e;
        {
          std::lock_guard<std::mutex> g(mutex_);
          if (connected_) e = onRead_;
        }
        if (e) e();
        break;
      }
      case kMsgDisconnected: {
        NotifyEvent e;
        {
          std::lock_guard<std::mutex> g(mutex_);
          // The handler is taken only if the connection had been announced, and the session is
          // dropped before the call, so the handler can open the socket again.
          if (connected_) e = onDisconnect_;
          connected_ = false;
          session_.reset();
        }
        if (e) e();
        break;
      }
      case kMsgError: {
        const SocketError* err = m.PayloadAs<SocketError>();
        if (!err) break;
        int code = err->code;
        ErrorEvent e;
        {
          std::lock_guard<std::mutex> g(mutex_);
          e = onError_;
          // A failed connect ends the reader without a disconnect message, so the session is
          // released here. After a receive error that message still follows and does it.
          if (err->event == TErrorEvent::eeConnect) session_.reset();  // the attempt is over
        }
        if (e) e(err->event, code);
        // A code the handler left set is raised to the program, as a socket does.
        if (code != 0)
          PlatformError(TErrorSender::ClientSocket, std::string("Client socket: ") + ESocketError(code).what());
        break;
      }
      default:
        break;
    }
  } catch (const std::exception& e) {
    // A handler's exception is reported here instead of passing into the message loop.
    PlatformError(TErrorSender::ClientSocket, std::string("Client socket event: ") + e.what());
  }
  return 0;
}

}  // namespace vistrel
