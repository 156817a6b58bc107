// The camera server's windows offscreen on the test pattern devices: the main window
// serving and hiding itself, updating itself from a loopback web server, its error
// file and reports, the options with the device choice, the event list, the login and
// the language choice. Each leaves its picture in <build>/screenshots.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "apps/captureserver/TvkDialogs.h"
#include "apps/captureserver/TvkFmMain.h"
#include "apps/captureserver/TvkMainLogic.h"
#include "core/base/IniFile.h"
#include "core/base/MachineInfo.h"
#include "core/base/QvLang.h"
#include "core/capture/SyntheticCapture.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"
#include "testsupport/HttpRecorder.h"
#include "testsupport/TestSupport.h"
#include "testsupport/UpdateSigning.h"
#include "ui/ProgramMessage.h"
#include "ui/ProgressDialog.h"
#include "ui/QtMessageBridge.h"
#include "ui/VtsControls.h"
#include "ui/YesNoDialog.h"
#include "ui/tests/UiTestSupport.h"

// The installed version that the update tests compare packages with.
VISTREL_VERSION_NOTE(1, 0, 2, 8)

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WhenModalShown;

// The widget's picture at the run's scale, saved as "captureserver_<name>.png".
void Shot(QWidget& w, const std::string& name) {
  const QImage image = testing::RenderAtScale(w);
  const qreal dpr = image.devicePixelRatio();
  const std::string path = testing::ScreenshotDir() + "/captureserver_" + name +
                           (dpr == 1 ? "" : "@" + std::to_string(qRound(dpr)) + "x") + ".png";
  EXPECT_TRUE(image.save(QString::fromStdString(path))) << path;
}

// Finds a widget by type and object name, so the tests depend on the names the windows give their
// controls. The check is an EXPECT because an ASSERT needs a function returning void; a missing
// child is reported by name and null is returned.
template <typename T>
T* Child(QWidget& w, const char* name) {
  T* c = w.findChild<T*>(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

// Fixture for the window tests. Its options file, configuration folder and clock belong to one
// test, so nothing stored or timed carries over to the next one. Forms made from MainSetup() hold
// pointers into the fixture and are therefore locals of the test bodies, which end before the
// fixture does.
class TvkWindowsTest : public ::testing::Test {
 protected:
  // The expected texts are Czech and the language is kept in a shared manager that some tests
  // switch, so each test sets it again before making a window.
  void SetUp() override { LangManager().SetLanguage(qvlCzech); }
  // The setup for a main window without real hardware: synthetic devices, a clock moved by hand
  // and a server bound to loopback. ActivityClock and HasTray refer to this fixture, so the form
  // must not outlive it.
  Tfm_tvksrv_main::TSetup MainSetup() {
    Tfm_tvksrv_main::TSetup s;
    s.OptionsFile = options_.FileName();
    s.ProgramPath = "/opt/vistrel/tvksrv";
    s.Backends = {SyntheticCaptureBackend()};
    s.ActivityClock = &clock_;
    s.Limits.BindAddress = "127.0.0.1";
    // Asked through the fixture at each call, not copied, so a test can set hasTray_ before or
    // after making its form.
    s.HasTray = [this] { return hasTray_; };
    return s;
  }
  // Whether a tray icon stands for the main window (there is no tray offscreen).
  bool hasTray_ = false;

  // The main window's device manager, and an options window where the first test
  // pattern device was chosen.
  struct TOptionsRig {
    // The members are built in the order of their declaration, not of this list: form, then
    // manager, which needs the form, then options, which takes the manager's address. Reordering
    // the declarations would use a member before it exists. On destruction the options window goes
    // first, while the form it depends on is still there.
    explicit TOptionsRig(TvkWindowsTest& t)
        : form(t.MainSetup()), manager(CreatedManager(form)), options(t.options_, &manager, "/opt/vistrel/tvksrv") {
      // The row has to be current before DeviceChosen() is called, as that call works on the
      // list's choice. Setting the row from code does not stand for the user's click, so the call
      // is made by hand.
      Child<QListWidget>(options, "ListBox1")->setCurrentRow(0);
      options.DeviceChosen();
    }
    // Creates the devices while the rig's initialiser list is still running, hence static and
    // taking the form as an argument. An ASSERT cannot be used in a function that returns a value,
    // so a failure is thrown and gtest reports it as a failure of the test.
    static TVideoDeviceManager& CreatedManager(Tfm_tvksrv_main& form) {
      std::string error;
      if (!form.CreateDeviceManager(error)) throw std::runtime_error(error);
      return *form.DeviceManager();
    }
    Tfm_tvksrv_main form;
    TVideoDeviceManager& manager;
    Tfm_tvksrv_options options;
  };

  // Queued calls of the capture and connection threads reach the windows while the
  // tests wait.
  TQtMessageBridge bridge_;
  // Declared before config_, which takes its path, and so removed after the variable has been
  // restored.
  TempDir dir_;
  // Points the per-user configuration at the temporary folder before options_ is constructed. The
  // autostart entry that the options tests write also lands there and not in the folder of the
  // user running the tests.
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.File("config")};
  TTvkOptions options_;
  // Stands still until a test advances it, which lets the idle tests check the limit to the
  // millisecond without waiting.
  ManualClock clock_;
};

TEST(TvkMainLogic, EventLinesKeepFiftyNewestFirstAndNumberFromTheOldest) {
  TTvkEventLines lines;
  // The whole part counts days and the fraction is the part of the day, so .5 is noon.
  const TDateTime time = 46000.5;  // 09.12.25 12:00:00
  // One event more than the list keeps: adding number 51 pushes out "event 1", which leaves 51
  // down to 2.
  for (int i = 1; i <= 51; ++i) lines.Add("event " + std::to_string(i), time);
  ASSERT_EQ(lines.Lines().size(), 50u);
  EXPECT_EQ(lines.Lines().front(), "09.12.25 12.00.00    event 51");
  EXPECT_EQ(lines.Lines().back(), "09.12.25 12.00.00    event 2");  // the 51st removed the oldest
  const auto numbered = lines.Numbered();
  // The numbers run downwards because the newest line stands first: with 50 lines the front one
  // gets 50 and the oldest gets 1.
  EXPECT_EQ(numbered.front(), "50.   09.12.25 12.00.00    event 51");
  EXPECT_EQ(numbered.back(), "1.   09.12.25 12.00.00    event 2");
}

TEST(TvkMainLogic, PreviewSizesAndTheFailedStartText) {
  // The width is brought to 189 and the height follows the picture's shape: 480 * 189 / 640 =
  // 141.75, rounded to 142.
  EXPECT_EQ(TvkPreviewSize(640, 480), (TTvkSize{189, 142}));
  EXPECT_EQ(TvkPreviewSize(480, 640), (TTvkSize{142, 181}));
  EXPECT_EQ(TvkPreviewSize(300, 300), (TTvkSize{189, 189}));
  // A size without a width has no shape to keep; the result is an empty size and not a division by
  // zero.
  EXPECT_EQ(TvkPreviewSize(0, 480), (TTvkSize{0, 0}));
  // The device's name is put in quotation marks, the reason follows, and the advice comes on a
  // line of its own with the full stop added by the function.
  EXPECT_EQ(TvkStartFailedText("Start selhal, chyba", "Kamera", "Port obsazen", "Zkontrolujte"),
            "Start selhal, chyba \"Kamera\". Port obsazen\r\nZkontrolujte.");
}

TEST_F(TvkWindowsTest, MainWindowServesTheTestPatternAndHidesAfterFiveMinutesAlone) {
  // Hiding is allowed where a tray icon can bring the window back; without this the last check of
  // the test would find the window still shown.
  hasTray_ = true;
  TTvkOptionValues v;
  v.DeviceName = "Vistrel Test Pattern";
  v.IntervalIndex = 3;  // 500 ms
  // A port found free at run time, so the test does not collide with a server already running on
  // the default one.
  v.Port = testing::FreeTcpPort();
  options_.Save(v);
  Tfm_tvksrv_main form(MainSetup());
  std::string error;
  ASSERT_TRUE(form.CreateDeviceManager(error)) << error;
  form.show();
  EXPECT_EQ(Child<QLabel>(form, "LabelState")->text().toStdString(), "Zastaveno");
  // One command both starts and stops: the first call begins serving, the same call further down
  // ends it.
  form.StartStopServing();
  EXPECT_TRUE(form.Serving());
  EXPECT_TRUE(form.Server().Active());
  EXPECT_EQ(Child<QLabel>(form, "LabelState")->text().toStdString(), "Snímání");
  // One picture every 500 ms makes 60000 / 500 = 120 a minute, written with the Czech decimal
  // comma.
  EXPECT_EQ(Child<QLabel>(form, "LabelRate")->text().toStdString(), "120,0 obr./min.");
  // Frames are made on the capture thread, so the test waits for the first one. The wait also runs
  // this thread's events, which is how queued calls reach the window; a plain sleep would leave
  // the list and the preview empty.
  ASSERT_EQ(testing::PumpUntil([&] { return form.Server().FrameAvailable(); }, 30000), 0);
  auto* events = Child<QListWidget>(form, "ListBox1");
  // The event is posted and may arrive after StartStopServing() has returned, so the row is
  // awaited before item(0) is read.
  ASSERT_EQ(testing::PumpUntil([&] { return events->count() >= 1; }, 30000), 0);
  EXPECT_NE(events->item(0)->text().toStdString().find("Zahájeno snímání obrázků pro zařízení Vistrel Test Pattern"),
            std::string::npos);
  ASSERT_EQ(testing::PumpUntil([&] { return !Child<QLabel>(form, "Image1")->pixmap().isNull(); }, 30000), 0);
  Shot(form, "main");
  // Every tool button tells what it does.
  EXPECT_EQ(Child<QToolButton>(form, "ToolButton1")->toolTip().toStdString(), "Spustit/pozastavit snímání obrázků");

  // Stopped: the state says so and the event is listed.
  form.StartStopServing();
  EXPECT_FALSE(form.Serving());
  EXPECT_FALSE(form.Server().Active());
  EXPECT_EQ(Child<QLabel>(form, "LabelState")->text().toStdString(), "Zastaveno");
  // The newest event stands first, so the one about the stop has to appear in row 0, above the one
  // about the start.
  ASSERT_EQ(testing::PumpUntil([&] { return events->item(0)->text().contains("Snímání obrázků ukončeno"); }, 30000), 0);

  // Five minutes without the user: where a tray icon leads back, the check hides the window.
  form.TouchActivity();
  // Exactly at the limit the window still stays; one millisecond more hides it. The pair of checks
  // fixes the comparison as "longer than", not "at least".
  clock_.Advance(kTvkHideAfterMs);
  form.CheckIdleHide();
  EXPECT_TRUE(form.isVisible());
  clock_.Advance(1);
  form.CheckIdleHide();
  EXPECT_FALSE(form.isVisible());
}

// The counterpart of the test above: the same idle time passes, but hasTray_ keeps its default of
// false, so the difference in the result comes from the tray alone.
TEST_F(TvkWindowsTest, WithoutATrayTheWindowStaysShown) {
  Tfm_tvksrv_main form(MainSetup());
  form.AddTrayIcon();  // no tray offscreen: the window is shown instead
  ASSERT_FALSE(form.HasTray());
  EXPECT_TRUE(form.isVisible());
  form.TouchActivity();
  // Already past the limit that hides a window with a tray icon, so a window still shown here is
  // not merely early.
  clock_.Advance(kTvkHideAfterMs + 1);
  form.CheckIdleHide();
  EXPECT_TRUE(form.isVisible());
  // The hide command only minimises: nothing would lead back to a hidden window.
  form.ToggleVisible();
  EXPECT_TRUE(form.isVisible());
  // Qt counts a minimised window as visible, so isVisible() alone could not tell minimising from
  // doing nothing; both checks are needed.
  EXPECT_TRUE(form.isMinimized());
}

// The window exists before the language changes and no events are run in between, so the label and
// the title must be renewed by SetLanguage() itself. Going back to Czech shows that the texts are
// looked up again, not translated once.
TEST_F(TvkWindowsTest, TheStateTextsFollowTheLanguage) {
  Tfm_tvksrv_main form(MainSetup());
  auto* state = Child<QLabel>(form, "LabelState");
  EXPECT_EQ(state->text().toStdString(), "Zastaveno");
  // The choice at the first start comes after the window was made.
  LangManager().SetLanguage(qvlEnglish);
  EXPECT_EQ(state->text().toStdString(), "Stopped");
  EXPECT_EQ(form.windowTitle().toStdString(), "Tarvik Server");
  LangManager().SetLanguage(qvlCzech);
  EXPECT_EQ(state->text().toStdString(), "Zastaveno");
}

TEST_F(TvkWindowsTest, AnUnreadablePasswordRefusesClientsAndTheWindowsSaySo) {
  TTvkOptionValues v;
  v.DeviceName = "Vistrel Test Pattern";
  v.Port = testing::FreeTcpPort();
  options_.Save(v);
  // Written by hand, not scrambled.
  TIniFile(options_.FileName()).WriteString(kTvkSection, "RK_TVKSRV_UPS", "tajne");
  // Loading does not fail on a value it cannot decode; it sets this flag. The rest of the test
  // depends on it, so it is checked before any window is made.
  ASSERT_TRUE(options_.Load().PasswordUnreadable);
  Tfm_tvksrv_main form(MainSetup());
  std::string error;
  ASSERT_TRUE(form.CreateDeviceManager(error)) << error;
  form.StartStopServing();
  // The bad password does not prevent the start: the server runs, and the event list has to
  // explain why clients are refused.
  ASSERT_TRUE(form.Serving());
  const std::string said =
      "Uložené heslo pro klienty nelze přečíst, server odmítá všechny klienty. Zadejte nové "
      "heslo v nastavení. (" +
      options_.FileName() + ")";
  // The start of capture posts an event of its own, so all lines are searched and no position or
  // order of the two is assumed.
  ASSERT_EQ(testing::PumpUntil(
                [&] {
                  for (const auto& line : form.EventLines().Lines()) {
                    if (line.find(said) != std::string::npos) return true;
                  }
                  return false;
                },
                30000),
            0);
  form.StartStopServing();
  // The options say so too, and keep the stored value unless a new password is typed.
  {
    // Each dialog gets its own block, so the second one is built afresh from the file after the
    // first has saved and gone.
    Tfm_tvksrv_options dialog(options_, form.DeviceManager(), "/opt/vistrel/tvksrv");
    dialog.show();
    EXPECT_TRUE(Child<QLabel>(dialog, "LabelPassword")->isVisible());
    EXPECT_EQ(Child<QLabel>(dialog, "LabelPassword")->text().toStdString(),
              "Uložené heslo nelze přečíst: dokud nezadáte nové, server odmítá všechny klienty.");
    Shot(dialog, "options_unreadable_password");
    dialog.SaveOptions();
    // Read straight from the file, not through Load(): the raw value must have survived the save
    // byte for byte. Saving an empty password here would open the server to clients that it had
    // refused until then.
    EXPECT_EQ(TIniFile(options_.FileName()).ReadString(kTvkSection, "RK_TVKSRV_UPS", ""), "tajne");
  }
  {
    Tfm_tvksrv_options dialog(options_, form.DeviceManager(), "/opt/vistrel/tvksrv");
    auto* edit = Child<QLineEdit>(dialog, "Edit1");
    edit->setText("nove");
    // QLineEdit::setText() clears the modified flag that typing would set. It is set by hand so
    // that the text counts as typed by the user; an untouched field keeps the stored value, as the
    // block above shows.
    edit->setModified(true);
    dialog.SaveOptions();
    EXPECT_FALSE(options_.Load().PasswordUnreadable);
    EXPECT_EQ(options_.Load().Password, "nove");
  }
}

// Load() replaces bad values and remembers which ones, and ReportReplacedValues() then names them.
// The two steps are separate, so the options can be read without a window to report to.
TEST_F(TvkWindowsTest, ValuesOutOfRangeAreNamedInTheEventList) {
  TIniFile ini(options_.FileName());
  // Above 65535, the highest TCP port, so Load() falls back to 5431. The value is written directly
  // to the file, past any limits of the options window.
  ini.WriteString(kTvkSection, "RK_TVKSRV_PORT", "99999");
  ini.WriteString(kTvkSection, "RK_TVKSRV_RI", "99999999");
  Tfm_tvksrv_main form(MainSetup());
  const TTvkOptionValues v = options_.Load();
  EXPECT_EQ(v.Port, 5431);
  form.ReportReplacedValues(v);
  // Both reports are posted, so they are counted in before the lines are copied; a copy taken
  // earlier could lack one.
  ASSERT_EQ(testing::PumpUntil([&] { return form.EventLines().Lines().size() >= 2; }, 30000), 0);
  const auto lines = form.EventLines().Lines();
  const std::string file = options_.FileName();
  // Looks for the text anywhere in any line, because each line begins with a time and the order of
  // the two reports does not matter here.
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("Neplatné nastavení v " + file + ": RK_TVKSRV_RI = \"99999999\", místo něj použito 0"));
  EXPECT_TRUE(has("Neplatné nastavení v " + file + ": RK_TVKSRV_PORT = \"99999\", místo něj použito 5431"));
}

TEST_F(TvkWindowsTest, LabelsChangeOnlyOnTheWindowsThread) {
  Tfm_tvksrv_main form(MainSetup());
  auto* address = Child<QLabel>(form, "LabelAddress");
  auto* connection = Child<QLabel>(form, "LabelConnection");
  // A connection thread reports a client: nothing changes under the window's feet...
  std::thread([&] {
    // Both calls come from a thread that may not touch widgets. They must only queue their work
    // for the window's thread.
    form.ShowClient("10.1.2.3");
    form.PostEvent("from a connection thread");
  }).join();
  // join() has returned, so both calls are complete, yet this thread has run no events since.
  // Labels still empty therefore prove that the calls were queued, not that the thread was slow.
  EXPECT_EQ(address->text().toStdString(), "");
  EXPECT_TRUE(form.EventLines().Lines().empty());
  // ...the window's thread takes it when its events run.
  QCoreApplication::processEvents();
  EXPECT_EQ(address->text().toStdString(), "10.1.2.3");
  EXPECT_EQ(connection->text().toStdString(), "Spojeno");
  ASSERT_EQ(form.EventLines().Lines().size(), 1u);
  EXPECT_NE(form.EventLines().Lines().front().find("from a connection thread"), std::string::npos);
}

// The options are fresh, so the stored device name is empty, which is why the expected message has
// nothing between its quotation marks. The start reports the failure by throwing, and the state
// must not be left half started.
TEST_F(TvkWindowsTest, AStartWithoutADeviceFailsWithTheTextsAndStaysStopped) {
  Tfm_tvksrv_main form(MainSetup());
  std::string error;
  ASSERT_TRUE(form.CreateDeviceManager(error)) << error;
  const std::string message = testing::ErrorMessageOf([&] { form.StartStopServing(); });
  EXPECT_EQ(message,
            "Start snímání obrázků se nezdařil, chyba \"\". Video device not exists\r\nZkontrolujte, prosím, "
            "nastavení.");
  EXPECT_FALSE(form.Serving());
  EXPECT_FALSE(form.Server().Active());
}

// Follows the window through a whole round: the defaults of an empty file, a save without a
// choice, a save with everything set, and a second window that reads it all back.
TEST_F(TvkWindowsTest, OptionsWindowListsTheDevicesAndStoresTheChoice) {
  Tfm_tvksrv_main form(MainSetup());
  std::string error;
  ASSERT_TRUE(form.CreateDeviceManager(error)) << error;
  Tfm_tvksrv_options dialog(options_, form.DeviceManager(), "/opt/vistrel/tvksrv");
  auto* devices = Child<QListWidget>(dialog, "ListBox1");
  ASSERT_EQ(devices->count(), 2);
  EXPECT_EQ(devices->item(0)->text().toStdString(), "Vistrel Test Pattern");
  EXPECT_EQ(devices->item(1)->text().toStdString(), "Vistrel Test Pattern (2)");
  // A fresh installation: no device, every frame, port 5431, both boxes off.
  EXPECT_EQ(devices->currentItem(), nullptr);
  EXPECT_EQ(Child<QComboBox>(dialog, "ComboBox1")->currentText().toStdString(), "Průběžně");
  EXPECT_EQ(Child<QSpinBox>(dialog, "SpinEdit1")->value(), 5431);
  EXPECT_FALSE(Child<QCheckBox>(dialog, "CheckBox1")->isChecked());
  EXPECT_FALSE(Child<QCheckBox>(dialog, "CheckBox2")->isChecked());
  // The button works on a device, so it stays disabled until DeviceChosen() has run for a row; the
  // same check after the choice expects it enabled.
  EXPECT_FALSE(Child<QPushButton>(dialog, "SpeedButton1")->isEnabled());
  EXPECT_EQ(Child<QLineEdit>(dialog, "Edit1")->echoMode(), QLineEdit::Password);
  // A row the list made current by itself (as the focus does) is no choice: nothing
  // is stored for it.
  devices->setCurrentRow(0, QItemSelectionModel::NoUpdate);
  // NoUpdate made the row current without selecting it. The save must look at the selection, or
  // merely opening and confirming the window would store the first device.
  dialog.SaveOptions();
  EXPECT_EQ(options_.Load().DeviceName, "");
  // An empty name from Load() could also come from a key stored as empty. This makes sure that the
  // key was not written at all.
  EXPECT_FALSE(TIniFile(options_.FileName()).ValueExists(kTvkSection, "RK_TVKSRV_DN"));

  // The same row as before, but the plain call also selects it, and that makes it a choice.
  devices->setCurrentRow(0);
  dialog.DeviceChosen();
  auto* formats = Child<QComboBox>(dialog, "ComboBox2");
  ASSERT_GT(formats->count(), 0);
  EXPECT_EQ(formats->currentText().toStdString(), "Video 320x240x24b (RGB24)");
  EXPECT_TRUE(Child<QPushButton>(dialog, "SpeedButton1")->isEnabled());
  // Row 4 of the intervals; the loaded index is turned back into time below and has to give 1000
  // ms.
  Child<QComboBox>(dialog, "ComboBox1")->setCurrentIndex(4);
  Child<QSpinBox>(dialog, "SpinEdit1")->setValue(6001);
  Child<QCheckBox>(dialog, "CheckBox1")->setChecked(true);
  Child<QCheckBox>(dialog, "CheckBox2")->setChecked(true);
  Child<QLineEdit>(dialog, "Edit1")->setText("tajne");
  dialog.show();
  Shot(dialog, "options");
  dialog.SaveOptions();
  const TTvkOptionValues v = options_.Load();
  EXPECT_EQ(v.DeviceName, "Vistrel Test Pattern");
  EXPECT_EQ(v.VideoFormat, "Video 320x240x24b (RGB24)");
  EXPECT_EQ(TvkIntervalMs(v.IntervalIndex), 1000);
  EXPECT_EQ(v.Port, 6001);
  EXPECT_TRUE(v.AutoScan);
  EXPECT_EQ(v.Password, "tajne");
  // The stored password is scrambled, so its plain text must not occur anywhere in the options
  // file, although Load() returns it unchanged.
  EXPECT_EQ(ReadFileBytes(options_.FileName()).find("tajne"), std::string::npos);
  // The second check box is not an ordinary option: saving it creates a desktop entry for the
  // program in the autostart folder, and IsAutostart() looks for that entry.
  EXPECT_TRUE(TTvkOptions::IsAutostart("/opt/vistrel/tvksrv"));

  // Opened again, the window shows what was stored; turning the start off removes the entry.
  Tfm_tvksrv_options again(options_, form.DeviceManager(), "/opt/vistrel/tvksrv");
  // An ASSERT, because the next line reads the text of the current item and would use null if the
  // stored device had not been found in the list.
  ASSERT_NE(Child<QListWidget>(again, "ListBox1")->currentItem(), nullptr);
  EXPECT_EQ(Child<QListWidget>(again, "ListBox1")->currentItem()->text().toStdString(), "Vistrel Test Pattern");
  EXPECT_EQ(Child<QLineEdit>(again, "Edit1")->text().toStdString(), "tajne");
  EXPECT_TRUE(Child<QCheckBox>(again, "CheckBox2")->isChecked());
  Child<QCheckBox>(again, "CheckBox2")->setChecked(false);
  again.SaveOptions();
  // The path comes from XDG_CONFIG_HOME as set by the fixture, and the entry bears the program's
  // file name, tvksrv.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("config") + "/autostart/tvksrv.desktop"));
}

// Apply() is judged by the device, not by the dialog: the format is read back from the device and
// compared with the one that the chosen row stands for.
TEST_F(TvkWindowsTest, StreamDialogListsTheDevicesFormatsAndAppliesTheChoice) {
  Tfm_tvksrv_main form(MainSetup());
  std::string error;
  ASSERT_TRUE(form.CreateDeviceManager(error)) << error;
  TVideoDeviceManager& manager = *form.DeviceManager();
  // The device is opened before its dialog is made, because the dialog shows the current format
  // and later changes it.
  manager.OpenDevice("Vistrel Test Pattern");
  Tfm_tvk_stream dialog(*manager.GetDeviceByName("Vistrel Test Pattern"));
  auto* list = Child<QListWidget>(dialog, "ListBox1");
  ASSERT_GT(list->count(), 1);
  ASSERT_NE(list->currentItem(), nullptr);
  // rfind with position 0 asks whether the text begins with the format; the row may go on with
  // further details.
  EXPECT_EQ(list->currentItem()->text().toStdString().rfind("Video 320x240x24b (RGB24)", 0), 0u);
  dialog.show();
  Shot(dialog, "stream");
  // A row other than the current one, whichever that is; applying the format already in use would
  // prove nothing.
  const int other = list->currentRow() == 0 ? 1 : 0;
  list->setCurrentRow(other);
  std::string why;
  ASSERT_TRUE(dialog.Apply(why)) << why;
  TCaptureFormat current, chosen;
  TVideoDevice* device = manager.GetDeviceByName("Vistrel Test Pattern");
  ASSERT_TRUE(device->GetCurrentFormat(current));
  // A row carries its format's index at the device as item data. Using that and not the row number
  // keeps the check right even if the rows are ordered differently.
  ASSERT_TRUE(device->GetFormat(list->item(other)->data(Qt::UserRole).toInt(), chosen));
  EXPECT_EQ(current, chosen);
}

// There is no Apply() here: a moved control takes effect at once, so ValueOf() is asked directly
// after each change. The controls are named by number, "Control1" being the one that ValueOf(1)
// reads.
TEST_F(TvkWindowsTest, PictureDialogAppliesTheControlsAsTheyMoveAndBackToDefaults) {
  Tfm_tvksrv_main form(MainSetup());
  std::string error;
  ASSERT_TRUE(form.CreateDeviceManager(error)) << error;
  TVideoDeviceManager& manager = *form.DeviceManager();
  manager.OpenDevice("Vistrel Test Pattern");
  Tfm_tvk_picture dialog(*manager.GetDeviceByName("Vistrel Test Pattern"));
  auto* brightness = Child<QSlider>(dialog, "Control1");
  ASSERT_NE(brightness, nullptr);
  EXPECT_EQ(brightness->value(), 128);
  EXPECT_EQ(brightness->maximum(), 255);
  ASSERT_NE(Child<QCheckBox>(dialog, "Control4"), nullptr);  // the flip is a switch
  brightness->setValue(200);
  EXPECT_EQ(dialog.ValueOf(1), 200);
  Child<QCheckBox>(dialog, "Control4")->setChecked(true);
  EXPECT_EQ(dialog.ValueOf(4), 1);
  dialog.show();
  Shot(dialog, "picture");
  dialog.Defaults();
  EXPECT_EQ(dialog.ValueOf(1), 128);
  EXPECT_EQ(dialog.ValueOf(4), 0);
  // Defaults() has to move the slider back as well; otherwise the window would show 200 while the
  // value is 128 again.
  EXPECT_EQ(brightness->value(), 128);
}

// Input chosen in one window, shown in another: the dialog sets it on the device, and the options
// read it from there when they are refreshed. Both share the device through the manager of the
// rig.
TEST_F(TvkWindowsTest, InputDialogSelectsTheChosenInputAndTheOptionsShowIt) {
  TOptionsRig rig(*this);
  TVideoDeviceManager& manager = rig.manager;
  Tfm_tvksrv_options& options = rig.options;
  EXPECT_TRUE(Child<QPushButton>(options, "SpeedButton2")->isEnabled());
  EXPECT_TRUE(Child<QPushButton>(options, "SpeedButton3")->isEnabled());
  // The options list the connectors by their kind, the input dialog by the driver's
  // names as well.
  auto* inputs = Child<QComboBox>(options, "ComboBox3");
  ASSERT_EQ(inputs->count(), 2);
  EXPECT_EQ(inputs->currentText().toStdString(), "Video_Composite");
  // The item data is not the row number: the second connector is row 1 but carries 3. Code that
  // takes the row for this number would pick the wrong one.
  EXPECT_EQ(inputs->itemData(1).toInt(), 3);

  Tfm_tvk_inputs dialog(*manager.GetDeviceByName("Vistrel Test Pattern"));
  auto* list = Child<QListWidget>(dialog, "ListBox1");
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(0)->text().toStdString(), "Composite  (Video_Composite)");
  EXPECT_EQ(list->item(1)->text().toStdString(), "S-Video  (Video_SVideo)");
  EXPECT_EQ(list->currentRow(), 0);
  list->setCurrentRow(1);
  dialog.show();
  Shot(dialog, "inputs");
  std::string why;
  ASSERT_TRUE(dialog.Apply(why)) << why;
  // Inputs are counted from 0, so the second row, S-Video, is input 1 at the device.
  EXPECT_EQ(manager.GetDeviceByName("Vistrel Test Pattern")->Device().GetInput(), 1);
  // The dialog was opened by the test and not by the button of the options, so nothing tells the
  // options about the change and they are refreshed by hand.
  options.RefreshDeviceDetails();
  EXPECT_EQ(inputs->currentText().toStdString(), "Video_SVideo");
}

// A format chosen in the options reaches the device at once, not only at "&Potvrdit";
// the device buttons open their dialogs through the device manager.
TEST_F(TvkWindowsTest, AFormatChosenInTheOptionsIsAppliedAtOnce) {
  TOptionsRig rig(*this);
  TVideoDeviceManager& manager = rig.manager;
  Tfm_tvksrv_options& options = rig.options;
  auto* formats = Child<QComboBox>(options, "ComboBox2");
  ASSERT_GT(formats->count(), 1);
  // The format must differ from the current one, or the comparison with the device below would
  // hold without anything having been applied.
  const int other = formats->currentIndex() == 0 ? 1 : 0;
  const std::string chosen = formats->itemText(other).toStdString();
  // Qt emits activated() for a choice by the user, not for a change from code, so the signal is
  // emitted separately on the next line.
  formats->setCurrentIndex(other);
  emit formats->activated(other);
  TVideoDevice* device = manager.GetDeviceByName("Vistrel Test Pattern");
  TCaptureFormat current;
  ASSERT_TRUE(device->GetCurrentFormat(current));
  // What the device reports now, against the text of the chosen row. The check after it covers the
  // index kept at the device, which is separate from the format in use.
  EXPECT_EQ(CaptureFormatText(current), chosen);
  EXPECT_EQ(device->GetFormatIndex(), device->IndexOfFormat(chosen)) << "kept for the next start of capture";

  // The input button: the dialog comes from the manager's presenter.
  std::string shown;
  // Has to be arranged before the click: the click does not return until the modal dialog is
  // closed, so the dialog must be operated from inside its own event loop.
  WhenModalShown([&](QWidget* dialog) {
    shown = dialog->objectName().toStdString();
    dialog->findChild<QListWidget*>("ListBox1")->setCurrentRow(1);
    static_cast<QDialog*>(dialog)->accept();
  });
  Child<QPushButton>(options, "SpeedButton3")->click();
  EXPECT_EQ(shown, "fm_tvk_inputs");
  EXPECT_EQ(device->Device().GetInput(), 1);
  // Here no call to RefreshDeviceDetails() is needed: after the dialog was accepted, the options
  // renewed their list themselves.
  EXPECT_EQ(Child<QComboBox>(options, "ComboBox3")->currentText().toStdString(), "Video_SVideo") << "refreshed";
}

// Three cases: the right password confirmed, the same word with a capital T, and the right
// password with the dialog cancelled. Just the first may pass, so neither a comparison ignoring
// case nor a result that ignores the cancel button would go unnoticed.
TEST_F(TvkWindowsTest, LoginPassesOnlyTheExactPasswordAndOneAtATime) {
  struct Case {
    const char* typed;
    bool confirm;
    bool passes;
  };
  for (const Case& c : {Case{"tajne", true, true}, Case{"Tajne", true, false}, Case{"tajne", false, false}}) {
    SCOPED_TRACE(c.typed);
    // Starts as false and is set inside the dialog, so the check at the end also proves that the
    // dialog was shown and handled.
    bool refusedSecond = false;
    WhenModalShown([&](QWidget* dialog) {
      // A second login while this one is open is refused without showing.
      refusedSecond = !ShowTvkLogin("x", "y", "tajne");
      dialog->findChild<QLineEdit*>("Edit1")->setText(c.typed);
      if (std::string(c.typed) == "tajne" && c.confirm) Shot(*dialog, "login");
      // ToolButton1 confirms and ToolButton2 cancels. The click closes the dialog and lets the
      // outer ShowTvkLogin() return.
      dialog->findChild<QToolButton*>(c.confirm ? "ToolButton1" : "ToolButton2")->click();
    });
    EXPECT_EQ(ShowTvkLogin("Tarvik Server - přihlášení", "Heslo", "tajne"), c.passes);
    EXPECT_TRUE(refusedSecond);
  }
}

// The window's own language is Czech while English is passed in, so the row selected at the start
// must come from the argument and not from the language in use.
TEST_F(TvkWindowsTest, LanguageDialogPreselectsTheGivenLanguageAndReturnsTheChoice) {
  WhenModalShown([](QWidget* dialog) {
    auto* list = dialog->findChild<QListWidget*>("ListBox1");
    EXPECT_EQ(list->currentItem()->text().toStdString(), "English");
    Shot(*dialog, "language");
    list->setCurrentRow(0);
    dialog->findChild<QPushButton*>("BitBtn1")->click();
  });
  // Goes in as the language to select and comes back as the one chosen; a value equal to the
  // result would hide a dialog that writes nothing.
  int32_t language = qvlEnglish;
  ASSERT_TRUE(SelectTvkLanguage(language));
  EXPECT_EQ(language, qvlCzech);
}

TEST_F(TvkWindowsTest, EventWindowListsTheLinesAndShowsTheMessageButtonOnlyForASelection) {
  TTvkEventLines lines;
  lines.Add("Server spuštěn", 46000.5);
  lines.Add("Spojeno s klientem 127.0.0.1", 46000.5);
  Tfm_tvksrv_events dialog(lines.Numbered());
  // Shown before the button is checked, because Qt reports a child of a hidden window as not
  // visible whatever its own state is.
  dialog.show();
  auto* list = Child<QListWidget>(dialog, "ListBox1");
  ASSERT_EQ(list->count(), 2);
  // Two events with the same time: the order comes from the adding, so the later one stands first
  // and bears number 2.
  EXPECT_EQ(list->item(0)->text().toStdString(), "2.   09.12.25 12.00.00    Spojeno s klientem 127.0.0.1");
  EXPECT_FALSE(Child<QToolButton>(dialog, "ToolButton2")->isVisible());
  list->setCurrentRow(0);
  EXPECT_TRUE(Child<QToolButton>(dialog, "ToolButton2")->isVisible());
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Výpis událostí");
  Shot(dialog, "events");
}

// ---- The error file and its reports --------------------------------------------------

// A text as the report query carries it: letters, digits and "_" as they are, every
// other byte as %XX.
std::string QueryEncoded(const std::string& text) {
  std::string out;
  // Unsigned, because isalnum() is undefined for negative values and because a byte such as C3
  // would otherwise be widened to FFFFFFC3 when printed.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_') {
      out += static_cast<char>(c);
    } else {
      // Room for "%", two digits and the closing zero. The text "1.0" becomes "1%2E0".
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Walks the file through its life: appended twice, kept while no report can be delivered, and
// removed once each line has been sent.
TEST(TvkErrorFile, LinesAreAppendedPrivatelyAndSentToTheMakerLineByLine) {
  TempDir dir;
  // The name is made of the data folder and the program's own file name with ".msg" added; the
  // program's folder plays no part.
  const std::string file = TvkErrorFileName(dir.Path(), "/opt/vistrel/tvksrv");
  EXPECT_EQ(file, dir.File("tvksrv.msg"));
  // All parts differ, so swapped fields would show in the texts. The same moment appears as
  // 02.01.25 03.04.05 in the file and as 20250102030405006, down to the millisecond, in the query.
  const TDateTime time = EncodeDateTime(2025, 1, 2, 3, 4, 5, 6);
  ASSERT_TRUE(AppendTvkErrorLine(file, "Exception: Disk fail", time));
  ASSERT_TRUE(AppendTvkErrorLine(file, "Exception: Port 5431 busy", time));
  EXPECT_EQ(ReadFileBytes(file),
            "02.01.25 03.04.05  Exception: Disk fail\r\n02.01.25 03.04.05  Exception: Port 5431 busy\r\n");
  // Readable and writable by the owner alone: error texts can contain details of the machine that
  // other users should not read.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  testing::HttpRecorder maker;
  // No address: nothing is sent and the file stays.
  EXPECT_FALSE(SendTvkErrorReports(file, "", "Tarvik Server 1.0.2.8", time));
  // Nobody listens: the run ends and the file stays for the next one.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreeTcpPort()) + "/";
  EXPECT_FALSE(SendTvkErrorReports(file, closed, "Tarvik Server 1.0.2.8", time));
  EXPECT_TRUE(fs::exists(file));

  ASSERT_TRUE(SendTvkErrorReports(file, maker.Url("/rep/"), "Tarvik Server 1.0.2.8", time));
  const std::vector<std::string> lines = maker.Lines();
  // One request for each line, in the order of the file. The line ends serve as separators and are
  // not sent.
  ASSERT_EQ(lines.size(), 2u);
  const std::string query = "GET /rep/galvora.php?gvsw=11&gvpstid=" + QueryEncoded(GetComputerNameStr()) +
                            "&gvptdt=20250102030405006&gvpemg=";
  EXPECT_EQ(lines[0], query + QueryEncoded("02.01.25 03.04.05  Exception: Disk fail") +
                          "&gvver=Tarvik%20Server%201%2E0%2E2%2E8 HTTP/1.1");
  EXPECT_EQ(lines[1], query + QueryEncoded("02.01.25 03.04.05  Exception: Port 5431 busy") +
                          "&gvver=Tarvik%20Server%201%2E0%2E2%2E8 HTTP/1.1");
  EXPECT_FALSE(fs::exists(file));
}

TEST(TvkErrorFile, TheFileAndOneReportRunAreBounded) {
  TempDir dir;
  const std::string file = dir.File("tvksrv.msg");
  const TDateTime time = EncodeDateTime(2025, 1, 2, 3, 4, 5, 6);
  // A line longer than a report carries, then lines until the file is full.
  ASSERT_TRUE(AppendTvkErrorLine(file, std::string(3000, 'x'), time));
  // Counts the long line already written, so after the loop it equals the number of lines in the
  // file, and the last text added was "again" with written - 1. The loop ends when an append is
  // refused because the file is full.
  int written = 1;
  while (AppendTvkErrorLine(file, "Exception: again " + std::to_string(written), time)) ++written;
  EXPECT_LE(fs::file_size(file), static_cast<uintmax_t>(kTvkErrorFileMaxBytes));
  // A line here is about 40 bytes long, so a gap below 100 shows that the file was filled almost
  // to its limit and that lines are refused whole, not cut.
  EXPECT_GT(fs::file_size(file), static_cast<uintmax_t>(kTvkErrorFileMaxBytes - 100));
  // Without more lines than one run may send, the limit checked below would not be put to the
  // test.
  EXPECT_GT(written, kTvkMaxReportLines);

  testing::HttpRecorder maker;
  ASSERT_TRUE(SendTvkErrorReports(file, maker.Url("/"), "Tarvik Server 1.0.2.8", time));
  const std::vector<std::string> lines = maker.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kTvkMaxReportLines));
  // The line is cut before it is encoded, so the limit counts the bytes of the text, time
  // included, and not the longer %XX form.
  const std::string cut =
      QueryEncoded(("02.01.25 03.04.05  " + std::string(3000, 'x')).substr(0, kTvkMaxReportLineBytes));
  EXPECT_NE(lines[0].find("&gvpemg=" + cut + "&gvver="), std::string::npos);
  // The long line is the first request, so request number k, counted from 0, carries "again k" and
  // the last one carries the limit minus 1. The "&" at the end keeps a number from matching the
  // beginning of a longer one.
  EXPECT_NE(lines.back().find(QueryEncoded("Exception: again " + std::to_string(kTvkMaxReportLines - 1)) + "&"),
            std::string::npos);
}

TEST_F(TvkWindowsTest, ErrorsGoToTheFileAndAreSentToTheMakerWhenTheUserAgreesAtTheEnd) {
  testing::HttpRecorder maker;
  // Written without a slash at the end, while the request below goes to /rep/galvora.php: the
  // missing slash is added by the program.
  TIniFile(options_.FileName()).WriteString(kTvkSection, "RK_TVKSRV_MWS", maker.Url("/rep"));
  TempDir data;
  Tfm_tvksrv_main::TSetup setup = MainSetup();
  setup.DataFolder = data.Path();
  Tfm_tvksrv_main form(std::move(setup));
  form.show();
  EXPECT_FALSE(form.ErrorFlag());
  form.WriteErrorLog("Disk fail");
  EXPECT_TRUE(form.ErrorFlag());
  // The file is written at once, but the line for the event list is queued and appears when events
  // run.
  QCoreApplication::processEvents();
  ASSERT_FALSE(form.EventLines().Lines().empty());
  EXPECT_NE(form.EventLines().Lines().front().find("    Exception: Disk fail"), std::string::npos);
  EXPECT_NE(ReadFileBytes(data.File("tvksrv.msg")).find("  Exception: Disk fail\r\n"), std::string::npos);

  std::string asked;
  // Arranged before close(), which asks its question in a modal dialog and returns after the
  // answer.
  WhenModalShown([&](QWidget* dialog) {
    auto* box = dynamic_cast<Tfm_vts_yesno*>(dialog);
    ASSERT_NE(box, nullptr);
    asked = box->Text().toStdString();
    Shot(*dialog, "report_question");
    box->findChild<TVTSButton*>("VTSButton2")->Click();  // "Ano"
  });
  form.close();
  EXPECT_EQ(asked,
            "Během běhu serveru došlo k chybám. Informace o chybách pomohou výrobci program opravit. Smí být "
            "odeslány výrobci?");
  const std::vector<std::string> lines = maker.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("GET /rep/galvora.php?gvsw=11&", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(QueryEncoded("  Exception: Disk fail") + "&gvver="), std::string::npos);
  EXPECT_FALSE(fs::exists(data.File("tvksrv.msg")));
  // A delivered report clears the flag along with the file, so the same errors would not be asked
  // about again.
  EXPECT_FALSE(form.ErrorFlag());
}

// ---- The update command -----------------------------------------------------------------

// The maker's update server on loopback (Python's web server over a folder with the
// listing page and the signed packages), the program's folder with the updater beside
// the program, and the program serving the test pattern when the command is given.
class TvkUpdateTest : public TvkWindowsTest {
 protected:
  // Builds the maker's side and the program's side on disk, then stores options with which serving
  // can start. The order matters: the port has to be known before the web server and the settings
  // file that names it.
  void SetUp() override {
    TvkWindowsTest::SetUp();
    if (!testing::HaveProgram("/usr/bin/python3")) {
      VISTREL_PEER_MISSING() << "python3 is not installed";
    }
    fs::create_directories(site_.File("distrib/tarvik"));
    port_ = testing::FreeTcpPort();
    web_ = std::make_unique<testing::TestProcess>(
        "/usr/bin/python3", std::vector<std::string>{"-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                                     site_.Path(), std::to_string(port_)});
    // The process exists before it listens; without the wait the first request could be refused
    // and look like an unreachable server.
    ASSERT_EQ(testing::PumpUntil([&] { return testing::LoopbackListening(port_); }, 30000), 0);
    // The program finds this file through VISTREL_HOME. It names the loopback server and the
    // public half of key_, so packages signed by Publish() are accepted and those signed by
    // another key are not.
    testing::WriteFileBytes(home_.File("vistrel.ini"),
                            "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_CMN]\n"
                            "RK_UPDATE_HOST=127.0.0.1\nRK_UPDATE_PORT=" +
                                std::to_string(port_) + "\nRK_UPDATE_PUBKEY=" + key_.PublicHex() + "\n");
    // The program (this test, version 1.0.2.8) with the updater beside it.
    fs::create_directories(prog_);
    fs::create_symlink(ProgramPath(), prog_ + "/tvksrv");
    // Plain text is enough, because StartUpdater is replaced below and the file is merely copied
    // and compared, not run.
    testing::WriteFileBytes(prog_ + "/kelupd", "the updater");
    TTvkOptionValues v;
    v.DeviceName = "Vistrel Test Pattern";
    v.Port = testing::FreeTcpPort();
    options_.Save(v);
  }
  // The progress window is shared by the whole program, not owned by a form, so it is freed here
  // and the next test starts without one.
  void TearDown() override { FreeProgressDialog(); }

  Tfm_tvksrv_main::TSetup UpdateSetup() {
    Tfm_tvksrv_main::TSetup s = MainSetup();
    s.ProgramPath = prog_ + "/tvksrv";
    s.DataFolder = data_.Path();
    // Takes the place of starting a process: the path and arguments are recorded for the test. An
    // empty started_ means that the update did not get as far as the updater.
    s.StartUpdater = [this](const std::string& program, const std::vector<std::string>& args) {
      started_ = program;
      startedArgs_ = args;
    };
    return s;
  }
  void Listing(const std::string& names) {
    testing::WriteFileBytes(site_.File("distrib/tarvik/dircont.php"), "<html><body>\r\n" + names + "</body></html>");
  }
  // Writes the package first and signs it afterwards, since the signature covers the content; it
  // lies beside the package under the same name with ".sig" added.
  void Publish(const std::string& name, size_t size = 1000) {
    testing::WriteFileBytes(site_.File("distrib/tarvik/" + name), std::string(size, 'u'));
    key_.SignFile(site_.File("distrib/tarvik/" + name));
  }
  // What has been downloaded, sorted because a folder is listed in no fixed order. The error code
  // turns a missing folder into an empty list, which is the normal state when nothing was fetched.
  std::vector<std::string> Updates() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_.File("upd"), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The next program message is answered and its text kept.
  void AnswerMessage(std::string* text) {
    WhenModalShown([text](QWidget* w) {
      auto* box = dynamic_cast<Tfm_cam_info*>(w);
      ASSERT_NE(box, nullptr) << w->metaObject()->className();
      *text = box->Text().toStdString();
      box->accept();
    });
  }
  // The next yes/no question is answered and its text kept.
  static void AnswerQuestion(std::vector<std::string>* asked, bool yes, std::function<void()> then = nullptr) {
    // The handler runs after this function has returned, so it copies its arguments; the list
    // behind "asked" must live until then. "then" is run while the question is still open: it can
    // arrange the answer to the next dialog before the click that leads to it.
    WhenModalShown([asked, yes, then](QWidget* w) {
      auto* box = dynamic_cast<Tfm_vts_yesno*>(w);
      ASSERT_NE(box, nullptr);
      asked->push_back(box->Text().toStdString());
      if (then) then();
      box->findChild<TVTSButton*>(yes ? "VTSButton2" : "VTSButton1")->Click();
    });
  }
  void StartServing(Tfm_tvksrv_main& form) {
    std::string error;
    ASSERT_TRUE(form.CreateDeviceManager(error)) << error;
    form.show();
    form.StartStopServing();
    ASSERT_TRUE(form.Serving());
  }

  // prog_ and homeEnv_ are made from home_ and must stay below it. web_ stands below site_, so the
  // server is stopped before the folder it serves is removed.
  TempDir site_, home_, data_;
  ScopedEnv homeEnv_{"VISTREL_HOME", home_.Path()};
  const std::string prog_ = home_.File("prog");
  uint16_t port_ = 0;
  std::unique_ptr<testing::TestProcess> web_;
  testing::TTestUpdateKey key_;
  std::string started_;
  std::vector<std::string> startedArgs_;
};

TEST_F(TvkUpdateTest, NothingNewerOrNoServerSaysSoAndServingResumes) {
  // Two outcomes without an update. Both end with a message and with serving resumed, but just the
  // failed request counts as an error and is logged.
  const struct {
    const char* name;
    std::function<void()> site;
    std::string message;  // its start
    bool logged;
  } cases[] = {
      {"nothing newer",
       [this] {
         Listing("tvksrv_1_0_2_8.upd<br>\r\ntvksrv_2_0_0_0.upd<br>\r\nother_1_9_9_9.upd<br>\r\n");
         Publish("tvksrv_1_0_2_8.upd");
         Publish("tvksrv_2_0_0_0.upd");
       },
       "Nová verze nebyla nalezena", false},
      {"no listing on the server", [this] { fs::remove(site_.File("distrib/tarvik/dircont.php")); },
       "Omlouváme se, server výrobce nebyl dostupný, novější verze nebyla hledána.\r\nHTTP/1.0 404", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.site();
    Tfm_tvksrv_main form(UpdateSetup());
    StartServing(form);
    std::string message;
    AnswerMessage(&message);
    form.InstallUpdate();
    // Compares the beginning alone, as the message may go on after the part given in the table.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message);
    EXPECT_TRUE(started_.empty());
    EXPECT_TRUE(Updates().empty());
    EXPECT_TRUE(form.Serving());
    EXPECT_TRUE(form.Server().Active());
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.ErrorFlag(), c.logged);
    EXPECT_EQ(fs::exists(data_.File("tvksrv.msg")), c.logged);
    // The folder is shared by both cases, so the log is removed to keep one case from deciding the
    // next; removing a file that is not there does no harm.
    fs::remove(data_.File("tvksrv.msg"));
  }
}

TEST_F(TvkUpdateTest, ANewerVersionConfirmedIsDownloadedTheUpdaterStartedAndTheWindowCloses) {
  Listing("tvksrv_1_0_2_9.upd<br>\r\ntvksrv_1_0_3_1.upd<br>\r\n");
  Publish("tvksrv_1_0_2_9.upd");
  Publish("tvksrv_1_0_3_1.upd");
  Tfm_tvksrv_main form(UpdateSetup());
  StartServing(form);
  Shot(form, "main_update");
  std::vector<std::string> asked;
  // The two questions follow each other within one click, so the answer to the second is arranged
  // from inside the first. Both texts go to the same list, which also records their order.
  AnswerQuestion(&asked, true, [&] {
    if (QWidget* modal = QApplication::activeModalWidget()) Shot(*modal, "update_question");
    AnswerQuestion(&asked, true);
  });
  auto* command = Child<QToolButton>(form, "ToolButton2");
  EXPECT_EQ(command->toolTip().toStdString(), "Aktualizace programu");
  command->click();
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "Na internetu je k dispozici nová verze. Přejete si provést aktualizaci?",
                       "K dokončení aktualizace je třeba restartovat aplikaci. Přejete si pokračovat?"}));
  // The signature is kept beside the package in the folder that is handed to the updater as its
  // second argument.
  EXPECT_EQ(Updates(), (std::vector<std::string>{"tvksrv_1_0_3_1.upd", "tvksrv_1_0_3_1.upd.sig"}));
  // The updater was placed in the data folder and started from there with its six arguments.
  EXPECT_EQ(started_, data_.File("kelupd"));
  // Compared by content, so the file in the data folder is known to be a copy of the one beside
  // the program.
  EXPECT_EQ(ReadFileBytes(data_.File("kelupd")), "the updater");
  EXPECT_EQ(startedArgs_,
            (std::vector<std::string>{prog_ + "/tvksrv", data_.File("upd"), "TVKSRVINSTMTX", "0", "UCL1", "7"}));
  // The window closed so that the updater can replace the program; serving ended.
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.EndState(), Tfm_tvksrv_main::esMenu);
  EXPECT_FALSE(form.Server().Active());
  EXPECT_FALSE(form.ErrorFlag());
}

TEST_F(TvkUpdateTest, ACancelledDownloadInstallsNothingAndServingResumes) {
  Listing("tvksrv_1_0_3_1.upd<br>\r\n");
  // 8 << 20 is 8 MiB, large enough for the download to be still running when the button is
  // clicked.
  Publish("tvksrv_1_0_3_1.upd", 8 << 20);
  Tfm_tvksrv_main form(UpdateSetup());
  StartServing(form);
  // The break button of the progress notice is clicked as soon as the download shows
  // it (after the question: the listing has its break button too).
  QTimer breaker;
  bool broke = false;
  std::vector<std::string> asked;
  QObject::connect(&breaker, &QTimer::timeout, [&] {
    Tfm_vts_progress* progress = ProgressDialog();
    // Waits for the question to have been asked, then for a visible progress window with its break
    // button. "broke" limits the click to one, since the timer goes on firing.
    if (broke || asked.empty() || !progress || !progress->isVisible() || !progress->BreakVisible()) return;
    broke = true;
    Shot(*progress, "update_progress");
    progress->findChild<TVTSButton*>("VTSButton2")->Click();  // "Přerušit"
  });
  // An interval of 0 fires whenever events are run, so the button is caught even if the download
  // shows it for a short time.
  breaker.start(0);
  std::string unexpected;
  // Arranged to catch a message that should not come: if one appeared, it would be closed and its
  // text would make the check below fail, where an unanswered dialog would block the test.
  AnswerQuestion(&asked, true, [&] { AnswerMessage(&unexpected); });
  form.InstallUpdate();
  breaker.stop();
  EXPECT_TRUE(broke);
  // Just the first question was asked; the one about restarting belongs after a complete download.
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(unexpected, "");  // a cancel is no failure and no "nothing found"
  EXPECT_TRUE(Updates().empty());
  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(fs::exists(data_.File("kelupd")));
  EXPECT_TRUE(form.Serving());
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.ErrorFlag());
}

// Declining stops the update before the download, so besides the resumed serving the update folder
// must stay empty and the updater must not be started.
TEST_F(TvkUpdateTest, ANewerVersionDeclinedFetchesNothingAndServingResumes) {
  Listing("tvksrv_1_0_3_1.upd<br>\r\n");
  Publish("tvksrv_1_0_3_1.upd");
  Tfm_tvksrv_main form(UpdateSetup());
  StartServing(form);
  std::vector<std::string> asked;
  std::string unexpected;
  AnswerQuestion(&asked, false, [&] { AnswerMessage(&unexpected); });
  form.InstallUpdate();
  EXPECT_EQ(asked, std::vector<std::string>{"Na internetu je k dispozici nová verze. Přejete si provést aktualizaci?"});
  EXPECT_EQ(unexpected, "");  // the user's own no needs no message
  EXPECT_TRUE(Updates().empty());
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(form.Serving());
  EXPECT_TRUE(form.Server().Active());
}

TEST_F(TvkUpdateTest, APackageSignedByAnotherKeyIsRefusedWithItsReasonAndLogged) {
  Listing("tvksrv_1_0_3_1.upd<br>\r\n");
  Publish("tvksrv_1_0_3_1.upd");
  testing::TTestUpdateKey stranger;
  // Signs the published package again, replacing the good signature by one from a key that the
  // settings file does not name. The package itself is unchanged, so the refusal rests on the
  // signature alone.
  stranger.SignFile(site_.File("distrib/tarvik/tvksrv_1_0_3_1.upd"));
  Tfm_tvksrv_main form(UpdateSetup());
  StartServing(form);
  std::vector<std::string> asked;
  std::string message;
  AnswerQuestion(&asked, true, [&] { AnswerMessage(&message); });
  form.InstallUpdate();
  // Not the apology for an unreachable server: the refusal says why.
  const std::string refused =
      "Podpis aktualizačního souboru není platný (soubor byl změněn nebo podepsán jiným klíčem); byl odmítnut a "
      "smazán: tvksrv_1_0_3_1.upd";
  EXPECT_EQ(message, refused);
  // The message and the log carry the same reason; the log puts the time and "Exception: " before
  // it.
  EXPECT_NE(ReadFileBytes(data_.File("tvksrv.msg")).find("  Exception: " + refused + "\r\n"), std::string::npos);
  EXPECT_TRUE(form.ErrorFlag());
  // The package had been downloaded before its signature was checked, so an empty folder means
  // that the refused file was deleted.
  EXPECT_TRUE(Updates().empty());
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(form.Serving());
}

}  // namespace
}  // namespace vistrel
