/*
 * Opens the outgoing socket and, when a SOCKS version is set, asks the proxy to go on to the real
 * target before the connection is reported as up. Connect sets one deadline that the TCP connect
 * and the waits for SOCKS replies share. The negotiation sees only a pair of send and receive
 * functions, which Connect ties to Write and ReadSocksReply. A failure at any step after the
 * socket is opened closes it and passes the error on.
 */
#include "core/net/QvTCPClient.h"

#include <algorithm>

#include "core/platform/Clock.h"

namespace vistrel {

namespace {

// Milliseconds left until deadline (-1 = no deadline), for a socket wait.
int Remaining(int64_t deadline) {
  // A passed deadline gives 0, a single poll. With a deadline of 5000, a clock at 4700 gives 300
  // and one at 5200 gives 0.
  if (deadline < 0) return kQvNoTimeout;
  return static_cast<int>(std::max<int64_t>(deadline - MonotonicMs(), 0));
}

// High byte first, as SOCKS wants it: 1080 (0x0438) becomes 04 38.
void AppendPort(std::string& s, uint16_t port) {
  s += static_cast<char>(port >> 8);
  s += static_cast<char>(port & 0xFF);
}

const char* Socks5ReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "General SOCKS server failure.";
    case 2:
      return "Connection not allowed by ruleset.";
    case 3:
      return "Network unreachable.";
    case 4:
      return "Host unreachable.";
    case 5:
      return "Connection refused.";
    case 6:
      return "TTL expired.";
    case 7:
      return "Command not supported.";
    case 8:
      return "Address type not supported.";
    default:
      return "Unknown socks error.";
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
  // Plain SOCKS 4 is left out because it sends a resolved address and never the name.
  if ((socks_.Version == TSocksVersion::svSocks4A || socks_.Version == TSocksVersion::svSocks5) && host_.size() > 255) {
    throw EQvSocksError("Socks host name is too long.");
  }
  if (socks_.Version == TSocksVersion::svSocks5 && socks_.Password.size() > 255) {
    throw EQvSocksError("Socks password is too long.");
  }
}

void TQvTCPClient::Connect() {
  if (SocketHandle() >= 0) throw EQvTCPError("Already connected.");
  // Checked before a socket exists, so a refused setting leaves nothing to close.
  CheckSocksLengths();
  // Unread bytes of an earlier connection outlive Disconnect. They are dropped here, or they would
  // be taken for the start of a SOCKS reply.
  ResetConnection();
  // With 20000 ms, a TCP connect that takes 15000 leaves 5000 for the SOCKS replies.
  const int64_t deadline = connectTimeout_ == kQvNoTimeout ? -1 : MonotonicMs() + std::max(connectTimeout_, 0);
  try {
    const bool viaSocks = socks_.Version != TSocksVersion::svNoSocks;
    const std::string& host = viaSocks ? socks_.Host : host_;
    const uint16_t port = viaSocks ? socks_.Port : port_;

    const TSocketHandle fd = SockOpenTcp(true);
    // Attached before the connect, so that Disconnect in the handler below finds the socket and
    // closes it.
    AttachSocket(fd);
    if (!boundIP_.empty()) SockBind(fd, ResolveHostIPv4(boundIP_), 0);
    if (!IsIPv4Address(host)) DoStatus(TQvStatus::Resolving, host);
    const uint32_t address = ResolveHostIPv4(host);
    if (!useNagle_) SockSetNoDelay(fd, true);
    DoStatus(TQvStatus::Connecting, IPv4ToText(address));
    SockConnect(fd, address, port, deadline < 0 ? -1 : Remaining(deadline));
    // Through a proxy this is the proxy's address, not that of host_.
    TakePeerAddress();

    NegotiateSocks(socks_, host_, port_,
                   {[this](const std::string& bytes) { Write(bytes); },
                    [this, deadline](int64_t count) { return ReadSocksReply(count, deadline); }});
  } catch (...) {
    // Disconnect runs the status and disconnect callbacks. What they raise is swallowed, so the
    // caller gets the error that ended the connect.
    try {
      Disconnect();
    } catch (...) {
    }
    throw;
  }
  // Reported only after the negotiation, when bytes written reach the target and no longer the
  // proxy.
  DoStatus(TQvStatus::Connected, PeerIP());
  DoOnConnected();
}

std::string TQvTCPClient::ReadSocksReply(int64_t count, int64_t deadline) {
  try {
    while (InputBufferSize() < count) {
      // A read of 0 bytes alone is no failure. The loop gives up only when the peer closed, the
      // socket is gone or the deadline has passed.
      if (ReadFromStack(false, Remaining(deadline)) == 0 &&
          (ClosedGracefully() || SocketHandle() < 0 || (deadline >= 0 && MonotonicMs() >= deadline))) {
        throw EQvSocksError("Socks server did not respond.");
      }
    }
  } catch (const ESocketError&) {
    throw EQvSocksError("Socks server did not respond.");
  }
  // Bytes beyond count stay in the input buffer, so data the target sends right behind the reply
  // is not lost.
  return ExtractXBytesFromBuffer(count);
}

namespace {

// Exactly count bytes of the reply: a transport that gives fewer ends the
// negotiation as a proxy that went silent does.
std::string Reply(const TSocksTransport& t, int64_t count) {
  std::string bytes = t.Receive(count);
  if (static_cast<int64_t>(bytes.size()) != count) throw EQvSocksError("Socks server did not respond.");
  return bytes;
}

void NegotiateSocks4(const TSocksInfo& socks, const std::string& host, uint16_t port, const TSocksTransport& t) {
  const bool is4A = socks.Version == TSocksVersion::svSocks4A;
  std::string req;
  req += '\x04';
  req += '\x01';
  AppendPort(req, port);
  if (is4A) {
    req.append("\x00\x00\x00\x01", 4);  // 0.0.0.1: the proxy resolves the name
  } else {
    // The address is already in network byte order, so its four bytes are copied as they lie in
    // memory.
    const uint32_t addr = ResolveHostIPv4(host);
    req.append(reinterpret_cast<const char*>(&addr), 4);
  }
  req += socks.UserID;
  req += '\0';
  if (is4A) {
    req += host;
    req += '\0';
  }
  t.Send(req);
  // The reply has a fixed length of 8 bytes. Only the second, the result code, is used, but all
  // must be consumed.
  const std::string reply = Reply(t, 8);
  switch (static_cast<uint8_t>(reply[1])) {
    case 90:
      return;
    case 91:
      throw EQvSocksError("Request rejected or failed.");
    case 92:
      throw EQvSocksError("Request rejected because SOCKS server cannot connect.");
    case 93:
      throw EQvSocksError("Request rejected because the client program and identd report different user-ids.");
    default:
      throw EQvSocksError("Unknown socks error.");
  }
}

void NegotiateSocks5(const TSocksInfo& socks, const std::string& host, uint16_t port, const TSocksTransport& t) {
  // Just one method is offered, so any other answer, 0xFF for "none acceptable" included, fails
  // the comparison below.
  const bool withAuth = socks.Authentication == TSocksAuthentication::saUsernamePassword;
  const char method = withAuth ? '\x02' : '\x00';
  std::string hello{'\x05', '\x01', method};
  t.Send(hello);
  const std::string chosen = Reply(t, 2);
  if (chosen[1] != method) throw EQvSocksError("Invalid socks authentication method.");

  if (withAuth) {
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(socks.UserID.size());
    auth += socks.UserID;
    auth += static_cast<char>(socks.Password.size());
    auth += socks.Password;
    t.Send(auth);
    const std::string status = Reply(t, 2);
    if (status[1] != '\0') throw EQvSocksError("Authentication error to socks server.");
  }

  // Version 5, connect, reserved, address type 3 (a name): the proxy resolves the host, and no
  // local lookup is made.
  std::string req{'\x05', '\x01', '\x00', '\x03'};
  req += static_cast<char>(host.size());
  req += host;
  AppendPort(req, port);
  t.Send(req);

  // The reply's length depends on the address type in its fourth byte, so the head is read first.
  const std::string head = Reply(t, 4);
  const auto code = static_cast<uint8_t>(head[1]);
  int64_t rest;
  switch (static_cast<uint8_t>(head[3])) {
    case 1:
      rest = 4 + 2;
      break;
    case 3:
      // A name carries its own length byte: 9 means 9 + 2 = 11 more bytes, the last two being the
      // port.
      rest = static_cast<uint8_t>(Reply(t, 1)[0]) + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    default:
      // No length is defined for another address type, so the reply cannot be
      // consumed: the connection is unusable whatever the code says.
      throw EQvSocksError(code != 0 ? Socks5ReplyText(code) : "Unknown socks error.");
  }
  // Consumed before the code is judged; on success, leftover bytes would be read as the target's
  // first data.
  Reply(t, rest);
  if (code != 0) throw EQvSocksError(Socks5ReplyText(code));
}

}  // namespace

void NegotiateSocks(const TSocksInfo& socks, const std::string& host, uint16_t port, const TSocksTransport& transport) {
  if (socks.Version == TSocksVersion::svSocks4 || socks.Version == TSocksVersion::svSocks4A) {
    NegotiateSocks4(socks, host, port, transport);
  } else if (socks.Version == TSocksVersion::svSocks5) {
    NegotiateSocks5(socks, host, port, transport);
  }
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
  // Does nothing when the read already closed the socket on seeing the peer's end.
  Disconnect();
  return all;
}

}  // namespace vistrel
