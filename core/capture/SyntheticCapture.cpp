/*
 * Generates test pictures in place of capture hardware: colour bars, a moving dark square and the
 * frame number in the top row. A device is opened by its moniker, and StartStreaming runs a thread
 * that renders a frame each period, converts it to the current pixel format and passes it to the
 * sink. Options sit in one store per process behind a mutex. Size, format and rate are read once
 * when a device is opened, whereas stalls, failed conversions and white corners are looked up for
 * each frame and so can be changed while streaming.
 */
#include "core/capture/SyntheticCapture.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/media/Jpeg.h"
#include "core/platform/Clock.h"
#include "core/platform/Errors.h"
#include "core/platform/Thread.h"

namespace vistrel {

namespace {

struct TSyntheticCapability {
  int32_t Width;
  int32_t Height;
  uint32_t PixelFormat;
  int32_t BitCount;
};

// Fixed so that format indexes mean the same in every run; the last three are
// ones the format list of the manager leaves out (compressed, or too large).
constexpr TSyntheticCapability kCapabilities[] = {
    {320, 240, kFourCC_BGR3, 24},  {640, 480, kFourCC_BGR3, 24}, {320, 240, kFourCC_YUYV, 16},
    {640, 480, kFourCC_YUYV, 16},  {640, 480, kFourCC_RGB3, 24}, {640, 480, kFourCC_MJPG, 24},
    {1024, 768, kFourCC_BGR3, 24}, {160, 120, kFourCC_MJPG, 24},
};

// YUYV packs two pixels into four bytes, hence 16 bits. The others count as 24, MJPG included,
// although its samples are compressed.
int BitCountOf(uint32_t fourcc) { return fourcc == kFourCC_YUYV ? 16 : 24; }

// The options text from the environment, when present, is parsed once and applied to every device
// alike; SetSyntheticOptions can then replace them one device at a time.
struct TOptionStore {
  std::mutex mutex;
  TSyntheticOptions options[kSyntheticDeviceCount];
  TOptionStore() {
    if (const char* text = std::getenv("VISTREL_TEST_CAPTURE_OPTIONS")) {
      const TSyntheticOptions parsed = ParseSyntheticOptions(text);
      for (auto& o : options) o = parsed;
    }
  }
};

// Built on first use. If the environment text is invalid, the constructor throws out of this call,
// and the next call tries again.
TOptionStore& Store() {
  static TOptionStore store;
  return store;
}

// Callers count devices from 1 while the array counts from 0, so device 2 gives index 1. Numbers
// outside the range raise an exception before the store is touched.
int CheckDevice(int device) {
  if (device < 1 || device > kSyntheticDeviceCount)
    throw Exception("Invalid test capture device " + std::to_string(device));
  return device - 1;
}

uint8_t Clip(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The inverse of the converter's YUYV formula (BT.601 studio range).
void EncodeYuyv(const TPicture& picture, std::vector<uint8_t>& out) {
  const int w = picture.Width();
  const int h = picture.Height();
  // Two pixels share one group of four bytes, and an odd width is rounded up: 5 pixels need 3
  // groups, which is 12 bytes a row.
  const int pairs = (w + 1) / 2;
  out.resize(static_cast<size_t>(pairs) * 4 * h);
  uint8_t* dst = out.data();
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = picture.ScanLine(y);
    for (int p = 0; p < pairs; ++p, dst += 4) {
      const uint8_t* a = row + 6 * p;
      // In the last group of an odd width there is no second pixel, so the first is used twice
      // instead of reading past the row.
      const uint8_t* b = (2 * p + 1 < w) ? a + 3 : a;
      // Pixels are stored blue, green, red. White gives (220 * 255 + 128) >> 8 = 219, plus 16 =
      // 235; black gives 16.
      auto luma = [](const uint8_t* px) { return Clip(((66 * px[2] + 129 * px[1] + 25 * px[0] + 128) >> 8) + 16); };
      const int r = (a[2] + b[2]) / 2, g = (a[1] + b[1]) / 2, bl = (a[0] + b[0]) / 2;
      dst[0] = luma(a);
      // Colour is taken from the average of the two pixels, as they share it. The factors in each
      // of the two colour formulas add up to zero, so any grey gives 128.
      dst[1] = Clip(((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128);
      dst[2] = luma(b);
      dst[3] = Clip(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128);
    }
  }
}

// What the stream thread reads; shared, so that a thread given up after a stop
// never reads a device that is gone.
struct TSyntheticState {
  // Index and Fps are written by the device's constructor before a stream thread exists and not
  // changed afterwards, so they are read without the mutex.
  int Index = 0;
  int Fps = 25;
  std::mutex Mutex;  // guards Current
  TCaptureFormat Current;
};

void Stream(TThread& thread, TSyntheticState& state, const TCaptureSampleSink& sink);

class TSyntheticStreamThread : public TThread {
 public:
  TSyntheticStreamThread(std::shared_ptr<TSyntheticState> state, TCaptureSampleSink sink)
      : TThread("Test capture"), state_(std::move(state)), sink_(std::move(sink)) {}

 protected:
  void Execute() override { Stream(*this, *state_, sink_); }

 private:
  std::shared_ptr<TSyntheticState> state_;
  TCaptureSampleSink sink_;
};

class TSyntheticDevice : public TCaptureDevice {
 public:
  explicit TSyntheticDevice(int index) : state_(std::make_shared<TSyntheticState>()) {
    const TSyntheticOptions o = GetSyntheticOptions(index + 1);
    state_->Index = index;
    // SetSyntheticOptions accepts any rate, so it is limited here: 0 would divide by zero in
    // Stream, and more than 1000 would give a period of 0 ms. It must be set before the MakeFormat
    // calls below, which copy it.
    state_->Fps = std::clamp(o.FramesPerSecond, 1, 1000);
    for (const auto& c : kCapabilities) capabilities_.push_back(MakeFormat(c.Width, c.Height, c.PixelFormat));
    state_->Current = MakeFormat(o.Width, o.Height, o.PixelFormat);
    // A configured size that is not in the fixed table goes at the end, which leaves the indexes
    // of the fixed formats unchanged.
    if (std::find(capabilities_.begin(), capabilities_.end(), state_->Current) == capabilities_.end())
      capabilities_.push_back(state_->Current);
  }
  ~TSyntheticDevice() override { StopStreaming(); }

  std::vector<TCaptureFormat> GetFormats() override { return capabilities_; }
  bool GetCurrentFormat(TCaptureFormat& format) override {
    std::lock_guard<std::mutex> guard(state_->Mutex);
    format = state_->Current;
    return true;
  }
  // Only pixel format and size are compared; the listed entry is stored, so a rate in the request
  // is ignored. A running stream picks up the change with its next frame.
  int SetFormat(const TCaptureFormat& format) override {
    for (const TCaptureFormat& c : capabilities_)
      if (c.SubType == format.SubType && c.Width == format.Width && c.Height == format.Height) {
        std::lock_guard<std::mutex> guard(state_->Mutex);
        state_->Current = c;
        return 0;
      }
    return EINVAL;
  }
  uint16_t GetDialogSet() override { return 8 | 16 | 512; }
  std::vector<TCaptureControl> GetControls() override {
    std::lock_guard<std::mutex> guard(controlMutex_);
    return controls_;
  }
  // An unknown id gives EINVAL and a value outside the control's limits ERANGE; in both cases the
  // stored value is left alone.
  int SetControl(uint32_t id, int32_t value) override {
    std::lock_guard<std::mutex> guard(controlMutex_);
    for (TCaptureControl& c : controls_) {
      if (c.Id != id) continue;
      if (value < c.Minimum || value > c.Maximum) return ERANGE;
      c.Value = value;
      return 0;
    }
    return EINVAL;
  }
  std::vector<TCaptureInput> GetInputs() override { return {{"Composite", 2}, {"S-Video", 3}}; }
  int GetInput() override {
    std::lock_guard<std::mutex> guard(controlMutex_);
    return input_;
  }
  int SetInput(int index) override {
    if (index < 0 || index > 1) return EINVAL;
    std::lock_guard<std::mutex> guard(controlMutex_);
    input_ = index;
    return 0;
  }
  void StartStreaming(TCaptureSampleSink sink) override {
    // Called before the lock is taken, because StopStreaming locks the same non-recursive mutex
    // and would deadlock inside it.
    StopStreaming();
    std::lock_guard<std::mutex> guard(threadMutex_);
    thread_ = std::make_shared<TSyntheticStreamThread>(state_, std::move(sink));
    thread_->Start();
  }
  // May be called repeatedly or without a stream: thread_ is null then and nothing happens.
  void StopStreaming() override {
    std::lock_guard<std::mutex> guard(threadMutex_);
    if (thread_) thread_->Stop();
    thread_.reset();
  }

 private:
  TCaptureFormat MakeFormat(int32_t width, int32_t height, uint32_t fourcc) const {
    TCaptureFormat f;
    f.SubType = fourcc;
    f.Width = width;
    f.Height = height;
    f.BitCount = BitCountOf(fourcc);
    f.FrameRate = state_->Fps;
    f.HighestRate = state_->Fps;
    f.LowestRate = 1;
    return f;
  }

  std::shared_ptr<TSyntheticState> state_;
  std::vector<TCaptureFormat> capabilities_;
  // The controls and inputs only keep their values: the pattern stays as it is.
  std::mutex controlMutex_;
  std::vector<TCaptureControl> controls_ = {
      {1, "Brightness", 0, 255, 1, 128, 128, false},
      {2, "Contrast", 0, 255, 1, 128, 128, false},
      {3, "Saturation", 0, 100, 1, 50, 50, false},
      {4, "Horizontal Flip", 0, 1, 1, 0, 0, true},
  };
  int input_ = 0;
  std::mutex threadMutex_;
  std::shared_ptr<TSyntheticStreamThread> thread_;
};

// Delivers a frame each period until the thread is stopped.
void Stream(TThread& thread, TSyntheticState& state, const TCaptureSampleSink& sink) {
  // Whole milliseconds: 25 frames a second give 40 ms, while 30 give 33 ms and thus run slightly
  // fast.
  const int periodMs = 1000 / state.Fps;
  int64_t next = MonotonicMs();
  uint64_t frame = 0;
  TJpegEncoder encoder;
  TPicture picture;
  TMemoryStream jpeg;
  std::vector<uint8_t> bytes;
  while (!thread.Terminated()) {
    const int64_t wait = next - MonotonicMs();
    if (wait > 0 && thread.SleepUnlessTerminated(static_cast<int>(wait))) break;
    // Adding the period to the due time, not to the present, keeps small delays from adding up.
    // After a long delay the missed frames are skipped: due at 1000 with a 40 ms period but
    // running at 1100, the next is due at 1100, not 1040.
    next = std::max(next + periodMs, MonotonicMs());
    TSyntheticOptions faults;
    {
      TOptionStore& store = Store();
      std::lock_guard<std::mutex> guard(store.mutex);
      TSyntheticOptions& o = store.options[state.Index];
      faults = o;
      // Clearing the stall in the store while keeping it in the local copy makes it happen once.
      // The count of failing conversions stays until a sample has been taken.
      o.StallMs = 0;
    }
    if (faults.StallMs > 0) {
      if (thread.SleepUnlessTerminated(faults.StallMs)) break;
      // Restarts the schedule at the end of the stall, since the due time worked out above has
      // usually passed by then.
      next = MonotonicMs();
    }
    TCaptureFormat format;
    {
      // One copy serves the whole frame, so a SetFormat call during rendering cannot mix two sizes
      // or formats.
      std::lock_guard<std::mutex> guard(state.Mutex);
      format = state.Current;
    }
    RenderSyntheticFrame(state.Index + 1, ++frame, format.Width, format.Height, faults.WhiteCorners, picture);
    const uint8_t* data = picture.Bits();
    size_t size = picture.ByteSize();
    switch (format.SubType) {
      case kFourCC_YUYV:
        EncodeYuyv(picture, bytes);
        data = bytes.data();
        size = bytes.size();
        break;
      case kFourCC_RGB3:
        // Swaps blue and red in place, so data still points at the right bytes. The picture is
        // drawn afresh for each frame, so the swap does not carry over.
        for (int y = 0; y < picture.Height(); ++y) {
          uint8_t* p = picture.ScanLine(y);
          for (int x = 0; x < picture.Width(); ++x, p += 3) std::swap(p[0], p[2]);
        }
        break;
      case kFourCC_MJPG:
        jpeg.Clear();
        encoder.Encode(picture, jpeg);
        data = static_cast<const uint8_t*>(jpeg.Memory());
        size = static_cast<size_t>(jpeg.GetSize());
        break;
      default:
        break;
    }
    if (faults.FailConversions > 0) {
      // Half a JPEG would still start with its markers and might partly decode, so here the sample
      // is replaced completely instead of shortened.
      if (format.SubType == kFourCC_MJPG) {
        bytes.assign(16, 0);  // no JPEG marker at all
        data = bytes.data();
        size = bytes.size();
      } else {
        size /= 2;  // half a frame
      }
    }
    // No mutex is held here, so the sink may change options or the format. The data lies in
    // buffers that are reused for the next frame, so it has to be consumed or copied before the
    // sink returns.
    const bool taken = sink({format.SubType, format.Width, format.Height, 0}, data, size);
    // A fault counts only for a sample that reached the converter.
    if (taken && faults.FailConversions > 0) {
      TOptionStore& store = Store();
      std::lock_guard<std::mutex> guard(store.mutex);
      TSyntheticOptions& o = store.options[state.Index];
      // Checked again because the options may have been replaced while the sink ran. With a count
      // of 2, two accepted samples are spoiled and the third is whole.
      if (o.FailConversions > 0) --o.FailConversions;
    }
  }
}

class TSyntheticBackend : public TCaptureBackend {
 public:
  // The devices share one name, so only the moniker, "test:1" and so on, tells them apart.
  std::vector<TCaptureDeviceEntry> EnumerateDevices() override {
    std::vector<TCaptureDeviceEntry> list;
    for (int i = 1; i <= kSyntheticDeviceCount; ++i)
      list.push_back({kSyntheticDeviceName, "test:" + std::to_string(i)});
    return list;
  }
  std::unique_ptr<TCaptureDevice> OpenDevice(const TCaptureDeviceEntry& entry) override {
    for (int i = 1; i <= kSyntheticDeviceCount; ++i)
      if (entry.Moniker == "test:" + std::to_string(i)) return std::make_unique<TSyntheticDevice>(i - 1);
    throw Exception("Video device not exists");
  }
};

}  // namespace

std::shared_ptr<TCaptureBackend> SyntheticCaptureBackend() {
  static const std::shared_ptr<TCaptureBackend> backend = std::make_shared<TSyntheticBackend>();
  return backend;
}

void SetSyntheticOptions(int device, const TSyntheticOptions& options) {
  const int i = CheckDevice(device);
  TOptionStore& store = Store();
  std::lock_guard<std::mutex> guard(store.mutex);
  store.options[i] = options;
}

TSyntheticOptions GetSyntheticOptions(int device) {
  const int i = CheckDevice(device);
  TOptionStore& store = Store();
  std::lock_guard<std::mutex> guard(store.mutex);
  return store.options[i];
}

TSyntheticOptions ParseSyntheticOptions(const std::string& text) {
  TSyntheticOptions o;
  size_t start = 0;
  // A text ending in a comma gets one more pass with an empty item, which is skipped; after the
  // last item start is size + 1 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    // Without "=" the whole item becomes the key and the value is empty, which number then
    // rejects.
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    auto number = [&](const std::string& s) {
      char* stop = nullptr;
      const long v = std::strtol(s.c_str(), &stop, 10);
      // Rejects an empty text, trailing characters such as "12a", and negative values. The upper
      // limit also catches overflow, where strtol returns the largest long.
      if (s.empty() || *stop || v < 0 || v > 1000000) throw Exception("Invalid test capture option: " + item);
      return static_cast<int>(v);
    };
    if (key == "size") {
      const size_t x = value.find('x');
      if (x == std::string::npos) throw Exception("Invalid test capture option: " + item);
      o.Width = number(value.substr(0, x));
      // Everything after the first "x" must be one number: "640x480" passes, while "640x480x2"
      // fails on "480x2".
      o.Height = number(value.substr(x + 1));
      if (o.Width < 1 || o.Height < 1 || o.Width > kMaxPictureSide || o.Height > kMaxPictureSide)
        throw Exception("Invalid test capture option: " + item);
    } else if (key == "format" && value.size() == 4) {
      // A format value that is not four characters long never gets here; it falls through to the
      // last branch and raises the same error.
      o.PixelFormat = MakeFourCC(value[0], value[1], value[2], value[3]);
      if (o.PixelFormat != kFourCC_BGR3 && o.PixelFormat != kFourCC_RGB3 && o.PixelFormat != kFourCC_YUYV &&
          o.PixelFormat != kFourCC_MJPG)
        throw Exception("Invalid test capture option: " + item);
    } else if (key == "fps") {
      o.FramesPerSecond = number(value);
      if (o.FramesPerSecond < 1) throw Exception("Invalid test capture option: " + item);
    } else if (key == "fail") {
      o.FailConversions = number(value);
    } else if (key == "stall") {
      o.StallMs = number(value);
    } else if (key == "corners") {
      o.WhiteCorners = number(value) != 0;
    } else {
      throw Exception("Invalid test capture option: " + item);
    }
  }
  return o;
}

void RenderSyntheticFrame(int device, uint64_t frame, int32_t width, int32_t height, bool whiteCorners,
                          TPicture& picture) {
  // Colour bars without pure white, so that only the fault gives white corners.
  static constexpr uint8_t kBars[8][3] = {{192, 192, 192}, {0, 192, 192}, {192, 192, 0}, {0, 192, 0},
                                          {192, 0, 192},   {0, 0, 192},   {192, 0, 0},   {16, 16, 16}};
  picture.SetSize(width, height);
  // Shifts the colour channels: device 1 by 0, device 2 by 1, and device 4 would look like device
  // 1 again.
  const int rotate = (device - 1) % 3;  // the second device shows other hues
  for (int y = 0; y < height; ++y) {
    uint8_t* p = picture.ScanLine(y);
    for (int x = 0; x < width; ++x, p += 3) {
      // Splits the width into eight bars: at 320 pixels x = 39 is still bar 0 and x = 319 gives
      // 2552 / 320 = 7. The 64-bit product cannot overflow.
      const uint8_t* c = kBars[static_cast<int64_t>(x) * 8 / width];
      for (int k = 0; k < 3; ++k) p[k] = c[(k + rotate) % 3];
    }
  }
  const int side = std::max(1, std::min(width, height) / 4);
  const int span = std::max(1, width - side + 1);
  // At 320x240 the side is 60 and the span 261, so the square moves 4 pixels a frame: frame 65
  // puts it at 260, touching the right edge, and frame 66 wraps to 3.
  const int left = static_cast<int>((frame * 4) % static_cast<uint64_t>(span));
  const int top = std::max(0, (height - side) / 2);
  for (int y = top; y < std::min(height, top + side); ++y) {
    uint8_t* p = picture.ScanLine(y) + 3 * left;
    for (int x = left; x < std::min(width, left + side); ++x, p += 3) p[0] = p[1] = p[2] = 40;
  }
  // Writes the low 32 bits of the frame number, lowest byte first, into the blue values of pixels
  // 1 to 4; frame 300 gives 44, 1, 0, 0. Pixel 0 is left out because it is a corner, and narrow
  // pictures hold fewer bytes.
  for (int i = 0; i < 4 && i + 1 < width; ++i)
    picture.ScanLine(0)[3 * (i + 1)] = static_cast<uint8_t>(frame >> (8 * i));
  // Drawn last, so that in a very narrow picture the corner wins over a byte of the frame number.
  if (whiteCorners) {
    for (int y : {0, height - 1})
      for (int x : {0, width - 1}) {
        uint8_t* p = picture.ScanLine(y) + 3 * x;
        p[0] = p[1] = p[2] = 255;
      }
  }
}

}  // namespace vistrel
