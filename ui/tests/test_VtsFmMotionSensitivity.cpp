// The motion sensitivity dialog: the sliders against the detector's values, the
// sensitivity steps at their ends, the end of a set-up run, the three-run result,
// the automatic set-up on the synthetic test pattern, the detection area, and the
// record and message that confirming and closing send.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QSlider>

#include "core/capture/SyntheticCapture.h"
#include "core/platform/Clock.h"
#include "testsupport/TestSupport.h"
#include "ui/CropImage.h"
#include "ui/VtsControls.h"
#include "ui/VtsFmMotionSensitivity.h"
#include "ui/YesNoDialog.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

using testing::Child;

// Drives the dialog, its set-up model and a bare detector with generated pictures and a clock the
// tests advance by hand, so that waits of a minute take no real time. The fixture supplies the
// camera record through a callback and collects what comes back: settings in one list, window
// messages in another. Dialog tests load a camera, show the dialog, feed pictures, click child
// controls found by object name, and finish with Close. The automatic set-up is checked against an
// independent calibration loop run over the same picture sequence.
TPicture PatternFrame(uint64_t frame, int width = 320, int height = 240) {
  TPicture picture;
  RenderSyntheticFrame(1, frame, width, height, false, picture);
  return picture;
}

// A picture of one grey level. Repeating a level gives the detector a quiet picture; changing it
// gives motion.
TPicture Flat(uint8_t level, int width = 320, int height = 240) {
  TPicture picture(width, height);
  picture.Fill(level, level, level);
  return picture;
}

// A camera's status record with a detector (or without one).
TCameraStatusRec CameraWithDetector(int32_t threshold, int32_t tolerance, int32_t minBrightness) {
  TCameraStatusRec r;
  r.Valid = true;
  // The tests send their pictures under this number; a picture sent under 8 must be ignored.
  r.Uix = 7;
  r.Name = "Vchod";
  r.HasDetector = true;
  r.DetectorEnabled = true;
  r.Threshold = threshold;
  r.Tolerance = tolerance;
  r.MinBrightness = minBrightness;
  return r;
}

// Slider positions in percent. The defaulted comparison lets EXPECT_EQ check all three at once,
// and the stream operator makes a failure print as, for example, 80/70/50.
struct Sliders {
  int sensitivity, colourDepth, illumination;
  bool operator==(const Sliders&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Sliders& s) {
  return os << s.sensitivity << "/" << s.colourDepth << "/" << s.illumination;
}

class MotionDialog : public ::testing::Test {
 protected:
  // A dialog on the camera (freed by the test through close()).
  Tfm_vts_motionsensitivity* Open(const TCameraStatusRec& camera) {
    TMotionDialogEnv env;
    // The record is captured by value because the callback is kept in the environment and must not
    // depend on Open's parameter. For another number it leaves the caller's record untouched.
    env.cameraInfo = [camera](int32_t uix, TCameraStatusRec& record) {
      if (uix == camera.Uix) record = camera;
    };
    env.cameraUpdate = [this](int32_t uix, TCameraSettingsRec& record) { updates.emplace_back(uix, record); };
    // The dialog gets pointers into the fixture (this clock, and the lists through this), so it
    // must be gone before the fixture is destroyed.
    env.clock = &clock;
    auto* dialog = new Tfm_vts_motionsensitivity(env);
    dialog->LoadCamera(camera.Uix, window.Handle());
    return dialog;
  }
  Sliders Shown(QWidget* dialog) {
    return {Child<QSlider>(dialog, "TrackBar1")->value(), Child<QSlider>(dialog, "TrackBar2")->value(),
            Child<QSlider>(dialog, "TrackBar3")->value()};
  }
  // Closes the dialog and waits until it has really been destroyed, failing after the time limit.
  // The caller's raw pointer, and any reference into the dialog's model, is dangling afterwards.
  void Close(Tfm_vts_motionsensitivity* dialog) {
    QPointer<Tfm_vts_motionsensitivity> alive(dialog);
    dialog->close();
    testing::PumpUntil(
        [&] {
          // processEvents() does not deliver deferred deletions posted at the same event loop
          // level, so they are sent explicitly; otherwise the wait could run out with the dialog
          // still alive.
          QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
          QApplication::processEvents();
          return alive.isNull();
        },
        10000);
    EXPECT_TRUE(alive.isNull());
  }

  ManualClock clock;
  std::vector<std::pair<int32_t, TCameraSettingsRec>> updates;
  std::vector<std::pair<uint32_t, uintptr_t>> messages;
  // Declared after messages on purpose: members are built in order and destroyed in reverse, so
  // the list exists for as long as the handler can write to it.
  MessageTarget window{[this](TMessage& m) -> intptr_t {
    messages.emplace_back(m.msg, m.wParam);
    return 0;
  }};
};

// Sensitivity and colour depth run against the detector's values, illumination runs with them.
// Threshold 10 of 50 is 20 %, shown as 80; tolerance 30 is shown as 70; brightness 128 of 255 is
// shown as 50.
TEST_F(MotionDialog, SlidersShowTheCamerasDetector) {
  // The zeros would read 100/100/0 if they were loaded. The expected 98/80/100 shows that without
  // a detector the record's values are passed over.
  TCameraStatusRec noDetector = CameraWithDetector(0, 0, 0);
  noDetector.HasDetector = false;
  TCameraStatusRec invalid;
  invalid.Uix = 7;
  struct Case {
    TCameraStatusRec camera;
    Sliders shown;
  } cases[] = {
      {noDetector, {98, 80, 100}},
      {CameraWithDetector(10, 30, 128), {80, 70, 50}},
      // An invalid record leaves the detector's creation defaults (threshold 8, tolerance 20, off).
      {invalid, {84, 80, 100}},
  };
  for (const Case& c : cases) {
    Tfm_vts_motionsensitivity* dialog = Open(c.camera);
    dialog->show();
    EXPECT_EQ(Shown(dialog), c.shown);
    EXPECT_EQ(Child<QLabel>(dialog, "Label2")->text().toStdString(), std::to_string(c.shown.sensitivity) + "%");
    Close(dialog);
  }
}

TEST_F(MotionDialog, SensitivityStepsStopAtTheDetectorsLimits) {
  // One step below the end: a step moves the threshold by 1 and the tolerance by 2, so 49/97
  // becomes 50/99.
  Tfm_vts_motionsensitivity* dialog = Open(CameraWithDetector(49, 97, 255));
  dialog->show();
  // A reference into the dialog's own model, valid only until Close.
  TMotionDetector& d = dialog->Model().Detector();
  auto* decrease = Child<TVTSButton>(dialog, "VTSButton4");
  decrease->Click();
  EXPECT_EQ(d.GetThreshold(), 50);
  EXPECT_EQ(d.GetTolerance(), 99);
  decrease->Click();  // at the top: nothing further
  EXPECT_EQ(d.GetThreshold(), 50);
  EXPECT_EQ(d.GetTolerance(), 99);
  EXPECT_EQ(Shown(dialog).sensitivity, 0);
  auto* increase = Child<TVTSButton>(dialog, "VTSButton5");
  // The way back is the same step reversed, 50/99 to 49/97. It starts from exactly 99 because the
  // refused step did not push the tolerance on to 100.
  increase->Click();
  EXPECT_EQ(d.GetThreshold(), 49);
  EXPECT_EQ(d.GetTolerance(), 97);
  // Moving a slider sets the detector.
  Child<QSlider>(dialog, "TrackBar2")->setValue(60);
  EXPECT_EQ(d.GetTolerancePercent(), 40);
  Child<QSlider>(dialog, "TrackBar3")->setValue(30);
  EXPECT_EQ(d.GetMinBrightnessPercent(), 30);
  Close(dialog);
}

// The tenth is rounded on its own, with halves going to the even number, and then added: 15 gives
// 1.5, so 2 and 17; 25 gives 2.5, so 2 and 27; 5 gives 0.5, so 0 and 5. The sum is capped at 100,
// as 95 + 10 shows.
TEST(MotionSetup, ResultIsTheLargestRunWithATenthMore) {
  struct Case {
    std::array<int32_t, 3> runs;
    int32_t result;
  } cases[] = {
      {{10, 12, 11}, 13}, {{0, 0, 0}, 0},   {{15, 3, 1}, 17},  {{25, 0, 0}, 27},
      {{5, 0, 0}, 5},     {{35, 0, 0}, 39}, {{95, 1, 1}, 100},
  };
  // The first run's value differs in every row, so it is enough to identify a failing case.
  for (const Case& c : cases) EXPECT_EQ(TMotionSetupModel::SetupResult(c.runs), c.result) << c.runs[0];
}

TEST(MotionSetup, ARunEndsAfterThirtyQuietPicturesAndAMinuteSinceTheLastStep) {
  ManualClock clock;
  TMotionSetupModel model(clock);
  model.LoadCamera(CameraWithDetector(10, 10, 255));
  // Gives the detector a picture to compare with before the set-up starts.
  model.Picture(Flat(100));
  model.StartAutoSetup();
  EXPECT_EQ(model.Detector().GetThreshold(), 0);
  // Motion: one calibration step, the countdown back at 30.
  model.Picture(Flat(200));
  ASSERT_TRUE(model.AutoSetupRunning());
  EXPECT_EQ(model.Countdown(), 30);
  // The clock stands still here, so the countdown is used up while no time has passed since the
  // step. This separates the two end conditions.
  for (int i = 0; i < 30; ++i) model.Picture(Flat(200));
  EXPECT_TRUE(model.AutoSetupRunning()) << "30 quiet pictures, but not a minute";
  clock.Advance(60000);
  model.Picture(Flat(200));
  EXPECT_TRUE(model.AutoSetupRunning()) << "exactly a minute is not more than a minute";
  clock.Advance(1);
  model.Picture(Flat(200));
  EXPECT_EQ(model.FinishedRuns(), 1);
  EXPECT_TRUE(model.AutoSetupRunning());  // the next run started at once
  EXPECT_EQ(model.Run(), 2);
  // A minute passed, but fewer than 30 quiet pictures: the run goes on.
  model.Picture(Flat(100));
  clock.Advance(60001);
  for (int i = 0; i < 29; ++i) model.Picture(Flat(100));
  EXPECT_EQ(model.FinishedRuns(), 1);
  model.Picture(Flat(100));
  EXPECT_EQ(model.FinishedRuns(), 2);
  // Stopping (the dialog hides) stores nothing.
  model.StopAutoSetup();
  EXPECT_FALSE(model.AutoSetupRunning());
  EXPECT_EQ(model.FinishedRuns(), 2);
}

// The detector's own calibration on the same pictures: each run starts from zero and
// steps on every picture with motion until 30 quiet pictures and more than a minute.
std::pair<int32_t, int32_t> ReferenceSetup(uint64_t& frame, ManualClock& clock, int64_t stepMs) {
  TMotionDetector d(TMotionDetector::kGridMode, nullptr, clock);
  d.DisableGlobalChangeFilter();
  // The first picture only serves as the baseline, before any run begins. The dialog is given its
  // own first picture at the same point.
  d.WriteFrame(PatternFrame(frame++));
  std::array<int32_t, 3> thresholds{}, tolerances{};
  for (int run = 0; run < 3; ++run) {
    d.SetThresholdPercent(0);
    d.SetTolerancePercent(0);
    d.SetMinBrightnessPercent(100);
    d.BeginCalibration();
    int quiet = 30;
    // Time counts from the start of the run until a step is made, so a run with no motion at all
    // also has to last more than a minute.
    int64_t last = clock.NowMs();
    for (;;) {
      clock.Advance(stepMs);
      d.WriteFrame(PatternFrame(frame++));
      if (d.IsMotion()) {
        if (d.CalibrateStep()) {
          quiet = 30;
          last = clock.NowMs();
        } else {
          // Motion that calibration can no longer step away must not hold the run open: the next
          // quiet picture may end it, provided the minute has passed.
          quiet = 0;
        }
      } else if (--quiet <= 0 && clock.NowMs() - last > 60000) {
        break;
      }
    }
    d.EndCalibration();
    thresholds[run] = d.GetThreshold();
    tolerances[run] = d.GetTolerance();
  }
  return {TMotionSetupModel::SetupResult(thresholds), TMotionSetupModel::SetupResult(tolerances)};
}

TEST_F(MotionDialog, AutomaticSetupOnTheTestPatternEndsWithTheDetectorsCalibration) {
  constexpr int64_t kStepMs = 2500;  // 30 quiet pictures also make more than a minute
  // A separate clock, so the reference leaves the dialog's time alone. Both advance by the same
  // step per picture, which is what makes their results comparable.
  ManualClock referenceClock;
  uint64_t referenceFrame = 0;
  const auto [threshold, tolerance] = ReferenceSetup(referenceFrame, referenceClock, kStepMs);

  Tfm_vts_motionsensitivity* dialog = Open(CameraWithDetector(10, 30, 255));
  dialog->show();
  uint64_t frame = 0;
  dialog->OnPicture(7, PatternFrame(frame++));
  std::string question;
  // Has to be arranged before the click below, because the question appears during that click and
  // must be answered for it to return.
  testing::WhenModalShown([&](QWidget* w) {
    auto* yesno = dynamic_cast<Tfm_vts_yesno*>(w);
    // Inside the lambda a failed ASSERT leaves only the lambda; the test itself goes on.
    ASSERT_NE(yesno, nullptr);
    question = yesno->Text().toStdString();
    yesno->findChild<TVTSButton*>("VTSButton2")->Click();
  });
  Child<TVTSButton>(dialog, "VTSButton3")->Click();
  EXPECT_NE(question.find("pohyb"), std::string::npos) << question;
  ASSERT_TRUE(dialog->Model().AutoSetupRunning());
  auto* panel = Child<QLabel>(dialog, "Panel2");
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->text().toStdString(), "Automatické nastavení... 1/3");
  // Either form passes: the button may be disabled outright or stay enabled and only look
  // disabled.
  EXPECT_FALSE(Child<TVTSButton>(dialog, "VTSButton1")->isEnabled() &&
               !Child<TVTSButton>(dialog, "VTSButton1")->LooksDisabled());
  bool sawRun3 = false;
  // The bound turns a set-up that never ends into a failed assertion rather than a hanging test.
  // The panel is read after each picture because it is hidden once the set-up finishes.
  for (int i = 0; i < 100000 && dialog->Model().AutoSetupRunning(); ++i) {
    clock.Advance(kStepMs);
    dialog->OnPicture(7, PatternFrame(frame++));
    sawRun3 = sawRun3 || panel->text().endsWith("3/3");
  }
  ASSERT_FALSE(dialog->Model().AutoSetupRunning());
  EXPECT_TRUE(sawRun3);
  // Equal counts show that the dialog ended its three runs on the very picture where the reference
  // did.
  EXPECT_EQ(frame, referenceFrame);
  EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(dialog->Model().Detector().GetThreshold(), threshold);
  EXPECT_EQ(dialog->Model().Detector().GetTolerance(), tolerance);
  // Two zeros would match just as well without any calibration having happened, so the pattern
  // must have caused at least one step.
  EXPECT_GT(threshold + tolerance, 0);
  const Sliders shown = Shown(dialog);
  EXPECT_EQ(shown.sensitivity, 100 - dialog->Model().Detector().GetThresholdPercent());
  EXPECT_EQ(shown.colourDepth, 100 - dialog->Model().Detector().GetTolerancePercent());

  // "Potvrdit" hands the camera the new settings, closes and tells the main window.
  Child<TVTSButton>(dialog, "VTSButton1")->Click();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].first, 7);
  const TCameraSettingsRec& r = updates[0].second;
  EXPECT_TRUE(r.ApplyDetector);
  EXPECT_FALSE(r.ApplyState);
  EXPECT_EQ(r.Threshold, threshold);
  EXPECT_EQ(r.Tolerance, tolerance);
  // The set-up runs at full minimum brightness, 100 %, which is 255 in the record.
  EXPECT_EQ(r.MinBrightness, 255);
  EXPECT_EQ(messages, (std::vector<std::pair<uint32_t, uintptr_t>>{{0x403, 1}}));
  Close(dialog);
}

TEST_F(MotionDialog, TheCropFrameSetsTheAreaInPicturePixelsAndGreysTheRest) {
  Tfm_vts_motionsensitivity* dialog = Open(CameraWithDetector(10, 30, 255));
  // Makes the control larger than the 320 x 240 pictures, so that the picture shown and the
  // picture received differ in size.
  dialog->resize(700, 400);
  dialog->show();
  dialog->OnPicture(7, Flat(200));
  auto* image = Child<TCropImage>(dialog, "Image1");
  EXPECT_FALSE(image->ToolVisible());  // the camera has no area
  Child<TVTSButton>(dialog, "VTSButton10")->Click();
  ASSERT_TRUE(image->ToolVisible());
  TMotionDetector& d = dialog->Model().Detector();
  EXPECT_TRUE(d.GetAreaEnabled());
  // A smaller frame, drawn in the control: the area follows in picture pixels.
  const TIntRect pic = image->PictureRect();
  // Cuts a quarter off each side, in the control's coordinates. In the picture the left edge then
  // falls at 1/4 and the bottom at 3/4, hence the 1.0 and 3.0 below; the margin of 0.02 allows for
  // rounding to whole pixels.
  image->SetClipRect(TIntRect{pic.left + pic.Width() / 4, pic.top + pic.Height() / 4, pic.right - pic.Width() / 4,
                              pic.bottom - pic.Height() / 4});
  TRect area;
  int32_t w = 0, h = 0;
  d.GetArea(area, w, h);
  // In pixels of the picture as shown, whose size is the reference.
  EXPECT_EQ(w, image->Picture().width());
  EXPECT_EQ(h, image->Picture().height());
  EXPECT_GT(w, 320) << "fitted into the control, larger than it came";
  const TIntRect inPicture = image->ClipRectInPicture();
  EXPECT_EQ(area.Left, inPicture.left);
  EXPECT_EQ(area.Right, inPicture.right);
  EXPECT_NEAR(area.Left * 4.0 / w, 1.0, 0.02);
  EXPECT_NEAR(area.Bottom * 4.0 / h, 3.0, 0.02);
  // The greying is checked on a picture that arrives after the frame was changed. Pixel (2, 2)
  // lies in the cut-off quarter, the centre inside the frame.
  dialog->OnPicture(7, Flat(200));
  // Outside the frame: Round(200 x 0.6) = 120; inside as it came.
  EXPECT_EQ(image->Picture().pixelColor(2, 2), QColor(120, 120, 120));
  EXPECT_EQ(image->Picture().pixelColor(w / 2, h / 2), QColor(200, 200, 200));
  // Pictures of other cameras and empty pictures change nothing.
  dialog->OnPicture(8, Flat(50));
  TMemoryStream empty;
  dialog->OnPicture(nullptr, 7, empty);
  EXPECT_EQ(image->Picture().pixelColor(w / 2, h / 2), QColor(200, 200, 200));
  // A BMP stream is a picture like any other.
  TMemoryStream bmp;
  Flat(90).SaveBmpToStream(bmp);
  // Saving leaves the position at the end of the data; reading has to start from the first byte.
  bmp.SetPosition(0);
  dialog->OnPicture(nullptr, 7, bmp);
  EXPECT_EQ(image->Picture().pixelColor(w / 2, h / 2), QColor(90, 90, 90));
  // The same button switches the area off again.
  Child<TVTSButton>(dialog, "VTSButton10")->Click();
  EXPECT_FALSE(d.GetAreaEnabled());
  // "Zrušit" sends nothing.
  Child<TVTSButton>(dialog, "VTSButton2")->Click();
  EXPECT_TRUE(updates.empty());
  // The main window is told even when the dialog is cancelled; only the settings are held back.
  EXPECT_EQ(messages.size(), 1u);
  Close(dialog);
}

TEST_F(MotionDialog, TheCamerasAreaIsShownAndKeptAsItWas) {
  TCameraStatusRec camera = CameraWithDetector(10, 30, 255);
  camera.AreaEnabled = true;
  camera.Area = TRect{32, 24, 160, 120};
  // The reference size deliberately differs from both the picture received and the picture shown,
  // so the area must be scaled for display: 32 of 640 is 1/20, and 120 of 480 is 1/4.
  camera.AreaReferenceWidth = 640;
  camera.AreaReferenceHeight = 480;
  Tfm_vts_motionsensitivity* dialog = Open(camera);
  dialog->show();
  dialog->OnPicture(7, Flat(200));
  auto* image = Child<TCropImage>(dialog, "Image1");
  EXPECT_TRUE(image->ToolVisible());
  // The camera's area (a twentieth from the left, a quarter down) over the picture shown.
  const TIntRect inPicture = image->ClipRectInPicture();
  EXPECT_NEAR(inPicture.left * 20.0 / image->Picture().width(), 1.0, 0.05);
  EXPECT_NEAR(inPicture.bottom * 4.0 / image->Picture().height(), 1.0, 0.05);
  // Confirming without touching the frame must return the original numbers and their reference
  // size. Values converted to the shown picture and back could drift by rounding.
  Child<TVTSButton>(dialog, "VTSButton1")->Click();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(updates[0].second.AreaEnabled);
  EXPECT_EQ(updates[0].second.Area.Left, 32);
  EXPECT_EQ(updates[0].second.Area.Bottom, 120);
  EXPECT_EQ(updates[0].second.AreaReferenceWidth, 640);
  Close(dialog);
}

TEST_F(MotionDialog, ClosingDuringASetupFreesItAndTellsTheMainWindow) {
  Tfm_vts_motionsensitivity* dialog = Open(CameraWithDetector(10, 30, 255));
  dialog->show();
  // Accepts the question that the next click raises, so it is registered first.
  testing::WhenModalShown([](QWidget* w) { w->findChild<TVTSButton*>("VTSButton2")->Click(); });
  Child<TVTSButton>(dialog, "VTSButton3")->Click();
  ASSERT_TRUE(dialog->Model().AutoSetupRunning());
  // One picture is processed, so the dialog closes with a run under way and not merely started.
  dialog->OnPicture(7, PatternFrame(0));
  Close(dialog);
  EXPECT_EQ(messages, (std::vector<std::pair<uint32_t, uintptr_t>>{{0x403, 1}}));
  // An unfinished set-up must not reach the camera.
  EXPECT_TRUE(updates.empty());
}

}  // namespace
}  // namespace vistrel
