/*
 * Serves the newest captured picture to network clients, one connection thread each, behind an
 * optional password. SetFrame stores picture, JPEG and time; OnConnect registers a client,
 * OnExecute feeds received bytes to its protocol, which hands requests to OnPacket, and
 * OnDisconnect removes it. Frame requests pass CheckClientPassword before SendReply writes the
 * answer. The recursive lock_ guards the shared state, and replies are sent with it released so
 * that a slow client does not hold up the others. Methods ending in Locked expect the caller to
 * hold it.
 */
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

// Zero units give the minimum of 1000 ms, 30000 give 300000 ms, and 0xFFFFFFFF gives 42949672950
// ms, cut to 3600000.
int64_t TvkIdleLimitMs(uint32_t units) {
  // 10 ms units in 64 bits: 0xFFFFFFFF × 10 does not fit 32 bits.
  return std::clamp<int64_t>(int64_t{units} * 10, kTvkMinIdleMs, kTvkMaxIdleMs);
}

// One connection's state. The protocol and peer are set before the client enters clients_; the
// flags and counters change under lock_. Handlers hold it by shared_ptr, so it outlives its
// removal from clients_ while one still runs.
struct TTvkServer::Client {
  std::shared_ptr<TCommunicationProtocol2> protocol;
  std::string peer;
  // Guarded by the frame lock.
  int64_t idleMs = kTvkDefaultIdleUnits * 10;
  int failures = 0;
  bool sending = false;
  // Passed the password (without one: sent an intact packet); a pending one dropped
  // for a newcomer; its lines held until it passes; its connected line written.
  bool admitted = false;
  bool evicted = false;
  bool holdLines = false;
  bool linesWritten = false;
};

TTvkServer::TTvkServer(ITvkServerHost& host, const Clock& clock, TTvkServerLimits limits)
    : host_(host),
      clock_(clock),
      limits_(std::move(limits)),
      passwordPace_(limits_.PasswordLinePaceMs),
      connectionPace_(limits_.PasswordLinePaceMs) {
  server_.SetOnConnect([this](TQvPeerThread& t) { OnConnect(t); });
  server_.SetOnExecute([this](TQvPeerThread& t) { OnExecute(t); });
  server_.SetOnDisconnect([this](TQvPeerThread& t) { OnDisconnect(t); });
}

// Members are destroyed in reverse order, which takes lock_ and clients_ before server_; the
// handlers use both, so the server is shut down first.
TTvkServer::~TTvkServer() { Stop(); }

void TTvkServer::Start(uint16_t port, const std::string& password, bool passwordUnreadable) {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Unreadable is kept as a flag of its own because an empty password_ alone means that no
    // password is needed.
    password_ = passwordUnreadable ? std::string() : password;
    passwordUnreadable_ = passwordUnreadable;
  }
  // The password above is replaced even when the server already runs, so a second Start changes it
  // without rebinding; the port is then ignored.
  if (server_.Active()) return;
  server_.SetBindings({{limits_.BindAddress, port}});
  server_.SetDefaultPort(port);
  server_.SetActive(true);
}

void TTvkServer::Stop() {
  if (!server_.Active()) return;
  // No reply starts from here on; a client caught in the middle of one (it does not
  // read) is cut off at once, the others are told with command 5.
  std::vector<std::shared_ptr<Client>> idle, busy;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // SendReply tests stopping_ and sets sending under this same lock, so a reply either counts as
    // busy here or does not start.
    stopping_ = true;
    for (const auto& c : clients_) (c->sending ? busy : idle).push_back(c);
    if (shownClient_) host_.ShowClient("");
    shownClient_ = nullptr;
  }
  for (const auto& c : busy) c->protocol->Connection().Disconnect();
  for (const auto& c : idle) {
    try {
      // A full send buffer must not hold the stop: the farewell gets a short limit.
      c->protocol->Connection().SetSendTimeout(limits_.FarewellTimeoutMs);
      c->protocol->SendPacket(nullptr, 0, PCMD_END, Now(), false, -1);
    } catch (const std::exception&) {
      // A client gone meanwhile needs no farewell.
    }
  }
  // The connection threads take the frame lock on their way out: not held here.
  server_.SetActive(false);
  std::lock_guard<std::recursive_mutex> g(lock_);
  clients_.clear();
  stopping_ = false;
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
  // Picture, JPEG and time change in one locked step, so that they belong to the same frame
  // whenever the lock is free.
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

size_t TTvkServer::SendsInProgress() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->sending; }));
}

void TTvkServer::SendReply(Client& client, const void* bytes, int64_t length, uint32_t command, TDateTime time) {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (stopping_) return;
    client.sending = true;
  }
  // Clears the flag when SendPacket throws too; otherwise Stop and SendsInProgress would go on
  // treating the client as busy.
  struct Done {
    TTvkServer& server;
    Client& client;
    ~Done() {
      std::lock_guard<std::recursive_mutex> g(server.lock_);
      client.sending = false;
    }
  } done{*this, client};
  client.protocol->SendPacket(bytes, length, command, time, false, -1);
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
  thread.Connection().SetSendTimeout(limits_.SendTimeoutMs);
  // The client outlives its protocol's packets: the connection thread holds it.
  Client* raw = client.get();
  // The handler captures a raw pointer: a shared_ptr would make the client own itself through its
  // protocol, and it would never be freed.
  client->protocol->SetOnPacket([this, raw](TBaseCommunicationProtocol&, const TPacketHeader& header,
                                            TMemoryStream& payload) { OnPacket(*raw, header, payload); });
  std::shared_ptr<Client> dropped;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // An address refused for its wrong passwords gets no place and no line.
    if (RefusedLocked(client->peer)) {
      // The connection never enters clients_, so OnExecute and OnDisconnect find no client for it
      // and write nothing.
      thread.Connection().Disconnect();
      return;
    }
    // Clients that have not passed have a share of their own, in all and per address;
    // when it is full the one waiting longest makes room, so a crowd that never logs
    // in neither keeps a client out nor costs a thread each.
    int all = 0, same = 0;
    std::shared_ptr<Client> oldestAll, oldestSame;
    for (const auto& c : clients_) {
      if (c->admitted || c->evicted) continue;
      ++all;
      // New clients go to the back and erasing keeps the order, so the first pending client met is
      // the one waiting longest.
      if (!oldestAll) oldestAll = c;
      if (c->peer == client->peer) {
        ++same;
        if (!oldestSame) oldestSame = c;
      }
    }
    // The share per address is tested first: with the default of 4, a fifth pending connection
    // from one address pushes out that address's own oldest, not another's.
    if (same >= limits_.MaxPendingPerAddress) {
      dropped = oldestSame;
    } else if (all >= limits_.MaxPending) {
      dropped = oldestAll;
    }
    // Set under the lock so that AdmitLocked turns the client down even if its right password
    // arrives before the disconnect.
    if (dropped) dropped->evicted = true;
    client->holdLines = !password_.empty() || passwordUnreadable_;
    clients_.push_back(client);
  }
  if (dropped) {
    dropped->protocol->Terminate(true);
    dropped->protocol->Connection().Disconnect();
  }
  if (!client->holdLines) ConnectionLines(*client);
}

// Called on connect when no password is set, and after a right password; linesWritten makes
// repeats do nothing. The host is called after the lock is released.
void TTvkServer::ConnectionLines(Client& client) {
  bool connectedLine = false, shown = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    connectedLine = !client.linesWritten;
    client.linesWritten = true;
    if (connectedLine && !shownClient_) {
      shownClient_ = &client;
      shown = true;
    }
  }
  if (shown) host_.ShowClient(client.peer);
  if (connectedLine) host_.PostEvent(host_.Text(tvkConnectedToClient) + " " + client.peer);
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
        stop = closing_ || client->evicted || client->protocol->IsTerminated();
      }
      if (stop) break;
      // With 300000 ms allowed and 10000 ms silent, 290000 remain, but one read waits at most
      // PassMs (1000 by default) so that the stop flags are looked at again.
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
  bool wasShown = false, written = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Leaving the list frees the client's place; the address's entry in failures_ stays, so a
    // refusal outlasts the connection.
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
    if (shownClient_ == client.get()) {
      shownClient_ = nullptr;
      wasShown = true;
    }
    written = client->linesWritten;
  }
  if (wasShown) host_.ShowClient("");
  const std::string closed =
      host_.Text(tvkConnectionClosed1) + " " + client->peer + " " + host_.Text(tvkConnectionClosed2);
  if (written) {
    host_.PostEvent(closed);
    return;
  }
  // A connection that never passed the password: its two lines, one such a minute.
  const std::string line = connectionPace_.Next(clock_.NowMs(), closed, "connections without a right password");
  // Both lines are dropped when the pace returns an empty text; otherwise they are written
  // together, the connected line having been held until now.
  if (line.empty()) return;
  host_.PostEvent(host_.Text(tvkConnectedToClient) + " " + client->peer);
  host_.PostEvent(line);
}

// Gives the client a lasting place or says no. Places are counted afresh from clients_, so one
// becomes free once OnDisconnect erases its client; with the default limit, a newcomer is turned
// down while 64 are admitted.
bool TTvkServer::AdmitLocked(Client& client) {
  if (client.admitted) return true;
  if (client.evicted) return false;
  const auto admitted = std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->admitted; });
  if (admitted >= limits_.MaxClients) return false;
  client.admitted = true;
  return true;
}

bool TTvkServer::RefusedLocked(const std::string& address) const {
  const auto it = failures_.find(address);
  return it != failures_.end() && clock_.NowMs() < it->second.refusedUntilMs;
}

int64_t TTvkServer::CountFailureLocked(const std::string& address) {
  const int64_t now = clock_.NowMs();
  // Only an address not yet tracked enlarges the map, so cleaning waits for one. An entry whose
  // refusal still runs survives the first step, but can go in the second if the map is still full.
  if (failures_.size() >= limits_.MaxTrackedAddresses && failures_.find(address) == failures_.end()) {
    // Forget the quiet addresses first, then the one quiet longest.
    for (auto it = failures_.begin(); it != failures_.end();) {
      const bool quiet = now - it->second.lastMs > limits_.ForgetFailuresMs && now >= it->second.refusedUntilMs;
      it = quiet ? failures_.erase(it) : std::next(it);
    }
    if (failures_.size() >= limits_.MaxTrackedAddresses) {
      failures_.erase(std::min_element(failures_.begin(), failures_.end(),
                                       [](const auto& x, const auto& y) { return x.second.lastMs < y.second.lastMs; }));
    }
  }
  TAddressFailures& f = failures_[address];
  if (f.count > 0 && now - f.lastMs > limits_.ForgetFailuresMs) f.count = 0;
  ++f.count;
  f.lastMs = now;
  if (f.count < limits_.FailuresBeforeBan) return 0;
  // With the defaults the 5th failure refuses for 1000 ms, the 6th for 2000 and the 13th for
  // 256000; the 14th would give 512000 but stops at 300000. The limit of 30 doublings keeps the
  // default base within 64 bits however high the count climbs.
  const int doublings = std::min(f.count - limits_.FailuresBeforeBan, 30);
  const int64_t ms = std::min(limits_.BanFirstMs << doublings, limits_.BanMaxMs);
  f.refusedUntilMs = now + ms;
  return ms;
}

// Evicted clients still count here until they are removed from the list, unlike in OnConnect.
size_t TTvkServer::PendingCount() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return static_cast<size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return !c->admitted; }));
}

int64_t TTvkServer::FailedChecks() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return failedChecks_;
}

bool TTvkServer::AddressRefused(const std::string& address) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return RefusedLocked(address);
}

// Returns true when a frame may be sent. The password is copied under the lock, compared outside
// it, and the result recorded under the lock again. A wrong password counts as a failure; a
// closing server or an unreadable stored password does not.
bool TTvkServer::CheckClientPassword(Client& client, TMemoryStream& payload) {
  std::string password;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closing_) return false;
    // Tested before the payload is looked at, so even the right password ends the connection while
    // the refusal lasts.
    if (RefusedLocked(client.peer)) {
      client.protocol->Terminate(true);
      return false;
    }
    // A password that could not be read lets nobody in.
    if (passwordUnreadable_) return false;
    if (password_.empty()) return frameAvailable_ && client.admitted;
    password = password_;
  }
  const std::string sent(payload.Bytes().begin(), payload.Bytes().end());
  std::string text;
  try {
    text = UnscrambleString(sent);
  } catch (const std::exception&) {
    text.clear();  // bytes that are no scrambled text are a wrong password
  }
  if (!sent.empty() && text == password) {
    bool admitted, available;
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      admitted = AdmitLocked(client);
      if (admitted) failures_.erase(client.peer);
      available = frameAvailable_;
    }
    // The password was right, but the places are taken or the client was evicted; this is not
    // counted as a failure.
    if (!admitted) {
      client.protocol->Terminate(true);
      return false;
    }
    ConnectionLines(client);
    return available;
  }
  int failures;
  int64_t refusedMs;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    failures = ++client.failures;
    ++failedChecks_;
    refusedMs = CountFailureLocked(client.peer);
  }
  std::string text29 = host_.Text(tvkInvalidClientPassword) + " " + client.peer;
  // Rounded up to whole seconds: 1000 ms gives 1 s, 1500 ms gives 2 s.
  if (refusedMs > 0) text29 += ", refused for " + std::to_string((refusedMs + 999) / 1000) + " s";
  const std::string line = passwordPace_.Next(clock_.NowMs(), text29, "failed logins");
  if (!line.empty()) host_.PostEvent(line);
  // Unlimited guesses on one connection would make any password a matter of time.
  if (failures >= kTvkMaxPasswordFailures || refusedMs > 0) client.protocol->Terminate(true);
  return false;
}

// Terminate does not unwind the connection from here: OnExecute tests IsTerminated on its next
// pass and then disconnects.
void TTvkServer::OnPacket(Client& client, const TPacketHeader& header, TMemoryStream& payload) {
  // Without a password any intact packet passes.
  bool refused = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!client.admitted && password_.empty() && !passwordUnreadable_) refused = !AdmitLocked(client);
  }
  if (refused) {
    client.protocol->Terminate(true);
    return;
  }
  switch (header.Command) {
    case PCMD_BMP_FRAME_REQUEST: {
      if (!CheckClientPassword(client, payload)) return;
      TMemoryStream bmp;
      TDateTime time;
      {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Written under the lock because SetFrame overwrites picture_ in place; the sending below
        // works on this private copy.
        picture_.SaveBmpToStream(bmp);
        time = frameTime_;
      }
      SendReply(client, bmp.Memory(), bmp.GetSize(), PCMD_BMP_FRAME, time);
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
      // ClearFrame may have run since the password check, leaving no buffer.
      if (!jpeg) return;
      SendReply(client, jpeg->data(), static_cast<int64_t>(jpeg->size()), PCMD_JPEG_FRAME, time);
      return;
    }
    case PCMD_END:
      client.protocol->Terminate(true);
      return;
    case PCMD_HELLO: {
      if (payload.GetSize() < 4) return;
      const uint8_t* p = payload.Memory();
      // Little-endian: the hex bytes 30 75 00 00 give 0x7530 = 30000 units, so 300000 ms. No
      // password is asked for, and OnExecute uses the new limit from its next pass.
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
