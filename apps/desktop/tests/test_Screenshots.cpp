// Pictures of the configuration dialog's fifteen pages, of the motion sensitivity
// dialog with a picture of the test pattern and of the small dialogs in Czech and
// English, for people to look at: <build>/screenshots/config_page<NN>.png,
// motion_sensitivity.png, <dialog>_cz.png and <dialog>_en.png (and "@2x" at scale 2).
// Each is checked to be drawn, with nothing cut off.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QStackedWidget>
#include <cstdio>

#include "apps/desktop/VcamFmAbout.h"
#include "apps/desktop/VcamFmConfig.h"
#include "apps/desktop/VcamFmRly.h"
#include "apps/desktop/VtsFmCameraopts.h"
#include "apps/desktop/VtsFmKeyboard.h"
#include "apps/desktop/VtsFmSelectlang.h"
#include "apps/desktop/VtsFmTaskbarinfo.h"
#include "apps/desktop/tests/DesktopTestSupport.h"
#include "core/base/QvLang.h"
#include "core/capture/SyntheticCapture.h"
#include "ui/CropImage.h"
#include "ui/LoginDialog.h"
#include "ui/ProgramMessage.h"
#include "ui/VtsFmMotionSensitivity.h"
#include "ui/WindowFree.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

using testing::Child;

TEST(DesktopScreenshots, EveryPageOfTheConfigurationDialog) {
  testing::DesktopHome home;
  // Written before the first call of Config, so that the store is made on a file that already has
  // these values. The password goes in scrambled, the other values as plain text.
  home.WriteCommon("RK_VTS_SMHN=smtp.example.com\nRK_VTS_EMA=guard@example.com\nRK_VTS_SMPP=" +
                   testing::HandScrambledHex("mail-pass") + "\nRK_VTS_STATUSMAILOPTS=1010\n");
  TConfigDialogEnv env;
  // The dialog's environment holds a bare pointer to the store, so home is declared first and
  // outlives the dialog.
  env.config = &home.Config();
  env.relayHost = "relay.vistrel.test";
  Tfm_vcam_config dialog(env);
  dialog.Load();
  dialog.show();
  auto* pages = Child<QStackedWidget>(&dialog, "PageControl1");
  for (int page = 0; page < kConfigPageCount; ++page) {
    dialog.ShowPage(page);
    // Qt lays out a newly shown page while handling events; sizes read before this could still be
    // the old ones.
    QApplication::processEvents();
    // Nothing of the page is cut off: its layout fits the room it has.
    QWidget* sheet = pages->widget(page);
    // The layout's minimum is the least room its controls need, so a sheet smaller than that would
    // cut something off. The page number in the message tells which one failed.
    EXPECT_LE(sheet->layout()->minimumSize().height(), sheet->height()) << page;
    EXPECT_LE(sheet->layout()->minimumSize().width(), sheet->width()) << page;
    char name[32];
    // Two digits keep the files in page order: page 3 becomes config_page03.
    std::snprintf(name, sizeof name, "config_page%02d", page);
    testing::SaveScreenshot(testing::RenderAtScale(dialog), name);
  }
}

TEST(DesktopScreenshots, MotionSensitivityWithAPicture) {
  TMotionDialogEnv env;
  // Takes the place of the core: whatever camera is asked for, the dialog gets this same valid
  // status with its detector on.
  env.cameraInfo = [](int32_t, TCameraStatusRec& r) {
    r.Valid = true;
    r.HasDetector = true;
    r.DetectorEnabled = true;
    r.Threshold = 10;
    r.Tolerance = 30;
    r.MinBrightness = 255;
    r.AreaEnabled = true;
    r.Area = TRect{40, 30, 280, 200};
    // The same 320x240 as the frames rendered below, so the area and the picture share one scale.
    r.AreaReferenceWidth = 320;
    r.AreaReferenceHeight = 240;
  };
  // Made with new because FreeWindow ends it below; a local variable would be destroyed a second
  // time.
  auto* dialog = new Tfm_vts_motionsensitivity(env);
  dialog->setWindowTitle("Nastavení detektoru pohybu kamery Vchod");
  dialog->LoadCamera(3, 0);
  dialog->show();
  // Frames 0 to 4 of the pattern are handed over directly, under the id 3 that LoadCamera was
  // given.
  for (uint64_t frame = 0; frame < 5; ++frame) {
    TPicture picture;
    RenderSyntheticFrame(1, frame, 320, 240, false, picture);
    dialog->OnPicture(3, picture);
  }
  QApplication::processEvents();
  // With the area enabled in the status and a picture present, the selection tool has to be
  // showing.
  EXPECT_TRUE(Child<TCropImage>(dialog, "Image1")->ToolVisible());
  EXPECT_LE(dialog->layout()->minimumSize().width(), dialog->width());
  testing::SaveScreenshot(testing::RenderAtScale(*dialog), "motion_sensitivity");
  FreeWindow(dialog);
  // Deferred deletions are normally carried out by a running event loop, which this test does not
  // have, so they are asked for by type.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Laid out, nothing cut off, then saved.
void SaveWindow(QWidget& window, const std::string& name) {
  // Shown first, since the layout gets its real size only once the window is up and its events are
  // handled.
  window.show();
  QApplication::processEvents();
  // A window without a layout has no minimum to compare with and is only saved.
  if (window.layout()) {
    EXPECT_LE(window.layout()->minimumSize().width(), window.width()) << name;
    EXPECT_LE(window.layout()->minimumSize().height(), window.height()) << name;
  }
  testing::SaveScreenshot(testing::RenderAtScale(window), name);
  // Only hidden, not freed: the window still belongs to the caller, which destroys or frees it.
  window.hide();
}

TEST(DesktopScreenshots, SmallDialogsInBothLanguages) {
  testing::DesktopHome home;
  // The home stays the same for both languages, so the account window shows the same stored values
  // in each pass.
  home.WriteCommon("RK_VTS_RLYFAC=acme\nRK_VTS_RLYFU=pc7\nRK_VTS_RLYFP=" + testing::HandScrambledHex("s3cret") +
                   "\nRK_VTS_RLYFCP=" + testing::HandScrambledHex("rwc12345") + "\n");
  for (TQvLangType language : {qvlCzech, qvlEnglish}) {
    // Set before any window of the pass is built, and every window is built anew in its own block,
    // so none carries over texts from the other language.
    LangManager().SetLanguage(language);
    // Goes into the file name: the first dialog is saved as selectlang_cz in one pass and as
    // selectlang_en in the other.
    const std::string suffix = language == qvlEnglish ? "_en" : "_cz";
    {
      Tfm_vts_selectlang dialog(language);
      SaveWindow(dialog, "selectlang" + suffix);
    }
    {
      Tfm_vts_cameraopts dialog;
      TCameraStatusRec status;
      status.Valid = true;
      status.Name = "Vchod";
      status.RecordOnMotion = true;
      // Of the zone bits 1, 2, 4 and 8 this is the second zone alone.
      status.ZoneMask = 2;
      status.PollInterval = 300;
      status.SupportsPreview = true;
      dialog.Load(status);
      SaveWindow(dialog, "cameraopts" + suffix);
    }
    {
      // Declared ahead of the keypads so that it lives through both pictures.
      QWidget owner;
      SaveWindow(*ShowKeypad(1, &owner), "keypad1" + suffix);
      SaveWindow(*ShowKeypad(2, &owner), "keypad2" + suffix);
    }
    {
      Tfm_vts_taskbarinfo notice;
      // The notice shows the text it is given, so the test picks the wording for the language
      // itself.
      notice.ShowNotice(language == qvlEnglish ? "Camera Vchod: motion detected" : "Kamera Vchod: detekce pohybu");
      SaveWindow(notice, "taskbarinfo" + suffix);
    }
    {
      TRlyAccountEnv env;
      env.config = &home.Config();
      env.relayHost = "relay.vistrel.test";
      // Answers yes without any relay, so the window is pictured as it looks when connected.
      env.connected = [] { return true; };
      auto* window = new Tfm_vcam_rly(env);
      SaveWindow(*window, "rly" + suffix);
      // The store in env belongs to home, so freeing the window leaves it intact for the next
      // pass.
      FreeWindow(window);
    }
    {
      Tfm_vcam_about* about = ShowAbout();
      SaveWindow(*about, "about" + suffix);
      FreeWindow(about);
    }
    {
      Tfm_vts_login login;
      login.setWindowTitle("Login");
      login.SetLogin("admin");
      login.SetPassword("secret");
      SaveWindow(login, "login" + suffix);
    }
    {
      Tfm_cam_info message;
      message.SetText(
          QString::fromUtf8(language == qvlEnglish ? "Camera Vchod does not answer." : "Kamera Vchod neodpovídá."));
      SaveWindow(message, "message" + suffix);
    }
  }
  // The loop ends on English and the language is shared by the whole process; without this, tests
  // that run later would see English texts.
  LangManager().SetLanguage(qvlCzech);
  QApplication::sendPostedEvents();
}

}  // namespace
}  // namespace vistrel
