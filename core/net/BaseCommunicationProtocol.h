#pragma once
// The framed packet protocol that every TCP service speaks: a 62-byte header (sync
// id, payload checksum, command, payload length, time stamp, answer id) and the
// payload. A protocol object frames what its connection sends and parses what it
// receives back into packets; it owns no socket but sends through its transport.
//
// Header, all integers little-endian:
//   0  20  sync id          20  2  payload checksum   22  4  2
//   26  4  command          30  4  payload length     34  4  1
//   38  8  time stamp (ms)  46  4  answer id (-1 none) 50 12  zero
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/GlobalMemoryStream.h"
#include "core/net/AnswList.h"
#include "core/net/ByteBudget.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"

namespace vistrel {

constexpr int kPacketHeaderSize = 62;
constexpr int kSyncIdSize = 20;
// A payload length above this is taken for garbage, not waited for.
constexpr uint32_t kMaxPacketPayload = 64u * 1024 * 1024;

using TSyncId = std::array<uint8_t, kSyncIdSize>;

// The services' sync ids: the first 19 bytes are shared, the last names the service.
extern const TSyncId kSyncIdCaptureServer;  // network camera server (22)
extern const TSyncId kSyncIdRelay;          // relay service (25)
extern const TSyncId kSyncIdRemoteConsole;  // remote-console service (26)
extern const TSyncId kSyncIdEventLog;       // event-log server (27)

// Commands the frame layer knows (each service gives them their meaning).
enum : uint32_t {
  PCMD_BMP_FRAME_REQUEST = 1,
  PCMD_BMP_FRAME = 2,
  PCMD_JPEG_FRAME_REQUEST = 3,
  PCMD_JPEG_FRAME = 4,
  PCMD_END = 5,
  PCMD_HELLO = 9,
  PCMD_LOG_QUERY = 12,
  PCMD_LOG_QUERY_RESULT = 14,
  PCMD_RELAY_LOGIN = 22,
  PCMD_RELAY_TRANSPORT = 25,
  PCMD_RELAY_ACCOUNT = 30,
  PCMD_RWC = 80,
  PCMD_LOG_PROGRESS = 256,
};

// The time stamp of the hello: the fixed date-time 30000.0 (1982-02-18 00:00).
constexpr TDateTime kHelloDateTime = 30000.0;

struct TPacketHeader {
  TSyncId SyncId{};
  uint16_t Checksum = 0;
  int32_t Const2 = 2;
  uint32_t Command = 0;
  uint32_t PayloadLength = 0;
  int32_t Const1 = 1;
  int64_t TimeStamp = 0;
  int32_t AnswerId = -1;

  // Reads the 62 bytes at p / writes them (reserved bytes zero).
  static TPacketHeader Parse(const uint8_t* p);
  void Write(uint8_t* p) const;
};

class TBaseCommunicationProtocol {
 public:
  // Called once per complete, intact packet, outside the protocol's lock, on the
  // thread that passed the bytes in. The payload stream starts at 0 and is freed
  // when the call returns.
  using PacketCallback =
      std::function<void(TBaseCommunicationProtocol& protocol, const TPacketHeader& header, TMemoryStream& payload)>;

  explicit TBaseCommunicationProtocol(const TSyncId& syncId);
  virtual ~TBaseCommunicationProtocol();
  TBaseCommunicationProtocol(const TBaseCommunicationProtocol&) = delete;
  TBaseCommunicationProtocol& operator=(const TBaseCommunicationProtocol&) = delete;

  // ---- Transport ----------------------------------------------------------------
  virtual void SendRaw(const uint8_t* bytes, int64_t count) = 0;
  // A frame's pieces one after another, called by SendPacket under its send lock;
  // base: joined into one block for one SendRaw (a transport that can send them in
  // one gathered write does so instead).
  virtual void SendRawSlices(const TByteSlice* slices, int count);
  virtual std::string GetPeerAddress() = 0;
  virtual bool IsConnected() = 0;
  virtual int GetAnswerTimeout() { return 1000; }
  virtual void Terminate(bool flag);
  bool IsTerminated();

  // ---- Packets ------------------------------------------------------------------
  void SetOnPacket(PacketCallback callback);
  // Appends the bytes and delivers every packet they complete, in order. Bytes
  // before a sync id are dropped; a frame whose checksum fails is skipped.
  void AddReceivedData(const void* bytes, int64_t count);
  // Frames and sends one packet. Not connected: sends nothing and returns null.
  // wait false: the given answer id goes into the header, null is returned.
  // wait true: a slot is reserved, its id sent, and the answer awaited for
  // GetAnswerTimeout ms; returns the answered item (the caller frees it) or null.
  std::unique_ptr<tAnswItem> SendPacket(const void* payload, int64_t length, uint32_t command, TDateTime time,
                                        bool wait, int32_t answerId = -1);
  // The same with the payload in slices (a frame's picture shared where it lies):
  // the header and the slices leave in one gathered write, nothing is joined first.
  std::unique_ptr<tAnswItem> SendPacket(const TByteSlice* payload, int count, uint32_t command, TDateTime time,
                                        bool wait, int32_t answerId = -1);
  tAnswList& AnswList() { return *answers_; }
  const TSyncId& SyncId() const { return syncId_; }
  // Bytes received and not yet parsed into a packet.
  int64_t PendingBytes();
  // Bytes the receive buffer holds without growing: once a frame's header has
  // arrived, room for the whole frame is taken at once.
  int64_t ReceiveCapacity();
  // The largest payload accepted (at most kMaxPacketPayload, the default). A frame
  // whose header announces more is refused: nothing is reserved for it, parsing
  // stops and every later byte is dropped; RefusedPayload tells its length (0 while
  // none was refused). The owner ends the connection.
  void SetMaxPayload(uint32_t bytes);
  uint32_t RefusedPayload();
  // A check of each frame's header before anything is held for its payload (null:
  // none). A header it refuses is treated as an oversized frame: nothing is reserved,
  // parsing stops and every later byte is dropped; HeaderRefused tells it. The owner
  // ends the connection.
  using HeaderCheck = std::function<bool(const TPacketHeader& header)>;
  void SetHeaderCheck(HeaderCheck check);
  bool HeaderRefused();
  // The budget the receive buffer and the payload copies are counted against
  // (none: not counted). When a growth does not fit, the buffer is freed, every
  // later byte dropped and OverBudget is true; the owner ends the connection.
  void SetBudget(std::shared_ptr<TByteBudget> budget);
  bool OverBudget();
  // Bytes counted against the budget now.
  int64_t BudgetBytes();

  // ---- Per-connection slots of the owning service -------------------------------
  int GetIdleTimeout();
  void SetIdleTimeout(int ms);
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  std::shared_ptr<TStream> GetUserStream();
  void SetUserStream(std::shared_ptr<TStream> stream);
  void* GetOwnerObject();
  void SetOwnerObject(void* owner);
  void* GetUserData();
  void SetUserData(void* data);
  void SetLoggedIn(bool flag);
  // True when logged in and the transport is still connected.
  bool IsLoggedIn();
  void TouchActivity();
  int64_t LastActivity();

 private:
  struct Delivery;
  // Under the lock: the next packet, if the buffer holds one.
  bool ParseNext(Delivery& out);
  // Under the lock: counts the receive buffer's growth; false (buffer freed, over
  // budget) when it does not fit.
  bool ChargeReceiveBuffer();
  void FreeReceiveBuffer();

  TSyncId syncId_;
  TCriticalSection lock_;  // parser state, flags, per-connection slots
  std::mutex sendLock_;    // serialises sends without blocking the parser
  TGlobalMemoryStream receive_;
  int64_t receiveHead_ = 0;  // bytes of receive_ already consumed
  TGlobalMemoryStream send_;
  TPacketHeader lastHeader_;
  std::unique_ptr<tAnswList> answers_;
  std::shared_ptr<const PacketCallback> onPacket_;
  uint32_t maxPayload_ = kMaxPacketPayload;
  uint32_t refusedPayload_ = 0;
  HeaderCheck headerCheck_;
  bool headerRefused_ = false;
  std::shared_ptr<TByteBudget> budget_;
  int64_t charged_ = 0;  // receive buffer and payload copies counted against budget_
  bool overBudget_ = false;
  bool terminated_ = false;
  int idleTimeout_ = 30000;
  std::shared_ptr<TStream> userStream_;
  void* ownerObject_ = nullptr;
  void* userData_ = nullptr;
  bool loggedIn_ = false;
  int64_t lastActivity_ = 0;
};

class TQvTCPClient;
class TQvTCPServerConnection;
class TClientSocket;

// Over the asynchronous client socket of the protocol clients.
class TCommunicationProtocol : public TBaseCommunicationProtocol {
 public:
  TCommunicationProtocol(const TSyncId& syncId, std::shared_ptr<TClientSocket> socket);
  void SendRaw(const uint8_t* bytes, int64_t count) override;
  // The remote address when the protocol was created (empty before a connection).
  std::string GetPeerAddress() override { return peer_; }
  bool IsConnected() override;

 private:
  std::shared_ptr<TClientSocket> socket_;
  std::string peer_;
};

// Over a connection accepted by the own TCP server.
class TCommunicationProtocol2 : public TBaseCommunicationProtocol {
 public:
  TCommunicationProtocol2(const TSyncId& syncId, std::shared_ptr<TQvTCPServerConnection> connection);
  void SendRaw(const uint8_t* bytes, int64_t count) override;
  void SendRawSlices(const TByteSlice* slices, int count) override;
  std::string GetPeerAddress() override { return peer_; }
  bool IsConnected() override;
  // Also ends a running receive and drops the connection.
  void Terminate(bool flag) override;
  TQvTCPServerConnection& Connection() { return *connection_; }

 private:
  std::shared_ptr<TQvTCPServerConnection> connection_;
  std::string peer_;
};

// Over a blocking own TCP client.
class TCommunicationProtocolId : public TBaseCommunicationProtocol {
 public:
  TCommunicationProtocolId(const TSyncId& syncId, std::shared_ptr<TQvTCPClient> client);
  void SendRaw(const uint8_t* bytes, int64_t count) override;
  std::string GetPeerAddress() override { return peer_; }
  bool IsConnected() override;
  int GetAnswerTimeout() override { return 5000; }

 private:
  std::shared_ptr<TQvTCPClient> client_;
  std::string peer_;
};

}  // namespace vistrel
