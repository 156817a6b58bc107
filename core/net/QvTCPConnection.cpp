/*
 * Carries the byte traffic of one TCP connection, with an input buffer for reads and an optional
 * buffer for writes. Socket reads go through ReadImpl, which fills either the input buffer or the
 * caller's memory; the line, number and string readers take from the input buffer and fetch more
 * when it runs short. Writes end in one of the SendAll methods, at once or when the write buffer
 * is flushed. The socket is a counted reference behind a mutex, so one thread can close it while
 * another is blocked in it. The peer's end of stream is first noted in closedGracefully_, and
 * CheckForDisconnect then closes the socket and decides whether to raise.
 */
#include "core/net/QvTCPConnection.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/platform/Clock.h"

namespace vistrel {

// ---- Addresses -----------------------------------------------------------------------

bool IsIPv4Address(const std::string& host) {
  uint32_t address = 0;
  return ParseIPv4(host, address);
}

uint32_t ResolveHostIPv4(const std::string& host) { return ResolveIPv4(host); }

std::string IPv4ToText(uint32_t addressNetworkOrder) { return FormatIPv4(addressNetworkOrder); }

std::string QvStatusText(TQvStatus status, const std::string& text) {
  switch (status) {
    case TQvStatus::Resolving:
      return "Resolving hostname " + text + ".";
    case TQvStatus::Connecting:
      return "Connecting to " + text + ".";
    case TQvStatus::Connected:
      return "Connected.";
    case TQvStatus::Disconnecting:
      return "Disconnecting.";
    case TQvStatus::Disconnected:
      return "Disconnected.";
  }
  return {};
}

// ---- TQvBuffer ----------------------------------------------------------------------

void TQvBuffer::Append(const void* bytes, int64_t count) {
  if (count <= 0) return;
  uint8_t* dst = Reserve(count);
  std::memcpy(dst, bytes, static_cast<size_t>(count));
  // Keeps everything reserved, as all of it was filled.
  Commit(count, count);
}

// Grows the buffer by count bytes and returns where they start. The caller fills them and must
// call Commit to cut off what it did not use. The pointer holds only until the buffer next
// changes, since resizing can move the storage. With 100 bytes stored, the move to the front
// happens once 50 are consumed, not at 49.
uint8_t* TQvBuffer::Reserve(int64_t count) {
  // Move the unread bytes to the front once the consumed part dominates, so the
  // buffer does not creep upward while a connection streams.
  if (head_ > 0 && head_ >= data_.size() / 2) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  const size_t old = data_.size();
  data_.resize(old + static_cast<size_t>(count));
  return data_.data() + old;
}

// Gives back the unused tail: 8192 reserved and 100 used cuts 8092 bytes. A negative used counts
// as 0, so a failed read leaves no trace.
void TQvBuffer::Commit(int64_t reserved, int64_t used) {
  data_.resize(data_.size() - static_cast<size_t>(reserved - std::max<int64_t>(used, 0)));
}

void TQvBuffer::Remove(int64_t count) {
  // Asking for more than is stored just empties the buffer.
  head_ += static_cast<size_t>(std::min<int64_t>(count, Size()));
  if (head_ == data_.size()) Clear();
}

// ---- Socket reference -----------------------------------------------------------------

struct TQvTCPConnection::Descriptor {
  explicit Descriptor(TSocketHandle f) : fd(f) {}
  // Runs when the last reference goes, which may be in a thread still finishing a read after
  // CloseSocket.
  ~Descriptor() { SockClose(fd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const TSocketHandle fd;
};

// Hands out a counted reference, so the caller can block on the socket without holding the mutex,
// and CloseSocket can still get in.
TQvTCPConnection::SocketRef TQvTCPConnection::AcquireSocket() const {
  std::lock_guard<std::mutex> g(sockMutex_);
  return socket_;
}

// ---- TQvTCPConnection -----------------------------------------------------------------

TQvTCPConnection::TQvTCPConnection() { recvBuffer_.resize(static_cast<size_t>(recvBufferSize_)); }

// Closes without status texts or the disconnect callback, unlike Disconnect.
TQvTCPConnection::~TQvTCPConnection() { CloseSocket(); }

void TQvTCPConnection::AttachSocket(TSocketHandle fd) {
  auto fresh = std::make_shared<Descriptor>(fd);
  std::lock_guard<std::mutex> g(sockMutex_);
  socket_ = std::move(fresh);
  // Mirrors socket_ so that CheckForDisconnect can test for a socket without the mutex.
  hasSocket_ = true;
}

// Returns true to just one caller per socket, even when several threads close at once;
// DisconnectSocket relies on this.
bool TQvTCPConnection::CloseSocket() {
  SocketRef old;
  {
    std::lock_guard<std::mutex> g(sockMutex_);
    if (!socket_) return false;
    old = std::move(socket_);
    socket_.reset();
    hasSocket_ = false;
  }
  // shutdown wakes a read or write that another thread is blocked in; the
  // descriptor number is released only when its last user lets go, so it cannot
  // be reused under a running call.
  SockShutdown(old->fd);
  return true;
}

// The number is good for a test, but another thread may close it right after. Code that uses the
// socket takes AcquireSocket instead.
TSocketHandle TQvTCPConnection::SocketHandle() const {
  std::lock_guard<std::mutex> g(sockMutex_);
  return socket_ ? socket_->fd : kInvalidSocket;
}

void TQvTCPConnection::SetSendTimeout(int ms) {
  const SocketRef s = AcquireSocket();
  if (s) SockSetSendTimeout(s->fd, ms);
}

void TQvTCPConnection::TakePeerAddress() {
  const SocketRef s = AcquireSocket();
  if (!s) return;
  std::string ip;
  uint16_t port = 0;
  // Asked outside the mutex; on failure the address known before is kept.
  if (!SockPeerAddress(s->fd, ip, port)) return;
  std::lock_guard<std::mutex> g(sockMutex_);
  peerIP_ = ip;
  peerPort_ = port;
}

std::string TQvTCPConnection::PeerIP() const {
  std::lock_guard<std::mutex> g(sockMutex_);
  return peerIP_;
}

uint16_t TQvTCPConnection::PeerPort() const {
  std::lock_guard<std::mutex> g(sockMutex_);
  return peerPort_;
}

void TQvTCPConnection::DoStatus(TQvStatus status, const std::string& text) {
  if (onStatus_) onStatus_(status, text);
}

void TQvTCPConnection::DoOnDisconnected() {
  if (onDisconnected_) onDisconnected_();
}

// Does not look at the wire: a peer's close shows only after a read has met it. If one has, this
// call closes the socket and runs the disconnect callbacks.
bool TQvTCPConnection::Connected() {
  CheckForDisconnect(false);
  return SocketHandle() >= 0;
}

void TQvTCPConnection::Disconnect() { DisconnectSocket(); }

void TQvTCPConnection::DisconnectSocket() {
  if (SocketHandle() < 0) return;
  // Copied once, so both status texts name the same peer even if the address changes in between.
  const std::string peer = PeerIP();
  DoStatus(TQvStatus::Disconnecting, peer);
  // Only the caller that really closed the socket reports it, also when two
  // threads disconnect at once.
  if (!CloseSocket()) return;
  // Set for a local close too, so later reads that may raise report a closed connection once the
  // input buffer is empty.
  closedGracefully_ = true;
  DoStatus(TQvStatus::Disconnected, peer);
  DoOnDisconnected();
}

// Closes silently and clears what the last connection left. A closedGracefully_ still set would
// make the first read close the new socket.
void TQvTCPConnection::ResetConnection() {
  CloseSocket();
  input_.Clear();
  closedGracefully_ = false;
  socketFailed_ = false;
  readLnTimedOut_ = false;
  abort_ = false;
}

void TQvTCPConnection::CheckForDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) {
  const bool allocated = hasSocket_.load();
  if (closedGracefully_ || !allocated) {
    if (allocated) DisconnectSocket();
    // Unread input holds the exception back so that the caller can still consume it; ignoreBuffer
    // raises regardless, for callers that need more than is there.
    if (raiseIfDisconnected && (ignoreBuffer || input_.Size() == 0)) throw EQvConnClosedGracefully();
  }
}

// Reads for up to 1 ms to find out whether the peer has closed. Data that turns up instead goes to
// the input buffer and is not lost.
bool TQvTCPConnection::CheckForGracefulDisconnect(bool raiseIfDisconnected) {
  ReadFromStack(raiseIfDisconnected, 1, nullptr, true);
  return closedGracefully_ || SocketHandle() < 0;
}

void TQvTCPConnection::RaiseSocketError(int err) {
  socketFailed_ = true;
  ESocketError::RaiseFromErrno(err);
}

void TQvTCPConnection::SetRecvBufferSize(int size) {
  // Zero or a negative size selects the default.
  recvBufferSize_ = size > 0 ? size : kQvDefaultBufferSize;
  recvBuffer_.resize(static_cast<size_t>(recvBufferSize_));
}

int TQvTCPConnection::ReadFromStack(bool raiseOnDisconnect, int timeoutMs, std::vector<uint8_t>* buffer,
                                    bool intoInputBuffer) {
  if (buffer) {
    // The vector's size is the limit, not its capacity: an empty vector reads nothing.
    return ReadImpl(raiseOnDisconnect, timeoutMs, buffer->data(), static_cast<int>(buffer->size()), intoInputBuffer,
                    false);
  }
  return ReadImpl(raiseOnDisconnect, timeoutMs, nullptr, recvBufferSize_, intoInputBuffer, false);
}

// Makes one wait and at most one receive. The result 0 can mean a time-out, an abort, a missing
// socket or a closed peer, so callers look at the connection state or the clock to tell them
// apart. Without dest the bytes go straight into the input buffer, or into recvBuffer_ when they
// are not to be kept there.
int TQvTCPConnection::ReadImpl(bool raiseOnDisconnect, int timeoutMs, uint8_t* dest, int capacity, bool intoInputBuffer,
                               bool abortable) {
  CheckForDisconnect(raiseOnDisconnect);
  // A receive of no bytes would return 0 and be mistaken below for the peer's close.
  if (capacity <= 0) return 0;
  int received = 0;
  int failure = 0;  // errno value
  {
    const SocketRef s = AcquireSocket();
    // Another thread may have closed the socket since the check above.
    if (!s) return 0;
    TSockWait ready;
    try {
      // Only ReceiveToStream asks for an abortable wait, so AbortReceive does not cut short the
      // other reads.
      ready = SockWaitReadable(s->fd, abortable ? &abortWake_ : nullptr,
                               timeoutMs == kQvNoTimeout ? -1 : std::max(timeoutMs, 0));
    } catch (const ESocketError&) {
      socketFailed_ = true;
      throw;
    }
    if (ready != TSockWait::Ready) return 0;
    {
      const bool direct = dest == nullptr && intoInputBuffer;
      uint8_t* target = dest ? dest : direct ? input_.Reserve(capacity) : recvBuffer_.data();
      if (!dest && !direct) capacity = std::min<int>(capacity, static_cast<int>(recvBuffer_.size()));
      const int64_t n = SockRecv(s->fd, target, capacity, failure);
      received = n > 0 ? static_cast<int>(n) : 0;
      if (received > 0 && asciiFilter_) {
        // Clears the top bit in place, before the bytes are stored: 0xC1 becomes 0x41.
        for (int i = 0; i < received; ++i) target[i] &= 0x7F;
      }
      if (direct) {
        // Also needed when nothing came, or the whole reservation would stay behind as false
        // input.
        input_.Commit(capacity, received);
      } else if (received > 0 && intoInputBuffer) {
        input_.Append(target, received);
      }
      // On a stream socket, 0 bytes after a ready wait means the peer has finished sending.
      if (n == 0) closedGracefully_ = true;
    }
  }
  // Handled after the block, when this call has let go of its socket reference, so a disconnect
  // here can release the descriptor.
  if (failure != 0) {
    const int code = WinSockErrorFromErrno(failure);
    if (code == WSAESHUTDOWN || code == WSAECONNABORTED) {
      // The socket is gone on our side; what was read before stays readable.
      DisconnectSocket();
      // With unread bytes left, the error is held back and 0 returned.
      if (input_.Size() == 0) RaiseSocketError(failure);
      return 0;
    }
    RaiseSocketError(failure);
  }
  // Acts on a close noted just above. It raises only if the caller asked for that and the input
  // buffer is empty.
  CheckForDisconnect(raiseOnDisconnect);
  return received;
}

// The connection is closed first, because the rest of the oversized item would otherwise be read
// as the start of the next one.
void TQvTCPConnection::FailLimit(const std::string& message) {
  Disconnect();
  throw EQvReadLimitExceeded(message);
}

void TQvTCPConnection::ReadMore(int timeoutMs) {
  if (ReadImpl(true, timeoutMs, nullptr, recvBufferSize_, true, false) == 0) {
    // Tells a close from a time-out. A close raises here even with some bytes buffered, as they
    // are fewer than the caller needs.
    CheckForDisconnect(true, true);
    throw EQvTCPError("Read Timeout");
  }
}

// Takes nothing until all count bytes are buffered, so after a "Read Timeout" the part that came
// is still there for another try.
void TQvTCPConnection::ReadBuffer(void* dest, int64_t count) {
  if (count <= 0) return;
  while (input_.Size() < count) ReadMore(readTimeout_);
  std::memcpy(dest, input_.Data(), static_cast<size_t>(count));
  input_.Remove(count);
}

std::string TQvTCPConnection::ReadString(int64_t count) {
  if (count <= 0) return {};
  while (input_.Size() < count) ReadMore(readTimeout_);
  return ExtractXBytesFromBuffer(count);
}

int32_t TQvTCPConnection::ReadInteger(bool convert) {
  uint32_t v = 0;
  ReadBuffer(&v, 4);
  // Network order has the high byte first: 00 00 01 00 gives 256.
  return static_cast<int32_t>(convert ? NetToHost32(v) : v);
}

int16_t TQvTCPConnection::ReadSmallInt(bool convert) {
  uint16_t v = 0;
  ReadBuffer(&v, 2);
  return static_cast<int16_t>(convert ? NetToHost16(v) : v);
}

uint8_t TQvTCPConnection::ReadByte() {
  uint8_t b = 0;
  ReadBuffer(&b, 1);
  return b;
}

// An empty terminator means LF, with one CR before it dropped. A given terminator is matched
// exactly, and a CR in front of it stays in the line.
std::string TQvTCPConnection::ReadLn(const std::string& terminator, int timeoutMs) {
  const std::string term = terminator.empty() ? std::string("\n") : terminator;
  readLnTimedOut_ = false;
  const int64_t deadline = timeoutMs == kQvNoTimeout ? -1 : MonotonicMs() + std::max(timeoutMs, 0);
  int64_t searched = 0;  // bytes already known to hold no terminator start
  for (;;) {
    const int64_t size = input_.Size();
    // Fetched anew on each round, since receiving more can move the buffer.
    const auto* begin = reinterpret_cast<const char*>(input_.Data());
    if (size >= static_cast<int64_t>(term.size())) {
      const char* end = begin + size;
      const char* hit = std::search(begin + searched, end, term.begin(), term.end());
      if (hit != end) {
        const int64_t len = hit - begin;
        if (len > maxLineLength_) FailLimit("Max line length exceeded.");
        std::string line(begin, static_cast<size_t>(len));
        input_.Remove(len + static_cast<int64_t>(term.size()));
        if (terminator.empty() && !line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Backs up by the terminator's length less one, in case it arrived in part. With CR LF and
      // 10 bytes buffered the next search starts at 9, where a lone CR may wait for its LF.
      searched = size - static_cast<int64_t>(term.size()) + 1;
    }
    // The terminator's length is allowed on top of the limit, because a line of full length may
    // have part of its terminator behind it. A limit of 10 and a terminator of 2 let 12 bytes
    // wait.
    if (size > static_cast<int64_t>(maxLineLength_) + static_cast<int64_t>(term.size())) {
      FailLimit("Max line length exceeded.");
    }
    const int wait = deadline < 0 ? kQvNoTimeout : static_cast<int>(std::max<int64_t>(deadline - MonotonicMs(), 0));
    if (ReadImpl(true, wait, nullptr, recvBufferSize_, true, false) == 0) {
      // A peer that closed in the middle of a line ends the read with an error, so
      // a caller that reads lines in a loop cannot spin on a dead connection.
      CheckForDisconnect(true, true);
      if (deadline >= 0 && MonotonicMs() >= deadline) {
        // An empty line returns the same value, so this flag is the only difference. The
        // unfinished line stays buffered for the next call.
        readLnTimedOut_ = true;
        return {};
      }
    }
  }
}

void TQvTCPConnection::ReceiveToStream(TStream& stream, int64_t count, int timeoutMs, bool untilClosed) {
  // A count of -1 means that the sender put the length in front, as four bytes in network order.
  if (count == -1 && !untilClosed) count = ReadInteger(true);
  if (!untilClosed && count <= 0) return;
  if (!untilClosed && count > maxReceiveSize_) FailLimit("Max receive size exceeded.");
  int64_t wanted = untilClosed ? INT32_MAX : count;
  int64_t total = 0;

  // Buffered bytes arrived first, so they must reach the stream before anything from the socket.
  const int64_t fromBuffer = std::min<int64_t>(wanted, input_.Size());
  if (fromBuffer > 0) {
    if (untilClosed && fromBuffer > maxReceiveSize_) FailLimit("Max receive size exceeded.");
    stream.WriteBuffer(input_.Data(), fromBuffer);
    input_.Remove(fromBuffer);
    wanted -= fromBuffer;
    total += fromBuffer;
  }

  // Cleared at the start of the socket part, so an abort meant for an earlier call does not end
  // this one.
  abort_ = false;
  abortWake_.Reset();
  const int64_t start = MonotonicMs();
  std::vector<uint8_t>& chunk = recvBuffer_;
  // Time-out and abort end the loop without an error, so a caller that needs all count bytes must
  // check how much the stream received.
  while (!abort_ && (timeoutMs == kQvNoTimeout || MonotonicMs() <= start + timeoutMs) && Connected() && wanted > 0) {
    const int size = static_cast<int>(std::min<int64_t>(wanted, recvBufferSize_));
    if (static_cast<int>(chunk.size()) < size) chunk.resize(static_cast<size_t>(size));
    const int wait = timeoutMs == kQvNoTimeout
                         ? kQvNoTimeout
                         : static_cast<int>(std::max<int64_t>(start + timeoutMs - MonotonicMs(), 0));
    // A counted read raises when the peer closes early. For a read until close that is the normal
    // end, so it must not raise. The bytes go to chunk directly and bypass the input buffer.
    const int n = ReadImpl(!untilClosed, wait, chunk.data(), size, false, true);
    if (n > 0) {
      // Tested before writing, so the stream never gets more than the limit from this call.
      if (untilClosed && total + n > maxReceiveSize_) FailLimit("Max receive size exceeded.");
      stream.WriteBuffer(chunk.data(), n);
      wanted -= n;
      total += n;
    }
  }
}

void TQvTCPConnection::AbortReceive() {
  if (abort_ || SocketHandle() < 0) return;
  // The flag is set before the signal, so the woken loop sees it and stops.
  abort_ = true;
  abortWake_.Signal();
}

std::string TQvTCPConnection::AllData() {
  TMemoryStream ms;
  // There is no time limit here: it ends when the peer closes, on an abort, an error or the
  // receive size limit.
  ReceiveToStream(ms, -1, kQvNoTimeout, true);
  return std::string(ms.Bytes().begin(), ms.Bytes().end());
}

std::string TQvTCPConnection::ExtractXBytesFromBuffer(int64_t count) {
  // Raises before anything is taken, so the buffer stays as it was.
  if (count > input_.Size()) throw EQvTCPError("Not enough data in buffer.");
  if (count <= 0) return {};
  std::string out(reinterpret_cast<const char*>(input_.Data()), static_cast<size_t>(count));
  input_.Remove(count);
  return out;
}

void TQvTCPConnection::RemoveXBytesFromBuffer(int64_t count) {
  if (count > input_.Size()) throw EQvTCPError("Not enough data in buffer.");
  if (count > 0) input_.Remove(count);
}

// ---- Writing --------------------------------------------------------------------------

void TQvTCPConnection::SendAll(const void* bytes, int64_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  int failure = 0;
  {
    // Held for the whole loop, so the descriptor number stays ours even if another thread closes
    // the connection between two partial sends.
    const SocketRef s = AcquireSocket();
    if (!s) throw EQvClosedSocket();
    while (count > 0) {
      const int64_t n = SockSend(s->fd, p, count, failure);
      if (n < 0) break;
      p += n;
      count -= n;
    }
  }
  if (failure != 0) RaiseSocketError(failure);
}

void TQvTCPConnection::SendAll(const TByteSlice* slices, int count) {
  // A copy, because partial sends move the start and size of each slice.
  std::vector<TByteSlice> rest(slices, slices + count);
  size_t first = 0;
  int failure = 0;
  {
    const SocketRef s = AcquireSocket();
    if (!s) throw EQvClosedSocket();
    while (first < rest.size()) {
      // Empty slices are stepped over, since a send of nothing but those would make no progress.
      if (rest[first].Size == 0) {
        ++first;
        continue;
      }
      int64_t n = SockSendv(s->fd, rest.data() + first, static_cast<int>(rest.size() - first), failure);
      if (n < 0) break;
      // A partial send: skip what went, and go on from inside the slice it stopped in.
      while (n > 0) {
        // With slices of 10 and 20 bytes and 15 sent, the first is finished and the second goes on
        // from its byte 5 with 15 left.
        const auto taken = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(rest[first].Size)));
        rest[first].Data = static_cast<const uint8_t*>(rest[first].Data) + taken;
        rest[first].Size -= taken;
        n -= static_cast<int64_t>(taken);
        if (rest[first].Size == 0) ++first;
      }
    }
  }
  if (failure != 0) RaiseSocketError(failure);
}

void TQvTCPConnection::WriteSlices(const TByteSlice* slices, int count) {
  // Bytes held back earlier go out first, which keeps the order of writing.
  if (writeBuffer_ && writeBuffer_->GetSize() > 0) FlushWriteBuffer();
  SendAll(slices, count);
}

void TQvTCPConnection::WriteBuffer(const void* bytes, int64_t count, bool writeNow) {
  if (count <= 0) return;
  if (writeBuffer_ && !writeNow) {
    writeBuffer_->Write(bytes, count);
    if (writeBufferThreshold_ > 0 && writeBuffer_->GetSize() >= writeBufferThreshold_) FlushWriteBuffer();
    return;
  }
  SendAll(bytes, count);
}

void TQvTCPConnection::Write(const std::string& text) { WriteBuffer(text.data(), static_cast<int64_t>(text.size())); }

// Text and line end go in a single write, so they are not split over two sends.
void TQvTCPConnection::WriteLn(const std::string& text) { Write(text + "\r\n"); }

void TQvTCPConnection::WriteInteger(int32_t value, bool convert) {
  const uint32_t v = convert ? HostToNet32(static_cast<uint32_t>(value)) : static_cast<uint32_t>(value);
  WriteBuffer(&v, 4);
}

void TQvTCPConnection::WriteSmallInt(int16_t value, bool convert) {
  const uint16_t v = convert ? HostToNet16(static_cast<uint16_t>(value)) : static_cast<uint16_t>(value);
  WriteBuffer(&v, 2);
}

void TQvTCPConnection::WriteStream(TStream& stream, bool all, bool writeByteCount, int64_t size) {
  if (all) stream.SetPosition(0);
  // A size of 0 means everything from the current position to the end.
  if (size == 0) size = stream.GetSize() - stream.GetPosition();
  if (writeByteCount) WriteInteger(static_cast<int32_t>(size));
  // One chunk of at most sendBufferSize_ serves the whole copy. A negative size gives an empty
  // chunk and skips the loop.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 0), sendBufferSize_)));
  while (size > 0) {
    const int64_t n = stream.Read(chunk.data(), std::min<int64_t>(size, static_cast<int64_t>(chunk.size())));
    // A stream shorter than size raises, since the peer may already have been told the full count.
    // What was read before has been passed on by then.
    if (n <= 0) throw EQvTCPError("No data to read.");
    WriteBuffer(chunk.data(), n);
    size -= n;
  }
}

int64_t TQvTCPConnection::WriteFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead);
  const int64_t size = file.GetSize();
  WriteStream(file, true, false, size);
  return size;
}

// A threshold of 0 or less holds the bytes until an explicit flush; otherwise WriteBuffer flushes
// once that many are held.
void TQvTCPConnection::OpenWriteBuffer(int64_t threshold) {
  writeBuffer_ = std::make_unique<TMemoryStream>();
  writeBufferThreshold_ = threshold;
}

void TQvTCPConnection::CloseWriteBuffer() {
  if (!writeBuffer_) return;
  FlushWriteBuffer();
  writeBuffer_.reset();
}

// A negative byteCount sends everything held, and one that is too large is cut to what is there.
// The remainder stays held in order.
void TQvTCPConnection::FlushWriteBuffer(int64_t byteCount) {
  if (!writeBuffer_) return;
  auto& bytes = writeBuffer_->Bytes();
  const int64_t n = byteCount < 0 ? static_cast<int64_t>(bytes.size())
                                  : std::min<int64_t>(byteCount, static_cast<int64_t>(bytes.size()));
  if (n > 0) {
    std::vector<uint8_t> rest(bytes.begin() + n, bytes.end());
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + n);
    // The bytes leave the buffer before they are sent, so a failed send does not leave them to go
    // out a second time.
    writeBuffer_->Clear();
    writeBuffer_->Write(rest.data(), static_cast<int64_t>(rest.size()));
    SendAll(out.data(), n);
  }
}

// Drops the held bytes unsent; later writes go straight to the socket.
void TQvTCPConnection::CancelWriteBuffer() { writeBuffer_.reset(); }

}  // namespace vistrel
