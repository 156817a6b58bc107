// The video source kinds: their parts of the video-source file against bytes laid out
// by hand, the IP source's polling factor, the local source on the synthetic capture
// device, the protocol source against a scripted camera server, and list sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/VtsLangResource.h"
#include "core/capture/IpCameraModels.h"
#include "core/capture/SyntheticCapture.h"
#include "core/capture/VideoSourceKinds.h"
#include "core/capture/tests/FakeIpCamera.h"
#include "core/capture/tests/ScriptedCameraServer.h"
#include "core/capture/tests/TestCamera.h"
#include "core/media/Jpeg.h"
#include "core/platform/MessageLoop.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::ErrorMessageOf;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Bytes laid out by hand ----
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutStr(Bytes& b, const std::string& text) {
  Put32(b, static_cast<uint32_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
}
void Zeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }
// A camera's settings stream: no detector, no overlay, recording on motion, not recording.
void PutCamera(Bytes& b, const std::string& name, uint32_t uix) {
  PutStr(b, name);
  Put32(b, uix);
  b.push_back(0);                   // no detector
  b.push_back(0);                   // no overlay
  b.insert(b.end(), {0xFF, 0xFF});  // record on motion
  Zeros(b, 4);                      // kept, recording
  b.push_back(0);                   // zones
  Zeros(b, 4);                      // entry/exit delay, helper
  b.push_back(0);                   // preview
  Zeros(b, 247);
}
// Kind byte, name, interval, three zeros.
void PutCommon(Bytes& b, uint8_t kind, const std::string& name, uint32_t interval) {
  b.push_back(kind);
  PutStr(b, name);
  Put32(b, interval);
  Zeros(b, 12);
}
Bytes Header(uint32_t count) {
  Bytes b = {0x5A, 0x92, 0xF6, 0x3A};
  Put32(b, count);
  return b;
}
void End(Bytes& b) { Zeros(b, 16); }

class KindsTest : public ::testing::Test {
 protected:
  KindsTest() : manager(&kinds) {}
  void SetUp() override {
    MessageLoop::SetMainThread();
    RegisterVideoSourceKinds(kinds);
    manager.SetOnNewCameraUix([this](TVideoSource*, TCommonCamera*) { return ++lastUix; });
    manager.SetOnLogMessage([this](TVideoSource*, TCommonCamera*, TCameraLogAdvancedInfo k, const std::string& t) {
      std::lock_guard<std::mutex> guard(linesMutex);
      lines.push_back({k, t});
    });
  }
  void TearDown() override {
    while (manager.SourceCount() > 0) {
      TVideoSourcePtr source = manager.GetSource(0);
      source->Free();
      manager.RemoveSource(source.get());
    }
  }
  void Load(const Bytes& bytes) {
    TMemoryStream s;
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    s.SetPosition(0);
    manager.LoadFromStream(s);
  }
  // Where two byte strings first differ (for failure messages).
  static std::string Diff(const Bytes& a, const Bytes& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "first difference at " + std::to_string(i) + " of " + std::to_string(a.size()) + "/" +
           std::to_string(b.size());
  }
  Bytes Saved() {
    TMemoryStream s;
    manager.SaveToStream(s);
    return s.Bytes();
  }
  static bool Pump(const std::function<bool()>& until, int timeoutMs = 15000) {
    return vistrel::testing::PumpUntil(until, timeoutMs) == WAIT_OBJECT_0;
  }
  int Count(const std::string& part, TCameraLogAdvancedInfo kind) {
    std::lock_guard<std::mutex> guard(linesMutex);
    int n = 0;
    for (const auto& [k, t] : lines) n += k == kind && t.find(part) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard<std::mutex> guard(linesMutex);
    std::string all;
    for (const auto& [k, t] : lines) all += std::to_string(k) + ": " + t + "\n";
    return all;
  }

  TVideoSourceKinds kinds;
  TVideoSourceManager manager;
  int32_t lastUix = 100;
  std::mutex linesMutex;
  std::vector<std::pair<TCameraLogAdvancedInfo, std::string>> lines;
};

// ---- The video-source file ----

TEST_F(KindsTest, IpSourceRecordLoadsAndSavesByteForByte) {
  Bytes b = Header(1);
  PutCommon(b, 1, "Gate", 700);
  Zeros(b, 16);    // 4 reserved
  b.push_back(1);  // model byte: the D-Link class
  PutCamera(b, "Brana", 7);
  PutStr(b, "10.0.0.5");  // host
  PutStr(b, "admin");     // user
  // The password "ab" scrambled with base 0x40 and zero fillers, as marked hex: the
  // base, then per character (code + base + index) and a filler.
  const size_t passwordAt = b.size() + 4;
  PutStr(b,
         "03AD54"
         "40"
         "A1"
         "00"
         "A3"
         "00");
  const size_t passwordEnd = b.size();
  Put32(b, 8080);  // port
  Put32(b, 1);     // connection mode: single request
  Put32(b, 1);     // version
  Zeros(b, 12);
  End(b);
  Load(b);
  ASSERT_FALSE(manager.IsLoadIncomplete());
  ASSERT_EQ(manager.SourceCount(), 1);
  auto* source = dynamic_cast<TIPCameraVideoSource*>(manager.GetSource(0).get());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->GetModel(), 1);
  EXPECT_EQ(source->GetInterval(), 700);
  EXPECT_EQ(source->GetName(), "Gate");
  ASSERT_EQ(source->GetCameraCount(), 1);
  auto* camera = source->GetIpCamera();
  EXPECT_TRUE(dynamic_cast<TDLinkDCS900Camera*>(camera) != nullptr);
  EXPECT_EQ(camera->GetHost(), "10.0.0.5");
  EXPECT_EQ(camera->GetPort(), 8080);
  EXPECT_EQ(camera->GetMode(), 1);
  EXPECT_EQ(camera->GetUix(), 7);
  EXPECT_EQ(camera->GetPassword(), "ab");
  EXPECT_EQ(source->GetCamera(5), camera);  // any index gives the one camera
  // Saved the same, except that the password is scrambled anew (a random base).
  const Bytes saved = Saved();
  ASSERT_EQ(saved.size(), b.size());
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + passwordAt, saved.begin())) << Diff(saved, b);
  EXPECT_TRUE(std::equal(b.begin() + passwordEnd, b.end(), saved.begin() + passwordEnd));
  EXPECT_EQ(std::string(saved.begin() + passwordAt, saved.begin() + passwordAt + 6), "03AD54");
  source->SetName("");
  EXPECT_EQ(source->GetName(), "IP camera - 10.0.0.5");
}

TEST_F(KindsTest, ModelBytesMakeTheirCameraClasses) {
  struct Case {
    uint8_t model;
    const std::type_info* cls;
  } cases[] = {{0, &typeid(TEdimaxIC1000)},
               {1, &typeid(TDLinkDCS900Camera)},
               {2, &typeid(TEdimaxIC1500)},
               {3, &typeid(TConfigHttpIpCamera)},
               {4, &typeid(TGembridCAM77Camera)},
               {5, &typeid(TEdimaxIC7000)},
               {6, &typeid(TConfigHttpIpCamera)},
               {7, nullptr},
               {200, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.model));
    auto source = std::make_shared<TIPCameraVideoSource>(nullptr, c.model);
    if (c.cls == nullptr) {
      EXPECT_EQ(source->GetCameraCount(), 0);
      EXPECT_EQ(source->GetCamera(0), nullptr);
      EXPECT_EQ(source->GetName(), "IP camera");
    } else {
      ASSERT_EQ(source->GetCameraCount(), 1);
      EXPECT_TRUE(typeid(*source->GetIpCamera()) == *c.cls);
    }
    source->Free();
  }
}

TEST_F(KindsTest, ConnectionDescriptionsBuildTheirSources) {
  TVdsCheckConnectionPacket local(1);
  local.SetKind0("Vistrel Test Pattern");
  auto l = std::dynamic_pointer_cast<TLocalVideoSource>(CreateSourceOfDescription(manager, local));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->GetLocalCamera(0)->GetDeviceName(), "Vistrel Test Pattern");
  l->Free();

  TVdsCheckConnectionPacket ip(2);
  ip.SetKind1(9, 6, "pre.cgi;snap.jpg", "127.0.0.1", "admin", "secret", 8080);
  ip.SetExtra("L", "R", "D", "U");
  auto i = std::dynamic_pointer_cast<TIPCameraVideoSource>(CreateSourceOfDescription(manager, ip));
  ASSERT_NE(i, nullptr);
  auto* camera = dynamic_cast<TConfigHttpIpCamera*>(i->GetIpCamera());
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->GetHost(), "127.0.0.1");
  EXPECT_EQ(camera->GetUser(), "admin");
  EXPECT_EQ(camera->GetPassword(), "secret");
  EXPECT_EQ(camera->GetPort(), 8080);
  EXPECT_EQ(camera->GetCommand(), "pre.cgi;snap.jpg");
  EXPECT_EQ(camera->GetPtzLeftCommand(), "L");
  EXPECT_EQ(camera->GetPtzUpCommand(), "U");
  EXPECT_EQ(camera->GetMode(), 1);
  i->Free();

  TVdsCheckConnectionPacket server(3);
  server.SetKind2("127.0.0.1", "pw", 5431);
  auto k = std::dynamic_pointer_cast<TKesmarVideoSource>(CreateSourceOfDescription(manager, server));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->GetProtocolCamera()->GetHost(), "127.0.0.1");
  EXPECT_EQ(k->GetProtocolCamera()->GetPassword(), "pw");
  EXPECT_EQ(k->GetProtocolCamera()->GetPort(), 5431);
  k->Free();

  // The remote kinds are built by the remote sources; other kinds by nobody.
  for (int32_t kind : {3, 4, 5, -1}) {
    TVdsCheckConnectionPacket other(4);
    other.Kind = kind;
    EXPECT_EQ(CreateSourceOfDescription(manager, other), nullptr) << kind;
  }
}

TEST_F(KindsTest, LocalAndMultiInputRecordsLoadAndSaveByteForByte) {
  Bytes b = Header(2);
  PutCommon(b, 2, "", 500);
  PutStr(b, "320x240 RGB24");
  PutCamera(b, "Hala", 11);
  PutStr(b, "Vistrel Test Pattern");  // device name
  Put32(b, 1);                        // kept flag
  Zeros(b, 16);                       // the camera's reserved integers
  Zeros(b, 16);                       // the kind's reserved integers
  PutCommon(b, 5, "Multi", 250);
  PutStr(b, "");
  PutCamera(b, "Vstup", 12);  // the source's camera
  PutStr(b, "Dev A");
  Put32(b, 0);
  Zeros(b, 16);
  PutCamera(b, "Hlavni", 13);  // the main camera
  PutStr(b, "Dev B");
  Put32(b, 0);
  Zeros(b, 16);
  Put32(b, 2);  // inputs
  for (uint32_t i = 0; i < 2; ++i) {
    PutCamera(b, "Kanal" + std::to_string(i), 20 + i);
    Put32(b, i + 1);  // channel
    Zeros(b, 16);
  }
  Zeros(b, 16);
  End(b);
  Load(b);
  ASSERT_FALSE(manager.IsLoadIncomplete());
  ASSERT_EQ(manager.SourceCount(), 2);
  auto* local = dynamic_cast<TLocalVideoSource*>(manager.GetSource(0).get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->GetSourceKind(), 2);
  EXPECT_EQ(local->GetInterval(), 500);  // no name: the kind's default
  EXPECT_EQ(local->GetName(), "Local DirectX API");
  EXPECT_EQ(local->GetFormatName(), "320x240 RGB24");
  EXPECT_EQ(local->GetLocalCamera(0)->GetDeviceName(), "Vistrel Test Pattern");
  auto* multi = dynamic_cast<TMultiInputLocalVideoSource*>(manager.GetSource(1).get());
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->InputCount(), 2);
  EXPECT_EQ(multi->GetCameraCount(), 3);
  EXPECT_EQ(multi->GetMainCamera()->GetDeviceName(), "Dev B");
  EXPECT_EQ(static_cast<TLocalDXMultiChannelCamera*>(multi->GetCamera(2))->GetChannel(), 2);
  {
    const Bytes saved = Saved();
    EXPECT_TRUE(saved == b) << Diff(saved, b);
  }
}

TEST_F(KindsTest, ProtocolAndServerRecordsLoadAndSaveByteForByte) {
  Bytes b = Header(2);
  for (uint8_t kind : {3, 4}) {
    PutCommon(b, kind, "", 300);
    PutCamera(b, "Sklad", 30 + kind);
    PutStr(b, "popis");                                 // description
    PutStr(b, "127.0.0.1");                             // host
    PutStr(b, std::string("\x40\xA1\x00\xA3\x00", 5));  // "ab" scrambled (base 0x40, zero fillers)
    Put32(b, 5001);                                     // port
    Zeros(b, 16);
  }
  End(b);
  Load(b);
  ASSERT_FALSE(manager.IsLoadIncomplete());
  ASSERT_EQ(manager.SourceCount(), 2);
  auto* protocol = dynamic_cast<TProtocolVideoSource*>(manager.GetSource(0).get());
  auto* server = dynamic_cast<TKesmarVideoSource*>(manager.GetSource(1).get());
  ASSERT_NE(protocol, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(protocol->GetSourceKind(), 3);
  EXPECT_EQ(server->GetSourceKind(), 4);
  EXPECT_EQ(protocol->GetName(), "TProtocolVideoSource");
  EXPECT_EQ(server->GetName(), "TVK Server - 127.0.0.1");
  EXPECT_EQ(protocol->GetProtocolCamera()->GetPort(), 5001);
  EXPECT_EQ(server->GetProtocolCamera()->GetPassword(), "ab");
  EXPECT_EQ(protocol->GetThreadSleep(), 300);
  {
    const Bytes saved = Saved();
    EXPECT_TRUE(saved == b) << Diff(saved, b);
  }
}

TEST_F(KindsTest, ACutKindRecordLeavesTheLoadIncomplete) {
  Bytes b = Header(1);
  PutCommon(b, 1, "", 300);
  Zeros(b, 16);
  b.push_back(1);
  PutCamera(b, "X", 1);
  PutStr(b, "host");  // the rest of the IP camera's record is missing
  EXPECT_NE(ErrorMessageOf([&] { Load(b); }), "");
  EXPECT_TRUE(manager.IsLoadIncomplete());
}

// ---- List sources ----

class TTestListSource : public TVideoListSource {
 public:
  using TVideoListSource::TVideoListSource;
  std::unique_ptr<TCommonCamera> CreateListCamera() override {
    return std::make_unique<vistrel::testing::TTestCamera>(RealClock());
  }
  uint8_t GetSourceKind() override { return 6; }
  int32_t GetDriveMode() override { return vdmWindowTimer; }
};

TEST_F(KindsTest, ListSourceStoresItsCamerasAndChecksIndexes) {
  kinds.Register(6, [](TVideoSourceManager& m, TStream& s) -> TVideoSourcePtr {
    auto source = std::make_shared<TTestListSource>(&m);
    source->LoadFromStream(s);
    return source;
  });
  std::vector<std::pair<int32_t, int32_t>> registrations;  // event, uix
  manager.SetOnCameraRegistration([&](TVideoSourceManager&, TVideoSource*, int32_t event, int32_t uix) {
    registrations.push_back({event, uix});
  });
  Bytes b = Header(1);
  PutCommon(b, 6, "Remote", 1000);
  Put32(b, 2);
  PutCamera(b, "A", 41);
  PutCamera(b, "B", 42);
  Zeros(b, 16);
  End(b);
  Load(b);
  ASSERT_EQ(manager.SourceCount(), 1);
  auto* source = static_cast<TTestListSource*>(manager.GetSource(0).get());
  ASSERT_EQ(source->GetCameraCount(), 2);
  EXPECT_EQ(source->GetCamera(1)->GetUix(), 42);
  EXPECT_EQ(ErrorMessageOf([&] { source->GetCamera(2); }), GetVtsLangText(VTSLANG_VS_INVALIDCAMERAINDEX));
  {
    const Bytes saved = Saved();
    EXPECT_TRUE(saved == b) << Diff(saved, b);
  }

  // A camera added outside loading is registered; a removed one is told and unregistered.
  int removedTold = 0;
  manager.SetOnCameraRemoved([&](TVideoSourceManager&, TVideoSource*, TCommonCamera*) { ++removedTold; });
  registrations.clear();
  auto added = std::make_unique<vistrel::testing::TTestCamera>(RealClock());
  added->SetUix(43);
  TCommonCamera* raw = source->AddCamera(std::move(added), false);
  EXPECT_EQ(source->GetCameraCount(), 3);
  source->RemoveCamera(raw);
  EXPECT_EQ(source->GetCameraCount(), 2);
  EXPECT_EQ(removedTold, 1);
  const std::vector<std::pair<int32_t, int32_t>> expected = {{vseAdded, 43}, {vseRemoved, 43}};
  EXPECT_EQ(registrations, expected);
}

// ---- The IP source's polling factor ----

TEST(IpSourcePolling, FactorSlowsAnUnwatchedSourceUntilItsNextFrameEvent) {
  // Interval 500 ms: polls about 0.5, 1, 2 and 4.5 s after a frame event (factors 1,
  // 2, 5 and 11); reload-now brings the full rate back.
  struct Case {
    bool reloadNow;
    int64_t since;
    double factor;
  } cases[] = {{false, 0, 1},     {false, 500, 1}, {false, 1000, 2}, {false, 2000, 5},
               {false, 4500, 11}, {false, 501, 1}, {true, 4500, 1},  {false, 625, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since);
    EXPECT_EQ(TIPCameraVideoSource::PollingFactor(c.reloadNow, false, c.since, 500), c.factor);
    // A camera that records or detects uses every frame: never slowed down.
    EXPECT_EQ(TIPCameraVideoSource::PollingFactor(c.reloadNow, true, c.since, 500), 1);
  }
}

TEST_F(KindsTest, ARecordingOrDetectingIpSourcePollsAtItsIntervalAndAnUnusedOneSlowsDown) {
  // Polls on an injected clock; the camera's host refuses, which changes nothing here.
  ManualClock clock;
  auto source = std::make_shared<TIPCameraVideoSource>(&manager, 3, clock);
  TCommonIPCamera* camera = source->GetIpCamera();
  ASSERT_NE(camera, nullptr);
  camera->SetConnection("127.0.0.1", "", "", vistrel::testing::FreeTcpPort());
  camera->SetMode(1);  // a connection per poll: a refused one fails the poll at once
  source->SetInterval(500);
  manager.AddSource(source);
  // A frame event took the reload-now flag; nobody asked since.
  source->FrameTimeEvent(camera, 0, 0);
  struct Step {
    const char* use;
    std::function<void()> set;
    int32_t pollInterval;
  } steps[] = {
      // 2 s after the frame event: factor Round(2000 / 500 x 1.2) = 5.
      {"nobody", [] {}, 2500},
      {"recording",
       [&] {
         camera->SetRecordOnMotion(false);
         camera->StartRecord();
       },
       500},
      {"detector on",
       [&] {
         camera->StopRecord();
         camera->CreateMotionDetector(TMotionDetector::kGridMode);
         camera->GetMotionDetector()->Enable();
       },
       500},
      // 8 s after the frame event: factor 19 once the detector is off again.
      {"nobody again", [&] { camera->GetMotionDetector()->Disable(); }, 9500},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.use);
    step.set();
    clock.Advance(2000);
    source->DoTimer();
    EXPECT_EQ(source->GetPollInterval(), step.pollInterval);
  }
}

// Keeps only a weak reference to each frame it is handed to record.
class TFrameWatchingSink : public TVideoSourceLogSink {
 public:
  bool RecordFrame(TStream&, const std::string&, TDateTime, int32_t, bool, const TMotionDetector*) override {
    return false;
  }
  bool RecordJpegFrame(const TFrameBuffer& jpeg, const std::string&, TDateTime, int32_t,
                       const TMotionDetector*) override {
    frames.push_back(jpeg);
    return true;
  }
  void AddLogText(const std::string&, bool) override {}
  // Frames some holder still keeps.
  int Alive() const {
    int n = 0;
    for (const auto& f : frames) n += !f.expired();
    return n;
  }
  std::vector<std::weak_ptr<const TFrameData>> frames;
};

// What a camera keeps stays bounded frame after frame: an IP source that records
// every frame of a moving scene (motion in each, so its alarm collects pictures too)
// holds its current frame and the alarm's pictures until the alarm's sequence is
// emitted, never a frame more however many came.
TEST_F(KindsTest, AnIpCameraKeepsABoundedNumberOfFramesFrameAfterFrame) {
  constexpr int kFrames = 40;
  std::vector<std::string> parts;
  for (int i = 0; i < kFrames; ++i)
    parts.push_back(vistrel::testing::MultipartPart(vistrel::testing::TestJpeg(64, 48, 5, 85, i % 2 == 1)));
  // One picture for each poll (a poll takes the newest of those waiting).
  std::atomic<int> polled{0};
  vistrel::testing::FakeIpCamera fake({[&](vistrel::testing::FakeIpCamera::Conn& c) {
    c.ReadHead();
    c.Send("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=--myboundary\r\n\r\n");
    for (int i = 0; i < kFrames; ++i) {
      if (!vistrel::testing::WaitUntil([&] { return polled.load() > i; }, 10000)) return;
      c.Send(parts[static_cast<size_t>(i)]);
    }
    c.Stall();
  }});
  TFrameWatchingSink sink;
  manager.SetLogSink(&sink);
  auto source = std::make_shared<TIPCameraVideoSource>(&manager, 1);
  TCommonIPCamera* camera = source->GetIpCamera();
  ASSERT_NE(camera, nullptr);
  camera->SetConnection("127.0.0.1", "", "", fake.Port());
  camera->SetStallLimit(5000);
  camera->CreateMotionDetector(TMotionDetector::kGridMode);
  camera->GetMotionDetector()->Enable();
  camera->SetRecordOnMotion(false);
  camera->StartRecord();
  manager.AddSource(source);
  camera->Connect();
  int most = 0;
  for (int i = 0; i < kFrames; ++i) {
    polled = i + 1;
    source->DoTimer();
    ASSERT_EQ(static_cast<int>(sink.frames.size()), i + 1) << All();
    most = std::max(most, sink.Alive());
  }
  EXPECT_GT(camera->GetMotionDetector()->GetChangedPercent(), 0);
  // The current frame, and at most the two pictures an alarm collects before the
  // third emits its sequence.
  EXPECT_LE(most, 3);
  EXPECT_LE(sink.Alive(), 3);
  camera->Close();
  camera->ResetFrame();
  // More quiet frames than the alarm allows drop what it collected.
  for (int i = 0; i < 4; ++i) camera->GetAlarm().OnQuietTick();
  EXPECT_EQ(sink.Alive(), 0);
  manager.SetLogSink(nullptr);
}

// ---- The local source on the synthetic device ----

class LocalSourceTest : public KindsTest {
 protected:
  void SetUp() override {
    KindsTest::SetUp();
    saved = GetSyntheticOptions(1);
  }
  void TearDown() override {
    KindsTest::TearDown();
    SetSyntheticOptions(1, saved);
  }
  std::shared_ptr<TLocalVideoSource> MakeSource(const TSyntheticOptions& options) {
    SetSyntheticOptions(1, options);
    auto source = std::make_shared<TLocalVideoSource>(&manager);
    source->SetBackends({SyntheticCaptureBackend()});
    source->GetLocalCamera(0)->SetDeviceName(kSyntheticDeviceName);
    source->SetInterval(40);
    manager.AddSource(source);
    return source;
  }
  TSyntheticOptions saved;
};

// Records what the manager hands on, and fails the first `failures` frames.
class TCountingSink : public TVideoSourceLogSink {
 public:
  bool RecordFrame(TStream&, const std::string&, TDateTime, int32_t, bool, const TMotionDetector*) override {
    if (failures.fetch_sub(1) > 0) throw Exception("disk gone");
    ++frames;
    return true;
  }
  void AddLogText(const std::string&, bool) override {}
  std::atomic<int> frames{0};
  std::atomic<int> failures{0};
};

TEST_F(LocalSourceTest, FramesAreRecordedAndAFailingFrameDoesNotEndCapture) {
  TCountingSink sink;
  sink.failures = 2;
  manager.SetLogSink(&sink);
  TSyntheticOptions options;
  options.Width = 160;
  options.Height = 120;
  auto source = MakeSource(options);
  source->CameraAction(source->GetCamera(0), 21);  // record continuously
  source->Start();
  Pump([] { return false; }, 200);
  ASSERT_TRUE(source->IsActive()) << All();
  ASSERT_TRUE(Pump([&] { return sink.frames >= 3; })) << All();
  EXPECT_EQ(Count("Local frame: VDS/RecordFrame: disk gone", claiWarning), 2) << All();
  EXPECT_EQ(Count("Invalid frame", claiWarning), 0);
  EXPECT_TRUE(source->IsActive());
  source->Stop(false, vsmUser, 10000);
  EXPECT_FALSE(source->IsActive());
  EXPECT_EQ(source->GetDeviceManager(), nullptr);
  EXPECT_TRUE(Pump([&] { return Count("VDM " + source->GetName() + " stopped", claiDebug) == 1; })) << All();
  manager.SetLogSink(nullptr);
}

// Records, for every frame handed on, its time and the time its frame info carries.
class TFrameTimeSink : public TVideoSourceLogSink {
 public:
  bool RecordFrame(TStream&, const std::string&, TDateTime time, int32_t, bool, const TMotionDetector*) override {
    std::lock_guard<std::mutex> guard(mutex);
    times.push_back({time, camera->GetFrameInfo().FrameTime});
    return true;
  }
  void AddLogText(const std::string&, bool) override {}
  size_t Count() {
    std::lock_guard<std::mutex> guard(mutex);
    return times.size();
  }
  TLocalDirectXCamera* camera = nullptr;
  std::mutex mutex;
  std::vector<std::pair<TDateTime, TDateTime>> times;
};

TEST_F(LocalSourceTest, EachFrameInfoCarriesTheTimeOfItsOwnFrameFromTheFirstFrameOn) {
  TFrameTimeSink sink;
  manager.SetLogSink(&sink);
  TSyntheticOptions options;
  options.Width = 160;
  options.Height = 120;
  auto source = MakeSource(options);
  sink.camera = source->GetLocalCamera(0);
  source->CameraAction(source->GetCamera(0), 21);  // record continuously
  source->Start();
  ASSERT_TRUE(Pump([&] { return sink.Count() >= 3; })) << All();
  source->Stop(false, vsmUser, 10000);
  manager.SetLogSink(nullptr);
  std::lock_guard<std::mutex> guard(sink.mutex);
  for (size_t i = 0; i < sink.times.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(sink.times[i].second, 0.0);
    EXPECT_EQ(sink.times[i].second, sink.times[i].first);
  }
}

TEST_F(LocalSourceTest, LargeFramesAreRefusedAndWhiteCornersAreInvalid) {
  struct Case {
    int width, height;
    bool white;
    std::string line;
  } cases[] = {
      {1024, 768, false,
       GetVtsLangText(VTSLANG_VS_IMAGERESOLUTION) + " 1024x768 " + GetVtsLangText(VTSLANG_VS_NOTSUPPORTED)},
      {160, 120, true, "Invalid frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TCountingSink sink;
    manager.SetLogSink(&sink);
    TSyntheticOptions options;
    options.Width = c.width;
    options.Height = c.height;
    options.WhiteCorners = c.white;
    auto source = MakeSource(options);
    source->CameraAction(source->GetCamera(0), 21);
    source->Start();
    ASSERT_TRUE(Pump([&] { return Count(c.line, claiWarning) >= 2; })) << All();
    // A large frame is not recorded; a white-cornered one is, but feeds no heartbeat.
    if (c.white)
      EXPECT_GT(sink.frames, 0);
    else
      EXPECT_EQ(sink.frames, 0);
    source->Free();
    manager.RemoveSource(source.get());
    manager.SetLogSink(nullptr);
  }
}

TEST_F(LocalSourceTest, ADeviceStoppedByTooManyErrorsIsRestartedAfterTheDelay) {
  // The device manager's threads may read the clock until they are gone: like the
  // real clock it is never destroyed.
  static ManualClock& clock = *new ManualClock;
  TSyntheticOptions options;
  options.Width = 160;
  options.Height = 120;
  // Failing from the first sample: the clock stands still, so after one good frame the
  // device would wait for ever for its next interval and never meet the faults.
  options.FailConversions = 10;
  SetSyntheticOptions(1, options);
  auto source = std::make_shared<TLocalVideoSource>(&manager, clock);
  source->SetBackends({SyntheticCaptureBackend()});
  source->GetLocalCamera(0)->SetDeviceName(kSyntheticDeviceName);
  source->SetInterval(40);
  manager.AddSource(source);
  int fatal = 0;
  manager.SetOnFatalError([&](TVideoSource*) { ++fatal; });  // no guardian: nothing restarts the server
  source->Start();
  ASSERT_TRUE(source->IsActive()) << All();
  ASSERT_TRUE(Pump([&] { return Count("Too many errors - device stopped!", claiMessage) == 1; })) << All();
  ASSERT_TRUE(Pump([&] { return !source->IsActive(); })) << All();
  EXPECT_EQ(fatal, 1);
  TLocalDirectXCamera* camera = source->GetLocalCamera(0);
  EXPECT_EQ(camera->GetConnectState(), kConnectWaiting);
  EXPECT_EQ(camera->GetConnectStateData(), 10000);
  clock.Advance(10000);
  manager.PeriodicCheck();
  EXPECT_FALSE(source->IsActive());
  clock.Advance(1);
  manager.PeriodicCheck();
  EXPECT_TRUE(source->IsActive()) << All();
  source->Free();
  manager.RemoveSource(source.get());
}

TEST_F(LocalSourceTest, AStoredCaptureFormatIsSetOnStart) {
  TSyntheticOptions options;
  options.Width = 320;
  options.Height = 240;
  auto source = MakeSource(options);
  source->Start();
  ASSERT_TRUE(source->IsActive()) << All();
  std::vector<std::string> formats;
  int32_t current = -1;
  source->GetLocalCamera(0)->GetFormats(formats, current);
  ASSERT_GE(formats.size(), 2u);
  ASSERT_GE(current, 0);
  const std::string other = formats[current == 0 ? 1 : 0];
  // Choosing a format stops the source and lets the camera wait 3000 ms.
  source->GetLocalCamera(0)->SetFormat(other);
  EXPECT_FALSE(source->IsActive());
  EXPECT_EQ(source->GetFormatName(), other);
  EXPECT_EQ(source->GetLocalCamera(0)->GetConnectState(), kConnectWaiting);
  source->Start();
  ASSERT_TRUE(source->IsActive()) << All();
  source->GetLocalCamera(0)->GetFormats(formats, current);
  ASSERT_GE(current, 0);
  EXPECT_EQ(formats[static_cast<size_t>(current)], other);
  // A format the device does not have is reported and the device's own is kept.
  source->Stop(false, vsmUser, 0);
  source->SetFormatName("9x9 NONE");
  source->Start();
  EXPECT_TRUE(source->IsActive());
  EXPECT_EQ(Count("Capture format 9x9 NONE not found", claiWarning), 0);  // posted, not yet pumped
  ASSERT_TRUE(Pump([&] { return Count("Capture format 9x9 NONE not found", claiWarning) == 1; })) << All();
}

// ---- The protocol source ----

std::string Jpeg(int w, int h, uint8_t grey) {
  TPicture p(w, h);
  p.Fill(grey, grey, grey);
  TMemoryStream s;
  EncodeJpeg(p, s);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

TEST_F(KindsTest, ProtocolSourceAsksForPicturesAndRestartsForANewPassword) {
  using vistrel::testing::ScriptedCameraServer;
  using vistrel::testing::ServeCamera;
  for (uint8_t kind : {3, 4}) {
    SCOPED_TRACE(int(kind));
    ScriptedCameraServer server(ServeCamera("heslo", {Jpeg(16, 16, 90)}, vistrel::testing::kCameraServerTestStamp), 2);
    std::shared_ptr<TProtocolVideoSource> source =
        kind == 3 ? std::make_shared<TProtocolVideoSource>(&manager) : std::make_shared<TKesmarVideoSource>(&manager);
    source->SetInterval(20);
    source->SetConnection("127.0.0.1", "heslo", server.Port());
    manager.AddSource(source);
    source->Start();
    ASSERT_TRUE(Pump([&] { return server.RequestCount() >= 3; })) << All();
    EXPECT_TRUE(source->IsActive());
    EXPECT_EQ(source->GetErrorCount(), 0);
    // The password alone changed: the running source is restarted with it.
    const int before = server.RequestCount();
    source->SetConnection("127.0.0.1", "jine", server.Port());
    EXPECT_TRUE(source->IsActive());
    EXPECT_EQ(source->GetProtocolCamera()->GetPassword(), "jine");
    ASSERT_TRUE(Pump([&] { return server.RequestCount() >= before + 3; })) << All();
    // The same values again change nothing.
    source->SetConnection("127.0.0.1", "jine", server.Port());
    EXPECT_TRUE(source->IsActive());
    source->Free();
    manager.RemoveSource(source.get());
  }
}

TEST_F(KindsTest, ProtocolSourceRecordsEachPictureItTakes) {
  using vistrel::testing::ScriptedCameraServer;
  using vistrel::testing::ServeCamera;
  for (uint8_t kind : {3, 4}) {
    SCOPED_TRACE(int(kind));
    TCountingSink sink;
    manager.SetLogSink(&sink);
    ScriptedCameraServer server(
        ServeCamera("heslo", {Jpeg(16, 16, 90), Jpeg(16, 16, 80)}, vistrel::testing::kCameraServerTestStamp));
    std::shared_ptr<TProtocolVideoSource> source =
        kind == 3 ? std::make_shared<TProtocolVideoSource>(&manager) : std::make_shared<TKesmarVideoSource>(&manager);
    source->SetInterval(20);
    source->SetConnection("127.0.0.1", "heslo", server.Port());
    manager.AddSource(source);
    source->CameraAction(source->GetCamera(0), 21);  // record continuously
    source->Start();
    ASSERT_TRUE(Pump([&] { return sink.frames >= 3; })) << All();
    // Only taken pictures are recorded: never more than the server sent.
    EXPECT_LE(sink.frames.load(), server.RequestCount());
    source->Free();
    manager.RemoveSource(source.get());
    manager.SetLogSink(nullptr);
  }
}

}  // namespace

namespace {

// A manager without a registry of its own reads the program's kinds.
TEST(VideoSourceKindsRegistry, TheDefaultManagerKnowsKindsOneToFive) {
  MessageLoop::SetMainThread();
  TVideoSourceManager manager;
  for (uint8_t kind = 1; kind <= 5; ++kind) EXPECT_TRUE(VideoSourceKinds().Find(kind) != nullptr) << int(kind);
  EXPECT_TRUE(VideoSourceKinds().Find(6) == nullptr);
}

}  // namespace
