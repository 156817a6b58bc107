/*
 * Turns a byte stream into checked packets and packets into bytes, whatever the transport.
 * Received bytes gather in one buffer, where ParseNext looks for a sync id, judges the header,
 * waits for the rest, checks the sum and hands out a copy for the callback. Sending builds a
 * header, passes it with the payload slices to the transport and may then wait in the answer list.
 * The parser state is guarded by lock_ and sending by sendLock_, so a slow send does not hold up
 * receiving. A refused frame or a spent budget stops parsing for good. The transport classes at
 * the end only forward to their socket.
 */
#include "core/net/BaseCommunicationProtocol.h"

#include <algorithm>
#include <cstring>

#include "core/base/Checksum.h"
#include "core/base/DateUtils.h"
#include "core/net/ClientSocket.h"
#include "core/net/QvTCPClient.h"
#include "core/net/QvTCPServer.h"
#include "core/platform/Clock.h"

namespace vistrel {

namespace {
constexpr TSyncId MakeSyncId(uint8_t service) {
  return {0xff, 0x06, 0x0b, 0x02, 0x93, 0xf1, 0xf0, 0xef, 0x43, 0x2d,
          0xc7, 0x63, 0x15, 0x07, 0x18, 0x0c, 0xc4, 0xc6, 0x53, service};
}

// A receive buffer emptied after a frame keeps its block up to this size.
constexpr int64_t kKeptReceiveCapacity = 256 * 1024;

template <class T>
T Get(const uint8_t* p) {
  // Fields such as the 4-byte one at offset 22 are not aligned, so they are copied out, not read
  // through a cast pointer.
  T v;
  std::memcpy(&v, p, sizeof v);  // the wire is little-endian, as this machine is
  return v;
}

template <class T>
void Put(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
}  // namespace

const TSyncId kSyncIdCaptureServer = MakeSyncId(0x16);
const TSyncId kSyncIdRelay = MakeSyncId(0x19);
const TSyncId kSyncIdRemoteConsole = MakeSyncId(0x1a);
const TSyncId kSyncIdEventLog = MakeSyncId(0x1b);

// ---- Header ---------------------------------------------------------------------------

TPacketHeader TPacketHeader::Parse(const uint8_t* p) {
  // Checks nothing: the caller must have 62 readable bytes at p and judge the length itself. The
  // reserved bytes from 50 on are not read.
  TPacketHeader h;
  std::memcpy(h.SyncId.data(), p, kSyncIdSize);
  h.Checksum = Get<uint16_t>(p + 20);
  h.Const2 = Get<int32_t>(p + 22);
  h.Command = Get<uint32_t>(p + 26);
  h.PayloadLength = Get<uint32_t>(p + 30);
  h.Const1 = Get<int32_t>(p + 34);
  h.TimeStamp = Get<int64_t>(p + 38);
  h.AnswerId = Get<int32_t>(p + 46);
  return h;
}

void TPacketHeader::Write(uint8_t* p) const {
  std::memcpy(p, SyncId.data(), kSyncIdSize);
  Put<uint16_t>(p + 20, Checksum);
  Put<int32_t>(p + 22, Const2);
  Put<uint32_t>(p + 26, Command);
  Put<uint32_t>(p + 30, PayloadLength);
  Put<int32_t>(p + 34, Const1);
  Put<int64_t>(p + 38, TimeStamp);
  Put<int32_t>(p + 46, AnswerId);
  std::memset(p + 50, 0, 12);
}

// ---- Protocol -------------------------------------------------------------------------

struct TBaseCommunicationProtocol::Delivery {
  std::shared_ptr<const PacketCallback> callback;  // shared: taking it allocates nothing
  TPacketHeader header;
  std::vector<uint8_t> payload;
  bool charged = false;  // the payload copy is counted against the budget
};

TBaseCommunicationProtocol::TBaseCommunicationProtocol(const TSyncId& syncId)
    : syncId_(syncId), answers_(std::make_unique<tAnswList>()) {}

TBaseCommunicationProtocol::~TBaseCommunicationProtocol() {
  // Gives back what is still counted, so that a shared budget does not shrink with every
  // connection that ends.
  if (budget_) budget_->Give(charged_);
}

void TBaseCommunicationProtocol::Terminate(bool flag) {
  TLockGuard g(lock_);
  terminated_ = flag;
}

bool TBaseCommunicationProtocol::IsTerminated() {
  TLockGuard g(lock_);
  return terminated_;
}

void TBaseCommunicationProtocol::SetOnPacket(PacketCallback callback) {
  // Built before the lock is taken. A delivery already under way holds its own reference, so
  // replacing the callback does not destroy the one that is running.
  auto shared = callback ? std::make_shared<const PacketCallback>(std::move(callback)) : nullptr;
  TLockGuard g(lock_);
  onPacket_ = std::move(shared);
}

int64_t TBaseCommunicationProtocol::PendingBytes() {
  TLockGuard g(lock_);
  return receive_.Size() - receiveHead_;
}

int64_t TBaseCommunicationProtocol::ReceiveCapacity() {
  TLockGuard g(lock_);
  return receive_.Capacity();
}

void TBaseCommunicationProtocol::SetMaxPayload(uint32_t bytes) {
  TLockGuard g(lock_);
  // ParseNext reads the limit each time it meets a header, so a lower one also applies to a frame
  // that has only partly arrived.
  maxPayload_ = std::min(bytes, kMaxPacketPayload);
}

void TBaseCommunicationProtocol::SetHeaderCheck(HeaderCheck check) {
  TLockGuard g(lock_);
  headerCheck_ = std::move(check);
}

bool TBaseCommunicationProtocol::HeaderRefused() {
  TLockGuard g(lock_);
  return headerRefused_;
}

uint32_t TBaseCommunicationProtocol::RefusedPayload() {
  TLockGuard g(lock_);
  return refusedPayload_;
}

void TBaseCommunicationProtocol::SetBudget(std::shared_ptr<TByteBudget> budget) {
  TLockGuard g(lock_);
  // The old budget gets its bytes back before it is replaced. With the count at 0, the buffer's
  // whole present capacity is then charged to the new one.
  if (budget_) budget_->Give(charged_);
  charged_ = 0;
  budget_ = std::move(budget);
  if (!ChargeReceiveBuffer()) overBudget_ = true;
}

bool TBaseCommunicationProtocol::OverBudget() {
  TLockGuard g(lock_);
  return overBudget_;
}

int64_t TBaseCommunicationProtocol::BudgetBytes() {
  TLockGuard g(lock_);
  return charged_;
}

bool TBaseCommunicationProtocol::ChargeReceiveBuffer() {
  if (!budget_) return true;
  // Only growth beyond what is already counted is taken: with 64 KB counted and a capacity of 100
  // KB, 36 KB. A smaller capacity leaves the count as it is.
  const int64_t grown = receive_.Capacity() - charged_;
  if (grown <= 0 || budget_->Take(grown)) {
    charged_ += std::max<int64_t>(grown, 0);
    return true;
  }
  FreeReceiveBuffer();
  overBudget_ = true;
  return false;
}

void TBaseCommunicationProtocol::FreeReceiveBuffer() {
  // Read before the release, which gives up the block being measured.
  const int64_t held = receive_.Capacity();
  receive_.Release();
  receiveHead_ = 0;
  if (budget_) {
    // A growth the budget refused was never counted, so capacity can exceed the count: 100 KB held
    // with 64 KB counted gives back 64 KB.
    const int64_t back = std::min(held, charged_);
    budget_->Give(back);
    charged_ -= back;
  }
}

void TBaseCommunicationProtocol::AddReceivedData(const void* bytes, int64_t count) {
  if (count <= 0) return;
  {
    TLockGuard g(lock_);
    // A refused frame or a spent budget ends the connection: nothing more is kept.
    if (refusedPayload_ != 0 || headerRefused_ || overBudget_) return;
    // Moves the unread rest to the front so that consumed bytes do not make the buffer grow: with
    // 100 bytes held and 80 consumed, 20 move to offset 0. The ranges may overlap, hence memmove.
    if (receiveHead_ > 0) {
      const int64_t rest = receive_.Size() - receiveHead_;
      std::memmove(receive_.Memory(), receive_.Memory() + receiveHead_, static_cast<size_t>(rest));
      receive_.SetSize(rest);
      receiveHead_ = 0;
    }
    receive_.Seek(0, SeekOrigin::End);
    receive_.WriteBuffer(bytes, count);
    // The block has already grown here. If the budget refuses it, the buffer is freed together
    // with the bytes just added, and there is nothing left to parse.
    if (!ChargeReceiveBuffer()) return;
  }
  // The lock is taken anew for each packet, so a limit or callback changed inside one callback
  // already applies to the next packet in the same buffer.
  for (;;) {
    Delivery d;
    {
      TLockGuard g(lock_);
      if (!ParseNext(d)) break;
    }
    // Taken before the payload is moved into the stream below, after which its size no longer
    // tells the length.
    const int64_t copy = static_cast<int64_t>(d.payload.size());
    // Outside the lock: the callback may send, and other threads may go on
    // passing bytes in. The stream is freed on return, also when it raises; the
    // copy's share of the budget goes back with it.
    struct GiveBack {
      TBaseCommunicationProtocol& p;
      int64_t bytes;
      ~GiveBack() {
        if (bytes <= 0) return;
        TLockGuard g(p.lock_);
        p.charged_ -= bytes;
        if (p.budget_) p.budget_->Give(bytes);
      }
    } giveBack{*this, d.charged ? copy : 0};
    // Declared after giveBack and so destroyed before it: the budget gets the bytes back only once
    // the stream is gone.
    TMemoryStream payload(std::move(d.payload));
    (*d.callback)(*this, d.header, payload);
  }
}

// Returns true with one packet taken out of the buffer, or false when more bytes are needed or
// parsing has stopped. Progress is kept in receiveHead_, so a later call resumes there.
bool TBaseCommunicationProtocol::ParseNext(Delivery& out) {
  for (;;) {
    const uint8_t* base = receive_.Memory() + receiveHead_;
    const int64_t size = receive_.Size() - receiveHead_;
    // The first byte is compared first, the whole id only where it matches.
    int64_t pos = -1;
    for (int64_t i = 0; i + kSyncIdSize <= size;) {
      // Searches only positions where a whole id still fits: with 25 bytes and i at 0, the first 6
      // bytes, offsets 0 to 5.
      const void* hit = std::memchr(base + i, syncId_[0], static_cast<size_t>(size - kSyncIdSize + 1 - i));
      if (!hit) break;
      i = static_cast<const uint8_t*>(hit) - base;
      if (std::memcmp(base + i, syncId_.data(), kSyncIdSize) == 0) {
        pos = i;
        break;
      }
      ++i;
    }
    // With 100 bytes and no id among them, the head moves on by 81 and 19 stay for the next call.
    if (pos < 0) {
      // No frame starts here; only the last 19 bytes can still be the start of one.
      if (size > kSyncIdSize - 1) receiveHead_ += size - (kSyncIdSize - 1);
      return false;
    }
    // The head now stands on the sync id, so an incomplete frame is found again at once when more
    // bytes arrive.
    receiveHead_ += pos;
    const uint8_t* frame = base + pos;
    const int64_t available = size - pos;
    if (available < kPacketHeaderSize) return false;
    const TPacketHeader header = TPacketHeader::Parse(frame);
    if (header.PayloadLength > kMaxPacketPayload) {
      // Not a frame of ours: no sender makes payloads this large. Search on.
      receiveHead_ += 1;
      // One byte further is enough to keep this same id from matching again, while a real frame
      // close behind it is still found.
      continue;
    }
    // Tested after the fixed bound: with a limit of 1 MB, a header announcing 2 MB ends parsing,
    // while one announcing 100 MB is skipped as garbage. A refused length is at least 1, so 0 can
    // mean that none was refused.
    if (header.PayloadLength > maxPayload_) {
      // A frame larger than this connection may send now: nothing is reserved for it.
      refusedPayload_ = header.PayloadLength;
      FreeReceiveBuffer();
      return false;
    }
    // Runs under the lock, and again for the same frame each time bytes arrive while it is
    // incomplete. The check must therefore not count its calls as frames.
    if (headerCheck_ && !headerCheck_(header)) {
      // A frame its receiver would refuse once whole: refused before its payload is held.
      headerRefused_ = true;
      FreeReceiveBuffer();
      return false;
    }
    const int64_t length = header.PayloadLength;
    if (available < kPacketHeaderSize + length) {
      // The whole frame's room at once: grown a socket read at a time, a large
      // frame would be copied over and over while it arrives.
      const int64_t needed = receiveHead_ + kPacketHeaderSize + length;
      if (receive_.Capacity() <= needed) {
        const int64_t used = receive_.Size();
        // The first call makes the room, the second restores the real length so that the empty
        // room is not parsed as data. Growing may move the block, so frame and base are not used
        // after this.
        receive_.SetSize(needed);
        receive_.SetSize(used);
        // The result is not needed, as the method returns false either way. On refusal overBudget_
        // is set, and AddReceivedData then drops what follows.
        ChargeReceiveBuffer();
      }
      return false;
    }
    lastHeader_ = header;
    const uint8_t* payload = frame + kPacketHeaderSize;
    // The announced length may itself be damaged, so the payload is not skipped with the header: a
    // good frame may begin inside it.
    if (CalcChecksum(payload, static_cast<size_t>(length)) != header.Checksum) {
      // Drop the header; its payload bytes are searched for the next frame.
      receiveHead_ += kPacketHeaderSize;
      continue;
    }
    receiveHead_ += kPacketHeaderSize + length;
    // Without a callback an intact frame is consumed and dropped, not kept for later, so the
    // callback has to be set before the data comes.
    if (!onPacket_) continue;
    if (budget_ && length > 0) {
      // The copy is counted on top of the receive buffer and before it is made. On refusal this
      // packet is lost along with the buffer.
      if (!budget_->Take(length)) {
        FreeReceiveBuffer();
        overBudget_ = true;
        return false;
      }
      charged_ += length;
      out.charged = true;
    }
    out.callback = onPacket_;
    out.header = header;
    // Must come before the buffer is freed below, since payload points into it. The callback needs
    // its own copy anyway, because other threads may move the buffer while it runs.
    out.payload.assign(payload, payload + length);
    if (receiveHead_ == receive_.Size() && receive_.Capacity() > kKeptReceiveCapacity) {
      // A large frame's room is not kept for the small ones that follow.
      FreeReceiveBuffer();
    }
    return true;
  }
}

std::unique_ptr<tAnswItem> TBaseCommunicationProtocol::SendPacket(const void* payload, int64_t length, uint32_t command,
                                                                  TDateTime time, bool wait, int32_t answerId) {
  // A negative length counts as 0, and an empty payload is passed on as no slices, so its pointer
  // is never read.
  if (length < 0) length = 0;
  const TByteSlice whole{payload, static_cast<size_t>(length)};
  return SendPacket(&whole, length > 0 ? 1 : 0, command, time, wait, answerId);
}

void TBaseCommunicationProtocol::SendRawSlices(const TByteSlice* slices, int count) {
  // Joined into the send block (SendPacket holds the send lock): one SendRaw per frame.
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += slices[i].Size;
  send_.Reset();
  send_.SetSize(static_cast<int64_t>(total));
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    // An empty slice may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (slices[i].Size > 0) std::memcpy(send_.Memory() + at, slices[i].Data, slices[i].Size);
    at += slices[i].Size;
  }
  SendRaw(send_.Memory(), static_cast<int64_t>(total));
  send_.Reset();
}

std::unique_ptr<tAnswItem> TBaseCommunicationProtocol::SendPacket(const TByteSlice* payload, int count,
                                                                  uint32_t command, TDateTime time, bool wait,
                                                                  int32_t answerId) {
  // Tested before a slot is reserved, so this early return has nothing to free.
  if (!IsConnected()) return nullptr;
  constexpr int kMostSlices = 15;
  if (count < 0 || count > kMostSlices) throw Exception("Packet payload in too many pieces");
  int64_t length = 0;
  // The checksum is a sum: the pieces' sums add up to the whole payload's.
  uint32_t sum = 0;
  for (int i = 0; i < count; ++i) {
    length += static_cast<int64_t>(payload[i].Size);
    if (payload[i].Size > 0) sum += CalcChecksum(payload[i].Data, payload[i].Size);
  }
  if (length > static_cast<int64_t>(kMaxPacketPayload)) throw Exception("Packet payload too large");
  // Reserved before the frame leaves, as the answer may arrive on another thread before WaitFor is
  // reached.
  const int32_t id = wait ? answers_->Reserve() : answerId;
  try {
    // Keeps frames of different threads from mixing and guards send_. It is released at the end of
    // the try block, so others can send while this call waits for its answer.
    std::lock_guard<std::mutex> g(sendLock_);
    TPacketHeader header;
    header.SyncId = syncId_;
    // Brings the added sums back into range: pieces of 65000 and 1000 make 66000, which is sent as
    // 465.
    header.Checksum = static_cast<uint16_t>(sum % 65535u);
    header.Command = command;
    header.PayloadLength = static_cast<uint32_t>(length);
    header.TimeStamp = DateTimeToMSecs(time);
    header.AnswerId = id;
    uint8_t head[kPacketHeaderSize];
    header.Write(head);
    TByteSlice slices[kMostSlices + 1];
    slices[0] = {head, kPacketHeaderSize};
    for (int i = 0; i < count; ++i) slices[i + 1] = payload[i];
    SendRawSlices(slices, count + 1);
  } catch (...) {
    // WaitFor is not reached after a failed send, so the reserved slot is freed here.
    if (wait) answers_->Free(id);
    throw;
  }
  if (!wait) return nullptr;
  // Blocks the calling thread for up to the timeout. Inside a packet callback, that is the thread
  // that passes in the received bytes.
  return answers_->WaitFor(id, GetAnswerTimeout());
}

int TBaseCommunicationProtocol::GetIdleTimeout() {
  TLockGuard g(lock_);
  return idleTimeout_;
}

void TBaseCommunicationProtocol::SetIdleTimeout(int ms) {
  TLockGuard g(lock_);
  idleTimeout_ = ms;
}

std::shared_ptr<TStream> TBaseCommunicationProtocol::GetUserStream() {
  TLockGuard g(lock_);
  // The caller gets its own reference, so the stream outlives a replacement by SetUserStream while
  // it is in use.
  return userStream_;
}

void TBaseCommunicationProtocol::SetUserStream(std::shared_ptr<TStream> stream) {
  TLockGuard g(lock_);
  userStream_ = std::move(stream);
}

void* TBaseCommunicationProtocol::GetOwnerObject() {
  TLockGuard g(lock_);
  return ownerObject_;
}

void TBaseCommunicationProtocol::SetOwnerObject(void* owner) {
  TLockGuard g(lock_);
  // A plain pointer that is never freed here: whoever sets it must keep the object alive as long
  // as it may be fetched.
  ownerObject_ = owner;
}

void* TBaseCommunicationProtocol::GetUserData() {
  TLockGuard g(lock_);
  return userData_;
}

void TBaseCommunicationProtocol::SetUserData(void* data) {
  TLockGuard g(lock_);
  userData_ = data;
}

void TBaseCommunicationProtocol::SetLoggedIn(bool flag) {
  TLockGuard g(lock_);
  loggedIn_ = flag;
}

bool TBaseCommunicationProtocol::IsLoggedIn() {
  {
    TLockGuard g(lock_);
    if (!loggedIn_) return false;
  }
  // Asked after the lock is released, so the transport is not called with the parser's lock held.
  return IsConnected();
}

void TBaseCommunicationProtocol::TouchActivity() {
  TLockGuard g(lock_);
  // A monotonic clock, so setting the system time does not make a connection look idle or active.
  // The value is 0 until the first call.
  lastActivity_ = MonotonicMs();
}

int64_t TBaseCommunicationProtocol::LastActivity() {
  TLockGuard g(lock_);
  return lastActivity_;
}

// ---- Transports -----------------------------------------------------------------------

TCommunicationProtocol::TCommunicationProtocol(const TSyncId& syncId, std::shared_ptr<TClientSocket> socket)
    : TBaseCommunicationProtocol(syncId), socket_(std::move(socket)), peer_(socket_->RemoteAddress()) {}

void TCommunicationProtocol::SendRaw(const uint8_t* bytes, int64_t count) { socket_->SendBuf(bytes, count); }

bool TCommunicationProtocol::IsConnected() { return socket_->Connected(); }

// connection_ is declared before peer_ and so is set first. The address is read through the member
// because the parameter has been moved from by then.
TCommunicationProtocol2::TCommunicationProtocol2(const TSyncId& syncId,
                                                 std::shared_ptr<TQvTCPServerConnection> connection)
    : TBaseCommunicationProtocol(syncId), connection_(std::move(connection)), peer_(connection_->PeerIP()) {}

void TCommunicationProtocol2::SendRaw(const uint8_t* bytes, int64_t count) {
  connection_->WriteBuffer(bytes, count, true);
}

// Replaces the joining base version, so SendPacket does not come through SendRaw on this transport
// and send_ stays unused.
void TCommunicationProtocol2::SendRawSlices(const TByteSlice* slices, int count) {
  connection_->WriteSlices(slices, count);
}

bool TCommunicationProtocol2::IsConnected() { return connection_->Connected(); }

void TCommunicationProtocol2::Terminate(bool flag) {
  // The flag is set before the connection drops, so a thread woken by the drop already sees it.
  // The connection is dropped whichever value is passed.
  TBaseCommunicationProtocol::Terminate(flag);
  connection_->AbortReceive();
  connection_->Disconnect();
}

TCommunicationProtocolId::TCommunicationProtocolId(const TSyncId& syncId, std::shared_ptr<TQvTCPClient> client)
    : TBaseCommunicationProtocol(syncId), client_(std::move(client)), peer_(client_->PeerIP()) {}

// This transport keeps the base SendRawSlices, so each frame arrives here as one joined block.
void TCommunicationProtocolId::SendRaw(const uint8_t* bytes, int64_t count) {
  client_->WriteBuffer(bytes, count, true);
}

bool TCommunicationProtocolId::IsConnected() { return client_->Connected(); }

}  // namespace vistrel
