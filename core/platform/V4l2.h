#pragma once
// Video capture devices of the kernel (Video4Linux2): the device nodes, their
// pixel formats, frame sizes and rates, format selection and memory-mapped
// streaming. Only the system calls live here; choosing formats and converting
// frames is the capture layer's work.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/UniqueFd.h"

namespace vistrel {

// A capture node: a /dev/video* device whose own capabilities include single-plane
// video capture with streaming (metadata and output nodes of a camera are left out).
struct TV4l2Node {
  std::string Path;     // "/dev/video0"
  std::string Card;     // the driver's name of the device (the friendly name)
  std::string BusInfo;  // where it is attached ("usb-0000:00:14.0-1")
};

// The capture nodes under the folder, in the order of their numbers (video0,
// video1, video10). Nodes that cannot be opened or queried are left out.
std::vector<TV4l2Node> ListV4l2CaptureNodes(const std::string& folder = "/dev");

struct TV4l2PixelFormat {
  uint32_t FourCC = 0;
  bool Compressed = false;
  std::string Description;
};

// Frame sizes of one pixel format: a list of discrete sizes, or a range with steps.
struct TV4l2FrameSize {
  uint32_t Width = 0;
  uint32_t Height = 0;
};
struct TV4l2FrameSizes {
  bool Discrete = true;
  std::vector<TV4l2FrameSize> Sizes;  // discrete sizes
  TV4l2FrameSize Min, Max, Step;      // a range (Discrete false)
};

// Frame intervals of one pixel format and size, as fractions of a second.
// Empty (0/0) when the driver does not say.
struct TV4l2Fraction {
  uint32_t Numerator = 0;
  uint32_t Denominator = 0;
};
struct TV4l2FrameIntervals {
  TV4l2Fraction Shortest;  // the highest rate
  TV4l2Fraction Longest;   // the lowest rate
};

// The format the device delivers (single plane).
struct TV4l2Format {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t FourCC = 0;
  uint32_t BytesPerLine = 0;
  uint32_t SizeImage = 0;
};

// A control the driver lists (integer, boolean and menu controls; read-only,
// disabled and inactive ones and control classes are left out).
struct TV4l2Control {
  uint32_t Id = 0;
  std::string Name;
  bool Boolean = false;
  int32_t Minimum = 0;
  int32_t Maximum = 0;
  int32_t Step = 1;
  int32_t Default = 0;
};

// A video input (connector) of the device.
struct TV4l2Input {
  uint32_t Index = 0;
  std::string Name;
  bool Tuner = false;  // a tuner; otherwise a camera or composite-style input
};

// One filled buffer, valid until it is given back with RequeueFrame.
struct TV4l2Frame {
  uint32_t Index = 0;
  const uint8_t* Data = nullptr;
  size_t BytesUsed = 0;
  uint32_t Sequence = 0;
  bool Error = false;  // the driver marked the buffer as damaged
};

class TV4l2Device {
 public:
  TV4l2Device();
  ~TV4l2Device();
  TV4l2Device(const TV4l2Device&) = delete;
  TV4l2Device& operator=(const TV4l2Device&) = delete;

  // Opens the node (read-write, non-blocking). Failures raise EOSError
  // "<path>: <system text>".
  void Open(const std::string& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  std::vector<TV4l2PixelFormat> EnumPixelFormats();
  TV4l2FrameSizes EnumFrameSizes(uint32_t fourcc);
  TV4l2FrameIntervals EnumFrameIntervals(uint32_t fourcc, uint32_t width, uint32_t height);
  // The current format; raises EOSError on failure.
  TV4l2Format GetFormat();
  // Asks for the format; 0 when the driver took it (the format is updated with what
  // it chose), else the errno of the refusal. Not while streaming (EBUSY).
  int SetFormat(TV4l2Format& format);
  // Whether the device has at least one control (brightness, contrast, ...).
  bool HasControls();
  // Number of video inputs (connectors) of the device.
  int InputCount();
  std::vector<TV4l2Control> QueryControls();
  // 0 when done, else the errno of the refusal.
  int GetControl(uint32_t id, int32_t& value);
  int SetControl(uint32_t id, int32_t value);
  std::vector<TV4l2Input> EnumInputs();
  int GetInput(int& index);
  // Not while streaming (EBUSY).
  int SetInput(int index);

  // Maps bufferCount buffers, queues them and starts streaming; raises EOSError
  // ("VIDIOC_REQBUFS: Device or resource busy") on failure, leaving nothing mapped.
  void StartStreaming(int bufferCount = 4);
  // Waits up to timeoutMs (-1: no limit) for a filled buffer. False on time-out or
  // after Wake; raises EOSError when the device fails (unplugged: ENODEV).
  bool DequeueFrame(TV4l2Frame& frame, int timeoutMs);
  void RequeueFrame(const TV4l2Frame& frame);
  // Stops streaming and unmaps the buffers; errors are ignored (the device may be gone).
  void StopStreaming();
  bool Streaming() const { return streaming_; }
  // From any thread: makes a waiting DequeueFrame return false at once (once per call).
  void Wake();

 private:
  struct Buffer {
    void* Start = nullptr;
    size_t Length = 0;
  };
  void UnmapBuffers();

  int fd_ = -1;
  int wakeFd_ = -1;  // eventfd of Wake
  std::string path_;
  std::vector<Buffer> buffers_;
  bool streaming_ = false;
};

}  // namespace vistrel
