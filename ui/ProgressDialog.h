#pragma once
// The one progress notice of the program, shown without a modal loop while long
// operations run, with an optional Break button. Nested operations each show it
// and close it again: a show counter keeps it up until the last one closes it.
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ui/FormLanguage.h"

class QLabel;

namespace vistrel {

class TVTSButton;
class Tfm_vts_progress;

using TProgressBreakEvent = std::function<void(Tfm_vts_progress& sender)>;

// What the notice's logic needs of its window.
class IProgressView {
 public:
  virtual ~IProgressView() = default;
  virtual void ShowNotice() = 0;  // shown without a modal loop and brought to the front
  virtual void HideNotice() = 0;
  virtual void SetText(const std::string& text) = 0;
  virtual void SetBreakVisible(bool visible) = 0;
};

// The notice's logic, without a screen.
class TProgressNotice {
 public:
  explicit TProgressNotice(IProgressView& view) : view_(view) {}

  void Show(const std::string& text, std::function<void()> onBreak);
  // The stored text, a blank, n and "%".
  void SetPercent(int n);
  // done: hidden at once and the counter 0; otherwise the counter drops by one (not
  // below 0) and the notice hides when it reaches 0.
  void Close(bool done);
  // Runs the Break callback, then hides the notice and sets the counter to 0 (the
  // operations it stood for are broken off, so later closes must not leave a
  // count behind that keeps the next notice up).
  void Break();
  int ShowCount() const;
  const std::string& Text() const { return text_; }

 private:
  IProgressView& view_;
  mutable std::mutex lock_;
  int count_ = 0;
  std::string text_;
  std::function<void()> onBreak_;
};

const TQvLangTable& vs_vts_lg_progress();

class Tfm_vts_progress : public QWidget, private IProgressView {
  Q_OBJECT
  Q_PROPERTY(QString text READ Text)
  Q_PROPERTY(bool breakVisible READ BreakVisible)

 public:
  Tfm_vts_progress();
  ~Tfm_vts_progress() override;

  TProgressNotice& Notice() { return notice_; }
  QString Text() const;
  bool BreakVisible() const;

 signals:
  // "Přerušit" was clicked (after the notice's break callback ran).
  void breakClicked();

 protected:
  void closeEvent(QCloseEvent* e) override;  // closing only hides it

 private:
  QLabel* Label1;
  TVTSButton* VTSButton2;  // "Přerušit"
  void ShowNotice() override;
  void HideNotice() override;
  void SetText(const std::string& text) override;
  void SetBreakVisible(bool visible) override;

  TProgressNotice notice_;
  std::unique_ptr<TQtFormLanguage> lang_;
};

// The program's progress notice, nullptr while none exists.
Tfm_vts_progress* ProgressDialog();
void ShowProgressDialog(const std::string& text, TProgressBreakEvent onBreak = nullptr);
void SetProgressPercent(int n);
void CloseProgressDialog(bool done);
// Frees the notice (at the end of the program).
void FreeProgressDialog();

}  // namespace vistrel
