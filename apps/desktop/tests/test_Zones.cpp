// The four alarm zones on a timer module that runs on a manual clock: arming at once,
// after the alarm delay, with no delay, and the all-zones timer.
#include <gtest/gtest.h>

#include "apps/desktop/Zones.h"
#include "core/base/ThreadTimer.h"
#include "core/capture/tests/TestVideoSource.h"
#include "core/media/MotionDetector.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::TTestCamera;
using testing::TTestVideoSource;

// Zones are switched by bit (1, 2, 4, 8, or 0 for all) but asked for their state by number, 1 to
// 4. The tests add cameras with Camera(), activate zones, move the clock and then let the timer
// module and this thread's messages run before they look at the result.
class ZonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TZoneEnv env;
    env.sources = [this] { return &manager; };
    env.timers = [this] { return &timers; };
    // Read through the fixture at each call, so a test may still change delayMs after SetUp.
    env.alarmDelayMs = [this] { return delayMs; };
    env.log = [this](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo kind) {
      // The kind is put before the text, so one comparison checks both.
      lines.push_back(std::to_string(kind) + " " + text);
    };
    env.missingDetectorText = [] { return std::string("Missing a motion detector setup"); };
    env.statesChanged = [this] { ++changes; };
    zones = std::make_unique<TZoneControl>(std::move(env));
    source = TTestVideoSource::Make(&manager, clock, 0);
    manager.AddSource(source);
  }
  // The zones go first, because their callbacks reach into manager and timers.
  void TearDown() override {
    zones.reset();
    source->Free();
    timers.Clear();
  }

  // A camera of the zones, with or without the entry/exit delay and a detector.
  TTestCamera* Camera(const std::string& name, uint8_t zoneMask, bool delay, bool detector, bool onMotion = false) {
    TTestCamera* camera = source->AddTestCamera();
    camera->SetName(name);
    camera->SetZones(zoneMask);
    camera->SetEntryExitDelay(delay);
    camera->SetRecordOnMotion(onMotion);
    // The detector starts switched off, so when a test finds it on, the zone must have done it.
    if (detector) {
      camera->CreateMotionDetector(0);
      camera->GetMotionDetector()->Disable();
    }
    return camera;
  }
  // With a detector, recording alone is not enough: the detector must be on too. Without one,
  // recording decides.
  static bool Armed(TTestCamera* camera) {
    auto detector = camera->GetMotionDetector();
    return camera->IsRecording() && (!detector || detector->IsEnabled());
  }
  // Also false for a camera without a detector.
  static bool DetectorOn(TTestCamera* camera) {
    auto detector = camera->GetMotionDetector();
    return detector && detector->IsEnabled();
  }
  // Lets the timer module see the clock and its handlers run on this thread.
  bool WaitState(int zone, TZoneState state) {
    return testing::PumpUntil([&] { return zones->State(zone) == state; }, 10000) == WAIT_OBJECT_0;
  }
  // Shows that nothing happened: three full passes give the timer module the chance to see the new
  // time, and the pump runs whatever it posted. A check made straight after Advance would pass
  // even if the timer had ended too early.
  void Passes() {
    ASSERT_TRUE(timers.WaitPasses(3, 10000));
    MessageLoop::Current().PumpMessages();
  }

  ManualClock clock;
  // Declared after clock, which it uses, so that it is destroyed first.
  Tdm_threadtimer timers{clock, 1, 3000};
  TVideoSourceManager manager;
  std::shared_ptr<TTestVideoSource> source;
  std::unique_ptr<TZoneControl> zones;
  int64_t delayMs = 10000;
  std::vector<std::string> lines;
  int changes = 0;
};

TEST_F(ZonesTest, AZoneArmsItsCamerasAtOnceAndItsDelayedCamerasWhenTheDelayEnds) {
  TTestCamera* now = Camera("now", 1, false, true);
  TTestCamera* later = Camera("later", 1, true, true);
  TTestCamera* laterNoDetector = Camera("later without detector", 1, true, false);
  TTestCamera* otherZone = Camera("zone 2", 2, false, true);
  zones->Activate(1);
  EXPECT_TRUE(source->IsActive());
  EXPECT_TRUE(Armed(now));
  EXPECT_FALSE(DetectorOn(later));
  EXPECT_FALSE(Armed(otherZone));
  EXPECT_EQ(zones->State(1), zsArming);
  EXPECT_GE(timers.IndexOfTimer(1), 0);

  // One millisecond short of the 10000 ms delay, so the zone must still be arming. The 2 ms added
  // below bring it to 10001, just past the end.
  clock.Advance(9999);
  Passes();
  EXPECT_EQ(zones->State(1), zsArming);
  EXPECT_FALSE(DetectorOn(later));

  // The timer module ends a timer once its time has passed.
  clock.Advance(2);
  ASSERT_TRUE(WaitState(1, zsArmed));
  EXPECT_TRUE(Armed(later));
  // Even after the delay, a delayed camera without a detector is not set to record.
  EXPECT_FALSE(laterNoDetector->IsRecording());
  EXPECT_FALSE(Armed(otherZone));
  EXPECT_EQ(zones->State(2), zsOff);
}

TEST_F(ZonesTest, NoAlarmDelayArmsTheDelayedCamerasAtOnceAndTheZoneIsArmed) {
  delayMs = 0;
  TTestCamera* later = Camera("later", 4, true, true);
  zones->Activate(4);
  // Bit 4 is zone 3, so State is asked for 3. The timer is looked up by the bit, and -1 means that
  // none was started.
  EXPECT_EQ(zones->State(3), zsArmed);
  EXPECT_TRUE(Armed(later));
  EXPECT_EQ(timers.IndexOfTimer(4), -1);
}

TEST_F(ZonesTest, ActivatingAllZonesTwiceRestartsTheDelay) {
  Camera("a", 1, true, true);
  // With 0 all zones share one timer, with id 0. The second call finds it already running and must
  // replace it without an exception. Zones without a camera go through the same states.
  zones->Activate(0);
  EXPECT_NO_THROW(zones->Activate(0));
  EXPECT_GE(timers.IndexOfTimer(0), 0);
  for (int zone = 1; zone <= 4; ++zone) EXPECT_EQ(zones->State(zone), zsArming) << zone;
  clock.Advance(10001);
  ASSERT_TRUE(WaitState(4, zsArmed));
  for (int zone = 1; zone <= 4; ++zone) EXPECT_EQ(zones->State(zone), zsArmed) << zone;
}

TEST_F(ZonesTest, TheAllZonesTimerLeavesAZoneSwitchedOffMeanwhileOff) {
  TTestCamera* zone1 = Camera("zone 1", 1, true, true);
  TTestCamera* zone2 = Camera("zone 2", 2, true, true);
  zones->Activate(0);
  // The shared timer keeps running for the other zones. When it ends, it must arm only those still
  // arming, so zone 1 stays off.
  zones->Deactivate(1);
  EXPECT_EQ(zones->State(1), zsOff);
  clock.Advance(10001);
  ASSERT_TRUE(WaitState(2, zsArmed));
  EXPECT_EQ(zones->State(1), zsOff);
  EXPECT_FALSE(DetectorOn(zone1));
  EXPECT_TRUE(DetectorOn(zone2));
}

TEST_F(ZonesTest, DeactivatingAZoneDisablesTheDetectorsOfItsCamerasOnly) {
  delayMs = 0;
  TTestCamera* zone1 = Camera("zone 1", 1, false, true);
  TTestCamera* zone2 = Camera("zone 2", 2, false, true);
  zones->Activate(0);
  // Only bit 1 is switched off; zone 2 stays armed until the call with 0 below.
  zones->Deactivate(1);
  EXPECT_FALSE(DetectorOn(zone1));
  EXPECT_TRUE(DetectorOn(zone2));
  EXPECT_EQ(zones->State(2), zsArmed);
  zones->Deactivate(0);
  EXPECT_FALSE(DetectorOn(zone2));
  for (int zone = 1; zone <= 4; ++zone) EXPECT_EQ(zones->State(zone), zsOff) << zone;
}

TEST_F(ZonesTest, ACameraRecordingOnMotionWithoutADetectorIsNeverArmedAndNamed) {
  delayMs = 0;
  // The last argument asks for recording on motion, which cannot work without a detector. The
  // camera is left out and named in exactly one log line.
  TTestCamera* camera = Camera("door", 1, false, false, true);
  zones->Activate(1);
  EXPECT_FALSE(camera->IsRecording());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "1 " + camera->GetFullId() + " - Missing a motion detector setup");
}

TEST_F(ZonesTest, ZoneBitsMapToTheirZonesAndAnyOtherBitIsRefused) {
  const std::pair<uint8_t, int> table[] = {{1, 1}, {2, 2}, {4, 3}, {8, 4}};
  for (auto [bit, zone] : table) EXPECT_EQ(TZoneControl::ZoneIndex(bit), zone);
  // 3 joins two valid bits, 16 is the first bit past zone 4, and 255 has all bits set. A call
  // takes one zone or 0 for all, so each of these must throw.
  for (uint8_t bit : {3, 16, 255}) {
    try {
      zones->Activate(bit);
      ADD_FAILURE() << "bit " << int{bit} << " accepted";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid zone id");
    }
  }
}

}  // namespace
}  // namespace vistrel
