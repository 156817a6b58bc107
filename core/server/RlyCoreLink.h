#pragma once
// The server core's side of the relay service: the core keeps one relay client that
// answers remote consoles reaching this installation through the relay and carries
// the alarm broadcasts. The core owns one TRlyCoreLink and calls it:
//   - InitializeRlyClient from RestartServers (every configuration change): on a
//     first start it asks the relay for a free account and writes it into the
//     configuration; with the relay on it builds and connects the client and keeps
//     it connected with timer 265 of the core's timer module 1;
//   - DoneRlyClient from Shutdown;
//   - SendRlyTransport for the broadcasts of "COREBGD" (request 261: the alarm
//     packet, type 307, kind 3).
// Everything else (the connect and disconnect lines, the console login check, the
// video commands and their replies) runs inside. The console login is checked on
// this path whether or not the remote-console service is on; with no console login
// set, video commands from the relay are refused (one line a minute says so).
//
// Threads: the link is created and called on the main thread; the transport and
// timer callbacks arrive there too. ReturnRlyPacket and SendRlyTransport may be called from
// any thread. The client reference is guarded by the core's list lock; the login
// and the free-account exchange wait (pumping messages) without it, holding their own
// reference, so a reply or an alarm never stalls behind them and a client replaced
// meanwhile stays alive until they are done.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/LogKind.h"
#include "core/base/ThreadTimer.h"
#include "core/base/VRavUvefig.h"
#include "core/platform/Clock.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Sync.h"
#include "core/records/VrmPacket.h"
#include "core/server/LogPace.h"
#include "core/server/RlyClient.h"

namespace vistrel {

constexpr int32_t kRlyTimerKeepAlive = 265;
constexpr uint32_t kRlyKeepAliveIntervalMs = 30000;
constexpr int kRlyFreeAccountConnectTimeoutMs = 5000;

// The core's texts that the relay lines use (its own text table).
enum TRlyCoreText : int32_t {
  RLYTXT_CLIENTSTARTEDONPORT = 11,
  RLYTXT_CONNECTINGTO = 12,
  RLYTXT_INVALIDLOGINFROM = 18,
  RLYTXT_CONNECTEDTO = 28,
  RLYTXT_DISCONNECTEDFROM = 29,
};

// What a relay packet needs to know of the core, read at once under its lock.
struct TRlyCoreState {
  bool Terminating = false;
  std::string ConsoleLogin;     // clear text; "" when no login is configured
  std::string ConsolePassword;  // clear text
};

// The reply of a video command: its type and packet (none: no reply).
struct TVdsCommandReply {
  int32_t Type = 0;
  std::unique_ptr<TVrmPacket> Packet;
};

struct TRlyCoreLinkEnv {
  TVRavUvefig* config = nullptr;
  Tdm_threadtimer* timer = nullptr;      // the core's timer module 1
  void* owner = nullptr;                 // the core's hidden window
  TCriticalSection* listLock = nullptr;  // the core's list lock; the link's own when null
  // The core's text table, by number.
  std::function<std::string(int32_t id)> text;
  // LogRly and LogRwc of the core (they add "[RLY] - " and "[RWC] - ").
  std::function<void(const std::string& text, TCameraLogAdvancedInfo kind)> logRly;
  std::function<void(const std::string& text, TCameraLogAdvancedInfo kind)> logRwc;
  std::function<TRlyCoreState()> state;
  // The core's ExecVdsCommand (type, payload or none) -> reply.
  std::function<TVdsCommandReply(int32_t type, TVrmPacket* payload)> execVdsCommand;
  // Where the free account is asked for when the setting "RK_VTS_RLYH" names no host
  // (both empty: not asked); the port is also the one written with the account.
  std::string defaultRelayHost;
  uint16_t defaultRelayPort = kRlyDefaultPort;
  uint32_t keepAliveIntervalMs = kRlyKeepAliveIntervalMs;
  int connectTimeoutMs = kRlyFreeAccountConnectTimeoutMs;
  int accountAnswerTimeoutMs = kRlyAccountAnswerTimeoutMs;
  int loginTimeoutMs = 0;  // 0: the protocol's answer time-out
  int clientStopTimeoutMs = kThreadStopTimeoutMs;
  // The clock of the refusal lines' pace (the real one when null).
  const Clock* clock = nullptr;
};

class TRlyCoreLink {
 public:
  // On the main thread.
  explicit TRlyCoreLink(TRlyCoreLinkEnv env);
  // DoneRlyClient.
  ~TRlyCoreLink();
  TRlyCoreLink(const TRlyCoreLink&) = delete;
  TRlyCoreLink& operator=(const TRlyCoreLink&) = delete;

  // Rebuilds the client from the configuration (free account on a first start).
  void InitializeRlyClient();
  // Removes timer 265, stops and frees the client. Raises "DoneRlyClient: <message>".
  void DoneRlyClient();
  // A reply to the peer when the client is connected; dropped otherwise.
  void ReturnRlyPacket(int32_t type, std::unique_ptr<TVrmPacket> packet, const std::string& peerName, int32_t kind);
  // A broadcast to the relay (no peer) when a client exists: the alarm packet is
  // type 307, kind 3.
  void SendRlyTransport(int32_t type, std::unique_ptr<TVrmPacket> payload, int32_t kind);

  // The current client (tests).
  std::shared_ptr<TRlyClient> Client();

 private:
  void RequestFreeAccount(const std::shared_ptr<TRlyClient>& client);
  void OnRlyTimer();
  void OnRlyConnect(TRlyClient& client);
  void OnRlyDisconnect(TRlyClient& client);
  bool OnRlyPacket(TRlyClient& client, int32_t type, const std::string& peerName, TRwcPacket& envelope);
  // Lets go of a reference taken for a wait after the current event is over, so a
  // client replaced meanwhile is never freed inside one of its own events.
  void ReleaseLater(std::shared_ptr<TRlyClient> client);
  void LogRly(const std::string& text, TCameraLogAdvancedInfo kind);
  void LogRwc(const std::string& text, TCameraLogAdvancedInfo kind);
  std::string Text(int32_t id);

  TRlyCoreLinkEnv env_;
  TCriticalSection ownListLock_;
  TCriticalSection& listLock_;
  std::shared_ptr<TRlyClient> client_;  // under the list lock
  std::unique_ptr<MessageTarget> window_;
  TLogPace noLoginPace_;
};

}  // namespace vistrel
