#pragma once
// The HTTP/1.x client of the maker's web services and downloads (relay name query,
// event reports, banners, camera presets, update listings): one request at a time on
// a kept-alive connection of the own TCP client, through an HTTP proxy when one is
// set, with TLS (OpenSSL; certificate and host name verified, SNI) for https URLs.
// While it reads a body on the main thread it keeps the messages flowing and gives
// up when the program is quitting.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/net/QvTCPClient.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Stream.h"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace vistrel {

// Request and response header fields. Reset values: Accept "text/html, */*", UserAgent
// "Mozilla/3.0 (compatible; Indy Library)", everything else empty or 0.
class TIdHttpInfo {
 public:
  void Reset() { *this = TIdHttpInfo(); }
  void Assign(const TIdHttpInfo& other) { *this = other; }

  std::string Accept = "text/html, */*";
  std::string AcceptCharSet;
  std::string AcceptEncoding;
  std::string AcceptLanguage;
  std::string Connection;
  std::string ContentEncoding;
  std::string ContentLanguage;
  int64_t ContentLength = 0;
  int64_t ContentRangeEnd = 0;
  int64_t ContentRangeStart = 0;
  std::string ContentType;
  std::string ContentVersion;
  TDateTime Date = 0;  // local date-times, converted from the GMT header dates
  TDateTime Expires = 0;
  TDateTime LastModified = 0;
  std::vector<std::string> ExtraHeaders;  // "Name: value" lines
  std::string From;
  std::string Location;
  std::string Password;
  std::string ProxyAuthenticate;
  std::string ProxyPassword;
  uint16_t ProxyPort = 0;
  std::string ProxyServer;
  std::string ProxyUsername;
  std::string Referer;
  std::string Server;
  std::string UserAgent = "Mozilla/3.0 (compatible; Indy Library)";
  std::string Username;
  std::string WWWAuthenticate;
};

// A response code that is neither 2xx nor a followed redirection. The message is the
// status line.
class EIdProtocolReplyError : public Exception {
 public:
  EIdProtocolReplyError(int code, const std::string& statusLine) : Exception(statusLine), code_(code) {}
  int ReplyErrorCode() const { return code_; }

 private:
  int code_;
};

// Other failures of a request: "Intercept value is not valid", a refused request
// field, a malformed response, a body over the size cap, TLS errors.
class EKelHttpError : public Exception {
 public:
  using Exception::Exception;
};

// The TLS settings of https requests. Peers are always verified: against the
// system's trust store and, when given, the certificates of an extra CA file.
class TKelSSLIntercept {
 public:
  explicit TKelSSLIntercept(const std::string& extraCAFile = {});
  ~TKelSSLIntercept();
  TKelSSLIntercept(const TKelSSLIntercept&) = delete;
  TKelSSLIntercept& operator=(const TKelSSLIntercept&) = delete;
  ssl_ctx_st* Context() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_ = nullptr;
};

enum class THttpMethod { hmHead = 0, hmGet = 1, hmPost = 2 };
enum class THttpProtocolVersion { pv1_0, pv1_1 };

// A POST body: none, the lines of a string list (each sent with CR LF), or a stream
// (sent whole, from its start).
using TPostSource = std::variant<std::monostate, const std::vector<std::string>*, TStream*>;

constexpr int kHttpDefaultTimeout = 20000;
constexpr int kHttpDefaultRequestTimeout = 5 * 60 * 1000;
constexpr int kHttpDefaultMaxInterimReplies = 10;
constexpr int64_t kHttpDefaultMaxBodySize = 256LL * 1024 * 1024;

class TKelCoreHttp : public TQvTCPClient {
 public:
  using RedirectEvent =
      std::function<void(TKelCoreHttp& sender, std::string& location, int redirectCount, bool& handled)>;
  using HttpStatusEvent = std::function<void(const std::string& text)>;

  TKelCoreHttp();
  ~TKelCoreHttp() override;

  // ---- Settings -------------------------------------------------------------------
  bool HandleRedirects = false;
  THttpProtocolVersion ProtocolVersion = THttpProtocolVersion::pv1_1;
  int RedirectMaximum = 15;
  TIdHttpInfo Request;
  // May change the location and the answer of a redirection.
  RedirectEvent OnRedirect;
  // Status texts ("Resolving hostname x.", "Connecting to x.", "Connected.",
  // "Disconnecting.", "Disconnected.", "Chunk Started").
  HttpStatusEvent OnStatus;
  // Needed for https URLs; without it they raise "Intercept value is not valid".
  void SetIntercept(std::shared_ptr<TKelSSLIntercept> intercept) {
    intercept_ = std::move(intercept);
    ++interceptGeneration_;  // a TLS connection made with other settings is not reused
  }
  const std::shared_ptr<TKelSSLIntercept>& Intercept() const { return intercept_; }
  // The connect time-out is the client's ConnectTimeout; the read time-out (each wait
  // for more bytes) its ReadTimeout. Both are 20000 ms here.
  // Larger bodies raise "HTTP body exceeds the allowed size" and close the connection.
  int64_t MaxBodySize = kHttpDefaultMaxBodySize;
  // Limit of a whole request, redirections included (ms; 0 or less: none). The
  // read time-out alone lets a server that trickles a byte now and then hold a
  // request for ever. Past it: "HTTP request timed out" and the connection closes.
  int RequestTimeout = kHttpDefaultRequestTimeout;
  // Interim replies (100 Continue and the like) allowed before the final one; more
  // raise "Too many interim HTTP replies".
  int MaxInterimReplies = kHttpDefaultMaxInterimReplies;

  // ---- Requests -------------------------------------------------------------------
  // The body is appended to the stream.
  void Get(const std::string& url, TStream& response);
  // The body's bytes as they came (no character set conversion).
  std::string GetText(const std::string& url);
  void Head(const std::string& url);
  void Post(const std::string& url, const std::vector<std::string>& lines, TStream& response);
  void Post(const std::string& url, TStream& source, TStream& response);
  // response may be null: the body is then not read (and the connection not kept).
  virtual void DoRequest(THttpMethod method, const std::string& url, TStream* response, const TPostSource& source);
  // From any thread: a running body read stops after its current chunk and the
  // request returns what arrived without an error; a wait for the server's answer
  // ends at once.
  void Abort() {
    aborted_ = true;
    abortWake_.Signal();
    MessageLoop::WakeWaiters();
  }
  bool Aborted() const { return aborted_.load(); }

  // ---- Results --------------------------------------------------------------------
  TIdHttpInfo Response;
  int ResponseCode() const { return responseCode_; }
  const std::string& ResponseText() const { return responseText_; }  // the status line
  const std::vector<std::string>& RawHeaders() const { return rawHeaders_; }
  int RedirectCount() const { return redirectCount_; }
  const std::string& URLHost() const { return urlHost_; }
  const std::string& URLProtocol() const { return urlProtocol_; }
  // The target of the proxy tunnel of the last https request through a proxy.
  const std::string& TunnelHost() const { return tunnelHost_; }
  uint16_t TunnelPort() const { return tunnelPort_; }
  const std::string& TunnelVersion() const { return tunnelVersion_; }

 protected:
  // Starts with HandleRedirects as the answer and lets OnRedirect change it.
  virtual bool DoOnRedirect(std::string& location, int redirectCount);

 private:
  struct Target;
  void Prepare(const Target& t);
  void OpenTunnel(const Target& t);
  void StartTls(const std::string& host);
  void FreeTls();
  int RecvPlain(uint8_t* dest, int cap);
  void SendAll(const void* data, size_t count);
  void SendRequest(THttpMethod method, const Target& t, const TPostSource& source, bool sendAuthorization);
  void ReadResponseHead(THttpMethod method);
  void ParseHeader(const std::string& line);
  void ReadBody(THttpMethod method, TStream* response);
  void CopyBody(TStream* sink, int64_t count, bool untilClose, int64_t& total);
  // Up to cap bytes of the reply: buffered bytes first. 0 at the end of the connection;
  // "Read Timeout" when nothing came within the read time-out.
  int RecvSome(uint8_t* dest, int cap);
  int RecvRaw(uint8_t* dest, int cap);
  bool FeedTls();
  void FlushTls();
  std::string ReadLine();
  void Status(const std::string& text);
  // The wait allowed for the next socket read (or connect): the time-out given,
  // cut to what is left of the request's limit; raises once that limit has passed.
  int WaitWithinRequest(int timeoutMs);
  void PumpAfterChunk();
  void FinishConnection();

  std::shared_ptr<TKelSSLIntercept> intercept_;
  uint64_t interceptGeneration_ = 0;
  ssl_st* ssl_ = nullptr;
  bio_st* tlsIn_ = nullptr;   // owned by ssl_
  bio_st* tlsOut_ = nullptr;  // owned by ssl_
  std::string connKey_;       // what the open connection is for: plain/TLS, host, port, tunnel
  std::string rx_;            // reply bytes received and not yet consumed
  size_t rxPos_ = 0;
  std::vector<uint8_t> chunk_;
  std::vector<uint8_t> plainBuf_;
  std::atomic<bool> aborted_{false};
  TSocketWake abortWake_;         // ends a wait for the server off the main thread
  int64_t requestDeadline_ = -1;  // monotonic ms; -1: none
  int responseCode_ = 0;
  std::string responseText_;
  bool response10_ = false;
  std::string transferEncoding_;
  bool hasContentLength_ = false;
  std::vector<std::string> rawHeaders_;
  int redirectCount_ = 0;
  std::string urlHost_;
  std::string urlProtocol_ = "http";
  std::string tunnelHost_;
  uint16_t tunnelPort_ = 0;
  std::string tunnelVersion_;
};

}  // namespace vistrel
