/*
 * Lets the user edit one camera's options in a modal dialog and applies them when confirmed.
 * EditCameraOptions drives the sequence: it reads the camera's status, passes it to Load, runs the
 * dialog, and after Confirm passes the record built by Settings to the manager. Load has to run
 * before the dialog is shown, because the constructor leaves only default values in the controls.
 * A file-wide pointer to the open dialog makes a second call refuse. The zone is a bit mask in the
 * records but a button id from 1 to 4 in the dialog, so Load and Settings convert it in opposite
 * directions.
 */
#include "apps/desktop/VtsFmCameraopts.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

#include "core/capture/VideoSourceManager.h"
#include "ui/DialogLook.h"
#include "ui/EnterKeys.h"
#include "ui/VtsControls.h"

namespace vistrel {

namespace {

// Not owning. The first dialog constructed enters itself and only that one clears the pointer
// again, so a further instance leaves it untouched.
Tfm_vts_cameraopts* g_cameraopts = nullptr;

// In milliseconds, as the label says. The spin box clamps to this range: a stored interval of 50
// is shown as 100 and goes back as 100 on Confirm.
constexpr int kIntervalMin = 100;
constexpr int kIntervalMax = 1000;
constexpr int kIntervalDefault = 300;

}  // namespace

const TQvLangTable& vts_fm_cameraopts_lgd() {
  // Built at the first call and shared by later dialogs. The caption text is read by number, so
  // its entry has to keep the id of CAMOPTTXT_SETUPOF, 13.
  static const TQvLangTable table(
      "vts_fm_cameraopts_lgd", 1, 13,
      {
          {1, "fm_vts_cameraopts.Label1", "Popis kamery:", "Camera description:"},
          {2, "fm_vts_cameraopts.CheckBox1", "Záznam jen při pohybu v obraze:", "Record only on motion:"},
          {3, "fm_vts_cameraopts.CheckBox2", "Příchodové a odchodové zpoždění:", "Entry and exit delay:"},
          {4, "fm_vts_cameraopts.Label3", "Zóna:", "Zone:"},
          {5, "fm_vts_cameraopts.RadioButton1", "1", "1"},
          {6, "fm_vts_cameraopts.RadioButton2", "2", "2"},
          {7, "fm_vts_cameraopts.RadioButton3", "3", "3"},
          {8, "fm_vts_cameraopts.RadioButton4", "4", "4"},
          {9, "fm_vts_cameraopts.Label2", "Interval obnovení obrazu [ms]:", "Picture refresh interval [ms]:"},
          {10, "fm_vts_cameraopts.CheckBox3", "Používat k vykreslování rozhraní DirectX:", "Use DirectX for drawing:"},
          {11, "fm_vts_cameraopts.VTSButton1", "Potvrdit", "Confirm"},
          {12, "fm_vts_cameraopts.VTSButton2", "Zrušit", "Cancel"},
          {13, "fm_vts_cameraopts.lgs_setupof", "Nastavení kamery", "Setup of"},
      });
  return table;
}

int ZoneOfMask(uint8_t mask) {
  for (int zone = 1; zone <= 4; ++zone) {
    // The lowest set bit wins: a mask of 6 (bits 2 and 4) gives zone 2. Bits above the fourth are
    // not looked at, so 16 gives 0.
    if (mask & (1u << (zone - 1))) return zone;
  }
  return 0;
}

Tfm_vts_cameraopts::Tfm_vts_cameraopts(QWidget* parent) : QDialog(parent) {
  setObjectName("fm_vts_cameraopts");
  setModal(true);
  Label1 = new QLabel(this);
  Label1->setObjectName("Label1");
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  Edit1->setMinimumWidth(220);
  Edit1->setMaxLength(static_cast<int>(kShortStringSize) - 1);
  auto check = [this](const char* name) {
    auto* box = new QCheckBox(this);
    box->setObjectName(name);
    return box;
  };
  CheckBox1 = check("CheckBox1");
  CheckBox2 = check("CheckBox2");
  CheckBox3 = check("CheckBox3");
  Label3 = new QLabel(this);
  Label3->setObjectName("Label3");
  zones_ = new QButtonGroup(this);
  auto* zoneRow = new QHBoxLayout;
  for (int i = 0; i < 4; ++i) {
    RadioButton[i] = new QRadioButton(this);
    RadioButton[i]->setObjectName(QString("RadioButton%1").arg(i + 1));
    // The button id is the zone number itself, which Settings reads back with checkedId. With no
    // radio on, checkedId gives -1.
    zones_->addButton(RadioButton[i], i + 1);
    zoneRow->addWidget(RadioButton[i]);
  }
  zoneRow->addStretch();
  Label2 = new QLabel(this);
  Label2->setObjectName("Label2");
  SpinEdit1 = new QSpinBox(this);
  SpinEdit1->setObjectName("SpinEdit1");
  // The range has to come before the value: a new spin box ends at 99 and would cut the default of
  // 300 down.
  SpinEdit1->setRange(kIntervalMin, kIntervalMax);
  SpinEdit1->setValue(kIntervalDefault);
  VTSButton1 = MakeDialogButton(this, "VTSButton1", "Potvrdit");
  VTSButton2 = MakeDialogButton(this, "VTSButton2", "Zrušit");
  VTSButton1->SetOnClick([this] { accept(); });
  VTSButton2->SetOnClick([this] { reject(); });
  auto* grid = new QGridLayout;
  grid->addWidget(Label1, 0, 0);
  grid->addWidget(Edit1, 0, 1);
  grid->addWidget(CheckBox1, 1, 0, 1, 2, Qt::AlignLeft);
  grid->addWidget(CheckBox2, 2, 0, 1, 2, Qt::AlignLeft);
  grid->addWidget(Label3, 3, 0);
  grid->addLayout(zoneRow, 3, 1);
  grid->addWidget(Label2, 4, 0);
  grid->addWidget(SpinEdit1, 4, 1, Qt::AlignLeft);
  grid->addWidget(CheckBox3, 5, 0, 1, 2, Qt::AlignLeft);
  grid->setColumnStretch(1, 1);
  LayOutDialog(*this, grid, {VTSButton1, VTSButton2});
  HookEnterKeys(this);
  lang_ = std::make_unique<TQtFormLanguage>(this, "lg_vts_cameraopts", vts_fm_cameraopts_lgd());
  // The caption joins a translated text with the camera's name, so it is put together again after
  // each translation. The callback is set before Translate so that the first translation already
  // uses it.
  lang_->SetOnTranslated([this] { setWindowTitle(QStr(lang_->Text(CAMOPTTXT_SETUPOF) + " " + cameraName_)); });
  lang_->Translate();
  if (!g_cameraopts) g_cameraopts = this;
}

Tfm_vts_cameraopts::~Tfm_vts_cameraopts() {
  if (g_cameraopts == this) g_cameraopts = nullptr;
}

Tfm_vts_cameraopts* Tfm_vts_cameraopts::Current() { return g_cameraopts; }

void Tfm_vts_cameraopts::Load(const TCameraStatusRec& status) {
  cameraName_ = status.Name;
  // No translation follows Load, so the caption has to be renewed here once the name is known.
  setWindowTitle(QStr(lang_->Text(CAMOPTTXT_SETUPOF) + " " + cameraName_));
  Edit1->setText(QStr(status.Name));
  CheckBox1->setChecked(status.RecordOnMotion);
  CheckBox2->setChecked(status.EntryExitDelay);
  // No zone: every radio off, which an exclusive group does not allow once one was on.
  zones_->setExclusive(false);
  const int zone = ZoneOfMask(status.ZoneMask);
  for (int i = 0; i < 4; ++i) RadioButton[i]->setChecked(i + 1 == zone);
  // Exclusive again before the user can click, so that choosing one zone releases the other.
  zones_->setExclusive(true);
  // An interval of zero or below counts as not set and is shown as 300.
  SpinEdit1->setValue(status.PollInterval > 0 ? status.PollInterval : kIntervalDefault);
  CheckBox3->setChecked(status.Preview);
  CheckBox3->setVisible(status.SupportsPreview);
}

TCameraSettingsRec Tfm_vts_cameraopts::Settings() const {
  TCameraSettingsRec r;
  r.ApplyCamera = true;
  r.Name = StdStr(Edit1->text());
  r.RecordOnMotion = CheckBox1->isChecked();
  r.EntryExitDelay = CheckBox2->isChecked();
  const int zone = zones_->checkedId();
  // Turns the button id back into its bit: zone 3 gives 1 << 2 = 4, and the -1 of no chosen zone
  // gives 0.
  r.ZoneMask = zone >= 1 && zone <= 4 ? static_cast<uint8_t>(1u << (zone - 1)) : 0;
  r.PollInterval = SpinEdit1->value();
  r.Preview = CheckBox3->isChecked();
  // isHidden and not isVisible: Settings runs after exec has returned, when the closed dialog
  // makes every child invisible, while isHidden still tells whether Load hid this box.
  r.PreviewOffered = !CheckBox3->isHidden();
  return r;
}

bool EditCameraOptions(TVideoSourceManager& manager, int32_t uix, QWidget* parent) {
  if (Tfm_vts_cameraopts::Current()) return false;
  TCameraStatusRec status;
  manager.CameraInfoByUniix(uix, status);
  if (!status.Valid) return false;
  Tfm_vts_cameraopts dialog(parent);
  dialog.Load(status);
  CenterOnScreen(dialog);
  if (dialog.exec() != QDialog::Accepted) return false;
  // The dialog object outlives exec, so its controls can still be read here. The camera is
  // addressed by its uix again, since exec ran an event loop in which the rest of the program went
  // on.
  TCameraSettingsRec settings = dialog.Settings();
  manager.CameraUpdateByUniix(uix, settings);
  return true;
}

}  // namespace vistrel
