#pragma once
// The program's message box: a modal window "Zpráva programu Vistrel" with the text
// and the button "Uzavřít".
#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "ui/FormLanguage.h"

class QLabel;

namespace vistrel {

class TVTSButton;

const TQvLangTable& cam_fm_info_lgd();

class Tfm_cam_info : public QDialog {
  Q_OBJECT
  Q_PROPERTY(QString text READ Text WRITE SetText)

 public:
  explicit Tfm_cam_info(QWidget* parent = nullptr);
  ~Tfm_cam_info() override;
  QString Text() const;
  void SetText(const QString& text);

 private:
  QLabel* label1_;
  TVTSButton* button1_;  // "Uzavřít"
  std::unique_ptr<TQtFormLanguage> lang_;
};

// Shows the message modally; returns when it is closed.
void ShowProgramMessage(const std::string& text, QWidget* parent = nullptr);

// Sees the text of every program message and yes/no question (AskYesNo) before it
// opens; false keeps it closed (a question then reads "Ne"). For tests: a message
// that nobody waits for fails its test at once with its text, instead of holding the
// offscreen test in its modal loop until the time-out. Empty (the default): shown.
using TModalMessageHook = std::function<bool(const std::string& text)>;
void SetModalMessageHook(TModalMessageHook hook);
bool ModalMessageMayOpen(const std::string& text);

}  // namespace vistrel
