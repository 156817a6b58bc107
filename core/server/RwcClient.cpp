/*
 * Wraps outgoing packets in envelopes that carry the stored credentials, and sorts incoming ones
 * into answers and pushed packets. The sending methods all go through BuildEnvelope, which gives
 * them the credentials current at that moment. Incoming frames enter at HandlePacket: an answer
 * goes straight to the answer list, while other packets are posted to the window and come back
 * into the same method with posted set, to be read and passed to Dispatch. Credentials and
 * callbacks are shared between threads, so they are read and written under the client's lock.
 */
#include "core/server/RwcClient.h"

#include "core/base/Scrambler.h"
#include "core/platform/MessageLoop.h"
#include "core/server/RwcServer.h"

namespace vistrel {

TRwcClient::TRwcClient(void* owner, bool, const std::string& login, const std::string& password,
                       int dispatcherStopTimeoutMs)
    // Not posting: answers are matched where the frame header comes along; the other
    // packets are handed on to the window thread by HandlePacket itself.
    : TBaseProtocolClient(owner, false, dispatcherStopTimeoutMs) {
  SetLogin(login, password);
}

// Shutdown is called here because by the time the base destructor runs, the callbacks, the
// credentials and this class's HandlePacket are already gone.
TRwcClient::~TRwcClient() { Shutdown(); }

// Scrambling happens before the lock is taken. Both fields change under one lock, so BuildEnvelope
// cannot pair a new login with an old password.
void TRwcClient::SetLogin(const std::string& login, const std::string& password) {
  const std::string scrambledLogin = ScrambleString(login);
  const std::string scrambledPassword = ScrambleString(password);
  TProtocolClientLock guard(*this);
  scrambledLogin_ = scrambledLogin;
  scrambledPassword_ = scrambledPassword;
}

void TRwcClient::SetOnVideoPacket(TRwcVideoPacketEvent callback) {
  TProtocolClientLock guard(*this);
  onVideoPacket_ = std::move(callback);
}

void TRwcClient::SetOnLogInfo(TRwcLogInfoEvent callback) {
  TProtocolClientLock guard(*this);
  onLogInfo_ = std::move(callback);
}

void TRwcClient::SetOnLogList(TRwcLogListEvent callback) {
  TProtocolClientLock guard(*this);
  onLogList_ = std::move(callback);
}

void TRwcClient::SetOnProgress(TRwcProgressEvent callback) {
  TProtocolClientLock guard(*this);
  onProgress_ = std::move(callback);
}

// Copies the credentials under the lock and serializes after releasing it, so a large payload does
// not hold up other threads.
std::unique_ptr<TStream> TRwcClient::BuildEnvelope(int32_t type, std::unique_ptr<TVrmPacket> payload, int32_t kind) {
  std::string login, password;
  {
    TProtocolClientLock guard(*this);
    login = scrambledLogin_;
    password = scrambledPassword_;
  }
  TRwcPacket envelope(login, std::move(payload), type, kind, password);
  auto stream = std::make_unique<TMemoryStream>();
  envelope.WriteToStream(*stream);
  return stream;
}

void TRwcClient::SendPacket(int32_t type, std::unique_ptr<TVrmPacket> payload, int32_t kind) {
  PostSend(PCMD_RWC, BuildEnvelope(type, std::move(payload), kind));
}

int32_t TRwcClient::SendPacketWithAnswer(int32_t type, std::unique_ptr<TVrmPacket> payload,
                                         tAnswList::AnswerHandler handler, int32_t kind) {
  return PostSendWithAnswer(PCMD_RWC, BuildEnvelope(type, std::move(payload), kind), std::move(handler));
}

void TRwcClient::SendVideoPacket(int32_t type, std::unique_ptr<TVrmPacket> payload) {
  SendPacket(type, std::move(payload), kRwcKindVideo);
}

void TRwcClient::Send(uint32_t type, TStream& data) {
  SendPacket(static_cast<int32_t>(type), ReadTypedVrmPacket(data), kRwcKindLog);
}

int32_t TRwcClient::SendWithAnswer(uint32_t type, TStream& data, tAnswList::AnswerHandler handler) {
  return SendPacketWithAnswer(static_cast<int32_t>(type), ReadTypedVrmPacket(data), std::move(handler), kRwcKindLog);
}

void TRwcClient::HandlePacket(uint32_t command, const TPacketHeader* header, bool posted, TMemoryStream& payload) {
  if (command != PCMD_RWC) return;
  // Id 0 is a valid answer id: a frame with id 0 is delivered here, one with -1 goes on to the
  // window.
  if (!posted && header && header->AnswerId >= 0) {
    TMemoryStream answer;
    try {
      payload.SetPosition(0);
      TRwcPacket envelope;
      envelope.ReadFromStream(payload);
      // The waiter gets only the inner packet's bytes; the envelope's type and kind are not passed
      // on.
      if (TVrmPacket* inner = envelope.GetInner()) inner->WriteToStream(answer);
    } catch (const std::exception&) {
      // An answer that cannot be read still ends its wait, without bytes (as one
      // without a payload does): its waiter can say so instead of waiting out its time.
      answer.Clear();
    }
    Protocol().AnswList().Deliver(header->AnswerId, answer);
    return;
  }
  if (!posted) {
    // The callbacks run on the thread that created the client.
    auto copy = std::make_unique<TMemoryStream>(payload.Bytes());
    // The message is handled after this call has returned, so it takes its own copy of the bytes.
    // With no window the packet is dropped.
    if (HWND window = WindowHandle()) PostMessage(window, kMsgProtocolPacket, command, 0, MakePayload(std::move(copy)));
    return;
  }
  payload.SetPosition(0);
  TRwcPacket envelope;
  envelope.ReadFromStream(payload);
  Dispatch(envelope);
}

void TRwcClient::Dispatch(TRwcPacket& envelope) {
  TRwcVideoPacketEvent onVideo;
  TRwcLogInfoEvent onLogInfo;
  TRwcLogListEvent onLogList;
  TRwcProgressEvent onProgress;
  {
    // The callbacks are copied so that they run without the lock; one replaced during a dispatch
    // may still be called once more.
    TProtocolClientLock guard(*this);
    onVideo = onVideoPacket_;
    onLogInfo = onLogInfo_;
    onLogList = onLogList_;
    onProgress = onProgress_;
  }
  TVrmPacket* inner = envelope.GetInner();
  if (envelope.GetKind() == kRwcKindVideo) {
    if (onVideo) onVideo(*this, inner, envelope.GetCode());
    return;
  }
  if (envelope.GetKind() != kRwcKindLog) return;
  switch (envelope.GetCode()) {
    case SCMD_LOG_INFO:
      // The cast gives null for a missing payload as well as for one of another class, so either
      // is ignored without a call.
      if (auto* packet = dynamic_cast<TVrmPacketLogInfo*>(inner); packet && onLogInfo) onLogInfo(*this, *packet);
      break;
    case SCMD_LOG_LISTRESULT:
      if (auto* result = dynamic_cast<TVrmPacketGetLogInfoListRes*>(inner); result && onLogList)
        onLogList(*this, *result);
      break;
    case SCMD_LOG_PROGRESS:
      if (auto* result = dynamic_cast<TVrmResult*>(inner); result && onProgress)
        onProgress(*this, result->Code, result->Text);
      break;
    default:
      break;
  }
}

}  // namespace vistrel
