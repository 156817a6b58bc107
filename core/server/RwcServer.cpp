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
#include "core/platform/ReadOnlyFile.h"
#include "core/records/ViewerModule.h"
#include "core/records/VrmServer.h"

namespace vistrel {

namespace {

std::string ThreadIdText() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

std::string LowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

}  // namespace

// ---- Video commands ------------------------------------------------------------------

int32_t StatusRecordUix(const TCameraStatusBytes& record) {
  int32_t uix;
  std::memcpy(&uix, record.data() + 1, sizeof uix);  // little-endian hosts only, as the formats
  return uix;
}

std::unique_ptr<TVdsFramePacket> GetFramePacket(IRwcVideoOps& video, int32_t uix, int32_t quality) {
  TMemoryStream jpeg;
  TCameraFrameInfo info;
  int32_t label;
  if (quality > kRwcThumbQualityLimit) {
    if (!video.CameraFrameByUniix(uix, jpeg, info)) return nullptr;
    label = kRwcFullFrameQuality;
  } else {
    TMemoryStream thumbnail;
    if (!video.CameraThumbByUniix(uix, thumbnail, info) || thumbnail.GetSize() == 0) return nullptr;
    thumbnail.SetPosition(0);
    TPicture picture;
    ReadThumbnailData(thumbnail, picture);
    // A quality read from a payload is already within 1..100; a direct caller's
    // value is kept there too, so the JPEG and its label always agree.
    label = ClampPictureQuality(static_cast<int64_t>(quality) + kRwcThumbQualityOffset);
    EncodeJpeg(picture, jpeg, label);
  }
  if (jpeg.GetSize() == 0) return nullptr;
  jpeg.SetPosition(0);
  auto packet = std::make_unique<TVdsFramePacket>(uix, jpeg);
  packet->JpegQuality = label;
  packet->FrameTime = info.FrameTime;
  packet->Width = info.Width;
  packet->Height = info.Height;
  packet->Recording = info.Recording;
  packet->DetectorOn = info.DetectorOn;
  packet->HasPtz = info.HasPtz;
  return packet;
}

std::unique_ptr<TVrmPacket> ExecVdsCommand(IRwcVideoOps& video, int32_t type, TVrmPacket* payload,
                                           int32_t& replyType) {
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
    if (step.Progress >= 100) {
      if (auto* query = dynamic_cast<TVrmBgdRequestDataExecLogQuery*>(data)) step.List = query->TakeResultList();
    }
    (*shared)(step);
  });
  return server.QueueRemoteLogQuery(cond, protocol, callback);
}

void ScheduleRwcStart(Tdm_threadtimer& timers, TRwcServer& server) {
  timers.RemoveTimer(kRwcStartTimerId);
  timers.AddTimer(0, kRwcStartDelayMs, kRwcStartTimerId, nullptr,
                  [&server](int32_t, void*) { server.Activate(); }, nullptr);
}

// ---- Host defaults ---------------------------------------------------------------------

std::string IRwcServerHost::Text(int number) {
  switch (number) {
    case 18: return "Invalid login from";
    case 19: return "Server disabled";
    case 20: return "RWC connection error";
    case 21: return "Server started on port";
    case 22: return "RWC thread terminated";
    default: return {};
  }
}

TDateTime IRwcServerHost::Now() { return vistrel::Now(); }

// ---- Protocol object -------------------------------------------------------------------

TRwcCommProtocol::TRwcCommProtocol(std::shared_ptr<TQvTCPServerConnection> connection, int64_t maxPendingBytes)
    : TCommunicationProtocol2(kSyncIdRemoteConsole, std::move(connection)), maxPendingBytes_(maxPendingBytes) {}

bool TRwcCommProtocol::QueueReply(const uint8_t* bytes, int64_t length, int32_t answerId, bool broadcast) {
  std::lock_guard<std::mutex> g(replyLock_);
  // Room is made by dropping the oldest broadcasts; a reply the peer asked for is
  // never dropped. One reply alone always fits into an empty list.
  while (pendingBytes_ + length > maxPendingBytes_ && !replies_.empty()) {
    auto it = std::find_if(replies_.begin(), replies_.end(), [](const TReply& r) { return r.Broadcast; });
    if (it == replies_.end()) return false;
    pendingBytes_ -= static_cast<int64_t>(it->Bytes.size());
    replies_.erase(it);
    ++dropped_;
  }
  if (pendingBytes_ + length > maxPendingBytes_ && broadcast) {
    ++dropped_;
    return true;  // a broadcast larger than the whole allowance is simply not queued
  }
  replies_.push_back({std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)), answerId,
                      broadcast});
  pendingBytes_ += length;
  return true;
}

std::deque<TRwcCommProtocol::TReply> TRwcCommProtocol::TakeReplies() {
  std::lock_guard<std::mutex> g(replyLock_);
  std::deque<TReply> taken;
  taken.swap(replies_);
  pendingBytes_ = 0;
  return taken;
}

int64_t TRwcCommProtocol::PendingReplyBytes() {
  std::lock_guard<std::mutex> g(replyLock_);
  return pendingBytes_;
}

// ---- Server ----------------------------------------------------------------------------

struct TRwcServer::TState {
  std::recursive_mutex listLock;
  std::vector<std::shared_ptr<TRwcCommProtocol>> protocols;

  std::mutex configLock;
  uint16_t port = kRwcDefaultPort;
  bool enabled = false;
  std::string login, password;

  std::mutex unfinishedLock;
  int64_t unfinished = 0;

  std::mutex failedLogLock;
  int64_t lastFailedLogMs = 0;
  bool anyFailedLog = false;
  int suppressedFailedLogs = 0;

  std::mutex sleepLock;
  std::condition_variable wake;
  bool stopping = false;
};

TRwcServer::TRwcServer(IRwcServerHost& host, TRwcServerLimits limits)
    : host_(host), limits_(limits), state_(std::make_shared<TState>()) {
  server_.SetDefaultPort(kRwcDefaultPort);
  server_.SetTerminateWaitTime(limits_.TerminateWaitMs);
  server_.SetOnConnect([this](TQvPeerThread& t) { OnConnect(t); });
  server_.SetOnExecute([this](TQvPeerThread& t) { OnExecute(t); });
  server_.SetOnDisconnect([this](TQvPeerThread& t) { OnDisconnect(t); });
}

TRwcServer::~TRwcServer() { Deactivate(false); }

int64_t TRwcServer::NowMs() const { return (limits_.clock ? *limits_.clock : RealClock()).NowMs(); }

void TRwcServer::LogRwc(const std::string& text, TCameraLogAdvancedInfo kind) { host_.LogMsg("[RWC] - " + text, kind); }

bool TRwcServer::Setup(uint16_t port, bool enabled, const std::string& login, const std::string& password) {
  // Every configuration closes the connections first; switching the service off says so.
  Deactivate(!enabled);
  std::lock_guard<std::mutex> g(state_->configLock);
  state_->port = port;
  state_->enabled = enabled;
  state_->login = login;
  state_->password = password;
  server_.SetDefaultPort(port);
  if (enabled && login.empty()) {
    LogRwc("Not started: no console login is set", claiWarning);
    return false;
  }
  return enabled;
}

void TRwcServer::Activate() {
  uint16_t port;
  {
    std::lock_guard<std::mutex> g(state_->configLock);
    if (!state_->enabled || state_->login.empty()) return;
    port = state_->port;
  }
  {
    std::lock_guard<std::mutex> g(state_->sleepLock);
    state_->stopping = false;
  }
  server_.SetBindings({{limits_.BindAddress, port}});
  server_.SetDefaultPort(port);
  server_.SetActive(true);
  if (server_.Active()) LogRwc(host_.Text(21) + " " + std::to_string(Port()), claiMessage);
}

uint16_t TRwcServer::Port() const {
  if (server_.Active() && !server_.Bindings().empty()) return server_.Bindings().front().Port;
  return server_.DefaultPort();
}

void TRwcServer::Deactivate(bool logDisabled) {
  const bool was = server_.Active();
  {
    std::lock_guard<std::mutex> g(state_->sleepLock);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  DisconnectClients();
  server_.SetActive(false);
  if (was && logDisabled) LogRwc(host_.Text(19), claiMessage);
}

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

std::shared_ptr<TRwcCommProtocol> TRwcServer::FindProtocol(TQvTCPServerConnection* connection) {
  std::lock_guard<std::recursive_mutex> g(state_->listLock);
  for (auto& p : state_->protocols) {
    if (&p->Connection() == connection) return p;
  }
  return nullptr;
}

void TRwcServer::OnConnect(TQvPeerThread& thread) {
  try {
    auto protocol = std::make_shared<TRwcCommProtocol>(thread.ConnectionPtr(), limits_.MaxPendingBytes);
    protocol->Peer = thread.Connection().PeerIP();
    {
      std::lock_guard<std::recursive_mutex> g(state_->listLock);
      if (static_cast<int>(state_->protocols.size()) >= limits_.MaxConnections) {
        throw Exception("too many connections (" + std::to_string(limits_.MaxConnections) + "), refused " +
                        protocol->Peer);
      }
      state_->protocols.push_back(protocol);
    }
    protocol->SetOwnerObject(&thread);
    protocol->TouchActivity();
    protocol->ConnectedAtMs = NowMs();
    protocol->SetOnPacket([this](TBaseCommunicationProtocol& p, const TPacketHeader& h, TMemoryStream& payload) {
      OnRwcPacket(p, h, payload);
    });
  } catch (const std::exception& e) {
    host_.LogText(host_.Text(20) + ": " + e.what(), claiWarning);
    thread.Connection().Disconnect();
  }
}

void TRwcServer::OnExecute(TQvPeerThread& thread) {
  auto& connection = thread.Connection();
  const std::string id = ThreadIdText();
  const std::string peer = connection.PeerIP();
  auto protocol = FindProtocol(&connection);
  host_.LogText("RWC thread " + id + " " + peer + " started", claiWarning);
  if (!protocol) {
    connection.Disconnect();
    return;
  }
  std::vector<uint8_t> chunk;
  try {
    bool stop = host_.IsTerminating();
    while (connection.Connected() && !stop) {
      // A peer that has not logged in is waited for only until its login time runs out.
      int timeout = kQvNoTimeout;
      if (!protocol->IsLoggedIn()) {
        const int64_t left = protocol->ConnectedAtMs + limits_.LoginTimeoutMs - NowMs();
        if (left <= 0) {
          LogRwc("No login within " + std::to_string(limits_.LoginTimeoutMs / 1000) + " s from " + peer,
                 claiWarning);
          protocol->Terminate(true);
          break;
        }
        timeout = static_cast<int>(std::min<int64_t>(left, 1000));
      }
      connection.ReadFromStack(false, timeout);
      // Whatever else already waits is taken in the same pass.
      for (int i = 0; i < 32 && connection.Connected(); ++i) {
        if (connection.ReadFromStack(false, 0) <= 0) break;
      }
      auto& input = connection.InputBuffer();
      if (input.Size() > 0) {
        const int64_t n = input.Size();
        chunk.assign(input.Data(), input.Data() + n);
        input.Remove(n);
        protocol->AddReceivedData(chunk.data(), n);
        // Unfinished frames of all connections share one allowance.
        const int64_t now = protocol->PendingBytes();
        bool over = false;
        {
          std::lock_guard<std::mutex> g(state_->unfinishedLock);
          state_->unfinished += now - protocol->UnfinishedBytes;
          protocol->UnfinishedBytes = now;
          over = now > 0 && state_->unfinished > limits_.MaxUnfinishedBytes;
        }
        if (over) {
          LogRwc("Too much unfinished data, connection closed: " + peer, claiWarning);
          protocol->Terminate(true);
        }
      }
      std::deque<TRwcCommProtocol::TReply> replies;
      {
        std::lock_guard<std::recursive_mutex> g(state_->listLock);
        replies = protocol->TakeReplies();
      }
      for (auto& r : replies) {
        if (!protocol->IsConnected()) break;
        protocol->SendPacket(r.Bytes.data(), static_cast<int64_t>(r.Bytes.size()), PCMD_RWC, host_.Now(), false,
                             r.AnswerId);
      }
      stop = host_.IsTerminating() || protocol->IsTerminated();
      protocol->TouchActivity();
      if (!stop) {
        std::unique_lock<std::mutex> lk(state_->sleepLock);
        state_->wake.wait_for(lk, std::chrono::milliseconds(limits_.PassSleepMs),
                              [&] { return state_->stopping || protocol->IsTerminated(); });
        protocol->TouchActivity();
      }
    }
    host_.LogText("RWC thread " + id + " " + peer + " breaking...", claiWarning);
  } catch (const std::exception& e) {
    host_.LogText("RWC thread " + id + " " + " error: " + e.what(), claiWarning);
  }
  protocol->SetOwnerObject(nullptr);
  host_.LogText("RWC thread " + id + " " + peer + " stopped", claiWarning);
  connection.Disconnect();
}

void TRwcServer::OnDisconnect(TQvPeerThread& thread) {
  try {
    auto protocol = FindProtocol(&thread.Connection());
    std::string peer = thread.Connection().PeerIP();
    if (protocol) {
      protocol->Terminate(true);
      peer = protocol->Peer;
      protocol->File.reset();
      {
        std::lock_guard<std::mutex> g(state_->unfinishedLock);
        state_->unfinished -= protocol->UnfinishedBytes;
        protocol->UnfinishedBytes = 0;
      }
      protocol->TakeReplies();
      std::lock_guard<std::recursive_mutex> g(state_->listLock);
      auto& list = state_->protocols;
      list.erase(std::remove(list.begin(), list.end(), protocol), list.end());
    }
    host_.LogText("RWC connection closed -  " + peer, claiWarning);
  } catch (const std::exception& e) {
    host_.LogText(std::string("Peer disconnect error: ") + e.what(), claiWarning);
  }
}

bool TRwcServer::CheckLogin(TRwcCommProtocol& protocol, const TRwcPacket& envelope) {
  std::string login, password;
  {
    std::lock_guard<std::mutex> g(state_->configLock);
    login = state_->login;
    password = state_->password;
  }
  bool ok = false;
  try {
    ok = !login.empty() && UnscrambleString(envelope.GetSender()) == login &&
         UnscrambleString(envelope.GetHeaderText()) == password;
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) return true;
  FailedLogin(protocol);
  return false;
}

void TRwcServer::FailedLogin(TRwcCommProtocol& protocol) {
  ++protocol.FailedLogins;
  // A peer guessing logins must not flood the log: one line per interval, with the
  // count of the lines left out since the last one.
  std::string line;
  {
    std::lock_guard<std::mutex> g(state_->failedLogLock);
    const int64_t now = NowMs();
    if (!state_->anyFailedLog || now - state_->lastFailedLogMs >= limits_.FailedLoginLogIntervalMs) {
      line = host_.Text(18) + " " + protocol.Peer;
      if (state_->suppressedFailedLogs > 0) {
        line += " (" + std::to_string(state_->suppressedFailedLogs) + " more failed logins not logged)";
      }
      state_->anyFailedLog = true;
      state_->lastFailedLogMs = now;
      state_->suppressedFailedLogs = 0;
    } else {
      ++state_->suppressedFailedLogs;
    }
  }
  if (!line.empty()) LogRwc(line, claiWarning);
  if (protocol.FailedLogins >= limits_.MaxFailedLogins) {
    LogRwc("Too many failed logins, connection closed: " + protocol.Peer, claiWarning);
    protocol.Terminate(true);
  }
}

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
        }
        return;
      case PCMD_RWC:
        break;
      default:
        return;
    }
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
      throw;
    }
    if (!CheckLogin(protocol, envelope)) return;
    protocol.SetLoggedIn(true);
    protocol.FailedLogins = 0;
    if (envelope.GetKind() == kRwcKindLog) {
      ExecLogCommand(envelope.GetCode(), envelope.GetInner(), header.AnswerId, protocol);
    } else if (envelope.GetKind() == kRwcKindVideo) {
      int32_t replyType = 0;
      auto reply = ExecVdsCommand(host_.Video(), envelope.GetCode(), envelope.GetInner(), replyType);
      if (reply) ReturnRwcPacket(protocol, replyType, -1, kRwcKindVideo, std::move(reply));
    }
  } catch (const std::exception& e) {
    LogRwc(e.what(), claiWarning);
  }
}

bool TRwcServer::ReturnRwcPacket(TRwcCommProtocol& protocol, int32_t type, int32_t answerId, int32_t kind,
                                 std::unique_ptr<TVrmPacket> payload) {
  if (!protocol.IsLoggedIn() || protocol.IsTerminated()) return false;
  try {
    TRwcPacket envelope("", std::move(payload), type, kind, "");
    TMemoryStream bytes;
    envelope.WriteToStream(bytes);
    if (!protocol.QueueReply(bytes.Memory(), bytes.GetSize(), answerId)) {
      throw Exception("Too many replies waiting for " + protocol.Peer);
    }
    return true;
  } catch (const std::exception& e) {
    host_.LogText(std::string("ReturnRwcPacket: ") + e.what(), claiWarning);
    protocol.Terminate(true);
    return false;
  }
}

int TRwcServer::BroadcastRwcPacket(int32_t type, std::unique_ptr<TVrmPacket> packet, int32_t kind) {
  TRwcPacket envelope("", std::move(packet), type, kind, "");
  TMemoryStream bytes;
  envelope.WriteToStream(bytes);
  return QueueRwcReplies(bytes.Memory(), bytes.GetSize());
}

int TRwcServer::QueueRwcReplies(const uint8_t* bytes, int64_t size) {
  int count = 0;
  std::lock_guard<std::recursive_mutex> g(state_->listLock);
  for (auto& p : state_->protocols) {
    if (!p->IsLoggedIn() || p->IsTerminated()) continue;
    if (p->QueueReply(bytes, size, -1, true)) ++count;
  }
  return count;
}

std::string TRwcServer::CheckRecordFileName(const std::string& requested) {
  // The name part only: a peer names a file, never a folder.
  const size_t cut = requested.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? requested : requested.substr(cut + 1);
  const std::string lower = LowerAscii(name);
  const bool knownKind = lower.size() > 4 && (lower.ends_with(".jfs") || lower.ends_with(".jfw") ||
                                              lower.ends_with(".efs") || lower.ends_with(".efw"));
  if (name.empty() || name.find('\0') != std::string::npos || name.find("..") != std::string::npos ||
      name.find_first_of("/\\") != std::string::npos || name[0] == '.' || !knownKind) {
    throw Exception("Invalid file name");
  }
  return name;
}

void TRwcServer::OpenFile(TProtoStreamData& request, TRwcCommProtocol& protocol, int32_t answerId) {
  protocol.File.reset();
  auto reply = std::make_unique<TProtoStreamData>();
  try {
    const std::string name = CheckRecordFileName(request.FileName);
    std::string folder = host_.GetStorageDir();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    auto file = std::make_unique<TNoFollowReadStream>(folder + name);
    const int64_t size = file->GetSize();
    reply->FileSize = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
    protocol.File = std::move(file);
  } catch (const std::exception& e) {
    host_.LogText(std::string("SCMD_JPGS_OPENFILE: ") + e.what(), claiWarning);
    reply->ErrorText = e.what();
    reply->FileSize = 0;
  }
  ReturnRwcPacket(protocol, SCMD_JPGS_OPENFILE, answerId, kRwcKindLog, std::move(reply));
}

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
      const int32_t count = std::min(request.Length, kRwcMaxFileRead);
      std::vector<uint8_t> buffer(static_cast<size_t>(count));
      const int64_t got = count > 0 ? file.Read(buffer.data(), count) : 0;
      if (got > 0) reply->Data.WriteBuffer(buffer.data(), got);
      reply->Data.SetPosition(0);
      reply->Length = request.Length;
      reply->Offset = request.Offset;
      reply->Position = static_cast<int32_t>(file.GetPosition());
      reply->FileSize = static_cast<int32_t>(std::min<int64_t>(file.GetSize(), INT32_MAX));
    }
  } catch (const std::exception& e) {
    host_.LogText(std::string("SCMD_PROTOSTMREAD: ") + e.what(), claiWarning);
    reply->ErrorText = e.what();
  }
  ReturnRwcPacket(protocol, SCMD_PROTOSTMREAD, answerId, kRwcKindLog, std::move(reply));
}

void TRwcServer::ExecLogCommand(int32_t type, TVrmPacket* payload, int32_t answerId, TRwcCommProtocol& protocol) {
  switch (type) {
    case SCMD_LOG_GETLIST: {
      auto* request = dynamic_cast<TVrmPacketGetLogInfoList*>(payload);
      if (!request) return;
      host_.CloseEventFiles();
      TEventCond cond;
      cond.Assign(request->Cond());
      if (cond.DayCount() == 0) cond.AddDay(static_cast<int32_t>(host_.Now()));
      // The answer may come after the connection is gone: it holds the protocol
      // weakly and answers only while it is still listed.
      std::weak_ptr<TRwcCommProtocol> weak = FindProtocol(&protocol.Connection());
      auto state = state_;
      host_.QueueLogQuery(cond, &protocol, [this, weak, state](TRwcLogQueryStep& step) {
        auto p = weak.lock();
        if (!p) return;
        {
          std::lock_guard<std::recursive_mutex> g(state->listLock);
          if (std::find(state->protocols.begin(), state->protocols.end(), p) == state->protocols.end()) return;
        }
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
