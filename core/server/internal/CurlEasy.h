#pragma once
// The libcurl session that the mail sender and the FTP module share: one easy
// handle with its error buffer, the server's reply lines as they arrive, and the
// translation of libcurl's results into the system's errors.
#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vistrel {

// What libcurl shows of a session: lines sent and received (whole protocol lines,
// without their line break) and its own informational text.
enum class TCurlTrace { Sent, Received, Info };
using TCurlTraceCallback = std::function<void(TCurlTrace kind, const std::string& line)>;

class TCurlEasy {
 public:
  TCurlEasy();
  ~TCurlEasy();
  TCurlEasy(const TCurlEasy&) = delete;
  TCurlEasy& operator=(const TCurlEasy&) = delete;

  CURL* Handle() const { return curl_; }
  // Every option of a new handle again (the open connection, if any, is kept).
  void Reset();
  // Every line traced goes here (set before Perform; an empty callback traces nothing).
  void SetTrace(TCurlTraceCallback trace) { trace_ = std::move(trace); }
  // Runs the transfer; the result code is returned, the error text kept for Raise.
  CURLcode Perform();
  // The last reply line of the server ("" when none came).
  const std::string& LastReply() const { return lastReply_; }
  // Reply lines since the last Perform began.
  const std::string& Replies() const { return replies_; }
  // libcurl's own detail of the last failure.
  std::string ErrorText(CURLcode code) const;
  // Raises the system's error for a failed Perform: a refused or unreachable peer as
  // a socket error with its Windows number, a time-out as socket error 10060, a
  // refusal of the server as its reply text (without the code), anything else as
  // libcurl's text.
  [[noreturn]] void Raise(CURLcode code) const;

  // Sets an option and raises "libcurl option <n> failed" when libcurl refuses it.
  template <class T>
  void Set(CURLoption option, T value) {
    Check(option, curl_easy_setopt(curl_, option, value));
  }

 private:
  void Install();
  void Check(CURLoption option, CURLcode code) const;
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);
  void TraceText(TCurlTrace kind, const char* data, size_t size);

  CURL* curl_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  std::string lastReply_;
  std::string replies_;
  std::string partialSent_;
  std::string partialInfo_;
  TCurlTraceCallback trace_;
};

// A SOCKS version of the settings (1 SOCKS 4, 2 SOCKS 4A, 3 SOCKS 5) as libcurl's
// proxy type; false for 0 (no proxy) and unknown versions.
bool CurlSocksType(int version, long& type);

// The text of a reply line without its code and the blank or dash after it.
std::string ReplyText(const std::string& line);

}  // namespace vistrel
