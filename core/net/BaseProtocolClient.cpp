/*
 * Carries sends and received packets through one background dispatcher. PostSend and its variants
 * wrap a stream in a request, which Execute writes out through the protocol object; inbound,
 * DoRead feeds socket bytes to that object, PacketReceived queues the packets and ExecuteDeliver
 * passes them on to HandlePacket. The client's lock_ covers the handlers, the connected flag and
 * the window, while the dispatcher's clientLock_ keeps the client pointer valid during a request.
 * Handlers are copied under lock_ and called after its release. The dispatcher is stopped outside
 * lock_ too, since a running request may need that lock.
 */
#include "core/net/BaseProtocolClient.h"

#include "core/base/DateUtils.h"
#include "core/base/Scrambler.h"
#include "core/platform/PlatformLog.h"

namespace vistrel {

namespace {
// The request runs later, so it needs bytes of its own. An empty source gives an empty stream
// rather than null, because Execute drops a request without a payload.
std::unique_ptr<TMemoryStream> CopyOf(TStream& stream) {
  auto copy = std::make_unique<TMemoryStream>();
  const int64_t size = stream.GetSize();
  if (size > 0) copy->CopyFrom(stream, 0);
  copy->SetPosition(0);
  return copy;
}
}  // namespace

// ---- Dispatcher -------------------------------------------------------------------------

TBaseProtocolBgdDispatcher::TBaseProtocolBgdDispatcher(TBaseProtocolClient* client, TCameraLogCallback log,
                                                       Clock& clock, int stopTimeoutMs)
    : TBgdRequestsDispatcher("BPC", std::move(log), client, clock, stopTimeoutMs), client_(client) {}

// Takes the two locks one after the other, not nested. A request that starts later finds a null
// client and returns.
void TBaseProtocolBgdDispatcher::Detach() {
  {
    TLockGuard g(logLock_);  // waits for a line on its way to the client
    logAttached_ = false;
  }
  TLockGuard g(clientLock_);  // waits for a request that is using the client
  client_ = nullptr;
}

void TBaseProtocolBgdDispatcher::Log(const std::string& text, TCameraLogAdvancedInfo kind) {
  TLockGuard g(logLock_);
  if (logAttached_) TBgdRequestsDispatcher::Log(text, kind);
}

// Holds clientLock_ for the whole request, so Detach cannot return while the client is in use
// here.
void TBaseProtocolBgdDispatcher::Execute(TBgdRequest& request) {
  TLockGuard g(clientLock_);
  if (!client_) return;
  auto* data = dynamic_cast<TBaseProtocolBgdRequestData*>(request.GetData());
  if (!data || !data->Payload) return;
  switch (request.GetKind()) {
    case kBpcRequestSend: {
      // SendPacket wants one block of memory and the payload may be another kind of stream, so the
      // bytes pass through this reused buffer. An empty payload is still sent, with size 0.
      sendScratch_.Clear();
      data->Payload->SetPosition(0);
      if (data->Payload->GetSize() > 0) sendScratch_.CopyFrom(*data->Payload, 0);
      client_->Protocol().SendPacket(sendScratch_.Memory(), sendScratch_.GetSize(), data->Command, Now(), false,
                                     data->AnswerId);
      break;
    }
    case kBpcRequestDeliver:
      client_->ExecuteDeliver(*data);
      break;
    default:
      break;
  }
}

// ---- Client -----------------------------------------------------------------------------

TBaseProtocolClient::TBaseProtocolClient(void* owner, bool postToMainThread, int dispatcherStopTimeoutMs)
    : owner_(owner), postToMainThread_(postToMainThread), socket_(std::make_shared<TClientSocket>()) {
  // These handlers hold a bare pointer to the client, and the protocol object shares the socket,
  // so Shutdown has to clear them before the client goes.
  socket_->SetOnConnect([this] { DoConnect(); });
  socket_->SetOnDisconnect([this] { DoDisconnect(); });
  socket_->SetOnRead([this] { DoRead(); });
  socket_->SetOnError([this](TErrorEvent event, int& code) { DoError(event, code); });
  window_ = std::make_unique<MessageTarget>([this](TMessage& m) { return WindowProc(m); });
  dispatcher_ = std::make_shared<TBaseProtocolBgdDispatcher>(
      this, [this](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo kind) { Log(text, kind); },
      RealClock(), dispatcherStopTimeoutMs);
}

// An exception that left a destructor would end the program, so a failed shutdown is just logged.
TBaseProtocolClient::~TBaseProtocolClient() {
  try {
    Shutdown();
  } catch (const std::exception& e) {
    PlatformLog(std::string("Protocol client shutdown: ") + e.what());
  }
}

// May run twice, from a derived destructor and then from the base one. The second time the window
// is already gone and the socket's Close finds no session.
void TBaseProtocolClient::Shutdown() {
  {
    TLockGuard g(lock_);
    window_.reset();  // packets still posted to it are freed, never delivered
  }
  // Cleared before Close, which would otherwise call DoDisconnect on an object that may be half
  // destroyed. That is why connected_ is reset by hand at the end.
  socket_->SetOnConnect(nullptr);
  socket_->SetOnDisconnect(nullptr);
  socket_->SetOnRead(nullptr);
  socket_->SetOnError(nullptr);
  // Closed before the worker is waited for: a send blocked on a peer that reads
  // nothing fails at once instead of holding the worker, and Detach, for good.
  socket_->Close();
  dispatcher_->Shutdown();
  dispatcher_->Detach();
  TLockGuard g(lock_);
  connected_ = false;
}

HWND TBaseProtocolClient::WindowHandle() {
  TLockGuard g(lock_);
  return window_ ? window_->Handle() : 0;
}

// Built on first use, because GetSyncId is pure virtual and cannot be called from the base
// constructor. Once set, protocol_ is not replaced, so Protocol can return a reference that is
// used without lock_.
void TBaseProtocolClient::EnsureProtocol() {
  TLockGuard g(lock_);
  if (protocol_) return;
  protocol_ = std::make_unique<TCommunicationProtocol>(GetSyncId(), socket_);
  protocol_->SetOnPacket([this](TBaseCommunicationProtocol&, const TPacketHeader& header, TMemoryStream& payload) {
    PacketReceived(header, payload);
  });
}

TBaseCommunicationProtocol& TBaseProtocolClient::Protocol() {
  EnsureProtocol();
  return *protocol_;
}

void TBaseProtocolClient::Log(const std::string& text, TCameraLogAdvancedInfo kind) {
  TCameraLogCallback log;
  {
    TLockGuard g(lock_);
    log = onLog_;
  }
  if (log) log(nullptr, text, kind);
}

void TBaseProtocolClient::SetOnConnect(ClientEvent e) {
  TLockGuard g(lock_);
  onConnect_ = std::move(e);
}

void TBaseProtocolClient::SetOnDisconnect(ClientEvent e) {
  TLockGuard g(lock_);
  onDisconnect_ = std::move(e);
}

void TBaseProtocolClient::SetOnLog(TCameraLogCallback log) {
  TLockGuard g(lock_);
  onLog_ = std::move(log);
}

// An open connection keeps its old address: the socket copies host and port when it opens, so new
// values count from the next Connect.
void TBaseProtocolClient::SetConnection(const std::string& host, const std::string& /*user*/,
                                        const std::string& password, uint16_t port) {
  const std::string scrambled = ScrambleString(password);
  TLockGuard g(lock_);
  socket_->SetHost(host);
  socket_->SetPort(port);
  host_ = host;
  port_ = port;
  scrambledPassword_ = scrambled;
}

std::string TBaseProtocolClient::GetHost() { return socket_->Host(); }

uint16_t TBaseProtocolClient::GetPort() { return socket_->Port(); }

std::string TBaseProtocolClient::GetPassword() {
  TLockGuard g(lock_);
  return UnscrambleString(scrambledPassword_);
}

bool TBaseProtocolClient::IsConnected() {
  TLockGuard g(lock_);
  return connected_;
}

// Only starts the attempt; the outcome arrives later through DoConnect or DoError. Active is
// already true while connecting, so a second call then does nothing.
void TBaseProtocolClient::Connect() {
  EnsureProtocol();
  if (!socket_->Active()) socket_->Open();
}

void TBaseProtocolClient::Disconnect() {
  dispatcher_->StopThread();
  // Closing runs the disconnect event at once; it calls OnDisconnect, which must
  // not run under this client's lock.
  if (socket_->Active()) socket_->Close();
  TLockGuard g(lock_);
  // Close raises no event for an attempt that has not connected yet, and an override of
  // DoDisconnect may leave the flag alone, so it is cleared here as well.
  connected_ = false;
}

void TBaseProtocolClient::DoConnect() {
  Log("Connected to " + socket_->RemoteAddress(), claiMessage);
  ClientEvent e;
  {
    TLockGuard g(lock_);
    connected_ = true;
    e = onConnect_;
  }
  // The hello goes straight out, ahead of anything queued.
  Protocol().SendPacket(nullptr, 0, PCMD_HELLO, kHelloDateTime, false, -1);
  // Runs last, so IsConnected is already true inside the handler and whatever it sends directly
  // follows the hello.
  if (e) e(*this);
}

void TBaseProtocolClient::DoDisconnect() {
  Log("Disconnected from " + socket_->RemoteAddress(), claiMessage);
  ClientEvent e;
  {
    TLockGuard g(lock_);
    connected_ = false;
    e = onDisconnect_;
  }
  if (e) e(*this);
}

// Takes everything waiting at once, so a later read event may find nothing. If 300 and 200 bytes
// arrive before the first event is handled, that call takes 500 and the second gets 0 and skips
// the parser.
void TBaseProtocolClient::DoRead() {
  try {
    std::vector<uint8_t> bytes;
    {
      TLockGuard g(lock_);
      const int64_t size = socket_->ReceiveLength();
      scratch_.SetSize(size);
      const int64_t got = socket_->ReceiveBuf(scratch_.Memory(), size);
      scratch_.SetSize(got);
      // scratch_ is shared under lock_, and parsing happens after the lock is released, so it
      // works on a private copy.
      bytes.assign(scratch_.Memory(), scratch_.Memory() + got);
    }
    // Parsed outside the lock: a packet may end the connection, which stops the
    // dispatcher and waits for it.
    if (!bytes.empty()) Protocol().AddReceivedData(bytes.data(), static_cast<int64_t>(bytes.size()));
  } catch (const std::exception& e) {
    Log(e.what(), claiWarning);
  }
}

void TBaseProtocolClient::DoError(TErrorEvent event, int& code) {
  if (event == TErrorEvent::eeConnect) {
    Log("Connection failed - error: " + std::to_string(code), claiMessage);
    return;  // the socket layer reports the error itself
  }
  Log("Network error: " + std::to_string(code) + ".", claiMessage);
  // Zero marks the error as handled; the socket reports a code that is left nonzero to the
  // program.
  code = 0;
}

// The end command is handled at once on the reading thread and not queued, since Disconnect stops
// the very worker that would run the request.
void TBaseProtocolClient::PacketReceived(const TPacketHeader& header, TMemoryStream& payload) {
  try {
    if (header.Command == PCMD_END) {
      Disconnect();
      return;
    }
    auto data = new TBaseProtocolBgdRequestData();
    data->Command = header.Command;
    data->AnswerId = -1;
    data->Payload = CopyOf(payload);
    data->Header = header;
    TBgdRequest::Create(*dispatcher_, kBpcRequestDeliver, data, 0, 0, TBgdRequestCallback(), true, false);
  } catch (const std::exception& e) {
    Log(e.what(), claiWarning);
  }
}

// An answerId of -1 means that no answer slot is held, so a plain send that is dropped needs no
// cleanup.
void TBaseProtocolClient::QueueSend(uint32_t command, std::unique_ptr<TStream> stream, int32_t answerId) {
  auto data = new TBaseProtocolBgdRequestData();
  data->Command = command;
  data->AnswerId = answerId;
  data->Payload = std::move(stream);
  if (!TBgdRequest::Create(*dispatcher_, kBpcRequestSend, data, 0, 0, TBgdRequestCallback(), true, false) &&
      answerId >= 0) {
    // Dropped by an overloaded dispatcher: no reply can come for this slot.
    Protocol().AnswList().Free(answerId);
  }
}

void TBaseProtocolClient::PostSend(uint32_t command, TStream& stream) { QueueSend(command, CopyOf(stream), -1); }

void TBaseProtocolClient::PostSend(uint32_t command, std::unique_ptr<TStream> stream) {
  QueueSend(command, std::move(stream), -1);
}

int32_t TBaseProtocolClient::PostSendWithAnswer(uint32_t command, TStream& stream, tAnswList::AnswerHandler handler) {
  return PostSendWithAnswer(command, std::unique_ptr<TStream>(CopyOf(stream)), std::move(handler));
}

int32_t TBaseProtocolClient::PostSendWithAnswer(uint32_t command, std::unique_ptr<TStream> stream,
                                                tAnswList::AnswerHandler handler) {
  // Reserved before queueing, because the packet must carry the id and the handler must be in
  // place before a reply can arrive.
  const int32_t id = Protocol().AnswList().Reserve(std::move(handler));
  QueueSend(command, std::move(stream), id);
  return id;
}

// Runs on the worker under clientLock_. In direct mode the request keeps the payload and frees it
// after HandlePacket; in posted mode the message takes it over, and the header is left behind.
void TBaseProtocolClient::ExecuteDeliver(TBaseProtocolBgdRequestData& data) {
  data.Payload->SetPosition(0);
  auto* stream = dynamic_cast<TMemoryStream*>(data.Payload.get());
  if (!stream) return;
  if (postToMainThread_) {
    std::unique_ptr<TMemoryStream> owned(static_cast<TMemoryStream*>(data.Payload.release()));
    // A window that is gone by now frees the packet with the message.
    PostMessage(WindowHandle(), kMsgProtocolPacket, data.Command, 0, MakePayload(std::move(owned)));
    return;
  }
  HandlePacket(data.Command, data.Header ? &*data.Header : nullptr, false, *stream);
}

// The message still owns the packet during the call, so HandlePacket must not keep a reference to
// the stream. Exceptions are logged here so that they do not reach the message loop.
intptr_t TBaseProtocolClient::WindowProc(TMessage& m) {
  if (m.msg != kMsgProtocolPacket) return 0;
  auto* packet = m.PayloadAs<std::unique_ptr<TMemoryStream>>();
  if (!packet || !*packet) return 0;
  try {
    HandlePacket(static_cast<uint32_t>(m.wParam), nullptr, true, **packet);
  } catch (const std::exception& e) {
    Log(std::string("HandlePacket: ") + e.what(), claiWarning);
  }
  return 0;
}

}  // namespace vistrel
