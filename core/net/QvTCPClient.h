#pragma once
// The own TCP client: the outgoing connect of a TQvTCPConnection, directly or
// through a SOCKS 4, 4A or 5 proxy. Camera drivers talk HTTP through it.
#include <cstdint>
#include <functional>
#include <string>

#include "core/net/QvTCPConnection.h"

namespace vistrel {

enum class TSocksVersion { svNoSocks = 0, svSocks4 = 1, svSocks4A = 2, svSocks5 = 3 };
enum class TSocksAuthentication { saNoAuthentication = 0, saUsernamePassword = 1 };

// Where and how to reach a SOCKS proxy. Copy it to give a client another's settings.
struct TSocksInfo {
  TSocksVersion Version = TSocksVersion::svNoSocks;
  std::string Host;
  uint16_t Port = 1080;
  TSocksAuthentication Authentication = TSocksAuthentication::saNoAuthentication;
  std::string UserID;    // SOCKS 4 user id, SOCKS 5 user name
  std::string Password;  // SOCKS 5 only
};

// A SOCKS negotiation failed; the message is the proxy's reason.
class EQvSocksError : public EQvTCPError {
 public:
  using EQvTCPError::EQvTCPError;
};

constexpr int kQvDefaultConnectTimeout = 20000;

// The two directions of a connection to a SOCKS proxy: Send writes a request,
// Receive returns exactly count bytes of the reply or raises.
struct TSocksTransport {
  std::function<void(const std::string& bytes)> Send;
  std::function<std::string(int64_t count)> Receive;
};

// The SOCKS 4, 4A or 5 negotiation for a connection to host:port, once the proxy is
// connected (nothing for svNoSocks). Reads every reply to its end as its version
// prescribes; a refusal raises EQvSocksError with the proxy's reason.
void NegotiateSocks(const TSocksInfo& socks, const std::string& host, uint16_t port, const TSocksTransport& transport);

class TQvTCPClient : public TQvTCPConnection {
 public:
  TQvTCPClient() = default;

  const std::string& Host() const { return host_; }
  void SetHost(const std::string& host) { host_ = host; }
  uint16_t Port() const { return port_; }
  void SetPort(uint16_t port) { port_ = port; }
  // Local address to bind before connecting; empty = any.
  const std::string& BoundIP() const { return boundIP_; }
  void SetBoundIP(const std::string& ip) { boundIP_ = ip; }
  bool UseNagle() const { return useNagle_; }
  void SetUseNagle(bool on) { useNagle_ = on; }
  const TSocksInfo& SocksInfo() const { return socks_; }
  TSocksInfo& SocksInfo() { return socks_; }
  void SetSocksInfo(const TSocksInfo& info) { socks_ = info; }
  // Limit of the whole connect, SOCKS negotiation included (ms; kQvNoTimeout = none).
  int ConnectTimeout() const { return connectTimeout_; }
  void SetConnectTimeout(int ms) { connectTimeout_ = ms; }
  void SetOnConnected(NotifyEvent e) { onConnected_ = std::move(e); }

  // Raises "Already connected." when a socket is open; on any failure closes the
  // half-made connection and re-raises (socket errors carry 10060 on time-out,
  // 10061 when refused, 11001 when the host is unknown; SOCKS failures their texts).
  virtual void Connect();
  // Connects, reads everything until the peer closes, disconnects.
  virtual std::string ConnectAndGetAll();

 protected:
  virtual void DoOnConnected();

 private:
  // Exactly count bytes of a SOCKS reply, or "Socks server did not respond.".
  std::string ReadSocksReply(int64_t count, int64_t deadline);
  void CheckSocksLengths() const;

  std::string host_;
  uint16_t port_ = 0;
  std::string boundIP_;
  bool useNagle_ = true;
  TSocksInfo socks_;
  int connectTimeout_ = kQvDefaultConnectTimeout;
  NotifyEvent onConnected_;
};

}  // namespace vistrel
