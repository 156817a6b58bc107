/*
 * Runs a TCP service for consoles that log in, ask for camera pictures, device lists, event log
 * queries and record files, and receive broadcasts. Each connection has a TRwcCommProtocol, listed
 * in shared state under listLock, and passes through OnConnect, OnExecute and OnDisconnect in that
 * order. Bytes read in OnExecute reach OnRwcPacket, which checks the login in the envelope, admits
 * the connection and hands the command to ExecVdsCommand or ExecLogCommand. Their replies are not
 * sent at once: they wait in the protocol's queue, where broadcasts from other threads join them,
 * until OnExecute reaches its send step. A byte budget common to the connections limits what is
 * held. Setup must precede Activate, and Setup and the destructor both stop running connections
 * first.
 */
#include "core/server/RwcServer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <sstream>
#include <thread>

#include "core/base/BgdRequestsDispatcher.h"
#include "core/base/DateUtils.h"
#include "core/base/Scrambler.h"
#include "core/base/ThreadTimer.h"
#include "core/media/Jpeg.h"
#include "core/media/Picture.h"
#include "core/media/ThumbnailData.h"
#include "core/platform/Errors.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/ReadOnlyFile.h"
#include "core/records/ViewerModule.h"
#include "core/records/VrmServer.h"
#include "core/server/LogPace.h"

namespace vistrel {

namespace {

std::string ThreadIdText() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

// Changes the bytes A to Z only ('A' 65 becomes 'a' 97), whatever the locale, so the bytes of
// multi-byte characters pass through untouched.
std::string LowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

}  // namespace

// ---- Video commands ------------------------------------------------------------------

int32_t StatusRecordUix(const TCameraStatusBytes& record) {
  int32_t uix;
  // The value starts at byte 1 of the record, which need not be aligned for an int32_t, so it is
  // copied out instead of read through a cast pointer.
  std::memcpy(&uix, record.data() + 1, sizeof uix);  // little-endian hosts only, as the formats
  return uix;
}

// Builds the shared buffer from the stream variant at the cost of one copy. A failed call and an
// empty picture both come out as null, which is what GetFramePacket tests for.
TFrameBuffer IRwcVideoOps::CameraFrameBufferByUniix(int32_t uix, TCameraFrameInfo& info) {
  TMemoryStream jpeg;
  if (!CameraFrameByUniix(uix, jpeg, info) || jpeg.GetSize() == 0) return nullptr;
  return CopyToFrameBuffer(jpeg.Memory(), static_cast<size_t>(jpeg.GetSize()));
}

// Picks one of two sources by the requested quality: above the limit the camera's frame goes out
// unchanged, otherwise the thumbnail is decoded and encoded again as JPEG. Null means there is no
// picture, and the caller then sends no reply. Negative requests are accepted too: -100 plus the
// offset of 60 is -40, which the clamp raises to 1.
std::unique_ptr<TVdsFramePacket> GetFramePacket(IRwcVideoOps& video, int32_t uix, int32_t quality) {
  TCameraFrameInfo info;
  std::unique_ptr<TVdsFramePacket> packet;
  if (quality > kRwcThumbQualityLimit) {
    // The camera's frame as it shares it: the packet and the reply keep a reference.
    TFrameBuffer frame = video.CameraFrameBufferByUniix(uix, info);
    if (!frame) return nullptr;
    packet = std::make_unique<TVdsFramePacket>(uix, std::move(frame));
    packet->JpegQuality = kRwcFullFrameQuality;
  } else {
    TMemoryStream thumbnail;
    if (!video.CameraThumbByUniix(uix, thumbnail, info) || thumbnail.GetSize() == 0) return nullptr;
    // Writing left the position at the end of the data; without the rewind the reader would start
    // there.
    thumbnail.SetPosition(0);
    TPicture picture;
    ReadThumbnailData(thumbnail, picture);
    // The request is taken as sent and the result kept within 1..100: a request of 0
    // is a thumbnail at 60, and the JPEG and its label always agree.
    const int32_t label = ClampPictureQuality(static_cast<int64_t>(quality) + kRwcThumbQualityOffset);
    TMemoryStream jpeg;
    EncodeJpeg(picture, jpeg, label);
    if (jpeg.GetSize() == 0) return nullptr;
    jpeg.SetPosition(0);
    packet = std::make_unique<TVdsFramePacket>(uix, jpeg);
    packet->JpegQuality = label;
  }
  // Both branches had info filled by the call that fetched the picture, so these fields describe
  // the same frame as the JPEG.
  packet->FrameTime = info.FrameTime;
  packet->Width = info.Width;
  packet->Height = info.Height;
  packet->Recording = info.Recording;
  packet->DetectorOn = info.DetectorOn;
  packet->HasPtz = info.HasPtz;
  return packet;
}

// Runs one video command and returns the packet to send back, with its type in replyType. Null
// means there is nothing to answer. The payload stays the caller's; a missing payload or one of
// another class fails the dynamic_cast, and the command is then passed over without an error.
std::unique_ptr<TVrmPacket> ExecVdsCommand(IRwcVideoOps& video, int32_t type, TVrmPacket* payload, int32_t& replyType) {
  replyType = 0;
  switch (type) {
    case SCMD_VDS_GETCAMERALIST: {
      auto list = std::make_unique<TVdsPacketCameraList>();
      video.GetCameraList(*list);
      replyType = SCMD_VDS_CAMERALIST;
      return list;
    }
    case SCMD_VDS_GETFRAME:
    case SCMD_VDS_GETFRAME2: {
      auto* request = dynamic_cast<TVdsGetFramePacket*>(payload);
      if (!request) return nullptr;
      // The command name is put in front of the error because OnRwcPacket logs just the text it
      // catches, with no word of which request failed.
      try {
        auto frame = GetFramePacket(video, request->CameraUix, request->RequestedQuality);
        if (!frame) return nullptr;
        replyType = SCMD_VDS_FRAME;
        return frame;
      } catch (const std::exception& e) {
        throw Exception(std::string("SCMD_VDS_GETFRAME: ") + e.what());
      }
    }
    case SCMD_VDS_CAMERAACTION: {
      auto* request = dynamic_cast<TVdsCameraPacket*>(payload);
      if (request) video.CameraAction(request->CameraUix, request->ActionCode);
      return nullptr;
    }
    case SCMD_VDS_GETDEVICES: {
      auto list = std::make_unique<TVdsPacketCameraList>();
      // Capture devices are sent in the camera list format, which wants a status record per name;
      // they have none, so a zeroed one fills the place.
      const TCameraStatusBytes zero{};
      for (const auto& name : video.ListCaptureDevices()) list->Add(name, zero);
      replyType = SCMD_VDS_DEVICES;
      return list;
    }
    case SCMD_VDS_CHECKCONNECTION: {
      auto* request = dynamic_cast<TVdsCheckConnectionPacket*>(payload);
      if (!request) return nullptr;
      std::string error;
      const bool ok = video.CheckConnection(*request, error);
      replyType = SCMD_VDS_CHECKCONNECTIONRESULT;
      return std::make_unique<TVdsCheckConnectionResultPacket>(request->Identifier, ok, error);
    }
    case SCMD_VDS_ADDSOURCE: {
      auto* request = dynamic_cast<TVdsCheckConnectionPacket*>(payload);
      if (request) video.AddSourceFromDescription(*request);
      return nullptr;
    }
    case SCMD_VDS_CAMERAOPTS: {
      auto* request = dynamic_cast<TVdsCameraOptsPacket*>(payload);
      if (!request) return nullptr;
      // The request's record is the starting value, so whatever CameraInfoByUniix does not fill in
      // goes back as the console sent it. The options are likewise echoed from the request.
      TCameraStatusBytes record = request->GetCameraRecord();
      video.CameraInfoByUniix(StatusRecordUix(record), record);
      auto reply = std::make_unique<TVdsCameraOptsPacket>();
      reply->SetCameraRecord(record);
      reply->SetOptions(request->GetOptions());
      replyType = SCMD_VDS_CAMERAOPTS;
      return reply;
    }
    case SCMD_VDS_SETCAMERAOPTS: {
      auto* request = dynamic_cast<TVdsCameraOptsPacket*>(payload);
      if (request) video.CameraUpdateByUniix(StatusRecordUix(request->GetCameraRecord()), request->GetOptions());
      return nullptr;
    }
    case SCMD_VDS_GETTHUMBS: {
      try {
        auto thumbs = std::make_unique<TVdsPacketThumbs>();
        video.GetThumbnails(thumbs->List());
        replyType = SCMD_VDS_GETTHUMBS;
        return thumbs;
      } catch (const std::exception& e) {
        throw Exception(std::string("SCMD_VDS_GETTHUMBS: ") + e.what());
      }
    }
    default:
      return nullptr;
  }
}

// Adapts a background log query to a plain step callback. The completion lives in a shared_ptr
// that the lambda also holds, so the address given to the callback stays valid as long as the
// lambda does, and it differs between queries that are alive together, while kCode has one address
// for them all.
bool QueueRwcLogQuery(Tdm_vrm_server& server, const TEventCond& cond, TBaseCommunicationProtocol* protocol,
                      TRwcLogQueryCompletion completion) {
  auto shared = std::make_shared<TRwcLogQueryCompletion>(std::move(completion));
  static const char kCode = 0;
  TBgdRequestCallback callback(shared.get(), &kCode, [shared](TBgdRequestData* data, TBgdRequest* request) {
    TRwcLogQueryStep step;
    step.Progress = request->GetProgress();
    step.Text = request->GetText();
    step.ResultText = request->GetResultText();
    step.Done = request->IsDone();
    // The result list is collected at progress 100 alone; earlier steps carry an empty one. The
    // step is passed on by non-const reference, so the receiver may move the list out.
    if (step.Progress >= 100) {
      if (auto* query = dynamic_cast<TVrmBgdRequestDataExecLogQuery*>(data)) step.List = query->TakeResultList();
    }
    (*shared)(step);
  });
  return server.QueueRemoteLogQuery(cond, protocol, callback);
}

void ScheduleRwcStart(Tdm_threadtimer& timers, TRwcServer& server) {
  // Removing the timer first means that repeated calls leave one pending start, counted from the
  // last call. The timer's lambda refers to the server directly, so the server has to outlive the
  // timer.
  timers.RemoveTimer(kRwcStartTimerId);
  timers.AddTimer(
      0, kRwcStartDelayMs, kRwcStartTimerId, nullptr, [&server](int32_t, void*) { server.Activate(); }, nullptr);
}

// ---- Host defaults ---------------------------------------------------------------------

std::string IRwcServerHost::Text(int number) {
  // The server asks for these by number: 18 in FailedLogin, 19 in Deactivate, 20 for refused or
  // failed connections, 21 in Activate and 22 in WaitForConnectionLoop. An unknown number gives an
  // empty text.
  switch (number) {
    case 18:
      return "Invalid login from";
    case 19:
      return "Server disabled";
    case 20:
      return "RWC connection error";
    case 21:
      return "Server started on port";
    case 22:
      return "RWC thread terminated";
    default:
      return {};
  }
}

// The namespace qualifier matters: a bare Now() would find this member and call itself without
// end.
TDateTime IRwcServerHost::Now() { return vistrel::Now(); }

// ---- Protocol object -------------------------------------------------------------------

TRwcCommProtocol::TRwcCommProtocol(std::shared_ptr<TQvTCPServerConnection> connection, int64_t maxPendingBytes,
                                   std::shared_ptr<TByteBudget> budget)
    : TCommunicationProtocol2(kSyncIdRemoteConsole, std::move(connection)),
      maxPendingBytes_(maxPendingBytes),
      budget_(std::move(budget)) {}

// Gives back the bytes still queued as well as those taken for sending but not yet reported by
// RepliesSent, so the common budget balances however the connection ended.
TRwcCommProtocol::~TRwcCommProtocol() {
  if (budget_) budget_->Give(pendingBytes_ + takenBytes_);
}

bool TRwcCommProtocol::QueueReply(const uint8_t* bytes, int64_t length, int32_t answerId, bool broadcast) {
  auto pieces = std::make_shared<TGatheredStream>();
  if (length > 0) pieces->WriteBuffer(bytes, length);
  return QueueReply(std::move(pieces), answerId, broadcast);
}

// Puts a reply in the queue within two limits, this connection's allowance and the common budget.
// False means that it could not be placed and no broadcast was left to drop; a broadcast left out
// for its size still returns true. With an allowance of 100 and 90 waiting, 40 of them a
// broadcast, a reply of 30 makes 120: the broadcast goes, 50 remain, and the reply brings the
// queue to 80.
bool TRwcCommProtocol::QueueReply(std::shared_ptr<const TGatheredStream> pieces, int32_t answerId, bool broadcast) {
  const int64_t length = pieces ? pieces->Size() : 0;
  std::lock_guard<std::mutex> g(replyLock_);
  auto dropOldestBroadcast = [&] {
    auto it = std::find_if(replies_.begin(), replies_.end(), [](const TReply& r) { return r.Broadcast; });
    if (it == replies_.end()) return false;
    const int64_t size = it->Size();
    pendingBytes_ -= size;
    if (budget_) budget_->Give(size);
    replies_.erase(it);
    ++dropped_;
    return true;
  };
  // Room is made by dropping the oldest broadcasts; a reply the peer asked for is
  // never dropped. One reply alone always fits into an empty list.
  while (pendingBytes_ + length > maxPendingBytes_ && !replies_.empty()) {
    // Nothing but requested replies is left in the queue. ReturnRwcPacket answers this false by
    // closing the connection.
    if (!dropOldestBroadcast()) return false;
  }
  if (pendingBytes_ + length > maxPendingBytes_ && broadcast) {
    ++dropped_;
    return true;  // a broadcast larger than the whole allowance is simply not queued
  }
  // The bytes held for all connections: the oldest broadcasts go first here too.
  while (budget_ && !budget_->Take(length)) {
    // Only this connection's own broadcasts can be given up here, not those of others. When none
    // is left, a broadcast is counted as dropped and a requested reply fails.
    if (!dropOldestBroadcast()) {
      if (!broadcast) return false;
      ++dropped_;
      return true;
    }
  }
  // The length was measured at the top, since pieces is empty after the move. The budget was
  // charged with the same length just above, so pendingBytes_ and the budget move together.
  replies_.push_back({std::move(pieces), answerId, broadcast});
  pendingBytes_ += length;
  return true;
}

// Empties the queue in one swap, so the lock is held briefly and the sending happens without it.
// The bytes move from pending to taken: they no longer count against the allowance, but stay
// charged to the budget until RepliesSent.
std::deque<TRwcCommProtocol::TReply> TRwcCommProtocol::TakeReplies() {
  std::lock_guard<std::mutex> g(replyLock_);
  std::deque<TReply> taken;
  taken.swap(replies_);
  // Added rather than assigned, so that a second take before RepliesSent does not lose the charge
  // of the first.
  takenBytes_ += pendingBytes_;
  pendingBytes_ = 0;
  return taken;
}

// To be called once the taken replies are let go. A repeated call is harmless, as takenBytes_ is
// then 0; the loop's end and OnDisconnect rely on that.
void TRwcCommProtocol::RepliesSent() {
  std::lock_guard<std::mutex> g(replyLock_);
  if (budget_) budget_->Give(takenBytes_);
  takenBytes_ = 0;
}

int64_t TRwcCommProtocol::PendingReplyBytes() {
  std::lock_guard<std::mutex> g(replyLock_);
  return pendingBytes_;
}

// ---- Server ----------------------------------------------------------------------------

struct TRwcServer::TState {
  // Held by shared_ptr because the completion of a log query keeps a copy, so a late answer can
  // still lock and search the list.
  TState(int64_t logIntervalMs, int64_t heldLimit)
      : budget(std::make_shared<TByteBudget>(heldLimit)), failedLogPace(logIntervalMs), connectionPace(logIntervalMs) {}

  // Guards the list and the Admitted and Evicted flags of its members. It is recursive because
  // Admit logs and terminates while holding it, and a callback on the same thread may come back
  // through FindProtocol. Where locks nest, this one is taken before a protocol's replyLock_ or
  // linesLock_; keep that order.
  std::recursive_mutex listLock;
  std::vector<std::shared_ptr<TRwcCommProtocol>> protocols;

  // Guards the four settings below, so that CheckLogin reads a login and password that belong to
  // the same Setup.
  std::mutex configLock;
  uint16_t port = kRwcDefaultPort;
  bool enabled = false;
  std::string login, password;

  // Shared with the protocols, since one that is destroyed late still gives its bytes back.
  std::shared_ptr<TByteBudget> budget;
  // Two separate paces, so a run of failed logins does not use up the interval of the connection
  // lines, or the other way round.
  TLogPace failedLogPace;
  TLogPace connectionPace;

  std::mutex sleepLock;
  std::condition_variable wake;
  // Set under sleepLock so that a loop about to sleep cannot miss it. It stays true until the next
  // Activate.
  bool stopping = false;
};

TRwcServer::TRwcServer(IRwcServerHost& host, const TRwcServerLimits& limits)
    : host_(host),
      limits_(limits),
      state_(std::make_shared<TState>(limits.FailedLoginLogIntervalMs, limits.MaxHeldBytes)) {
  server_.SetDefaultPort(kRwcDefaultPort);
  server_.SetTerminateWaitTime(limits_.TerminateWaitMs);
  // The handlers hold a bare this, so the server must be stopped before the object goes away; the
  // destructor does so first.
  server_.SetOnConnect([this](TQvPeerThread& t) { OnConnect(t); });
  server_.SetOnExecute([this](TQvPeerThread& t) { OnExecute(t); });
  server_.SetOnDisconnect([this](TQvPeerThread& t) { OnDisconnect(t); });
  // RWCServerStatus: the statuses of the connections, kind 6.
  server_.SetOnStatus([this](TQvTCPServerConnection& connection, TQvStatus, const std::string& text) {
    // A status can arrive for a connection that is not in the list. The pointer is then null, and
    // ConnectionLine paces the line instead of holding it.
    auto protocol = FindProtocol(&connection);
    ConnectionLine(protocol.get(), "[RWC] - " + text, claiDebug, false);
  });
}

TRwcServer::~TRwcServer() { Deactivate(false); }

// The login time, the idle time and the log paces all run on this clock, which the limits can
// replace. The wait in WaitForConnectionLoop does not use it.
int64_t TRwcServer::NowMs() const { return (limits_.clock ? *limits_.clock : RealClock()).NowMs(); }

void TRwcServer::LogRwc(const std::string& text, TCameraLogAdvancedInfo kind) { host_.LogMsg("[RWC] - " + text, kind); }

void TRwcServer::WriteLine(const std::string& text, TCameraLogAdvancedInfo kind, bool textLog) {
  if (textLog) {
    host_.LogText(text, kind);
  } else {
    host_.LogMsg(text, kind);
  }
}

// Sends a line one of three ways. Without a protocol it is paced with others of its kind; before
// the connection's first admission it is held in the protocol; after that it is written at once.
// Held lines come out through Admit, or through ReleaseHeldLines when the connection ends without
// a login.
void TRwcServer::ConnectionLine(TRwcCommProtocol* protocol, const std::string& text, TCameraLogAdvancedInfo kind,
                                bool textLog) {
  if (protocol) {
    std::unique_lock<std::mutex> g(protocol->linesLock_);
    // Admit sets this flag and empties the held lines under the same lock, so a line either joins
    // that batch or goes straight to the log; none stays behind.
    if (!protocol->everAdmitted_) {
      protocol->heldLines_.push_back({text, kind, textLog});
      return;
    }
  } else {
    // An empty result means that this line is to be left out for now.
    const std::string line = state_->connectionPace.Next(NowMs(), text, "connection lines");
    if (!line.empty()) WriteLine(line, kind, textLog);
    return;
  }
  WriteLine(text, kind, textLog);
}

// Called at the very end of a connection. For one that was admitted the list is already empty and
// nothing happens.
void TRwcServer::ReleaseHeldLines(TRwcCommProtocol& protocol) {
  std::vector<TRwcCommProtocol::TLine> lines;
  {
    std::lock_guard<std::mutex> g(protocol.linesLock_);
    lines.swap(protocol.heldLines_);
  }
  if (lines.empty()) return;
  // A crowd of peers that never log in must not flood the log: the lines of one
  // such connection an interval, the last saying how many were left out.
  const std::string last = state_->connectionPace.Next(NowMs(), lines.back().Text, "connections without a login");
  // The whole batch of this connection is discarded, not just its last line.
  if (last.empty()) return;
  lines.back().Text = last;
  for (const auto& l : lines) WriteLine(l.Text, l.Kind, l.TextLog);
}

// Stores the settings and tells whether the service may be started; it does not start it. The
// caller follows a true result with Activate, directly or through ScheduleRwcStart.
bool TRwcServer::Setup(uint16_t port, bool enabled, const std::string& login, const std::string& password) {
  // Every configuration closes the connections first; switching the service off says so.
  Deactivate(!enabled);
  // Taken after Deactivate has finished. Its wait covers loops that may be inside CheckLogin,
  // which needs this lock; holding it earlier would block them until the wait ran out.
  std::lock_guard<std::mutex> g(state_->configLock);
  state_->port = port;
  state_->enabled = enabled;
  state_->login = login;
  state_->password = password;
  server_.SetDefaultPort(port);
  // The settings are already stored at this point, and Activate makes the same test, so a later
  // Activate does not start the service either.
  if (enabled && login.empty()) {
    LogRwc("Not started: no console login is set", claiWarning);
    return false;
  }
  return enabled;
}

// Does nothing unless Setup stored an enabled service with a login. The port is copied so that
// configLock is free again before connections begin to arrive.
void TRwcServer::Activate() {
  uint16_t port;
  {
    std::lock_guard<std::mutex> g(state_->configLock);
    if (!state_->enabled || state_->login.empty()) return;
    port = state_->port;
  }
  {
    // Must be cleared before the server goes active: while it is true, the sleep at the end of
    // each pass in OnExecute returns immediately.
    std::lock_guard<std::mutex> g(state_->sleepLock);
    state_->stopping = false;
  }
  server_.SetBindings({{limits_.BindAddress, port}});
  server_.SetDefaultPort(port);
  server_.SetActive(true);
  if (server_.Active()) LogRwc(host_.Text(21) + " " + std::to_string(Port()), claiMessage);
}

// While running, the port comes from the first binding; otherwise it is the one that would be
// used.
uint16_t TRwcServer::Port() const {
  if (server_.Active() && !server_.Bindings().empty()) return server_.Bindings().front().Port;
  return server_.DefaultPort();
}

// The order matters: mark stopping, wake the sleeping loops, terminate the connections, wait for
// their loops, and only then stop the server. Loops woken before they are terminated are woken
// again by DisconnectClients.
void TRwcServer::Deactivate(bool logDisabled) {
  // Read before anything is stopped, so that the disabled line appears only when the service had
  // been running.
  const bool was = server_.Active();
  {
    std::lock_guard<std::mutex> g(state_->sleepLock);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  DisconnectClients();
  std::vector<std::shared_ptr<TRwcCommProtocol>> all;
  {
    std::lock_guard<std::recursive_mutex> g(state_->listLock);
    // The waiting works on a copy of the list. The loops need listLock to finish their pass and to
    // be unlisted, so it must not be held meanwhile; the copied pointers keep the protocols alive.
    all = state_->protocols;
  }
  for (auto& p : all) WaitForConnectionLoop(p);
  server_.SetActive(false);
  if (was && logDisabled) LogRwc(host_.Text(19), claiMessage);
}

// OnExecute clears the owner object when its loop ends, and that is the signal awaited here. A
// call from the connection's own thread returns at once, since that loop could not end while its
// thread waited for itself.
void TRwcServer::WaitForConnectionLoop(const std::shared_ptr<TRwcCommProtocol>& protocol) {
  // Only a loop still running on another thread is waited for.
  if (!protocol->GetOwnerObject() || protocol->LoopThread == std::this_thread::get_id()) return;
  std::ostringstream by;
  by << std::this_thread::get_id() << " (" << MessageLoop::MainThreadId() << ")";
  ConnectionLine(protocol.get(), "RWC thread breaking by: " + by.str(), claiWarning, true);
  auto detached = [&] { return protocol->GetOwnerObject() == nullptr; };
  // The deadline uses MonotonicMs rather than NowMs, so a replaced clock that stands still cannot
  // stretch the wait.
  const int64_t end = MonotonicMs() + limits_.TerminateWaitMs;
  while (!detached()) {
    // The wait is cut into slices so that the owner is looked at again soon. With 1200 ms left the
    // main thread waits at most 500 and another thread 50; with 20 ms left both wait 20.
    const int64_t left = end - MonotonicMs();
    if (left <= 0) break;
    // A loop may be sending to the main thread's windows: those sends are served.
    if (MessageLoop::IsMainThread()) {
      MessageLoop::Current().WaitServingSends(detached, static_cast<int>(std::min<int64_t>(left, 500)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 50)));
    }
  }
  if (!detached()) {
    // A thread cannot be killed here: its connection is closed, and the server gives
    // up on it after its own wait.
    protocol->Terminate(true);
    ConnectionLine(protocol.get(), host_.Text(22) + "!", claiWarning, true);
  }
}

// Asks the connections to end and does not wait for them. Each leaves the list later, in its own
// OnDisconnect.
void TRwcServer::DisconnectClients() {
  std::vector<std::shared_ptr<TRwcCommProtocol>> all;
  {
    std::lock_guard<std::recursive_mutex> g(state_->listLock);
    all = state_->protocols;
  }
  for (auto& p : all) p->Terminate(true);
  state_->wake.notify_all();
}

size_t TRwcServer::ConnectionCount() {
  std::lock_guard<std::recursive_mutex> g(state_->listLock);
  return state_->protocols.size();
}

// A connection put out in OnConnect still counts here until it is unlisted, while the count made
// in OnConnect skips it.
size_t TRwcServer::LoginPendingCount() {
  std::lock_guard<std::recursive_mutex> g(state_->listLock);
  return static_cast<size_t>(
      std::count_if(state_->protocols.begin(), state_->protocols.end(), [](const auto& p) { return !p->Admitted; }));
}

int64_t TRwcServer::HeldBytes() const { return state_->budget->Used(); }

int64_t TRwcServer::PeakHeldBytes() const { return state_->budget->Peak(); }

// Matches by the address of the connection object. The shared pointer returned keeps the protocol
// alive even if it is unlisted right after; null means not listed.
std::shared_ptr<TRwcCommProtocol> TRwcServer::FindProtocol(TQvTCPServerConnection* connection) {
  std::lock_guard<std::recursive_mutex> g(state_->listLock);
  for (auto& p : state_->protocols) {
    if (&p->Connection() == connection) return p;
  }
  return nullptr;
}

// Prepares the protocol of a new connection, makes room among the peers waiting to log in, and
// lists it. On an exception the connection is closed, and OnExecute recognises the failure by
// finding no protocol.
void TRwcServer::OnConnect(TQvPeerThread& thread) {
  try {
    auto protocol = std::make_shared<TRwcCommProtocol>(thread.ConnectionPtr(), limits_.MaxPendingBytes, state_->budget);
    protocol->Peer = thread.Connection().PeerIP();
    // Only small frames are taken until the login is accepted; Admit then raises the limit.
    protocol->SetMaxPayload(limits_.MaxLoginFrameBytes);
    protocol->ConnectedAtMs = NowMs();
    protocol->LastInputMs = protocol->ConnectedAtMs;
    std::shared_ptr<TRwcCommProtocol> dropped;
    {
      std::lock_guard<std::recursive_mutex> g(state_->listLock);
      // Peers waiting to log in have a share of their own, in all and per address;
      // when it is full the one waiting longest makes room, so a crowd of peers that
      // never log in cannot keep a console out.
      int all = 0, same = 0;
      std::shared_ptr<TRwcCommProtocol> oldestAll, oldestSame;
      for (auto& p : state_->protocols) {
        // Admitted consoles have a limit of their own, and an evicted peer has already given up
        // its place. New protocols are appended to the list, so the first match found is the one
        // waiting longest.
        if (p->Admitted || p->Evicted) continue;
        ++all;
        if (!oldestAll) oldestAll = p;
        if (p->Peer == protocol->Peer) {
          ++same;
          if (!oldestSame) oldestSame = p;
        }
      }
      // The address's own share is tested first, so a peer that has filled it loses its own oldest
      // connection and not that of another address. With a share of 2 and two already waiting, the
      // third puts out the first.
      if (same >= limits_.MaxLoginPendingPerAddress) {
        dropped = oldestSame;
      } else if (all >= limits_.MaxLoginPending) {
        dropped = oldestAll;
      }
      // Zero or less in either limit turns this eviction off; otherwise same >= 0 would hold for
      // any newcomer and put out a waiting peer each time.
      if (limits_.MaxLoginPendingPerAddress <= 0 || limits_.MaxLoginPending <= 0) dropped.reset();
      // Set under listLock, where Admit looks at it too, so a login that arrives at the same
      // moment cannot admit a connection already chosen to go.
      if (dropped) dropped->Evicted = true;
      // The fixed share is taken just before the protocol is listed. OnDisconnect gives it back
      // only for a protocol it finds in the list, so a refusal here needs no return; keep the two
      // steps together.
      if (!state_->budget->Take(kRwcConnectionFixedBytes)) {
        throw Exception("no memory left for connections, refused " + protocol->Peer);
      }
      protocol->SetBudget(state_->budget);
      state_->protocols.push_back(protocol);
    }
    // Logging and closing are left until listLock is released, so other connections are not held
    // up by them.
    if (dropped) {
      ConnectionLine(dropped.get(), "[RWC] - Too many peers waiting to log in, connection closed: " + dropped->Peer,
                     claiWarning, false);
      dropped->Terminate(true);
    }
    // OnConnect runs on the connection's own thread; the owner object's lock makes
    // the id visible to a disconnect wait that finds the owner set.
    protocol->LoopThread = std::this_thread::get_id();
    protocol->SetOwnerObject(&thread);
    protocol->TouchActivity();
    protocol->SetOnPacket([this](TBaseCommunicationProtocol& p, const TPacketHeader& h, TMemoryStream& payload) {
      OnRwcPacket(p, h, payload);
    });
  } catch (const std::exception& e) {
    // Passed without a protocol, so the line is paced: many refused connections do not each write
    // one.
    ConnectionLine(nullptr, host_.Text(20) + ": " + e.what(), claiWarning, true);
    thread.Connection().Disconnect();
  }
}

// Turns a checked login into a console. It runs for every command, so an admitted connection
// returns straight away. Counting and marking happen under one lock, so two logins at once cannot
// both take the last place.
bool TRwcServer::Admit(TRwcCommProtocol& protocol) {
  {
    std::lock_guard<std::recursive_mutex> g(state_->listLock);
    if (protocol.Admitted) return true;
    if (protocol.Evicted) return false;
    const auto consoles =
        std::count_if(state_->protocols.begin(), state_->protocols.end(), [](const auto& p) { return p->Admitted; });
    if (consoles >= limits_.MaxConnections) {
      ConnectionLine(&protocol,
                     host_.Text(20) + ": too many connections (" + std::to_string(limits_.MaxConnections) +
                         "), refused " + protocol.Peer,
                     claiWarning, true);
      protocol.Terminate(true);
      return false;
    }
    protocol.Admitted = true;
  }
  // A console's frames may be as large as the frame layer takes.
  protocol.SetMaxPayload(kMaxPacketPayload);
  std::vector<TRwcCommProtocol::TLine> lines;
  {
    std::lock_guard<std::mutex> g(protocol.linesLock_);
    protocol.everAdmitted_ = true;
    lines.swap(protocol.heldLines_);
  }
  for (const auto& l : lines) WriteLine(l.Text, l.Kind, l.TextLog);
  return true;
}

// The loop of one connection. A pass works out how long to wait, reads and parses what has come,
// closes the connection on refused or excessive data, sends the waiting replies and sleeps
// briefly. Commands run inside AddReceivedData on this thread, so their immediate replies go out
// in the same pass.
void TRwcServer::OnExecute(TQvPeerThread& thread) {
  auto& connection = thread.Connection();
  const std::string id = ThreadIdText();
  const std::string peer = connection.PeerIP();
  auto protocol = FindProtocol(&connection);
  ConnectionLine(protocol.get(), "RWC thread " + id + " " + peer + " started", claiWarning, true);
  // OnConnect failed for this connection, so there is nothing to serve and no owner to clear.
  if (!protocol) {
    connection.Disconnect();
    return;
  }
  // Read straight into one chunk and handed to the parser at once: no copy through
  // the connection's input buffer.
  std::vector<uint8_t> chunk(static_cast<size_t>(connection.RecvBufferSize()));
  try {
    bool stop = host_.IsTerminating();
    while (connection.Connected() && !stop) {
      // A peer that has not logged in is waited for only until its login time runs
      // out; a console that set an idle time-out, only that long after its last data.
      int timeout = kQvNoTimeout;
      const int64_t now = NowMs();
      bool admitted;
      {
        std::lock_guard<std::recursive_mutex> g(state_->listLock);
        admitted = protocol->Admitted;
      }
      if (!admitted) {
        // With a limit of 10000 ms, 3000 ms after connecting leaves 7000, cut to a wait of 1000;
        // at 9400 ms the remaining 600 is used whole. The cut brings the loop round regularly to
        // send replies and notice termination.
        const int64_t left = protocol->ConnectedAtMs + limits_.LoginTimeoutMs - now;
        if (left <= 0) {
          ConnectionLine(protocol.get(),
                         "[RWC] - No login within " + std::to_string(limits_.LoginTimeoutMs) + " ms from " + peer,
                         claiWarning, false);
          protocol->Terminate(true);
          break;
        }
        timeout = static_cast<int>(std::min<int64_t>(left, 1000));
      } else if (protocol->IdleTimeoutSet) {
        // Counted from the last bytes received, of whatever kind; replies sent to the console do
        // not extend it.
        const int64_t left = protocol->LastInputMs + protocol->GetIdleTimeout() - now;
        if (left <= 0) {
          ConnectionLine(protocol.get(),
                         "[RWC] - Nothing received within " + std::to_string(protocol->GetIdleTimeout()) + " ms from " +
                             peer + ", connection closed",
                         claiWarning, false);
          protocol->Terminate(true);
          break;
        }
        timeout = static_cast<int>(std::min<int64_t>(left, 1000));
      }
      // Whatever else already waits is taken in the same pass.
      for (int i = 0; i < 33 && connection.Connected() && !protocol->IsTerminated(); ++i) {
        // The first read may wait, the following ones take just what is already there. The bound
        // of 33 reads lets replies go out even when the peer sends without a pause.
        const int n = connection.ReadFromStack(false, i == 0 ? timeout : 0, &chunk, false);
        if (n <= 0) break;
        protocol->LastInputMs = NowMs();
        protocol->AddReceivedData(chunk.data(), n);
      }
      // Looked at after the reading, because the parser notes a refusal while it takes the data
      // in. Zero means that no frame was refused.
      if (const uint32_t refused = protocol->RefusedPayload()) {
        ConnectionLine(protocol.get(),
                       "[RWC] - Frame of " + std::to_string(refused) + " bytes refused, connection closed: " + peer,
                       claiWarning, false);
        protocol->Terminate(true);
      } else if (protocol->OverBudget()) {
        ConnectionLine(protocol.get(), "[RWC] - Too much data held for the connections, connection closed: " + peer,
                       claiWarning, false);
        protocol->Terminate(true);
      }
      std::deque<TRwcCommProtocol::TReply> replies;
      {
        // The queue is emptied under the lock and sent after it is released, so a slow peer delays
        // its own thread and not the whole server.
        std::lock_guard<std::recursive_mutex> g(state_->listLock);
        replies = protocol->TakeReplies();
      }
      for (auto& r : replies) {
        // The replies not sent are discarded, but their bytes still go back to the budget below.
        if (!protocol->IsConnected()) break;
        // The reply's pieces leave in one gathered write: a frame's picture is sent
        // from the camera's own buffer.
        const std::vector<TByteSlice> slices = r.Pieces ? r.Pieces->Slices() : std::vector<TByteSlice>();
        protocol->SendPacket(slices.data(), static_cast<int>(slices.size()), PCMD_RWC, host_.Now(), false, r.AnswerId);
      }
      // The pieces are let go before their bytes are reported as free, so the budget does not
      // count them out while this list still holds them.
      replies.clear();
      protocol->RepliesSent();
      stop = host_.IsTerminating() || protocol->IsTerminated();
      protocol->TouchActivity();
      if (!stop) {
        std::unique_lock<std::mutex> lk(state_->sleepLock);
        // Ends early when the server stops or this connection is terminated. Queueing a reply does
        // not wake it, so a broadcast waits for the next pass.
        state_->wake.wait_for(lk, std::chrono::milliseconds(limits_.PassSleepMs),
                              [&] { return state_->stopping || protocol->IsTerminated(); });
        protocol->TouchActivity();
      }
    }
    ConnectionLine(protocol.get(), "RWC thread " + id + " " + peer + " breaking...", claiWarning, true);
  } catch (const std::exception& e) {
    ConnectionLine(protocol.get(), "RWC thread " + id + " " + " error: " + e.what(), claiWarning, true);
  }
  // Needed after an exception, when replies were taken but the call inside the loop was not
  // reached; after a normal end it gives back nothing.
  protocol->RepliesSent();
  // This ends the wait in WaitForConnectionLoop, so it has to be reached both after a normal end
  // and after an error, and not before the last pass is over.
  protocol->SetOwnerObject(nullptr);
  ConnectionLine(protocol.get(), "RWC thread " + id + " " + peer + " stopped", claiWarning, true);
  connection.Disconnect();
}

// Takes the connection apart: terminate, close its file, give back the reply bytes, unlist it,
// return its fixed share. An exception on the way is logged, and the held lines are still dealt
// with at the end.
void TRwcServer::OnDisconnect(TQvPeerThread& thread) {
  std::shared_ptr<TRwcCommProtocol> protocol;
  try {
    protocol = FindProtocol(&thread.Connection());
    std::string peer = thread.Connection().PeerIP();
    if (protocol) {
      // Terminated first, so that QueueRwcReplies passes this connection by while its queue is
      // being emptied.
      protocol->Terminate(true);
      peer = protocol->Peer;
      protocol->File.reset();
      protocol->TakeReplies();
      protocol->RepliesSent();
      {
        // From here on a log query that finishes late no longer finds the protocol listed and
        // drops its answer.
        std::lock_guard<std::recursive_mutex> g(state_->listLock);
        auto& list = state_->protocols;
        list.erase(std::remove(list.begin(), list.end(), protocol), list.end());
      }
      // Its frames and copies are let go with the protocol; its fixed share now.
      protocol->SetBudget(nullptr);
      state_->budget->Give(kRwcConnectionFixedBytes);
    }
    ConnectionLine(protocol.get(), "RWC connection closed -  " + peer, claiWarning, true);
  } catch (const std::exception& e) {
    ConnectionLine(protocol.get(), std::string("Peer disconnect error: ") + e.what(), claiWarning, true);
  }
  // Comes after the closing line, which thereby ends the batch and is the one that carries the
  // count of connections left out.
  if (protocol) ReleaseHeldLines(*protocol);
}

// Each command envelope brings the login in its sender field and the password in its header text,
// both scrambled, and is compared anew. The settings are copied so that configLock is not held
// while unscrambling.
bool TRwcServer::CheckLogin(TRwcCommProtocol& protocol, const TRwcPacket& envelope) {
  std::string login, password;
  {
    std::lock_guard<std::mutex> g(state_->configLock);
    login = state_->login;
    password = state_->password;
  }
  bool ok = false;
  try {
    // An empty configured login matches nothing, not even an empty sender. Text that cannot be
    // unscrambled throws, which counts as a mismatch.
    ok = !login.empty() && UnscrambleString(envelope.GetSender()) == login &&
         UnscrambleString(envelope.GetHeaderText()) == password;
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) return true;
  FailedLogin(protocol);
  return false;
}

// Counts failures since the last good login, as OnRwcPacket sets the count back to 0. With a limit
// of 3, the third failure in a row closes the connection.
void TRwcServer::FailedLogin(TRwcCommProtocol& protocol) {
  ++protocol.FailedLogins;
  // A peer guessing logins must not flood the log: one line per interval, with the
  // count of the lines left out since the last one.
  const std::string line = state_->failedLogPace.Next(NowMs(), host_.Text(18) + " " + protocol.Peer, "failed logins");
  if (!line.empty()) LogRwc(line, claiWarning);
  if (protocol.FailedLogins >= limits_.MaxFailedLogins) {
    ConnectionLine(&protocol, "[RWC] - Too many failed logins, connection closed: " + protocol.Peer, claiWarning,
                   false);
    protocol.Terminate(true);
  }
}

// Entry point for a complete frame. Hello and end frames are handled without a login; a command
// frame goes through reading the envelope, CheckLogin and Admit before it is run.
void TRwcServer::OnRwcPacket(TBaseCommunicationProtocol& base, const TPacketHeader& header, TMemoryStream& payload) {
  try {
    auto& protocol = dynamic_cast<TRwcCommProtocol&>(base);
    if (host_.IsTerminating()) return;
    switch (header.Command) {
      case PCMD_END:
        protocol.Terminate(true);
        return;
      case PCMD_HELLO:
        // A shorter payload leaves the idle time-out as it was.
        if (payload.GetSize() >= 4) {
          int32_t ms = 0;
          payload.SetPosition(0);
          payload.ReadBuffer(&ms, 4);
          protocol.SetIdleTimeout(ms);
          // Enforced once set: a console that disappears without closing frees its
          // thread and place after that much silence (0 or less: no limit).
          protocol.IdleTimeoutSet = ms > 0;
        }
        return;
      case PCMD_RWC:
        break;
      default:
        return;
    }
    // Several frames can arrive in one read, so one may still be delivered after an earlier one
    // closed the connection.
    if (protocol.IsTerminated()) return;
    payload.SetPosition(0);
    TRwcPacket envelope;
    try {
      envelope.ReadFromStream(payload);
    } catch (const std::exception&) {
      // From a peer that has not logged in, an unreadable envelope counts as a failed
      // login, so that garbage can neither flood the log nor go on for ever.
      if (!protocol.IsLoggedIn()) {
        FailedLogin(protocol);
        return;
      }
      // From a logged-in console it goes to the outer handler, which logs it and leaves the
      // connection open.
      throw;
    }
    // The order is needed: the login is marked only after a place was granted, and ReturnRwcPacket
    // and the broadcasts look at that mark.
    if (!CheckLogin(protocol, envelope)) return;
    if (!Admit(protocol)) return;
    protocol.SetLoggedIn(true);
    protocol.FailedLogins = 0;
    if (envelope.GetKind() == kRwcKindLog) {
      ExecLogCommand(envelope.GetCode(), envelope.GetInner(), header.AnswerId, protocol);
    } else if (envelope.GetKind() == kRwcKindVideo) {
      int32_t replyType = 0;
      auto reply = ExecVdsCommand(host_.Video(), envelope.GetCode(), envelope.GetInner(), replyType);
      // Video replies carry -1 instead of the request's answer id, so the console tells them by
      // their type. Log commands queue their own replies and pass nothing back here.
      if (reply) ReturnRwcPacket(protocol, replyType, -1, kRwcKindVideo, std::move(reply));
    }
  } catch (const std::exception& e) {
    LogRwc(e.what(), claiWarning);
  }
}

// Wraps the payload in an envelope and queues it for the connection's thread; the payload is
// consumed even when the result is false. A reply that cannot be built or queued ends the
// connection, since the console would otherwise wait for an answer that does not come.
bool TRwcServer::ReturnRwcPacket(TRwcCommProtocol& protocol, int32_t type, int32_t answerId, int32_t kind,
                                 std::unique_ptr<TVrmPacket> payload) {
  if (!protocol.IsLoggedIn() || protocol.IsTerminated()) return false;
  try {
    TRwcPacket envelope("", std::move(payload), type, kind, "");
    auto pieces = std::make_shared<TGatheredStream>();
    envelope.WriteToStream(*pieces);
    if (!protocol.QueueReply(std::move(pieces), answerId)) {
      throw Exception("Too many replies waiting for " + protocol.Peer);
    }
    return true;
  } catch (const std::exception& e) {
    host_.LogText(std::string("ReturnRwcPacket: ") + e.what(), claiWarning);
    protocol.Terminate(true);
    return false;
  }
}

// The envelope is written once and shared by the consoles. Unlike ReturnRwcPacket it does not
// catch errors from the writing; they reach the caller.
int TRwcServer::BroadcastRwcPacket(int32_t type, std::unique_ptr<TVrmPacket> packet, int32_t kind) {
  TRwcPacket envelope("", std::move(packet), type, kind, "");
  auto pieces = std::make_shared<TGatheredStream>();
  envelope.WriteToStream(*pieces);
  return QueueRwcReplies(pieces);
}

int TRwcServer::QueueRwcReplies(const uint8_t* bytes, int64_t size) {
  auto pieces = std::make_shared<TGatheredStream>();
  if (size > 0) pieces->WriteBuffer(bytes, size);
  return QueueRwcReplies(pieces);
}

// Connections without a login or already terminated are skipped. The result counts the queues that
// did not refuse, which includes those where QueueReply left the broadcast out for its size.
int TRwcServer::QueueRwcReplies(const std::shared_ptr<const TGatheredStream>& pieces) {
  // One reply for every console: each connection's queue holds the same pieces.
  int count = 0;
  std::lock_guard<std::recursive_mutex> g(state_->listLock);
  for (auto& p : state_->protocols) {
    if (!p->IsLoggedIn() || p->IsTerminated()) continue;
    if (p->QueueReply(pieces, -1, true)) ++count;
  }
  return count;
}

// Reduces the request to a plain file name or throws. "a/b/clip.JFS" gives "clip.JFS": the ending
// is compared in lower case, but the name keeps its case for opening the file.
std::string TRwcServer::CheckRecordFileName(const std::string& requested) {
  // The name part only: a peer names a file, never a folder.
  const size_t cut = requested.find_last_of("/\\");
  std::string name = cut == std::string::npos ? requested : requested.substr(cut + 1);
  const std::string lower = LowerAscii(name);
  // More than four characters are asked for, so a bare ending such as ".jfs" is not a name.
  const bool knownKind = lower.size() > 4 && (lower.ends_with(".jfs") || lower.ends_with(".jfw") ||
                                              lower.ends_with(".efs") || lower.ends_with(".efw"));
  if (name.empty() || name.find('\0') != std::string::npos || name.find("..") != std::string::npos ||
      name.find_first_of("/\\") != std::string::npos || name[0] == '.' || !knownKind) {
    throw Exception("Invalid file name");
  }
  return name;
}

std::string TRwcServer::FileNameForLog(const std::string& name) {
  // A peer's name may be a megabyte long or hold line breaks: a log line gets a
  // printable head of it, cut on a character boundary, and the full length.
  constexpr size_t kShown = 96;
  size_t cut = std::min(name.size(), kShown);
  // With a 200-byte name whose byte 96 continues a two-byte character, the cut steps back to 95
  // and the line ends in "... (200 bytes)". Continuation bytes are those of the form 10xxxxxx.
  if (cut < name.size()) {
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string shown = name.substr(0, cut);
  for (auto& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (cut < name.size()) shown += "... (" + std::to_string(name.size()) + " bytes)";
  return shown;
}

// Opens a record file for later ReadFile calls; a connection has one open file at a time. The
// console gets a reply in either case, with the size on success or ErrorText and a size of 0.
void TRwcServer::OpenFile(TProtoStreamData& request, TRwcCommProtocol& protocol, int32_t answerId) {
  // The previous file is closed before the name is even checked, so after a failed open no file is
  // left and reads are answered with an error.
  protocol.File.reset();
  auto reply = std::make_unique<TProtoStreamData>();
  try {
    const std::string name = CheckRecordFileName(request.FileName);
    std::string folder = host_.GetStorageDir();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    std::unique_ptr<TNoFollowReadStream> file;
    try {
      file = std::make_unique<TNoFollowReadStream>(folder + name);
    } catch (const EOSError& e) {
      // The console is told the name it asked for, never where the server keeps it.
      throw EOSError(e.Code(), "Cannot open file \"" + FileNameForLog(name) + "\"");
    }
    const int64_t size = file->GetSize();
    // The field holds 32 bits, so a file of 3 GB is reported as 2147483647 bytes.
    reply->FileSize = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
    // Stored last, once the size is known, so an error on the way leaves no half-opened file
    // behind.
    protocol.File = std::move(file);
  } catch (const std::exception& e) {
    host_.LogText(std::string("SCMD_JPGS_OPENFILE: ") + e.what(), claiWarning);
    reply->ErrorText = e.what();
    reply->FileSize = 0;
  }
  ReturnRwcPacket(protocol, SCMD_JPGS_OPENFILE, answerId, kRwcKindLog, std::move(reply));
}

// Reads a block at an absolute offset, so requests need not follow one another. Any failure comes
// back as ErrorText in the reply and leaves the file open.
void TRwcServer::ReadFile(TProtoStreamData& request, TRwcCommProtocol& protocol, int32_t answerId) {
  auto reply = std::make_unique<TProtoStreamData>();
  try {
    if (!protocol.File) {
      reply->ErrorText = "Remote file not opened";
    } else {
      if (request.Offset < 0) throw Exception("Invalid read position");
      if (request.Length < 0) throw Exception("Invalid read count");
      TStream& file = *protocol.File;
      if (file.Seek(request.Offset, SeekOrigin::Begin) != request.Offset) {
        throw Exception("Remote file seek I/O error");
      }
      // Caps the buffer a request can ask for. The reply's Length repeats the requested value, so
      // the console has to go by the size of Data for what was read.
      const int32_t count = std::min(request.Length, kRwcMaxFileRead);
      std::vector<uint8_t> buffer(static_cast<size_t>(count));
      // Fewer bytes than asked for, or none near the end of the file, is a normal answer and not
      // an error.
      const int64_t got = count > 0 ? file.Read(buffer.data(), count) : 0;
      if (got > 0) reply->Data.WriteBuffer(buffer.data(), got);
      reply->Data.SetPosition(0);
      reply->Length = request.Length;
      reply->Offset = request.Offset;
      reply->Position = static_cast<int32_t>(file.GetPosition());
      reply->FileSize = static_cast<int32_t>(std::min<int64_t>(file.GetSize(), INT32_MAX));
    }
  } catch (const EOSError& e) {
    // The system's own text names the file with its folder: the console gets the
    // error without it.
    const EOSError plain(e.Code(), "Remote file read error");
    host_.LogText(std::string("SCMD_PROTOSTMREAD: ") + plain.what(), claiWarning);
    reply->ErrorText = plain.what();
  } catch (const std::exception& e) {
    host_.LogText(std::string("SCMD_PROTOSTMREAD: ") + e.what(), claiWarning);
    reply->ErrorText = e.what();
  }
  ReturnRwcPacket(protocol, SCMD_PROTOSTMREAD, answerId, kRwcKindLog, std::move(reply));
}

// Runs one log or record command; these queue their own replies. An unknown command or a payload
// of the wrong class is passed over without an answer.
void TRwcServer::ExecLogCommand(int32_t type, TVrmPacket* payload, int32_t answerId, TRwcCommProtocol& protocol) {
  switch (type) {
    case SCMD_LOG_GETLIST: {
      auto* request = dynamic_cast<TVrmPacketGetLogInfoList*>(payload);
      if (!request) return;
      host_.CloseEventFiles();
      TEventCond cond;
      cond.Assign(request->Cond());
      // A query without days means today. The cast keeps the whole-day part of the date value:
      // 45000.75 becomes 45000.
      if (cond.DayCount() == 0) cond.AddDay(static_cast<int32_t>(host_.Now()));
      // The answer may come after the connection is gone: it holds the protocol
      // weakly and answers only while it is still listed.
      std::weak_ptr<TRwcCommProtocol> weak = FindProtocol(&protocol.Connection());
      // A copy of the pointer, so the list can be locked whatever has become of the server. The
      // completion touches this only after the protocol was found in the list.
      auto state = state_;
      host_.QueueLogQuery(cond, &protocol, [this, weak, state](TRwcLogQueryStep& step) {
        auto p = weak.lock();
        if (!p) return;
        {
          std::lock_guard<std::recursive_mutex> g(state->listLock);
          if (std::find(state->protocols.begin(), state->protocols.end(), p) == state->protocols.end()) return;
        }
        // Steps below 100 go out as progress messages; the step at 100 sends the result and moves
        // the list out of the step, so it can be sent once.
        if (step.Progress < 100) {
          ReturnRwcPacket(*p, SCMD_LOG_PROGRESS, -1, kRwcKindLog,
                          std::make_unique<TVrmResult>(true, "", step.Progress, step.Text));
        } else {
          auto result = std::make_unique<TVrmPacketGetLogInfoListRes>();
          result->Ok = step.Done;
          result->Code = step.Progress;
          result->Text = step.ResultText;
          result->SetList(std::move(step.List));
          ReturnRwcPacket(*p, SCMD_LOG_LISTRESULT, -1, kRwcKindLog, std::move(result));
        }
      });
      return;
    }
    case SCMD_JPGS_LIST: {
      host_.CloseRecordFiles();
      auto reply = std::make_unique<TVrmJpgsFileList>();
      try {
        TViewerModule viewer("", "", nullptr);
        TRecordFileList list;
        bool cancelled = false;
        viewer.ListRecordFiles(host_.GetStorageDir(), list, cancelled);
        for (auto& item : list) reply->Names.push_back(item.Name);
      } catch (const std::exception& e) {
        // The names are copied after the listing has succeeded, so a failure while listing is
        // logged and answered with an empty list.
        host_.LogText(std::string("Tdm_vcam_init.doOnVrmGotFileList: ") + e.what(), claiWarning);
      }
      // An empty folder is answered with an empty list, so the viewer does not wait in vain.
      ReturnRwcPacket(protocol, SCMD_JPGS_LIST, answerId, kRwcKindLog, std::move(reply));
      return;
    }
    case SCMD_JPGS_OPENFILE: {
      if (auto* request = dynamic_cast<TProtoStreamData*>(payload)) OpenFile(*request, protocol, answerId);
      return;
    }
    case SCMD_PROTOSTMREAD: {
      if (auto* request = dynamic_cast<TProtoStreamData*>(payload)) ReadFile(*request, protocol, answerId);
      return;
    }
    default:
      return;
  }
}

}  // namespace vistrel
