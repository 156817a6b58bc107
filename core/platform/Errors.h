#pragma once
// Errors of the whole system: every error is an exception that carries its exact
// English message. Thread bodies, message and timer handlers and callback entries
// catch them and log "<operation>: <message>"; none crosses a thread boundary.
#include <exception>
#include <stdexcept>
#include <string>

namespace vistrel {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// The message of a caught exception (its what()), or "unknown error" for one that
// is not a std::exception: what the catch (...) of a handler or thread body logs.
std::string ExceptionMessage(const std::exception_ptr& error);

// The text of an errno value (strerror's, but safe on any thread).
std::string ErrnoText(int code);

// An operating-system error with the text of strerror (the class library's
// standard operating-system error).
class EOSError : public Exception {
 public:
  EOSError(int errnoCode, const std::string& context = {});
  int Code() const { return code_; }
  // From the current errno.
  [[noreturn]] static void RaiseLast(const std::string& context = {});

 private:
  int code_;
};

// Windows socket error numbers that the protocol logic tests.
enum WinSockError : int {
  WSAEINTR = 10004,
  WSAEWOULDBLOCK = 10035,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAEHOSTUNREACH = 10065,
  WSAHOST_NOT_FOUND = 11001,
};

// Maps an errno value of a socket call to the Windows socket error number
// (ECONNABORTED/EPIPE -> 10053, ECONNRESET -> 10054, ESHUTDOWN -> 10058,
// ETIMEDOUT/EAGAIN -> 10060, ECONNREFUSED -> 10061, ...). Unknown values map to
// 10000 + errno so that they never collide with the numbers above.
int WinSockErrorFromErrno(int errnoCode);

// A socket error. The message is "Socket Error # <n>" followed by a line break
// and the system text, as the network library formats it.
class ESocketError : public Exception {
 public:
  explicit ESocketError(int winSockCode, const std::string& text = {});
  int ErrorCode() const { return code_; }
  [[noreturn]] static void RaiseFromErrno(int errnoCode);

 private:
  int code_;
};

}  // namespace vistrel
