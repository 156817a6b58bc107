#include "apps/captureserver/TvkServer.h"

#include <algorithm>

#include "core/base/DateUtils.h"
#include "core/base/Scrambler.h"
#include "core/media/Jpeg.h"

namespace vistrel {

namespace {

// A client sends nothing but short requests: a larger frame is garbage or an attack.
constexpr uint32_t kTvkMaxRequestPayload = 64 * 1024;

}  // namespace

int64_t TvkIdleLimitMs(uint32_t units) {
  // 10 ms units in 64 bits: 0xFFFFFFFF × 10 does not fit 32 bits.
  return std::clamp<int64_t>(int64_t{units} * 10, kTvkMinIdleMs, kTvkMaxIdleMs);
}

struct TTvkServer::Client {
  std::shared_ptr<TCommunicationProtocol2> protocol;
  std::string peer;
  // Guarded by the frame lock.
  int64_t idleMs = kTvkDefaultIdleUnits * 10;
  int failures = 0;
};

TTvkServer::TTvkServer(ITvkServerHost& host, const Clock& clock, TTvkServerLimits limits)
    : host_(host), clock_(clock), limits_(std::move(limits)), passwordPace_(limits_.PasswordLinePaceMs) {
  server_.SetOnConnect([this](TQvPeerThread& t) { OnConnect(t); });
  server_.SetOnExecute([this](TQvPeerThread& t) { OnExecute(t); });
  server_.SetOnDisconnect([this](TQvPeerThread& t) { OnDisconnect(t); });
}

TTvkServer::~TTvkServer() { Stop(); }

void TTvkServer::Start(uint16_t port, const std::string& password) {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    password_ = password;
  }
  if (server_.Active()) return;
  server_.SetBindings({{limits_.BindAddress, port}});
  server_.SetDefaultPort(port);
  server_.SetActive(true);
}

void TTvkServer::Stop() {
  if (!server_.Active()) return;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto& c : clients_) {
      try {
        c->protocol->SendPacket(nullptr, 0, PCMD_END, Now(), false, -1);
      } catch (const std::exception&) {
        // A client gone meanwhile needs no farewell.
      }
    }
    if (shownClient_) host_.ShowClient("");
    shownClient_ = nullptr;
  }
  // The connection threads take the frame lock on their way out: not held here.
  server_.SetActive(false);
  std::lock_guard<std::recursive_mutex> g(lock_);
  clients_.clear();
}

bool TTvkServer::Active() const { return server_.Active(); }

uint16_t TTvkServer::Port() const {
  if (!server_.Active() || server_.Bindings().empty()) return 0;
  return server_.Bindings().front().Port;
}

void TTvkServer::SetFrame(const TPicture& picture, TDateTime time) {
  // Encoded outside the lock: a slow encode never holds up a reply.
  TMemoryStream jpeg;
  EncodeJpeg(picture, jpeg, kTvkJpegQuality);
  TFrameBuffer frame = FrameBufferOf(std::move(jpeg.Bytes()));
  std::lock_guard<std::recursive_mutex> g(lock_);
  picture_.Assign(picture);
  jpeg_ = std::move(frame);
  frameTime_ = time;
  frameAvailable_ = true;
}

void TTvkServer::ClearFrame() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  frameAvailable_ = false;
  jpeg_.reset();
}

bool TTvkServer::FrameAvailable() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return frameAvailable_;
}

void TTvkServer::SetClosing(bool closing) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  closing_ = closing;
}

size_t TTvkServer::ClientCount() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return clients_.size();
}

TFrameBuffer TTvkServer::Jpeg() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return jpeg_;
}

void TTvkServer::CopyPicture(TPicture& picture) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (frameAvailable_) {
    picture.Assign(picture_);
  } else {
    picture.Clear();
  }
}

std::shared_ptr<TTvkServer::Client> TTvkServer::FindClient(TQvTCPServerConnection* connection) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const auto& c : clients_) {
    if (&c->protocol->Connection() == connection) return c;
  }
  return nullptr;
}

void TTvkServer::OnConnect(TQvPeerThread& thread) {
  auto client = std::make_shared<Client>();
  client->protocol = std::make_shared<TCommunicationProtocol2>(kSyncIdCaptureServer, thread.ConnectionPtr());
  client->protocol->SetMaxPayload(kTvkMaxRequestPayload);
  client->peer = thread.Connection().PeerIP();
  // The client outlives its protocol's packets: the connection thread holds it.
  Client* raw = client.get();
  client->protocol->SetOnPacket([this, raw](TBaseCommunicationProtocol&, const TPacketHeader& header,
                                            TMemoryStream& payload) { OnPacket(*raw, header, payload); });
  bool shown = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!shownClient_) {
      shownClient_ = raw;
      shown = true;
    }
    clients_.push_back(client);
  }
  if (shown) host_.ShowClient(client->peer);
  host_.PostEvent(host_.Text(tvkConnectedToClient) + " " + client->peer);
}

void TTvkServer::OnExecute(TQvPeerThread& thread) {
  auto& connection = thread.Connection();
  const std::shared_ptr<Client> client = FindClient(&connection);
  if (!client) {
    connection.Disconnect();
    return;
  }
  try {
    std::vector<uint8_t> chunk(4096);
    int64_t lastReceive = clock_.NowMs();
    while (connection.Connected() && !thread.Terminated()) {
      int64_t idleMs;
      bool stop;
      {
        std::lock_guard<std::recursive_mutex> g(lock_);
        idleMs = client->idleMs;
        stop = closing_ || client->protocol->IsTerminated();
      }
      if (stop) break;
      const int64_t left = lastReceive + idleMs - clock_.NowMs();
      if (left <= 0) break;  // silent too long: dropped
      const int n =
          connection.ReadFromStack(false, static_cast<int>(std::min<int64_t>(left, limits_.PassMs)), &chunk, false);
      if (n <= 0) continue;
      lastReceive = clock_.NowMs();
      client->protocol->AddReceivedData(chunk.data(), n);
      if (client->protocol->RefusedPayload() != 0) break;
    }
  } catch (const std::exception& e) {
    host_.PostEvent(e.what());
  }
  connection.Disconnect();
}

void TTvkServer::OnDisconnect(TQvPeerThread& thread) {
  const std::shared_ptr<Client> client = FindClient(&thread.Connection());
  if (!client) return;
  bool wasShown = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
    if (shownClient_ == client.get()) {
      shownClient_ = nullptr;
      wasShown = true;
    }
  }
  if (wasShown) host_.ShowClient("");
  host_.PostEvent(host_.Text(tvkConnectionClosed1) + " " + client->peer + " " + host_.Text(tvkConnectionClosed2));
}

bool TTvkServer::CheckClientPassword(Client& client, TMemoryStream& payload) {
  std::string password;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!frameAvailable_ || closing_) return false;
    if (password_.empty()) return true;
    password = password_;
  }
  const std::string sent(payload.Bytes().begin(), payload.Bytes().end());
  std::string text;
  try {
    text = UnscrambleString(sent);
  } catch (const std::exception&) {
    text.clear();  // bytes that are no scrambled text are a wrong password
  }
  if (!sent.empty() && text == password) return true;
  int failures;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    failures = ++client.failures;
  }
  const std::string line =
      passwordPace_.Next(clock_.NowMs(), host_.Text(tvkInvalidClientPassword) + " " + client.peer, "failed logins");
  if (!line.empty()) host_.PostEvent(line);
  // Unlimited guesses on one connection would make any password a matter of time.
  if (failures >= kTvkMaxPasswordFailures) client.protocol->Terminate(true);
  return false;
}

void TTvkServer::OnPacket(Client& client, const TPacketHeader& header, TMemoryStream& payload) {
  switch (header.Command) {
    case PCMD_BMP_FRAME_REQUEST: {
      if (!CheckClientPassword(client, payload)) return;
      TMemoryStream bmp;
      TDateTime time;
      {
        std::lock_guard<std::recursive_mutex> g(lock_);
        picture_.SaveBmpToStream(bmp);
        time = frameTime_;
      }
      client.protocol->SendPacket(bmp.Memory(), bmp.GetSize(), PCMD_BMP_FRAME, time, false, -1);
      return;
    }
    case PCMD_JPEG_FRAME_REQUEST: {
      if (!CheckClientPassword(client, payload)) return;
      TFrameBuffer jpeg;
      TDateTime time;
      {
        std::lock_guard<std::recursive_mutex> g(lock_);
        jpeg = jpeg_;
        time = frameTime_;
      }
      if (!jpeg) return;
      client.protocol->SendPacket(jpeg->data(), static_cast<int64_t>(jpeg->size()), PCMD_JPEG_FRAME, time, false, -1);
      return;
    }
    case PCMD_END:
      client.protocol->Terminate(true);
      return;
    case PCMD_HELLO: {
      if (payload.GetSize() < 4) return;
      const uint8_t* p = payload.Memory();
      const uint32_t units = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
      std::lock_guard<std::recursive_mutex> g(lock_);
      client.idleMs = TvkIdleLimitMs(units);
      return;
    }
    default:
      return;
  }
}

}  // namespace vistrel
