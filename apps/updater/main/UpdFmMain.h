#pragma once
// The updater's windows: the main window "Update service" (the current step and a
// gauge; stays on top, centred) and the message window that shows an error or notice.
#include <QDialog>
#include <QWidget>
#include <cstdint>
#include <string>

class QLabel;
class QProgressBar;

namespace vistrel {

class TVTSButton;

class Tfm_main : public QWidget {
  Q_OBJECT

 public:
  explicit Tfm_main(QWidget* parent = nullptr);
  // A value below 0 empties the gauge and the panel; with a text a value above 0 first
  // resets the gauge with that maximum, then the panel shows the text; without a text
  // the gauge advances by the value. Pending events run each time.
  void Progress(const std::string& text, int64_t value);

 private:
  QLabel* Panel1;
  QProgressBar* Gauge1;
  int64_t maximum_ = 0;
  int64_t position_ = 0;
};

class Tfm_exception : public QDialog {
  Q_OBJECT

 public:
  explicit Tfm_exception(QWidget* parent = nullptr);
  // Kind 0 an error, 2 a notice, anything else a warning.
  void SetMessage(const std::string& caption, const std::string& text, int kind);

 private:
  QLabel* Image1;
  QLabel* Label1;
  TVTSButton* Button1;
};

// The message window, modal; returns when it is closed.
void ShowUpdateMessage(const std::string& caption, const std::string& text, int kind);

}  // namespace vistrel
