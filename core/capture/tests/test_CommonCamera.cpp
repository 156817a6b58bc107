// The camera base: settings stream against bytes laid out by hand, status codes,
// recording state, uix and name handed to the alarm, thumbnails, preview, the hidden
// window and the class registry.
#include "core/capture/CommonCamera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/capture/tests/TestCamera.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::Bytes;
using vistrel::testing::ErrorMessageOf;
using vistrel::testing::TTestCamera;

namespace {

// Returns the settings stream as a string, zero bytes included, so a test can compare it with the
// data of a hand-built Bytes in one check. The length has to match too, so an extra or missing
// reserved byte fails the comparison.
std::string Saved(TCommonCamera& camera) {
  TMemoryStream s;
  camera.SaveToStream(s);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

void Load(TCommonCamera& camera, const Bytes& b) {
  TReadOnlyMemoryStream s(b.data().data(), static_cast<int64_t>(b.size()));
  camera.LoadFromStream(s);
  // A successful load must stop exactly at the end of the bytes. A field read with the wrong width
  // would shift everything after it, and this catches that even when the values checked later
  // happen to agree.
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(b.size()));
}

// The detector's settings stream: type 1, mode, threshold, tolerance, minimum
// brightness, disabled byte, area flag, 46 reserved bytes.
Bytes& Detector(Bytes& b, uint8_t mode, int32_t threshold, int32_t tolerance, int32_t minBrightness, bool disabled) {
  // Appends 63 bytes in place: 2 for type and mode, 12 for the three integers, 1 for the disabled
  // byte, 2 for the area flag and 46 reserved. The byte stores "disabled", so an enabled detector
  // is written as 0.
  b.u8(1).u8(mode).i32(threshold).i32(tolerance).i32(minBrightness).u8(disabled ? 1 : 0).i16(0).zeros(46);
  return b;
}

// Fields 7 to 14 of the settings stream.
Bytes& Tail(Bytes& b, bool recordOnMotion, bool kept, bool recording, uint8_t zones, bool delay, bool helper,
            uint8_t preview) {
  // Appends 259 bytes in place: 12 of settings and 247 reserved. True in a two-byte flag is -1,
  // that is FF FF, so a camera writing 1 would fail the byte comparison. Zones and preview are
  // single bytes, and preview uses 0 and 1.
  b.i16(recordOnMotion ? -1 : 0).i16(kept ? -1 : 0).i16(recording ? -1 : 0).u8(zones);
  b.i16(delay ? -1 : 0).i16(helper ? -1 : 0).u8(preview).zeros(247);
  return b;
}

}  // namespace

TEST(CommonCamera, SavesTheSettingsStreamFieldByField) {
  TTestCamera camera;
  // Must come before SetPreview(true), because a camera without preview support ignores that call
  // and the preview byte would then be 0.
  camera.previewSupported = true;
  camera.SetName("Brána");
  camera.SetUix(7);
  camera.CreateMotionDetector(3);
  auto detector = camera.GetMotionDetector();
  detector->SetThreshold(8);
  detector->SetTolerance(20);
  detector->SetMinBrightness(100);
  camera.SetRecordOnMotion(false);
  camera.SetKeptFlag(true);
  camera.StartRecord();
  camera.SetZones(0x05);
  camera.SetEntryExitDelay(true);
  camera.SetUseHelper(true);  // the base never reports a helper: written as 0
  camera.SetPreview(true);

  Bytes b;
  // The API takes the name as UTF-8, but the stream holds one byte per character: "á" is the
  // single byte E1, so "Brána" takes five bytes after its count.
  b.str("Br\xE1na").i32(7).u8(1);
  Detector(b, 3, 8, 20, 100, false);
  // No text overlay was created, so its presence flag is 0 and no overlay data follows.
  b.u8(0);
  Tail(b, false, true, true, 0x05, true, false, 1);
  EXPECT_EQ(Saved(camera), b.data());
}

TEST(CommonCamera, LoadsAStreamWrittenByHand) {
  Bytes b;
  b.str("Vr\xE1tnice").i32(42).u8(1);
  Detector(b, 3, 12, 30, 200, false);
  b.u8(1).i32(0);  // an overlay without items
  Tail(b, true, true, true, 0x0A, true, true, 1);

  TTestCamera camera;
  std::vector<std::string> lines;
  // Set before loading, because the recording flag in the stream starts recording during the load
  // and the log line is sent then.
  camera.SetLogCallback(
      [&](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo) { lines.push_back(text); });
  Load(camera, b);
  EXPECT_EQ(camera.GetName(), "Vrátnice");
  EXPECT_EQ(camera.GetUix(), 42);
  auto detector = camera.GetMotionDetector();
  ASSERT_TRUE(detector);
  EXPECT_EQ(detector->GetMode(), 3);
  EXPECT_EQ(detector->GetThreshold(), 12);
  EXPECT_EQ(detector->GetTolerance(), 30);
  EXPECT_EQ(detector->GetMinBrightness(), 200);
  ASSERT_TRUE(camera.GetTextOverlay());
  EXPECT_EQ(camera.GetTextOverlay()->ItemCount(), 0);
  EXPECT_TRUE(camera.GetRecordOnMotion());
  EXPECT_TRUE(camera.GetKeptFlag());
  EXPECT_TRUE(camera.IsRecording());
  EXPECT_EQ(camera.GetZones(), 0x0A);
  EXPECT_TRUE(camera.GetEntryExitDelay());
  EXPECT_FALSE(camera.GetUseHelper());
  EXPECT_TRUE(camera.GetPreview());
  // Exactly one line: restoring the recording flag goes through the same logging as a start, and
  // no other loaded field writes to the log.
  EXPECT_EQ(lines, std::vector<std::string>{"Záznam obrazu spuštěn"});
  // The alarm names the camera by its full identity and uix.
  EXPECT_EQ(camera.GetAlarm().GetCameraUix(), 42);
  EXPECT_EQ(camera.GetAlarm().GetCameraName(), GetInstallationId() + "/Vrátnice/42");

  // Written back, the same bytes except the use-helper flag, which the base writes as 0.
  Bytes expected;
  expected.str("Vr\xE1tnice").i32(42).u8(1);
  Detector(expected, 3, 12, 30, 200, false);
  expected.u8(1).i32(0);
  Tail(expected, true, true, true, 0x0A, true, false, 1);
  EXPECT_EQ(Saved(camera), expected.data());
}

TEST(CommonCamera, RoundTripThroughASecondCamera) {
  TTestCamera a;
  a.SetName("Dvůr");
  a.SetUix(3);
  a.CreateMotionDetector(3);
  a.CreateTextOverlay();
  a.SetZones(0x0F);
  a.SetRecordOnMotion(false);
  a.StartRecord();
  const std::string bytes = Saved(a);

  TTestCamera b;
  TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  b.LoadFromStream(s);
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(b.GetName(), "Dvůr");
  EXPECT_EQ(b.GetUix(), 3);
  // A newly created overlay has four items, so this round trip covers an overlay with content,
  // while the hand-written streams only use an empty one or none.
  EXPECT_EQ(b.GetTextOverlay()->ItemCount(), 4);
  EXPECT_TRUE(b.IsRecording());
  // Saving the loaded copy must give the same bytes, which also covers the fields not checked one
  // by one above, such as zones and record on motion.
  EXPECT_EQ(Saved(b), bytes);
}

TEST(CommonCamera, ANameCountOfZeroOrLessKeepsTheName) {
  for (int32_t count : {0, -5}) {
    TTestCamera camera;
    camera.SetName("Old");
    Bytes b;
    // No name bytes follow the count. The uix comes straight after it, so reading 1 back shows
    // that a negative count neither skips nor consumes anything.
    b.i32(count).i32(1).u8(0).u8(0);
    Tail(b, true, false, false, 0, false, false, 0);
    Load(camera, b);
    EXPECT_EQ(camera.GetName(), "Old") << count;
    EXPECT_EQ(camera.GetUix(), 1);
  }
}

TEST(CommonCamera, BadStreamsFailWithTheirMessages) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* message;
  };
  std::vector<Case> cases;
  // Two bytes stand where the four-byte name count belongs, so the very first read comes up short.
  cases.push_back({"name count cut short", Bytes().i16(3), "Stream read error"});
  // A count beyond the bytes present fails before anything is allocated.
  cases.push_back({"name count beyond the stream", Bytes().i32(0x7FFFFFFF).raw("abc"), "Stream I/O error"});
  cases.push_back({"uix cut short", Bytes().str("A").i16(0), "Stream read error"});
  // The detector flag is 1 and the type byte that follows is 2. The load rejects the type before
  // it needs any further detector data, which is why the stream can end there.
  cases.push_back({"detector type 2", Bytes().str("A").i32(1).u8(1).u8(2), "Unknown motion detector type"});
  // Both presence flags are 0, then only the first of the two-byte flags is there, so the read of
  // the second one fails.
  cases.push_back({"flags cut short", Bytes().str("A").i32(1).u8(0).u8(0).i16(-1), "Stream read error"});
  for (const Case& c : cases) {
    TTestCamera camera;
    TReadOnlyMemoryStream s(c.bytes.data().data(), static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(ErrorMessageOf([&] { camera.LoadFromStream(s); }), c.message) << c.what;
  }
}

TEST(CommonCamera, TheReservedTailIsReadWithoutACountCheck) {
  TTestCamera camera;
  Bytes b;
  // All settings are present but only 10 of the 247 reserved bytes. The load must still succeed,
  // unlike the streams cut short within a setting.
  b.str("A").i32(1).u8(0).u8(0).i16(0).i16(0).i16(0).u8(3).i16(0).i16(0).u8(0).zeros(10);
  TReadOnlyMemoryStream s(b.data().data(), static_cast<int64_t>(b.size()));
  camera.LoadFromStream(s);
  EXPECT_EQ(camera.GetZones(), 3);
}

TEST(CommonCamera, AShortWriteFailsWithStreamWriteError) {
  // A stream that takes only the first bytes.
  class TShortStream : public TMemoryStream {
   public:
    int64_t Write(const void* buffer, int64_t count) override {
      // A write that would pass 12 bytes is refused whole. Name and uix take 10 and the two
      // presence flags bring the size to 12, so the next two-byte flag is the first write to
      // return 0, and the camera must turn that into an error.
      if (GetSize() + count > 12) return 0;
      return TMemoryStream::Write(buffer, count);
    }
  } stream;
  TTestCamera camera;
  camera.SetName("AB");  // 4 + 2 bytes of name, 4 of uix, then the detector flag
  EXPECT_EQ(ErrorMessageOf([&] { camera.SaveToStream(stream); }), "Stream write error");
}

TEST(CommonCamera, RecordingIsSavedWhileTheDetectorIsSuspended) {
  // Every source start suspends the detector and saves; a camera recording on
  // motion must come back recording.
  ManualClock clock;
  TTestCamera camera(clock);
  camera.CreateMotionDetector(3);
  camera.SetRecordOnMotion(true);
  camera.StartRecord();
  camera.GetMotionDetector()->Suspend(5000);
  // A suspended detector makes a camera that records on motion report that it is not recording.
  // The save must therefore not simply store what IsRecording returns.
  EXPECT_FALSE(camera.IsRecording());
  const std::string bytes = Saved(camera);

  TTestCamera loaded(clock);
  TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  loaded.LoadFromStream(s);
  // The stream has no field for a suspension, so the loaded detector starts without one and the
  // saved recording flag takes effect at once.
  EXPECT_TRUE(loaded.IsRecording());

  // A disabled detector is no suspension: such a camera is saved as not recording.
  camera.GetMotionDetector()->Disable();
  Bytes tail;
  Tail(tail, true, false, false, 0, false, false, 0);
  // Only the last 259 bytes are compared. The offset from the first save still fits, because
  // disabling the detector changes the value of one byte and not the length.
  EXPECT_EQ(Saved(camera).substr(bytes.size() - tail.size()), tail.data());
}

TEST(CommonCamera, StopRecordWorksWhileTheDetectorIsSuspended) {
  ManualClock clock;
  TTestCamera camera(clock);
  camera.CreateMotionDetector(3);
  camera.StartRecord();
  camera.GetMotionDetector()->Suspend(5000);
  // The camera may already report that it is not recording here, so StopRecord has to clear the
  // stored wish to record and not return early. Otherwise recording would resume when the
  // suspension ends.
  camera.StopRecord();
  // Once the suspension is over (an analysed picture lifts it) the camera stays stopped.
  clock.Advance(6000);
  TPicture picture(32, 32);
  picture.Fill(10, 10, 10);
  camera.GetMotionDetector()->WriteFrame(picture);  // the reference
  // The first frame only sets the reference. The second is the one analysed, and with the clock
  // 6000 past a suspension of 5000 it lifts the suspension.
  camera.GetMotionDetector()->WriteFrame(picture);
  ASSERT_FALSE(camera.GetMotionDetector()->IsSuspended());
  EXPECT_FALSE(camera.IsRecording());
}

TEST(CommonCamera, StatusCodes) {
  struct Case {
    bool detector;
    bool enabled;
    bool recordOnMotion;
    bool recording;
    uint8_t status;
  };
  // With an enabled detector the status is 1 when not recording, 2 when recording on motion and 4
  // when recording regardless of motion. Without one, or with a disabled one, recording gives 3,
  // but only if it does not depend on motion; the other rows give 0. So {true, false, true, true}
  // is 0: it waits for motion nobody detects.
  const Case cases[] = {
      {false, false, true, false, 0},  {false, false, true, true, 0}, {false, false, false, true, 3},
      {false, false, false, false, 0}, {true, true, true, false, 1},  {true, true, true, true, 2},
      {true, true, false, true, 4},    {true, true, false, false, 1}, {true, false, false, true, 3},
      {true, false, true, true, 0},
  };
  for (const Case& c : cases) {
    TTestCamera camera;
    if (c.detector) {
      camera.CreateMotionDetector(3);
      if (!c.enabled) camera.GetMotionDetector()->Disable();
    }
    camera.SetRecordOnMotion(c.recordOnMotion);
    if (c.recording) camera.StartRecord();
    EXPECT_EQ(camera.GetStatus(), c.status) << "detector " << c.detector << " enabled " << c.enabled << " on motion "
                                            << c.recordOnMotion << " recording " << c.recording;
  }
}

TEST(CommonCamera, SetUixKeepsTheFirstUixAndTheAlarmGetsIt) {
  TTestCamera camera;
  camera.SetName("Cam");
  camera.SetUix(5);
  // Ignored, since the uix is already 5. The alarm and the log name are built from the uix, so
  // they must keep 5 as well.
  camera.SetUix(9);
  EXPECT_EQ(camera.GetUix(), 5);
  EXPECT_EQ(camera.GetAlarm().GetCameraUix(), 5);
  EXPECT_EQ(camera.GetAlarm().GetCameraName(), GetInstallationId() + "/Cam/5");
  EXPECT_EQ(camera.GetLogName(), "Cam-5");
}

TEST(CommonCamera, NamesAndIdentities) {
  TTestCamera camera;
  // Before a name is set, the camera answers with the name of the base class, even though the
  // object is a TTestCamera.
  EXPECT_EQ(camera.GetName(), "TCommonCamera");
  int states = 0;
  camera.SetStateCallback([&](TCommonCamera*) { ++states; });
  camera.SetName("Sklad");
  camera.SetName("Sklad");
  // The second SetName passes the same name, so it is no change and must not notify again.
  EXPECT_EQ(states, 1);
  EXPECT_EQ(camera.GetTitle(), "Sklad");
  EXPECT_EQ(camera.GetAlarm().GetCameraName(), GetInstallationId() + "/Sklad/0");
  // The identity joins installation id, name and uix with slashes. An id without a slash means
  // that the first slash always ends the id.
  EXPECT_EQ(GetInstallationId().find('/'), std::string::npos);
}

TEST(CommonCamera, RecordingLogsAndNotifiesOnChangesOnly) {
  TTestCamera camera;
  std::vector<std::string> lines;
  int states = 0;
  camera.SetLogCallback([&](TCommonCamera* c, const std::string& text, TCameraLogAdvancedInfo kind) {
    EXPECT_EQ(c, &camera);
    EXPECT_EQ(kind, claiMessage);
    lines.push_back(text);
  });
  camera.SetStateCallback([&](TCommonCamera*) { ++states; });
  camera.StartRecord();
  camera.StartRecord();
  // Applying a state with Recording false stops the camera just as StopRecord does, so the
  // StopRecord that follows finds nothing to change and stays silent.
  camera.ApplyState(TCommonCameraState{false, 0});
  camera.StopRecord();
  auto state = camera.CreateState();
  EXPECT_FALSE(state->Recording);
  camera.ApplyState(TCommonCameraState{true, 0});
  EXPECT_TRUE(camera.CreateState()->Recording);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Záznam obrazu spuštěn", "Záznam obrazu zastaven", "Záznam obrazu spuštěn"}));
  // Five calls but three real changes: start, stop through ApplyState, start through ApplyState.
  // The repeated StartRecord and the late StopRecord add neither a log line nor a notification.
  EXPECT_EQ(states, 3);
  camera.SendRequest(0);
  EXPECT_EQ(lines.back(), "Odeslán požadavek 0");
}

TEST(CommonCamera, CallbacksMayCallBackIntoTheCamera) {
  TTestCamera camera;
  bool seen = false;
  // IsRecording must already be true when the callback runs, so the new state has to be stored
  // before the notification. Calling out with a non-recursive lock held would deadlock here.
  camera.SetStateCallback([&](TCommonCamera* c) { seen = c->IsRecording(); });
  camera.SetLogCallback([&](TCommonCamera* c, const std::string&, TCameraLogAdvancedInfo) { c->GetStatus(); });
  camera.StartRecord();
  EXPECT_TRUE(seen);
}

TEST(CommonCamera, TwoThumbnailsBetweenFramesTakeThePictureOnce) {
  TTestCamera camera;
  camera.picture.SetSize(320, 240);
  camera.picture.Fill(1, 2, 3);
  TMemoryStream first, second;
  TCameraFrameInfo info1, info2;
  ASSERT_TRUE(camera.GetThumbnail(first, info1));
  ASSERT_TRUE(camera.GetThumbnail(second, info2));
  // The second call is answered from the thumbnail kept from the first. ResetFrame below drops it,
  // so the third call takes a new picture.
  EXPECT_EQ(camera.imageCalls, 1);
  EXPECT_EQ(first.Bytes(), second.Bytes());
  EXPECT_EQ(info1, info2);
  EXPECT_EQ(info1.Width, 160);
  EXPECT_EQ(info1.Height, 120);
  // 320 x 240 is halved to 160 x 120. At three bytes per pixel that is 57600, plus 32 bytes, so
  // 57632 in all.
  EXPECT_EQ(info1.DataSize, 32 + 160 * 120 * 3);
  EXPECT_EQ(static_cast<int32_t>(first.GetSize()), info1.DataSize);
  EXPECT_EQ(info1.FrameTime, 45000.5);
  EXPECT_EQ(info1.Format, 0);
  // The first bytes are the thumbnail data's magic.
  EXPECT_EQ(first.Bytes()[0], 0x3C);
  EXPECT_EQ(first.Bytes()[3], 0xD9);

  camera.ResetFrame();
  TMemoryStream third;
  ASSERT_TRUE(camera.GetThumbnail(third, info1));
  EXPECT_EQ(camera.imageCalls, 2);
}

TEST(CommonCamera, NoPictureNoThumbnail) {
  TTestCamera camera;
  TMemoryStream s;
  TCameraFrameInfo info;
  // A leftover value, to show that a failed call resets the info instead of leaving what the
  // caller passed in.
  info.Width = 99;
  EXPECT_FALSE(camera.GetThumbnail(s, info));
  EXPECT_EQ(info, TCameraFrameInfo());
  EXPECT_EQ(s.GetSize(), 0);
}

TEST(CommonCamera, PreviewOnlyWhereSupported) {
  TTestCamera camera;
  int calls = 0;
  camera.SetPreviewCallback([&](TCommonCamera*) { ++calls; });
  camera.SetPreview(true);
  EXPECT_FALSE(camera.GetPreview());
  camera.previewSupported = true;
  camera.SetPreview(true);
  camera.SetPreview(true);
  EXPECT_TRUE(camera.GetPreview());
  camera.SetPreview(false);
  // One call for switching on and one for switching off. The attempt without support and the
  // repeated SetPreview(true) change nothing and do not count.
  EXPECT_EQ(calls, 2);
}

TEST(CommonCamera, ConnectStates) {
  // The clock starts at 5000 and not 0, so a recorded state time can be told from a cleared one.
  ManualClock clock(5000);
  TTestCamera camera(clock);
  camera.SetConnectState(2);
  EXPECT_EQ(camera.GetConnectState(), 2);
  EXPECT_EQ(camera.GetConnectStateTime(), 5000);
  camera.SetConnectState(3);
  EXPECT_EQ(camera.GetConnectState(), 3);
  // State 1 is not kept: it reads back as 0, and the time of the state is cleared with it.
  camera.SetConnectState(1);
  EXPECT_EQ(camera.GetConnectState(), 0);
  EXPECT_EQ(camera.GetConnectStateTime(), 0);
  camera.SetConnectStateData(30000);
  EXPECT_EQ(camera.GetConnectStateData(), 30000);
  EXPECT_EQ(camera.GetRestartDelay(), 30000);
}

TEST(CommonCamera, ZonesAndBaseAnswers) {
  TTestCamera camera;
  camera.SetZones(0x06);
  // Zones are a bit mask and one shared bit is enough: 0x06 & 0x02 is 0x02, while 0x06 & 0x09 is
  // 0.
  EXPECT_TRUE(camera.IsInZone(0x02));
  EXPECT_FALSE(camera.IsInZone(0x09));
  uint8_t extra[4] = {1, 2, 3, 4};
  EXPECT_FALSE(camera.GetExtraInfo(extra));
  // The OR is 0 only if all four bytes are 0, so the buffer must be cleared even though the call
  // returns false.
  EXPECT_EQ(extra[0] | extra[1] | extra[2] | extra[3], 0);
  EXPECT_EQ(camera.GetMainCamera(), &camera);
  EXPECT_EQ(camera.GetOriginKind(), 0);
  EXPECT_FALSE(camera.HasPtz());
  EXPECT_FALSE(camera.SupportsRequest(0));
  EXPECT_FALSE(camera.IsDetecting());
  camera.CreateMotionDetector(3);
  EXPECT_TRUE(camera.IsDetecting());
  EXPECT_TRUE(camera.IsDetectorActive());
}

TEST(CommonCamera, TheHiddenWindowSetsStopRequestedAndLogsPostedLines) {
  TTestCamera camera;
  std::vector<std::string> lines;
  std::vector<TCameraLogAdvancedInfo> kinds;
  camera.SetLogCallback([&](TCommonCamera* c, const std::string& text, TCameraLogAdvancedInfo kind) {
    EXPECT_EQ(c, &camera);
    lines.push_back(text);
    kinds.push_back(kind);
  });
  ASSERT_TRUE(PostMessage(camera.GetWindowHandle(), WM_ADDCAMERALOGMESSAGE(), 0, claiException,
                          MakePayload(std::string("Spojení ztraceno"))));
  ASSERT_TRUE(PostMessage(camera.GetWindowHandle(), WM_TIMER, 1));
  // Both messages are only queued so far. The window handles them when this thread pumps its
  // queue, so neither the flag nor the log may change before that.
  EXPECT_FALSE(camera.IsStopRequested());
  MessageLoop::Current().PumpMessages();
  EXPECT_TRUE(camera.IsStopRequested());
  EXPECT_EQ(lines, std::vector<std::string>{"Spojení ztraceno"});
  EXPECT_EQ(kinds, std::vector<TCameraLogAdvancedInfo>{claiException});
}

TEST(CommonCamera, LinesQueuedForACameraThatIsGoneAreDropped) {
  // Declared outside the block, so the handle can still be checked after the camera and its window
  // are gone.
  HWND window;
  {
    TTestCamera camera;
    camera.SetLogCallback([&](TCommonCamera*, const std::string&, TCameraLogAdvancedInfo) { ADD_FAILURE(); });
    window = camera.GetWindowHandle();
    PostMessage(window, WM_ADDCAMERALOGMESSAGE(), 0, 0, MakePayload(std::string("late")));
  }
  EXPECT_FALSE(IsWindow(window));
  // Pumping after the camera's end would deliver the late line if it were still routed to the
  // callback, and ADD_FAILURE would then fail the test.
  MessageLoop::Current().PumpMessages();
}

TEST(CommonCamera, ClassRegistry) {
  TCameraClassManager& manager = CameraClassManager();
  // Other classes may already be registered in the shared manager, so the test compares with the
  // count found here. Registering the same class twice adds only one.
  const int before = manager.ClassCount();
  manager.RegisterCameraClass(typeid(TTestCamera));
  manager.RegisterCameraClass(typeid(TTestCamera));
  EXPECT_EQ(manager.ClassCount(), before + 1);
  EXPECT_TRUE(manager.IsCameraClassRegistered(typeid(TTestCamera)));
  // The created item lives until the end of the full expression, so the raw pointer is valid for
  // the cast.
  EXPECT_NE(dynamic_cast<TCCSItemTimeAction*>(manager.CreateItem(1).get()), nullptr);
  EXPECT_NE(dynamic_cast<TCCSItemIntervalAction*>(manager.CreateItem(2).get()), nullptr);
  EXPECT_EQ(ErrorMessageOf([&] { manager.FindItemClass(7); }), "Camera scheduler class not found (7)");
}

TEST(CommonCamera, LoadingReplacesTheDetectorWithoutFreeingOneInUse) {
  TTestCamera camera;
  camera.CreateMotionDetector(3);
  auto held = camera.GetMotionDetector();
  Bytes b;
  b.str("A").i32(1).u8(1);
  Detector(b, 3, 1, 2, 3, true);
  b.u8(0);
  Tail(b, true, false, false, 0, false, false, 0);
  Load(camera, b);
  // Holding the old detector also makes this comparison reliable: its memory cannot be reused for
  // the new one while it is alive.
  EXPECT_NE(camera.GetMotionDetector(), held);
  EXPECT_FALSE(camera.GetMotionDetector()->IsEnabled());
  // The old one still works for whoever holds it.
  TPicture picture(16, 16);
  picture.Fill(0, 0, 0);
  held->WriteFrame(picture);
}

TEST(CommonCamera, SettingsLoadedWhileFramesAreAnalysedOnAnotherThread) {
  // A source thread analyses frames with the detector it took from the camera while
  // the main thread loads new settings, which replace the detector.
  TTestCamera camera;
  camera.CreateMotionDetector(3);
  Bytes b;
  b.str("A").i32(1).u8(1);
  Detector(b, 3, 8, 20, 255, false);
  b.u8(0);
  Tail(b, true, false, false, 0, false, false, 0);
  std::atomic<bool> done{false};
  std::thread analyser([&] {
    TPicture picture(64, 48);
    uint8_t shade = 0;
    while (!done) {
      picture.Fill(shade, shade, shade);
      // The sum is an int and is cut back to a byte, so the shade runs 0, 40, up to 240 and then
      // 24. Consecutive pictures therefore always differ.
      shade = static_cast<uint8_t>(shade + 40);
      // The detector is taken once into a local that lasts through WriteFrame. A load on the main
      // thread may replace the camera's detector meanwhile, and this reference keeps the old one
      // alive until the frame is done.
      if (auto detector = camera.GetMotionDetector()) detector->WriteFrame(picture);
      camera.IsRecording();
    }
  });
  for (int i = 0; i < 300; ++i) Load(camera, b);
  done = true;
  // The thread uses the camera and the flag by reference, so it must end before they go out of
  // scope. Destroying a std::thread that is still joinable would also terminate the program.
  analyser.join();
  EXPECT_TRUE(camera.GetMotionDetector()->IsEnabled());
}
