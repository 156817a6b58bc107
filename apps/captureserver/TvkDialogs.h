#pragma once
// The camera server's small windows: the login, the language choice, the event list,
// the options window with the device choice, and the device dialogs (the stream's
// formats and sizes, the picture's controls, the video inputs).
#include <QDialog>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/captureserver/TvkOptions.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QToolButton;

namespace vistrel {

class TQtFormLanguage;
class TVideoDevice;
class TVideoDeviceManager;
class Tfm_tvksrv_main;

// ---- Login --------------------------------------------------------------------------

class Tfm_tvkcon_login : public QDialog {
  Q_OBJECT

 public:
  Tfm_tvkcon_login(const std::string& caption, const std::string& prompt, QWidget* parent = nullptr);
  ~Tfm_tvkcon_login() override;
  std::string Typed() const;
  bool Confirmed() const { return confirmed_; }
  // The open login dialog, or null.
  static Tfm_tvkcon_login* Current();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Finish(bool confirmed);
  QLabel* Label1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QToolButton* ToolButton1 = nullptr;
  QToolButton* ToolButton2 = nullptr;
  bool confirmed_ = false;
  std::unique_ptr<TQtFormLanguage> language_;
};

// Modal; true when confirmed with exactly the password. A second call while one is
// open is refused at once (false).
bool ShowTvkLogin(const std::string& caption, const std::string& prompt, const std::string& password,
                  QWidget* parent = nullptr);

// ---- Language -----------------------------------------------------------------------

class Tfm_tvk_selectlanguage : public QDialog {
  Q_OBJECT

 public:
  explicit Tfm_tvk_selectlanguage(int32_t language, QWidget* parent = nullptr);
  ~Tfm_tvk_selectlanguage() override;
  int32_t Chosen() const;

 private:
  QListWidget* ListBox1 = nullptr;
  std::unique_ptr<TQtFormLanguage> language_;
};

// Modal; on confirmation the chosen language identifier is stored in `language`.
bool SelectTvkLanguage(int32_t& language, QWidget* parent = nullptr);

// ---- Events -------------------------------------------------------------------------

class Tfm_tvksrv_events : public QDialog {
  Q_OBJECT

 public:
  explicit Tfm_tvksrv_events(const std::vector<std::string>& lines, QWidget* parent = nullptr);
  ~Tfm_tvksrv_events() override;
  void ShowSelected();

 private:
  QListWidget* ListBox1 = nullptr;
  QToolButton* ToolButton1 = nullptr;
  QToolButton* ToolButton2 = nullptr;
  std::unique_ptr<TQtFormLanguage> language_;
};

void ShowTvkEvents(const std::vector<std::string>& lines, QWidget* parent = nullptr);

// ---- Options ------------------------------------------------------------------------

class Tfm_tvksrv_options : public QDialog {
  Q_OBJECT

 public:
  Tfm_tvksrv_options(TTvkOptions& options, TVideoDeviceManager* manager, std::string programPath,
                     QWidget* parent = nullptr);
  ~Tfm_tvksrv_options() override;

  void LoadOptions();
  // "&Potvrdit": writes every value, the autostart entry, and closes.
  void SaveOptions();
  // A device chosen in the list: opened and made current, its formats and crossbar
  // inputs listed, the dialog buttons enabled by what the device offers.
  void DeviceChosen();
  void RefreshDeviceDetails();
  // A format chosen in the list: applied to the device at once.
  void FormatChosen();
  // The device's dialog of a kind (TDeviceDialogKind) through the device manager.
  void ShowDeviceDialog(int kind);
  void ChooseLanguage();

 private:
  std::string SelectedDevice() const;
  // The listed format applied to the current device; false when it was not taken.
  bool ApplyFormat();
  // The manager's dialog presenter: the stream, picture and input dialogs.
  void PresentDeviceDialog(TVideoDevice& device, int kind);

  TTvkOptions& options_;
  TVideoDeviceManager* manager_;
  const std::string programPath_;
  int32_t languageChoice_ = 0;
  bool hasLanguage_ = false;
  QListWidget* ListBox1 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QComboBox* ComboBox2 = nullptr;
  QComboBox* ComboBox3 = nullptr;
  QSpinBox* SpinEdit1 = nullptr;
  QCheckBox* CheckBox1 = nullptr;
  QCheckBox* CheckBox2 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QLabel* LabelPassword = nullptr;
  QPushButton* SpeedButton1 = nullptr;
  QPushButton* SpeedButton2 = nullptr;
  QPushButton* SpeedButton3 = nullptr;
  QPushButton* BitBtn1 = nullptr;
  QPushButton* BitBtn2 = nullptr;
  QPushButton* BitBtn3 = nullptr;
  std::unique_ptr<TQtFormLanguage> language_;
};

// Stops nothing itself: the main window stops serving first.
void ShowTvkOptions(Tfm_tvksrv_main& main);

// The stream dialog: the device's formats and sizes; the chosen one is applied.
class Tfm_tvk_stream : public QDialog {
  Q_OBJECT

 public:
  Tfm_tvk_stream(TVideoDevice& device, QWidget* parent = nullptr);
  // Applies the chosen format to the device; false (with the reason) when refused.
  bool Apply(std::string& error);

 private:
  TVideoDevice& device_;
  QListWidget* ListBox1 = nullptr;
};

// The picture dialog: the device's controls, each applied as it is moved.
class Tfm_tvk_picture : public QDialog {
  Q_OBJECT

 public:
  Tfm_tvk_picture(TVideoDevice& device, QWidget* parent = nullptr);
  // Every control back to its default.
  void Defaults();
  // The control's value as the device reports it now.
  int32_t ValueOf(uint32_t id);
  // Applies a value; a refusal is shown under the controls.
  void Apply(uint32_t id, int32_t value);

 private:
  TVideoDevice& device_;
  QLabel* LabelError = nullptr;
};

// The input dialog: the device's video inputs; the chosen one is selected.
class Tfm_tvk_inputs : public QDialog {
  Q_OBJECT

 public:
  Tfm_tvk_inputs(TVideoDevice& device, QWidget* parent = nullptr);
  // Selects the chosen input; false (with the reason) when refused.
  bool Apply(std::string& error);

 private:
  TVideoDevice& device_;
  QListWidget* ListBox1 = nullptr;
};

}  // namespace vistrel
