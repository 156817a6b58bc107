// The small dialogs of the main program: the language selection and the program-wide
// switch, the camera options and their settings record, the keypads, the taskbar
// notice, the relay account window and the about window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <cstring>

#include "apps/desktop/VcamFmAbout.h"
#include "apps/desktop/VcamFmRly.h"
#include "apps/desktop/VtsFmCameraopts.h"
#include "apps/desktop/VtsFmKeyboard.h"
#include "apps/desktop/VtsFmSelectlang.h"
#include "apps/desktop/VtsFmTaskbarinfo.h"
#include "apps/desktop/tests/DesktopTestSupport.h"
#include "core/base/MachineInfo.h"
#include "core/base/QvLang.h"
#include "core/base/Scrambler.h"
#include "core/capture/VideoSourceManager.h"
#include "core/capture/tests/TestVideoSource.h"
#include "core/platform/MessageLoop.h"
#include "core/server/VcamInit.h"
#include "core/server/tests/FakeRelay.h"
#include "core/server/tests/TestCoreEnv.h"
#include "ui/Banner.h"
#include "ui/LoginDialog.h"
#include "ui/VtsControls.h"
#include "ui/WebLink.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

using testing::Child;

// Sends both events straight to w, so they are handled before the call returns. Return carries the
// text "\r" as a typed key would; other keys and both releases carry none. The release goes to the
// same pointer as the press, so w must survive its own press handler: a window that frees itself
// on Esc may do so only through a posted event.
void SendKey(QWidget* w, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Return ? "\r" : QString());
  QApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

// ASSERT_NE leaves only this helper: a missing button is recorded as a failure under its name and
// the calling test goes on without the click.
void ClickButton(QWidget* window, const char* name) {
  auto* b = window->findChild<TVTSButton*>(name);
  ASSERT_NE(b, nullptr) << name;
  b->Click();
}

// toStdString gives UTF-8, which is what the Czech literals in the expectations are compared as.
std::string Text(QWidget* window, const char* label) { return Child<QLabel>(window, label)->text().toStdString(); }

// Leaves the process in Czech whatever a test switched to.
struct CzechAfter {
  // The language is shared by the whole process. A destructor resets it even when an ASSERT ends
  // the test early, and since the tests declare this first, it runs after their windows are gone.
  ~CzechAfter() { LangManager().SetLanguage(qvlCzech); }
};

// Records the links instead of opening them.
struct LinkRecorder {
  // The opener captures this, so the recorder has to stay where it is and outlive each click that
  // may open a link. Returning true reports the link as opened, which the callers pass on as their
  // own result.
  LinkRecorder() {
    SetWebLinkOpener([this](const QUrl& url) {
      opened.push_back(url.toString().toStdString());
      return true;
    });
  }
  // Takes the lambda out before the vector it fills is destroyed.
  ~LinkRecorder() { SetWebLinkOpener(nullptr); }
  std::vector<std::string> opened;
};

// ---- Language selection ----

TEST(SelectLanguage, ListsEveryLanguageWithItsFlagAndAnswersTheChoice) {
  enum How { kApply, kEnter, kDoubleClick, kCancel, kEsc };
  // given is the id passed in and result the id afterwards. With {1, 0, kEsc, false, 1} row 0 is
  // chosen, yet Esc must leave the id at 1; with {7, -1, kApply, true, 0} the preselected row 0 is
  // confirmed as it stands.
  struct Case {
    int32_t given;
    int moveTo;  // the row chosen, -1: left as it is
    How how;
    bool confirmed;
    int32_t result;
  } cases[] = {
      {0, 1, kApply, true, 1},   {1, -1, kEnter, true, 1}, {1, 0, kDoubleClick, true, 0},
      {0, 1, kCancel, false, 0}, {1, 0, kEsc, false, 1},   {7, -1, kApply, true, 0},  // an unknown id selects the first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    int selectedAtStart = -1;
    std::vector<std::string> names;
    // Registered before SelectLanguage, because that call does not return until its dialog closes;
    // the lambda works the dialog from inside. If it never ran, selectedAtStart would still be -1
    // and names empty, and the checks below would fail.
    testing::WhenModalShown([&](QWidget* dialog) {
      auto* list = Child<QListWidget>(dialog, "ListBox1");
      selectedAtStart = list->currentRow();
      for (int i = 0; i < list->count(); ++i) names.push_back(list->item(i)->text().toStdString());
      if (c.moveTo >= 0) list->setCurrentRow(c.moveTo);
      switch (c.how) {
        case kApply:
          ClickButton(dialog, "VTSButton1");
          break;
        case kEnter:
          SendKey(list, Qt::Key_Return);
          break;
        case kDoubleClick:
          // The signal is emitted directly, with the row set above as the current item, so no
          // mouse clicks have to hit the right place in the list.
          emit list->itemDoubleClicked(list->currentItem());
          break;
        case kCancel:
          ClickButton(dialog, "VTSButton2");
          break;
        case kEsc:
          SendKey(list, Qt::Key_Escape);
          break;
      }
    });
    int32_t id = c.given;
    EXPECT_EQ(SelectLanguage(id), c.confirmed);
    EXPECT_EQ(id, c.result);
    // Id 1 sits in row 1; id 0 and the unknown id 7 both start on row 0.
    EXPECT_EQ(selectedAtStart, c.given == 1 ? 1 : 0);
    EXPECT_EQ(names, (std::vector<std::string>{"Česky", "English"}));
  }
}

TEST(SelectLanguage, FlagsAreTheirCountries) {
  // At 32 by 20 the Czech bands meet at y = 10, so y = 4 and y = 15 lie well inside the white and
  // the red one, and x = 28 is far to the right of the wedge. For the English flag (16, 10) is the
  // centre; the diagonal from the corner passes x = 8 at y = 5, which leaves y = 1 in the blue.
  const QImage cz = LanguageFlag(qvlCzech, 32, 20).toImage();
  const QImage en = LanguageFlag(qvlEnglish, 32, 20).toImage();
  EXPECT_EQ(cz.pixelColor(28, 4), QColor(255, 255, 255));  // white band
  EXPECT_EQ(cz.pixelColor(28, 15), QColor(215, 20, 26));   // red band
  EXPECT_EQ(cz.pixelColor(4, 10), QColor(17, 69, 126));    // blue wedge
  EXPECT_EQ(en.pixelColor(16, 10), QColor(200, 16, 46));   // red cross
  EXPECT_EQ(en.pixelColor(8, 1), QColor(1, 33, 105));      // blue field
}

TEST(SwitchProgramLanguage, EveryOpenWindowFollowsAndTheConfigurationKeepsIt) {
  CzechAfter czech;
  testing::DesktopHome home;
  home.WriteCommon("RK_VTS_RLYFAC=acme\nRK_VTS_RLYFU=pc7\n");
  // The windows are all made before the first switch, so they can show the new language only by
  // being retranslated while open. The relay window goes on the heap because it frees itself when
  // closed; the other two stay on the stack.
  Tfm_vts_login login;
  Tfm_vts_cameraopts options;
  TCameraStatusRec status;
  status.Valid = true;
  status.Name = "Vchod";
  options.Load(status);
  TRlyAccountEnv env;
  env.config = &home.Config();
  env.relayHost = "relay.example.test";
  auto* relay = new Tfm_vcam_rly(env);
  QPointer<Tfm_vcam_rly> relayAlive(relay);
  // The first two rows change the language there and back. The third starts in Czech, so its texts
  // stay as they are; what it adds is that the file gets "0" and not the unknown "5".
  struct Case {
    int32_t id;
    const char* stored;
    const char* password;
    const char* optionsTitle;
    const char* relayFirstLine;
  } cases[] = {
      {1, "1", "Password:", "Setup of Vchod", "What you set in Vistrel: "},
      {0, "0", "Heslo:", "Nastavení kamery Vchod", "Co máte nastaveno v Vistrelu: "},
      {5, "0", "Heslo:", "Nastavení kamery Vchod", "Co máte nastaveno v Vistrelu: "},  // unknown: Czech
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SwitchProgramLanguage(c.id, home.Config());
    EXPECT_EQ(home.Stored("RK_VTS_LG"), c.stored);
    EXPECT_EQ(Text(&login, "Label2"), c.password);
    EXPECT_EQ(options.windowTitle().toStdString(), c.optionsTitle);
    // Only the first line is compared, up to the first line break: it is enough to tell the
    // language, and the full text has a test of its own.
    const std::string memo = Child<QPlainTextEdit>(relay, "Memo1")->toPlainText().toStdString();
    EXPECT_EQ(memo.substr(0, memo.find('\n')), c.relayFirstLine);
  }
  // Closing leaves the deletion to a posted event. No event loop runs here, so the posted events
  // are delivered by hand before the QPointer is checked.
  relay->close();
  QApplication::sendPostedEvents();
  EXPECT_TRUE(relayAlive.isNull());
}

// ---- Camera options ----

// A source that keeps the bytes of every settings record it is given.
class RecordingSource : public testing::TTestVideoSource {
 public:
  using TTestVideoSource::TTestVideoSource;
  // Keeps the bytes first and then lets the base class apply the record, so a test can check both
  // the raw record and what the camera made of it.
  void SetCameraOptions(int32_t uix, const TCameraSettingsRec& record) override {
    applied.push_back(record.ToBytes());
    TTestVideoSource::SetCameraOptions(uix, record);
  }
  // One entry for each call, in order; a cancelled dialog must add none.
  std::vector<std::array<uint8_t, TCameraSettingsRec::kSize>> applied;
};

// The record as the camera options lay it out, byte by byte.
std::array<uint8_t, TCameraSettingsRec::kSize> HandLaidSettings(const std::string& cp1250Name, bool onMotion,
                                                                bool delay, uint8_t zoneMask, int32_t interval,
                                                                bool preview, bool previewShown) {
  // Starts with all bytes zero, so each byte not set below is expected to be zero in the dialog's
  // record as well.
  std::array<uint8_t, TCameraSettingsRec::kSize> b{};
  b[12] = 1;  // apply the camera part
  b[4] = onMotion;
  b[13] = delay;
  b[14] = zoneMask;
  // One length byte at 15, then the characters from 16 on without a terminator: "Garáž" in code
  // page 1250 is 5 bytes and fills 16 to 20. The length has a single byte, so the name may hold at
  // most 255 bytes.
  b[15] = static_cast<uint8_t>(cp1250Name.size());
  std::memcpy(&b[16], cp1250Name.data(), cp1250Name.size());
  // Lowest byte first, whatever the machine's own order: 700 is 0x02BC, so byte 272 holds 0xBC,
  // byte 273 holds 0x02 and the other two are 0.
  b[272] = static_cast<uint8_t>(interval);
  b[273] = static_cast<uint8_t>(interval >> 8);
  b[274] = static_cast<uint8_t>(interval >> 16);
  b[275] = static_cast<uint8_t>(interval >> 24);
  b[276] = preview;
  b[320] = previewShown;
  return b;
}

TEST(CameraOptions, TheRecordHoldsWhatTheDialogShows) {
  // The mask has one bit for each zone, lowest first: 6 is 2 + 4, zones 2 and 3. The dialog can
  // select a single zone, so maskAfter is 1 << (zoneShown - 1), or 0 when no zone is shown; 8
  // gives zone 4 and 8 again.
  struct Case {
    uint8_t mask;
    bool supportsPreview;
    int zoneShown;  // 0: none
    uint8_t maskAfter;
  } cases[] = {
      {6, true, 2, 2},   // zones 2 and 3: the first is selected and stays alone
      {6, false, 2, 2},  // no live preview: the switch hidden, byte 320 = 0
      {0, true, 0, 0},   // no zone: none selected
      {8, true, 4, 8},  {1, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mask));
    TCameraStatusRec status;
    status.Valid = true;
    status.Name = "Garáž";
    status.RecordOnMotion = true;
    status.EntryExitDelay = false;
    status.ZoneMask = c.mask;
    status.PollInterval = 700;
    status.Preview = c.supportsPreview;
    status.SupportsPreview = c.supportsPreview;
    Tfm_vts_cameraopts dialog;
    dialog.Load(status);
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Nastavení kamery Garáž");
    // isHidden tells what was asked of the switch itself. The dialog is never shown in this test,
    // so isVisible would be false in both cases.
    EXPECT_EQ(!Child<QCheckBox>(&dialog, "CheckBox3")->isHidden(), c.supportsPreview);
    for (int zone = 1; zone <= 4; ++zone) {
      const std::string name = "RadioButton" + std::to_string(zone);
      EXPECT_EQ(Child<QRadioButton>(&dialog, name)->isChecked(), zone == c.zoneShown) << zone;
    }
    // Nothing is edited between Load and Settings, so the record must give back the loaded status,
    // apart from the zones narrowed to one. The name is written in code page 1250, where á is E1
    // and ž is 9E.
    EXPECT_EQ(dialog.Settings().ToBytes(),
              HandLaidSettings("Gar\xE1\x9E", true, false, c.maskAfter, 700, c.supportsPreview, c.supportsPreview));
  }
}

TEST(CameraOptions, ZoneOfMaskTakesTheFirstOfTheFourZones) {
  // The answer is the place of the lowest set bit among the low four, counted from 1: 12 is 4 + 8
  // and gives 3. 0xF0 has only bits above these four and gives 0 like an empty mask; in 0x1F the
  // extra fifth bit changes nothing.
  const std::pair<uint8_t, int> cases[] = {{0, 0}, {1, 1}, {2, 2}, {6, 2}, {12, 3}, {8, 4}, {0xF0, 0}, {0x1F, 1}};
  for (auto [mask, zone] : cases) EXPECT_EQ(ZoneOfMask(mask), zone) << static_cast<int>(mask);
}

TEST(CameraOptions, EditedOnTheCameraThroughTheManager) {
  ManualClock clock;
  TVideoSourceManager manager;
  auto source = std::make_shared<RecordingSource>(&manager, clock, 1);
  // The values the dialog has to pick up: zones 6 must come back as the single zone 2, and a
  // camera without preview must leave bytes 276 and 320 at 0.
  testing::TTestCamera* camera = source->Camera(0);
  camera->SetUix(4711);
  camera->SetName("Vchod");
  camera->SetZones(6);
  camera->previewSupported = false;
  manager.AddSource(source);

  // A uix that names no camera shows nothing.
  EXPECT_FALSE(EditCameraOptions(manager, 999));

  enum How { kConfirm, kCancel, kEsc };
  // Confirm comes last on purpose. Each round expects to find the name "Vchod" again, which shows
  // that the cancelled rounds before it changed nothing on the camera.
  for (How how : {kCancel, kEsc, kConfirm}) {
    SCOPED_TRACE(static_cast<int>(how));
    bool secondRefused = false;
    bool enterMovedOn = false;
    testing::WhenModalShown([&](QWidget* dialog) {
      // Called from inside the first dialog, while that one is still open: a second dialog is
      // refused with false, even for the same camera.
      secondRefused = !EditCameraOptions(manager, 4711);
      auto* edit = Child<QLineEdit>(dialog, "Edit1");
      EXPECT_EQ(edit->text().toStdString(), "Vchod");
      EXPECT_EQ(Child<QSpinBox>(dialog, "SpinEdit1")->minimum(), 100);
      EXPECT_EQ(Child<QSpinBox>(dialog, "SpinEdit1")->maximum(), 1000);
      // QApplication::focusWidget() knows only the focus of the active window. Without this line
      // it could be null, and the check that Enter moved the focus away would pass for the wrong
      // reason.
      QApplication::setActiveWindow(dialog);
      edit->setFocus();
      edit->setText("Vchod sever");
      SendKey(edit, Qt::Key_Return);  // moves on, confirms nothing
      enterMovedOn = dialog->isVisible() && QApplication::focusWidget() != edit;
      Child<QSpinBox>(dialog, "SpinEdit1")->setValue(250);
      switch (how) {
        case kConfirm:
          ClickButton(dialog, "VTSButton1");
          break;
        case kCancel:
          ClickButton(dialog, "VTSButton2");
          break;
        case kEsc:
          SendKey(dialog, Qt::Key_Escape);
          break;
      }
    });
    EXPECT_EQ(EditCameraOptions(manager, 4711), how == kConfirm);
    EXPECT_TRUE(secondRefused);
    EXPECT_TRUE(enterMovedOn);
    // The closed dialog must no longer count as the current one, or the next round would be
    // refused.
    EXPECT_EQ(Tfm_vts_cameraopts::Current(), nullptr);
  }
  // Three rounds, one record: only the confirmed one reached the source. ASSERT, because the first
  // element is read below.
  ASSERT_EQ(source->applied.size(), 1u);
  // The interval 250 fits into byte 272 and leaves 273 to 275 at 0. The motion flag is taken from
  // the camera, since the dialog was not asked to change it.
  auto expected = HandLaidSettings("Vchod sever", camera->GetRecordOnMotion(), false, 2, 250, false, false);
  expected[0] = 1;  // the manager marks the record as taken by a camera
  EXPECT_EQ(source->applied[0], expected);
  EXPECT_EQ(camera->GetName(), "Vchod sever");
  EXPECT_EQ(camera->GetZones(), 2);
}

// ---- Keypads ----

TEST(Keypads, ShownOneAtATimeAndClosedByTheirButtonsEscAndLostFocus) {
  // Declared before the keypads are made, because it owns them. It is shown so that it can take
  // the focus from a keypad later.
  QWidget owner;
  owner.show();
  TVtsKeypadWindow* one = ShowKeypad(1, &owner);
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(one->isVisible());
  EXPECT_TRUE(one->windowFlags() & Qt::WindowStaysOnTopHint);
  // ASSERT, since the captions below index up to 4: four zone buttons and the one for all zones.
  ASSERT_EQ(one->Buttons().size(), 5u);
  EXPECT_EQ(one->Buttons()[0]->Caption(), "Aktivovat zónu 1");
  EXPECT_EQ(one->Buttons()[3]->Caption(), "Aktivovat zónu 4");
  EXPECT_EQ(one->Buttons()[4]->Caption(), "Aktivovat všechny zóny");
  TVtsKeypadWindow* two = ShowKeypad(2, &owner);
  ASSERT_NE(two, nullptr);
  EXPECT_FALSE(one->isVisible());
  EXPECT_TRUE(two->isVisible());
  EXPECT_EQ(two->Buttons().size(), 2u);
  // The same windows again: they belong to the owner.
  EXPECT_EQ(ShowKeypad(1, &owner), one);
  EXPECT_FALSE(two->isVisible());
  // Neither 0 nor a missing owner gives a window. Even so the keypad that was open is gone after
  // these two calls, as the check on keypad 1 shows.
  EXPECT_EQ(ShowKeypad(0, &owner), nullptr);
  EXPECT_EQ(ShowKeypad(1, nullptr), nullptr);
  EXPECT_FALSE(one->isVisible());

  // A keypad button, the close button and Esc each close it.
  ShowKeypad(1, &owner);
  // one and two stay valid throughout: closing a keypad only hides it, and ShowKeypad brings the
  // same window back, so its result can be dropped here.
  one->Buttons()[2]->Click();
  EXPECT_FALSE(one->isVisible());
  ShowKeypad(1, &owner);
  ClickButton(one, "CloseButton");
  EXPECT_FALSE(one->isVisible());
  ShowKeypad(2, &owner);
  SendKey(two, Qt::Key_Escape);
  EXPECT_FALSE(two->isVisible());

  // Losing the focus hides keypad 2.
  ShowKeypad(2, &owner);
  // Keypad 2 must be active first to have a focus to lose; handing activation to the owner is the
  // loss.
  QApplication::setActiveWindow(two);
  QApplication::setActiveWindow(&owner);
  EXPECT_FALSE(two->isVisible());
}

// Builds an event as Qt would send it: button is the one that changed, buttons those still held
// afterwards. That makes left/left for a press, none/left for a move and left/none for a release.
// The local point is worked out from the global one at each call, so it stays right after the
// window has moved.
void Mouse(QWidget* w, QEvent::Type type, QPoint global) {
  const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent e(type, QPointF(w->mapFromGlobal(global)), QPointF(global), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

TEST(Keypads, DraggedByTheTitlePanelAndKeypadOneStaysWhileDragged) {
  QWidget owner;
  owner.show();
  TVtsKeypadWindow* one = ShowKeypad(1, &owner);
  one->move(100, 100);
  auto* title = Child<TBannerPanel>(one, "Panel1");
  // The grab point is (20, 8) inside the window, at (120, 108) on the screen. The move takes the
  // pointer to (155, 125); less the same (20, 8) this puts the corner at (135, 117).
  const QPoint start = one->frameGeometry().topLeft() + QPoint(20, 8);
  Mouse(title, QEvent::MouseButtonPress, start);
  EXPECT_TRUE(one->Dragging());
  Mouse(title, QEvent::MouseMove, start + QPoint(35, 17));
  EXPECT_EQ(one->frameGeometry().topLeft(), QPoint(135, 117));  // the grab point stays under the pointer
  // Losing the focus while dragged keeps keypad 1.
  QApplication::setActiveWindow(one);
  QApplication::setActiveWindow(&owner);
  EXPECT_TRUE(one->isVisible());
  Mouse(title, QEvent::MouseButtonRelease, start + QPoint(35, 17));
  EXPECT_FALSE(one->Dragging());
  // The same change of focus as during the drag. Now that the button is up, it hides the keypad.
  QApplication::setActiveWindow(one);
  QApplication::setActiveWindow(&owner);
  EXPECT_FALSE(one->isVisible());
}

// ---- Taskbar notice ----

TEST(TaskbarNotice, SlidesUpToTheWorkAreasBottomAndStops) {
  Tfm_vts_taskbarinfo notice;
  notice.ShowNotice("Kamera Vchod: detekce pohybu");
  EXPECT_EQ(notice.Text().toStdString(), "Kamera Vchod: detekce pohybu");
  EXPECT_EQ(Text(&notice, "Label2"), "Vistrel");
  EXPECT_TRUE(notice.Sliding());
  const QRect area = notice.screen()->availableGeometry();
  // The notice starts just below the work area and ends with its lower edge on the area's. Top
  // plus height is used because QRect::bottom() is one pixel less. With an area from 0 to 1040 and
  // a notice 100 high it slides from 1040 to 940.
  EXPECT_EQ(notice.y(), area.top() + area.height());
  EXPECT_EQ(notice.FinalTop(), area.top() + area.height() - notice.height());
  // 10 pixels a tick while more than 10 below; then exactly at the end.
  const int distance = notice.y() - notice.FinalTop();
  int ticks = 0;
  // Tick is called by hand, so the slide needs no waiting. The limit of 1000 ends the loop if the
  // notice should never arrive.
  while (notice.Sliding() && ticks < 1000) {
    const int before = notice.y();
    notice.Tick();
    ++ticks;
    if (notice.Sliding()) {
      EXPECT_EQ(notice.y(), before - 10);
    }
  }
  EXPECT_EQ(notice.y(), notice.FinalTop());
  // The distance over 10, rounded up. For 95 pixels nine ticks leave 5 and the tenth covers them;
  // for 100 nine ticks leave 10, which is not more than 10, so the tenth lands exactly.
  EXPECT_EQ(ticks, (distance + 9) / 10);
  // Hiding or the close button stops the slide.
  notice.ShowNotice("again");
  EXPECT_TRUE(notice.Sliding());
  notice.hide();
  EXPECT_FALSE(notice.Sliding());
  notice.ShowNotice("once more");
  ClickButton(&notice, "CloseButton");
  EXPECT_FALSE(notice.isVisible());
  EXPECT_FALSE(notice.Sliding());
}

// ---- Relay account ----

struct RelayRig {
  // The functions below capture this, so the rig must not be copied and has to outlive the window.
  // The tests declare it before the window for that reason.
  RelayRig() {
    // Two accounts are stored: the free one in the RLYF keys and the one in use, old.example on
    // port 9000, switched off. A test can tell by these values which of the two was shown or
    // written.
    home.WriteCommon("RK_VTS_RLYFAC=acme\nRK_VTS_RLYFU=pc7\nRK_VTS_RLYFP=" + testing::HandScrambledHex("s3cret") +
                     "\nRK_VTS_RLYFCP=" + testing::HandScrambledHex("rwc12345") +
                     "\nRK_VTS_RLYH=old.example\nRK_VTS_RLYPO=9000\nRK_VTS_RLYE=0\n");
    env.config = &home.Config();
    env.relayHost = "relay.example.test";
    env.connected = [this] { return connected; };
    // Each call notes what RLYE held at that moment, so the list shows the order of the calls and
    // also on which side of them the configuration was written.
    env.doneClient = [this] { calls.push_back("done RLYE=" + home.Stored("RK_VTS_RLYE")); };
    env.initializeClient = [this] { calls.push_back("init RLYE=" + home.Stored("RK_VTS_RLYE")); };
    // Stands in for the question's window: keeps the text and answers at once, so no modal window
    // opens.
    env.ask = [this](const std::string& text) {
      asked = text;
      return answer;
    };
  }
  testing::DesktopHome home;
  TRlyAccountEnv env;
  bool connected = false;
  bool answer = true;
  std::string asked;
  std::vector<std::string> calls;
};

TEST(RelayAccount, TheSettingsOfBothSidesWithThePasswordsMasked) {
  CzechAfter czech;
  RelayRig rig;
  // The window describes the free account and not the one in use: the host is the one given in the
  // environment and the port 5430, not old.example and 9000. The passwords show one asterisk for
  // each character, six for "s3cret" and eight for "rwc12345".
  struct Case {
    TQvLangType language;
    const char* text;
  } cases[] = {
      {qvlEnglish,
       "What you set in Vistrel: \n\nRLY server: relay.example.test\nLogin: acme\nPort: 5430\nAccount: pc7\n"
       "Password: ******\n\nWhat do you set in RWC console: \n\nRLY server: relay.example.test\nLogin: acme\n"
       "Port: 5430\nAccount: RWC\nPassword: ********\nRemote PC account: pc7"},
      {qvlCzech,
       "Co máte nastaveno v Vistrelu: \n\nRLY server: relay.example.test\nLogin: acme\nPort: 5430\nÚčet: pc7\n"
       "Heslo: ******\n\nCo máte mít nastaveno v RWC konzole: \n\nRLY server: relay.example.test\nLogin: acme\n"
       "Port: 5430\nÚčet: RWC\nHeslo: ********\nÚčet vzdáleného PC: pc7"},
  };
  for (const Case& c : cases) {
    LangManager().SetLanguage(c.language);
    Tfm_vcam_rly window(rig.env);
    EXPECT_EQ(Child<QPlainTextEdit>(&window, "Memo1")->toPlainText().toStdString(), c.text);
    EXPECT_TRUE(Child<QPlainTextEdit>(&window, "Memo1")->isReadOnly());
    EXPECT_FALSE(Child<QPlainTextEdit>(&window, "Memo2")->toPlainText().isEmpty());
  }
  // These four letters take six bytes in UTF-8, since ž and ť need two each; masking bytes would
  // give six asterisks.
  EXPECT_EQ(MaskedText("žluť"), "****");  // characters, not bytes
  EXPECT_EQ(MaskedText(""), "");
}

TEST(RelayAccount, TheStateLineFollowsTheClient) {
  RelayRig rig;
  Tfm_vcam_rly window(rig.env);
  auto* label = Child<QLabel>(&window, "Label1");
  struct Case {
    bool connected;
    const char* text;
    QColor colour;
  } cases[] = {{false, "RLY odpojeno", QColor(255, 0, 0)},
               {true, "RLY připojeno", QColor(0, 128, 0)},
               {false, "RLY odpojeno", QColor(255, 0, 0)}};
  for (const Case& c : cases) {
    rig.connected = c.connected;
    // Called directly instead of waiting for the timer. The third row goes back to the first
    // state, so text and colour must also change back.
    window.ShowState();
    EXPECT_EQ(label->text().toStdString(), c.text);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), c.colour);
    EXPECT_EQ(window.ShowsConnected(), c.connected);
  }
  // The interval is in milliseconds. The timer already runs though the window has not been shown.
  EXPECT_EQ(window.findChild<QTimer*>("Timer1")->interval(), 200);
  EXPECT_TRUE(window.findChild<QTimer*>("Timer1")->isActive());
}

TEST(RelayAccount, ConnectTakesTheFreeAccountAfterTheQuestionAndDisconnectSwitchesItOff) {
  RelayRig rig;
  Tfm_vcam_rly window(rig.env);
  // Read before anything is clicked, in its scrambled form, to compare with what Connect copies.
  const std::string storedPassword = rig.home.Stored("RK_VTS_RLYFP");
  // No: nothing changes.
  rig.answer = false;
  ClickButton(&window, "VTSButton1");
  EXPECT_EQ(rig.asked, "Připojit k bezplatnému účtu RLY? Současné nastavení v konfiguraci bude přepsáno!");
  EXPECT_TRUE(rig.calls.empty());
  EXPECT_EQ(rig.home.Stored("RK_VTS_RLYH"), "old.example");
  // Yes: the client ends, the account is written, the client starts again.
  rig.answer = true;
  ClickButton(&window, "VTSButton1");
  // The old client ends while RLYE is still 0 and the new one starts when it is already 1, so the
  // account was written between the two calls.
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"done RLYE=0", "init RLYE=1"}));
  EXPECT_EQ(rig.home.Stored("RK_VTS_RLYH"), "relay.example.test");
  EXPECT_EQ(rig.home.Stored("RK_VTS_RLYPO"), "5430");
  EXPECT_EQ(rig.home.Stored("RK_VTS_RLYAC"), "acme");
  EXPECT_EQ(rig.home.Stored("RK_VTS_RLYU"), "pc7");
  EXPECT_EQ(rig.home.Stored("RK_VTS_RLYP"), storedPassword);  // copied in its stored form
  EXPECT_EQ(testing::HandUnscrambleHex(rig.home.Stored("RK_VTS_RLYP")), "s3cret");
  rig.calls.clear();
  ClickButton(&window, "VTSButton2");
  // Here the client ends first, with RLYE still 1, and only then is the setting switched off. No
  // client is started again.
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"done RLYE=1"}));
  EXPECT_EQ(rig.home.Stored("RK_VTS_RLYE"), "0");
}

TEST(RelayAccount, TheDocumentationOpensOnlyAsAWebAddress) {
  RelayRig rig;
  LinkRecorder links;
  Tfm_vcam_rly window(rig.env);
  ClickButton(&window, "VTSButton3");
  // The rig stores no address for the documentation, so the built-in default is opened.
  EXPECT_EQ(links.opened, (std::vector<std::string>{kDefaultRlyDocCz}));
  struct Case {
    const char* setting;
    bool opens;
  } cases[] = {{"https://docs.example.test/rly", true}, {"http://docs.example.test/rly?x=1", true},
               {"file:///etc/passwd", false},           {"/usr/bin/xterm", false},
               {"javascript:alert(1)", false},          {"https://", false}};
  for (const Case& c : cases) {
    links.opened.clear();
    // Written behind the open window's back: the address is read again at each call, so one window
    // serves all rows.
    rig.home.Config().WriteString(RK_VTS_RLYDOC, c.setting);
    EXPECT_EQ(window.OpenDocumentation(), c.opens) << c.setting;
    EXPECT_EQ(links.opened.size(), c.opens ? 1u : 0u) << c.setting;
  }
}

TEST(RelayAccount, OnTheCoreConnectLogsInToTheFreeAccountAndDisconnectEndsIt) {
  // The folder is declared before the variable that points to it, so the environment is put back
  // before the folder is removed.
  testing::TempDir dir;
  testing::ScopedEnv home("VISTREL_HOME", dir.Path());
  ManualClock clock;
  testing::FakeRelay relay;
  relay.AddMember("FREE7", "free7", "freepw");
  // The relay's answer carries both passwords scrambled, while the member above logs in with the
  // clear one. The login succeeds only if the core unscrambles what it was given.
  relay.SetAccountAnswer({"FREE7", "free7", ScrambleToHex("freepw"), ScrambleToHex("freecpw")});
  TVcamInitEnv coreEnv = testing::TestCoreEnv(clock);
  coreEnv.defaultRelayHost = "127.0.0.1";
  coreEnv.defaultRelayPort = relay.Port();
  auto core = std::make_unique<Tdm_vcam_init>(coreEnv);
  core->Start({}, {}, {}, {}, {});
  TVRavUvefig& config = *core->Config();
  // ASSERT, because everything below works with this account.
  ASSERT_EQ(config.ReadString("RK_VTS_RLYFAC"), "FREE7");  // the first start's free account
  TRlyAccountEnv env = RlyAccountEnvOf(*core);
  // Only the question is replaced, as its window would block the test. The other functions act on
  // the real core.
  env.ask = [](const std::string&) { return true; };
  auto* window = new Tfm_vcam_rly(env);
  QPointer<Tfm_vcam_rly> alive(window);
  const std::string memo = Child<QPlainTextEdit>(window, "Memo1")->toPlainText().toStdString();
  EXPECT_NE(memo.find("RLY server: 127.0.0.1\nLogin: FREE7\nPort: " + std::to_string(relay.Port())), std::string::npos)
      << memo;
  EXPECT_EQ(memo.find("freepw"), std::string::npos);
  EXPECT_FALSE(window->ShowsConnected());
  // The state line follows through the window's own timer.
  auto shows = [&](bool connected) {
    // The condition runs Qt's events itself, so the window's timer can fire while PumpUntil waits.
    // True means the label reached the state within 10 seconds.
    return testing::PumpUntil(
               [&] {
                 QApplication::processEvents();
                 return window->ShowsConnected() == connected;
               },
               10000) == WAIT_OBJECT_0;
  };
  // The settings are checked right after the call, without pumping: Connect has written them by
  // the time it returns, while the login itself takes longer.
  window->Connect();
  EXPECT_EQ(config.ReadString("RK_VTS_RLYH"), "127.0.0.1");
  EXPECT_EQ(config.ReadInteger("RK_VTS_RLYPO"), relay.Port());
  EXPECT_EQ(config.ReadString("RK_VTS_RLYAC"), "FREE7");
  EXPECT_EQ(config.ReadString("RK_VTS_RLYU"), "free7");
  EXPECT_EQ(config.ReadScrambled("RK_VTS_RLYP"), "freepw");
  EXPECT_TRUE(config.ReadBool("RK_VTS_RLYE"));
  ASSERT_TRUE(shows(true));
  EXPECT_TRUE(relay.WaitCount(22, 1));  // logged in to the relay
  window->Disconnect();
  // The client is already down when Disconnect returns; the label learns of it later, from the
  // timer, hence the wait below.
  EXPECT_FALSE(core->RlyClientConnected());
  EXPECT_FALSE(config.ReadBool("RK_VTS_RLYE"));
  ASSERT_TRUE(shows(false));
  // The window goes before the core, because the functions in its environment work on the core.
  window->close();
  QApplication::sendPostedEvents();
  EXPECT_TRUE(alive.isNull());
  core.reset();
  // Messages left over from the core are handled while the relay, the clock and the folder still
  // exist. The quit is posted before Run, so Run has an end to reach instead of waiting.
  MessageLoop::Current().PumpMessages();
  MessageLoop::Current().PostQuit(0);
  MessageLoop::Current().Run();
}

// ---- About ----

TEST(About, ShowsTheVersionAndOpensTheMakersPageAndFreesItselfWhenClosed) {
  testing::DesktopHome home;
  LinkRecorder links;
  QPointer<Tfm_vcam_about> about = ShowAbout(nullptr, &home.Config());
  ASSERT_FALSE(about.isNull());
  EXPECT_EQ(Text(about, "Label1"), "Vistrel " + GetProgramVersion());
  EXPECT_FALSE(Text(about, "Label2").empty());
  auto* web = Child<QLabel>(about, "Label3");
  // Only the release is sent, at a point just inside the label; that alone must open the page.
  QMouseEvent click(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(web->mapToGlobal(QPoint(2, 2))), Qt::LeftButton,
                    Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(web, &click);
  EXPECT_EQ(links.opened, (std::vector<std::string>{kDefaultMakerAddress}));
  SendKey(about, Qt::Key_Escape);
  QApplication::sendPostedEvents();
  EXPECT_TRUE(about.isNull());

  // The maker's page is a setting, opened only as a web address.
  links.opened.clear();
  home.Config().WriteString(RK_VTS_WWW, "file:///etc/shadow");
  // The first window has been freed by now, so the same QPointer can watch a new one. The setting
  // is no web address, so nothing reaches the recorder and the call answers false.
  about = ShowAbout(nullptr, &home.Config());
  EXPECT_FALSE(about->OpenMakerPage());
  EXPECT_TRUE(links.opened.empty());
  ClickButton(about, "VTSButton1");
  QApplication::sendPostedEvents();
  EXPECT_TRUE(about.isNull());
}

}  // namespace
}  // namespace vistrel
