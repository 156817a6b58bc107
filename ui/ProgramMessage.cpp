/*
 * Builds a modal message window and runs it. The constructor creates and names the label and the
 * button, then has the form language translate the window through the table. ShowProgramMessage
 * sets the text, fits the height to it, centres the window and blocks in exec until it is closed.
 */
#include "ui/ProgramMessage.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/DialogLook.h"
#include "ui/VtsControls.h"

namespace vistrel {

// Built at the first call and shared by later ones. The keys are made of object names, so renaming
// the form or the button in the constructor needs the same change here.
const TQvLangTable& cam_fm_info_lgd() {
  static const TQvLangTable table("cam_fm_info_lgd", 1, 2,
                                  {
                                      {1, "fm_cam_info.fm_cam_info", "Zpráva programu Vistrel", "Vistrel message"},
                                      {2, "fm_cam_info.VTSButton1", "Uzavřít", "Close"},
                                  });
  return table;
}

Tfm_cam_info::Tfm_cam_info(QWidget* parent) : QDialog(parent) {
  setObjectName("fm_cam_info");
  setModal(true);
  label1_ = new QLabel(this);
  label1_->setObjectName("Label1");
  label1_->setWordWrap(true);
  label1_->setMinimumWidth(280);
  // Left to itself, QLabel guesses the format and could read a message containing tags as markup.
  label1_->setTextFormat(Qt::PlainText);
  button1_ = MakeDialogButton(this, "VTSButton1", "Uzavřít");
  button1_->SetOnClick([this] { accept(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(button1_);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label1_);
  layout->addLayout(buttons);
  lang_ = std::make_unique<TQtFormLanguage>(this, "lg_cam_info", cam_fm_info_lgd());
  lang_->Translate();
}

Tfm_cam_info::~Tfm_cam_info() = default;

QString Tfm_cam_info::Text() const { return label1_->text(); }

void Tfm_cam_info::SetText(const QString& text) { label1_->setText(text); }

void ShowProgramMessage(const std::string& text, QWidget* parent) {
  Tfm_cam_info dialog(parent);
  dialog.SetText(QStr(text));
  // A wrapped text of several lines needs the height of its lines at the width the
  // window takes, which the plain size hint does not give: no line is cut off.
  dialog.adjustSize();
  // If the window is 320 by 90 and its lines need 140 at that width, it becomes 320 by 140; a need
  // of 70 leaves it at 90.
  if (QLayout* layout = dialog.layout(); layout && layout->hasHeightForWidth()) {
    dialog.resize(dialog.width(), std::max(dialog.height(), layout->totalHeightForWidth(dialog.width())));
  }
  CenterOnScreen(dialog);
  dialog.exec();
}

}  // namespace vistrel
