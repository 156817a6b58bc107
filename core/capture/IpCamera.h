#pragma once
// Network cameras read over TCP with the own TCP client.
//
// TCommonIPCamera keeps the connection settings, the JPEG and picture of the current
// frame and the step that turns a received JPEG into the frame, the picture and the
// detector's input. TCommonHttpIpCamera speaks HTTP to the camera: a multipart
// ("x-mixed-replace") MJPEG stream, a camera's framed binary stream (40-byte header,
// picture length at offset 22), or one JPEG per connection.
//
// Everything a camera sends is outside input: lengths are checked before anything is
// allocated, a silent camera ends a read after the stall limit, and every fault is
// raised with a clear message so that the video source counts it and reconnects.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/GlobalMemoryStream.h"
#include "core/capture/CommonCamera.h"
#include "core/media/Jpeg.h"
#include "core/net/QvTCPClient.h"

namespace vistrel {

// The longest picture of a binary stream (a larger length is a broken stream).
constexpr uint32_t kIpCameraMaxBinaryPicture = 0xFFFFF;
// The largest Content-Length of a stream part and the largest single-picture body.
constexpr int64_t kIpCameraMaxPictureBody = 16 * 1024 * 1024;
// The part headers between two pictures of a multipart stream are a few lines; more
// than this without a picture is not an MJPEG stream.
constexpr int64_t kIpCameraMaxPartHeader = 1024 * 1024;
// Silence after which a read gives up with "Read Timeout" (the source then reconnects).
constexpr int kIpCameraDefaultStallLimit = 20000;
// Overall limit of reading one single picture.
constexpr int kIpCameraSingleReadTimeout = 10000;
// Limit of each header line of a stream reply and of the part lines.
constexpr int kIpCameraLineTimeout = 1000;
// The most waiting pictures one stream read passes over before it takes one (a
// backlog of minutes at 25 pictures a second; more is left for the next poll).
constexpr int kIpCameraMaxSkippedParts = 2000;

// "Authorization: Basic " + Base64(user ":" password), without the line end.
std::string BasicAuthorizationLine(const std::string& user, const std::string& password);
// The request line as logged: the value of every query parameter (after the first
// "?", up to the next "?", "&", ";" or blank) becomes "***".
std::string MaskRequestLine(const std::string& line);

class TCommonIPCamera : public TCommonCamera {
 public:
  explicit TCommonIPCamera(const Clock& clock = RealClock());
  ~TCommonIPCamera() override;

  // ---- Virtual operations added here ----
  virtual std::string GetHost();
  virtual std::string GetUser();
  virtual std::string GetPassword();
  virtual int32_t GetPort();
  virtual std::string GetModelName();
  virtual void SetConnection(const std::string& host, const std::string& user, const std::string& password,
                             int32_t port);
  // Connects the client when it is not connected (host and port from GetHost and
  // GetPort) and clears stop requested.
  virtual void Connect();
  virtual void Close();

  // ---- Overrides ----
  std::string GetName() override;
  const std::type_info& GetCameraClass() const override;
  bool GetImage(TPicture& picture) override;
  bool GetFrame(TStream& stream, TCameraFrameInfo& info) override;
  TFrameBuffer GetFrameBuffer(TCameraFrameInfo& info) override;
  bool GetFrameRect(TRect& rect) override;
  void ResetFrame() override;
  // Unless stop is already requested: when connected, requests the stop and drops
  // the socket, which wakes a read that blocks on it.
  void Disconnect() override;
  void SaveToStream(TStream& stream) override;
  void LoadFromStream(TStream& stream) override;

  uint8_t GetMode();
  void SetMode(uint8_t mode);
  int32_t GetVersion();
  // The camera's own connection; its SOCKS settings are the camera's proxy settings.
  TQvTCPClient& GetClient() { return client_; }
  // Silence (ms) after which a read raises "Read Timeout"; tests shorten it.
  int GetStallLimit() const { return stallLimit_.load(); }
  void SetStallLimit(int ms);
  // The state the frame path took with the frame ReloadImage just took (its
  // detector's state read after the analysis), or null when none was taken. Only
  // for the thread that reloads; ReleaseTakenFrame lets its frame reference go.
  TCameraFrameState* TakenFrameState() { return frameState_.Frame ? &frameState_ : nullptr; }
  void ReleaseTakenFrame() { frameState_.Frame.reset(); }

 protected:
  // Turns one received JPEG into the current frame (under the camera lock): JPEG copy,
  // the detector's input and the frame info. Only the header is read and the picture
  // is decoded when GetImage first asks for it; an enabled detector decodes only the
  // pixels it samples, before the frame is taken. When the last frame's picture was
  // asked for (someone shows the frames), the picture is decoded at once and handed
  // to the detector, so that a frame is decoded once. Detection runs with the lock
  // left. Nothing for no data. Raises
  // "IPCam/ProcessJpegBuffer: " + message.
  void ProcessJpegBuffer(const uint8_t* data, size_t size);
  // The same for a frame received into a buffer of its own, which becomes the
  // camera's frame without a copy.
  void ProcessJpegFrame(TFrameBuffer frame);
  // The frame path with the camera's state taken once for the frame (TakeFrameState):
  // the frame's time stored, the previous frame dropped and this one taken, under one
  // lock; the frame and the detector's state after the analysis go into the state.
  void TakeJpegFrame(TFrameBuffer frame, TDateTime frameTime, TCameraFrameState& state);
  // GetFrameState, also taking the "picture was asked for" flag (cleared here).
  void TakeFrameState(TCameraFrameState& state);
  // The frame path's own state, reused from frame to frame (the reloading thread's).
  TCameraFrameState& FramePathState() { return frameState_; }
  // Where a camera kind keeps its frame time; the caller holds the camera's lock.
  virtual void StoreFrameTimeLocked(TDateTime) {}
  // A side connection (pan/tilt, reboot) to the camera with its proxy settings.
  void PrepareSideClient(TQvTCPClient& side);
  // The request text completed with the authorization line (when a user is set).
  std::string AuthorizationPart();
  // Sends text on the camera's client; a failure is logged as prefix + message (kind 6).
  void SendLogged(const std::string& text, const std::string& failurePrefix);
  // Applies the stall limit to the client's reads.
  void ApplyReadLimits();
  bool StoppingOrPaused() { return IsStopRequested() || IsPaused(); }

  TQvTCPClient client_;

 private:
  std::string host_;
  int32_t port_ = 0;
  std::string user_;
  std::string password_;
  // Read on every poll: kept apart from the camera's lock.
  std::atomic<uint8_t> mode_{0};
  int32_t version_ = 0;
  std::atomic<int> stallLimit_{kIpCameraDefaultStallLimit};
  TFrameBuffer jpeg_;  // the current frame, shared with whoever passes it on
  TPicture picture_;
  // The frame's JPEG is held but not decoded yet (nobody has asked for the picture).
  bool pictureDeferred_ = false;
  // GetImage was asked for a picture since the last frame.
  bool pictureWanted_ = false;
  TCameraFrameInfo frameInfo_;
  TJpegDecoder decoder_;
  TCameraFrameState frameState_;

  // The frame info of no frame (ResetFrame's), from the values given.
  TCameraFrameInfo EmptyFrameInfo(TDateTime time, bool recording, bool detectorOn);
  // The frame path; without a time the stored frame time stays.
  void TakeFrame(TFrameBuffer frame, const TDateTime* frameTime, TCameraFrameState& state);
};

class TCommonHttpIpCamera : public TCommonIPCamera {
 public:
  using TCommonIPCamera::TCommonIPCamera;

  // The request line of the stream (also sent in single-picture mode).
  virtual std::string GetStreamRequest() = 0;
  // A request sent before the main one in single-picture mode; empty here.
  virtual std::string GetPreRequest();
  // The request line of a single picture; the system never sends it.
  virtual std::string GetSnapshotRequest() = 0;

  void Connect() override;
  void Close() override;
  void Disconnect() override;
  bool ReloadImage() override;
  bool HasJpegFrame() override;
  TDateTime GetFrameTime() override;
  bool IsBinaryStream();
  // Between two polls of a stream (the source's thread): waits up to timeoutMs for
  // bytes, takes what has arrived and drops the whole pictures that a whole newer one
  // follows (counted as skipped), so that what waits stays about one picture. False,
  // without waiting, when there is no stream to wait on.
  bool WaitBetweenPolls(int timeoutMs);

 protected:
  // The binary-stream branch: a 40-byte header, the length at offset 22, the picture;
  // the newest whole picture that has arrived, the older ones skipped.
  bool ReadBinaryPicture();
  // Drops the whole pictures that a whole newer one follows in what has arrived; how many.
  int SkipOlderBinaryPictures();
  // The same for a multipart stream, between two reads (the input begins between parts).
  int SkipOlderParts();
  // Reads a binary header and its picture into the receive stream; the length.
  uint32_t ReceiveBinaryPicture();
  void SetBinaryStream(bool binary);
  // The receive stream filled outside the lock, by the reading thread only.
  void SetReceived(int64_t size);
  void SetFrameTime(TDateTime time);
  void StoreFrameTimeLocked(TDateTime time) override { frameTime_ = time; }
  bool MarkBusy();
  void ClearBusy();
  // One read of a picture with the camera marked busy (false without reading when a
  // read is running); a read that raises fires the frame time (1 when stopping or
  // paused, else 0) before its error goes on.
  bool ReadMarkedBusy(const std::function<bool()>& read);

 private:
  void ConnectStream();
  void ConnectSingle();
  // The newest whole part that has arrived (waiting for the next when none has), the
  // older ones dropped unread and counted.
  bool ReadMultipartPicture();
  // A line of the stream (LF ends it, a CR before it is dropped) into line; false
  // with an empty line on the time-out. Raises when the camera closes or the line
  // passes the client's line limit.
  bool ReadStreamLine(std::string& line, int timeoutMs);
  bool TakeSinglePicture(TDateTime readTime);
  // Logs "IP HTTP: Empty header" when no header was parsed, then the dump.
  void DumpHeader(const std::string& received, bool headerEmpty);

  // Pulls the bytes the socket already holds into the input buffer (bounded).
  void TakeWaitingBytes();

  // Asked on every poll: kept apart from the camera's lock.
  std::atomic<bool> busy_{false};
  std::atomic<bool> binary_{false};
  TDateTime frameTime_ = 0;
  TGlobalMemoryStream receive_;
  std::atomic<int64_t> received_{0};
  std::string line_;  // the stream line being read, kept for its capacity
};

}  // namespace vistrel
