#include "core/server/internal/CurlEasy.h"

#include <cerrno>
#include <mutex>

#include "core/platform/Errors.h"

namespace vistrel {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Once per process, before the first handle: libcurl's global set-up is not safe
    // to run on several threads at once.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Exception("libcurl cannot be initialised");
  });
}

bool IsReplyCode(const std::string& line) {
  return line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' && line[2] >= '0' &&
         line[2] <= '9';
}

std::string StripLineBreak(const char* data, size_t size) {
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

TCurlEasy::TCurlEasy() {
  GlobalInit();
  curl_ = curl_easy_init();
  if (!curl_) throw Exception("libcurl cannot be initialised");
  Install();
}

TCurlEasy::~TCurlEasy() {
  // Closes the cached connection politely (QUIT) when one is open.
  if (curl_) curl_easy_cleanup(curl_);
}

void TCurlEasy::Reset() {
  curl_easy_reset(curl_);
  Install();
}

void TCurlEasy::Install() {
  Set(CURLOPT_ERRORBUFFER, error_);
  Set(CURLOPT_NOSIGNAL, 1L);
  Set(CURLOPT_HEADERFUNCTION, &TCurlEasy::OnHeader);
  Set(CURLOPT_HEADERDATA, this);
  // The trace goes to our callback only; libcurl writes nothing to stderr.
  Set(CURLOPT_DEBUGFUNCTION, &TCurlEasy::OnDebug);
  Set(CURLOPT_DEBUGDATA, this);
  Set(CURLOPT_VERBOSE, 1L);
}

void TCurlEasy::Check(CURLoption option, CURLcode code) const {
  if (code != CURLE_OK) throw Exception("libcurl option " + std::to_string(static_cast<int>(option)) + " failed");
}

CURLcode TCurlEasy::Perform() {
  error_[0] = 0;
  replies_.clear();
  lastReply_.clear();
  partialSent_.clear();
  partialInfo_.clear();
  return curl_easy_perform(curl_);
}

size_t TCurlEasy::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* me = static_cast<TCurlEasy*>(self);
  const std::string line = StripLineBreak(data, size * count);
  if (IsReplyCode(line)) me->lastReply_ = line;
  me->replies_ += line + "\n";
  return size * count;
}

int TCurlEasy::OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
  auto* me = static_cast<TCurlEasy*>(self);
  if (!me->trace_) return 0;
  switch (type) {
    case CURLINFO_HEADER_OUT:
      me->TraceText(TCurlTrace::Sent, data, size);
      break;
    case CURLINFO_HEADER_IN:
      me->TraceText(TCurlTrace::Received, data, size);
      break;
    case CURLINFO_TEXT:
      me->TraceText(TCurlTrace::Info, data, size);
      break;
    default:
      break;  // message and file bytes are never traced
  }
  return 0;
}

void TCurlEasy::TraceText(TCurlTrace kind, const char* data, size_t size) {
  // libcurl hands over whole lines for replies, but commands and its own text may
  // come in pieces or several lines at once: cut them into lines here.
  std::string scratch;
  std::string& pending = kind == TCurlTrace::Sent ? partialSent_ : kind == TCurlTrace::Info ? partialInfo_ : scratch;
  pending.append(data, size);
  size_t start = 0;
  for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = pending.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    trace_(kind, line);
  }
  pending.erase(0, start);
  if (kind == TCurlTrace::Received && !pending.empty()) trace_(kind, pending);
}

std::string TCurlEasy::ErrorText(CURLcode code) const {
  if (error_[0]) return StripLineBreak(error_, std::char_traits<char>::length(error_));
  return curl_easy_strerror(code);
}

void TCurlEasy::Raise(CURLcode code) const {
  long osErrno = 0;
  curl_easy_getinfo(curl_, CURLINFO_OS_ERRNO, &osErrno);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      throw ESocketError(WSAETIMEDOUT);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw ESocketError(WSAHOST_NOT_FOUND);
    case CURLE_COULDNT_CONNECT:
      if (osErrno != 0) throw ESocketError(WinSockErrorFromErrno(static_cast<int>(osErrno)));
      break;
    default:
      break;
  }
  // A refusal of the server says best what went wrong: its own words.
  if (IsReplyCode(lastReply_) && lastReply_[0] >= '4') throw Exception(ReplyText(lastReply_));
  if ((code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) && osErrno != 0)
    throw ESocketError(WinSockErrorFromErrno(static_cast<int>(osErrno)));
  throw Exception(ErrorText(code));
}

bool CurlSocksType(int version, long& type) {
  switch (version) {
    case 1:
      type = CURLPROXY_SOCKS4;
      return true;
    case 2:
      type = CURLPROXY_SOCKS4A;
      return true;
    // The proxy resolves the host name, as SOCKS 4A does.
    case 3:
      type = CURLPROXY_SOCKS5_HOSTNAME;
      return true;
    default:
      return false;
  }
}

std::string ReplyText(const std::string& line) {
  if (!IsReplyCode(line)) return line;
  size_t pos = 3;
  if (pos < line.size() && (line[pos] == ' ' || line[pos] == '-')) ++pos;
  return line.substr(pos);
}

}  // namespace vistrel
