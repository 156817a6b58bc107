#include "core/net/QvTCPClient.h"

#include <algorithm>

#include "core/platform/Clock.h"

namespace vistrel {

namespace {

// Milliseconds left until deadline (-1 = no deadline), for a socket wait.
int Remaining(int64_t deadline) {
  if (deadline < 0) return kQvNoTimeout;
  return static_cast<int>(std::max<int64_t>(deadline - MonotonicMs(), 0));
}

void AppendPort(std::string& s, uint16_t port) {
  s += static_cast<char>(port >> 8);
  s += static_cast<char>(port & 0xFF);
}

const char* Socks5ReplyText(uint8_t code) {
  switch (code) {
    case 1: return "General SOCKS server failure.";
    case 2: return "Connection not allowed by ruleset.";
    case 3: return "Network unreachable.";
    case 4: return "Host unreachable.";
    case 5: return "Connection refused.";
    case 6: return "TTL expired.";
    case 7: return "Command not supported.";
    case 8: return "Address type not supported.";
    default: return "Unknown socks error.";
  }
}

}  // namespace

void TQvTCPClient::DoOnConnected() {
  if (onConnected_) onConnected_();
}

void TQvTCPClient::CheckSocksLengths() const {
  // The SOCKS messages carry these in one length byte (or a zero-terminated field
  // read by a fixed-size buffer on the proxy): longer ones would be cut or overflow.
  if (socks_.Version == TSocksVersion::svNoSocks) return;
  if (socks_.UserID.size() > 255) throw EQvSocksError("Socks user name is too long.");
  if ((socks_.Version == TSocksVersion::svSocks4A || socks_.Version == TSocksVersion::svSocks5) && host_.size() > 255) {
    throw EQvSocksError("Socks host name is too long.");
  }
  if (socks_.Version == TSocksVersion::svSocks5 && socks_.Password.size() > 255) {
    throw EQvSocksError("Socks password is too long.");
  }
}

void TQvTCPClient::Connect() {
  if (SocketHandle() >= 0) throw EQvTCPError("Already connected.");
  CheckSocksLengths();
  ResetConnection();
  const int64_t deadline = connectTimeout_ == kQvNoTimeout ? -1 : MonotonicMs() + std::max(connectTimeout_, 0);
  try {
    const bool viaSocks = socks_.Version != TSocksVersion::svNoSocks;
    const std::string& host = viaSocks ? socks_.Host : host_;
    const uint16_t port = viaSocks ? socks_.Port : port_;

    const TSocketHandle fd = SockOpenTcp(true);
    AttachSocket(fd);
    if (!boundIP_.empty()) SockBind(fd, ResolveHostIPv4(boundIP_), 0);
    if (!IsIPv4Address(host)) DoStatus(TQvStatus::Resolving, host);
    const uint32_t address = ResolveHostIPv4(host);
    if (!useNagle_) SockSetNoDelay(fd, true);
    DoStatus(TQvStatus::Connecting, IPv4ToText(address));
    SockConnect(fd, address, port, deadline < 0 ? -1 : Remaining(deadline));
    TakePeerAddress();

    if (socks_.Version == TSocksVersion::svSocks4 || socks_.Version == TSocksVersion::svSocks4A) {
      NegotiateSocks4(deadline);
    } else if (socks_.Version == TSocksVersion::svSocks5) {
      NegotiateSocks5(deadline);
    }
  } catch (...) {
    try {
      Disconnect();
    } catch (...) {
    }
    throw;
  }
  DoStatus(TQvStatus::Connected, PeerIP());
  DoOnConnected();
}

std::string TQvTCPClient::ReadSocksReply(int64_t count, int64_t deadline) {
  try {
    while (InputBufferSize() < count) {
      if (ReadFromStack(false, Remaining(deadline)) == 0 && (ClosedGracefully() || SocketHandle() < 0 ||
                                                            (deadline >= 0 && MonotonicMs() >= deadline))) {
        throw EQvSocksError("Socks server did not respond.");
      }
    }
  } catch (const ESocketError&) {
    throw EQvSocksError("Socks server did not respond.");
  }
  return ExtractXBytesFromBuffer(count);
}

void TQvTCPClient::NegotiateSocks4(int64_t deadline) {
  const bool is4A = socks_.Version == TSocksVersion::svSocks4A;
  std::string req;
  req += '\x04';
  req += '\x01';
  AppendPort(req, port_);
  if (is4A) {
    req.append("\x00\x00\x00\x01", 4);  // 0.0.0.1: the proxy resolves the name
  } else {
    const uint32_t addr = ResolveHostIPv4(host_);
    req.append(reinterpret_cast<const char*>(&addr), 4);
  }
  req += socks_.UserID;
  req += '\0';
  if (is4A) {
    req += host_;
    req += '\0';
  }
  Write(req);
  const std::string reply = ReadSocksReply(8, deadline);
  switch (static_cast<uint8_t>(reply[1])) {
    case 90: return;
    case 91: throw EQvSocksError("Request rejected or failed.");
    case 92: throw EQvSocksError("Request rejected because SOCKS server cannot connect.");
    case 93: throw EQvSocksError("Request rejected because the client program and identd report different user-ids.");
    default: throw EQvSocksError("Unknown socks error.");
  }
}

void TQvTCPClient::NegotiateSocks5(int64_t deadline) {
  const bool withAuth = socks_.Authentication == TSocksAuthentication::saUsernamePassword;
  const char method = withAuth ? '\x02' : '\x00';
  std::string hello{'\x05', '\x01', method};
  Write(hello);
  const std::string chosen = ReadSocksReply(2, deadline);
  if (chosen[1] != method) throw EQvSocksError("Invalid socks authentication method.");

  if (withAuth) {
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(socks_.UserID.size());
    auth += socks_.UserID;
    auth += static_cast<char>(socks_.Password.size());
    auth += socks_.Password;
    Write(auth);
    const std::string status = ReadSocksReply(2, deadline);
    if (status[1] != '\0') throw EQvSocksError("Authentication error to socks server.");
  }

  std::string req{'\x05', '\x01', '\x00', '\x03'};
  req += static_cast<char>(host_.size());
  req += host_;
  AppendPort(req, port_);
  Write(req);

  const std::string head = ReadSocksReply(4, deadline);
  const auto code = static_cast<uint8_t>(head[1]);
  int64_t rest;
  switch (static_cast<uint8_t>(head[3])) {
    case 1: rest = 4 + 2; break;
    case 3: rest = static_cast<uint8_t>(ReadSocksReply(1, deadline)[0]) + 2; break;
    case 4: rest = 16 + 2; break;
    default:
      // No length is defined for another address type, so the reply cannot be
      // consumed: the connection is unusable whatever the code says.
      throw EQvSocksError(code != 0 ? Socks5ReplyText(code) : "Unknown socks error.");
  }
  ReadSocksReply(rest, deadline);
  if (code != 0) throw EQvSocksError(Socks5ReplyText(code));
}

std::string TQvTCPClient::ConnectAndGetAll() {
  Connect();
  std::string all;
  try {
    all = AllData();
  } catch (...) {
    Disconnect();
    throw;
  }
  Disconnect();
  return all;
}

}  // namespace vistrel
