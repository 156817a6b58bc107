// The device manager on the synthetic test-pattern devices, and on a scripted
// backend where a test must decide exactly which sample arrives when.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/base/MessageWait.h"
#include "core/capture/SyntheticCapture.h"
#include "core/capture/VideoDeviceManager.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/PlatformLog.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::ErrorMessageOf;
using testing::ScopedEnv;

// Runs the device manager through listing, opening, capturing and stopping, and checks what its
// callbacks and fake devices record. In a capture run the capture thread arms a grabber, the
// grabber takes one sample, the main thread converts it while dispatching messages, and the frame
// callback then runs on the capture thread. A test must therefore pump messages while it waits, or
// no frame arrives. Synthetic devices produce samples on their own, while the scripted backend
// hands over just what a test pushes. Recorder gathers the results of both threads. The dialog
// tests at the end mostly work on opened devices without a capture run.
constexpr char kFirst[] = "Vistrel Test Pattern";
constexpr char kSecond[] = "Vistrel Test Pattern (2)";

// The frame callbacks run on the capture thread, which wakes no loop.
bool Wait(const std::function<bool()>& done, int64_t ms = 10000) {
  // The condition is checked on the test's thread while other threads change what it reads, so
  // conditions use atomics. A timeout comes back as false, which the callers assert on.
  return testing::PumpUntil(done, static_cast<int>(ms)) == WAIT_OBJECT_0;
}

// Dispatches messages for a while; for checking that something does not happen.
void PumpFor(int64_t ms) {
  testing::PumpUntil([] { return false; }, static_cast<int>(ms));
}

// A device whose samples the test pushes by hand.
struct FakeDevice {
  std::vector<TCaptureFormat> Formats;
  TCaptureFormat Current;
  // Zero accepts a format. Another value is returned as the error number and leaves Current
  // unchanged.
  int SetFormatResult = 0;
  bool Interleaved = false;
  // One bit for each dialog kind, at the position of the kind's number: kind 3 is 8, kind 4 is 16.
  uint16_t DialogSet = 0;
  std::vector<TCaptureInput> Inputs;
  std::atomic<int> Starts{0};
  std::atomic<int> SetFormats{0};
  // Guards Sink, which is set and cleared by the manager's calls and read by the test.
  std::mutex Mutex;
  // Empty while the device is not streaming; that is how the tests tell whether a stream exists.
  TCaptureSampleSink Sink;

  // Returns false both when nothing is streaming and when the sink refuses the sample.
  bool Push(const TCaptureSampleFormat& format, const std::vector<uint8_t>& bytes) {
    TCaptureSampleSink sink;
    {
      std::lock_guard<std::mutex> guard(Mutex);
      // The sink is copied under the lock and called after it is released, so a sink that blocks
      // or stops the stream cannot deadlock on Mutex.
      sink = Sink;
    }
    return sink && sink(format, bytes.data(), bytes.size());
  }
  // Pushes until the grabber takes the sample (it is armed by the capture thread).
  bool PushUntilTaken(const TCaptureSampleFormat& format, const std::vector<uint8_t>& bytes) {
    // At most 10000 tries with a pause of 1 ms or more after each, so a grabber that is never
    // armed fails the test after some ten seconds instead of hanging it.
    for (int i = 0; i < 10000; ++i) {
      if (Push(format, bytes)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

// A thin handle given to the manager, which owns and destroys it. The state lives in the shared
// FakeDevice, so a test can still read its counters after the manager has closed the device.
class FakeDeviceRef : public TCaptureDevice {
 public:
  explicit FakeDeviceRef(std::shared_ptr<FakeDevice> d) : d_(std::move(d)) {}
  std::vector<TCaptureFormat> GetFormats() override { return d_->Formats; }
  bool GetCurrentFormat(TCaptureFormat& format) override {
    format = d_->Current;
    return true;
  }
  bool IsInterleaved() override { return d_->Interleaved; }
  uint16_t GetDialogSet() override { return d_->DialogSet; }
  std::vector<TCaptureInput> GetInputs() override { return d_->Inputs; }
  int SetFormat(const TCaptureFormat& format) override {
    // Counted before the result is known, so refused attempts count too. Tests use this to tell a
    // refusal by the device from one made without asking it.
    ++d_->SetFormats;
    if (d_->SetFormatResult == 0) d_->Current = format;
    return d_->SetFormatResult;
  }
  void StartStreaming(TCaptureSampleSink sink) override {
    ++d_->Starts;
    std::lock_guard<std::mutex> guard(d_->Mutex);
    d_->Sink = std::move(sink);
  }
  void StopStreaming() override {
    std::lock_guard<std::mutex> guard(d_->Mutex);
    // From here on Push finds no sink and returns false.
    d_->Sink = nullptr;
  }

 private:
  std::shared_ptr<FakeDevice> d_;
};

class FakeBackend : public TCaptureBackend {
 public:
  explicit FakeBackend(std::vector<std::string> names) {
    for (size_t i = 0; i < names.size(); ++i) {
      // The moniker comes from the position, so entries with the same name stay distinct within
      // one backend. Two backends both start at "fake:0".
      entries_.push_back({names[i], "fake:" + std::to_string(i)});
      devices_.push_back(std::make_shared<FakeDevice>());
    }
  }
  std::vector<TCaptureDeviceEntry> EnumerateDevices() override { return entries_; }
  std::unique_ptr<TCaptureDevice> OpenDevice(const TCaptureDeviceEntry& entry) override {
    // Matches the moniker, not the name, since a backend may list several devices with one name.
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].Moniker == entry.Moniker) return std::make_unique<FakeDeviceRef>(devices_[i]);
    throw Exception("no such fake device");
  }
  // The index is not checked. The reference stays valid as long as the backend lives.
  FakeDevice& Device(size_t i) { return *devices_[i]; }

 private:
  std::vector<TCaptureDeviceEntry> entries_;
  std::vector<std::shared_ptr<FakeDevice>> devices_;
};

// What the manager's callbacks report.
struct Recorder {
  std::mutex Mutex;
  std::vector<TPicture> Frames;
  std::vector<std::pair<std::string, TCameraLogAdvancedInfo>> Errors;
  // Counters are atomic so that a wait condition can read them without taking Mutex.
  std::atomic<int> FrameCount{0};
  std::atomic<int> Stops{0};
  std::atomic<int> ThreadEnds{0};
  std::atomic<int> DeviceErrors{0};
  // Optional extra work inside the frame callback, used to make a consumer slow, failing or stuck.
  // Set it before the capture starts, as the capture thread reads it without a lock.
  std::function<void()> OnFrameExtra;

  // The callbacks capture this object, so it must stay in place for as long as the manager can
  // still call them.
  void Attach(TVideoDeviceManager& manager) {
    manager.SetOnFrame([this](TVideoDeviceManager&, TVideoDevice* device) {
      TPicture picture;
      // Takes a copy, since the device keeps just its latest picture and the next frame replaces
      // it.
      device->CopyFrameTo(picture);
      {
        std::lock_guard<std::mutex> guard(Mutex);
        Frames.push_back(picture);
      }
      // Raised after the picture is stored: a test that sees a count of 2 can read Frame(1) at
      // once.
      ++FrameCount;
      // Runs after the frame is stored and counted, and outside Mutex. A callback that throws here
      // has still recorded its frame, and one that blocks does not lock the test out of the
      // records.
      if (OnFrameExtra) OnFrameExtra();
    });
    manager.SetOnError([this](const std::string& text, TCameraLogAdvancedInfo kind) {
      std::lock_guard<std::mutex> guard(Mutex);
      Errors.emplace_back(text, kind);
    });
    manager.SetOnStop([this](TVideoDeviceManager&) { ++Stops; });
    manager.SetOnThreadEnd([this](TVideoDeviceManager&) { ++ThreadEnds; });
    manager.SetOnDeviceError([this](TVideoDeviceManager&) { ++DeviceErrors; });
  }
  TPicture Frame(size_t i) {
    std::lock_guard<std::mutex> guard(Mutex);
    // Throws std::out_of_range when that frame has not been recorded, instead of reading past the
    // end.
    return Frames.at(i);
  }
  std::vector<std::pair<std::string, TCameraLogAdvancedInfo>> ErrorList() {
    std::lock_guard<std::mutex> guard(Mutex);
    return Errors;
  }
};

// The frame number the test pattern writes into the blue bytes of pixels 1..4 of row 0.
uint64_t FrameNumber(const TPicture& p) {
  uint64_t n = 0;
  // Pixels are three bytes with blue first, so the bytes read are at offsets 3, 6, 9 and 12,
  // lowest byte first. Blue values 44, 1, 0, 0 give 44 + 256 = 300.
  for (int i = 0; i < 4; ++i) n |= uint64_t{p.ScanLine(0)[3 * (i + 1)]} << (8 * i);
  return n;
}

// Returns blue, green, red in that order. Row 0 is the top of the picture; the coordinates are not
// checked.
std::vector<uint8_t> PixelAt(const TPicture& p, int x, int y) {
  const uint8_t* px = p.ScanLine(y) + 3 * x;
  return {px[0], px[1], px[2]};
}

class VideoDeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageLoop::SetMainThread();
    // The options are global and numbered from 1, so each test starts by setting them for all the
    // synthetic devices. At 100 frames a second a new frame is due every 10 ms, which keeps the
    // waits short.
    for (int i = 1; i <= kSyntheticDeviceCount; ++i) {
      TSyntheticOptions o;
      o.FramesPerSecond = 100;
      SetSyntheticOptions(i, o);
    }
  }
  void TearDown() override {
    // Back to the defaults, so that a stall or a failure count set by one test does not reach the
    // next.
    for (int i = 1; i <= kSyntheticDeviceCount; ++i) SetSyntheticOptions(i, TSyntheticOptions{});
  }
  // With this list the manager sees no real cameras, so exact device lists can be compared on any
  // machine.
  static std::vector<std::shared_ptr<TCaptureBackend>> Synthetic() { return {SyntheticCaptureBackend()}; }
};

TEST_F(VideoDeviceManagerTest, SyntheticDevicesAreListedOnlyWithTheVariable) {
  // A manager made without a backend list may also show the machine's own cameras, so only names
  // that begin with the test pattern's name are compared.
  auto synthetic = [](const std::vector<std::string>& names) {
    std::vector<std::string> result;
    for (const auto& n : names)
      if (n.rfind(kFirst, 0) == 0) result.push_back(n);
    return result;
  };
  {
    ScopedEnv env("VISTREL_TEST_CAPTURE", "1");
    TVideoDeviceManager manager;
    EXPECT_EQ(synthetic(manager.GetDeviceNames()), (std::vector<std::string>{kFirst, kSecond}));
  }
  // Setting the variable is not enough: "0" and "yes", for example, leave the devices out.
  for (const char* value : {"0", "", "yes"}) {
    ScopedEnv env("VISTREL_TEST_CAPTURE", value);
    TVideoDeviceManager manager;
    EXPECT_TRUE(synthetic(manager.GetDeviceNames()).empty()) << value;
  }
}

TEST_F(VideoDeviceManagerTest, DuplicateNamesGetANumberAndBlankNamesAreLeftOut) {
  auto first = std::make_shared<FakeBackend>(std::vector<std::string>{"Cam", "  ", "Other", " Cam "});
  auto second = std::make_shared<FakeBackend>(std::vector<std::string>{"Cam", "cam"});
  TVideoDeviceManager manager({first, second});
  // Names are trimmed before they are compared, so " Cam " becomes "Cam (2)". The count runs on
  // across backends, giving "Cam (3)", but it respects letter case, so "cam" keeps its plain name.
  EXPECT_EQ(manager.GetDeviceNames(), (std::vector<std::string>{"Cam", "Other", "Cam (2)", "Cam (3)", "cam"}));
  // Look-ups ignore letter case; "cam" opens the first of the name, as its display name matches first.
  EXPECT_EQ(manager.OpenDevice("CAM (3)")->GetName(), "Cam (3)");
  EXPECT_EQ(manager.OpenDevice("cam")->GetName(), "Cam");
  // Positions follow the order of opening, not the device list: "Cam (3)" was opened first and has
  // 0, "Cam" has 1. "Other" is listed but was never opened, hence -1.
  EXPECT_EQ(manager.FindDevice("cam (3)"), 0);
  EXPECT_EQ(manager.FindDevice("Other"), -1);
  EXPECT_EQ(manager.GetDevice(1)->GetName(), "Cam");
  // An index outside the opened devices gives null on either side, not an exception.
  EXPECT_EQ(manager.GetDevice(2), nullptr);
  EXPECT_EQ(manager.GetDevice(-1), nullptr);
}

TEST_F(VideoDeviceManagerTest, FormatListLeavesOutLargeAndCompressedCapabilities) {
  TVideoDeviceManager manager(Synthetic());
  EXPECT_EQ(manager.GetDeviceNames(), (std::vector<std::string>{kFirst, kSecond}));
  manager.ActivateDevice(kFirst);
  // The device also has 640x480 and 160x120 Motion-JPEG and 1024x768 RGB24.
  EXPECT_EQ(
      manager.GetDeviceFormats(kFirst),
      (std::vector<std::string>{"Video 320x240x24b (RGB24)", "Video 640x480x24b (RGB24)", "Video 320x240x16b (YUY2)",
                                "Video 640x480x16b (YUY2)", "Video 640x480x24b (RGB24)"}));
  TVideoDevice* device = manager.GetDeviceByName(kFirst);
  // The count covers all the capabilities: the five in the list above and the three it leaves out.
  // A format index therefore counts capabilities and is not a position in that list.
  EXPECT_EQ(device->GetFormatCount(), 8);
  TCaptureFormat format;
  ASSERT_TRUE(device->GetFormat(5, format));
  EXPECT_EQ(CaptureFormatText(format), "Video 640x480x24b");
  // 8 is one past the last index.
  EXPECT_FALSE(device->GetFormat(8, format));
  EXPECT_EQ(manager.GetCurrentFormatName(), "");  // nothing selected before capture starts
  manager.Start(0);
  // The name is there as soon as Start returns; no frame has to arrive first.
  EXPECT_EQ(manager.GetCurrentFormatName(), "Video 320x240x24b (RGB24)");
  manager.Stop();
}

TEST_F(VideoDeviceManagerTest, ErrorTexts) {
  TVideoDeviceManager manager(Synthetic());
  EXPECT_EQ(ErrorMessageOf([&] { manager.OpenDevice("No such camera"); }), "Video device not exists");
  // The device exists but has not been opened. Look-ups among the opened devices report that with
  // the same text as an unknown name.
  EXPECT_EQ(ErrorMessageOf([&] { manager.GetDeviceByName(kFirst); }), "Video device not exists");
  EXPECT_EQ(ErrorMessageOf([&] { manager.GetDeviceFormats(kFirst); }), "Video device not exists");
  EXPECT_EQ(ErrorMessageOf([&] { manager.SelectDevice(0, true); }), "Cannot prepare local video device");
  manager.ActivateDevice(kFirst);
  manager.Start(0);
  EXPECT_EQ(ErrorMessageOf([&] { manager.ActivateDevice(kSecond); }),
            "Video engine is running - cannot activate device");
  // Unlike ActivateDevice, opening during a run returns null and does not throw.
  EXPECT_EQ(manager.OpenDevice(kSecond), nullptr);  // nothing while running
  manager.Stop();
}

TEST_F(VideoDeviceManagerTest, OneSampleIsTakenPerArmingAndDeliveredOnce) {
  auto backend = std::make_shared<FakeBackend>(std::vector<std::string>{"Cam"});
  FakeDevice& fake = backend->Device(0);
  TVideoDeviceManager manager({backend});
  Recorder recorder;
  recorder.Attach(manager);
  manager.ActivateDevice("Cam");
  manager.Start(0);
  // Two pixels of three bytes in one row, so a full sample is 6 bytes.
  const TCaptureSampleFormat format{kFourCC_BGR3, 2, 1, 0};
  // Taken once the capture thread armed the grabber; nothing is converted until the
  // window's thread dispatches, so the grabber holds it and drops the next one.
  ASSERT_TRUE(fake.PushUntilTaken(format, {1, 2, 3, 4, 5, 6}));
  // Refused without a race: only this thread can convert the held sample, and it has not
  // dispatched a message since.
  EXPECT_FALSE(fake.Push(format, {7, 8, 9, 10, 11, 12}));
  ASSERT_TRUE(Wait([&] { return recorder.FrameCount == 1; }));
  EXPECT_EQ(PixelAt(recorder.Frame(0), 0, 0), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(PixelAt(recorder.Frame(0), 1, 0), (std::vector<uint8_t>{4, 5, 6}));
  // Delivered: armed again for a newer sample.
  ASSERT_TRUE(fake.PushUntilTaken(format, {13, 14, 15, 16, 17, 18}));
  ASSERT_TRUE(Wait([&] { return recorder.FrameCount == 2; }));
  EXPECT_EQ(PixelAt(recorder.Frame(1), 0, 0), (std::vector<uint8_t>{13, 14, 15}));
  PumpFor(50);
  EXPECT_EQ(recorder.FrameCount, 2);  // no frame is delivered twice
  // The device holds the last picture, also as a BMP file image.
  TMemoryStream bmp;
  manager.GetActiveDevice()->CopyFrameTo(bmp);
  // File header 14, info header 40, and one row of 6 pixel bytes padded to 8, as BMP rows are
  // multiples of four bytes: 62 in all.
  EXPECT_EQ(bmp.GetSize(), 14 + 40 + 8);
  manager.Stop();
  EXPECT_EQ(recorder.Stops, 1);
  EXPECT_TRUE(recorder.ErrorList().empty());
}

TEST_F(VideoDeviceManagerTest, ASlowConsumerDropsSamplesInsteadOfQueueingThem) {
  TVideoDeviceManager manager(Synthetic());
  Recorder recorder;
  recorder.Attach(manager);
  // Each delivery takes at least 50 ms while a frame is due every 10 ms, so about four of five
  // frames should be dropped.
  recorder.OnFrameExtra = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  manager.ActivateDevice(kFirst);
  manager.Start(0);
  ASSERT_TRUE(Wait([&] { return recorder.FrameCount >= 4; }));
  // Stopped before the lock is taken and the list is walked, so no frame is added meanwhile.
  manager.Stop();
  std::lock_guard<std::mutex> guard(recorder.Mutex);
  const auto& frames = recorder.Frames;
  // At 100 frames a second and 50 ms per delivery, frames in between were dropped.
  EXPECT_GT(FrameNumber(frames.back()) - FrameNumber(frames.front()), frames.size() - 1);
  for (size_t i = 1; i < recorder.Frames.size(); ++i) {
    EXPECT_GT(FrameNumber(recorder.Frames[i]), FrameNumber(recorder.Frames[i - 1]));
    // The picture moves: the rows through the square differ.
    const TPicture& a = recorder.Frames[i];
    const TPicture& b = recorder.Frames[i - 1];
    EXPECT_NE(std::vector<uint8_t>(a.ScanLine(120), a.ScanLine(120) + a.RowBytes()),
              std::vector<uint8_t>(b.ScanLine(120), b.ScanLine(120) + b.RowBytes()));
  }
  EXPECT_EQ(recorder.Frames[0].Width(), 320);
  EXPECT_EQ(recorder.Frames[0].Height(), 240);
}

TEST_F(VideoDeviceManagerTest, TenFailedConversionsStopTheCapture) {
  TSyntheticOptions options = GetSyntheticOptions(1);
  // Ten failures in a row is the limit at which the manager gives up. They are used up by the
  // first run, so the second start below gets good samples.
  options.FailConversions = 10;
  SetSyntheticOptions(1, options);
  TVideoDeviceManager manager(Synthetic());
  Recorder recorder;
  recorder.Attach(manager);
  manager.ActivateDevice(kFirst);
  manager.Start(0);
  ASSERT_TRUE(Wait([&] { return recorder.DeviceErrors == 1; }));
  // The capture has ended by itself; the test has not called Stop.
  EXPECT_FALSE(manager.IsRunning());
  EXPECT_EQ(recorder.Stops, 1);
  EXPECT_EQ(recorder.FrameCount, 0);
  const auto errors = recorder.ErrorList();
  // One warning for each failed sample and one closing message.
  ASSERT_EQ(errors.size(), 11u);
  for (int i = 0; i < 10; ++i) {
    // A full 320x240 picture needs 320 * 240 * 3 = 230400 bytes; the failing sample has half of
    // that.
    EXPECT_EQ(errors[i].first, "BitmapCB: Sample of 115200 bytes is too short for BGR3 320x240");
    EXPECT_EQ(errors[i].second, claiWarning);
  }
  EXPECT_EQ(errors[10].first, "Too many errors - device stopped!");
  EXPECT_EQ(errors[10].second, claiMessage);
  // The count stays readable after the stop, until the next start resets it.
  EXPECT_EQ(manager.GetGrabErrorCount(), 10);
  // A new start counts afresh.
  manager.Start(0);
  ASSERT_TRUE(Wait([&] { return recorder.FrameCount >= 1; }));
  EXPECT_EQ(manager.GetGrabErrorCount(), 0);
  manager.Stop();
}

TEST_F(VideoDeviceManagerTest, NineFailedConversionsThenAGoodOneKeepCapturing) {
  TSyntheticOptions options = GetSyntheticOptions(1);
  // One below the limit, so the tenth sample is good and the capture survives.
  options.FailConversions = 9;
  options.PixelFormat = kFourCC_MJPG;
  options.Width = 160;
  options.Height = 120;
  SetSyntheticOptions(1, options);
  TVideoDeviceManager manager(Synthetic());
  Recorder recorder;
  recorder.Attach(manager);
  manager.ActivateDevice(kFirst);
  manager.Start(0);
  ASSERT_TRUE(Wait([&] { return recorder.FrameCount >= 2; }));
  EXPECT_TRUE(manager.IsRunning());
  // A good frame sets the count back to zero, so only failures in an unbroken row lead to a stop.
  EXPECT_EQ(manager.GetGrabErrorCount(), 0);
  const auto errors = recorder.ErrorList();
  ASSERT_EQ(errors.size(), 9u);
  // Only the beginning is compared, as the error number comes from the JPEG decoder.
  EXPECT_EQ(errors[0].first.rfind("BitmapCB: JPEG error #", 0), 0u) << errors[0].first;
  EXPECT_EQ(recorder.Frame(0).Width(), 160);
  manager.Stop();
  EXPECT_EQ(recorder.DeviceErrors, 0);
}

TEST_F(VideoDeviceManagerTest, TwoDevicesCaptureAtOnce) {
  TVideoDeviceManager first(Synthetic());
  TVideoDeviceManager second(Synthetic());
  Recorder a, b;
  a.Attach(first);
  b.Attach(second);
  first.ActivateDevice(kFirst);
  second.ActivateDevice(kSecond);
  first.Start(0);
  second.Start(0);
  // Both must deliver while the other runs, which shows that the two managers do not block each
  // other on the shared main thread.
  ASSERT_TRUE(Wait([&] { return a.FrameCount >= 3 && b.FrameCount >= 3; }));
  first.Stop();
  second.Stop();
  // Each device shows its own hues: the second colour bar, on the bottom row.
  const TPicture pa = a.Frame(0), pb = b.Frame(0);
  // In blue, green, red order this is yellow for the first device; the second shows cyan at the
  // same place.
  EXPECT_EQ(PixelAt(pa, 50, 239), (std::vector<uint8_t>{0, 192, 192}));
  EXPECT_EQ(PixelAt(pb, 50, 239), (std::vector<uint8_t>{192, 192, 0}));
}

TEST_F(VideoDeviceManagerTest, TwoOpenedDevicesEndTheThreadAtOnceWithoutAStream) {
  auto backend = std::make_shared<FakeBackend>(std::vector<std::string>{"A", "B"});
  TVideoDeviceManager manager({backend});
  Recorder recorder;
  recorder.Attach(manager);
  // OpenDevice does not make a device the active one. With two opened and none active there is no
  // device to capture from, so the thread ends without starting either.
  manager.OpenDevice("A");
  manager.OpenDevice("B");
  manager.Start(0);
  ASSERT_TRUE(Wait([&] { return recorder.ThreadEnds == 1; }));
  EXPECT_FALSE(manager.IsRunning());
  EXPECT_EQ(backend->Device(0).Starts, 0);
  EXPECT_EQ(backend->Device(1).Starts, 0);
}

TEST_F(VideoDeviceManagerTest, FormatIndexIsAppliedWhenCaptureStarts) {
  TVideoDeviceManager manager(Synthetic());
  Recorder recorder;
  recorder.Attach(manager);
  TVideoDevice* device = manager.ActivateDevice(kFirst);
  // Before the start the index is only stored. It counts all capabilities, as GetFormat does.
  device->SetFormatIndex(3);  // 640x480 YUYV
  manager.Start(0);
  EXPECT_EQ(manager.GetCurrentFormatName(), "Video 640x480x16b (YUY2)");
  ASSERT_TRUE(Wait([&] { return recorder.FrameCount >= 1; }));
  manager.Stop();
  const TPicture p = recorder.Frame(0);
  ASSERT_EQ(p.Width(), 640);
  ASSERT_EQ(p.Height(), 480);
  // The grey first bar survives the round trip through YUYV within a step or two.
  for (uint8_t v : PixelAt(p, 10, 479)) EXPECT_NEAR(v, 192, 2);
}

TEST_F(VideoDeviceManagerTest, RefusedFormatIsReportedAndCaptureGoesOn) {
  auto backend = std::make_shared<FakeBackend>(std::vector<std::string>{"Cam"});
  FakeDevice& fake = backend->Device(0);
  TCaptureFormat f;
  f.SubType = kFourCC_BGR3;
  f.Width = 2;
  f.Height = 1;
  f.BitCount = 24;
  fake.Formats = {f};
  // The error text shows this number as eight hexadecimal digits, so 16 becomes 00000010.
  fake.SetFormatResult = 16;  // EBUSY
  TVideoDeviceManager manager({backend});
  Recorder recorder;
  recorder.Attach(manager);
  manager.ActivateDevice("Cam")->SetFormatIndex(0);
  manager.Start(0);
  // The stream starts in spite of the refusal, so a pushed sample is still taken and delivered.
  ASSERT_TRUE(fake.PushUntilTaken({kFourCC_BGR3, 2, 1, 0}, {1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(Wait([&] { return recorder.FrameCount == 1; }));
  manager.Stop();
  const auto errors = recorder.ErrorList();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "Not possible to change media format - DirectX error 00000010");
  EXPECT_EQ(errors[0].second, claiMessage);
  // An index out of range is refused without asking the device.
  int result = 0;
  EXPECT_FALSE(manager.GetDevice(0)->SetFormatByIndex(1, result));
  // 22 is EINVAL. The device was not asked: its count of SetFormat calls stays at the one from the
  // start.
  EXPECT_EQ(result, 22);
  EXPECT_EQ(fake.SetFormats, 1);
}

TEST_F(VideoDeviceManagerTest, InterleavedDevicesOfferFixedFormats) {
  auto backend = std::make_shared<FakeBackend>(std::vector<std::string>{"DV"});
  // The fake has no formats of its own here, so the four sizes expected below come from the
  // manager's side.
  backend->Device(0).Interleaved = true;
  TVideoDeviceManager manager({backend});
  TVideoDevice* device = manager.OpenDevice("DV");
  std::vector<std::string> texts;
  for (int i = 0; i < device->GetFormatCount(); ++i) {
    TCaptureFormat f;
    ASSERT_TRUE(device->GetFormat(i, f));
    texts.push_back(CaptureFormatText(f));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Interleaved 720x576x24b", "Interleaved 360x288x24b",
                                             "Interleaved 180x144x24b", "Interleaved 88x72x24b"}));
  TCaptureFormat current;
  // The fake itself would report a current format, but for an interleaved device it is not passed
  // on.
  EXPECT_FALSE(device->GetCurrentFormat(current));
}

// Counts how often the capture thread looks at the clock: once per turn of its loop.
class CountingClock : public Clock {
 public:
  int64_t NowMs() const override {
    // NowMs is const and runs on the capture thread, so the counter is mutable and atomic.
    ++calls;
    return MonotonicMs();
  }
  mutable std::atomic<int> calls{0};
};

TEST_F(VideoDeviceManagerTest, IntervalZeroWaitsForTheNextFrameInsteadOfSpinning) {
  TSyntheticOptions options = GetSyntheticOptions(1);
  // Far longer than the test, so each turn of the capture loop is one without a frame.
  options.StallMs = 60000;  // no sample comes
  SetSyntheticOptions(1, options);
  CountingClock clock;
  TVideoDeviceManager manager(Synthetic(), clock);
  Recorder recorder;
  recorder.Attach(manager);
  manager.ActivateDevice(kFirst);
  manager.Start(0);
  PumpFor(300);
  // A spinning thread would have turned thousands of times.
  EXPECT_LT(clock.calls.load(), 20);
  EXPECT_EQ(recorder.FrameCount, 0);
  // The stop does not wait for the stall.
  manager.Stop();
  EXPECT_FALSE(manager.IsRunning());
}

TEST_F(VideoDeviceManagerTest, IntervalPacesDeliveryOnTheInjectedClock) {
  // This clock stands still until the test advances it, so the pacing does not depend on the
  // machine's speed.
  ManualClock clock;
  TVideoDeviceManager manager(Synthetic(), clock);
  Recorder recorder;
  recorder.Attach(manager);
  manager.ActivateDevice(kFirst);
  manager.Start(1000);
  // The first frame does not wait for the interval; the clock has not moved yet.
  ASSERT_TRUE(Wait([&] { return recorder.FrameCount == 1; }));
  // Real time passes and samples keep coming, but the interval counts on the injected clock, so no
  // second frame may appear.
  PumpFor(200);
  EXPECT_EQ(recorder.FrameCount, 1);
  clock.Advance(1000);
  ASSERT_TRUE(Wait([&] { return recorder.FrameCount == 2; }));
  manager.SetInterval(0);
  // The clock is not advanced again: an interval of zero set during a run lets frames through
  // without it.
  ASSERT_TRUE(Wait([&] { return recorder.FrameCount >= 4; }));
  manager.Stop();
}

TEST_F(VideoDeviceManagerTest, WhiteCornersFault) {
  // The run without the option shows that corners are not white anyway, so the check can tell the
  // two apart.
  for (bool white : {false, true}) {
    TSyntheticOptions options = GetSyntheticOptions(1);
    options.WhiteCorners = white;
    SetSyntheticOptions(1, options);
    TVideoDeviceManager manager(Synthetic());
    Recorder recorder;
    recorder.Attach(manager);
    manager.ActivateDevice(kFirst);
    manager.Start(0);
    ASSERT_TRUE(Wait([&] { return recorder.FrameCount >= 1; }));
    manager.Stop();
    const TPicture p = recorder.Frame(0);
    const std::vector<uint8_t> whitePixel = {255, 255, 255};
    for (auto [x, y] : {std::pair{0, 0}, {319, 0}, {0, 239}, {319, 239}})
      EXPECT_EQ(PixelAt(p, x, y) == whitePixel, white) << x << "," << y;
  }
}

TEST_F(VideoDeviceManagerTest, StopFromTheMainThreadWithAConversionPending) {
  auto backend = std::make_shared<FakeBackend>(std::vector<std::string>{"Cam"});
  TVideoDeviceManager manager({backend});
  Recorder recorder;
  recorder.Attach(manager);
  manager.ActivateDevice("Cam");
  manager.Start(0);
  ASSERT_TRUE(backend->Device(0).PushUntilTaken({kFourCC_BGR3, 2, 1, 0}, {1, 2, 3, 4, 5, 6}));
  // The held sample can only be converted on this thread, which is now inside Stop. A stop that
  // waited for that conversion without dispatching it would never return.
  manager.Stop();
  EXPECT_FALSE(manager.IsRunning());
  EXPECT_EQ(recorder.Stops, 1);
  // Gives a message left over from the run the chance to deliver the sample wrongly, before the
  // counts are checked.
  PumpFor(50);
  // The sample that was waiting is dropped with the run, not delivered or counted.
  EXPECT_EQ(recorder.FrameCount, 0);
  EXPECT_EQ(manager.GetGrabErrorCount(), 0);
  EXPECT_TRUE(recorder.ErrorList().empty());
}

TEST_F(VideoDeviceManagerTest, AFailingFrameCallbackEndsTheThreadAndIsDropped) {
  TVideoDeviceManager manager(Synthetic());
  Recorder recorder;
  recorder.Attach(manager);
  recorder.OnFrameExtra = [] { throw Exception("consumer failed"); };
  manager.ActivateDevice(kFirst);
  manager.Start(0);
  // The exception does not leave the capture thread. It is reported as a warning and the thread
  // ends in the regular way, with its end callback.
  ASSERT_TRUE(Wait([&] { return recorder.ThreadEnds == 1; }));
  EXPECT_FALSE(manager.IsRunning());
  const auto errors = recorder.ErrorList();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "consumer failed");
  EXPECT_EQ(errors[0].second, claiWarning);
  // The callback was cleared: a new run delivers nothing to it.
  manager.Stop();
  manager.Start(0);
  PumpFor(100);
  // The one frame is from the first run: Recorder counts it before the extra work throws.
  EXPECT_EQ(recorder.FrameCount, 1);
  manager.Stop();
}

TEST_F(VideoDeviceManagerTest, AStopGivesUpOnAStuckFrameCallbackAfterTheLimit) {
  std::vector<std::string> logged;
  std::mutex logMutex;
  // The logger refers to local variables, so it must be taken off again before the test returns.
  SetPlatformLogger([&](const std::string& line) {
    std::lock_guard<std::mutex> guard(logMutex);
    logged.push_back(line);
  });
  // The given-up thread may still read the clock after the test has ended: like the
  // real clock it is never destroyed.
  static ManualClock& clock = *new ManualClock;
  // Held by pointer so that the test can destroy the manager while the callback is still stuck.
  auto manager = std::make_unique<TVideoDeviceManager>(Synthetic(), clock);
  Recorder recorder;
  recorder.Attach(*manager);
  std::atomic<bool> inCallback{false}, release{false};
  recorder.OnFrameExtra = [&] {
    inCallback = true;
    // Held until the test lets it go; bounded, so that a test that fails first
    // leaves no thread spinning after it.
    const int64_t limit = MonotonicMs() + 60000;
    while (!release && MonotonicMs() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  manager->ActivateDevice(kFirst);
  manager->Start(0);
  ASSERT_TRUE(Wait([&] { return inCallback.load(); }));
  // The stop measures its 10000 ms on the injected clock, which this thread moves.
  std::atomic<bool> stopped{false};
  // A second thread is needed since Stop blocks this one. Ten steps of 1000 cover the 10000 ms
  // limit, so the wait takes some 50 ms of real time.
  std::thread mover([&] {
    while (!stopped) {
      clock.Advance(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  manager->Stop();
  stopped = true;
  mover.join();
  // A thread that was given up counts as stopped, and the stop is still reported once.
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_EQ(recorder.Stops, 1);
  {
    std::lock_guard<std::mutex> guard(logMutex);
    ASSERT_EQ(logged.size(), 1u);
    // The line names the limit that was waited, not the zero of the final look.
    EXPECT_EQ(logged[0], "Thread Video device did not stop within 10000 ms");
  }
  // The manager goes while the thread is still inside the callback; the thread
  // finishes later on state it shares, and calls nothing of the manager.
  manager.reset();
  release = true;
  // Time for the released thread to run to its end, so that a late call of the end callback would
  // be seen.
  PumpFor(100);
  EXPECT_EQ(recorder.ThreadEnds, 0);
  SetPlatformLogger(nullptr);
}

TEST_F(VideoDeviceManagerTest, NoCallbacksWhileClosing) {
  // Declared outside the block so that it outlives the manager and can still be read after the
  // manager is destroyed.
  Recorder recorder;
  {
    TVideoDeviceManager manager(Synthetic());
    recorder.Attach(manager);
    manager.ActivateDevice(kFirst);
    manager.Start(0);
    // Makes sure a run is really under way when the manager is destroyed at the end of the block.
    ASSERT_TRUE(Wait([&] { return recorder.FrameCount >= 1; }));
  }
  PumpFor(50);
  EXPECT_EQ(recorder.Stops, 0);
  EXPECT_EQ(recorder.ThreadEnds, 0);
}

TEST_F(VideoDeviceManagerTest, CloseAllDevicesStopsAndForgetsThem) {
  TVideoDeviceManager manager(Synthetic());
  Recorder recorder;
  recorder.Attach(manager);
  manager.ActivateDevice(kFirst);
  manager.Start(0);
  ASSERT_TRUE(Wait([&] { return recorder.FrameCount >= 1; }));
  // Closing during a run is allowed, unlike activating another device: the run is stopped first
  // and reported like any other stop.
  manager.CloseAllDevices();
  EXPECT_FALSE(manager.IsRunning());
  EXPECT_EQ(manager.GetOpenedCount(), 0);
  EXPECT_EQ(manager.GetActiveDevice(), nullptr);
  EXPECT_EQ(recorder.Stops, 1);
}

TEST(SyntheticOptions, ParsesTheEnvironmentText) {
  const TSyntheticOptions o = ParseSyntheticOptions("size=640x480,format=YUYV,fps=30,fail=10,stall=2000,corners=1");
  EXPECT_EQ(o.Width, 640);
  EXPECT_EQ(o.Height, 480);
  EXPECT_EQ(o.PixelFormat, kFourCC_YUYV);
  EXPECT_EQ(o.FramesPerSecond, 30);
  EXPECT_EQ(o.FailConversions, 10);
  EXPECT_EQ(o.StallMs, 2000);
  EXPECT_TRUE(o.WhiteCorners);
  // Each text breaks one rule: no height, a width of 0 with a height of 10, an unknown format, a
  // zero rate, a negative count, an unknown key, and a value that is no number.
  for (const char* bad : {"size=640", "size=0x10", "format=NV12", "fps=0", "fail=-1", "colour=red", "stall=x"})
    EXPECT_EQ(ErrorMessageOf([&] { ParseSyntheticOptions(bad); }).rfind("Invalid test capture option: ", 0), 0u) << bad;
}

}  // namespace
}  // namespace vistrel

namespace vistrel {
namespace {

// Two fake devices with a format each: "A" offers the picture dialog (kind 3) and the
// crossbar (kind 4), "B" the stream dialog (kind 9).
class DeviceDialogsTest : public VideoDeviceManagerTest {
 protected:
  void SetUp() override {
    // The base class prepares the main thread and the synthetic options, so it comes first.
    VideoDeviceManagerTest::SetUp();
    TCaptureFormat f;
    f.SubType = kFourCC_BGR3;
    f.Width = 2;
    f.Height = 1;
    f.BitCount = 24;
    // Two equal formats, so that index 0 and index 1 are both valid and a change between them can
    // be seen.
    for (size_t i = 0; i < 2; ++i) backend->Device(i).Formats = {f, f};
    // Bits 3 and 4, for kinds 3 and 4; the 512 below is bit 9.
    backend->Device(0).DialogSet = 8 | 16;
    backend->Device(1).DialogSet = 512;
    // Stands in for a real dialog and runs inside ShowDeviceDialog. An entry such as "A 3 A
    // streams" names the device, the kind and each device streaming at that moment.
    manager.SetDialogPresenter([this](TVideoDevice& device, int kind) {
      // What streams while the dialog is shown.
      shown.push_back(device.GetName() + " " + std::to_string(kind) + (Streaming(0) ? " A streams" : "") +
                      (Streaming(1) ? " B streams" : ""));
    });
  }
  bool Streaming(size_t i) {
    // Sink is guarded by Mutex, so even this null check takes the lock.
    std::lock_guard<std::mutex> guard(backend->Device(i).Mutex);
    return backend->Device(i).Sink != nullptr;
  }

  // Must stay declared before manager: members are initialised in this order, and the manager's
  // initialiser copies this pointer.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(std::vector<std::string>{"A", "B"});
  TVideoDeviceManager manager{{backend}};
  std::vector<std::string> shown;
};

TEST_F(DeviceDialogsTest, ADialogIsShownOnlyForAKindTheDeviceOffers) {
  manager.OpenDevice("A");
  manager.OpenDevice("B");
  EXPECT_EQ(manager.GetDialogCaps("a"), 8 | 16);
  EXPECT_EQ(manager.GetDialogCaps("B"), 512);
  struct Case {
    const char* device;
    int kind;
    bool shown;
  };
  // The last three kinds lie outside the 16 bits of the set. 35 is 32 + 3, so a shift that wraps
  // at 32 would take it for kind 3, which A offers; the kind has to be checked before it is used
  // as a bit position.
  for (const Case& c : {Case{"A", ddkPicture, true}, Case{"A", ddkCrossbar, true}, Case{"A", ddkStream, false},
                        Case{"B", ddkStream, true}, Case{"B", ddkPicture, false}, Case{"A", ddkCaptureFormat, false},
                        Case{"A", 16, false}, Case{"A", 35, false}, Case{"A", -1, false}}) {
    shown.clear();
    manager.ShowDeviceDialog(c.device, c.kind);
    // A kind that is not offered is ignored without an error, whereas an unknown device name
    // throws.
    EXPECT_EQ(shown.size(), c.shown ? 1u : 0u) << c.device << " " << c.kind;
  }
  EXPECT_EQ(ErrorMessageOf([&] { manager.ShowDeviceDialog("C", ddkPicture); }), "Video device not exists");
  EXPECT_EQ(ErrorMessageOf([&] { manager.GetDialogCaps("C"); }), "Video device not exists");
}

TEST_F(DeviceDialogsTest, AnotherDevicesDialogLeavesTheCurrentOneSelectedAfterwards) {
  manager.OpenDevice("A");
  manager.OpenDevice("B");
  manager.ActivateDevice("A");
  // Starts the stream of the active device without a capture run, so there is something to
  // interrupt.
  manager.ReopenCurrentDevice();
  ASSERT_TRUE(Streaming(0));
  const int starts = backend->Device(0).Starts;

  // The current device's own dialog: its stream stays as it is.
  manager.ShowDeviceDialog("A", ddkPicture);
  // Another device's: the current one stops meanwhile and streams again afterwards.
  manager.ShowDeviceDialog("B", ddkStream);
  // No stream is listed for B's dialog: A's was stopped before it was shown, and B is not started
  // for it.
  EXPECT_EQ(shown, (std::vector<std::string>{"A 3 A streams", "B 9"}));
  EXPECT_TRUE(Streaming(0));
  // One extra start for both dialogs together: B's caused it, while A's own left the stream alone.
  EXPECT_EQ(backend->Device(0).Starts, starts + 1);
  EXPECT_EQ(manager.GetActiveDevice()->GetName(), "A");
  EXPECT_TRUE(manager.SetFormatIndex(1)) << "A is still the current device";
  EXPECT_EQ(manager.GetDevice(0)->GetFormatIndex(), 1);
  // -1 means that no format was chosen, so the index went to A alone.
  EXPECT_EQ(manager.GetDevice(1)->GetFormatIndex(), -1);
}

TEST_F(DeviceDialogsTest, NoDialogWhileCapturing) {
  manager.ActivateDevice("A");
  manager.Start(0);
  // During a run the request is dropped quietly. The same call after the stop shows the dialog, so
  // the run was the only obstacle.
  manager.ShowDeviceDialog("A", ddkPicture);
  manager.Stop();
  EXPECT_TRUE(shown.empty());
  manager.ShowDeviceDialog("A", ddkPicture);
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(DeviceDialogsTest, CrossbarInputsAreTheConnectorsOfADeviceWithSeveralInputs) {
  // The names returned come from the numbers, not from the device's own texts: 1 becomes
  // Video_Tuner, 2 Video_Composite, and 16, which has no name, Unknown.
  backend->Device(0).Inputs = {{"Television", 1}, {"Composite1", 2}, {"Line", 4100}, {"Odd", 16}};
  backend->Device(1).Inputs = {{"Camera 1", 2}};  // one input: nothing to switch, no crossbar
  manager.OpenDevice("A");
  manager.OpenDevice("B");
  // Filled beforehand to show that the call replaces the list instead of adding to it.
  std::vector<TCaptureInput> list{{"left over", 7}};
  manager.GetCrossbarInputs("A", list);
  EXPECT_EQ(list,
            (std::vector<TCaptureInput>{{"Video_Tuner", 1}, {"Video_Composite", 2}, {"", 4100}, {"Unknown", 16}}));
  EXPECT_EQ(GetCrossbarInputCount(*manager.GetDevice(0)), 4);
  manager.GetCrossbarInputs("B", list);
  // The four connectors from the call before are gone: a device without a crossbar empties the
  // list.
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(GetCrossbarInputCount(*manager.GetDevice(1)), 0);
  EXPECT_EQ(ErrorMessageOf([&] { manager.GetCrossbarInputs("C", list); }), "Video device not exists");
}

TEST_F(DeviceDialogsTest, AFormatIndexGoesToTheCurrentDeviceAtOnceAndARefusalIsReportedOutsideTheLock) {
  Recorder recorder;
  recorder.Attach(manager);
  manager.OpenDevice("A");
  // An opened device is not yet the current one, so the index has nowhere to go and no device is
  // asked.
  EXPECT_FALSE(manager.SetFormatIndex(1)) << "no device is current";
  EXPECT_EQ(backend->Device(0).SetFormats, 0);

  manager.ActivateDevice("A");
  EXPECT_TRUE(manager.SetFormatIndex(1));
  // Applied to the device at once, without a start in between.
  EXPECT_EQ(backend->Device(0).SetFormats, 1);
  EXPECT_EQ(manager.GetDevice(0)->GetFormatIndex(), 1);

  // The callback can use the manager from another thread: the lock is not held.
  backend->Device(0).SetFormatResult = 16;  // EBUSY
  bool otherThreadGotIn = false;
  manager.SetOnError([&](const std::string& text, TCameraLogAdvancedInfo kind) {
    // Written without Recorder's Mutex: no capture runs here, and SetFormatIndex calls this on the
    // test's own thread.
    recorder.Errors.emplace_back(text, kind);
    // Has to be another thread, since a lock that its owner may take twice would let a call from
    // this one through and prove nothing.
    auto other = std::async(std::launch::async, [&] { return manager.GetOpenedCount(); });
    otherThreadGotIn = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  EXPECT_FALSE(manager.SetFormatIndex(0));
  ASSERT_EQ(recorder.Errors.size(), 1u);
  EXPECT_EQ(recorder.Errors[0].first, "Not possible to change media format - DirectX error 00000010");
  EXPECT_EQ(recorder.Errors[0].second, claiMessage);
  EXPECT_TRUE(otherThreadGotIn);
  EXPECT_EQ(manager.GetDevice(0)->GetFormatIndex(), 0) << "stored for the next start even when refused now";
}

TEST_F(DeviceDialogsTest, ReopeningRebuildsTheStreamOnlyWithPreviewOrWhenThereIsNone) {
  manager.OpenDevice("A");
  manager.ReopenCurrentDevice();
  EXPECT_EQ(backend->Device(0).Starts, 0) << "no device is current";
  manager.ActivateDevice("A");
  manager.ReopenCurrentDevice();
  EXPECT_EQ(backend->Device(0).Starts, 1);
  manager.ReopenCurrentDevice();
  // Without preview a stream that already exists is kept, so the second call changes nothing.
  EXPECT_EQ(backend->Device(0).Starts, 1);
  manager.SetPreviewEnabled(true);
  manager.ReopenCurrentDevice();
  // With preview on, the existing stream is stopped and started again, which adds one start.
  EXPECT_EQ(backend->Device(0).Starts, 2);
  manager.ReleaseGraph();
  EXPECT_FALSE(Streaming(0));
}

}  // namespace
}  // namespace vistrel
