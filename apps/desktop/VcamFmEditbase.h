#pragma once
// The base of the program's modal edit dialogs: Enter in a field moves on to the next
// field and never closes the dialog, Esc cancels, OK closes only when the dialog
// validates, and Execute tells whether the operator confirmed.
#include <QDialog>

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace vistrel {

class TVTSButton;

class Tfm_vcam_editbase : public QDialog {
  Q_OBJECT

 public:
  explicit Tfm_vcam_editbase(QWidget* parent = nullptr);
  ~Tfm_vcam_editbase() override;

  // OK closes the dialog only when this says so.
  virtual bool Validate() { return true; }
  // Runs each time the dialog is shown.
  virtual void BeforeShow() {}
  // Shows the dialog modally; true when it was confirmed.
  virtual bool Execute();

  bool Confirmed() const { return confirmed_; }
  // OK and Cancel, as their buttons (and Esc) run them.
  void OkClick();
  void CancelClick();

 protected:
  void showEvent(QShowEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void done(int result) override;

  // Where a derived dialog puts its fields, and the row of the buttons (OK and Cancel
  // at its right end).
  QVBoxLayout* Body() const { return body_; }
  QHBoxLayout* ButtonRow() const { return buttonRow_; }

  TVTSButton* BitBtn1 = nullptr;  // OK
  TVTSButton* BitBtn2 = nullptr;  // Cancel
  QLabel* ErrPanel = nullptr;

 private:
  // Every field of the dialog as it stands when it is first shown (a derived dialog
  // has built its fields by then): Enter moves on, and the dialog sees each key first.
  void HookFields();

  bool confirmed_ = false;
  bool hooked_ = false;
  QVBoxLayout* body_ = nullptr;
  QHBoxLayout* buttonRow_ = nullptr;
};

}  // namespace vistrel
