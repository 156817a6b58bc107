#include "core/server/RlyCoreLink.h"

#include "core/base/Scrambler.h"
#include "core/base/StringTools.h"
#include "core/platform/Errors.h"
#include "core/platform/Sync.h"

namespace vistrel {

namespace {
constexpr uint32_t kMsgReleaseClient = WM_USER + 1;

bool HasControlCharacters(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A password field as the relay service hands it out: empty, or the scrambler's hex
// form that the configuration stores.
bool IsStoredPassword(const std::string& value) {
  if (value.empty()) return true;
  if (value.compare(0, 6, kScrambleHexMarker) != 0) return false;
  try {
    (void)HexDecodeMarked(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

TRlyCoreLink::TRlyCoreLink(TRlyCoreLinkEnv env)
    : env_(std::move(env)), listLock_(env_.listLock ? *env_.listLock : ownListLock_) {
  // Its only message carries a client reference to let go of; the loop frees it.
  window_ = std::make_unique<MessageTarget>([](TMessage&) -> intptr_t { return 0; });
}

TRlyCoreLink::~TRlyCoreLink() {
  try {
    DoneRlyClient();
  } catch (const std::exception& e) {
    LogRly(e.what(), claiWarning);
  }
  window_.reset();
}

void TRlyCoreLink::LogRly(const std::string& text, TCameraLogAdvancedInfo kind) {
  if (env_.logRly) env_.logRly(text, kind);
}

void TRlyCoreLink::LogRwc(const std::string& text, TCameraLogAdvancedInfo kind) {
  if (env_.logRwc) env_.logRwc(text, kind);
}

std::string TRlyCoreLink::Text(int32_t id) { return env_.text ? env_.text(id) : std::string(); }

std::shared_ptr<TRlyClient> TRlyCoreLink::Client() {
  TLockGuard guard(listLock_);
  return client_;
}

void TRlyCoreLink::ReleaseLater(std::shared_ptr<TRlyClient> client) {
  if (!client) return;
  if (window_) PostMessage(window_->Handle(), kMsgReleaseClient, 0, 0, MakePayload(std::move(client)));
}

void TRlyCoreLink::InitializeRlyClient() {
  try {
    DoneRlyClient();
    const TRlyCoreState state = env_.state ? env_.state() : TRlyCoreState{};
    if (state.Terminating || !env_.config) return;
    std::shared_ptr<TRlyClient> client;
    {
      TLockGuard guard(listLock_);
      client = std::make_shared<TRlyClient>(env_.owner, false, "", "", env_.clientStopTimeoutMs);
      client->SetOnLog(
          [this](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo kind) { LogRly(text, kind); });
      client->SetOnTransport([this](TRlyClient& c, int32_t type, const std::string& peerName, TRwcPacket& envelope) {
        return OnRlyPacket(c, type, peerName, envelope);
      });
      client->SetLoginTimeout(env_.loginTimeoutMs);
      client->SetAccountAnswerTimeout(env_.accountAnswerTimeoutMs);
      client_ = client;
    }
    TVRavUvefig& config = *env_.config;
    if (RemoveBlanks(config.ReadString("RK_VTS_RLYAC")).empty() &&
        RemoveBlanks(config.ReadString("RK_VTS_RLYFAC")).empty()) {
      // Pumps messages for up to 10 s: without the list lock, on our own reference.
      RequestFreeAccount(client);
      TLockGuard guard(listLock_);
      if (client_ != client) return;  // replaced or ended meanwhile
    }
    if (config.ReadBool("RK_VTS_RLYE")) {
      const std::string host = config.ReadString("RK_VTS_RLYH");
      const std::string user = config.ReadString("RK_VTS_RLYU");
      const int32_t port = config.ReadInteger("RK_VTS_RLYPO");
      const std::string password = config.ReadScrambled("RK_VTS_RLYP");
      const std::string accountCode = config.ReadString("RK_VTS_RLYAC");
      TLockGuard guard(listLock_);
      client->SetConnection(host, user, password, port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0);
      client->SetOnConnect([this](TBaseProtocolClient& c) { OnRlyConnect(static_cast<TRlyClient&>(c)); });
      client->SetOnDisconnect([this](TBaseProtocolClient& c) { OnRlyDisconnect(static_cast<TRlyClient&>(c)); });
      client->SetAccountCode(accountCode);
      if (env_.timer) {
        env_.timer->AddTimer(
            env_.keepAliveIntervalMs, 0, kRlyTimerKeepAlive, [this](void*, int64_t, int64_t) { OnRlyTimer(); }, nullptr,
            this);
      }
      LogRly(Text(RLYTXT_CLIENTSTARTEDONPORT) + " " + std::to_string(port) + ", " + Text(RLYTXT_CONNECTINGTO) + " " +
                 host + "...",
             claiMessage);
    } else {
      DoneRlyClient();
    }
  } catch (const std::exception& e) {
    LogRly(std::string("InitializeRlyClient: ") + e.what(), claiWarning);
  }
}

void TRlyCoreLink::RequestFreeAccount(const std::shared_ptr<TRlyClient>& client) {
  // The relay service's host is a setting (the configuration dialog edits it); the
  // program's built-in default stands only where none is set.
  std::string host = Trim(env_.config->ReadString("RK_VTS_RLYH"));
  if (host.empty()) host = env_.defaultRelayHost;
  // No relay to ask: nothing to wait for at each configuration.
  if (RemoveBlanks(host).empty()) return;
  client->SetConnection(host, "", "", env_.defaultRelayPort);
  client->Connect();
  MessageLoop::Current().WaitWithMessages([&client] { return client->IsConnected(); }, env_.connectTimeoutMs);
  if (!client->IsConnected()) {
    LogRly("RLY free account error - socket is not connected", claiWarning);
    return;
  }
  TRlyClientAccountGen account;
  const bool answered = client->GenerateAccount(account);
  client->Disconnect();
  if (!answered) {
    LogRly("RLY free account error", claiWarning);
    return;
  }
  // Whatever the relay sends goes into the configuration file: nothing that could
  // break a line or that is not a stored password gets there.
  if (HasControlCharacters(account.AccountAccountCode) || HasControlCharacters(account.AccountUser) ||
      HasControlCharacters(account.AccountPassword) || HasControlCharacters(account.ConsolePassword) ||
      !IsStoredPassword(account.AccountPassword) || !IsStoredPassword(account.ConsolePassword)) {
    LogRly("RLY free account error - invalid account data", claiWarning);
    return;
  }
  LogRly("RLY free account received - " + account.AccountAccountCode, claiMessage);
  TVRavUvefig& config = *env_.config;
  config.Lock();
  struct Unlock {
    TVRavUvefig& c;
    ~Unlock() { c.Unlock(); }
  } unlock{config};
  config.WriteString("RK_VTS_RLYFAC", account.AccountAccountCode);
  config.WriteString("RK_VTS_RLYFU", account.AccountUser);
  config.WriteString("RK_VTS_RLYFP", account.AccountPassword);
  config.WriteString("RK_VTS_RLYFCP", account.ConsolePassword);
  config.WriteString("RK_VTS_RLYH", host);
  config.WriteString("RK_VTS_RLYAC", account.AccountAccountCode);
  config.WriteString("RK_VTS_RLYU", account.AccountUser);
  config.WriteString("RK_VTS_RLYP", account.AccountPassword);
  config.WriteBool("RK_VTS_RLYE", false);
  config.WriteInteger("RK_VTS_RLYPO", env_.defaultRelayPort);
}

void TRlyCoreLink::OnRlyTimer() {
  try {
    TLockGuard guard(listLock_);
    if (!client_) return;
    if (client_->IsConnected())
      client_->SendSignal("", kRlyTypeKeepAlive);
    else
      client_->Connect();
  } catch (const std::exception& e) {
    LogRly(std::string("OnRlyTimer: ") + e.what(), claiWarning);
  }
}

void TRlyCoreLink::OnRlyConnect(TRlyClient& client) {
  std::shared_ptr<TRlyClient> keep;
  {
    TLockGuard guard(listLock_);
    if (client_.get() != &client) return;
    keep = client_;
  }
  LogRly(Text(RLYTXT_CONNECTEDTO) + " " + client.GetHost(), claiMessage);
  // The login answer is waited for without the list lock: replies to consoles and
  // alarm broadcasts on other threads go on meanwhile.
  keep->EnsureLogin();
  ReleaseLater(std::move(keep));
}

void TRlyCoreLink::OnRlyDisconnect(TRlyClient& client) {
  LogRly(Text(RLYTXT_DISCONNECTEDFROM) + " " + client.GetHost(), claiMessage);
}

bool TRlyCoreLink::OnRlyPacket(TRlyClient&, int32_t type, const std::string& peerName, TRwcPacket& envelope) {
  try {
    const TRlyCoreState state = env_.state ? env_.state() : TRlyCoreState{};
    if (state.Terminating) return true;
    if (state.ConsoleLogin.empty()) {
      if (envelope.GetKind() != kRwcKindVideo) return true;
      // Anyone in the relay account could otherwise watch the cameras, add sources
      // and make this server connect anywhere: as the console service, the relay
      // path runs nothing without a console login.
      const int64_t now = (env_.clock ? *env_.clock : RealClock()).NowMs();
      const std::string line =
          noLoginPace_.Next(now, "Video command from " + peerName + " refused: no console login is set", "refusals");
      if (!line.empty()) LogRly(line, claiWarning);
      return true;
    }
    if (UnscrambleString(envelope.GetSender()) != state.ConsoleLogin ||
        UnscrambleString(envelope.GetHeaderText()) != state.ConsolePassword) {
      LogRly(Text(RLYTXT_INVALIDLOGINFROM) + " " + peerName, claiWarning);
      return true;
    }
    if (envelope.GetKind() == kRwcKindVideo && env_.execVdsCommand) {
      TVdsCommandReply reply = env_.execVdsCommand(type, envelope.GetInner());
      if (reply.Packet) ReturnRlyPacket(reply.Type, std::move(reply.Packet), peerName, kRwcKindVideo);
    }
  } catch (const std::exception& e) {
    LogRwc(e.what(), claiWarning);
  }
  return true;
}

void TRlyCoreLink::ReturnRlyPacket(int32_t type, std::unique_ptr<TVrmPacket> packet, const std::string& peerName,
                                   int32_t kind) {
  try {
    TLockGuard guard(listLock_);
    if (client_ && client_->IsConnected()) client_->SendTransport(peerName, type, std::move(packet), kind);
  } catch (const std::exception&) {
    // A reply that cannot go out is dropped; the console asks again.
  }
}

void TRlyCoreLink::SendRlyTransport(int32_t type, std::unique_ptr<TVrmPacket> payload, int32_t kind) {
  try {
    TLockGuard guard(listLock_);
    if (client_ && client_->IsConnected()) client_->SendTransport("", type, std::move(payload), kind);
  } catch (const std::exception& e) {
    LogRly(std::string("SendRlyTransport: ") + e.what(), claiWarning);
  }
}

void TRlyCoreLink::DoneRlyClient() {
  try {
    std::shared_ptr<TRlyClient> old;
    {
      TLockGuard guard(listLock_);
      if (env_.timer) env_.timer->RemoveTimer(kRlyTimerKeepAlive);
      old = std::move(client_);
      if (old) old->startDestroy();
    }
    // Freed once the current event is over: this may run inside one of its events.
    ReleaseLater(std::move(old));
  } catch (const std::exception& e) {
    throw Exception(std::string("DoneRlyClient: ") + e.what());
  }
}

}  // namespace vistrel
