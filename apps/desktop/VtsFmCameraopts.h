#pragma once
// The camera options: description, record only on motion, entry and exit delay, the
// zone (1 to 4 or none), the picture refresh interval and, for a camera with a live
// preview, the preview switch. Confirm applies them to the camera as one settings
// record. At most one is open at a time.
#include <QDialog>
#include <cstdint>
#include <memory>

#include "core/media/CameraRecords.h"
#include "ui/FormLanguage.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace vistrel {

class TVideoSourceManager;
class TVTSButton;

const TQvLangTable& vts_fm_cameraopts_lgd();
// Numbered texts of the dialog.
enum TCameraOptsText : int32_t {
  CAMOPTTXT_SETUPOF = 13,  // the caption before the camera's name
};

// The zone radio a mask selects: the first of bits 1, 2, 4, 8 that is set (1 to 4),
// 0 for none.
int ZoneOfMask(uint8_t mask);

class Tfm_vts_cameraopts : public QDialog {
  Q_OBJECT

 public:
  explicit Tfm_vts_cameraopts(QWidget* parent = nullptr);
  ~Tfm_vts_cameraopts() override;
  // The one open camera options dialog, or nullptr.
  static Tfm_vts_cameraopts* Current();

  // Fills the dialog from the camera's status record.
  void Load(const TCameraStatusRec& status);
  // The settings record of what the dialog shows: only the camera part applies.
  TCameraSettingsRec Settings() const;

 private:
  QLabel* Label1;  // description
  QLabel* Label2;  // refresh interval
  QLineEdit* Edit1;
  QCheckBox* CheckBox1;  // record only on motion
  QCheckBox* CheckBox2;  // entry and exit delay
  QCheckBox* CheckBox3;  // live preview
  QLabel* Label3;        // zone
  QRadioButton* RadioButton[4];
  QButtonGroup* zones_;
  QSpinBox* SpinEdit1;
  TVTSButton* VTSButton1;  // confirm
  TVTSButton* VTSButton2;  // cancel
  std::unique_ptr<TQtFormLanguage> lang_;
  std::string cameraName_;
};

// Refused (false) while the dialog is open, and for a uix that names no camera. Else
// shows the camera's options; true when confirmed and applied to the camera.
bool EditCameraOptions(TVideoSourceManager& manager, int32_t uix, QWidget* parent = nullptr);

}  // namespace vistrel
