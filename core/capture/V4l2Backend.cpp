/*
 * Connects V4L2 devices to the capture-device interface: it lists the nodes, opens one by its
 * path, works out the formats, controls and inputs it offers, and streams its frames. While
 * streaming, a thread of its own takes frames from the device and passes them to the caller's sink
 * together with the format read at the start. Changing the format or input of a streaming device
 * therefore means ending that thread, making the change and starting a new one with the same sink.
 * One mutex per open device serialises the interface calls, and the helpers named Locked expect
 * the caller to hold it. The free functions that build and choose formats touch no device
 * themselves.
 */
#include "core/capture/internal/V4l2Backend.h"

#include <cctype>
#include <cerrno>
#include <mutex>

#include "core/capture/CaptureConvert.h"
#include "core/platform/Errors.h"
#include "core/platform/Thread.h"

namespace vistrel {

namespace {

// Sizes offered for a device that takes a range of sizes.
constexpr TV4l2FrameSize kCommonSizes[] = {{160, 120}, {176, 144}, {320, 240},  {352, 288},  {640, 480},
                                           {720, 576}, {800, 600}, {1024, 768}, {1280, 720}, {1920, 1080}};

// A step of 0 or 1 accepts each value between the limits. Otherwise the value must lie a whole
// number of steps above min: with min 32 and step 16, 1080 is refused because 1048 % 16 is 8. The
// limits are tested first, so the unsigned subtraction cannot wrap.
bool OnRange(uint32_t value, uint32_t min, uint32_t max, uint32_t step) {
  if (value < min || value > max) return false;
  return step <= 1 || (value - min) % step == 0;
}

// Turns seconds per frame into frames per second: 1/30 gives 30, 1001/30000 about 29.97. A zero
// numerator, as in an interval left at zero, gives 0 instead of a division by zero.
double Rate(const TV4l2Fraction& interval) {
  return interval.Numerator ? double(interval.Denominator) / interval.Numerator : 0.0;
}

// Waits this long for a frame before looking at the stop flag again.
constexpr int kFrameWaitMs = 500;

// Shares ownership of the device, so the device outlives the thread. The format is a copy taken at
// the start, which is why a format change needs a new thread.
class TV4l2StreamThread : public TThread {
 public:
  TV4l2StreamThread(std::shared_ptr<TV4l2Device> device, TCaptureSampleFormat format, TCaptureSampleSink sink)
      : TThread("V4L2 " + device->Path()), device_(std::move(device)), format_(format), sink_(std::move(sink)) {}

 protected:
  void Execute() override {
    while (!Terminated()) {
      TV4l2Frame frame;
      // False means that there is no frame to give back, so the loop just looks at the stop flag
      // again.
      if (!device_->DequeueFrame(frame, kFrameWaitMs)) continue;
      // Damaged buffers are dropped; the next one follows soon.
      if (!frame.Error && !Terminated()) sink_(format_, frame.Data, frame.BytesUsed);
      // Damaged frames are requeued too, as each buffer kept back leaves the driver one fewer to
      // fill. The driver may overwrite a buffer once it is queued, so the sink runs before this
      // and must copy what it wants to keep.
      device_->RequeueFrame(frame);
    }
  }
  void WakeUp() override { device_->Wake(); }

 private:
  std::shared_ptr<TV4l2Device> device_;
  TCaptureSampleFormat format_;
  TCaptureSampleSink sink_;
};

}  // namespace

// The tuner flag decides before the name is looked at. Otherwise the first table word found
// anywhere in the reduced name wins: "S-Video 1" becomes "svideo1" and gives 3, "YPbPr/RGB"
// becomes "ypbprrgb" and gives 5, because "ypbpr" stands before "rgb".
int32_t V4l2ConnectorType(const std::string& inputName, bool tuner) {
  if (tuner) return 1;
  // Letters and digits only, in lower case: "S-Video", "S Video" and "SVideo" alike.
  std::string name;
  for (const char c : inputName) {
    // The cast matters for names with bytes above 127: a negative char passed to isalnum or
    // tolower is undefined behaviour.
    if (std::isalnum(static_cast<unsigned char>(c)))
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const auto has = [&](const char* word) { return name.find(word) != std::string::npos; };
  struct Word {
    const char* text;
    int32_t code;
  };
  // Longer names first: "svideo" before "video", "component" before "composite".
  static constexpr Word kWords[] = {
      {"tuner", 1},     {"television", 1}, {"svideo", 3},    {"svhs", 3},   {"ycbcr", 5}, {"ypbpr", 5},
      {"component", 5}, {"composite", 2},  {"cvbs", 2},      {"scart", 14}, {"rgb", 4},   {"vga", 4},
      {"sdi", 6},       {"1394", 10},      {"firewire", 10}, {"usb", 11},   {"aux", 9},
  };
  for (const Word& w : kWords) {
    if (has(w.text)) return w.code;
  }
  // A name without a known word, or an empty one, gets the same code as "composite".
  return 2;
}

namespace {

// Only MJPG is counted as compressed here, so it gets 24 bits while another format unknown to
// V4l2BitCount gets 0. The frame rates are not filled in.
TCaptureFormat FormatOf(const TV4l2Format& f) {
  TCaptureFormat format;
  format.SubType = f.FourCC;
  format.Width = static_cast<int32_t>(f.Width);
  format.Height = static_cast<int32_t>(f.Height);
  format.BitCount = V4l2BitCount(f.FourCC, f.FourCC == kFourCC_MJPG);
  return format;
}

// A non-null thread_ marks the device as streaming. sink_ keeps a copy of the running stream's
// sink so that SetFormat and SetInput can start again with it.
class TV4l2CaptureDevice : public TCaptureDevice {
 public:
  explicit TV4l2CaptureDevice(const std::string& path) : device_(std::make_shared<TV4l2Device>()) {
    device_->Open(path);
  }
  ~TV4l2CaptureDevice() override { StopStreaming(); }

  std::vector<TCaptureFormat> GetFormats() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return FormatsLocked();
  }

  // Needs the mutex held. The device is asked once and the answer kept for the life of this
  // object. The separate flag lets an empty list count as read, and it is set last, so an
  // exception during the build leaves the next call to try again.
  std::vector<TCaptureFormat> FormatsLocked() {
    if (!capabilitiesRead_) {
      capabilities_ = BuildV4l2Capabilities(
          device_->EnumPixelFormats(), [this](uint32_t f) { return device_->EnumFrameSizes(f); },
          [this](uint32_t f, uint32_t w, uint32_t h) { return device_->EnumFrameIntervals(f, w, h); });
      capabilitiesRead_ = true;
    }
    return capabilities_;
  }

  // A system error gives false and leaves the caller's format untouched; other exceptions pass
  // through.
  bool GetCurrentFormat(TCaptureFormat& format) override {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
      format = FormatOf(device_->GetFormat());
      return true;
    } catch (const EOSError&) {
      return false;
    }
  }

  int SetFormat(const TCaptureFormat& format) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // The format of a streaming device cannot change: stop, change, stream on.
    const bool wasStreaming = thread_ != nullptr;
    // Copied before StopLocked, which clears sink_.
    TCaptureSampleSink sink = sink_;
    if (wasStreaming) StopLocked();
    TV4l2Format wanted{static_cast<uint32_t>(format.Width), static_cast<uint32_t>(format.Height), format.SubType, 0, 0};
    int result = device_->SetFormat(wanted);
    // A driver may accept the call but adjust the values. If 640x480 is asked for and 640x360
    // comes back in wanted, the caller gets EINVAL although the device now stands in 640x360.
    if (result == 0 && (wanted.FourCC != format.SubType || wanted.Width != static_cast<uint32_t>(format.Width) ||
                        wanted.Height != static_cast<uint32_t>(format.Height)))
      result = EINVAL;  // the driver chose something else
    // Streaming resumes after a refused change as well; StartLocked reads back whatever format is
    // in force.
    if (wasStreaming) StartLocked(std::move(sink));
    return result;
  }

  // Adds up one bit per group of settings: a device with controls, one input and several formats
  // gives 8 + 512 = 520. It uses FormatsLocked because GetFormats would lock the mutex a second
  // time and block.
  uint16_t GetDialogSet() override {
    std::lock_guard<std::mutex> guard(mutex_);
    uint16_t set = 0;
    if (device_->HasControls()) set |= 8;
    if (device_->InputCount() > 1) set |= 16;
    if (FormatsLocked().size() > 1) set |= 512;
    return set;
  }

  std::vector<TCaptureControl> GetControls() override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<TCaptureControl> controls;
    for (const TV4l2Control& q : device_->QueryControls()) {
      TCaptureControl c;
      c.Id = q.Id;
      c.Name = q.Name;
      c.Minimum = q.Minimum;
      c.Maximum = q.Maximum;
      c.Step = q.Step;
      c.Default = q.Default;
      c.Boolean = q.Boolean;
      // Preset with the default, which remains if GetControl leaves the value unwritten; its
      // result is not looked at.
      c.Value = q.Default;
      device_->GetControl(q.Id, c.Value);
      controls.push_back(std::move(c));
    }
    return controls;
  }

  int SetControl(uint32_t id, int32_t value) override {
    std::lock_guard<std::mutex> guard(mutex_);
    return device_->SetControl(id, value);
  }

  std::vector<TCaptureInput> GetInputs() override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<TCaptureInput> inputs;
    for (const TV4l2Input& in : device_->EnumInputs())
      inputs.push_back({in.Name, V4l2ConnectorType(in.Name, in.Tuner)});
    return inputs;
  }

  int GetInput() override {
    std::lock_guard<std::mutex> guard(mutex_);
    int index = -1;
    return device_->GetInput(index) == 0 ? index : -1;
  }

  int SetInput(int index) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // The input of a streaming device cannot change: stop, change, stream on.
    const bool wasStreaming = thread_ != nullptr;
    TCaptureSampleSink sink = sink_;
    if (wasStreaming) StopLocked();
    const int result = device_->SetInput(index);
    // The new input may bring another size or pixel format. StartLocked reads the format again, so
    // the samples carry the right one.
    if (wasStreaming) StartLocked(std::move(sink));
    return result;
  }

  void StartStreaming(TCaptureSampleSink sink) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // Ends a stream already running, so a second call replaces the sink.
    StopLocked();
    // A device left in a format we cannot convert (another program chose it) is
    // switched to one we can, as the capture graph inserted a converter.
    TCaptureFormat current = FormatOf(device_->GetFormat());
    if (!CanConvertPixelFormat(current.SubType)) {
      const std::vector<TCaptureFormat> capabilities = FormatsLocked();
      TCaptureFormat chosen;
      // If nothing convertible is offered, the stream starts in the current format.
      if (ChooseConvertibleFormat(capabilities, current, chosen)) {
        TV4l2Format wanted{static_cast<uint32_t>(chosen.Width), static_cast<uint32_t>(chosen.Height), chosen.SubType, 0,
                           0};
        device_->SetFormat(wanted);
      }
    }
    StartLocked(std::move(sink));
  }

  void StopStreaming() override {
    std::lock_guard<std::mutex> guard(mutex_);
    StopLocked();
  }

 private:
  // Needs the mutex held and no thread running. The device streams before the thread starts, so
  // the first dequeue finds a running stream.
  void StartLocked(TCaptureSampleSink sink) {
    const TV4l2Format f = device_->GetFormat();
    const TCaptureSampleFormat format{f.FourCC, static_cast<int32_t>(f.Width), static_cast<int32_t>(f.Height),
                                      static_cast<int32_t>(f.BytesPerLine)};
    device_->StartStreaming();
    sink_ = sink;
    thread_ = std::make_shared<TV4l2StreamThread>(device_, format, std::move(sink));
    thread_->Start();
  }

  // Needs the mutex held, and keeps it while the thread is asked to stop, so a sink must not call
  // back into this device's locking methods.
  void StopLocked() {
    if (thread_) {
      // A thread that does not stop keeps the device alive through its reference;
      // its buffers then stay mapped rather than being taken away under it.
      if (thread_->Stop()) device_->StopStreaming();
      thread_.reset();
    } else {
      // Covers a start that failed after the device began streaming but before a thread was
      // stored.
      device_->StopStreaming();
    }
    sink_ = nullptr;
  }

  std::mutex mutex_;
  std::shared_ptr<TV4l2Device> device_;
  std::shared_ptr<TV4l2StreamThread> thread_;
  TCaptureSampleSink sink_;
  bool capabilitiesRead_ = false;
  std::vector<TCaptureFormat> capabilities_;
};

}  // namespace

// The compressed flag counts only for formats not listed: 24 if set, otherwise 0 for unknown.
int V4l2BitCount(uint32_t fourcc, bool compressed) {
  switch (fourcc) {
    case kFourCC_YUYV:
    case kFourCC_YVYU:
    case kFourCC_UYVY:
    case kFourCC_RGBP:
    case kFourCC_RGBO:
      return 16;
    case kFourCC_Y41P:
      return 12;
    case kFourCC_YVU9:
      return 9;
    case kFourCC_RGB3:
    case kFourCC_BGR3:
      return 24;
    case kFourCC_BGR4:
    case kFourCC_XR24:
    case kFourCC_AR24:
      return 32;
    default:
      return compressed ? 24 : 0;
  }
}

// Gives one entry per pair of pixel format and size, in the order of the formats: two formats with
// three sizes each make six entries. The device is reached only through the two callbacks.
std::vector<TCaptureFormat> BuildV4l2Capabilities(
    const std::vector<TV4l2PixelFormat>& formats, const std::function<TV4l2FrameSizes(uint32_t)>& sizes,
    const std::function<TV4l2FrameIntervals(uint32_t, uint32_t, uint32_t)>& intervals) {
  std::vector<TCaptureFormat> result;
  for (const TV4l2PixelFormat& pf : formats) {
    const TV4l2FrameSizes fs = sizes(pf.FourCC);
    std::vector<TV4l2FrameSize> list = fs.Sizes;
    if (!fs.Discrete) {
      list.clear();
      for (const TV4l2FrameSize& s : kCommonSizes)
        if (OnRange(s.Width, fs.Min.Width, fs.Max.Width, fs.Step.Width) &&
            OnRange(s.Height, fs.Min.Height, fs.Max.Height, fs.Step.Height))
          list.push_back(s);
      // A range that none of the common sizes fits, such as a fixed 2592x1944, still offers its
      // maximum. A maximum of zero offers nothing.
      if (list.empty() && fs.Max.Width > 0 && fs.Max.Height > 0) list.push_back(fs.Max);
    }
    for (const TV4l2FrameSize& s : list) {
      TCaptureFormat format;
      format.SubType = pf.FourCC;
      format.Width = static_cast<int32_t>(s.Width);
      format.Height = static_cast<int32_t>(s.Height);
      format.BitCount = V4l2BitCount(pf.FourCC, pf.Compressed);
      const TV4l2FrameIntervals iv = intervals(pf.FourCC, s.Width, s.Height);
      // The shortest interval is the highest rate: 1/30 and 1/5 give 30 and 5 frames per second.
      // FrameRate starts at the highest.
      format.HighestRate = Rate(iv.Shortest);
      format.LowestRate = Rate(iv.Longest);
      format.FrameRate = format.HighestRate;
      result.push_back(format);
    }
  }
  return result;
}

// The current size in a preferred format comes first, then the largest convertible size with
// neither side above 800, then the first convertible entry. With 640x480, 800x600 and 1280x720 on
// offer and a current size of 1920x1080, 800x600 is chosen. On false, chosen is left as it was.
bool ChooseConvertibleFormat(const std::vector<TCaptureFormat>& capabilities, const TCaptureFormat& current,
                             TCaptureFormat& chosen) {
  // This pass does not ask CanConvertPixelFormat, so a format added here must be one that it
  // accepts.
  static constexpr uint32_t kPreference[] = {kFourCC_YUYV, kFourCC_BGR3, kFourCC_RGB3, kFourCC_MJPG};
  for (uint32_t fourcc : kPreference)
    for (const TCaptureFormat& c : capabilities)
      if (c.SubType == fourcc && c.Width == current.Width && c.Height == current.Height) {
        chosen = c;
        return true;
      }
  // Areas are compared in 64 bits to rule out overflow; of two equal areas the earlier entry
  // stays.
  const TCaptureFormat* best = nullptr;
  for (const TCaptureFormat& c : capabilities)
    if (CanConvertPixelFormat(c.SubType) && c.Width <= 800 && c.Height <= 800 &&
        (!best || int64_t{c.Width} * c.Height > int64_t{best->Width} * best->Height))
      best = &c;
  if (!best)
    for (const TCaptureFormat& c : capabilities)
      if (CanConvertPixelFormat(c.SubType)) {
        best = &c;
        break;
      }
  if (!best) return false;
  chosen = *best;
  return true;
}

// The moniker is the node's path, and OpenDevice opens exactly that text.
std::vector<TCaptureDeviceEntry> TV4l2Backend::EnumerateDevices() {
  std::vector<TCaptureDeviceEntry> entries;
  for (const TV4l2Node& node : ListV4l2CaptureNodes(folder_)) entries.push_back({node.Card, node.Path});
  return entries;
}

std::unique_ptr<TCaptureDevice> TV4l2Backend::OpenDevice(const TCaptureDeviceEntry& entry) {
  return std::make_unique<TV4l2CaptureDevice>(entry.Moniker);
}

}  // namespace vistrel
