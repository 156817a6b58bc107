#pragma once
// The socket calls of the network layer: IPv4 TCP sockets, their waits, and the
// event that wakes a wait from another thread. Everything above this file speaks
// sockets through it only.
//
// Rules kept here, once: every socket is close-on-exec, sends never raise SIGPIPE
// (MSG_NOSIGNAL), a call interrupted by a signal is repeated (with the time left
// recomputed for waits), and failures raise ESocketError with the Windows socket
// error number that the protocol logic tests (see Errors.h). Addresses are IPv4 in
// network byte order, ports in host order.
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/ByteSlice.h"

namespace vistrel {

using TSocketHandle = int;
constexpr TSocketHandle kInvalidSocket = -1;

// ---- Addresses ---------------------------------------------------------------------
// A dotted IPv4 address; false for anything else (host names included).
bool ParseIPv4(const std::string& text, uint32_t& addressNetworkOrder);
std::string FormatIPv4(uint32_t addressNetworkOrder);
// The address of a host name or dotted address; an unknown host raises socket
// error 11001 with the resolver's text.
uint32_t ResolveIPv4(const std::string& host);
uint32_t IPv4Any();
uint32_t IPv4Loopback();

// ---- Sockets -------------------------------------------------------------------------
// A new TCP socket, optionally non-blocking.
TSocketHandle SockOpenTcp(bool nonBlocking = false);
void SockClose(TSocketHandle s);
// Both directions; wakes a read or write that another thread is blocked in.
void SockShutdown(TSocketHandle s);
void SockSetReuseAddress(TSocketHandle s);
void SockSetNoDelay(TSocketHandle s, bool on);
// TCP keep-alive: after idleSeconds without traffic a probe every intervalSeconds;
// after that many probes unanswered the socket fails (a blocked read ends).
void SockSetKeepAlive(TSocketHandle s, int idleSeconds, int intervalSeconds, int probes);
// A blocking send that moves no byte for ms (0: no limit) fails with ETIMEDOUT, so a
// peer that never reads cannot hold its sender for ever.
void SockSetSendTimeout(TSocketHandle s, int ms);
void SockBind(TSocketHandle s, uint32_t address, uint16_t port);
void SockListen(TSocketHandle s, int backlog);
// The port the socket is bound to (0 when it cannot be asked).
uint16_t SockLocalPort(TSocketHandle s);
// The peer's address as text (IPv4 or IPv6) and port; false when not connected.
bool SockPeerAddress(TSocketHandle s, std::string& ip, uint16_t& port);
// Connects a non-blocking socket within timeoutMs (negative: no limit) and makes it
// blocking again. Time-out raises 10060, a refusal 10061.
void SockConnect(TSocketHandle s, uint32_t address, uint16_t port, int timeoutMs);

enum class TAcceptStatus {
  Accepted,
  NothingPending,  // the peer went away first, or nothing waits (non-blocking)
  NoDescriptors,   // the process or the system has no descriptor (or memory) left
  Failed,
};
struct TAcceptResult {
  TAcceptStatus Status = TAcceptStatus::Failed;
  TSocketHandle Handle = kInvalidSocket;  // Accepted: blocking, close-on-exec
  int Error = 0;                          // the errno value otherwise
};
TAcceptResult SockAccept(TSocketHandle listener);
// Fault injection for tests: while on, every SockAccept fails with EMFILE as a
// process without free descriptors does, leaving the peer in the backlog. (Taking
// the real descriptors away would also take them from the sanitizers' checks.)
void SetAcceptShortageForTests(bool on);

// Bytes received (0: the peer closed), or -1 with the errno value in error
// (WinSockErrorFromErrno gives its number, ESocketError::RaiseFromErrno raises it).
int64_t SockRecv(TSocketHandle s, void* buffer, int64_t capacity, int& error);
// Bytes sent (at least 1), or -1 with the errno value in error.
int64_t SockSend(TSocketHandle s, const void* bytes, int64_t count, int& error);
// The slices one after another in one call (sendmsg): bytes sent (at least 1, maybe
// fewer than all), or -1 with the errno value in error.
int64_t SockSendv(TSocketHandle s, const TByteSlice* slices, int count, int& error);

// ---- Waking a wait ---------------------------------------------------------------------
// An event that a wait can watch besides its sockets. Signal and Reset from any
// thread. A descriptor that cannot be created raises: a wait that could not be
// woken would make its connection impossible to abort.
class TSocketWake {
 public:
  TSocketWake();
  ~TSocketWake();
  TSocketWake(const TSocketWake&) = delete;
  TSocketWake& operator=(const TSocketWake&) = delete;
  void Signal();
  void Reset();
  // What the waits below watch.
  int WaitHandle() const { return fd_; }

 private:
  int fd_;
};

// ---- Waits -----------------------------------------------------------------------------
enum class TSockWait { Ready, Woken, TimedOut };
// Waits until s is readable (data, close or error) or wake is signalled (wake may
// be null). timeoutMs negative: no limit. A readable socket wins over the wake.
// A failing wait raises its socket error.
TSockWait SockWaitReadable(TSocketHandle s, const TSocketWake* wake, int timeoutMs);
// The same for several sockets; ready receives those that are readable.
TSockWait SockWaitAnyReadable(const std::vector<TSocketHandle>& sockets, const TSocketWake* wake, int timeoutMs,
                              std::vector<TSocketHandle>& ready);

// ---- Byte order of the wire ------------------------------------------------------------
static_assert(std::endian::native == std::endian::little, "the swaps below assume a little-endian machine");
constexpr uint32_t NetToHost32(uint32_t v) {
  return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
}
constexpr uint16_t NetToHost16(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
constexpr uint32_t HostToNet32(uint32_t v) { return NetToHost32(v); }
constexpr uint16_t HostToNet16(uint16_t v) { return NetToHost16(v); }

}  // namespace vistrel
