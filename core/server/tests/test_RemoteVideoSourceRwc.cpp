// The direct remote source against our remote-console service on loopback (a fake core
// behind it): the far cameras appear and follow the far list, frames and thumbnails
// arrive, camera actions and options reach the far core, a far alarm arrives once and
// goes no further, and a far server that stops answering is dropped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "RemoteSourceHarness.h"
#include "RwcConsole.h"
#include "core/capture/AlarmManager.h"
#include "core/media/Jpeg.h"
#include "core/platform/Clock.h"
#include "core/server/RemoteVideoSource.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using namespace vistrel::testing;

class RemoteSourceRwcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    far.storageDir = dir.Path();
    TRwcServerLimits limits;
    limits.BindAddress = "127.0.0.1";
    limits.PassSleepMs = 10;
    server = std::make_unique<TRwcServer>(far, limits);
    ASSERT_TRUE(server->Setup(0, true, "admin", "secret"));
    server->Activate();
    ASSERT_TRUE(server->Active());
  }
  void TearDown() override {
    if (source) {
      source->Free();
      harness.Manager().RemoveSource(source.get());
      source.reset();
    }
    if (server) server->Deactivate();
  }

  // A started source connected to the far service, its cameras listed.
  void Connect(size_t cameras = 2) {
    source = std::make_shared<TRwcVideoSource>(&harness.Manager(), clock);
    harness.Manager().AddSource(source);
    source->SetConnection("127.0.0.1", "admin", server->Port(), "secret");
    source->Start();
    // The watchdog's first pass connects; run it now instead of after 5 s.
    source->Watchdog();
    ASSERT_TRUE(Pump([&] { return source->GetCameraCount() == static_cast<int>(cameras); })) << harness.Log();
  }
  TRemoteCamera* Camera(const std::string& name) {
    for (int i = 0; i < source->GetCameraCount(); ++i) {
      auto* c = dynamic_cast<TRemoteCamera*>(source->GetCamera(i));
      if (c->GetName() == name) return c;
    }
    return nullptr;
  }
  bool Pump(const std::function<bool()>& until, int timeoutMs = 15000) {
    return TRemoteSourceHarness::Pump(until, timeoutMs);
  }

  TempDir dir;
  TFarCore far;
  ManualClock clock;
  std::unique_ptr<TRwcServer> server;
  TRemoteSourceHarness harness;
  std::shared_ptr<TRwcVideoSource> source;
};

TEST_F(RemoteSourceRwcTest, FarCamerasAppearWithTransientUixesAndTheirState) {
  Connect();
  TRemoteCamera* gate = Camera("Gate");
  TRemoteCamera* yard = Camera("Yard");
  ASSERT_NE(gate, nullptr);
  ASSERT_NE(yard, nullptr);
  EXPECT_TRUE(dynamic_cast<TRwcCamera*>(gate) != nullptr);
  EXPECT_EQ(gate->GetRemoteUix(), 7);
  EXPECT_GE(static_cast<uint32_t>(gate->GetUix()), 0x60000000u);
  EXPECT_NE(gate->GetUix(), yard->GetUix());
  EXPECT_EQ(harness.Events(gate->GetUix(), vseAdded), 1);
  EXPECT_EQ(gate->GetOriginKind(), 1);
  EXPECT_EQ(gate->GetFullId(), "far/Gate/7");
  EXPECT_EQ(gate->GetTitle(), "RWC - 127.0.0.1/Gate");
  EXPECT_FALSE(gate->IsRecording());
  EXPECT_TRUE(yard->IsRecording());
  EXPECT_EQ(yard->GetStatus(), csiIdle);  // recording on motion without a detector that is on
  EXPECT_TRUE(source->IsCameraActive(gate->GetUix()));
  EXPECT_EQ(source->GetCameraInterval(gate->GetUix()), 500);
  TCameraStatusRec options;
  source->GetCameraOptions(gate->GetUix(), options);
  EXPECT_EQ(options.ZoneMask, 5);
  EXPECT_TRUE(options.RecordOnMotion);
  EXPECT_EQ(options.Title, "RWC - 127.0.0.1/Gate");
}

TEST_F(RemoteSourceRwcTest, AFrameArrivesOnlyAfterItWasAskedFor) {
  Connect();
  TRemoteCamera* gate = Camera("Gate");
  TMemoryStream jpeg;
  TCameraFrameInfo info;
  // Nothing arrived yet: false, and one request is on its way.
  EXPECT_FALSE(gate->GetFrame(jpeg, info));
  EXPECT_EQ(jpeg.GetSize(), 0);
  ASSERT_TRUE(Pump([&] { return far.CountServed("frame 7") == 1; }));
  ASSERT_TRUE(Pump([&] { return gate->GetFrame(jpeg, info); }));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(jpeg.Memory()), static_cast<size_t>(jpeg.GetSize())), far.jpeg);
  EXPECT_EQ(info.Width, 640);
  EXPECT_EQ(info.Height, 480);
  EXPECT_TRUE(info.Recording);
  EXPECT_TRUE(info.HasPtz);
  EXPECT_EQ(info.DataSize, static_cast<int32_t>(far.jpeg.size()));
  // A camera whose far core has no frame has none here either, and a frame for a
  // camera this source does not know is ignored.
  TVdsFramePacket stray;
  stray.CameraUix = 99;
  source->HandleVideoPacket(&stray, SCMD_VDS_FRAME);
  TMemoryStream none;
  EXPECT_FALSE(Camera("Yard")->GetFrame(none, info));
}

TEST_F(RemoteSourceRwcTest, APictureIsDecodedFromTheLastFrame) {
  TPicture sent;
  sent.SetSize(16, 8);
  TMemoryStream encoded;
  TJpegEncoder().Encode(sent, encoded);
  far.jpeg.assign(reinterpret_cast<const char*>(encoded.Memory()), static_cast<size_t>(encoded.GetSize()));
  Connect();
  TRemoteCamera* gate = Camera("Gate");
  TPicture picture;
  EXPECT_FALSE(gate->GetImage(picture));  // asks; nothing arrived yet
  ASSERT_TRUE(Pump([&] { return gate->GetImage(picture); }));
  EXPECT_EQ(picture.Width(), 16);
  EXPECT_EQ(picture.Height(), 8);
}

TEST_F(RemoteSourceRwcTest, ThumbnailsOfActiveCamerasComeFromTheThumbnailList) {
  Connect();
  TRemoteCamera* gate = Camera("Gate");
  TMemoryStream thumb;
  TCameraFrameInfo info;
  clock.Advance(kRemoteThumbsPeriodMs);  // the source's thread asks for thumbnails
  ASSERT_TRUE(Pump([&] {
    thumb.SetSize(0);
    return gate->GetThumbnail(thumb, info);
  }));
  EXPECT_GT(thumb.GetSize(), 0);
  EXPECT_EQ(info.Width, far.thumbWidth);
  EXPECT_EQ(info.Height, far.thumbHeight);
  EXPECT_FALSE(Camera("Yard")->GetThumbnail(thumb, info));  // none in the list
  // An inactive camera shows none.
  far.SetCameras({{7, "Gate", false, false}, {8, "Yard", true, true}});
  source->SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);
  ASSERT_TRUE(Pump([&] { return !source->IsCameraActive(gate->GetUix()); }));
  EXPECT_FALSE(gate->GetThumbnail(thumb, info));
}

TEST_F(RemoteSourceRwcTest, TheCameraListDecidesWhichCamerasExist) {
  Connect();
  TRemoteCamera* gate = Camera("Gate");
  const int32_t gateUix = gate->GetUix();
  const int32_t yardUix = Camera("Yard")->GetUix();
  const int changesBefore = harness.Events(gateUix, vseChanged);

  // A new name raises exactly one state change; a camera that goes is removed.
  far.SetCameras({{7, "Front gate", true, false}});
  source->SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);
  ASSERT_TRUE(Pump([&] { return source->GetCameraCount() == 1; }));
  EXPECT_EQ(source->GetCamera(0)->GetName(), "Front gate");
  EXPECT_EQ(source->GetCamera(0)->GetUix(), gateUix);
  EXPECT_EQ(harness.Events(yardUix, vseRemoved), 1);
  // The same list again, with one more camera to show that it was handled: no change.
  far.SetCameras({{7, "Front gate", true, false}, {9, "Shed", true, false}});
  source->SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);
  ASSERT_TRUE(Pump([&] { return source->GetCameraCount() == 2; }));
  EXPECT_EQ(harness.Events(gateUix, vseChanged), changesBefore + 1);

  // An empty list removes every camera.
  far.SetCameras({});
  source->SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);
  ASSERT_TRUE(Pump([&] { return source->GetCameraCount() == 0; }));
  EXPECT_EQ(harness.Events(gateUix, vseRemoved), 1);
}

TEST_F(RemoteSourceRwcTest, OurOwnCamerasShownBackByTheFarInstallationAreNotShownAgain) {
  Connect();
  const std::string us = GetInstallationId();
  // The far installation's own camera, one of ours it shows (a transient uix there, our
  // full id), one of a third installation it shows, and its own camera on a machine
  // that happens to carry our name (a persistent uix).
  far.SetCameras({{7, "Gate", true, false, ""},
                  {0x60000001, "Porch mirrored", true, false, us + "/Porch/3"},
                  {0x60000002, "Barn", true, false, "third/Barn/4"},
                  {12, "Shed", true, false, us + "/Shed/12"}});
  source->SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);
  ASSERT_TRUE(Pump([&] { return source->GetCameraCount() == 3; }));
  EXPECT_NE(Camera("Gate"), nullptr);
  EXPECT_NE(Camera("Barn"), nullptr);
  EXPECT_NE(Camera("Shed"), nullptr);
  EXPECT_EQ(Camera("Porch mirrored"), nullptr);
}

TEST_F(RemoteSourceRwcTest, AStopForARestartStartsTheSourceAgainAfterItsDelayAndAUserStopDoesNot) {
  Connect();
  source->Stop(false, vsmRestart, 3000);
  ASSERT_FALSE(source->IsActive());
  source->PeriodicCheck();
  EXPECT_FALSE(source->IsActive());
  clock.Advance(3001);
  source->PeriodicCheck();
  EXPECT_TRUE(source->IsActive());
  EXPECT_TRUE(Pump([&] { return harness.Logged("\"" + source->GetName() + "\"..."); })) << harness.Log();

  source->Stop(false, vsmUser, 3000);
  clock.Advance(3001);
  source->PeriodicCheck();
  EXPECT_FALSE(source->IsActive());
}

TEST_F(RemoteSourceRwcTest, ACameraActionGoesToTheFarCameraAndTheListIsAskedAgain) {
  Connect();
  const int listsBefore = far.CountServed("list");
  source->CameraAction(Camera("Yard"), 3);
  ASSERT_TRUE(Pump([&] { return far.CountServed("list") > listsBefore; }));
  const auto served = far.Served();
  auto action = std::find(served.begin(), served.end(), "action 8 3");
  ASSERT_NE(action, served.end());
  EXPECT_NE(std::find(action, served.end(), "list"), served.end());  // 288 after the 292

  // Options go to the far camera with its far uix.
  TCameraSettingsRec settings;
  settings.ApplyCamera = true;
  settings.Name = "Renamed";
  source->SetCameraOptions(Camera("Gate")->GetUix(), settings);
  const std::string expected =
      "update 7 " + std::to_string(settings.ToBytes()[0]) + " " + std::to_string(settings.ToBytes()[335]);
  ASSERT_TRUE(Pump([&] {
    auto calls = far.Calls();
    return std::find(calls.begin(), calls.end(), expected) != calls.end();
  }));
}

TEST_F(RemoteSourceRwcTest, AFarAlarmArrivesOnceAsTheLocalCamerasAndIsNotBroadcastOn) {
  TAlarmManager alarms(std::make_shared<testing::SteadyPowerSupply>());
  std::vector<std::pair<int32_t, std::string>> sequences;
  int broadcasts = 0;
  alarms.SetOnFrameSequence([&](TAlarmManager&, const TAlarmLogInfoFrameSequence& s) {
    sequences.emplace_back(s.GetAlarmCode(), s.GetCameraName());
  });
  alarms.SetOnAlarm([&](TAlarmManager&, const TAlarmLogInfoFrameSequence&) { ++broadcasts; });
  Connect();
  const int32_t gateUix = Camera("Gate")->GetUix();

  auto alarm = [&](int32_t farUix) {
    TAlarmLogInfoFrameSequence sequence;
    sequence.SetAlarmCode(farUix);
    sequence.SetCameraName("far/Gate/7");
    sequence.AddFrame("JPEG", 4);
    ASSERT_EQ(server->BroadcastRwcPacket(SCMD_VDS_ALARM, std::make_unique<TVdsAlarmPacket>(sequence), 3), 1);
  };
  alarm(0);   // no camera: ignored
  alarm(99);  // a camera this source does not know: ignored
  alarm(7);
  // Broadcasts leave with the next request's pass.
  source->SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);
  ASSERT_TRUE(Pump([&] { return !sequences.empty(); }));
  // One more round trip: nothing else follows.
  const int lists = far.CountServed("list");
  source->SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);
  ASSERT_TRUE(Pump([&] { return far.CountServed("list") > lists; }));
  MessageLoop::Current().PumpMessages();
  ASSERT_EQ(sequences.size(), 1u);
  EXPECT_EQ(sequences[0].first, gateUix);
  EXPECT_EQ(sequences[0].second, "RWC - 127.0.0.1/Gate");
  EXPECT_EQ(broadcasts, 0);
}

TEST_F(RemoteSourceRwcTest, ASilentServerIsDroppedAfterTheAnswerLimitAndTheCamerasGo) {
  // A peer that takes the connection and never answers.
  ScriptedPeer silent([](PeerSocket& peer) { peer.WaitClosed(30000); });
  source = std::make_shared<TRwcVideoSource>(&harness.Manager(), clock);
  harness.Manager().AddSource(source);
  source->SetAnswerLimit(1000);
  source->SetConnection("127.0.0.1", "admin", silent.Port(), "secret");
  source->Start();
  source->Watchdog();
  ASSERT_TRUE(Pump([&] { return source->IsConnected(); }));
  // The answer clock starts at the connection: nothing is overdue yet.
  clock.Advance(900);
  source->DoTimer();
  MessageLoop::Current().PumpMessages();
  EXPECT_TRUE(source->IsConnected());
  // Past the limit, and past the poll interval, so that the source's thread looks again.
  clock.Advance(400);
  ASSERT_TRUE(Pump([&] { return !source->IsConnected(); })) << harness.Log();
  // Log lines reach the manager through the source's window.
  EXPECT_TRUE(Pump([&] { return harness.Logged("no answer for"); })) << harness.Log();
  EXPECT_TRUE(silent.WaitDone());
}

TEST_F(RemoteSourceRwcTest, LogEntriesOfTheFarServerGoIntoTheSourcesLog) {
  Connect();
  auto entry = std::make_unique<TBaseLogInfo>("Disk almost full", claiWarning);
  const std::string shown = entry->GetDisplayText();
  ASSERT_EQ(server->BroadcastRwcPacket(SCMD_LOG_INFO, std::make_unique<TVrmPacketLogInfo>(std::move(entry)), 1), 1);
  source->SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);  // carries the broadcast back
  ASSERT_TRUE(Pump([&] { return harness.Logged(std::to_string(claiWarning) + " " + shown); })) << harness.Log();
}

TEST_F(RemoteSourceRwcTest, ANewConnectionShowsTheOtherServersCamerasAndAServerThatGoesTakesItsOwn) {
  Connect();
  TFarCore other;
  other.storageDir = dir.Path();
  other.SetCameras({{3, "Hall", true, false}});
  TRwcServerLimits limits;
  limits.BindAddress = "127.0.0.1";
  limits.PassSleepMs = 10;
  TRwcServer otherServer(other, limits);
  ASSERT_TRUE(otherServer.Setup(0, true, "guest", "pw2"));
  otherServer.Activate();

  // The running source is restarted on the new server with the new login.
  source->SetConnection("127.0.0.1", "guest", otherServer.Port(), "pw2");
  EXPECT_TRUE(source->IsActive());
  source->Watchdog();
  ASSERT_TRUE(Pump([&] { return source->GetCameraCount() == 1 && source->GetCamera(0)->GetName() == "Hall"; }))
      << harness.Log();
  // The first server's connection was given up.
  EXPECT_TRUE(Pump([&] { return server->ConnectionCount() == 0; }));

  // A server that goes away takes its cameras with it.
  otherServer.Deactivate();
  ASSERT_TRUE(Pump([&] { return source->GetCameraCount() == 0; })) << harness.Log();
  EXPECT_FALSE(source->IsConnected());
}

}  // namespace
}  // namespace vistrel
