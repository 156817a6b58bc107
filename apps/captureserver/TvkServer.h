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
// that a guessing client cannot flood the event list. A client silent for longer than
// its idle time-out is dropped; the time-out a client asks for is clamped to
// 1 s .. 1 h, and the arithmetic is 64-bit.
//
// No toolkit here: the window reaches the core through ITvkServerHost, whose calls
// come from the connection threads (the window posts them to its own thread).
#include <cstdint>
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
  // The address the service listens on ("" = every address).
  std::string BindAddress;
};

class TTvkServer {
 public:
  explicit TTvkServer(ITvkServerHost& host, const Clock& clock = RealClock(), TTvkServerLimits limits = {});
  ~TTvkServer();
  TTvkServer(const TTvkServer&) = delete;
  TTvkServer& operator=(const TTvkServer&) = delete;

  // Listens on the port (0: any free one) with the client password (empty: none);
  // raises the socket error when the port cannot be bound.
  void Start(uint16_t port, const std::string& password);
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
  std::shared_ptr<Client> FindClient(TQvTCPServerConnection* connection) const;

  ITvkServerHost& host_;
  const Clock& clock_;
  const TTvkServerLimits limits_;
  TLogPace passwordPace_;
  TQvTCPServer server_;

  // The frame lock: the picture, the JPEG, the frame time and flags, the password,
  // the clients and the shown client.
  mutable std::recursive_mutex lock_;
  TPicture picture_;
  TFrameBuffer jpeg_;
  TDateTime frameTime_ = 0;
  bool frameAvailable_ = false;
  bool closing_ = false;
  std::string password_;
  std::vector<std::shared_ptr<Client>> clients_;
  const Client* shownClient_ = nullptr;
};

}  // namespace vistrel
