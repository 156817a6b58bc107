/*
 * Carries out HTTP requests over a TCP connection, directly, through a proxy or inside TLS.
 * DoRequest makes one pass per request sent, redirects included: it splits the URL, lets Prepare
 * reuse or open the connection, sends the request and reads the reply. Received bytes pass from
 * RecvPlain, through OpenSSL's memory BIOs under TLS, to RecvRaw; ReadLine leaves what it read too
 * far in rx_, and RecvSome hands that out first. The deadline requestDeadline_ spans the
 * redirects, and aborted_ cuts waits and body reads short. A connection can outlive its request,
 * with connKey_ recording where it leads.
 */
#include "core/net/KelCoreHttp.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "core/base/DateUtils.h"
#include "core/base/MessageWait.h"
#include "core/base/StringTools.h"
#include "core/base/UrlTools.h"
#include "core/platform/Clock.h"
#include "core/platform/LocalTime.h"
#include "core/platform/MessageLoop.h"

namespace vistrel {

namespace {

// Bounds what ReadLine gathers while no line feed has come, so an endless line cannot fill the
// memory. Chunk size lines and the proxy's reply lines are read under the same limit.
constexpr size_t kMaxHeaderLine = 64 * 1024;
// Going past this is an error in a reply's head; for a proxy's CONNECT reply and a chunked
// trailer, the skipping just stops there.
constexpr int kMaxHeaderLines = 1000;

bool SameText(const std::string& a, const std::string& b) { return LowerCaseAscii(a) == LowerCaseAscii(b); }

// SSL_set_tlsext_host_name without its macro's C cast (OpenSSL does not write the name).
bool SetServerName(SSL* ssl, const std::string& host) {
  return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) == 1;
}

// Request fields go out on one line each: a line break inside one would let the
// caller's data add headers or a second request.
void CheckNoLineBreak(const std::string& value, const char* what) {
  if (value.find_first_of("\r\n") != std::string::npos) throw EKelHttpError(std::string("Line break in the ") + what);
}

// Takes the oldest entry off OpenSSL's error queue for this thread. The queue outlives the calls
// that filled it, which is why the TLS loops clear it before each operation.
std::string TlsErrorText() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Compares the first three letters, so "Nov" and "November" both give 11. Other words give 0,
// which lets ParseHttpDate pass over weekday names.
int MonthOf(const std::string& word) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string w = LowerCaseAscii(word.substr(0, 3));
  for (int i = 0; i < 12; ++i) {
    if (w == kMonths[i]) return i + 1;
  }
  return 0;
}

// An HTTP date (RFC 1123, RFC 850 or asctime form, always GMT) as a local date-time;
// 0 when it cannot be read.
TDateTime ParseHttpDate(const std::string& text) {
  // Commas and hyphens become blanks, so the three forms turn into plain words: "Sunday, 06-Nov-94
  // 08:49:37 GMT" is read as Sunday, 06, Nov, 94, 08:49:37, GMT. The words are then told apart by
  // their shape rather than their position, because asctime puts the year last.
  std::string s = text;
  for (char& c : s) {
    if (c == ',' || c == '-') c = ' ';
  }
  int day = 0, month = 0, year = -1, hour = -1, minute = 0, second = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = s.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    size_t end = s.find(' ', start);
    if (end == std::string::npos) end = s.size();
    const std::string word = s.substr(start, end - start);
    pos = end;
    if (word.find(':') != std::string::npos) {
      hour = StrToIntDef0(GetField(word, 0, ':'));
      minute = StrToIntDef0(GetField(word, 1, ':'));
      second = StrToIntDef0(GetField(word, 2, ':'));
    } else if (IsIntegerStr(word)) {
      const int v = StrToIntDef0(word);
      // The first number of one or two digits is the day, a later one the year. Two-digit years
      // split at 70: 94 becomes 1994, 70 becomes 1970 and 25 becomes 2025.
      if (day == 0 && word.size() <= 2)
        day = v;
      else
        year = word.size() <= 2 ? (v >= 70 ? 1900 + v : 2000 + v) : v;
    } else if (month == 0) {
      // A weekday before the month leaves this at 0 and the search goes on; once the month is
      // found, later words such as GMT are ignored.
      month = MonthOf(word);
    }
  }
  // The hour starts at -1 so that a missing time can be told from midnight.
  if (day == 0 || month == 0 || year < 1970 || hour < 0) return 0;
  TLocalTime local;
  if (!LocalTimeOf(UnixSecondsOfUtc(year, month, day, hour, minute, second), local)) return 0;
  TDateTime result = 0;
  TDateTime time = 0;
  if (!TryEncodeDate(local.Year, local.Month, local.Day, result) ||
      !TryEncodeTime(local.Hour, local.Minute, local.Second, 0, time)) {
    return 0;
  }
  return result + time;
}

struct UrlParts {
  std::string protocol, host, portText, target;
};

// Cuts a URL into its parts without checking them. With "://" present, "user@host:8443" before the
// path gives host "host" and port text "8443"; without it the whole text is the target, and
// DoRequest fills in protocol and host from earlier state.
UrlParts SplitUrl(const std::string& url) {
  UrlParts p;
  std::string rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    p.protocol = rest.substr(0, scheme);
    rest = rest.substr(scheme + 3);
    const size_t hostEnd = rest.find_first_of("/?#");
    std::string hostPort = rest.substr(0, hostEnd);
    rest = hostEnd == std::string::npos ? std::string() : rest.substr(hostEnd);
    // A user part in the URL is dropped and not used to sign in; credentials come from the Request
    // fields. The last '@' counts, so one inside the user part does not end up in the host.
    const size_t at = hostPort.rfind('@');
    if (at != std::string::npos) hostPort = hostPort.substr(at + 1);
    const size_t colon = hostPort.rfind(':');
    if (colon != std::string::npos) {
      p.portText = hostPort.substr(colon + 1);
      hostPort.resize(colon);
    }
    p.host = hostPort;
  }
  // The bookmark never goes to the server.
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  // A request target must begin with a slash: "?q=1" becomes "/?q=1", and an empty rest becomes
  // "/".
  if (rest.empty() || rest[0] == '?') rest.insert(0, "/");
  p.target = rest;
  return p;
}

}  // namespace

// ---- TKelSSLIntercept ----------------------------------------------------------------

TKelSSLIntercept::TKelSSLIntercept(const std::string& extraCAFile) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) throw EKelHttpError("TLS set-up failed: " + TlsErrorText());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // For a client, this makes the handshake itself fail when the server's certificate does not
  // verify. StartTls relies on it and reads the verify result just to word the error.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(ctx_);
  if (!extraCAFile.empty() && SSL_CTX_load_verify_locations(ctx_, extraCAFile.c_str(), nullptr) != 1) {
    const std::string reason = TlsErrorText();
    // The destructor does not run when a constructor throws, so the context has to be freed here.
    SSL_CTX_free(ctx_);
    throw EKelHttpError("TLS set-up failed: cannot load " + extraCAFile + ": " + reason);
  }
}

// An SSL object holds its own reference to the context, so a connection still open at this point
// keeps the context alive until its SSL_free.
TKelSSLIntercept::~TKelSSLIntercept() { SSL_CTX_free(ctx_); }

// ---- TKelCoreHttp ----------------------------------------------------------------------

struct TKelCoreHttp::Target {
  std::string protocol;  // lower case
  std::string host;      // the server's host (not the proxy's)
  std::string portText;  // as the URL names it, "" when it names none
  uint16_t port = 80;    // the URL's port or the protocol's default
  bool tls = false;
  bool viaProxy = false;
  std::string requestTarget;
  std::string hostHeader;
};

TKelCoreHttp::TKelCoreHttp() {
  SetPort(80);
  SetConnectTimeout(kHttpDefaultTimeout);
  SetReadTimeout(kHttpDefaultTimeout);
  // The connection's own status changes reach OnStatus as text through the same Status method that
  // the HTTP code uses.
  SetOnStatus([this](TQvStatus status, const std::string& text) { Status(QvStatusText(status, text)); });
}

TKelCoreHttp::~TKelCoreHttp() {
  // Taken off first, so that closing the connection during destruction does not call back into an
  // object that is being destroyed.
  SetOnStatus(nullptr);
  TQvTCPConnection::Disconnect();
  FreeTls();
}

void TKelCoreHttp::Status(const std::string& text) {
  if (OnStatus) OnStatus(text);
}

void TKelCoreHttp::Get(const std::string& url, TStream& response) { DoRequest(THttpMethod::hmGet, url, &response, {}); }

// Returns the body bytes as they came: neither a character set nor a content encoding is
// converted.
std::string TKelCoreHttp::GetText(const std::string& url) {
  TMemoryStream body;
  Get(url, body);
  return std::string(body.Bytes().begin(), body.Bytes().end());
}

// With no response stream, the redirect code skips its rewinding, and ReadBody returns for HEAD
// before it looks at the stream.
void TKelCoreHttp::Head(const std::string& url) { DoRequest(THttpMethod::hmHead, url, nullptr, {}); }

void TKelCoreHttp::Post(const std::string& url, const std::vector<std::string>& lines, TStream& response) {
  DoRequest(THttpMethod::hmPost, url, &response, &lines);
}

void TKelCoreHttp::Post(const std::string& url, TStream& source, TStream& response) {
  DoRequest(THttpMethod::hmPost, url, &response, &source);
}

// HandleRedirects gives the preset answer; the handler, when set, receives both the location and
// that answer and may change them before DoRequest acts on the result.
bool TKelCoreHttp::DoOnRedirect(std::string& location, int redirectCount) {
  bool handled = HandleRedirects;
  if (OnRedirect) OnRedirect(*this, location, redirectCount, handled);
  return handled;
}

// Ends in one of three ways: a 2xx reply, a redirect that is not followed further, or an
// exception. Reply errors leave a connection that was already settled; other exceptions close it.
void TKelCoreHttp::DoRequest(THttpMethod method, const std::string& url, TStream* response, const TPostSource& source) {
  CheckNoLineBreak(url, "request target");
  // Checked before anything goes out, so that a refused field sends nothing at all.
  for (const std::string* field :
       {&Request.Accept, &Request.AcceptCharSet, &Request.AcceptEncoding, &Request.AcceptLanguage, &Request.From,
        &Request.Referer, &Request.UserAgent, &Request.Connection, &Request.ContentVersion, &Request.ContentEncoding,
        &Request.ContentLanguage, &Request.ContentType, &Request.Username, &Request.Password, &Request.ProxyUsername,
        &Request.ProxyPassword}) {
    CheckNoLineBreak(*field, "request header");
  }
  for (const auto& line : Request.ExtraHeaders) CheckNoLineBreak(line, "request header");
  // One deadline is set before the loop, so redirects share the time rather than starting it anew.
  // -1 stands for no limit.
  requestDeadline_ = RequestTimeout > 0 ? MonotonicMs() + RequestTimeout : -1;
  // Resets the deadline on exceptions too; a stale one would make later waits on this object fail
  // as timed out.
  struct DeadlineReset {
    int64_t& deadline;
    ~DeadlineReset() { deadline = -1; }
  } deadlineReset{requestDeadline_};
  // The caller's stream need not be empty: the body is written from its current position, and a
  // followed redirect cuts the stream back to here.
  const int64_t startPos = response ? response->GetPosition() : 0;
  std::string current = url;
  std::string authHost;
  bool authTls = false;
  // The count must be back at 0 for the next request, also after an exception. During a request it
  // is 1 while the first reply is handled.
  struct CountReset {
    int& count;
    ~CountReset() { count = 0; }
  } countReset{redirectCount_};
  try {
    for (;;) {
      aborted_ = false;
      abortWake_.Reset();
      ++redirectCount_;

      // Where the request goes.
      const UrlParts parts = SplitUrl(current);
      Target t;
      t.viaProxy = !Request.ProxyServer.empty();
      t.protocol = LowerCaseAscii(parts.protocol.empty() ? urlProtocol_ : parts.protocol);
      // A URL without a host goes to the previous one. Behind a proxy that is urlHost_, because
      // Host() then names the proxy.
      t.host = !parts.host.empty() ? parts.host : t.viaProxy ? urlHost_ : Host();
      t.tls = t.protocol == "https";
      const uint16_t defaultPort = t.tls ? 443 : 80;
      t.portText = parts.portText;
      if (t.portText.empty()) {
        t.port = defaultPort;
      } else {
        // The minus sign is ruled out separately because IsIntegerStr lets it through. Text that
        // is no number gives 0 and is refused with the same error as 0 or 65536.
        const int port =
            IsIntegerStr(t.portText) && t.portText.find('-') == std::string::npos ? StrToIntDef0(t.portText) : 0;
        if (port <= 0 || port > 65535) throw EKelHttpError("Invalid port in the URL: " + t.portText);
        t.port = static_cast<uint16_t>(port);
      }
      // The port is left out when it is the protocol's default, even if the URL spells it out:
      // https with ":443" sends the bare host, with ":8443" it sends "host:8443".
      t.hostHeader = t.host + (t.portText.empty() || t.port == defaultPort ? std::string() : ":" + t.portText);
      // A proxy needs the full URL to know where a plain request goes. For https the request
      // travels inside the tunnel, where the server expects path and query alone.
      t.requestTarget = t.viaProxy && !t.tls
                            ? t.protocol + "://" + t.host + (t.portText.empty() ? "" : ":" + t.portText) + parts.target
                            : parts.target;
      urlHost_ = t.host;
      urlProtocol_ = t.protocol;
      // Set in the first pass and kept through the redirects, so that a later host is compared
      // with the one the caller asked for, not with the previous hop.
      if (authHost.empty()) {
        authHost = LowerCaseAscii(t.host);
        authTls = t.tls;
      }

      Prepare(t);
      // The server's credentials go only to the host they were given for, and not in
      // clear text when they were given for a TLS connection.
      SendRequest(method, t, source, LowerCaseAscii(t.host) == authHost && (t.tls || !authTls));
      ReadResponseHead(method);

      // A Location header makes a reply with any code a redirection, for example a 201; a 304
      // without one is not.
      const bool redirection = (responseCode_ / 100 == 3 && responseCode_ != 304) || !Response.Location.empty();
      // The body of a redirect or an error is read as well, so that the next reply on a kept
      // connection starts at its status line.
      ReadBody(method, response);
      if (!redirection) {
        if (responseCode_ / 100 == 2) break;
        // After an error reply a TLS connection is not kept. A plain one is left for
        // FinishConnection to judge.
        if (ssl_) Disconnect();
        FinishConnection();
        throw EIdProtocolReplyError(responseCode_, responseText_);
      }
      std::string location = Response.Location;
      // The count already includes the reply at hand: with RedirectMaximum at 3, the first two
      // redirects are followed here and the third goes to the code below the loop's continue.
      if (HandleRedirects && redirectCount_ < RedirectMaximum) {
        if (response) {
          response->SetPosition(startPos);
          response->SetSize(startPos);
        }
        // A refusal at this point ends the request without an error, and the redirect's body has
        // already been cut from the stream.
        if (!DoOnRedirect(location, redirectCount_)) break;
        if (ProtocolVersion == THttpProtocolVersion::pv1_0 || response10_) Disconnect();
        // A relative location is resolved against the URL that answered.
        if (location.find("://") == std::string::npos) {
          // With https, host h and target "/a/b", the location "//k/p" takes the protocol, "/c"
          // leads to "/c" on h, and "c" leads to "/a/c" on h.
          const std::string origin = t.protocol + "://" + t.host + (t.portText.empty() ? "" : ":" + t.portText);
          if (location.rfind("//", 0) == 0) {
            location = t.protocol + ":" + location;
          } else if (!location.empty() && location[0] == '/') {
            location = origin + location;
          } else {
            // The query goes first, since a slash inside it would be mistaken for the end of the
            // directory: "/a/b?x=/y" must give "/a/".
            const std::string path = parts.target.substr(0, parts.target.find('?'));
            location = origin + path.substr(0, path.rfind('/') + 1) + location;
          }
        }
        // The location is server data, or the handler's, and may still hold a lone carriage
        // return, because ReadLine strips one just at the line's end.
        CheckNoLineBreak(location, "redirect location");
        current = location;
        continue;
      }
      // Redirects are off or used up. If the handler still accepts, the request ends as a success,
      // with the body in the stream and the location left in Response for the caller.
      if (!DoOnRedirect(location, redirectCount_)) {
        FinishConnection();
        throw EIdProtocolReplyError(responseCode_, responseText_);
      }
      Response.Location = location;
      break;
    }
  } catch (const EIdProtocolReplyError&) {
    // Whoever threw this had already closed the connection or let FinishConnection decide about
    // it.
    throw;
  } catch (...) {
    // A request that failed half-way leaves the connection in no known state.
    TQvTCPConnection::Disconnect();
    throw;
  }
  FinishConnection();
}

// Leaves a connection ready for the request: either the kept one, when its key matches, or a new
// one with tunnel and TLS set up.
void TKelCoreHttp::Prepare(const Target& t) {
  if (t.tls && !intercept_) throw EKelHttpError("Intercept value is not valid");
  std::string key;
  if (!t.viaProxy) {
    // A direct URL that names no port starts on a new connection even for the same host. With a
    // port, both host and port must match the open connection. This runs before SetHost and
    // SetPort, while the old values can still be compared.
    if (SocketHandle() >= 0 && (!SameText(t.host, Host()) || t.portText.empty() || t.port != Port())) Disconnect();
    SetHost(t.host);
    SetPort(t.port);
    key = std::string(t.tls ? "tls " : "tcp ") + LowerCaseAscii(t.host) + ":" + std::to_string(t.port);
  } else {
    SetHost(Request.ProxyServer);
    SetPort(Request.ProxyPort);
    key = "proxy " + LowerCaseAscii(Request.ProxyServer) + ":" + std::to_string(Request.ProxyPort);
    // The tunnel's end is part of the key, since the proxy's address alone does not tell where the
    // connection leads: "proxy p:3128 tunnel h:443".
    if (t.tls) key += " tunnel " + LowerCaseAscii(t.host) + ":" + std::to_string(t.port);
  }
  // A TLS connection belongs to the settings it was verified with.
  if (t.tls) key += " intercept " + std::to_string(interceptGeneration_);
  // A kept-alive connection serves the next request only when it leads to the same
  // place and holds no unread bytes.
  if (SocketHandle() >= 0) {
    try {
      CheckForGracefulDisconnect(false);
    } catch (const Exception&) {
      Disconnect();
    }
    if (key != connKey_ || InputBufferSize() > 0 || rxPos_ < rx_.size()) Disconnect();
  }
  // A kept connection goes on with its TLS session, so FreeTls must not run for it.
  if (Connected()) return;
  FreeTls();
  rx_.clear();
  rxPos_ = 0;
  // Stays empty until the tunnel and the handshake are done, so a connection that failed half-way
  // cannot match a later request's key.
  connKey_.clear();
  const int connectTimeout = ConnectTimeout();
  // The connect wait is cut to the time the request has left; the caller's setting is put back on
  // both ways out.
  SetConnectTimeout(WaitWithinRequest(connectTimeout));
  try {
    Connect();
  } catch (...) {
    SetConnectTimeout(connectTimeout);
    throw;
  }
  SetConnectTimeout(connectTimeout);
  // The order matters: CONNECT goes to the proxy in plain text while ssl_ is still null, and the
  // handshake then runs with the server through the tunnel.
  if (t.viaProxy && t.tls) OpenTunnel(t);
  if (t.tls) StartTls(t.host);
  connKey_ = key;
}

void TKelCoreHttp::OpenTunnel(const Target& t) {
  tunnelHost_ = t.host;
  tunnelPort_ = t.port;
  tunnelVersion_ = ProtocolVersion == THttpProtocolVersion::pv1_0 ? "1.0" : "1.1";
  const std::string authority = t.host + ":" + std::to_string(t.port);
  std::string head = "CONNECT " + authority + " HTTP/" + tunnelVersion_ + "\r\nHost: " + authority + "\r\n";
  // The proxy's credentials go to the proxy only, never through the tunnel.
  if (!Request.ProxyUsername.empty()) {
    CheckNoLineBreak(Request.ProxyUsername + Request.ProxyPassword, "proxy credentials");
    head += "Proxy-Authorization: Basic " + Base64Encode(Request.ProxyUsername + ":" + Request.ProxyPassword) + "\r\n";
  }
  head += "\r\n";
  SendAll(head.data(), head.size());
  const std::string status = ReadLine();
  const int code = StrToIntDef0(GetField(status, 1, ' '));
  // Skips the proxy's header lines up to the empty one, so that what follows belongs to the
  // tunnel.
  for (int i = 0; i < kMaxHeaderLines && !ReadLine().empty(); ++i) {
  }
  if (status.rfind("HTTP/", 0) != 0 || code / 100 != 2) {
    // A refusal may carry a body that is not read here, so the connection cannot be used again.
    // The error holds the proxy's code, such as 407.
    Disconnect();
    throw EIdProtocolReplyError(code, status);
  }
}

// OpenSSL does not touch the socket: it reads from and writes to two memory BIOs, while this code
// moves the bytes between them and the connection. That way TLS waits share RecvPlain's timeouts,
// aborts and message pumping.
void TKelCoreHttp::StartTls(const std::string& host) {
  FreeTls();
  ssl_ = SSL_new(intercept_->Context());
  if (!ssl_) throw EKelHttpError("TLS set-up failed: " + TlsErrorText());
  tlsIn_ = BIO_new(BIO_s_mem());
  tlsOut_ = BIO_new(BIO_s_mem());
  // Hands both BIOs over to ssl_, so they must not be freed on their own.
  SSL_set_bio(ssl_, tlsIn_, tlsOut_);
  // Without the name to check, any trusted certificate would pass: a failure here
  // ends the request instead.
  const bool named = IsIPv4Address(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1
                                         : SetServerName(ssl_, host) && SSL_set1_host(ssl_, host.c_str()) == 1;
  // An IP address is compared with the addresses in the certificate and sends no server name; a
  // host name is both sent to the server and checked.
  if (!named) throw EKelHttpError("TLS set-up failed: cannot check the host name " + host);
  SSL_set_connect_state(ssl_);
  // ReadLine may have read past the proxy's reply. Those bytes are already TLS data and go to
  // OpenSSL; from here on rx_ holds decrypted text.
  if (rxPos_ < rx_.size()) BIO_write(tlsIn_, rx_.data() + rxPos_, static_cast<int>(rx_.size() - rxPos_));
  rx_.clear();
  rxPos_ = 0;
  for (;;) {
    // SSL_get_error also looks at the error queue, so an old entry would make a plain wish for
    // more data look like a failure.
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    // Sent before the result is judged: the server answers only once it has our message, the last
    // handshake message must still go out on success, and so must an alert on failure.
    FlushTls();
    if (r == 1) return;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!FeedTls()) throw EKelHttpError("TLS handshake failed: the connection was closed");
      continue;
    }
    // When the certificate was the cause, its verify result says more than the general text in the
    // error queue.
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      throw EKelHttpError(std::string("TLS handshake failed: certificate verify failed (") +
                          X509_verify_cert_error_string(verify) + ")");
    }
    throw EKelHttpError("TLS handshake failed: " + TlsErrorText());
  }
}

void TKelCoreHttp::FreeTls() {
  if (ssl_) SSL_free(ssl_);  // frees both memory BIOs
  ssl_ = nullptr;
  tlsIn_ = tlsOut_ = nullptr;
}

void TKelCoreHttp::FlushTls() {
  char buf[16384];
  while (tlsOut_ && BIO_ctrl_pending(tlsOut_) > 0) {
    const int n = BIO_read(tlsOut_, buf, sizeof buf);
    if (n <= 0) break;
    WriteBuffer(buf, n, true);
  }
}

// Moves one read's worth of encrypted bytes to OpenSSL. False means closed or aborted; a timeout
// comes as an exception from RecvPlain.
bool TKelCoreHttp::FeedTls() {
  uint8_t buf[16384];
  const int n = RecvPlain(buf, sizeof buf);
  if (n <= 0) return false;
  BIO_write(tlsIn_, buf, n);
  return true;
}

void TKelCoreHttp::SendAll(const void* data, size_t count) {
  if (!ssl_) {
    WriteBuffer(data, static_cast<int64_t>(count), true);
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  while (count > 0) {
    ERR_clear_error();
    // SSL_write takes an int length, so large data goes in pieces of at most 1 MiB. Flushing after
    // each piece also keeps the memory BIO from holding the whole body.
    const int n = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(count, 1 << 20)));
    FlushTls();
    if (n <= 0) throw EKelHttpError("TLS write failed: " + TlsErrorText());
    p += n;
    count -= static_cast<size_t>(n);
  }
}

// Returns the number of bytes read, or 0 when the connection has ended or the request was aborted;
// running out of time raises an exception. Under TLS these bytes are still encrypted.
int TKelCoreHttp::RecvPlain(uint8_t* dest, int cap) {
  // Bytes the connection has already buffered come first: the socket may stay silent after them,
  // and waiting on it would stall.
  if (InputBufferSize() > 0) {
    const int n = static_cast<int>(std::min<int64_t>(cap, InputBufferSize()));
    std::memcpy(dest, InputBuffer().Data(), static_cast<size_t>(n));
    InputBuffer().Remove(n);
    return n;
  }
  if (SocketHandle() < 0) return 0;
  // A server that is slow to answer is waited for with the caller's messages flowing
  // (a progress window's cancel button works) and an abort ends the wait at once.
  const TSocketHandle fd = SocketHandle();
  // A test without waiting, so that data already there is read without running the message loop.
  if (SockWaitReadable(fd, nullptr, 0) != TSockWait::Ready) {
    const int limit = WaitWithinRequest(ReadTimeout());
    TPumpingWait how;
    how.watch.fd = fd;
    how.quit = TQuitRule::EndWait;
    // Just the main thread pumps messages. Other threads wait on the socket together with
    // abortWake_, which can end the wait early.
    if (MessageLoop::IsMainThread()) {
      const TWaitEnd end =
          WaitPumping([&] { return aborted_.load() || SockWaitReadable(fd, nullptr, 0) == TSockWait::Ready; },
                      limit < 0 ? -1 : limit, how);
      if (end == TWaitEnd::Quit) aborted_ = true;
    } else if (!aborted_) {
      SockWaitReadable(fd, &abortWake_, limit < 0 ? -1 : limit);
    }
  }
  plainBuf_.resize(static_cast<size_t>(cap));
  // After an abort only what already arrived is taken.
  const int n = ReadFromStack(false, aborted_ ? 0 : WaitWithinRequest(ReadTimeout()), &plainBuf_, false);
  // An abort looks like a closed connection to the callers; CopyBody and ReadBody consult aborted_
  // to tell the two apart.
  if (n <= 0 && aborted_) return 0;
  if (n > 0) {
    std::memcpy(dest, plainBuf_.data(), static_cast<size_t>(n));
    return n;
  }
  if (ClosedGracefully() || SocketHandle() < 0) return 0;
  WaitWithinRequest(ReadTimeout());  // raises when the request's limit ended the wait
  throw EQvTCPError("Read Timeout");
}

// Gives decrypted bytes under TLS and the plain ones otherwise. It loops because one read from the
// socket may hold less than a whole TLS record, which yields no data yet.
int TKelCoreHttp::RecvRaw(uint8_t* dest, int cap) {
  if (!ssl_) return RecvPlain(dest, cap);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_read(ssl_, dest, cap);
    if (r > 0) return r;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_WANT_READ) {
      // SSL_read can itself produce data to send, and the server may be waiting for it before it
      // sends more.
      FlushTls();
      if (!FeedTls()) return 0;
      continue;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      FlushTls();
      continue;
    }
    throw EKelHttpError("TLS read failed: " + TlsErrorText());
  }
}

int TKelCoreHttp::RecvSome(uint8_t* dest, int cap) {
  // Reading the head usually brings in the start of the body too; those bytes must come out before
  // newer ones.
  if (rxPos_ < rx_.size()) {
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(cap), rx_.size() - rxPos_));
    std::memcpy(dest, rx_.data() + rxPos_, static_cast<size_t>(n));
    rxPos_ += static_cast<size_t>(n);
    return n;
  }
  return RecvRaw(dest, cap);
}

// Accepts both CRLF and a bare line feed and returns the line without them. What follows the line
// stays in rx_ for the next ReadLine or RecvSome.
std::string TKelCoreHttp::ReadLine() {
  for (;;) {
    const size_t nl = rx_.find('\n', rxPos_);
    if (nl != std::string::npos) {
      std::string line = rx_.substr(rxPos_, nl - rxPos_);
      rxPos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (rx_.size() - rxPos_ > kMaxHeaderLine) throw EKelHttpError("HTTP header line too long");
    // Dropping the consumed part keeps the buffer small over many lines and puts the unfinished
    // line at the front.
    rx_.erase(0, rxPos_);
    rxPos_ = 0;
    uint8_t buf[8192];
    const int n = RecvRaw(buf, sizeof buf);
    // An abort ends up here as well, since RecvRaw returns 0 for it: a head cut off in the middle
    // is an error, unlike a body.
    if (n <= 0) throw EQvConnClosedGracefully();
    rx_.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
}

void TKelCoreHttp::SendRequest(THttpMethod method, const Target& t, const TPostSource& source, bool sendAuthorization) {
  // The body and its length.
  std::string linesBody;
  TStream* streamBody = nullptr;
  int64_t length = 0;
  if (method == THttpMethod::hmPost) {
    if (const auto* lines = std::get_if<const std::vector<std::string>*>(&source); lines && *lines) {
      // A line end follows the last line too, and it counts in the length: "a=1" and "b=2" make 10
      // bytes.
      for (const auto& l : **lines) linesBody += l + "\r\n";
      length = static_cast<int64_t>(linesBody.size());
    } else if (const auto* stream = std::get_if<TStream*>(&source); stream && *stream) {
      streamBody = *stream;
      length = streamBody->GetSize();
    }
  }
  Request.ContentLength = length;

  // Indexed by the value of THttpMethod, so the order must follow that enumeration.
  static const char* const kMethods[] = {"HEAD ", "GET ", "POST "};
  std::string head = kMethods[static_cast<int>(method)] + t.requestTarget + " HTTP/" +
                     (ProtocolVersion == THttpProtocolVersion::pv1_0 ? "1.0" : "1.1") + "\r\n";
  head += "Host: " + t.hostHeader + "\r\n";
  // Empty fields send no header. The values are checked again because a handler, OnRedirect for
  // one, can have changed them since DoRequest looked.
  auto add = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    CheckNoLineBreak(value, "request header");
    head += name + value + "\r\n";
  };
  add("Accept: ", Request.Accept);
  add("Accept-Charset: ", Request.AcceptCharSet);
  add("Accept-Encoding: ", Request.AcceptEncoding);
  add("Accept-Language: ", Request.AcceptLanguage);
  add("From: ", Request.From);
  add("Referer: ", Request.Referer);
  add("User-Agent: ", Request.UserAgent);
  add("Connection: ", Request.Connection);
  add("Content-Version: ", Request.ContentVersion);
  add("Content-Encoding: ", Request.ContentEncoding);
  add("Content-Language: ", Request.ContentLanguage);
  add("Content-Type: ", Request.ContentType);
  if (length > 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  // An end of 0 means open-ended: start 500 gives "bytes=500-", while 0 and 499 give
  // "bytes=0-499".
  if (Request.ContentRangeStart != 0 || Request.ContentRangeEnd != 0) {
    head += "Range: bytes=" + std::to_string(Request.ContentRangeStart) + "-" +
            (Request.ContentRangeEnd != 0 ? std::to_string(Request.ContentRangeEnd) : std::string()) + "\r\n";
  }
  // The server's credentials stay with the host they were given for.
  if (sendAuthorization && !Request.Username.empty()) {
    add("Authorization: ", "Basic " + Base64Encode(Request.Username + ":" + Request.Password));
  }
  // For https these credentials already went out with CONNECT; sending them here would pass them
  // to the server.
  if (t.viaProxy && !t.tls && !Request.ProxyUsername.empty()) {
    add("Proxy-Authorization: ", "Basic " + Base64Encode(Request.ProxyUsername + ":" + Request.ProxyPassword));
  }
  for (const auto& line : Request.ExtraHeaders) {
    CheckNoLineBreak(line, "request header");
    // An empty line would end the head early and turn the headers after it into body.
    if (!line.empty()) head += line + "\r\n";
  }
  head += "\r\n";
  SendAll(head.data(), head.size());

  if (!linesBody.empty()) SendAll(linesBody.data(), linesBody.size());
  if (streamBody && length > 0) {
    // A redirect sends the body again, so each pass starts from the beginning, matching the length
    // taken from the stream's full size.
    streamBody->SetPosition(0);
    std::vector<uint8_t> buf(static_cast<size_t>(SendBufferSize()));
    for (int64_t left = length; left > 0;) {
      const int64_t n = streamBody->Read(buf.data(), std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      // The head has already promised the full length, and the server would wait for the rest. The
      // exception makes DoRequest drop the connection.
      if (n <= 0) throw Exception("Stream read error");
      SendAll(buf.data(), static_cast<size_t>(n));
      left -= n;
    }
  }
}

void TKelCoreHttp::ReadResponseHead(THttpMethod method) {
  for (int interim = 0;; ++interim) {
    // A server that sends interim replies for ever must not hold the request.
    if (interim > MaxInterimReplies) throw EKelHttpError("Too many interim HTTP replies");
    std::string status = ReadLine();
    // Stray empty lines before a status line are skipped.
    for (int i = 0; status.empty() && i < 4; ++i) status = ReadLine();
    const std::string codeText = GetField(status, 1, ' ');
    // The code must be exactly three digits. The minus test is needed because "-20" also has three
    // characters and counts as an integer.
    if (status.rfind("HTTP/", 0) != 0 || codeText.size() != 3 || !IsIntegerStr(codeText) ||
        codeText.find('-') != std::string::npos) {
      throw EKelHttpError("Invalid HTTP status line: " + status.substr(0, 200));
    }
    responseText_ = status;
    responseCode_ = StrToIntDef0(codeText);
    // Characters 5 to 7 of "HTTP/1.0 200 OK" are the version; a 1.0 server's connection is not
    // kept.
    response10_ = status.size() >= 8 && status.compare(5, 3, "1.0") == 0;
    // Cleared for every reply, interim ones included, so that nothing from an earlier head, above
    // all its length or transfer encoding, decides how this body is read.
    Response.Reset();
    Response.Accept.clear();
    Response.UserAgent.clear();
    rawHeaders_.clear();
    transferEncoding_.clear();
    hasContentLength_ = false;
    for (int i = 0;; ++i) {
      if (i >= kMaxHeaderLines) throw EKelHttpError("Too many HTTP header lines");
      const std::string line = ReadLine();
      if (line.empty()) break;
      rawHeaders_.push_back(line);
      ParseHeader(line);
    }
    // Interim replies (100 Continue and the like) are followed by the real one.
    if (responseCode_ / 100 == 1 && responseCode_ != 101) continue;
    (void)method;
    // Reached with the final reply, and with 101, which is not followed by another one.
    return;
  }
}

// Header names match in any case. A known header sets its field, a repeated one overwriting the
// former value; other lines, also those without a colon, are kept whole in ExtraHeaders.
void TKelCoreHttp::ParseHeader(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) {
    Response.ExtraHeaders.push_back(line);
    return;
  }
  const std::string name = LowerCaseAscii(Trim(line.substr(0, colon)));
  const std::string value = Trim(line.substr(colon + 1));
  if (name == "location")
    Response.Location = value;
  else if (name == "server")
    Response.Server = value;
  else if (name == "connection")
    Response.Connection = value;
  else if (name == "content-version")
    Response.ContentVersion = value;
  else if (name == "www-authenticate" || name == "wwwauthenticate")
    Response.WWWAuthenticate = value;
  else if (name == "content-encoding")
    Response.ContentEncoding = value;
  else if (name == "content-language")
    Response.ContentLanguage = value;
  else if (name == "content-type")
    Response.ContentType = value;
  else if (name == "content-length") {
    const bool valid = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    // The conversion gives 0 for a number too large, so 0 counts as a real length only when the
    // text is all zeros: "000" is valid, twenty nines are not.
    const int64_t n = valid ? StrToInt64Def0(value) : 0;
    // Not a number (or beyond 64 bits): as if the header were missing.
    hasContentLength_ = valid && (n > 0 || value.find_first_not_of('0') == std::string::npos);
    Response.ContentLength = hasContentLength_ ? n : 0;
  } else if (name == "content-range") {
    // For "bytes 0-499/1234" the part after the blank is "0-499/1234", which gives start 0 and end
    // 499; the total after the slash is not kept.
    const size_t blank = value.find(' ');
    const std::string range = blank == std::string::npos ? value : value.substr(blank + 1);
    Response.ContentRangeStart = StrToInt64Def0(range.substr(0, range.find('-')));
    const size_t dash = range.find('-');
    Response.ContentRangeEnd =
        dash == std::string::npos ? 0 : StrToInt64Def0(range.substr(dash + 1, range.find('/') - dash - 1));
  } else if (name == "date")
    Response.Date = ParseHttpDate(value);
  else if (name == "last-modified")
    Response.LastModified = ParseHttpDate(value);
  else if (name == "expires")
    Response.Expires = ParseHttpDate(value);
  else if (name == "proxy-authenticate")
    Response.ProxyAuthenticate = value;
  else {
    // Kept in lower case for ReadBody's search for "chunked", and still listed in ExtraHeaders
    // with the original spelling.
    if (name == "transfer-encoding") transferEncoding_ = LowerCaseAscii(value);
    Response.ExtraHeaders.push_back(line);
  }
}

void TKelCoreHttp::ReadBody(THttpMethod method, TStream* response) {
  // These replies never carry a body, whatever their headers say.
  if (method == THttpMethod::hmHead || responseCode_ == 204 || responseCode_ == 304 || responseCode_ / 100 == 1) return;
  // Chunked coding wins over a Content-Length. Without either, the body runs until the server
  // closes.
  const bool chunked = transferEncoding_.find("chunked") != std::string::npos;
  if (!chunked && hasContentLength_ && Response.ContentLength == 0) return;
  if (!response) {
    // Unread body bytes would be taken for the next reply: the connection goes.
    TQvTCPConnection::Disconnect();
    return;
  }
  int64_t total = 0;
  if (chunked) {
    for (;;) {
      Status("Chunk Started");
      const std::string line = ReadLine();
      // A chunk extension is cut off: "1a;name=x" gives "1a", which is 26 bytes.
      const std::string sizeText = Trim(line.substr(0, line.find_first_of(" ;")));
      // Fifteen hex digits stay below 2 to the power of 60, so the conversion cannot fail and
      // adding the size to the total cannot overflow.
      if (sizeText.empty() || sizeText.size() > 15 ||
          sizeText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw EKelHttpError("Invalid chunk size in the HTTP body");
      }
      const int64_t size = static_cast<int64_t>(std::stoull(sizeText, nullptr, 16));
      if (size == 0) {
        // The trailer ends with an empty line.
        for (int i = 0; i < kMaxHeaderLines && !ReadLine().empty(); ++i) {
        }
        break;
      }
      // Judged from the announced size, before the chunk is read or written to the stream.
      if (total + size > MaxBodySize) throw EKelHttpError("HTTP body exceeds the allowed size");
      CopyBody(response, size, false, total);
      // The chunk was cut short, so there is no line end to read; the connection is closed further
      // down.
      if (aborted_) break;
      ReadLine();  // the line end after the chunk's data
    }
  } else if (hasContentLength_) {
    if (Response.ContentLength > MaxBodySize) throw EKelHttpError("HTTP body exceeds the allowed size");
    CopyBody(response, Response.ContentLength, false, total);
  } else {
    CopyBody(response, 0, true, total);
    // With no length given, the close marks the end of the body, so this connection has nothing
    // more to offer.
    TQvTCPConnection::Disconnect();
  }
  // An aborted read leaves the rest of the body on the connection.
  if (aborted_) TQvTCPConnection::Disconnect();
}

void TKelCoreHttp::CopyBody(TStream* sink, int64_t count, bool untilClose, int64_t& total) {
  const int cap = std::max(RecvBufferSize(), 1024);
  chunk_.resize(static_cast<size_t>(cap));
  while (untilClose || count > 0) {
    // Asks for no more than the body or chunk still holds, so the line that follows stays unread
    // for ReadLine.
    const int want = untilClose ? cap : static_cast<int>(std::min<int64_t>(count, cap));
    const int n = RecvSome(chunk_.data(), want);
    if (n <= 0) {
      // An abort during the wait for the next bytes ends the read with what arrived.
      if (untilClose || aborted_) return;
      throw EQvConnClosedGracefully();
    }
    total += n;
    // The total runs across chunks, and this is the check that stops a body without an announced
    // size.
    if (total > MaxBodySize) throw EKelHttpError("HTTP body exceeds the allowed size");
    sink->WriteBuffer(chunk_.data(), n);
    count -= n;
    // Handlers run in here and may abort the request, hence the test right after it.
    PumpAfterChunk();
    if (aborted_) return;
  }
}

// Shortens a wait to what the request has left. With 2000 ms left, a timeout of 30000 gives 2000,
// one of 500 stays 500, and no timeout gives 2000; with nothing left it throws. Without a request
// limit the timeout comes back unchanged.
int TKelCoreHttp::WaitWithinRequest(int timeoutMs) {
  if (requestDeadline_ < 0) return timeoutMs;
  const int64_t left = requestDeadline_ - MonotonicMs();
  if (left <= 0) throw EKelHttpError("HTTP request timed out");
  return timeoutMs == kQvNoTimeout ? static_cast<int>(std::min<int64_t>(left, INT32_MAX))
                                   : static_cast<int>(std::min<int64_t>(left, std::max(timeoutMs, 0)));
}

void TKelCoreHttp::PumpAfterChunk() {
  // The windows stay responsive during a long download; a quit ends it (the quit
  // stays pending for the outer loop).
  if (MessageLoop::IsMainThread() && !ProcessMessagesSafe()) aborted_ = true;
}

void TKelCoreHttp::FinishConnection() {
  if (SocketHandle() < 0) return;
  if (ProtocolVersion == THttpProtocolVersion::pv1_0 || response10_ ||
      UpperCaseAscii(Trim(Response.Connection)) == "CLOSE") {
    Disconnect();
    return;
  }
  // If the server has already closed its side, or the check fails, the handle is not kept for the
  // next request.
  try {
    CheckForGracefulDisconnect(false);
  } catch (const Exception&) {
    Disconnect();
  }
}

}  // namespace vistrel
