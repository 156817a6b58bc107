/*
 * Asks the user for one line of text in a modal dialog. InputQuery() fills the form, runs it and
 * copies the text back only after confirmation. Both the buttons and the key handler end the
 * dialog through accept() or reject(), so the result of exec() alone decides.
 */
#include "ui/InputQuery.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ui/DialogLook.h"
#include "ui/EnterKeys.h"
#include "ui/VtsControls.h"

namespace vistrel {

// Built on the first call and shared by later dialogs. The row keys join the object names of the
// form and its buttons, so keep them in step with the constructor.
const TQvLangTable& vts_fm_inputquery_lgd() {
  static const TQvLangTable table("vts_fm_inputquery_lgd", 1, 2,
                                  {
                                      {1, "fm_vts_inputquery.VTSButton1", "Potvrdit", "Confirm"},
                                      {2, "fm_vts_inputquery.VTSButton2", "Zrušit", "Cancel"},
                                  });
  return table;
}

Tfm_vts_inputquery::Tfm_vts_inputquery(QWidget* parent) : QDialog(parent) {
  setObjectName("fm_vts_inputquery");
  setModal(true);
  label1_ = new QLabel(this);
  label1_->setObjectName("Label1");
  // Plain text shows a prompt containing "<" or "&lt;" literally instead of as markup.
  label1_->setTextFormat(Qt::PlainText);
  edit1_ = new QLineEdit(this);
  edit1_->setObjectName("Edit1");
  edit1_->setMinimumWidth(260);
  // textChanged also fires for setText(), so SetValue() notifies just as typing does.
  connect(edit1_, &QLineEdit::textChanged, this, &Tfm_vts_inputquery::valueChanged);
  button1_ = MakeDialogButton(this, "VTSButton1", "Potvrdit");
  button2_ = MakeDialogButton(this, "VTSButton2", "Zrušit");
  button1_->SetOnClick([this] { accept(); });
  button2_->SetOnClick([this] { reject(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(button1_);
  buttons->addWidget(button2_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label1_);
  layout->addWidget(edit1_);
  layout->addLayout(buttons);
  lang_ = std::make_unique<TQtFormLanguage>(this, "lg_inputquery", vts_fm_inputquery_lgd());
  lang_->Translate();
}

Tfm_vts_inputquery::~Tfm_vts_inputquery() = default;

QString Tfm_vts_inputquery::Prompt() const { return label1_->text(); }
void Tfm_vts_inputquery::SetPrompt(const QString& prompt) { label1_->setText(prompt); }
QString Tfm_vts_inputquery::Value() const { return edit1_->text(); }
void Tfm_vts_inputquery::SetValue(const QString& value) {
  edit1_->setText(value);
  // With the offered value selected, the first key typed replaces it.
  edit1_->selectAll();
}

void Tfm_vts_inputquery::keyPressEvent(QKeyEvent* e) {
  // The own buttons are no default buttons: Enter confirms here.
  if (IsEnterKey(*e)) {
    accept();
    return;
  }
  // Other keys keep QDialog's handling, which is where Esc rejects.
  QDialog::keyPressEvent(e);
}

bool InputQuery(const std::string& caption, const std::string& prompt, std::string& value, QWidget* parent) {
  Tfm_vts_inputquery dialog(parent);
  dialog.setWindowTitle(QStr(caption));
  dialog.SetPrompt(QStr(prompt));
  dialog.SetValue(QStr(value));
  CenterOnScreen(dialog);
  // Cancelling leaves before the assignment, so the caller's text stays. A confirmed empty field
  // returns true with an empty value.
  if (dialog.exec() != QDialog::Accepted) return false;
  value = StdStr(dialog.Value());
  return true;
}

}  // namespace vistrel
