#pragma once
// The camera of a local capture device. It fetches nothing itself: its video source
// runs a TVideoDeviceManager and hands it every captured picture (SetFrameBitmap,
// on the capture thread); the camera keeps it as the current frame, feeds the
// motion detector, and makes a JPEG of it only when a frame is asked for as JPEG
// (remote consoles, the camera server). The recorder asks HasJpegFrame first and
// takes the picture (GetImage) while the JPEG is out of date.
//
// The JPEG carries the generation of the picture it was made from, so a JPEG
// finished after a newer picture arrived is never taken for the newer one.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/GlobalMemoryStream.h"
#include "core/capture/CommonCamera.h"

namespace vistrel {

// The source's handlers of the device formats: the list with the current index,
// and a change to the format of the given text.
using TLocalFormatsCallback = std::function<void(std::vector<std::string>& list, int32_t& current)>;
using TLocalFormatCallback = std::function<void(const std::string& format)>;

class TLocalDirectXCamera : public TCommonCamera {
 public:
  TLocalDirectXCamera(TLocalFormatCallback formatCallback, TLocalFormatsCallback formatsCallback,
                      const Clock& clock = RealClock());
  ~TLocalDirectXCamera() override;

  // The name, else the device name.
  std::string GetName() override;
  const std::type_info& GetCameraClass() const override { return typeid(TLocalDirectXCamera); }
  bool GetUseHelper() override { return false; }
  // A copy of the current picture; false when there is none.
  bool GetImage(TPicture& picture) override;
  // The JPEG of the current picture (made now when it is out of date) with the info
  // of the picture it was made from. Raises "InternalGetFrameDxCamera (data size -
  // <n>): <message>" when that fails.
  bool GetFrame(TStream& stream, TCameraFrameInfo& info) override;
  bool GetFrameRect(TRect& rect) override;
  TDateTime GetFrameTime() override;
  void ResetFrame() override;
  // The helper-process capture is never used: nothing to fetch.
  bool ReloadImage() override { return false; }
  void SaveToStream(TStream& stream) override;
  void LoadFromStream(TStream& stream) override;
  // Codes 2, 3 and 4; never 0 (no reboot).
  bool SupportsRequest(int32_t code) override;
  bool HasJpegFrame() override;
  bool SupportsPreview() override { return true; }
  bool HasFormats() override { return true; }
  void GetFormats(std::vector<std::string>& list, int32_t& current) override;
  void SetFormat(const std::string& format) override;

  std::string GetDeviceName();
  void SetDeviceName(const std::string& name);
  // The picture just captured becomes the current frame (on the capture thread).
  void SetFrameBitmap(const TPicture& picture);
  // The picture with the time it arrived, taken together: its frame info carries that
  // time, never the previous picture's.
  void SetFrameBitmap(const TPicture& picture, TDateTime time);
  void SetLastFrameTime(TDateTime time);
  // Compresses the current picture into the JPEG of its generation.
  void EncodeJpeg();
  TCameraFrameInfo GetFrameInfo();
  // The kept flag of the local part of the settings (stored and read back, no other use).
  bool GetLocalKeptFlag();
  void SetLocalKeptFlag(bool kept);

 protected:
  // The compression of EncodeJpeg, outside the camera lock (tests look in here).
  virtual void CompressPicture(const TPicture& picture, TStream& jpeg);

 private:
  TCameraFrameInfo FrameInfoLocked(bool empty);
  void SetFrame(const TPicture& picture, const TDateTime* time);

  const TLocalFormatCallback formatCallback_;
  const TLocalFormatsCallback formatsCallback_;
  std::string deviceName_;
  TDateTime frameTime_ = 0;
  TCameraFrameInfo frameInfo_;
  TPicture picture_;
  // Each new or reset picture has a new generation; the JPEG is current when it was
  // made from the picture of the current generation.
  uint64_t frameGeneration_ = 0;
  uint64_t jpegGeneration_ = 0;
  TGlobalMemoryStream jpeg_;
  TCameraFrameInfo jpegInfo_;
  bool kept_ = false;
};

// The camera of an extra input channel of a multi-input local source. It would be
// fed by the helper-process capture, which the system never starts: only its
// settings are kept.
class TLocalDXMultiChannelCamera : public TCommonCamera {
 public:
  explicit TLocalDXMultiChannelCamera(TLocalDirectXCamera* mainCamera = nullptr, const Clock& clock = RealClock());

  const std::type_info& GetCameraClass() const override { return typeid(TLocalDXMultiChannelCamera); }
  TDateTime GetFrameTime() override { return 0; }
  void ResetFrame() override;
  bool ReloadImage() override;
  bool HasJpegFrame() override { return true; }
  bool SupportsRequest(int32_t code) override;
  void SaveToStream(TStream& stream) override;
  void LoadFromStream(TStream& stream) override;

  TLocalDirectXCamera* GetOwnerCamera() const { return mainCamera_; }
  int32_t GetChannel();
  void SetChannel(int32_t channel);

 private:
  TLocalDirectXCamera* const mainCamera_;
  int32_t channel_ = 0;
};

}  // namespace vistrel
