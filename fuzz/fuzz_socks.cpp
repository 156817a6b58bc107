// Feeds arbitrary proxy replies to the SOCKS 4, 4A and 5 negotiation. The first
// byte chooses the version and the authentication; the rest is what the proxy
// answers, handed out as the negotiation asks for it. Every failure must be a
// SOCKS error with one of its own texts, and no read may ask for more than the
// protocol allows.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "core/net/QvTCPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vistrel;
  if (size == 0) return 0;
  static const std::set<std::string> kTexts = {
      "Socks server did not respond.",
      "Request rejected or failed.",
      "Request rejected because SOCKS server cannot connect.",
      "Request rejected because the client program and identd report different user-ids.",
      "Unknown socks error.",
      "Invalid socks authentication method.",
      "Authentication error to socks server.",
      "General SOCKS server failure.",
      "Connection not allowed by ruleset.",
      "Network unreachable.",
      "Host unreachable.",
      "Connection refused.",
      "TTL expired.",
      "Command not supported.",
      "Address type not supported.",
  };
  TSocksInfo socks;
  switch (data[0] % 4) {
    case 0:
      socks.Version = TSocksVersion::svSocks4;
      break;
    case 1:
      socks.Version = TSocksVersion::svSocks4A;
      break;
    case 2:
      socks.Version = TSocksVersion::svSocks5;
      break;
    default:
      socks.Version = TSocksVersion::svSocks5;
      socks.Authentication = TSocksAuthentication::saUsernamePassword;
      socks.UserID = "user";
      socks.Password = "secret";
      break;
  }
  const std::string host = socks.Version == TSocksVersion::svSocks4 ? "192.0.2.7" : "camera.example";
  const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t pos = 0;
  TSocksTransport transport;
  transport.Send = [](const std::string& bytes) {
    if (bytes.empty() || bytes.size() > 600) std::abort();
  };
  transport.Receive = [&](int64_t count) {
    // The longest read: a domain-name address of 255 bytes and the port.
    if (count <= 0 || count > 257) std::abort();
    if (reply.size() - pos < static_cast<size_t>(count)) throw EQvSocksError("Socks server did not respond.");
    std::string bytes = reply.substr(pos, static_cast<size_t>(count));
    pos += static_cast<size_t>(count);
    return bytes;
  };
  try {
    NegotiateSocks(socks, host, 8080, transport);
  } catch (const EQvSocksError& e) {
    if (!kTexts.count(e.what())) std::abort();
  } catch (...) {
    std::abort();
  }
  return 0;
}
