#pragma once
// The client of the relay service: installations and remote consoles that have no
// fixed address both connect out to the relay, log in to a relay account and
// exchange transport packets that the relay forwards between the members of that
// account, by user name.
//
// Commands: 22 login (TRlyPacket, answered by a TRlyResult), 25 transport
// (TRlyTransportPacket around a remote-console envelope, no answer), 30 account
// request (TRlyClientAccountGen both ways). A keep-alive is a transport of inner
// type 26 with no payload and no peer.
//
// Threads: answers are matched to their waiters on the client's "BPC" worker
// (where the frame header comes along); transports are handed on to the thread that
// created the client through its hidden window (message 3023) and reach the
// transport callback there. The login waits for its answer without holding the
// client's lock, so senders on other threads never stall behind a slow relay.
//
// Passwords (relay and console) are kept only in their scrambled form and are never
// logged.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/GlobalMemoryStream.h"
#include "core/net/BaseProtocolClient.h"
#include "core/records/VrmPacket.h"

namespace vistrel {

class TRlyClient;

// Inner types and envelope kinds the relay paths use.
constexpr int32_t kRlyTypeKeepAlive = 26;
constexpr int32_t kRlyTypeAlarm = 307;
// The relay service's port.
constexpr uint16_t kRlyDefaultPort = 5430;
// How long an account request waits for its answer.
constexpr int kRlyAccountAnswerTimeoutMs = 5000;

// (client, inner type, peer name, envelope) -> handled. Called on the thread that
// created the client; the envelope stays the caller's.
using TRlyTransportEvent =
    std::function<bool(TRlyClient& client, int32_t type, const std::string& peerName, TRwcPacket& envelope)>;

class TRlyClient : public TBaseProtocolClient {
 public:
  // dynamic is kept for the interface only: the address always comes from the
  // configured host. filter: when not empty only transports from that peer are
  // delivered.
  TRlyClient(void* owner, bool dynamic, const std::string& filter, const std::string& accountCode,
             int dispatcherStopTimeoutMs = kThreadStopTimeoutMs);
  ~TRlyClient() override;

  TSyncId GetSyncId() override { return kSyncIdRelay; }
  // Host and port as the base; the user and the scrambled password are kept for the
  // relay packets.
  void SetConnection(const std::string& host, const std::string& user, const std::string& password,
                     uint16_t port) override;
  void SetAccountCode(const std::string& code);
  std::string GetAccountCode();
  std::string GetUser();
  std::string GetFilter();
  void SetDynamic(bool dynamic);  // stores false whatever it is given
  bool GetDynamic();
  // The remote-console credentials carried by every envelope this client sends.
  void SetConsoleLogin(const std::string& login, const std::string& password);
  void SetTargetName(const std::string& name);
  // host + "/" + account code + "/" + user
  std::string GetDisplayName();
  void SetOnTransport(TRlyTransportEvent callback);
  bool IsLoggedIn();

  // Sends the login when not logged in and waits for the answer (the protocol's
  // answer time-out unless SetLoginTimeout says otherwise). No answer leaves the
  // logged-in flag as it was; a refusal logs the relay's message.
  void Login();
  // Login when not logged in; still not logged in: logs so with kind 1.
  bool EnsureLogin();
  // A transport to the peer (empty: the relay's own business, as keep-alives and
  // alarm broadcasts) with an envelope around the payload (taken; null: none).
  void SendTransport(const std::string& targetName, int32_t type, std::unique_ptr<TVrmPacket> payload, int32_t kind);
  void SendSignal(const std::string& targetName, int32_t type);
  // The base interface: a transport of kind 1 to the target name around the stream's
  // bytes read as a packet, posted as command 80.
  void Send(uint32_t type, TStream& data) override;
  int32_t SendWithAnswer(uint32_t type, TStream& data, tAnswList::AnswerHandler handler) override;
  // Asks the relay for a free account: connects when not connected, sends the
  // cleared packet as command 30 and waits for the answer, pumping messages. True
  // with the packet filled from the answer; false when none came in time.
  bool GenerateAccount(TRlyClientAccountGen& packet);

  void Connect() override;
  std::string ResolveServerAddress();
  // Logs, then stops the send worker and the socket for good.
  void startDestroy();

  void HandlePacket(uint32_t command, const TPacketHeader* header, bool posted, TMemoryStream& payload) override;

  // Waits; 0 or less: the protocol's answer time-out.
  void SetLoginTimeout(int ms);
  void SetAccountAnswerTimeout(int ms);

 protected:
  void DoDisconnect() override;

 private:
  std::unique_ptr<TRlyTransportPacket> BuildTransport(const std::string& targetName, int32_t type,
                                                      std::unique_ptr<TVrmPacket> payload, int32_t kind);
  void HandleTransport(TMemoryStream& payload);
  // Two fields set together under the client's lock (a login and its password).
  void StorePairLocked(std::string& first, const std::string& firstValue, std::string& second,
                       const std::string& secondValue);

  std::string scrambledRelayPassword_;
  std::string user_;
  std::string accountCode_;
  std::string scrambledConsoleLogin_;
  std::string scrambledConsolePassword_;
  bool loggedIn_ = false;
  bool loginPending_ = false;
  TRlyTransportEvent onTransport_;
  std::string filter_;
  bool dynamic_ = false;
  bool accountAnswered_ = false;
  TGlobalMemoryStream accountAnswer_;
  std::string targetName_;
  int loginTimeoutMs_ = 0;
  int accountTimeoutMs_ = kRlyAccountAnswerTimeoutMs;
};

// The reply text of the address lookup: items separated by '#', each "name=value"
// or a bare value.
class TGvResValuesListItem {
 public:
  std::string Name;
  std::string Value;
};

class TGvResValuesList {
 public:
  explicit TGvResValuesList(const std::string& text);
  // The value of the first item whose name equals name ignoring ASCII case; "" when
  // none (and for an empty name).
  std::string GetValue(const std::string& name) const;
  int Count() const { return static_cast<int>(items_.size()); }
  const TGvResValuesListItem& Item(int index) const { return items_.at(static_cast<size_t>(index)); }

 private:
  std::vector<TGvResValuesListItem> items_;
};

}  // namespace vistrel
