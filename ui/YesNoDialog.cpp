/*
 * Asks a modal question that ends only through one of its two buttons. Both lead to Finish, which
 * stores the answer and sets finishing_; until then reject and closeEvent turn other ways of
 * closing away. AskYesNo wraps this into one blocking call and reads the answer after exec
 * returns.
 */
#include "ui/YesNoDialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/DialogLook.h"
#include "ui/ProgramMessage.h"
#include "ui/VtsControls.h"

namespace vistrel {

const TQvLangTable& vs_vts_lg_yesno() {
  static const TQvLangTable table("vs_vts_lg_yesno", 1, 3,
                                  {
                                      {1, "fm_vts_yesno.VTSButton1", "Ne", "No"},
                                      {2, "fm_vts_yesno.VTSButton2", "Ano", "Yes"},
                                      {3, "fm_vts_yesno.fm_vts_yesno", "Dotaz programu Vistrel", "Vistrel question"},
                                  });
  return table;
}

Tfm_vts_yesno::Tfm_vts_yesno(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName("fm_vts_yesno");
  setModal(true);
  Label1 = new QLabel(this);
  Label1->setObjectName("Label1");
  Label1->setWordWrap(true);
  Label1->setMinimumWidth(280);
  VTSButton2 = MakeDialogButton(this, "VTSButton2", "Ano");
  VTSButton1 = MakeDialogButton(this, "VTSButton1", "Ne");
  VTSButton2->SetOnClick([this] { Finish(true); });
  VTSButton1->SetOnClick([this] { Finish(false); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(VTSButton2);
  buttons->addWidget(VTSButton1);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label1);
  layout->addLayout(buttons);
  lang_ = std::make_unique<TQtFormLanguage>(this, "lg_yesno", vs_vts_lg_yesno());
  lang_->Translate();
}

Tfm_vts_yesno::~Tfm_vts_yesno() = default;

QString Tfm_vts_yesno::Text() const { return Label1->text(); }

void Tfm_vts_yesno::SetText(const QString& text) { Label1->setText(text); }

void Tfm_vts_yesno::Finish(bool answer) {
  // Stored before the signal, so a slot reading Answer() already sees the new value.
  answer_ = answer;
  // Must be set before done(), since reject and closeEvent refuse to close while it is false.
  finishing_ = true;
  emit answered(answer);
  done(answer ? Accepted : Rejected);
}

void Tfm_vts_yesno::reject() {
  // QDialog calls this for Escape, which therefore has no effect before a button was clicked.
  if (finishing_) QDialog::reject();
}

void Tfm_vts_yesno::closeEvent(QCloseEvent* e) {
  if (!finishing_) e->ignore();
}

bool AskYesNo(const std::string& text, QWidget* parent) {
  // A question that may not open counts as "no", so callers act only on a real "yes".
  if (!ModalMessageMayOpen(text)) return false;
  Tfm_vts_yesno dialog(parent);
  dialog.SetText(QStr(text));
  CenterOnScreen(dialog);
  dialog.exec();
  return dialog.Answer();
}

}  // namespace vistrel
