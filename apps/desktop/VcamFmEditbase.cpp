#include "apps/desktop/VcamFmEditbase.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/DialogLook.h"
#include "ui/EnterKeys.h"
#include "ui/VtsControls.h"

namespace vistrel {

Tfm_vcam_editbase::Tfm_vcam_editbase(QWidget* parent) : QDialog(parent) {
  setModal(true);
  ErrPanel = new QLabel(this);
  ErrPanel->setObjectName("ErrPanel");
  ErrPanel->setWordWrap(true);
  ErrPanel->setStyleSheet("QLabel { background: #FFE0E0; color: #800000; padding: 4px; }");
  ErrPanel->hide();
  BitBtn1 = MakeDialogButton(this, "BitBtn1", "&Potvrdit");
  BitBtn2 = MakeDialogButton(this, "BitBtn2", "&Zrušit");
  BitBtn1->SetOnClick([this] { OkClick(); });
  BitBtn2->SetOnClick([this] { CancelClick(); });
  body_ = new QVBoxLayout;
  buttonRow_ = new QHBoxLayout;
  buttonRow_->addStretch(1);
  buttonRow_->addWidget(BitBtn1);
  buttonRow_->addWidget(BitBtn2);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(ErrPanel);
  layout->addLayout(body_, 1);
  layout->addLayout(buttonRow_);
}

Tfm_vcam_editbase::~Tfm_vcam_editbase() = default;

bool Tfm_vcam_editbase::Execute() {
  confirmed_ = false;
  exec();
  return confirmed_;
}

void Tfm_vcam_editbase::OkClick() {
  if (Validate()) {
    confirmed_ = true;
    accept();
  } else {
    confirmed_ = false;
  }
}

void Tfm_vcam_editbase::CancelClick() {
  confirmed_ = false;
  reject();
}

void Tfm_vcam_editbase::done(int result) {
  // Whatever closes the dialog other than OK (the window's close box too) cancels it.
  if (result != QDialog::Accepted) confirmed_ = false;
  QDialog::done(result);
}

void Tfm_vcam_editbase::HookFields() {
  if (hooked_) return;
  hooked_ = true;
  HookEnterKeys(this);
  // Installed after the Enter filter, so it runs before it: the dialog sees each key
  // before the field does.
  installEventFilter(this);
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
}

void Tfm_vcam_editbase::showEvent(QShowEvent* e) {
  HookFields();
  QDialog::showEvent(e);
  BeforeShow();
}

bool Tfm_vcam_editbase::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || widget->window() != this) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  ErrPanel->hide();
  if (key->key() == Qt::Key_Escape &&
      (key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) == Qt::NoModifier) {
    CancelClick();
    return true;
  }
  return false;
}

void Tfm_vcam_editbase::keyPressEvent(QKeyEvent* e) {
  // Enter that reaches the dialog itself (a button had the focus) moves on as well:
  // it never confirms.
  if (IsEnterKey(*e)) {
    if (QWidget* focus = focusWidget()) FocusNextControl(focus);
    return;
  }
  QDialog::keyPressEvent(e);
}

}  // namespace vistrel
