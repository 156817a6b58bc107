#pragma once
// The input query: a modal window with a prompt, one edit field and the buttons
// "Potvrdit" and "Zrušit" (Enter confirms, Esc cancels).
#include <QDialog>
#include <memory>
#include <string>

#include "ui/FormLanguage.h"

class QLabel;
class QLineEdit;

namespace vistrel {

class TVTSButton;

const TQvLangTable& vts_fm_inputquery_lgd();

class Tfm_vts_inputquery : public QDialog {
  Q_OBJECT
  Q_PROPERTY(QString prompt READ Prompt WRITE SetPrompt)
  Q_PROPERTY(QString value READ Value WRITE SetValue NOTIFY valueChanged)

 public:
  explicit Tfm_vts_inputquery(QWidget* parent = nullptr);
  ~Tfm_vts_inputquery() override;
  QString Prompt() const;
  void SetPrompt(const QString& prompt);
  QString Value() const;
  void SetValue(const QString& value);

 signals:
  void valueChanged(const QString& value);

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QLabel* label1_;
  QLineEdit* edit1_;
  TVTSButton* button1_;  // "Potvrdit"
  TVTSButton* button2_;  // "Zrušit"
  std::unique_ptr<TQtFormLanguage> lang_;
};

// Asks for a text; true with `value` replaced when confirmed, false (value kept)
// when cancelled.
bool InputQuery(const std::string& caption, const std::string& prompt, std::string& value, QWidget* parent = nullptr);

}  // namespace vistrel
