#pragma once
// A scripted remote console for the tests of the remote-console service: frames and
// envelopes are laid out by hand, replies are read back as raw frames. Also the fake
// core (video operations, log queries, texts, log lines) that the service runs against.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/server/RwcServer.h"

namespace vistrel::testing {

// Little-endian pieces of a payload.
std::string I32(int32_t v);
std::string I64(int64_t v);
std::string Str(const std::string& s);  // 32-bit length and the bytes
std::string Zeros(size_t n);
// The sync id of the remote-console service laid out by hand.
std::string RwcSyncBytes();
// A frame: sync id, sum of (byte mod 11) mod 65535, 2, command, length, 1, stamp 0,
// answer id, 12 zeros, payload.
std::string RwcFrame(uint32_t command, const std::string& payload, int32_t answerId = -1);
// An envelope: header text, inner type, inner bytes, code, sender, kind, 3 zeros.
std::string Envelope(const std::string& scrambledPassword, int32_t innerType, const std::string& inner, int32_t code,
                     const std::string& scrambledLogin, int32_t kind);
// The scrambled form of a text laid out by hand (base 40, filler 0).
std::string ScrambledByHand(const std::string& text);
// The 866-byte status record the fake gives camera uix.
std::string StatusRecordBytes(int32_t uix);

struct TRawFrame {
  uint32_t Command = 0;
  int32_t AnswerId = 0;
  std::string SyncId;
  uint16_t Checksum = 0;
  std::string Payload;
};

class TScriptedConsole {
 public:
  TScriptedConsole() = default;
  ~TScriptedConsole();
  bool Connect(uint16_t port);
  void Close();
  bool Send(const std::string& bytes);
  // The next frame, or none within timeoutMs (or when the server closed).
  std::optional<TRawFrame> Receive(int timeoutMs = 5000);
  // True when the server closes the connection within timeoutMs (bytes are drained).
  bool WaitClosed(int timeoutMs = 5000);
  // Sends a video or log request with the console's login.
  bool Request(int32_t kind, int32_t code, int32_t innerType, const std::string& inner, int32_t answerId = -1);
  std::string Login = "admin";
  std::string Password = "secret";
  int Fd() const { return fd_; }

 private:
  bool ReadExact(std::string& out, size_t n, int timeoutMs);
  int fd_ = -1;
  std::string buffer_;
};

// The fake core.
class TFakeRwcCore : public IRwcServerHost, public IRwcVideoOps {
 public:
  TFakeRwcCore();
  // ---- IRwcServerHost
  IRwcVideoOps& Video() override { return *this; }
  bool IsTerminating() override { return terminating; }
  void LogMsg(const std::string& text, TCameraLogAdvancedInfo kind) override;
  void LogText(const std::string& text, TCameraLogAdvancedInfo kind) override;
  std::string GetStorageDir() override { return storageDir; }
  TDateTime Now() override { return now; }
  void CloseEventFiles() override { ++closedEventFiles; }
  void CloseRecordFiles() override { ++closedRecordFiles; }
  bool QueueLogQuery(const TEventCond& cond, TBaseCommunicationProtocol* protocol,
                     TRwcLogQueryCompletion completion) override;
  // ---- IRwcVideoOps
  void GetCameraList(TVdsPacketCameraList& list) override;
  bool CameraFrameByUniix(int32_t uix, TStream& jpeg, TCameraFrameInfo& info) override;
  // Camera 7's frame by reference when sharedFrame is set (as a core whose cameras
  // share their frames), else the base's copy.
  TFrameBuffer CameraFrameBufferByUniix(int32_t uix, TCameraFrameInfo& info) override;
  bool CameraThumbByUniix(int32_t uix, TStream& thumbnail, TCameraFrameInfo& info) override;
  void CameraAction(int32_t uix, int32_t action) override;
  std::vector<std::string> ListCaptureDevices() override { return {"Dev A", "Dev B"}; }
  bool CheckConnection(const TVdsCheckConnectionPacket& description, std::string& errorText) override;
  void AddSourceFromDescription(const TVdsCheckConnectionPacket& description) override;
  void CameraInfoByUniix(int32_t uix, TCameraStatusBytes& record) override;
  void CameraUpdateByUniix(int32_t uix, const TCameraSettingsBytes& settings) override;
  void GetThumbnails(TThumbList& list) override;

  std::vector<std::string> Lines();
  int CountLines(const std::string& part);
  std::vector<std::string> Calls();

  TFrameBuffer sharedFrame;
  std::atomic<bool> terminating{false};
  TDateTime now = 45000.5;
  std::string storageDir;
  std::atomic<int> closedEventFiles{0}, closedRecordFiles{0};
  std::string jpeg;            // the full frame of camera 7
  TCameraFrameInfo frameInfo;  // its description
  int thumbWidth = 32, thumbHeight = 24;
  TEventCond lastCond;
  // Completion steps the fake query plays.
  std::vector<std::pair<int32_t, std::string>> querySteps{{50, "Reading"}};
  // Called by a camera action (292) on the connection's thread, after it is noted.
  std::function<void()> onAction;

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> calls_;
};

// The service on loopback (a free port, login "admin" / "secret", 20 ms passes) on the
// fake core; null when it did not start.
std::unique_ptr<TRwcServer> StartLoopbackRwcServer(TFakeRwcCore& core);

}  // namespace vistrel::testing
