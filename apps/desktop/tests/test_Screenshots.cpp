// Pictures of the configuration dialog's fifteen pages and of the motion sensitivity
// dialog with a picture of the test pattern, for people to look at:
// <build>/screenshots/config_page<NN>.png and motion_sensitivity.png (and "@2x" at
// scale 2). Each is checked to be drawn, with nothing of a page cut off.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QStackedWidget>
#include <cstdio>

#include "apps/desktop/VcamFmConfig.h"
#include "apps/desktop/VtsFmMotionSensitivity.h"
#include "apps/desktop/tests/DesktopTestSupport.h"
#include "core/capture/SyntheticCapture.h"
#include "ui/CropImage.h"
#include "ui/WindowFree.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

using testing::Child;

TEST(DesktopScreenshots, EveryPageOfTheConfigurationDialog) {
  testing::DesktopHome home;
  home.WriteCommon("RK_VTS_SMHN=smtp.example.com\nRK_VTS_EMA=guard@example.com\nRK_VTS_SMPP=" +
                   testing::HandScrambledHex("mail-pass") + "\nRK_VTS_STATUSMAILOPTS=1010\n");
  TConfigDialogEnv env;
  env.config = &home.Config();
  env.relayHost = "relay.vistrel.test";
  Tfm_vcam_config dialog(env);
  dialog.Load();
  dialog.show();
  auto* pages = Child<QStackedWidget>(&dialog, "PageControl1");
  for (int page = 0; page < kConfigPageCount; ++page) {
    dialog.ShowPage(page);
    QApplication::processEvents();
    // Nothing of the page is cut off: its layout fits the room it has.
    QWidget* sheet = pages->widget(page);
    EXPECT_LE(sheet->layout()->minimumSize().height(), sheet->height()) << page;
    EXPECT_LE(sheet->layout()->minimumSize().width(), sheet->width()) << page;
    char name[32];
    std::snprintf(name, sizeof name, "config_page%02d", page);
    testing::SaveScreenshot(testing::RenderAtScale(dialog), name);
  }
}

TEST(DesktopScreenshots, MotionSensitivityWithAPicture) {
  TMotionDialogEnv env;
  env.cameraInfo = [](int32_t, TCameraStatusRec& r) {
    r.Valid = true;
    r.HasDetector = true;
    r.DetectorEnabled = true;
    r.Threshold = 10;
    r.Tolerance = 30;
    r.MinBrightness = 255;
    r.AreaEnabled = true;
    r.Area = TRect{40, 30, 280, 200};
    r.AreaReferenceWidth = 320;
    r.AreaReferenceHeight = 240;
  };
  auto* dialog = new Tfm_vts_motionsensitivity(env);
  dialog->setWindowTitle("Nastavení detektoru pohybu kamery Vchod");
  dialog->LoadCamera(3, 0);
  dialog->show();
  for (uint64_t frame = 0; frame < 5; ++frame) {
    TPicture picture;
    RenderSyntheticFrame(1, frame, 320, 240, false, picture);
    dialog->OnPicture(3, picture);
  }
  QApplication::processEvents();
  EXPECT_TRUE(Child<TCropImage>(dialog, "Image1")->ToolVisible());
  EXPECT_LE(dialog->layout()->minimumSize().width(), dialog->width());
  testing::SaveScreenshot(testing::RenderAtScale(*dialog), "motion_sensitivity");
  FreeWindow(dialog);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace vistrel
