// The camera server's windows offscreen on the test pattern devices: the main window
// serving and hiding itself, the options with the device choice, the event list, the
// login and the language choice. Each leaves its picture in <build>/screenshots.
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
#include <QToolButton>
#include <filesystem>
#include <thread>

#include "apps/captureserver/TvkDialogs.h"
#include "apps/captureserver/TvkFmMain.h"
#include "apps/captureserver/TvkMainLogic.h"
#include "core/base/QvLang.h"
#include "core/capture/SyntheticCapture.h"
#include "testsupport/TestSupport.h"
#include "ui/QtMessageBridge.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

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

template <typename T>
T* Child(QWidget& w, const char* name) {
  T* c = w.findChild<T*>(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

class TvkWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { LangManager().SetLanguage(qvlCzech); }
  Tfm_tvksrv_main::TSetup MainSetup() {
    Tfm_tvksrv_main::TSetup s;
    s.OptionsFile = options_.FileName();
    s.ProgramPath = "/opt/vistrel/tvksrv";
    s.Backends = {SyntheticCaptureBackend()};
    s.ActivityClock = &clock_;
    s.Limits.BindAddress = "127.0.0.1";
    return s;
  }

  // Queued calls of the capture and connection threads reach the windows while the
  // tests wait.
  TQtMessageBridge bridge_;
  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.File("config")};
  TTvkOptions options_;
  ManualClock clock_;
};

TEST(TvkMainLogic, EventLinesKeepFiftyNewestFirstAndNumberFromTheOldest) {
  TTvkEventLines lines;
  const TDateTime time = 46000.5;  // 09.12.25 12:00:00
  for (int i = 1; i <= 51; ++i) lines.Add("event " + std::to_string(i), time);
  ASSERT_EQ(lines.Lines().size(), 50u);
  EXPECT_EQ(lines.Lines().front(), "09.12.25 12.00.00    event 51");
  EXPECT_EQ(lines.Lines().back(), "09.12.25 12.00.00    event 2");  // the 51st removed the oldest
  const auto numbered = lines.Numbered();
  EXPECT_EQ(numbered.front(), "50.   09.12.25 12.00.00    event 51");
  EXPECT_EQ(numbered.back(), "1.   09.12.25 12.00.00    event 2");
}

TEST(TvkMainLogic, PreviewSizesAndTheFailedStartText) {
  EXPECT_EQ(TvkPreviewSize(640, 480), (TTvkSize{189, 142}));
  EXPECT_EQ(TvkPreviewSize(480, 640), (TTvkSize{142, 181}));
  EXPECT_EQ(TvkPreviewSize(300, 300), (TTvkSize{189, 189}));
  EXPECT_EQ(TvkPreviewSize(0, 480), (TTvkSize{0, 0}));
  EXPECT_EQ(TvkStartFailedText("Start selhal, chyba", "Kamera", "Port obsazen", "Zkontrolujte"),
            "Start selhal, chyba \"Kamera\". Port obsazen\r\nZkontrolujte.");
}

TEST_F(TvkWindowsTest, MainWindowServesTheTestPatternAndHidesAfterFiveMinutesAlone) {
  TTvkOptionValues v;
  v.DeviceName = "Vistrel Test Pattern";
  v.IntervalIndex = 3;  // 500 ms
  v.Port = testing::FreeTcpPort();
  options_.Save(v);
  Tfm_tvksrv_main form(MainSetup());
  std::string error;
  ASSERT_TRUE(form.CreateDeviceManager(error)) << error;
  form.show();
  EXPECT_EQ(Child<QLabel>(form, "LabelState")->text().toStdString(), "Zastaveno");
  form.StartStopServing();
  EXPECT_TRUE(form.Serving());
  EXPECT_TRUE(form.Server().Active());
  EXPECT_EQ(Child<QLabel>(form, "LabelState")->text().toStdString(), "Snímání");
  EXPECT_EQ(Child<QLabel>(form, "LabelRate")->text().toStdString(), "120,0 obr./min.");
  ASSERT_EQ(testing::PumpUntil([&] { return form.Server().FrameAvailable(); }, 30000), 0);
  auto* events = Child<QListWidget>(form, "ListBox1");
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
  ASSERT_EQ(testing::PumpUntil([&] { return events->item(0)->text().contains("Snímání obrázků ukončeno"); }, 30000), 0);

  // Five minutes without the user: the check hides the window.
  form.TouchActivity();
  clock_.Advance(kTvkHideAfterMs);
  form.CheckIdleHide();
  EXPECT_TRUE(form.isVisible());
  clock_.Advance(1);
  form.CheckIdleHide();
  EXPECT_FALSE(form.isVisible());
}

TEST_F(TvkWindowsTest, LabelsChangeOnlyOnTheWindowsThread) {
  Tfm_tvksrv_main form(MainSetup());
  auto* address = Child<QLabel>(form, "LabelAddress");
  auto* connection = Child<QLabel>(form, "LabelConnection");
  // A connection thread reports a client: nothing changes under the window's feet...
  std::thread([&] {
    form.ShowClient("10.1.2.3");
    form.PostEvent("from a connection thread");
  }).join();
  EXPECT_EQ(address->text().toStdString(), "");
  EXPECT_TRUE(form.EventLines().Lines().empty());
  // ...the window's thread takes it when its events run.
  QCoreApplication::processEvents();
  EXPECT_EQ(address->text().toStdString(), "10.1.2.3");
  EXPECT_EQ(connection->text().toStdString(), "Spojeno");
  ASSERT_EQ(form.EventLines().Lines().size(), 1u);
  EXPECT_NE(form.EventLines().Lines().front().find("from a connection thread"), std::string::npos);
}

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
  EXPECT_FALSE(Child<QPushButton>(dialog, "SpeedButton1")->isEnabled());
  EXPECT_EQ(Child<QLineEdit>(dialog, "Edit1")->echoMode(), QLineEdit::Password);

  devices->setCurrentRow(0);
  dialog.DeviceChosen();
  auto* formats = Child<QComboBox>(dialog, "ComboBox2");
  ASSERT_GT(formats->count(), 0);
  EXPECT_EQ(formats->currentText().toStdString(), "Video 320x240x24b (RGB24)");
  EXPECT_TRUE(Child<QPushButton>(dialog, "SpeedButton1")->isEnabled());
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
  EXPECT_EQ(ReadFileBytes(options_.FileName()).find("tajne"), std::string::npos);
  EXPECT_TRUE(TTvkOptions::IsAutostart("/opt/vistrel/tvksrv"));

  // Opened again, the window shows what was stored; turning the start off removes the entry.
  Tfm_tvksrv_options again(options_, form.DeviceManager(), "/opt/vistrel/tvksrv");
  ASSERT_NE(Child<QListWidget>(again, "ListBox1")->currentItem(), nullptr);
  EXPECT_EQ(Child<QListWidget>(again, "ListBox1")->currentItem()->text().toStdString(), "Vistrel Test Pattern");
  EXPECT_EQ(Child<QLineEdit>(again, "Edit1")->text().toStdString(), "tajne");
  EXPECT_TRUE(Child<QCheckBox>(again, "CheckBox2")->isChecked());
  Child<QCheckBox>(again, "CheckBox2")->setChecked(false);
  again.SaveOptions();
  EXPECT_FALSE(std::filesystem::exists(dir_.File("config") + "/autostart/tvksrv.desktop"));
}

TEST_F(TvkWindowsTest, StreamDialogListsTheDevicesFormatsAndAppliesTheChoice) {
  Tfm_tvksrv_main form(MainSetup());
  std::string error;
  ASSERT_TRUE(form.CreateDeviceManager(error)) << error;
  TVideoDeviceManager& manager = *form.DeviceManager();
  manager.OpenDevice("Vistrel Test Pattern");
  Tfm_tvk_stream dialog(manager, "Vistrel Test Pattern");
  auto* list = Child<QListWidget>(dialog, "ListBox1");
  ASSERT_GT(list->count(), 1);
  ASSERT_NE(list->currentItem(), nullptr);
  EXPECT_EQ(list->currentItem()->text().toStdString().rfind("Video 320x240x24b (RGB24)", 0), 0u);
  dialog.show();
  Shot(dialog, "stream");
  const int other = list->currentRow() == 0 ? 1 : 0;
  list->setCurrentRow(other);
  std::string why;
  ASSERT_TRUE(dialog.Apply(why)) << why;
  TCaptureFormat current, chosen;
  TVideoDevice* device = manager.GetDeviceByName("Vistrel Test Pattern");
  ASSERT_TRUE(device->GetCurrentFormat(current));
  ASSERT_TRUE(device->GetFormat(list->item(other)->data(Qt::UserRole).toInt(), chosen));
  EXPECT_EQ(current, chosen);
}

TEST_F(TvkWindowsTest, PictureDialogAppliesTheControlsAsTheyMoveAndBackToDefaults) {
  Tfm_tvksrv_main form(MainSetup());
  std::string error;
  ASSERT_TRUE(form.CreateDeviceManager(error)) << error;
  TVideoDeviceManager& manager = *form.DeviceManager();
  manager.OpenDevice("Vistrel Test Pattern");
  Tfm_tvk_picture dialog(manager, "Vistrel Test Pattern");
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
  EXPECT_EQ(brightness->value(), 128);
}

TEST_F(TvkWindowsTest, InputDialogSelectsTheChosenInputAndTheOptionsShowIt) {
  Tfm_tvksrv_main form(MainSetup());
  std::string error;
  ASSERT_TRUE(form.CreateDeviceManager(error)) << error;
  TVideoDeviceManager& manager = *form.DeviceManager();
  Tfm_tvksrv_options options(options_, &manager, "/opt/vistrel/tvksrv");
  Child<QListWidget>(options, "ListBox1")->setCurrentRow(0);
  options.DeviceChosen();
  EXPECT_TRUE(Child<QPushButton>(options, "SpeedButton2")->isEnabled());
  EXPECT_TRUE(Child<QPushButton>(options, "SpeedButton3")->isEnabled());
  auto* inputs = Child<QComboBox>(options, "ComboBox3");
  ASSERT_EQ(inputs->count(), 2);
  EXPECT_EQ(inputs->currentText().toStdString(), "Composite");

  Tfm_tvk_inputs dialog(manager, "Vistrel Test Pattern");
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
  EXPECT_EQ(manager.GetDeviceByName("Vistrel Test Pattern")->Device().GetInput(), 1);
  options.RefreshDeviceDetails();
  EXPECT_EQ(inputs->currentText().toStdString(), "S-Video");
}

TEST_F(TvkWindowsTest, LoginPassesOnlyTheExactPasswordAndOneAtATime) {
  struct Case {
    const char* typed;
    bool confirm;
    bool passes;
  };
  for (const Case& c : {Case{"tajne", true, true}, Case{"Tajne", true, false}, Case{"tajne", false, false}}) {
    SCOPED_TRACE(c.typed);
    bool refusedSecond = false;
    WhenModalShown([&](QWidget* dialog) {
      // A second login while this one is open is refused without showing.
      refusedSecond = !ShowTvkLogin("x", "y", "tajne");
      dialog->findChild<QLineEdit*>("Edit1")->setText(c.typed);
      if (std::string(c.typed) == "tajne" && c.confirm) Shot(*dialog, "login");
      dialog->findChild<QToolButton*>(c.confirm ? "ToolButton1" : "ToolButton2")->click();
    });
    EXPECT_EQ(ShowTvkLogin("Tarvik Server - přihlášení", "Heslo", "tajne"), c.passes);
    EXPECT_TRUE(refusedSecond);
  }
}

TEST_F(TvkWindowsTest, LanguageDialogPreselectsTheGivenLanguageAndReturnsTheChoice) {
  WhenModalShown([](QWidget* dialog) {
    auto* list = dialog->findChild<QListWidget*>("ListBox1");
    EXPECT_EQ(list->currentItem()->text().toStdString(), "English");
    Shot(*dialog, "language");
    list->setCurrentRow(0);
    dialog->findChild<QPushButton*>("BitBtn1")->click();
  });
  int32_t language = qvlEnglish;
  ASSERT_TRUE(SelectTvkLanguage(language));
  EXPECT_EQ(language, qvlCzech);
}

TEST_F(TvkWindowsTest, EventWindowListsTheLinesAndShowsTheMessageButtonOnlyForASelection) {
  TTvkEventLines lines;
  lines.Add("Server spuštěn", 46000.5);
  lines.Add("Spojeno s klientem 127.0.0.1", 46000.5);
  Tfm_tvksrv_events dialog(lines.Numbered());
  dialog.show();
  auto* list = Child<QListWidget>(dialog, "ListBox1");
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(0)->text().toStdString(), "2.   09.12.25 12.00.00    Spojeno s klientem 127.0.0.1");
  EXPECT_FALSE(Child<QToolButton>(dialog, "ToolButton2")->isVisible());
  list->setCurrentRow(0);
  EXPECT_TRUE(Child<QToolButton>(dialog, "ToolButton2")->isVisible());
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Výpis událostí");
  Shot(dialog, "events");
}

}  // namespace
}  // namespace vistrel
