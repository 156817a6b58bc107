#pragma once
// The remote-console service: remote consoles, other installations and the record
// viewer list this server's cameras, fetch frames and thumbnails, change camera
// options, add sources, test connections, query the event log and read record files.
//
// Every request and reply is a frame with command 80 around a TRwcPacket envelope:
// kind 1 carries log and record-file commands, kind 3 video commands. The service
// runs on its own TQvTCPServer, one peer thread per connection. What it needs from
// the server core (the video-source manager's operations, the event-log queries,
// the record and event files, the texts and the log) comes through IRwcVideoOps and
// IRwcServerHost, so the core owns one TRwcServer and implements those two.
//
// The video commands do not need a connection: the relay client runs the same
// ExecVdsCommand for the video commands it receives.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/FrameBuffer.h"
#include "core/base/GatheredStream.h"
#include "core/base/LogKind.h"
#include "core/net/BaseCommunicationProtocol.h"
#include "core/net/ByteBudget.h"
#include "core/net/QvTCPServer.h"
#include "core/platform/Clock.h"
#include "core/records/VrmPacket.h"

namespace vistrel {

class Tdm_vrm_server;
class Tdm_threadtimer;
class TRwcServer;

constexpr uint16_t kRwcDefaultPort = 5435;
// The core activates the service by this one-shot timer of its timer module 1,
// this long after each configuration.
constexpr int kRwcStartTimerId = 267;
constexpr int kRwcStartDelayMs = 5000;

// Service command codes (the envelope's code).
enum TRwcCommand : int32_t {
  SCMD_PROTOSTMREAD = 49,
  SCMD_LOG_INFO = 11,
  SCMD_LOG_GETLIST = 12,
  SCMD_LOG_LISTRESULT = 14,
  SCMD_LOG_PROGRESS = 256,
  SCMD_VDS_GETCAMERALIST = 288,
  SCMD_VDS_CAMERALIST = 289,
  SCMD_VDS_GETFRAME = 290,
  SCMD_VDS_FRAME = 291,
  SCMD_VDS_CAMERAACTION = 292,
  SCMD_VDS_GETDEVICES = 294,
  SCMD_VDS_DEVICES = 295,
  SCMD_VDS_CHECKCONNECTION = 296,
  SCMD_VDS_CHECKCONNECTIONRESULT = 297,
  SCMD_VDS_ADDSOURCE = 304,
  SCMD_VDS_CAMERAOPTS = 305,
  SCMD_VDS_SETCAMERAOPTS = 306,
  SCMD_VDS_ALARM = 307,
  SCMD_VDS_GETTHUMBS = 308,
  SCMD_VDS_GETFRAME2 = 309,
  SCMD_JPGS_LIST = 384,
  SCMD_JPGS_OPENFILE = 385,
};

// Frame requests: a quality above this gets the camera's own JPEG labelled
// kRwcFullFrameQuality; up to it, the thumbnail encoded at quality + kRwcThumbQualityOffset,
// that sum kept within 1..100.
constexpr int32_t kRwcThumbQualityLimit = 29;
constexpr int32_t kRwcThumbQualityOffset = 60;
constexpr int32_t kRwcFullFrameQuality = 90;
// Command 49 reads at most this much at once; the reply's position tells the peer
// where the read ended.
constexpr int32_t kRwcMaxFileRead = 1024 * 1024;

// What the video-source manager gives the video commands. Called on the thread of
// the connection (or the relay client); operations that must run on the main thread
// (devices, adding a source, the kind-0 connection test) are the core's to send there.
class IRwcVideoOps {
 public:
  virtual ~IRwcVideoOps() = default;
  // 288: every camera of every source with its 866-byte status record.
  virtual void GetCameraList(TVdsPacketCameraList& list) = 0;
  // The camera's current JPEG frame and its description; false when it has none.
  virtual bool CameraFrameByUniix(int32_t uix, TStream& jpeg, TCameraFrameInfo& info) = 0;
  // The same frame as the camera shares it (null when none). Base: a buffer made
  // from CameraFrameByUniix; a core whose cameras share their frames hands out one
  // by reference.
  virtual TFrameBuffer CameraFrameBufferByUniix(int32_t uix, TCameraFrameInfo& info);
  // The camera's thumbnail (thumbnail data) and its description; false when none.
  virtual bool CameraThumbByUniix(int32_t uix, TStream& thumbnail, TCameraFrameInfo& info) = 0;
  // 292: a camera action.
  virtual void CameraAction(int32_t uix, int32_t action) = 0;
  // 294: names of the local capture devices.
  virtual std::vector<std::string> ListCaptureDevices() = 0;
  // 296: connection test; errorText is sent back.
  virtual bool CheckConnection(const TVdsCheckConnectionPacket& description, std::string& errorText) = 0;
  // 304: build the source, start it and save the state.
  virtual void AddSourceFromDescription(const TVdsCheckConnectionPacket& description) = 0;
  // 305: fills the record with the camera's current status.
  virtual void CameraInfoByUniix(int32_t uix, TCameraStatusBytes& record) = 0;
  // 306: applies the settings block to the camera.
  virtual void CameraUpdateByUniix(int32_t uix, const TCameraSettingsBytes& settings) = 0;
  // 308: thumbnails of all cameras.
  virtual void GetThumbnails(TThumbList& list) = 0;
};

// The frame reply of a camera for the requested quality, or none when the camera
// has no frame.
std::unique_ptr<TVdsFramePacket> GetFramePacket(IRwcVideoOps& video, int32_t uix, int32_t quality);

// A video command (kind 3). Returns the reply packet with its type, or none.
// Errors of 290/309 and 308 are raised again as "SCMD_VDS_GETFRAME: " and
// "SCMD_VDS_GETTHUMBS: " + message.
std::unique_ptr<TVrmPacket> ExecVdsCommand(IRwcVideoOps& video, int32_t type, TVrmPacket* payload, int32_t& replyType);

// The uix in a camera status record.
int32_t StatusRecordUix(const TCameraStatusBytes& record);

// One step of a remote event-log query: progress below 100 with the request's text,
// then one step at 100 with the done flag, the result text and the list.
struct TRwcLogQueryStep {
  int32_t Progress = 0;
  std::string Text;
  std::string ResultText;
  bool Done = false;
  std::unique_ptr<TLogInfoList> List;
};
using TRwcLogQueryCompletion = std::function<void(TRwcLogQueryStep& step)>;

// Queues a remote query on the event-log server and turns its completion calls into
// steps: the core's implementation of IRwcServerHost::QueueLogQuery.
bool QueueRwcLogQuery(Tdm_vrm_server& server, const TEventCond& cond, TBaseCommunicationProtocol* protocol,
                      TRwcLogQueryCompletion completion);

// What the service needs from the server core besides the video operations.
class IRwcServerHost {
 public:
  virtual ~IRwcServerHost() = default;
  virtual IRwcVideoOps& Video() = 0;
  // True once the core shuts down: packets are ignored, loops end.
  virtual bool IsTerminating() = 0;
  // A line of the core's log (LogMsg; the service prefixes "[RWC] - " itself).
  virtual void LogMsg(const std::string& text, TCameraLogAdvancedInfo kind) = 0;
  // A line for the text log only (AddLogText).
  virtual void LogText(const std::string& text, TCameraLogAdvancedInfo kind) = 0;
  // The core's text of that number (18 invalid login, 19 server disabled, 20 RWC
  // connection error, 21 server started on port, 22 RWC thread terminated).
  virtual std::string Text(int number);
  virtual std::string GetStorageDir() = 0;
  virtual TDateTime Now();
  virtual void CloseEventFiles() {}
  virtual void CloseRecordFiles() {}
  // Queues a remote query; false when it was refused.
  virtual bool QueueLogQuery(const TEventCond& cond, TBaseCommunicationProtocol* protocol,
                             TRwcLogQueryCompletion completion) = 0;
};

// Limits of the service; tests shorten the times.
struct TRwcServerLimits {
  // Logged-in consoles. Peers that have not logged in have their own, smaller share
  // (in all and per address) and never take a console's place: when their share is
  // full, the one of them waiting longest is dropped for the newcomer.
  int MaxConnections = 64;
  int MaxLoginPending = 16;
  int MaxLoginPendingPerAddress = 4;
  // A peer gets this long to log in.
  int LoginTimeoutMs = 5000;
  // Before the login a frame may be no larger than a login envelope can be; a larger
  // one closes the connection.
  uint32_t MaxLoginFrameBytes = 16 * 1024;
  int MaxFailedLogins = 5;
  // A failed-login line, and the lines of connections that never logged in, at most
  // this often; lines left out are counted into the next.
  int FailedLoginLogIntervalMs = 60000;
  // Replies waiting for one connection (the oldest broadcasts go first).
  int64_t MaxPendingBytes = 16LL * 1024 * 1024;
  // Every byte held for the connections together (read buffers, unfinished frames,
  // payload copies, replies waiting): the one that would pass it is closed. Well
  // below the guardian's working-set limit.
  int64_t MaxHeldBytes = 96LL * 1024 * 1024;
  int PassSleepMs = 300;
  int TerminateWaitMs = 10000;
  // The address listened on; empty: every address.
  std::string BindAddress;
  Clock* clock = nullptr;  // the real clock when null
};

// What one connection holds besides its frames: the read buffer of the connection
// and the chunk the loop reads into.
constexpr int64_t kRwcConnectionFixedBytes = 2 * 32768;

// The per-connection protocol object with its pending replies and open record file.
class TRwcCommProtocol : public TCommunicationProtocol2 {
 public:
  // The replies are counted against budget too (none: not counted).
  TRwcCommProtocol(std::shared_ptr<TQvTCPServerConnection> connection, int64_t maxPendingBytes,
                   std::shared_ptr<TByteBudget> budget = nullptr);
  ~TRwcCommProtocol() override;

  // Appends a reply with its answer id; a broadcast may be dropped later to make
  // room. False when the reply does not fit even after dropping every broadcast.
  bool QueueReply(const uint8_t* bytes, int64_t length, int32_t answerId, bool broadcast = false);
  // The same for a reply written in pieces (a frame's picture shared where it lies);
  // one reply may be queued for several connections.
  bool QueueReply(std::shared_ptr<const TGatheredStream> pieces, int32_t answerId, bool broadcast = false);
  struct TReply {
    std::shared_ptr<const TGatheredStream> Pieces;
    int32_t AnswerId = -1;
    bool Broadcast = false;
    int64_t Size() const { return Pieces ? Pieces->Size() : 0; }
  };
  // Takes every pending reply and empties the list in the same step; the replies
  // stay counted until RepliesSent.
  std::deque<TReply> TakeReplies();
  void RepliesSent();
  int64_t PendingReplyBytes();
  int64_t DroppedBroadcasts() const { return dropped_.load(); }

  // The record file opened by command 385.
  std::unique_ptr<TStream> File;
  int FailedLogins = 0;
  int64_t ConnectedAtMs = 0;
  std::atomic<int64_t> LastInputMs{0};
  // Set by command 9 with a time-out above 0: silence that long ends the connection.
  std::atomic<bool> IdleTimeoutSet{false};
  // Counted as a logged-in console / dropped to make room for a newcomer (under the
  // server's list lock).
  bool Admitted = false;
  bool Evicted = false;
  // The thread of the connection loop (set before the loop starts).
  std::thread::id LoopThread;
  std::string Peer;

 private:
  friend class TRwcServer;
  std::mutex replyLock_;
  std::deque<TReply> replies_;
  int64_t pendingBytes_ = 0;
  int64_t takenBytes_ = 0;
  int64_t maxPendingBytes_;
  std::shared_ptr<TByteBudget> budget_;
  std::atomic<int64_t> dropped_{0};
  // Lines of a connection that has not logged in wait here: written at its login,
  // or at its end through the pace of lines from peers that never logged in.
  struct TLine {
    std::string Text;
    TCameraLogAdvancedInfo Kind;
    bool TextLog;
  };
  std::mutex linesLock_;
  std::vector<TLine> heldLines_;
  bool everAdmitted_ = false;
};

class TRwcServer {
 public:
  explicit TRwcServer(IRwcServerHost& host, const TRwcServerLimits& limits = {});
  // Deactivates and closes every connection.
  ~TRwcServer();
  TRwcServer(const TRwcServer&) = delete;
  TRwcServer& operator=(const TRwcServer&) = delete;

  // SetupRwcServer: deactivates when active (logging text 19 when the service is now
  // off), keeps port, login and password (plain
  // texts). Returns whether the core should (re)arm its start timer (enabled and a
  // login is set). An empty login is refused with a log line: without one anyone
  // who reaches the port could drive the cameras and read every record.
  bool Setup(uint16_t port, bool enabled, const std::string& login, const std::string& password);
  // OnRwcStartTimer: activates and logs "[RWC] - " + text 21 + " " + port.
  // Does nothing when not enabled or without a login.
  void Activate();
  // Deactivates (waits up to TerminateWaitMs for the connections); logs text 19
  // when it was active and logDisabled is set.
  void Deactivate(bool logDisabled = false);
  bool Active() const { return server_.Active(); }
  // The port really listened on (after activation), else the configured one.
  uint16_t Port() const;
  // DisconnectRwcClients: every connection is told to end.
  void DisconnectClients();
  size_t ConnectionCount();
  size_t PeerThreadCount() const { return server_.PeerCount(); }
  // Connections that have not logged in yet.
  size_t LoginPendingCount();
  // Bytes held for the connections now, and the most held at once.
  int64_t HeldBytes() const;
  int64_t PeakHeldBytes() const;

  // Request 260 of the core: the packet (type, kind) to every logged-in connection,
  // answer id -1. Returns the number of connections it was queued for.
  int BroadcastRwcPacket(int32_t type, std::unique_ptr<TVrmPacket> packet, int32_t kind);
  // The same with the envelope already serialised (the core's QueueRwcReplies of its
  // background dispatcher).
  int QueueRwcReplies(const uint8_t* bytes, int64_t size);
  int QueueRwcReplies(const std::shared_ptr<const TGatheredStream>& pieces);

  // The packet handler of every connection (exposed for the fuzz target).
  void OnRwcPacket(TBaseCommunicationProtocol& protocol, const TPacketHeader& header, TMemoryStream& payload);
  // Kind-1 commands.
  void ExecLogCommand(int32_t type, TVrmPacket* payload, int32_t answerId, TRwcCommProtocol& protocol);
  // Wraps and queues a reply; false (and the protocol terminated) when it could not.
  bool ReturnRwcPacket(TRwcCommProtocol& protocol, int32_t type, int32_t answerId, int32_t kind,
                       std::unique_ptr<TVrmPacket> payload);

  // A plain name of a record or event file, else raises "Invalid file name".
  static std::string CheckRecordFileName(const std::string& requested);
  // A peer's file name as a log line or an error text shows it: at most 96 bytes
  // (then "... (<n> bytes)"), control characters as '?'.
  static std::string FileNameForLog(const std::string& name);

 private:
  struct TState;
  void OnConnect(TQvPeerThread& thread);
  void OnExecute(TQvPeerThread& thread);
  void OnDisconnect(TQvPeerThread& thread);
  std::shared_ptr<TRwcCommProtocol> FindProtocol(TQvTCPServerConnection* connection);
  bool CheckLogin(TRwcCommProtocol& protocol, const TRwcPacket& envelope);
  void FailedLogin(TRwcCommProtocol& protocol);
  // Counts a console that logged in; false (connection ended) when every console
  // place is taken.
  bool Admit(TRwcCommProtocol& protocol);
  // A line about a connection: written at once for a console that logged in, else
  // held with the connection (protocol null: through the pace at once).
  void ConnectionLine(TRwcCommProtocol* protocol, const std::string& text, TCameraLogAdvancedInfo kind, bool textLog);
  void WriteLine(const std::string& text, TCameraLogAdvancedInfo kind, bool textLog);
  // The lines held by a connection that ends without having logged in: one
  // connection's lines an interval, with the count of those left out.
  void ReleaseHeldLines(TRwcCommProtocol& protocol);
  // The disconnect wait of a connection whose loop still runs, from another thread.
  void WaitForConnectionLoop(const std::shared_ptr<TRwcCommProtocol>& protocol);
  void OpenFile(TProtoStreamData& request, TRwcCommProtocol& protocol, int32_t answerId);
  void ReadFile(TProtoStreamData& request, TRwcCommProtocol& protocol, int32_t answerId);
  void LogRwc(const std::string& text, TCameraLogAdvancedInfo kind);
  int64_t NowMs() const;

  IRwcServerHost& host_;
  TRwcServerLimits limits_;
  std::shared_ptr<TState> state_;
  TQvTCPServer server_;
};

// The core's part after each configuration whose Setup returned true: timer 267 of
// its timer module 1 is removed and added again as a one-shot of kRwcStartDelayMs
// whose end activates the service (on the timer module's thread).
void ScheduleRwcStart(Tdm_threadtimer& timers, TRwcServer& server);

}  // namespace vistrel
