#pragma once
// The new camera wizard: from the choice of a camera kind (local capture device, IP
// camera, network camera server, remote installation, relay) through its connection
// data and a connection test to a running video source, optionally followed by the
// camera options and the motion dialog, which the main window opens through hooks.
// Only one wizard exists at a time (OpenNewCamWizard); closing it frees it.
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/IntList.h"
#include "core/base/LogCallback.h"
#include "core/base/QvLangTable.h"
#include "core/capture/VideoSource.h"
#include "core/server/ConnectionChecker.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QRadioButton;
class QSpinBox;
class QStackedWidget;

namespace vistrel {

class Tdm_vcam_init;
class TCommonCamera;
class TKelCoreHttp;
class TQtFormLanguage;
class TVdsCheckConnectionPacket;
class TVTSButton;

const TQvLangTable& vts_fm_newcamwizard_lgd();

// Settings of the wizard (common section of the configuration file).
// Where the camera model list lies: its address, to which the list's path is joined.
constexpr const char* RK_VTS_CSA = "RK_VTS_CSA";
constexpr const char* kDefaultCamSetupAddress = "http://www.vistrel.cz/";
constexpr const char* kCamSetupPath = "/distrib/vistrel/camsetup.csv";
// The factory defaults of the camera whose model byte is 2: command, user and
// password (scrambled hex form; none stored means the maker's "8529").
constexpr const char* RK_VTS_CFC = "RK_VTS_CFC";
constexpr const char* RK_VTS_CFU = "RK_VTS_CFU";
constexpr const char* RK_VTS_CFP = "RK_VTS_CFP";
constexpr const char* kFactoryCommand = "/snapshot.cgi";
constexpr const char* kFactoryUser = "admin";
constexpr const char* kFactoryPassword = "8529";

// Camera kinds of the camera type page.
enum TNewCamKind : int32_t { nckLocal = 0, nckIpCamera = 1, nckCameraServer = 2, nckRemote = 3, nckRelay = 4 };

// Pages of Notebook1.
enum TNewCamPage : int {
  ncpSystemType = 0,
  ncpCameraType = 1,
  ncpLocal = 2,
  ncpIpCamera = 3,
  ncpCameraServer = 4,
  ncpTest = 5,
  ncpFinish = 6,
  ncpRemote = 11,
  ncpRelay = 12,
};

// What the wizard needs of the program around it.
struct TNewCamWizardEnv {
  // The main window's connection callback: every line of a connection test.
  TCameraLogCallback onConnectionChecked;
  // Opens the camera options of the camera; true when they were confirmed.
  std::function<bool(int32_t uix)> editCameraOptions;
  // The main window's camera-changed handler (change kind 2 after the options).
  std::function<void(TVideoSource* source, int32_t event, uint32_t uix)> onCameraChanged;
  // Opens the motion sensitivity dialog of the camera.
  std::function<void(int32_t uix)> openMotionSensitivity;
  // The wizard is going: the main window lets go of its reference.
  std::function<void()> onDestroyed;
  // The maker's web event report; the core's log module when empty.
  std::function<void(const std::string& text)> sendWebMessage;
  // The names of the local capture devices; the core's device list when empty.
  std::function<std::vector<std::string>()> listDevices;
  // The limit of each wait of a connection test (tests shorten it).
  int checkWaitMs = kConnectionCheckWaitMs;
};

class Tfm_vts_newcamwizard : public QWidget {
  Q_OBJECT

 public:
  Tfm_vts_newcamwizard(Tdm_vcam_init& core, TNewCamWizardEnv env, QWidget* parent = nullptr);
  ~Tfm_vts_newcamwizard() override;

  // Next, Back and Close.
  void BitBtn1Click();
  void BitBtn2Click();
  void BitBtn3Click();
  // The model list: download, selection dialog, fields filled from the chosen line.
  void Image17Click();

  int Page() const;
  int32_t CameraKind() const;
  bool NextEnabled() const;
  const TIntList& History() const { return history_; }
  // The four pan/tilt commands of the chosen model line.
  const std::vector<std::string>& PtzCommands() const { return ptz_; }
  // The connection description of the data entered (the finish step hands it over).
  std::unique_ptr<TVdsCheckConnectionPacket> BuildDescription() const;
  // The source that the finish step created (none before or when none came back).
  TVideoSourcePtr CreatedSource() const { return created_; }
  // The driver code of an IP camera model byte.
  static uint8_t DriverCodeOf(uint8_t modelByte);

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  QWidget* AddPage(int number, const char* name, const char* caption);
  // Sets Next for the page shown from its fields.
  void UpdateNext();
  void SetNext(bool on);
  void GoTo(int page, bool fromUser);
  void Finish();
  // After the new camera's options: records on motion when the user ticked it.
  void RecordOnMotionWhenTicked(TCommonCamera& camera);
  void RunConnectionTest();
  void ModelChanged(bool fillDefaults);
  void ReportToMaker(const std::string& text);
  // The text without the camera's host, user and password.
  std::string WithoutCredentials(const std::string& text) const;
  uint8_t ModelByte() const;
  void SelectModelByte(uint8_t modelByte);
  std::string Text(int id) const;

  Tdm_vcam_init& core_;
  TNewCamWizardEnv env_;
  std::unique_ptr<TQtFormLanguage> lang_;
  std::unique_ptr<TKelCoreHttp> KelCoreHttp1;
  TIntList history_;
  TCriticalSection downloadLock_;
  bool downloading_ = false;
  bool testPassed_ = false;
  bool testing_ = false;  // a connection test runs
  std::vector<std::string> ptz_{"", "", "", ""};
  TVideoSourcePtr created_;

  QStackedWidget* Notebook1 = nullptr;
  QLabel* PageCaption = nullptr;
  TVTSButton* BitBtn1 = nullptr;     // Next
  TVTSButton* BitBtn2 = nullptr;     // Back
  TVTSButton* VTSButton1 = nullptr;  // Close
  QRadioButton* RadioButton4 = nullptr;
  QRadioButton* RadioButton5 = nullptr;
  QRadioButton* RadioButton6 = nullptr;
  QRadioButton* RadioButton7 = nullptr;
  QRadioButton* RadioButton8 = nullptr;
  QListWidget* ListBox1 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QSpinBox* SpinEdit1 = nullptr;
  QLineEdit* Edit3 = nullptr;
  QLineEdit* Edit4 = nullptr;
  QLabel* Label62 = nullptr;
  QLabel* Label48 = nullptr;
  QLineEdit* Edit5 = nullptr;
  QSpinBox* SpinEdit2 = nullptr;
  QLineEdit* Edit6 = nullptr;
  QLabel* Image5 = nullptr;
  QLabel* Label25 = nullptr;
  QLabel* Label26 = nullptr;
  QCheckBox* CheckBox1 = nullptr;
  QCheckBox* CheckBox2 = nullptr;
  QLineEdit* Edit8 = nullptr;
  QSpinBox* SpinEdit5 = nullptr;
  QLineEdit* Edit11 = nullptr;  // the console login of the remote installation
  QLineEdit* Edit12 = nullptr;
  QLineEdit* EditRlyHost = nullptr;
  QLineEdit* EditRlyPort = nullptr;
  QLineEdit* EditRlyAccount = nullptr;
  QLineEdit* EditRlyPassword = nullptr;
  QLineEdit* EditRlyServer = nullptr;
  QLineEdit* EditRlyLogin = nullptr;
  QLineEdit* EditRlyConsoleLogin = nullptr;
  QLineEdit* EditRlyConsolePassword = nullptr;
};

// The one wizard: shown (and brought to the front) when it exists, else created on
// the core and shown. NewCamWizard() is the one that exists, or null.
Tfm_vts_newcamwizard* OpenNewCamWizard(Tdm_vcam_init& core, TNewCamWizardEnv env);
Tfm_vts_newcamwizard* NewCamWizard();

}  // namespace vistrel
