#pragma once
// What the device manager needs of a source of local pictures: a list of devices,
// their capabilities, format selection and a stream of raw samples. Two backends
// implement it: the kernel's video devices (V4l2Backend.h) and the synthetic
// test-pattern device (SyntheticCapture.h), listed only when VISTREL_TEST_CAPTURE=1.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vistrel {

constexpr uint32_t MakeFourCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// Pixel formats by their four-character codes, as the kernel names them.
constexpr uint32_t kFourCC_YUYV = MakeFourCC('Y', 'U', 'Y', 'V');  // 4:2:2 Y0 U Y1 V (YUY2)
constexpr uint32_t kFourCC_YVYU = MakeFourCC('Y', 'V', 'Y', 'U');
constexpr uint32_t kFourCC_UYVY = MakeFourCC('U', 'Y', 'V', 'Y');
constexpr uint32_t kFourCC_Y41P = MakeFourCC('Y', '4', '1', 'P');
constexpr uint32_t kFourCC_YVU9 = MakeFourCC('Y', 'V', 'U', '9');
constexpr uint32_t kFourCC_RGB3 = MakeFourCC('R', 'G', 'B', '3');  // red, green, blue bytes
constexpr uint32_t kFourCC_BGR3 = MakeFourCC('B', 'G', 'R', '3');  // blue, green, red bytes
constexpr uint32_t kFourCC_BGR4 = MakeFourCC('B', 'G', 'R', '4');
constexpr uint32_t kFourCC_XR24 = MakeFourCC('X', 'R', '2', '4');
constexpr uint32_t kFourCC_AR24 = MakeFourCC('A', 'R', '2', '4');
constexpr uint32_t kFourCC_RGBP = MakeFourCC('R', 'G', 'B', 'P');  // 5:6:5
constexpr uint32_t kFourCC_RGBO = MakeFourCC('R', 'G', 'B', 'O');  // 5:5:5
constexpr uint32_t kFourCC_MJPG = MakeFourCC('M', 'J', 'P', 'G');

// "YUYV" for kFourCC_YUYV; unprintable bytes become "?".
std::string FourCCText(uint32_t fourcc);

enum class TCaptureMajorType { Video, Interleaved, Unknown };

// A capability of a device (a format entry).
struct TCaptureFormat {
  TCaptureMajorType MajorType = TCaptureMajorType::Video;
  uint32_t SubType = 0;  // pixel format
  int32_t Width = 0;     // absolute value
  int32_t Height = 0;    // absolute value
  int32_t BitCount = 0;
  double FrameRate = 0;  // the rate of the entry, 0 when unknown
  double HighestRate = 0;
  double LowestRate = 0;
  bool operator==(const TCaptureFormat&) const = default;
};

// The name of a subtype shown in a format text ("YUY2", "RGB24", ...), or empty
// when it has none. The names are those users know from capture dialogs: YUYV is
// shown as YUY2, both byte orders of 24-bit RGB as RGB24.
std::string CaptureSubTypeName(uint32_t fourcc);
// "Video 640x480x24b (RGB24)": major type, size and bit count, and the subtype
// name in parentheses when it has one.
std::string CaptureFormatText(const TCaptureFormat& format);

// How the bytes of one raw sample are laid out. Rows are top-down.
struct TCaptureSampleFormat {
  uint32_t PixelFormat = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BytesPerLine = 0;  // 0: packed rows
  bool operator==(const TCaptureSampleFormat&) const = default;
};

// Receives each raw sample on the backend's streaming thread; the bytes are valid
// only during the call. Answers whether it took the sample (false: dropped).
using TCaptureSampleSink = std::function<bool(const TCaptureSampleFormat& format, const uint8_t* data, size_t size)>;

// A picture control of a device (brightness, contrast and whatever the driver lists).
struct TCaptureControl {
  uint32_t Id = 0;
  std::string Name;
  int32_t Minimum = 0;
  int32_t Maximum = 0;
  int32_t Step = 1;
  int32_t Default = 0;
  int32_t Value = 0;
  bool Boolean = false;  // shown as a switch
  bool operator==(const TCaptureControl&) const = default;
};

// A video input of a device (a connector of a capture card).
struct TCaptureInput {
  std::string Name;
  int32_t ConnectorType = 0;  // the physical connector code (PhysicalConnectorName)
  bool operator==(const TCaptureInput&) const = default;
};

// The name of a physical connector code: 1 "Video_Tuner", 2 "Video_Composite",
// 3 "Video_SVideo", ... 15 "Video_Black"; audio connectors (4096..4105) have none;
// any other code is "Unknown".
std::string PhysicalConnectorName(int32_t code);

// One opened device.
class TCaptureDevice {
 public:
  virtual ~TCaptureDevice() = default;
  // The capabilities, in a fixed order (their indexes select them).
  virtual std::vector<TCaptureFormat> GetFormats() = 0;
  // The format the device delivers now; false when it cannot say.
  virtual bool GetCurrentFormat(TCaptureFormat& format) = 0;
  // Interleaved (DV) devices get fixed formats from the manager.
  virtual bool IsInterleaved() { return false; }
  // Selects the capability; 0 when taken, else the code of the refusal. A device that
  // streams stops for the change and streams on in the new format.
  virtual int SetFormat(const TCaptureFormat& format) = 0;
  // The dialog set of the device: 8 when it has controls, 16 when it has several
  // inputs, 512 when it offers more than one format.
  virtual uint16_t GetDialogSet() { return 0; }
  // The picture controls with their current values (none by default).
  virtual std::vector<TCaptureControl> GetControls() { return {}; }
  // Sets a control; 0 when taken, else the code of the refusal (an errno).
  virtual int SetControl(uint32_t id, int32_t value);
  // The video inputs and the index of the current one (-1: none or unknown).
  virtual std::vector<TCaptureInput> GetInputs() { return {}; }
  virtual int GetInput() { return -1; }
  // Selects an input; 0 when taken, else the code of the refusal.
  virtual int SetInput(int index);
  // Starts delivering samples to the sink on a thread of the backend; raises on failure.
  virtual void StartStreaming(TCaptureSampleSink sink) = 0;
  // Stops the stream; when it returns the sink is not called any more.
  virtual void StopStreaming() = 0;
};

// A device as the backend lists it.
struct TCaptureDeviceEntry {
  std::string FriendlyName;
  std::string Moniker;  // the backend's own identity of the device
};

class TCaptureBackend {
 public:
  virtual ~TCaptureBackend() = default;
  virtual std::vector<TCaptureDeviceEntry> EnumerateDevices() = 0;
  // Raises when the device cannot be opened.
  virtual std::unique_ptr<TCaptureDevice> OpenDevice(const TCaptureDeviceEntry& entry) = 0;
};

// The backends of this machine: the kernel's video devices, and the synthetic
// test-pattern devices when the environment has VISTREL_TEST_CAPTURE=1.
std::vector<std::shared_ptr<TCaptureBackend>> DefaultCaptureBackends();

}  // namespace vistrel
