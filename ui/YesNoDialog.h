#pragma once
// The shared yes/no question: no title-bar buttons, closed only by "Ano" or "Ne".
#include <QDialog>
#include <memory>
#include <string>

#include "ui/FormLanguage.h"

class QLabel;

namespace vistrel {

class TVTSButton;

const TQvLangTable& vs_vts_lg_yesno();

class Tfm_vts_yesno : public QDialog {
  Q_OBJECT
  Q_PROPERTY(QString text READ Text WRITE SetText)
  Q_PROPERTY(bool answer READ Answer NOTIFY answered)

 public:
  explicit Tfm_vts_yesno(QWidget* parent = nullptr);
  ~Tfm_vts_yesno() override;

  QString Text() const;
  void SetText(const QString& text);
  // False until "Ano" is clicked.
  bool Answer() const { return answer_; }

  void reject() override;  // Esc closes nothing

 signals:
  // One of the two buttons was clicked.
  void answered(bool yes);

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void Finish(bool answer);

  QLabel* Label1;
  TVTSButton* VTSButton1;  // "Ne"
  TVTSButton* VTSButton2;  // "Ano"

  bool answer_ = false;
  bool finishing_ = false;
  std::unique_ptr<TQtFormLanguage> lang_;
};

// Shows the question modally; true only when "Ano" was clicked.
bool AskYesNo(const std::string& text, QWidget* parent = nullptr);

}  // namespace vistrel
