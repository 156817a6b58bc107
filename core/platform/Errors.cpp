/*
 * Builds the messages and codes that the error classes carry. System errors keep their errno
 * value, while socket errors are first translated to Windows numbers, and both take their text
 * from ErrnoText.
 */
#include "core/platform/Errors.h"

#include <cerrno>
#include <cstring>

namespace vistrel {

std::string ExceptionMessage(const std::exception_ptr& error) {
  try {
    // Rethrowing is the way to reach the object behind the pointer, which must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text ? std::string(text) : std::string("Unknown error");
}

// With context "poll" the message is "poll: " and the system text; without one, errno 2 gives
// "System Error.  Code: 2." and the text on the next line.
EOSError::EOSError(int errnoCode, const std::string& context)
    : Exception(context.empty() ? "System Error.  Code: " + std::to_string(errnoCode) + ".\n" + ErrnoText(errnoCode)
                                : context + ": " + ErrnoText(errnoCode)),
      code_(errnoCode) {}

void EOSError::RaiseLast(const std::string& context) { throw EOSError(errno, context); }

int WinSockErrorFromErrno(int e) {
  switch (e) {
    case EINTR:
      return WSAEINTR;
    case ECONNABORTED:
    case EPIPE:
      return WSAECONNABORTED;
    case ECONNRESET:
      return WSAECONNRESET;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
    // A blocking socket with a receive or send time-out reports its expiry as EAGAIN.
    case EAGAIN:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ENOTCONN:
      return WSAENOTCONN;
    case EHOSTUNREACH:
    case ENETUNREACH:
      return WSAEHOSTUNREACH;
    case EINPROGRESS:
      return WSAEWOULDBLOCK;
    default:
      return 10000 + e;
  }
}

ESocketError::ESocketError(int winSockCode, const std::string& text)
    : Exception("Socket Error # " + std::to_string(winSockCode) + (text.empty() ? std::string() : "\n" + text)),
      code_(winSockCode) {}

void ESocketError::RaiseFromErrno(int errnoCode) {
  throw ESocketError(WinSockErrorFromErrno(errnoCode), ErrnoText(errnoCode));
}

}  // namespace vistrel
