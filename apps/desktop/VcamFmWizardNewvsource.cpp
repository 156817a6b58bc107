/*
 * Asks for a video source's type and model in a two-page modal dialog, then creates the matching
 * source object. The page sequence for the type drives the steps: Next looks up the current page
 * in it and records that page in a history, and Back takes the last page off again. Next on the
 * model page confirms the dialog instead of moving on. RunNewVideoSourceWizard ties it together:
 * it runs the dialog, copies the two choices out and passes them to the factory.
 */
#include "apps/desktop/VcamFmWizardNewvsource.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "core/capture/VideoSourceKinds.h"
#include "ui/DialogLook.h"
#include "ui/FormLanguage.h"
#include "ui/VtsControls.h"

namespace vistrel {

namespace {

constexpr const char* kCaption = "Nový datový zdroj";

}  // namespace

// Returns a reference to static data, so it stays valid after the call. A type outside 0 to 3,
// such as the -1 of an empty selection, gets the empty list.
const std::vector<int>& NewVideoSourcePages(int sourceType) {
  static const std::vector<std::vector<int>> sequences = {{0, 1, 2}, {0, 2}, {0, 2}, {0, 2}};
  static const std::vector<int> none;
  return sourceType >= 0 && sourceType < static_cast<int>(sequences.size()) ? sequences[sourceType] : none;
}

const std::vector<TIpCameraModelItem>& NewVideoSourceModels() {
  static const std::vector<TIpCameraModelItem> models = [] {
    std::vector<TIpCameraModelItem> list = {
        {"IP Camera DLink DSC-900", 1},  {"IP Camera Edimax IC-1000", 0},  {"IP Camera Edimax IC-1500", 2},
        {"IP Camera Edimax IC-7000", 5}, {"IP Camera Gembrid CAM77IP", 4}, {"IP MJPEG Camera", 3},
    };
    // Sorted once, ignoring case. Each byte moves along with its text, so the order in the list
    // has no effect on which model a choice means.
    std::stable_sort(list.begin(), list.end(), [](const TIpCameraModelItem& a, const TIpCameraModelItem& b) {
      return QString::fromUtf8(a.text).compare(QString::fromUtf8(b.text), Qt::CaseInsensitive) < 0;
    });
    return list;
  }();
  return models;
}

Tfm_vcam_wizard_newvsource::Tfm_vcam_wizard_newvsource(QWidget* parent) : QDialog(parent) {
  setObjectName("fm_vcam_wizard_newvsource");
  setModal(true);
  setWindowTitle(QStr(kCaption));
  setMinimumWidth(400);

  Notebook1 = new QStackedWidget(this);
  Notebook1->setObjectName("Notebook1");
  auto page = [this](const char* name, const char* label, QComboBox*& combo, const char* comboName) {
    auto* w = new QWidget(Notebook1);
    w->setObjectName(name);
    auto* grid = new QGridLayout(w);
    grid->setContentsMargins(12, 12, 12, 12);
    auto* caption = new QLabel(QStr(label), w);
    combo = new QComboBox(w);
    combo->setObjectName(comboName);
    combo->setMinimumWidth(240);
    caption->setBuddy(combo);
    grid->addWidget(caption, 0, 0);
    grid->addWidget(combo, 1, 0);
    grid->setRowStretch(2, 1);
    Notebook1->addWidget(w);
  };
  // The order of these two calls fixes the page numbers: Intro becomes 0 and IPCamera 1, the
  // numbers that the page sequences and the test in BitBtn1Click rely on.
  page("Intro", "Typ datového zdroje:", ComboBox1, "ComboBox1");
  page("IPCamera", "Typ IP kamery:", ComboBox3, "ComboBox3");
  ComboBox1->addItem(QStr("IP kamera"), nvsIpCamera);
  // The byte is stored as an int beside the text, and ModelByte reads it back from there, not from
  // the row number.
  for (const TIpCameraModelItem& model : NewVideoSourceModels())
    ComboBox3->addItem(QStr(model.text), static_cast<int>(model.modelByte));
  ComboBox3->setCurrentIndex(0);

  BitBtn2 = MakeDialogButton(this, "BitBtn2", "Předchozí");
  BitBtn1 = MakeDialogButton(this, "BitBtn1", "Další");
  ToolButton1 = MakeDialogButton(this, "ToolButton1", "Zavřít");
  BitBtn1->SetOnClick([this] { BitBtn1Click(true); });
  BitBtn2->SetOnClick([this] { BitBtn2Click(); });
  ToolButton1->SetOnClick([this] { ToolButton1Click(); });
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ToolButton1);
  buttons->addStretch(1);
  buttons->addWidget(BitBtn2);
  buttons->addWidget(BitBtn1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Notebook1, 1);
  layout->addLayout(buttons);

  // Kept without the step suffix, so that ShowStep builds each title afresh instead of adding one
  // suffix to another.
  caption_ = windowTitle();
  ComboBox1->setCurrentIndex(0);
  // Opens the first step. It needs the type selected above, because without a valid type it
  // returns before showing a step.
  BitBtn1Click(false);
}

Tfm_vcam_wizard_newvsource::~Tfm_vcam_wizard_newvsource() = default;

// The result is confirmed_, not the return code of exec(). It is reset first, so closing the
// dialog in any other way than by confirming gives false.
bool Tfm_vcam_wizard_newvsource::Execute() {
  confirmed_ = false;
  exec();
  return confirmed_;
}

int Tfm_vcam_wizard_newvsource::Page() const { return Notebook1->currentIndex(); }

int Tfm_vcam_wizard_newvsource::SourceType() const {
  return ComboBox1->currentData().isValid() ? ComboBox1->currentData().toInt() : -1;
}

int Tfm_vcam_wizard_newvsource::ModelByte() const {
  return ComboBox3->currentIndex() >= 0 ? ComboBox3->currentData().toInt() : -1;
}

void Tfm_vcam_wizard_newvsource::ShowStep(int page, int step, int lastIndex) {
  Notebook1->setCurrentIndex(page);
  setWindowTitle(caption_ + QStr(" (krok " + std::to_string(step) + " z " + std::to_string(lastIndex) + ")"));
  // Reads the history's size, so callers must add or remove their entry before calling ShowStep.
  BitBtn2->setEnabled(history_.GetCount() > 0);
}

// For an IP camera the sequence is {0, 1, 2}. At creation at is -1, which shows page 0 as step 1
// of 2. Next on page 0 finds at = 0, records page 0 and shows page 1 as step 2 of 2. Next on page
// 1 confirms, so the last entry counts towards the total but is not shown.
void Tfm_vcam_wizard_newvsource::BitBtn1Click(bool fromUser) {
  if (fromUser && Page() == 1) {
    confirmed_ = true;
    accept();
    return;
  }
  // Only an IP camera has pages of its own to walk through.
  if (SourceType() != nvsIpCamera) return;
  const std::vector<int>& pages = NewVideoSourcePages(nvsIpCamera);
  int at = -1;
  if (fromUser) {
    const auto found = std::find(pages.begin(), pages.end(), Page());
    at = found == pages.end() ? -1 : static_cast<int>(found - pages.begin());
  }
  if (at + 1 >= static_cast<int>(pages.size())) return;
  if (fromUser) history_.Add(Page());
  ShowStep(pages[at + 1], at + 2, static_cast<int>(pages.size()) - 1);
}

void Tfm_vcam_wizard_newvsource::BitBtn2Click() {
  if (history_.GetCount() == 0) return;
  const int last = history_.GetCount() - 1;
  const int page = history_[last];
  // The count before the deletion is the step to return to: with one entry, Back from step 2 shows
  // step 1.
  const int step = history_.GetCount();
  history_.Delete(last);
  // The size is cast before subtracting because an unsigned 0 - 1 would wrap around; max then
  // turns the -1 of an empty sequence into 0.
  const int lastIndex = std::max(0, static_cast<int>(NewVideoSourcePages(SourceType()).size()) - 1);
  ShowStep(page, step, lastIndex);
}

void Tfm_vcam_wizard_newvsource::ToolButton1Click() {
  confirmed_ = false;
  reject();
}

TVideoSourcePtr MakeNewVideoSource(TVideoSourceManager& manager, int sourceType, int modelByte) {
  switch (sourceType) {
    case nvsIpCamera:
      // Checked before the cast to uint8_t, which would turn the -1 of "no model" into 255. The
      // other types ignore the model byte.
      if (modelByte < 0 || modelByte > kIpMaxModel) return nullptr;
      return std::make_shared<TIPCameraVideoSource>(&manager, static_cast<uint8_t>(modelByte));
    case nvsLocal:
      return std::make_shared<TLocalVideoSource>(&manager);
    case nvsCameraServer:
      return std::make_shared<TKesmarVideoSource>(&manager);
    case nvsProtocol:
      return std::make_shared<TProtocolVideoSource>(&manager);
    default:
      return nullptr;
  }
}

// The error text is written only when creation throws. Cancelling, or a factory that returns null,
// leaves it untouched, so a caller should pass in an empty string to tell these apart.
TVideoSourcePtr RunNewVideoSourceWizard(TVideoSourceManager& manager, QWidget* parent, std::string* error,
                                        const TNewVideoSourceFactory& create) {
  int sourceType = -1;
  int modelByte = -1;
  {
    Tfm_vcam_wizard_newvsource wizard(parent);
    CenterOnScreen(wizard);
    if (!wizard.Execute()) return nullptr;
    // The choices are copied out while the dialog still exists; it is destroyed at the end of this
    // block, before the source is created.
    sourceType = wizard.SourceType();
    modelByte = wizard.ModelByte();
  }
  try {
    return create ? create(manager, sourceType, modelByte) : MakeNewVideoSource(manager, sourceType, modelByte);
  } catch (const std::exception& e) {
    // Whatever the creation had made of the source went with the exception.
    if (error) *error = e.what();
    return nullptr;
  }
}

}  // namespace vistrel
