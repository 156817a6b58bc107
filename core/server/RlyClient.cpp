/*
 * Speaks to the relay service: it logs in with the relay user, then wraps video and console
 * packets for a named peer into transports and unwraps those that come in. Each outgoing packet
 * passes through BuildTransport, which puts the payload in a console envelope and the envelope in
 * a relay transport. Incoming packets meet HandlePacket on the worker, which matches answers to
 * their waiting slots and passes transports to the window thread for HandleTransport. Credentials,
 * flags and the callback are shared between threads under the client's lock, which is not held
 * while an answer is awaited.
 */
#include "core/server/RlyClient.h"

#include "core/base/DateUtils.h"
#include "core/base/Scrambler.h"
#include "core/base/StringTools.h"
#include "core/base/VtsLangResource.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Stream.h"

namespace vistrel {

// The filter is a peer name that HandleTransport compares with the sender of each transport; an
// empty one lets every peer through.
TRlyClient::TRlyClient(void* owner, bool dynamic, const std::string& filter, const std::string& accountCode,
                       int dispatcherStopTimeoutMs)
    // Not posting: answers need the frame header, which only the worker sees.
    // Transports are handed on to the window thread by HandlePacket itself.
    : TBaseProtocolClient(owner, false, dispatcherStopTimeoutMs), filter_(filter) {
  SetDynamic(dynamic);
  SetAccountCode(accountCode);
}

// Shut down here, while this class's fields and its HandlePacket override still exist, because the
// worker uses both.
TRlyClient::~TRlyClient() { Shutdown(); }

namespace {

// A field of the client, copied under the client's lock.
template <class T>
T CopyLocked(TBaseProtocolClient& client, const T& field) {
  // The return value is copied before the guard is destroyed, so the caller gets its own copy and
  // never reads the field unlocked.
  TProtocolClientLock guard(client);
  return field;
}

}  // namespace

void TRlyClient::SetConnection(const std::string& host, const std::string& user, const std::string& password,
                               uint16_t port) {
  TBaseProtocolClient::SetConnection(host, user, password, port);
  // The relay password is kept only in scrambled form, the form in which Login and BuildTransport
  // put it into the packet header.
  StorePairLocked(user_, user, scrambledRelayPassword_, ScrambleString(password));
}

// Both values change under one lock, so a packet being built never pairs a new user with an old
// password. Callers must scramble beforehand and pass fields of this client.
void TRlyClient::StorePairLocked(std::string& first, const std::string& firstValue, std::string& second,
                                 const std::string& secondValue) {
  TProtocolClientLock guard(*this);
  first = firstValue;
  second = secondValue;
}

// The code goes into each login and transport built from now on, and is also what incoming
// transports must match.
void TRlyClient::SetAccountCode(const std::string& code) {
  TProtocolClientLock guard(*this);
  accountCode_ = code;
}

std::string TRlyClient::GetAccountCode() { return CopyLocked(*this, accountCode_); }

std::string TRlyClient::GetUser() { return CopyLocked(*this, user_); }

std::string TRlyClient::GetFilter() { return CopyLocked(*this, filter_); }

void TRlyClient::SetDynamic(bool) {
  // The maker's address lookup is not used: the configured host always is.
  TProtocolClientLock guard(*this);
  dynamic_ = false;
}

bool TRlyClient::GetDynamic() { return CopyLocked(*this, dynamic_); }

void TRlyClient::SetConsoleLogin(const std::string& login, const std::string& password) {
  StorePairLocked(scrambledConsoleLogin_, ScrambleString(login), scrambledConsolePassword_, ScrambleString(password));
}

// Only Send and SendWithAnswer use this target; SendTransport and SendSignal are told theirs with
// each call.
void TRlyClient::SetTargetName(const std::string& name) {
  TProtocolClientLock guard(*this);
  targetName_ = name;
}

std::string TRlyClient::GetDisplayName() { return GetHost() + "/" + GetAccountCode() + "/" + GetUser(); }

void TRlyClient::SetOnTransport(TRlyTransportEvent callback) {
  TProtocolClientLock guard(*this);
  onTransport_ = std::move(callback);
}

bool TRlyClient::IsLoggedIn() { return CopyLocked(*this, loggedIn_); }

// Zero or less makes Login use the protocol's own answer timeout.
void TRlyClient::SetLoginTimeout(int ms) {
  TProtocolClientLock guard(*this);
  loginTimeoutMs_ = ms;
}

void TRlyClient::SetAccountAnswerTimeout(int ms) {
  TProtocolClientLock guard(*this);
  accountTimeoutMs_ = ms;
}

void TRlyClient::Login() {
  TRlyPacket packet;
  int timeoutMs;
  {
    TProtocolClientLock guard(*this);
    // One login at a time: a second caller (a timer, another connect) leaves it to
    // the one that is waiting.
    if (loggedIn_ || loginPending_) return;
    loginPending_ = true;
    packet.SetHeaderText(scrambledRelayPassword_);
    packet.User = user_;
    packet.AccountCode = accountCode_;
    timeoutMs = loginTimeoutMs_;
  }
  // Clears the pending flag on every way out, exceptions included; otherwise no later login could
  // start. It is set up after the early return above, so a second caller cannot clear the flag of
  // the login that is waiting.
  struct PendingReset {
    TRlyClient& c;
    ~PendingReset() {
      TProtocolClientLock guard(c);
      c.loginPending_ = false;
    }
  } reset{*this};
  try {
    TBaseCommunicationProtocol& protocol = Protocol();
    if (!protocol.IsConnected()) return;
    if (timeoutMs <= 0) timeoutMs = protocol.GetAnswerTimeout();
    TMemoryStream stream;
    packet.WriteToStream(stream);
    // The answer is waited for without the client's lock: the senders of replies and
    // alarms, and the worker that matches the answer, keep going meanwhile.
    const int32_t id = protocol.AnswList().Reserve();
    try {
      // The slot is reserved before sending, so even an immediate answer finds it. A failed send
      // gives the slot back, as no answer will come for it.
      protocol.SendPacket(stream.Memory(), stream.GetSize(), PCMD_RELAY_LOGIN, Now(), false, id);
    } catch (...) {
      protocol.AnswList().Free(id);
      throw;
    }
    std::unique_ptr<tAnswItem> answer = protocol.AnswList().WaitFor(id, timeoutMs);
    // With no answer in time the client simply stays logged out, and a later call may try again.
    if (!answer || !answer->GetData()) return;
    TRlyResult result;
    answer->GetData()->SetPosition(0);
    result.ReadFromStream(*answer->GetData());
    {
      TProtocolClientLock guard(*this);
      loggedIn_ = result.Ok;
    }
    if (!result.Ok) Log(result.Message, claiWarning);
  } catch (const std::exception& e) {
    Log(std::string("Login: ") + e.what(), claiWarning);
  }
}

// When another thread's login is still waiting, Login returns at once, so this gives false then
// instead of waiting for that result.
bool TRlyClient::EnsureLogin() {
  if (!IsLoggedIn()) Login();
  const bool loggedIn = IsLoggedIn();
  if (!loggedIn) Log(GetVtsLangText(VTSLANG_RLY_NOTLOGGED), claiWarning);
  return loggedIn;
}

// Two sets of credentials travel together: the envelope carries the console login for the far
// installation, the transport around it the relay user and account. One lock covers them all, so
// they belong together. The payload may be null, as SendSignal shows.
std::unique_ptr<TRlyTransportPacket> TRlyClient::BuildTransport(const std::string& targetName, int32_t type,
                                                                std::unique_ptr<TVrmPacket> payload, int32_t kind) {
  TProtocolClientLock guard(*this);
  auto envelope =
      std::make_unique<TRwcPacket>(scrambledConsoleLogin_, std::move(payload), type, kind, scrambledConsolePassword_);
  auto transport = std::make_unique<TRlyTransportPacket>(std::move(envelope));
  transport->SetHeaderText(scrambledRelayPassword_);
  transport->User = user_;
  transport->AccountCode = accountCode_;
  transport->PeerName = targetName;
  transport->InnerType = type;
  return transport;
}

void TRlyClient::SendTransport(const std::string& targetName, int32_t type, std::unique_ptr<TVrmPacket> payload,
                               int32_t kind) {
  std::unique_ptr<TRlyTransportPacket> transport = BuildTransport(targetName, type, std::move(payload), kind);
  TMemoryStream stream;
  transport->WriteToStream(stream);
  // The bytes are already in the stream, so the packet and its payload are freed before a send
  // that may take a while.
  transport.reset();
  // Straight out on the caller's thread; the protocol keeps concurrent frames whole.
  Protocol().SendPacket(stream.Memory(), stream.GetSize(), PCMD_RELAY_TRANSPORT, Now(), false, -1);
}

void TRlyClient::SendSignal(const std::string& targetName, int32_t type) {
  SendTransport(targetName, type, nullptr, 0);
}

void TRlyClient::Send(uint32_t type, TStream& data) {
  std::string target;
  {
    TProtocolClientLock guard(*this);
    // Copied in a lock of its own, which ends before BuildTransport takes the lock again.
    target = targetName_;
  }
  auto transport = BuildTransport(target, static_cast<int32_t>(type), ReadTypedVrmPacket(data), kRwcKindLog);
  auto stream = std::make_unique<TMemoryStream>();
  transport->WriteToStream(*stream);
  PostSend(PCMD_RWC, std::move(stream));
}

int32_t TRlyClient::SendWithAnswer(uint32_t type, TStream& data, tAnswList::AnswerHandler handler) {
  std::string target;
  {
    TProtocolClientLock guard(*this);
    target = targetName_;
  }
  auto transport = BuildTransport(target, static_cast<int32_t>(type), ReadTypedVrmPacket(data), kRwcKindLog);
  auto stream = std::make_unique<TMemoryStream>();
  transport->WriteToStream(*stream);
  return PostSendWithAnswer(PCMD_RWC, std::move(stream), std::move(handler));
}

// The same packet serves as request and result: its fields are blanked, sent, and then overwritten
// from the answer. No login is needed first. The flag and the answer buffer belong to the client,
// so requests must not overlap.
bool TRlyClient::GenerateAccount(TRlyClientAccountGen& packet) {
  if (!IsConnected()) Connect();
  packet.SetHeaderText("");
  packet.AccountCode.clear();
  packet.User.clear();
  packet.Value = -1;
  packet.AccountAccountCode.clear();
  packet.AccountUser.clear();
  packet.AccountPassword.clear();
  packet.Flag = false;
  packet.ConsolePassword.clear();
  TMemoryStream stream;
  packet.WriteToStream(stream);
  int timeoutMs;
  {
    TProtocolClientLock guard(*this);
    // Cleared before the request is posted; a flag left from an earlier request would end the wait
    // at once, and clearing it later could wipe out a quick answer.
    accountAnswered_ = false;
    accountAnswer_.Reset();
    timeoutMs = accountTimeoutMs_;
  }
  const int32_t id = PostSendWithAnswer(PCMD_RELAY_ACCOUNT, stream, [this](tAnswList&, tAnswItem& item) {
    TProtocolClientLock guard(*this);
    accountAnswer_.Reset();
    if (TMemoryStream* data = item.GetData(); data && data->GetSize() > 0)
      accountAnswer_.Write(data->Memory(), data->GetSize());
    accountAnswered_ = true;
    MessageLoop::WakeWaiters();  // the account request waits for the flag
  });
  MessageLoop::Current().WaitWithMessages(
      [this] {
        TProtocolClientLock guard(*this);
        return accountAnswered_;
      },
      timeoutMs);
  TProtocolClientLock guard(*this);
  // Checked again under the lock, so an answer that lands just as the time runs out still counts.
  if (!accountAnswered_) {
    // A late answer must find no slot.
    Protocol().AnswList().Free(id);
    return false;
  }
  accountAnswer_.SetPosition(0);
  try {
    packet.ReadFromStream(accountAnswer_);
  } catch (...) {
    accountAnswer_.Reset();
    throw;
  }
  accountAnswer_.Reset();
  return true;
}

std::string TRlyClient::ResolveServerAddress() { return GetHost(); }

void TRlyClient::Connect() {
  // Without a host there is nothing to connect to, and the call does nothing.
  if (!ResolveServerAddress().empty()) TBaseProtocolClient::Connect();
}

void TRlyClient::startDestroy() {
  Log("TRlyClient.startDestroy: " + GetDisplayName(), claiDebug);
  Shutdown();
}

void TRlyClient::DoDisconnect() {
  TBaseProtocolClient::DoDisconnect();
  TProtocolClientLock guard(*this);
  // A login holds for one connection only, so the next one must log in again.
  loggedIn_ = false;
}

// A transport passes through here twice: first on the worker with posted false, where it is copied
// and posted, then on the window thread with posted true. Anything else is delivered only as an
// answer: one with answer id 5 goes to slot 5, and a negative id is dropped.
void TRlyClient::HandlePacket(uint32_t command, const TPacketHeader* header, bool posted, TMemoryStream& payload) {
  if (command == PCMD_RELAY_TRANSPORT) {
    if (posted) {
      HandleTransport(payload);
      return;
    }
    // Transports reach their callback on the thread that created the client.
    auto copy = std::make_unique<TMemoryStream>(payload.Bytes());
    // Without a window the copy is simply dropped.
    if (HWND window = WindowHandle()) PostMessage(window, kMsgProtocolPacket, command, 0, MakePayload(std::move(copy)));
    return;
  }
  if (!posted && header && header->AnswerId >= 0) Protocol().AnswList().Deliver(header->AnswerId, payload);
}

void TRlyClient::HandleTransport(TMemoryStream& payload) {
  TRlyTransportEvent callback;
  std::string accountCode;
  std::string filter;
  {
    TProtocolClientLock guard(*this);
    // Copied so that the callback runs without the lock and may itself send through this client.
    callback = onTransport_;
    accountCode = accountCode_;
    filter = filter_;
  }
  payload.SetPosition(0);
  TRlyTransportPacket transport;
  transport.ReadFromStream(payload);
  // A transport with a message is a notice: it is logged and goes no further, whatever account it
  // names.
  if (!transport.Message.empty()) {
    Log(transport.Message, claiWarning);
    return;
  }
  // Exact comparison: another account, even one differing only in case, is not ours.
  if (transport.AccountCode != accountCode) return;
  if (!filter.empty() && filter != transport.PeerName) return;
  TRwcPacket* envelope = transport.GetEnvelope();
  if (callback) {
    if (envelope) callback(*this, transport.InnerType, transport.PeerName, *envelope);
  } else if (envelope && envelope->GetKind() == kRwcKindVideo) {
    Log("Reeived RLY/VDS packet from " + transport.User, claiMessage);
  }
}

// ---- Address lookup reply --------------------------------------------------------------

TGvResValuesList::TGvResValuesList(const std::string& text) {
  // The text is a list of fields split at '#'. For example "a=1#b" gives an entry named a with
  // value 1, then an entry without a name whose value is b.
  const std::string prepared = TrimLeftBlanks(TrimRightBlanks(LineBreaksToSpaces(text)));
  const int count = FieldCount(prepared, '#');
  for (int i = 0; i < count; ++i) {
    const std::string item = GetField(prepared, i, '#');
    TGvResValuesListItem entry;
    if (item.find('=') != std::string::npos) {
      entry.Name = GetField(item, 0, '=');
      entry.Value = GetField(item, 1, '=');
    } else {
      entry.Value = item;
    }
    items_.push_back(std::move(entry));
  }
}

// Names match without regard to ASCII case and the first match wins. An empty result can mean a
// missing name or an empty value; entries without a name cannot be found here.
std::string TGvResValuesList::GetValue(const std::string& name) const {
  if (name.empty()) return "";
  const std::string wanted = LowerCaseAscii(name);
  for (const auto& item : items_) {
    if (LowerCaseAscii(item.Name) == wanted) return item.Value;
  }
  return "";
}

}  // namespace vistrel
