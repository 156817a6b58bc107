// The new camera wizard on a running core, kind by kind against real or scripted
// peers on loopback (the synthetic capture device, ffmpeg's MJPEG stream, a scripted
// camera server, the remote-console service of another installation), each ending
// with a running source; the camera model list from a loopback HTTP server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <filesystem>
#include <mutex>

#include "apps/desktop/VtsFmNewcamwizard.h"
#include "apps/desktop/VtsFmSelectcamcfg.h"
#include "apps/desktop/tests/WizardTestSupport.h"
#include "core/base/Scrambler.h"
#include "core/base/VRavUvefig.h"
#include "core/capture/SyntheticCapture.h"
#include "core/capture/VideoSourceManager.h"
#include "core/capture/tests/FakeIpCamera.h"
#include "core/capture/tests/ScriptedCameraServer.h"
#include "core/platform/MessageLoop.h"
#include "core/records/VrmPacket.h"
#include "core/server/RwcServer.h"
#include "core/server/VcamInit.h"
#include "core/server/tests/FakeRelay.h"
#include "core/server/tests/RemoteSourceHarness.h"
#include "core/server/tests/TestCoreEnv.h"
#include "testsupport/TestSupport.h"
#include "ui/QtMessageBridge.h"
#include "ui/VtsControls.h"
#include "ui/WindowFree.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

using namespace vistrel::testing;

// Each test gets its own core in a temporary home, then opens the wizard on it and works its
// widgets by object name. The callbacks from Env() only record what the wizard asks for or
// reports, so a test compares the vectors below with what it expected. Time in the core stands
// still unless a test moves the clock, which is why the tests that wait for remote cameras call
// PaceClock.
class NewCamWizard : public ::testing::Test {
 protected:
  // The bridge is created before the core and released after it in TearDown, so it is there for
  // the core's whole life. The status callback appends under m, the lock that Logged takes to read
  // the lines.
  void SetUp() override {
    TSyntheticOptions options;
    options.FramesPerSecond = 50;
    SetSyntheticOptions(1, options);
    bridge = std::make_unique<TQtMessageBridge>();
    core = std::make_unique<Tdm_vcam_init>(TestCoreEnv(clock));
    core->Start({}, {}, {}, {}, {});
    core->SetStatusCallback([this](const std::string& text, TCameraLogAdvancedInfo, TDateTime) {
      std::lock_guard<std::mutex> g(m);
      statusLines.push_back(text);
    });
  }

  // A test that never finished the wizard leaves it open, and it has to go first: it was opened on
  // *core and its callbacks write into this fixture. The wait is needed because the window may not
  // be gone when FreeWindow returns. Messages left after the core's end are pumped while the
  // bridge still exists. The synthetic options are not part of the fixture, so they are put back
  // by hand or the next test would inherit 50 frames per second.
  void TearDown() override {
    if (Tfm_vts_newcamwizard* w = vistrel::NewCamWizard()) FreeWindow(w);
    WaitQt([] { return vistrel::NewCamWizard() == nullptr; }, 5000);
    core.reset();
    MessageLoop::Current().PumpMessages();
    bridge.reset();
    SetSyntheticOptions(1, TSyntheticOptions{});
  }

  // The callbacks capture this, so the fixture must outlive the wizard; TearDown waits for that.
  // None of them opens a window, which lets the finish step run through without a user.
  TNewCamWizardEnv Env() {
    TNewCamWizardEnv env;
    // The real limit of each wait: a busy machine still passes the tests that succeed.
    env.onConnectionChecked = [this](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo) {
      std::lock_guard<std::mutex> g(m);
      checkLines.push_back(text);
    };
    // The return value plays the user's answer in the options dialog. With true the wizard goes on
    // to report a change through onCameraChanged; with false it reports none, as the ffmpeg test
    // checks.
    env.editCameraOptions = [this](int32_t uix) {
      optionsUix.push_back(uix);
      return confirmOptions;
    };
    // The unsigned uix is cast so that the pair compares directly with the signed value from
    // GetUix().
    env.onCameraChanged = [this](TVideoSource*, int32_t event, uint32_t uix) {
      changed.emplace_back(event, static_cast<int32_t>(uix));
    };
    env.openMotionSensitivity = [this](int32_t uix) { motionUix.push_back(uix); };
    env.onDestroyed = [this] { ++destroyed; };
    env.sendWebMessage = [this](const std::string& text) { reports.push_back(text); };
    return env;
  }

  // The pointer is not owned and is not cleared when the window closes. After FinishAndGetSource
  // it dangles, so Child, Next, Type and LabelText may be used only before that call.
  Tfm_vts_newcamwizard* Open() {
    wizard = OpenNewCamWizard(*core, Env());
    return wizard;
  }

  // Both the object name and the widget type must match. On a mismatch the failure names the
  // child, but the null is still returned, and most callers use the result at once.
  template <typename T>
  T* Child(const char* name) {
    T* child = wizard->findChild<T*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
  }
  // On a data page this click also runs the connection test to its end, so the tests read Label26
  // right after it. The ASSERT leaves only this helper, not the test; that is why callers check
  // Page() or the result label before they go on.
  void Next() {
    ASSERT_TRUE(wizard->NextEnabled()) << "page " << wizard->Page();
    Child<TVTSButton>("BitBtn1")->Click();
  }
  // Checking the radio button works for hidden kinds too, so the remote console and relay tests
  // reach their pages although the user is not offered them. The choice alone must be enough to
  // turn Next on.
  void Choose(const char* radio) {
    Child<QRadioButton>(radio)->setChecked(true);
    ASSERT_TRUE(wizard->NextEnabled());
  }
  // The text replaces the whole content, so an empty string clears the field. setText emits
  // textChanged but not textEdited, which means that Next is tested for changes made by code as
  // well as by typing.
  void Type(const char* edit, const std::string& text) {
    Child<QLineEdit>(edit)->setText(QString::fromStdString(text));
  }
  std::string LabelText(const char* name) { return Child<QLabel>(name)->text().toStdString(); }
  void Shot(const std::string& name) { EXPECT_TRUE(SaveScreenshot(*wizard, name)) << name; }
  // Looks for a part of a line, because log lines may carry more than the message. The lock is
  // needed as the vector may be written by a callback meanwhile.
  bool Logged(const std::vector<std::string>& lines, const std::string& part) {
    std::lock_guard<std::mutex> g(m);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  // The finish step: both boxes as the kind leaves them, then the running source.
  // The core's clock as the wall clock goes, after one step to the first source check:
  // the remote sources' retries and answer limits then run at their real pace.
  void PaceClock() {
    const int64_t now = MonotonicMs();
    // Zero means that the clock was not paced yet. The first call jumps just past one source check
    // interval; each later call adds the real time since the last one, so two calls 20 ms apart
    // move the core's clock by 20 ms. It has to be called again and again, which the tests do from
    // inside the WaitQt condition.
    if (lastPace == 0) {
      clock.Advance(kVcamSourceCheckIntervalMs + 1);
    } else {
      clock.Advance(now - lastPace);
    }
    lastPace = now;
  }

  // Fits only a test whose core had no source before: it expects exactly one and returns null
  // otherwise, so callers assert the result. The relay test has a source of its own and does these
  // steps by hand.
  TVideoSourcePtr FinishAndGetSource() {
    EXPECT_EQ(wizard->Page(), ncpFinish);
    Next();
    EXPECT_TRUE(WaitQt([] { return vistrel::NewCamWizard() == nullptr; }, 5000)) << "the finish closes the wizard";
    EXPECT_EQ(destroyed, 1);
    TVideoSourceManager* sources = core->SourceManager();
    EXPECT_EQ(sources->SourceCount(), 1);
    return sources->SourceCount() == 1 ? sources->GetSource(0) : nullptr;
  }

  ManualClock clock;
  int64_t lastPace = 0;
  // The environment guards below take their paths from here, so home must be declared before them.
  // They are set while the fixture is constructed, before SetUp creates the core, and are undone
  // after TearDown.
  TempDir home;
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  ScopedEnv runEnv{"XDG_RUNTIME_DIR", home.Path()};
  ScopedEnv configEnv{"XDG_CONFIG_HOME", home.Path()};
  ScopedEnv capture{"VISTREL_TEST_CAPTURE", "1"};
  std::unique_ptr<TQtMessageBridge> bridge;
  std::unique_ptr<Tdm_vcam_init> core;
  Tfm_vts_newcamwizard* wizard = nullptr;

  // Guards statusLines and checkLines; the other records are written without it.
  std::mutex m;
  std::vector<std::string> statusLines, checkLines, reports;
  // One entry per call, so the size tells how often a dialog was asked for and the value for which
  // camera.
  std::vector<int32_t> optionsUix, motionUix;
  // Pairs of the event number and the camera's uix.
  std::vector<std::pair<int32_t, int32_t>> changed;
  bool confirmOptions = true;
  int destroyed = 0;
};

// The wizard opens on its second page, so Back has nowhere to go although a page precedes this
// one.
TEST_F(NewCamWizard, OnlyOneExistsAndItStartsOnTheCameraTypePageWithNextOff) {
  Open();
  EXPECT_EQ(OpenNewCamWizard(*core, Env()), wizard) << "a second request shows the same wizard";
  EXPECT_EQ(wizard->Page(), ncpCameraType);
  EXPECT_EQ(wizard->History().GetCount(), 0) << "the skipped first page is not in the history";
  EXPECT_FALSE(wizard->NextEnabled()) << "no kind chosen yet";
  Child<TVTSButton>("BitBtn2")->Click();  // Back on the first page does nothing
  EXPECT_EQ(wizard->Page(), ncpCameraType);
  // Offered: a local device, an IP camera and a camera server; the remote console and
  // the relay stay hidden.
  EXPECT_FALSE(Child<QRadioButton>("RadioButton7")->isVisibleTo(wizard));
  EXPECT_FALSE(Child<QRadioButton>("RadioButton8")->isVisibleTo(wizard));
  for (const char* offered : {"RadioButton4", "RadioButton5", "RadioButton6"})
    EXPECT_TRUE(Child<QRadioButton>(offered)->isVisibleTo(wizard)) << offered;
  // The ports are filled in from the start, which is why the port is not among the fields that
  // Next waits for in the following test.
  EXPECT_EQ(Child<QSpinBox>("SpinEdit5")->value(), 5435);
  EXPECT_EQ(Child<QLineEdit>("EditRlyPort")->text(), "5430");
  Shot("wizard_1_camera_type");
  // This button closes the wizard without finishing. The window goes a little later, hence the
  // wait, and onDestroyed must have come exactly once.
  Child<TVTSButton>("VTSButton1")->Click();
  EXPECT_TRUE(WaitQt([] { return vistrel::NewCamWizard() == nullptr; }, 5000));
  EXPECT_EQ(destroyed, 1);
}

// Every change of a field sets Next for the page shown.
TEST_F(NewCamWizard, NextFollowsTheFieldsOfThePageShown) {
  Open();
  // One row per kind: the radio button that chooses it, the page that Next must lead to, and the
  // fields without which Next stays off.
  struct Case {
    const char* radio;
    int page;
    std::vector<const char*> required;  // every one must be filled
  };
  // Passwords, ports and the relay's console login are left out on purpose: Next must turn on
  // without them. For the remote console, for example, Edit8 and Edit11 are enough and Edit12 may
  // stay empty.
  const std::vector<Case> cases = {
      {"RadioButton5", ncpIpCamera, {"Edit1"}},
      {"RadioButton6", ncpCameraServer, {"Edit5"}},
      {"RadioButton7", ncpRemote, {"Edit8", "Edit11"}},
      {"RadioButton8", ncpRelay, {"EditRlyHost", "EditRlyLogin", "EditRlyAccount", "EditRlyServer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radio);
    Choose(c.radio);
    Next();
    ASSERT_EQ(wizard->Page(), c.page);
    EXPECT_FALSE(wizard->NextEnabled());
    // Fields are filled one at a time and Next is checked after each. On the relay page it must
    // stay off after the first, second and third field and turn on with the fourth, when i + 1
    // reaches 4.
    for (size_t i = 0; i < c.required.size(); ++i) {
      Type(c.required[i], "x");
      EXPECT_EQ(wizard->NextEnabled(), i + 1 == c.required.size()) << c.required[i];
    }
    // Emptying any one of them turns Next off again; a click on the page's free area
    // keeps to this page's fields.
    Type(c.required.front(), "");
    EXPECT_FALSE(wizard->NextEnabled());
    Type(c.required.front(), "x");
    EXPECT_TRUE(wizard->NextEnabled());
    QWidget* page = Child<QStackedWidget>("Notebook1")->currentWidget();
    // The event goes straight to the page widget, so no field receives it and no text changes. If
    // the handler looked at another page's fields, which are empty in part, Next would turn off
    // here.
    QMouseEvent click(QEvent::MouseButtonRelease, QPointF(2, 2), page->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(page, &click);
    EXPECT_TRUE(wizard->NextEnabled()) << "a click on the page keeps to its own fields";
    // Back must keep the chosen kind, so Next is on at once. The loop relies on being back on this
    // page, since the next row chooses its radio button here.
    Child<TVTSButton>("BitBtn2")->Click();
    ASSERT_EQ(wizard->Page(), ncpCameraType);
    EXPECT_TRUE(wizard->NextEnabled());
  }
  // The local device page: Next only while a device is selected.
  Choose("RadioButton4");
  Next();
  ASSERT_EQ(wizard->Page(), ncpLocal);
  EXPECT_FALSE(wizard->NextEnabled());
  auto* list = Child<QListWidget>("ListBox1");
  ASSERT_GT(list->count(), 0);
  list->setCurrentRow(0);
  EXPECT_TRUE(wizard->NextEnabled());
  // Clearing the selection leaves the current row as it was, so Next has to follow the selected
  // items and not currentRow().
  list->clearSelection();
  EXPECT_FALSE(wizard->NextEnabled());
}

TEST_F(NewCamWizard, FactoryDefaultsComeFromTheSettings) {
  Open();
  Choose("RadioButton5");
  Next();
  auto* model = Child<QComboBox>("ComboBox1");
  EXPECT_EQ(model->currentIndex(), 0);
  EXPECT_EQ(model->itemText(3), " IP HTTP/MJPEG Camera");
  // setCurrentIndex does not emit activated, which Qt sends only for a choice by the user, so the
  // signal is emitted by hand. The tests that only set the index to 3 therefore do not go through
  // the step that fills in defaults.
  auto choose = [&](const char* text) {
    const int index = model->findText(text);
    ASSERT_GE(index, 0) << text;
    model->setCurrentIndex(index);
    emit model->activated(index);
  };
  choose("Edimax IC-1500");
  EXPECT_EQ(Child<QLineEdit>("Edit2")->text(), "/snapshot.cgi");
  EXPECT_EQ(Child<QLineEdit>("Edit3")->text(), "admin");
  EXPECT_EQ(Child<QLineEdit>("Edit4")->text(), "8529");
  EXPECT_EQ(Child<QLineEdit>("Edit4")->echoMode(), QLineEdit::Password);
  // A model without defaults must empty all three fields, or the previous model's path and login
  // would be sent to the wrong camera.
  choose("DLink DSC-900");
  EXPECT_TRUE(Child<QLineEdit>("Edit2")->text().isEmpty());
  EXPECT_TRUE(Child<QLineEdit>("Edit3")->text().isEmpty());
  EXPECT_TRUE(Child<QLineEdit>("Edit4")->text().isEmpty());
  // Another deployment's defaults, from its settings; the password in scrambled form.
  TVRavUvefig& config = *core->Config();
  // The wizard is already open when these are written, so the defaults must be read at each choice
  // and not once when the page is built.
  config.WriteString(RK_VTS_CFC, "/img/snap.jpg");
  config.WriteString(RK_VTS_CFU, "root");
  config.WriteScrambled(RK_VTS_CFP, "Zmena-1");
  choose("Edimax IC-1500");
  EXPECT_EQ(Child<QLineEdit>("Edit2")->text(), "/img/snap.jpg");
  EXPECT_EQ(Child<QLineEdit>("Edit3")->text(), "root");
  EXPECT_EQ(Child<QLineEdit>("Edit4")->text(), "Zmena-1");
  // ReadString gives the value as it is stored, without unscrambling it, so this looks at what
  // really lies in the settings.
  EXPECT_EQ(config.ReadString(RK_VTS_CFP, "").find("Zmena"), std::string::npos) << "never stored in the clear";
  // The driver code is not the model code: 5 gives 4 and 4 gives 3, while 2 and 6 both give 2. Two
  // models may share a driver, so the mapping cannot be turned round.
  EXPECT_EQ(Tfm_vts_newcamwizard::DriverCodeOf(2), 2);
  EXPECT_EQ(Tfm_vts_newcamwizard::DriverCodeOf(5), 4);
  EXPECT_EQ(Tfm_vts_newcamwizard::DriverCodeOf(4), 3);
  EXPECT_EQ(Tfm_vts_newcamwizard::DriverCodeOf(6), 2);
}

TEST_F(NewCamWizard, LocalDeviceEndsWithARunningSourceAndTheCameraDialogs) {
  Open();
  Choose("RadioButton4");
  Next();
  auto* list = Child<QListWidget>("ListBox1");
  // The device is looked up by its exact name, because a machine with real cameras may list others
  // beside it and their order is not known.
  const auto found = list->findItems(kSyntheticDeviceName, Qt::MatchExactly);
  ASSERT_EQ(found.size(), 1);
  list->setCurrentItem(found[0]);
  Shot("wizard_2_local_device");
  Next();
  ASSERT_EQ(wizard->Page(), ncpTest);
  EXPECT_EQ(LabelText("Label26"), "OK");
  EXPECT_EQ(LabelText("Label25"), "Nastavení kamery je v pořádku");
  Shot("wizard_5_test_passed");
  Next();
  ASSERT_EQ(wizard->Page(), ncpFinish);
  // For a local device both follow-up steps are offered and ticked. CheckBox2 leads to the camera
  // options and CheckBox1 to the motion sensitivity, as the recorded calls show below.
  EXPECT_TRUE(Child<QCheckBox>("CheckBox1")->isChecked());
  EXPECT_TRUE(Child<QCheckBox>("CheckBox1")->isEnabled());
  EXPECT_TRUE(Child<QCheckBox>("CheckBox2")->isChecked());
  EXPECT_TRUE(Child<QCheckBox>("CheckBox2")->isEnabled());
  Shot("wizard_6_finish");
  TVideoSourcePtr source = FinishAndGetSource();
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->IsActive());
  ASSERT_GT(source->GetCameraCount(), 0);
  const int32_t uix = source->GetCamera(0)->GetUix();
  // Each dialog must be asked for once and with the uix of the new camera. The change is reported
  // because confirmOptions is still true.
  EXPECT_EQ(optionsUix, std::vector<int32_t>{uix});
  EXPECT_EQ(changed, (std::vector<std::pair<int32_t, int32_t>>{{2, uix}}));
  EXPECT_EQ(motionUix, std::vector<int32_t>{uix});
  // "Record only on motion" stayed ticked in the options: the camera records on motion
  // (the camera menu's "Nahrávat při pohybu"), not "Detekce bez nahrávání".
  TCameraStatusRec status;
  core->SourceManager()->CameraInfoByUniix(uix, status);
  EXPECT_TRUE(status.RecordOnMotion);
  EXPECT_EQ(status.StatusIcon, 2);
}

TEST_F(NewCamWizard, BackFromAFailedTestReturnsToTheDataPageAndTheReportHidesTheCredentials) {
  // Nothing listens on this port, so the connection fails quickly and without any outside peer.
  const uint16_t closed = FreeTcpPort();
  Open();
  Choose("RadioButton5");
  Next();
  Type("Edit1", "127.0.0.1");
  Child<QSpinBox>("SpinEdit1")->setValue(closed);
  Type("Edit2", "cam.mjpg");
  Type("Edit3", "operator7");
  Type("Edit4", "Tajne-heslo");
  Child<QComboBox>("ComboBox1")->setCurrentIndex(3);
  Shot("wizard_3_ip_camera");
  Next();
  ASSERT_EQ(wizard->Page(), ncpTest);
  EXPECT_EQ(LabelText("Label25"), "V nastavení kamery je chyba");
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix. Unlike find, it does not search the rest.
  EXPECT_EQ(LabelText("Label26").rfind("ERROR: ", 0), 0u) << LabelText("Label26");
  // A failed test must keep Next off, as the finish page would otherwise create a source from
  // settings that do not work.
  EXPECT_FALSE(wizard->NextEnabled());
  Shot("wizard_5_test_failed");
  ASSERT_EQ(reports.size(), 1u);
  // The number in brackets tells the kind of connection: 1 for the IP camera here, 4 for the relay
  // in a later test.
  EXPECT_EQ(reports[0].rfind("Camera setup (1): ", 0), 0u) << reports[0];
  for (const char* secret : {"operator7", "Tajne-heslo"})
    EXPECT_EQ(reports[0].find(secret), std::string::npos) << secret << " in " << reports[0];
  Child<TVTSButton>("BitBtn2")->Click();
  // Back skips to the page the data came from, with its fields still filled, so Next is on and the
  // user can correct one value.
  EXPECT_EQ(wizard->Page(), ncpIpCamera);
  EXPECT_TRUE(wizard->NextEnabled());
  // No report when the settings forbid it.
  core->Config()->WriteBool("RK_VTS_IM", false);
  // The port is still closed, so this second test fails like the first. The count staying at 1
  // shows that the setting held the report back, and that it is read at each test.
  Next();
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(NewCamWizard, IpCameraOfFfmpegsMjpegStreamEndsWithARunningSource) {
  if (!HaveProgram("ffmpeg")) VISTREL_PEER_MISSING() << "ffmpeg is not installed (scripts/packages/camera.txt)";
  const uint16_t port = FreeTcpPort();
  // ffmpeg serves one client: one for the test, one for the source.
  auto ffmpeg = std::make_unique<TestProcess>("ffmpeg", FfmpegMjpegServerArgs(port));
  ASSERT_TRUE(WaitQt([&] { return LoopbackListening(port); }, 30000));
  Open();
  // Plays a user who cancels the options dialog: the dialog is still asked for once, but no change
  // may be reported.
  confirmOptions = false;
  Choose("RadioButton5");
  Next();
  Child<QComboBox>("ComboBox1")->setCurrentIndex(3);  // " IP HTTP/MJPEG Camera"
  Type("Edit1", "127.0.0.1");
  Type("Edit2", "cam.mjpg");
  Child<QSpinBox>("SpinEdit1")->setValue(port);
  Next();
  ASSERT_EQ(wizard->Page(), ncpTest);
  ASSERT_EQ(LabelText("Label26"), "OK") << LabelText("Label26");
  Next();
  Child<QCheckBox>("CheckBox1")->setChecked(false);
  // The old process has to end first. Assigning the new one directly would start it while the old
  // one still held the port. This is done before the finish, because the source connects when the
  // wizard creates it.
  ffmpeg.reset();
  ffmpeg = std::make_unique<TestProcess>("ffmpeg", FfmpegMjpegServerArgs(port));
  ASSERT_TRUE(WaitQt([&] { return LoopbackListening(port); }, 30000));
  TVideoSourcePtr source = FinishAndGetSource();
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->IsActive());
  ASSERT_EQ(source->GetCameraCount(), 1);
  TCommonCamera* camera = source->GetCamera(0);
  // The source reads the stream: frames arrive.
  EXPECT_TRUE(WaitQt(
      [&] {
        // GetFrame may fail until the first picture has been read, so each pass tries again with
        // an empty stream and info until the time limit.
        TMemoryStream frame;
        TCameraFrameInfo info;
        return camera->GetFrame(frame, info) && frame.GetSize() > 0;
      },
      30000));
  EXPECT_EQ(optionsUix.size(), 1u);
  EXPECT_TRUE(changed.empty()) << "options not confirmed: no change reported";
  EXPECT_TRUE(motionUix.empty()) << "the motion box was cleared";
}

TEST_F(NewCamWizard, CameraServerEndsWithARunningSource) {
  const std::string jpeg = JpegBytes(64, 48, QColor(10, 120, 200));
  // The password here must equal the one typed into Edit6. The server lives in the test body, so
  // it is gone before TearDown ends the core and its running source.
  ScriptedCameraServer server(ServeCamera("srvpw", {jpeg}, kCameraServerTestStamp), 2);
  Open();
  Choose("RadioButton6");
  Next();
  ASSERT_EQ(wizard->Page(), ncpCameraServer);
  EXPECT_EQ(Child<QSpinBox>("SpinEdit2")->value(), 5431);
  Type("Edit5", "127.0.0.1");
  Child<QSpinBox>("SpinEdit2")->setValue(server.Port());
  Type("Edit6", "srvpw");
  Shot("wizard_4_camera_server");
  Next();
  ASSERT_EQ(LabelText("Label26"), "OK") << LabelText("Label26");
  Next();
  TVideoSourcePtr source = FinishAndGetSource();
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->IsActive());
  EXPECT_TRUE(WaitQt([&] { return server.RequestCount() >= 2; }, 20000)) << "the source asks for pictures";
}

TEST_F(NewCamWizard, RemoteInstallationNeedsTheConsoleLoginAndEndsWithItsCameras) {
  // Declared before farServer, which works on it, so that it is destroyed after the server.
  TFarCore far;
  far.storageDir = home.Path();
  far.SetCameras({{7, "Gate"}, {8, "Yard"}});
  TRwcServerLimits limits;
  limits.BindAddress = "127.0.0.1";
  limits.PassSleepMs = 10;
  TRwcServer farServer(far, limits);
  // Port 0 lets the system pick a free port; the wizard gets the real one from farServer.Port().
  // The login and password are the ones typed into Edit11 and Edit12.
  ASSERT_TRUE(farServer.Setup(0, true, "admin", "secret"));
  farServer.Activate();

  Open();
  Choose("RadioButton7");
  Next();
  ASSERT_EQ(wizard->Page(), ncpRemote);
  Type("Edit8", "127.0.0.1");
  Child<QSpinBox>("SpinEdit5")->setValue(farServer.Port());
  Type("Edit11", "admin");
  Type("Edit12", "secret");
  Shot("wizard_11_remote");
  Next();
  ASSERT_EQ(LabelText("Label26"), "OK") << LabelText("Label26");
  Next();
  ASSERT_EQ(wizard->Page(), ncpFinish);
  // The cameras belong to the other installation, so the follow-up steps are not offered: the
  // motion box is off and disabled, and neither callback may be called at the finish.
  EXPECT_FALSE(Child<QCheckBox>("CheckBox1")->isEnabled());
  EXPECT_FALSE(Child<QCheckBox>("CheckBox1")->isChecked());
  EXPECT_FALSE(Child<QCheckBox>("CheckBox2")->isChecked());
  // The description has to be read now, as the wizard no longer exists after the finish.
  auto description = wizard->BuildDescription();
  EXPECT_EQ(description->Kind, 3);
  EXPECT_EQ(description->User, "admin");
  EXPECT_EQ(description->Password, "secret");
  TVideoSourcePtr source = FinishAndGetSource();
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->IsActive());
  // The source is active before its cameras are known. Its retries and time limits go by the
  // core's clock, which stands still by itself, so the condition moves it on every pass; without
  // that the list might never arrive.
  EXPECT_TRUE(WaitQt(
      [&] {
        PaceClock();
        return source->GetCameraCount() == 2;
      },
      30000));
  EXPECT_TRUE(optionsUix.empty());
  EXPECT_TRUE(motionUix.empty());
  farServer.Deactivate();
}

// The relay's refusal names the user: the maker's report carries no host, user or
// password of the camera's connection.
TEST_F(NewCamWizard, ARefusedRelayLoginIsReportedWithoutHostUserOrPassword) {
  FakeRelay relay;
  // The account and user exist and only the password typed below is wrong, so the refusal comes
  // from the login and not from an unknown member.
  relay.AddMember("ACC", "viewer", "viewerpw");
  Open();
  Choose("RadioButton8");
  Next();
  Type("EditRlyHost", "127.0.0.1");
  Type("EditRlyPort", std::to_string(relay.Port()));
  Type("EditRlyAccount", "ACC");
  Type("EditRlyLogin", "viewer");
  Type("EditRlyPassword", "Spatne-heslo");
  Type("EditRlyServer", "srv");
  Next();
  ASSERT_EQ(wizard->Page(), ncpTest);
  // The user at the screen may see the login name in the error, while the report sent out must
  // carry *** in its place. Both texts come from the same refusal.
  EXPECT_NE(LabelText("Label26").find("Relay login refused for viewer"), std::string::npos) << LabelText("Label26");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("Camera setup (4): ", 0), 0u) << reports[0];
  EXPECT_NE(reports[0].find("Relay login refused for ***"), std::string::npos) << reports[0];
  for (const char* secret : {"127.0.0.1", "viewer", "Spatne-heslo"})
    EXPECT_EQ(reports[0].find(secret), std::string::npos) << secret << " in " << reports[0];
}

// Through the relay to an installation that serves its cameras on a relay account:
// here the core itself, which serves its local camera as "srv" and reaches it again
// as "viewer".
TEST_F(NewCamWizard, RelayEndsWithARunningSourceShowingTheFarCameras) {
  FakeRelay relay;
  relay.AddMember("ACC", "srv", "relaypw");
  relay.AddMember("ACC", "viewer", "viewerpw");
  // The camera to be found through the relay is a source made directly on the core, without the
  // wizard. It takes index 0, so the wizard's source will be at index 1.
  TVdsCheckConnectionPacket local;
  local.SetKind0(kSyntheticDeviceName);
  TVideoSourcePtr own = core->CreateSourceFromDescription(local);
  ASSERT_NE(own, nullptr);
  own->Start();
  TVRavUvefig& config = *core->Config();
  // The core's own place on the relay: it signs in as "srv" on the account "ACC". The two console
  // values are the login that the wizard must give in its console fields. All of them are written
  // before RestartServers, which puts them to use.
  config.WriteBool("RK_VTS_RLYE", true);
  config.WriteString("RK_VTS_RLYH", "127.0.0.1");
  config.WriteInteger("RK_VTS_RLYPO", relay.Port());
  config.WriteString("RK_VTS_RLYU", "srv");
  config.WriteScrambled("RK_VTS_RLYP", "relaypw");
  config.WriteString("RK_VTS_RLYAC", "ACC");
  config.WriteScrambled("RK_VTS_CLO", "admin");
  config.WriteScrambled("RK_VTS_CPD", "consolepw");
  core->RestartServers();
  // The core must be connected to the relay before the wizard tests the way to "srv"; otherwise
  // there would be nobody to reach.
  ASSERT_TRUE(WaitQt([&] { return relay.Connections() >= 1; }, 20000));

  Open();
  Choose("RadioButton8");
  Next();
  Type("EditRlyHost", "127.0.0.1");
  Type("EditRlyPort", std::to_string(relay.Port()));
  Type("EditRlyAccount", "ACC");
  Type("EditRlyLogin", "viewer");
  Type("EditRlyPassword", "viewerpw");
  Type("EditRlyServer", "srv");
  Type("EditRlyConsoleLogin", "admin");
  Type("EditRlyConsolePassword", "consolepw");
  Next();
  ASSERT_EQ(LabelText("Label26"), "OK") << LabelText("Label26");
  Next();
  ASSERT_EQ(wizard->Page(), ncpFinish);
  // FinishAndGetSource does not fit here, since it expects a single source and this core already
  // has one.
  Next();
  ASSERT_TRUE(WaitQt([] { return vistrel::NewCamWizard() == nullptr; }, 5000));
  TVideoSourceManager* sources = core->SourceManager();
  ASSERT_EQ(sources->SourceCount(), 2);
  TVideoSourcePtr source = sources->GetSource(1);
  EXPECT_TRUE(source->IsActive());
  EXPECT_TRUE(WaitQt(
      [&] {
        PaceClock();
        return source->GetCameraCount() >= 1;
      },
      30000));
}

// No connection is made: the test stays on the relay page and checks that each field lands in its
// own member, above all that the relay login and the console login are not mixed up.
TEST_F(NewCamWizard, RelayPageBuildsTheRelayDescription) {
  Open();
  Choose("RadioButton8");
  Next();
  Type("EditRlyHost", "relay.example");
  Type("EditRlyAccount", "ACC");
  Type("EditRlyLogin", "viewer");
  Type("EditRlyPassword", "viewerpw");
  Type("EditRlyServer", "srv");
  Type("EditRlyConsoleLogin", "admin");
  Type("EditRlyConsolePassword", "consolepw");
  Shot("wizard_12_relay");
  auto d = wizard->BuildDescription();
  EXPECT_EQ(d->Kind, 4);
  EXPECT_EQ(d->AccountCode, "ACC");
  EXPECT_EQ(d->Host, "relay.example");
  // The port was not typed. It comes from the text "5430" that the page starts with, turned into a
  // number.
  EXPECT_EQ(d->Port, 5430);
  EXPECT_EQ(d->User, "viewer");
  EXPECT_EQ(d->Password, "viewerpw");
  EXPECT_EQ(d->ServerName, "srv");
  EXPECT_EQ(d->ConsoleLogin, "admin");
  EXPECT_EQ(d->ConsolePassword, "consolepw");
}

// ---- The camera model list -----------------------------------------------------------------

TEST(CamSetupList, LinesAreFilteredAndRefusedWithALogLine) {
  // The slash makes the field one character longer than the limit, the shortest length that must
  // be refused.
  const std::string longCommand = "/" + std::string(kCamSetupFieldMaxLength, 'a');
  // After the header, each line tries one rule: a quoted field with a semicolon and doubled
  // quotes, a missing format, a control character, a field that is too long, and a last line that
  // ends in \n alone.
  const std::string text =
      "Maker;Model;x;Format;Command;L;R;D;U\r\n"
      "Axon;\"M-10; \"\"outdoor\"\"\";;JPG;/jpg/image.jpg;/l;/r;/d;/u\r\n"
      "Axon;M-11;;;/nothing.cgi\r\n"
      "Axon;M-12;;mjpg;/video\x01.cgi\r\n"
      "Axon;M-13;;mjpg;" +
      longCommand +
      "\r\n"
      "Axon;M-14;;jpg;/lower.jpg\n";
  std::vector<std::string> log;
  const auto lines = ParseCamSetupList(text, [&](const std::string& l) { log.push_back(l); });
  // Six lines go in and three come out: the header, M-10 and M-14.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Maker, "Maker") << "the header is kept (shown, not choosable)";
  EXPECT_EQ(lines[1].Model, "M-10; \"outdoor\"");
  EXPECT_EQ(lines[1].Command, "/jpg/image.jpg");
  EXPECT_EQ(lines[1].TiltUp, "/u");
  EXPECT_EQ(lines[2].Model, "M-14");
  EXPECT_EQ(log,
            (std::vector<std::string>{"Camera model list: line 4 refused, it holds control characters",
                                      "Camera model list: line 5 refused, a field is longer than 255 characters"}));
}

TEST(CamSetupList, DialogConfirmsNeitherTheHeaderNorNothing) {
  Tfm_vts_selectcamcfg dialog(ParseCamSetupList("Maker;Model;;Format;Command\nAxon;M-10;;JPG;/a.jpg\n", nullptr));
  dialog.show();
  auto* list = dialog.findChild<QListWidget*>("ListBox1");
  // Confirm must leave the dialog open while no row is selected, and Selected() stays empty until
  // a real model is confirmed.
  dialog.Confirm();
  EXPECT_TRUE(dialog.isVisible()) << "nothing selected";
  list->setCurrentRow(0);
  dialog.Confirm();
  EXPECT_TRUE(dialog.isVisible()) << "the header";
  EXPECT_TRUE(dialog.Selected().Command.empty());
  list->setCurrentRow(1);
  // Rows have fixed columns: maker 15, model 70 and the rest 200 characters, with one space
  // between them, 287 in all. "Axon" is padded to 15 and followed by the space, so "M-10" starts
  // at position 16 and ends at 20.
  EXPECT_EQ(dialog.RowText(1).size(), 15u + 1 + 70 + 1 + 200);
  EXPECT_EQ(dialog.RowText(1).substr(0, 20), "Axon            M-10");
  dialog.Confirm();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.Selected().Command, "/a.jpg");
}

TEST_F(NewCamWizard, ModelListFromTheWebServerFillsTheCommandAndModel) {
  if (!HaveProgram("python3")) VISTREL_PEER_MISSING() << "python3 is not installed";
  TempDir site;
  // The wizard adds this path to the address from the settings, so the file has to lie exactly
  // here below the server's root.
  std::filesystem::create_directories(site.Path() + "/distrib/vistrel");
  WriteFileBytes(site.Path() + "/distrib/vistrel/camsetup.csv",
                 "Výrobce;Model;;Formát;Příkaz;Vlevo;Vpravo;Dolů;Nahoru\r\n"
                 "Axon;M-10;;JPG;/jpg/image.jpg;/l;/r;/d;/u\r\n"
                 "Axon;M-20;;jpg;/lower.jpg;;;;\r\n"
                 "Evil;\x1b[2J;;MJPG;/x\r\n"
                 "Skipped;No format;;;/y\r\n");
  const uint16_t port = FreeTcpPort();
  TestProcess http("python3",
                   {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", site.Path()});
  ASSERT_TRUE(WaitQt([&] { return LoopbackListening(port); }, 30000));
  core->Config()->WriteString(RK_VTS_CSA, "http://127.0.0.1:" + std::to_string(port) + "/");

  Open();
  Choose("RadioButton5");
  Next();
  Type("Edit1", "cam.local");
  Type("Edit3", "keepme");
  int rows = 0;
  // The click runs the dialog and returns only once it is closed. The handler therefore has to be
  // set up before the click, and it does the choosing and confirming while the click is still
  // waiting. When pick returns, the fields are already filled.
  auto pick = [&](int row) {
    WhenModalShown([&, row](QWidget* modal) {
      auto* dialog = qobject_cast<Tfm_vts_selectcamcfg*>(modal);
      ASSERT_NE(dialog, nullptr);
      rows = static_cast<int>(dialog->Lines().size());
      wizard->Image17Click();  // a second click while the list is open does nothing
      if (row == 1) {
        EXPECT_TRUE(SaveScreenshot(*dialog, "wizard_model_list"));
      }
      dialog->findChild<QListWidget*>("ListBox1")->setCurrentRow(row);
      dialog->Confirm();
    });
    wizard->Image17Click();
  };
  pick(1);
  EXPECT_EQ(rows, 3) << "header, M-10, M-20";
  EXPECT_EQ(Child<QLineEdit>("Edit2")->text(), "/jpg/image.jpg");
  EXPECT_EQ(Child<QComboBox>("ComboBox1")->currentData().toInt(), 6);
  // The order is left, right, down, up, as in the columns of the file.
  EXPECT_EQ(wizard->PtzCommands(), (std::vector<std::string>{"/l", "/r", "/d", "/u"}));
  EXPECT_EQ(Child<QLineEdit>("Edit1")->text(), "cam.local") << "the list changes nothing else";
  EXPECT_EQ(Child<QLineEdit>("Edit3")->text(), "keepme");
  // Choosing a model sends one report, with the command first and then format, model and maker. It
  // holds nothing from the address or login fields.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Camera command: /jpg/image.jpg, JPG, M-10, Axon");
  EXPECT_TRUE(Logged(statusLines, "Camera model list: line 4 refused, it holds control characters"));
  auto d = wizard->BuildDescription();
  EXPECT_EQ(d->ModelCode, 6);
  EXPECT_EQ(d->PtzLeft, "/l");
  EXPECT_EQ(d->PtzUp, "/u");

  pick(2);  // "jpg" in lower case is not the single-picture format
  EXPECT_EQ(Child<QComboBox>("ComboBox1")->currentData().toInt(), 3);
  EXPECT_EQ(Child<QLineEdit>("Edit2")->text(), "/lower.jpg");
  EXPECT_EQ(Child<QLineEdit>("Edit3")->text(), "keepme") << "no defaults filled";

  // Leaving the camera type page with Next empties the pan/tilt commands.
  Child<TVTSButton>("BitBtn2")->Click();
  Next();
  EXPECT_EQ(wizard->PtzCommands(), (std::vector<std::string>{"", "", "", ""}));
}

TEST_F(NewCamWizard, AFailedModelListDownloadShowsTheErrorAndStays) {
  // Nothing listens on this port, so the download fails without a web server.
  core->Config()->WriteString(RK_VTS_CSA, "http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/");
  Open();
  Choose("RadioButton5");
  Next();
  std::string message;
  // The error box is modal, so the click below would not return unless this handler closed it. The
  // texts of all labels are joined, as it does not matter which one holds the message.
  WhenModalShown([&](QWidget* modal) {
    for (QLabel* l : modal->findChildren<QLabel*>()) message += l->text().toStdString();
    modal->close();
  });
  wizard->Image17Click();
  EXPECT_NE(message.find("Chyba při stahování dat ze serveru Brovik: "), std::string::npos) << message;
  EXPECT_EQ(wizard->Page(), ncpIpCamera);
}

}  // namespace
}  // namespace vistrel
