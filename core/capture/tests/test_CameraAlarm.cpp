// The camera alarm: the adaptive picture rate with an injected clock, what it hands to
// the manager's callbacks, and sequences taken from elsewhere.
#include "core/capture/CameraAlarm.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/VtsLangResource.h"
#include "core/capture/AlarmManager.h"
#include "core/capture/tests/TestCamera.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::SteadyPowerSupply;
using vistrel::testing::TTestCamera;

namespace {

// Feeds a camera alarm motion and quiet frames on a manual clock, and checks when it gathers
// pictures into a sequence and what reaches the manager's callbacks. The fixture turns a pattern
// string into clock steps and alarm calls, while the callbacks append to shared recorders, one of
// which keeps the order across all callbacks. The alarm adapts to the mean interval between
// frames, so the fixture's tests first run quiet frames to settle it. The last two tests do
// without the fixture and cover registration with the global manager and running with none.
struct Emitted {
  std::string text;
  std::string cameraName;
  int32_t uix;
  std::vector<std::string> frames;
};

class CameraAlarmTest : public ::testing::Test {
 protected:
  CameraAlarmTest() : manager(std::make_shared<SteadyPowerSupply>()), camera(clock) {
    manager.SetHandlers(
        nullptr,
        [this](const TBaseLogInfo& entry, int32_t flag) {
          // Motion and sequence entries arrive with flag 0, whereas the power entries carry 1.
          EXPECT_EQ(flag, 0);
          // The kind number tells the entries apart: 4 is a motion entry, 13 a sequence.
          order.push_back("log " + std::to_string(entry.GetKind()));
        },
        nullptr);
    manager.SetOnMotionInfo([this](TAlarmManager& m, const TMotionLogInfo& entry) {
      EXPECT_EQ(&m, &manager);
      order.push_back("motion");
      motionTexts.push_back(entry.GetText());
      motionCameras.push_back(entry.GetCameraName() + "#" + std::to_string(entry.GetCameraIndex()));
      // Checked before the picture is dereferenced; a failure leaves only this lambda.
      ASSERT_NE(entry.GetPicture(), nullptr);
      motionPictures.emplace_back(entry.GetPicture()->Bytes().begin(), entry.GetPicture()->Bytes().end());
    });
    manager.SetOnFrameSequence([this](TAlarmManager&, const TAlarmLogInfoFrameSequence& sequence) {
      order.push_back("sequence");
      // The third field is filled from the alarm code, which for the camera's own sequences equals
      // its uix, 12 here.
      Emitted e{sequence.GetText(), sequence.GetCameraName(), sequence.GetAlarmCode(), {}};
      for (int i = 0; i < sequence.FrameCount(); ++i) {
        // Each picture is copied out within the callback, so the assertions do not depend on the
        // sequence living on afterwards.
        TMemoryStream jpeg;
        EXPECT_TRUE(sequence.GetFrameImage(i, jpeg));
        e.frames.emplace_back(jpeg.Bytes().begin(), jpeg.Bytes().end());
      }
      emitted.push_back(e);
    });
    manager.SetOnAlarm([this](TAlarmManager&, const TAlarmLogInfoFrameSequence&) { order.push_back("alarm"); });
    camera.SetName("Dvůr");
    camera.SetUix(12);
    // A picture has to be set by default, because motion without one adds nothing to a sequence.
    camera.jpeg = "JPEG-1";
  }

  // Runs the frames: each character is one frame `intervalMs` after the last,
  // M with motion and Q without.
  void Frames(const std::string& pattern, int64_t intervalMs) {
    for (char c : pattern) {
      // The clock moves before the call, so even the first frame of a pattern lies a full interval
      // after whatever came before it.
      clock.Advance(intervalMs);
      if (c == 'M')
        camera.GetAlarm().OnMotion(camera);
      else
        camera.GetAlarm().OnQuietTick();
    }
  }

  std::vector<size_t> PictureCounts() const {
    std::vector<size_t> counts;
    for (const Emitted& e : emitted) counts.push_back(e.frames.size());
    return counts;
  }

  // Order matters: the manager must exist before the camera, whose alarm registers with the global
  // manager, and the clock before the camera that is built on it. Destruction in reverse removes
  // the alarm while the manager still lives.
  Tdm_vts_langresource texts;
  TAlarmManager manager;
  ManualClock clock;
  TTestCamera camera;
  std::vector<std::string> order;
  std::vector<std::string> motionTexts;
  std::vector<std::string> motionCameras;
  std::vector<std::string> motionPictures;
  std::vector<Emitted> emitted;
};

}  // namespace

TEST_F(CameraAlarmTest, RateTable) {
  struct Case {
    const char* what;
    int64_t interval;
    const char* warmUp;  // quiet frames that bring the alarm into its steady state
    const char* frames;
    std::vector<size_t> sequences;
  };
  // The slower the frames, the fewer pictures complete a sequence: three at 200 and 400 ms, two at
  // 800, one at 1500, and none at 2500, where everything is dropped. At 800 ms MQM gives nothing,
  // because the quiet frame discards the first picture.
  const Case cases[] = {
      {"200 ms, three motion frames", 200, "QQQQ", "MMM", {3}},
      {"200 ms, two motion frames are not enough", 200, "QQQQ", "MM", {}},
      {"400 ms, three motion frames", 400, "QQQ", "MMM", {3}},
      {"800 ms, two motion frames in a row", 800, "QQ", "MM", {2}},
      {"800 ms, a quiet frame between drops", 800, "QQ", "MQM", {}},
      {"1500 ms, one motion frame", 1500, "QQ", "M", {1}},
      {"1500 ms, each motion frame", 1500, "QQ", "MQQM", {1, 1}},
      {"2500 ms, always dropped", 2500, "QQ", "MMMM", {}},
  };
  for (const Case& c : cases) {
    // All rows share one alarm and one recorder, so each row starts by forgetting the sequences of
    // the last.
    emitted.clear();
    Frames(c.warmUp, c.interval);
    ASSERT_EQ(camera.GetAlarm().GetPictureCount(), 0) << c.what;
    Frames(c.frames, c.interval);
    EXPECT_EQ(PictureCounts(), c.sequences) << c.what;
    // Leave the alarm idle for the next case.
    Frames("QQQQQQ", 3000);
  }
}

TEST_F(CameraAlarmTest, ASequenceCarriesItsPicturesCameraAndRate) {
  Frames("QQQQ", 200);
  // A different picture for each frame makes both the content and the order of the collected
  // frames visible.
  camera.jpeg = "first";
  Frames("M", 200);
  camera.jpeg = "second";
  Frames("M", 200);
  camera.jpeg = "third";
  Frames("M", 200);
  ASSERT_EQ(emitted.size(), 1u);
  // Text: the sequence's own text and (m/quiet ticks/pictures).
  EXPECT_EQ(emitted[0].text, "Alarm (200/0/3)");
  // The sequence names its camera as installation/name/uix, while a motion entry carries the bare
  // name and the index separately.
  EXPECT_EQ(emitted[0].cameraName, GetInstallationId() + "/Dvůr/12");
  EXPECT_EQ(emitted[0].uix, 12);
  EXPECT_EQ(emitted[0].frames, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(motionPictures, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(motionTexts[0], GetVtsLangText(VTSLANG_ALARM_MOTIONDETECTED));
  EXPECT_EQ(motionCameras[0], "Dvůr#12");
  // Each motion entry goes to the log, then to the motion callback; the sequence to
  // the log, the frame-sequence callback and the alarm callback, in that order.
  EXPECT_EQ(order, (std::vector<std::string>{"log 4", "motion", "log 4", "motion", "log 4", "motion", "log 13",
                                             "sequence", "alarm"}));
  // Emitting resets the collection.
  EXPECT_EQ(camera.GetAlarm().GetPictureCount(), 0);
  // The mean interval is cleared as well, so the next sequence does not inherit the rate of this
  // one.
  EXPECT_EQ(camera.GetAlarm().GetMeanInterval(), 0);
}

TEST_F(CameraAlarmTest, QuietFramesInsideTheAllowanceAreCounted) {
  Frames("QQQQ", 200);  // the fourth drops: m and the count start again
  // Both quiet frames stay within the allowance, so the pictures survive them. The third motion
  // frame completes the sequence: mean 200 ms, 2 quiet ticks, 3 pictures.
  Frames("QMQMM", 200);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].text, "Alarm (200/2/3)");
}

TEST_F(CameraAlarmTest, AFirstMotionFrameAfterALongPauseIsDropped) {
  Frames("QQQQ", 200);
  Frames("M", 3000);  // m becomes 3000 from the pause alone
  EXPECT_EQ(camera.GetAlarm().GetPictureCount(), 0);
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(motionPictures.size(), 1u);  // the motion itself is still reported
  Frames("M", 200);
  // The drop also forgot the 3000 ms pause: a mean that still included it would lie well above
  // 200.
  EXPECT_EQ(camera.GetAlarm().GetMeanInterval(), 200);
  EXPECT_EQ(camera.GetAlarm().GetPictureCount(), 1);
}

TEST_F(CameraAlarmTest, MotionWithoutAPictureCountsNoPicture) {
  camera.jpeg.clear();
  Frames("QQ", 1500);
  // At 1500 ms a single motion frame with a picture would be enough for a sequence; without
  // pictures three give neither a sequence nor a motion callback.
  Frames("MMM", 1500);
  EXPECT_TRUE(emitted.empty());
  EXPECT_TRUE(motionPictures.empty());
}

TEST_F(CameraAlarmTest, TakeSequencePassesAForeignSequenceOnWithoutBroadcast) {
  Frames("QQQQ", 200);
  // Two pictures are left pending, one short of a sequence at this rate. Taking the foreign
  // sequence discards them, as the count of 0 below shows.
  Frames("MM", 200);
  TAlarmLogInfoFrameSequence remote;
  remote.SetCameraName("remote/Brána/3");
  remote.SetAlarmCode(3);
  remote.AddFrame("R1", 2);
  // Drops the entries of the two local motion frames, so that only the effects of the foreign
  // sequence remain.
  order.clear();
  camera.GetAlarm().TakeSequence(remote);
  // Logged and mailed, but not broadcast back towards the installation it came from.
  EXPECT_EQ(order, (std::vector<std::string>{"log 13", "sequence"}));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].cameraName, "remote/Brána/3");
  EXPECT_EQ(emitted[0].frames, std::vector<std::string>{"R1"});
  EXPECT_EQ(camera.GetAlarm().GetPictureCount(), 0);
  // The alarm takes over the camera name of the sequence it was given.
  EXPECT_EQ(camera.GetAlarm().GetCameraName(), "remote/Brána/3");
}

TEST_F(CameraAlarmTest, NothingIsReportedAfterStop) {
  manager.Stop();
  Frames("QQQQ", 200);
  // The same pattern gives a full sequence in the rate table; after the stop not even a log entry
  // arrives.
  Frames("MMM", 200);
  EXPECT_TRUE(order.empty());
}

TEST(CameraAlarm, AlarmsRegisterWithTheGlobalManager) {
  TAlarmManager manager(std::make_shared<SteadyPowerSupply>());
  TAlarmManager second(std::make_shared<SteadyPowerSupply>());  // not the global one
  {
    // The inner scope ends the alarms before the managers, so the count can be seen to return to
    // 0.
    TCameraAlarm a;
    TCameraAlarm b;
    EXPECT_EQ(manager.AlarmCount(), 2);
    EXPECT_EQ(second.AlarmCount(), 0);
  }
  EXPECT_EQ(manager.AlarmCount(), 0);
}

// A plain TEST on purpose: the fixture would construct a manager, and that one would become the
// global one.
TEST(CameraAlarm, WithoutAManagerNothingHappens) {
  ManualClock clock;
  TTestCamera camera(clock);
  camera.jpeg = "x";
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1500);
    camera.GetAlarm().OnMotion(camera);
  }
  EXPECT_EQ(camera.GetAlarm().GetPictureCount(), 0);
}
