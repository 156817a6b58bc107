#pragma once
// The serving core of the network camera server: it keeps the newest captured picture
// (as a picture for BMP replies and as a JPEG of quality 90) and serves it to the
// surveillance installations that connect over the packet protocol (camera server
// sync id), one connection thread each:
//
//   command 1  (payload: the scrambled password)  -> command 2, the picture as a BMP file
//   command 3  (payload: the scrambled password)  -> command 4, the JPEG
//   command 5                                     -> the connection ends
//   command 9  (payload: u32 idle time-out in 10 ms units) -> the client's silence limit
//
// Replies carry answer id -1 and the frame's time. Nothing is answered before the
// first frame, while the window closes, or to a wrong password. A client that sends a
// wrong password five times is disconnected; each failure is an event line, paced so
// that a guessing client cannot flood the event list. Failures are also counted per
// address across connections: past a few, the address is refused for a time that
// doubles with every further failure, so reconnecting does not buy more guesses. A
// password that could not be read refuses every client. A client silent for longer
// than its idle time-out is dropped; the time-out a client asks for is clamped to
// 1 s .. 1 h, and the arithmetic is 64-bit.
//
// Places are capped: clients that have not yet passed the password (or, without one,
// sent anything) have a small share of their own, in all and per address, and the one
// waiting longest makes room for a newcomer; the others have a fixed number of places.
// With a password set, the lines of a connection that never passed it are held and
// written through a pace (one such connection a minute, with the count left out).
//
// No toolkit here: the window reaches the core through ITvkServerHost, whose calls
// come from the connection threads (the window posts them to its own thread).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/FrameBuffer.h"
#include "core/base/StreamEncoding.h"
#include "core/media/Picture.h"
#include "core/net/BaseCommunicationProtocol.h"
#include "core/net/QvTCPServer.h"
#include "core/platform/Clock.h"
#include "core/server/LogPace.h"

namespace vistrel {

constexpr uint16_t kTvkDefaultPort = 5431;
constexpr int kTvkJpegQuality = 90;
// The idle time-out of a new connection, in 10 ms units (300 s).
constexpr int64_t kTvkDefaultIdleUnits = 30000;
// What a client may ask for with command 9, in milliseconds.
constexpr int64_t kTvkMinIdleMs = 1000;
constexpr int64_t kTvkMaxIdleMs = 3600000;
// Wrong passwords after which a connection is closed.
constexpr int kTvkMaxPasswordFailures = 5;

// The silence limit in milliseconds for a command-9 value (10 ms units), clamped.
int64_t TvkIdleLimitMs(uint32_t units);

// The numbered texts of the main window that the core uses.
enum TTvkText : int {
  tvkConnected = 23,
  tvkConnectedToClient = 24,
  tvkConnectionClosed1 = 25,
  tvkConnectionClosed2 = 26,
  tvkInvalidClientPassword = 29,
  tvkPasswordUnreadable = 30,
  tvkInvalidSetting = 31,
  tvkUsedInstead = 32,
};

class ITvkServerHost {
 public:
  virtual ~ITvkServerHost() = default;
  // A numbered text of the main window in the current language.
  virtual std::string Text(int number) = 0;
  // An event line (any thread).
  virtual void PostEvent(const std::string& text) = 0;
  // The client shown in the window: its address, or "" when none is (any thread).
  virtual void ShowClient(const std::string& address) = 0;
};

struct TTvkServerLimits {
  // The longest a connection thread blocks in one read before it looks at its
  // silence limit and stop flags again.
  int PassMs = 1000;
  // The pace of the wrong-password lines.
  int64_t PasswordLinePaceMs = 60000;
  // A reply that moves no byte for this long ends its connection: a client that never
  // reads holds neither its thread nor a stop.
  int SendTimeoutMs = 5000;
  // The farewell of a stop waits no longer than this for each client.
  int FarewellTimeoutMs = 200;
  // Clients that passed the password, and the share of those that have not (in all
  // and per address).
  int MaxClients = 64;
  int MaxPending = 16;
  int MaxPendingPerAddress = 4;
  // Wrong passwords from one address before it is refused; the first refusal lasts
  // BanFirstMs and each further failure doubles it, up to BanMaxMs. A right password
  // clears the address; one quiet for ForgetFailuresMs is forgotten.
  int FailuresBeforeBan = 5;
  int64_t BanFirstMs = 1000;
  int64_t BanMaxMs = 300000;
  int64_t ForgetFailuresMs = 3600000;
  // The addresses remembered at most.
  size_t MaxTrackedAddresses = 4096;
  // The address the service listens on ("" = every address).
  std::string BindAddress;
};

class TTvkServer {
 public:
  explicit TTvkServer(ITvkServerHost& host, const Clock& clock = RealClock(), TTvkServerLimits limits = {});
  ~TTvkServer();
  TTvkServer(const TTvkServer&) = delete;
  TTvkServer& operator=(const TTvkServer&) = delete;

  // Listens on the port (0: any free one) with the client password (empty: none;
  // unreadable: every client is refused); raises the socket error when the port cannot
  // be bound.
  void Start(uint16_t port, const std::string& password, bool passwordUnreadable = false);
  // Sends command 5 to every client, then closes every connection and stops listening.
  void Stop();
  bool Active() const;
  // The port really bound while active, else 0.
  uint16_t Port() const;

  // The newest picture (capture thread): kept for BMP replies and encoded as JPEG.
  void SetFrame(const TPicture& picture, TDateTime time);
  // Forgets the picture: frames are not answered until the next one.
  void ClearFrame();
  bool FrameAvailable() const;
  // The window accepted to close: frames are refused from now on.
  void SetClosing(bool closing);

  size_t ClientCount() const;
  // Clients that have not passed the password yet.
  size_t PendingCount() const;
  // Wrong passwords checked since the start (tests and measurements).
  int64_t FailedChecks() const;
  // Whether clients from the address are refused now.
  bool AddressRefused(const std::string& address) const;
  // Replies being written now (a client that does not read keeps one here).
  size_t SendsInProgress() const;
  // The JPEG of the newest frame (for tests), and a copy of its picture (the preview).
  TFrameBuffer Jpeg() const;
  void CopyPicture(TPicture& picture) const;

 private:
  struct Client;
  void OnConnect(TQvPeerThread& thread);
  void OnExecute(TQvPeerThread& thread);
  void OnDisconnect(TQvPeerThread& thread);
  void OnPacket(Client& client, const TPacketHeader& header, TMemoryStream& payload);
  bool CheckClientPassword(Client& client, TMemoryStream& payload);
  // Sends a reply unless serving stops; a stop closes a connection caught sending.
  void SendReply(Client& client, const void* bytes, int64_t length, uint32_t command, TDateTime time);
  std::shared_ptr<Client> FindClient(TQvTCPServerConnection* connection) const;
  // Under the frame lock: the client passed; false when there is no place for it.
  bool AdmitLocked(Client& client);
  // Under the frame lock: a wrong password from the address; the refusal it starts (ms).
  int64_t CountFailureLocked(const std::string& address);
  bool RefusedLocked(const std::string& address) const;
  // The client's connected line, once, and the window shows it when none is shown.
  void ConnectionLines(Client& client);

  struct TAddressFailures {
    int count = 0;
    int64_t lastMs = 0;
    int64_t refusedUntilMs = 0;
  };

  ITvkServerHost& host_;
  const Clock& clock_;
  const TTvkServerLimits limits_;
  TLogPace passwordPace_;
  TLogPace connectionPace_;
  TQvTCPServer server_;

  // The frame lock: the picture, the JPEG, the frame time and flags, the password,
  // the clients and the shown client.
  mutable std::recursive_mutex lock_;
  TPicture picture_;
  TFrameBuffer jpeg_;
  TDateTime frameTime_ = 0;
  bool frameAvailable_ = false;
  bool closing_ = false;
  bool stopping_ = false;
  std::string password_;
  bool passwordUnreadable_ = false;
  std::vector<std::shared_ptr<Client>> clients_;
  std::map<std::string, TAddressFailures> failures_;
  int64_t failedChecks_ = 0;
  const Client* shownClient_ = nullptr;
};

}  // namespace vistrel
