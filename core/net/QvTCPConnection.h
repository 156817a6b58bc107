#pragma once
// The blocking TCP connection on which the own TCP client and the connections of
// the own TCP server are built: an input buffer filled from the socket, line and
// exact-count reads, writes of texts, buffers and streams, and the time-limited,
// abortable read into a stream that camera drivers and services rely on.
//
// Time-outs are milliseconds; kQvNoTimeout (-2) means no limit.
//
// One thread uses a connection at a time, except AbortReceive and Disconnect,
// which another thread may call while a read runs: Disconnect shuts the socket
// down, which wakes the blocked read, and the descriptor itself is closed only
// after the reader has left the socket call.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/ByteSlice.h"
#include "core/platform/Errors.h"
#include "core/platform/Socket.h"
#include "core/platform/Stream.h"

namespace vistrel {

constexpr int kQvNoTimeout = -2;
constexpr int kQvDefaultBufferSize = 32768;
constexpr int64_t kQvDefaultMaxReceiveSize = 64LL * 1024 * 1024;
constexpr int kQvDefaultMaxLineLength = 64 * 1024;

// "Connection Closed Gracefully.": a read that must have data met the peer's close.
class EQvConnClosedGracefully : public Exception {
 public:
  EQvConnClosedGracefully() : Exception("Connection Closed Gracefully.") {}
};

// An operation that needs an open socket found none ("Disconnected.").
class EQvClosedSocket : public Exception {
 public:
  EQvClosedSocket() : Exception("Disconnected.") {}
};

// Other errors of the connection with their own texts ("Not enough data in buffer.",
// "No data to read.", "Max line length exceeded.", "Read Timeout", ...).
class EQvTCPError : public Exception {
 public:
  using Exception::Exception;
};

// A read passed one of the connection's size caps; the connection was closed.
class EQvReadLimitExceeded : public EQvTCPError {
 public:
  using EQvTCPError::EQvTCPError;
};

// The IPv4 address of a host name or dotted address, in network byte order;
// an unknown host raises socket error 11001.
uint32_t ResolveHostIPv4(const std::string& host);
bool IsIPv4Address(const std::string& host);
std::string IPv4ToText(uint32_t addressNetworkOrder);

enum class TQvStatus { Resolving, Connecting, Connected, Disconnecting, Disconnected };
// The status text of the component base class: "Resolving hostname <host>.",
// "Connecting to <address>.", "Connected.", "Disconnecting.", "Disconnected.".
std::string QvStatusText(TQvStatus status, const std::string& text);

// The bytes received and not yet consumed (a FIFO that keeps its memory).
class TQvBuffer {
 public:
  int64_t Size() const { return static_cast<int64_t>(data_.size() - head_); }
  const uint8_t* Data() const { return data_.data() + head_; }
  void Append(const void* bytes, int64_t count);
  // Space for count more bytes at the end; Commit(n) keeps n of them.
  uint8_t* Reserve(int64_t count);
  void Commit(int64_t reserved, int64_t used);
  // Drops count bytes from the front (count <= Size()).
  void Remove(int64_t count);
  void Clear() {
    data_.clear();
    head_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t head_ = 0;
};

class TQvTCPConnection {
 public:
  using StatusEvent = std::function<void(TQvStatus status, const std::string& text)>;
  using NotifyEvent = std::function<void()>;

  // Raises when the wake-up of an abort cannot be created (no descriptors left).
  TQvTCPConnection();
  virtual ~TQvTCPConnection();
  TQvTCPConnection(const TQvTCPConnection&) = delete;
  TQvTCPConnection& operator=(const TQvTCPConnection&) = delete;

  // ---- State --------------------------------------------------------------------
  // Checks for a disconnect first (without raising) and tells whether a socket is open.
  virtual bool Connected();
  // Closes the socket if one is open (statuses disconnecting and disconnected, then
  // OnDisconnected). Safe from another thread: a blocked read wakes and ends.
  virtual void Disconnect();
  virtual void DisconnectSocket();
  // Socket reset, input buffer emptied, closed-gracefully flag cleared.
  virtual void ResetConnection();
  // When the peer closed (or no socket is open): closes the socket, and raises
  // "Connection Closed Gracefully." when asked and no data waits (or ignoreBuffer).
  virtual void CheckForDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false);
  // Looks at the socket without waiting; true when the peer has closed it.
  virtual bool CheckForGracefulDisconnect(bool raiseIfDisconnected = true);
  bool ClosedGracefully() const { return closedGracefully_.load(); }
  // Set when a socket call failed with a socket error; cleared by ResetConnection.
  bool SocketFailed() const { return socketFailed_.load(); }
  std::string PeerIP() const;
  uint16_t PeerPort() const;
  // The socket, or kInvalidSocket (for waits of owners; never close it).
  TSocketHandle SocketHandle() const;
  // A send that moves no byte for ms fails (time-out); safe from another thread while
  // the socket may be closed: the call holds the descriptor, so its number cannot be
  // reused under it.
  void SetSendTimeout(int ms);

  // ---- Reading ------------------------------------------------------------------
  // Waits up to timeoutMs for the socket to become readable and receives once into
  // buffer (the receive buffer when null, capacity = its size); appends to the input
  // buffer when asked. Returns the bytes read, 0 on time-out or without a socket.
  virtual int ReadFromStack(bool raiseOnDisconnect = true, int timeoutMs = kQvNoTimeout,
                            std::vector<uint8_t>* buffer = nullptr, bool intoInputBuffer = true);
  int64_t InputBufferSize() const { return input_.Size(); }
  TQvBuffer& InputBuffer() { return input_; }
  // Reads until count bytes are buffered, then moves them out; nothing for count <= 0.
  // Waits at most ReadTimeout per socket read; on time-out raises "Read Timeout".
  void ReadBuffer(void* dest, int64_t count);
  std::string ReadString(int64_t count);
  // A line up to the terminator (line feed when empty; a trailing carriage return is
  // then removed too). On time-out: "" and ReadLnTimedOut() true. A line longer
  // than MaxLineLength raises "Max line length exceeded." and closes the connection.
  virtual std::string ReadLn(const std::string& terminator = "", int timeoutMs = kQvNoTimeout);
  bool ReadLnTimedOut() const { return readLnTimedOut_; }
  int32_t ReadInteger(bool convert = true);
  int16_t ReadSmallInt(bool convert = true);
  uint8_t ReadByte();
  // Everything until the peer closes (capped by MaxReceiveSize).
  virtual std::string AllData();
  // Reads count bytes (count -1: a 32-bit count in network order first), or
  // everything until the peer closes, into stream at its position. Ends without an
  // error on the time-out (checked between socket reads), on AbortReceive, and when
  // reading until closed, on the close. More than MaxReceiveSize bytes raise
  // EQvReadLimitExceeded and close the connection.
  void ReceiveToStream(TStream& stream, int64_t count = -1, int timeoutMs = kQvNoTimeout, bool untilClosed = false);
  // From any thread: a running ReceiveToStream stops after its current socket read.
  void AbortReceive();
  // Moves count buffered bytes out / drops them; more than buffered raises
  // "Not enough data in buffer.".
  virtual std::string ExtractXBytesFromBuffer(int64_t count);
  virtual void RemoveXBytesFromBuffer(int64_t count);

  // ---- Writing ------------------------------------------------------------------
  virtual void Write(const std::string& text);
  virtual void WriteLn(const std::string& text = "");
  // Sends all bytes (into the write buffer when one is open, unless writeNow).
  void WriteBuffer(const void* bytes, int64_t count, bool writeNow = false);
  // The slices one after another, sent now (after what the write buffer holds) with
  // gathered writes: joined bytes are never copied into one block first.
  void WriteSlices(const TByteSlice* slices, int count);
  void WriteInteger(int32_t value, bool convert = true);
  void WriteSmallInt(int16_t value, bool convert = true);
  // Sends the stream from its start (all) or its position, in SendBufferSize chunks,
  // optionally preceded by the byte count as a 32-bit integer in network order.
  virtual void WriteStream(TStream& stream, bool all = true, bool writeByteCount = false, int64_t size = 0);
  // Returns the number of bytes sent.
  virtual int64_t WriteFile(const std::string& fileName);
  // Write buffering: writes collect until flushed (or threshold bytes, when > 0).
  void OpenWriteBuffer(int64_t threshold = -1);
  void CloseWriteBuffer();
  void FlushWriteBuffer(int64_t byteCount = -1);
  void CancelWriteBuffer();

  // ---- Settings and events ------------------------------------------------------
  int RecvBufferSize() const { return recvBufferSize_; }
  void SetRecvBufferSize(int size);
  int SendBufferSize() const { return sendBufferSize_; }
  void SetSendBufferSize(int size) { sendBufferSize_ = size > 0 ? size : kQvDefaultBufferSize; }
  // Limit of the socket reads of ReadBuffer, ReadString, ReadInteger (default no limit).
  int ReadTimeout() const { return readTimeout_; }
  void SetReadTimeout(int ms) { readTimeout_ = ms; }
  int64_t MaxReceiveSize() const { return maxReceiveSize_; }
  void SetMaxReceiveSize(int64_t bytes) { maxReceiveSize_ = bytes; }
  int MaxLineLength() const { return maxLineLength_; }
  void SetMaxLineLength(int bytes) { maxLineLength_ = bytes; }
  // Clears the high bit of every received byte (no part of the system switches it on).
  bool ASCIIFilter() const { return asciiFilter_; }
  void SetASCIIFilter(bool on) { asciiFilter_ = on; }
  void SetOnStatus(StatusEvent e) { onStatus_ = std::move(e); }
  void SetOnDisconnected(NotifyEvent e) { onDisconnected_ = std::move(e); }
  // A free slot for the owner (services keep their per-connection object here).
  void* Tag() const { return tag_; }
  void SetTag(void* tag) { tag_ = tag; }

 protected:
  // Takes an open socket (a server connection, a client's connect).
  void AttachSocket(TSocketHandle fd);
  // Closes the socket now; returns whether one was open. Fires nothing.
  bool CloseSocket();
  void DoStatus(TQvStatus status, const std::string& text = {});
  virtual void DoOnDisconnected();
  // Remembers the peer address of the attached socket.
  void TakePeerAddress();

 private:
  // An open descriptor, closed when its last holder lets go: a read or write keeps
  // its own reference, so a concurrent close only shuts the socket down, and a new
  // socket attached meanwhile is never closed by the old one's user.
  struct Descriptor;
  using SocketRef = std::shared_ptr<Descriptor>;
  int ReadImpl(bool raiseOnDisconnect, int timeoutMs, uint8_t* dest, int capacity, bool intoInputBuffer,
               bool abortable);
  // The open socket, or null.
  SocketRef AcquireSocket() const;
  [[noreturn]] void RaiseSocketError(int err);
  void SendAll(const void* bytes, int64_t count);
  void SendAll(const TByteSlice* slices, int count);
  void ReadMore(int timeoutMs);
  void FailLimit(const std::string& message);

  mutable std::mutex sockMutex_;
  SocketRef socket_;
  // Whether socket_ holds a socket, written with it under sockMutex_: the check that
  // every read makes before and after it needs no lock.
  std::atomic<bool> hasSocket_{false};
  std::string peerIP_;
  uint16_t peerPort_ = 0;

  TQvBuffer input_;
  std::vector<uint8_t> recvBuffer_;
  int recvBufferSize_ = kQvDefaultBufferSize;
  int sendBufferSize_ = kQvDefaultBufferSize;
  int readTimeout_ = kQvNoTimeout;
  int64_t maxReceiveSize_ = kQvDefaultMaxReceiveSize;
  int maxLineLength_ = kQvDefaultMaxLineLength;
  bool asciiFilter_ = false;
  bool readLnTimedOut_ = false;
  std::atomic<bool> closedGracefully_{false};
  std::atomic<bool> socketFailed_{false};
  std::atomic<bool> abort_{false};
  TSocketWake abortWake_;  // wakes the socket wait of ReceiveToStream
  std::unique_ptr<TMemoryStream> writeBuffer_;
  int64_t writeBufferThreshold_ = -1;
  StatusEvent onStatus_;
  NotifyEvent onDisconnected_;
  void* tag_ = nullptr;
};

}  // namespace vistrel
