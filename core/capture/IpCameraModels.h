#pragma once
// The IP camera models: each fixes its request lines, how its pictures are framed on
// the wire, its pan/tilt commands and the camera requests it supports. The video
// source keeps a model byte (0 to 6) and creates the class with CreateIpCamera.
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/DateUtils.h"
#include "core/capture/IpCamera.h"

namespace vistrel {

// The value after "webcamPWD=" in the stream requests of the CAM77IP and the IC-7000
// (the cameras' built-in access code). A setting shared by both models; a value
// holding a control character or a blank raises "Invalid camera access code".
constexpr const char* kDefaultWebcamPassword = "SaltyWafer38271";
std::string GetWebcamPassword();
void SetWebcamPassword(const std::string& value);

// Completes a configured request text to a request line: "GET " and a leading "/"
// unless it holds "GET", " HTTP/1.1" unless it holds "HTTP/". A text that holds
// "POST" in any case becomes a POST the same way (pan/tilt texts only).
std::string CompleteGetRequest(const std::string& text);
std::string CompletePtzRequest(const std::string& text);

// Model byte 0..6 to its camera; null for other bytes.
std::unique_ptr<TCommonIPCamera> CreateIpCamera(uint8_t model, const Clock& clock = RealClock());

// 1: "DLink DCS900".
class TDLinkDCS900Camera : public TCommonHttpIpCamera {
 public:
  using TCommonHttpIpCamera::TCommonHttpIpCamera;
  std::string GetModelName() override;
  std::string GetStreamRequest() override;
  std::string GetSnapshotRequest() override;
  bool SupportsRequest(int32_t code) override;
};

// 2: "Edimax IC-1500".
class TEdimaxIC1500 : public TCommonHttpIpCamera {
 public:
  using TCommonHttpIpCamera::TCommonHttpIpCamera;
  std::string GetModelName() override;
  std::string GetStreamRequest() override;
  std::string GetSnapshotRequest() override;
  bool SupportsRequest(int32_t code) override;
  // Code 0 reboots the camera over a side connection.
  void SendRequest(int32_t code) override;
};

// 3 (mode 0, "HTTP/MJPEG Camera") and 6 (mode 1, "HTTP/JPEG Camera"): requests
// and pan/tilt texts are configured.
class TConfigHttpIpCamera : public TCommonHttpIpCamera {
 public:
  using TCommonHttpIpCamera::TCommonHttpIpCamera;
  std::string GetModelName() override;
  std::string GetStreamRequest() override;
  std::string GetPreRequest() override;
  std::string GetSnapshotRequest() override;
  bool HasPtz() override;
  void PtzMove(int32_t direction) override;
  void SaveToStream(TStream& stream) override;
  void LoadFromStream(TStream& stream) override;

  // An optional pre-request, ";" and the request; or the request alone.
  void SetCommand(const std::string& command);
  std::string GetCommand();
  void SetPtzLeftCommand(const std::string& text);
  void SetPtzRightCommand(const std::string& text);
  void SetPtzDownCommand(const std::string& text);
  void SetPtzUpCommand(const std::string& text);
  std::string GetPtzLeftCommand();
  std::string GetPtzRightCommand();
  std::string GetPtzDownCommand();
  std::string GetPtzUpCommand();

 private:
  std::string command_;
  std::string ptz_[4];  // left, right, down, up
};

// Cameras that send a binary stream after a request without a "Host:" line.
class TBinaryStreamIpCamera : public TCommonHttpIpCamera {
 public:
  using TCommonHttpIpCamera::TCommonHttpIpCamera;
  std::string GetSnapshotRequest() override;
  void Connect() override;
  bool ReloadImage() override;

 protected:
  virtual bool LogsStreamRequest() { return false; }
};

// 4: "Gembrid CAM77IP".
class TGembridCAM77Camera : public TBinaryStreamIpCamera {
 public:
  using TBinaryStreamIpCamera::TBinaryStreamIpCamera;
  std::string GetModelName() override;
  std::string GetStreamRequest() override;
};

// 5: "Edimax IC-7000".
class TEdimaxIC7000 : public TBinaryStreamIpCamera {
 public:
  using TBinaryStreamIpCamera::TBinaryStreamIpCamera;
  std::string GetModelName() override;
  std::string GetStreamRequest() override;
  bool ReloadImage() override;
  bool HasPtz() override;
  void PtzMove(int32_t direction) override;
  bool SupportsRequest(int32_t code) override;

 protected:
  bool LogsStreamRequest() override { return true; }
};

// 0: "Edimax IC-1000": one picture per connection over its own raw exchange.
class TEdimaxIC1000 : public TCommonIPCamera {
 public:
  using TCommonIPCamera::TCommonIPCamera;
  // Pictures dropped as too small in a row after which the reference size starts
  // again, so that a scene growing darker (smaller JPEGs) does not silence the camera.
  static constexpr int kDropsBeforeReset = 3;

  std::string GetModelName() override;
  void Connect() override;
  void Disconnect() override;
  bool ReloadImage() override;
  bool HasJpegFrame() override;
  TDateTime GetFrameTime() override;
  int32_t GetReferenceSize();

 private:
  bool busy_ = false;
  int32_t referenceSize_ = 0;
  int dropsInARow_ = 0;
  TDateTime frameTime_ = 0;
  TGlobalMemoryStream receive_;
  std::atomic<int64_t> received_{0};
};

}  // namespace vistrel
